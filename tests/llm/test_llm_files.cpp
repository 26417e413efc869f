#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/log_capture.h"
#include "ggml-cpu.h"
#include "llm/llm_fixture.h"
#include "model/te/llm.h"
#include "loading/model_manager.h"
#include "test_model/ernie_image.h"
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

// How a test opens its file: under the role's prefix, as the text-encoder
// file a user names (any saved layout), or as a whole model folder.
enum class Open { role_prefix, text_encoder, folder };

struct Loaded {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<LLM::LLMRunner> runner;
    bool opened = false;
    bool ok     = false;

    Loaded(const std::string& path, LLM::LLMArch arch, Open how = Open::role_prefix) {
        switch (how) {
            case Open::role_prefix:
                opened = mm->loader.init_from_file(path, kRole);
                break;
            case Open::text_encoder:
                opened = mm->loader.init_text_encoder_from_file(path, TextEncoderRole::llm) ==
                         ModelLoader::TextEncoderLoad::added;
                break;
            case Open::folder:
                opened = mm->loader.init_from_file(path, "");
                break;
        }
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

// A class as transformers' save_pretrained writes it
// (tests/fixtures/llm/saved/<cls>.txt, from tools/ref/ref_llm_saved.py): each
// saved tensor holding the fixture values of the engine name the list gives,
// the q and k projections times qk_scale.
std::vector<qd_test::TestModelTensor> saved_class(const std::string& cls, float qk_scale) {
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(qd_test::read_list_lines(std::string(QD_FIXTURES) + "/llm/saved/" + cls + ".txt", lines, &error))
        << error;
    std::vector<qd_test::TestModelTensor> out;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string saved, value, shape;
        fields >> saved >> value >> shape;
        qd_test::TestModelTensor t;
        t.name        = saved;
        t.value_name  = value;
        t.torch_shape = qd_test::parse_shape(shape);
        t.value_shape = t.torch_shape;
        for (const std::string tail : {"self_attn.q_proj.weight", "self_attn.k_proj.weight"}) {
            if (value.rfind(kRole, 0) == 0 && value.size() > tail.size() &&
                value.compare(value.size() - tail.size(), tail.size(), tail) == 0) {
                t.value_scale = qk_scale;
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

// The tiny Ernie Image set as its diffusers folder, with the text encoder
// saved as cls (text_encoder/ of the published folder).
bool write_ernie_folder(const std::string& dir, const std::vector<qd_test::TestModelTensor>& encoder,
                        std::string* error) {
    std::vector<qd_test::TestModelTensor> set;
    if (!qd_test::ernie_image_set_tensors({}, qd_test::test_model_fixtures_dir(), set, error)) return false;
    set.erase(std::remove_if(set.begin(), set.end(), [](const auto& t) { return t.name.rfind(kRole, 0) == 0; }),
              set.end());
    for (qd_test::TestModelTensor t : encoder) {
        t.name = kRole + t.name;
        set.push_back(std::move(t));
    }
    return qd_test::write_llm_family_set(dir, qd_test::TestModelFormat::Diffusers, set,
                                         qd_test::test_model_fixtures_dir(), error);
}

// Gemma 2 (PiD) and Ministral 3 (Ernie Image) in the classes transformers
// saves them as, given as the text-encoder file a user names and, for
// Ministral 3, inside the Ernie Image diffusers folder: every layer's states
// on a short and a 120-token prompt match those of the class reloaded by
// transformers (tools/ref/ref_llm_saved.py checks them against the stored
// cases). The Gemma 2 short case has scores large enough that its 50 soft
// cap bends them; Ministral 3's YaRN rotary departs from plain rotary
// with distance. The q/k rows are read as saved (rotate-half pairs).
TEST(LLMFiles, SavedClassesGiveTheStatesOfTransformers) {
    struct Ref {
        const char* fixture;
        float qk_scale;
    };
    struct Case {
        const char* cls;
        const char* arch;
        std::vector<Ref> refs;
        bool ernie_folder;
    };
    const std::vector<Ref> gemma2 = {{"gemma2_2b_sharp", 4.0f}, {"gemma2_2b_long", 1.0f}};
    const std::vector<Ref> ministral3 = {{"ministral3.3b", 1.0f}, {"ministral3.3b_long", 1.0f}};
    const std::vector<Case> cases = {
        {"Gemma2Model", "gemma2_2b", gemma2, false},
        {"Gemma2ForCausalLM", "gemma2_2b", gemma2, false},
        {"Ministral3ForCausalLM", "ministral3.3b", ministral3, false},
        {"Mistral3Model", "ministral3.3b", ministral3, true},
        {"Mistral3ForConditionalGeneration", "ministral3.3b", ministral3, true},
    };
    const std::string root = testing::TempDir() + "/qd_llm_saved_" + std::to_string(getpid());
    for (const Case& c : cases) {
        for (const Ref& r : c.refs) {
            SCOPED_TRACE(std::string(c.cls) + " / " + r.fixture);
            const qd_test::LLMReference ref = qd_test::read_llm_reference(r.fixture);
            ASSERT_FALSE(ref.rows.empty()) << "missing fixture " << r.fixture;
            ASSERT_EQ(ref.arch, c.arch);
            const std::vector<qd_test::TestModelTensor> tensors = saved_class(c.cls, r.qk_scale);
            ASSERT_FALSE(tensors.empty());
            const std::string dir = root + "/" + c.cls + "_" + r.fixture;
            std::filesystem::create_directories(dir);
            std::string error;
            const std::string file = dir + "/model.safetensors";
            ASSERT_TRUE(qd_test::write_tensor_file(file, qd_test::TestModelFormat::Safetensors, tensors, &error))
                << error;
            std::vector<std::pair<std::string, Open>> forms = {{file, Open::text_encoder}};
            if (c.ernie_folder) {
                ASSERT_TRUE(write_ernie_folder(dir + "/ernie_image", tensors, &error)) << error;
                forms.push_back({dir + "/ernie_image", Open::folder});
            }
            std::vector<std::string> keys = {"embed"};
            for (int64_t k = 1; k < ref.layers; k++) keys.push_back("layer" + std::to_string(k));
            keys.push_back("final");
            for (const auto& [path, how] : forms) {
                SCOPED_TRACE(how == Open::folder ? "diffusers folder" : "text-encoder file");
                Loaded l(path, arch_of(c.arch), how);
                ASSERT_TRUE(l.ok);
                if (how == Open::folder) EXPECT_EQ(l.mm->loader.get_sd_version(), VERSION_ERNIE_IMAGE);
                EXPECT_EQ(l.runner->config.num_layers, ref.layers);
                const sd::Tensor<float> out = l.runner->compute(2, qd_test::llm_case_ids(ref.tokens), {}, {}, {}, true);
                const double d = qd_test::llm_block_diff(out, ref, keys, 64);
                EXPECT_LT(d, 1e-4 * ref.peak);
                printf("%s / %s (%s): largest difference %.3g (peak %.4g)\n", c.cls, r.fixture,
                       how == Open::folder ? "folder" : "file", d, ref.peak);
            }
        }
    }
    std::filesystem::remove_all(root);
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
