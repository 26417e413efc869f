#pragma once
// The network widths of the tiny Qwen Image test sets, in force while an
// object of this type lives.
#include "model/diffusion/qwen_image/qwen_image.h"
#include "model/diffusion/qwen_image/qwen_image_sizes_testing.h"
#include "test_model/qwen_image.h"

namespace qd_test {

struct QwenImageTinySizes {
    QwenImageTinySizes() {
        Qwen::QwenImageSizes s;
        const QwenImageTestSpec t = qwen_image_tiny_spec(0);
        s.num_attention_heads = t.heads;
        s.attention_head_dim  = t.head_dim;
        s.in_channels         = t.in_channels;
        s.out_channels        = t.out_channels;
        s.joint_attention_dim = t.joint_dim;
        qwen_image_sizes_testing::set_sizes(s);
    }
    ~QwenImageTinySizes() { qwen_image_sizes_testing::reset(); }
    QwenImageTinySizes(const QwenImageTinySizes&)            = delete;
    QwenImageTinySizes& operator=(const QwenImageTinySizes&) = delete;
};

}  // namespace qd_test
