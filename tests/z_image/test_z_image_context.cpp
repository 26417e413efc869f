// Z-Image files through context setup: files whose weights cannot make the
// network, or that are cut short, fail new_sd_ctx with a message and never
// stop the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"
#include "test_model/z_image.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_log_mutex;
std::string g_log;

void capture_log(sd_log_level_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += text != nullptr ? text : "";
}

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

std::vector<qd_test::TestModelTensor> tensors_of(
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes) {
    std::vector<qd_test::TestModelTensor> out;
    for (const auto& s : shapes) {
        qd_test::TestModelTensor t;
        t.name        = "model.diffusion_model." + s.first;
        t.torch_shape = s.second;
        t.value_name  = s.first;
        t.value_shape = s.second;
        out.push_back(t);
    }
    return out;
}

TEST(ZImageContext, UnusableFilesFailWithAMessage) {
    const fs::path dir = fs::temp_directory_path() / ("qd_z_image_ctx_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string error;
    // The tiny set, whole and cut in the middle of its data.
    const std::string whole = (dir / "z_image.safetensors").string();
    ASSERT_TRUE(qd_test::write_tensor_file(whole, qd_test::TestModelFormat::Safetensors,
                                           qd_test::z_image_test_tensors({}, "model.diffusion_model."), &error))
        << error;
    const std::string cut = (dir / "z_image_cut.safetensors").string();
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const std::string cut_gguf = (dir / "z_image_cut.gguf").string();
    ASSERT_TRUE(qd_test::write_tensor_file(cut_gguf, qd_test::TestModelFormat::GGUF,
                                           qd_test::z_image_test_tensors({}, "model.diffusion_model."), &error))
        << error;
    fs::resize_file(cut_gguf, fs::file_size(cut_gguf) * 2 / 3);
    // A q_norm width that does not divide the model width.
    const std::string heads = (dir / "z_image_heads.safetensors").string();
    ASSERT_TRUE(qd_test::write_tensor_file(heads, qd_test::TestModelFormat::Safetensors,
                                           tensors_of({{"cap_embedder.0.weight", {64}},
                                                       {"cap_embedder.1.weight", {300, 64}},
                                                       {"x_embedder.weight", {300, 64}},
                                                       {"layers.0.attention.q_norm.weight", {128}}}),
                                           &error))
        << error;
    struct Case {
        const char* what;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"q_norm width not dividing the width", heads, "does not divide the hidden size"},
        {"safetensors cut short", cut, "init model loader from file failed"},
        {"GGUF cut short", cut_gguf, "init model loader from file failed"},
    };
    sd_set_log_callback(capture_log, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        sd_ctx_params_t params;
        sd_ctx_params_init(&params);
        params.n_threads  = 2;
        params.model_path = c.path.c_str();
        CtxPtr ctx(new_sd_ctx(&params));
        EXPECT_EQ(ctx, nullptr);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
    }
    sd_set_log_callback(nullptr, nullptr);
    fs::remove_all(dir);
}

}  // namespace
