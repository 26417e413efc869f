#pragma once
// Seeded random audio autoencoder sets in their checkpoint layout: the LTX
// audio decoder with its vocoder (and optionally the bandwidth-extension
// generator with its analysis bases), and MiniMax H3's audio autoencoder.
// Values are the shared fixture values of each name, as
// tools/ref/ref_ltx_audio_vae.py and tools/ref/ref_minimax_h3_audio_vae.py compute
// with.
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_test {

struct LtxAudioVaeSizes {
    int base_channels = 8;
    std::vector<int> ch_mult = {1, 2, 4};
    int num_res_blocks = 2;
    int latent_channels = 8;
    int latent_frequency_bins = 16;
    int audio_channels = 2;       // of the decoder's output convolution
    int vocoder_channels = 2;     // of the vocoder's output convolution
    int statistics = -1;          // values per statistics vector; -1: channels x bins
    int vocoder_width = 64;       // six halvings must leave a channel
    std::vector<int> ups_kernels = {11, 4, 4, 4, 4, 4};
    std::vector<int> res_kernels = {3, 7, 11};
    bool bwe = false;
    int bwe_width = 32;
    std::vector<int> bwe_ups_kernels = {12, 11, 4, 4, 4};
    int n_fft = 512;
    int bwe_mel_bins = 64;
};

// Every tensor of the set in file order, F32.
std::vector<TestModelTensor> ltx_audio_vae_test_tensors(const LtxAudioVaeSizes& sizes);

// The set as one file (safetensors or GGUF).
bool write_ltx_audio_vae(const std::string& path, TestModelFormat format, const LtxAudioVaeSizes& sizes,
                         std::string* error);

// MiniMax H3's audio autoencoder at the given widths (the published ones are
// 64, 2048 and 1024; the latent keeps 32 channels), weight-norm folded into
// plain weights as the engine reads them.
struct MiniMaxH3AudioSizes {
    int encoder_dim = 64;
    int latent_dim  = 2048;
    int decoder_dim = 1024;
};
std::vector<TestModelTensor> minimax_h3_audio_vae_test_tensors(const MiniMaxH3AudioSizes& sizes);
// The narrow widths the tests use: encoder 2, trunk 512, BigVGAN 128.
MiniMaxH3AudioSizes minimax_h3_narrow_audio_sizes();
bool write_minimax_h3_audio_vae(const std::string& path, TestModelFormat format, const MiniMaxH3AudioSizes& sizes,
                                std::string* error);

}  // namespace qd_test
