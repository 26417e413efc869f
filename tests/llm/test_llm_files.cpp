#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/source_paths.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "backend/log_capture.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "llm/llm_fixture.h"
#include "model/te/llm.h"
#include "loading/model_manager.h"
#include "test_model/ernie_image.h"
#include "test_model/float8.h"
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

    Loaded(const std::string& path, LLM::LLMArch arch, Open how = Open::role_prefix)
        : Loaded(
              [&](ModelLoader& l) {
                  switch (how) {
                      case Open::text_encoder:
                          return l.init_text_encoder_from_file(path, TextEncoderRole::llm) ==
                                 ModelLoader::TextEncoderLoad::added;
                      case Open::folder:
                          return l.init_from_file(path, "");
                      case Open::role_prefix:
                          break;
                  }
                  return l.init_from_file(path, kRole);
              },
              arch) {}
    Loaded(const std::function<bool(ModelLoader&)>& open, LLM::LLMArch arch) {
        opened = open(mm->loader);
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
// (tests/fixtures/llm/saved/<cls>.txt, from tools/ref/ref_llm_saved_gemma2_ministral3.py): each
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

// Largest difference between every hidden state of the run (all layers) and
// the reference at its stored rows.
double all_states_diff(LLM::LLMRunner& runner, const qd_test::LLMReference& ref) {
    std::vector<std::string> keys = {"embed"};
    for (int64_t k = 1; k < ref.layers; k++) keys.push_back("layer" + std::to_string(k));
    keys.push_back("final");
    const sd::Tensor<float> out = runner.compute(2, qd_test::llm_case_ids(ref.tokens), {}, {}, {}, true);
    return qd_test::llm_block_diff(out, ref, keys, 64);
}

// Gemma 2 (PiD) and Ministral 3 (Ernie Image) in the classes transformers
// saves them as, given as the text-encoder file a user names and, for
// Ministral 3, inside the Ernie Image diffusers folder: every layer's states
// on a short and a 120-token prompt match those of the class reloaded by
// transformers (tools/ref/ref_llm_saved_gemma2_ministral3.py checks them against the stored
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
            for (const auto& [path, how] : forms) {
                SCOPED_TRACE(how == Open::folder ? "diffusers folder" : "text-encoder file");
                Loaded l(path, arch_of(c.arch), how);
                ASSERT_TRUE(l.ok);
                if (how == Open::folder) {
                    EXPECT_EQ(l.mm->loader.get_sd_version(), VERSION_ERNIE_IMAGE);
                }
                EXPECT_EQ(l.runner->config.num_layers, ref.layers);
                const double d = all_states_diff(*l.runner, ref);
                EXPECT_LT(d, 1e-4 * ref.peak);
                printf("%s / %s (%s): largest difference %.3g (peak %.4g)\n", c.cls, r.fixture,
                       how == Open::folder ? "folder" : "file", d, ref.peak);
            }
        }
    }
    std::filesystem::remove_all(root);
}

// Qwen 2.5-VL's language model saved with float8 weights, as the published
// float8 text-encoder files keep it: a marker and a 0-dim "scale_weight"
// beside each weight (other tensors F32), or per-layer descriptors with a
// "weight_scale" per output row and input scales (other tensors BF16). The
// file holds the bytes safetensors' save_file wrote in
// tools/ref/ref_float8.py; given as the text-encoder file, every layer's
// states match transformers' model on the dequantised weights, within the
// bound of F16 weights (the engine holds the exact products rounded once).
TEST(LLMFiles, Float8FormsGiveTheStatesOfTheDequantisedWeights) {
    struct Case {
        const char* form;
        qd_test::Float8Spec spec;
    };
    qd_test::Float8Spec scaled;
    scaled.form            = qd_test::Float8Form::scaled;
    scaled.scale           = qd_test::Float8Scale::scalar;
    scaled.marker_elements = 2;
    qd_test::Float8Spec per_layer;
    per_layer.form         = qd_test::Float8Form::per_layer;
    per_layer.scale        = qd_test::Float8Scale::rows;
    per_layer.input_scales = true;
    per_layer.others       = "BF16";
    for (const Case& c : {Case{"scaled", scaled}, Case{"per_layer", per_layer}}) {
        SCOPED_TRACE(c.form);
        const qd_test::LLMReference ref = qd_test::read_llm_reference(std::string("qwen2.5vl_float8_") + c.form);
        ASSERT_FALSE(ref.rows.empty());
        qd_test::LLMTestSpec spec;
        spec.arch = "qwen2.5vl";
        // The published names holding the values of the reference's names.
        std::vector<qd_test::TestModelTensor> tensors = qd_test::llm_test_tensors(spec, kRole);
        for (qd_test::TestModelTensor& t : tensors) t.name = t.name.substr(kRole.size());
        std::string error;
        ASSERT_TRUE(qd_test::check_float8_file_list(
            std::string(QD_FIXTURES) + "/float8/qwen2.5vl_" + c.form + ".files",
            qd_test::float8_file_tensors(tensors, c.spec), &error))
            << error;
        const std::string path = qd_test::ensure_cached_model(
            std::string("qwen2.5vl_float8_") + c.form + ".safetensors",
            [&](const std::string& p, std::string* err) { return qd_test::write_float8_file(p, tensors, c.spec, err); },
            &error);
        ASSERT_FALSE(path.empty()) << error;
        LogCapture logs;
        Loaded l(path, LLM::QWEN2_5_VL, Open::text_encoder);
        ASSERT_TRUE(l.ok);
        EXPECT_FALSE(logs.has(SD_LOG_LEVEL_WARN, "") || logs.has(SD_LOG_LEVEL_ERROR, "")) << "the load warned";
        const double d = all_states_diff(*l.runner, ref);
        printf("Qwen 2.5-VL %s: largest difference %.3g (largest |ref| %.4g)\n", c.form, d, ref.peak);
        EXPECT_LT(d, 5e-3 * ref.peak);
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

// ---------------------------------------------------------------- as transformers saves them

namespace fs = std::filesystem;

// "name d0,d1,... digest" of every tensor transformers saved for a class
// (tools/ref/ref_llm_saved.py).
struct SavedTensor {
    std::vector<int64_t> shape;
    double digest = 0;
};

std::map<std::string, SavedTensor> read_saved_list(const std::string& cls) {
    std::map<std::string, SavedTensor> out;
    std::ifstream in(std::string(QD_FIXTURES) + "/layouts/saved_" + cls + ".txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, shape;
        SavedTensor t;
        ls >> name >> shape >> t.digest;
        std::istringstream ss(shape);
        for (std::string d; std::getline(ss, d, ',');) t.shape.push_back(std::stoll(d));
        out[name] = t;
    }
    return out;
}

// The digest of the reference script: sum of v[i] * w(i) in PyTorch order.
double digest_of(const std::vector<float>& v) {
    double sum = 0;
    for (size_t i = 0; i < v.size(); i++) {
        sum += static_cast<double>(v[i]) * (static_cast<double>((static_cast<int64_t>(i) * 7919) % 1009) / 1009.0 - 0.5);
    }
    return sum;
}

void write_file(const fs::path& path, const std::vector<qd_test::TestModelTensor>& tensors) {
    fs::create_directories(path.parent_path());
    std::string error;
    ASSERT_TRUE(qd_test::write_tensor_file(path.string(), qd_test::TestModelFormat::Safetensors, tensors, &error))
        << error;
}

enum class Folder { none, transformer_family, ltx_audio_video };

struct SavedCase {
    const char* arch;
    const char* cls;
    int64_t layers;
    Folder folder;
    std::vector<const char*> fixtures;  // a short prompt and one past 100 tokens
};

// The encoder as the class saves it, built from the test set's values moved
// to the saved form; each tensor is checked against the list of the file
// transformers wrote (names, shapes and the digest of its values, which a
// value in the wrong place changes), and the tensors the engine never reads
// (vision tower, projector, output head) are added under their saved names.
std::vector<qd_test::TestModelTensor> saved_tensors(const SavedCase& c) {
    qd_test::LLMTestSpec spec;
    spec.arch   = c.arch;
    spec.layers = c.layers;
    spec.mlp    = std::string(c.arch) == "gpt_oss_20b" ? 32 : 96;
    std::vector<qd_test::TestModelTensor> tensors = qd_test::llm_test_tensors_transformers(spec, kRole);
    const std::map<std::string, SavedTensor> list = read_saved_list(c.cls);
    EXPECT_FALSE(list.empty()) << "missing list of " << c.cls;
    std::set<std::string> built;
    for (const qd_test::TestModelTensor& t : tensors) {
        built.insert(t.name);
        auto it = list.find(t.name);
        if (it == list.end()) {
            ADD_FAILURE() << t.name << " is not saved by " << c.cls;
            continue;
        }
        EXPECT_EQ(t.torch_shape, it->second.shape) << t.name;
        const std::vector<float> v = qd_test::test_model_values(t);
        double scale = 0;
        for (float x : v) scale += std::fabs(x);
        EXPECT_NEAR(digest_of(v), it->second.digest, 1e-6 * scale + 1e-6) << t.name;
    }
    for (const auto& [name, saved] : list) {
        if (built.count(name) == 0) {
            tensors.push_back(qd_test::named_test_tensors("", {{name, saved.shape}}).front());
        }
    }
    return tensors;
}

// Mistral Small 3.2 (query and key rows in rotate-half order, which the
// runner's adjacent pairing would read as other features), Gemma 3 (other
// norm names, weights for a (1 + w) scale) and GPT-OSS (fused expert stacks
// [experts, in, out]) as transformers saves them: as a text-encoder file and,
// for the families published as diffusers folders, as the folder's
// text_encoder/ (Flux.2 dev's, LTX audio-video's), each gives transformers'
// own hidden states on a short prompt and on one past 100 tokens, as the
// GGUF file of the same weights does.
TEST(LLMFiles, TransformersSavedFormsGiveTransformersStates) {
    const std::vector<SavedCase> cases = {
        {"mistral_small3.2", "Mistral3ForConditionalGeneration", 2, Folder::transformer_family,
         {"mistral_small3.2", "mistral_small3.2_120"}},
        {"gemma3_12b", "Gemma3ForConditionalGeneration", 6, Folder::ltx_audio_video, {"gemma3_12b_16", "gemma3_12b_120"}},
        {"gpt_oss_20b", "GptOssForCausalLM", 2, Folder::none, {"gpt_oss_20b_16", "gpt_oss_20b"}},
    };
    const fs::path root = fs::path(qd_test::test_model_cache_dir()) / "llm_transformers_saved";
    for (const SavedCase& c : cases) {
        SCOPED_TRACE(c.cls);
        const std::vector<qd_test::TestModelTensor> tensors = saved_tensors(c);
        const fs::path dir = root / c.arch;
        fs::remove_all(dir);
        write_file(dir / "encoder.safetensors", tensors);
        // The same with its matrices and expert stacks in half precision,
        // as the published weights are (read and turned in their own type).
        std::vector<qd_test::TestModelTensor> half = tensors;
        for (qd_test::TestModelTensor& t : half) t.f16 = t.torch_shape.size() >= 2;
        write_file(dir / "encoder_f16.safetensors", half);
        auto file_form = [dir](const char* name) {
            return [dir, name](ModelLoader& l) {
                return l.init_text_encoder_from_file((dir / name).string(), TextEncoderRole::llm) ==
                       ModelLoader::TextEncoderLoad::added;
            };
        };
        std::vector<std::pair<std::string, std::function<bool(ModelLoader&)>>> forms = {
            {"file", file_form("encoder.safetensors")}, {"file_f16", file_form("encoder_f16.safetensors")}};
        if (c.folder != Folder::none) {
            const fs::path folder = dir / "folder";
            write_file(folder / "transformer" / "diffusion_pytorch_model.safetensors",
                       qd_test::named_test_tensors("", {{"proj_out.bias", {4}}}));
            if (c.folder == Folder::ltx_audio_video) {
                write_file(folder / "connectors" / "diffusion_pytorch_model.safetensors",
                           qd_test::named_test_tensors("", {{"text_proj_in.weight", {4, 4}}}));
            }
            write_file(folder / "text_encoder" / "model.safetensors", tensors);
            forms.push_back({"folder", [folder](ModelLoader& l) { return l.init_from_file(folder.string(), ""); }});
        }
        // The GGUF form of the same weights, where the architecture has one,
        // gives the same states.
        qd_test::LLMTestSpec spec;
        spec.arch   = c.arch;
        spec.layers = c.layers;
        spec.mlp    = std::string(c.arch) == "gpt_oss_20b" ? 32 : 96;
        const std::vector<qd_test::TestModelTensor> gguf = qd_test::llm_test_tensors_gguf(spec, kRole);
        if (!gguf.empty()) {
            const fs::path file = dir / "encoder.gguf";
            std::string error;
            ASSERT_TRUE(qd_test::write_tensor_file(file.string(), qd_test::TestModelFormat::GGUF, gguf, &error))
                << error;
            forms.push_back({"gguf", [file](ModelLoader& l) { return l.init_from_file(file.string(), kRole); }});
        }
        for (const auto& [form, open] : forms) {
            SCOPED_TRACE(form);
            Loaded l(open, arch_of(c.arch));
            ASSERT_TRUE(l.ok);
            EXPECT_EQ(l.runner->config.num_layers, c.layers);
            for (const char* fixture : c.fixtures) {
                const qd_test::LLMReference ref = qd_test::read_llm_reference(fixture);
                ASSERT_FALSE(ref.rows.empty()) << "missing fixture " << fixture;
                const double d = all_states_diff(*l.runner, ref);
                EXPECT_LT(d, (form == "file_f16" ? 1e-2 : 1e-4) * ref.peak)
                    << fixture << " (largest state " << ref.peak << ")";
                ::testing::Test::RecordProperty(std::string(c.arch) + "_" + form + "_" + fixture + "_max_abs_diff",
                                                std::to_string(d));
            }
        }
    }
    fs::remove_all(root);
}

// ---------------------------------------------------------------- as users download them

// How a form moves the fixture values of a tensor's engine name.
enum class Moved { none, rotate_half_qk, interleaved_qk, norms_plus_one };

// A file as the tool that makes it writes it (tests/fixtures/llm/files/<form>.txt,
// from tools/ref/ref_llm_files.py): its GGUF string keys, then per tensor the
// name, the engine name whose fixture values it holds (moved as the form
// moves them), shape, stored type and the digest of the stored values, which
// each tensor built here is checked against.
struct FileForm {
    std::vector<std::pair<std::string, std::string>> gguf_strings;
    std::vector<qd_test::TestModelTensor> tensors;
    // Of a form with float8 weights: each such weight's digest of its
    // stored float8 values, and the value the list gives each scale.
    std::map<std::string, double> float8_digests;
    std::map<std::string, double> scales;
};

FileForm read_file_form(const std::string& form, Moved moved) {
    FileForm out;
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(qd_test::read_list_lines(std::string(QD_FIXTURES) + "/llm/files/" + form + ".txt", lines, &error))
        << error;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() == 2) {
            out.gguf_strings.push_back({f[0], f[1]});
            continue;
        }
        if (f.size() != 5) {
            ADD_FAILURE() << "bad line '" << line << "'";
            continue;
        }
        // A scale or a quantisation descriptor: the float8 writer makes it.
        if (f[1][0] == '=') {
            if (f[3] == "F32") out.scales[f[0]] = std::stod(f[1].substr(1));
            continue;
        }
        qd_test::TestModelTensor t;
        t.name        = f[0];
        t.value_name  = f[1];
        t.torch_shape = qd_test::parse_shape(f[2]);
        t.value_shape = t.torch_shape;
        t.bf16        = f[3] == "BF16";
        if (f[3] == "F8_E4M3") out.float8_digests[t.name] = std::stod(f[4]);
        EXPECT_TRUE(f[3] == "F32" || f[3] == "F8_E4M3" || t.bf16) << t.name << " stored as " << f[3];
        const bool qk = ends_with(t.value_name, "self_attn.q_proj.weight") || ends_with(t.value_name, "self_attn.k_proj.weight");
        if (qk && moved == Moved::rotate_half_qk) t.value_rotate_half_head = 128;
        if (qk && moved == Moved::interleaved_qk) t.value_interleave_head = 128;
        if (moved == Moved::norms_plus_one && ends_with(t.value_name, "norm.weight")) t.value_offset = 1.0f;
        std::vector<float> v = qd_test::test_model_values(t);
        double scale = 0;
        for (float& x : v) {
            if (t.bf16) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
            scale += std::fabs(x);
        }
        if (f[3] != "F8_E4M3") {
            EXPECT_NEAR(digest_of(v), std::stod(f[4]), 1e-6 * scale + 1e-6) << t.name;
        }
        out.tensors.push_back(std::move(t));
    }
    return out;
}

// Language models in the files users download, given as the text-encoder
// file (the --llm path): Mistral Small 3.2 alone under plain "model." names
// as safetensors' torch API writes it (query and key rows in the rotate-half
// order of the transformers class it was cut from), the same of a 40-layer
// model cut to its first 30 blocks in bf16, read at the layers Flux.2 takes
// (10, 20, 30), and the same in the per-layer 8-bit form (float8 block
// projections beside their weight and input scales and descriptors); Ministral 3 (Ernie Image) and Gemma 2 (PiD) as
// gguf.GGUFWriter writes them under the converter's architecture key and
// names, Ministral 3's query and key rows interleaved per head and Gemma 2's
// norm weights with the 1 of their (1 + w) scale added (Gemma 3's, written
// the same way, as well). Each gives
// transformers' hidden states of the same weights on a short prompt and on
// one past 100 tokens.
TEST(LLMFiles, DownloadedFormsGiveTheStatesOfTransformers) {
    struct Row {
        const char* form;
        const char* arch;
        Moved moved;
        std::vector<const char*> fixtures;
        std::set<int> layers;  // the states compared (empty: every one)
        // Of the largest state: float weights give transformers' states to
        // F32 rounding; float8 ones are widened to F16 (the product with
        // their scale rounded once) where the reference keeps F32.
        double tolerance = 1e-4;
        // Where the linears of BF16 weights run on the CPU's BF16 dot (their
        // activations rounded to BF16, as ggml's BF16 product rounds them):
        // the bound then (0: the same). Measured 4.1e-3 over the pruned
        // form's 30 layers.
        double bf16_dot_tolerance = 0;
    };
    const std::vector<Row> rows = {
        {"mistral_small3.2_model", "mistral_small3.2", Moved::rotate_half_qk,
         {"mistral_small3.2", "mistral_small3.2_120"}, {}},
        {"mistral_small3.2_pruned", "mistral_small3.2", Moved::rotate_half_qk,
         {"mistral_small3.2_pruned", "mistral_small3.2_pruned_120"}, {10, 20, 30}, 1e-4, 1e-2},
        {"ministral3.3b_gguf", "ministral3.3b", Moved::interleaved_qk, {"ministral3.3b", "ministral3.3b_long"}, {}},
        {"gemma2_2b_gguf", "gemma2_2b", Moved::norms_plus_one, {"gemma2_2b", "gemma2_2b_long"}, {}},
        // Its runner reads Gemma 3's norms as this file holds them.
        {"gemma3_12b_gguf", "gemma3_12b", Moved::none, {"gemma3_12b_16", "gemma3_12b_120"}, {}},
        // The per-layer 8-bit form of the standalone file: float8 block
        // projections with their scalar weight scales, against the states
        // of the dequantised model.
        {"mistral_small3.2_fp8", "mistral_small3.2", Moved::rotate_half_qk,
         {"mistral_small3.2_fp8", "mistral_small3.2_fp8_120"}, {}, 5e-3},
    };
    const fs::path root = fs::path(qd_test::test_model_cache_dir()) / "llm_downloaded";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.form);
        const FileForm form = read_file_form(r.form, r.moved);
        ASSERT_FALSE(form.tensors.empty()) << "missing list of " << r.form;
        const bool gguf     = !form.gguf_strings.empty();
        const fs::path file = root / (std::string(r.form) + (gguf ? ".gguf" : ".safetensors"));
        fs::create_directories(root);
        std::string error;
        if (form.float8_digests.empty()) {
            ASSERT_TRUE(qd_test::write_tensor_file(file.string(),
                                                   gguf ? qd_test::TestModelFormat::GGUF
                                                        : qd_test::TestModelFormat::Safetensors,
                                                   form.tensors, &error, form.gguf_strings))
                << error;
        } else {
            qd_test::Float8Spec spec;
            spec.form         = qd_test::Float8Form::per_layer;
            spec.scale        = qd_test::Float8Scale::scalar;
            spec.input_scales = true;
            spec.quantised    = [&](const qd_test::TestModelTensor& t) { return form.float8_digests.count(t.name) != 0; };
            // What the writer makes is what the tool wrote: the float8
            // values by their digests, the scales by their values.
            size_t checked = 0;
            for (const qd_test::StTensor& t : qd_test::float8_file_tensors(form.tensors, spec)) {
                if (t.dtype == "F8_E4M3") {
                    std::vector<float> v(t.bytes.size());
                    for (size_t i = 0; i < v.size(); i++) v[i] = ggml_fp16_to_fp32(f8_e4m3_to_f16(t.bytes[i]));
                    EXPECT_NEAR(digest_of(v), form.float8_digests.at(t.name), 1e-6 * v.size()) << t.name;
                    checked++;
                } else if (form.scales.count(t.name) != 0) {
                    float value = 0;
                    std::memcpy(&value, t.bytes.data(), sizeof value);
                    EXPECT_NEAR(value, form.scales.at(t.name), 1e-8 * std::fabs(value)) << t.name;
                    checked++;
                }
            }
            EXPECT_EQ(checked, form.float8_digests.size() + form.scales.size());
            ASSERT_TRUE(qd_test::write_float8_file(file.string(), form.tensors, spec, &error)) << error;
        }
        Loaded l(file.string(), arch_of(r.arch), Open::text_encoder);
        ASSERT_TRUE(l.ok);
        for (const char* fixture : r.fixtures) {
            const qd_test::LLMReference ref = qd_test::read_llm_reference(fixture);
            ASSERT_FALSE(ref.rows.empty()) << "missing fixture " << fixture;
            EXPECT_EQ(l.runner->config.num_layers, ref.layers);
            double d = 0;
            if (r.layers.empty()) {
                d = all_states_diff(*l.runner, ref);
            } else {
                std::vector<std::string> keys;
                for (int k : r.layers) keys.push_back("layer" + std::to_string(k));
                const sd::Tensor<float> out = l.runner->compute(2, qd_test::llm_case_ids(ref.tokens), {}, {}, r.layers);
                d = qd_test::llm_block_diff(out, ref, keys, 64);
            }
            const double tol = gemm_bf16w_active() && r.bf16_dot_tolerance > 0 ? r.bf16_dot_tolerance : r.tolerance;
            EXPECT_LT(d, tol * ref.peak) << fixture << " (largest state " << ref.peak << ")";
            printf("%s / %s: largest difference %.3g (peak %.4g)\n", r.form, fixture, d, ref.peak);
            ::testing::Test::RecordProperty(std::string(r.form) + "_" + fixture + "_max_abs_diff", std::to_string(d));
        }
    }
    fs::remove_all(root);
}

// Forms of a saved encoder the engine cannot read are refused with a message
// that names them: GPT-OSS experts as MXFP4 blocks (the published weights),
// and an encoder holding a weight both as transformers names it and under
// the engine's name for it.
TEST(LLMFiles, SavedFormsTheEngineCannotReadAreRefused) {
    struct Row {
        const char* what;
        const char* arch;
        std::string replaced, replacement;  // a saved name ending, and what stands in its place
        const char* message;
    };
    const Row rows[] = {
        {"MXFP4 experts", "gpt_oss_20b", ".mlp.experts.gate_up_proj", ".mlp.experts.gate_up_proj_blocks",
         "GPT-OSS experts as MXFP4 blocks"},
        {"GPT-OSS norm under both names", "gpt_oss_20b", ".post_attention_layernorm.weight",
         ".post_attention_norm.weight", "both as transformers saves them"},
        {"Gemma 3 norm under both names", "gemma3_12b", ".post_feedforward_layernorm.weight",
         ".post_ffw_norm.weight", "both as transformers names them"},
    };
    const fs::path root = fs::path(qd_test::test_model_cache_dir()) / "llm_transformers_refused";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qd_test::LLMTestSpec spec;
        spec.arch   = r.arch;
        spec.mlp    = std::string(r.arch) == "gpt_oss_20b" ? 32 : 96;
        std::vector<qd_test::TestModelTensor> tensors = qd_test::llm_test_tensors_transformers(spec, kRole);
        int changed = 0;
        for (qd_test::TestModelTensor& t : tensors) {
            const std::string& e = r.replaced;
            if (t.name.size() > e.size() && t.name.compare(t.name.size() - e.size(), e.size(), e) == 0 && changed++ == 0) {
                // Only the first layer's: the rest stays as saved.
                t.name = t.name.substr(0, t.name.size() - e.size()) + r.replacement;
            }
        }
        ASSERT_GT(changed, 0);
        const fs::path file = root / (std::string(r.arch) + std::to_string(&r - rows) + ".safetensors");
        write_file(file, tensors);
        LogCapture logs;
        ModelLoader loader;
        EXPECT_EQ(loader.init_text_encoder_from_file(file.string(), TextEncoderRole::llm),
                  ModelLoader::TextEncoderLoad::unrecognised);
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
        EXPECT_TRUE(loader.tensor_storage_map.empty());
    }
    fs::remove_all(root);
}

}  // namespace
