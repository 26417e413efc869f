#pragma once
// An LTX audio-video set in the diffusers folder layout: the checkpoint-named
// tensors of the tiny sets (transformer with its connectors, the text
// projection, Gemma 3, the video autoencoder, the audio autoencoder with its
// vocoder) renamed to the names diffusers' classes store and split into
// their component folders (transformer/, connectors/, text_encoder/, vae/,
// audio_vae/, vocoder/). Values stay those of the checkpoint names, but for
// Gemma 3's norm weights, which transformers saves for a (1 + w) scale (the
// checkpoint holds them with the 1 folded in).
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

// The diffusers folder and name of one checkpoint tensor, or an empty
// folder for a tensor diffusers does not store.
struct LTX2DiffusersName {
    std::string folder;
    std::string name;
};
// `bwe`: the vocoder is the bandwidth-extension pair (its generators keep
// their own scopes); `encoder_stages`: down blocks of the video encoder.
LTX2DiffusersName ltx2_diffusers_name(const std::string& checkpoint_name, bool bwe, int encoder_stages);

// Writes the folder at `dir` (created); every tensor must have a diffusers
// name.
bool write_ltx2_diffusers_folder(const std::string& dir, const std::vector<TestModelTensor>& tensors,
                                 std::string* error);

}  // namespace qd_test
