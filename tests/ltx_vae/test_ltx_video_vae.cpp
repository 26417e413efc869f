#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/vae/ltx_video_vae.h"
#include "loading/model_manager.h"
#include "runtime/rng_impl.h"
#include "test_model/ltx_video_vae.h"

namespace {

const std::string kPrefix = "first_stage_model";

using Tensors = std::vector<qd_test::TestModelTensor>;

Tensors without(Tensors tensors, const std::string& name) {
    tensors.erase(std::remove_if(tensors.begin(), tensors.end(),
                                 [&](const qd_test::TestModelTensor& t) { return t.name == kPrefix + "." + name; }),
                  tensors.end());
    return tensors;
}

// An autoencoder runner over an in-memory test set, every parameter filled
// with the values the set holds.
struct VaeModel {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<LTXVideoVAE> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    explicit VaeModel(const Tensors& tensors, bool decode_only = false) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        runner = std::make_unique<LTXVideoVAE>(backend, qd_test::directory_of(tensors), kPrefix, decode_only,
                                               VERSION_LTXAV, weights);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params);
        for (const auto& t : tensors) {
            auto it = params.find(t.name);
            if (it == params.end()) continue;
            const std::vector<float> v = qd_test::test_model_values(t);
            EXPECT_EQ((int64_t)v.size(), ggml_nelements(it->second)) << t.name;
            if (it->second->type == GGML_TYPE_F16 && (int64_t)v.size() == ggml_nelements(it->second)) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
                ggml_backend_tensor_set(it->second, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
            } else if (it->second->type == GGML_TYPE_F32) {
                ggml_backend_tensor_set(it->second, v.data(), 0, v.size() * sizeof(float));
            }
            params.erase(it);
        }
        for (const auto& p : params) ADD_FAILURE() << "parameter " << p.first << " is not in the test set";
    }
    explicit VaeModel(bool conditioned) : VaeModel(qd_test::ltx_video_vae_test_tensors(kPrefix + ".", conditioned)) {}
    ~VaeModel() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

double max_abs(const sd::Tensor<float>& t) {
    return qd_test::max_abs(std::vector<float>(t.data(), t.data() + t.numel()));
}

// Decoding and encoding against diffusers' AutoencoderKLLTX2Video on the same
// weights (tools/ref/ref_ltx_vae.py), within 1e-3 of the largest reference
// magnitude: the decoder with and without timestep conditioning, one and two
// latent frames; the encoder on a still image and a 9-frame clip.
TEST(LTXVideoVAE, MatchesReference) {
    VaeModel cond(true);
    VaeModel plain(false);
    struct Case {
        const char* fixture;
        LTXVideoVAE* runner;
        bool decode;
        const char* stream;
        std::vector<int64_t> in_shape, out_shape;
    };
    const Case cases[] = {
        {"decode_cond_1x1x2", cond.runner.get(), true, "ltxvae.z", {2, 1, 1, 128, 1}, {64, 32, 1, 3, 1}},
        {"decode_cond_2x1x1", cond.runner.get(), true, "ltxvae.z", {1, 1, 2, 128, 1}, {32, 32, 9, 3, 1}},
        {"decode_plain_2x1x1", plain.runner.get(), true, "ltxvae.z", {1, 1, 2, 128, 1}, {32, 32, 9, 3, 1}},
        {"encode_1x32x64", plain.runner.get(), false, "ltxvae.x", {64, 32, 1, 3, 1}, {2, 1, 1, 128, 1}},
        {"encode_9x32x32", plain.runner.get(), false, "ltxvae.x", {32, 32, 9, 3, 1}, {1, 1, 2, 128, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<float> ref =
            qd_test::read_f32_file(std::string(QD_FIXTURES) + "/ltx_vae/" + c.fixture + ".bin");
        ASSERT_FALSE(ref.empty()) << c.fixture;
        const sd::Tensor<float> out = c.runner->_compute(2, qd_test::fixture_input(c.stream, c.in_shape), c.decode);
        ASSERT_EQ(out.shape(), c.out_shape) << c.fixture;
        EXPECT_LE(qd_test::max_abs_diff(out, ref), 1e-3 * qd_test::max_abs(ref)) << c.fixture;
    }
}

}  // namespace

namespace {

// Frames [0, frames) of both clips ([W, H, F, C, 1], the same W, H and C)
// differ by at most this much.
double frame_diff(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    double worst = 0;
    for (int64_t i = 0; i < a.numel(); i++) worst = std::max(worst, (double)std::fabs(a.data()[i] - b.data()[i]));
    return worst;
}

// Streaming decode (tile 4, overlap 1, and other plans) against the whole
// decode for 7 and 8 latent frames. Both give 1 + 8 (T - 1) frames. With
// causal convolutions every carried context is exactly what the whole
// decode saw. The network's own non-causal decoder looks one frame ahead in
// every convolution: it streams with lookahead (each convolution emits only
// the frames whose next frame it has seen and carries its last two input
// frames), so its output equals the whole decode too; with one new frame per
// tile, early tiles emit nothing at all.
TEST(LTXVideoVAE, StreamedDecodeMatchesWholeDecode) {
    VaeModel m(true);
    // The largest lookahead window of each plan; one new latent frame per
    // tile only with lookahead: the overlapping tiles of the causal form
    // carry two frames of context from each tile.
    struct Plan {
        const char* args;
        int64_t window;
        bool lookahead_only;
    };
    const Plan plans[] = {{"", 4, false},
                          {"temporal_tile_frames=5,temporal_tile_overlap=0", 5, false},
                          {"temporal_tile_frames=2,temporal_tile_overlap=1", 2, true}};
    for (bool causal : {true, false}) {
        m.runner->decoder->causal = causal;
        for (int64_t T : {7, 8}) {
            const sd::Tensor<float> z = qd_test::fixture_input("ltxvae.stream", {1, 1, T, 128, 1});
            sd_tiling_params_t tiling{};
            m.runner->set_tiling_params(tiling);
            const sd::Tensor<float> whole = m.runner->_compute(2, z, true);
            const std::vector<int64_t> shape{32, 32, 1 + 8 * (T - 1), 3, 1};
            ASSERT_EQ(whole.shape(), shape) << T;
            for (const Plan& p : plans) {
                if (causal && p.lookahead_only) continue;
                const char* plan         = p.args;
                tiling.temporal          = true;
                tiling.extra_tiling_args = plan;
                m.runner->set_tiling_params(tiling);
                const sd::Tensor<float> tiled = m.runner->_compute(2, z, true);
                ASSERT_EQ(tiled.shape(), shape) << T << " " << plan;
                EXPECT_LE(frame_diff(tiled, whole), 1e-5 * max_abs(whole))
                    << T << " latent frames, causal " << causal << ", plan '" << plan << "'";
                if (causal) continue;
                // Each convolution emits at most twice the largest window's
                // latent frames (x8 after the upsamplers) per tile; what the
                // output trails by comes out in drain tiles after the last
                // window.
                int64_t total = 0;
                for (int64_t f : m.runner->streamed_tile_frames) {
                    EXPECT_LE(f, 2 * p.window * 8) << T << " " << plan;
                    total += f;
                }
                EXPECT_EQ(total, 1 + 8 * (T - 1)) << T << " " << plan;
            }
        }
    }
    m.runner->decoder->causal = false;
}

// On F16 kernels the convolutions fold their edge frames, norms, timestep
// modulation, SiLU, residuals and depth-to-space into the CPU kernel's own
// passes; the same network as separate graph operations gives the same
// output up to the norms' rounding: whole decodes with and without timestep
// conditioning (one and three latent frames), lookahead and causal
// streaming decodes, and an encode, on 1 and 3 threads.
TEST(LTXVideoVAE, FoldedConvolutionsMatchSeparateOperations) {
    for (bool conditioned : {true, false}) {
        Tensors tensors = qd_test::ltx_video_vae_test_tensors(kPrefix + ".", conditioned);
        for (auto& t : tensors) t.f16 = t.torch_shape.size() == 5;
        VaeModel m(tensors);
        struct Case {
            const char* name;
            std::vector<int64_t> shape;
            bool decode;
            const char* tiling;  // null: whole
            bool causal;
        };
        const Case cases[] = {
            {"whole, one frame", {2, 1, 1, 128, 1}, true, nullptr, false},
            {"whole, three frames", {1, 2, 3, 128, 1}, true, nullptr, false},
            {"lookahead stream", {1, 1, 5, 128, 1}, true, "temporal_tile_frames=2,temporal_tile_overlap=1", false},
            {"causal stream", {1, 1, 5, 128, 1}, true, "", true},
            {"encode", {32, 32, 9, 3, 1}, false, nullptr, false},
        };
        for (const Case& c : cases) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << c.name << ", conditioned " << conditioned << ", " << threads
                                                << " threads");
                const sd::Tensor<float> in = qd_test::fixture_input(c.decode ? "ltxvae.stream" : "ltxvae.x", c.shape);
                sd_tiling_params_t tiling{};
                tiling.temporal          = c.tiling != nullptr;
                tiling.extra_tiling_args = c.tiling;
                m.runner->set_tiling_params(tiling);
                m.runner->decoder->causal = c.causal;
                m.runner->set_fused_convolutions(true);
                const sd::Tensor<float> folded = m.runner->_compute(threads, in, c.decode);
                m.runner->set_fused_convolutions(false);
                const sd::Tensor<float> separate = m.runner->_compute(threads, in, c.decode);
                ASSERT_FALSE(separate.empty());
                ASSERT_EQ(folded.shape(), separate.shape());
                const double diff = frame_diff(folded, separate);
                EXPECT_LE(diff, 1e-4 * max_abs(separate));
                // Both ways ran: the norms round differently.
                EXPECT_GT(diff, 0.0);
            }
        }
        m.runner->decoder->causal = false;
    }
}

// The tiles of a streaming decode: latent frames [start, end) and the
// trailing frames dropped, with the adjustments of overlaps too large.
TEST(LTXVideoVAE, TemporalTilePlan) {
    using Tile = LTXVideoVAE::TemporalTile;
    struct Case {
        int64_t frames;
        int tile, overlap;
        std::vector<Tile> tiles;
        const char* warning;
    };
    const Case cases[] = {
        {7, 4, 1, {{0, 4, 1}, {3, 7, 0}}, nullptr},
        {8, 4, 1, {{0, 4, 1}, {3, 7, 1}, {6, 8, 0}}, nullptr},
        {5, 4, 4, {{0, 4, 3}, {1, 5, 0}}, "greater than or equal to temporal_tile_frames (4)"},
        {3, 8, 5, {{0, 3, 0}}, "greater than or equal to total latent frames (3)"},
        {4, 4, 0, {{0, 4, 0}}, nullptr},
        {9, 3, 0, {{0, 3, 0}, {3, 6, 0}, {6, 9, 0}}, nullptr},
    };
    for (const Case& c : cases) {
        qd_test::InfoLog log;
        const std::vector<Tile> got = LTXVideoVAE::temporal_tiles(c.frames, c.tile, c.overlap);
        ASSERT_EQ(got.size(), c.tiles.size()) << c.frames << "/" << c.tile << "/" << c.overlap;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.tiles[i].start) << c.frames << " tile " << i;
            EXPECT_EQ(got[i].end, c.tiles[i].end) << c.frames << " tile " << i;
            EXPECT_EQ(got[i].drop, c.tiles[i].drop) << c.frames << " tile " << i;
        }
        const std::string text = qd_test::InfoLog::take();
        if (c.warning != nullptr) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("adjusting"), std::string::npos) << text;
        }
    }
}

// The lookahead windows follow one another and end where the overlapping
// tiles end: [0, 4) [4, 7) for 7 frames in tiles of 4 with overlap 1.
TEST(LTXVideoVAE, LookaheadTilePlan) {
    struct Case {
        int64_t frames;
        int tile, overlap;
        std::vector<std::pair<int64_t, int64_t>> windows;
    };
    const Case cases[] = {
        {7, 4, 1, {{0, 4}, {4, 7}}},
        {8, 4, 1, {{0, 4}, {4, 7}, {7, 8}}},
        {8, 2, 1, {{0, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}},
        {3, 8, 5, {{0, 3}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const auto& w : LTXVideoVAE::lookahead_tiles(c.frames, c.tile, c.overlap)) {
            EXPECT_EQ(w.drop, 0);
            got.emplace_back(w.start, w.end);
        }
        EXPECT_EQ(got, c.windows) << c.frames << "/" << c.tile << "/" << c.overlap;
    }
}

// The extra tiling arguments of a decode request; every call starts from
// tile 4, overlap 1.
TEST(LTXVideoVAE, ExtraTilingArguments) {
    VaeModel m(false);
    struct Case {
        const char* args;
        int frames, overlap;
        const char* warning;
    };
    const Case cases[] = {
        {"", 4, 1, nullptr},
        {"temporal_tile_frames=0", 1, 1, nullptr},
        {"temporal_tile_overlap=-3", 4, 0, nullptr},
        {"temporal_tile_frames=abc", 4, 1, "ignoring invalid LTX VAE extra tiling arg 'temporal_tile_frames=abc'"},
        {"tile_size=7", 4, 1, "ignoring unknown LTX VAE extra tiling arg 'tile_size'"},
        {"temporal_tile_frames=6,temporal_tile_frames=3;temporal_tile_overlap=2", 3, 2, nullptr},
    };
    for (const Case& c : cases) {
        // A previous request's values never carry over.
        m.runner->temporal_tile_frames  = 9;
        m.runner->temporal_tile_overlap = 9;
        sd_tiling_params_t tiling{};
        tiling.temporal          = true;
        tiling.extra_tiling_args = c.args;
        qd_test::InfoLog log;
        m.runner->set_tiling_params(tiling);
        const std::string text = qd_test::InfoLog::take();
        EXPECT_TRUE(m.runner->temporal_tiling_enabled) << c.args;
        EXPECT_EQ(m.runner->temporal_tile_frames, c.frames) << c.args;
        EXPECT_EQ(m.runner->temporal_tile_overlap, c.overlap) << c.args;
        if (c.warning != nullptr) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << c.args << ": " << text;
        }
    }
}

}  // namespace

namespace {

// A tensor directory of biases (and the few other tensors detection reads)
// of the given lengths, under the autoencoder prefix.
OrderedMap<std::string, TensorStorage> biases(const std::vector<std::pair<std::string, int64_t>>& entries) {
    Tensors t;
    for (const auto& e : entries) {
        qd_test::TestModelTensor m;
        m.name        = kPrefix + "." + e.first;
        m.torch_shape = {e.second};
        t.push_back(m);
    }
    return qd_test::directory_of(t);
}

std::string describe(const std::vector<LTXVAE::LayoutBlock>& blocks) {
    std::string s;
    for (const auto& b : blocks) s += b.kind + "/" + std::to_string(b.layers) + "/" + std::to_string(b.factor) + " ";
    return s;
}

// The decoder's layout read from its weights: block kinds from the ratio of
// an upsampler's convolution outputs to the next stage's width, the channel
// reduction from the widths on both sides.
TEST(LTXVideoVAE, DecoderLayoutDetection) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> tensors;
        int64_t first;
        std::string layout;
        const char* warning;
    };
    const std::string up = "decoder.up_blocks.";
    const Case cases[] = {
        {"1024, 4096, 512",
         {{"decoder.conv_in.conv.bias", 1024},
          {up + "0.res_blocks.0.conv1.conv.bias", 1024},
          {up + "0.res_blocks.1.conv1.conv.bias", 1024},
          {up + "1.conv.conv.bias", 4096},
          {up + "2.res_blocks.0.conv1.conv.bias", 512}},
         1024,
         "res_x/2/1 compress_all/0/2 res_x/1/1 ",
         nullptr},
        {"no conv_in bias", {{up + "0.res_blocks.0.conv1.conv.bias", 128}}, 128, "res_x/1/1 ", nullptr},
        {"space and time kinds",
         {{"decoder.conv_in.conv.bias", 64},
          {up + "0.conv.conv.bias", 128},
          {up + "1.res_blocks.0.conv1.conv.bias", 32},
          {up + "2.conv.conv.bias", 32},
          {up + "3.res_blocks.0.conv1.conv.bias", 16}},
         64,
         "compress_space/0/2 res_x/1/1 compress_time/0/2 res_x/1/1 ",
         nullptr},
        {"two upsamplers in a row",
         {{"decoder.conv_in.conv.bias", 64},
          {up + "0.conv.conv.bias", 128},
          {up + "1.conv.conv.bias", 64},
          {up + "2.res_blocks.0.conv1.conv.bias", 16}},
         64,
         "compress_all/0/4 compress_space/0/1 res_x/1/1 ",
         nullptr},
        {"upsampler at the end", {{"decoder.conv_in.conv.bias", 64}, {up + "0.conv.conv.bias", 256}}, 64,
         "compress_all/0/2 ", nullptr},
        {"unreadable ratio",
         {{"decoder.conv_in.conv.bias", 64},
          {up + "0.conv.conv.bias", 96},
          {up + "1.res_blocks.0.conv1.conv.bias", 32}},
         64,
         "compress_all/0/2 res_x/1/1 ",
         "unexpected LTX VAE upsample factor at 'first_stage_model.decoder.up_blocks.0': conv_out=96 current=64 "
         "next=32, falling back to compress_all x2"},
        {"stage that does not split",
         {{"decoder.conv_in.conv.bias", 64},
          {up + "0.res_blocks.0.conv1.conv.bias", 48},
          {up + "1.conv.conv.bias", 128},
          {up + "2.res_blocks.0.conv1.conv.bias", 16}},
         64,
         "res_x/1/1 compress_all/0/3 res_x/1/1 ",
         nullptr},
    };
    for (const Case& c : cases) {
        const LTXVAE::DecoderLayout l = LTXVAE::detect_decoder_layout(biases(c.tensors), kPrefix, 128);
        EXPECT_EQ(l.first_channels, c.first) << c.what;
        EXPECT_EQ(describe(l.blocks), c.layout) << c.what;
        // Only the 64-channel stage split by 3 cannot be built.
        EXPECT_EQ(l.error.empty(), std::string(c.what) != "stage that does not split") << c.what << ": " << l.error;
        if (c.warning == nullptr) {
            EXPECT_TRUE(l.warnings.empty()) << c.what;
        } else {
            ASSERT_EQ(l.warnings.size(), 1u) << c.what;
            EXPECT_EQ(l.warnings[0], c.warning) << c.what;
        }
    }
}

// A runner over weights that make no decoder refuses every call with a
// message instead of building a graph that cannot hold.
TEST(LTXVideoVAE, UnbuildableDecoderIsRefused) {
    const std::string up = "decoder.up_blocks.";
    qd_test::ErrorLog log;
    LTXVideoVAE r(qd_test::shared_cpu_backend(),
                  biases({{"decoder.conv_in.conv.bias", 64},
                          {up + "0.res_blocks.0.conv1.conv.bias", 48},
                          {up + "1.conv.conv.bias", 128},
                          {up + "2.res_blocks.0.conv1.conv.bias", 16}}),
                  kPrefix, true, VERSION_LTXAV);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(log.has("a stage of 64 channels does not divide by 3")) << log.text();
    std::map<std::string, ggml_tensor*> params;
    r.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
    const sd::Tensor<float> z = qd_test::fixture_input("ltxvae.z", {1, 1, 1, 128, 1});
    EXPECT_TRUE(r._compute(1, z, true).empty());
    EXPECT_TRUE(r.apply_latent_statistics(1, z, true).empty());
    EXPECT_TRUE(log.has("LTX video VAE was not built")) << log.text();
}

// The encoder's layout; a file whose encoder cannot be built says why.
TEST(LTXVideoVAE, EncoderLayoutDetection) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> tensors;
        int version;
        std::string layout;
        const char* error;
    };
    const std::string down = "encoder.down_blocks.";
    const Case cases[] = {
        {"128, 64, 256",
         {{"encoder.conv_in.conv.bias", 128},
          {down + "0.res_blocks.0.conv1.conv.bias", 128},
          {down + "1.conv.conv.bias", 64},
          {down + "2.res_blocks.0.conv1.conv.bias", 256}},
         2,
         "res_x/1/1 compress_space_res/0/2 res_x/1/1 ",
         nullptr},
        {"detected layout with version 1",
         {{"encoder.conv_in.conv.bias", 128},
          {down + "0.res_blocks.0.conv1.conv.bias", 128},
          {down + "0.res_blocks.1.conv1.conv.bias", 128},
          {down + "1.conv.conv.bias", 128},
          {down + "2.res_blocks.0.conv1.conv.bias", 256}},
         1,
         "res_x/2/1 compress_time_res/0/2 res_x/1/1 ",
         nullptr},
        {"downsampler at the end",
         {{"encoder.conv_in.conv.bias", 128}, {down + "0.conv.conv.bias", 16}},
         2,
         "compress_all_res/0/1 ",
         nullptr},
        {"default layout", {{"encoder.conv_in.conv.bias", 128}}, 2,
         "res_x/4/1 compress_space_res/0/2 res_x/6/1 compress_time_res/0/2 res_x/6/1 compress_all_res/0/2 res_x/2/1 "
         "compress_all_res/0/2 res_x/2/1 ",
         nullptr},
        {"no block, version 1", {{"encoder.conv_in.conv.bias", 128}}, 1, "",
         "LTX VAE encoder is only implemented for version >= 2"},
        {"no conv_in bias", {{down + "0.res_blocks.0.conv1.conv.bias", 128}}, 2, "res_x/1/1 ", "conv_in.conv.bias"},
        {"average groups that do not split",
         {{"encoder.conv_in.conv.bias", 128}, {down + "0.conv.conv.bias", 96}, {down + "1.res_blocks.0.conv1.conv.bias", 384}},
         2,
         "",
         "do not fold"},
        {"outputs that do not fold",
         {{"encoder.conv_in.conv.bias", 6}, {down + "0.conv.conv.bias", 1}, {down + "1.res_blocks.0.conv1.conv.bias", 6}},
         2,
         "compress_time_res/0/1 res_x/1/1 ",
         "do not fold"},
    };
    for (const Case& c : cases) {
        const LTXVAE::EncoderLayout l = LTXVAE::detect_encoder_layout(biases(c.tensors), kPrefix, c.version);
        if (c.error == nullptr) {
            EXPECT_TRUE(l.error.empty()) << c.what << ": " << l.error;
            EXPECT_EQ(describe(l.blocks), c.layout) << c.what;
        } else {
            EXPECT_NE(l.error.find(c.error), std::string::npos) << c.what << ": " << l.error;
        }
    }
}

// A file whose encoder cannot be built loads for decoding only: encoding
// fails with a message, decoding works.
TEST(LTXVideoVAE, UnbuildableEncoderDecodesOnly) {
    const Tensors full = qd_test::ltx_video_vae_test_tensors(kPrefix + ".", false);
    struct Case {
        const char* what;
        Tensors tensors;
        const char* warning;
    };
    Tensors no_blocks;
    for (const auto& t : full) {
        if (t.name.find(".encoder.") == std::string::npos || t.name.find("encoder.conv_in") != std::string::npos) {
            no_blocks.push_back(t);
        }
    }
    const Case cases[] = {
        {"no conv_in bias", without(full, "encoder.conv_in.conv.bias"), "conv_in.conv.bias"},
        {"version 1 without blocks", no_blocks, "only implemented for version >= 2"},
    };
    for (const Case& c : cases) {
        qd_test::InfoLog log;
        VaeModel m(c.tensors);
        EXPECT_NE(qd_test::InfoLog::take().find(c.warning), std::string::npos) << c.what;
        EXPECT_TRUE(m.runner->decode_only) << c.what;
        std::map<std::string, ggml_tensor*> params;
        m.runner->get_param_tensors(params);
        for (const auto& p : params) EXPECT_EQ(p.first.find(".encoder."), std::string::npos) << p.first;
        qd_test::ErrorLog errors;
        EXPECT_TRUE(m.runner->_compute(1, qd_test::fixture_input("ltxvae.x", {32, 32, 1, 3, 1}), false).empty());
        EXPECT_TRUE(errors.has("LTX video VAE encode requires encoder weights")) << c.what;
        const sd::Tensor<float> z = qd_test::fixture_input("ltxvae.z", {2, 1, 1, 128, 1});
        EXPECT_EQ(m.runner->_compute(1, z, true).shape(), (std::vector<int64_t>{64, 32, 1, 3, 1})) << c.what;
    }
}

// Inputs the network cannot take fail with a message and an empty result.
TEST(LTXVideoVAE, RejectedInputsFail) {
    VaeModel m(false);
    struct Case {
        const char* what;
        std::vector<int64_t> shape;
        bool decode;
        const char* message;
    };
    const Case cases[] = {
        {"64-channel latent", {1, 1, 1, 64, 1}, true, "expected 128 latent channels, got 64"},
        {"two latents", {1, 1, 1, 128, 2}, true, "batch size 1, got batch=2"},
        {"3-D latent", {1, 1, 128}, true, "got dim=3"},
        {"4-channel frames", {32, 32, 1, 4, 1}, false, "expected 3 image channels, got 4"},
        {"48x32 frames", {48, 32, 1, 3, 1}, false, "not multiples of 32"},
        {"3-D image", {32, 32, 3}, false, "LTX video VAE encoder expects 4D image or 5D video input, got dim=3"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->_compute(1, qd_test::fixture_input("ltxvae.bad", c.shape), c.decode).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

// Encoding keeps the first 8k + 1 frames; a still image becomes a
// one-frame video latent.
TEST(LTXVideoVAE, EncodeFrameCounts) {
    VaeModel m(false);
    const sd::Tensor<float> clip = qd_test::fixture_input("ltxvae.frames", {32, 32, 10, 3, 1});
    struct Case {
        int64_t frames, kept, latent_frames;
    };
    for (const Case& c : {Case{10, 9, 2}, Case{8, 1, 1}, Case{1, 1, 1}}) {
        const sd::Tensor<float> got  = m.runner->_compute(1, sd::ops::slice(clip, 2, 0, c.frames), false);
        const sd::Tensor<float> kept = m.runner->_compute(1, sd::ops::slice(clip, 2, 0, c.kept), false);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{1, 1, c.latent_frames, 128, 1})) << c.frames;
        EXPECT_EQ(frame_diff(got, kept), 0.0) << c.frames;
    }
    sd::Tensor<float> image = sd::ops::slice(clip, 2, 0, 1);
    const sd::Tensor<float> as_video = m.runner->_compute(1, image, false);
    image.squeeze_(2);
    const sd::Tensor<float> as_image = m.runner->_compute(1, image, false);
    ASSERT_EQ(as_image.shape(), (std::vector<int64_t>{1, 1, 1, 128, 1}));
    EXPECT_EQ(frame_diff(as_image, as_video), 0.0);
}

// The encoder output's means are the latent; the statistics round-trip.
TEST(LTXVideoVAE, LatentConversions) {
    VaeModel m(false);
    STDDefaultRNG rng;
    const sd::Tensor<float> moments = qd_test::fixture_input("ltxvae.moments", {2, 1, 1, 256, 1});
    const sd::Tensor<float> latent  = m.runner->vae_output_to_latents(moments, rng);
    ASSERT_EQ(latent.shape(), (std::vector<int64_t>{2, 1, 1, 128, 1}));
    EXPECT_EQ(frame_diff(latent, sd::ops::slice(moments, 3, 0, 128)), 0.0);
    EXPECT_EQ(m.runner->vae_output_to_latents(latent, rng).shape(), latent.shape());

    const sd::Tensor<float> normal = m.runner->apply_latent_statistics(1, latent, true);
    const sd::Tensor<float> back   = m.runner->apply_latent_statistics(1, normal, false);
    ASSERT_EQ(normal.shape(), latent.shape());
    EXPECT_GT(frame_diff(normal, latent), 1e-3);
    EXPECT_LE(frame_diff(back, latent), 1e-5);
}

}  // namespace

namespace {

ggml_backend_t cpu() { return qd_test::shared_cpu_backend(); }

// An autoencoder loaded from a file of the test set through the model
// loader, as context setup loads one.
struct LoadedVae {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<LTXVideoVAE> vae;
    bool ok = false;

    explicit LoadedVae(const std::string& path) {
        if (!mm->loader.init_from_file_and_convert_name(path, "", VERSION_LTXAV)) return;
        vae = std::make_unique<LTXVideoVAE>(cpu(), mm->loader.tensor_storage_map, kPrefix, false, VERSION_LTXAV, mm);
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        ok = mm->register_param_tensors("VAE", params, ModelManager::Resident, cpu(), cpu()) &&
             mm->validate_registered_tensors();
    }
    ~LoadedVae() {
        vae.reset();
        mm.reset();
    }
};

std::string temp_dir() {
    const std::string dir = ::testing::TempDir() + "ltx_vae_files_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// The set written as a safetensors file, in F32 and with F16 kernels, loads
// and decodes and encodes as the in-memory set does (the F16 file within
// half-precision rounding).
TEST(LTXVideoVAEFiles, WrittenSetsDecodeAndEncode) {
    const Tensors tensors = qd_test::ltx_video_vae_test_tensors(kPrefix + ".", true);
    VaeModel memory(tensors);
    const sd::Tensor<float> z     = qd_test::fixture_input("ltxvae.z", {2, 1, 1, 128, 1});
    const sd::Tensor<float> x     = qd_test::fixture_input("ltxvae.x", {32, 32, 1, 3, 1});
    const sd::Tensor<float> dec   = memory.runner->_compute(1, z, true);
    const sd::Tensor<float> enc   = memory.runner->_compute(1, x, false);
    const std::string dir         = temp_dir();
    struct Case {
        const char* name;
        qd_test::TestModelFormat format;
        bool f16;
        double tolerance;
    };
    for (const Case& c : {Case{"vae.safetensors", qd_test::TestModelFormat::Safetensors, false, 1e-6},
                          Case{"vae_f16.safetensors", qd_test::TestModelFormat::Safetensors, true, 2e-2}}) {
        Tensors file = tensors;
        for (auto& t : file) t.f16 = c.f16 && t.torch_shape.size() == 5;
        std::string error;
        const std::string path = dir + "/" + c.name;
        ASSERT_TRUE(qd_test::write_tensor_file(path, c.format, file, &error)) << error;
        LoadedVae l(path);
        ASSERT_TRUE(l.ok) << c.name;
        EXPECT_TRUE(l.vae->timestep_conditioning) << c.name;
        EXPECT_EQ(l.vae->version, 2) << c.name;
        const sd::Tensor<float> d = l.vae->_compute(1, z, true);
        const sd::Tensor<float> e = l.vae->_compute(1, x, false);
        ASSERT_EQ(d.shape(), dec.shape()) << c.name;
        ASSERT_EQ(e.shape(), enc.shape()) << c.name;
        EXPECT_LE(frame_diff(d, dec), c.tolerance * max_abs(dec)) << c.name;
        EXPECT_LE(frame_diff(e, enc), c.tolerance * max_abs(enc)) << c.name;
    }
    std::filesystem::remove_all(dir);
}

// Broken files fail with a message at load or at first use, never abort.
TEST(LTXVideoVAEFiles, BrokenFilesFailWithAMessage) {
    const Tensors tensors = qd_test::ltx_video_vae_test_tensors(kPrefix + ".", false);
    const std::string dir = temp_dir();
    std::string error;
    const std::string good = dir + "/good.safetensors";
    ASSERT_TRUE(qd_test::write_tensor_file(good, qd_test::TestModelFormat::Safetensors, tensors, &error)) << error;
    const std::string truncated = dir + "/truncated.safetensors";
    std::filesystem::copy_file(good, truncated, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(truncated, std::filesystem::file_size(good) / 2);
    // The decoder's input convolution flattened to rank 2.
    Tensors flat = tensors;
    for (auto& t : flat) {
        if (t.name == kPrefix + ".decoder.conv_in.conv.weight") t.torch_shape = {t.value_shape[0], t.value_shape[1] * 27};
    }
    const std::string wrong_rank = dir + "/wrong_rank.safetensors";
    ASSERT_TRUE(qd_test::write_tensor_file(wrong_rank, qd_test::TestModelFormat::Safetensors, flat, &error)) << error;
    // A decoder stage missing its second convolution.
    const std::string missing = dir + "/missing.safetensors";
    ASSERT_TRUE(qd_test::write_tensor_file(missing, qd_test::TestModelFormat::Safetensors,
                                           without(tensors, "decoder.up_blocks.2.res_blocks.0.conv2.conv.weight"),
                                           &error))
        << error;
    struct Case {
        const char* label;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"truncated", truncated, "out of bounds"},
        {"conv_in kernel of rank 2", wrong_rank, "decoder.conv_in.conv.weight"},
        {"missing kernel", missing, "decoder.up_blocks.2.res_blocks.0.conv2.conv.weight"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        bool works = false;
        {
            LoadedVae l(c.path);
            works = l.ok;
            if (works) {
                // Weights are read at first use: the decode fails then.
                works = !l.vae->_compute(1, qd_test::fixture_input("ltxvae.z", {1, 1, 1, 128, 1}), true).empty();
            }
        }
        EXPECT_FALSE(works) << c.label;
        EXPECT_TRUE(log.has(c.message)) << c.label << ": " << log.text();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
