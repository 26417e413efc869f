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
#include "ggml-cpu.h"
#include "model/te/t5.h"
#include "loading/model_manager.h"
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

enum class Layout { Separate, GGUF, InModel };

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
        if (!mm->loader.init_from_file_and_convert_name(path, prefix, VERSION_FLUX)) return;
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
