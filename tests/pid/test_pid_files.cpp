// PiD files through context setup: a version-1.5 file whose low-quality
// latent projection takes neither 16 nor 32 channels, files of either
// layout (safetensors, GGUF) cut in their header or in the middle of their
// data, and a file that is no model at all fail new_sd_ctx with a message
// instead of stopping the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace fs = std::filesystem;

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using CtxPtr = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// root: what comes before "net." (a component file has nothing there).
std::string write_set(const std::string& file, int64_t lq_channels,
                      qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors,
                      const std::string& root = "model.diffusion_model.") {
    const std::string p = root + "net.lq_proj.";
    std::vector<qd_test::TestModelTensor> t;
    auto add = [&](const std::string& name, std::vector<int64_t> shape) {
        qd_test::TestModelTensor x;
        x.name        = p + name;
        x.torch_shape = shape;
        x.value_name  = x.name;
        x.value_shape = shape;
        t.push_back(x);
    };
    add("latent_proj.0.weight", {8, lq_channels, 3, 3});
    add("latent_proj.0.bias", {8});
    add("pit_head.weight", {16, 8});
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        file,
        [&](const std::string& out, std::string* e) {
            return qd_test::write_tensor_file(out, format, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

CtxPtr open_context(const std::string& model) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    return CtxPtr(new_sd_ctx(&cp));
}

TEST(PidFiles, UnusableFilesFailTheLoad) {
    struct Case {
        const char* what;
        std::string path;
        const char* message_part;
    };
    const std::string base = write_set("pid-15-lq24.safetensors", 24);
    ASSERT_FALSE(base.empty());
    const std::string cut = (fs::path(::testing::TempDir()) / "pid_cut.safetensors").string();
    fs::copy_file(write_set("pid-15-lq32.safetensors", 32), cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const std::string gguf = write_set("pid-15-lq32.gguf", 32, qd_test::TestModelFormat::GGUF);
    ASSERT_FALSE(gguf.empty());
    // cut copies live beside their whole file
    const std::string gguf_cut = qd_test::cut_copy(gguf, 0.5);
    const std::string gguf_head = (fs::path(::testing::TempDir()) / "pid_head.gguf").string();
    const std::string st_head   = (fs::path(::testing::TempDir()) / "pid_head.safetensors").string();
    for (const auto& [from, to] : {std::make_pair(gguf, gguf_head), std::make_pair(base, st_head)}) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::resize_file(to, 40);
    }
    const std::string text = (fs::path(::testing::TempDir()) / "pid_text.safetensors").string();
    std::ofstream(text) << "this is a caption, not a model\n";
    const Case cases[] = {
        {"version 1.5 with 24 latent channels", base, "16 or 32 channels, this one 24"},
        {"truncated file", cut, "init model loader from file failed"},
        {"truncated GGUF file", gguf_cut, "init model loader from file failed"},
        {"GGUF file cut in its header", gguf_head, "init model loader from file failed"},
        {"safetensors file cut in its header", st_head, "init model loader from file failed"},
        {"a text file", text, "init model loader from file failed"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(c.path);
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_NE(log.text().find(c.message_part), std::string::npos) << c.what << ": " << log.text();
    }
    for (const std::string& f : {cut, gguf_cut, gguf_head, st_head, text}) fs::remove(f);
}

// The network as its own component file ("net.*" names, handed as the
// diffusion model), cut in its data or its header, fails the load with the
// loader's reason (the component's own line is a warning: the load goes on
// and then finds no model family).
TEST(PidFiles, CutComponentFileFailsTheLoad) {
    const std::string whole = write_set("pid-15-lq32-net.safetensors", 32, qd_test::TestModelFormat::Safetensors, "");
    ASSERT_FALSE(whole.empty());
    for (const double kept : {0.5, 1e-4}) {
        SCOPED_TRACE(kept);
        const std::string cut = qd_test::cut_copy(whole, kept);
        ASSERT_FALSE(cut.empty());
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.diffusion_model_path = cut.c_str();
        cp.n_threads            = 2;
        qd_test::ErrorLog log;
        CtxPtr ctx(new_sd_ctx(&cp));
        EXPECT_EQ(ctx, nullptr);
        // the loader says why (data past the end, or no format it knows)
        EXPECT_TRUE(log.has("out of bounds") || log.has("unknown format")) << log.text();
        EXPECT_TRUE(log.has("get sd version from file failed: '" + cut + "'")) << log.text();
        fs::remove(cut);
    }
}

}  // namespace
