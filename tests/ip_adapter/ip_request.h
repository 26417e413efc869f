#pragma once
// The whole-request pieces the IP-Adapter generation tests share with the
// reference script (tools/ref/ref_ip_adapter.py): the adapter image and one
// request of a reference case.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/case_request.h"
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
    std::vector<uint8_t> bytes = ip_image_bytes();
    return generate_euler_a_case(ctx, c, c["seed"].get<int64_t>(), out, [&](sd_img_gen_params_t& p) {
        p.ip_adapter_strength = c["ip_adapter_strength"].get<float>();
        if (with_image) p.ip_adapter_image = sd_image_t{224, 224, 3, bytes.data()};
    });
}

}  // namespace qd_test
