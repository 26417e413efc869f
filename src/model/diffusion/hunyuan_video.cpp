/*
 * Runs a HunyuanVideo diffusion network on ggml, with its shape read from the weights. The
 * runner's constructor derives a config from tensor names and sizes, and builds the network only
 * if that config is consistent. Each call to compute checks its inputs against the same config,
 * then has build_graph prepare inputs, rotary positions and padding before forward_orig chains the
 * blocks. Child block names double as tensor names, so they have to match the weight file.
 * Optional parts follow config flags that the constructor, the input checks and the forward pass
 * must all read alike.
 */
#include "model/diffusion/hunyuan_video.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/wan/wan.h"

namespace Hunyuan {

namespace {

// The length test comes first because the subtraction is unsigned and would wrap for a name
// shorter than the suffix.
bool ends_with_text(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Block counts above this are damaged names, not networks.
constexpr int64_t kBlockLimit = 4096;

}  // namespace

// ---------------------------------------------------------------- configuration

HunyuanVideoConfig HunyuanVideoConfig::detect_from_weights(
    const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix) {
    // Fields keep their struct defaults when no tensor sets them. Problems are reported through
    // the error string, so a caller has to test it before using the rest.
    HunyuanVideoConfig c;
    // The bias length is fetched in a pass of its own because the main loop may reach the patch
    // weight before the bias, and a four-dimensional weight cannot be split without it.
    int64_t bias_len = 0;
    for (const auto& kv : tensor_storage_map) {
        if (kv.first.compare(0, prefix.size(), prefix) == 0 && ends_with_text(kv.first, "img_in.proj.bias")) {
            bias_len = kv.second.ne[0];
            break;
        }
    }
    // Zero means no key norm was seen, in which case the default head count stands.
    int64_t head_dim   = 0;
    bool found_weights = false;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        bool beyond             = false;
        const int64_t d         = DiT::block_index(name, "double_blocks.", kBlockLimit, &beyond);
        const int64_t s         = DiT::block_index(name, "single_blocks.", kBlockLimit, &beyond);
        if (beyond) {
            c.error = "hunyuan video: block index out of range in '" + name + "'";
            return c;
        }
        // Depth is the highest index plus one, so the order of names does not matter: a last name
        // of double_blocks.19 gives 20 blocks.
        if (d >= 0) c.depth = std::max(c.depth, (int)d + 1);
        if (s >= 0) c.depth_single_blocks = std::max(c.depth_single_blocks, (int)s + 1);

        if (ends_with_text(name, "img_in.proj.weight") && ts.n_dims == 5) {
            // ggml lists the fastest-varying dimension first, so the kernel comes as width,
            // height, time, while patch_size is kept as time, height, width.
            c.patch_size[2] = (int)ts.ne[0];
            c.patch_size[1] = (int)ts.ne[1];
            c.patch_size[0] = (int)ts.ne[2];
            c.in_channels   = ts.ne[3];
            c.hidden_size   = ts.ne[4];
            found_weights   = true;
        } else if (ends_with_text(name, "img_in.proj.weight") && ts.n_dims == 4) {
            c.patch_size[2] = (int)ts.ne[0];
            c.patch_size[1] = (int)ts.ne[1];
            c.patch_size[0] = (int)ts.ne[2];
            // In the four-dimensional form, input and output channels share the last dimension. A
            // length of 49152 with a bias of 3072 splits into 16 inputs and a hidden width of
            // 3072. Without a usable bias both fields keep their defaults.
            if (bias_len > 0 && ts.ne[3] % bias_len == 0) {
                c.hidden_size = bias_len;
                c.in_channels = ts.ne[3] / bias_len;
            }
            found_weights = true;
        } else if (ends_with_text(name, "txt_in.input_embedder.weight")) {
            // For a linear weight ne[0] is the input width and ne[1] the output width; the
            // embedder widths and the MLP ratio below rely on this.
            c.context_in_dim = ts.ne[0];
            found_weights    = true;
        } else if (ends_with_text(name, "vector_in.in_layer.weight")) {
            c.vec_in_dim = ts.ne[0];
        } else if (ends_with_text(name, "vision_in.proj.0.weight")) {
            c.vision_in_dim = ts.ne[0];
        } else if (ends_with_text(name, "double_blocks.0.img_attn.norm.key_norm.scale") ||
                   ends_with_text(name, "double_blocks.0.img_attn.norm.key_norm.weight")) {
            // The norm works on single heads, so its length is the head width, from which the head
            // count is derived after the loop.
            head_dim = ts.ne[0];
        } else if (ends_with_text(name, "double_blocks.0.img_mlp.0.weight") && ts.ne[0] > 0) {
            c.mlp_ratio = (float)ts.ne[1] / (float)ts.ne[0];
        }
        // These parts are detected by presence alone; one tensor with the name is enough to turn
        // the block on.
        if (name.find("guidance_in.") != std::string::npos) c.guidance_embed = true;
        if (name.find("byt5_in.") != std::string::npos) c.use_byt5 = true;
        if (name.find("time_r_in.") != std::string::npos) c.use_time_r = true;
    }
    if (head_dim > 0) {
        c.num_heads = (int)(c.hidden_size / head_dim);
    }
    c.use_cond_type_embedding = tensor_storage_map.find(prefix + ".cond_type_embedding.weight") != tensor_storage_map.end();
    c.use_vision_in           = c.vision_in_dim > 0;
    const int64_t P           = (int64_t)c.patch_size[0] * c.patch_size[1] * c.patch_size[2];
    auto fl                   = tensor_storage_map.find(prefix + ".final_layer.linear.weight");
    if (fl != tensor_storage_map.end() && P > 0) {
        // The last linear layer predicts a full patch for each channel. With a 1x2x2 patch, 64
        // outputs mean 16 channels.
        c.out_channels = fl->second.ne[1] / P;
    }
    c.qkv_bias = tensor_storage_map.find(prefix + ".double_blocks.0.img_attn.qkv.bias") != tensor_storage_map.end();

    // Sizes that would stop graph operations later are refused here.
    if (P <= 0 || c.patch_size[0] <= 0 || c.patch_size[1] <= 0 || c.patch_size[2] <= 0) {
        c.error = "hunyuan video: the patch embedding has an empty patch";
    } else if (c.num_heads <= 0 || head_dim < 0 || (head_dim > 0 && c.hidden_size % head_dim != 0) ||
               c.hidden_size % c.num_heads != 0) {
        c.error = "hunyuan video: hidden width " + std::to_string(c.hidden_size) +
                  " is not a whole number of attention heads";
    } else if (c.hidden_size / c.num_heads != c.axes_dim_sum) {
        // The rotary axes share out the width of one head between them, so their sum has to equal
        // it exactly or the position tensor would not fit the queries and keys.
        c.error = "hunyuan video: head width " + std::to_string(c.hidden_size / c.num_heads) + " (the rotary axes need " +
                  std::to_string(c.axes_dim_sum) + ")";
    } else if (c.in_channels < c.out_channels || c.out_channels <= 0) {
        // More input than output channels is legitimate: the surplus carries a condition latent.
        // With 33 inputs and 16 outputs, 17 channels are left for it.
        c.error = "hunyuan video: the patch embedding takes fewer channels than the network predicts";
    } else if (c.context_in_dim <= 0 || c.mlp_ratio <= 0.f) {
        c.error = "hunyuan video: damaged text embedder or MLP sizes";
    }
    // The summary is logged only when a patch or text embedder was found, so that a map without
    // this network does not print a set of defaults.
    if (found_weights) {
        LOG_DEBUG(
            "hunyuan video: depth = %d, single depth = %d, in_channels = %lld, out_channels = %lld, hidden_size = "
            "%lld, context_in_dim = %lld, patch_size = %dx%dx%d",
            c.depth, c.depth_single_blocks, (long long)c.in_channels, (long long)c.out_channels,
            (long long)c.hidden_size, (long long)c.context_in_dim, c.patch_size[0], c.patch_size[1], c.patch_size[2]);
    }
    return c;
}

// ---------------------------------------------------------------- input blocks

ByT5Mapper::ByT5Mapper(int64_t in_dim, int64_t out_dim) {
    // The inner width of 2048 is fixed here and not read from the weights; only the two outer
    // widths vary.
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["fc1"]       = std::make_shared<Linear>(in_dim, 2048, true);
    blocks["fc2"]       = std::make_shared<Linear>(2048, 2048, true);
    blocks["fc3"]       = std::make_shared<Linear>(2048, out_dim, true);
}

ggml_tensor* ByT5Mapper::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // The mapper was trained with the exact (erf) GELU; the tanh form departs
    // from it by more than the network's tolerance on wide activations.
    ggml_tensor* y = child<LayerNorm>("layernorm")->forward(ctx, x);
    y              = child<Linear>("fc1")->forward(ctx, y);
    y              = ggml_gelu_erf(g, ggml_ext_cont(g, y));
    y              = child<Linear>("fc2")->forward(ctx, y);
    y              = ggml_gelu_erf(g, ggml_ext_cont(g, y));
    return child<Linear>("fc3")->forward(ctx, y);
}

IndividualTokenRefinerBlock::IndividualTokenRefinerBlock(int64_t num_heads, int64_t head_dim, float mlp_ratio,
                                                         bool qkv_bias)
    : num_heads(num_heads) {
    // The hidden width is rebuilt from heads times head width, so it agrees with the split
    // attention makes later.
    const int64_t hidden = num_heads * head_dim;
    const int64_t mlp    = (int64_t)((float)hidden * mlp_ratio);
    blocks["norm1"]              = std::make_shared<LayerNorm>(hidden, 1e-6f, true, true);
    blocks["self_attn.qkv"]      = std::make_shared<Linear>(hidden, 3 * hidden, qkv_bias);
    blocks["self_attn.proj"]     = std::make_shared<Linear>(hidden, hidden, qkv_bias);
    blocks["norm2"]              = std::make_shared<LayerNorm>(hidden, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(hidden, mlp, true);
    blocks["mlp.2"]              = std::make_shared<Linear>(mlp, hidden, true);
    // Twice the hidden width yields one gate vector for attention and one for the MLP.
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden, 2 * hidden, true);
}

ggml_tensor* IndividualTokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h   = child<LayerNorm>("norm1")->forward(ctx, x);
    ggml_tensor* qkv = child<Linear>("self_attn.qkv")->forward(ctx, h);
    // One projection produces query, key and value side by side along the feature axis, and the
    // chunk separates them into three equal parts.
    auto parts       = ggml_ext_chunk(g, qkv, 3, 0, true);
    const bool bf16  = bf16_projections({"self_attn.qkv"});
    ggml_tensor* a   = ggml_ext_attention_ext(g, ctx->backend, parts[0], parts[1], parts[2], num_heads, mask, false,
                                              ctx->flash_attn_enabled, 1.f, bf16);
    a                = child<Linear>("self_attn.proj")->forward(ctx, a);

    // The conditioning only gates the two residual branches.
    ggml_tensor* gates = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    auto halves        = ggml_ext_chunk(g, gates, 2, 0, true);
    // The gate is a single vector that broadcasts over all tokens. The MLP branch must read x
    // after this addition, since it works on the attention's result.
    x                  = ggml_add(g, x, ggml_mul(g, a, halves[0]));
    ggml_tensor* m     = child<LayerNorm>("norm2")->forward(ctx, x);
    m                  = child<Linear>("mlp.0")->forward(ctx, m);
    m                  = ggml_silu(g, m);
    m                  = child<Linear>("mlp.2")->forward(ctx, m);
    return ggml_add(g, x, ggml_mul(g, m, halves[1]));
}

IndividualTokenRefiner::IndividualTokenRefiner(int64_t num_heads, int64_t head_dim, int depth, float mlp_ratio,
                                               bool qkv_bias)
    : depth(depth) {
    // This class only holds the blocks under the name level the weights use. TokenRefiner fetches
    // them from here and runs them itself.
    for (int j = 0; j < depth; j++) {
        blocks["blocks." + std::to_string(j)] =
            std::make_shared<IndividualTokenRefinerBlock>(num_heads, head_dim, mlp_ratio, qkv_bias);
    }
}

TokenRefiner::TokenRefiner(int64_t in_channels, int64_t num_heads, int64_t head_dim, int depth, float mlp_ratio,
                           bool qkv_bias)
    : depth(depth) {
    const int64_t hidden      = num_heads * head_dim;
    blocks["input_embedder"]  = std::make_shared<Linear>(in_channels, hidden, true);
    blocks["t_embedder"]      = std::make_shared<Flux::MLPEmbedder>(256, hidden, true);
    // The pooled text enters here before the input embedding, hence the raw context width and not
    // the hidden one.
    blocks["c_embedder"]      = std::make_shared<Flux::MLPEmbedder>(in_channels, hidden, true);
    blocks["individual_token_refiner"] =
        std::make_shared<IndividualTokenRefiner>(num_heads, head_dim, depth, mlp_ratio, qkv_bias);
}

// Builds one conditioning vector from the time and the mean of the raw text states, then runs the
// embedded tokens through the blocks, each of which receives the same vector. The two-dimensional
// reshape holds only for a single batch entry.
ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* mask) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor* temb = child<Flux::MLPEmbedder>("t_embedder")
                            ->forward(ctx, ggml_ext_timestep_embedding(g, t, 256, 10000, 1.f));
    // Every token weighs the same in the mean, padding included.
    ggml_tensor* xt     = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, x, x->ne[0], x->ne[1])));  // [L, in]
    // ggml sums along the first dimension, which is why tokens were transposed into it. For 5
    // tokens the sum is scaled by 0.2 to give the mean.
    ggml_tensor* pooled = ggml_scale(g, ggml_sum_rows(g, xt), 1.f / (float)x->ne[1]);             // [1, in]
    pooled              = ggml_reshape_2d(g, pooled, x->ne[0], 1);
    ggml_tensor* c      = ggml_add(g, temb, child<Flux::MLPEmbedder>("c_embedder")->forward(ctx, pooled));
    ggml_tensor* h      = child<Linear>("input_embedder")->forward(ctx, x);
    auto* refiner       = child<IndividualTokenRefiner>("individual_token_refiner");
    for (int j = 0; j < depth; j++) {
        h = refiner->child<IndividualTokenRefinerBlock>("blocks." + std::to_string(j))->forward(ctx, h, c, mask);
    }
    return h;
}

// ---------------------------------------------------------------- network

HunyuanVideoModel::HunyuanVideoModel(const HunyuanVideoConfig& cfg) : config(cfg) {
    const HunyuanVideoConfig& c = config;
    // The division needs a non-zero head count, so the config must have passed detection without
    // an error.
    const int64_t head_dim      = c.hidden_size / c.num_heads;
    // The refiner's two blocks and MLP ratio of 4 are fixed; the detected depth and ratio apply to
    // the main blocks only.
    blocks["txt_in"]  = std::make_shared<TokenRefiner>(c.context_in_dim, c.num_heads, head_dim, 2, 4.f, true);
    blocks["img_in.proj"] = std::make_shared<WAN::PatchEmbed3d>(c.in_channels, c.hidden_size, c.patch_size);
    blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(256, c.hidden_size, true);
    // Each optional block is created under the same condition that forward_orig tests before using
    // it. Changing one side alone would either ask for a block that does not exist or leave loaded
    // weights idle.
    if (c.vec_in_dim > 0) {
        blocks["vector_in"] = std::make_shared<Flux::MLPEmbedder>(c.vec_in_dim, c.hidden_size, true);
    }
    if (c.vision_in_dim > 0) {
        blocks["vision_in"] = std::make_shared<WAN::MLPProj>(c.vision_in_dim, c.hidden_size, 0);
    }
    if (c.guidance_embed) {
        blocks["guidance_in"] = std::make_shared<Flux::MLPEmbedder>(256, c.hidden_size, true);
    }
    if (c.use_byt5) {
        // The glyph-state width of 1472 is repeated in the input check of compute, and the two
        // must stay equal.
        blocks["byt5_in"] = std::make_shared<ByT5Mapper>(1472, c.hidden_size);
    }
    if (c.use_time_r) {
        blocks["time_r_in"] = std::make_shared<Flux::MLPEmbedder>(256, c.hidden_size, true);
    }
    for (int i = 0; i < c.depth; i++) {
        blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<Flux::DoubleStreamBlock>(c.hidden_size, c.num_heads, c.mlp_ratio, i, c.qkv_bias);
    }
    for (int i = 0; i < c.depth_single_blocks; i++) {
        blocks["single_blocks." + std::to_string(i)] =
            std::make_shared<Flux::SingleStreamBlock>(c.hidden_size, c.num_heads, c.mlp_ratio, i);
    }
    // The product of the patch sides gives the outputs needed per channel and token, the reverse
    // of the division in detect_from_weights.
    const int64_t P       = (int64_t)c.patch_size[0] * c.patch_size[1] * c.patch_size[2];
    blocks["final_layer"] = std::make_shared<Flux::LastLayer>(c.hidden_size, c.patch_size[2], c.out_channels, false,
                                                              true, P);
}

void HunyuanVideoModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                    std::string prefix) {
    if (!config.use_cond_type_embedding) {
        return;
    }
    // Half precision is the fallback when the table is absent from the map under this prefix;
    // otherwise the stored type decides.
    ggml_type type = GGML_TYPE_F16;
    auto it        = tensor_storage_map.find(prefix + "cond_type_embedding.weight");
    if (it != tensor_storage_map.end()) {
        type = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "cond_type_embedding.weight");
    }
    // Three rows, one per token source: 0 for text, 1 for glyph text and 2 for image features, as
    // passed by forward_orig.
    params["cond_type_embedding.weight"] = ggml_new_tensor_2d(ctx, type, config.hidden_size, 3);
}

// Adds row k of the type table to every token. Networks without the table get their tokens back
// unchanged, so callers need no test of their own.
ggml_tensor* HunyuanVideoModel::add_condition_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int k) {
    auto it = params.find("cond_type_embedding.weight");
    if (it == params.end()) {
        return tokens;
    }
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w  = it->second;
    // nb[1] is the byte size of one row, so the view starts at row k without copying the table.
    ggml_tensor* row = ggml_view_1d(g, w, w->ne[0], (size_t)k * w->nb[1]);
    if (row->type != GGML_TYPE_F32) {
        row = ggml_cast(g, row, GGML_TYPE_F32);
    }
    return ggml_add(g, tokens, row);
}

// Embeds the latent and the text, sums the time, pooled and guidance vectors into one modulation
// vector, joins the extra token groups to the text, and runs the double-stream and then the
// single-stream blocks. It returns the last layer's patch features, which build_graph still has to
// fold into a video.
ggml_tensor* HunyuanVideoModel::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                             ggml_tensor* timesteps, ggml_tensor* pe, ggml_tensor* guidance,
                                             ggml_tensor* y, ggml_tensor* byt5_states, ggml_tensor* vision_states,
                                             ggml_tensor* timestep_r, int64_t N) {
    GGML_ASSERT(N == 1);
    ggml_context* g             = ctx->ggml_ctx;
    const HunyuanVideoConfig& c = config;

    ggml_tensor* img = child<WAN::PatchEmbed3d>("img_in.proj")->forward(ctx, x);  // [hidden, t'h'w', 1]
    // No mask is passed, so padding tokens in the text take part in attention like the others.
    ggml_tensor* txt = child<TokenRefiner>("txt_in")->forward(ctx, context, timesteps, nullptr);

    auto embed = [&](const char* name, ggml_tensor* t, float factor) {
        return child<Flux::MLPEmbedder>(name)->forward(ctx, ggml_ext_timestep_embedding(g, t, 256, 10000, factor));
    };
    ggml_tensor* vec = embed("time_in", timesteps, 1.f);
    if (c.use_time_r && timestep_r != nullptr) {
        // The second time comes as a sigma; the embedder was trained on the
        // 0..1000 scale of the first.
        vec = ggml_add(g, vec, embed("time_r_in", timestep_r, 1000.f));
        if (c.vision_in_dim <= 0) {
            // Networks without image features use the average of both time embeddings, the others
            // their sum. The scaling sits before the pooled and guidance vectors are added, so
            // those keep their full weight.
            vec = ggml_scale(g, vec, 0.5f);
        }
    }
    if (c.vec_in_dim > 0 && y != nullptr) {
        vec = ggml_add(g, vec, child<Flux::MLPEmbedder>("vector_in")->forward(ctx, y));
    }
    if (c.guidance_embed && guidance != nullptr) {
        vec = ggml_add(g, vec, embed("guidance_in", guidance, 1.f));
    }

    // The type row goes on before any joining, because afterwards the groups are one run of tokens
    // and could no longer be addressed separately.
    txt = add_condition_type(ctx, txt, 0);
    if (c.use_byt5 && byt5_states != nullptr) {
        ggml_tensor* glyph = add_condition_type(ctx, child<ByT5Mapper>("byt5_in")->forward(ctx, byt5_states), 1);
        // Networks with a type table expect glyph tokens ahead of the text, the others behind it.
        // All these tokens share position zero, so the order does not alter their rotary
        // embedding.
        txt = c.use_cond_type_embedding ? ggml_concat(g, glyph, txt, 1) : ggml_concat(g, txt, glyph, 1);
    }
    if (c.vision_in_dim > 0 && vision_states != nullptr) {
        ggml_tensor* v = add_condition_type(ctx, child<WAN::MLPProj>("vision_in")->forward(ctx, vision_states), 2);
        // Image features go in front of whatever is already there, so the full order with a type
        // table is image, glyph, text.
        txt            = ggml_concat(g, v, txt, 1);
    }

    for (int i = 0; i < c.depth; i++) {
        auto r = child<Flux::DoubleStreamBlock>("double_blocks." + std::to_string(i))
                     ->forward(ctx, img, txt, vec, pe, nullptr, {}, {});
        // Both streams are carried on, since the next double block needs the updated text as well
        // as the updated image tokens.
        img = r.first;
        txt = r.second;
    }
    if (c.depth_single_blocks > 0) {
        const int64_t n_txt = txt->ne[1];
        const int64_t n_img = img->ne[1];
        // Text comes first, in the same order as the position ids made by build_graph; swapping
        // them here alone would give every token a wrong position.
        ggml_tensor* s      = ggml_concat(g, txt, img, 1);
        for (int i = 0; i < c.depth_single_blocks; i++) {
            s = child<Flux::SingleStreamBlock>("single_blocks." + std::to_string(i))
                    ->forward(ctx, s, vec, pe, nullptr, {});
        }
        // Drops the text again: the view skips n_txt rows and keeps the n_img that follow. With
        // 300 text and 1000 image tokens it covers rows 300 to 1299. The copy makes the result
        // contiguous.
        img = ggml_cont(g, ggml_view_3d(g, s, s->ne[0], n_img, s->ne[2], s->nb[1], s->nb[2], (size_t)n_txt * s->nb[1]));
    }
    return child<Flux::LastLayer>("final_layer")->forward(ctx, img, vec);
}

// ---------------------------------------------------------------- runner

HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix, SDVersion /*version*/,
                                       std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    config = HunyuanVideoConfig::detect_from_weights(tensor_storage_map, prefix);
    // A refused config leaves the model pointer null. The constructor itself cannot report
    // failure, so compute tests ok() before each run.
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    LOG_INFO("HunyuanVideo blocks: %d double, %d single", config.depth, config.depth_single_blocks);
    model = std::make_shared<HunyuanVideoModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void HunyuanVideoRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // After a refused config there is no model, and the map is left as it was.
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

// Assumes the checks in compute have passed. It joins the latent with its condition, lays out
// positions for text and video tokens, pads the latent to whole patches, runs the network and
// crops the prediction to the latent's original size.
ggml_cgraph* HunyuanVideoRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                                             const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                                             const sd::Tensor<float>& byt5_states,
                                             const sd::Tensor<float>& vision_states,
                                             const sd::Tensor<float>& timestep_r) {
    ggml_cgraph* gf = new_graph_custom(65536);
    ggml_context* g = compute_ctx;
    // An empty tensor stands for an input that was not given and becomes null, which forward_orig
    // takes as a sign to skip that part.
    auto input      = [&](const sd::Tensor<float>& t) { return t.empty() ? nullptr : make_input(t); };
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = make_input(context);
    ggml_tensor* cc_t  = input(c_concat);
    ggml_tensor* y_t   = input(y);
    ggml_tensor* g_t   = input(guidance);
    // States the network has no block for are dropped at this point. Otherwise their tokens would
    // be counted in the position ids below but not added to the sequence in forward_orig.
    ggml_tensor* b_t   = config.use_byt5 ? input(byt5_states) : nullptr;
    ggml_tensor* v_t   = config.vision_in_dim > 0 ? input(vision_states) : nullptr;
    ggml_tensor* r_t   = input(timestep_r);

    // Taken before any padding, because the final crop has to return to these sizes.
    const int64_t W = x_t->ne[0], H = x_t->ne[1], T = x_t->ne[2];
    if (cc_t != nullptr) {
        // Dimension 3 holds the channels, so the condition's channels follow those of the latent.
        x_t = ggml_concat(g, x_t, cc_t, 3);
    }
    if (x_t->ne[3] < config.in_channels) {
        // Pads the channels a call leaves unfilled: a latent of 16 without a condition gains 17 in
        // a network that takes 33.
        x_t = ggml_ext_pad_ext(g, runtime_backend, x_t, 0, 0, 0, 0, 0, 0, 0, (int)(config.in_channels - x_t->ne[3]));
    }

    // The count must equal the number of text-side tokens forward_orig assembles, or the positions
    // of all video tokens shift. The context arrives reshaped to width by tokens, so its second
    // dimension is the token count.
    int64_t L = context.shape()[1];
    if (b_t != nullptr) L += b_t->ne[1];
    if (v_t != nullptr) L += v_t->ne[1];
    const int pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    // Text-side tokens all sit at position (0, 0, 0); only the video tokens are told apart by the
    // rotary embedding.
    std::vector<std::vector<float>> txt_ids((size_t)L, std::vector<float>(3, 0.f));
    const auto vid_ids = Rope::gen_vid_ids((int)T, (int)H, (int)W, pt, ph, pw, 0);
    const auto ids     = Rope::concat_ids(txt_ids, vid_ids, 1);
    pe_vec             = Rope::embed_nd(ids, 1, config.theta, config.axes_dim);
    const int64_t half = config.axes_dim_sum / 2;
    // Each pair of head features gets a 2x2 rotation, so a position takes 4 times half values.
    // With axes summing to 128 that is 256 floats, and 256000 floats describe 1000 positions.
    ggml_tensor* pe    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_vec.size() / 4 / half);
    set_input_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context();
    // The outer modulo turns a full patch of padding into none. With a patch side of 2, a height
    // of 45 gets 1 row and a height of 44 gets 0.
    const int pad_w = (int)((pw - W % pw) % pw), pad_h = (int)((ph - H % ph) % ph), pad_t = (int)((pt - T % pt) % pt);
    if (pad_w || pad_h || pad_t) {
        x_t = ggml_ext_pad_ext(g, runtime_backend, x_t, 0, pad_w, 0, pad_h, 0, pad_t, 0, 0);
    }
    ggml_tensor* out = model->forward_orig(&rctx, x_t, ctx_t, t_t, pe, g_t, y_t, b_t, v_t, r_t, 1);
    // The divisions are exact because the padding has been added, and their product is the number
    // of image tokens to fold back.
    const int64_t t_len = (T + pad_t) / pt, h_len = (H + pad_h) / ph, w_len = (W + pad_w) / pw;
    // The last layer's features hold one patch per channel, the channel
    // outermost: (c, pt, ph, pw) with the width offset fastest.
    out = DiT::unpatchify_3d(g, out, t_len, h_len, w_len, pt, ph, pw, true);
    // Padding was added only at the far end of each axis, so keeping the first T, H and W entries
    // removes exactly that.
    if (out->ne[2] != T) out = ggml_ext_slice(g, out, 2, 0, T);
    if (out->ne[1] != H) out = ggml_ext_slice(g, out, 1, 0, H);
    if (out->ne[0] != W) out = ggml_ext_slice(g, out, 0, 0, W);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks every input against the detected config before a graph is built, so that a mismatch ends
// in a logged message and an empty tensor and not in a failed graph operation. Optional inputs the
// network has no block for are ignored, not refused.
sd::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    static const char* tag = "hunyuan video";
    if (!ok()) {
        LOG_ERROR("%s: no network (%s)", tag, config.error.c_str());
        return {};
    }
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty() || params.timesteps->empty()) {
        LOG_ERROR("%s: a call needs a latent and a time", tag);
        return {};
    }
    const HunyuanVideoDiffusionExtra* extra = std::get_if<HunyuanVideoDiffusionExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("%s: the call carries no HunyuanVideo parameters", tag);
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    const std::vector<int64_t> xs = x.shape();
    // Missing trailing dimensions count as 1, so a shape with its singleton dimensions removed
    // compares equal to one that still has them.
    auto dim_of = [](const std::vector<int64_t>& s, size_t i) { return i < s.size() ? s[i] : (int64_t)1; };
    for (size_t i = 4; i < xs.size(); i++) {
        if (xs[i] != 1) {
            LOG_ERROR("%s: one latent per call", tag);
            return {};
        }
    }
    // The latent must match the predicted channels, not the input channels; the rest of the input
    // is filled by the condition or by padding in build_graph.
    if (dim_of(xs, 3) != config.out_channels) {
        LOG_ERROR("%s: the latent has %lld channels, the network predicts %lld", tag, (long long)dim_of(xs, 3),
                  (long long)config.out_channels);
        return {};
    }
    const sd::Tensor<float>& c_concat = sd::tensor_or_empty(params.c_concat);
    if (!c_concat.empty()) {
        const std::vector<int64_t> cs = c_concat.shape();
        // Width, height and frames must agree because the two are joined along the channels. Fewer
        // channels than the network takes are accepted, more are not.
        for (size_t i = 0; i < 3; i++) {
            if (dim_of(cs, i) != dim_of(xs, i)) {
                LOG_ERROR("%s: the condition latent differs in size from the latent", tag);
                return {};
            }
        }
        for (size_t i = 4; i < cs.size(); i++) {
            if (cs[i] != 1) {
                LOG_ERROR("%s: one condition latent per call", tag);
                return {};
            }
        }
        if (dim_of(xs, 3) + dim_of(cs, 3) > config.in_channels) {
            LOG_ERROR("%s: latent and condition have %lld channels, the network takes %lld", tag,
                      (long long)(dim_of(xs, 3) + dim_of(cs, 3)), (long long)config.in_channels);
            return {};
        }
    }
    if (params.context == nullptr || params.context->empty() || params.context->shape()[0] != config.context_in_dim ||
        params.context->numel() % config.context_in_dim != 0) {
        LOG_ERROR("%s: a call needs text states of width %lld", tag, (long long)config.context_in_dim);
        return {};
    }
    auto width_ok = [&](const sd::Tensor<float>* t, int64_t width, const char* what) {
        // An input that was not given passes, since these states are optional even when the
        // network has a block for them.
        if (t == nullptr || t->empty()) return true;
        if (t->shape()[0] != width || t->numel() % width != 0) {
            LOG_ERROR("%s: %s must be %lld wide", tag, what, (long long)width);
            return false;
        }
        return true;
    };
    const sd::Tensor<float>* y = config.vec_in_dim > 0 ? params.y : nullptr;
    // The pooled text is a single vector, so the whole element count is compared and not just the
    // width.
    if (y != nullptr && !y->empty() && y->numel() != config.vec_in_dim) {
        LOG_ERROR("%s: the pooled vector must hold %lld values", tag, (long long)config.vec_in_dim);
        return {};
    }
    const sd::Tensor<float>* byt5   = config.use_byt5 ? extra->byt5_states : nullptr;
    const sd::Tensor<float>* vision = config.vision_in_dim > 0 ? extra->vision_states : nullptr;
    if (!width_ok(byt5, 1472, "glyph-text states") || !width_ok(vision, config.vision_in_dim, "image features")) {
        return {};
    }
    const sd::Tensor<float>* guidance = config.guidance_embed ? extra->guidance : nullptr;
    const sd::Tensor<float>* r        = config.use_time_r ? extra->timestep_r : nullptr;
    // Guidance and the second time may be empty, which is why they are tested for more than one
    // value, while the main time must hold exactly one.
    if ((guidance != nullptr && guidance->numel() > 1) || (r != nullptr && r->numel() > 1) ||
        params.timesteps->numel() != 1) {
        LOG_ERROR("%s: time, guidance and second time are single values", tag);
        return {};
    }
    // Folds any further dimensions into the token axis: states of width by 77 by 2 become 154
    // tokens of one sequence.
    const sd::Tensor<float> context = params.context->reshape({config.context_in_dim,
                                                               params.context->numel() / config.context_in_dim});
    auto result = GGMLRunner::compute<float>(
        [&]() {
            // The lambda borrows local variables by reference, so it may only run while this call
            // is active. Null pointers are turned into empty tensors here to suit the reference
            // parameters of build_graph.
            return build_graph(x, *params.timesteps, context, c_concat, sd::tensor_or_empty(y),
                               sd::tensor_or_empty(guidance), sd::tensor_or_empty(byt5),
                               sd::tensor_or_empty(vision), sd::tensor_or_empty(r));
        },
        n_threads);
    // Gives the result as many dimensions as the latent that came in, so the caller can combine
    // the two directly.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Hunyuan
