// Whole HiDream O1 generations on the tiny set (the language-model denoiser
// at width 64 with the full token table and a 2-block vision tower, written
// at test time and built through the size seam): the reference runs with
// no, two and a one-cell reference, request sizes the family aligns or
// refuses, the exported single call, the set as one GGUF file and as
// shards with their index, and damaged files of every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cut_file.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_layout.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "hidream_o1/tiny_config.h"
#include "test_model/hidream_o1.h"

namespace fs = std::filesystem;

namespace {

using CtxPtr = qd_test::ContextPtr;

// The released sizes come back whatever the test does.
struct TinySizes {
    TinySizes() {
        const auto c = qd_test::hidream_o1_tiny_config();
        HiDreamO1::set_config_for_testing(&c);
    }
    ~TinySizes() { HiDreamO1::set_config_for_testing(nullptr); }
};

std::string tiny_set(qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    std::string error;
    const bool gguf = format == qd_test::TestModelFormat::GGUF;
    const std::string path = qd_test::ensure_cached_model(
        gguf ? "hidream-o1-tiny-set.gguf" : "hidream-o1-tiny-set.safetensors",
        [&](const std::string& p, std::string* e) {
            qd_test::HiDreamO1TestSpec spec;
            spec.split_patch = gguf;
            return qd_test::write_tensor_file(p, format, qd_test::hidream_o1_checkpoint_tensors(spec), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The set as the published folder holds it: the tensors in two shards and
// the index naming each tensor's shard; the index's path.
std::string tiny_set_shards() {
    std::string error;
    const std::string dir = qd_test::ensure_cached_model(
        "hidream-o1-tiny-shards",
        [&](const std::string& p, std::string* e) {
            const auto all = qd_test::hidream_o1_checkpoint_tensors({});
            const size_t half = all.size() / 2;
            const std::vector<qd_test::TestModelTensor> parts[2] = {{all.begin(), all.begin() + half},
                                                                   {all.begin() + half, all.end()}};
            fs::create_directories(p);
            nlohmann::json map = nlohmann::json::object();
            for (int k = 0; k < 2; k++) {
                const std::string shard = "model-0000" + std::to_string(k + 1) + "-of-00002.safetensors";
                if (!qd_test::write_tensor_file((fs::path(p) / shard).string(), qd_test::TestModelFormat::Safetensors,
                                                parts[k], e)) {
                    return false;
                }
                for (const auto& t : parts[k]) map[t.name] = shard;
            }
            std::ofstream((fs::path(p) / "model.safetensors.index.json").string())
                << nlohmann::json{{"metadata", nlohmann::json::object()}, {"weight_map", map}}.dump();
            return true;
        },
        &error);
    EXPECT_FALSE(dir.empty()) << error;
    return dir.empty() ? dir : (fs::path(dir) / "model.safetensors.index.json").string();
}

CtxPtr open_context(const std::string& model) {
    TinySizes sizes;
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads  = 2;
    return CtxPtr(new_sd_ctx(&cp));
}

// Reference picture k as the reference script builds it: a fixed byte
// pattern, RGB interleaved.
std::vector<uint8_t> reference_bytes(int k, int w, int h) {
    std::vector<uint8_t> b((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                b[((size_t)y * w + x) * 3 + c] = (uint8_t)((x * 7 + y * 13 + c * 71 + k * 29 + (x * y) % 17 * 5) % 256);
    return b;
}

struct Request {
    int width = 96, height = 64, steps = 4;
    std::vector<std::pair<int, int>> refs;
    std::string ref_args;
};

// Runs the request (Euler, discrete schedule, cfg 1, seed 42); the image's
// bytes, or false when the generation fails.
bool generate(sd_ctx_t* ctx, const Request& r, std::vector<uint8_t>* out, int* out_w = nullptr,
              int* out_h = nullptr) {
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<sd_image_t> refs;
    for (size_t k = 0; k < r.refs.size(); k++) {
        bytes.push_back(reference_bytes((int)k, r.refs[k].first, r.refs[k].second));
    }
    for (size_t k = 0; k < r.refs.size(); k++) {
        refs.push_back({(uint32_t)r.refs[k].first, (uint32_t)r.refs[k].second, 3, bytes[k].data()});
    }
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = "a red fox in the snow";
    p.negative_prompt                = "";
    p.width                          = r.width;
    p.height                         = r.height;
    p.seed                           = 42;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler        = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps     = r.steps;
    p.sample_params.guidance.txt_cfg = 1.0f;
    p.ref_images                     = refs.empty() ? nullptr : refs.data();
    p.ref_images_count               = (int)refs.size();
    p.ref_image_args                 = r.ref_args.empty() ? nullptr : r.ref_args.c_str();
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1) {
        if (images != nullptr) free_sd_images(images, count);
        return false;
    }
    if (out_w) *out_w = (int)images[0].width;
    if (out_h) *out_h = (int)images[0].height;
    if (out) out->assign(images[0].data, images[0].data + (size_t)images[0].width * images[0].height * 3);
    free_sd_images(images, count);
    return true;
}

// Euler, 4 steps, against the reference loop on the engine's noise and
// sigmas (tools/ref/ref_hidream_o1_pipeline.py: transformers' Qwen3-VL stack
// and tower inside a transcription of the network, the conditioner and the
// loop). The references reach the conditioner (pass_to_vlm); "one_cell"
// makes a one-token image block followed by a one-token reference block,
// "one_cell_refs" two one-token reference blocks after a two-token image.
TEST(HiDreamO1Generate, MatchesTheReferenceRuns) {
    const std::string path = tiny_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    EXPECT_EQ(ctx->sd->version, VERSION_HIDREAM_O1);
    struct Case {
        const char* name;
        Request request;
    };
    const Case cases[] = {
        {"plain", {96, 64, 4, {}, ""}},
        {"two_refs", {96, 64, 4, {{64, 48}, {40, 56}}, "pass_to_vlm=true"}},
        {"one_cell", {32, 32, 4, {{40, 24}}, "pass_to_vlm=true"}},
        {"one_cell_refs", {64, 32, 4, {{40, 24}, {24, 40}}, "pass_to_vlm=true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = std::string(QD_FIXTURES) + "/hidream_o1/pipeline_" + c.name;
        std::ifstream meta_in(dir + "/meta.json");
        ASSERT_TRUE(meta_in.good()) << dir;
        const nlohmann::json meta = nlohmann::json::parse(meta_in);
        const int W = c.request.width, H = c.request.height;
        ASSERT_EQ(meta["width"].get<int>(), W);

        // The condition's token ids and sequence length as the script laid
        // them out.
        std::vector<sd::Tensor<float>> refs;
        for (size_t k = 0; k < c.request.refs.size(); k++) {
            const auto [w, h]   = c.request.refs[k];
            const auto bytes    = reference_bytes((int)k, w, h);
            std::vector<float> v((size_t)w * h * 3);
            for (int ch = 0; ch < 3; ch++)
                for (int i = 0; i < w * h; i++) v[(size_t)ch * w * h + i] = bytes[(size_t)i * 3 + ch] / 255.0f;
            refs.emplace_back(std::vector<int64_t>{w, h, 3, 1}, v);
        }
        ConditionerParams cp;
        cp.text       = meta["prompt"].get<std::string>();
        cp.width      = W;
        cp.height     = H;
        cp.ref_images = &refs;
        const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
        const auto want_ids    = meta["input_ids"].get<std::vector<int>>();
        ASSERT_EQ(cond.input_ids.numel(), (int64_t)want_ids.size());
        EXPECT_TRUE(std::equal(want_ids.begin(), want_ids.end(), cond.input_ids.data()));
        EXPECT_EQ(cond.token_types.numel(), meta["sequence"].get<int64_t>());
        ASSERT_EQ(cond.ref_latents.size(), meta["patch_references"].size());
        for (size_t k = 0; k < cond.ref_latents.size(); k++) {
            EXPECT_EQ(cond.ref_latents[k].shape()[0], meta["patch_references"][k][0].get<int64_t>());
            EXPECT_EQ(cond.ref_latents[k].shape()[1], meta["patch_references"][k][1].get<int64_t>());
            EXPECT_EQ(cond.image_embeds[k].first, meta["vision_tokens"][k][0].get<int>());
            EXPECT_EQ(cond.image_embeds[k].second.shape()[1], meta["vision_tokens"][k][1].get<int64_t>());
        }

        std::vector<uint8_t> engine;
        ASSERT_TRUE(generate(ctx.get(), c.request, &engine)) << log.text();
        const std::vector<float> ref = qd_test::read_f32_file(dir + "/image.bin");
        ASSERT_EQ(ref.size(), (size_t)W * H * 3);
        sd_image_t img = {(uint32_t)W, (uint32_t)H, 3, engine.data()};
        const qd_test::ImageDiff d = qd_test::image_diff(img, ref);
        std::vector<uint8_t> ref_bytes(ref.size());
        for (size_t ch = 0; ch < 3; ch++)
            for (size_t i = 0; i < (size_t)W * H; i++)
                ref_bytes[i * 3 + ch] =
                    (uint8_t)std::lround(std::min(1.0f, std::max(0.0f, ref[ch * W * H + i])) * 255.0f);
        const std::string name   = std::string("hidream-o1-") + c.name;
        const std::string e_png  = qd_test::write_png_beside_models(name + "-engine.png", W, H, 3, engine.data());
        const std::string r_png  = qd_test::write_png_beside_models(name + "-reference.png", W, H, 3, ref_bytes.data());
        printf("hidream_o1 %s: pixels %.3g (mean %.3g); images: engine %s, reference %s\n", c.name, d.max_abs,
               d.mean_abs, e_png.c_str(), r_png.c_str());
        EXPECT_LE(d.max_abs, 1.2e-2);
    }
}

// The conditioner's reference sizes, vision tokens and sequence lengths on
// the family's worked examples: one 1024 x 768 reference on a 1024 x 1024
// request (1152 x 864 patch image, 416 x 320 vision picture, 130 pads),
// two 800 x 1200 references (608 x 928, 288 x 448, 126 pads) and nine
// square ones (256 x 256, 192 x 192, 36 pads); embeddings as wide as the
// language model, their index right after each "<|vision_start|>".
TEST(HiDreamO1Generate, ConditionerWorkedExamples) {
    const std::string path = tiny_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    struct Case {
        const char* what;
        int count, w, h;
        int64_t tw, th, pads;
    };
    const Case cases[] = {
        {"one 1024x768", 1, 1024, 768, 1152, 864, 130},
        {"two 800x1200", 2, 800, 1200, 608, 928, 126},
        {"nine 300x300", 9, 300, 300, 256, 256, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sd::Tensor<float>> refs;
        for (int k = 0; k < c.count; k++) {
            sd::Tensor<float> r = qd_test::fixture_input("hidream_o1.cond" + std::to_string(k), {c.w, c.h, 3, 1});
            refs.push_back((r + 1.0f) * 0.5f);
        }
        ConditionerParams cp;
        cp.text       = "a fox";
        cp.width      = 1024;
        cp.height     = 1024;
        cp.ref_images = &refs;
        const SDCondition cond = ctx->sd->cond_stage_model->get_learned_condition(2, cp);
        ASSERT_EQ(cond.ref_latents.size(), (size_t)c.count);
        ASSERT_EQ(cond.image_embeds.size(), (size_t)c.count);
        const int64_t n = cond.input_ids.numel();
        int64_t L       = n + 1024;
        int64_t at      = 4;  // "<|im_start|>", "user", "\n", "<|vision_start|>"
        for (int k = 0; k < c.count; k++) {
            EXPECT_EQ(cond.ref_latents[k].shape(), (std::vector<int64_t>{c.tw, c.th, 3, 1}));
            EXPECT_EQ(cond.image_embeds[k].second.shape(), (std::vector<int64_t>{64, c.pads}));
            EXPECT_EQ(cond.image_embeds[k].first, at);
            EXPECT_EQ(cond.input_ids.data()[at], HiDreamO1::IMAGE_TOKEN_ID);
            EXPECT_EQ(cond.input_ids.data()[at - 1], HiDreamO1::VISION_START_TOKEN_ID);
            at += c.pads + 2;
            L += (c.tw / 32) * (c.th / 32);
        }
        EXPECT_EQ(cond.token_types.numel(), L);
        EXPECT_EQ(cond.extra_ids.numel(), L);
        EXPECT_EQ(cond.input_pos.numel(), 4 * L);
        // the timestep token and every patch token attend both ways
        EXPECT_EQ(cond.token_types.data()[n - 2], 0);
        EXPECT_EQ(cond.token_types.data()[n - 1], 1);
        EXPECT_EQ(cond.extra_ids.data()[n - 1], 0);
        EXPECT_EQ(cond.extra_ids.data()[n], 1);
        // the noisy image starts the diffusion part at 4096 on every axis
        for (int axis = 0; axis < 3; axis++) EXPECT_EQ(cond.input_pos.data()[axis * L + n], 4096);
    }
}

// A request off the 32-pixel grid is aligned up to it; a side below one
// patch token is refused with the reason before sampling.
TEST(HiDreamO1Generate, RequestSizes) {
    const std::string path = tiny_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    struct Case {
        int w, h;
        bool ok;
        int want_w, want_h;
        const char* message;
    };
    const Case cases[] = {
        {1000, 1000, true, 1024, 1024, ""},
        {70, 33, true, 96, 64, ""},
        {16, 16, false, 0, 0, "at least 32 pixels"},
        {64, 20, false, 0, 0, "at least 32 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Request r;
        r.width  = c.w;
        r.height = c.h;
        r.steps  = 1;
        int w = 0, h = 0;
        qd_test::ErrorLog run;
        EXPECT_EQ(generate(ctx.get(), r, nullptr, &w, &h), c.ok) << run.text();
        if (c.ok) {
            EXPECT_EQ(w, c.want_w);
            EXPECT_EQ(h, c.want_h);
        } else {
            EXPECT_TRUE(run.has(c.message)) << run.text();
        }
    }
}

// With the references left out of the conditioner (pass_to_vlm off, the
// default) the condition covers no reference tokens, so the request's own
// reference latents are not appended: the image is the one without them.
TEST(HiDreamO1Generate, ReferencesTheConditionDoesNotCoverStayOut) {
    const std::string path = tiny_set();
    ASSERT_FALSE(path.empty());
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(path);
    ASSERT_NE(ctx, nullptr) << log.text();
    Request plain;
    plain.width = 64, plain.height = 32, plain.steps = 2;
    Request with_refs = plain;
    with_refs.refs    = {{64, 48}, {40, 56}};
    std::vector<uint8_t> a, b;
    ASSERT_TRUE(generate(ctx.get(), plain, &a)) << log.text();
    ASSERT_TRUE(generate(ctx.get(), with_refs, &b)) << log.text();
    EXPECT_EQ(a, b);
    with_refs.ref_args = "pass_to_vlm=true";
    std::vector<uint8_t> c;
    ASSERT_TRUE(generate(ctx.get(), with_refs, &c)) << log.text();
    EXPECT_NE(a, c);
}

// The exported single call writes the image generate_image gives.
TEST(HiDreamO1Generate, ExportedCallWritesTheEngineImage) {
    const std::string path = tiny_set();
    ASSERT_FALSE(path.empty());
    const std::string png = (fs::path(::testing::TempDir()) / "hidream_o1_exported.png").string();
    TinySizes sizes;
    EXPECT_EQ(qd_test::exported_call_matches_generate(path, "a red fox", 64, 32, 2, 7, png), "");
    printf("hidream_o1 exported image: %s\n", png.c_str());
}

// The same set as one GGUF file and as two shards with their index gives
// the same image (with a reference through the vision tower) as the single
// safetensors file.
TEST(HiDreamO1Generate, LayoutsGiveTheSameImage) {
    Request r;
    r.width = 64, r.height = 32, r.steps = 2;
    r.refs     = {{40, 24}};
    r.ref_args = "pass_to_vlm=true";
    std::vector<std::vector<uint8_t>> images;
    for (const std::string& path :
         {tiny_set(), tiny_set(qd_test::TestModelFormat::GGUF), tiny_set_shards()}) {
        ASSERT_FALSE(path.empty());
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(path);
        ASSERT_NE(ctx, nullptr) << log.text();
        images.emplace_back();
        ASSERT_TRUE(generate(ctx.get(), r, &images.back())) << log.text();
    }
    EXPECT_EQ(images[1], images[0]);
    EXPECT_EQ(images[2], images[0]);
}

// Files of every layout cut in the middle of their data or in their
// header, damaged shard indexes, and a set without the vision tower fail
// the load with a message.
TEST(HiDreamO1Generate, DamagedFilesFailTheLoad) {
    struct Cut {
        qd_test::TestModelFormat format;
        double kept;  // fraction of the file kept
        const char* what;
    };
    const Cut cuts[] = {
        {qd_test::TestModelFormat::Safetensors, 0.5, "safetensors cut in its data"},
        {qd_test::TestModelFormat::GGUF, 0.5, "GGUF cut in its data"},
        {qd_test::TestModelFormat::GGUF, 1e-6, "GGUF cut in its header"},
        {qd_test::TestModelFormat::Safetensors, 1e-6, "safetensors cut in its header"},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        const std::string path = tiny_set(c.format);
        ASSERT_FALSE(path.empty());
        const std::string cut = qd_test::cut_copy(path, c.kept);
        ASSERT_FALSE(cut.empty());
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(cut);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(log.text().find("init model loader from file failed"), std::string::npos) << log.text();
        fs::remove(cut);
    }

    // A shard index that is no JSON, one naming a shard that is not there,
    // and one whose second shard is cut in its data.
    const std::string index = tiny_set_shards();
    ASSERT_FALSE(index.empty());
    const fs::path shards = fs::path(index).parent_path();
    const fs::path damaged = fs::path(::testing::TempDir()) / "hidream_o1_damaged_shards";
    fs::create_directories(damaged);
    fs::copy_file(shards / "model-00001-of-00002.safetensors", damaged / "model-00001-of-00002.safetensors",
                  fs::copy_options::overwrite_existing);
    const std::string second = qd_test::cut_copy((shards / "model-00002-of-00002.safetensors").string(), 0.5);
    ASSERT_FALSE(second.empty());
    fs::rename(second, damaged / "model-00002-of-00002.safetensors");
    std::ifstream whole_in(index);
    const std::string whole((std::istreambuf_iterator<char>(whole_in)), std::istreambuf_iterator<char>());
    std::string missing = whole;
    const std::string shard2 = "model-00002-of-00002.safetensors";
    for (size_t at = missing.find(shard2); at != std::string::npos; at = missing.find(shard2, at + 1)) {
        missing.replace(at, shard2.size(), "model-00003-of-00002.safetensors");
    }
    struct Index {
        const char* what;
        std::string text;
    };
    const Index indexes[] = {
        {"index that is no JSON", whole.substr(0, whole.size() / 2)},
        {"index naming a missing shard", missing},
        {"second shard cut in its data", whole},
    };
    for (const Index& c : indexes) {
        SCOPED_TRACE(c.what);
        const std::string path = (damaged / "model.safetensors.index.json").string();
        std::ofstream(path) << c.text;
        qd_test::ErrorLog log;
        CtxPtr ctx = open_context(path);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(log.text().find("init model loader from file failed"), std::string::npos) << log.text();
    }
    fs::remove_all(damaged);

    std::string error;
    const std::string blind = qd_test::ensure_cached_model(
        "hidream-o1-no-tower.safetensors",
        [&](const std::string& p, std::string* e) {
            qd_test::HiDreamO1TestSpec spec;
            spec.vision_layers = 0;
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                              qd_test::hidream_o1_checkpoint_tensors(spec), e);
        },
        &error);
    ASSERT_FALSE(blind.empty()) << error;
    qd_test::ErrorLog log;
    CtxPtr ctx = open_context(blind);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(log.text().empty());
}

}  // namespace
