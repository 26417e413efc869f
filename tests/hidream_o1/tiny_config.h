#pragma once
// The sizes of the tiny HiDream O1 test set (tools/test_model/hidream_o1.h)
// as the runners take them through the size seam.
#include "model/diffusion/hidream_o1/hidream_o1.h"

namespace qd_test {

inline HiDreamO1::HiDreamO1Config hidream_o1_tiny_config() {
    HiDreamO1::HiDreamO1Config c   = HiDreamO1::default_config();
    c.llm.num_layers               = 2;
    c.llm.hidden_size              = 64;
    c.llm.intermediate_size        = 96;
    c.llm.num_heads                = 2;
    c.llm.num_kv_heads             = 1;
    c.llm.head_dim                 = 128;  // the multi-axis rotary sections need the full head
    c.llm.vision.num_layers        = 2;
    c.llm.vision.hidden_size       = 64;  // 16 heads of 4
    c.llm.vision.intermediate_size = 96;
    c.llm.vision.out_hidden_size   = 64;
    return c;
}

}  // namespace qd_test
