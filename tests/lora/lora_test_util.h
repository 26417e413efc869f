/*
 * Makes tensors from a seed or a single value, writes them to a per-process temp folder, loads the
 * file back into a GGMLLoraModel and runs a small graph whose result is the weight difference as
 * plain floats, which expect_close compares with a test's own numbers. Extents stay in ggml order
 * until the writer needs them reversed. The models share one CPU backend, and log lines go to one
 * process-wide list, so a test creates its Quiet before it loads or evaluates anything.
 */
#pragma once
// Small LoRA files written at test time and a harness that evaluates what a
// loaded file contributes, on the CPU backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "model/adapter/lora.h"
#include "test_model/lora.h"

namespace lora_test {

// Created on the first call and kept for the rest of the process, so models can hold the pointer
// without owning it.
inline ggml_backend_t cpu() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// One stored tensor: extents in ggml order, F32 values (dtype other than
// F32 only for malformed-file cases, with zero bytes).
struct Arr {
    std::string name;
    std::vector<int64_t> ne;
    std::vector<float> v;
    std::string dtype = "F32";
};

// The same seed and extents give the same values again, so a closed form can be computed from the
// Arr that was written. Extents {12, 4} give 48 values.
inline Arr rnd(const std::string& name, std::vector<int64_t> ne, uint32_t seed) {
    size_t n = 1;
    for (int64_t e : ne) n *= (size_t)e;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    Arr a{name, std::move(ne), std::vector<float>(n)};
    for (float& x : a.v) x = dist(gen);
    return a;
}

// Empty extents mean zero dimensions, which still hold one value.
inline Arr scalar(const std::string& name, float value) { return Arr{name, {}, {value}}; }

using Format = qd_test::LoraFileFormat;

inline std::string temp_dir() {
    static std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("qd_lora_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    return dir;
}

inline std::string write_lora_file(const std::string& label, const std::vector<Arr>& tensors, Format format,
                                   const std::map<std::string, std::string>& metadata = {}) {
    std::string stem = label;
    std::replace(stem.begin(), stem.end(), ' ', '_');
    const char* ext = format == Format::Safetensors ? ".safetensors" : format == Format::GGUF ? ".gguf" : ".ckpt";
    const std::string path = temp_dir() + "/" + stem + ext;
    std::vector<qd_test::LoraTensor> out;
    for (const Arr& a : tensors) {
        // Only the extents are reversed, not the data: ggml names the fastest axis first, the
        // writer's shape names it last, so {8, 2} becomes [2, 8] over the same values.
        out.push_back({a.name, std::vector<int64_t>(a.ne.rbegin(), a.ne.rend()), a.v, a.dtype});
    }
    std::string error;
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
    // the path is returned even when writing failed.
    EXPECT_TRUE(qd_test::write_lora_tensors(path, format, out, &error, metadata)) << error;
    return path;
}

// Returns null when loading fails, so callers assert on the result before using it.
inline std::shared_ptr<GGMLLoraModel> load_model(const std::string& path, const std::string& prefix = "",
                                                 LoraModel::TensorFilter filter = nullptr,
                                                 SDVersion version = VERSION_SD1) {
    auto model = std::make_shared<GGMLLoraModel>(path, cpu(), path, prefix, version, cpu());
    if (!model->load_from_file(2, filter)) {
        return nullptr;
    }
    return model;
}

// The model's difference for a weight of extents ne; the weight exists
// only as a shape reference.
inline std::optional<sd::Tensor<float>> eval_weight_diff(GGMLLoraModel& model, const std::string& name,
                                                         std::vector<int64_t> ne, bool with_lora) {
    return model.compute<float>(
        [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = model.new_graph_custom(4096);
            ggml_tensor* w = ggml_new_tensor(model.compute_ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
            ggml_tensor* d = model.get_weight_diff(name, model.runtime_backend, model.compute_ctx, w, with_lora);
            if (d == nullptr) {
                return nullptr;
            }
            // The difference may be a view or a permuted tensor; ggml_cont lays it out
            // contiguously, so the values read back are in plain ggml order.
            ggml_build_forward_expand(gf, ggml_cont(model.compute_ctx, d));
            return gf;
        },
        1);
}

inline bool weight_diff_exists(GGMLLoraModel& model, const std::string& name, std::vector<int64_t> ne,
                               bool with_lora) {
    return eval_weight_diff(model, name, std::move(ne), with_lora).has_value();
}

// The tolerance follows the largest wanted magnitude but never drops below rel itself: with rel
// 1e-5, a peak of 4 allows 4e-5 and a peak of 0.1 allows 1e-5. A failed ASSERT leaves only this
// helper, not the calling test.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float rel) {
    ASSERT_EQ(got.size(), want.size());
    float scale = 0.f;
    for (float x : want) scale = std::max(scale, std::fabs(x));
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], rel * std::max(1.f, scale)) << "element " << i;
    }
}

// Records every log line while alive (and keeps the test output quiet).
struct Quiet {
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The list and the callback are process-wide, so a second Quiet alive at the same time would
    // clear the first one's lines, and whichever ends first uninstalls the callback for both.
    Quiet() {
        lines().clear();
        sd_set_log_callback(
            [](sd_log_level_t, const char* text, void*) {
                std::lock_guard<std::mutex> lock(mutex());
                lines().push_back(text);
            },
            nullptr);
    }
    ~Quiet() { sd_set_log_callback(nullptr, nullptr); }
    // Counts lines that contain part, not occurrences within a line.
    size_t count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex());
        size_t n = 0;
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) n++;
        }
        return n;
    }
};

}  // namespace lora_test
