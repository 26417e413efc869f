#pragma once
// Networks with BF16 matrices, and their prediction with the attention on
// the BF16 dot against the same with the F32 attention kernel.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/conv3d_f16w.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor_storage.h"

namespace qd_test {

// While it lives, BF16 convolution kernels run widened into the F32 products
// (2-D: no BF16 dot, no BF16 panels) or as F16 kernels on F32 inputs (the
// 3-D form), for the autoencoders' attention tests: the BF16 forms re-round
// every input, which would turn the attention's small differences into
// rounding steps of the later layers and measure those instead. The
// settings it found come back when it ends.
struct Bf16ConvolutionsOff {
    const int64_t dot_pixels = ggml_conv_2d_bf16_dot_pixel_limit();
    const int panels_mode    = ggml_conv_2d_bf16_panels_mode();
    const bool conv3d        = ggml_conv_3d_bf16w_enabled();
    Bf16ConvolutionsOff() {
        ggml_conv_2d_bf16_set_dot_pixel_limit(0);
        ggml_conv_2d_bf16_set_panels_mode(0);
        ggml_conv_3d_bf16w_set_enabled(false);
    }
    ~Bf16ConvolutionsOff() {
        ggml_conv_2d_bf16_set_dot_pixel_limit(dot_pixels);
        ggml_conv_2d_bf16_set_panels_mode(panels_mode);
        ggml_conv_3d_bf16w_set_enabled(conv3d);
    }
    Bf16ConvolutionsOff(const Bf16ConvolutionsOff&)            = delete;
    Bf16ConvolutionsOff& operator=(const Bf16ConvolutionsOff&) = delete;
};

// The directory with the set's half-precision (F16) tensors declared as
// another type, as a file storing them so would give; with a prefix, only
// the tensors whose names start with it.
inline OrderedMap<std::string, TensorStorage> half_as(const OrderedMap<std::string, TensorStorage>& dir,
                                                      ggml_type type, const std::string& prefix = "") {
    OrderedMap<std::string, TensorStorage> out = dir;
    for (auto& e : out) {
        if (e.second.type == GGML_TYPE_F16 && e.first.rfind(prefix, 0) == 0) e.second.type = type;
    }
    return out;
}

// Largest |BF16-attention output - F32-attention output|, the peak of the
// F32-attention output, and the two outputs (for a test's own checks of
// their shapes); run computes one prediction (twice: first with the BF16
// form switched off, then on, as it is left).
struct AttentionChange {
    double diff = 0;
    double peak = 0;
    sd::Tensor<float> off, on;
};

inline AttentionChange bf16_attention_change(const std::function<sd::Tensor<float>()>& run) {
    AttentionChange c;
    attention_tiled_set_bf16_enabled(false);
    c.off = run();
    attention_tiled_set_bf16_enabled(true);
    c.on   = run();
    c.peak = max_abs(c.off.values());
    // An empty or mismatched prediction differs by 1e30.
    c.diff = c.off.empty() ? 1e30 : max_abs_diff(c.on, c.off.values());
    return c;
}

// The change over the peak as the test's property and on the output, after
// what (the network and its weights).
inline void report_bf16_attention_change(const AttentionChange& c, const std::string& what,
                                         const std::string& property) {
    ::testing::Test::RecordProperty(property, std::to_string(c.diff / c.peak));
    std::printf("%s: BF16 attention vs F32 attention max |diff| %.3g of the peak\n", what.c_str(), c.diff / c.peak);
}

// The two must differ (the BF16 form is taken), by no more than bound of
// the F32-attention output's peak.
inline void expect_bf16_attention_near(const AttentionChange& c, double bound, const std::string& what,
                                       const std::string& property = "max_abs_diff_over_peak") {
    report_bf16_attention_change(c, what, property);
    EXPECT_GT(c.diff, 0.0) << what;
    EXPECT_LE(c.diff, bound * c.peak) << what;
}

}  // namespace qd_test
