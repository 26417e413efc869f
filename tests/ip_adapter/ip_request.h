#pragma once
// The whole-request pieces the IP-Adapter generation tests share with the
// reference script (tools/ref_ip_adapter.py): the adapter image and one
// request of a reference case.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_weights.h"
#include "ruvidu-zodizodud.h"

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

// One Euler-ancestral request of a reference case (prompt, negative prompt,
// size, seed, steps, eta, guidance, adapter strength), with the adapter
// image or without it; false when the call fails or gives no single image.
inline bool generate_ip_case(sd_ctx_t* ctx, const nlohmann::json& c, bool with_image, sd_image_t* out) {
    const std::string prompt = c["prompt"].get<std::string>();
    const std::string negative = c["negative_prompt"].get<std::string>();
    std::vector<uint8_t> bytes = ip_image_bytes();
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = c["width"].get<int>();
    p.height = c["height"].get<int>();
    p.seed = c["seed"].get<int64_t>();
    p.sample_params.sample_method = EULER_A_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = c["steps"].get<int>();
    p.sample_params.eta = c["eta"].get<float>();
    p.sample_params.guidance.txt_cfg = c["cfg_scale"].get<float>();
    p.ip_adapter_strength = c["ip_adapter_strength"].get<float>();
    if (with_image) p.ip_adapter_image = sd_image_t{224, 224, 3, bytes.data()};
    sd_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) {
        return false;
    }
    *out = images[0];
    free(images);
    return true;
}

}  // namespace qd_test
