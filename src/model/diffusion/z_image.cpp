/*
 * Turns image latents, a timestep and text hidden states into a flow prediction with a transformer
 * built as a ggml graph. The network's shape is worked out first from tensor names and widths, and
 * an inconsistent checkpoint leaves a message in the configuration's error. Each compute call
 * checks its inputs, then builds the graph: position rows, rotary matrices, patch tokens, the
 * network pass, and patches back to a latent. Text and image tokens are refined apart, joined with
 * text first, and run through the main layers. Token order and padding in position_ids must match
 * those in forward_core, since the two sides share no other index.
 */
#include "model/diffusion/z_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/graph/ggml_modulate.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/block.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"

namespace ZImage {

namespace {

// Rounds a non-negative v up to a multiple of m: 300 with m = 256 gives (555 / 256) * 256 = 512,
// and 512 stays 512. An m of zero or less turns rounding off and also avoids a division by zero.
int64_t round_up(int64_t v, int64_t m) {
    return m > 0 ? ((v + m - 1) / m) * m : v;
}

// The values travel as long long, so fmt must use %lld, with at most three placeholders; unused
// slots are passed as 0.
std::string why(const char* fmt, long long a, long long b = 0, long long c = 0) {
    return DiT::config_error("z_image", fmt, a, b, c);
}

}  // namespace

// The feed-forward width is computed from the configuration, not read from the weights, so it has
// to come out equal to the width of the stored tensors. A multiplier of zero or less keeps the
// hidden size as the base.
int64_t ZImageConfig::ffn_hidden() const {
    int64_t f = hidden_size;
    if (ffn_dim_multiplier > 0.f) {
        // The product is cut to an integer before rounding up, so a fraction below one never
        // pushes the width to the next multiple.
        f = static_cast<int64_t>(static_cast<float>(hidden_size) * ffn_dim_multiplier);
    }
    return round_up(f, multiple_of);
}

// Scans the tensors below prefix once, then derives the head layout and checks that the numbers
// agree. A value whose tensor is absent keeps its default. The result is returned even when a
// check fails, with error filled in, so callers must look at error before relying on the rest.
ZImageConfig ZImageConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                               const std::string& prefix) {
    ZImageConfig c;
    const int64_t pp = (int64_t)c.patch_size * c.patch_size;
    int64_t head_width = 0, qkv_width = 0;
    // -1 means the tensor was not seen, which keeps an absent embedder (defaults stay) apart from
    // one with a width of 0 (an error below).
    int64_t x_in = -1, out_w = -1;
    int64_t counts[3] = {0, 0, 0};
    const char* markers[3] = {"layers.", "noise_refiner.", "context_refiner."};
    bool index_overflow = false;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        const int nd = ts.n_dims;
        const int64_t e0 = ts.ne[0], e1 = ts.ne[1];
        // Matching on the end of the name plus the number of dimensions keeps a tensor of another
        // rank from supplying a width. Both embedders set hidden_size, so the one later in map
        // order wins.
        if (ends_with(name, "x_embedder.weight") && nd == 2) {
            x_in          = e0;
            c.hidden_size = e1;
        } else if (ends_with(name, "cap_embedder.1.weight") && nd == 2) {
            c.cap_feat_dim = e0;
            c.hidden_size  = e1;
        } else if (ends_with(name, "layers.0.attention.q_norm.weight") && nd == 1) {
            head_width = e0;
        } else if (ends_with(name, "layers.0.attention.qkv.weight") && nd == 2) {
            qkv_width = e1;
        } else if (ends_with(name, "final_layer.linear.weight") && nd == 2) {
            out_w = e1;
        }
        for (int m = 0; m < 3; m++) {
            // A block count is the highest index plus one, so layers.29 alone gives 30; gaps in
            // the numbering are not noticed here.
            counts[m] = std::max(counts[m], DiT::block_index(name, markers[m], DiT::kMaxBlockIndex, &index_overflow) + 1);
        }
    }
    if (x_in >= 0) c.in_channels = x_in / pp;
    if (out_w >= 0) c.out_channels = out_w / pp;
    if (counts[0] > 0) c.num_layers = counts[0];
    // Both refiner stacks are built with one shared count, so the longer one decides.
    if (counts[1] > 0 || counts[2] > 0) c.num_refiner_layers = std::max(counts[1], counts[2]);
    // The head count follows from the head width only when the width is a
    // whole number of heads; the checks below report any other file.
    if (head_width > 0 && c.hidden_size % head_width == 0) {
        c.head_dim  = head_width;
        c.num_heads = c.hidden_size / head_width;
        if (qkv_width > 0) {
            // The fused width holds the query heads plus key and value heads, so what remains
            // after the query heads is twice the key/value count. With hidden size 3840, head
            // width 128 and fused width 11520: 90 - 30 = 60, giving 30 key/value heads. An odd or
            // truncated remainder is caught by the fused width check below, which recomputes the
            // product.
            const int64_t d  = qkv_width / head_width - c.num_heads;
            c.num_kv_heads = d > 3 ? d / 2 : 1;
        }
    }
    LOG_DEBUG(
        "z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, num_kv_heads = "
        "%lld, in_channels = %lld, out_channels = %lld",
        (long long)c.num_layers, (long long)c.num_refiner_layers, (long long)c.hidden_size, (long long)c.num_heads,
        (long long)c.num_kv_heads, (long long)c.in_channels, (long long)c.out_channels);

    // The first failing check supplies the message. An index overflow comes first because the
    // block counts cannot be relied on after it.
    if (index_overflow) {
        c.error = "z_image: a block index is out of range";
    } else if (c.hidden_size <= 0 || c.cap_feat_dim <= 0) {
        c.error = why("z_image widths must be positive (hidden %lld, text %lld)", c.hidden_size, c.cap_feat_dim);
    } else if (head_width == 0 && !tensor_storage_map.empty() && c.hidden_size != 3840) {
        // A width other than the published one without a head width to
        // divide it would leave the published 30 heads of 128 in place.
        c.error = why("no head width for hidden size %lld", c.hidden_size);
    } else if (head_width != 0 && (head_width < 0 || c.hidden_size % head_width != 0)) {
        c.error = why("the q_norm width %lld does not divide the hidden size %lld into a whole number of heads",
                      head_width, c.hidden_size);
    } else if (c.head_dim != c.axes_dim_sum) {
        // The rotary matrices are built for axes_dim_sum values and applied to each head, so the
        // two widths must be equal.
        c.error = why("head width %lld differs from the rotary width %lld", c.head_dim, c.axes_dim_sum);
    } else if (c.num_heads <= 0 || c.num_kv_heads <= 0 || c.num_heads % c.num_kv_heads != 0) {
        // The positive tests must stay ahead of the modulo, which would otherwise divide by zero.
        c.error = why("%lld query heads cannot share %lld key/value heads", c.num_heads, c.num_kv_heads);
    } else if (qkv_width > 0 && qkv_width != c.head_dim * (c.num_heads + 2 * c.num_kv_heads)) {
        c.error = why("fused q/k/v width %lld is not %lld heads of %lld", qkv_width,
                      c.num_heads + 2 * c.num_kv_heads, c.head_dim);
    } else if ((x_in >= 0 && (x_in <= 0 || x_in % pp != 0)) || (out_w >= 0 && (out_w <= 0 || out_w % pp != 0))) {
        // A token holds patch_size squared values per channel, so both widths must be multiples of
        // pp. With a patch size of 2, a width of 64 means 16 channels, while 66 is rejected rather
        // than cut down to 16.
        c.error = why("patch embedder widths %lld/%lld are not whole patches of %lld values", x_in, out_w, pp);
    }
    return c;
}

// ---------------------------------------------------------------- blocks

JointAttention::JointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, int64_t num_kv_heads, bool qk_norm,
                               const BlockLayout& layout)
    : head_dim(head_dim), num_heads(num_heads), num_kv_heads(num_kv_heads), qk_norm(qk_norm), layout(layout) {
    // Child names come from the layout, so the same class can load checkpoints that name these
    // tensors differently; forward looks the children up by the same names.
    const bool ws       = layout.weight_scale;
    blocks[layout.qkv]  = std::make_shared<Linear>(dim, head_dim * (num_heads + 2 * num_kv_heads), false, false,
                                                   false, 1.f, ws);
    blocks[layout.out]  = std::make_shared<Linear>(head_dim * num_heads, dim, false, false, false, 1.f, ws);
    if (qk_norm) {
        // The norms are one head wide, not dim wide: they run on each head separately after the
        // split.
        blocks[layout.q_norm] = std::make_shared<RMSNorm>(head_dim, layout.qk_eps);
        blocks[layout.k_norm] = std::make_shared<RMSNorm>(head_dim, layout.qk_eps);
    }
}

// Self-attention over x [dim, T, N]: one projection yields queries, keys and values, which are
// split by head, normalised, rotated by pe and attended. The result has the shape of x.
ggml_tensor* JointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    Linear* qkv     = child<Linear>(layout.qkv);
    Linear* out     = child<Linear>(layout.out);
    if (ggml_ext_backend_is(ctx->backend, "ROCm")) {
        // Large activations overflow the half-precision accumulators there.
        out->scale          = 1.f / 16.f;
        out->force_prec_f32 = true;
        qkv->force_prec_f32 = true;
    }
    const int64_t T = x->ne[1], N = x->ne[2];
    ggml_tensor* y  = qkv->forward(ctx, x);
    // The second dimension now counts heads, so y->nb[1] is the byte step from one head to the
    // next, and the views below select ranges of heads with it.
    y               = ggml_reshape_4d(g, y, head_dim, num_heads + 2 * num_kv_heads, T, N);
    // Query heads, then key heads, then value heads; views, not copies.
    ggml_tensor* q = ggml_view_4d(g, y, head_dim, num_heads, T, N, y->nb[1], y->nb[2], y->nb[3], 0);
    ggml_tensor* k = ggml_view_4d(g, y, head_dim, num_kv_heads, T, N, y->nb[1], y->nb[2], y->nb[3],
                                  (size_t)num_heads * y->nb[1]);
    // With 30 query and 30 key/value heads, keys start at head 30 and values at head 60. The views
    // keep the strides of y, so they are not contiguous in memory.
    ggml_tensor* v = ggml_view_4d(g, y, head_dim, num_kv_heads, T, N, y->nb[1], y->nb[2], y->nb[3],
                                  (size_t)(num_heads + num_kv_heads) * y->nb[1]);
    // Normalising happens before the rotation and leaves the values alone; it bounds the size of
    // the query-key products.
    if (qk_norm) {
        q = child<RMSNorm>(layout.q_norm)->forward(ctx, q);
        k = child<RMSNorm>(layout.k_norm)->forward(ctx, k);
    }
    // Position enters through queries and keys alone. The values go on unrotated, still shaped
    // [head_dim, K, T, N].
    q = Rope::apply_rope(g, q, pe, layout.interleaved_rope);  // [a, T, H·N]
    k = Rope::apply_rope(g, k, pe, layout.interleaved_rope);  // [a, T, K·N]
    // Half-precision keys and values of the flash path overflow at this
    // model's activation sizes unless they are scaled down first. A fused
    // projection with BF16 weights runs on the BF16 dot where the CPU has it;
    // the attention between its queries and keys may as well.
    ggml_tensor* o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, mask, true,
                                            ctx->flash_attn_enabled, 1.f / 128.f,
                                            bf16_projections({layout.qkv}));
    return out->forward(ctx, o);
}

// The output product grows past half precision on some back ends: its input
// is scaled down and the result back up, and where it accumulates in half
// precision it is done in F32.
FeedForward::FeedForward(int64_t dim, int64_t hidden, bool weight_scale)
    : SwiGLUFeedForward(dim, hidden, {"w1", "w3", "w2"}, {1.f / 128.f, weight_scale, true}) {}

// Builds two residual branches, attention and feed-forward, each with a norm on its input and
// another on its output. Without modulation no projection is created, and forward then insists on
// a null adaln_input.
JointTransformerBlock::JointTransformerBlock(int /*layer_id*/, int64_t dim, int64_t head_dim, int64_t num_heads,
                                             int64_t num_kv_heads, int64_t ffn_hidden, int64_t adaln_dim,
                                             float norm_eps, bool qk_norm, bool modulation,
                                             const BlockLayout& layout)
    : modulation(modulation), modulation_name(layout.modulation) {
    blocks["attention"] = std::make_shared<JointAttention>(dim, head_dim, num_heads, num_kv_heads, qk_norm, layout);
    blocks["feed_forward"] = std::make_shared<FeedForward>(dim, ffn_hidden, layout.weight_scale);
    for (const char* n : {"attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"}) {
        blocks[n] = std::make_shared<RMSNorm>(dim, norm_eps);
    }
    if (modulation) {
        // Four vectors of width dim come out: a scale and a gate for each of the two branches.
        // There are no shifts.
        blocks[modulation_name] = std::make_shared<Linear>(adaln_dim, 4 * dim, true, false, false, 1.f,
                                                           layout.weight_scale);
    }
}

// Adds the attention branch to x, then the feed-forward branch computed from the updated x.
// Whether adaln_input must be given or must be null follows from how the block was constructed,
// and a mismatch aborts.
ggml_tensor* JointTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                            ggml_tensor* mask, ggml_tensor* adaln_input) {
    ggml_context* g      = ctx->ggml_ctx;
    auto norm            = [&](const char* n, ggml_tensor* t) { return child<RMSNorm>(n)->forward(ctx, t); };
    JointAttention* attn = child<JointAttention>("attention");
    FeedForward* ff      = child<FeedForward>("feed_forward");
    if (!modulation) {
        GGML_ASSERT(adaln_input == nullptr);
        x = ggml_add(g, x, norm("attention_norm2", attn->forward(ctx, norm("attention_norm1", x), pe, mask)));
        return ggml_add(g, x, norm("ffn_norm2", ff->forward(ctx, norm("ffn_norm1", x))));
    }
    GGML_ASSERT(adaln_input != nullptr);
    const int64_t D = x->ne[0], N = x->ne[2];
    // The conditioning goes into the projection as it is, without an activation; FinalLayer, by
    // contrast, applies SiLU first.
    ggml_tensor* m  = child<Linear>(modulation_name)->forward(ctx, adaln_input);  // [4D, N]
    auto chunks     = ggml_ext_chunk(g, m, 4, 0);
    // The singleton middle dimension lets one vector per batch item broadcast over its tokens.
    auto column     = [&](ggml_tensor* t) { return ggml_reshape_3d(g, t, D, 1, N); };
    // The chunk order (attention scale, attention gate, feed-forward scale, feed-forward gate) is
    // part of the trained weights; swapping two would still run but give wrong output.
    ggml_tensor* scale_msa = column(chunks[0]);
    // tanh keeps the gate between -1 and 1; a gate of 0 makes the branch add nothing, so x passes
    // unchanged.
    ggml_tensor* gate_msa  = ggml_tanh(g, column(chunks[1]));
    ggml_tensor* scale_mlp = column(chunks[2]);
    ggml_tensor* gate_mlp  = ggml_tanh(g, column(chunks[3]));

    ggml_tensor* h = norm("attention_norm1", x);
    h              = ggml_ext_scale_shift(g, h, scale_msa, nullptr);
    ggml_tensor* r = attn->forward(ctx, h, pe, mask);
    // The gate is applied after the output norm. Applied before it, much of its effect would be
    // lost, because RMSNorm rescales its input.
    x              = ggml_add(g, x, ggml_mul(g, norm("attention_norm2", r), gate_msa));
    h              = norm("ffn_norm1", x);
    h              = ggml_ext_scale_shift(g, h, scale_mlp, nullptr);
    ggml_tensor* f = ff->forward(ctx, h);
    return ggml_add(g, x, ggml_mul(g, norm("ffn_norm2", f), gate_mlp));
}

FinalLayer::FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels, int64_t adaln_dim,
                       const char* modulation_name, bool weight_scale)
    : modulation_name(modulation_name) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    // Each token is projected to one whole output patch: patch_size squared values for each output
    // channel.
    blocks["linear"] = std::make_shared<Linear>(dim, patch_size * patch_size * out_channels, true, true, false, 1.f,
                                                weight_scale);
    blocks[this->modulation_name] = std::make_shared<Linear>(adaln_dim, dim, true, false, false, 1.f, weight_scale);
}

// Scales the normalised tokens by a vector derived from the conditioning c, then projects them to
// patch values.
ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* s  = child<Linear>(modulation_name)->forward(ctx, ggml_silu(g, c));
    s               = ggml_reshape_3d(g, s, s->ne[0], 1, s->ne[1]);
    ggml_tensor* y  = child<LayerNorm>("norm_final")->forward(ctx, x);
    // Computes y * (1 + s), so a predicted scale of 0 leaves the normalised tokens as they are.
    y               = ggml_add(g, y, ggml_mul(g, y, s));
    return child<Linear>("linear")->forward(ctx, y);
}

// ---------------------------------------------------------------- network

ZImageModel::ZImageModel(const ZImageConfig& cfg) : config(cfg) {
    // Reads the stored member rather than the constructor argument, so the blocks match the config
    // that forward_core later loops over.
    const ZImageConfig& c = config;
    const int64_t D = c.hidden_size, p = c.patch_size;
    blocks["x_embedder"]     = std::make_shared<Linear>(p * p * c.in_channels, D, true);
    blocks["t_embedder"]     = std::make_shared<TimestepEmbedder>(c.t_hidden(), 256, 256);
    blocks["cap_embedder.0"] = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps);
    blocks["cap_embedder.1"] = std::make_shared<Linear>(c.cap_feat_dim, D, true);
    auto block = [&](int i, bool modulation) {
        return std::make_shared<JointTransformerBlock>(i, D, c.head_dim, c.num_heads, c.num_kv_heads, c.ffn_hidden(),
                                                       c.adaln_dim(), c.norm_eps, c.qk_norm, modulation);
    };
    for (int i = 0; i < c.num_refiner_layers; i++) {
        blocks["noise_refiner." + std::to_string(i)] = block(i, true);
    }
    for (int i = 0; i < c.num_refiner_layers; i++) {
        // Text refiners are built without modulation, so refined text does not depend on the
        // timestep; the image refiners and main layers do take it.
        blocks["context_refiner." + std::to_string(i)] = block(i, false);
    }
    for (int i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = block(i, true);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(D, p, c.out_channels, c.adaln_dim());
}

void ZImageModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // Both pad tokens are one hidden-size vector, matching embedded tokens, because pad_tokens
    // appends them after the embedders have run.
    params["cap_pad_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
}

namespace {

// Appends copies of a learned pad token until the token count is a whole
// multiple.
ggml_tensor* pad_tokens(ggml_context* g, ggml_tensor* x, ggml_tensor* token) {
    const int64_t n     = x->ne[1];
    // The outer modulo turns a full multiple into 0 instead of a whole extra group. If the
    // multiple were 32, 77 tokens would get (32 - 13) % 32 = 19 pads, and 96 would get none.
    const int64_t extra = (kTokenMultiple - n % kTokenMultiple) % kTokenMultiple;
    if (extra == 0) {
        return x;
    }
    ggml_tensor* t    = ggml_reshape_4d(g, token, token->ne[0], 1, 1, 1);
    // The new tensor only tells ggml_repeat the target shape; its contents are not read.
    ggml_tensor* pads = ggml_repeat(g, t, ggml_new_tensor_4d(g, GGML_TYPE_F32, x->ne[0], extra, x->ne[2], 1));
    return ggml_concat(g, x, pads, 1);
}

// Selects count consecutive token positions along the last dimension of pe as a view. The caller
// must keep from + count within pe->ne[3].
ggml_tensor* positions(ggml_context* g, ggml_tensor* pe, int64_t from, int64_t count) {
    return ggml_view_4d(g, pe, pe->ne[0], pe->ne[1], pe->ne[2], count, pe->nb[1], pe->nb[2], pe->nb[3],
                        (size_t)from * pe->nb[3]);
}

}  // namespace

// Takes patch tokens x and text states, and returns one output patch for each token of x, in the
// same order. Text and pad tokens take part in the layers but are cut from the result. pe must
// cover the padded text followed by the padded image tokens.
ggml_tensor* ZImageModel::forward_core(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                       ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    // The image token count before padding, needed at the end to cut the pads off again.
    const int64_t M = x->ne[1];
    ggml_tensor* img   = child<Linear>("x_embedder")->forward(ctx, x);
    ggml_tensor* t_emb = child<TimestepEmbedder>("t_embedder")->forward(ctx, timesteps);
    ggml_tensor* txt   = child<RMSNorm>("cap_embedder.0")->forward(ctx, context);
    txt                = child<Linear>("cap_embedder.1")->forward(ctx, txt);
    sd::ggml_graph_cut::mark_graph_cut(txt, "z_image.prelude", "txt");
    sd::ggml_graph_cut::mark_graph_cut(img, "z_image.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(t_emb, "z_image.prelude", "t_emb");

    txt = pad_tokens(g, txt, params["cap_pad_token"]);
    img = pad_tokens(g, img, params["x_pad_token"]);
    const int64_t S = txt->ne[1];
    // Padding is computed here and again in position_ids. If the two ever disagree, this stops the
    // run before tokens are paired with the wrong positions.
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    ggml_tensor* txt_pe = positions(g, pe, 0, S);
    ggml_tensor* img_pe = positions(g, pe, S, img->ne[1]);

    for (int i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = "context_refiner." + std::to_string(i);
        // No mask is passed, so the learned pad tokens are attended to like real ones. The null
        // conditioning matches the unmodulated construction of these blocks.
        txt = child<JointTransformerBlock>(n)->forward(ctx, txt, txt_pe, nullptr, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(txt, "z_image." + n, "txt");
    }
    for (int i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img = child<JointTransformerBlock>(n)->forward(ctx, img, img_pe, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(img, "z_image." + n, "img");
    }
    // Text goes first, the order in which pe was split above, so the main layers can use the whole
    // of pe unsliced.
    ggml_tensor* h = ggml_concat(g, txt, img, 1);
    sd::ggml_graph_cut::mark_graph_cut(h, "z_image.prelude", "txt_img");
    for (int i = 0; i < config.num_layers; i++) {
        const std::string n = "layers." + std::to_string(i);
        h = child<JointTransformerBlock>(n)->forward(ctx, h, pe, nullptr, t_emb);
        sd::ggml_graph_cut::mark_graph_cut(h, "z_image." + n, "txt_img");
    }
    h = child<FinalLayer>("final_layer")->forward(ctx, h, t_emb);
    // Skips the S padded text tokens and keeps the first M image tokens, which drops the trailing
    // pads. The copy makes the slice contiguous for later reshapes.
    return ggml_cont(g, ggml_view_3d(g, h, h->ne[0], M, h->ne[2], h->nb[1], h->nb[2], (size_t)S * h->nb[1]));
}

// ---------------------------------------------------------------- runner

std::vector<std::vector<float>> position_ids(int64_t context_len, int64_t W, int64_t H, int p,
                                             const std::vector<ggml_tensor*>& refs, Rope::RefIndexMode mode) {
    // Returns one row of three coordinates per token: padded text, main image, references, then
    // image padding. S is the text length after the same rounding that pad_tokens does.
    const int64_t S = context_len + (kTokenMultiple - context_len % kTokenMultiple) % kTokenMultiple;
    std::vector<std::vector<float>> ids;
    for (int64_t j = 0; j < S; j++) {
        // Text counts 1 to S on the first axis, its pads included, and stays at 0 on the other
        // two. The main image then takes S + 1 and the references start from S + 2.
        ids.push_back({(float)(j + 1), 0.f, 0.f});
    }
    auto img = Rope::gen_flux_img_ids((int)H, (int)W, p, 1, 3, (int)(S + 1), 0, 0, false);
    ids.insert(ids.end(), img.begin(), img.end());
    int64_t stream = (int64_t)img.size();
    // Reference tokens follow the main image in the image stream, on index
    // planes after the main image's, placed per mode like every other
    // family's references.
    if (!refs.empty()) {
        auto rows = Rope::gen_refs_ids(p, 1, 3, (int)(S + 2), refs, mode);
        ids.insert(ids.end(), rows.begin(), rows.end());
        stream += (int64_t)rows.size();
    }
    // Main and reference tokens are padded as one stream because the network receives them already
    // joined; padding each separately would give a different row count.
    const int64_t pad = (kTokenMultiple - stream % kTokenMultiple) % kTokenMultiple;
    for (int64_t i = 0; i < pad; i++) {
        // Image pads sit at the origin, where the rotation is the identity. Text starts at 1, so
        // no text token shares that position.
        ids.push_back({0.f, 0.f, 0.f});
    }
    return ids;
}

ZImageRunner::ZImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                           const std::string& prefix, SDVersion /*version*/,
                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // Detection has to come first, since the network is built from config. config.error is kept so
    // that compute can report why there is nothing to run.
    config = ZImageConfig::detect_from_weights(tensor_storage_map, prefix);
    network = build_detected_network<ZImageModel>(config, params_ctx, tensor_storage_map, prefix);
}

void ZImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (network) {
        network->get_param_tensors(tensors, p);
    }
}

// Builds the graph for one call: position data, patch tokens of the main latent and references,
// the network, then the main image's latent of size W by H.
ggml_cgraph* ZImageRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                       const sd::Tensor<float>& context,
                                       const std::vector<sd::Tensor<float>>& ref_latents,
                                       Rope::RefIndexMode ref_index_mode) {
    // An active weight adapter adds nodes of its own, so the node budget grows by what it asks
    // for.
    ggml_cgraph* gf = new_graph_custom(20480 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = make_input(context);
    std::vector<ggml_tensor*> refs;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input(r));
    }
    ggml_context* g = compute_ctx;
    const int p     = config.patch_size;
    const int64_t W = x_t->ne[0], H = x_t->ne[1];

    const auto ids = position_ids(ctx_t->ne[1], W, H, p, refs, ref_index_mode);
    std::vector<std::vector<int>> wrap;
    // Token counts per column and row, rounded up like the patch padding: H = 65 with a patch size
    // of 2 gives 33 rows.
    const int64_t h_len = (H + p - 1) / p, w_len = (W + p - 1) / p;
    if (circular_x_enabled || circular_y_enabled) {
        const int64_t S = ctx_t->ne[1] + (kTokenMultiple - ctx_t->ne[1] % kTokenMultiple) % kTokenMultiple;
        // One wrap length per axis and token, with 0 as the starting value. The loop below fills
        // in the main image's tokens alone; text, references and pads keep 0.
        wrap.assign(3, std::vector<int>(ids.size(), 0));
        for (int64_t i = S; i < S + h_len * w_len; i++) {
            if (circular_y_enabled) wrap[1][(size_t)i] = (int)h_len;
            if (circular_x_enabled) wrap[2][(size_t)i] = (int)w_len;
        }
    }
    const float th = (float)config.rope_theta;
    // The matrices are kept in pe_vec rather than a local, so the pointer handed to set_input_data
    // stays valid after this function returns.
    pe_vec         = Rope::embed_nd(ids, 1, {th, th, th}, config.axes_dim, wrap, Rope::EmbedNDLayout::ROTATION_MATRIX);
    const int64_t half = config.axes_dim_sum / 2;
    // Each position holds half rotations of 2 by 2, that is 4 * half floats, so the division
    // recovers the number of positions. For a head width of 128, half is 64 and a position takes
    // 256 floats.
    ggml_tensor* pe    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_vec.size() / half / 4);
    ggml_set_input(pe);
    set_input_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context();
    ggml_tensor* img       = DiT::pad_and_patchify(&rctx, x_t, p, p, false);
    // Recorded before the references are joined on, because the output is cut back to these
    // tokens.
    const int64_t n        = img->ne[1];
    for (ggml_tensor* r : refs) {
        // References are appended in the order of refs, which is also the order position_ids was
        // given them.
        img = ggml_concat(g, img, DiT::pad_and_patchify(&rctx, r, p, p, false), 1);
    }
    ggml_tensor* out = network->forward_core(&rctx, img, t_t, ctx_t, pe);
    if (out->ne[1] > n) {
        out = ggml_cont(g, ggml_view_3d(g, out, out->ne[0], n, out->ne[2], out->nb[1], out->nb[2], 0));
    }
    // Passing the original H and W removes the rows and columns added when the size was not a
    // whole number of patches.
    out = DiT::unpatchify_and_crop(g, out, H, W, p, p, false);
    // The network predicts the flow towards the data; the sampler steps
    // along the opposite direction.
    out = ggml_ext_scale(g, out, -1.f);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks the inputs before any graph is built and returns an empty tensor when one of them fails,
// so callers must test for an empty result.
sd::Tensor<float> ZImageRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("z_image", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // The text condition comes from the LLM conditioner; a missing one or
    // one of another width (another text encoder) cannot be embedded.
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    if (!check_text_sequence("z_image", context, config.cap_feat_dim, "hidden states")) {
        return {};
    }
    // An empty reference list is valid input, so failure is reported through this flag and not
    // through the list being empty.
    bool refs_ok = false;
    const std::vector<sd::Tensor<float>>& refs = network_reference_latents("z_image", params, config.in_channels, &refs_ok);
    if (!refs_ok) {
        return {};
    }
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(x, *params.timesteps, context, refs, params.ref_image_params.ref_index_mode); },
        n_threads);
    // ggml does not keep trailing dimensions of size one, so the result is brought back to the
    // rank of x.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace ZImage
