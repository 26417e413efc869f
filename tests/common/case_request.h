#pragma once
// One request of a reference case as the SD-family reference scripts run
// diffusers' pipelines: Euler ancestral on the "discrete" schedule with the
// case's prompt, negative prompt, size, steps, eta and guidance.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ruvidu-zodizodud.h"

namespace qd_test {

// Runs the case with the given seed; edit adds what a caller's request
// needs beyond that. The image is owned by the caller; false when the call
// fails or gives no single image.
inline bool generate_euler_a_case(sd_ctx_t* ctx, const nlohmann::json& c, int64_t seed, sd_image_t* out,
                                  const std::function<void(sd_img_gen_params_t&)>& edit = nullptr) {
    const std::string prompt = c["prompt"].get<std::string>();
    const std::string negative = c["negative_prompt"].get<std::string>();
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = c["width"].get<int>();
    p.height = c["height"].get<int>();
    p.seed = seed;
    p.sample_params.sample_method = EULER_A_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = c["steps"].get<int>();
    p.sample_params.eta = c["eta"].get<float>();
    p.sample_params.guidance.txt_cfg = c["cfg_scale"].get<float>();
    if (edit) edit(p);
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
