#pragma once
// Joint attention over two token streams (text and image) that keep their
// own projections: each stream is projected to heads on its own, the heads
// are joined text first, q and k are normalised (one pair of norms shared
// by both streams, or one pair per stream), rotated with the rotary table of
// the joined sequence and attended over together; the result is cut back
// into the two streams. The families differ only in how they project and
// what they do with the two parts afterwards, so those stay with them.
#include <cstdint>
#include <utility>

#include "core/graph/ggml_extend.h"

namespace TwoStream {

// One stream's heads: q [hd, heads, L, N], k and v [hd, kv_heads, L, N].
struct Heads {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
};

// Per-head RMS norms of q and k of one stream; null leaves that input as
// it is. Passing the same pair for both streams shares it.
struct Norms {
    RMSNorm* q = nullptr;
    RMSNorm* k = nullptr;
};

struct Options {
    int64_t heads = 1;
    // Interleaved pairs (2i, 2i + 1) or split halves (i, i + hd/2).
    bool interleaved_rope = true;
    // Pre-scale of keys and values on the half-precision flash path; the
    // result does not depend on it.
    float kv_scale     = 1.f;
    ggml_tensor* mask  = nullptr;
    // The projections producing both streams' queries and keys hold BF16
    // weights (ggml_ext_bf16_weight): the attention may then take its BF16
    // form too.
    bool bf16_weights = false;
};

// Heads of a stream from three separate projections (grouped queries:
// kv_heads may be a divisor of heads).
Heads project(GGMLRunnerContext* ctx, ggml_tensor* x, Linear* to_q, Linear* to_k, Linear* to_v, int64_t head_dim,
              int64_t heads, int64_t kv_heads);

// Heads of a stream from one fused projection laid out q, k, v (each
// heads · head_dim wide); the heads are views, not copies.
Heads project_fused(GGMLRunnerContext* ctx, ggml_tensor* x, Linear* qkv, int64_t head_dim, int64_t heads);

// pe: rotary table of the joined sequence [2, 2, hd/2, Lt + Li], text rows
// first. Returns (text part [heads · hd, Lt, N], image part [heads · hd,
// Li, N]), both contiguous.
std::pair<ggml_tensor*, ggml_tensor*> attend(GGMLRunnerContext* ctx, const Heads& txt, const Heads& img,
                                             const Norms& txt_norms, const Norms& img_norms, ggml_tensor* pe,
                                             const Options& opt);

}  // namespace TwoStream
