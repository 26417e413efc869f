/*
 * Builds the compute graph of a single-stream diffusion transformer and runs it for one image
 * latent. Krea2Config::detect_from_weights derives the sizes from tensor shapes, and Krea2Runner
 * hands them to Krea2Model, which creates its layers under names that follow the weight file. In a
 * call, compute checks the inputs, and build_graph makes the input tensors and the rotary table
 * before calling Krea2Model::forward. There the text is fused and joined with image and reference
 * tokens, passed through the blocks, and the image part is turned back into a latent. The order
 * text, image, references is shared by forward, position_ids and the n_main split, so these must
 * change together.
 */
#include "model/diffusion/krea2.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_modulate.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"

namespace Krea2 {

namespace {

// The arguments are long long, so fmt may use nothing but %lld, up to three times; arguments a
// format does not name stay at zero.
std::string why(const char* fmt, long long a, long long b = 0, long long c = 0) {
    return DiT::config_error("krea2", fmt, a, b, c);
}

// A raw parameter with the run-time adapters' differences for name added.
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    // Without an adapter the stored tensor itself is returned, so no node is added to the graph.
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx->ggml_ctx, ctx->backend, w, name) : w;
}

// h·(1 + scale) + shift, the pieces broadcast over the tokens.
ggml_tensor* scale_shift(ggml_context* g, ggml_tensor* h, ggml_tensor* scale, ggml_tensor* shift) {
    return ggml_ext_scale_shift(g, h, scale, shift);
}

// A view of count tokens starting at token from, over the whole batch. No data is copied: the
// offset is from rows of nb[1] bytes, and from + count must not exceed x->ne[1].
ggml_tensor* tokens(ggml_context* g, ggml_tensor* x, int64_t from, int64_t count) {
    return ggml_view_3d(g, x, x->ne[0], count, x->ne[2], x->nb[1], x->nb[2], (size_t)from * x->nb[1]);
}

}  // namespace

// Scans the tensors once to collect widths, then derives head counts and the rotary split, and
// last validates the result. Sizes whose tensors are not found keep the defaults of Krea2Config,
// except the layer count. Failure is reported through error in the returned config, not by an
// exception.
Krea2Config Krea2Config::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix) {
    Krea2Config c;
    const int64_t pp   = (int64_t)c.patch_size * c.patch_size;
    // Zero for the two head widths means no norm tensor was seen, and the default head counts then
    // stay in force.
    int64_t hd = 0, hdt = 0, max_block = -1;
    bool index_overflow = false;
    const std::string blocks_head = prefix.empty() ? "blocks." : prefix + ".blocks.";
    const std::string dot         = prefix.empty() ? "" : ".";
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        // An empty prefix matches any name here, so the scan then covers the whole map.
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        const int nd            = ts.n_dims;
        // The text blocks' names also end in "blocks.0.attn.qknorm.qnorm.scale", as in
        // "txtfusion.layerwise_blocks.0...". Without this flag their head width could be taken for
        // that of the main blocks.
        const bool in_text      = name.find("txtfusion.") != std::string::npos;
        if (ends_with(name, "first.weight") && nd == 2) {
            // An input token holds pp values per channel: with patch size 2, an input width of 64
            // gives 64 / 4 = 16 channels.
            c.channels = c.out_channels = ts.ne[0] / pp;
            c.features                  = ts.ne[1];
        } else if (ends_with(name, "blocks.0.attn.qknorm.qnorm.scale") && !in_text && nd == 1) {
            // The query norm works on one head at a time, so the length of its scale is the head
            // width.
            hd = ts.ne[0];
        } else if (ends_with(name, "txtfusion.projector.weight") && (nd == 2 || nd == 1)) {
            // GGUF drops the trailing unit extent of this [1, layers] matrix.
            c.text_layers = ts.ne[0];
        } else if (ends_with(name, "txtfusion.layerwise_blocks.0.prenorm.scale") && nd == 1) {
            c.text_dim = ts.ne[0];
        } else if (ends_with(name, "txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale") && nd == 1) {
            hdt = ts.ne[0];
        } else if (ends_with(name, "last.linear.weight") && nd == 2) {
            c.out_channels = ts.ne[1] / pp;
        }
        // The comparison is anchored at the start of the name, which keeps
        // "txtfusion.layerwise_blocks." and "txtfusion.refiner_blocks." out of the block count.
        if (name.compare(0, blocks_head.size(), blocks_head) == 0) {
            max_block = std::max(max_block, DiT::block_index(name, blocks_head, DiT::kMaxBlockIndex, &index_overflow));
        }
    }
    // Block numbers start at zero, so a highest number of 27 means 28 layers. With no block
    // tensors max_block is -1 and the result is 1, not the default of 28.
    c.layers = std::max<int64_t>(1, max_block + 1);
    // Returns the output width of a two-dimensional weight, or -1 when the tensor is absent or has
    // another rank, so the callers can keep their defaults.
    auto lookup_ne1 = [&](const std::string& name) -> int64_t {
        auto it = tensor_storage_map.find(name);
        return it != tensor_storage_map.end() && it->second.n_dims == 2 ? it->second.ne[1] : -1;
    };
    if (hd > 0) {
        if (c.features > 0) c.heads = c.features / hd;
        // The key projection is kv_heads · head width wide: 1536 / 128 gives 12 key/value heads
        // beside 6144 / 128 = 48 query heads.
        const int64_t wk = lookup_ne1(prefix + dot + "blocks.0.attn.wk.weight");
        if (wk >= 0) c.kv_heads = wk / hd;
    }
    // The same derivation for the text blocks, which have their own head width: 2560 / 128 gives
    // 20 heads.
    if (hdt > 0) {
        if (c.text_dim > 0) c.text_heads = c.text_dim / hdt;
        const int64_t wk = lookup_ne1(prefix + dot + "txtfusion.layerwise_blocks.0.attn.wk.weight");
        if (wk >= 0) c.text_kv_heads = wk / hdt;
    }
    if (c.heads > 0) {
        // Splits the head width 2 : 3 : 3 over the three position axes, with any remainder going
        // to the first. For 128, g is 8 and the split is 32, 48, 48; for 24, g is 1 and it is 12,
        // 6, 6. Below 16, g is zero and the split is refused further down.
        const int64_t h = c.features / c.heads, g = h / 16;
        c.axes_dim      = {(int)(h - 12 * g), (int)(6 * g), (int)(6 * g)};
        c.axes_dim_sum  = c.axes_dim[0] + c.axes_dim[1] + c.axes_dim[2];
    }
    LOG_DEBUG(
        "krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
        "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
        (long long)c.layers, (long long)c.features, (long long)c.heads, (long long)c.kv_heads, (long long)c.text_dim,
        (long long)c.text_layers, (long long)c.text_heads, (long long)c.text_kv_heads, (long long)c.channels);

    // Every division above and in the graph takes its divisor from the file.
    if (index_overflow) {
        // The order of these branches matters: the modulo tests and the quotients in the later
        // ones divide by head counts that an earlier branch has already found positive.
        c.error = "krea2: a block index is out of range";
    } else if (c.features <= 0 || c.channels <= 0 || c.out_channels <= 0 || c.text_dim <= 0 || c.text_layers <= 0) {
        c.error = why("widths must be positive (features %lld, channels %lld, text %lld)", c.features, c.channels,
                      c.text_dim);
    } else if (c.heads <= 0 || c.kv_heads <= 0 || c.features % c.heads != 0 || c.heads % c.kv_heads != 0) {
        // Query heads share key/value heads in equal groups, 48 / 12 = 4 to a group, so both
        // divisions must leave no remainder.
        c.error = why("%lld heads (%lld key/value heads) do not split the width %lld", c.heads, c.kv_heads, c.features);
    } else if (c.text_heads <= 0 || c.text_kv_heads <= 0 || c.text_dim % c.text_heads != 0 ||
               c.text_heads % c.text_kv_heads != 0) {
        c.error = why("%lld text heads (%lld key/value heads) do not split the text width %lld", c.text_heads,
                      c.text_kv_heads, c.text_dim);
    } else if (*std::min_element(c.axes_dim.begin(), c.axes_dim.end()) <= 0 || c.axes_dim_sum % 2 != 0 ||
               c.axes_dim_sum != c.features / c.heads) {
        // Rotary embedding turns pairs of values, so an odd head width fails, as does one too
        // small to give each axis a share.
        c.error = why("head width %lld has no rotary split", c.features / c.heads);
    }
    return c;
}

// ---------------------------------------------------------------- blocks

void KreaRMSNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string p) {
    // The prefix is kept because forward needs the full tensor name to find an adapter's change to
    // this scale.
    prefix          = p;
    params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
}

// Divides x by its root mean square along the first dimension, then multiplies by the learned
// scale, which broadcasts over the remaining dimensions.
ggml_tensor* KreaRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // The adapter is applied to the stored offset, before one is added; the parameter is keyed
    // "scale" here but goes by "scale.weight" towards the adapter.
    ggml_tensor* w  = patched(ctx, params["scale"], prefix + "scale.weight");
    // Computes w · 1 + 1, so a stored zero leaves the normalized value unchanged.
    w               = ggml_scale_bias(g, w, 1.f, 1.f);
    return ggml_mul(g, ggml_rms_norm(g, x, eps), w);
}

// Passes the layer names this network's weights use; the layers themselves come from the base
// class.
KreaSwiGLU::KreaSwiGLU(int64_t d, int64_t m) : SwiGLUFeedForward(d, m, {"gate", "up", "down"}) {}

// Grouped-query attention with an output gate. With d 6144, 48 heads and 12 key/value heads,
// head_dim is 128, wq maps to 6144 values, and wk and wv to 1536. d must be a multiple of h,
// otherwise h · head_dim falls short of the width that gate and wo work with; detect_from_weights
// refuses such sizes.
KreaAttention::KreaAttention(int64_t d, int64_t h, int64_t kvh, float eps)
    : dim(d), num_heads(h), num_kv_heads(kvh), head_dim(d / h) {
    blocks["wq"]           = std::make_shared<Linear>(d, h * head_dim, false);
    blocks["wk"]           = std::make_shared<Linear>(d, kvh * head_dim, false);
    blocks["wv"]           = std::make_shared<Linear>(d, kvh * head_dim, false);
    blocks["gate"]         = std::make_shared<Linear>(d, d, false);
    blocks["wo"]           = std::make_shared<Linear>(d, d, false);
    blocks["qknorm.qnorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
    blocks["qknorm.knorm"] = std::make_shared<KreaRMSNorm>(head_dim, eps);
}

// Projects x to queries, keys and values, normalizes the first two, attends, then gates the result
// and projects it. Both the input and the output are [dim, N, B].
ggml_tensor* KreaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    Linear* wo      = child<Linear>("wo");
    if (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm")) {
        // Set before wo runs at the end of this method. The flag is stored on the layer, so it
        // stays set for graphs built later.
        wo->force_prec_f32 = true;
    }
    const int64_t N = x->ne[1], B = x->ne[2];
    // Putting head_dim first makes the norms below work per head and token, since they normalize
    // along the first dimension.
    ggml_tensor* q  = ggml_reshape_4d(g, child<Linear>("wq")->forward(ctx, x), head_dim, num_heads, N, B);
    ggml_tensor* k  = ggml_reshape_4d(g, child<Linear>("wk")->forward(ctx, x), head_dim, num_kv_heads, N, B);
    ggml_tensor* v  = ggml_reshape_4d(g, child<Linear>("wv")->forward(ctx, x), head_dim, num_kv_heads, N, B);
    q               = child<KreaRMSNorm>("qknorm.qnorm")->forward(ctx, q);
    k               = child<KreaRMSNorm>("qknorm.knorm")->forward(ctx, k);
    const bool bf16 = bf16_projections({"wq", "wk"});
    ggml_tensor* o;
    if (pe != nullptr) {
        // Positions enter through queries and keys alone; the values carry no position. The
        // tensors stay split into heads here, which the true after mask tells the attention call.
        q = Rope::apply_rope(g, q, pe, true);
        k = Rope::apply_rope(g, k, pe, true);
        o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, true, ctx->flash_attn_enabled, 1.f,
                                   bf16);
    } else {
        // Without positions the heads are merged again and the attention call gets false, so it
        // does the split itself. Keys and values use num_kv_heads, so they are narrower than the
        // queries. ggml_cont is there because ggml can reshape only contiguous tensors.
        q = ggml_reshape_3d(g, ggml_cont(g, q), head_dim * num_heads, N, B);
        k = ggml_reshape_3d(g, ggml_cont(g, k), head_dim * num_kv_heads, N, B);
        v = ggml_reshape_3d(g, ggml_cont(g, v), head_dim * num_kv_heads, N, B);
        o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, false, ctx->flash_attn_enabled, 1.f,
                                   bf16);
    }
    // The gate is computed from the block input x, not from the attention result, and its sigmoid
    // weighs each output channel between 0 and 1.
    o = ggml_ext_sigmoid_gate(g, child<Linear>("gate")->forward(ctx, x), o);
    return wo->forward(ctx, o);
}

// A pre-norm block of attention and feed-forward layer without time modulation; it serves both the
// per-token layer mixing and the refinement of the text sequence.
KreaTextFusionBlock::KreaTextFusionBlock(int64_t d, int64_t heads, int64_t kv_heads, int64_t mlp_hidden, float eps) {
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(d, eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(d, eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(d, heads, kv_heads, eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(d, mlp_hidden);
}

ggml_tensor* KreaTextFusionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // Null for pe and mask: the entries attend to each other freely and no position is added.
    x = ggml_add(g, x, child<KreaAttention>("attn")->forward(ctx, child<KreaRMSNorm>("prenorm")->forward(ctx, x),
                                                             nullptr, nullptr));
    return ggml_add(g, x, child<KreaSwiGLU>("mlp")->forward(ctx, child<KreaRMSNorm>("postnorm")->forward(ctx, x)));
}

KreaTextFusionTransformer::KreaTextFusionTransformer(const Krea2Config& c)
    : text_dim(c.text_dim), text_layers(c.text_layers) {
    // For a text width of 2560 this is 2 · 2560 / 3 = 1706, times 4 = 6824, rounded up to a
    // multiple of 128 = 6912.
    const int64_t m = c.swiglu_hidden(c.text_dim);
    // Both groups have a fixed two blocks, which the loops in forward repeat; neither count is
    // read from the file.
    for (const char* kind : {"layerwise_blocks.", "refiner_blocks."}) {
        for (int i = 0; i < 2; i++) {
            blocks[kind + std::to_string(i)] =
                std::make_shared<KreaTextFusionBlock>(c.text_dim, c.text_heads, c.text_kv_heads, m, c.norm_eps);
        }
    }
    // One weight per text layer and no bias: the projector is a learned weighted sum over the
    // layers.
    blocks["projector"] = std::make_shared<Linear>(c.text_layers, 1, false);
}

// Mixes along the layers first, then along the tokens. The same block type does both, because
// attention runs over whatever stands in the second dimension.
ggml_tensor* KreaTextFusionTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = c->ne[1], B = c->ne[2];
    // Moves the tokens into the batch dimension, so the layers of one token become its sequence.
    // With 12 layers of 2560, [30720, T, B] becomes [2560, 12, T·B], and different tokens cannot
    // see each other yet.
    ggml_tensor* h  = ggml_reshape_3d(g, ggml_cont(g, c), text_dim, text_layers, T * B);
    for (int i = 0; i < 2; i++) {
        h = child<KreaTextFusionBlock>("layerwise_blocks." + std::to_string(i))->forward(ctx, h);
    }
    // Linear works on the first dimension, so the layers must be swapped there before the
    // projector can sum over them.
    h = ggml_cont(g, ggml_permute(g, h, 1, 0, 2, 3));        // [L, D, T·B]
    h = child<Linear>("projector")->forward(ctx, h);           // [1, D, T·B]
    // The projector leaves an extent of 1 in front, so a reshape is enough to bring back the token
    // sequence, and the refiner blocks now attend across tokens.
    h = ggml_reshape_3d(g, h, text_dim, T, B);
    for (int i = 0; i < 2; i++) {
        h = child<KreaTextFusionBlock>("refiner_blocks." + std::to_string(i))->forward(ctx, h);
    }
    return h;
}

void KreaDoubleSharedModulation::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                             std::string p) {
    // The prefix is kept for the adapter lookup in forward. The parameter holds six vectors of
    // width features end to end.
    prefix        = p;
    params["lin"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * features);
}

// Adds this block's learned offset to the shared time vector and cuts the sum into six pieces of
// width features. KreaSingleStreamBlock uses them in the order scale, shift, gate for the
// attention, then scale, shift, gate for the feed-forward layer.
std::vector<ggml_tensor*> KreaDoubleSharedModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* v) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w  = patched(ctx, params["lin"], prefix + "lin.weight");
    ggml_tensor* u  = ggml_add(g, v, w);
    return ggml_ext_chunk(g, u, 6, 0);
}

void KreaFinalModulation::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                      std::string p) {
    // This class has no forward: KreaLastLayer reads the parameter and the prefix directly.
    prefix        = p;
    params["lin"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, features, 2);
}

// The blocks share the time projection made in Krea2Model; what a block adds to it is the offset
// vector in "mod".
KreaSingleStreamBlock::KreaSingleStreamBlock(const Krea2Config& c) {
    blocks["mod"]      = std::make_shared<KreaDoubleSharedModulation>(c.features);
    blocks["prenorm"]  = std::make_shared<KreaRMSNorm>(c.features, c.norm_eps);
    blocks["postnorm"] = std::make_shared<KreaRMSNorm>(c.features, c.norm_eps);
    blocks["attn"]     = std::make_shared<KreaAttention>(c.features, c.heads, c.kv_heads, c.norm_eps);
    blocks["mlp"]      = std::make_shared<KreaSwiGLU>(c.features, c.swiglu_hidden(c.features));
}

// Runs attention and feed-forward layer over all tokens at once, while scale, shift and gate may
// differ between the main tokens and the references behind them.
ggml_tensor* KreaSingleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* v, ggml_tensor* pe,
                                            ggml_tensor* v_ref, int64_t n_main) {
    ggml_context* g = ctx->ggml_ctx;
    auto* mod       = child<KreaDoubleSharedModulation>("mod");
    const std::vector<ggml_tensor*> m = mod->forward(ctx, v);
    // With v_ref null, or with no token from n_main on, all tokens take the modulation made from
    // v, and an empty reference view is never built.
    const bool split  = v_ref != nullptr && n_main >= 0 && n_main < x->ne[1];
    const int64_t n_r = x->ne[1] - n_main;
    std::vector<ggml_tensor*> r;
    // The same learned offset is used for both groups; they differ only in the time vector it is
    // added to.
    if (split) r = mod->forward(ctx, v_ref);
    // Applies f to the main tokens with m and to the reference tokens with r.
    auto per_group = [&](ggml_tensor* t, auto f) {
        if (!split) return f(t, m);
        // Main tokens go first in the concatenation, so each token returns to its old place and
        // still matches its row in pe.
        return ggml_concat(g, f(tokens(g, t, 0, n_main), m), f(tokens(g, t, n_main, n_r), r), 1);
    };
    ggml_tensor* h = child<KreaRMSNorm>("prenorm")->forward(ctx, x);
    ggml_tensor* a = per_group(h, [&](ggml_tensor* t, const std::vector<ggml_tensor*>& k) {
        return scale_shift(g, t, k[0], k[1]);
    });
    // The groups are joined again at this point, so references and main tokens attend to each
    // other; no mask separates them.
    ggml_tensor* o  = child<KreaAttention>("attn")->forward(ctx, a, pe, nullptr);
    // The gate scales the attention result before it is added to the unmodulated x, so a gate of
    // zero passes x through.
    ggml_tensor* x1 = ggml_add(g, x, per_group(o, [&](ggml_tensor* t, const std::vector<ggml_tensor*>& k) {
                                   return ggml_mul(g, t, k[2]);
                               }));
    ggml_tensor* y = child<KreaRMSNorm>("postnorm")->forward(ctx, x1);
    ggml_tensor* b = per_group(y, [&](ggml_tensor* t, const std::vector<ggml_tensor*>& k) {
        return scale_shift(g, t, k[3], k[4]);
    });
    ggml_tensor* f = child<KreaSwiGLU>("mlp")->forward(ctx, b);
    return ggml_add(g, x1, per_group(f, [&](ggml_tensor* t, const std::vector<ggml_tensor*>& k) {
                        return ggml_mul(g, t, k[5]);
                    }));
}

KreaLastLayer::KreaLastLayer(int64_t f, int64_t p, int64_t out_channels, float eps) {
    blocks["norm"]       = std::make_shared<KreaRMSNorm>(f, eps);
    // One token yields a full patch: p 2 and 16 channels need 2 · 2 · 16 = 64 values.
    blocks["linear"]     = std::make_shared<Linear>(f, p * p * out_channels, true);
    blocks["modulation"] = std::make_shared<KreaFinalModulation>(f);
}

// Adds the time embedding to both learned rows, normalizes the tokens, applies scale and shift,
// and projects them to patches.
ggml_tensor* KreaLastLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    ggml_context* g = ctx->ggml_ctx;
    auto* mod       = child<KreaFinalModulation>("modulation");
    ggml_tensor* w  = patched(ctx, mod->params["lin"], mod->prefix + "lin.weight");  // [F, 2]
    const int64_t F = w->ne[0];
    // The reshape to [F, 1] holds only for a single time. The sum broadcasts it over both rows of
    // w.
    ggml_tensor* c  = ggml_add(g, w, ggml_reshape_2d(g, temb, F, 1));
    // Row 0 is the scale and row 1, one stride of nb[1] further, the shift.
    ggml_tensor* scale = ggml_cont(g, ggml_view_2d(g, c, F, 1, c->nb[1], 0));
    ggml_tensor* shift = ggml_cont(g, ggml_view_2d(g, c, F, 1, c->nb[1], c->nb[1]));
    ggml_tensor* h     = child<KreaRMSNorm>("norm")->forward(ctx, x);
    return child<Linear>("linear")->forward(ctx, scale_shift(g, h, scale, shift));
}

// ---------------------------------------------------------------- network

Krea2Model::Krea2Model(const Krea2Config& cfg) : config(cfg) {
    const Krea2Config& c = config;
    const int64_t F = c.features, p = c.patch_size;
    // The layer names must equal those in the weight file. The numbers missing from "tmlp",
    // "txtmlp" and "tproj" fall where forward applies a GELU, which has no weights.
    blocks["first"]     = std::make_shared<Linear>(p * p * c.channels, F, true);
    blocks["tmlp.0"]    = std::make_shared<Linear>(c.timestep_dim, F, true);
    blocks["tmlp.2"]    = std::make_shared<Linear>(F, F, true);
    blocks["txtfusion"] = std::make_shared<KreaTextFusionTransformer>(c);
    blocks["txtmlp.0"]  = std::make_shared<KreaRMSNorm>(c.text_dim, c.norm_eps);
    blocks["txtmlp.1"]  = std::make_shared<Linear>(c.text_dim, F, true);
    blocks["txtmlp.3"]  = std::make_shared<Linear>(F, F, true);
    // Makes the six vectors of width F that KreaDoubleSharedModulation expects, once for all
    // blocks.
    blocks["tproj.1"]   = std::make_shared<Linear>(F, 6 * F, true);
    for (int i = 0; i < c.layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<KreaSingleStreamBlock>(c);
    }
    blocks["last"] = std::make_shared<KreaLastLayer>(F, p, c.out_channels, c.norm_eps);
}

// Embeds image, time and text separately, joins text and image tokens into one sequence for the
// blocks, and decodes the image tokens alone. pe must hold one row per token in the order text,
// image, references.
ggml_tensor* Krea2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                 ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& refs,
                                 bool force_ref_timestep_zero) {
    ggml_context* g = ctx->ggml_ctx;
    const int p     = config.patch_size;
    const int64_t F = config.features;
    GGML_ASSERT(x->ne[3] == 1);
    // The size is saved before padding, so the output can be cropped back to it at the end.
    const int64_t H = x->ne[1], W = x->ne[0];
    ggml_tensor* img    = DiT::pad_and_patchify(ctx, x, p, p, true);
    const int64_t n_img = img->ne[1];
    for (ggml_tensor* r : refs) {
        // References are joined along the token dimension, so they may differ in size from the
        // image and from one another; only the channels must match.
        img = ggml_concat(g, img, DiT::pad_and_patchify(ctx, r, p, p, true), 1);
    }
    ggml_tensor* h = child<Linear>("first")->forward(ctx, img);

    // Turns a time into the modulation vector of the blocks and, where asked, also hands out the
    // embedding before that last projection, which the final layer uses.
    auto time_path = [&](ggml_tensor* t_scaled, ggml_tensor** temb_out) {
        ggml_tensor* e    = ggml_timestep_embedding(g, t_scaled, (int)config.timestep_dim, 10000);
        ggml_tensor* y    = child<Linear>("tmlp.0")->forward(ctx, e);
        y                 = child<Linear>("tmlp.2")->forward(ctx, ggml_ext_gelu_precise(g, ggml_cont(g, y)));
        ggml_tensor* temb = ggml_reshape_3d(g, y, F, 1, y->ne[1]);
        if (temb_out != nullptr) *temb_out = temb;
        return child<Linear>("tproj.1")->forward(ctx, ggml_ext_gelu_precise(g, ggml_cont(g, temb)));
    };
    ggml_tensor* temb  = nullptr;
    // A time of 0.5 enters the sinusoidal embedding as 500.
    ggml_tensor* v     = time_path(ggml_scale(g, timesteps, 1000.f), &temb);
    ggml_tensor* v_ref = nullptr;
    if (!refs.empty() && force_ref_timestep_zero) {
        // Multiplying by zero gives a time of zero in the right shape without another graph input.
        // No embedding is requested, since the final layer never sees reference tokens.
        v_ref = time_path(ggml_scale(g, timesteps, 0.f), nullptr);
    }

    ggml_tensor* s = child<KreaTextFusionTransformer>("txtfusion")->forward(ctx, context);
    s              = child<KreaRMSNorm>("txtmlp.0")->forward(ctx, s);
    s              = child<Linear>("txtmlp.1")->forward(ctx, s);
    s              = child<Linear>("txtmlp.3")->forward(ctx, ggml_ext_gelu_precise(g, ggml_cont(g, s)));
    const int64_t T      = s->ne[1];
    // First index of the reference tokens: from here on the blocks use v_ref when it is set.
    const int64_t n_main = T + n_img;
    ggml_tensor* z       = ggml_concat(g, s, h, 1);
    for (int i = 0; i < config.layers; i++) {
        z = child<KreaSingleStreamBlock>("blocks." + std::to_string(i))->forward(ctx, z, v, pe, v_ref, n_main);
        sd::ggml_graph_cut::mark_graph_cut(z, "krea2.blocks." + std::to_string(i), "hidden_states");
    }
    // Skips the T text tokens and stops before the references, leaving the tokens that become the
    // output.
    z              = ggml_cont(g, tokens(g, z, T, n_img));
    ggml_tensor* y = child<KreaLastLayer>("last")->forward(ctx, z, temb);
    return DiT::unpatchify_and_crop(g, y, H, W, p, p, true);
}

// ---------------------------------------------------------------- runner

std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t W, int64_t H, int p,
                                             const std::vector<ggml_tensor*>& refs, Rope::RefIndexMode mode) {
    // All text tokens share position zero, so the rotary embedding does not tell them apart.
    std::vector<std::vector<float>> ids((size_t)text_len, std::vector<float>{0.f, 0.f, 0.f});
    auto img = Rope::gen_flux_img_ids((int)H, (int)W, p, 1, 3, 0, 0, 0, false);
    ids.insert(ids.end(), img.begin(), img.end());
    if (!refs.empty()) {
        // The reference rows must follow in the order in which Krea2Model::forward appends the
        // reference tokens.
        auto r = Rope::gen_refs_ids(p, 1, 3, 1, refs, mode);
        ids.insert(ids.end(), r.begin(), r.end());
    }
    return ids;
}

Krea2Runner::Krea2Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // Detection has to come first, as the network's layer widths and block count are taken from
    // the config.
    config = Krea2Config::detect_from_weights(tensor_storage_map, prefix);
    model = build_detected_network<Krea2Model>(config, params_ctx, tensor_storage_map, prefix);
}

void Krea2Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Without a network there is nothing to add, and the map is left as it was.
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

ggml_cgraph* Krea2Runner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                      const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& refs,
                                      const RefImageParams& ref_params) {
    // Adapters add their own nodes to the graph, so their share is added to the node budget.
    ggml_cgraph* gf    = new_graph_custom(65536 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = make_input(context);
    std::vector<ggml_tensor*> ref_t;
    for (const auto& r : refs) ref_t.push_back(make_input(r));
    const auto ids = position_ids(ctx_t->ne[1], x_t->ne[0], x_t->ne[1], config.patch_size, ref_t,
                                  ref_params.ref_index_mode);
    // The table is a member, so the buffer behind the pointer given to set_input_data outlives
    // this method.
    pe_vec = Rope::embed_nd(ids, 1, config.rope_theta, config.axes_dim);
    // A position has one 2 × 2 rotation per pair of head values: a head width of 128 gives 64
    // pairs or 256 floats, so the size divided by 128 and by 2 is the number of positions.
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2,
                                         (int64_t)pe_vec.size() / config.axes_dim_sum / 2);
    ggml_set_input(pe);
    set_input_data(pe, pe_vec.data());
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = model->forward(&rctx, x_t, t_t, ctx_t, pe, ref_t, ref_params.force_ref_timestep_zero);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks the call step by step before any graph is built; a failed check gives an empty tensor.
sd::Tensor<float> Krea2Runner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("krea2", params, ok(), config.error, config.channels)) {
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // The condition stacks text_layers LLM hidden states of text_dim per
    // token; another text encoder's condition cannot be fused.
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    // With 12 layers of 2560 the condition must be 30720 wide, which the reshape in the text
    // fusion depends on.
    if (!check_text_sequence("krea2", context, config.text_dim * config.text_layers, "stacked hidden states")) {
        return {};
    }
    // An empty list is a valid result, meaning no references, so failure needs its own flag.
    bool refs_ok = false;
    const std::vector<sd::Tensor<float>>& refs = network_reference_latents("krea2", params, config.channels, &refs_ok);
    if (!refs_ok) {
        return {};
    }
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(x, *params.timesteps, context, refs, params.ref_image_params); }, n_threads);
    // Gives the result as many dimensions as the latent that came in.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Krea2
