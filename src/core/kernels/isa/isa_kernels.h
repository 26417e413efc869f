#pragma once
// The per-instruction-set row kernels that the CPU operations pick from at
// run time (cpu_isa.h says which the CPU runs), declared once for the
// operations and for the tests that compare the forms.
#include <cstddef>
#include <cstdint>

// Row kernels with a baseline form and per-ISA forms that all give the same
// bits (the tests compare each form with the baseline's):
// One (image, group) of the fused group norm: count floats from x (rows of
// W, channels of plane) -> y, channel c scaled by w[c] and shifted by b[c];
// with a (not null) the group normed is that of x plus a[c] on channel c
// (ggml_group_norm_rows.cpp).
#define QD_GROUP_NORM_GROUP(isa)                                                                                  \
    void qd_group_norm_group_##isa(const float* x, float* y, int64_t W, int64_t count, int64_t plane,             \
                                   const float* w, const float* b, const float* a, float eps);
// `rows` layer norm rows of n floats, x[q] -> y[q], scaled by w and shifted
// by b (when not null) (ggml_layer_norm_rows.cpp).
#define QD_LAYER_NORM_ROWS(isa)                                                                                   \
    void qd_layer_norm_rows_##isa(const float* const* x, float* const* y, int rows, int64_t n, float eps,         \
                                  const float* w, const float* b);
// n <= 128 positions of the channel RMS norm (channel rows P floats apart,
// C channels, gamma g or null) (ggml_channel_rms_norm.cpp).
#define QD_CHANNEL_RMS_BLOCK(isa)                                                                                 \
    void qd_channel_rms_block_##isa(const float* x, float* y, int64_t P, int64_t C, int64_t n, const float* g,    \
                                    float eps);
// One work item of the transposing copy: s(a, b) = s[b * A + a] -> d[a * B +
// b] for a in [a0, a1), b in [b0, b1) (ggml_transpose_cont.cpp).
#define QD_TRANSPOSE_BLOCK(isa)                                                                                   \
    void qd_transpose_block_##isa(const float* s, int64_t A, float* d, int64_t B, int64_t a0, int64_t a1,         \
                                  int64_t b0, int64_t b1);
// One group of the F16-weight product's packed activations: w rows (ld
// floats apart) of kc depths -> o[k * w + j] (gemm_f16w.cpp).
#define QD_GEMM_F16W_PACK_GROUP(isa)                                                                              \
    void qd_gemm_f16w_pack_group_##isa(const float* x, int64_t ld, int w, ptrdiff_t kc, float* o);

// n floats of the tanh GELU, in -> out (ggml_gelu_precise.cpp).
#define QD_GELU_ROWS(isa) void qd_gelu_rows_##isa(const float* in, float* out, int64_t n);

QD_GROUP_NORM_GROUP(generic)
QD_GELU_ROWS(generic)
QD_LAYER_NORM_ROWS(generic)
QD_CHANNEL_RMS_BLOCK(generic)
QD_TRANSPOSE_BLOCK(generic)
QD_GEMM_F16W_PACK_GROUP(generic)

#if defined(QD_GEMM_X86) || defined(__x86_64__)
QD_GROUP_NORM_GROUP(avx2)
QD_GROUP_NORM_GROUP(avx512)
QD_LAYER_NORM_ROWS(avx2)
QD_LAYER_NORM_ROWS(avx512)
QD_CHANNEL_RMS_BLOCK(avx2)
QD_CHANNEL_RMS_BLOCK(avx512)
QD_TRANSPOSE_BLOCK(avx2)
QD_TRANSPOSE_BLOCK(avx512)
QD_GEMM_F16W_PACK_GROUP(avx2)
QD_GEMM_F16W_PACK_GROUP(avx512)
QD_GELU_ROWS(avx2)
QD_GELU_ROWS(avx512)

// The F16-weight product's panel of `have` F16 rows (row r at w + r * ld
// bytes), depths k0 .. k0+kc-1 (type 0; 1 .. 3 the block-quantised types),
// per variant (gemm_f16w_rows_x86.inc).
bool qd_gemm_f16w_rows_panel_avx2(int type, const char* w, size_t ld, int64_t k0, int have, ptrdiff_t kc,
                                  float* panel);
bool qd_gemm_f16w_rows_panel_avx512(int type, const char* w, size_t ld, int64_t k0, int have, ptrdiff_t kc,
                                    float* panel);
// The SnakeBeta pass: the filters over taps with the outputs as lanes, and
// the sine-squared activation (ggml_snake_resample.cpp).
void qd_snake_fir_avx2(const float* const* at, const float* f, int taps, float* out, int64_t n);
void qd_snake_activate_avx2(float* v, int64_t n, float a, float den);
void qd_snake_fir_avx512(const float* const* at, const float* f, int taps, float* out, int64_t n);
void qd_snake_activate_avx512(float* v, int64_t n, float a, float den);

// The channel norm with SiLU of n positions of C channels (conv3d_f16w.cpp).
void qd_norm_silu_positions_avx2(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps);
void qd_norm_silu_positions_avx512(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps);

// The INT8 product's exact integer dots of signed bytes (ggml_int8.cpp).
int32_t qd_i8_dot_avx512vnni(const int8_t* a, const int8_t* b, int64_t k);
void qd_i8_dot4_avx512vnni(const int8_t* const* a, const int8_t* b, int64_t k, int32_t* out);
#endif
