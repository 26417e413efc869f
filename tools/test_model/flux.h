#pragma once
// Test sets of the Flux-family transformer at a small width (two heads of
// 128, the head width the rotary axes fix) under the original single-file
// names, each tensor holding the fixture values of its name without the
// prefix, so that the reference script computes with the same weights.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_model/clip_text.h"
#include "test_model/llm.h"
#include "test_model/test_model.h"

namespace qd_test {

struct FluxTestSpec {
    int64_t hidden = 256;
    int64_t heads = 2;
    int64_t double_blocks = 2;
    int64_t single_blocks = 2;
    int64_t in_channels = 64;    // latent channels x patch area, plus conditioning channels
    int64_t out_channels = 64;
    int64_t context_dim = 64;    // the tiny T5's width
    int64_t vec_dim = 768;       // 0: no pooled vector
    bool guidance = true;
    bool chroma = false;         // approximator instead of per-block modulation
    int64_t chroma_inner = 64;   // the approximator's inner width (the published one is 5120)
    // Pixel model (Chroma layout with a patch convolution and a pixel head
    // in place of the input and final projections; 3 image channels).
    bool radiance = false;
    int64_t patch_kernel = 16;   // 8: the half-size convolution variant
    bool x0 = false;             // the "__x0__" marker: the head predicts the clean image
    int64_t nerf_hidden = 16;    // published: 64
    int64_t nerf_ratio = 2;      // published: 4
    int64_t nerf_blocks = 2;     // published: 4
    int64_t nerf_freqs = 4;      // published: 8
    // Flux.2 layout (also klein without guidance): no biases, three shared
    // modulation layers, gated SiLU feed-forward of width 3 x hidden, no
    // pooled vector; in_channels / out_channels 128 with patch 1.
    bool flux2 = false;
    // SeFi-Image (with flux2): two time embedders "dual_time_embed" in place
    // of the time and guidance embedders.
    bool sefi = false;
    // Ovis Image layout: RMS norm "txt_norm" before the text projection,
    // gate / up / down feed-forward in the double blocks and a gated one in
    // the single blocks (use with vec_dim 0 and no guidance).
    bool ovis = false;
    bool f16 = false;
};

std::vector<TestModelTensor> flux_test_tensors(const FluxTestSpec& spec, const std::string& prefix);

// The sets of one double and one single block the whole-run tests use: Flux
// (with guidance), and Chroma (the approximator, no guidance).
FluxTestSpec one_block_flux_spec();
FluxTestSpec one_block_chroma_spec();

// The CLIP-L tower of a whole Flux set (small width: tests set these sizes
// through clip_sizes_testing before loading the set). Its pooled width is
// the transformer's vec_dim.
ClipTextTestSpec flux_set_clip_spec();

// A whole model set in the single-file layout: the transformer under
// "model.diffusion_model.", CLIP-L (not for Chroma, which reads T5 alone)
// and the tiny T5 under "text_encoders.", and a 16-channel KL autoencoder
// under "first_stage_model." (the test set's autoencoder with the latent
// convolutions widened and without the quant convolutions, as the Flux
// autoencoder is built). fixtures_dir as for test_model_tensors. A pixel
// model's set has no autoencoder.
bool flux_set_tensors(const FluxTestSpec& spec, const std::string& fixtures_dir, std::vector<TestModelTensor>& out,
                      std::string* error);

// The KL autoencoder of that set alone (latent 16, no quant convolutions),
// or the 32-channel one of the folded-latent families (with them), under
// "first_stage_model." (appended to out).
bool kl_vae_tensors(const std::string& fixtures_dir, int64_t latent, std::vector<TestModelTensor>& out,
                    std::string* error);

// Writes that set as one safetensors or GGUF file, or as a diffusers folder
// (transformer/, vae/, text_encoder/ and for Flux text_encoder_2/).
bool write_flux_set(const std::string& path, TestModelFormat format, const FluxTestSpec& spec,
                    const std::string& fixtures_dir, std::string* error);

// The files of that set's diffusers folder (relative path to its tensors):
// the transformer under diffusers' names, the text encoders and the
// autoencoder; `set` is what flux_set_tensors gives.
bool flux_diffusers_files(const FluxTestSpec& spec, const std::vector<TestModelTensor>& set,
                          const std::string& fixtures_dir, std::map<std::string, std::vector<TestModelTensor>>& files,
                          std::string* error);

// A whole set of a version conditioned by a language model (Flux.2, klein,
// Ovis Image, Longcat-Image, SeFi-Image): the transformer of spec under
// "model.diffusion_model.", the encoder of llm under "text_encoders.llm."
// and, for the 128-channel versions (spec.flux2), the 32-channel KL
// autoencoder with its latent batch-norm statistics, else the 16-channel
// Flux autoencoder, under "first_stage_model.".
bool flux_llm_set_tensors(const FluxTestSpec& spec, const LLMTestSpec& llm, const std::string& fixtures_dir,
                          std::vector<TestModelTensor>& out, std::string* error);

// The set with its transformer under the diffusers names of its version
// (still under "model.diffusion_model.", values and rows unchanged), for
// write_llm_family_set's diffusers folder. Flux.2 and klein only: the
// other LLM-conditioned versions keep layouts of their own.
std::vector<TestModelTensor> flux_llm_diffusers_names(const FluxTestSpec& spec,
                                                      const std::vector<TestModelTensor>& set);

}  // namespace qd_test
