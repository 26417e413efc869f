#pragma once
// Whole requests with LoRA files a diffusers pipeline saved, shared by the
// LoRA file tests: the saved file rebuilt from the names, shapes and fixture
// values its reference script recorded, a context applying LoRAs in a given
// mode, and the tiny Flux-family sets the references ran on.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_weights.h"
#include "common/image_diff.h"
#include "ruvidu-zodizodud.h"
#include "test_model/flux.h"
#include "test_model/lora.h"
#include "test_model/test_model.h"

namespace qd_lora {

// The saved file's tensors with the fixture values the reference gave them
// (meta["tensors"]: [name, shape] pairs; every lora_B times
// meta["b_factor"]); keep decides which names go in.
inline std::vector<qd_test::LoraTensor> saved_tensors(const nlohmann::json& meta,
                                                      const std::function<bool(const std::string&)>& keep) {
    const float b_factor = meta["b_factor"].get<float>();
    std::vector<qd_test::LoraTensor> out;
    for (const auto& t : meta["tensors"]) {
        const std::string name = t[0].get<std::string>();
        if (!keep(name)) continue;
        const std::vector<int64_t> shape = t[1].get<std::vector<int64_t>>();
        std::vector<float> v = qd_test::fixture_tensor("lora:" + name, shape);
        if (name.find(".lora_B.") != std::string::npos) {
            for (float& x : v) x *= b_factor;
        }
        out.push_back({name, shape, v});
    }
    return out;
}

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// A context on the model applying LoRAs in the given mode, on two threads;
// noise from the "cpu" generator (as the references that draw with PyTorch's
// CPU generator) unless cpu_rng is false, prediction as the model's own
// unless given.
inline Ctx open_ctx(const std::string& model, lora_apply_kind_t mode, prediction_kind_t prediction = PREDICTION_COUNT,
                    bool cpu_rng = true) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads = 2;
    if (cpu_rng) {
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
    }
    cp.lora_apply_mode = mode;
    cp.prediction = prediction;
    return Ctx(new_sd_ctx(&cp));
}

struct ModeCase {
    const char* name;
    lora_apply_kind_t mode;
};
inline constexpr ModeCase kModes[] = {{"immediately", LORA_APPLY_IMMEDIATELY}, {"at_runtime", LORA_APPLY_AT_RUNTIME}};

// One request against a reference run: pixels, final latent and the bytes.
struct RunDiff {
    qd_test::ImageDiff image;
    double latent = 0;
    std::vector<uint8_t> bytes;
};

// A Flux-family set written with write_flux_set, cached under name (the
// other tests of that set give it the same name); empty, with the reason,
// on failure.
inline std::string flux_family_set(const std::string& name, const qd_test::FluxTestSpec& spec, std::string* error) {
    return qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            return qd_test::write_flux_set(p, qd_test::TestModelFormat::Safetensors, spec,
                                           qd_test::test_model_fixtures_dir(), err);
        },
        error);
}

// The Flux set of one double and one single block.
inline std::string flux_set(std::string* error) {
    return flux_family_set("flux-set.safetensors", qd_test::one_block_flux_spec(), error);
}

}  // namespace qd_lora
