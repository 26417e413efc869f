/*
 * Builds AnimateDiff's motion modules from a weights file and runs them over the frames of a clip.
 * For loading, motion_module_file settles which file to read, adopt_diffusers_layout renames its
 * tensors in the loader's map, and from_weights derives the module layout; it looks up the
 * modules' own names, so the renaming has to come first. AnimateDiffModel registers one module per
 * block position under those same names and hands them out by name. At run time a module turns the
 * feature map into one frame sequence per pixel, applies two self-attentions and a feed-forward,
 * and adds the result to its input.
 */
#include "model/diffusion/unet/animatediff.h"

#include <cstring>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/platform/util.h"

namespace AnimateDiff {

namespace {

// The stem brings its own trailing dot: ("down_blocks.", 1, 0) gives
// "down_blocks.1.motion_modules.0". from_weights uses the result to find tensors and
// AnimateDiffModel uses it as block key, so both sides change together.
std::string module_name(const char* stem, int level, int j) {
    return std::string(stem) + std::to_string(level) + ".motion_modules." + std::to_string(j);
}

// The names in the modules' own layout of a diffusers motion-adapter
// tensor (name without the prefix); empty for a name of another layout.
std::vector<std::string> own_layout_names(const std::string& name) {
    static const std::string modules = ".motion_modules.";
    const size_t at = name.find(modules);
    const size_t dot = at == std::string::npos ? std::string::npos : name.find('.', at + modules.size());
    // The marker must be followed by a non-empty run of digits that ends in a dot;
    // "motion_modules.x." and "motion_modules.." count as another layout.
    if (dot == std::string::npos || dot == at + modules.size() ||
        name.find_first_not_of("0123456789", at + modules.size()) != dot) {
        return {};
    }
    const std::string head = name.substr(0, dot + 1) + "temporal_transformer.";
    const std::string rest = name.substr(dot + 1);
    // Already in the modules' own layout: the empty result makes adopt_diffusers_layout leave the
    // tensor alone.
    if (starts_with(rest, "temporal_transformer.")) {
        return {};
    }
    static const std::string blocks = "transformer_blocks.";
    const size_t part = rest.find('.', blocks.size());
    // Tensors outside the transformer blocks, such as those of norm or proj_in, only gain the
    // temporal_transformer level.
    if (!starts_with(rest, blocks) || part == std::string::npos) {
        return {head + rest};
    }
    const std::string block = rest.substr(0, part + 1);
    const std::string inner = rest.substr(part + 1);
    if (inner == "pos_embed.pe") {
        return {head + block + "attention_blocks.0.pos_encoder.pe", head + block + "attention_blocks.1.pos_encoder.pe"};
    }
    // With "transformer_blocks.0.norm3.weight", block is "transformer_blocks.0." and inner is
    // "norm3.weight", which comes out as "transformer_blocks.0.ff_norm.weight" below head. The
    // dots that end the entries keep "norm1." from matching a longer number. An inner name without
    // an entry, such as "ff.", falls through to the last return and keeps its spelling.
    static const std::pair<const char*, const char*> renamed[] = {
        {"attn1.", "attention_blocks.0."}, {"attn2.", "attention_blocks.1."}, {"norm1.", "norms.0."},
        {"norm2.", "norms.1."},            {"norm3.", "ff_norm."},
    };
    for (const auto& r : renamed) {
        if (starts_with(inner, r.first)) {
            return {head + block + r.second + inner.substr(std::strlen(r.first))};
        }
    }
    return {head + rest};
}

}  // namespace

std::string motion_module_file(const std::string& path, std::string& error) {
    if (!is_directory(path)) {
        return path;
    }
    const std::string config_path = path_join(path, "config.json");
    std::ifstream in(config_path);
    // Parsing runs without exceptions: broken JSON gives a discarded value and an unopened file a
    // null one. Neither is an object, so the single test below covers both.
    const nlohmann::json config = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
    if (!config.is_object()) {
        error = "'" + path + "' is a folder without a readable config.json";
        return "";
    }
    const std::string cls = config.value("_class_name", std::string());
    if (cls != "MotionAdapter") {
        error = cls.empty() ? "'" + config_path + "' names no class; a motion adapter's names MotionAdapter"
                            : "'" + path + "' holds a " + cls + ", not a MotionAdapter";
        return "";
    }
    // The modules run with 8 heads and 32 groups, as every published
    // adapter has them; another count would give other frames.
    for (const auto& fixed : {std::make_pair("motion_num_attention_heads", 8), std::make_pair("motion_norm_num_groups", 32)}) {
        // A missing key passes, since only a stated count can contradict the fixed one. A key that
        // is present must hold an integer, so 8.0 is refused just as 4 is.
        const auto it = config.find(fixed.first);
        if (it != config.end() && !(it->is_number_integer() && it->get<int64_t>() == fixed.second)) {
            error = "'" + config_path + "' gives " + fixed.first + " " + it->dump() + "; the motion modules have " +
                    std::to_string(fixed.second);
            return "";
        }
    }
    // The first name that exists wins: the plain safetensors file goes before the fp16 one, and
    // the .bin comes last.
    for (const char* stem : {"diffusion_pytorch_model.safetensors", "diffusion_pytorch_model.fp16.safetensors",
                             "diffusion_pytorch_model.bin"}) {
        const std::string file = path_join(path, stem);
        if (file_exists(file)) {
            return file;
        }
    }
    error = "'" + path + "' holds no diffusion_pytorch_model.safetensors";
    return "";
}

bool adopt_diffusers_layout(OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                            uint64_t first_file, std::string& error) {
    // Names are gathered first because the renaming below erases and inserts entries, which must
    // not happen while the map is being iterated. The file_index test keeps tensors of earlier
    // files out of the renaming.
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    for (const auto& entry : tensors) {
        if (entry.second.file_index >= first_file && starts_with(entry.first, prefix)) {
            std::vector<std::string> own = own_layout_names(entry.first.substr(prefix.size()));
            if (!own.empty()) {
                found.emplace_back(entry.first, std::move(own));
            }
        }
    }
    for (const auto& [name, owns] : found) {
        // A copy rather than a reference: the erase destroys the entry, and a positional table
        // needs the record twice.
        const TensorStorage record = tensors.find(name)->second;
        tensors.erase(name);
        for (const std::string& own : owns) {
            // The test looks at the whole map, so no existing entry is overwritten. After a false
            // return the map is only partly converted: earlier renames stay and the current name
            // is already gone.
            if (tensors.count(prefix + own) != 0) {
                error = "the motion-module file holds '" + prefix + own + "' in both layouts";
                return false;
            }
            TensorStorage& r = tensors[prefix + own];
            r = record;
            // The record carries its own name, which has to follow the new key.
            r.name = prefix + own;
        }
    }
    return true;
}

MotionModuleConfig MotionModuleConfig::from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                    const std::string& prefix, bool has_mid_block) {
    MotionModuleConfig c;
    c.has_mid_block = has_mid_block;
    // Reads a module's width from ne[0], the input side, of its proj_in matrix. An absent tensor,
    // or one that is not two-dimensional, gives -1, which the callers below take as "no such
    // module".
    auto width = [&](const std::string& module) -> int64_t {
        auto it = tensor_storage_map.find(prefix + module + ".temporal_transformer.proj_in.weight");
        if (it == tensor_storage_map.end() || it->second.n_dims != 2) {
            return -1;
        }
        return it->second.ne[0];
    };
    auto channel_list = [&](const char* stem, std::vector<int64_t>& channels, int& layers) {
        std::vector<int64_t> found;
        // Levels are counted up to the first gap. Modules per block are counted in level 0 only,
        // and that number then stands for every level: up_blocks.0 to up_blocks.3 with modules 0,
        // 1 and 2 in the first give four widths and layers = 3.
        for (int level = 0; width(module_name(stem, level, 0)) > 0; level++) {
            found.push_back(width(module_name(stem, level, 0)));
        }
        if (found.empty()) {
            return;
        }
        channels = found;
        int n = 0;
        while (width(module_name(stem, 0, n)) > 0) {
            n++;
        }
        layers = n;
    };
    channel_list("down_blocks.", c.down_channels, c.layers_per_down_block);
    channel_list("up_blocks.", c.up_channels, c.layers_per_up_block);
    if (int64_t w = width("mid_block.motion_modules.0"); w > 0) {
        c.mid_channels = w;
    }
    auto pe = tensor_storage_map.find(
        prefix + "down_blocks.0.motion_modules.0.temporal_transformer.transformer_blocks.0.attention_blocks.0."
                 "pos_encoder.pe");
    // The table's rows are frames, so ne[1] is the longest clip the modules accept. The table of
    // the first attention stands for all the others.
    if (pe != tensor_storage_map.end() && pe->second.n_dims >= 2 && pe->second.ne[1] > 0) {
        c.pos_encoding_frames = static_cast<int>(pe->second.ne[1]);
    }
    return c;
}

// ---------------------------------------------------------------- attention

TemporalAttention::TemporalAttention(int64_t channels, int64_t num_heads, int pos_encoding_frames)
    : channels(channels), num_heads(num_heads), pos_encoding_frames(pos_encoding_frames) {
    blocks["to_q"] = std::make_shared<Linear>(channels, channels, false);
    blocks["to_k"] = std::make_shared<Linear>(channels, channels, false);
    blocks["to_v"] = std::make_shared<Linear>(channels, channels, false);
    blocks["to_out.0"] = std::make_shared<Linear>(channels, channels, true);
}

void TemporalAttention::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& /*map*/,
                                    std::string /*prefix*/) {
    // The trailing dimension of 1 lets the addition in forward broadcast the one table over all S
    // sequences.
    params["pos_encoder.pe"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, channels, pos_encoding_frames, 1);
}

ggml_tensor* TemporalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = x->ne[1];
    // The table has no row for later frames, so a longer clip stops here instead of reading past
    // its end.
    GGML_ASSERT(T <= pos_encoding_frames);
    ggml_tensor* pe = params["pos_encoder.pe"];
    if (T != pos_encoding_frames) {
        // A shorter clip takes the first T rows: 16 frames against a table of 32 give a [C, 16, 1]
        // view at offset 0 that shares the parameter's data.
        pe = ggml_view_3d(g, pe, pe->ne[0], T, 1, pe->nb[1], pe->nb[2], 0);
    }
    // Added ahead of the three projections, so queries, keys and values all carry the frame order.
    // The residual in TemporalTransformerBlock starts from its own x, which stays free of the
    // encoding.
    x = ggml_add(g, x, pe);
    ggml_tensor* q = child<Linear>("to_q")->forward(ctx, x);
    ggml_tensor* k = child<Linear>("to_k")->forward(ctx, x);
    ggml_tensor* v = child<Linear>("to_v")->forward(ctx, x);
    const bool bf16 = bf16_projections({"to_q", "to_k"});
    ggml_tensor* a  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, nullptr, false, false, 1.0f, bf16);
    return child<Linear>("to_out.0")->forward(ctx, a);
}

TemporalTransformerBlock::TemporalTransformerBlock(int64_t channels, int64_t num_heads, int pos_encoding_frames) {
    for (int i = 0; i < 2; i++) {
        blocks["attention_blocks." + std::to_string(i)] =
            std::make_shared<TemporalAttention>(channels, num_heads, pos_encoding_frames);
        blocks["norms." + std::to_string(i)] = std::make_shared<LayerNorm>(channels, 1e-5f);
    }
    blocks["ff"] = std::make_shared<FeedForward>(channels, channels, 4, FeedForward::GEGLU_ACT);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(channels, 1e-5f);
}

// Pre-norm residuals: every step normalises the running x and adds its output back to the
// unnormalised one. Both attentions work over the frames alone, as no text context is passed in.
ggml_tensor* TemporalTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    for (int i = 0; i < 2; i++) {
        const std::string n = std::to_string(i);
        ggml_tensor* h = child<LayerNorm>("norms." + n)->forward(ctx, x);
        x = ggml_add(g, x, child<TemporalAttention>("attention_blocks." + n)->forward(ctx, h));
    }
    ggml_tensor* h = child<LayerNorm>("ff_norm")->forward(ctx, x);
    return ggml_add(g, x, child<FeedForward>("ff")->forward(ctx, h));
}

// ---------------------------------------------------------------- transformer

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t num_heads, int norm_groups,
                                         int pos_encoding_frames) {
    blocks["norm"] = std::make_shared<GroupNorm>(norm_groups, channels, 1e-6f, true);
    blocks["proj_in"] = std::make_shared<Linear>(channels, channels, true);
    blocks["transformer_blocks.0"] = std::make_shared<TemporalTransformerBlock>(channels, num_heads, pos_encoding_frames);
    blocks["proj_out"] = std::make_shared<Linear>(channels, channels, true);
}

ggml_tensor* TemporalTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    ggml_context* g = ctx->ggml_ctx;
    // The whole batch counts as one clip. Several clips stacked in the batch would otherwise
    // attend to each other's frames.
    GGML_ASSERT(x->ne[3] == num_frames);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    ggml_tensor* h = child<GroupNorm>("norm")->forward(ctx, x);
    // [W, H, C, T] -> [C, T, W, H]: each pixel becomes a sequence of frames.
    h = ggml_cont(g, ggml_permute(g, h, 2, 3, 0, 1));
    // Pixels become the batch: a [64, 64, 320, 16] map was permuted to [320, 16, 64, 64] and is
    // now [320, 16, 4096]. The ggml_cont above is needed because a reshape wants contiguous data.
    h = ggml_reshape_3d(g, h, C, T, W * H);
    h = child<Linear>("proj_in")->forward(ctx, h);
    h = child<TemporalTransformerBlock>("transformer_blocks.0")->forward(ctx, h);
    h = child<Linear>("proj_out")->forward(ctx, h);
    h = ggml_reshape_4d(g, h, C, T, W, H);
    // The permutation swaps the axis pairs (W, H) and (C, T), so a second application undoes the
    // first and restores [W, H, C, T], the shape the residual addition needs.
    h = ggml_cont(g, ggml_permute(g, h, 2, 3, 0, 1));
    return ggml_add(g, h, x);
}

MotionModule::MotionModule(int64_t channels, const MotionModuleConfig& config) {
    blocks["temporal_transformer"] = std::make_shared<TemporalTransformer>(channels, config.num_heads,
                                                                           config.norm_groups,
                                                                           config.pos_encoding_frames);
}

ggml_tensor* MotionModule::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    return child<TemporalTransformer>("temporal_transformer")->forward(ctx, x, num_frames);
}

// The loops read config rather than cfg, whose vectors have been moved away by then.
AnimateDiffModel::AnimateDiffModel(MotionModuleConfig cfg) : config(std::move(cfg)) {
    for (size_t i = 0; i < config.down_channels.size(); i++) {
        for (int j = 0; j < config.layers_per_down_block; j++) {
            blocks[module_name("down_blocks.", static_cast<int>(i), j)] =
                std::make_shared<MotionModule>(config.down_channels[i], config);
        }
    }
    for (size_t i = 0; i < config.up_channels.size(); i++) {
        for (int j = 0; j < config.layers_per_up_block; j++) {
            blocks[module_name("up_blocks.", static_cast<int>(i), j)] =
                std::make_shared<MotionModule>(config.up_channels[i], config);
        }
    }
    // Whether there is a middle module is the caller's decision, passed through from_weights; the
    // weights only supply its width.
    if (config.has_mid_block) {
        blocks["mid_block.motion_modules.0"] = std::make_shared<MotionModule>(config.mid_channels, config);
    }
}

MotionModule* AnimateDiffModel::module(const std::string& name) {
    // find rather than operator[], which would insert an empty entry for an unknown name.
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : dynamic_cast<MotionModule*>(it->second.get());
}

}  // namespace AnimateDiff
