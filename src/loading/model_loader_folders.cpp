// Diffusers folders: the components of a saved pipeline read under the
// names and prefixes the single files use. The families whose folders need
// more than a prefix (Wan's transformer names, MiniMax H3's split
// projections) are put in the single file's form by their own readers.
#include "loading/model_loader.h"

#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "loading/model_loader_language_models.h"
#include "loading/model_loader_minimax_h3.h"
#include "loading/model_loader_text_encoders.h"
#include "loading/model_loader_wan.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"

std::string diffusers_component_file(const std::string& folder, const char* sub, const char* stem) {
    const std::string single = path_join(path_join(folder, sub), std::string(stem) + ".safetensors");
    if (file_exists(single)) {
        return single;
    }
    const std::string index = single + ".index.json";
    return file_exists(index) ? index : std::string();
}

namespace {

enum class TextEncoderKind { unreadable, clip, t5, llm };

// What a text encoder of a folder is, from the tensor names of its (first)
// file: the pipelines of the transformer families number their encoders
// differently (the second is CLIP-G for SD3, T5 for Flux).
TextEncoderKind text_encoder_kind(const std::string& file) {
    std::string first = file;
    std::string error;
    if (ends_with(file, ".json")) {
        std::vector<std::string> shards;
        if (!read_safetensors_index_file(file, shards, &error) || shards.empty()) {
            return TextEncoderKind::unreadable;
        }
        first = shards.front();
    }
    std::vector<TensorStorage> records;
    if (!read_safetensors_file(first, records, &error)) {
        LOG_ERROR("%s", error.c_str());  // the reason, such as a quantised form the engine cannot read
        return TextEncoderKind::unreadable;
    }
    for (const TensorStorage& r : records) {
        // The bare names transformers 5 saves (the loader scopes them).
        if (r.name == "embeddings.token_embedding.weight") {
            return TextEncoderKind::clip;
        }
    }
    // A CLIP tower or a T5 encoder in any layout it is saved in; anything
    // else is taken for a language model, whose layouts (and a refusal of
    // none of them) are the text-encoder loader's.
    for (const auto& [role, kind] : {std::pair<TextEncoderRole, TextEncoderKind>{TextEncoderRole::clip_l,
                                                                                 TextEncoderKind::clip},
                                     {TextEncoderRole::clip_g, TextEncoderKind::clip},
                                     {TextEncoderRole::t5, TextEncoderKind::t5}}) {
        const std::string& prefix = text_encoder_role_prefix(role);
        std::vector<std::string> names;
        for (const TensorStorage& r : records) {
            names.push_back(starts_with(r.name, prefix) ? r.name.substr(prefix.size()) : r.name);
        }
        if (find_text_encoder_layout(role, names) != nullptr) {
            return kind;
        }
    }
    return TextEncoderKind::llm;
}

}  // namespace

// A folder of a transformer family: the network in transformer/, the
// autoencoder in vae/ and the text encoders under the prefixes their
// conditioners read (CLIP models in order as CLIP-L then CLIP-G, T5, and a
// language model).
bool ModelLoader::init_from_diffusers_transformer_folder(const std::string& path) {
    const std::string network = diffusers_component_file(path, "transformer", "diffusion_pytorch_model");
    if (network.empty()) {
        LOG_ERROR("'%s' has a transformer/ folder without diffusion_pytorch_model.safetensors or its index",
                  path.c_str());
        return false;
    }
    // Wan 2.2's two experts: the pipeline runs transformer/ at high noise
    // and transformer_2/ below its boundary, the engine's high-noise and
    // main networks.
    const std::string second = diffusers_component_file(path, "transformer_2", "diffusion_pytorch_model");
    const char* first_prefix = second.empty() ? "model.diffusion_model." : "model.high_noise_diffusion_model.";
    const size_t first_file  = file_paths.size();
    if (!init_from_file(network, first_prefix) ||
        (!second.empty() && !init_from_file(second, "model.diffusion_model."))) {
        return false;
    }
    for (const char* prefix : {"model.diffusion_model.", "model.high_noise_diffusion_model."}) {
        adapt_wan_transformer(*this, prefix, first_file);
    }
    // Families with a second network for the unconditional prediction
    // publish it beside the first, with the same names; the runner finds it
    // under the first's ".uncond." scope, where single files keep it.
    const std::string uncond = diffusers_component_file(path, "unconditional_transformer", "diffusion_pytorch_model");
    if (!uncond.empty() && !init_from_file(uncond, "model.diffusion_model.uncond.")) {
        return false;
    }
    // A text conditioner (Anima's LLM adapter) is its own component in the
    // folder; the single files keep it inside the transformer.
    const std::string conditioner = diffusers_component_file(path, "text_conditioner", "diffusion_pytorch_model");
    if (!conditioner.empty() && !init_from_file(conditioner, "model.diffusion_model.llm_adapter.")) {
        return false;
    }
    const std::string vae = diffusers_component_file(path, "vae", "diffusion_pytorch_model");
    if (vae.empty() || !init_from_file(vae, "vae.")) {
        LOG_WARN("Couldn't find working VAE in %s", path.c_str());
    }
    const std::string image_encoder = diffusers_component_file(path, "image_encoder", "model");
    if (!image_encoder.empty() && !add_folder_image_encoder(*this, image_encoder)) {
        LOG_WARN("Couldn't read the image encoder in %s", path.c_str());
    }
    // MiniMax H3 keeps its networks under the diffusers classes' names and
    // forms (and an audio autoencoder of its own); they are put in the
    // single file's form here.
    if (is_minimax_h3_folder(path) && !adapt_minimax_h3_folder(*this, path)) {
        return false;
    }
    int clip_models = 0;
    for (const char* sub : {"text_encoder", "text_encoder_2", "text_encoder_3"}) {
        const std::string file = diffusers_component_file(path, sub, "model");
        if (file.empty()) {
            continue;
        }
        const TextEncoderKind kind = text_encoder_kind(file);
        bool added                 = false;
        if (kind != TextEncoderKind::unreadable) {
            // A component the folder has but whose tensors are of no layout
            // its role knows fails the folder: going on without it would
            // give other images than the pipeline the folder was saved from.
            TextEncoderRole role = kind == TextEncoderKind::t5 ? TextEncoderRole::t5 : TextEncoderRole::llm;
            if (kind == TextEncoderKind::clip) {
                role = clip_models++ == 0 ? TextEncoderRole::clip_l : TextEncoderRole::clip_g;
            }
            const TextEncoderLoad load = init_text_encoder_from_file(file, role);
            if (load == TextEncoderLoad::unrecognised) {
                return false;
            }
            added = load == TextEncoderLoad::added;
        }
        if (!added) {
            LOG_WARN("Couldn't read the text encoder in %s/%s", path.c_str(), sub);
        }
    }
    return true;
}

ModelLoader::TextEncoderLoad ModelLoader::init_text_encoder_from_file(const std::string& path, TextEncoderRole role,
                                                                      const std::string& into) {
    const std::string& role_prefix = text_encoder_role_prefix(role);
    const std::string& prefix      = into.empty() ? role_prefix : into;
    // A component folder of its own ("text_encoder/") holds the file or the
    // index of its shards.
    std::string file = path;
    if (is_directory(path)) {
        file = diffusers_component_file(path, ".", "model");
        if (file.empty()) {
            LOG_ERROR("'%s' is a folder without model.safetensors or its index", path.c_str());
            return TextEncoderLoad::unreadable;
        }
    }
    // Read apart first: a refused file must leave this loader as it was.
    ModelLoader own;
    if (!own.init_from_file(file, "")) {
        return TextEncoderLoad::unreadable;
    }
    std::vector<std::string> names;
    names.reserve(own.tensor_storage_map.size());
    // Names under the role's prefix are the engine's own.
    bool own_names = false;
    for (const auto& entry : own.tensor_storage_map) {
        const std::string& name = entry.first;
        const bool prefixed     = starts_with(name, role_prefix) || starts_with(name, prefix);
        own_names               = own_names || prefixed;
        names.push_back(starts_with(name, role_prefix) ? name.substr(role_prefix.size())
                        : starts_with(name, prefix)    ? name.substr(prefix.size())
                                                       : name);
    }
    const TextEncoderLayout* layout = find_text_encoder_layout(role, names);
    if (layout == nullptr) {
        std::string seen;
        for (size_t i = 0; i < names.size() && i < 3; i++) {
            seen += (i == 0 ? "'" : ", '") + names[i] + "'";
        }
        LOG_ERROR("'%s' was given as the %s text encoder but holds no tensors of a layout it can have "
                  "(first names: %s)",
                  path.c_str(), text_encoder_role_name(role), seen.empty() ? "none" : seen.c_str());
        return TextEncoderLoad::unrecognised;
    }
    LOG_DEBUG("'%s': %s text encoder saved as %s", path.c_str(), text_encoder_role_name(role), layout->what);
    std::vector<TensorStorage> records;
    size_t i = 0;
    for (const auto& entry : own.tensor_storage_map) {
        const std::string name = adapt_text_encoder_name(*layout, names[i++]);
        // The output head of a causal model is never read, in any layout.
        if (name.empty() || is_unused_tensor(prefix + name)) {
            continue;
        }
        records.push_back(entry.second);
        records.back().name = name;
    }
    if (role == TextEncoderRole::llm) {
        // The query and key rows are read in the order the file's maker left
        // them: a GGUF file's converter per its architecture; tools that
        // write transformers' names keep rotate-half order; the engine's own
        // names keep the pairing of the architecture's runner.
        std::string error;
        const bool gguf        = is_gguf_file(file);
        HeadRowOrder head_rows = HeadRowOrder::unmarked;
        if (!gguf && !own_names && layout->rotate_half_rows) {
            head_rows = HeadRowOrder::rotate_half;
        }
        if ((gguf && !adapt_gguf_language_model(records, own.file_paths, own.gguf_architecture, &error)) ||
            !adapt_saved_language_model(records, own.file_paths, head_rows, &error)) {
            LOG_ERROR("'%s' was given as the %s text encoder but %s", path.c_str(), text_encoder_role_name(role),
                      error.c_str());
            return TextEncoderLoad::unrecognised;
        }
    }
    std::vector<uint64_t> file_index;
    for (const std::string& p : own.file_paths) {
        file_index.push_back(add_file_path(p));
    }
    for (TensorStorage& record : records) {
        record.name       = prefix + record.name;
        record.file_index = file_index[record.file_index];
        for (StoredPiece& piece : record.pieces) {
            piece.file_index = file_index[piece.file_index];
        }
        add_tensor_storage(record);
    }
    if (!own.safetensors_metadata.empty()) {
        safetensors_metadata = own.safetensors_metadata;
    }
    return TextEncoderLoad::added;
}

bool ModelLoader::init_from_diffusers_file(const std::string& path, const std::string& /*prefix*/) {
    // LTX audio-video keeps its text connectors as a component of their own.
    if (is_directory(path_join(path, "connectors")) && is_directory(path_join(path, "transformer"))) {
        return init_from_ltx2_diffusers_folder(path);
    }
    if (!is_directory(path_join(path, "unet")) && is_directory(path_join(path, "transformer"))) {
        return init_from_diffusers_transformer_folder(path);
    }
    if (!is_directory(path_join(path, "unet"))) {
        LOG_ERROR("'%s' is a folder with neither unet/ nor transformer/: not a diffusers model", path.c_str());
        return false;
    }
    const std::string unet = diffusers_component_file(path, "unet", "diffusion_pytorch_model");
    if (unet.empty()) {
        LOG_ERROR("'%s' has a unet/ folder without diffusion_pytorch_model.safetensors or its index", path.c_str());
        return false;
    }
    if (!init_from_file(unet, "unet.")) {
        return false;
    }
    const std::string vae = diffusers_component_file(path, "vae", "diffusion_pytorch_model");
    if (vae.empty() || !init_from_file(vae, "vae.")) {
        LOG_WARN("Couldn't find working VAE in %s", path.c_str());
    }
    // SD 1.x and 2.x have one text encoder, SDXL two, the SDXL refiner only
    // the second: each is read when the folder has it, and a component
    // the folder never had is not looked for.
    // A text encoder the folder has whose tensors are of no CLIP layout
    // fails the folder, as in the folders of the transformer families.
    const std::string first = diffusers_component_file(path, "text_encoder", "model");
    const TextEncoderLoad first_load =
        first.empty() ? TextEncoderLoad::unreadable : init_text_encoder_from_file(first, TextEncoderRole::clip_l, "te.");
    if (first_load == TextEncoderLoad::unrecognised) {
        return false;
    }
    if (first_load != TextEncoderLoad::added) {
        if (!first.empty() || !is_directory(path_join(path, "text_encoder_2"))) {
            LOG_WARN("Couldn't find working text encoder in %s", path.c_str());
        }
    }
    const std::string second = diffusers_component_file(path, "text_encoder_2", "model");
    const TextEncoderLoad second_load = second.empty()
                                            ? TextEncoderLoad::added
                                            : init_text_encoder_from_file(second, TextEncoderRole::clip_g, "te.1.");
    if (second_load == TextEncoderLoad::unrecognised) {
        return false;
    }
    if (second_load != TextEncoderLoad::added) {
        LOG_WARN("Couldn't read the second text encoder in %s", path.c_str());
    }
    return true;
}

