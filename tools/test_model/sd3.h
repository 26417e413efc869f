#pragma once
// A seeded random SD3.x model set: the joint-attention transformer (24
// blocks of 24 heads of width 4, a 192 x 192 positional grid, "rms" query/key
// norms, second attention in blocks 0-3), CLIP-L at its real size, CLIP-bigG
// at a small width through the CLIP size record, a T5 encoder 4096 wide (2
// heads, 2 blocks) and a KL autoencoder with 16 latent channels. Values are
// the shared fixture values, as tools/ref/ref_sd3.py computes with them.
#include <string>
#include <vector>

#include "model/te/clip.h"
#include "test_model/clip_text.h"
#include "test_model/test_model.h"

namespace qd_test {

struct SD3TestSpec {
    // The transformer: "rms" (the set described above), "ln" (layer-norm
    // queries and keys with biases, no second attention) or "plain" (no
    // query/key norms, no second attention, as SD3 Medium).
    std::string variant = "rms";
    bool clip_l = true;
    bool clip_g = true;
    bool t5 = true;
};

// The CLIP-bigG tower of the set; tests install these sizes for
// OPEN_CLIP_VIT_BIGG_14 through the size record before loading the set.
ClipTextTestSpec sd3_clip_g_spec();
CLIPSizes sd3_clip_g_sizes();

// Every tensor under the original single-file names ("model.diffusion_model.",
// "text_encoders.", "first_stage_model.").
bool sd3_test_tensors(const SD3TestSpec& spec, std::vector<TestModelTensor>& out, std::string* error);

// The diffusers folder: each file of the folder (relative path) with its
// tensors under diffusers names.
bool sd3_diffusers_files(const SD3TestSpec& spec, std::vector<std::pair<std::string, std::vector<TestModelTensor>>>& out,
                         std::string* error);

// Writes the set: one file (Safetensors, GGUF) or a diffusers folder at path.
bool write_sd3_test_model(const std::string& path, TestModelFormat format, const SD3TestSpec& spec,
                          std::string* error);

// The whole set in the given layout inside the shared cache, written on
// first use; empty with the reason on failure.
std::string ensure_sd3_test_model(TestModelFormat format, std::string* error);
// The same for another transformer variant (single safetensors file).
std::string ensure_sd3_variant_model(const std::string& variant, std::string* error);

}  // namespace qd_test
