// The diffusers folder of LTX audio-video: transformer/, connectors/ (the
// text connectors and the text projection), text_encoder/ (Gemma 3),
// vae/, audio_vae/ and vocoder/. Each component is read on its own and its
// records renamed onto the checkpoint names before they join the loader, so
// the rest of the engine sees the same tensors as from the single file.
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "loading/model_loader.h"
#include "loading/model_loader_language_models.h"
#include "names/name_conversion_ltx2.h"

namespace {

// Down blocks of the video encoder, from the highest index named.
int encoder_stages(const String2TensorStorage& records) {
    static const std::string head = "encoder.down_blocks.";
    int stages = 0;
    for (const auto& entry : records) {
        const std::string& name = entry.first;
        if (!starts_with(name, head)) continue;
        int index = 0;
        size_t i = head.size();
        for (; i < name.size() && i < head.size() + 6 && name[i] >= '0' && name[i] <= '9'; ++i) {
            index = index * 10 + (name[i] - '0');
        }
        if (i > head.size() && i < name.size() && name[i] == '.' && index + 1 > stages) stages = index + 1;
    }
    return stages;
}

}  // namespace

bool ModelLoader::init_from_ltx2_diffusers_folder(const std::string& path) {
    for (const LTX2FolderEntry& entry : kLTX2FolderEntries) {
        const std::string file = diffusers_component_file(path, entry.folder, entry.stem);
        if (file.empty()) {
            if (entry.required) {
                LOG_ERROR("'%s' has a %s/ folder without %s.safetensors or its index", path.c_str(), entry.folder,
                          entry.stem);
                return false;
            }
            LOG_WARN("'%s' has no %s/ component", path.c_str(), entry.folder);
            continue;
        }
        // The component is read alone: its names only mean something
        // within it (the autoencoders and the vocoder share some).
        String2TensorStorage others = std::move(tensor_storage_map);
        tensor_storage_map.clear();
        const bool ok = init_from_file(file, "");
        String2TensorStorage component = std::move(tensor_storage_map);
        tensor_storage_map = std::move(others);
        if (!ok) {
            LOG_ERROR("cannot read the %s/ component of '%s'", entry.folder, path.c_str());
            return false;
        }
        const int stages = entry.part == LTX2FolderPart::video_vae ? encoder_stages(component) : 0;
        std::vector<TensorStorage> records;
        for (auto& record : component) {
            std::string name = convert_diffusers_ltx2_name(entry.part, record.first, stages);
            if (name.empty()) continue;
            records.push_back(record.second);
            records.back().name = std::move(name);
        }
        // Gemma 3 as transformers saves it holds some norms under other
        // names and for another scale than the runner reads.
        if (entry.part == LTX2FolderPart::text_encoder) {
            static const std::string llm = "text_encoders.llm.";
            for (TensorStorage& r : records) r.name = r.name.substr(llm.size());
            std::string error;
            if (!adapt_saved_language_model(records, file_paths, HeadRowOrder::rotate_half, &error)) {
                LOG_ERROR("the text encoder of '%s' cannot be read: %s", path.c_str(), error.c_str());
                return false;
            }
            for (TensorStorage& r : records) r.name = llm + r.name;
        }
        for (TensorStorage& storage : records) {
            const std::string name   = storage.name;
            tensor_storage_map[name] = std::move(storage);
        }
        // With its decoder the audio component serves as the set's audio
        // autoencoder, as an audio autoencoder file would.
        if (entry.part == LTX2FolderPart::audio_vae &&
            tensor_storage_map.count("audio_vae.decoder.conv_in.conv.weight") > 0) {
            folder_audio_vae = true;
        }
    }
    return true;
}
