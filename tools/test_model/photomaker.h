#pragma once
// Test data of PhotoMaker: the ID encoder of either version at reduced
// widths, its tensors under the names of the published files (loaded under
// "pmid.") or under the engine's names, each holding the fixture values of
// its engine name ("pmid." + block path; the vision tower's tensors the
// values of their transformers names, as tools/test_model/clip_vision.h).
#include <cstdint>
#include <string>
#include <vector>

#include "test_model/clip_vision.h"
#include "test_model/test_model.h"

namespace qd_test {

struct PhotoMakerTestSpec {
    // quick GELU, as the published ViT-L/14 tower
    ClipVisionTestSpec tower{64, 128, 2, 2, 96, false, false};
    int64_t projection_2 = 160;
    int64_t id_dim = 512;
    int64_t dim_head = 64;
    int64_t depth = 4;
    int64_t ff_mult = 4;  // the face resampler's feed-forward width / its width
    bool v2 = false;
    bool f16 = false;  // matrices and the patch kernel as F16

    int64_t embed_dim() const { return tower.projection + projection_2; }
};

// published: the names of the published checkpoints without the "pmid."
// the engine loads them under (the tower's "pre_layrnorm", the token
// projection's "0"/"2", the feed-forward's "1"/"3"); otherwise the engine's
// names with "pmid.".
std::vector<TestModelTensor> photomaker_test_tensors(const PhotoMakerTestSpec& spec, bool published);

}  // namespace qd_test
