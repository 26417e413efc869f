// LTX audio-video through the engine: a tiny set (the Gemma 3 text encoder,
// the text projection, the audio-video transformer) written as one file, and
// the files the load must refuse with a message instead of building a
// network that cannot run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/ltxav.h"
#include "test_model/test_model.h"

namespace {

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

using Tensors = std::vector<qd_test::TestModelTensor>;

qd_test::TestModelTensor projection_tensor(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = "text_embedding_projection." + name;
    t.torch_shape = shape;
    t.value_name  = t.name;
    t.value_shape = std::move(shape);
    return t;
}

// Transformer (video 16, audio 8 wide, text contexts 16 + 8), the tiny Gemma
// 3 (hidden 64, 6 layers: 7 states, 448 stacked features) and the dual
// projection to 16 + 8 features.
std::string write_set(const std::string& name, const qd_test::LTXAVTestSpec& spec, const std::function<void(Tensors&)>& edit) {
    Tensors t = qd_test::ltxav_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma3_12b";
    llm.layers = 6;
    const auto te = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    t.insert(t.end(), te.begin(), te.end());
    for (auto p : {projection_tensor("video_aggregate_embed.weight", {16, 448}),
                   projection_tensor("video_aggregate_embed.bias", {16}),
                   projection_tensor("audio_aggregate_embed.weight", {8, 448}),
                   projection_tensor("audio_aggregate_embed.bias", {8})}) {
        t.push_back(p);
    }
    edit(t);
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        name, [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, t, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

Ctx load(const std::string& path) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = path.c_str();
    cp.n_threads  = 2;
    return Ctx(new_sd_ctx(&cp));
}

// Files no network or text encoder can be made of fail the load with the
// reason, before anything runs: no transformer blocks (a network that would
// return its input projection as a prediction), heads that do not split the
// width, a missing or mis-sized text projection, a file cut short.
TEST(LTXAVGenerate, UnrunnableFilesFailTheLoad) {
    struct Case {
        const char* what;
        const char* file;
        qd_test::LTXAVTestSpec spec;
        std::function<void(Tensors&)> edit;
        const char* message;
    };
    qd_test::LTXAVTestSpec no_blocks;
    no_blocks.layers = 0;
    qd_test::LTXAVTestSpec three;
    three.heads = 3;
    auto drop_projection = [](Tensors& t) {
        t.erase(std::remove_if(t.begin(), t.end(),
                               [](const qd_test::TestModelTensor& x) {
                                   return x.name.rfind("text_embedding_projection.", 0) == 0;
                               }),
                t.end());
    };
    auto narrow_projection = [](Tensors& t) {
        for (auto& x : t) {
            if (x.name.find("aggregate_embed.weight") != std::string::npos) x.torch_shape[1] = x.value_shape[1] = 440;
        }
    };
    const Case cases[] = {
        {"no blocks", "ltxav_ckpt_no_blocks.safetensors", no_blocks, [](Tensors&) {},
         "no \"transformer_blocks.\" tensors"},
        {"3 gate values over 16 channels", "ltxav_ckpt_heads3.safetensors", three, [](Tensors&) {},
         "does not split into"},
        {"no text projection", "ltxav_ckpt_no_projection.safetensors", {}, drop_projection, "no text projection"},
        {"text projection of another width", "ltxav_ckpt_narrow_projection.safetensors", {}, narrow_projection,
         "takes 440 features"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        Ctx ctx = load(write_set(c.file, c.spec, c.edit));
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
    // A file cut short: its tensor data runs past the end.
    const std::string cut = qd_test::cut_copy(write_set("ltxav_ckpt_tiny.safetensors", {}, [](Tensors&) {}), 0.6);
    ASSERT_FALSE(cut.empty());
    qd_test::ErrorLog log;
    Ctx ctx = load(cut);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(log.text().empty());
    std::error_code ec;
    std::filesystem::remove(cut, ec);
}

}  // namespace
