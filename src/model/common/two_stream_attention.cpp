/*
 * Projects token streams to query, key and value heads and runs one attention over two of them.
 * Both projection functions return the same axis layout, so attend works with either. It joins
 * text before image, rotates queries and keys with one table, and cuts the output at the text
 * length; table rows and the final split both rely on that order.
 */
#include "model/common/two_stream_attention.h"

#include "model/common/rope.h"

namespace TwoStream {

Heads project(GGMLRunnerContext* ctx, ggml_tensor* x, Linear* to_q, Linear* to_k, Linear* to_v, int64_t head_dim,
              int64_t heads, int64_t kv_heads) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    Heads h;
    h.q = ggml_reshape_4d(g, to_q->forward(ctx, x), head_dim, heads, L, N);
    // With head_dim 64, 24 query heads and 8 key heads need projections 1536 and 512 wide.
    h.k = ggml_reshape_4d(g, to_k->forward(ctx, x), head_dim, kv_heads, L, N);
    h.v = ggml_reshape_4d(g, to_v->forward(ctx, x), head_dim, kv_heads, L, N);
    return h;
}

Heads project_fused(GGMLRunnerContext* ctx, ggml_tensor* x, Linear* qkv, int64_t head_dim, int64_t heads) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    ggml_tensor* y  = ggml_reshape_4d(g, qkv->forward(ctx, x), head_dim, 3 * heads, L, N);
    auto part       = [&](int64_t i) {
        // nb[1] is the byte stride of one head, so with 24 heads the parts start at heads 0, 24
        // and 48. The token stride still spans all 3 * heads, so the views are not contiguous and
        // need a copy before a plain reshape.
        return ggml_view_4d(g, y, head_dim, heads, L, N, y->nb[1], y->nb[2], y->nb[3], (size_t)(i * heads) * y->nb[1]);
    };
    return Heads{part(0), part(1), part(2)};
}

namespace {

ggml_tensor* norm(GGMLRunnerContext* ctx, RMSNorm* n, ggml_tensor* t) {
    return n != nullptr ? n->forward(ctx, t) : t;
}

// Joins two head tensors along the tokens, text first, normalising them with
// one shared norm after joining or with each stream's own before.
ggml_tensor* join(GGMLRunnerContext* ctx, ggml_tensor* txt, ggml_tensor* img, RMSNorm* txt_norm, RMSNorm* img_norm) {
    ggml_context* g = ctx->ggml_ctx;
    // The test compares pointers, so two null norms also come here and the tensors are just
    // concatenated.
    if (txt_norm == img_norm) {
        return norm(ctx, txt_norm, ggml_concat(g, txt, img, 2));
    }
    return ggml_concat(g, norm(ctx, txt_norm, txt), norm(ctx, img_norm, img), 2);
}

}  // namespace

std::pair<ggml_tensor*, ggml_tensor*> attend(GGMLRunnerContext* ctx, const Heads& txt, const Heads& img,
                                             const Norms& txt_norms, const Norms& img_norms, ggml_tensor* pe,
                                             const Options& opt) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t Lt = txt.q->ne[2], Li = img.q->ne[2];
    // 512 text and 4096 image tokens need 4608 table rows; a mismatch stops here, before any
    // rotation is built.
    GGML_ASSERT(pe->ne[3] == Lt + Li);
    ggml_tensor* q = join(ctx, txt.q, img.q, txt_norms.q, img_norms.q);
    ggml_tensor* k = join(ctx, txt.k, img.k, txt_norms.k, img_norms.k);
    // Values are not rotated and keep [hd, kv_heads, L, N], while q and k come back from
    // apply_rope with tokens before heads.
    ggml_tensor* v = ggml_concat(g, txt.v, img.v, 2);
    q              = Rope::apply_rope(g, q, pe, opt.interleaved_rope);  // [hd, L, heads · N]
    k              = Rope::apply_rope(g, k, pe, opt.interleaved_rope);  // [hd, L, kv_heads · N]
    ggml_tensor* o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, opt.heads, opt.mask, true,
                                            ctx->flash_attn_enabled, opt.kv_scale,
                                            opt.bf16_weights);  // [heads · hd, L, N]
    return {ggml_ext_slice(g, o, 1, 0, Lt), ggml_ext_slice(g, o, 1, Lt, Lt + Li)};
}

}  // namespace TwoStream
