/*
 * Runs the LTX audio-video transformer runner on tiny weight sets and checks its predictions, its
 * size detection, its refusals and its helper tables. A spec becomes a tensor list, which either
 * goes into a MemoryRunner that holds weights for real computing, or into a plain directory where
 * names and shapes are enough. Inputs packs the video and audio latents into one tensor, compute
 * returns the prediction in that same packed layout, and the comparisons are made on it. Failures
 * are expected as an empty result plus a logged or returned message, so those tests look for both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "model/diffusion/ltxav/ltxav.h"
#include "model/diffusion/ltxav/ltxav_latents.h"
#include "test_model/ltxav.h"

namespace {

// Has no trailing dot: the runner and detect_from_weights take it like this, while the tensor
// writers need kPrefix + "." to form full names.
const std::string kPrefix = "model.diffusion_model";

using Runner = LTXV::LTXAVRunner;
using Memory = qd_test::MemoryRunner<Runner>;

// The factory handed to MemoryRunner, which calls it with its own backend, directory and weights.
// The BF16 test wraps it in a lambda with the same parameters, so a change of signature has to be
// made in both places.
std::unique_ptr<Runner> make_runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                    std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<Runner>(backend, dir, kPrefix, weights);
}

// The defaults give what the first row of DetectsFromWeights expects: 2 blocks, video 16 wide and
// audio 8 wide with 2 heads each, gated self attention and no text connector.
qd_test::LTXAVTestSpec plain_spec() { return {}; }

qd_test::LTXAVTestSpec prompt_spec() {
    qd_test::LTXAVTestSpec s;
    s.prompt_modulation = true;
    return s;
}

// With 8 registers instead of the 128 that detection reports for a set without connectors, the
// test can tell a count read from the weights from a default.
qd_test::LTXAVTestSpec connector_spec() {
    qd_test::LTXAVTestSpec s;
    s.connector_layers = 1;
    s.registers        = 8;
    return s;
}

qd_test::ReferencePrediction read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/" + name + ".txt");
}

sd::Tensor<float> as_tensor(const qd_test::ReferencePrediction& r) { return sd::Tensor<float>(r.shape, r.values); }

// One call: the packed latent of the fixture streams, the text context of
// both streams side by side (16 + 8 wide) and the times as sigmas.
struct Inputs {
    // params points at x, t and context of this same object, and extra may point at audio_t,
    // positions or audio. A copied or moved Inputs would keep pointing into the old one, so each
    // call builds its own in place. Assigning a new tensor to x, t or context needs no further
    // step, because the address stays the same.
    sd::Tensor<float> video, audio, x, t, audio_t, context, positions;
    LTXAVDiffusionExtra extra;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t T, int64_t frames, int64_t text, float sigma, float fps = 24.f) {
        video   = qd_test::fixture_input("ltx.x", {W, H, T, 128});
        t       = sd::Tensor<float>({1}, {sigma});
        // 24 is the 16 video features followed by the 8 audio features of a token, the width at
        // which the runner splits the context between the two streams.
        context = qd_test::fixture_input("ltx.context", {24, text, 1});
        // With 0 frames the audio tensor stays empty and audio_length keeps its default, which
        // makes this a video-only call: packing then adds no planes behind the 128 video channels.
        if (frames > 0) {
            audio              = qd_test::fixture_input("ltx.audio", {16, frames, 8, 1});
            extra.audio_length = (int)frames;
        }
        x                = LTXV::pack_ltxav_audio_and_video_latents(video, audio);
        extra.frame_rate = fps;
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        sync();
    }
    // params holds its own copy of extra, so a change to extra after construction reaches compute
    // only through another sync(). The other fields of params are pointers and need none.
    void sync() { params.extra = extra; }
};

// Each set against diffusers' LTX2VideoTransformer3DModel on the same weights
// and inputs, within 1e-3 of the largest reference magnitude in F32 and 1e-2
// with flash attention: both streams, a video-only call (the reference with
// the audio<->video exchange switched off), one silent frame given in an
// image request's [W, H, 128, 1] form, one time per video token with
// the first latent frame clean, the prompt-modulated blocks, and text
// connectors (the reference runs diffusers' connector on the context padded
// with registers to 1024 tokens, then the transformer).
TEST(LTXAVRunner, MatchesReference) {
    enum Set { PLAIN, PROMPT, CONNECTOR };
    struct Case {
        const char* fixture;
        Set set;
        int64_t W, H, T, frames, text;
        float sigma, fps;
        bool per_token;
        // Given as an image request gives it: one frame as [W, H, 128, 1].
        bool image = false;
    };
    const Case cases[] = {
        {"plain_av", PLAIN, 3, 2, 3, 5, 7, 0.7f, 24.f, false},
        {"plain_video_only", PLAIN, 2, 3, 2, 0, 6, 0.45f, 24.f, false},
        {"plain_image", PLAIN, 2, 3, 1, 0, 6, 0.55f, 24.f, false, true},
        {"plain_per_token", PLAIN, 3, 2, 2, 4, 5, 0.6f, 25.f, true},
        {"prompt_av", PROMPT, 2, 2, 2, 4, 9, 0.35f, 30.f, false},
        {"connector_av", CONNECTOR, 2, 2, 2, 3, 5, 0.5f, 24.f, false},
    };
    // The three runners are built once and shared by the cases, since the weights depend on the
    // spec and not on the latent sizes. ok() is asserted for all of them first, so that a set that
    // was refused does not show up later as a wrong prediction.
    Memory plain(qd_test::ltxav_test_tensors(plain_spec(), kPrefix + "."), kPrefix, make_runner);
    Memory prompt(qd_test::ltxav_test_tensors(prompt_spec(), kPrefix + "."), kPrefix, make_runner);
    Memory connector(qd_test::ltxav_test_tensors(connector_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(plain.runner->ok() && prompt.runner->ok() && connector.runner->ok());
    for (const Case& c : cases) {
        Runner* runner = (c.set == PLAIN ? plain : c.set == PROMPT ? prompt : connector).runner.get();
        const auto video_ref = read_reference(std::string(c.fixture) + "_video");
        sd::Tensor<float> expected = as_tensor(video_ref);
        double peak                = video_ref.peak;
        if (c.frames > 0) {
            const auto audio_ref = read_reference(std::string(c.fixture) + "_audio");
            // The reference is stored as two streams, but compute returns one packed latent.
            // Packing the expected values the same way lets one comparison cover both streams and
            // the zero padding. The peak is then the larger of the two, so the weaker stream is
            // held to the bound of the stronger one.
            expected = LTXV::pack_ltxav_audio_and_video_latents(expected, as_tensor(audio_ref).reshape({16, c.frames, 8, 1}));
            peak     = std::max(peak, audio_ref.peak);
        }
        // The switch stays on the runner after a call, and the next case may use the same runner,
        // so it is set before each compute rather than only when flash attention is wanted.
        for (bool flash : {false, true}) {
            runner->set_flash_attention_enabled(flash);
            Inputs in(c.W, c.H, c.T, c.frames, c.text, c.sigma, c.fps);
            if (c.per_token) {
                // One time per video token, width running fastest, then height, then frames. For
                // the 3 x 2 x 2 case that is 12 values: the first W * H = 6 are frame 0 and get
                // time 0, the other 6 keep 0.6. The audio stream can't use such a list, so it gets
                // its own single time through extra, followed by sync().
                std::vector<float> tv((size_t)(c.W * c.H * c.T), c.sigma);
                std::fill(tv.begin(), tv.begin() + c.W * c.H, 0.f);
                in.t       = sd::Tensor<float>({(int64_t)tv.size()}, tv);
                in.audio_t = sd::Tensor<float>({1}, {c.sigma});
                in.extra.audio_timesteps = &in.audio_t;
                in.sync();
            }
            // Moves the frame axis away without touching the order of values: [2, 3, 1, 128] and
            // [2, 3, 128, 1] hold the same 768 numbers in the same places. The prediction must
            // come back in the form it was asked in, so expected is reshaped too; on the second
            // flash pass it already has that shape and the reshape changes nothing.
            if (c.image) {
                in.x     = in.x.reshape({c.W, c.H, 128, 1});
                expected = expected.reshape({c.W, c.H, 128, 1});
            }
            const sd::Tensor<float> out = runner->compute(2, in.params);
            // Must stop the test before the values are read: a failed compute returns an empty
            // tensor, and the difference below is meaningful only for equal sizes.
            ASSERT_EQ(out.shape(), expected.shape()) << c.fixture;
            // The bound is relative to the reference: with a peak of 2 the largest allowed
            // difference is 0.002 without flash attention and 0.02 with it.
            EXPECT_LE(qd_test::max_abs_diff(out, std::vector<float>(expected.data(), expected.data() + expected.numel())),
                      (flash ? 1e-2 : 1e-3) * peak)
                << c.fixture << " flash " << flash;
        }
    }
}

// The prediction with BF16 matrices and the attention on the BF16 dot
// against the same with the F32 attention kernel: both streams' self and
// text attention and the audio<->video exchange, and the text connector's
// self attention. Within BF16 rounding of the peak (measured: 2.2e-3 for
// both streams, 4.9e-3 with the connector; bound 1e-2). The two must
// differ: the BF16 form is taken.
TEST(LTXAVRunner, BF16AttentionStaysNearF32Attention) {
    // Without a BF16 dot both runs would take the same kernel, and the demand that the two
    // predictions differ could not be met.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Case {
        const char* what;
        qd_test::LTXAVTestSpec spec;
        int64_t W, H, T, frames, text;
        float sigma;
    };
    auto half = [](qd_test::LTXAVTestSpec s) {
        s.f16 = true;
        return s;
    };
    const Case cases[] = {
        {"both streams", half(plain_spec()), 3, 2, 3, 5, 7, 0.7f},
        {"text connector", half(connector_spec()), 2, 2, 2, 3, 5, 0.5f},
    };
    // The spec's f16 switch gives the set half-precision matrices, and half_as changes the
    // directory before the runner sees it, so the runner plans its graph for BF16 from the start.
    // Changing the types after construction would come too late for that.
    auto make_bf16 = [](ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                        std::shared_ptr<qd_test::ResidentWeights> weights) {
        return make_runner(backend, qd_test::half_as(dir, GGML_TYPE_BF16), weights);
    };
    for (const Case& c : cases) {
        Memory m(qd_test::ltxav_test_tensors(c.spec, kPrefix + "."), kPrefix, make_bf16);
        ASSERT_TRUE(m.runner->ok()) << c.what;
        Inputs in(c.W, c.H, c.T, c.frames, c.text, c.sigma);
        // The callback is run for both forms of the attention, so it has to be repeatable: the
        // same runner, the same Inputs and no state changed in between. What differs between
        // change.on and change.off is then the kernel alone.
        const auto change = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
        ASSERT_EQ(change.on.shape(), change.off.shape()) << c.what;
        qd_test::expect_bf16_attention_near(change, 1e-2, std::string("LTX-AV ") + c.what + ", BF16 matrices",
                                            std::string(c.what) + "_max_abs_diff_over_peak");
    }
}

using Names = std::vector<qd_test::TestModelTensor>;

// A bare directory entry for detection: a name below kPrefix and a shape in torch order, so {3840,
// 128} is a projection from 128 to 3840 features. It lets a case give just the tensors that a rule
// looks at.
qd_test::TestModelTensor only(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = kPrefix + "." + name;
    t.torch_shape = std::move(shape);
    return t;
}

Names set_of(const qd_test::LTXAVTestSpec& s) { return qd_test::ltxav_test_tensors(s, kPrefix + "."); }

// The sizes and switches read from the weights: the written sets, the head
// rule on bare input projections (gate bias, 32 heads, a common head width)
// and the block scan.
TEST(LTXAVConfig, DetectsFromWeights) {
    struct Case {
        const char* what;
        Names tensors;
        int64_t layers, hidden, heads, head_dim, audio_hidden, audio_heads, audio_head_dim, cross, audio_cross;
        bool prompt, gated;
        int64_t connector_layers, registers;
    };
    // The head count comes from the gate bias when there is one: 30 values over 3840 channels give
    // 30 heads of 128. Without it 32 heads are tried: 3840 / 32 = 120 and 4096 / 32 = 128. 2000 /
    // 32 is not whole, so a common head width decides, 25 heads of 80. Blocks are counted from the
    // highest index, so blocks 3 and 12 alone give 13 layers, and sizes with no tensor to read
    // them from keep their defaults, such as 3840 with 30 heads.
    const Case cases[] = {
        {"plain set", set_of(plain_spec()), 2, 16, 2, 8, 8, 2, 4, 16, 8, false, true, 0, 128},
        {"prompt set", set_of(prompt_spec()), 2, 16, 2, 8, 8, 2, 4, 16, 8, true, true, 0, 128},
        {"connector set", set_of(connector_spec()), 2, 16, 2, 8, 8, 2, 4, 16, 8, false, true, 1, 8},
        {"3840 wide without gate bias",
         {only("patchify_proj.weight", {3840, 128}), only("transformer_blocks.0.attn1.to_q.weight", {3840, 3840})},
         1, 3840, 32, 120, 2048, 32, 64, 4096, 2048, false, false, 0, 128},
        {"4096 wide without gate bias",
         {only("patchify_proj.weight", {4096, 128}), only("audio_patchify_proj.weight", {2048, 128})}, 0, 4096,
         32, 128, 2048, 32, 64, 4096, 2048, false, false, 0, 128},
        {"3840 wide with 30 gate values",
         {only("patchify_proj.weight", {3840, 128}), only("transformer_blocks.0.attn1.to_gate_logits.bias", {30}),
          only("transformer_blocks.0.attn1.to_gate_logits.weight", {30, 3840})},
         1, 3840, 30, 128, 2048, 32, 64, 4096, 2048, false, true, 0, 128},
        {"2000 wide: a common head width",
         {only("patchify_proj.weight", {2000, 128})}, 0, 2000, 25, 80, 2048, 32, 64, 4096, 2048, false, false, 0,
         128},
        {"highest block index counts",
         {only("transformer_blocks.12.ff.net.2.bias", {16}), only("transformer_blocks.3.ff.net.2.bias", {16})}, 13,
         3840, 30, 128, 2048, 32, 64, 4096, 2048, false, false, 0, 128},
    };
    for (const Case& c : cases) {
        const auto cfg = LTXV::LTXAVConfig::detect_from_weights(qd_test::directory_of(c.tensors), kPrefix);
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.num_attention_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.attention_head_dim, c.head_dim) << c.what;
        EXPECT_EQ(cfg.audio_hidden_size, c.audio_hidden) << c.what;
        EXPECT_EQ(cfg.audio_num_attention_heads, c.audio_heads) << c.what;
        EXPECT_EQ(cfg.audio_attention_head_dim, c.audio_head_dim) << c.what;
        EXPECT_EQ(cfg.cross_attention_dim, c.cross) << c.what;
        EXPECT_EQ(cfg.audio_cross_attention_dim, c.audio_cross) << c.what;
        EXPECT_EQ(cfg.prompt_modulation, c.prompt) << c.what;
        EXPECT_EQ(cfg.gated_self_attention, c.gated) << c.what;
        EXPECT_EQ(cfg.video_connector.present, c.connector_layers > 0) << c.what;
        EXPECT_EQ(cfg.audio_connector.present, c.connector_layers > 0) << c.what;
        // The connector's fields are compared only when a connector is expected; without one,
        // present being false is what counts. The widths 16 and 8 match the two halves of the 24
        // wide context.
        if (c.connector_layers > 0) {
            EXPECT_EQ(cfg.video_connector.num_layers, c.connector_layers) << c.what;
            EXPECT_EQ(cfg.video_connector.num_registers, c.registers) << c.what;
            EXPECT_EQ(cfg.video_connector.hidden_size, 16) << c.what;
            EXPECT_EQ(cfg.audio_connector.hidden_size, 8) << c.what;
            EXPECT_EQ(cfg.audio_connector.num_heads, 2) << c.what;
            EXPECT_TRUE(cfg.video_connector.gated) << c.what;
        }
        // Two layers serve here as the mark of a complete set: the three written sets have 2 and
        // must be accepted, the hand-made lists have 0, 1 or 13 and must report an error while
        // still giving the sizes above. A new incomplete case with exactly 2 layers would break
        // this rule.
        EXPECT_EQ(cfg.error.empty(), c.layers == 2) << c.what << ": " << cfg.error;
    }
}

// Weights no network can be made of are refused with a message when the
// runner is built (a file without blocks would otherwise give a network
// that returns its input projection as a prediction), and the runner's
// calls then fail instead of computing.
TEST(LTXAVConfig, RefusesUnrunnableFiles) {
    struct Case {
        const char* what;
        Names tensors;
        const char* message;
    };
    // Each spec departs from the plain set in one point, so the message can be tied to it. With 3
    // heads, for example, the 16 video channels have no whole head width.
    qd_test::LTXAVTestSpec no_blocks = plain_spec();
    no_blocks.layers                 = 0;
    qd_test::LTXAVTestSpec three     = plain_spec();
    three.heads                      = 3;
    qd_test::LTXAVTestSpec narrow    = plain_spec();
    narrow.audio_features            = 64;
    Names far                        = set_of(plain_spec());
    // Since the highest index sets the layer count, this one small tensor would ask for 100000
    // blocks. The index has to be refused before anything is built from it.
    far.push_back(only("transformer_blocks.99999.ff.net.2.bias", {16}));
    const Case cases[] = {
        {"no blocks", set_of(no_blocks), "no \"transformer_blocks.\" tensors"},
        {"3 gate values over 16 channels", set_of(three), "does not split into"},
        {"64 audio features", set_of(narrow), "audio tokens must carry 128 features"},
        {"block index beyond the limit", far, "out of range"},
        {"no input projections", {only("transformer_blocks.0.ff.net.2.bias", {16})}, "\"patchify_proj\""},
    };
    for (const Case& c : cases) {
        // Opened before the runner is built, because the message is written during construction.
        qd_test::ErrorLog log;
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            // No weights are passed: the refusal has to come from the names and shapes in the
            // directory. The inner block ends the runner's life before the backend it was built on
            // is freed.
            Runner runner(backend, qd_test::directory_of(c.tensors), kPrefix, nullptr);
            EXPECT_FALSE(runner.ok()) << c.what;
            EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
            Inputs in(2, 2, 1, 2, 3, 0.5f);
            EXPECT_TRUE(runner.compute(1, in.params).empty()) << c.what;
        }
        ggml_backend_free(backend);
    }
}

// Calls the network cannot take fail with an error line and an empty result
// instead of stopping the process.
TEST(LTXAVRunner, RejectedCallsFail) {
    Memory plain(set_of(plain_spec()), kPrefix, make_runner);
    ASSERT_TRUE(plain.runner->ok());
    struct Case {
        const char* what;
        // Each case damages one thing in an otherwise valid call. A change to extra has to end
        // with sync() to be seen, while the first case writes params.extra directly and must not
        // sync, as that would put the valid record back.
        std::function<void(Inputs&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"wrong extra record", [](Inputs& in) { in.params.extra = std::monostate{}; }, "no audio-video parameters"},
        {"five times for twelve tokens",
         [](Inputs& in) { in.t = sd::Tensor<float>({5}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}); }, "5 timesteps for 12"},
        {"three audio times",
         [](Inputs& in) {
             in.audio_t               = sd::Tensor<float>({3}, {0.1f, 0.2f, 0.3f});
             in.extra.audio_timesteps = &in.audio_t;
             in.sync();
         },
         "audio timesteps"},
        {"no text context", [](Inputs& in) { in.params.context = nullptr; }, "text context"},
        {"context of another width",
         [](Inputs& in) { in.context = qd_test::fixture_input("ltx.context", {20, 3, 1}); }, "width 20"},
        {"more audio frames than packed",
         [](Inputs& in) {
             // 40 frames need 40 * 128 = 5120 audio values, but the latent was packed with 3
             // frames, 384 values in 32 planes of 12.
             in.extra.audio_length = 40;
             in.sync();
         },
         "audio values"},
        {"latent without the video channels",
         [](Inputs& in) { in.x = qd_test::fixture_input("ltx.x", {3, 2, 2, 100}); }, "100 channels"},
        {"6-D latent", [](Inputs& in) { in.x = in.x.reshape({3, 2, 2, in.x.shape()[3], 1, 1}); }, "packed latent must"},
        {"video positions of another layout",
         [](Inputs& in) {
             // The 12 tokens are right, but the middle extent is 2 where the three axes time,
             // height and width are needed.
             in.positions             = qd_test::fixture_input("ltx.pos", {2, 2, 12});
             in.extra.video_positions = &in.positions;
             in.sync();
         },
         "video positions must be"},
        {"audio latent override of another layout",
         [](Inputs& in) {
             // Has the same 384 values as the valid [16, 3, 8, 1], with bins and channels
             // exchanged. A check of the element count would let it through, so the extents
             // themselves must be compared.
             in.audio              = qd_test::fixture_input("ltx.audio", {8, 3, 16, 1});
             in.extra.audio_latent = &in.audio;
             in.sync();
         },
         "audio latent must be"},
    };
    for (const Case& c : cases) {
        qd_test::ErrorLog log;
        // 3 x 2 x 2 gives the 12 video tokens that the timestep message names. A fresh Inputs per
        // case keeps one case's damage out of the next.
        Inputs in(3, 2, 2, 3, 4, 0.5f);
        c.spoil(in);
        EXPECT_TRUE(plain.runner->compute(2, in.params).empty()) << c.what;
        EXPECT_TRUE(log.has(c.message)) << c.what << ": " << log.text();
    }
}

// Positions handed in by the caller in final units reproduce the grid's own,
// and a frame rate of 0, below 0 or NaN means 24: the predictions are equal.
TEST(LTXAVRunner, PositionsAndFrameRateDefaults) {
    Memory plain(set_of(plain_spec()), kPrefix, make_runner);
    ASSERT_TRUE(plain.runner->ok());
    const int64_t W = 3, H = 2, T = 2;
    Inputs base(W, H, T, 3, 4, 0.5f);
    const sd::Tensor<float> expected = plain.runner->compute(2, base.params);
    ASSERT_FALSE(expected.empty());
    // A start and an end for three axes per token: 2 * 3 * 12 = 72 values.
    std::vector<float> pos((size_t)(2 * 3 * W * H * T));
    for (int64_t t = 0; t < T; t++)
        for (int64_t h = 0; h < H; h++)
            for (int64_t w = 0; w < W; w++) {
                // The token order has to be that of the packed latent, width fastest and frames
                // slowest, or the positions would belong to other tokens.
                const int64_t i = w + W * (h + H * t);
                // A latent frame spans 8 pixel frames, moved back by 7 and cut off at 0, because
                // the first one covers a single pixel frame: frame 0 runs from 0 to 1/24 s, frame
                // 1 from 1/24 to 9/24 s. In space a token covers 32 pixels, so row 1 runs from 32
                // to 64.
                const float bounds[3][2] = {{std::max(t * 8.f - 7.f, 0.f) / 24.f, ((t + 1) * 8.f - 7.f) / 24.f},
                                            {h * 32.f, (h + 1) * 32.f},
                                            {w * 32.f, (w + 1) * 32.f}};
                for (int axis = 0; axis < 3; axis++)
                    for (int k = 0; k < 2; k++) pos[(size_t)(k + 2 * (axis + 3 * i))] = bounds[axis][k];
            }
    struct Case {
        const char* what;
        float fps;
        bool positions;
    };
    // The second case passes the 24 fps positions together with a rate of 5 and still expects the
    // base prediction, so the rate must have no effect once positions are given.
    const Case cases[] = {
        {"positions from the caller", 24.f, true}, {"positions override the rate", 5.f, true},
        {"rate 0", 0.f, false}, {"negative rate", -3.f, false}, {"NaN rate", NAN, false},
    };
    for (const Case& c : cases) {
        Inputs in(W, H, T, 3, 4, 0.5f, c.fps);
        if (c.positions) {
            in.positions             = sd::Tensor<float>({2, 3, W * H * T}, pos);
            in.extra.video_positions = &in.positions;
            in.sync();
        }
        const sd::Tensor<float> out = plain.runner->compute(2, in.params);
        ASSERT_EQ(out.shape(), expected.shape()) << c.what;
        EXPECT_LE(qd_test::max_abs_diff(out, std::vector<float>(expected.data(), expected.data() + expected.numel())),
                  1e-6)
            << c.what;
    }
    // And the rate matters when the grid makes the positions.
    Inputs other(W, H, T, 3, 4, 0.5f, 12.f);
    // At 12 fps the times on the grid double, frame 1 running from 1/12 to 9/12 s. Without this
    // check the equalities above would also hold for a runner that ignores the rate altogether.
    const sd::Tensor<float> slow = plain.runner->compute(2, other.params);
    EXPECT_GT(qd_test::max_abs_diff(slow, std::vector<float>(expected.data(), expected.data() + expected.numel())),
              1e-4);
}

// The packed latent: audio values follow the video channels in whole
// [W, H, T] planes, the last one padded with zeros; splitting gives back the
// latents, ignores surplus values and refuses latents too small for what is
// asked.
TEST(LTXAVRunner, PacksAndSplitsLatents) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    Runner runner(backend, qd_test::directory_of(set_of(plain_spec())), kPrefix, nullptr);
    ASSERT_TRUE(runner.ok());
    struct Case {
        const char* what;
        int64_t W, H, T, frames;
        int split_frames;
        int64_t planes;  // audio planes of the packed latent
    };
    // The plane count is frames * 128 / (W * H * T), rounded up. One frame over 8 positions fills
    // 16 planes exactly; over 5 positions it needs 25.6, so 26 planes hold 130 values and the last
    // 2 are padding. Three frames over 6 positions fill 64.
    const Case cases[] = {
        {"whole planes", 2, 2, 2, 1, 1, 16},
        {"last plane padded", 5, 1, 1, 1, 1, 26},
        {"surplus values ignored", 3, 2, 1, 3, 2, 64},
        {"no audio asked", 3, 2, 1, 3, 0, 64},
        {"no audio packed", 2, 2, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const sd::Tensor<float> video = qd_test::fixture_input("ltx.x", {c.W, c.H, c.T, 128});
        const sd::Tensor<float> audio =
            c.frames > 0 ? qd_test::fixture_input("ltx.audio", {16, c.frames, 8, 1}) : sd::Tensor<float>();
        const sd::Tensor<float> packed = LTXV::pack_ltxav_audio_and_video_latents(video, audio);
        ASSERT_EQ(packed.shape(), (std::vector<int64_t>{c.W, c.H, c.T, 128 + c.planes})) << c.what;
        // Starts right behind the last audio value, so the loop has no turns when the planes come
        // out even. For the 5 x 1 x 1 case it checks positions 768 and 769.
        for (int64_t i = video.numel() + audio.numel(); i < packed.numel(); i++) {
            EXPECT_EQ(packed.data()[i], 0.f) << c.what << " padding at " << i;
        }
        std::string why;
        // The trailing extent of 1 is added on purpose: split_av_latents must take the 5-D form as
        // well, whereas a fifth extent of 2 is refused below.
        auto split = runner.split_av_latents(packed.reshape({c.W, c.H, c.T, 128 + c.planes, 1}), c.split_frames, &why);
        EXPECT_TRUE(why.empty()) << c.what << ": " << why;
        EXPECT_EQ(split.first.shape(), video.shape()) << c.what;
        EXPECT_EQ(qd_test::max_abs_diff(split.first, std::vector<float>(video.data(), video.data() + video.numel())),
                  0.0)
            << c.what;
        if (c.split_frames == 0) {
            EXPECT_TRUE(split.second.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(split.second.shape(), (std::vector<int64_t>{16, c.split_frames, 8, 1})) << c.what;
        // The first split_frames x 128 values in ggml order: bins, then
        // frames, then channels of the packed audio latent.
        const int64_t n = split.second.numel();
        // When fewer frames are asked than were packed, the values are taken as they lie in
        // memory, not cropped per channel. With 3 frames packed and 2 asked, the first 256 of 384
        // values are regrouped as [16, 2, 8, 1], so a channel of the result takes 32 values in a
        // row where the packed one held 48.
        EXPECT_EQ(qd_test::max_abs_diff(split.second,
                                        std::vector<float>(packed.data() + video.numel(),
                                                           packed.data() + video.numel() + n)),
                  0.0)
            << c.what;
    }
    struct Bad {
        const char* what;
        std::vector<int64_t> shape;
        int frames;
        const char* message;
    };
    // In the last case one plane of 2 x 2 x 1 holds 4 values while a single audio frame needs 128.
    // The split has to fail as a whole: both halves come back empty, even though the video part
    // was complete.
    const Bad bad[] = {
        {"3-D", {4, 4, 128}, 0, "must be [W, H, T, C]"},
        {"fifth extent 2", {2, 2, 1, 130, 2}, 1, "must be [W, H, T, C]"},
        {"fewer channels than the video", {2, 2, 1, 64}, 0, "64 channels"},
        {"audio longer than the planes", {2, 2, 1, 129}, 1, "holds 4 audio values"},
    };
    for (const Bad& b : bad) {
        int64_t n = 1;
        for (auto s : b.shape) n *= s;
        std::string why;
        auto split = runner.split_av_latents(sd::Tensor<float>(b.shape, std::vector<float>((size_t)n, 1.f)),
                                             b.frames, &why);
        EXPECT_TRUE(split.first.empty() && split.second.empty()) << b.what;
        EXPECT_NE(why.find(b.message), std::string::npos) << b.what << ": " << why;
    }
    ggml_backend_free(backend);
}

// Rotary tables at their edges: identity entries for missing angles (second
// value negative zero), the one-frequency ladder, positions 0 and max, the
// connector's middle position, the causal first frame and the audio frames,
// the head split's row order and its refusals.
TEST(LTXAVRope, TableEdges) {
    const float half_pi = 1.5707964f;
    // The tables store four floats per channel pair, the 2 x 2 rotation cos, -sin, sin, cos, with
    // pairs running fastest inside a row.
    auto entry          = [](const std::vector<float>& t, size_t pair) {
        return std::vector<float>(t.begin() + 4 * pair, t.begin() + 4 * pair + 4);
    };
    // The sign bit is tested apart because -0.f == 0.f is true: an identity entry has to equal
    // what -sin(0) gives, bit for bit.
    auto is_identity = [&](const std::vector<float>& t, size_t pair) {
        const auto e = entry(t, pair);
        return e[0] == 1.f && e[1] == 0.f && std::signbit(e[1]) && e[2] == 0.f && e[3] == 1.f;
    };
    {
        const auto t = LTXV::build_rope_matrix_from_frequencies({{0.5f}, {}}, 6);
        // Two rows of 6 channels make 3 pairs each. The first row has one angle, so pair 0 rotates
        // and pairs 1 and 2 are filled up; the second row has none, so pairs 3 to 5 are identity
        // too.
        ASSERT_EQ(t.size(), (size_t)2 * 3 * 4);
        const auto e = entry(t, 0);
        EXPECT_FLOAT_EQ(e[0], std::cos(0.5f));
        EXPECT_FLOAT_EQ(e[1], -std::sin(0.5f));
        EXPECT_FLOAT_EQ(e[2], std::sin(0.5f));
        EXPECT_FLOAT_EQ(e[3], std::cos(0.5f));
        for (size_t p : {1, 2, 3, 4, 5}) EXPECT_TRUE(is_identity(t, p)) << "pair " << p;
    }
    {
        LTXV::LTXAVConfig c;
        const auto vc = LTXV::video_grid_coords(c, 1, 1, 2, 24.f);
        // frame 0 covers pixel times [0, 1), frame 1 [1, 9)
        EXPECT_FLOAT_EQ(vc.t[0], 0.5f / 24.f);
        // Coordinates are the middles of the covered intervals: (1 + 9) / 2 = 5 pixel frames,
        // divided by the rate. In space the middle of a 32 pixel token at the origin is 16.
        EXPECT_FLOAT_EQ(vc.t[1], 5.f / 24.f);
        EXPECT_FLOAT_EQ(vc.h[0], 16.f);
        EXPECT_FLOAT_EQ(vc.w[1], 16.f);
        // Three axes with a sine and a cosine each take 6 channels, so 4 leave none for a
        // frequency. The table must still have its full size of 2 tokens with 2 pairs.
        const auto t = LTXV::build_video_rope_matrix(c, vc, 4, 1);  // fewer than 6 channels: no frequencies
        ASSERT_EQ(t.size(), (size_t)2 * 2 * 4);
        for (size_t p = 0; p < 4; p++) EXPECT_TRUE(is_identity(t, p)) << "pair " << p;
    }
    {
        // one frequency, pi / 2, at positions 0 and max (-1 and +1)
        const auto t = LTXV::build_1d_rope_matrix_from_coords({0.f, 20.f}, 2, 1, 10000.f, 20.f);
        ASSERT_EQ(t.size(), (size_t)8);
        EXPECT_FLOAT_EQ(entry(t, 0)[2], std::sin(-half_pi));
        EXPECT_FLOAT_EQ(entry(t, 1)[2], std::sin(half_pi));
    }
    {
        // connector position 2048 of 4096 is the middle: no rotation
        const auto t = LTXV::build_1d_rope_matrix(2049, 8, 2);
        ASSERT_EQ(t.size(), (size_t)2049 * 2 * 2 * 4);
        // 8 channels over 2 heads give 2 pairs per head, so a position owns 4 pairs in a row and
        // position 2048 starts at pair 8192.
        for (size_t p = 2048 * 4; p < 2049 * 4; p++) {
            EXPECT_EQ(entry(t, p)[0], 1.f);
            EXPECT_EQ(entry(t, p)[2], 0.f);
        }
        // Position 0 lies at the far end of the range and must be rotated, which shows that the
        // identity found above is not simply the whole table.
        EXPECT_LT(entry(t, 0)[0], 1.f);
    }
    {
        const auto a0 = LTXV::audio_frame_interval(0), a1 = LTXV::audio_frame_interval(1);
        EXPECT_FLOAT_EQ(a0.first, 0.f);
        EXPECT_FLOAT_EQ(a0.second, 0.01f);
        EXPECT_FLOAT_EQ((a0.first + a0.second) / 2, 0.005f);
        EXPECT_FLOAT_EQ(a1.first, 0.01f);
        EXPECT_FLOAT_EQ(a1.second, 0.05f);
    }
    {
        // Rows come out token by token with the heads inside: token 0 head 0, token 0 head 1, then
        // token 1. 8 channels need 4 frequencies per row, so a row of 3 is refused, as are 3
        // heads, which do not divide the channels, and 0 heads. A refusal is an empty result.
        const auto s = LTXV::split_frequencies_by_heads({{1, 2, 3, 4}, {5, 6, 7, 8}}, 8, 2);
        EXPECT_EQ(s, (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
        EXPECT_TRUE(LTXV::split_frequencies_by_heads({{1, 2, 3}}, 8, 2).empty());
        EXPECT_TRUE(LTXV::split_frequencies_by_heads({{1, 2, 3, 4}}, 8, 3).empty());
        EXPECT_TRUE(LTXV::split_frequencies_by_heads({{1, 2, 3, 4}}, 8, 0).empty());
        EXPECT_EQ(LTXV::build_1d_rope_matrix_from_coords({0.f, 1.f, 2.f}, 8, 1, 10000.f, 20.f).size(), (size_t)48);
    }
}

// Which part of a text context each stream takes and whether its connector
// runs: side by side below 1024 tokens (connectors run) and from 1024 on
// (already through them), the doubled caption layout, any other width whole.
TEST(LTXAVConfig, PlansTextContexts) {
    LTXV::LTXAVConfig c = LTXV::LTXAVConfig::detect_from_weights(qd_test::directory_of(set_of(connector_spec())),
                                                                 kPrefix);
    ASSERT_TRUE(c.error.empty()) << c.error;
    // Set by hand so that the doubled caption width, 20, differs from the side by side width, 16 +
    // 8 = 24, and the two layouts can be told apart by width alone.
    c.caption_channels = 10;
    struct Case {
        const char* what;
        int64_t width, length;
        bool audio;
        int64_t vo, vw, ao, aw;
        bool vc, ac;
    };
    // The four numbers are offset and width of the video part, then of the audio part. A connector
    // runs only on a part of its own width: a 16 wide context goes whole to both streams, which
    // suits the video connector but not the 8 wide audio one, and a width of 9 suits neither.
    const Case cases[] = {
        {"side by side, 1023 tokens", 24, 1023, true, 0, 16, 16, 8, true, true},
        {"side by side, 1024 tokens", 24, 1024, true, 0, 16, 16, 8, false, false},
        {"side by side, video only", 24, 7, false, 0, 16, 0, 0, true, false},
        {"doubled captions", 20, 7, true, 0, 10, 10, 10, false, false},
        {"video width whole", 16, 7, true, 0, 16, 0, 16, true, false},
        {"another width", 9, 7, true, 0, 9, 0, 9, false, false},
    };
    for (const Case& k : cases) {
        const auto p = LTXV::plan_context(c, k.width, k.length, k.audio);
        EXPECT_EQ(p.video_offset, k.vo) << k.what;
        EXPECT_EQ(p.video_width, k.vw) << k.what;
        EXPECT_EQ(p.audio_offset, k.ao) << k.what;
        EXPECT_EQ(p.audio_width, k.aw) << k.what;
        EXPECT_EQ(p.video_connector, k.vc) << k.what;
        EXPECT_EQ(p.audio_connector, k.ac) << k.what;
    }
    const LTXV::LTXAVConfig::Connector conn{true, 16, 2, 8, 1, 128, false};
    LTXV::Embeddings1DConnector e(conn);
    // Short contexts are padded to 1024 tokens, longer ones to the next multiple of 128: 1100
    // becomes 9 * 128 = 1152, while 1024 is already 8 * 128 and stays.
    EXPECT_EQ(e.padded_length(7), 1024);
    EXPECT_EQ(e.padded_length(1024), 1024);
    EXPECT_EQ(e.padded_length(1100), 1152);
}

}  // namespace
