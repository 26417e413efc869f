// The channel norm with SiLU of the 3-D convolution's input copy in sixteen
// lanes (compiler flags set per file in cmake/parts/core/kernels.cmake).
#include <cstdint>

#include "core/kernels/vec_exp.h"

void qd_norm_silu_positions_avx512(float* v, int64_t n, int64_t C, const float* g, const float* b, float eps) {
    qd_vec::norm_silu_positions<qd_vec::f16x>(v, n, C, g, b, eps);
}
