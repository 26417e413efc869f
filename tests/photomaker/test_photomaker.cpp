// PhotoMaker: both ID encoders against the PyTorch transcription
// (tools/ref/ref_photomaker.py, fixtures in tests/fixtures/photomaker/), the
// inputs the encoder refuses, the published names, and the extension's
// per-request preparation with the CLIP tokenizer (class-word copies, the
// checks that turn PhotoMaker off for a request, the start step).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clip_vision/clip_vision_fixture.h"
#include "common/fixture_model.h"
#include "common/error_log.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "extensions/photomaker_extension.h"
#include "photomaker/photomaker_requests.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "test_model/ip_adapter.h"
#include "test_model/photomaker.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/photomaker/" + name; }

nlohmann::json cases_file() {
    std::ifstream in(fixture("cases.json"));
    EXPECT_TRUE(in) << "missing " << fixture("cases.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json::object();
}

qd_test::PhotoMakerTestSpec spec_of(const nlohmann::json& sizes, bool v2) {
    qd_test::PhotoMakerTestSpec s;
    s.tower.hidden = sizes["hidden"].get<int32_t>();
    s.tower.intermediate = sizes["intermediate"].get<int32_t>();
    s.tower.heads = sizes["heads"].get<int32_t>();
    s.tower.layers = sizes["layers"].get<int32_t>();
    s.tower.projection = sizes["projection"].get<int32_t>();
    s.tower.gelu = false;
    s.projection_2 = sizes["projection_2"].get<int64_t>();
    s.id_dim = sizes["id_dim"].get<int64_t>();
    s.dim_head = sizes["dim_head"].get<int64_t>();
    s.depth = sizes["depth"].get<int64_t>();
    s.v2 = v2;
    return s;
}

PhotoMakerSizes sizes_of(const qd_test::PhotoMakerTestSpec& s) { return qd_test::photomaker_sizes_of(s); }

qd_test::PhotoMakerTestSpec tiny_spec(bool v2) { return spec_of(cases_file()["sizes"], v2); }

// The encoder over an in-memory set on a two-thread CPU backend.
struct Encoder {
    ggml_backend_t backend = nullptr;
    std::shared_ptr<PhotoMakerIDEncoder> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::map<std::string, ggml_tensor*> params;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    explicit Encoder(const qd_test::PhotoMakerTestSpec& spec) {
        const std::vector<qd_test::TestModelTensor> tensors = qd_test::photomaker_test_tensors(spec, false);
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        runner = std::make_shared<PhotoMakerIDEncoder>(backend, qd_test::directory_of(tensors), "pmid",
                                                       VERSION_SDXL, spec.v2 ? PM_VERSION_2 : PM_VERSION_1, 20.0f,
                                                       weights, sizes_of(spec));
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        runner->get_param_tensors(params, "pmid");
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~Encoder() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

std::vector<bool> class_mask(int64_t length, int64_t first, int64_t count) {
    std::vector<bool> m(static_cast<size_t>(length), false);
    for (int64_t k = first; k < first + count; k++) m[static_cast<size_t>(k)] = true;
    return m;
}

TEST(PhotoMakerIDEncoder, BothVersionsMatchTheTranscription) {
    const nlohmann::json meta = cases_file();
    ASSERT_FALSE(meta["cases"].empty());
    for (const auto& c : meta["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const bool v2 = c["version"].get<int>() == 2;
        const qd_test::PhotoMakerTestSpec spec = spec_of(meta["sizes"], v2);
        Encoder e(spec);
        const int64_t n = c["images"].get<int64_t>(), length = c["length"].get<int64_t>();
        const int64_t first = c["first"].get<int64_t>(), width = spec.embed_dim();
        const std::string in = "input.photomaker." + name;
        const sd::Tensor<float> pixels = qd_test::fixture_input(in + ".pixels", {224, 224, 3, n});
        const sd::Tensor<float> prompt = qd_test::fixture_input(in + ".prompt", {width, length, 1});
        const sd::Tensor<float> face = v2 ? qd_test::fixture_input(in + ".face", {spec.id_dim, n}) : sd::Tensor<float>();
        const int64_t count = v2 ? 2 * n : n;
        const sd::Tensor<float> y = e.runner->compute(2, pixels, prompt, face, class_mask(length, first, count));
        const qd_test::ClipVisionReference ref = qd_test::read_clip_vision_reference_file(fixture(name + ".txt"));
        ASSERT_EQ(y.shape(), ref.shape);
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{width, length, 1}));
        const double diff = qd_test::max_abs_diff(y, ref.values);
        std::printf("%s: max |diff| %.3g (peak %.3g)\n", name.c_str(), diff, ref.peak);
        EXPECT_LE(diff, 1e-4 * ref.peak);
        // rows outside the class group are the prompt's, bit for bit; the
        // class rows changed
        for (int64_t t = 0; t < length; t++) {
            const bool is_class = t >= first && t < first + count;
            bool same = true;
            for (int64_t k = 0; k < width; k++) same = same && y.values()[t * width + k] == prompt.values()[t * width + k];
            EXPECT_EQ(same, !is_class) << "row " << t;
        }
    }
}

TEST(PhotoMakerIDEncoder, InputsThatDoNotFitAreRefused) {
    const qd_test::PhotoMakerTestSpec v1 = tiny_spec(false), v2 = tiny_spec(true);
    Encoder e1(v1), e2(v2);
    const int64_t w = v1.embed_dim();
    const sd::Tensor<float> px1 = qd_test::fixture_input("input.photomaker.bad.pixels", {224, 224, 3, 1});
    const sd::Tensor<float> px2 = qd_test::fixture_input("input.photomaker.bad.pixels", {224, 224, 3, 2});
    const sd::Tensor<float> prompt = qd_test::fixture_input("input.photomaker.bad.prompt", {w, 8, 1});
    const sd::Tensor<float> face2 = qd_test::fixture_input("input.photomaker.bad.face", {v2.id_dim, 2});
    struct Case {
        const char* what;
        Encoder* e;
        sd::Tensor<float> pixels, prompt, face;
        std::vector<bool> mask;
        const char* message;
    };
    std::vector<bool> split = class_mask(8, 1, 3);
    split[2] = false;
    const Case cases[] = {
        {"pixels 112 wide", &e1, qd_test::fixture_input("x", {112, 224, 3, 1}), prompt, {}, class_mask(8, 2, 1),
         "the ID images must be [224, 224, 3, N]"},
        {"prompt of another width", &e1, px1, qd_test::fixture_input("x", {w + 1, 8, 1}), {}, class_mask(8, 2, 1),
         "the prompt embedding must be"},
        {"mask shorter than the prompt", &e1, px1, prompt, {}, class_mask(7, 2, 1), "7 class-token flags for 8"},
        {"no class flag", &e1, px1, prompt, {}, class_mask(8, 2, 0), "one consecutive, non-empty group"},
        {"flags not consecutive", &e1, px2, prompt, {}, split, "one consecutive, non-empty group"},
        {"v1: two flags for one image", &e1, px1, prompt, {}, class_mask(8, 2, 2), "2 class tokens for 1 ID images"},
        {"v2: two flags for two images", &e2, px2, prompt, face2, class_mask(8, 2, 2), "2 class tokens for 2 ID"},
        {"v2: no face embeddings", &e2, px2, prompt, {}, class_mask(8, 2, 4), "the face embeddings must be"},
        {"v2: one face for two images", &e2, px2, prompt, qd_test::fixture_input("f", {v2.id_dim, 1}),
         class_mask(8, 2, 4), "the face embeddings must be"},
        {"v2: faces of another width", &e2, px2, prompt, qd_test::fixture_input("f", {v2.id_dim / 2, 2}),
         class_mask(8, 2, 4), "the face embeddings must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qd_test::ErrorLog logs;
        const sd::Tensor<float> y = c.e->runner->compute(2, c.pixels, c.prompt, c.face, c.mask);
        EXPECT_TRUE(y.empty());
        EXPECT_TRUE(logs.has(c.message)) << logs.text();
    }
}

// A published-layout file loads under "pmid." into exactly the engine's
// names and shapes, in each version, from safetensors and from the pickle
// checkpoint the networks are published as ({"id_encoder": {...},
// "lora_weights": {...}}; the second group is the UNet LoRA, left out here).
TEST(PhotoMakerIDEncoder, PublishedNamesBecomeTheEngineNames) {
    for (bool v2 : {false, true}) {
        for (bool checkpoint : {false, true}) {
            const std::string tag = std::string(v2 ? "v2" : "v1") + (checkpoint ? ".bin" : ".safetensors");
            SCOPED_TRACE(tag);
            const qd_test::PhotoMakerTestSpec spec = tiny_spec(v2);
            const std::string path = ::testing::TempDir() + "/pm_names_" + tag;
            std::vector<qd_test::TestModelTensor> file = qd_test::photomaker_test_tensors(spec, true);
            std::string error;
            if (checkpoint) {
                for (auto& t : file) t.name = "id_encoder." + t.name;
                ASSERT_TRUE(qd_test::write_ip_adapter_checkpoint(path, file, &error)) << error;
            } else {
                ASSERT_TRUE(qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, file, &error))
                    << error;
            }
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "pmid.", VERSION_COUNT));
            const auto ours = qd_test::photomaker_test_tensors(spec, false);
            EXPECT_EQ(loader.tensor_storage_map.size(), ours.size());
            const auto dir = qd_test::directory_of(ours);
            for (const auto& t : ours) {
                auto it = loader.tensor_storage_map.find(t.name);
                ASSERT_TRUE(it != loader.tensor_storage_map.end()) << t.name;
                EXPECT_EQ(it->second.n_dims, dir.find(t.name)->second.n_dims) << t.name;
                for (int d = 0; d < 4; d++) EXPECT_EQ(it->second.ne[d], dir.find(t.name)->second.ne[d]) << t.name;
            }
        }
    }
}

TEST(PhotoMakerVersion, TakenFromThePathAlone) {
    const std::pair<const char*, PMVersion> cases[] = {
        {"/models/photomaker-v1.bin", PM_VERSION_1}, {"/models/photomaker-v2.bin", PM_VERSION_2},
        {"/v2models/pm.safetensors", PM_VERSION_2}, {"/models/photomaker-V2.bin", PM_VERSION_1},
        {"", PM_VERSION_1}};
    for (const auto& c : cases) EXPECT_EQ(photomaker_version_of_path(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------- the extension

// Text tower stand-in: hidden state (k, t) = sin(ids[t] / 1000 + k / 10).
class WaveEncoder : public CLIPTextEncoder {
public:
    int width;
    explicit WaveEncoder(int width) : width(width) {}
    int hidden_size() const override { return width; }
    sd::Tensor<float> encode(int, const sd::Tensor<int>& ids, int, const float*, uint64_t, bool pooled, int) override {
        if (pooled) return sd::Tensor<float>::full({1280}, 0.5f);
        sd::Tensor<float> h({width, 77, 1});
        for (int t = 0; t < 77; t++)
            for (int k = 0; k < width; k++)
                h.index({k, t, 0}) = static_cast<float>(std::sin(ids.values()[t] / 1000.0 + k / 10.0));
        return h;
    }
};

// An SDXL-form conditioner whose two towers together are as wide as the
// tiny encoder (or a one-tower one of the given width).
std::shared_ptr<FrozenCLIPEmbedderWithCustomWords> conditioner(int64_t width, bool two_towers,
                                                               std::map<std::string, std::string> emb = {}) {
    if (!two_towers) {
        return std::make_shared<FrozenCLIPEmbedderWithCustomWords>(VERSION_SD1, emb,
                                                                   std::make_shared<WaveEncoder>(width), nullptr);
    }
    const int first = static_cast<int>(width * 3 / 8);
    return std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        VERSION_SDXL, emb, std::make_shared<WaveEncoder>(first), std::make_shared<WaveEncoder>(width - first));
}

// w x h RGB image of a gradient that differs per seed.
constexpr uint32_t kPhotoSteps[4] = {7, 3, 50, 31};
struct Photo : qd_test::Photo {
    Photo(uint32_t w, uint32_t h, int seed) : qd_test::Photo(w, h, seed, kPhotoSteps) {}
};

std::string write_faces(const std::string& name, int64_t dim, int64_t faces) {
    const std::string path = ::testing::TempDir() + "/" + name + ".bin";
    EXPECT_TRUE(qd_test::write_face_file(path, "input.photomaker.faces." + name, dim, faces)) << path;
    return path;
}

std::shared_ptr<PhotoMakerExtension> extension_with(const std::shared_ptr<PhotoMakerIDEncoder>& encoder,
                                                    const qd_test::PhotoMakerTestSpec& spec) {
    auto e = std::make_shared<PhotoMakerExtension>();
    e->enabled = true;
    e->model_path = spec.v2 ? "/models/photomaker-v2.bin" : "/models/photomaker-v1.bin";
    e->pm_version = spec.v2 ? PM_VERSION_2 : PM_VERSION_1;
    e->sizes = sizes_of(spec);
    e->id_encoder = encoder;
    return e;
}

TEST(PhotoMakerExtension, RequestPreparationCases) {
    const qd_test::PhotoMakerTestSpec v1 = tiny_spec(false), v2 = tiny_spec(true);
    Encoder e1(v1), e2(v2);
    const int64_t width = v1.embed_dim();
    const Photo a(40, 48, 1), b(64, 32, 2), empty_photo(0, 0, 3);
    const sd_image_t two[2] = {a.image, b.image};
    const sd_image_t with_empty[2] = {a.image, empty_photo.image};
    const std::string faces2 = write_faces("faces2", v2.id_dim, 2), faces3 = write_faces("faces3", v2.id_dim, 3);
    std::string long_prompt;
    for (int i = 0; i < 74; i++) long_prompt += "red ";
    long_prompt += "man img";
    // an embedding named like the trigger, two rows wide for the first tower
    const std::string two_rows = ::testing::TempDir() + "/img_two_rows.safetensors";
    {
        qd_test::TestModelTensor t;
        t.name = "emb";
        t.torch_shape = t.value_shape = {2, width * 3 / 8};
        t.value_name = "input.photomaker.embedding";
        std::string error;
        ASSERT_TRUE(qd_test::write_tensor_file(two_rows, qd_test::TestModelFormat::Safetensors, {t}, &error)) << error;
    }
    struct Case {
        const char* what;
        bool v2;
        const sd_image_t* images;
        int count;
        const char* faces;
        const char* prompt;
        float style;
        const char* warning;  // null: an ID condition is made
        int start_step;
        bool two_towers = true;
        bool trigger_embedding = false;
    };
    const int steps = 10;
    const Case cases[] = {
        {"v1, two images", false, two, 2, nullptr, "a photo of a man img", 20.0f, nullptr, 2},
        {"v2, two images", true, two, 2, faces2.c_str(), "a photo of a man img", 20.0f, nullptr, 2},
        {"style 0", false, two, 1, nullptr, "a man img", 0.0f, nullptr, 0},
        {"style 100", false, two, 1, nullptr, "a man img", 100.0f, nullptr, steps},
        {"trigger first", false, two, 1, nullptr, "img man", 20.0f, "PhotoMaker trigger word 'img' was not found in prompt", -1},
        {"no trigger", false, two, 1, nullptr, "a photo of a man", 20.0f, "PhotoMaker trigger word 'img' was not found in prompt", -1},
        {"v2, 3 faces for 2 images", true, two, 2, faces3.c_str(), "a man img", 20.0f,
         "PhotoMaker image count (2) does NOT match ID embeds (3). You should run face_detect.py again.", -1},
        {"v2, no face file", true, two, 2, nullptr, "a man img", 20.0f,
         "Provided PhotoMaker images, but NO valid ID embeds file for PM v2", -1},
        {"v2, unreadable face file", true, two, 2, "/nowhere/faces.bin", "a man img", 20.0f,
         "Provided PhotoMaker images, but NO valid ID embeds file for PM v2", -1},
        {"no ID images", false, nullptr, 0, nullptr, "a man img", 20.0f,
         "Provided PhotoMaker model file, but NO input ID images", -1},
        {"an ID image without pixels", false, with_empty, 2, nullptr, "a man img", 20.0f,
         "PhotoMaker ID image 1 has no pixels", -1},
        {"one-tower conditioner", false, two, 1, nullptr, "a man img", 20.0f, "PhotoMaker needs 256-wide prompt embeddings; this conditioner gives 768", -1, false},
        {"class copies past the first chunk", false, two, 2, nullptr, long_prompt.c_str(), 20.0f,
         "PhotoMaker class word does not stand 2 times in one prompt chunk", -1},
        {"trigger that encodes to two ids", false, two, 1, nullptr, "a man img", 20.0f,
         "PhotoMaker trigger word 'img' encodes to 2 tokens, not one", -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qd_test::PhotoMakerTestSpec& spec = c.v2 ? v2 : v1;
        auto ext = extension_with(c.v2 ? e2.runner : e1.runner, spec);
        std::map<std::string, std::string> emb;
        if (c.trigger_embedding) emb["img"] = two_rows;
        auto cond = conditioner(c.two_towers ? width : 768, c.two_towers, emb);
        ConditionerParams cp;
        cp.text = c.prompt;
        sd_photomaker_params_t pm{c.images, c.count, c.faces, c.style};
        GenerationExtensionConditionContext ctx;
        ctx.conditioner = cond.get();
        ctx.cond_params = &cp;
        ctx.pm_params = &pm;
        ctx.n_threads = 2;
        ctx.sample_steps = steps;
        qd_test::InfoLog log;
        const bool made = ext->prepare_condition(ctx);
        const std::string lines = qd_test::InfoLog::take();
        EXPECT_EQ(made, c.warning == nullptr) << lines;
        SDCondition plain;
        if (c.warning != nullptr) {
            EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
            EXPECT_NE(lines.find("Turn off PhotoMaker for this request"), std::string::npos) << lines;
            EXPECT_EQ(cp.text, c.prompt);  // the trigger stays when nothing was made
            EXPECT_TRUE(ext->id_cond.empty());
            EXPECT_EQ(ext->start_merge_step, -1);
            EXPECT_EQ(&ext->before_condition(5, plain), &plain);
            continue;
        }
        EXPECT_EQ(ext->start_merge_step, c.start_step);
        EXPECT_NE(lines.find("PHOTOMAKER: start_merge_step: " + std::to_string(c.start_step)), std::string::npos);
        EXPECT_EQ(cp.text.find("img"), std::string::npos) << cp.text;
        EXPECT_EQ(cp.text.find(c.prompt == std::string("a man img") ? "a man" : "a photo of a man"), 0u) << cp.text;
        // The class word stands once per image (twice for v2), flagged.
        const int copies = c.v2 ? 2 * c.count : c.count;
        PhotoMakerClassTokens tokens;
        ASSERT_TRUE(ext->class_tokens(*cond, c.prompt, copies, &tokens));
        const int man = cond->convert_token_to_id("man")[0];
        EXPECT_EQ(tokens.class_id, man);
        EXPECT_EQ(std::count(tokens.ids.begin(), tokens.ids.end(), man), copies);
        EXPECT_EQ(tokens.flagged, copies);
        for (size_t k = 0; k < tokens.mask.size(); k++) {
            EXPECT_EQ(tokens.mask[k], tokens.ids[k] == man) << k;
        }
        // The ID condition: rows outside the class positions are those of
        // the class-token prompt, bit for bit; the class rows changed.
        const SDCondition base = cond->get_learned_condition_common(2, tokens.ids, tokens.weights, -1, -1, -1, false);
        ASSERT_EQ(ext->id_cond.context.shape(), base.context.shape());
        ASSERT_EQ(base.context.shape()[0], width);
        for (size_t t = 0; t < tokens.mask.size(); t++) {
            bool same = true;
            for (int64_t k = 0; k < width; k++) {
                const size_t i = t * static_cast<size_t>(width) + static_cast<size_t>(k);
                same = same && ext->id_cond.context.values()[i] == base.context.values()[i];
            }
            EXPECT_EQ(same, !tokens.mask[t]) << "row " << t;
        }
        // The ID condition replaces the positive one after the start step.
        SDCondition positive;
        for (int step = 1; step <= steps; step++) {
            const bool replaced = &ext->before_condition(step, positive) == &ext->id_cond;
            EXPECT_EQ(replaced, step > c.start_step) << step;
        }
        ext->reset_runtime_condition();
        EXPECT_TRUE(ext->id_cond.empty());
        EXPECT_EQ(&ext->before_condition(steps, positive), &positive);
    }
}

TEST(PhotoMakerExtension, LoraIgnoreListAndDisabledState) {
    PhotoMakerExtension off;
    std::vector<ModelManager::LoraSpec> loras;
    std::set<std::string> ignore;
    off.collect_loras(loras);
    off.add_ignore_tensors(ignore);
    EXPECT_TRUE(loras.empty());
    EXPECT_TRUE(ignore.empty());
    GenerationExtensionConditionContext ctx;
    EXPECT_FALSE(off.prepare_condition(ctx));

    PhotoMakerExtension on;
    on.enabled = true;
    on.model_path = "/models/photomaker.safetensors";
    on.collect_loras(loras);
    on.add_ignore_tensors(ignore);
    ASSERT_EQ(loras.size(), 1u);
    EXPECT_EQ(loras[0].path, on.model_path);
    EXPECT_EQ(loras[0].multiplier, 1.0f);
    EXPECT_FALSE(loras[0].is_high_noise);
    EXPECT_EQ(loras[0].tensor_prefix, "lora.model");
    EXPECT_TRUE(loras[0].required);
    EXPECT_EQ(ignore, (std::set<std::string>{"pmid.unet."}));
    EXPECT_STREQ(on.name(), "photomaker");
}

// init: no path keeps it off; a file that cannot be read leaves it off with a
// warning (the context goes on); a missing backend fails; a good file in
// either version gives the encoder with the version's weights.
TEST(PhotoMakerExtension, InitCases) {
    const qd_test::PhotoMakerTestSpec v1 = tiny_spec(false), v2 = tiny_spec(true);
    const std::string dir = ::testing::TempDir();
    std::string error;
    const std::string good1 = dir + "/pm_init.safetensors", good2 = dir + "/pm_init_v2.safetensors";
    ASSERT_TRUE(qd_test::write_tensor_file(good1, qd_test::TestModelFormat::Safetensors,
                                           qd_test::photomaker_test_tensors(v1, true), &error)) << error;
    ASSERT_TRUE(qd_test::write_tensor_file(good2, qd_test::TestModelFormat::Safetensors,
                                           qd_test::photomaker_test_tensors(v2, true), &error)) << error;
    const std::string truncated = dir + "/pm_truncated.safetensors";
    {
        std::ifstream in(good1, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    const std::string garbage = dir + "/pm_garbage.safetensors";
    std::ofstream(garbage) << "not a model file";
    ggml_backend_t cpu = qd_test::shared_cpu_backend();
    struct Case {
        const char* path;
        bool backend;
        bool ok;
        bool enabled;
        const char* log;
        const qd_test::PhotoMakerTestSpec* spec;
    };
    const Case cases[] = {
        {nullptr, true, true, false, nullptr, &v1},
        {"", true, true, false, nullptr, &v1},
        {"/nowhere/photomaker.bin", true, true, false, "loading stacked ID embedding from '/nowhere/photomaker.bin' failed", &v1},
        {truncated.c_str(), true, true, false, "loading stacked ID embedding from", &v1},
        {garbage.c_str(), true, true, false, "loading stacked ID embedding from", &v1},
        {good1.c_str(), false, false, false, nullptr, &v1},
        {good1.c_str(), true, true, true, "loading stacked ID embedding (PHOTOMAKER) model file from", &v1},
        {good2.c_str(), true, true, true, "using PhotoMaker Version 2", &v2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        sd_ctx_params_t params{};
        params.photo_maker_path = c.path;
        ModelLoader loader;
        GenerationExtensionInitContext init;
        init.ctx_params = &params;
        init.version = VERSION_SDXL;
        init.tensor_storage_map = &loader.tensor_storage_map;
        init.model_loader = &loader;
        init.weight_manager = std::make_shared<qd_test::ResidentWeights>();
        init.ensure_backend = [&](SDBackendModule) { return c.backend; };
        init.get_runtime_backend = [&](SDBackendModule) { return cpu; };
        init.get_params_backend = [&](SDBackendModule) { return cpu; };
        auto ext = std::make_shared<PhotoMakerExtension>();
        ext->sizes = sizes_of(*c.spec);
        qd_test::InfoLog log;
        EXPECT_EQ(ext->init(init), c.ok);
        const std::string lines = qd_test::InfoLog::take();
        EXPECT_EQ(ext->is_enabled(), c.enabled);
        if (c.log != nullptr) {
            EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
        }
        std::map<std::string, ggml_tensor*> tensors;
        ext->get_param_tensors(tensors);
        if (c.enabled) {
            ASSERT_TRUE(ext->id_encoder != nullptr);
            EXPECT_EQ(tensors.size(), qd_test::photomaker_test_tensors(*c.spec, false).size());
            EXPECT_EQ(ext->id_encoder->pm_version, c.spec->v2 ? PM_VERSION_2 : PM_VERSION_1);
        } else {
            EXPECT_TRUE(tensors.empty());
        }
    }
}

}  // namespace
