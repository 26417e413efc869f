#pragma once
// Test sets of the LTX audio-video transformer under the engine's checkpoint
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights. The
// latent widths (128 video channels, 8 x 16 audio features) are the
// network's own; the streams are cut to a few channels.
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LTXAVTestSpec {
    int64_t video_width   = 16;
    int64_t audio_width   = 8;
    int64_t heads         = 2;  // both streams; the gate biases carry the count
    int layers            = 2;
    int64_t channels      = 128;
    int64_t audio_features = 128;
    bool gated            = true;
    bool prompt_modulation = false;
    // Text connectors of the two context widths (video_width, audio_width).
    int connector_layers  = 0;
    int64_t registers     = 8;
    bool f16              = false;
};

std::vector<TestModelTensor> ltxav_test_tensors(const LTXAVTestSpec& spec, const std::string& prefix);

}  // namespace qd_test
