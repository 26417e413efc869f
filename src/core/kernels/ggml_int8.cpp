/*
 * Builds and computes matrix products of I8 weights with activations that are quantized to I8 row
 * by row, and tells the custom nodes of the graph apart. A product takes either F32 activations,
 * for which it adds a hidden quantization node as its fifth source, or the I8 output of a
 * quantization node built beforehand. Both give one buffer: the quantized rows, padded to a
 * multiple of four, then one F32 scale per row stored as raw bytes. The product kernel forms exact
 * integer dot products from it and turns them into floats with the row scale, the weight scale and
 * the bias. The node builders and both kernels must agree on this layout and on the rotation group
 * size, which travels in userdata.
 */
#include "core/kernels/ggml_int8.h"
#include "core/kernels/cpu_isa.h"
#include "core/kernels/custom_op_params.h"
#include "core/kernels/isa/isa_kernels.h"

#include "core/kernels/attention_tiled.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/conv_winograd.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/weight_pack_cache.h"
#include "core/kernels/ggml_gelu_precise.h"
#include "core/kernels/ggml_geglu_rows.h"
#include "core/kernels/ggml_group_norm_rows.h"
#include "core/kernels/ggml_layer_norm_rows.h"
#include "core/kernels/ggml_lora_merge.h"
#include "core/kernels/ggml_transpose_cont.h"
#include "core/kernels/ggml_rope_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// What the checks look at of a node: its kind, extents and sources.
struct NodeView {
    // Holds the result of ggml_ext_op_kind rather than the raw ggml op, so a custom node can be
    // compared with one of the extended kinds.
    int op;
    int64_t ne[4];
    const ggml_tensor* src[GGML_MAX_SRC];
};

NodeView view_of(const ggml_tensor* t) {
    NodeView v;
    v.op = ggml_ext_op_kind(t);
    for (int i = 0; i < 4; i++) {
        v.ne[i] = t->ne[i];
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        v.src[i] = t->src[i];
    }
    return v;
}

// The group size itself is stored as the pointer's value; it points at nothing and must not be
// dereferenced or freed. userdata_to_group is the inverse.
void* group_to_userdata(int g) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(g));
}

int userdata_to_group(void* p) {
    return static_cast<int>(reinterpret_cast<intptr_t>(p));
}

// The three outer axes are treated as one list of rows, so a [k, 7, 2, 1] tensor counts 14 rows.
int64_t rows_of(const ggml_tensor* t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

// Equal reduction length and batch axes that broadcast over the weight's.
bool ggml_can_mul_mat(const ggml_tensor* t0, const ggml_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}

}  // namespace

// Custom nodes all share GGML_OP_CUSTOM, so they are told apart by the address of their compute
// function. A kernel without a branch here is reported as plain GGML_OP_CUSTOM, and an ordinary
// ggml node as its own op.
int ggml_ext_op_kind(const ggml_tensor* t) {
    if (t->op == GGML_OP_CUSTOM) {
        CustomOpParams p = custom_op_params(t);
        if (ggml_custom_op_t kept = weight_pack_fun(t)) {
            // A pack kept with its weight is the packing it stands for.
            p.fun = kept;
        }
        if (p.fun == &ggml_compute_forward_quantize_i8_convrot) {
            return GGML_OP_QUANTIZE_I8_CONVROT;
        }
        if (p.fun == &ggml_compute_forward_mul_mat_i8_f32) {
            return GGML_OP_MUL_MAT_I8_TENSORWISE;
        }
        if (p.fun == &ggml_compute_forward_im2col_rows) {
            return GGML_OP_IM2COL_ROWS;
        }
        if (p.fun == &ggml_compute_forward_gelu_precise_rows) {
            return GGML_OP_GELU_PRECISE_ROWS;
        }
        if (p.fun == &ggml_compute_forward_concat_gelu_precise_rows) {
            return GGML_OP_CONCAT_GELU_PRECISE_ROWS;
        }
        if (p.fun == &ggml_compute_forward_geglu_rows) {
            return GGML_OP_GEGLU_ROWS;
        }
        if (p.fun == &ggml_compute_forward_gelu_quick_rows) {
            return GGML_OP_GELU_QUICK_ROWS;
        }
        if (p.fun == &ggml_compute_forward_sigmoid_gate_rows) {
            return GGML_OP_SIGMOID_GATE_ROWS;
        }
        if (p.fun == &ggml_compute_forward_rope_rows) {
            return GGML_OP_ROPE_ROWS;
        }
        if (p.fun == &ggml_compute_forward_rms_norm_rope_rows) {
            return GGML_OP_RMS_NORM_ROPE_ROWS;
        }
        if (p.fun == &ggml_compute_forward_mul_mat_f16w) {
            return GGML_OP_MUL_MAT_F16W;
        }
        if (p.fun == &ggml_compute_forward_mul_mat_f16w_pack_geglu) {
            return GGML_OP_MUL_MAT_F16W_PACK_GEGLU;
        }
        if (p.fun == &ggml_compute_forward_mul_mat_bf16w_pack_geglu) {
            return GGML_OP_MUL_MAT_BF16W_PACK_GEGLU;
        }
        if (p.fun == &ggml_compute_forward_mul_mat_bf16w) {
            return GGML_OP_MUL_MAT_BF16W;
        }
        // The three packing functions share one kind, so a caller that needs to know what was
        // packed cannot learn it from the kind alone.
        if (p.fun == &ggml_compute_forward_mul_mat_bf16w_pack_weight ||
            p.fun == &ggml_compute_forward_mul_mat_bf16w_pack_input ||
            p.fun == &ggml_compute_forward_mul_mat_bf16w_pack_bf16_input) {
            return GGML_OP_MUL_MAT_BF16W_PACK;
        }
        if (p.fun == &ggml_compute_forward_group_norm_affine) {
            return GGML_OP_GROUP_NORM_AFFINE;
        }
        if (p.fun == &ggml_compute_forward_layer_norm_affine) {
            return GGML_OP_LAYER_NORM_AFFINE;
        }
        if (p.fun == &ggml_compute_forward_transpose_cont) {
            return GGML_OP_TRANSPOSE_CONT;
        }
        if (p.fun == &ggml_compute_forward_concat_rows) {
            return GGML_OP_CONCAT_ROWS;
        }
        if (p.fun == &ggml_compute_forward_upscale_nearest2) {
            return GGML_OP_UPSCALE_NEAREST2;
        }
        if (p.fun == &ggml_compute_forward_conv_2d_panels) {
            return GGML_OP_CONV_2D_PANELS;
        }
        if (p.fun == &ggml_compute_forward_conv_2d_panels_bf16) {
            return GGML_OP_CONV_2D_PANELS_BF16;
        }
        if (p.fun == &ggml_compute_forward_conv_2d_pack_kernel) {
            return GGML_OP_CONV_2D_PACK_KERNEL;
        }
        if (p.fun == &ggml_compute_forward_conv_2d_winograd) {
            return GGML_OP_CONV_2D_WINOGRAD;
        }
        if (p.fun == &ggml_compute_forward_conv_2d_winograd_pack_kernel) {
            return GGML_OP_CONV_2D_WINOGRAD_PACK_KERNEL;
        }
        if (p.fun == &ggml_compute_forward_conv_transpose_1d_pack_kernel) {
            return GGML_OP_CONV_TRANSPOSE_1D_PACK_KERNEL;
        }
        if (p.fun == &ggml_compute_forward_conv_transpose_1d_interleave) {
            return GGML_OP_CONV_TRANSPOSE_1D_INTERLEAVE;
        }
        if (p.fun == &ggml_compute_forward_attention_tiled) {
            return GGML_OP_ATTENTION_TILED;
        }
        if (p.fun == &ggml_compute_forward_attention_tiled_bf16) {
            return GGML_OP_ATTENTION_TILED_BF16;
        }
        if (p.fun == &ggml_compute_forward_attention_tiled_bf16_pack) {
            return GGML_OP_ATTENTION_TILED_BF16_PACK;
        }
        if (p.fun == &ggml_compute_forward_lora_merge_pack) {
            return GGML_OP_LORA_MERGE_PACK;
        }
        if (p.fun == &ggml_compute_forward_lora_merge_rows) {
            return GGML_OP_LORA_MERGE_ROWS;
        }
    }
    return t->op;
}

// Returns -1 for other nodes, which keeps them distinct from 0, the value of a product without
// rotation.
int ggml_i8_node_group(const ggml_tensor* t) {
    int kind = ggml_ext_op_kind(t);
    if (kind != GGML_OP_QUANTIZE_I8_CONVROT && kind != GGML_OP_MUL_MAT_I8_TENSORWISE) {
        return -1;
    }
    return userdata_to_group(custom_op_params(t).userdata);
}

int64_t ggml_i8_rows_padded(int64_t rows) {
    // Rounds up to the next multiple of four: 5 rows become 8, and 8 stay 8.
    return (rows + 3) & ~int64_t(3);
}

int64_t ggml_i8_scale_rows(int64_t k, int64_t rows) {
    // Number of k-byte rows needed to hold one 4-byte scale per activation row, rounded up. With k
    // = 64 and 20 rows the scales take 80 bytes, so 2 rows. k must not be zero.
    return (k + 4 * rows - 1) / k;
}

// Quantization node; group 0 (no rotation) is allowed only for the hidden
// node of the matrix multiplication.
static ggml_tensor* new_quantize_node(ggml_context* ctx, ggml_tensor* a, int group_size) {
    // The result is a flat I8 matrix whatever the outer axes of the input are. For k = 64 and 20
    // rows it has 22 rows: 20 of quantized values, with no padding needed, and 2 that carry the
    // scales. Whoever needs the original shape has to read it from the node's source.
    int64_t k           = a->ne[0];
    int64_t rows        = rows_of(a);
    int64_t rows_padded = ggml_i8_rows_padded(rows);
    int64_t scale_rows  = ggml_i8_scale_rows(k, rows);
    ggml_tensor* args[1] = {a};
    return ggml_custom_4d(ctx, GGML_TYPE_I8, k, rows_padded + scale_rows, 1, 1, args, 1,
                          ggml_compute_forward_quantize_i8_convrot, GGML_N_TASKS_MAX, group_to_userdata(group_size));
}

ggml_tensor* ggml_quantize_i8_convrot(ggml_context* ctx, ggml_tensor* a, int group_size) {
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(group_size > 0 && a->ne[0] % group_size == 0);
    // Dividing out factors of four must end at 1, which accepts powers of four only: 64 goes to
    // 16, 4 and 1, while 8 stops at 2. The kernel additionally asserts a limit of 256.
    int n = group_size;
    while (n % 4 == 0) {
        n /= 4;
    }
    GGML_ASSERT(n == 1);
    return new_quantize_node(ctx, a, group_size);
}

// The weight is [k, n] with one scale per output feature n, and the bias, if given, has n values
// too. The result keeps the outer axes of the activations and replaces their length k by n. A
// convrot_group_size of 0 means no rotation.
ggml_tensor* ggml_mul_mat_i8_tensorwise(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* input,
                                        ggml_tensor* weight_scale, ggml_tensor* bias, int convrot_group_size) {
    GGML_ASSERT(weight->type == GGML_TYPE_I8);
    GGML_ASSERT(input->type == GGML_TYPE_F32 || input->type == GGML_TYPE_I8);
    GGML_ASSERT(weight_scale != NULL && weight_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(weight_scale));
    GGML_ASSERT(ggml_nelements(weight_scale) == weight->ne[1]);
    GGML_ASSERT(bias == NULL || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias)));
    GGML_ASSERT(bias == NULL || ggml_nelements(bias) == weight->ne[1]);
    if (convrot_group_size != 0) {
        GGML_ASSERT(convrot_group_size == 0 || weight->ne[0] % convrot_group_size == 0);
        int n = convrot_group_size;
        // A negative size skips the loop and is then refused by the assertion below.
        if (n > 0) {
            while (n % 4 == 0) {
                n /= 4;
            }
        }
        GGML_ASSERT(n == 0 || n == 1);
    }
    // The activations as they were before quantization. The I8 node has flattened the outer axes,
    // so the shape check and the shape of the result need its F32 source instead.
    ggml_tensor* logical_input = input;
    if (input->type == GGML_TYPE_I8) {
        NodeView input_view   = view_of(input);
        // Inside this block the name input means the view, not the tensor, so that op below is the
        // extended kind.
        const NodeView* input = &input_view;
        GGML_ASSERT(input->op == GGML_OP_QUANTIZE_I8_CONVROT);
        GGML_ASSERT(input->src[0] != NULL);
        logical_input       = const_cast<ggml_tensor*>(input->src[0]);
        int64_t rows        = rows_of(logical_input);
        int64_t rows_padded = ggml_i8_rows_padded(rows);
        int64_t scale_rows  = ggml_i8_scale_rows(weight->ne[0], rows);
        GGML_ASSERT(input->ne[0] == weight->ne[0]);
        // The kernel finds the scales by computing their offset from the row count, so a buffer of
        // another layout must not get past this point.
        GGML_ASSERT(input->ne[1] == rows_padded + scale_rows);
    }
    GGML_ASSERT(ggml_can_mul_mat(weight, logical_input));

    // The kernel reads its sources by position. An absent bias therefore keeps its slot as a null
    // pointer, and the hidden quantization node is always in slot 4.
    ggml_tensor* args[5] = {weight, input, weight_scale, bias, nullptr};
    int n_args           = 4;
    if (input->type == GGML_TYPE_F32) {
        GGML_ASSERT(ggml_is_contiguous(input));
        // Being a source of the product is what brings this node into the graph. It is made
        // directly because ggml_quantize_i8_convrot refuses group size 0, which is valid here.
        args[4] = new_quantize_node(ctx, input, convrot_group_size);
        n_args  = 5;
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], logical_input->ne[1], logical_input->ne[2],
                          logical_input->ne[3], args, n_args, ggml_compute_forward_mul_mat_i8_f32, GGML_N_TASKS_MAX,
                          group_to_userdata(convrot_group_size));
}

// ------------------------------------------------------------------ kernels

void ggml_regular_hadamard_group_f32(float* x, int n) {
    const float s = 1.0f / sqrtf((float)n);
    for (int i = 0; i < n; i++) {
        x[i] *= s;
    }
    if (n == 1) {
        return;
    }
    // Each pass combines values e apart in fours, and e grows fourfold: for n = 16 the first pass
    // mixes neighbours and the second mixes values 4 apart, after which every output depends on
    // all 16 inputs.
    for (int e = 1; e < n; e *= 4) {
        for (int b = 0; b < n; b += 4 * e) {
            for (int j = b; j < b + e; j++) {
                // All four inputs are read before the first write, since the outputs go to the
                // same places.
                const float a = x[j];
                const float p = x[j + e];
                const float c = x[j + 2 * e];
                const float d = x[j + 3 * e];
                // Each output is the sum of the four inputs with one of them negated. The order of
                // the additions decides the rounding, so regrouping them can change the last bits.
                x[j]          = ((a + p) + c) - d;
                x[j + e]      = ((a + p) - c) + d;
                x[j + 2 * e]  = ((a - p) + c) + d;
                x[j + 3 * e]  = ((p - a) + c) + d;
            }
        }
    }
}

static inline int8_t quantize_value(float v, float inv) {
    // lrintf follows the current rounding mode, by default to nearest with ties to even, so 2.5
    // becomes 2. The limits are symmetric, so -128 is not produced.
    long q = lrintf(v * inv);
    if (q > 127) {
        q = 127;
    } else if (q < -127) {
        q = -127;
    }
    return (int8_t)q;
}

// Quantizes one row of k values to I8 and returns its scale, with x (rotated if g is not 0) close
// to out * scale. The scale needs the largest magnitude of the whole row, so the row is walked
// twice. The rotation is repeated in the second walk, and the buffer has to hold only one group. g
// must divide k and be at most 256, the size of that buffer.
float ggml_i8_quantize_row(const float* x, int64_t k, int g, int8_t* out) {
    float absmax = 0.0f;
    float buf[256];
    if (g == 0) {
        for (int64_t i = 0; i < k; i++) {
            const float a = fabsf(x[i]);
            absmax        = absmax > a ? absmax : a;
        }
    } else {
        for (int64_t start = 0; start < k; start += g) {
            std::memcpy(buf, x + start, sizeof(float) * (size_t)g);
            ggml_regular_hadamard_group_f32(buf, g);
            for (int i = 0; i < g; i++) {
                const float a = fabsf(buf[i]);
                absmax        = absmax > a ? absmax : a;
            }
        }
    }
    // Maps the largest magnitude to 127. With a maximum of 2.54 the scale is 0.02, and a value of
    // -1.0 is stored as -50.
    const float scale = absmax / 127.0f;
    // Happens for a row of zeros, or one so tiny that the division underflows. It avoids dividing
    // by zero below, and the returned 0 makes the row's products vanish so that only the bias is
    // left.
    if (scale == 0.0f) {
        std::memset(out, 0, (size_t)k);
        return scale;
    }
    const float inv = 1.0f / scale;
    if (g == 0) {
        for (int64_t i = 0; i < k; i++) {
            out[i] = quantize_value(x[i], inv);
        }
    } else {
        for (int64_t start = 0; start < k; start += g) {
            std::memcpy(buf, x + start, sizeof(float) * (size_t)g);
            ggml_regular_hadamard_group_f32(buf, g);
            for (int i = 0; i < g; i++) {
                out[start + i] = quantize_value(buf[i], inv);
            }
        }
    }
    return scale;
}

// Widening multiply-add; the integer sum is exact, so every code path gives
// the same result. The AVX-512 VNNI or AVX2 copy is chosen at run time.
static int32_t dot_generic(const int8_t* a, const int8_t* b, int64_t k) {
    // A product is at most 128 * 128 = 16384 in magnitude, so the 32-bit sum cannot overflow for k
    // up to 131071. The vector forms accumulate in 32 bits as well.
    int32_t acc = 0;
    for (int64_t i = 0; i < k; i++) {
        acc += (int16_t)a[i] * (int16_t)b[i];
    }
    return acc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Takes 32 bytes per step. Each 16-byte half is sign-extended to 16 bits, then madd multiplies and
// adds neighbouring pairs into eight 32-bit sums, which cannot overflow from 8-bit inputs.
__attribute__((target("avx2"))) static int32_t dot_avx2(const int8_t* a, const int8_t* b, int64_t k) {
    __m256i acc = _mm256_setzero_si256();
    int64_t i   = 0;
    for (; i + 32 <= k; i += 32) {
        __m256i va  = _mm256_loadu_si256((const __m256i*)(a + i));
        __m256i vb  = _mm256_loadu_si256((const __m256i*)(b + i));
        __m256i a0  = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
        __m256i a1  = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
        __m256i b0  = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
        __m256i b1  = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
        acc         = _mm256_add_epi32(acc, _mm256_madd_epi16(a0, b0));
        acc         = _mm256_add_epi32(acc, _mm256_madd_epi16(a1, b1));
    }
    // Folds the eight sums into one: the upper half onto the lower, then the two 64-bit halves,
    // then the last two neighbours.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t r = _mm_cvtsi128_si32(s);
    // The last k % 32 elements: for k = 70 the vector loop covers 64 and this one the remaining 6.
    for (; i < k; i++) {
        r += (int16_t)a[i] * (int16_t)b[i];
    }
    return r;
}
// Four activation rows against one weight row: the weight bytes are
// widened once per step and reused for the four rows.
__attribute__((target("avx2"))) static void dot4_avx2(const int8_t* const* a, const int8_t* b, int64_t k,
                                                      int32_t* out) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    int64_t i = 0;
    for (; i + 32 <= k; i += 32) {
        __m256i vb = _mm256_loadu_si256((const __m256i*)(b + i));
        __m256i b0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
        __m256i b1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
        for (int r = 0; r < 4; r++) {
            __m256i va = _mm256_loadu_si256((const __m256i*)(a[r] + i));
            __m256i a0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
            __m256i a1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
            acc[r]     = _mm256_add_epi32(acc[r], _mm256_madd_epi16(a0, b0));
            acc[r]     = _mm256_add_epi32(acc[r], _mm256_madd_epi16(a1, b1));
        }
    }
    for (int r = 0; r < 4; r++) {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc[r]), _mm256_extracti128_si256(acc[r], 1));
        s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
        s         = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
        int32_t v = _mm_cvtsi128_si32(s);
        // i still marks where the vector loop stopped and is needed by all four rows, so the tail
        // counts with its own variable.
        for (int64_t t = i; t < k; t++) {
            v += (int16_t)a[r][t] * (int16_t)b[t];
        }
        out[r] = v;
    }
}
// Evaluated once during static initialisation, so a cap that changes afterwards has no effect
// here. Both the CPU and the cap must allow AVX2.
static const bool g_has_avx2 = __builtin_cpu_supports("avx2") && qd_cpu_isa_cap() >= QdCpuIsa::avx2;
#endif
#if defined(QD_GEMM_X86)
static const bool g_has_vnni = qd_cpu_avx512_vnni();
#endif

// Tries VNNI first, then AVX2, then the scalar loop. The choice affects speed only, because each
// form computes the same exact integer sums.
static void ggml_i8_dot4(const int8_t* const* a, const int8_t* b, int64_t k, int32_t* out) {
#if defined(QD_GEMM_X86)
    if (g_has_vnni) {
        qd_i8_dot4_avx512vnni(a, b, k, out);
        return;
    }
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_has_avx2) {
        dot4_avx2(a, b, k, out);
        return;
    }
#endif
    for (int r = 0; r < 4; r++) {
        out[r] = dot_generic(a[r], b, k);
    }
}

// The single-row counterpart of ggml_i8_dot4. The two must agree exactly, since the number of rows
// decides which of them handles a given row.
int32_t ggml_i8_dot(const int8_t* a, const int8_t* b, int64_t k) {
#if defined(QD_GEMM_X86)
    if (g_has_vnni) {
        return qd_i8_dot_avx512vnni(a, b, k);
    }
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (g_has_avx2) {
        return dot_avx2(a, b, k);
    }
#endif
    return dot_generic(a, b, k);
}

void ggml_compute_forward_quantize_i8_convrot(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* src    = dst->src[0];
    const int group_size      = userdata_to_group(userdata);
    const int64_t k           = src->ne[0];
    const int64_t rows        = rows_of(src);
    const int64_t rows_padded = ggml_i8_rows_padded(rows);
    const int64_t scale_rows  = ggml_i8_scale_rows(k, rows);
    GGML_ASSERT(src->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I8);
    GGML_ASSERT(ggml_is_contiguous(src));
    GGML_ASSERT(ggml_is_contiguous(dst));
    // Group 0 is the product's own quantization without rotation.
    GGML_ASSERT(group_size >= 0 && group_size <= 256 && (group_size == 0 || k % group_size == 0));
    GGML_ASSERT(dst->ne[0] == k && dst->ne[1] == rows_padded + scale_rows);

    const float* x = (const float*)src->data;
    int8_t* q      = (int8_t*)dst->data;
    // The scales start right after the padded rows, at the byte offset the product kernel computes
    // in the same way.
    uint8_t* scales = (uint8_t*)dst->data + rows_padded * k;
    // Rows are dealt out in turn: with 4 threads, thread 1 takes rows 1, 5, 9 and so on. A thread
    // writes only its own rows and their scales.
    for (int64_t r = ith; r < rows; r += nth) {
        float s = ggml_i8_quantize_row(x + r * k, k, group_size, q + r * k);
        // The tensor's type is I8, so the float is copied as bytes instead of being stored through
        // a float pointer.
        std::memcpy(scales + 4 * r, &s, sizeof(float));
    }
    // One thread clears the padding, so no two threads write it. The product kernel loops over the
    // real rows only.
    if (ith == 0 && rows_padded > rows) {
        std::memset(q + rows * k, 0, (size_t)((rows_padded - rows) * k));
    }
}

void ggml_compute_forward_mul_mat_i8_f32(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* src0 = dst->src[0];
    const ggml_tensor* src2 = dst->src[2];
    const ggml_tensor* src3 = dst->src[3];
    const int convrot_group_size = userdata_to_group(userdata);
    NodeView src1_view   = view_of(dst->src[1]);
    const NodeView* src1 = &src1_view;
    const ggml_tensor* src1_t = dst->src[1];
    GGML_ASSERT(src0->type == GGML_TYPE_I8);
    GGML_ASSERT(src1_t->type == GGML_TYPE_F32 || src1_t->type == GGML_TYPE_I8);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // One weight matrix serves all outer axes of the activations, which is why they can be handled
    // as a single list of rows.
    GGML_ASSERT(src0->ne[2] == 1 && src0->ne[3] == 1);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1_t));
    GGML_ASSERT(ggml_is_contiguous(dst));
    const int64_t k           = src0->ne[0];
    const int64_t n           = src0->ne[1];
    // Taken from the result because a quantized source no longer has the original outer axes.
    const int64_t rows        = dst->ne[1] * dst->ne[2] * dst->ne[3];
    const int64_t rows_padded = ggml_i8_rows_padded(rows);
    const int64_t scale_rows  = ggml_i8_scale_rows(k, rows);
    const bool prequantized   = src1_t->type == GGML_TYPE_I8;
    GGML_ASSERT(src1->ne[0] == k);

    const ggml_tensor* qsrc = nullptr;
    if (prequantized) {
        GGML_ASSERT(!prequantized || (src1->op == GGML_OP_QUANTIZE_I8_CONVROT && src1->ne[1] == rows_padded + scale_rows));
        // The group size is only checked in this kernel; the rotation itself was applied when the
        // rows were quantized.
        GGML_ASSERT(convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0));
        qsrc = src1_t;
    } else {
        GGML_ASSERT(convrot_group_size == 0 || (convrot_group_size <= 256 && k % convrot_group_size == 0));
        // The quantized rows come from the hidden quantization node (our
        // work buffer), computed before this node by ggml's ordering.
        qsrc = dst->src[4];
        // A missing quantization node counts as zero bytes, so for non-empty activations it fails
        // the size check below before its data is touched.
        struct {
            size_t wsize;
        } params_view{qsrc != nullptr ? ggml_nbytes(qsrc) : 0};
        const auto* params         = &params_view;
        const size_t scale_offset  = (size_t)(rows_padded * k);
        GGML_ASSERT(prequantized || params->wsize >= scale_offset + (size_t)rows * sizeof(float));
    }
    const int8_t* q            = (const int8_t*)qsrc->data;
    const uint8_t* row_scales  = (const uint8_t*)qsrc->data + rows_padded * k;
    const int8_t* w            = (const int8_t*)src0->data;
    const float* weight_scale  = src2 != nullptr ? (const float*)src2->data : nullptr;
    const float* bias          = src3 != nullptr ? (const float*)src3->data : nullptr;
    float* out                 = (float*)dst->data;
    const size_t wrow          = src0->nb[1];
    // Each thread takes a contiguous block of output features and runs every
    // row against it, so a weight row is read from memory once and reused
    // from cache for all activation rows. The integer sums are exact, so the
    // split between threads does not change any result.
    const int64_t per = (n + nth - 1) / nth;
    // The minimum keeps surplus threads in range: with n = 5 and 4 threads per is 2, the first
    // three take 2, 2 and 1 features, and the last gets an empty range.
    const int64_t j0  = std::min<int64_t>(n, per * ith);
    const int64_t j1  = std::min<int64_t>(n, j0 + per);
    // Turns one integer sum into an output value. With a row scale of 0.02, a sum of 5000, a
    // weight scale of 0.01 and a bias of 0.5, the steps give 100, 1 and 1.5. Each step rounds, so
    // merging the two scales beforehand could change the last bits.
    auto finish = [&](int64_t r, int64_t j, int32_t acc) {
        float s;
        std::memcpy(&s, row_scales + 4 * r, sizeof(float));
        float v = s * (float)acc;
        if (weight_scale != nullptr) {
            v = v * weight_scale[j];
        }
        if (bias != nullptr) {
            v = v + bias[j];
        }
        // Threads write different columns j of the same output rows, so no element has two
        // writers.
        out[r * n + j] = v;
    };
    // Activation rows in blocks of about 256 KiB so a block stays in cache
    // while the thread's weight rows stream past it.
    const int64_t block = std::max<int64_t>(4, ((int64_t)(256 * 1024) / std::max<int64_t>(k, 1)) & ~int64_t(3));
    // With k = 4096 a block has 64 rows; with k = 3000 the 87 that fit are cut to 84. As blocks
    // are multiples of four, leftover single rows can occur only in the last one.
    for (int64_t rb = 0; rb < rows; rb += block) {
        const int64_t re = std::min(rows, rb + block);
        for (int64_t j = j0; j < j1; j++) {
            const int8_t* wj = w + j * wrow;
            int64_t r        = rb;
            for (; r + 4 <= re; r += 4) {
                const int8_t* a[4] = {q + r * k, q + (r + 1) * k, q + (r + 2) * k, q + (r + 3) * k};
                int32_t acc[4];
                ggml_i8_dot4(a, wj, k, acc);
                for (int t = 0; t < 4; t++) {
                    finish(r + t, j, acc[t]);
                }
            }
            // The one to three rows left when the row count is not a multiple of four.
            for (; r < re; r++) {
                finish(r, j, ggml_i8_dot(q + r * k, wj, k));
            }
        }
    }
}
