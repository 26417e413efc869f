/*
 * Runs tiny Qwen 2.5-VL and Qwen 3-VL vision towers on the CPU and checks their image embeddings,
 * input preparation and loading failures. Each tower is described by a spec; helpers turn the spec
 * into model files, a loader reads them and a runner encodes a synthetic picture or a two-frame
 * block. The results are compared with stored reference outputs, with another run of the same
 * weights, or with an expected log message. The input tests call the static helpers for windows,
 * masks, position taps and patch rows directly, with numbers small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "backend/log_capture.h"
#include "common/bf16_attention.h"
#include "core/kernels/attention_tiled.h"
#include "llm/llm_fixture.h"
#include "llm/llm_vision_fixture.h"

namespace {

using qd_test::cpu;
using qd_test::LLMVisionTestSpec;

// Sets just the five fields the tests vary; the rest keep the spec's defaults, so a test that
// needs another value, such as a different out_hidden, changes it on the returned copy.
LLMVisionTestSpec tower(const std::string& arch, int64_t layers, bool split_qkv, bool split_patch, bool f16) {
    LLMVisionTestSpec s;
    s.arch        = arch;
    s.layers      = layers;
    s.split_qkv   = split_qkv;
    s.split_patch = split_patch;
    s.f16         = f16;
    return s;
}

// The second operand is a flat list without a shape, so a small difference says nothing about
// layout; tests that care compare the shapes separately.
double max_diff(const sd::Tensor<float>& a, const std::vector<float>& b) {
    return qd_test::max_abs_diff(a, b);
}

// ------------------------------------------------------------------ towers against transformers

TEST(LLMVision, TowersMatchTheReference) {
    struct Row {
        LLMVisionTestSpec spec;
        const char* fixture;
        // Chooses the entry point: a block of two frames when true, a single picture when false.
        bool video_block;
        double tolerance;  // of the reference's largest magnitude
    };
    // Rows that share a fixture differ only in how the weights are stored, so fused and split
    // projections or patch kernels have to reproduce the same numbers. The F16 rows get 1e-2
    // instead of 1e-4 because rounding the weights to half precision moves the outputs.
    const std::vector<Row> rows = {
        {tower("qwen2.5vl", 8, false, false, false), "qwen25vl_196x140", false, 1e-4},
        {tower("qwen2.5vl", 8, true, true, false), "qwen25vl_196x140", false, 1e-4},
        {tower("qwen2.5vl", 8, false, true, true), "qwen25vl_196x140", false, 1e-2},
        {tower("qwen2.5vl", 8, true, false, true), "qwen25vl_196x140", false, 1e-2},
        {tower("qwen3vl", 24, false, false, false), "qwen3vl_96x64", false, 1e-4},
        {tower("qwen3vl", 24, true, true, false), "qwen3vl_96x64", false, 1e-4},
        {tower("qwen3vl", 24, false, false, true), "qwen3vl_96x64", false, 1e-2},
        {tower("qwen3vl", 24, false, false, false), "qwen3vl_block_96x64", true, 1e-4},
        {tower("qwen3vl", 4, true, false, false), "qwen3vl_plain_96x64", false, 1e-4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + qd_test::vision_spec_tag(r.spec));
        const qd_test::VisionReference ref = qd_test::read_vision_reference(r.fixture);
        // An empty reference would leave nothing to compare. A failed ASSERT returns from the
        // whole test, so later rows do not run, whereas a failed EXPECT lets the loop go on.
        ASSERT_FALSE(ref.outputs.empty());
        qd_test::VisionLoaded l({{qd_test::vision_llm_file(r.spec), "text_encoders.llm."}},
                                qd_test::vision_llm_arch(r.spec), cpu());
        ASSERT_TRUE(l.ok);
        ASSERT_TRUE(l.runner->enable_vision);
        // The spec is not handed to the runner, so these three values have to be worked out from
        // the loaded file. Checking them shows that a row exercises the layout it claims to.
        EXPECT_EQ(l.runner->config.vision.num_layers, r.spec.layers);
        EXPECT_EQ(l.runner->config.vision_split_qkv, r.spec.split_qkv);
        EXPECT_EQ(l.runner->config.vision.split_patch_embed, r.spec.split_patch);
        std::vector<sd::Tensor<float>> outs =
            r.video_block ? l.runner->encode_video_block_outputs(2, qd_test::vision_frames(ref.width, ref.height))
                          : l.runner->encode_image_outputs(2, qd_test::vision_picture(ref.width, ref.height));
        ASSERT_EQ(outs.size(), ref.outputs.size());
        for (size_t k = 0; k < outs.size(); k++) {
            SCOPED_TRACE("output " + std::to_string(k));
            // 64 is the width of an embedding row and the second dimension counts merged tokens. A
            // 96 x 64 picture with 16-pixel patches merged 2 x 2 gives 3 x 2 = 6 tokens.
            ASSERT_EQ(outs[k].shape(), (std::vector<int64_t>{64, ref.tokens}));
            // The bound scales with the reference's peak, so one relative tolerance serves outputs
            // of different magnitude: a peak of 5 with 1e-4 allows 5e-4.
            EXPECT_LE(max_diff(outs[k], ref.outputs[k]), r.tolerance * ref.peak);
        }
        if (!r.video_block) {
            // encode_image gives the first of the outputs.
            sd::Tensor<float> merged = l.runner->encode_image(2, qd_test::vision_picture(ref.width, ref.height));
            ASSERT_FALSE(merged.empty());
            // Exact equality is intended: both calls compute the same tokens from the same
            // picture, so no rounding allowance is given.
            EXPECT_EQ(max_diff(merged, outs[0].values()), 0.0);
        }
    }
}

// The tokens of the reference picture with the tower's matrices loaded as
// BF16 and the attention on the BF16 dot against the same with the F32
// attention kernel: Qwen 2.5-VL with one fused qkv projection and with three
// (window blocks under their mask, full blocks without), Qwen 3-VL with the
// fused one. Within BF16 rounding of the peak (measured: 4.0e-3 for both
// Qwen 2.5-VL forms, which hold the same values, 4.1e-3 for Qwen 3-VL;
// bound 1e-2). The two must differ: the BF16 form is taken.
TEST(LLMVision, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot there is no second form to compare with, and the check that the two
    // results differ could not hold.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Row {
        LLMVisionTestSpec spec;
        const char* fixture;
    };
    const std::vector<Row> rows = {
        {tower("qwen2.5vl", 8, false, false, false), "qwen25vl_196x140"},
        {tower("qwen2.5vl", 8, true, false, false), "qwen25vl_196x140"},
        {tower("qwen3vl", 24, false, false, false), "qwen3vl_96x64"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(qd_test::vision_spec_tag(r.spec));
        const qd_test::VisionReference ref = qd_test::read_vision_reference(r.fixture);
        ASSERT_FALSE(ref.outputs.empty());
        // The last argument asks for the matrices as BF16 although the spec writes the file
        // without F16, so the conversion happens on loading.
        qd_test::VisionLoaded l({{qd_test::vision_llm_file(r.spec), "text_encoders.llm."}},
                                qd_test::vision_llm_arch(r.spec), cpu(), VERSION_COUNT, GGML_TYPE_BF16);
        ASSERT_TRUE(l.ok);
        ASSERT_TRUE(l.runner->enable_vision);
        std::map<std::string, ggml_tensor*> params;
        l.runner->get_param_tensors(params, "text_encoders.llm");
        // The parameter name depends on the layout: a split tower has q_proj, k_proj and v_proj
        // where a fused one has a single qkv.
        const std::string q = r.spec.split_qkv ? "q_proj" : "qkv";
        // Proves that the matrices really are BF16 before anything is measured; otherwise the
        // comparison could pass on weights of another type. A missing name makes at() throw, which
        // gtest reports as a failure.
        ASSERT_EQ(params.at("text_encoders.llm.visual.blocks.0.attn." + q + ".weight")->type, GGML_TYPE_BF16);
        const sd::Tensor<float> picture = qd_test::vision_picture(ref.width, ref.height);
        // The picture is built once outside the lambda, so both attention forms encode identical
        // input and any difference comes from the kernel.
        const auto c = qd_test::bf16_attention_change([&] { return l.runner->encode_image(2, picture); });
        ASSERT_FALSE(c.off.empty());
        ASSERT_EQ(c.on.shape(), c.off.shape());
        qd_test::expect_bf16_attention_near(c, 1e-2, qd_test::vision_spec_tag(r.spec) + ", BF16 matrices",
                                            qd_test::vision_spec_tag(r.spec) + "_max_abs_diff_over_peak");
    }
}

// A still picture and a block that repeats it in both frames must give the same embeddings, which
// ties the image path to the video path without stored reference data.
TEST(LLMVision, TwoIdenticalFramesGiveThePicturesTokens) {
    const LLMVisionTestSpec spec = tower("qwen3vl", 24, false, false, false);
    qd_test::VisionLoaded l({{qd_test::vision_llm_file(spec), "text_encoders.llm."}}, LLM::QWEN3_VL, cpu());
    ASSERT_TRUE(l.ok);
    // The second size is the smallest one the tower accepts, a single merged token of 2 x 2
    // patches, where position sampling and merging have the least to work with.
    for (const auto& size : {std::pair<int64_t, int64_t>{96, 64}, {32, 32}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        const sd::Tensor<float> img = qd_test::vision_picture(size.first, size.second);
        // [W, H, 3, 1] -> [W, H, 2, 3, 1] with both frames the picture.
        const int64_t plane = size.first * size.second;
        std::vector<float> block(static_cast<size_t>(plane * 6));
        for (int64_t c = 0; c < 3; c++) {
            for (int64_t t = 0; t < 2; t++) {
                // Channels are the outer dimension and frames the inner one, so the two copies of
                // a channel lie next to each other. Channel 1 goes to planes 2 and 3 of the six;
                // writing frame by frame instead would mix up the colours.
                std::copy(img.data() + c * plane, img.data() + (c + 1) * plane, block.begin() + (c * 2 + t) * plane);
            }
        }
        std::vector<sd::Tensor<float>> a = l.runner->encode_image_outputs(2, img);
        std::vector<sd::Tensor<float>> b =
            l.runner->encode_video_block_outputs(2, sd::Tensor<float>({size.first, size.second, 2, 3, 1}, block));
        // One main output plus three deepstack outputs.
        ASSERT_EQ(a.size(), 4u);
        ASSERT_EQ(b.size(), 4u);
        for (size_t k = 0; k < 4; k++) {
            ASSERT_EQ(a[k].shape(), b[k].shape());
            // A merged token covers 2 x 2 patches of 16 x 16 pixels, or 1024 pixels: 96 x 64 gives
            // 6 tokens and 32 x 32 gives 1.
            EXPECT_EQ(a[k].shape()[1], plane / (16 * 16 * 4));
            // The absolute term keeps the bound above zero when an output is close to zero
            // everywhere.
            EXPECT_LE(max_diff(a[k], b[k].values()), 1e-5 * qd_test::max_abs(a[k].values()) + 1e-7);
        }
    }
}

// ------------------------------------------------------------------ host inputs

TEST(LLMVisionInputs, WindowsFollowTheMergedGrid) {
    struct Row {
        int64_t width, height;
        std::vector<int64_t> window_sizes;  // in patches, window order
    };
    const std::vector<Row> rows = {
        // 448 x 448: 16 x 16 merged tokens, sixteen 4 x 4 windows.
        {448, 448, std::vector<int64_t>(16, 64)},
        // 420 x 308: 11 rows x 15 columns; column windows 4, 4, 4, 3 and
        // row windows 4, 4, 3, the last one 3 x 3.
        {420, 308, {64, 64, 64, 48, 64, 64, 64, 48, 48, 48, 48, 36}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        // The grid is counted in merged tokens of 28 pixels, while n counts patches, four to a
        // token: 420 x 308 gives 11 x 15 tokens and 660 patches.
        const int64_t gh = r.height / 28, gw = r.width / 28, n = gh * gw * 4;
        // The window side is 112 pixels, which is 8 patches of 14 or 4 merged tokens; the last
        // argument is the merge factor that turns tokens into patch counts.
        LLM::VisionWindows w = LLM::vision_windows(gh, gw, 112 / 14 / 2, 2);
        EXPECT_EQ(w.sizes, r.window_sizes);
        ASSERT_EQ(static_cast<int64_t>(w.index.size()), gh * gw);
        for (size_t k = 0; k < w.index.size(); k++) {
            // The inverse must undo the reordering, so that rows computed in window order can be
            // put back in raster order. It also rules out duplicates, since one inverse entry
            // cannot equal two different k.
            EXPECT_EQ(w.inverse[static_cast<size_t>(w.index[k])], static_cast<int32_t>(k));
        }
        // The first window holds the top-left 4 x 4 merged tokens in raster order.
        for (int64_t k = 0; k < 16; k++) {
            // With 15 columns, entry 5 is row 1, column 1, which is raster token 16.
            EXPECT_EQ(w.index[static_cast<size_t>(k)], (k / 4) * gw + k % 4);
        }
        // The mask is a full n x n table with one row for each query patch, in window order rather
        // than raster order. Zero means visible; a hidden patch holds some other value.
        const std::vector<float> mask = LLM::vision_window_mask(w.sizes, n);
        ASSERT_EQ(static_cast<int64_t>(mask.size()), n * n);
        // Each query sees exactly the patches of its own window.
        int64_t start = 0;
        for (int64_t z : w.sizes) {
            // The first and last query of a window are the ones an off-by-one boundary would hit.
            // For the second window of the 420 x 308 case they are 64 and 127, and both must see
            // columns 64 to 127 and nothing else.
            for (int64_t q : {start, start + z - 1}) {
                for (int64_t k = 0; k < n; k++) {
                    const bool inside = k >= start && k < start + z;
                    EXPECT_EQ(mask[static_cast<size_t>(q * n + k)] == 0.0f, inside) << q << " " << k;
                    // The EXPECT above has already recorded the mismatch; leaving the row here
                    // limits a wrong query to one message instead of hundreds.
                    if ((mask[static_cast<size_t>(q * n + k)] == 0.0f) != inside) break;
                }
            }
            start += z;
        }
        // The sizes must add up to all patches; with a shortfall, the loop above would have left
        // the last queries unchecked.
        EXPECT_EQ(start, n);
    }
    // The 420 x 308 bottom-right window: merged rows 8-10, columns 12-14.
    LLM::VisionWindows w = LLM::vision_windows(11, 15, 4, 2);
    // The last window is 3 x 3 tokens, hence nine entries. Its first is 8 * 15 + 12 = 132, and
    // each following row starts 15 higher.
    const std::vector<int32_t> last(w.index.end() - 9, w.index.end());
    EXPECT_EQ(last, (std::vector<int32_t>{132, 133, 134, 147, 148, 149, 162, 163, 164}));
}

// Checks the bilinear lookup that stretches the 48 x 48 position table over a patch grid with
// corners aligned. Each patch has four taps, each an index into the table and a weight.
TEST(LLMVisionInputs, PositionTableIsSampledCornerToCorner) {
    struct Row {
        int64_t size;                 // square picture side, P 16
        std::vector<double> samples;  // first, second and last sampled row position
    };
    // A 512-pixel side gives 32 patches, so neighbouring rows lie 47 / 31 = 1.516 table rows
    // apart. A 32-pixel side gives two patches, which land on the first and last table rows.
    for (const Row& r : {Row{512, {0.0, 47.0 / 31.0, 47.0}}, Row{32, {0.0, 47.0, 47.0}}}) {
        SCOPED_TRACE(r.size);
        const int64_t grid = r.size / 16;
        LLM::PosEmbedTaps t = LLM::vision_pos_embed_taps(grid, grid, 2, 48);
        ASSERT_EQ(static_cast<int64_t>(t.indices[0].size()), grid * grid);
        for (size_t i = 0; i < t.indices[0].size(); i++) {
            double sum = 0;
            // The four weights must sum to one, or the interpolated embedding would be scaled up
            // or down.
            for (int c = 0; c < 4; c++) sum += t.weights[c][i];
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
        // Patch 0 (row 0, column 0) sits on table row 0; the last patch of
        // the last merge group on the far corner.
        EXPECT_EQ(t.indices[0][0], 0);
        EXPECT_FLOAT_EQ(t.weights[0][0], 1.0f);
        const size_t last = t.indices[0].size() - 1;
        // The far corner is cell 2303, the last of the table. The tap that would lie beyond the
        // edge has to stay on it, or the lookup would read outside the table.
        EXPECT_EQ(t.indices[3][last], 47 * 48 + 47);
        EXPECT_NEAR(t.weights[3][last] + t.weights[0][last] + t.weights[1][last] + t.weights[2][last], 1.0, 1e-6);
        // Patch 2 of the first group is row 1, column 0: y = 47 / (grid - 1).
        const double y  = grid == 1 ? 0.0 : 47.0 / static_cast<double>(grid - 1);
        const double y0 = std::floor(y);
        // Tap 0 is the upper left neighbour. For 32 patches y is 1.516, so it sits on row 1 at
        // index 48; for two patches y is 47 and the index is 2256.
        EXPECT_EQ(t.indices[0][2], static_cast<int32_t>(y0) * 48);
        // Tap 2 is the neighbour one row down. At column 0 there is no horizontal fraction, so it
        // takes the whole vertical one: 0.516 for 32 patches and 0 for two.
        EXPECT_NEAR(t.weights[2][2], y - y0, 1e-6);
        EXPECT_NEAR(y, r.samples[1], 1e-9);
    }
}

TEST(LLMVisionInputs, PatchRowsOfAFrameBlockFollowMergeGroups) {
    LLM::LLMVisionConfig v;
    v.patch_size = 2;
    // 8 x 4 pixels, P 2: 2 x 4 patches, one row of two merge groups.
    std::vector<float> px(static_cast<size_t>(8 * 4 * 2 * 3));
    // Every pixel value is its own position, so a wrong value in the output tells which pixel was
    // fetched. The 192 values are small enough for float to hold exactly.
    std::iota(px.begin(), px.end(), 0.0f);
    sd::Tensor<float> rows = LLM::LLMRunner::process_video_block_tensor(sd::Tensor<float>({8, 4, 2, 3, 1}, px), v);
    // A row holds 3 channels x 2 frames x 2 x 2 pixels = 24 values, and there are 8 patches.
    ASSERT_EQ(rows.shape(), (std::vector<int64_t>{3 * 2 * 2 * 2, 8}));
    // Patch i: group i / 4, position i % 4 -> (row, column).
    const int64_t pr[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    // The column jumps from 1 to 2 only after four patches: a merge group is finished, both rows
    // of it, before the next group starts.
    const int64_t pc[8] = {0, 1, 0, 1, 2, 3, 2, 3};
    for (int64_t i = 0; i < 8; i++) {
        for (int64_t c = 0; c < 3; c++) {
            for (int64_t t = 0; t < 2; t++) {
                for (int64_t y = 0; y < 2; y++) {
                    for (int64_t x = 0; x < 2; x++) {
                        // Patch 6 is row 1, column 2. Its first value, for channel 0 and frame 0,
                        // comes from pixel row 2, column 4, so it is 2 * 8 + 4 = 20 and must be at
                        // output position 6 * 24 = 144.
                        const float want = px[static_cast<size_t>(((c * 2 + t) * 4 + pr[i] * 2 + y) * 8 + pc[i] * 2 + x)];
                        EXPECT_EQ(rows.data()[i * 24 + ((c * 2 + t) * 2 + y) * 2 + x], want);
                    }
                }
            }
        }
    }
}

// Input that does not fit must give an empty result and an error that names the reason, not a
// crash or embeddings of the wrong shape.
TEST(LLMVisionInputs, RequestsThatDoNotFitFailWithAMessage) {
    const LLMVisionTestSpec q25 = tower("qwen2.5vl", 8, false, false, false);
    const LLMVisionTestSpec q3  = tower("qwen3vl", 4, true, false, false);
    qd_test::VisionLoaded a({{qd_test::vision_llm_file(q25), "text_encoders.llm."}}, LLM::QWEN2_5_VL, cpu());
    qd_test::VisionLoaded b({{qd_test::vision_llm_file(q3), "text_encoders.llm."}}, LLM::QWEN3_VL, cpu());
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    struct Row {
        LLM::LLMRunner* runner;
        int op;  // 0 encode_image, 1 encode_image_outputs, 2 encode_video_block_outputs
        std::vector<int64_t> shape;
        const char* message;
    };
    // A zero width divides evenly by 28 but is still refused with the same message. The 1288-pixel
    // square has 92 x 92 = 8464 patches, just over the limit of 8192; 45 tokens a side would give
    // 8100 and fit. Qwen 3-VL needs multiples of 32 because its patches are 16 pixels wide.
    const std::vector<Row> rows = {
        {a.runner.get(), 0, {56, 50, 3, 1}, "is not a multiple of 28"},
        {a.runner.get(), 1, {0, 56, 3, 1}, "is not a multiple of 28"},
        {a.runner.get(), 0, {56, 56, 4, 1}, "4 channels"},
        {a.runner.get(), 0, {56, 56, 3, 2}, "one picture"},
        {a.runner.get(), 0, {28 * 46, 28 * 46, 3, 1}, "patches, more than the 8192"},
        {a.runner.get(), 2, {56, 56, 2, 3, 1}, "no position table"},
        {b.runner.get(), 2, {64, 64, 3, 3, 1}, "must hold 2 frames"},
        {b.runner.get(), 2, {64, 64, 2, 3, 2}, "must hold 2 frames"},
        {b.runner.get(), 1, {48, 64, 3, 1}, "is not a multiple of 32"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        int64_t n = 1;
        // The buffer length follows from the shape, so the row with a zero width gets an empty
        // buffer that still matches its shape.
        for (int64_t s : r.shape) n *= s;
        sd::Tensor<float> input(r.shape, std::vector<float>(static_cast<size_t>(n), 0.5f));
        // A new capture for each row keeps a message from an earlier row from satisfying this one.
        LogCapture logs;
        bool empty;
        if (r.op == 0) {
            empty = r.runner->encode_image(2, input).empty();
        } else if (r.op == 1) {
            empty = r.runner->encode_image_outputs(2, input).empty();
        } else {
            empty = r.runner->encode_video_block_outputs(2, input).empty();
        }
        EXPECT_TRUE(empty);
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
    }
}

TEST(LLMVisionInputs, RunnerWithoutVisionRefusesImages) {
    const LLMVisionTestSpec spec = tower("qwen2.5vl", 8, false, false, false);
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    ASSERT_TRUE(mm->loader.init_from_file(qd_test::vision_llm_file(spec), "text_encoders.llm."));
    mm->loader.convert_tensors_name();
    // The false argument turns vision off although the file does contain the tower, so it is the
    // request and not missing weights that decides here.
    LLM::LLMRunner runner(LLM::QWEN2_5_VL, cpu(), mm->loader.tensor_storage_map, "text_encoders.llm", false, mm);
    EXPECT_FALSE(runner.enable_vision);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, "text_encoders.llm");
    // No visual parameter may be registered, so a text-only user does not have to supply tower
    // weights.
    for (const auto& p : params) EXPECT_EQ(p.first.find(".visual."), std::string::npos) << p.first;
    LogCapture logs;
    EXPECT_TRUE(runner.encode_image(2, qd_test::vision_picture(56, 56)).empty());
    EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "vision tower is not enabled"));
    mm.reset();
}

// A tower whose merger gives rows of another width than the text model's
// (a vision file of another model): vision stays off with both widths named,
// and an image request fails instead of splicing misfit rows.
TEST(LLMVisionInputs, TowerOfAnotherWidthThanTheTextModelLeavesVisionOff) {
    LLMVisionTestSpec spec = tower("qwen2.5vl", 8, false, false, false);
    // The text model takes rows 64 wide, so 96 makes the merger's output unusable for it.
    spec.out_hidden        = 96;
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    ASSERT_TRUE(mm->loader.init_from_file(qd_test::vision_llm_file(spec), "text_encoders.llm."));
    mm->loader.convert_tensors_name();
    // The capture has to exist before the runner, because the widths are compared and reported
    // while the runner is constructed.
    LogCapture logs;
    LLM::LLMRunner runner(LLM::QWEN2_5_VL, cpu(), mm->loader.tensor_storage_map, "text_encoders.llm", true, mm);
    EXPECT_FALSE(runner.enable_vision);
    EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "merger gives 96-wide image embeddings, the language model takes "
                                             "64-wide input rows"));
    EXPECT_TRUE(runner.encode_image(2, qd_test::vision_picture(56, 56)).empty());
    mm.reset();
}

// ------------------------------------------------------------------ separate vision file

// A separate vision file of each tower: Qwen 2.5-VL short names convert
// under any version, Qwen 3-VL's only under the versions whose encoder is a
// Qwen 3-VL model (Mage Flow here).
struct VisionFileRow {
    LLMVisionTestSpec spec;
    // Decides which short tensor names are translated while loading; VERSION_COUNT serves for the
    // rows that need no particular version.
    SDVersion version;
    int64_t width, height;
};

std::vector<VisionFileRow> vision_file_rows() {
    return {
        {tower("qwen2.5vl", 8, true, true, true), VERSION_COUNT, 196, 140},
        {tower("qwen3vl", 24, false, false, false), VERSION_MAGE_FLOW, 96, 64},
        {tower("qwen3vl", 24, false, false, true), VERSION_KREA2, 96, 64},
    };
}

TEST(LLMVisionFiles, SeparateVisionFileGivesTheSameTokens) {
    for (const VisionFileRow& r : vision_file_rows()) {
        SCOPED_TRACE(qd_test::vision_spec_tag(r.spec));
        const LLM::LLMArch arch = qd_test::vision_llm_arch(r.spec);
        qd_test::VisionLoaded one({{qd_test::vision_llm_file(r.spec), "text_encoders.llm."}}, arch, cpu(), r.version);
        // The text file gets the prefix of the whole encoder and the vision file the longer one
        // ending in visual, so that both sets of names join into the tree the single file gives.
        qd_test::VisionLoaded two({{qd_test::vision_text_only_file(r.spec), "text_encoders.llm."},
                                   {qd_test::vision_gguf_file(r.spec), "text_encoders.llm.visual."}},
                                  arch, cpu(), r.version);
        ASSERT_TRUE(one.ok);
        ASSERT_TRUE(two.ok);
        EXPECT_EQ(two.runner->config.vision_split_qkv, r.spec.arch == "qwen2.5vl");
        // True for each row, also those whose single file has one 3-D kernel, because the separate
        // file stores the patch kernel as one piece per frame. The exact comparison below
        // therefore covers both forms of the kernel.
        EXPECT_TRUE(two.runner->config.vision.split_patch_embed);
        EXPECT_EQ(two.runner->config.vision.num_layers, r.spec.layers);
        EXPECT_EQ(two.runner->config.vision.deepstack_layers, one.runner->config.vision.deepstack_layers);
        const sd::Tensor<float> img = qd_test::vision_picture(r.width, r.height);
        std::vector<sd::Tensor<float>> a = one.runner->encode_image_outputs(2, img);
        std::vector<sd::Tensor<float>> b = two.runner->encode_image_outputs(2, img);
        // One main output plus one for each deepstack layer of the spec.
        ASSERT_EQ(a.size(), qd_test::llm_vision_deepstack(r.spec).size() + 1);
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); k++) {
            SCOPED_TRACE("output " + std::to_string(k));
            ASSERT_FALSE(a[k].empty());
            ASSERT_EQ(a[k].shape(), b[k].shape());
            // Both models hold the same weights and run the same computation, so even a rounding
            // difference would point to a tensor converted or assigned differently.
            EXPECT_EQ(max_diff(a[k], b[k].values()), 0.0);
            // Two outputs of zeros would also compare equal; this makes sure the tower produced
            // something.
            EXPECT_GT(qd_test::max_abs(a[k].values()), 0.0);
        }
    }
}

TEST(LLMVisionFiles, QwenThreeShortNamesNeedAQwenThreeVersion) {
    // Under a version whose encoder is not Qwen 3-VL the short names stay
    // as they are, so the tower finds none of its weights.
    const LLMVisionTestSpec spec = tower("qwen3vl", 24, false, false, false);
    LogCapture logs;
    qd_test::VisionLoaded l({{qd_test::vision_text_only_file(spec), "text_encoders.llm."},
                             {qd_test::vision_gguf_file(spec), "text_encoders.llm.visual."}},
                            LLM::QWEN3_VL, cpu(), VERSION_QWEN_IMAGE);
    // Accepts either outcome, a failed load or a runner with vision off; what must not happen is a
    // working tower under this version.
    EXPECT_FALSE(l.ok && l.runner->enable_vision);
    const auto& names = l.mm->loader.tensor_storage_map;
    // Looks at the name map itself: the translated names must be absent, so the failure comes from
    // the names and not from some other loading error.
    EXPECT_EQ(names.count("text_encoders.llm.visual.blocks.0.attn.qkv.weight"), 0u);
    EXPECT_EQ(names.count("text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight"), 0u);
}

TEST(LLMVisionFiles, VisionFileMissingATensorFailsNamingIt) {
    struct Row {
        LLMVisionTestSpec spec;
        SDVersion version;
        // The name as the vision file spells it, left out when the file is written; engine_name is
        // what the error must show instead.
        const char* dropped;
        const char* engine_name;
    };
    // The rows cover names whose translation is more than a change of prefix. Deepstack entries
    // are named after their block in the file but by position in the engine: block 11 becomes list
    // entry 1.
    const std::vector<Row> rows = {
        {tower("qwen2.5vl", 8, true, true, false), VERSION_COUNT, "v.blk.3.attn_k.weight",
         "text_encoders.llm.visual.blocks.3.attn.k_proj.weight"},
        {tower("qwen2.5vl", 8, true, true, false), VERSION_COUNT, "mm.2.bias",
         "text_encoders.llm.visual.merger.mlp.2.bias"},
        {tower("qwen3vl", 24, false, false, false), VERSION_MAGE_FLOW, "v.deepstack.11.fc2.weight",
         "text_encoders.llm.visual.deepstack_merger_list.1.linear_fc2.weight"},
        {tower("qwen3vl", 24, false, false, false), VERSION_MAGE_FLOW, "v.blk.20.ffn_up.bias",
         "text_encoders.llm.visual.blocks.20.mlp.linear_fc1.bias"},
        // Without its second frame the kernel reads as the one 3-D kernel,
        // which the file does not hold either.
        {tower("qwen3vl", 24, false, false, false), VERSION_MAGE_FLOW, "v.patch_embd.weight.1",
         "text_encoders.llm.visual.patch_embed.proj.weight"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dropped);
        // Declared before the model because loading happens in the constructor of VisionLoaded; a
        // later capture would miss the error.
        LogCapture logs;
        qd_test::VisionLoaded l({{qd_test::vision_text_only_file(r.spec), "text_encoders.llm."},
                                 {qd_test::vision_gguf_file(r.spec, r.dropped), "text_encoders.llm.visual."}},
                                qd_test::vision_llm_arch(r.spec), cpu(), r.version);
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.engine_name));
    }
}

// A file cut short, as after an interrupted download, must be refused on loading rather than read
// past its end.
TEST(LLMVisionFiles, TruncatedVisionFileFailsToOpen) {
    for (const VisionFileRow& r : vision_file_rows()) {
        SCOPED_TRACE(qd_test::vision_spec_tag(r.spec));
        const std::string src = qd_test::vision_gguf_file(r.spec);
        std::ifstream in(src, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A source that could not be opened reads as zero bytes, and cutting that would test an
        // empty file instead of a truncated one.
        ASSERT_GT(bytes.size(), 1000u);
        // The process id keeps test processes running side by side from overwriting each other's
        // file in the shared cache folder.
        const std::string cut = qd_test::test_model_cache_dir() + "/llm-vision-truncated-" +
                                std::to_string(getpid()) + ".gguf";
        {
            // The inner block closes the stream, which flushes it, before the loader opens the
            // file; otherwise the length on disk could be shorter than the intended two thirds.
            std::ofstream out(cut, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 2 / 3));
        }
        LogCapture logs;
        qd_test::VisionLoaded l({{qd_test::vision_text_only_file(r.spec), "text_encoders.llm."},
                                 {cut, "text_encoders.llm.visual."}},
                                qd_test::vision_llm_arch(r.spec), cpu(), r.version);
        EXPECT_FALSE(l.ok);
        // The message shows that the file was understood and found too short, not rejected as an
        // unknown format.
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, "exceeds the file size"));
        std::remove(cut.c_str());
    }
}

}  // namespace
