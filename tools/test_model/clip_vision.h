#pragma once
// Test sets of the CLIP vision tower with projection at a small width, under
// the engine's names after a prefix, each tensor holding the fixture values
// of its transformers name (CLIPVisionModelWithProjection).
#include <cstdint>
#include <string>
#include <vector>

#include "model/te/clip.h"
#include "test_model/test_model.h"

namespace qd_test {

struct ClipVisionTestSpec {
    int32_t hidden = 64;
    int32_t intermediate = 128;
    int32_t heads = 2;
    int32_t layers = 3;
    int32_t projection = 48;
    bool gelu = true;  // quick GELU otherwise
    bool f16 = false;  // matrices and the patch kernel as F16
};

CLIPSizes clip_vision_test_sizes(const ClipVisionTestSpec& spec);

// The tower the Wan image-to-video sets read images with: 1280 wide (the
// width the transformer's image projector takes), otherwise small.
ClipVisionTestSpec wan_clip_vision_spec();

std::vector<TestModelTensor> clip_vision_test_tensors(const ClipVisionTestSpec& spec, const std::string& prefix);

// The same set under the names of the published vision-tower files
// (transformers' CLIPVisionModelWithProjection: "pre_layrnorm" as spelled
// there), which name conversion turns into the engine's names.
std::vector<TestModelTensor> clip_vision_published_tensors(const ClipVisionTestSpec& spec, const std::string& prefix);

// The same tower in the OpenCLIP layout under prefix + "model.visual.": one
// fused in_proj per layer, and "proj" stored as OpenCLIP applies it (x·P,
// [hidden, projection]), the transpose of visual_projection.weight.
std::vector<TestModelTensor> clip_vision_open_clip_tensors(const ClipVisionTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
