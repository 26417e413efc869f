// The T5 encoder read from files: a separate encoder file, GGUF with the
// short names, and inside a model file; damaged files are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "model/te/t5.h"
#include "loading/model_manager.h"
#include "t5/t5_reference.h"
#include "test_model/float8.h"
#include "test_model/t5.h"

namespace {

const std::string kPrefix = "text_encoders.t5xxl.transformer";

std::vector<std::string> g_log;
void keep_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN) g_log.push_back(text);
}
bool logged(const std::string& part) {
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

ggml_backend_t cpu() {
    static ggml_backend_t b = [] {
        ggml_backend_t x = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(x, 2);
        return x;
    }();
    return b;
}

// A separate encoder file under the role prefix, GGUF with the short names,
// inside a model file, or the encoder file a user names for the T5 role.
enum class Layout { Separate, GGUF, InModel, TextEncoder };

std::string write_set(const std::string& name, Layout layout, bool umt5,
                      const std::function<void(std::vector<qd_test::TestModelTensor>&)>& edit = nullptr) {
    qd_test::T5TestSpec spec;
    spec.umt5 = umt5;
    std::vector<qd_test::TestModelTensor> tensors =
        layout == Layout::GGUF ? qd_test::t5_test_tensors_gguf(spec, "")
                               : qd_test::t5_test_tensors(spec, layout == Layout::InModel ? kPrefix + "." : "");
    if (edit) edit(tensors);
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name + (layout == Layout::GGUF ? ".gguf" : ".safetensors"),
        [&](const std::string& p, std::string* err) {
            return qd_test::write_tensor_file(
                p, layout == Layout::GGUF ? qd_test::TestModelFormat::GGUF : qd_test::TestModelFormat::Safetensors,
                tensors, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

struct Loaded {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<T5Runner> t5;
    bool ok = false;

    Loaded(const std::string& path, Layout layout, bool umt5) {
        g_log.clear();
        sd_set_log_callback(keep_log, nullptr);
        const std::string prefix = layout == Layout::InModel ? "" : kPrefix + ".";
        if (layout == Layout::TextEncoder) {
            mm->loader.version = VERSION_FLUX;
            if (mm->loader.init_text_encoder_from_file(path, TextEncoderRole::t5) !=
                    ModelLoader::TextEncoderLoad::added ||
                !mm->loader.convert_tensors_name()) {
                return;
            }
        } else if (!mm->loader.init_from_file_and_convert_name(path, prefix, VERSION_FLUX)) {
            return;
        }
        t5 = std::make_unique<T5Runner>(cpu(), mm->loader.tensor_storage_map, kPrefix, umt5, mm);
        if (!t5->load_error().empty()) return;
        std::map<std::string, ggml_tensor*> params;
        t5->get_param_tensors(params, kPrefix);
        ok = mm->register_param_tensors("T5", params, ModelManager::Resident, cpu(), cpu()) &&
             mm->validate_registered_tensors();
    }
    ~Loaded() {
        // The manager's storage refers to the runner's tensors: it goes first.
        mm.reset();
        t5.reset();
    }
};

// First token row of the reference states of the masked case.
std::vector<float> reference_first_row(const std::string& variant, std::vector<int>& ids, std::vector<float>& mask) {
    std::ifstream in(std::string(QD_FIXTURES) + "/t5/" + variant + "_mask.txt");
    std::string line;
    std::getline(in, line);
    std::istringstream is(line);
    for (int v; is >> v;) ids.push_back(v);
    std::getline(in, line);
    std::istringstream ms(line);
    for (int v; ms >> v;) mask.push_back(v > 0 ? 0.0f : -INFINITY);
    std::getline(in, line);
    std::istringstream rs(line);
    std::vector<float> row;
    for (float v; rs >> v;) row.push_back(v);
    return row;
}

TEST(T5Files, SameStatesFromEveryLayout) {
    for (bool umt5 : {false, true}) {
        std::vector<int> ids;
        std::vector<float> mask;
        const std::vector<float> row = reference_first_row(umt5 ? "umt5" : "t5", ids, mask);
        ASSERT_EQ(row.size(), 64u);
        const int64_t n = static_cast<int64_t>(ids.size());
        std::vector<float> first;
        for (Layout layout : {Layout::Separate, Layout::GGUF, Layout::InModel}) {
            const std::string tag = std::string(umt5 ? "umt5" : "t5") + "_layout" + std::to_string(int(layout));
            Loaded l(write_set(tag, layout, umt5), layout, umt5);
            ASSERT_TRUE(l.ok) << tag;
            const sd::Tensor<float> out = l.t5->compute(2, sd::Tensor<int>({n}, ids), sd::Tensor<float>({n}, mask));
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{64, n, 1})) << tag;
            if (first.empty()) {
                first = out.values();
                for (size_t i = 0; i < row.size(); i++) EXPECT_NEAR(first[i], row[i], 1e-4) << tag << " " << i;
            } else {
                EXPECT_EQ(out.values(), first) << tag;
            }
        }
    }
}

// The encoder saved with float8 weights, as the published float8 T5 files
// keep it (a marker and "scale_weight" [1] beside each weight, or per-layer
// descriptors with a "weight_scale" per output row, the other tensors F16;
// input scales in both): the file holds the bytes safetensors' save_file
// wrote in tools/ref/ref_float8.py, and its states match transformers' T5
// encoder on the dequantised weights. The engine holds those weights as the
// exact products rounded once to F16, so the bound is that of F16 weights.
TEST(T5Files, Float8FormsGiveTheStatesOfTheDequantisedWeights) {
    struct Case {
        const char* form;
        qd_test::Float8Spec spec;
    };
    qd_test::Float8Spec scaled;
    scaled.form         = qd_test::Float8Form::scaled;
    scaled.scale        = qd_test::Float8Scale::one;
    scaled.input_scales = true;
    qd_test::Float8Spec per_layer;
    per_layer.form         = qd_test::Float8Form::per_layer;
    per_layer.scale        = qd_test::Float8Scale::rows_column;
    per_layer.input_scales = true;
    per_layer.others       = "F16";
    for (const Case& c : {Case{"scaled", scaled}, Case{"per_layer", per_layer}}) {
        SCOPED_TRACE(c.form);
        const qd_test::T5Reference ref = qd_test::read_t5_reference(std::string("t5_float8_") + c.form);
        ASSERT_FALSE(ref.states.empty());
        const std::vector<qd_test::TestModelTensor> tensors = qd_test::t5_test_tensors(qd_test::T5TestSpec{}, "");
        std::string error;
        ASSERT_TRUE(qd_test::check_float8_file_list(std::string(QD_FIXTURES) + "/float8/t5_" + c.form + ".files",
                                                    qd_test::float8_file_tensors(tensors, c.spec), &error))
            << error;
        const std::string path = qd_test::ensure_cached_model(
            std::string("t5_float8_") + c.form + ".safetensors",
            [&](const std::string& p, std::string* err) { return qd_test::write_float8_file(p, tensors, c.spec, err); },
            &error);
        ASSERT_FALSE(path.empty()) << error;
        Loaded l(path, Layout::TextEncoder, false);
        ASSERT_TRUE(l.ok) << (g_log.empty() ? "" : g_log[0]);
        EXPECT_TRUE(g_log.empty()) << g_log[0];
        const int64_t n = static_cast<int64_t>(ref.ids.size());
        const sd::Tensor<float> out = l.t5->compute(2, sd::Tensor<int>({n}, ref.ids), {});
        const double d = qd_test::t5_max_diff(out, ref);
        std::printf("T5 %s: max |diff| %.3g, largest |ref| %.3g\n", c.form, d, ref.peak);
        EXPECT_LT(d, 5e-3 * ref.peak);
    }
}

TEST(T5Files, DamagedFilesAreRefused) {
    // One block's feed-forward output matrix left out: the load names it.
    const std::string missing = write_set("t5_missing_wo", Layout::Separate, false, [](auto& tensors) {
        for (auto it = tensors.begin(); it != tensors.end(); ++it) {
            if (it->name == "encoder.block.1.layer.1.DenseReluDense.wo.weight") {
                tensors.erase(it);
                break;
            }
        }
    });
    {
        Loaded l(missing, Layout::Separate, false);
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(logged("encoder.block.1.layer.1.DenseReluDense.wo.weight")) << (g_log.empty() ? "" : g_log[0]);
    }
    // A file cut short: its header promises data that is not there.
    const std::string whole = write_set("t5_whole", Layout::Separate, false);
    const std::string cut = std::filesystem::path(whole).parent_path().string() + "/t5_truncated_test.safetensors";
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) / 2);
    {
        Loaded l(cut, Layout::Separate, false);
        EXPECT_FALSE(l.ok);
        EXPECT_FALSE(g_log.empty());
    }
    std::filesystem::remove(cut);
}

}  // namespace
