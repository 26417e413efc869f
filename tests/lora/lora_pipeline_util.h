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
#include "test_model/lora.h"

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
