#pragma once
// The whole-request pieces the IP-Adapter generation tests share with the
// reference script (tools/ref/ref_ip_adapter.py): the adapter image, the
// small CLIP vision tower and the adapter files, a context over a test set,
// and one request of a reference case.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/case_request.h"
#include "common/fixture_model.h"
#include "common/fixture_weights.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/clip_vision.h"
#include "test_model/ip_adapter.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace qd_test {

// The adapter image of the reference cases: 224 x 224 interleaved RGB bytes.
inline std::vector<uint8_t> ip_image_bytes() {
    const uint32_t seed = fnv1a32("input.ip_adapter.image");
    std::vector<uint8_t> bytes(224 * 224 * 3);
    for (size_t i = 0; i < bytes.size(); i++) {
        const float u = fixture_uniform_pm1(seed, static_cast<uint32_t>(i));
        bytes[i] = static_cast<uint8_t>(std::floor((u + 1.0f) * 0.5f * 255.0f + 0.5f));
    }
    return bytes;
}

// The reference script's tower: hidden 64, 2 heads, 3 layers, projection 48,
// GELU.
inline ClipVisionTestSpec ip_tower_spec() { return ClipVisionTestSpec{}; }

// The tower as a separate vision file in the shared cache; empty (with the
// reason) on failure.
inline std::string ip_tower_file(std::string* error) {
    const std::vector<TestModelTensor> tower = clip_vision_published_tensors(ip_tower_spec(), "");
    return ensure_cached_model(
        "ip_adapter_tower.safetensors",
        [&](const std::string& p, std::string* err) {
            return write_tensor_file(p, TestModelFormat::Safetensors, tower, err);
        },
        error);
}

// The published files: safetensors, or the PyTorch checkpoint (.bin) in its
// zip or its legacy serialisation.
enum class IPLayout { Safetensors, Checkpoint, LegacyCheckpoint };

using IPEdit = std::function<void(std::vector<TestModelTensor>&)>;

// An adapter file in a published layout, cached under tag (edit changes the
// tensors before they are written).
inline std::string ip_adapter_file(const std::string& tag, const IPAdapterTestSpec& spec, IPLayout layout,
                                   const IPEdit& edit = nullptr) {
    std::vector<TestModelTensor> tensors = ip_adapter_test_tensors(spec);
    if (edit) edit(tensors);
    std::string error;
    const std::string name = "ip_adapter_" + tag + (layout == IPLayout::Safetensors      ? ".safetensors"
                                                     : layout == IPLayout::LegacyCheckpoint ? "_legacy.bin"
                                                                                            : ".bin");
    const std::string path = ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            switch (layout) {
                case IPLayout::Checkpoint: return write_ip_adapter_checkpoint(p, tensors, err);
                case IPLayout::LegacyCheckpoint:
                    return write_ip_adapter_checkpoint(p, tensors, err, TorchForm::Legacy);
                default: return write_tensor_file(p, TestModelFormat::Safetensors, tensors, err);
            }
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// A context over a test set (the SD 1.x set, or the SDXL set when sdxl), the
// small tower and an adapter file; null (with the reason logged) when setup
// fails.
inline sd_ctx_t* open_ip_context(const std::string& model, const std::string& tower, const std::string& adapter,
                                 bool sdxl, int threads) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.clip_vision_path = tower.c_str();
    cp.ip_adapter_path = adapter.c_str();
    cp.n_threads = threads;
    cp.rng_type = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    if (sdxl) sdxl_install_clip_sizes();
    clip_sizes_testing::set_vision(OPEN_CLIP_VIT_H_14, clip_vision_test_sizes(ip_tower_spec()));
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    clip_sizes_testing::reset();
    return ctx;
}

// One Euler-ancestral request of a reference case (prompt, negative prompt,
// size, seed, steps, eta, guidance, adapter strength), with the adapter
// image or without it; false when the call fails or gives no single image.
inline bool generate_ip_case(sd_ctx_t* ctx, const nlohmann::json& c, bool with_image, sd_image_t* out) {
    std::vector<uint8_t> bytes = ip_image_bytes();
    return generate_euler_a_case(ctx, c, c["seed"].get<int64_t>(), out, [&](sd_img_gen_params_t& p) {
        p.ip_adapter_strength = c["ip_adapter_strength"].get<float>();
        if (with_image) p.ip_adapter_image = sd_image_t{224, 224, 3, bytes.data()};
    });
}

// A run's final latent and image against a reference run's files (planar
// floats): the largest latent difference, the reference latent's largest
// value and the pixel differences; infinite when the sizes differ.
struct IPRunDiff {
    double latent = 0;
    double peak = 0;
    ImageDiff pixels;
};

inline IPRunDiff ip_run_diff(const sd::Tensor<float>& latent, const sd_image_t& img, const std::string& latent_file,
                             const std::string& image_file) {
    const std::vector<float> ref = read_f32_file(image_file);
    const std::vector<float> ref_latent = read_f32_file(latent_file);
    IPRunDiff d;
    for (float v : ref_latent) d.peak = std::max(d.peak, static_cast<double>(std::fabs(v)));
    d.latent = latent_max_diff(latent, ref_latent);
    if (ref.size() == static_cast<size_t>(img.width) * img.height * img.channel) {
        d.pixels = image_diff(img, ref);
    } else {
        d.pixels.max_abs = std::numeric_limits<double>::infinity();
    }
    return d;
}

// The bounds of a whole run against the pipeline's: the final latent within
// 0.5 % of its largest value, every pixel within three levels.
inline void expect_ip_run_matches(const IPRunDiff& d) {
    EXPECT_LT(d.latent, 5e-3 * d.peak);
    EXPECT_LT(d.pixels.max_abs, 1.2e-2);
}

}  // namespace qd_test
