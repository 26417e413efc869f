// AnimateDiff clips through generate_video: the tiny SD 1.x set with a motion
// module file, the frame count rules of the route, generations against
// diffusers' AnimateDiffPipeline on the engine's noise and sigmas with the
// motion modules in every form users download them, and the setup's
// refusal of a motion module it cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/latent_recorder.h"
#include "common/png_writer.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"
#include "test_model/torch_pickle.h"
#include "test_model/zip_writer.h"

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(sd_log_level_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(text);
    if (getenv("ANIMATEDIFF_LOG")) fputs(text, stderr);
}

bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& l : g_log) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string log_text() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string all;
    for (const auto& l : g_log) all += l;
    return all;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/animatediff/" + name; }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The motion modules of the original layout as a PyTorch zip checkpoint
// (torch.save of a plain dict), with tensors saved as views the way PyTorch
// keeps them: each positional table [1, 32, C] with a stride of 4096 on its
// axis of one element, each query weight over the storage of its
// transpose, each feed-forward output weight as a column slice of a table
// three columns wider. With beyond set, the last of those slices claims one
// element more than its storage holds.
std::string write_motion_ckpt(const std::string& tag, bool beyond = false) {
    const std::vector<qd_test::ListedTensor> rows = qd_test::read_listed_tensors(fixture("motion_tensors.txt"));
    qd_test::TorchPickle pk;
    std::vector<std::vector<uint8_t>> storages;
    pk.op(0x7D).op(0x28);  // EMPTY_DICT, MARK
    size_t last_slice = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        if (ends_with(rows[i].name, ".ff.net.2.weight")) last_slice = i;
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const qd_test::ListedTensor& row = rows[i];
        const std::vector<float> v = qd_test::fixture_tensor(row.value_name, row.shape);
        std::vector<float> storage = v;
        std::vector<int64_t> strides(row.shape.size(), 1);
        for (size_t k = strides.size(); k-- > 1;) strides[k - 1] = strides[k] * row.shape[k];
        int64_t offset = 0;
        if (ends_with(row.name, ".pos_encoder.pe")) {
            strides[0] = 4096;
        } else if (ends_with(row.name, ".to_q.weight")) {
            const int64_t rows_n = row.shape[0], cols = row.shape[1];
            for (int64_t r = 0; r < rows_n; r++) {
                for (int64_t c = 0; c < cols; c++) storage[c * rows_n + r] = v[r * cols + c];
            }
            strides = {1, rows_n};
        } else if (ends_with(row.name, ".ff.net.2.weight")) {
            const int64_t rows_n = row.shape[0], cols = row.shape[1], wide = cols + 3;
            storage.assign(rows_n * wide + 2, -7.f);
            offset = 2;
            for (int64_t r = 0; r < rows_n; r++) {
                for (int64_t c = 0; c < cols; c++) storage[offset + r * wide + c] = v[r * cols + c];
            }
            strides = {wide, 1};
            if (beyond && i == last_slice) offset = 6;
        }
        storages.push_back(qd_test::as_bytes(storage));
        pk.str(row.name).view(false, row.shape, strides, offset, i, static_cast<int64_t>(storage.size()));
    }
    pk.op(0x75).op(0x2E);  // SETITEMS, STOP
    const std::string path = ::testing::TempDir() + "qd_model_" + std::to_string(getpid()) + "_" + tag + ".ckpt";
    std::string error;
    EXPECT_TRUE(qd_test::write_torch_archive(path, pk.b, storages, &error)) << error;
    return path;
}

// The same modules in diffusers' layout as MotionAdapter.save_pretrained
// writes them: a folder with its config.json and
// diffusion_pytorch_model.safetensors.
std::string write_motion_adapter_folder(const std::string& tag) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("qd_model_" + std::to_string(getpid()) + "_" + tag);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::copy_file(fixture("motion_adapter_config.json"), folder / "config.json",
                               std::filesystem::copy_options::overwrite_existing, ec);
    const std::string file = qd_test::write_listed_model(fixture("motion_tensors_diffusers.txt"), tag + "_file",
                                                         [](const std::string&, const std::vector<int64_t>&) { return 0; });
    std::filesystem::rename(file, folder / "diffusion_pytorch_model.safetensors", ec);
    return folder.string();
}

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

class AnimateDiffVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        // The motion modules with the middle one, in single precision.
        motion_path_ = qd_test::write_listed_model(std::string(QD_FIXTURES) + "/animatediff/motion_tensors.txt",
                                                   "ad_video_motion",
                                                   [](const std::string&, const std::vector<int64_t>&) { return 0; });
        sd_set_log_callback(capture, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        std::remove(motion_path_.c_str());
    }
    void SetUp() override { clear_log(); }

    static Ctx load(bool with_motion) { return load(with_motion ? motion_path_.c_str() : nullptr); }
    static Ctx load(const char* motion_path) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path         = model_path_.c_str();
        cp.motion_module_path = motion_path;
        cp.n_threads          = 2;
        cp.rng_type           = CPU_RNG;
        cp.sampler_rng_type   = CPU_RNG;
        return Ctx(new_sd_ctx(&cp));
    }

    static sd_vid_gen_params_t request(int frames) {
        sd_vid_gen_params_t p;
        sd_vid_gen_params_init(&p);
        p.prompt                          = "a red fox in the snow, oil painting";
        p.negative_prompt                 = "";
        p.width                           = 64;
        p.height                          = 64;
        p.seed                            = 42;
        p.video_frames                    = frames;
        p.sample_params.sample_method     = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler         = DISCRETE_SCHEDULER;
        p.sample_params.sample_steps      = 4;
        p.sample_params.guidance.txt_cfg  = 7.f;
        return p;
    }

    static std::string model_path_;
    static std::string motion_path_;
};
std::string AnimateDiffVideo::model_path_;
std::string AnimateDiffVideo::motion_path_;

// The route's frame rules: below one frame is refused, above the modules'
// 32 positions is capped with a warning, every frame comes back at the
// request size; without a motion module an SD 1.x context makes no video.
TEST_F(AnimateDiffVideo, FrameCountRules) {
    Ctx plain = load(false);
    ASSERT_NE(plain, nullptr) << log_text();
    EXPECT_FALSE(plain->sd->has_motion_module);
    EXPECT_FALSE(sd_ctx_supports_video_generation(plain.get()));
    sd_vid_gen_params_t p = request(2);
    sd_image_t* frames    = nullptr;
    int count             = -1;
    EXPECT_FALSE(generate_video(plain.get(), &p, &frames, &count, nullptr));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(count, 0);
    plain.reset();

    Ctx ctx = load(true);
    ASSERT_NE(ctx, nullptr) << log_text();
    ASSERT_TRUE(ctx->sd->has_motion_module);
    EXPECT_TRUE(sd_ctx_supports_video_generation(ctx.get()));
    struct Case {
        int requested, frames;
        bool capped;
    };
    const Case cases[] = {{0, 0, false}, {-4, 0, false}, {1, 1, false}, {33, 32, true}};
    for (const Case& c : cases) {
        clear_log();
        sd_vid_gen_params_t r = request(c.requested);
        r.sample_params.sample_steps = 1;
        frames                = nullptr;
        count                 = -1;
        const bool ok         = generate_video(ctx.get(), &r, &frames, &count, nullptr);
        EXPECT_EQ(ok, c.frames > 0) << c.requested << log_text();
        EXPECT_EQ(count, c.frames) << c.requested;
        EXPECT_TRUE(logged("AnimateDiff dispatch")) << c.requested;
        EXPECT_EQ(logged("must be >= 1"), c.frames == 0) << c.requested;
        EXPECT_EQ(logged("capping to 32"), c.capped) << c.requested;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(frames[i].width, 64u);
            EXPECT_EQ(frames[i].height, 64u);
        }
        if (frames != nullptr) free_sd_images(frames, count);
        EXPECT_EQ(ctx->sd->animatediff_frames, 0) << "the clip length outlives the request";
    }
}

// Four frames on the engine's noise and discrete sigmas, Euler, cfg 7,
// against diffusers' AnimateDiffPipeline (tools/ref/ref_animatediff_generate.py)
// with the same UNet, motion modules, text encoder and autoencoder: the
// final latent within 5e-3 of the largest magnitude and the frames within
// 1.2e-2. Each frame's latent is decoded alone, so the recorder sees the
// clip frame by frame.
TEST_F(AnimateDiffVideo, MatchesAnimateDiffPipeline) {
    Ctx ctx = load(true);
    ASSERT_NE(ctx, nullptr) << log_text();
    auto recorder                = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    sd_vid_gen_params_t p = request(4);
    sd_image_t* frames    = nullptr;
    int count             = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log_text();
    ASSERT_EQ(count, 4);

    const std::string fixture = std::string(QD_FIXTURES) + "/animatediff/generate_";
    // The latent: the reference's [F, C, H, W] is the engine's [W, H, C, F],
    // whose frames the recorder got one by one.
    ASSERT_EQ(recorder->latents.size(), 4u);
    std::vector<float> got;
    for (const auto& l : recorder->latents) got.insert(got.end(), l.data(), l.data() + l.numel());
    std::vector<float> want(got.size());
    {
        std::ifstream in(fixture + "latent.bin", std::ios::binary);
        in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
        ASSERT_TRUE(in.good() && in.peek() == EOF) << "the latent has another size than the reference's";
    }
    double largest = 0;
    for (float v : want) largest = std::max(largest, static_cast<double>(std::fabs(v)));
    double latent = 0;
    for (size_t i = 0; i < want.size(); i++) latent = std::max(latent, std::fabs(double(got[i]) - want[i]));
    ::testing::Test::RecordProperty("latent", std::to_string(latent));
    EXPECT_LE(latent, 5e-3 * largest);

    const size_t frame_size = 64 * 64 * 3;
    std::vector<float> ref(4 * frame_size);
    {
        std::ifstream in(fixture + "frames.bin", std::ios::binary);
        in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
        ASSERT_TRUE(in.good() && in.peek() == EOF);
    }
    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / "animatediff-clip";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    double worst = 0;
    for (int f = 0; f < count; f++) {
        ASSERT_EQ(frames[f].width * frames[f].height * frames[f].channel, frame_size);
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        EXPECT_TRUE(qd_test::write_png(frames[f], (folder / name).string()));
        for (size_t i = 0; i < frame_size; i++) {
            const double got = frames[f].data[i] / 255.0;
            worst = std::max(worst, std::fabs(got - ref[static_cast<size_t>(f) * frame_size + i]));
        }
    }
    std::printf("[ frames   ] animatediff: %d PNG frames in %s\n", count, folder.string().c_str());
    ::testing::Test::RecordProperty("frames", std::to_string(worst));
    EXPECT_LE(worst, 1.2e-2);
    free_sd_images(frames, count);
}

// The motion modules in each form users download them, all holding the same
// weights: the original layout as a PyTorch checkpoint (with tensors saved
// as views) and as safetensors, and diffusers' layout as a MotionAdapter
// folder and as the file inside it. Clips of 8 and 16 frames at cfg 1 and
// 7.5 give every frame of diffusers' AnimateDiffPipeline
// (tools/ref/ref_animatediff_generate.py, the temporal group norms taken
// frame by frame, its frames stored as bytes) within 1.2e-2, and each clip
// the same frames in every form that makes it.
TEST_F(AnimateDiffVideo, FileFormsMatchAnimateDiffPipeline) {
    const std::string ckpt   = write_motion_ckpt("ad_forms_ckpt");
    const std::string folder = write_motion_adapter_folder("ad_forms_diffusers");
    struct Clip {
        int frames;
        float cfg;
        const char* fixture;
    };
    const Clip clips[] = {{8, 1.f, "clip_8f_cfg1.u8"}, {8, 7.5f, "clip_8f_cfg7.5.u8"}, {16, 7.5f, "clip_16f_cfg7.5.u8"}};
    struct Form {
        const char* label;
        std::string path;
        std::vector<size_t> clips;
    };
    const Form forms[] = {{"original .ckpt", ckpt, {0, 2}},
                          {"original .safetensors", motion_path_, {1}},
                          {"diffusers folder", folder, {0, 2}},
                          {"diffusers file", folder + "/diffusion_pytorch_model.safetensors", {1}}};
    const size_t frame_size = 64 * 64 * 3;
    std::vector<std::string> first_form(std::size(clips));
    std::vector<std::vector<uint8_t>> first(std::size(clips));
    for (const Form& form : forms) {
        clear_log();
        Ctx ctx = load(form.path.c_str());
        ASSERT_NE(ctx, nullptr) << form.label << log_text();
        ASSERT_TRUE(ctx->sd->has_motion_module) << form.label;
        for (size_t c : form.clips) {
            const Clip& clip = clips[c];
            std::ifstream in(fixture(clip.fixture), std::ios::binary);
            std::vector<uint8_t> ref(clip.frames * frame_size);
            in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size()));
            ASSERT_TRUE(in.good() && in.peek() == EOF) << clip.fixture;
            sd_vid_gen_params_t p            = request(clip.frames);
            p.sample_params.guidance.txt_cfg = clip.cfg;
            sd_image_t* frames               = nullptr;
            int count                        = 0;
            ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << form.label << log_text();
            ASSERT_EQ(count, clip.frames);
            std::vector<uint8_t> got;
            for (int f = 0; f < count; f++) {
                ASSERT_EQ(frames[f].width * frames[f].height * frames[f].channel, frame_size);
                got.insert(got.end(), frames[f].data, frames[f].data + frame_size);
            }
            free_sd_images(frames, count);
            int worst = 0;
            for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(int(got[i]) - int(ref[i])));
            const std::string what = std::string(form.label) + ", " + clip.fixture;
            ::testing::Test::RecordProperty(what, std::to_string(worst / 255.0));
            EXPECT_LE(worst / 255.0, 1.2e-2) << what;
            if (first[c].empty()) {
                first[c]      = got;
                first_form[c] = form.label;
            } else {
                size_t differing = 0;
                for (size_t i = 0; i < got.size(); i++) differing += got[i] != first[c][i];
                EXPECT_EQ(differing, 0u) << what << ": other frames than the " << first_form[c];
            }
        }
    }
    std::remove(ckpt.c_str());
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// A motion module the caller named and the setup cannot read fails the
// setup with its own reason, rather than leaving a context that makes no
// video.
TEST_F(AnimateDiffVideo, UnreadableMotionModuleFailsSetup) {
    const std::string beyond = write_motion_ckpt("ad_beyond_ckpt", true);
    const std::string folder = write_motion_adapter_folder("ad_bad_folder");
    const std::string empty_folder = ::testing::TempDir() + "qd_model_" + std::to_string(getpid()) + "_ad_empty";
    std::error_code ec;
    std::filesystem::create_directories(empty_folder, ec);
    struct Case {
        const char* label;
        std::string path;
        std::function<void()> prepare;
        std::string reason;
    };
    const std::string config = folder + "/config.json";
    const auto rewrite_config = [config](const std::string& from, const std::string& to) {
        return [config, from, to]() {
            std::ifstream in(fixture("motion_adapter_config.json"));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.replace(text.find(from), from.size(), to);
            std::ofstream(config) << text;
        };
    };
    const Case cases[] = {
        {"missing file", empty_folder + "/none.safetensors", nullptr, "not found"},
        {"a view beyond its storage", beyond, nullptr, "reaches beyond its storage"},
        {"a legacy file's view beyond its storage", std::string(QD_FIXTURES) + "/model_io/views_beyond_legacy.pt",
         nullptr, "tensor view at element 32 reaches beyond its storage of 444 bytes"},
        {"a folder without config.json", empty_folder, nullptr, "without a readable config.json"},
        {"another class", folder, rewrite_config("\"MotionAdapter\"", "\"UNet2DConditionModel\""),
         "holds a UNet2DConditionModel, not a MotionAdapter"},
        {"other heads", folder, rewrite_config("\"motion_num_attention_heads\": 8", "\"motion_num_attention_heads\": 4"),
         "gives motion_num_attention_heads 4; the motion modules have 8"},
    };
    for (const Case& c : cases) {
        clear_log();
        if (c.prepare) c.prepare();
        Ctx ctx = load(c.path.c_str());
        EXPECT_EQ(ctx, nullptr) << c.label;
        EXPECT_TRUE(logged(c.reason)) << c.label << ": " << log_text();
        EXPECT_FALSE(logged("not available in this build")) << c.label;
    }
    std::remove(beyond.c_str());
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove_all(empty_folder, ec);
}

}  // namespace
