#pragma once
// Test sets of HiDream O1 at a small width: the language-model denoiser
// under "model." (2 layers of width 64, 2 query heads and 1 key/value head
// of 128, the full token table) and its vision tower under "model.visual."
// (Qwen 3-VL tower, 2 blocks of width 64). Every tensor holds the fixture
// values of its own name, so the reference scripts compute with the same
// weights.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct HiDreamO1TestSpec {
    int64_t layers        = 2;
    int64_t hidden        = 64;
    int64_t mlp           = 96;
    int64_t heads         = 2;
    int64_t kv_heads      = 1;
    int64_t head_dim      = 128;  // the multi-axis rotary sections need the full head
    int64_t vocab         = 151936;
    int64_t patch         = 32;
    int64_t vision_layers = 2;   // 0: no tower in the set
    // The tower's 3-D patch kernel as one 2-D kernel per frame
    // ("patch_embed.proj.0/1"), as GGUF files hold it (ggml keeps at most
    // four dimensions).
    bool split_patch = false;
    bool f16              = false;
};

// The denoiser's tensors under prefix (e.g. "model.").
std::vector<TestModelTensor> hidream_o1_test_tensors(const HiDreamO1TestSpec& spec, const std::string& prefix);
// The denoiser and the tower as one checkpoint ("model." and "model.visual.").
std::vector<TestModelTensor> hidream_o1_checkpoint_tensors(const HiDreamO1TestSpec& spec);

}  // namespace qd_test
