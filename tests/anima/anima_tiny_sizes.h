#pragma once
// The network widths of the tiny Anima test sets (tools/test_model/anima.h)
// put in place of the published ones: through set_anima_tiny_sizes for the
// rest of the process, or while an AnimaTinySizes lives.
#include "model/diffusion/anima/anima.h"
#include "model/diffusion/anima/anima_sizes_testing.h"
#include "test_model/anima.h"

namespace qd_test {

inline void set_anima_tiny_sizes(const AnimaTestSpec& s) {
    Anima::AnimaSizes z;
    z.hidden_size    = s.hidden;
    z.num_heads      = s.heads;
    z.head_dim       = s.head_dim;
    z.context_dim    = s.context;
    z.adapter_dim    = s.context;
    z.adapter_heads  = s.adapter_heads;
    z.adapter_vocab  = s.adapter_vocab;
    z.adapter_blocks = s.adapter_blocks;
    anima_sizes_testing::set_sizes(z);
}

struct AnimaTinySizes {
    explicit AnimaTinySizes(const AnimaTestSpec& s = {}) { set_anima_tiny_sizes(s); }
    ~AnimaTinySizes() { anima_sizes_testing::reset(); }
    AnimaTinySizes(const AnimaTinySizes&)            = delete;
    AnimaTinySizes& operator=(const AnimaTinySizes&) = delete;
};

}  // namespace qd_test
