#pragma once
// Test tensors of PiD at a small width under the checkpoint names: so far
// the low-quality latent stack (convolutions, residual blocks, token heads
// and gates) and the patch-level blocks. Every tensor holds the fixture values of its own name.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct PidLQTestSpec {
    int64_t hidden     = 32;
    int64_t lq_hidden  = 8;   // 4 groups of 2 in the residual norms
    int64_t lq_in      = 16;  // input channels of the first convolution
    int64_t res_blocks = 4;
    int64_t injections = 2;
    bool pit_head      = false;
    bool scalar_gate   = false;
};

// prefix: the network root, e.g. "model.diffusion_model.net.".
std::vector<TestModelTensor> pid_lq_test_tensors(const PidLQTestSpec& spec, const std::string& prefix);

// One patch-level block under prefix + "patch_blocks.<index>.".
std::vector<TestModelTensor> pid_patch_block_test_tensors(int64_t hidden, int64_t heads, int64_t mlp, int index,
                                                          const std::string& prefix);

// One pixel-level block under prefix + "pixel_blocks.<index>.".
std::vector<TestModelTensor> pid_pixel_block_test_tensors(int64_t pixel_dim, int64_t hidden, int64_t patch,
                                                          int64_t attn_dim, int64_t heads, int index,
                                                          const std::string& prefix);

// Sizes of the whole network; the defaults are the tiny test sizes (width
// 32 in 2 heads, patch 4, 4 pixel features, pixel attention 16 in 2 heads,
// 2 patch blocks with feed-forward 48, 1 pixel block, text width 64).
struct PidTestSizes {
    int64_t hidden       = 32;
    int64_t heads        = 2;
    int64_t patch        = 4;
    int64_t pixel        = 4;
    int64_t pixel_attn   = 16;
    int64_t pixel_heads  = 2;
    int64_t patch_depth  = 2;
    int64_t pixel_depth  = 1;
    int64_t mlp          = 48;
    int64_t context      = 64;
    bool f16             = false;  // matrices and kernels as F16
};

// The whole network with the low-quality stack of lq (lq.hidden must be
// sizes.hidden; one injection per gate); version 1.5 adds the pixel-level
// head and gate.
std::vector<TestModelTensor> pid_test_tensors(const PidLQTestSpec& lq, const std::string& prefix,
                                              const PidTestSizes& sizes = {});

}  // namespace qd_test
