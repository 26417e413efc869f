#pragma once
// The sizes of the tiny Mage Flow test sets, in force while an object of
// this type lives.
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/diffusion/mage_flow/mage_flow_sizes_testing.h"
#include "test_model/qwen_image.h"

namespace qd_test {

struct MageFlowTinySizes {
    explicit MageFlowTinySizes(int64_t blocks = 2) {
        const QwenImageTestSpec t = mage_flow_tiny_spec(blocks);
        MageFlow::MageFlowSizes s;
        s.num_layers          = static_cast<int>(t.blocks);
        s.num_attention_heads = t.heads;
        s.attention_head_dim  = t.head_dim;
        s.joint_attention_dim = t.joint_dim;
        s.latent_channels     = t.in_channels;
        mage_flow_sizes_testing::set_sizes(s);
    }
    ~MageFlowTinySizes() { mage_flow_sizes_testing::reset(); }
    MageFlowTinySizes(const MageFlowTinySizes&)            = delete;
    MageFlowTinySizes& operator=(const MageFlowTinySizes&) = delete;
};

}  // namespace qd_test
