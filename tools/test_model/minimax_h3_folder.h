#pragma once
// MiniMax H3 as a diffusers model folder: the test sets of the transformer,
// the video and the audio autoencoders under the names and in the forms the
// diffusers classes save them (transformer/, vae/, audio_vae/, each with its
// config.json), and a text encoder in text_encoder/. Every tensor holds the
// values its checkpoint counterpart holds in the single-file sets, so a
// folder and a file of the same sizes are the same networks.
#include <string>
#include <vector>

#include "model/vae/minimax_h3_vae_sizes_testing.h"
#include "test_model/audio_vae.h"
#include "test_model/minimax_h3.h"
#include "test_model/test_model.h"

namespace qd_test {

struct MiniMaxH3FolderFiles {
    std::vector<TestModelTensor> transformer, vae, audio_vae;
    std::string transformer_config, vae_config, audio_vae_config;
};

// The three networks in the folder's form (no file written). spec must have
// the time embedder (the classes have no timestep table).
MiniMaxH3FolderFiles minimax_h3_folder_files(const MiniMaxH3TestSpec& spec,
                                             const minimax_h3_vae_sizes_testing::Sizes& vae,
                                             const MiniMaxH3AudioSizes& audio);

// Writes the folder at dir; text_encoder (names as the encoder's own file
// has them) goes to text_encoder/model.safetensors when not empty.
bool write_minimax_h3_folder(const std::string& dir, const MiniMaxH3TestSpec& spec,
                             const minimax_h3_vae_sizes_testing::Sizes& vae, const MiniMaxH3AudioSizes& audio,
                             const std::vector<TestModelTensor>& text_encoder, std::string* error);

}  // namespace qd_test
