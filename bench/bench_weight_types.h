#pragma once
// Quantised weight types for the network benches: a case argument names the
// type, and the declared F16 matrices that the loader would convert to that
// type (its rule for a global weight type: whole blocks per row, no biases,
// norms or embedders) are requested in it, as a model converted on loading
// or read from a quantised GGUF file holds them.
#include <cstdint>
#include <string>

#include "core/tensor/ordered_map.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "ggml.h"
#include "loading/model_loader.h"
#include "core/tensor/tensor_storage.h"

namespace qd_bench {

// Case argument -> weight type: 0 F32, 1 F16, 3 Q8_0, 4 Q4_0, 5 Q4_K, 6 and
// 7 BF16 (7: with the BF16 dot switched off, see bf16_dot_case); 2 is left
// to each bench, which uses it for an F16 variant of its own.
inline ggml_type case_weight_type(int64_t arg) {
    switch (arg) {
        case 0: return GGML_TYPE_F32;
        case 3: return GGML_TYPE_Q8_0;
        case 4: return GGML_TYPE_Q4_0;
        case 5: return GGML_TYPE_Q4_K;
        case 6:
        case 7: return GGML_TYPE_BF16;
        default: return GGML_TYPE_F16;
    }
}

// Requests `type` for every F16 matrix of the declaration the loader
// converts to it; F32 and F16 leave the declaration as it is.
inline void request_weight_type(OrderedMap<std::string, TensorStorage>& declared, ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return;
    const ModelLoader rules;
    for (auto& entry : declared) {
        TensorStorage& t = entry.second;
        if (t.type == GGML_TYPE_F16 && t.n_dims >= 2 && rules.tensor_should_be_converted(t, type)) {
            t.requested_type = type;
        }
    }
}

// BF16 weights multiply on the CPU's BF16 dot where it has one; the case
// argument 7 switches it off (the F32 product over the widened weight), for
// a comparison in one run.
inline void bf16_dot_case(int64_t arg) {
    gemm_bf16w_set_enabled(arg != 7);
}

}  // namespace qd_bench
