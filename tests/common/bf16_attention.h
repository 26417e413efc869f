#pragma once
// Networks with BF16 matrices, and their prediction with the attention on
// the BF16 dot against the same with the F32 attention kernel.
#include <functional>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "core/kernels/attention_tiled.h"
#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor_storage.h"

namespace qd_test {

// The directory with the set's half-precision (F16) tensors declared as
// another type, as a file storing them so would give.
inline OrderedMap<std::string, TensorStorage> half_as(const OrderedMap<std::string, TensorStorage>& dir,
                                                      ggml_type type) {
    OrderedMap<std::string, TensorStorage> out = dir;
    for (auto& e : out) {
        if (e.second.type == GGML_TYPE_F16) e.second.type = type;
    }
    return out;
}

// Largest |BF16-attention output - F32-attention output| and the peak of
// the F32-attention output; run computes one prediction (twice: first with
// the BF16 form switched off, then on, as it is left).
struct AttentionChange {
    double diff = 0;
    double peak = 0;
};

inline AttentionChange bf16_attention_change(const std::function<sd::Tensor<float>()>& run) {
    attention_tiled_set_bf16_enabled(false);
    const sd::Tensor<float> off = run();
    attention_tiled_set_bf16_enabled(true);
    const sd::Tensor<float> on = run();
    const std::vector<float> offv(off.data(), off.data() + off.numel());
    AttentionChange c;
    c.peak = max_abs(offv);
    // An empty or mismatched prediction differs by 1e30.
    c.diff = offv.empty() ? 1e30 : max_abs_diff(on, offv);
    return c;
}

}  // namespace qd_test
