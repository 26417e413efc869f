/*
 * Checks a small MiniMaxH3 network on the CPU at three levels: whole predictions against stored
 * references, the token layout and its helper tables against numbers worked out by hand, and the
 * refusal of weight sets or calls that do not fit. For the runner tests, synthetic tensors go into
 * a Memory harness that builds the runner through make_runner, and Inputs assembles one call that
 * a prepare function then extends. The layout and config tests call build_layout, step_times,
 * table_rows and detect_from_weights directly, without a runner. An Inputs object owns everything
 * its params point to, so it has to outlive the compute call, and sync has to follow a change to
 * its optional parts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "model/diffusion/minimax_h3/minimax_h3.h"
#include "test_model/minimax_h3.h"

namespace {

// Held without the trailing dot: the runner and the config detection take it in this form, while
// the test tensor sets are named with kPrefix + ".".
const std::string kPrefix = "model.diffusion_model";

using Runner = MiniMaxH3::MiniMaxH3Runner;
using Memory = qd_test::MemoryRunner<Runner>;
using MiniMaxH3::LayoutRequest;
using MiniMaxH3::PackedSequenceLayout;
using MiniMaxH3::TokenModulationSpan;

// Factory passed to Memory, which supplies the backend, the tensor directory and the weight
// manager; only the prefix is fixed here. The BF16 test wraps it to change the directory first.
std::unique_ptr<Runner> make_runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                    std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<Runner>(backend, dir, kPrefix, weights);
}

// The default set plus a timestep table of five rows, which the runner's config reports as
// adaln_curve 5; without a table that field is 0.
qd_test::MiniMaxH3TestSpec table_spec() {
    qd_test::MiniMaxH3TestSpec s;
    s.table_rows = 5;
    return s;
}

// The inputs of one call, as tools/ref/ref_minimax_h3.py builds them.
struct Inputs {
    // Params and extra hold plain pointers to these members. A copy of Inputs would still point
    // into the object it was copied from, which is why the prepare functions take it by reference.
    sd::Tensor<float> x, t, context;
    sd::Tensor<int> types, at_end;
    std::vector<sd::Tensor<float>> videos, audios;
    std::vector<MiniMaxH3ReferenceBlock> blocks;
    MiniMaxH3DiffusionExtra extra;
    DiffusionParams params;

    // The packed latent: the video [W, H, T, 24] then the audio [A, 2, 32],
    // padded to whole [W, H, T] slabs.
    Inputs(int64_t W, int64_t H, int64_t T, int64_t A, int64_t L, int64_t width, float timestep) {
        const sd::Tensor<float> video = qd_test::fixture_input("mm.x", {W, H, T, 24});
        const sd::Tensor<float> audio = qd_test::fixture_input("mm.audio", {A, 2, 32});
        // One audio frame is 2 x 32 = 64 values, and m is the number of extra channels that hold
        // them all, rounded up. For 6 x 4 x 3 with 5 audio frames, slab is 72, the audio has 320
        // values and m is 5, so 360 values are reserved, the last 40 are zero, and x gets 29
        // channels.
        const int64_t slab = W * H * T, m = (A * 64 + slab - 1) / slab;
        std::vector<float> packed(video.data(), video.data() + video.numel());
        packed.insert(packed.end(), audio.data(), audio.data() + audio.numel());
        packed.resize((size_t)(slab * (24 + m)), 0.f);
        x                  = sd::Tensor<float>({W, H, T, 24 + m}, packed);
        t                  = sd::Tensor<float>({1}, {timestep});
        context            = qd_test::fixture_input("mm.context", {width, L});
        // The padding hides the true audio length, since several lengths can round up to the same
        // m; the frame count therefore travels beside the latent.
        extra.audio_frames = (int)A;
        params.x           = &x;
        params.timesteps   = &t;
        params.context     = &context;
        sync();
    }
    // Turns empty optional inputs into null pointers, so that a request without them differs from
    // one carrying an empty list. The assignment to params.extra comes last because it has to pick
    // up the pointers set just above; a later edit of extra reaches params only through another
    // sync.
    void sync() {
        params.ref_latents = videos.empty() ? nullptr : &videos;
        extra.condition_audios = audios.empty() ? nullptr : &audios;
        extra.reference_blocks = blocks.empty() ? nullptr : &blocks;
        extra.token_types      = types.empty() ? nullptr : &types;
        extra.keyframe_at_end  = at_end.empty() ? nullptr : &at_end;
        params.extra           = extra;
    }
    // Needed for the reference cases, whose values depend on both shifts; the refusal cases leave
    // them at their defaults.
    void shifts(float video, float audio) {
        extra.video_shift = video;
        extra.audio_shift = audio;
        sync();
    }
    void add_video(int64_t W, int64_t H, int64_t T) {
        // The stream name uses the count before the push, so the first video is "mm.cv0" and the
        // second "mm.cv1". Reordering the add calls of a prepare function changes the inputs and
        // breaks the match with its fixture.
        videos.push_back(qd_test::fixture_input("mm.cv" + std::to_string(videos.size()), {W, H, T, 24}));
        sync();
    }
    void add_audio(int64_t frames) {
        audios.push_back(qd_test::fixture_input("mm.ca" + std::to_string(audios.size()), {frames, 2, 32}));
        sync();
    }
};

// One type per text token, so it only fits a call with L = 5. The types form three runs: two
// tokens of 1, two of 0, one of 1.
void text_only(Inputs& in) {
    in.types = sd::Tensor<int>({5}, {1, 1, 0, 0, 1});
    in.shifts(5.f, 3.f);
}
void keyframes(Inputs& in) {
    in.add_video(4, 4, 1);
    in.add_video(4, 4, 1);
    // One flag per condition video, in the order they were added: the first keyframe stays at the
    // start and the second goes to the end of the target.
    in.at_end = sd::Tensor<int>({2}, {0, 1});
    in.shifts(12.f, 3.f);
}
void references(Inputs& in) {
    in.add_video(6, 4, 1);
    in.add_video(4, 4, 2);
    in.add_audio(3);
    in.add_audio(2);
    // Each block is a kind, a video index and an audio index, with -1 for none: video 0 alone,
    // then video 1 together with audio 0, then audio 1 alone. The indices count in the order of
    // the add calls above.
    in.blocks = {{0, 0, -1}, {3, 1, 0}, {2, -1, 1}};
    in.shifts(12.f, 3.f);
}

// Each request form against the diffusers transformer on the same weights,
// the layout from the modular pipeline's builders: within 1e-3 of the
// largest reference magnitude in F32 and 1e-2 with flash attention. The
// table cases check the timestep-table path (a transcription: the diffusers
// class has no such path); "references" passes a context already at the
// stream width, which skips the text projection and refiner.
TEST(MiniMaxH3Runner, MatchesReference) {
    struct Case {
        const char* fixture;
        bool table;
        int64_t W, H, T, A, L, width;
        float timestep;
        void (*prepare)(Inputs&);
    };
    // The text_only pair differs in the network alone, so the two rows compare the embedder and
    // table paths on equal inputs. The references pair also differs in context width, 32 against
    // 24, and in timestep, so "references_table" does go through the text projection and refiner.
    const Case cases[] = {
        {"text_only", false, 6, 4, 3, 5, 5, 24, 700.f, text_only},
        {"text_only_table", true, 6, 4, 3, 5, 5, 24, 700.f, text_only},
        {"keyframes", false, 4, 4, 2, 3, 3, 24, 250.f, keyframes},
        {"references", false, 4, 4, 2, 4, 4, 32, 900.f, references},
        {"references_table", true, 4, 4, 2, 4, 4, 24, 1000.f, references},
    };
    // Both networks are built once and serve all cases, so a result that depended on state left by
    // an earlier call would show up as a mismatch in a later row.
    Memory embedder(qd_test::minimax_h3_test_tensors({}, kPrefix + "."), kPrefix, make_runner);
    Memory table(qd_test::minimax_h3_test_tensors(table_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(embedder.runner->ok() && table.runner->ok());
    EXPECT_EQ(table.runner->config.adaln_curve, 5);
    EXPECT_EQ(embedder.runner->config.adaln_curve, 0);
    for (const Case& c : cases) {
        Runner* runner = (c.table ? table : embedder).runner.get();
        const auto ref = qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/minimax_h3/" + c.fixture +
                                                            ".txt");
        for (bool flash : {false, true}) {
            runner->set_flash_attention_enabled(flash);
            // Built anew for each attention mode, since prepare appends to the video and audio
            // lists and a second run on the same object would double them.
            Inputs in(c.W, c.H, c.T, c.A, c.L, c.width, c.timestep);
            c.prepare(in);
            const sd::Tensor<float> out = runner->compute(2, in.params);
            // An assertion, not an expectation: a refused call returns an empty tensor, and the
            // value comparison below only makes sense for equal shapes.
            ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, ref.values), (flash ? 1e-2 : 1e-3) * ref.peak)
                << c.fixture << " flash " << flash;
        }
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel, the text refiner's and
// the transformer blocks' attention alike: within BF16 rounding of the peak
// (measured: 1.3e-4 of the peak; bound 1e-2). The two must differ: the BF16
// form is taken.
TEST(MiniMaxH3Runner, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot both runs would use the same kernel, and the requirement that they
    // differ could not be met.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    qd_test::MiniMaxH3TestSpec spec;
    spec.f16       = true;
    auto make_bf16 = [](ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> weights) {
        // The directory is changed before the runner is constructed, because the runner takes its
        // parameter types from it.
        return make_runner(backend, qd_test::half_as(dir, GGML_TYPE_BF16), weights);
    };
    Memory m(qd_test::minimax_h3_test_tensors(spec, kPrefix + "."), kPrefix, make_bf16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in(6, 4, 3, 5, 5, 24, 700.f);
    text_only(in);
    // Both runs share the same weights and inputs, which leaves the attention kernel as the only
    // difference between c.on and c.off.
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "MiniMax H3, BF16 matrices");
}

// Regroups the flat position array, which stores three floats per token: time first, then two
// spatial coordinates. Token 4, for example, is read from entries 12 to 14.
std::vector<std::vector<float>> positions_of(const PackedSequenceLayout& ly) {
    std::vector<std::vector<float>> out;
    for (int64_t k = 0; k < ly.tokens(); k++) {
        out.push_back({ly.positions[(size_t)(3 * k)], ly.positions[(size_t)(3 * k + 1)],
                       ly.positions[(size_t)(3 * k + 2)]});
    }
    return out;
}

// Compares start, end and row in order. The size check comes first because the loop indexes b by
// the length of a.
bool same_spans(const std::vector<TokenModulationSpan>& a, const std::vector<TokenModulationSpan>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].row != b[i].row) return false;
    }
    return true;
}

// Three text tokens, one 4x4 keyframe, a 4x4x2 target with three audio
// frames: every position and span exactly as worked out by hand.
TEST(MiniMaxH3Layout, WorkedLayout) {
    MiniMaxH3::Config config;
    LayoutRequest rq;
    // Token count: 3 for text, 4 for the keyframe (2 x 2 patches of side 2), 3 x 2 = 6 for the
    // target audio's two channels, and 2 x 4 = 8 for the target video, 21 in all.
    rq.text_tokens      = 3;
    rq.condition_videos = {{4, 4, 1}};
    rq.target           = {4, 4, 2};
    rq.audio_frames     = 3;
    const auto times    = MiniMaxH3::step_times(700.f, 5.f, 3.f);
    PackedSequenceLayout ly;
    std::string error;
    ASSERT_TRUE(MiniMaxH3::build_layout(rq, times, config, &ly, &error)) << error;
    // The first latent frame stands for one pixel frame and a pixel frame lasts 5/3 time units, so
    // the second latent frame starts 5/3 after the first. The positions are compared exactly, so
    // the constant has to be this float.
    const float f1 = 3.f + 1.6666666f;
    const std::vector<std::vector<float>> expected = {
        {0, 0, 0},   {1, 0, 0},   {2, 0, 0},                                           // text
        {3, 0, 0},   {3, 0, 16},  {3, 16, 0},  {3, 16, 16},                            // keyframe
        {3, 0, 0},   {4, 0, 0},   {5, 0, 0},   {3, 0, 16},  {4, 0, 16}, {5, 0, 16},    // target audio
        {3, 0, 0},   {3, 0, 16},  {3, 16, 0},  {3, 16, 16},                            // target frame 0
        {f1, 0, 0},  {f1, 0, 16}, {f1, 16, 0}, {f1, 16, 16},                           // target frame 1
    };
    EXPECT_EQ(positions_of(ly), expected);
    // A row is three times the index of the token's time plus its type: 0 for video, 1 for text, 2
    // for audio. Text and target video share time index 0 here, which gives rows 1 and 0.
    const std::vector<TokenModulationSpan> spans = {
        {0, 3, 1}, {3, 7, 3 * times.i_vr}, {7, 13, 3 * times.i_a + 2}, {13, 21, 0}};
    EXPECT_TRUE(same_spans(ly.modulation_spans, spans));
    EXPECT_EQ(ly.audio_target_span.start, 7);
    // Unlike the modulation spans, the target spans carry the bare time index, without the factor
    // of three and the type.
    EXPECT_EQ(ly.audio_target_span.row, times.i_a);
    EXPECT_EQ(ly.video_target_span.start, 13);
    EXPECT_EQ(ly.video_target_span.end, 21);
    ASSERT_EQ(ly.segments.size(), 4u);
    EXPECT_EQ(ly.segments[1].kind, MiniMaxH3::kSegmentConditionVideo);
    EXPECT_EQ(ly.segments[1].source_index, 0);
}

// Cursors and spans of the layout's edges, one row per rule.
TEST(MiniMaxH3Layout, Cursors) {
    MiniMaxH3::Config config;
    const auto times = MiniMaxH3::step_times(500.f, 12.f, 3.f);
    struct Case {
        const char* what;
        LayoutRequest rq;
        int64_t token;     // a token whose time is checked
        float time;        // its expected time
        std::vector<TokenModulationSpan> text_spans;  // the first spans (the text's)
    };
    // A 4 x 4 target with two audio frames: the target audio comes first with 4 tokens, then 4
    // tokens per latent frame. Cases without references can thus check token L as the first audio
    // token.
    auto base = [](int64_t L, int64_t T) {
        LayoutRequest r;
        r.text_tokens  = L;
        r.target       = {4, 4, T};
        r.audio_frames = 2;
        return r;
    };
    std::vector<Case> cases;
    {
        Case c{"no references: targets start at L", base(4, 1), 4, 4.f, {{0, 4, 1}}};
        cases.push_back(c);
    }
    {
        Case c{"type runs 1 1 2 1", base(4, 1), 4, 4.f, {{0, 2, 1}, {2, 3, 2}, {3, 4, 1}}};
        c.rq.token_types = {1, 1, 2, 1};
        cases.push_back(c);
    }
    {
        // Two latent frames cover 1 + 4 = 5 pixel frames, so the keyframe takes the time of the
        // last one, four steps of 5/3 after the cursor: 3 + 6.667 = 9.667. Token 3 is the
        // keyframe's first token.
        Case c{"keyframe at the end of 2 latent frames", base(3, 2), 3, 3.f + 5.f * 1.6666666f - 1.6666666f,
               {{0, 3, 1}}};
        c.rq.condition_videos = {{4, 4, 1}};
        c.rq.keyframe_at_end  = {1};
        cases.push_back(c);
    }
    {
        // an image of 3 frames (12 tokens), then the target audio at c0 + 1
        Case c{"a reference image advances one unit", base(2, 1), 2 + 12, 3.f, {{0, 2, 1}}};
        c.rq.condition_videos = {{4, 4, 3}};
        c.rq.reference_blocks = {{0, 0, -1}};
        cases.push_back(c);
    }
    {
        // 6 latent frames of 4 tokens, then the target audio after 18 pixel frames
        Case c{"a reference video advances by its pixel frames", base(2, 1), 2 + 24, 2.f + 30.f, {{0, 2, 1}}};
        c.rq.condition_videos = {{4, 4, 6}};
        c.rq.reference_blocks = {{1, 0, -1}};
        cases.push_back(c);
    }
    {
        // audio of 5 frames (10 tokens) then its first video frame, both at c0
        Case c{"video with audio starts both at the block's start", base(2, 1), 2 + 10, 2.f, {{0, 2, 1}}};
        c.rq.condition_videos       = {{4, 4, 1}};
        c.rq.condition_audio_frames = {5};
        c.rq.reference_blocks       = {{3, 0, 0}};
        cases.push_back(c);
    }
    {
        // the same video named twice: its tokens twice, 4 + 4, then the target audio at c0 + 2
        Case c{"a video named twice is placed twice", base(2, 1), 2 + 8, 4.f, {{0, 2, 1}}};
        c.rq.condition_videos = {{4, 4, 1}};
        c.rq.reference_blocks = {{0, 0, -1}, {0, 0, -1}};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        PackedSequenceLayout ly;
        std::string error;
        ASSERT_TRUE(MiniMaxH3::build_layout(c.rq, times, config, &ly, &error)) << c.what << ": " << error;
        ASSERT_LT(c.token, ly.tokens()) << c.what;
        EXPECT_NEAR(ly.positions[(size_t)(3 * c.token)], c.time, 1e-5) << c.what;
        std::vector<TokenModulationSpan> head(ly.modulation_spans.begin(),
                                              ly.modulation_spans.begin() + (long)c.text_spans.size());
        // Only the leading spans are compared by value; those of references and targets are held
        // to the coverage check below.
        EXPECT_TRUE(same_spans(head, c.text_spans)) << c.what;
        // Spans and segments cover [0, N) in order, without gaps.
        int64_t at = 0;
        for (const auto& s : ly.modulation_spans) {
            EXPECT_EQ(s.start, at) << c.what;
            at = s.end;
        }
        EXPECT_EQ(at, ly.tokens()) << c.what;
        at = 0;
        for (const auto& s : ly.segments) {
            EXPECT_EQ(s.start, at) << c.what;
            at = s.end;
        }
        EXPECT_EQ(at, ly.tokens()) << c.what;
    }
}

// The axes, spans, times and table rows of the host side, against values
// worked out by hand.
TEST(MiniMaxH3Layout, HostValues) {
    // The expected values follow 16 + (i - n/2) * 64 / s, where n is half the side and s the
    // second argument. For side 8, n is 4 and the step is 64 / 5.657 = 11.314, so entry 0 is 16 -
    // 22.627 = -6.627.
    const std::vector<float> x8 = MiniMaxH3::spatial_axis(8, std::sqrt(32.f));
    const std::vector<float> expect8 = {-6.627417f, 4.686292f, 16.f, 27.31371f};
    ASSERT_EQ(x8.size(), expect8.size());
    for (size_t i = 0; i < x8.size(); i++) EXPECT_NEAR(x8[i], expect8[i], 1e-4);
    EXPECT_EQ(MiniMaxH3::spatial_axis(4, 4.f), (std::vector<float>{0.f, 16.f}));
    // A side of 1 holds no whole patch, so the axis has no entries.
    EXPECT_TRUE(MiniMaxH3::spatial_axis(1, 1.f).empty());
    // Pixel frames per latent frame: the single frame comes back at index 5, so the pattern
    // repeats every five latent frames.
    const int spans[] = {1, 4, 4, 4, 4, 1, 4};
    for (int k = 0; k < 7; k++) EXPECT_EQ(MiniMaxH3::video_span(k), spans[k]) << k;

    struct TimeCase {
        float timestep, e, f;
        float t_video;
        int distinct;
    };
    const TimeCase time_cases[] = {
        {1000.f, 12.f, 3.f, 0.f, 3},    // s = 1: t_video 0, t_audio 0 = t_video, refs 0.999 and 1
        {0.f, 12.f, 3.f, 1.f - 1e-6f, 3},  // s clamps to 1e-6
        {500.f, 3.f, 3.f, 0.5f, 3},     // equal shifts: audio time equals video time
    };
    for (const TimeCase& c : time_cases) {
        const auto st = MiniMaxH3::step_times(c.timestep, c.e, c.f);
        EXPECT_FLOAT_EQ(st.t_video, c.t_video) << c.timestep;
        EXPECT_EQ((int)st.values.size(), c.distinct) << c.timestep;
        EXPECT_EQ(st.values[(size_t)st.i_v], st.t_video);
        EXPECT_EQ(st.values[(size_t)st.i_ar], 1.f);
    }
    // Equal times share one entry of the value list: with equal shifts the audio index falls on
    // entry 0, the video's.
    EXPECT_EQ(MiniMaxH3::step_times(500.f, 3.f, 3.f).i_a, 0);
    EXPECT_NEAR(MiniMaxH3::step_times(500.f, 3.f, 3.f).audio_rate, 1.f, 1e-6);

    std::vector<int32_t> lo, hi;
    std::vector<float> w;
    // Five rows span times 0 to 1, so a time is scaled by 4: 0.3 becomes 1.2, between rows 1 and 2
    // with weight 0.2. Time 1 gives lo 3, hi 4 and weight 1 instead of a row past the end, and 1.5
    // is clamped to the same rows.
    MiniMaxH3::table_rows({0.f, 0.5f, 1.f, 1.5f, 0.3f}, 5, &lo, &hi, &w);
    EXPECT_EQ(lo, (std::vector<int32_t>{0, 2, 3, 3, 1}));
    EXPECT_EQ(hi, (std::vector<int32_t>{1, 3, 4, 4, 2}));
    EXPECT_NEAR(w[2], 1.f, 1e-6);
    EXPECT_NEAR(w[4], 0.2f, 1e-6);
}

// Files the network cannot be built from fail the load with a message.
TEST(MiniMaxH3Config, DetectsAndRefuses) {
    struct Case {
        const char* what;
        qd_test::MiniMaxH3TestSpec spec;
        int64_t layers;         // expected when accepted
        const char* refusal;    // part of the message when refused
    };
    std::vector<Case> cases;
    cases.push_back({"two blocks", {}, 2, nullptr});
    {
        Case c{"blocks 0, 1, 5", {}, 0, "block 2 is missing"};
        // Block numbers have to run from 0 without gaps, and the message names the first one
        // absent: 2 here, although 3 and 4 are absent too.
        c.spec.blocks = {0, 1, 5};
        cases.push_back(c);
    }
    {
        Case c{"blocks 0, 2", {}, 0, "block 1 is missing"};
        c.spec.blocks = {0, 2};
        cases.push_back(c);
    }
    {
        Case c{"one-row timestep table", {}, 0, "timestep table has 1 row"};
        // Interpolation needs a lower and an upper row, which a single row cannot give.
        c.spec.table_rows = 1;
        cases.push_back(c);
    }
    {
        Case c{"rotary wider than a head", {}, 0, "rotary frequencies"};
        c.spec.rope_freqs = 3;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        // Detection works from the tensor directory alone, so no backend or runner is needed to
        // test a refusal.
        const auto dir = qd_test::directory_of(qd_test::minimax_h3_test_tensors(c.spec, kPrefix + "."));
        const auto config = MiniMaxH3::Config::detect_from_weights(dir, kPrefix);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(config.error.empty()) << c.what << ": " << config.error;
            EXPECT_EQ(config.layers, c.layers) << c.what;
            EXPECT_EQ(config.hidden, 32) << c.what;
            EXPECT_EQ(config.heads, 2) << c.what;
            EXPECT_EQ(config.head_dim, 16) << c.what;
            EXPECT_EQ(config.refiner_layers, 1) << c.what;
        } else {
            EXPECT_NE(config.error.find(c.refusal), std::string::npos) << c.what << ": " << config.error;
        }
    }
}

// Calls the network cannot run fail with a message and an empty result;
// nothing reaches graph building.
TEST(MiniMaxH3Runner, RefusesBadCalls) {
    // Checked to be usable first, so that an empty result below comes from the call and not from a
    // failed load.
    Memory net(qd_test::minimax_h3_test_tensors({}, kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(net.runner->ok());
    struct Case {
        const char* what;
        int64_t W, H, T, width;
        void (*prepare)(Inputs&);
        const char* message;
    };
    const Case cases[] = {
        {"no audio", 4, 4, 1, 24, [](Inputs& in) { in.extra.audio_frames = 0; in.sync(); }, "carries no audio"},
        {"short token types", 4, 4, 1, 24, [](Inputs& in) { in.types = sd::Tensor<int>({2}, {1, 1}); in.sync(); },
         "token types"},
        {"short keyframe flags", 4, 4, 1, 24,
         [](Inputs& in) {
             in.add_video(4, 4, 1);
             in.add_video(4, 4, 1);
             // One flag for two condition videos; the counts have to agree.
             in.at_end = sd::Tensor<int>({1}, {1});
             in.sync();
         },
         "keyframe flags"},
        {"empty timesteps", 4, 4, 1, 24, [](Inputs& in) { in.t = sd::Tensor<float>(); in.sync(); }, "a time"},
        {"context of the wrong width", 4, 4, 1, 20, [](Inputs&) {}, "20 wide"},
        {"latent smaller than a patch", 1, 4, 1, 24, [](Inputs&) {}, "whole number of"},
        {"odd latent", 5, 4, 1, 24, [](Inputs&) {}, "whole number of"},
        {"reference naming a missing audio", 4, 4, 1, 24,
         [](Inputs& in) {
             in.add_video(4, 4, 1);
             // Asks for video 0 together with audio 2 while the request has no condition audio at
             // all, so the index is out of range.
             in.blocks = {{3, 0, 2}};
             in.sync();
         },
         "names audio 2"},
        {"audio reference without audio", 4, 4, 1, 24,
         [](Inputs& in) {
             in.blocks = {{2, -1, -1}};
             in.sync();
         },
         "names no audio"},
        {"condition video of other channels", 4, 4, 1, 24,
         [](Inputs& in) {
             // Pushed directly because add_video makes latents of 24 channels, and this case needs
             // 16.
             in.videos.push_back(qd_test::fixture_input("mm.cv", {4, 4, 1, 16}));
             in.sync();
         },
         "condition video latent"},
    };
    for (const Case& c : cases) {
        // A fresh log per case, opened before the call, so a message from an earlier row cannot
        // satisfy the check of this one.
        qd_test::ErrorLog log;
        Inputs in(c.W, c.H, c.T, 2, 3, c.width, 500.f);
        c.prepare(in);
        const sd::Tensor<float> out = net.runner->compute(2, in.params);
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

}  // namespace
