#pragma once
// Test sets of a CLIP text tower at a small width under the engine's names
// after a prefix ending in "text_model.", each tensor holding the fixture
// values of its transformers name (CLIPTextModel / WithProjection).
#include <cstdint>
#include <string>
#include <vector>

#include "model/te/clip.h"
#include "test_model/test_model.h"

namespace qd_test {

struct ClipTextTestSpec {
    int32_t hidden = 32;
    int32_t intermediate = 64;
    int32_t heads = 2;
    int32_t layers = 2;
    int32_t projection = 0;  // > 0: a text projection to this width
    bool gelu = false;       // quick GELU otherwise
};

CLIPSizes clip_text_test_sizes(const ClipTextTestSpec& spec);

std::vector<TestModelTensor> clip_text_test_tensors(const ClipTextTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
