#pragma once
// Whole-run LoRA file tests against a diffusers pipeline after its own
// load_lora_weights: the context, the two apply modes, and LoRA files
// written at test time from the names, shapes and fixture values a
// reference script (tools/ref/ref_lora_*.py) recorded.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fixture_weights.h"
#include "common/image_diff.h"
#include "common/pipeline_match.h"
#include "ruvidu-zodizodud.h"
#include "test_model/flux.h"
#include "test_model/lora.h"
#include "test_model/test_model.h"

namespace qd_test {

using Ctx = ContextPtr;

struct LoraModeCase {
    const char* name;
    lora_apply_kind_t mode;
};
inline constexpr LoraModeCase kLoraModes[] = {{"immediately", LORA_APPLY_IMMEDIATELY},
                                              {"at_runtime", LORA_APPLY_AT_RUNTIME}};

// One run against its reference: the picture's distance, the final latent's
// largest distance and the picture's bytes.
struct RunDiff {
    ImageDiff image;
    double latent = 0;
    std::vector<uint8_t> bytes;
};

// A file in this process's folder of LoRA files.
inline std::string lora_temp_path(const std::string& file) {
    const auto dir = std::filesystem::temp_directory_path() / ("qd_lora_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / file).string();
}

// The tensors of a recorded file, in its order; keep (when given) decides
// which names go in. An entry [name, shape] holds fixture_tensor("lora:" +
// name, shape), times b_factor for a ".lora_B." factor; [name, shape, value
// name, factor] holds fixture_tensor("lora:" + value name, shape) times
// factor; [name, [], "", value] is a scalar.
inline std::vector<LoraTensor> recorded_lora_tensors(const nlohmann::json& entries, float b_factor = 1.f,
                                                     const std::function<bool(const std::string&)>& keep = nullptr) {
    std::vector<LoraTensor> out;
    for (const auto& t : entries) {
        const std::string name = t[0].get<std::string>();
        if (keep && !keep(name)) continue;
        const std::vector<int64_t> shape = t[1].get<std::vector<int64_t>>();
        if (t.size() >= 4 && t[2].get<std::string>().empty()) {
            out.push_back({name, shape, {t[3].get<float>()}});
            continue;
        }
        const std::string value_name = t.size() >= 4 ? t[2].get<std::string>() : name;
        const float factor =
            t.size() >= 4 ? t[3].get<float>() : (name.find(".lora_B.") != std::string::npos ? b_factor : 1.f);
        std::vector<float> v = fixture_tensor("lora:" + value_name, shape);
        if (factor != 1.f) {
            for (float& x : v) x *= factor;
        }
        out.push_back({name, shape, v});
    }
    return out;
}

// The saved file's tensors with the fixture values the reference gave them
// (meta["tensors"], every lora_B times meta["b_factor"]); keep decides which
// names go in.
inline std::vector<LoraTensor> saved_tensors(const nlohmann::json& meta,
                                             const std::function<bool(const std::string&)>& keep) {
    return recorded_lora_tensors(meta["tensors"], meta["b_factor"].get<float>(), keep);
}

// A context on the model applying LoRAs in the given mode, on two threads;
// noise from the "cpu" generator (as the references that draw with PyTorch's
// CPU generator) unless cpu_rng is false, prediction as the model's own
// unless given.
inline Ctx open_lora_ctx(const std::string& model, lora_apply_kind_t mode,
                         prediction_kind_t prediction = PREDICTION_COUNT, bool cpu_rng = true) {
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

// A Flux-family set written with write_flux_set, cached under name (the
// other tests of that set give it the same name); empty, with the reason,
// on failure.
inline std::string flux_family_set(const std::string& name, const FluxTestSpec& spec, std::string* error) {
    return ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            return write_flux_set(p, TestModelFormat::Safetensors, spec, test_model_fixtures_dir(), err);
        },
        error);
}

// The Flux set of one double and one single block.
inline std::string flux_set(std::string* error) {
    return flux_family_set("flux-set.safetensors", one_block_flux_spec(), error);
}

// A recorded form ({"tensors": [...], "metadata": {...}}) written as a
// safetensors file of that name; the path, empty on failure.
inline std::string write_recorded_lora(const std::string& file, const nlohmann::json& form) {
    std::map<std::string, std::string> metadata;
    if (form.contains("metadata")) metadata = form["metadata"].get<std::map<std::string, std::string>>();
    const std::string path = lora_temp_path(file);
    std::string error;
    if (!write_lora_tensors(path, LoraFileFormat::Safetensors, recorded_lora_tensors(form["tensors"]), &error,
                            metadata)) {
        ADD_FAILURE() << error;
        return "";
    }
    return path;
}

}  // namespace qd_test
