/*
 * Builds and runs a ggml compute graph for an image diffusion transformer with separate image and
 * text token streams. Detection first derives the network's shape from checkpoint tensor names,
 * and the network is created from that result unless it carries an error. A compute call checks
 * its inputs, then builds a graph: position ids become a rotary table, the latent and its
 * references become patch tokens, and the blocks update both streams through joint attention
 * before the latent's own tokens are turned back into an image. The position code and the network
 * share one token order, text, then latent, then references, and a change to it must be made in
 * both.
 */
#include "model/diffusion/qwen_image/qwen_image.h"

#include <algorithm>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/block.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/qwen_image/qwen_image_sizes_testing.h"

namespace {

// The override and its flag work as a pair that qwen_image_sizes() reads. No lock guards them, so
// they must not change while a configuration is being detected.
Qwen::QwenImageSizes sizes_override;
bool sizes_overridden = false;

}  // namespace

namespace qwen_image_sizes_testing {

void set_sizes(const Qwen::QwenImageSizes& sizes) {
    sizes_override   = sizes;
    sizes_overridden = true;
}

void reset() {
    sizes_override   = Qwen::QwenImageSizes{};
    sizes_overridden = false;
}

}  // namespace qwen_image_sizes_testing

namespace Qwen {

// Returns a reference rather than a copy. While an override is active, the reference points at the
// mutable override, so a later set_sizes or reset changes what its holder sees. Configurations
// already detected keep their own copied numbers.
const QwenImageSizes& qwen_image_sizes() {
    static const QwenImageSizes published;
    return sizes_overridden ? sizes_override : published;
}

// Widths and head counts come from qwen_image_sizes(), not from tensor shapes; just the depth and
// the zero-timestep mode are read from the names. Failure is reported through c.error while the
// other fields may be half filled, so a caller must test error before building anything.
QwenImageConfig QwenImageConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                     const std::string& prefix, SDVersion version) {
    QwenImageConfig c;
    const QwenImageSizes& s = qwen_image_sizes();
    c.in_channels           = s.in_channels;
    c.out_channels          = s.out_channels;
    c.attention_head_dim    = s.attention_head_dim;
    c.num_attention_heads   = s.num_attention_heads;
    c.joint_attention_dim   = s.joint_attention_dim;
    c.num_layers            = 0;
    c.zero_cond_t           = false;
    c.use_additional_t_cond = version == VERSION_QWEN_IMAGE_LAYERED;
    int64_t block_tensors   = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (!starts_with(name, prefix)) {
            continue;
        }
        // This test comes before the block filter because the marker need not sit inside a block.
        // Its presence under the prefix is enough; the tensor's contents are not looked at.
        if (name.find("__index_timestep_zero__") != std::string::npos) {
            c.zero_cond_t = true;
        }
        const size_t at = name.find("transformer_blocks.");
        if (at == std::string::npos) {
            continue;
        }
        block_tensors++;
        const std::string rest = name.substr(at + std::string("transformer_blocks.").size());
        int n = 0;
        if (!parse_block_number(rest, n)) {
            c.error = "qwen_image: tensor '" + name + "' has no valid block number";
            return c;
        }
        // Depth is the highest block number plus one, so the map may list blocks in any order:
        // numbers 0, 10 and 2 give 11 layers. A gap in the numbering still counts as a layer.
        c.num_layers = std::max(c.num_layers, n + 1);
    }
    // Every block owns tensors of its own, so a block number beyond the
    // count of block tensors cannot come from a real checkpoint; taking it
    // would build that many empty blocks.
    if (c.num_layers > block_tensors) {
        c.error = "qwen_image: block number " + std::to_string(c.num_layers - 1) + " exceeds the " +
                  std::to_string(block_tensors) + " block tensors of the file";
    }
    return c;
}

// ---------------------------------------------------------------- attention

QwenImageAttention::QwenImageAttention(int64_t query_dim, int64_t dim_head, int64_t heads, int64_t out_dim,
                                       int64_t out_context_dim, bool bias, bool out_bias, float eps)
    : dim_head(dim_head) {
    // An out_dim below 1 means "not given". The transformer block passes 0 for both output widths,
    // so inner becomes dim_head * heads, for example 128 * 24 = 3072, and both streams are
    // projected back to query_dim.
    const int64_t inner = out_dim >= 1 ? out_dim : dim_head * heads;
    for (const char* n : {"to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj"}) {
        // The text projections also take query_dim as input, so text tokens must already have the
        // image width when they arrive. The txt_in layer of the model sees to that.
        blocks[n] = std::make_shared<Linear>(query_dim, inner, bias);
    }
    for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        // The norm width is one head, not the full inner width, which is why forward splits the
        // heads before it normalizes queries and keys.
        blocks[n] = std::make_shared<RMSNorm>(dim_head, eps);
    }
    // The output projections see sums over many heads; scaling the input
    // down and the product back up keeps half-precision backends in range.
    const float prescale  = 1.f / 32.f;
    blocks["to_out.0"]    = std::make_shared<Linear>(inner, out_dim >= 1 ? out_dim : query_dim, out_bias, false,
                                                     false, prescale);
    blocks["to_add_out"]  = std::make_shared<Linear>(inner, out_context_dim >= 1 ? out_context_dim : query_dim,
                                                     out_bias, false, false, prescale);
}

// Each stream is projected with its own weights, then the two are joined along the token axis so
// that one attention call mixes them. The result is cut apart at n_txt. Text comes first in the
// joined sequence, matching the rotary table, yet the returned pair has the image first.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    Linear* to_out  = child<Linear>("to_out.0");
    if (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm")) {
        // The flag is set on the layer itself, so it stays on for later graphs built from the same
        // network.
        to_out->force_prec_f32 = true;
    }
    auto heads_of = [&](const char* proj, const char* norm, ggml_tensor* x) {
        ggml_tensor* y = child<Linear>(proj)->forward(ctx, x);
        // Turns [inner, tokens, N] into [dim_head, heads, tokens, N]. Tokens therefore sit on axis
        // 2, the axis on which the two streams are concatenated below.
        y = ggml_reshape_4d(g, y, dim_head, y->ne[0] / dim_head, y->ne[1], y->ne[2]);
        if (norm != nullptr) {
            y = child<RMSNorm>(norm)->forward(ctx, y);
        }
        return y;
    };
    ggml_tensor* iq = heads_of("to_q", "norm_q", img);
    ggml_tensor* ik = heads_of("to_k", "norm_k", img);
    ggml_tensor* iv = heads_of("to_v", nullptr, img);
    ggml_tensor* tq = heads_of("add_q_proj", "norm_added_q", txt);
    ggml_tensor* tk = heads_of("add_k_proj", "norm_added_k", txt);
    ggml_tensor* tv = heads_of("add_v_proj", nullptr, txt);
    const int64_t n_txt = txt->ne[1];
    ggml_tensor* q = ggml_concat(g, tq, iq, 2);
    ggml_tensor* k = ggml_concat(g, tk, ik, 2);
    ggml_tensor* v = ggml_concat(g, tv, iv, 2);
    // Both streams' query and key projections with BF16 weights run on the
    // BF16 dot where the CPU has it; the attention between them may as well.
    const bool bf16 = bf16_projections({"to_q", "to_k", "add_q_proj", "add_k_proj"});
    // K and V are pre-scaled by 1/128 on the flash path to stay in F16 range.
    ggml_tensor* attn =
        Flux::joint_attention(ctx, q, k, v, pe, mask, 1.f / 128.f, bf16);  // [inner, n_txt + n_img, N]
    ggml_tensor* txt_out = ggml_view_3d(g, attn, attn->ne[0], n_txt, attn->ne[2], attn->nb[1], attn->nb[2], 0);
    // The image part starts n_txt rows into the joined result, hence the byte offset n_txt *
    // nb[1]. Both views keep the strides of the full tensor, which leaves gaps between samples
    // when there are several, so ggml_cont packs them before the projections.
    ggml_tensor* img_out = ggml_view_3d(g, attn, attn->ne[0], attn->ne[1] - n_txt, attn->ne[2], attn->nb[1],
                                        attn->nb[2], (size_t)n_txt * attn->nb[1]);
    img_out = to_out->forward(ctx, ggml_cont(g, img_out));
    txt_out = child<Linear>("to_add_out")->forward(ctx, ggml_cont(g, txt_out));
    return {img_out, txt_out};
}

// ---------------------------------------------------------------- block

QwenImageTransformerBlock::QwenImageTransformerBlock(int64_t dim, int64_t num_attention_heads,
                                                     int64_t attention_head_dim, float eps, bool zero_cond_t)
    : zero_cond_t(zero_cond_t) {
    // Both streams get the same set of layers under different prefixes. The keys are the strings
    // that forward passes to child, so a rename has to be made in both places.
    for (const char* s : {"img", "txt"}) {
        const std::string p = s;
        // Six vectors of width dim come out of one projection: shift, scale and gate for
        // attention, then the same three for the feed-forward step.
        blocks[p + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[p + "_norm1"] = std::make_shared<LayerNorm>(dim, eps, false);
        blocks[p + "_norm2"] = std::make_shared<LayerNorm>(dim, eps, false);
        blocks[p + "_mlp"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::GELU_ACT, true);
    }
    blocks["attn"] = std::make_shared<QwenImageAttention>(dim, attention_head_dim, num_attention_heads, 0, 0, true,
                                                          true, eps);
}

// Each stream goes through two residual steps, attention and then feed-forward, where the input is
// normalized, scaled and shifted, and the output is gated before it is added back. A non-null
// modulate_index requires t_emb to hold two columns, the real timestep first and timestep 0
// second.
std::pair<ggml_tensor*, ggml_tensor*> QwenImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                         ggml_tensor* txt, ggml_tensor* t_emb,
                                                                         ggml_tensor* pe,
                                                                         ggml_tensor* modulate_index) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t dim = img->ne[0];
    ggml_tensor* p    = child<Linear>("img_mod.1")->forward(ctx, ggml_silu(g, t_emb));
    std::vector<ggml_tensor*> m(6);
    if (modulate_index != nullptr) {
        // Pieces 0..5 come from the real timestep, 6..11 from timestep 0;
        // each token picks its set by its index (0 or 1).
        ggml_tensor* flat  = ggml_reshape_1d(g, ggml_ext_cont(g, p), ggml_nelements(p));
        auto pieces        = ggml_ext_chunk(g, flat, 12, 0);
        const int64_t n_img = modulate_index->ne[0];
        // Repeats each token's index over the whole width, giving a [dim, n_img] mask that can be
        // multiplied element by element.
        ggml_tensor* u = ggml_repeat(g, ggml_reshape_2d(g, modulate_index, 1, n_img),
                                     ggml_new_tensor_2d(g, GGML_TYPE_F32, dim, n_img));
        for (int k = 0; k < 6; k++) {
            ggml_tensor* a    = ggml_reshape_2d(g, pieces[(size_t)k], dim, 1);
            ggml_tensor* b    = ggml_reshape_2d(g, pieces[(size_t)k + 6], dim, 1);
            ggml_tensor* diff = ggml_sub(g, b, a);
            // Computes a + u * (b - a), a selection without branching: u = 0 leaves a, the
            // real-timestep vector, and u = 1 gives b, the timestep-0 vector.
            m[(size_t)k]      = ggml_add(g, ggml_mul(g, u, diff), a);  // [dim, n_img]
        }
    } else {
        auto pieces = ggml_ext_chunk(g, p, 6, 0);
        for (int k = 0; k < 6; k++) {
            m[(size_t)k] = ggml_reshape_3d(g, pieces[(size_t)k], dim, 1, p->ne[1]);  // broadcast over tokens
        }
    }
    ggml_tensor* temb_txt = t_emb;
    if (zero_cond_t) {
        // Text tokens always follow the real timestep, so the second half of the columns is
        // dropped: of two columns, just column 0 remains.
        temb_txt = ggml_ext_slice(g, t_emb, 1, 0, t_emb->ne[1] / 2, true);
    }
    ggml_tensor* tp = child<Linear>("txt_mod.1")->forward(ctx, ggml_silu(g, temb_txt));
    auto t          = ggml_ext_chunk(g, tp, 6, 0);
    // Inserts a token axis, [dim, N] to [dim, 1, N], so that one gate vector per sample broadcasts
    // over all text tokens.
    auto gate       = [&](ggml_tensor* v) { return ggml_reshape_3d(g, v, dim, 1, v->ne[1]); };

    auto* attn      = child<QwenImageAttention>("attn");
    ggml_tensor* a  = child<LayerNorm>("img_norm1")->forward(ctx, img);
    // Equals a * (1 + m[1]) + m[0]. The same expression serves both shapes of m, one vector per
    // token as [dim, n_img] or one per sample as [dim, 1, N].
    ggml_tensor* ai = ggml_add(g, ggml_add(g, a, ggml_mul(g, a, m[1])), m[0]);
    ggml_tensor* at = Flux::modulate(g, child<LayerNorm>("txt_norm1")->forward(ctx, txt), t[0], t[1]);
    // No mask is passed, so the block limits neither stream's view of the other. Both outputs are
    // computed from the streams as they were on entry, before either residual is added.
    auto out        = attn->forward(ctx, ai, at, pe, nullptr);
    img             = ggml_add(g, img, ggml_mul(g, out.first, m[2]));
    txt             = ggml_add(g, txt, ggml_mul(g, out.second, gate(t[2])));

    // This norm has to read img after the attention residual was added; the feed-forward step
    // works on the updated stream.
    ggml_tensor* b  = child<LayerNorm>("img_norm2")->forward(ctx, img);
    ggml_tensor* bi = ggml_add(g, ggml_add(g, b, ggml_mul(g, b, m[4])), m[3]);
    ggml_tensor* bt = Flux::modulate(g, child<LayerNorm>("txt_norm2")->forward(ctx, txt), t[3], t[4]);
    img = ggml_add(g, img, ggml_mul(g, child<FeedForward>("img_mlp")->forward(ctx, bi), m[5]));
    txt = ggml_add(g, txt, ggml_mul(g, child<FeedForward>("txt_mlp")->forward(ctx, bt), gate(t[5])));
    return {img, txt};
}

// Holds the two layers of the final modulation. QwenImageModel::forward_orig fetches them as
// children and applies them itself, splitting the 2 * dim output into two vectors.
AdaLayerNormContinuous::AdaLayerNormContinuous(int64_t dim, float eps) {
    blocks["norm"]   = std::make_shared<LayerNorm>(dim, eps, false);
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

// ---------------------------------------------------------------- network

QwenImageModel::QwenImageModel(QwenImageConfig config, std::shared_ptr<QwenTimestepProjEmbeddings> time_text_embed)
    : config(std::move(config)) {
    // The constructor parameter has the same name as the member and has been moved from, so
    // everything below must read through this->config.
    const QwenImageConfig& c = this->config;
    const int64_t inner      = c.inner_dim();
    // A caller may supply an embedder of its own; null, which the runner passes, creates one sized
    // for this configuration.
    if (!time_text_embed) {
        time_text_embed = std::make_shared<QwenTimestepProjEmbeddings>(inner, c.use_additional_t_cond);
    }
    blocks["time_text_embed"] = time_text_embed;
    blocks["txt_norm"]        = std::make_shared<RMSNorm>(c.joint_attention_dim, 1e-6f);
    blocks["img_in"]          = std::make_shared<Linear>(c.in_channels, inner, true);
    blocks["txt_in"]          = std::make_shared<Linear>(c.joint_attention_dim, inner, true);
    for (int i = 0; i < c.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<QwenImageTransformerBlock>(
            inner, c.num_attention_heads, c.attention_head_dim, 1e-6f, c.zero_cond_t);
    }
    blocks["norm_out"] = std::make_shared<AdaLayerNormContinuous>(inner, 1e-6f);
    // Each output token carries all the pixels of its patch: patch size 2 with 16 output channels
    // gives 2 * 2 * 16 = 64 values.
    blocks["proj_out"] =
        std::make_shared<Linear>(inner, (int64_t)c.patch_size * c.patch_size * c.out_channels, true);
}

// Works purely on tokens: x is already patchified and may end with reference tokens. The result
// has one output token for each token of x, references included, and forward cuts those off.
ggml_tensor* QwenImageModel::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep,
                                          ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                          ggml_tensor* modulate_index) {
    ggml_context* g    = ctx->ggml_ctx;
    auto* tte          = child<QwenTimestepProjEmbeddings>("time_text_embed");
    ggml_tensor* t_emb = tte->forward(ctx, timestep, addition_t_cond);
    if (config.zero_cond_t) {
        ggml_tensor* zero = ggml_ext_full(g, 0.f, timestep->ne[0], timestep->ne[1], timestep->ne[2], timestep->ne[3]);
        // Appends the embedding of timestep 0 along axis 1, after the real one. The blocks and the
        // slice after the loop rely on this order when they take the first half as the real
        // timestep.
        t_emb             = ggml_concat(g, t_emb, tte->forward(ctx, zero, addition_t_cond), 1);
    }
    ggml_tensor* img = child<Linear>("img_in")->forward(ctx, x);
    ggml_tensor* txt = child<Linear>("txt_in")->forward(ctx, child<RMSNorm>("txt_norm")->forward(ctx, context));
    // The img and txt tensors are the only values that change from one block to the next, so this
    // pair is marked at each stage boundary.
    sd::ggml_graph_cut::mark_graph_cut(img, "qwen_image.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(txt, "qwen_image.prelude", "txt");
    for (int i = 0; i < config.num_layers; i++) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto out = child<QwenImageTransformerBlock>(name)->forward(ctx, img, txt, t_emb, pe, modulate_index);
        img      = out.first;
        txt      = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "qwen_image." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "qwen_image." + name, "txt");
    }
    if (config.zero_cond_t) {
        // Must wait until after the loop, since the blocks need both halves. From here on all
        // image tokens, references too, are modulated with the real timestep. The text stream ends
        // with the last block and does not reach the output.
        t_emb = ggml_ext_slice(g, t_emb, 1, 0, t_emb->ne[1] / 2, true);
    }
    auto* norm_out    = child<AdaLayerNormContinuous>("norm_out");
    ggml_tensor* e    = norm_out->child<Linear>("linear")->forward(ctx, ggml_silu(g, t_emb));
    auto halves       = ggml_ext_chunk(g, e, 2, 0);
    ggml_tensor* y    = norm_out->child<LayerNorm>("norm")->forward(ctx, img);
    // The halves are passed in reverse: here the first half takes the place that t[1] has in the
    // blocks, and the second half that of t[0].
    y                 = Flux::modulate(g, y, halves[1], halves[0]);
    return child<Linear>("proj_out")->forward(ctx, y);
}

ggml_tensor* QwenImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* addition_t_cond, ggml_tensor* context, ggml_tensor* pe,
                                     std::vector<ggml_tensor*> ref_latents, ggml_tensor* modulate_index) {
    ggml_context* g     = ctx->ggml_ctx;
    const int p         = config.patch_size;
    const int64_t W     = x->ne[0];
    const int64_t H     = x->ne[1];
    // For a layered latent axis 2 counts layers and axis 3 is no longer 1; for a plain one axis 2
    // holds the channels and axis 3 is 1. The runner asserts this before calling, because a plain
    // batch of several images would be taken for layers here.
    const bool layered  = x->ne[3] != 1;
    const int64_t T     = x->ne[2];
    const int64_t N     = layered ? (addition_t_cond != nullptr ? ggml_nelements(addition_t_cond) : x->ne[3]) : 1;
    auto tokens_of = [&](ggml_tensor* t, bool as_layers) {
        t = DiT::pad_to_patch_size(ctx, t, p, p);
        if (as_layers) {
            return DiT::patchify_3d(g, t, 1, p, p, N, true);
        }
        return DiT::patchify(g, t, p, p, true);
    };
    ggml_tensor* img      = tokens_of(x, layered);
    // Remembers the latent's own token count before references are appended, so their outputs can
    // be dropped after the network has run.
    const int64_t n_img   = img->ne[1];
    for (ggml_tensor* r : ref_latents) {
        ggml_tensor* rt = r;
        if (layered && rt->ne[3] == 1) {
            // Gives a plain reference the layered layout as a single layer: [W, H, C, 1] becomes
            // [W, H, 1, C].
            rt = ggml_reshape_4d(g, rt, rt->ne[0], rt->ne[1], 1, rt->ne[2]);
        }
        ggml_tensor* tok = tokens_of(rt, layered);
        tok              = ggml_reshape_3d(g, tok, tok->ne[0], tok->ne[1], img->ne[2]);
        img              = ggml_concat(g, img, tok, 1);
    }
    if (layered) {
        img = ggml_reshape_3d(g, img, img->ne[0], img->ne[1], img->ne[2]);
    }
    ggml_tensor* out = forward_orig(ctx, img, timesteps, addition_t_cond, context, pe, modulate_index);
    // References only serve as context. The latent's tokens come first, so a view from offset 0
    // with n_img rows keeps exactly those.
    if (out->ne[1] > n_img) {
        out = ggml_cont(g, ggml_view_3d(g, out, out->ne[0], n_img, out->ne[2], out->nb[1], out->nb[2], 0));
    }
    if (!layered) {
        return DiT::unpatchify_and_crop(g, out, H, W, p, p, true);
    }
    // Rounds up to count the padded patches. With H = 65 and a patch size of 2 this gives 33
    // patches, or 66 rows, and the slice below cuts the result back to 65.
    const int64_t h_len = (H + p - 1) / p;
    const int64_t w_len = (W + p - 1) / p;
    out = DiT::unpatchify_3d(g, out, T, h_len, w_len, 1, p, p, true);
    out = ggml_ext_slice(g, out, 1, 0, H, true);
    out = ggml_ext_slice(g, out, 0, 0, W, true);
    return out;
}

// ---------------------------------------------------------------- positions

QwenImagePositions qwen_image_positions(const QwenImageGrid& grid, const std::vector<ggml_tensor*>& refs,
                                        Rope::RefIndexMode mode) {
    QwenImagePositions out;
    const int p       = grid.patch_size;
    const int h_len   = (int)((grid.H + p / 2) / p);
    const int w_len   = (int)((grid.W + p / 2) / p);
    const int bs      = (int)grid.batch;
    // Text positions start at half the longer image side. For 64 by 48 patches, rows run from -32
    // to 31, columns from -24 to 23, and text counts up from 32, with the same value on all three
    // axes.
    const float start = (float)(std::max(h_len, w_len) / 2);
    std::vector<std::vector<float>> txt;
    for (int b = 0; b < bs; b++) {
        for (int64_t j = 0; j < grid.n_txt; j++) {
            const float v = start + (float)j;
            txt.push_back({v, v, v});
        }
    }
    std::vector<std::vector<float>> one;
    for (int64_t t = 0; t < grid.layers; t++) {
        for (int r = 0; r < h_len; r++) {
            for (int c = 0; c < w_len; c++) {
                // Rows and columns are centred on zero by integer division, so 33 rows run from
                // -16 to 16. Columns vary fastest, then rows, then layers.
                one.push_back({(float)t, (float)(r - h_len / 2), (float)(c - w_len / 2)});
            }
        }
    }
    std::vector<std::vector<float>> img;
    for (int b = 0; b < bs; b++) {
        img.insert(img.end(), one.begin(), one.end());
    }
    out.ids = Rope::concat_ids(txt, img, bs);
    if (!refs.empty()) {
        // The runner forces DECREASE for layered latents, whose own layers already take 0, 1, 2
        // and so on along this axis.
        const int first = mode == Rope::RefIndexMode::DECREASE ? 0 : 1;
        out.ids = Rope::concat_ids(out.ids, Rope::gen_refs_ids(p, bs, 3, first, refs, mode, 1.f, true), bs);
    }
    // The bs > 0 test also protects the division by bs below.
    if ((grid.circular_x || grid.circular_y) && bs > 0) {
        const int64_t hp = (grid.H + p - 1) / p;
        const int64_t wp = (grid.W + p - 1) / p;
        if (hp > 0 && wp > 0) {
            const size_t per_sample = out.ids.size() / (size_t)bs;
            // One wrap length per axis and token. Text tokens, and axes that are not circular,
            // keep 0.
            out.wrap.assign(3, std::vector<int>(per_sample, 0));
            size_t pos = (size_t)grid.n_txt;
            auto fill  = [&](int64_t count, int64_t rows, int64_t cols) {
                for (int64_t i = 0; i < count && pos < per_sample; i++, pos++) {
                    // Axis 2 of the ids is the column and axis 1 the row, so circular_x stores the
                    // patch columns and circular_y the patch rows. A latent 128 wide with patch
                    // size 2 wraps after 64. The bound on pos keeps a count that is too large from
                    // writing past the table.
                    if (grid.circular_x) out.wrap[2][pos] = (int)cols;
                    if (grid.circular_y) out.wrap[1][pos] = (int)rows;
                }
            };
            fill(grid.layers * hp * wp, hp, wp);
            for (ggml_tensor* r : refs) {
                if (r == nullptr) continue;
                // Each reference wraps at its own size, not at that of the latent.
                const int64_t rh = (r->ne[1] + p - 1) / p, rw = (r->ne[0] + p - 1) / p;
                fill(rh * rw, rh, rw);
            }
        }
    }
    if (grid.zero_cond_t) {
        // Every layer's tokens are the latent's own: each takes the real
        // timestep; only reference tokens take timestep 0.
        out.modulate_index.assign((size_t)(grid.layers * h_len * w_len), 0.f);
        // The entries follow the order in which forward appends references, and the total has to
        // equal the image token count, because the blocks use one entry per token. A 64 by 64
        // reference with patch size 2 adds 32 * 32 = 1024 ones.
        for (ggml_tensor* r : refs) {
            const int64_t n = ((r->ne[1] + p / 2) / p) * ((r->ne[0] + p / 2) / p);
            out.modulate_index.insert(out.modulate_index.end(), (size_t)n, 1.f);
        }
    }
    return out;
}

// ---------------------------------------------------------------- runner

QwenImageRunner::QwenImageRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::string prefix, SDVersion version,
                                 std::shared_ptr<RunnerWeightManager> weight_manager, const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)), version(version) {
    config = QwenImageConfig::detect_from_weights(tensor_storage_map, prefix, version);
    // Logged before the arguments are read, so zero_cond_t is shown here as the checkpoint sets
    // it.
    LOG_DEBUG("qwen_image: num_layers = %d, zero_cond_t = %s", config.num_layers,
              config.zero_cond_t ? "true" : "false");
    if (model_args != nullptr) {
        for (const auto& kv : parse_key_value_args(model_args, "model arg")) {
            // Other keys are passed over without a warning.
            if (kv.first != "qwen_image_zero_cond_t") {
                continue;
            }
            bool v = false;
            if (parse_strict_bool(kv.second, v)) {
                // The argument can switch the mode on, never off: a
                // checkpoint trained with it needs it.
                config.zero_cond_t = config.zero_cond_t || v;
            } else {
                LOG_WARN("ignoring invalid Qwen Image model arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            }
        }
    }
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    network = std::make_shared<QwenImageModel>(config, nullptr);
    network->init(params_ctx, tensor_storage_map, prefix);
}

void QwenImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (network) {
        network->get_param_tensors(tensors, p);
    }
}

// Creates the input tensors, the position data and the network's graph for one call. The buffers
// given to set_input_data are members rather than locals, so they still exist after this function
// returns and the graph is evaluated.
ggml_cgraph* QwenImageRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps,
                                          const sd::Tensor<float>& context_tensor,
                                          const std::vector<sd::Tensor<float>>& ref_latents,
                                          Rope::RefIndexMode ref_index_mode) {
    ggml_cgraph* gf = new_graph_custom(20480 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x  = make_input(x_tensor);
    ggml_tensor* t  = make_input(timesteps);
    GGML_ASSERT(x->ne[3] == 1 || x_tensor.dim() == 5);
    GGML_ASSERT(!context_tensor.empty());
    ggml_tensor* context = make_input(context_tensor);
    std::vector<ggml_tensor*> refs;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input(r));
    }
    ggml_context* g = compute_ctx;
    QwenImageGrid grid;
    grid.W          = x->ne[0];
    grid.H          = x->ne[1];
    // A five-axis latent is laid out as width, height, layers, channels, batch. Sizes come from
    // x_tensor because the ggml tensor has only four axes.
    grid.layers     = x_tensor.dim() == 5 ? x_tensor.shape()[2] : 1;
    grid.batch      = x_tensor.dim() == 5 ? x_tensor.shape()[4] : x->ne[3];
    grid.n_txt      = context->ne[1];
    grid.patch_size = config.patch_size;
    // Wrapping writes to id axes 1 and 2, so it is switched on only if the rotary setup has at
    // least three axes.
    grid.circular_x = circular_x_enabled && config.axes_dim.size() > 2;
    grid.circular_y = circular_y_enabled && config.axes_dim.size() > 2;
    grid.zero_cond_t = config.zero_cond_t;

    ggml_tensor* addition_t_cond = nullptr;
    if (version == VERSION_QWEN_IMAGE_LAYERED) {
        // One zero per sample. The length matters as well: forward takes the sample count of a
        // layered latent from this tensor.
        addition_t_cond_vec.assign((size_t)grid.batch, 0);
        addition_t_cond = ggml_new_tensor_1d(g, GGML_TYPE_I32, grid.batch);
        set_input_data(addition_t_cond, addition_t_cond_vec.data());
        ref_index_mode = Rope::RefIndexMode::DECREASE;
    }
    QwenImagePositions pos = qwen_image_positions(grid, refs, ref_index_mode);
    pe_vec = Rope::embed_nd(pos.ids, (int)grid.batch, std::vector<float>(config.axes_dim.size(), (float)config.theta),
                            config.axes_dim, pos.wrap, Rope::EmbedNDLayout::ROTATION_MATRIX);
    const int64_t half = config.axes_dim_sum / 2;
    // Every token has one 2x2 rotation matrix for each pair of rotary dimensions. With a dimension
    // sum of 128, half is 64 and a token takes 64 * 4 = 256 floats, so dividing the table size by
    // half and by 4 gives the token count.
    ggml_tensor* pe    = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_vec.size() / half / 4);
    set_input_data(pe, pe_vec.data());

    ggml_tensor* modulate_index = nullptr;
    if (config.zero_cond_t) {
        modulate_index_vec = std::move(pos.modulate_index);
        modulate_index     = ggml_new_tensor_1d(g, GGML_TYPE_F32, (int64_t)modulate_index_vec.size());
        set_input_data(modulate_index, modulate_index_vec.data());
    }
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = network->forward(&rctx, x, t, addition_t_cond, context, pe, refs, modulate_index);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Rejects bad input with a log line and an empty tensor, so callers must test the result. The
// checks build on each other: pointers are tested before they are dereferenced, and the axis count
// before single axes are read.
sd::Tensor<float> QwenImageRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!ok()) {
        LOG_ERROR("qwen_image: no network (%s)", config.error.c_str());
        return {};
    }
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty()) {
        LOG_ERROR("qwen_image: a call needs a latent and a time");
        return {};
    }
    // The rotary table counts the text tokens: without them the graph has
    // no text stream to attend to.
    if (params.context == nullptr || params.context->empty()) {
        LOG_ERROR("qwen_image: a call needs the text context");
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    if (x.dim() < 3 || x.dim() > 5) {
        LOG_ERROR("qwen_image: a latent has 3 to 5 axes, got %d", (int)x.dim());
        return {};
    }
    // The modulation vectors apply per sample without a token axis in the
    // timestep-zero mode, and the position table is built for one sample:
    // more than one is not supported.
    const int64_t batch = x.dim() == 5 ? x.shape()[4] : (x.dim() == 4 ? x.shape()[3] : 1);
    if (batch != 1) {
        LOG_ERROR("qwen_image: a call takes one sample, got %lld", (long long)batch);
        return {};
    }
    const int64_t channels = x.shape()[x.dim() == 5 ? 3 : 2];
    // A patch folds its pixels into channels: 16 latent channels with patch size 2 make 16 * 2 * 2
    // = 64 input values per token, which must match the width of img_in.
    if (channels * config.patch_size * config.patch_size != config.in_channels) {
        LOG_ERROR("qwen_image: the latent has %lld channels, the model takes %lld", (long long)channels,
                  (long long)(config.in_channels / config.patch_size / config.patch_size));
        return {};
    }
    if (params.context->shape()[0] != config.joint_attention_dim) {
        LOG_ERROR("qwen_image: the text condition is %lld wide, the model takes %lld",
                  (long long)params.context->shape()[0], (long long)config.joint_attention_dim);
        return {};
    }
    // Gives refs an empty list to bind to when no references were passed or pass_to_dit is off.
    static const std::vector<sd::Tensor<float>> empty_ref_latents;
    const bool use_refs = params.ref_latents != nullptr && params.ref_image_params.pass_to_dit;
    const std::vector<sd::Tensor<float>>& refs = use_refs ? *params.ref_latents : empty_ref_latents;
    for (const auto& r : refs) {
        // Channels are on axis 3 only if latent and reference both have five axes. A four-axis
        // reference beside a layered latent is checked on axis 2, the layout that forward later
        // reshapes into a single layer.
        if (r.dim() < 3 || r.dim() > 5 || r.shape()[x.dim() == 5 && r.dim() == 5 ? 3 : 2] != channels) {
            LOG_ERROR("qwen_image: a reference latent must have the latent's %lld channels", (long long)channels);
            return {};
        }
    }
    auto result = GGMLRunner::compute<float>(
        [&]() {
            return build_graph(x, *params.timesteps, *params.context, refs, params.ref_image_params.ref_index_mode);
        },
        n_threads);
    // A ggml tensor does not record trailing axes of length 1, so the result is given back the
    // axis count of the input latent.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Qwen
