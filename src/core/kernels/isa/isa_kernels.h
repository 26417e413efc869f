#pragma once
// The per-instruction-set row kernels that the CPU operations pick from at
// run time (cpu_isa.h says which the CPU runs), declared once for the
// operations and for the tests that compare the forms.
#include <cstdint>

#if defined(QD_GEMM_X86) || defined(__x86_64__)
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
