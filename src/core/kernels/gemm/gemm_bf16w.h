#pragma once
// Product of a BF16 weight with F32 activations on the CPU's BF16 dot
// instruction (AVX512_BF16), as a ggml custom operation.
//
// This is the product ggml defines for a BF16 weight: the activations are
// rounded to BF16 (to nearest even, as ggml's conversion does) and the
// products of BF16 pairs are summed in F32. The dot instruction does two
// such products per F32 lane and cycle where the F32 product does one, so on
// a CPU that has it this is the fast form of a BF16 weight. Elsewhere (or
// with the product's AVX-512 variant not in use) BF16 weights keep the F32
// product of gemm_f16w.h, which widens the weight and keeps the activations
// in F32.
#include <cstddef>
#include <cstdint>

#include "ggml.h"

// Operation kind reported by ggml_ext_op_kind for the product node and for
// the nodes that pack its operands.
constexpr int GGML_OP_MUL_MAT_BF16W        = GGML_OP_COUNT + 50;
constexpr int GGML_OP_MUL_MAT_BF16W_PACK   = GGML_OP_COUNT + 51;

// Whether the running CPU has the BF16 dot instruction (and the compiler
// built the kernel).
bool gemm_bf16w_available();

// Whether products built from now on take the BF16 dot: the CPU has it, it
// is not switched off, and the F16-weight product's variant in use is the
// AVX-512 one (forcing a narrower variant keeps today's F32 product).
bool gemm_bf16w_active();

// Switches the BF16 dot off (false) or back on for products built from now
// on: for tests and benches that compare it with the F32 product.
void gemm_bf16w_set_enabled(bool enabled);

// Whether ggml_mul_mat_bf16w(ctx, w, x, b) applies: gemm_bf16w_active(), w
// a contiguous 2-D BF16 matrix [K, M] in ggml's plain layout, x contiguous
// F32 [K, ...] with at least `min_rows` rows (below 0: the F16-weight
// product's minimum), and packed operands within the F16-weight product's
// limit.
bool ggml_mul_mat_bf16w_supported(const ggml_tensor* w, const ggml_tensor* x, int64_t min_rows = -1);

// x w^T + b (b: null or one F32 value per output feature, added by the
// product node itself) as F32 [M, x->ne[1..3]].
ggml_tensor* ggml_mul_mat_bf16w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// ggml_mul_mat_bf16w(ctx, w, ggml_geglu_rows(ctx, p), b) with the gated
// GELU formed while the activations are packed (the projection p read
// once, the gated rows never written), the same bits, where
// ggml_mul_mat_bf16w takes the gated activations; p contiguous F32
// [2 * w->ne[0], ...].
ggml_tensor* ggml_mul_mat_bf16w_geglu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* p, ggml_tensor* b);

// Operation kind reported by ggml_ext_op_kind for its packing node.
constexpr int GGML_OP_MUL_MAT_BF16W_PACK_GEGLU = GGML_OP_COUNT + 68;

// Whether ggml_mul_mat_bf16_pairs(ctx, a, b, depth) applies:
// gemm_bf16w_active(), a and b contiguous BF16 with `depth` values per row
// (a: [depth, M] in its first two axes, b: any shape of whole rows), and the
// packed operands within the F16-weight product's limit.
bool ggml_mul_mat_bf16_pairs_supported(const ggml_tensor* a, const ggml_tensor* b, int64_t depth);
// The same from the shapes (a: M rows, b: N rows, both contiguous BF16).
bool ggml_mul_mat_bf16_pairs_fit(int64_t depth, int64_t M, int64_t N);

// The product of two BF16 matrices on the BF16 dot, which is ggml_mul_mat(a,
// b) for BF16 operands (products of BF16 pairs summed in F32): F32 [M, N],
// row n holding the products of b's row n with a's M rows. a is packed into
// the panels of the weight side per call (or kept, for a weight); b, read as
// N = ggml_nelements(b) / depth rows, into the activation groups, kept with
// it where b is a weight. For a convolution a is the patches (the pixels
// become the vector lanes, so the result is already the output channels'
// planes) and b the kernel, passed unreshaped so its pack can be kept.
// bias (null: none; else ggml_mul_mat_bf16_pairs_bias_fits) adds bias[n] to
// row n as the product writes it. images above 1 (where
// ggml_mul_mat_bf16_pairs_images_fit) splits a's rows into that many equal
// runs, one per image of a convolution's batch, and writes F32
// [M / images, N, images]: each image's output channels' planes in turn, as
// the convolution lays out its output, with no permutation after it.
ggml_tensor* ggml_mul_mat_bf16_pairs(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t depth,
                                     ggml_tensor* bias = nullptr, int64_t images = 1);
bool ggml_mul_mat_bf16_pairs_bias_fits(const ggml_tensor* bias, int64_t rows);
// Whether M rows of a split into `images` runs (1 always fits): equal runs of
// whole panels of the product's weight side.
bool ggml_mul_mat_bf16_pairs_images_fit(int64_t M, int64_t images);

// The pieces a convolution gathering its own patches builds on
// (ggml_conv_2d_panels_bf16): the micro-kernel's tile, 32 weight-side lanes
// (there the pixels) by 12 activation-side rows (the output channels).
constexpr int GEMM_BF16W_MR = 32;
constexpr int GEMM_BF16W_NR = 12;
// Depth of the packs' blocks, in pairs, for a depth of `pairs` pairs.
int64_t gemm_bf16w_block_pairs(int64_t pairs);
// The packed rows of b read as rows of `depth` values (a kernel [KW, KH,
// IC, OC] as OC rows of KW * KH * IC) in the activation side's layout: depth
// block from pair k0 (gemm_bf16w_block_pairs deep) at k0 * rows, the group
// at row n at + n * kcp, pair k of its row j at [k * w + j]; kept with b
// where b is a weight (the same node ggml_mul_mat_bf16_pairs packs its
// second operand with). Its chunk counter is reset on every evaluation.
ggml_tensor* ggml_bf16_pairs_pack_rows(ggml_context* ctx, ggml_tensor* b, int64_t depth);
// kc rows of GEMM_BF16W_MR F32 lanes (row k at f + k * 32) rounded as the
// product rounds its activations and paired as the weight side's panels
// hold them: out[i * 32 + r] has row 2 i's lane r in its low half and row
// 2 i + 1's in its high half (zero past the last row).
void gemm_bf16w_pair_rows(const float* f, int64_t kc, uint32_t* out);
// The micro-kernel over one depth block (kcp pairs): panels p0 .. p1 - 1
// of wp (panel p at wp + p * kcp * 32, m lanes in all) by the row groups
// of xp from row n0 to n1 (widths: each group's, from n0), into d (row n,
// lane f at d[n * ldd + f]), adding to d where `accumulate`; bias_n (null:
// none) adds bias_n[n] to row n as it is stored. Only where
// gemm_bf16w_available().
void gemm_bf16w_tiles(const uint32_t* wp, ptrdiff_t p0, ptrdiff_t p1, ptrdiff_t m, const uint32_t* xp, ptrdiff_t n0,
                      ptrdiff_t n1, const int* widths, ptrdiff_t kcp, float* d, ptrdiff_t ldd, bool accumulate,
                      const float* bias_n);

// n F32 values rounded to BF16 bits as the product rounds its activations
// (the vector form where the CPU has it).
void gemm_bf16w_round_row(const float* x, ggml_bf16_t* out, int64_t n);

// The nodes' kernels, called by every thread of the CPU computation.
void ggml_compute_forward_mul_mat_bf16w(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_bf16w_pack_weight(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_bf16w_pack_input(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_bf16w_pack_geglu(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_mul_mat_bf16w_pack_bf16_input(ggml_tensor* dst, int ith, int nth, void* userdata);
