#pragma once
// Attention as one tiled CPU operation (a ggml custom operation): blocks of
// queries against blocks of keys with an online softmax, F32 throughout.
//
// ggml's CPU flash attention takes its tiled kernel only for some value
// widths and query counts, transposes key tiles and finds maxima with
// scalar code, and its plain path writes the whole score matrix and reads
// it three times (scale, softmax, product). Here the scale (and log2 e) is
// folded into the queries once, scores of a block stay in the cache, the
// exponentials are vectorised, and any head width or token count runs the
// same blocked code. Built for AVX-512, AVX2 and a portable vector form;
// the level is the one chosen for the F16-weight product (gemm_f16w_isa:
// the widest the running CPU supports unless a test forces another).
#include <cstdint>

#include "core/kernels/gemm/gemm_f16w.h"
#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the attention node, for
// the node of its BF16 form and for that form's packing of keys and values.
constexpr int GGML_OP_ATTENTION_TILED           = GGML_OP_COUNT + 7;
constexpr int GGML_OP_ATTENTION_TILED_BF16      = GGML_OP_COUNT + 8;
constexpr int GGML_OP_ATTENTION_TILED_BF16_PACK = GGML_OP_COUNT + 12;

// Whether ggml_attention_tiled(ctx, q, k, v, mask, scale) applies:
//   q [d, H, Lq, N], k [d, Hkv, Lk, N], v [dv, Hkv, Lk, N]: F32 or F16,
//   any strides between rows but elements of a row adjacent; H a multiple
//   of Hkv (query head h reads key/value head h / (H / Hkv)).
//   mask (may be null): F32 or F16 [Lk, R, P, 1], rows adjacent, R = 1 (one
//   row for every query) or R >= Lq (row i for query i), P dividing H * N
//   (query head h of batch n reads plane (h + n * H) % P); added to the
//   scaled scores.
bool ggml_attention_tiled_supported(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                                    const ggml_tensor* mask);

// softmax(scale * q k^T + mask) v per head: F32 [dv, H, Lq, N], contiguous
// (the layout the attention output projection reads after a reshape to
// [dv * H, Lq, N]). A query whose keys are all masked out (-inf) gets zeros.
//
// bf16_weights: the network around this attention computes with BF16
// weights (its linears run on the BF16 dot). Then, where
// attention_tiled_bf16_active(), both products run on the BF16 dot too:
// the queries (scale folded in) and keys are rounded to BF16 as ggml
// rounds them against a BF16 key, the values as well, each key and value
// once for all query blocks; scores, the online softmax and the sums stay
// F32. The probabilities are rounded to BF16 before their product with the
// values (ggml keeps them F32 there; rounding them lets that product run on
// the dot as well, at a relative error of at most 2^-9 per weight), and
// their sum is that of the rounded weights. Against the F32 kernel on the
// tests' random heads (widths 13 to 128): 2.0e-3 to 5.3e-3 of the largest
// output, where rounding q, k and v alone (F32 probabilities) gives 2.0e-3
// to 4.3e-3. Otherwise the F32 kernel, unchanged.
ggml_tensor* ggml_attention_tiled(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  ggml_tensor* mask, float scale, bool bf16_weights = false);

// The kernels, called by every thread of the CPU computation (ith of nth).
void ggml_compute_forward_attention_tiled(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_attention_tiled_bf16(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_attention_tiled_bf16_pack(ggml_tensor* dst, int ith, int nth, void* userdata);

// Whether the BF16 form is built for attention of BF16-weight networks:
// the BF16-weight product takes the dot (gemm_bf16w_active()) and the form
// is not switched off (tests and benchmarks compare it with the F32
// kernel).
bool attention_tiled_bf16_active();
void attention_tiled_set_bf16_enabled(bool on);

// Whether graph helpers build this operation for attention on the CPU
// (default on); benchmarks and tests turn it off to measure or check
// ggml's own paths.
bool attention_tiled_enabled();
void attention_tiled_set_enabled(bool on);

