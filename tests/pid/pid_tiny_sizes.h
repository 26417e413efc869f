#pragma once
// The tiny PixelDiT network's sizes: what detection cannot see in a file.
#include "model/diffusion/pid.h"

namespace qd_test {

inline Pid::PixelDiTConfig pid_tiny_sizes() {
    Pid::PixelDiTConfig c;
    c.hidden_size          = 32;
    c.num_heads            = 2;
    c.patch_size           = 4;
    c.pixel_hidden_size    = 4;
    c.pixel_attn_dim       = 16;
    c.pixel_num_heads      = 2;
    c.patch_depth          = 2;
    c.pixel_depth          = 1;
    c.patch_mlp_hidden_dim = 48;
    c.context_dim          = 64;
    return c;
}

}  // namespace qd_test
