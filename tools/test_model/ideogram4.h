#pragma once
// Test sets of the Ideogram 4 transformer at a small width (two heads of 32,
// modulation width 16, text of 13 stacked layers of 8) under the checkpoint
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights. The
// second network, when asked for, sits under "<prefix>uncond." with its own
// values.
#include <cstdint>
#include <string>
#include <vector>

#include "model/diffusion/ideogram4/ideogram4.h"
#include "test_model/test_model.h"

namespace qd_test {

struct Ideogram4TestSpec {
    int64_t emb          = 64;
    int64_t heads        = 2;
    int64_t layers       = 2;
    int64_t intermediate = 128;
    int64_t adaln        = 16;
    int64_t text_unit    = 8;  // hidden width of one text-encoder layer
    int64_t ae_channels  = 32;
    bool uncond          = false;
    // A stray tensor whose name only begins like the second network's scope.
    bool uncond_scale    = false;
    bool f16             = false;

    // The configuration these sizes make (the runner reads only the layer
    // count from the names; tests hand it the rest).
    Ideogram4::Ideogram4Config config() const;
};

std::vector<TestModelTensor> ideogram4_test_tensors(const Ideogram4TestSpec& spec, const std::string& prefix);

// Renames the transformer tensors of set (those under prefix) as diffusers
// stores them: q, k and v as three weights holding the thirds of the fused
// one, the output projection as "attention.to_out.0".
void ideogram4_to_diffusers_names(std::vector<TestModelTensor>& set, const std::string& prefix);

}  // namespace qd_test
