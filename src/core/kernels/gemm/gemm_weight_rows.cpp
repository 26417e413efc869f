/*
 * Decides which weight types and tensors can be read row by row, and turns one such row into F32.
 * The type test and the widening switch list the same seven types, so a change to one must be made
 * in the other.
 */
#include "core/kernels/gemm/gemm_weight_rows.h"

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

bool gemm_weight_rows_widenable(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

bool gemm_weight_rows_readable(const ggml_tensor* w) {
    if (w->extra != nullptr) {
        return false;
    }
    // A tensor with no buffer passes: there is no backend placement that could have changed its
    // layout.
    return w->buffer == nullptr || ggml_backend_buffer_is_host(w->buffer);
}

void gemm_weight_rows_widen(ggml_type type, const void* row, float* out, int64_t K) {
    switch (type) {
        case GGML_TYPE_F16:
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(row), out, K);
            return;
        case GGML_TYPE_BF16:
            ggml_cpu_bf16_to_fp32(static_cast<const ggml_bf16_t*>(row), out, K);
            return;
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            // ggml's own dequantisation: each block's scales times its values.
            ggml_get_type_traits(type)->to_float(row, out, K);
            return;
        default:
            // Ends the process, so callers ask gemm_weight_rows_widenable first.
            GGML_ABORT("weight rows of type %s cannot be widened", ggml_type_name(type));
    }
}
