// The product's micro-kernel built for the generic instruction set (compiler
// flags set per file in cmake/parts/graph.cmake). Vectors are the baseline
// x86-64's own 16 bytes: wider GCC vectors on SSE2 keep every accumulator in
// memory.
#define QD_GEMM_FN qd_gemm_f16w_tiles_generic
#define QD_GEMM_DEEP_FN qd_gemm_f16w_deep_tiles_generic
#define QD_GEMM_STREAM_FN qd_gemm_f16w_stream_tiles_generic
#define QD_GEMM_MR_FN qd_gemm_f16w_mr_generic
#define QD_GEMM_NR_FN qd_gemm_f16w_nr_generic
#define QD_GEMM_VBYTES 16
#define QD_GEMM_MV 2
#define QD_GEMM_NR 6
#include "core/kernels/gemm/gemm_f16w_kernel.inc"

#include "core/kernels/gemm/transpose4x4.h"
#include "core/kernels/isa/isa_kernels.h"

// The baseline's group of packed activations: groups of a multiple of four
// rows by 4x4 vector transposes, as for the weight panels; others one by
// one.
void qd_gemm_f16w_pack_group_generic(const float* xr, int64_t ld, int w, ptrdiff_t kc, float* o) {
    ptrdiff_t k = 0;
#if defined(__SSE__)
    if (w % 4 == 0) {
        for (; k + 4 <= kc; k += 4) {
            for (int j = 0; j < w; j += 4) {
                transpose4x4(xr + j * ld + k, ld, o + k * w + j, w);
            }
        }
    }
#endif
    for (; k < kc; k++) {
        for (int j = 0; j < w; j++) {
            o[k * w + j] = xr[j * ld + k];
        }
    }
}
