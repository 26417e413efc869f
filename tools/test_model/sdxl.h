#pragma once
// A seeded random SDXL model set: the SDXL UNet layout (three levels, no
// attention at the first, 1 / 2 / 10 transformer blocks, the 2816-value
// added condition) at model channels 32, CLIP ViT-L/14 768 wide and OpenCLIP
// bigG 1280 wide (so the prompt embedding is SDXL's 2048 values) with fewer
// layers and a narrower MLP through the CLIP size record, and the SD 1.x
// set's KL autoencoder. One original-layout single file; values are the
// shared fixture values, as tools/ref/ref_sdxl.py computes with them.
#include <map>
#include <string>
#include <vector>

#include "model/te/clip.h"
#include "test_model/clip_text.h"
#include "test_model/test_model.h"

namespace qd_test {

// The two text towers of the set; tests install their sizes for
// OPENAI_CLIP_VIT_L_14 and OPEN_CLIP_VIT_BIGG_14 through the size record
// (sdxl_install_clip_sizes) before loading the set.
ClipTextTestSpec sdxl_clip_l_spec();
ClipTextTestSpec sdxl_clip_g_spec();
void sdxl_install_clip_sizes();

// Every tensor under the single-file names ("model.diffusion_model.",
// "conditioner.embedders.0/1.", "first_stage_model."). fixtures_dir holds
// sdxl/unet_tensors.txt and the SD 1.x set's vae/tensors.txt.
bool sdxl_test_tensors(const std::string& fixtures_dir, std::vector<TestModelTensor>& out, std::string* error);

// The set as one file (Safetensors or GGUF) in the shared cache, written on
// first use; empty with the reason on failure.
std::string ensure_sdxl_test_model(TestModelFormat format, std::string* error);

// The set as the pinned libraries store it (sdxl/layouts.txt, written by
// tools/ref/ref_sdxl_layouts.py from what they wrote): the tensors of each
// stored file, keyed by its path inside a diffusers folder, and under
// "single" the text encoders of the original single file (CLIP-G in the
// OpenCLIP form, its text projection the transpose of a linear weight).
bool sdxl_published_files(const std::string& fixtures_dir, std::map<std::string, std::vector<TestModelTensor>>& files,
                          std::string* error);

// The set in a published layout in the shared cache: Safetensors, the
// original single file; Diffusers, the folder save_pretrained writes (its
// autoencoder the set's, in the diffusers names).
std::string ensure_sdxl_published_model(TestModelFormat format, std::string* error);

// The same two layouts of the set as SDXL Instruct-Pix2Pix: the UNet's first
// convolution takes 8 channels (the noisy latent, then the image latent), as
// StableDiffusionXLInstructPix2PixPipeline.save_pretrained stores it.
std::string ensure_sdxl_pix2pix_model(TestModelFormat format, std::string* error);

}  // namespace qd_test
