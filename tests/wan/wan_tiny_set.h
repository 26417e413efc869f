#pragma once
// The tiny WAN text-to-video set the engine runs in the tests and the
// reference scripts rebuild (tools/ref/ref_wan_generate.py): its widths, its
// files (umT5 text encoder and transformer in one file, the WAN 2.1
// autoencoder at its published widths in another) and the request of the
// reference runs.
#include <string>
#include <vector>

#include "loading/wan_detection_testing.h"
#include "model/diffusion/wan/wan_sizes_testing.h"
#include "setup/wan_vae_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/t5.h"
#include "test_model/test_model.h"
#include "test_model/wan.h"
#include "test_model/wan_vae.h"

namespace qd_test {

// The widths the runner's size seam is set to: 2 layers stand for the
// 30-block row and 3 for the 40-block row.
inline wan_sizes_testing::Sizes wan_tiny_sizes() {
    wan_sizes_testing::Sizes s;
    s.small_layers = 2;
    s.large_layers = 3;
    s.dim          = 256;
    s.ffn_dim      = 512;
    s.heads        = 2;
    s.text_dim     = 64;
    return s;
}

// The umT5 text encoder (unless left out) and the transformer of spec under
// prefix, in one file.
inline bool write_wan_tiny_set(const std::string& path, const WanTestSpec& wan, bool with_text_encoder,
                               const std::string& prefix, std::string* error) {
    T5TestSpec t5;
    t5.umt5 = true;
    t5.f16  = true;
    std::vector<TestModelTensor> all;
    if (with_text_encoder) all = t5_test_tensors(t5, "text_encoders.t5xxl.transformer.");
    for (auto& t : wan_test_tensors(wan, prefix)) all.push_back(t);
    return write_tensor_file(path, TestModelFormat::Safetensors, all, error);
}

// The WAN 2.1 autoencoder at its published widths (context setup builds
// that one), as a separate file in half precision.
inline const char* wan_tiny_vae_name() { return "wan-vae-wan21_full-f16.gguf"; }
inline bool write_wan_tiny_vae(const std::string& path, std::string* error) {
    const std::string list = std::string(test_model_fixtures_dir()) + "/wan_vae/wan21_full/tensors.txt";
    return write_wan_vae(path, list, WanVaeLayout::GGUF, true, error);
}

// The Wan 2.2 autoencoder (48 latent channels) at the narrow widths of the
// reference's "wan22" list, as a separate file in single precision; context
// setup builds it at those widths while a Wan22TinySizes lives.
inline const char* wan22_tiny_vae_name() { return "wan-vae-wan22-f32.gguf"; }
inline bool write_wan22_tiny_vae(const std::string& path, std::string* error) {
    const std::string list = std::string(test_model_fixtures_dir()) + "/wan_vae/wan22/tensors.txt";
    return write_wan_vae(path, list, WanVaeLayout::GGUF, false, error);
}

// While alive: the TI2V set (48 latent channels, 256 wide) is detected as
// such and its autoencoder built at the narrow widths (base and decoder 8).
struct Wan22TinySizes {
    Wan22TinySizes() {
        wan_detection_testing::set_width(256);
        wan_vae_sizes_testing::Sizes narrow;
        narrow.dim     = 8;
        narrow.dec_dim = 8;
        wan_vae_sizes_testing::set_sizes(narrow);
    }
    ~Wan22TinySizes() {
        wan_detection_testing::reset();
        wan_vae_sizes_testing::reset();
    }
    Wan22TinySizes(const Wan22TinySizes&)            = delete;
    Wan22TinySizes& operator=(const Wan22TinySizes&) = delete;
};

// The TI2V transformer of the tiny set: 2 blocks, 48 latent channels in and
// out.
inline WanTestSpec wan22_ti2v_tiny_spec() {
    WanTestSpec wan;
    wan.layers  = 2;
    wan.in_dim  = 48;
    wan.out_dim = 48;
    return wan;
}

// The reference runs' request: 16 x 16, seed 42, Euler in 4 steps, no
// guidance (the high-noise expert has its own guidance block, default cfg
// 7; the references run both experts without guidance).
inline sd_vid_gen_params_t wan_tiny_request(int frames) {
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                                    = "a fox running through snow";
    p.width                                     = 16;
    p.height                                    = 16;
    p.seed                                      = 42;
    p.video_frames                              = frames;
    p.sample_params.sample_method               = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps                = 4;
    p.sample_params.guidance.txt_cfg            = 1.f;
    p.high_noise_sample_params.guidance.txt_cfg = 1.f;
    return p;
}

// The custom sigmas of the pipeline references (ref_wan_generate.py SIGMAS).
inline const std::vector<float>& wan_tiny_sigmas() {
    static const std::vector<float> sigmas = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    return sigmas;
}

}  // namespace qd_test
