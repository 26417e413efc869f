// The video pipeline on a tiny WAN text-to-video set loaded through the
// engine: frame alignment, a short generation, cancellation at each
// checkpoint and the files the load must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/latent_recorder.h"
#include "common/source_paths.h"
#include "common/video_frames.h"
#include "common/png_writer.h"
#include "setup/engine_context.h"
#include "model/diffusion/wan/wan_sizes_testing.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/clip_vision.h"
#include "test_model/t5.h"
#include "test_model/test_model.h"
#include "test_model/wan.h"
#include "test_model/wan_vae.h"
#include "wan/wan_tiny_set.h"
#include "core/tensor/tensor.h"
#include "pipeline/video_pipeline.h"
#include "model/diffusion/wan/wan.h"
#include "loading/model_loader.h"
#include "loading/wan_detection_testing.h"
#include "setup/wan_vae_sizes_testing.h"


namespace {

// Frame counts and rates each family samples at.
TEST(VideoFrames, AlignmentTable) {
    struct Case {
        SDVersion version;
        int requested, fps;
        int frames, fps_used;
        bool overridden;
    };
    const Case cases[] = {
        {VERSION_WAN2, 0, 16, 1, 16, false},          {VERSION_WAN2, -3, 0, 1, 1, false},
        {VERSION_WAN2, 81, 16, 81, 16, false},        {VERSION_WAN2, 84, 16, 81, 16, false},
        {VERSION_WAN2_2_TI2V, 6, 24, 5, 24, false},   {VERSION_HUNYUAN_VIDEO, 4, 16, 1, 16, false},
        {VERSION_LTXAV, 10, 24, 9, 24, false},        {VERSION_LTXAV, 97, 24, 97, 24, false},
        {VERSION_MINIMAX_H3, 6, 30, 22, 24, true},    {VERSION_MINIMAX_H3, 1, 24, 5, 24, false},
        {VERSION_MINIMAX_H3, 22, 24, 22, 24, false},  {VERSION_MINIMAX_H3, 23, 24, 39, 24, false},
        {VERSION_SD1, 7, 16, 7, 16, false},
    };
    for (const Case& c : cases) {
        const VideoFrameAlignment a = align_video_frames(c.version, c.requested, c.fps);
        EXPECT_EQ(a.frames, c.frames) << c.version << " " << c.requested;
        EXPECT_EQ(a.fps, c.fps_used) << c.version << " " << c.requested;
        EXPECT_EQ(a.fps_overridden, c.overridden) << c.version << " " << c.requested;
        EXPECT_EQ(a.requested, std::max(1, c.requested));
    }
}

// ---------------------------------------------------------------- engine runs

std::mutex g_log_mutex;
std::vector<std::string> g_log;
std::function<void(const std::string&)> g_on_log;

void capture(sd_log_level_t, const char* text, void*) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.push_back(text);
        if (getenv("WAN_VIDEO_LOG")) fputs(text, stderr);
        hook = g_on_log;
    }
    if (hook) hook(text);
}

bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (const auto& l : g_log) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// A test file written once into the shared cache; empty (with the reason
// reported) when it cannot be written.
std::string cached(const std::string& name, const std::function<bool(const std::string&, std::string*)>& write) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(name, write, &error);
    EXPECT_NE(path, "") << error;
    return path;
}

// The tiny set in one file: umT5 text encoder and WAN transformer (the
// size seam makes 2 layers stand for the 30-block row and 3 for the
// 40-block row); the autoencoder and vision tower come as separate files.
std::string write_set(const std::string& name, const qd_test::WanTestSpec& wan, bool with_text_encoder = true,
                      const std::string& prefix = "model.diffusion_model.") {
    return cached(name, [&](const std::string& p, std::string* e) {
        return qd_test::write_wan_tiny_set(p, wan, with_text_encoder, prefix, e);
    });
}

std::string write_set(const std::string& name, int layers, int vace_blocks, bool with_text_encoder = true,
                      const std::string& prefix = "model.diffusion_model.", const std::string& salt = "") {
    qd_test::WanTestSpec wan;
    wan.value_salt  = salt;
    wan.layers      = layers;
    wan.vace_blocks = vace_blocks;
    wan.f16         = layers > 3;  // the deep set only has to be refused
    return write_set(name, wan, with_text_encoder, prefix);
}

// The tower as a separate file under the published names.
std::string vision_file() {
    return cached("wan_clip_vision_1280.safetensors", [](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                          qd_test::clip_vision_published_tensors(qd_test::wan_clip_vision_spec(), ""),
                                          e);
    });
}

std::string vae_file() { return cached(qd_test::wan_tiny_vae_name(), qd_test::write_wan_tiny_vae); }

// The Wan 2.2 autoencoder (48 latent channels) at the narrow widths of the
// reference's "wan22" list, as a separate file in single precision; context
// setup builds it at those widths while the size record says so.
std::string vae22_file() { return cached(qd_test::wan22_tiny_vae_name(), qd_test::write_wan22_tiny_vae); }

// The frames of one run, each as a PNG in a folder beside the test models
// (logged, so a run can be looked at), and their largest distance from the
// reference frames [F, H, W, 3] (floats in [0, 1]) of the fixture.
double frames_error(const sd_image_t* frames, int count, const std::string& fixture, size_t side = 16) {
    const std::filesystem::path folder = std::filesystem::path(qd_test::test_model_cache_dir()) / ("wan-" + fixture);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int f = 0; f < count; f++) {
        char name[32];
        std::snprintf(name, sizeof(name), "frame_%03d.png", f);
        EXPECT_TRUE(qd_test::write_png(frames[f], (folder / name).string())) << (folder / name).string();
    }
    std::printf("[ frames   ] %s: %d PNG frames in %s\n", fixture.c_str(), count, folder.string().c_str());
    std::ifstream in(std::string(QD_FIXTURES) + "/wan/" + fixture + ".bin", std::ios::binary);
    const size_t frame_size = side * side * 3;
    std::vector<float> ref(static_cast<size_t>(count) * frame_size);
    in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(float)));
    EXPECT_TRUE(in.good()) << fixture;
    if (!in.good()) return INFINITY;
    double worst = 0;
    for (int f = 0; f < count; f++) {
        EXPECT_EQ(frames[f].width * frames[f].height * frames[f].channel, frame_size);
        if (frames[f].width * frames[f].height * frames[f].channel != frame_size) return INFINITY;
        for (size_t i = 0; i < frame_size; i++) {
            const double got = frames[f].data[i] / 255.0;
            worst            = std::max(worst, std::fabs(got - ref[(size_t)f * frame_size + i]));
        }
    }
    return worst;
}

// Puts a recorder in front of the context's autoencoder, so the latent
// sampling hands to the decoder can be compared with the reference run.
std::shared_ptr<qd_test::LatentRecorder> record_latents(sd_ctx_t* ctx) {
    auto recorder                = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
    ctx->sd->first_stage_model = recorder;
    return recorder;
}

// Largest distance of the last recorded latent from the fixture's final
// latent (the reference's [C, T, H, W], the engine's [W, H, T, C] order).
double latent_error(const qd_test::LatentRecorder& recorder, const std::string& fixture) {
    EXPECT_FALSE(recorder.latents.empty()) << fixture;
    if (recorder.latents.empty()) return INFINITY;
    const sd::Tensor<float>& got = recorder.latents.back();
    std::ifstream in(std::string(QD_FIXTURES) + "/wan/" + fixture + "_latent.bin", std::ios::binary);
    std::vector<float> want(static_cast<size_t>(got.numel()));
    in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
    const bool read  = in.good();
    const bool whole = read && in.peek() == EOF;
    EXPECT_TRUE(whole) << fixture << ": the latent has another size than the reference's";
    if (!whole) return INFINITY;
    return qd_test::latent_max_diff(got, want);
}

// The final latent and every frame of a run against the fixture's, both
// recorded as test properties (under prefix + the fixture's name); the
// frames are freed.
void expect_video_matches(const qd_test::LatentRecorder& recorder, sd_image_t* frames, int count,
                          const std::string& fixture, double latent_tolerance, size_t side = 16,
                          const std::string& prefix = "") {
    const double latent = latent_error(recorder, fixture);
    const double worst  = frames_error(frames, count, fixture, side);
    ::testing::Test::RecordProperty(prefix + fixture + "_latent", std::to_string(latent));
    ::testing::Test::RecordProperty(prefix + fixture, std::to_string(worst));
    EXPECT_LE(latent, latent_tolerance) << fixture;
    EXPECT_LE(worst, 1.2e-2) << fixture;
    free_sd_images(frames, count);
}

class WanVideo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        wan_sizes_testing::set_sizes(qd_test::wan_tiny_sizes());
        clip_sizes_testing::set_vision(OPEN_CLIP_VIT_H_14,
                                       qd_test::clip_vision_test_sizes(qd_test::wan_clip_vision_spec()));
        sd_set_log_callback(capture, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        wan_sizes_testing::reset();
        clip_sizes_testing::reset();
    }
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
        g_on_log = nullptr;
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_on_log = nullptr;
    }

    // A folder brings its own autoencoder; a file set gets the shared one
    // unless another is named.
    static Ctx load(const std::string& path, const std::string& high_noise = "", const std::string& vision = "",
                    std::string vae = "", bool folder = false) {
        if (vae.empty() && !folder) vae = vae_file();
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path       = path.c_str();
        cp.vae_path         = vae.empty() ? nullptr : vae.c_str();
        cp.high_noise_diffusion_model_path = high_noise.empty() ? nullptr : high_noise.c_str();
        cp.clip_vision_path = vision.empty() ? nullptr : vision.c_str();
        cp.n_threads        = 2;
        cp.rng_type         = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        return Ctx(new_sd_ctx(&cp));
    }

    // The captured engine lines, for failure messages.
    static std::string log_text() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        std::string all;
        for (const auto& l : g_log) all += l;
        return all;
    }

    static sd_vid_gen_params_t request(int frames) { return qd_test::wan_tiny_request(frames); }
};

// Generation through the engine: the frame count follows the family's
// alignment (0 asks for one frame), every frame has the request size and
// the outputs are cleared again when the request fails.
TEST_F(WanVideo, GeneratesAlignedFrames) {
    const std::string path = write_set("wan_t2v_video2.safetensors", 2, 0);
    Ctx ctx = load(path);
    ASSERT_NE(ctx, nullptr) << log_text();
    struct Case {
        int requested, frames;
        bool warned;
    };
    const Case cases[] = {{0, 1, false}, {7, 5, true}};
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        sd_vid_gen_params_t p = request(c.requested);
        sd_image_t* frames    = nullptr;
        int count             = -1;
        sd_audio_t* audio     = reinterpret_cast<sd_audio_t*>(&count);  // must be cleared
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, &audio)) << c.requested << log_text();
        EXPECT_EQ(audio, nullptr);
        ASSERT_EQ(count, c.frames) << c.requested;
        EXPECT_EQ(logged("align video frames from 7 to 5 for Wan 2.x"), c.warned) << c.requested;
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(frames[i].width, 16u);
            EXPECT_EQ(frames[i].height, 16u);
            EXPECT_EQ(frames[i].channel, 3u);
        }
        free_sd_images(frames, count);
    }
    // Null records never reach the pipeline; outputs are cleared.
    sd_image_t* frames = reinterpret_cast<sd_image_t*>(&frames);
    int count          = 9;
    EXPECT_FALSE(generate_video(ctx.get(), nullptr, &frames, &count, nullptr));
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(count, 0);
}

// A still image from a video family is its one-frame clip.
TEST_F(WanVideo, StillImageIsTheOneFrameClip) {
    Ctx ctx = load(write_set("wan_t2v_video2.safetensors", 2, 0));
    ASSERT_NE(ctx, nullptr) << log_text();
    EXPECT_EQ(qd_test::still_image_is_one_frame_clip(ctx.get(), request(1)), "") << log_text();
}

// One generation on the engine's noise and sigmas against diffusers'
// WanPipeline (tools/ref/ref_wan_generate.py) with one expert, and with the
// high-noise expert running until the first sigma below the boundary 0.875
// (the main model starts from that same sigma): the final latent within
// 5e-3 and the frames within 1.2e-2.
TEST_F(WanVideo, MatchesWanPipeline) {
    const std::string main_path = write_set("wan_t2v_video2.safetensors", 2, 0);
    const std::string high_path = write_set("wan_t2v_high_noise.safetensors", 2, 0, false, "", "high.");
    struct Case {
        const char* fixture;
        bool two_experts;
    };
    const Case cases[] = {{"generate_one_expert", false}, {"generate_two_experts", true}};
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    for (const Case& c : cases) {
        Ctx ctx = load(main_path, c.two_experts ? high_path : "");
        ASSERT_NE(ctx, nullptr) << log_text();
        const auto recorder = record_latents(ctx.get());
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        sd_vid_gen_params_t p = request(5);
        p.sample_params.custom_sigmas       = sigmas;
        p.sample_params.custom_sigmas_count = 5;
        sd_image_t* frames                  = nullptr;
        int count                           = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log_text();
        EXPECT_EQ(logged("sampling(high noise) completed"), c.two_experts) << c.fixture;
        ASSERT_EQ(count, 5);
        expect_video_matches(*recorder, frames, count, c.fixture, 5e-3);
    }
}

// A square picture (the request size) with the given number of planes.
struct Picture {
    std::vector<uint8_t> bytes;
    sd_image_t image{};
    Picture(uint32_t channels, uint8_t value, uint32_t side = 16) : bytes(side * side * channels, value) {
        image.width   = side;
        image.height  = side;
        image.channel = channels;
        image.data    = bytes.data();
    }
};

// The start image of the image-to-video runs: x[y, x, c] = (37 x + 11 y +
// 80 c) mod 256, the last image its inverse (as tools/ref/ref_wan_i2v_generate.py
// draws them).
Picture pattern(bool inverse, int side = 16) {
    Picture p(3, 0, static_cast<uint32_t>(side));
    for (int y = 0; y < side; y++) {
        for (int x = 0; x < side; x++) {
            for (int c = 0; c < 3; c++) {
                const int v = (37 * x + 11 * y + 80 * c) % 256;
                p.bytes[(static_cast<size_t>(y) * side + x) * 3 + c] = static_cast<uint8_t>(inverse ? 255 - v : v);
            }
        }
    }
    return p;
}

// The set of the one-expert run of MatchesWanPipeline as WanPipeline.save_pretrained writes
// it (tests/fixtures/layouts/wan21_pipeline.txt, listed by
// tools/ref/ref_saved_layouts.py from the pinned diffusers and transformers):
// transformer/ under the diffusers class's names, text_encoder/ as
// UMT5EncoderModel saves it, vae/ under AutoencoderKLWan's names; each
// tensor holds the values of its name in the single-file set. Empty (with
// the reason reported) when a listed autoencoder name is not one of the
// autoencoder list's, as after a change of the saved layout. With two
// experts, transformer/ is the high-noise expert of the two-expert run (the
// pipeline's first transformer) and transformer_2/ the main model. The
// image-to-video folders (wan21_i2v_pipeline.txt and
// wan21_flf2v_pipeline.txt, the weights of the "i2v" and "flf2v" runs) add
// image_encoder/ as CLIPVisionModel saves it.
enum class WanFolder { one_expert, two_experts, image_to_video, first_last_frame };

std::string wan_pipeline_folder(WanFolder kind) {
    const bool two_experts = kind == WanFolder::two_experts;
    std::string list       = "wan21_pipeline";
    if (kind == WanFolder::image_to_video) list = "wan21_i2v_pipeline";
    if (kind == WanFolder::first_last_frame) list = "wan21_flf2v_pipeline";
    const std::string name = list + (two_experts ? "-two-experts" : "") + "-folder";
    return cached(name, [list, two_experts](const std::string& root, std::string* e) {
        std::vector<std::string> lines;
        const std::string path = std::string(QD_FIXTURES) + "/layouts/" + list + ".txt";
        if (!qd_test::read_list_lines(path, lines, e)) return false;
        std::vector<qd_test::TestModelTensor> vae;
        const std::string vae_list = std::string(qd_test::test_model_fixtures_dir()) + "/wan_vae/wan21_full/tensors.txt";
        if (!qd_test::wan_vae_tensors(vae_list, qd_test::WanVaeLayout::Diffusers, true, vae, e)) {
            return false;
        }
        std::map<std::string, std::vector<qd_test::TestModelTensor>> parts;
        for (const std::string& line : lines) {
            std::istringstream fields(line);
            std::string component, name, value, dims;
            fields >> component >> name >> value >> dims;
            if (component == "vae") {
                auto it = std::find_if(vae.begin(), vae.end(), [&](const auto& t) { return t.name == name; });
                if (it == vae.end()) {
                    *e = "vae/ of the saved folder holds '" + name + "', which the autoencoder list does not name";
                    return false;
                }
                parts[component].push_back(*it);
                continue;
            }
            qd_test::TestModelTensor t;
            t.name        = name;
            t.torch_shape = qd_test::parse_shape(dims);
            t.value_name  = value;
            t.value_shape = t.torch_shape;
            // The text encoder's matrices as the single-file set stores them.
            t.f16 = component == "text_encoder" && t.torch_shape.size() > 1;
            if (component == "transformer" && two_experts) {
                parts["transformer_2"].push_back(t);
                t.value_name = "high." + t.value_name;
            }
            parts[component].push_back(t);
        }
        if (parts["vae"].size() != vae.size()) {
            *e = "vae/ of the saved folder lacks tensors the autoencoder list names";
            return false;
        }
        const std::map<std::string, std::string> files = {
            {"transformer", "diffusion_pytorch_model.safetensors"},
            {"transformer_2", "diffusion_pytorch_model.safetensors"},
            {"vae", "diffusion_pytorch_model.safetensors"},
            {"text_encoder", "model.safetensors"},
            {"image_encoder", "model.safetensors"},
        };
        for (const auto& [component, tensors] : parts) {
            const std::filesystem::path dir = std::filesystem::path(root) / component;
            std::filesystem::create_directories(dir);
            if (files.count(component) == 0 ||
                !qd_test::write_tensor_file((dir / files.at(component)).string(), qd_test::TestModelFormat::Safetensors,
                                            tensors, e)) {
                if (e->empty()) *e = "unexpected component '" + component + "'";
                return false;
            }
        }
        return true;
    });
}

// The folder alone (no separate autoencoder or vision-tower file) gives the
// pipeline's frames within the single file's bounds: text to video with one
// expert and with two (the request's boundary is the pipeline's 0.875),
// image to video from a start image, and first-last-frame.
TEST_F(WanVideo, PipelineFolderMatchesWanPipeline) {
    struct Case {
        const char* fixture;
        WanFolder kind;
    };
    const Case cases[] = {{"generate_one_expert", WanFolder::one_expert},
                          {"generate_two_experts", WanFolder::two_experts},
                          {"generate_i2v", WanFolder::image_to_video},
                          {"generate_flf2v", WanFolder::first_last_frame}};
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string folder = wan_pipeline_folder(c.kind);
        ASSERT_FALSE(folder.empty());
        Ctx ctx = load(folder, "", "", "", true);
        ASSERT_NE(ctx, nullptr) << log_text();
        const auto recorder = record_latents(ctx.get());
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        const bool images     = c.kind == WanFolder::image_to_video || c.kind == WanFolder::first_last_frame;
        Picture start         = pattern(false), last = pattern(true);
        sd_vid_gen_params_t p = request(5);
        if (images) p.init_image = start.image;
        if (c.kind == WanFolder::first_last_frame) p.end_image = last.image;
        p.sample_params.custom_sigmas       = sigmas;
        p.sample_params.custom_sigmas_count = 5;
        sd_image_t* frames                  = nullptr;
        int count                           = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log_text();
        EXPECT_EQ(logged("sampling(high noise) completed"), c.kind == WanFolder::two_experts);
        EXPECT_EQ(logged("get_clip_vision_output completed"), images);
        ASSERT_EQ(count, 5);
        expect_video_matches(*recorder, frames, count, c.fixture, 5e-3, 16, "folder_");
    }
}

// Image-to-video from a start image (two blocks, image projector) and
// first-last-frame (three blocks, the 514-row position table, start and
// last image) on the engine's noise and sigmas against diffusers'
// WanImageToVideoPipeline with a CLIPVisionModel of the same weights: the
// image tokens, the encoded condition frames and their mask all enter the
// prediction, so the final latent within 5e-3 and the frames within 1.2e-2
// check the whole preparation.
TEST_F(WanVideo, MatchesWanImageToVideoPipeline) {
    struct Case {
        const char* fixture;
        const char* set;
        int layers;
        bool last_image;
    };
    const Case cases[] = {{"generate_i2v", "wan_i2v_video.safetensors", 2, false},
                          {"generate_flf2v", "wan_flf2v_video.safetensors", 3, true}};
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    const std::string vision = vision_file();
    for (const Case& c : cases) {
        qd_test::WanTestSpec wan;
        wan.layers          = c.layers;
        wan.in_dim          = 36;
        wan.image_embedding = true;
        wan.image_positions = c.last_image;
        Ctx ctx = load(write_set(c.set, wan), "", vision);
        ASSERT_NE(ctx, nullptr) << log_text();
        const auto recorder = record_latents(ctx.get());
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        Picture start = pattern(false), last = pattern(true);
        sd_vid_gen_params_t p = request(5);
        p.init_image          = start.image;
        if (c.last_image) p.end_image = last.image;
        p.sample_params.custom_sigmas       = sigmas;
        p.sample_params.custom_sigmas_count = 5;
        sd_image_t* frames                  = nullptr;
        int count                           = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << c.fixture << log_text();
        EXPECT_TRUE(logged("get_clip_vision_output completed")) << c.fixture;
        ASSERT_EQ(count, 5) << c.fixture;
        expect_video_matches(*recorder, frames, count, c.fixture, 5e-3);
    }
}

// VACE preparation: a reference start image (RGBA, converted to three
// planes) and three control frames of 1, 2 and 3 planes over 9 requested
// frames give 13 frames (4 Ti + 1), one leading reference latent frame and a
// VACE context of 4 latent frames of 96 channels, the reference frame's mask
// all zero. (81 frames give 85 and 22 latent frames the same way; encoding
// them at the published autoencoder widths takes minutes.)
TEST_F(WanVideo, VaceContextWithReference) {
    const std::string path = write_set("wan_vace_video.safetensors", 2, 1);
    Ctx ctx = load(path);
    ASSERT_NE(ctx, nullptr) << log_text();
    Picture start(4, 200);
    std::vector<Picture> controls;
    for (uint32_t c : {1u, 2u, 3u}) controls.emplace_back(c, 90);
    std::vector<sd_image_t> control_images;
    for (auto& c : controls) control_images.push_back(c.image);
    sd_vid_gen_params_t p  = request(9);
    p.init_image           = start.image;
    p.control_frames       = control_images.data();
    p.control_frames_count = 3;
    GenerationRequest r;
    r.width            = 16;
    r.height           = 16;
    r.frames           = 9;
    r.vae_scale_factor = 8;
    const auto latents = prepare_video_generation_latents(ctx.get(), &p, r);
    ASSERT_TRUE(latents.has_value()) << log_text();
    EXPECT_TRUE(logged("VACE"));
    EXPECT_EQ(r.frames, 13);
    EXPECT_EQ(latents->vace_ref_latent_frames, 1);
    EXPECT_EQ(latents->vace_context.shape(), (std::vector<int64_t>{2, 2, 4, 96, 1}));
    EXPECT_EQ(latents->init_latent.shape(), (std::vector<int64_t>{2, 2, 4, 16, 1}));
    const sd::Tensor<float>& v = latents->vace_context;
    for (int64_t t : {int64_t(0), int64_t(1), int64_t(3)}) {
        for (int64_t c = 32; c < 96; c++) {
            EXPECT_EQ(v.index({0, 0, t, c, 0}), t == 0 ? 0.f : 1.f) << "frame " << t << " mask channel " << c;
        }
    }
}

// A long VACE clip: 81 requested frames with a reference image become 85
// (the reference takes a latent frame of its own: 21 + 1 = 22), the control
// frames cover only the start. The 16-channel autoencoder is narrowed so
// the two encodes of 81 frames take a moment.
TEST_F(WanVideo, VaceLongClipGainsTheReferenceFrames) {
    struct Restore {
        ~Restore() { wan_vae_sizes_testing::reset(); }
    } restore;
    wan_vae_sizes_testing::Sizes narrow;
    narrow.z16_dim     = 8;
    narrow.z16_dec_dim = 8;
    wan_vae_sizes_testing::set_sizes(narrow);
    const std::string vae = cached("wan-vae-wan21-f32.gguf", [](const std::string& p, std::string* e) {
        const std::string list = std::string(qd_test::test_model_fixtures_dir()) + "/wan_vae/wan21/tensors.txt";
        return qd_test::write_wan_vae(p, list, qd_test::WanVaeLayout::GGUF, false, e);
    });
    Ctx ctx = load(write_set("wan_vace_video.safetensors", 2, 1), "", "", vae);
    ASSERT_NE(ctx, nullptr) << log_text();
    struct Case {
        int requested, controls;
        int request_frames;  // after the reference frame is added
        int64_t latent_frames;
    };
    const Case cases[] = {{81, 3, 85, 22}, {5, 3, 9, 3}};
    const Picture start = pattern(false);
    std::vector<Picture> controls;
    controls.push_back(pattern(true));
    controls.emplace_back(1, 30);
    controls.emplace_back(3, 220);
    std::vector<sd_image_t> control_images;
    for (auto& c : controls) control_images.push_back(c.image);
    for (const Case& c : cases) {
        sd_vid_gen_params_t p  = request(c.requested);
        p.init_image           = start.image;
        p.control_frames       = control_images.data();
        p.control_frames_count = c.controls;
        GenerationRequest r;
        r.width            = 16;
        r.height           = 16;
        r.frames           = c.requested;
        r.vae_scale_factor = 8;
        const auto latents = prepare_video_generation_latents(ctx.get(), &p, r);
        ASSERT_TRUE(latents.has_value()) << c.requested << log_text();
        EXPECT_EQ(r.frames, c.request_frames) << c.requested;
        EXPECT_EQ(latents->vace_ref_latent_frames, 1) << c.requested;
        const int64_t T = c.latent_frames;
        ASSERT_EQ(latents->vace_context.shape(), (std::vector<int64_t>{2, 2, T, 96, 1})) << c.requested;
        EXPECT_EQ(latents->init_latent.shape(), (std::vector<int64_t>{2, 2, T, 16, 1})) << c.requested;
        // Frame 0 is the reference: its latent in the inactive half, zeros in
        // the reactive half and the mask; every later frame is masked in.
        const sd::Tensor<float>& v = latents->vace_context;
        double reference = 0, reactive = 0;
        for (int64_t c16 = 0; c16 < 16; c16++) {
            reference = std::max(reference, (double)std::fabs(v.index({0, 0, 0, c16, 0})));
            reactive  = std::max(reactive, (double)std::fabs(v.index({1, 1, 0, 16 + c16, 0})));
        }
        EXPECT_GT(reference, 0.0) << c.requested;
        EXPECT_EQ(reactive, 0.0) << c.requested;
        for (int64_t t : {int64_t(0), int64_t(1), T - 1}) {
            for (int64_t ch = 32; ch < 96; ch += 7) {
                EXPECT_EQ(v.index({1, 0, t, ch, 0}), t == 0 ? 0.f : 1.f) << c.requested << " frame " << t;
            }
        }
    }
}

// VACE generation on the engine's noise and sigmas against diffusers'
// WanVACEPipeline: a reference image and three control frames (the pattern,
// its inverse, flat 90) over 9 requested frames; the latent carries the
// reference frame in front, which is dropped before decoding, so 9 frames
// come back; the final latent (without the reference frame) within 5e-3,
// the frames within 1.2e-2 of the reference.
TEST_F(WanVideo, MatchesWanVacePipeline) {
    Ctx ctx = load(write_set("wan_vace_video.safetensors", 2, 1));
    ASSERT_NE(ctx, nullptr) << log_text();
    const auto recorder = record_latents(ctx.get());
    Picture reference = pattern(false);
    std::vector<Picture> controls;
    controls.push_back(pattern(false));
    controls.push_back(pattern(true));
    controls.emplace_back(3, 90);
    std::vector<sd_image_t> control_images;
    for (auto& c : controls) control_images.push_back(c.image);
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p               = request(9);
    p.init_image                        = reference.image;
    p.control_frames                    = control_images.data();
    p.control_frames_count              = 3;
    p.sample_params.custom_sigmas       = sigmas;
    p.sample_params.custom_sigmas_count = 5;
    sd_image_t* frames                  = nullptr;
    int count                           = 0;
    ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << log_text();
    ASSERT_EQ(count, 9);
    expect_video_matches(*recorder, frames, count, "generate_vace", 5e-3);
}

// Wan 2.2 TI2V (48 latent channels, the 2.2 autoencoder of factor 16) on
// the engine's noise and sigmas against diffusers' TI2V pipelines
// (tools/ref/ref_wan_ti2v_generate.py, expand_timesteps): text to video, and
// from a start image whose latent frame is kept out of denoising (timestep 0,
// clean input) and reaches the decoder unchanged. Frames within 1.2e-2;
// final latent within 1e-3 (everything runs in F32, observed ~1e-6): in this
// tiny network the kept frame's zero timestep moves the reference's final
// latent by only 4.3e-3, so the common 5e-3 bound would not see it lost.
TEST_F(WanVideo, MatchesWan22TextImageToVideoPipeline) {
    qd_test::Wan22TinySizes sizes;
    const std::string set = write_set("wan_ti2v_video.safetensors", qd_test::wan22_ti2v_tiny_spec());
    const std::string vae = vae22_file();
    struct Case {
        const char* fixture;
        bool start_image;
    };
    const Case cases[] = {{"generate_ti2v_t2v", false}, {"generate_ti2v_i2v", true}};
    const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    for (const Case& c : cases) {
        Ctx ctx = load(set, "", "", vae);
        ASSERT_NE(ctx, nullptr) << log_text();
        ASSERT_EQ(ctx->sd->version, VERSION_WAN2_2_TI2V);
        const auto recorder = record_latents(ctx.get());
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        const Picture start   = pattern(false, 32);
        sd_vid_gen_params_t p = request(5);
        p.width               = 32;
        p.height              = 32;
        if (c.start_image) p.init_image = start.image;
        p.sample_params.custom_sigmas       = sigmas;
        p.sample_params.custom_sigmas_count = 5;
        sd_image_t* frames                  = nullptr;
        int count                           = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &p, &frames, &count, nullptr)) << c.fixture << log_text();
        EXPECT_EQ(logged("IMG2VID"), c.start_image) << c.fixture;
        ASSERT_EQ(count, 5) << c.fixture;
        expect_video_matches(*recorder, frames, count, c.fixture, 1e-3, 32);
    }
}

// With custom sigmas the list's length is the step count of both experts
// together: the high-noise expert's count is rewritten to what the main
// model leaves of it, so a count above the step cap is no cost and not
// refused; a list longer than the cap is refused naming the list.
TEST_F(WanVideo, CustomSigmasSplitBetweenTheExperts) {
    const std::string path      = write_set("wan_t2v_video2.safetensors", 2, 0);
    const std::string high_path = write_set("wan_t2v_high_noise.safetensors", 2, 0, false, "", "high.");
    Ctx ctx = load(path, high_path);
    ASSERT_NE(ctx, nullptr) << log_text();
    const std::vector<float>& four_steps = qd_test::wan_tiny_sigmas();
    std::vector<float> over_cap(1002, 1.0f);
    over_cap.back() = 0.0f;
    const struct {
        int steps, high_noise_steps;
        const std::vector<float>* sigmas;
        std::vector<int> totals;  // the step count of each sampling pass, in order
        const char* message;      // nullptr: generates
    } cases[] = {
        {2, 5000, &four_steps, {2, 2}, nullptr},
        {1, 3, &four_steps, {3, 1}, nullptr},
        {5000, 5000, &four_steps, {4}, nullptr},
        {0, 5000, &four_steps, {4}, nullptr},
        {4, 1001, nullptr, {}, "high-noise steps must be at most 1000"},
        {4, 5000, &over_cap, {}, "sample custom sigmas give 1001 steps, more than 1000"},
    };
    // The first request also reports the weights it loads: one runs before.
    {
        sd_vid_gen_params_t warm = request(1);
        sd_image_t* frames       = nullptr;
        int count                = 0;
        ASSERT_TRUE(generate_video(ctx.get(), &warm, &frames, &count, nullptr)) << log_text();
        free_sd_images(frames, count);
    }
    // Each pass reports step 0 first, with its step count.
    std::vector<int> totals;
    sd_set_progress_callback(
        [](int step, int steps, float, void* data) {
            if (step == 0) static_cast<std::vector<int>*>(data)->push_back(steps);
        },
        &totals);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + " + " + std::to_string(c.high_noise_steps) + " steps" +
                     (c.sigmas != nullptr ? ", " + std::to_string(c.sigmas->size()) + " custom sigmas" : ""));
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        totals.clear();
        sd_vid_gen_params_t p                     = request(1);
        p.sample_params.sample_steps              = c.steps;
        p.high_noise_sample_params.sample_steps   = c.high_noise_steps;
        if (c.sigmas != nullptr) {
            p.sample_params.custom_sigmas       = c.sigmas->data();
            p.sample_params.custom_sigmas_count = static_cast<int>(c.sigmas->size());
        }
        sd_image_t* frames = nullptr;
        int count          = 0;
        EXPECT_EQ(generate_video(ctx.get(), &p, &frames, &count, nullptr), c.message == nullptr) << log_text();
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << log_text();
        } else {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(logged("sampling(high noise) completed"), c.totals.size() == 2);
        }
        EXPECT_EQ(totals, c.totals);
        free_sd_images(frames, count);
    }
    sd_set_progress_callback(nullptr, nullptr);
}

// A cancel raised by another thread is seen at the next checkpoint: the
// request fails with the checkpoint's message and no frames.
TEST_F(WanVideo, CancelAtEachCheckpoint) {
    const std::string path      = write_set("wan_t2v_video2.safetensors", 2, 0);
    const std::string high_path = write_set("wan_t2v_high_noise.safetensors", 2, 0, false, "", "high.");
    Ctx one = load(path);
    ASSERT_NE(one, nullptr) << log_text();
    Ctx two = load(path, high_path);
    ASSERT_NE(two, nullptr) << log_text();
    struct Case {
        sd_ctx_t* ctx;
        const char* after;       // the log line after which the cancel arrives
        const char* checkpoint;  // the message of the checkpoint that stops
    };
    const Case cases[] = {
        {two.get(), "get_learned_condition completed", "cancelling generation before high-noise sampling"},
        {two.get(), "sampling(high noise) completed", "cancelling generation before sampling"},
        {one.get(), "get_learned_condition completed", "cancelling generation before sampling"},
        {one.get(), "generating latent video completed", "cancelling generation before video decode"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
            sd_ctx_t* raw = c.ctx;
            const std::string after = c.after;
            g_on_log = [raw, after](const std::string& line) {
                if (line.find(after) != std::string::npos) sd_cancel_generation(raw, SD_CANCEL_ALL);
            };
        }
        sd_vid_gen_params_t p = request(5);
        sd_image_t* frames    = nullptr;
        int count             = -1;
        EXPECT_FALSE(generate_video(c.ctx, &p, &frames, &count, nullptr)) << c.after;
        EXPECT_EQ(frames, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(logged(c.checkpoint)) << c.checkpoint;
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_on_log = nullptr;
        }
    }
}

// The tiny sets are told apart as the published ones are once the detection
// assumes their width: the 48-channel set is "Wan 2.2 TI2V" and its runner
// the TI2V row, a 36-channel set without image projector the Wan 2.2
// image-to-video expert, one with the projector a Wan 2.1 image-to-video set.
TEST_F(WanVideo, TinySetsDetectedAsTheirVariant) {
    struct Case {
        const char* set;
        int64_t in_dim;
        bool image_embedding;
        int layers;
        SDVersion version;
        const char* runner;
    };
    const Case cases[] = {
        {"wan_ti2v_video.safetensors", 48, false, 2, VERSION_WAN2_2_TI2V, "Wan2.2-TI2V-5B"},
        {"wan22_i2v_video.safetensors", 36, false, 3, VERSION_WAN2_2_I2V, "Wan2.2-I2V-14B"},
        {"wan_i2v_video.safetensors", 36, true, 2, VERSION_WAN2, "Wan2.1-I2V-1.3B"},
        {"wan_t2v_video2.safetensors", 16, false, 2, VERSION_WAN2, "Wan2.1-T2V-1.3B"},
    };
    wan_detection_testing::set_width(256);
    for (const Case& c : cases) {
        qd_test::WanTestSpec wan;
        wan.layers          = c.layers;
        wan.in_dim          = c.in_dim;
        wan.out_dim         = c.in_dim == 48 ? 48 : 16;
        wan.image_embedding = c.image_embedding;
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(write_set(c.set, wan))) << c.set;
        const SDVersion version = loader.get_sd_version();
        EXPECT_EQ(version, c.version) << c.set;
        const WAN::WanDetection d = WAN::detect_wan(loader.tensor_storage_map, "model.diffusion_model.", version);
        EXPECT_EQ(d.error, "") << c.set;
        EXPECT_EQ(d.name, c.runner) << c.set;
    }
    wan_detection_testing::reset();
}

// Files the load must refuse with a message instead of building a runner.
// A CLIP vision tower of another width than the image projector takes
// (a ViT-L file given for the ViT-H one) fails the load: the tower is built
// at ViT-H's widths and the file's shapes are checked against them.
TEST_F(WanVideo, RefusesAVisionTowerOfAnotherWidth) {
    qd_test::ClipVisionTestSpec narrow = qd_test::wan_clip_vision_spec();
    narrow.hidden                      = 1024;
    const std::string vision           = cached("wan_clip_vision_1024.safetensors", [&](const std::string& p, std::string* e) {
        return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors,
                                          qd_test::clip_vision_published_tensors(narrow, ""), e);
    });
    qd_test::WanTestSpec wan;
    wan.layers          = 2;
    wan.in_dim          = 36;
    wan.image_embedding = true;
    Ctx ctx = load(write_set("wan_i2v_video.safetensors", wan), "", vision);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(logged("CLIP vision tensor 'cond_stage_model.transformer.vision_model.embeddings.class_embedding' has "
                       "wrong shape in model metadata: got [1024, 1, 1, 1], expected [1280, 1, 1, 1]"))
        << log_text();
}

TEST_F(WanVideo, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        int layers, vace;
        bool truncate;
        const char* message;
    };
    const Case cases[] = {
        {"wan_31_layers.safetensors", 31, 0, false, "invalid num_layers(31) of wan"},
        {"wan_vace_over_layers.safetensors", 2, 3, false, "do not divide"},
        {"wan_t2v_video2.safetensors", 2, 0, true, ""},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        std::string path = write_set(c.name, c.layers, c.vace);
        if (c.truncate) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string cut = path + ".truncated";
            std::ofstream out(cut, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
            out.close();
            path = cut;
        }
        Ctx ctx = load(path);
        EXPECT_EQ(ctx, nullptr) << c.name;
        EXPECT_TRUE(logged(c.message)) << c.name;
        if (c.truncate) std::remove(path.c_str());
    }
}

}  // namespace
