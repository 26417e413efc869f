/*
 * Builds the ggml graph of the denoising UNet for the SD1, SD2, SDXL and SVD families and runs it.
 * A config is derived from the version and then corrected from tensor shapes; the network
 * constructor turns it into named child blocks, and forward walks the same names again, so both
 * must compute identical block numbers. Data goes down the encoder, whose outputs are stacked as
 * skips, and back up while that stack is popped. Controls, image-prompt tokens and motion modules
 * join along this path. The runner checks frame counts and control shapes beforehand, so that a
 * mismatch becomes a failed call.
 */
#include "model/diffusion/unet/unet.h"

#include <algorithm>

#include "core/graph/ggml_graph_cut.h"
#include "core/kernels/ggml_transpose_cont.h"
#include "core/platform/util.h"
#include "model/common/upsample_block.h"

namespace {

// The result has to equal the name in the weight file: idx("input_blocks.", 4, 1) gives
// "input_blocks.4.1".
std::string idx(const char* stem, int i, int j) { return stem + std::to_string(i) + "." + std::to_string(j); }

}  // namespace

// ---------------------------------------------------------------- configuration

namespace {

// Why the motion modules cannot meet feature maps of their own width (empty
// when every one can): down level i after the residual blocks of level i,
// up level i after the output blocks of level L-1-i, the middle one after
// the middle attention.
std::string motion_layout_misfit(const UNetConfig& c) {
    const AnimateDiff::MotionModuleConfig& m = c.motion;
    const size_t L = c.channel_mult.size();
    if (c.tiny_unet) return "this UNet has no levels for motion modules";
    // This test must stay ahead of the loops below, which index channel_mult by motion level; more
    // motion levels than UNet levels would read outside it. Fewer levels are accepted, and the
    // uncovered UNet levels then run without a module.
    if (m.down_channels.size() > L || m.up_channels.size() > L) {
        return "the motion modules span " + std::to_string(std::max(m.down_channels.size(), m.up_channels.size())) +
               " levels, the UNet has " + std::to_string(L);
    }
    // The decoder has one residual block more per level than the encoder, because it also consumes
    // the skip of the down-sampler or of the first convolution; hence the + 1 on the up side.
    if (m.layers_per_down_block > c.num_res_blocks || m.layers_per_up_block > c.num_res_blocks + 1) {
        return "the motion modules have more modules per level than the UNet has blocks";
    }
    auto level = [&](const char* where, size_t i, int64_t module, int64_t unet) {
        return std::string("the ") + where + " motion module of level " + std::to_string(i) + " takes " +
               std::to_string(module) + " channels, the UNet gives " + std::to_string(unet);
    };
    for (size_t i = 0; i < m.down_channels.size(); i++) {
        // The width after level i is the base width times its multiplier: 320 with a multiplier of
        // 4 gives 1280.
        const int64_t unet = static_cast<int64_t>(c.model_channels) * c.channel_mult[i];
        if (m.down_channels[i] != unet) return level("down", i, m.down_channels[i], unet);
    }
    for (size_t i = 0; i < m.up_channels.size(); i++) {
        // Up levels count from the deepest one, so the multipliers are read backwards: with {1, 2,
        // 4, 4}, up level 0 uses index 3 and up level 3 uses index 0.
        const int64_t unet = static_cast<int64_t>(c.model_channels) * c.channel_mult[L - 1 - i];
        if (m.up_channels[i] != unet) return level("up", i, m.up_channels[i], unet);
    }
    const int64_t mid = static_cast<int64_t>(c.model_channels) * c.channel_mult.back();
    if (m.has_mid_block && m.mid_channels != mid) {
        return "the middle motion module takes " + std::to_string(m.mid_channels) + " channels, the UNet gives " +
               std::to_string(mid);
    }
    return {};
}

}  // namespace

// Works in two passes: the version sets the shape of the network (levels, depths, head rule), then
// tensor shapes overwrite the widths they state. What no tensor tells, such as num_res_blocks,
// rests on the version alone, so a wrong version cannot be corrected here.
UNetConfig UNetConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix, SDVersion version) {
    UNetConfig c;
    c.version = version;
    // Changes nothing for versions outside the listed four, which is why callers may run it
    // without a test. One residual block and three levels also select the different block
    // numbering that tiny_unet switches on in the constructor and in forward.
    auto tiny_rule = [&]() {
        if (version == VERSION_SD1_TINY_UNET || version == VERSION_SD2_TINY_UNET || version == VERSION_SDXS_512_DS ||
            version == VERSION_SDXS_09) {
            c.num_res_blocks = 1;
            c.channel_mult = {1, 2, 4};
            c.tiny_unet = true;
            if (version == VERSION_SDXS_512_DS) {
                c.attention_resolutions = {4, 2};
            }
        }
    };
    // The cases exclude one another: an inpaint or pix2pix version gets its input width and skips
    // the tiny layout altogether.
    auto channel_rule = [&]() {
        if (sd_version_is_inpaint(version)) {
            c.in_channels = 9;
        } else if (version == VERSION_SD1_PIX2PIX || version == VERSION_SDXL_PIX2PIX) {
            c.in_channels = 8;
        } else {
            tiny_rule();
        }
    };
    if (sd_version_is_sd2(version)) {
        // A num_heads of -1 goes with a fixed head width: head_split then divides the channels by
        // num_head_channels, so 320 channels give 5 heads of 64.
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.context_dim = 1024;
        c.use_linear_projection = true;
        if (sd_version_is_inpaint(version)) {
            c.in_channels = 9;
        } else {
            tiny_rule();
        }
    } else if (sd_version_is_sdxl(version)) {
        c.context_dim = 2048;
        c.attention_resolutions = {4, 2};
        c.channel_mult = {1, 2, 4};
        // Indexed by level, not by down-sampling factor. The 1 of level 0 goes unused in the
        // encoder and decoder, because attention_resolutions leaves out factor 1; the last value
        // also serves the middle block.
        c.transformer_depth = {1, 2, 10};
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.use_linear_projection = true;
        if (version == VERSION_SDXL_VEGA) {
            c.transformer_depth = {1, 1, 2};
        } else {
            channel_rule();
        }
    } else if (version == VERSION_SVD) {
        c.in_channels = 8;
        c.context_dim = 1024;
        c.adm_in_channels = 768;
        c.num_heads = -1;
        c.num_head_channels = 64;
        c.use_linear_projection = true;
    } else {
        channel_rule();
    }

    // Takes names relative to the prefix, which comes without its trailing dot. The pointer refers
    // to an entry of the map and holds as long as that entry does; null means that the file has no
    // such tensor.
    auto probe = [&](const char* name) -> const TensorStorage* {
        std::string full = prefix.empty() ? std::string(name) : prefix + "." + name;
        auto it = tensor_storage_map.find(full);
        return it == tensor_storage_map.end() ? nullptr : &it->second;
    };
    // One tensor of the first down module decides whether motion modules are present. The middle
    // module is looked for inside this branch, so has_motion_mid_block is never set without
    // has_motion_module.
    if (probe("motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight") != nullptr) {
        c.has_motion_module = true;
        if (probe("motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight") != nullptr) {
            c.has_motion_mid_block = true;
        }
        c.motion = AnimateDiff::MotionModuleConfig::from_weights(
            tensor_storage_map, (prefix.empty() ? std::string() : prefix + ".") + "motion_module.",
            c.has_motion_mid_block);
    }
    // A ggml convolution weight is laid out as [kernel width, kernel height, in, out], so ne[2] is
    // the input width and ne[3] the base width. The embedding width is first assumed to be four
    // times the base, 320 giving 1280; the probes below replace that when their tensors exist.
    if (const TensorStorage* t = probe("input_blocks.0.0.weight"); t != nullptr && t->n_dims == 4) {
        c.in_channels = static_cast<int32_t>(t->ne[2]);
        c.model_channels = static_cast<int32_t>(t->ne[3]);
        c.time_embed_dim = 4 * static_cast<int32_t>(t->ne[3]);
    }
    // A linear weight is [in, out] in ggml. The time embedding takes model_channels values and
    // yields time_embed_dim, so this tensor states both exactly and has to be read after the
    // estimate above.
    if (const TensorStorage* t = probe("time_embed.0.weight"); t != nullptr && t->n_dims == 2) {
        c.model_channels = static_cast<int32_t>(t->ne[0]);
        c.time_embed_dim = static_cast<int32_t>(t->ne[1]);
    }
    // The output of label_emb is added to the time embedding, so its ne[1] is the same width; only
    // ne[0], the size of the vector condition, is new here.
    if (const TensorStorage* t = probe("label_emb.0.0.weight"); t != nullptr && t->n_dims == 2) {
        c.adm_in_channels = static_cast<int32_t>(t->ne[0]);
        c.time_embed_dim = static_cast<int32_t>(t->ne[1]);
    }
    if (const TensorStorage* t = probe("out.2.weight"); t != nullptr && t->n_dims == 4) {
        c.out_channels = static_cast<int32_t>(t->ne[3]);
    }
    // Any cross-attention will do, since the constructor gives one context_dim to all of them; the
    // first match ends the search. Self-attention (attn1) must not be used, as its key width is
    // the channel count of its level.
    for (const auto& e : tensor_storage_map) {
        if (starts_with(e.first, prefix) && contains(e.first, "attn2.to_k.weight") && e.second.n_dims == 2) {
            c.context_dim = static_cast<int32_t>(e.second.ne[0]);
            break;
        }
    }
    // Has to follow the probes above: the check compares module widths with model_channels, which
    // is final only now.
    if (c.has_motion_module) {
        // Modules of other widths would meet feature maps they cannot take;
        // the network is built without them and set-up refuses the file.
        c.motion_misfit = motion_layout_misfit(c);
        // Both flags are cleared together because the constructor and frames_fit read
        // has_motion_module, while motion_misfit keeps the reason for whoever wants to report it.
        if (!c.motion_misfit.empty()) {
            LOG_WARN("unet: motion modules left out: %s", c.motion_misfit.c_str());
            c.has_motion_module    = false;
            c.has_motion_mid_block = false;
        }
    }
    LOG_DEBUG("unet: in_channels = %d, out_channels = %d, model_channels = %d, time_embed_dim = %d, context_dim = %d, "
              "adm_in_channels = %d, num_res_blocks = %d, tiny_unet = %s",
              c.in_channels, c.out_channels, c.model_channels, c.time_embed_dim, c.context_dim, c.adm_in_channels,
              c.num_res_blocks, c.tiny_unet ? "true" : "false");
    return c;
}

// Gives (down-sampling factor, channels) for the first convolution, each residual block and each
// down-sampler, and last for the middle block. For 320, {1, 2, 4, 4} and 2 blocks that is 1 + 8 +
// 3 skips and the middle, 13 in all: (1, 320) three times, (2, 320), (2, 640) twice, (4, 640), (4,
// 1280) twice, then (8, 1280) three times.
std::vector<std::pair<int, int64_t>> unet_encoder_layout(int64_t model_channels,
                                                         const std::vector<int64_t>& channel_mult,
                                                         int num_res_blocks) {
    std::vector<std::pair<int, int64_t>> out = {{1, model_channels}};
    int64_t ch = model_channels;
    int ds = 1;
    for (size_t l = 0; l < channel_mult.size(); l++) {
        for (int r = 0; r < num_res_blocks; r++) {
            ch = channel_mult[l] * model_channels;
            out.emplace_back(ds, ch);
        }
        // The last level has no down-sampler. At the others the factor doubles before the entry is
        // stored, since the entry describes the halved output, while the channels stay those of
        // the level just left.
        if (l + 1 != channel_mult.size()) {
            ds *= 2;
            out.emplace_back(ds, ch);
        }
    }
    // The middle block changes neither size nor width, so its entry repeats the last one. It must
    // remain last: forward takes the final control for the middle block.
    out.emplace_back(ds, ch);
    return out;
}

// The order is the one in which UnetModelBlock::forward pushes its skips, so entry i describes the
// tensor that control i is added to.
std::vector<std::pair<int, int64_t>> unet_control_layout(const UNetConfig& unet) {
    return unet_encoder_layout(unet.model_channels,
                               std::vector<int64_t>(unet.channel_mult.begin(), unet.channel_mult.end()),
                               unet.num_res_blocks);
}

// ---------------------------------------------------------------- attention

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head,
                               bool allow_ip_adapter)
    : query_dim(query_dim),
      context_dim(context_dim),
      n_head(n_head),
      d_head(d_head),
      wide_kv_input(context_dim == 320 && d_head == 320),
      allow_ip_adapter(allow_ip_adapter) {
    // The projections work in n_head * d_head channels, which need not equal query_dim; to_out.0
    // brings the result back to query_dim so that the caller can add it to its input.
    const int64_t inner = n_head * d_head;
    // The 320/320 case arises in self-attention when attention_layer picks a single head of 320.
    // Keys and values then have weights for 1024 inputs, and forward pads what it is given to that
    // width.
    const int64_t kv = wide_kv_input ? 1024 : context_dim;
    blocks["to_q"] = std::make_shared<Linear>(query_dim, inner, false);
    blocks["to_k"] = std::make_shared<Linear>(kv, inner, false);
    blocks["to_v"] = std::make_shared<Linear>(kv, inner, false);
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim, true);
}

// The extra key and value projections are created only if the file holds them, with the input
// width taken from the weight. The name is appended directly, so the prefix has to end with a dot
// here. Blocks built with allow_ip_adapter false never look.
void CrossAttention::init_params(ggml_context* /*ctx*/,
                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::string prefix) {
    if (!allow_ip_adapter) {
        return;
    }
    auto it = tensor_storage_map.find(prefix + "to_k_ip.weight");
    if (it == tensor_storage_map.end()) {
        return;
    }
    // forward tests this flag before it asks for to_k_ip and to_v_ip, so it must be set only
    // together with the two blocks below.
    has_ip_adapter = true;
    const int64_t w = it->second.ne[0];
    const int64_t inner = n_head * d_head;
    blocks["to_k_ip"] = std::make_shared<Linear>(w, inner, false);
    blocks["to_v_ip"] = std::make_shared<Linear>(w, inner, false);
}

// Queries come from x, keys and values from context; passing the same tensor for both makes it
// self-attention. The width of context must match to_k, except in the wide layout, where shorter
// input is padded.
ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* q = child<Linear>("to_q")->forward(ctx, x);
    ggml_tensor* kv_in = context;
    // Input that is already 1024 wide passes unchanged; 320 wide input gets 704 zeros on the
    // feature axis, leaving the number of tokens as it was.
    if (wide_kv_input && context->ne[0] != 1024) {
        // The wide projections of this layout read a 1024-wide sequence: the
        // 320-wide input is zero-padded, so nothing is read past its values.
        kv_in = ggml_pad(g, context, static_cast<int>(1024 - context->ne[0]), 0, 0, 0);
    }
    ggml_tensor* k = child<Linear>("to_k")->forward(ctx, kv_in);
    ggml_tensor* v = child<Linear>("to_v")->forward(ctx, kv_in);
    // Projections with BF16 weights run on the BF16 dot where the CPU has
    // it; the attention between them may as well.
    const bool bf16  = bf16_projections({"to_q", "to_k"});
    ggml_tensor* out = ggml_ext_attention_ext(g, ctx->backend, q, k, v, n_head, nullptr, false,
                                              ctx->flash_attn_enabled, 1.0f, bf16);
    // All three conditions matter: the layers exist, tokens were supplied for this run, and the
    // scale is not zero. A zero scale leaves the nodes out of the graph instead of computing a
    // result to multiply by 0.
    if (has_ip_adapter && ctx->ip_adapter_tokens != nullptr && ctx->ip_adapter_scale != 0.0f) {
        ggml_tensor* k_ip = child<Linear>("to_k_ip")->forward(ctx, ctx->ip_adapter_tokens);
        ggml_tensor* v_ip = child<Linear>("to_v_ip")->forward(ctx, ctx->ip_adapter_tokens);
        const bool bf16_ip = bf16_projections({"to_q", "to_k_ip"});
        ggml_tensor* ip = ggml_ext_attention_ext(g, ctx->backend, q, k_ip, v_ip, n_head, nullptr, false,
                                                 ctx->flash_attn_enabled, 1.0f, bf16_ip);
        // The image attention reuses the queries of the text attention and is added before
        // to_out.0, so both pass through the same output projection. Adding it afterwards would
        // leave it in the inner space, with the wrong meaning and possibly the wrong width.
        out = ggml_add(g, out, ggml_scale(g, ip, ctx->ip_adapter_scale));
    }
    return child<Linear>("to_out.0")->forward(ctx, out);
}

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool ff_in)
    : ff_in(ff_in) {
    // The first attention reads its own tokens, so its context width is dim and it takes no
    // image-prompt tokens; the second reads the outside context and is the one place where they
    // may enter.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head, true);
    blocks["ff"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::GEGLU_ACT);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim);
    if (ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim);
        blocks["ff_in"] = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::GEGLU_ACT);
    }
}

// Each step normalizes its input, transforms it and adds the result to the input that was not
// normalized. The order follows the numbering norm1 to norm3, so exchanging steps would pair
// weights with the wrong activations.
ggml_tensor* BasicTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* g = ctx->ggml_ctx;
    // Present in temporal blocks only, where a feed-forward step with its own residual runs before
    // the self-attention.
    if (ff_in) {
        ggml_tensor* h = child<LayerNorm>("norm_in")->forward(ctx, x);
        x = ggml_add(g, child<FeedForward>("ff_in")->forward(ctx, h), x);
    }
    ggml_tensor* n = child<LayerNorm>("norm1")->forward(ctx, x);
    // The same normalized tensor is query and context, which makes this self-attention; attn2
    // below differs by taking the context argument.
    x = ggml_add(g, child<CrossAttention>("attn1")->forward(ctx, n, n), x);
    n = child<LayerNorm>("norm2")->forward(ctx, x);
    x = ggml_add(g, child<CrossAttention>("attn2")->forward(ctx, n, context), x);
    n = child<LayerNorm>("norm3")->forward(ctx, x);
    return ggml_add(g, child<FeedForward>("ff")->forward(ctx, n), x);
}

// The config decides the kind of projection at first, but init_params may replace it once the
// file's tensors are known. inner_dim, the width of the tokens, is n_head * d_head and may differ
// from in_channels when the head division leaves a remainder.
SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim, bool use_linear)
    : in_channels(in_channels),
      n_head(n_head),
      d_head(d_head),
      depth(depth),
      context_dim(context_dim),
      use_linear(use_linear),
      inner_dim(n_head * d_head) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    make_projections(use_linear);
    for (int64_t j = 0; j < depth; j++) {
        blocks["transformer_blocks." + std::to_string(j)] =
            std::make_shared<BasicTransformerBlock>(inner_dim, n_head, d_head, context_dim, false);
    }
}

// Replaces both projections and the flag together. tokens_in and tokens_out choose the child type
// and the place of the reshape by use_linear, so a flag that disagrees with the blocks would fetch
// a child as the wrong type.
void SpatialTransformer::make_projections(bool linear) {
    use_linear = linear;
    if (linear) {
        blocks["proj_in"] = std::make_shared<Linear>(in_channels, inner_dim, true);
        blocks["proj_out"] = std::make_shared<Linear>(inner_dim, in_channels, true);
    } else {
        blocks["proj_in"] = std::make_shared<Conv2d>(in_channels, inner_dim, std::make_pair(1, 1));
        blocks["proj_out"] = std::make_shared<Conv2d>(inner_dim, in_channels, std::make_pair(1, 1));
    }
}

// Lets the file overrule the config: a proj_out weight of four dimensions is a 1 x 1 convolution,
// one of two is a linear layer. proj_in is assumed to be of the same kind. With no such tensor, or
// another rank, the choice of the constructor stands.
void SpatialTransformer::init_params(ggml_context* /*ctx*/,
                                     const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                     std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) {
        return;
    }
    if (it->second.n_dims == 4 && use_linear) {
        make_projections(false);
    } else if (it->second.n_dims == 2 && !use_linear) {
        make_projections(true);
    }
}

// Turns a [W, H, C, N] map into token sequences. A linear layer works on the first axis, so the
// map is flattened before it; a convolution needs the planes, so there the flattening comes after.
ggml_tensor* SpatialTransformer::tokens_in(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<GroupNorm>("norm")->forward(ctx, x);
    auto to_tokens = [&](ggml_tensor* t) { return ggml_ext_planes_to_tokens(g, t); };
    if (use_linear) {
        return child<Linear>("proj_in")->forward(ctx, to_tokens(h));
    }
    return to_tokens(child<Conv2d>("proj_in")->forward(ctx, h));
}

// Mirrors tokens_in: the linear layer runs while the data is still tokens, the convolution after
// the planes are restored. W and H must be those of the map that went in, since the token count
// alone does not tell them apart: 64 tokens may be 8 x 8 or 16 x 4.
ggml_tensor* SpatialTransformer::tokens_out(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t W, int64_t H,
                                            int64_t /*N: the tokens' batch axis*/) {
    ggml_context* g = ctx->ggml_ctx;
    auto from_tokens = [&](ggml_tensor* t) { return ggml_ext_tokens_to_planes(g, t, W, H); };
    if (use_linear) {
        return from_tokens(child<Linear>("proj_out")->forward(ctx, h));
    }
    return child<Conv2d>("proj_out")->forward(ctx, from_tokens(h));
}

// The sum with x at the end requires tokens_out to restore the exact shape of the input, which is
// why width and height are taken from x and not from h.
ggml_tensor* SpatialTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_tensor* h = tokens_in(ctx, x);
    for (int64_t j = 0; j < depth; j++) {
        h = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(j))->forward(ctx, h, context);
    }
    h = tokens_out(ctx, h, x->ne[0], x->ne[1], x->ne[3]);
    return ggml_add(ctx->ggml_ctx, h, x);
}

// ---------------------------------------------------------------- video blocks

void AlphaBlender::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& /*tensor_storage_map*/,
                               std::string /*prefix*/) {
    // A single learned number for the whole layer, kept as F32; blend turns it into a weight
    // between 0 and 1.
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

// Computes temporal + (spatial - temporal) * alpha, which equals alpha * spatial + (1 - alpha) *
// temporal. A mix_factor of 0 gives alpha 0.5, the plain mean; with alpha 0.25, spatial 2 and
// temporal 4 the result is 4 - 0.5 = 3.5. Swapping the arguments would invert the learned weight.
ggml_tensor* AlphaBlender::blend(GGMLRunnerContext* ctx, ggml_tensor* spatial, ggml_tensor* temporal) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* alpha = ggml_sigmoid(g, ggml_ext_cast_f32(g, ctx->backend, params["mix_factor"]));
    return ggml_add(g, temporal, ggml_mul(g, ggml_sub(g, spatial, temporal), alpha));
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels)
    : ResBlock(channels, emb_channels, out_channels) {
    // The temporal block keeps out_channels on both sides because its result is blended with the
    // spatial one element by element.
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, emb_channels, out_channels,
                                                      std::make_pair(3, 3), 3, true, false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

// Runs the ordinary residual block on the frames as a batch, then a second one along time, and
// blends both. The batch must be a multiple of num_video_frames: 28 frames with T = 14 are B = 2
// clips, and a remainder would make the reshape fail.
ggml_tensor* VideoResBlock::video_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb,
                                          int num_video_frames) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = num_video_frames;
    ggml_tensor* xs = ResBlock::forward(ctx, x, emb);
    const int64_t W = xs->ne[0], H = xs->ne[1], C = xs->ne[2], B = xs->ne[3] / T;
    xs = ggml_reshape_4d(g, xs, W * H, C, T, B);
    // Exchanging axes 1 and 2 puts time where the height of an image would be, so that the
    // temporal block can mix neighbouring frames. A permute changes only the strides, so ggml_cont
    // lays the data out again for the operations that follow.
    xs = ggml_cont(g, ggml_permute(g, xs, 0, 2, 1, 3));  // [W x H, T, C, B]
    // The batch axis of the embedding is split into frames and clips in the same way as the
    // feature map, so each frame keeps its own embedding. ggml can reshape contiguous tensors
    // only, hence the copy otherwise.
    ggml_tensor* e = ggml_reshape_4d(g, ggml_is_contiguous(emb) ? emb : ggml_cont(g, emb), emb->ne[0], T, B, 1);
    ggml_tensor* xt = child<ResBlock>("time_stack")->forward(ctx, xs, e);
    ggml_tensor* out = child<AlphaBlender>("time_mixer")->blend(ctx, xs, xt);
    // Exchanging two axes is its own inverse, so the same permutation restores the order; the
    // reshape then splits W x H and merges T and B back into the batch.
    out = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));  // [W x H, C, T, B]
    return ggml_reshape_4d(g, out, W, H, C, T * B);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear, int64_t time_depth,
                                                 int64_t max_time_embed_period)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear),
      max_time_embed_period(max_time_embed_period) {
    // video_forward pairs spatial block i with temporal block i in one loop, so the two counts
    // must agree. attention_layer passes a time_depth of 1, which limits this class to levels of
    // depth 1 there.
    GGML_ASSERT(depth == time_depth);
    // The frame embedding is made in_channels wide but enters a layer that expects inner_dim; the
    // two must match.
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < time_depth; i++) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner_dim, n_head, d_head, context_dim, true);
    }
    blocks["time_pos_embed.0"] = std::make_shared<Linear>(inner_dim, 4 * inner_dim, true);
    blocks["time_pos_embed.2"] = std::make_shared<Linear>(4 * inner_dim, inner_dim, true);
    // One mixer serves all depths, unlike the numbered transformer blocks.
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

// Alternates between two views of the same tokens: spatial blocks see one sequence per frame,
// temporal blocks one sequence per pixel position. The context is read without a null test, so a
// caller must supply one.
ggml_tensor* SpatialVideoTransformer::video_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                                    int num_video_frames) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    const int64_t T = num_video_frames;
    // The whole batch is taken as a single clip; the reshape of the frame embedding and both
    // permutations below depend on it.
    GGML_ASSERT(N == T);
    // Every pixel column of the temporal blocks attends to the first frame's
    // context.
    ggml_tensor* first = ggml_view_3d(g, context, context->ne[0], context->ne[1], 1, context->nb[1], context->nb[2], 0);
    // The temporal blocks have W * H sequences in the batch, and the context needs as many: a 72 x
    // 40 map takes 2880 copies. The new tensor only lends its shape to ggml_repeat.
    ggml_tensor* time_context =
        ggml_repeat(g, first, ggml_new_tensor_3d(g, GGML_TYPE_F32, context->ne[0], context->ne[1], W * H));

    ggml_tensor* h = tokens_in(ctx, x);

    // Frame numbers 0 to T - 1 are embedded like timesteps and passed through a small two-layer
    // network, which tells the temporal blocks the order of the frames.
    ggml_tensor* frames = ggml_arange(g, 0.0f, static_cast<float>(T), 1.0f);
    ggml_tensor* e = ggml_ext_timestep_embedding(g, frames, static_cast<int>(in_channels),
                                                 static_cast<int>(max_time_embed_period), 1.0f);
    e = child<Linear>("time_pos_embed.0")->forward(ctx, e);
    e = ggml_silu_inplace(g, e);
    e = child<Linear>("time_pos_embed.2")->forward(ctx, e);
    // The axis of length 1 lets the addition in the loop spread each frame's embedding over all of
    // its W x H tokens.
    e = ggml_reshape_3d(g, e, inner_dim, 1, T);

    for (int64_t i = 0; i < depth; i++) {
        ggml_tensor* s = child<BasicTransformerBlock>("transformer_blocks." + std::to_string(i))->forward(ctx, h, context);
        // The embedding goes into the temporal branch alone; s stays as it is, because the blend
        // below needs the plain spatial result.
        ggml_tensor* m = ggml_add(g, s, e);
        m = ggml_cont(g, ggml_permute(g, m, 0, 2, 1, 3));  // [inner, T, W x H]
        m = child<BasicTransformerBlock>("time_stack." + std::to_string(i))->forward(ctx, m, time_context);
        m = ggml_cont(g, ggml_permute(g, m, 0, 2, 1, 3));  // [inner, W x H, T]
        h = child<AlphaBlender>("time_mixer")->blend(ctx, s, m);
    }
    h = tokens_out(ctx, h, W, H, N);
    return ggml_add(g, h, x);
}

// ---------------------------------------------------------------- network

bool UnetModelBlock::is_attention_level(int ds) const {
    // ds is the down-sampling factor, not the level index: with {4, 2} the levels at half and
    // quarter resolution get attention and the full-resolution one does not.
    return std::find(config.attention_resolutions.begin(), config.attention_resolutions.end(), ds) !=
           config.attention_resolutions.end();
}

// Either the number of heads or the width of a head is fixed, and the other follows: 640 channels
// give 8 heads of 80 by count, or 10 heads of 64 by width. The division drops a remainder, so ch
// should be a multiple of the fixed value to keep n_head * d_head equal to ch.
void UnetModelBlock::head_split(int64_t ch, int64_t& n_head, int64_t& d_head) const {
    if (config.num_head_channels == -1) {
        n_head = config.num_heads;
        d_head = ch / config.num_heads;
    } else {
        d_head = config.num_head_channels;
        n_head = ch / config.num_head_channels;
    }
}

std::shared_ptr<GGMLBlock> UnetModelBlock::res_block(int64_t channels, int64_t out_channels) const {
    // resblock_forward makes the same test on the version to choose the type it fetches; the two
    // must change together.
    if (config.version == VERSION_SVD) {
        return std::make_shared<VideoResBlock>(channels, config.time_embed_dim, out_channels);
    }
    return std::make_shared<ResBlock>(channels, config.time_embed_dim, out_channels);
}

std::shared_ptr<GGMLBlock> UnetModelBlock::attention_layer(int64_t ch, int64_t depth) {
    int64_t n_head, d_head;
    head_split(ch, n_head, d_head);
    if (config.version == VERSION_SVD) {
        return std::make_shared<SpatialVideoTransformer>(ch, n_head, d_head, depth, config.context_dim,
                                                         config.use_linear_projection, 1, 10000);
    }
    // With heads of 64, a width of 320 gives five heads. They become one head of 320, so the inner
    // width is the same but the attention is not split, and these two values also trigger the wide
    // key and value layout of CrossAttention.
    if (config.version == VERSION_SDXS_09 && n_head == 5) {
        n_head = 1;
        d_head = 320;
    }
    return std::make_shared<SpatialTransformer>(ch, n_head, d_head, depth, config.context_dim,
                                                config.use_linear_projection);
}

// Registers the children under the names used in the weight file, replaying the encoder and
// decoder with counters: n and o number the blocks, ds follows the resolution and ch the current
// width. forward repeats this arithmetic, so a change to a counter or condition here needs the
// same change there.
UnetModelBlock::UnetModelBlock(UNetConfig cfg) : config(std::move(cfg)) {
    const int64_t mc = config.model_channels;
    const int64_t ted = config.time_embed_dim;
    const int L = static_cast<int>(config.channel_mult.size());
    const int R = config.num_res_blocks;
    const bool ssd1b = config.version == VERSION_SDXL_SSD1B;
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted, true);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted, true);
    if (sd_version_is_sdxl(config.version) || config.version == VERSION_SVD) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(config.adm_in_channels, ted, true);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted, true);
    }
    blocks["input_blocks.0.0"] =
        std::make_shared<Conv2d>(config.in_channels, mc, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
    // Holds the widths of the encoder outputs, pushed in the order in which forward pushes the
    // tensors. The encoder makes 1 + L * R + (L - 1) = L * (R + 1) of them, exactly what the
    // decoder pops: 12 for four levels of two blocks.
    std::vector<int64_t> skip = {mc};
    int64_t ch = mc;
    int ds = 1;
    int n = 0;
    for (int l = 0; l < L; l++) {
        const int64_t m = config.channel_mult[l];
        for (int r = 0; r < R; r++) {
            const int b = n + 1;
            blocks[idx("input_blocks.", b, 0)] = res_block(ch, m * mc);
            ch = m * mc;
            if (is_attention_level(ds)) {
                // transformer_depth is indexed by level, so it needs an entry for each level that
                // has attention.
                int64_t depth = config.transformer_depth[l];
                if (ssd1b && l == 2) {
                    depth = 4;
                }
                blocks[idx("input_blocks.", b, 1)] = attention_layer(ch, depth);
            }
            skip.push_back(ch);
            // A tiny network has one residual block per level but keeps the numbering of a network
            // with two. Stepping by 2 leaves the gap: the residual blocks are 1, 4 and 7, the
            // down-samplers 3 and 6.
            n += config.tiny_unet ? 2 : 1;
        }
        if (l != L - 1) {
            n += 1;
            blocks[idx("input_blocks.", n, 0)] =
                std::make_shared<DownSampleBlock>(static_cast<int>(ch), static_cast<int>(ch), false);
            skip.push_back(ch);
            ds *= 2;
        }
    }
    if (!config.tiny_unet) {
        blocks["middle_block.0"] = res_block(ch, ch);
        // These two versions have a middle made of one residual block alone; forward must skip the
        // other two children under the same condition.
        if (config.version != VERSION_SDXL_VEGA && !ssd1b) {
            blocks["middle_block.1"] = attention_layer(ch, config.transformer_depth.back());
            blocks["middle_block.2"] = res_block(ch, ch);
        }
    }
    int o = 0;
    for (int l = L - 1; l >= 0; l--) {
        const int64_t m = config.channel_mult[l];
        for (int j = 0; j <= R; j++) {
            // The decoder consumes the skips in reverse, and the residual block is built for the
            // sum of both widths because forward concatenates them: 1280 + 1280 = 2560 channels
            // enter the first one of a 320-wide network with a last multiplier of 4.
            const int64_t ich = skip.back();
            skip.pop_back();
            blocks[idx("output_blocks.", o, 0)] = res_block(ch + ich, m * mc);
            ch = m * mc;
            // u is the position of the up-sampler inside its output block: 1 straight after the
            // residual block, 2 when an attention layer occupies position 1.
            int u = 1;
            if (is_attention_level(ds)) {
                int64_t depth = config.transformer_depth[l];
                // In this version the depth differs between blocks of one level, so the table by
                // level is not enough; the blocks not named here keep its value.
                if (ssd1b && l == 2 && (j == 0 || j == 1)) {
                    depth = 4;
                } else if (ssd1b && l == 1 && (j == 1 || j == 2)) {
                    depth = 1;
                }
                blocks[idx("output_blocks.", o, 1)] = attention_layer(ch, depth);
                u = 2;
            }
            if (l > 0 && j == R) {
                // In the tiny layout the up-sampler sits in a block number of its own. With three
                // levels and attention at 4 and 2, the first is reached at o = 2 and is named
                // output_blocks.2.1, the second at o = 5 as output_blocks.5.2; resetting u at 2
                // makes this difference.
                if (config.tiny_unet) {
                    o++;
                    if (o == 2) {
                        u = 1;
                    }
                }
                blocks[idx("output_blocks.", o, u)] = std::make_shared<UpSampleBlock>(ch, ch);
                ds /= 2;
            }
            o++;
        }
    }
    // ch ends as channel_mult[0] * mc while out.2 takes mc channels, so the first multiplier has
    // to be 1.
    blocks["out.0"] = std::make_shared<GroupNorm32>(ch);
    blocks["out.2"] =
        std::make_shared<Conv2d>(mc, config.out_channels, std::make_pair(3, 3), std::make_pair(1, 1), std::make_pair(1, 1));
    if (config.has_motion_module) {
        blocks["motion_module"] = std::make_shared<AnimateDiff::AnimateDiffModel>(config.motion);
    }
}

ggml_tensor* UnetModelBlock::resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                              ggml_tensor* emb, int num_video_frames) {
    // The type asked for must be the one that res_block created under this name. The frame count
    // matters to the video blocks only; the plain block handles each image of the batch by itself.
    if (config.version == VERSION_SVD) {
        return child<VideoResBlock>(name)->video_forward(ctx, x, emb, num_video_frames);
    }
    return child<ResBlock>(name)->forward(ctx, x, emb);
}

ggml_tensor* UnetModelBlock::attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                                     ggml_tensor* context, int num_video_frames) {
    if (config.version == VERSION_SVD) {
        return child<SpatialVideoTransformer>(name)->video_forward(ctx, x, context, num_video_frames);
    }
    return child<SpatialTransformer>(name)->forward(ctx, x, context);
}

// Extends the conditions to the batch, builds the embedding that all residual blocks share, then
// runs encoder, middle and decoder. Nothing is computed here: the calls add nodes to a graph, and
// the returned tensor has values only after that graph has run.
ggml_tensor* UnetModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                     int num_video_frames, const std::vector<ggml_tensor*>& controls,
                                     float control_strength) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t N = x->ne[3];
    const int L = static_cast<int>(config.channel_mult.size());
    const int R = config.num_res_blocks;
    const bool ssd1b = config.version == VERSION_SDXL_SSD1B;
    // A context given once is repeated for each of the N images. ggml_repeat needs N to be a
    // multiple of the batch it starts from, which a batch of 1 meets.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(g, context, ggml_new_tensor_3d(g, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            c_concat = ggml_repeat(g, c_concat, x);
        }
        // Axis 2 is the channel axis, so the extra channels follow those of x. The sum has to
        // equal in_channels, the width that input_blocks.0.0 was built for: 4 + 5 make the 9 of an
        // inpaint model.
        x = ggml_ext_concat(g, x, c_concat, 2);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(g, y, ggml_new_tensor_2d(g, GGML_TYPE_F32, y->ne[0], N));
    }

    // The sinusoidal embedding is as wide as model_channels because time_embed.0 takes that many
    // inputs.
    ggml_tensor* emb = ggml_timestep_embedding(g, ggml_cont(g, timesteps), config.model_channels, 10000);
    emb = child<Linear>("time_embed.0")->forward(ctx, emb);
    emb = ggml_silu_inplace(g, emb);
    emb = child<Linear>("time_embed.2")->forward(ctx, emb);
    // The label_emb layers are built for SDXL and SVD alone, so y has to stay empty for other
    // versions. Its embedding is added to the time embedding and reaches the residual blocks
    // through emb.
    if (y != nullptr) {
        ggml_tensor* l = child<Linear>("label_emb.0.0")->forward(ctx, y);
        l = ggml_silu_inplace(g, l);
        l = child<Linear>("label_emb.0.2")->forward(ctx, l);
        emb = ggml_add(g, emb, l);
    }

    // The motion modules run only on a clip of two frames or more.
    AnimateDiff::AnimateDiffModel* motion = nullptr;
    if (config.has_motion_module && num_video_frames >= 2) {
        motion = child<AnimateDiff::AnimateDiffModel>("motion_module");
    }

    ggml_tensor* h = child<Conv2d>("input_blocks.0.0")->forward(ctx, x);
    sd::ggml_graph_cut::mark_graph_cut(h, "unet.input_blocks.0", "h");
    ggml_set_name(h, "bench-start");
    // The stack starts with the first convolution and grows by one per residual block and per
    // down-sampler, in step with the skip list of the constructor.
    std::vector<ggml_tensor*> hs = {h};

    int ds = 1;
    int n = 0;
    for (int l = 0; l < L; l++) {
        for (int r = 0; r < R; r++) {
            const int b = n + 1;
            h = resblock_forward(idx("input_blocks.", b, 0), ctx, h, emb, num_video_frames);
            if (is_attention_level(ds)) {
                h = attention_layer_forward(idx("input_blocks.", b, 1), ctx, h, context, num_video_frames);
            }
            // Maps a block number to a level and a slot, with three numbers per level: b = 5 gives
            // down_blocks.1.motion_modules.1. The fixed 3 fits levels of two residual blocks and a
            // down-sampler, the number that b lands on being skipped here. A null module leaves h
            // unchanged.
            if (motion != nullptr && (b - 1) / 3 < L && (b - 1) % 3 < R) {
                if (auto* mm = motion->module("down_blocks." + std::to_string((b - 1) / 3) + ".motion_modules." +
                                              std::to_string((b - 1) % 3))) {
                    h = mm->forward(ctx, h, num_video_frames);
                }
            }
            sd::ggml_graph_cut::mark_graph_cut(h, "unet.input_blocks." + std::to_string(b), "h");
            // Pushed after attention and motion, so the decoder receives the fully processed
            // output of the block.
            hs.push_back(h);
            n += config.tiny_unet ? 2 : 1;
        }
        if (l != L - 1) {
            n += 1;
            ds *= 2;
            h = child<DownSampleBlock>(idx("input_blocks.", n, 0))->forward(ctx, h);
            hs.push_back(h);
        }
    }
    if (!config.tiny_unet) {
        h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
        // Same condition as in the constructor; the two children below do not exist for these
        // versions.
        if (config.version != VERSION_SDXL_VEGA && !ssd1b) {
            h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
            // The middle motion module sits between the attention and the
            // second residual block, where the modules were trained.
            if (motion != nullptr) {
                if (auto* mm = motion->module("mid_block.motion_modules.0")) {
                    h = mm->forward(ctx, h, num_video_frames);
                }
            }
            h = resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
        }
    }
    sd::ggml_graph_cut::mark_graph_cut(h, "unet.middle_block", "h");

    // The in-place scale overwrites its operand, so a control may be used once per graph, as the
    // code below does. A tensor that is not contiguous is copied first, and the scale then works
    // on the copy.
    auto scaled_control = [&](ggml_tensor* c) {
        if (!ggml_is_contiguous(c)) {
            c = ggml_cont(g, c);
        }
        return ggml_scale_inplace(g, c, control_strength);
    };
    int c_index = 0;
    // The last control belongs to the middle block, so it is added before the decoder starts, and
    // the index moves to the one before it. Of 13 controls, number 12 goes here, number 11 to the
    // first skip popped and number 0 to the last.
    if (!controls.empty()) {
        h = ggml_add(g, h, scaled_control(controls.back()));
        c_index = static_cast<int>(controls.size()) - 2;
    }

    int o = 0;
    for (int l = L - 1; l >= 0; l--) {
        for (int j = 0; j <= R; j++) {
            ggml_tensor* skip = hs.back();
            hs.pop_back();
            // The controls count down as the skips are popped, so both lists must have been made
            // in the same encoder order. The residual goes to the skip and not to h, which leaves
            // the decoder path itself untouched.
            if (!controls.empty() && c_index >= 0) {
                skip = ggml_add(g, skip, scaled_control(controls[static_cast<size_t>(c_index)]));
                c_index--;
            }
            // h comes first and the skip second on the channel axis. The other order would have
            // the same shape and raise no error, but the weights would meet the wrong channels.
            h = ggml_ext_concat(g, h, skip, 2);
            h = resblock_forward(idx("output_blocks.", o, 0), ctx, h, emb, num_video_frames);
            int u = 1;
            if (is_attention_level(ds)) {
                h = attention_layer_forward(idx("output_blocks.", o, 1), ctx, h, context, num_video_frames);
                u = 2;
            }
            // Each decoder level holds three output blocks when R is 2, so o = 4 gives
            // up_blocks.1.motion_modules.1. The module runs after the attention and before the
            // up-sampler, at the size and width of the level it was built for.
            if (motion != nullptr && o / 3 < L && o % 3 <= R) {
                if (auto* mm = motion->module("up_blocks." + std::to_string(o / 3) + ".motion_modules." +
                                              std::to_string(o % 3))) {
                    h = mm->forward(ctx, h, num_video_frames);
                }
            }
            if (l > 0 && j == R) {
                // Repeats the numbering of the constructor; the extra step of o must come before
                // the name of the up-sampler is formed.
                if (config.tiny_unet) {
                    o++;
                    if (o == 2) {
                        u = 1;
                    }
                }
                h = child<UpSampleBlock>(idx("output_blocks.", o, u))->forward(ctx, h);
                ds /= 2;
            }
            sd::ggml_graph_cut::mark_graph_cut(h, "unet.output_blocks." + std::to_string(o), "h");
            o++;
        }
    }
    h = child<GroupNorm>("out.0")->forward(ctx, h);
    // Working in place reuses the buffer of the normalized tensor, which nothing else in this
    // graph reads.
    h = ggml_silu_inplace(g, h);
    h = child<Conv2d>("out.2")->forward(ctx, h);
    ggml_set_name(h, "bench-end");
    return h;
}

// ---------------------------------------------------------------- runner

UNetModelRunner::UNetModelRunner(ggml_backend_t backend,
                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& prefix, SDVersion version,
                                 std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // The order is fixed: the config must be settled before the network is built from it, and the
    // children must exist before init gives them parameters by name.
    unet_config = UNetConfig::detect_from_weights(tensor_storage_map, prefix, version);
    unet = std::make_shared<UnetModelBlock>(unet_config);
    unet->init(params_ctx, tensor_storage_map, prefix);
}

void UNetModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    unet->get_param_tensors(tensors, p);
}

// Creates a fresh graph with its inputs for one call. An empty tensor becomes a null pointer,
// which the network reads as an absent condition; x and timesteps have no such test and must hold
// data.
ggml_cgraph* UNetModelRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                          const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                                          const sd::Tensor<float>& y, int num_video_frames,
                                          const std::vector<sd::Tensor<float>>& controls, float control_strength,
                                          const sd::Tensor<float>& ip_adapter_tokens, float ip_adapter_scale) {
    uint64_t graph_size = 102400;
    if (weight_adapter) {
        // A run-time adapter adds nodes to every adapted layer.
        graph_size += weight_adapter->get_extra_graph_size();
    }
    ggml_cgraph* gf = new_graph_custom(graph_size);
    ggml_tensor* x_t = make_input(x);
    ggml_tensor* t_t = make_input(timesteps);
    ggml_tensor* ctx_t = context.empty() ? nullptr : make_input(context);
    ggml_tensor* cc_t = c_concat.empty() ? nullptr : make_input(c_concat);
    ggml_tensor* y_t = y.empty() ? nullptr : make_input(y);
    ggml_tensor* ip_t = ip_adapter_tokens.empty() ? nullptr : make_input(ip_adapter_tokens);
    std::vector<ggml_tensor*> control_inputs;
    for (const auto& c : controls) {
        control_inputs.push_back(make_input(c));
    }
    // -1 means that the whole batch is one clip. frames_fit resolves it in the same way, so the
    // check and the graph agree on the count.
    if (num_video_frames == -1) {
        num_video_frames = static_cast<int>(x_t->ne[3]);
    }
    GGMLRunnerContext rctx = get_context();
    // Set before forward, because the cross-attentions read tokens and scale from the context and
    // not from an argument.
    rctx.ip_adapter_tokens = ip_t;
    rctx.ip_adapter_scale = ip_adapter_scale;
    ggml_tensor* out =
        unet->forward(&rctx, x_t, t_t, ctx_t, cc_t, y_t, num_video_frames, control_inputs, control_strength);
    // ggml walks back from out and records what it depends on, so a tensor that does not lead to
    // out would not be computed.
    ggml_build_forward_expand(gf, out);
    return gf;
}

std::optional<sd::Tensor<float>> UNetModelRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                                          const sd::Tensor<float>& timesteps,
                                                          const sd::Tensor<float>& context,
                                                          const sd::Tensor<float>& c_concat,
                                                          const sd::Tensor<float>& y, int num_video_frames,
                                                          const std::vector<sd::Tensor<float>>& controls,
                                                          float control_strength,
                                                          const sd::Tensor<float>& ip_adapter_tokens,
                                                          float ip_adapter_scale) {
    // Both checks come before the graph is built and return an empty result with a logged reason.
    // Without them a bad shape would be met by an assertion inside the network, which the caller
    // cannot handle.
    if (!frames_fit(x, num_video_frames)) {
        return std::nullopt;
    }
    if (!controls.empty() && !controls_fit(x, controls)) {
        return std::nullopt;
    }
    // Hands over a function rather than a graph; it captures by reference, so the arguments must
    // outlive the call to the base class.
    return GGMLRunner::compute<float>(
        [&]() {
            return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength,
                               ip_adapter_tokens, ip_adapter_scale);
        },
        n_threads);
}

// An x with fewer than four dimensions counts as a batch of one. The frame count is checked only
// where temporal layers will run: in SVD, or with motion modules and T of at least 2, the same
// limit that forward uses. With T = 1 a batch of any size passes as separate images.
bool UNetModelRunner::frames_fit(const sd::Tensor<float>& x, int num_video_frames) const {
    const int64_t N = x.dim() > 3 ? x.shape()[3] : 1;
    const int64_t T = num_video_frames == -1 ? N : num_video_frames;
    const bool video_blocks = unet_config.version == VERSION_SVD;
    const bool motion = unet_config.has_motion_module && T >= 2;
    if (!video_blocks && !motion) {
        return true;
    }
    // The temporal layers see the batch as one clip; another split would
    // stop the graph instead of failing the call.
    if (T != N) {
        LOG_ERROR("unet: %lld video frames given for a batch of %lld", (long long)T, (long long)N);
        return false;
    }
    // Checked for motion modules alone: the config states how many frame positions they have, and
    // a clip may use at most that many. With 32 positions, 32 frames pass and 33 are refused.
    if (motion && T > unet_config.motion.pos_encoding_frames) {
        LOG_ERROR("unet: %lld frames exceed the %d positions of the motion modules", (long long)T,
                  unet_config.motion.pos_encoding_frames);
        return false;
    }
    return true;
}

bool UNetModelRunner::controls_fit(const sd::Tensor<float>& x, const std::vector<sd::Tensor<float>>& controls) const {
    // Each control is added to the tensor of the same place in the encoder;
    // one that does not fit would stop the graph instead of failing the call.
    const auto layout = unet_control_layout(unet_config);
    // Must precede the loop, which uses the index of a control to read the layout as well.
    if (controls.size() != layout.size()) {
        LOG_ERROR("unet: %zu controls given, the network takes %zu", controls.size(), layout.size());
        return false;
    }
    const int64_t N = x.dim() > 3 ? x.shape()[3] : 1;
    for (size_t i = 0; i < controls.size(); i++) {
        int64_t w = x.shape()[0], h = x.shape()[1];
        // One halving per down-sampler, rounded up each time: a width of 45 becomes 23, 12 and 6
        // at factors 2, 4 and 8. A single division, 45 / 8, would give 5 and refuse a control that
        // fits.
        for (int ds = layout[i].first; ds > 1; ds /= 2) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        const std::vector<int64_t> want = {w, h, layout[i].second, N};
        std::vector<int64_t> have = controls[i].shape();
        // A tensor may come without its trailing dimensions of 1, so they are filled in before the
        // comparison; [64, 64, 320] then matches a batch of one. More than four dimensions never
        // match.
        while (have.size() < 4) {
            have.push_back(1);
        }
        if (have != want) {
            LOG_ERROR("unet: control %zu does not fit the network (%lldx%lldx%lldx%lld, expected %lldx%lldx%lldx%lld)",
                      i, (long long)have[0], (long long)have[1], (long long)have[2], (long long)have[3],
                      (long long)want[0], (long long)want[1], (long long)want[2], (long long)want[3]);
            return false;
        }
    }
    return true;
}

// Unpacks the generic parameters for the overload above. x and timesteps are required and
// asserted; the remaining conditions may be absent and are passed on as empty tensors.
sd::Tensor<float> UNetModelRunner::compute(int n_threads, const DiffusionParams& params) {
    GGML_ASSERT(params.x != nullptr && params.timesteps != nullptr);
    const UNetDiffusionExtra& extra = diffusion_extra<UNetDiffusionExtra>(params);
    // Takes the place of a null extra.controls, so that the overload can receive a reference in
    // both cases; an empty list means that no controls are added.
    static const std::vector<sd::Tensor<float>> no_controls;
    auto result = compute(n_threads, *params.x, *params.timesteps, sd::tensor_or_empty(params.context),
                          sd::tensor_or_empty(params.c_concat), sd::tensor_or_empty(params.y), extra.num_video_frames,
                          extra.controls != nullptr ? *extra.controls : no_controls, extra.control_strength,
                          sd::tensor_or_empty(extra.ip_adapter_tokens), extra.ip_adapter_scale);
    // The result is given the rank of the input again, since trailing dimensions of 1 can be lost
    // on the way through the graph.
    return restore_trailing_singleton_dims<float>(std::move(result), params.x->dim());
}
