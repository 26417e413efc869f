#pragma once
// Test sets of the HunyuanVideo transformer under the engine's checkpoint
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights. The
// head width is the 128 the rotary axes fix; everything else is cut small.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct HunyuanVideoTestSpec {
    int64_t hidden        = 128;
    int64_t heads         = 1;
    int double_blocks     = 1;
    int single_blocks     = 0;
    int64_t in_channels   = 33;
    int64_t out_channels  = 16;
    int64_t context_dim   = 64;
    int patch[3]          = {1, 2, 2};  // pt, ph, pw
    int64_t vec_in_dim    = 0;          // "vector_in" when > 0
    int64_t vision_in_dim = 0;          // "vision_in" when > 0
    bool guidance         = false;      // "guidance_in"
    bool byt5             = false;      // "byt5_in"
    bool time_r           = false;      // "time_r_in"
    bool cond_type        = false;      // "cond_type_embedding.weight"
    bool f16              = false;
    // The key-norm width written (0: hidden / heads); another value gives a
    // file whose head width the rotary axes cannot take.
    int64_t head_dim_override = 0;
    // Names as the published checkpoints have them ("img_attn_qkv",
    // "time_in.mlp.0", ...), which the loader renames; each tensor still holds
    // the values of its engine name.
    bool checkpoint_names = false;
};

std::vector<TestModelTensor> hunyuan_video_test_tensors(const HunyuanVideoTestSpec& spec, const std::string& prefix);

// The same set under the names of the diffusers HunyuanVideo classes
// (HunyuanVideo15Transformer3DModel's "time_embed", the original class's
// "time_text_embed"): q, k and v apart (thirds of the fused tensors' values;
// a single block's fused input cut into q, k, v and the MLP rows), the final
// norm's halves in diffusers' (scale, shift) order. spec.checkpoint_names is
// ignored.
std::vector<TestModelTensor> hunyuan_video_diffusers_tensors(const HunyuanVideoTestSpec& spec,
                                                             const std::string& prefix);

// The published checkpoint name of an engine name (without prefix).
std::string hunyuan_video_checkpoint_name(const std::string& engine_name);

}  // namespace qd_test
