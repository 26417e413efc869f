#pragma once
// Tiny language models with their vision towers, written at test time as
// files (the text model and the tower in one file, or the tower as a
// separate vision file) and loaded through the model manager on the CPU.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"
#include "loading/model_manager.h"
#include "test_model/llm.h"
#include "test_model/llm_vision.h"

namespace qd_test {

inline const char* vision_text_arch(const LLMVisionTestSpec& v) {
    return v.arch == "qwen3vl" ? "qwen3vl" : "qwen2.5vl";
}

inline LLMTestSpec vision_text_spec(const LLMVisionTestSpec& v) {
    LLMTestSpec s;
    s.arch  = vision_text_arch(v);
    s.vocab = 512;
    s.f16   = v.f16;
    return s;
}

inline std::string vision_spec_tag(const LLMVisionTestSpec& v) {
    return v.arch + "-" + std::to_string(v.layers) + (v.split_qkv ? "-qkv3" : "-qkv1") +
           (v.split_patch ? "-p2" : "-p3") + (v.f16 ? "-f16" : "-f32") +
           (v.out_hidden != LLMVisionTestSpec{}.out_hidden ? "-out" + std::to_string(v.out_hidden) : "");
}

// The text model and its tower in one file under "text_encoders.llm.".
inline std::string vision_llm_file(const LLMVisionTestSpec& v) {
    std::string error;
    std::string path = ensure_cached_model(
        "llm-vision-" + vision_spec_tag(v) + ".safetensors",
        [&](const std::string& p, std::string* err) {
            std::vector<TestModelTensor> tensors = llm_test_tensors(vision_text_spec(v), "");
            std::vector<TestModelTensor> tower   = llm_vision_test_tensors(v, "", "text_encoders.llm.");
            tensors.insert(tensors.end(), tower.begin(), tower.end());
            return write_tensor_file(p, TestModelFormat::Safetensors, tensors, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The text model alone (published names) and the tower alone under the
// GGUF short names of a separate vision file; drop_name, when given, is
// left out of the vision file.
inline std::string vision_text_only_file(const LLMVisionTestSpec& v) {
    std::string error;
    std::string path = ensure_cached_model(
        "llm-text-for-" + vision_spec_tag(v) + ".safetensors",
        [&](const std::string& p, std::string* err) {
            return write_tensor_file(p, TestModelFormat::Safetensors, llm_test_tensors(vision_text_spec(v), ""),
                                     err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

inline std::string vision_gguf_file(const LLMVisionTestSpec& v, const std::string& drop_name = "") {
    std::string error;
    std::string path = ensure_cached_model(
        "llm-vision-" + vision_spec_tag(v) + (drop_name.empty() ? "" : "-without-" + drop_name) + ".gguf",
        [&](const std::string& p, std::string* err) {
            std::vector<TestModelTensor> tower = llm_vision_test_tensors_gguf(v, "text_encoders.llm.");
            std::vector<TestModelTensor> kept;
            for (auto& t : tower) {
                if (t.name != drop_name) kept.push_back(t);
            }
            if (kept.empty()) {
                *err = "no GGUF vision names for " + v.arch;
                return false;
            }
            return write_tensor_file(p, TestModelFormat::GGUF, kept, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// A runner with vision on, loaded from the files given (each under its
// prefix) with names converted as for `version` (VERSION_COUNT: the one the
// loader detects) and the weights in wtype (GGML_TYPE_COUNT: as stored); ok
// when every weight was found and read.
struct VisionLoaded {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<LLM::LLMRunner> runner;
    bool ok = false;

    VisionLoaded(const std::vector<std::pair<std::string, std::string>>& files, LLM::LLMArch arch,
                 ggml_backend_t backend, SDVersion version = VERSION_COUNT, ggml_type wtype = GGML_TYPE_COUNT) {
        for (const auto& f : files) {
            if (!mm->loader.init_from_file(f.first, f.second)) return;
        }
        mm->loader.version = version;
        mm->loader.convert_tensors_name();
        if (wtype != GGML_TYPE_COUNT) {
            mm->loader.set_wtype_override(wtype, "");
        }
        runner = std::make_unique<LLM::LLMRunner>(arch, backend, mm->loader.tensor_storage_map,
                                                  "text_encoders.llm", true, mm);
        if (!runner->load_error.empty()) return;
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, "text_encoders.llm");
        ok = mm->register_param_tensors("LLM", params, ModelManager::Resident, backend, backend) &&
             mm->validate_registered_tensors();
    }
    ~VisionLoaded() {
        mm.reset();
        runner.reset();
    }
};

inline LLM::LLMArch vision_llm_arch(const LLMVisionTestSpec& v) {
    return v.arch == "qwen3vl" ? LLM::QWEN3_VL : LLM::QWEN2_5_VL;
}

// Outputs written by tools/ref/ref_llm_vision.py for one case.
struct VisionReference {
    int64_t width = 0, height = 0, tokens = 0;
    std::vector<std::vector<float>> outputs;
    double peak = 0;
};

inline VisionReference read_vision_reference(const std::string& name) {
    VisionReference r;
    std::ifstream in(std::string(QD_FIXTURES) + "/llm_vision/" + name + ".txt");
    std::string line;
    int64_t count = 0;
    std::getline(in, line);
    std::istringstream(line) >> r.width >> r.height >> r.tokens >> count;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        std::vector<float> v;
        for (float x; ls >> x;) {
            v.push_back(x);
            r.peak = std::max(r.peak, static_cast<double>(std::fabs(x)));
        }
        r.outputs.push_back(std::move(v));
    }
    EXPECT_EQ(static_cast<int64_t>(r.outputs.size()), count) << name;
    return r;
}

// The reference picture [W, H, 3, 1] and frame block [W, H, 2, 3, 1].
inline sd::Tensor<float> vision_picture(int64_t w, int64_t h) {
    return fixture_input("llm_vision.image", {w, h, 3, 1});
}
inline sd::Tensor<float> vision_frames(int64_t w, int64_t h) {
    return fixture_input("llm_vision.frames", {w, h, 2, 3, 1});
}

}  // namespace qd_test
