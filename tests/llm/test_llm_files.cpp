#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend/log_capture.h"
#include "ggml-cpu.h"
#include "llm/llm_fixture.h"
#include "model/te/llm.h"
#include "loading/model_manager.h"
#include "test_model/llm.h"

namespace {

const std::string kRole = "text_encoders.llm.";

using qd_test::cpu;

qd_test::LLMTestSpec spec_of(const std::string& arch) {
    qd_test::LLMTestSpec s;
    s.arch          = arch;
    s.vocab         = 512;
    s.mlp           = arch == "gpt_oss_20b" ? 32 : 96;
    s.split_experts = arch == "gpt_oss_20b";
    s.f16           = true;
    return s;
}

// The test set of arch as a standalone encoder file: published names
// without any prefix, or the GGUF short names holding the same values.
std::string encoder_file(const std::string& arch, bool gguf) {
    const std::string name = "llm-" + arch + (gguf ? ".gguf" : ".safetensors");
    std::string error;
    std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            const qd_test::LLMTestSpec s = spec_of(arch);
            std::vector<qd_test::TestModelTensor> tensors =
                gguf ? qd_test::llm_test_tensors_gguf(s, "") : qd_test::llm_test_tensors(s, "");
            if (tensors.empty()) {
                *err = "no tensors for " + arch;
                return false;
            }
            return qd_test::write_tensor_file(p, gguf ? qd_test::TestModelFormat::GGUF
                                                      : qd_test::TestModelFormat::Safetensors,
                                              tensors, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

struct Loaded {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<LLM::LLMRunner> runner;
    bool opened = false;
    bool ok     = false;

    Loaded(const std::string& path, LLM::LLMArch arch) {
        opened = mm->loader.init_from_file(path, kRole);
        if (!opened) return;
        mm->loader.convert_tensors_name();
        runner = std::make_unique<LLM::LLMRunner>(arch, cpu(), mm->loader.tensor_storage_map, "text_encoders.llm",
                                                  false, mm);
        if (!runner->load_error.empty()) return;
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, "text_encoders.llm");
        ok = mm->register_param_tensors("LLM", params, ModelManager::Resident, cpu(), cpu()) &&
             mm->validate_registered_tensors();
    }
    // The manager's storage refers to the runner's tensors: it goes first.
    ~Loaded() {
        mm.reset();
        runner.reset();
    }
};

LLM::LLMArch arch_of(const std::string& name) {
    for (int a = 0; a < LLM::ARCH_COUNT; a++) {
        if (name == LLM::llm_arch_to_str[a]) return static_cast<LLM::LLMArch>(a);
    }
    return LLM::ARCH_COUNT;
}

sd::Tensor<int> ids(int64_t n) {
    std::vector<int> v;
    for (int64_t i = 0; i < n; i++) v.push_back(static_cast<int>((i * 131 + 7) % 500));
    return sd::Tensor<int>({n}, v);
}

TEST(LLMFiles, SafetensorsAndGgufGiveTheSameStates) {
    for (const char* arch : {"qwen3", "qwen2.5vl", "mistral_small3.2", "gpt_oss_20b"}) {
        SCOPED_TRACE(arch);
        Loaded st(encoder_file(arch, false), arch_of(arch));
        Loaded gg(encoder_file(arch, true), arch_of(arch));
        ASSERT_TRUE(st.ok);
        ASSERT_TRUE(gg.ok);
        EXPECT_EQ(st.runner->config.num_layers, 2);
        EXPECT_EQ(gg.runner->config.num_layers, 2);
        EXPECT_EQ(st.runner->config.vocab_size, 512);
        EXPECT_EQ(gg.runner->config.vocab_size, 512);
        for (const std::set<int>& layers : {std::set<int>{}, std::set<int>{1, 3}}) {
            sd::Tensor<float> a = st.runner->compute(2, ids(12), {}, {}, layers);
            sd::Tensor<float> b = gg.runner->compute(2, ids(12), {}, {}, layers);
            ASSERT_FALSE(a.empty());
            ASSERT_EQ(a.shape(), b.shape());
            double peak = 0;
            for (int64_t i = 0; i < a.numel(); i++) {
                EXPECT_EQ(a.data()[i], b.data()[i]) << "element " << i;
                if (a.data()[i] != b.data()[i]) break;
                peak = std::max(peak, static_cast<double>(std::fabs(a.data()[i])));
            }
            EXPECT_GT(peak, 0.0);
        }
    }
}

TEST(LLMFiles, TruncatedFileFailsToLoad) {
    struct Row {
        bool gguf;
        const char* message;
    };
    for (const Row& r : {Row{false, "data offsets out of bounds for tensor"}, Row{true, "exceeds the file size"}}) {
        SCOPED_TRACE(r.gguf ? "gguf" : "safetensors");
        const std::string src = encoder_file("qwen3", r.gguf);
        std::ifstream in(src, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 1000u);
        const std::string cut =
            qd_test::test_model_cache_dir() + "/llm-truncated" + (r.gguf ? ".gguf" : ".safetensors");
        {
            std::ofstream out(cut, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 3 / 4));
        }
        LogCapture logs;
        Loaded l(cut, LLM::QWEN3);
        EXPECT_FALSE(l.opened);
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
        std::remove(cut.c_str());
    }
}

}  // namespace
