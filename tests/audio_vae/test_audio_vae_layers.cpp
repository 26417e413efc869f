// The 1-D audio layers and the causal 2-D convolution of the audio decoder
// on small cases checked against direct loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_vae/audio_test_util.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "core/kernels/graph_backend.h"
#include "ggml-cpu.h"
#include "model/vae/ltx_audio_vae.h"

namespace {

using namespace LTXV;
using qd_audio_test::cpu;

// Runs single layers on the one-thread CPU backend and compares them with reference values that
// plain loops compute from the same inputs and weights. A test builds a block, lets the harness
// allocate and fill its parameters, reads back the weights it needs, then has the harness run a
// small graph around the block's forward call. Layers with a separate CPU path are run twice, the
// second time with the context marked as not CPU, so both paths meet the same reference. Other
// tests check parameter names, settings and filter taps without a graph.
const qd_test::EngineLogToStderr g_log_to_stderr;

// Owns the buffer behind one block's parameters and frees it on destruction, so a block's tensors
// are usable only while its harness lives. There is room for one buffer, hence one init per
// harness. Blocks without parameters can be run without init. The weight manager is shared by all
// harnesses.
struct Harness : GGMLRunner {
    ggml_backend_buffer_t buffer = nullptr;
    Harness() : GGMLRunner(cpu(), resident()) {}
    static std::shared_ptr<RunnerWeightManager> resident() {
        static auto weights = std::make_shared<qd_test::ResidentWeights>();
        return weights;
    }
    ~Harness() override {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    }
    std::string get_desc() override { return "audio_layer_test"; }
    // Creates the block's parameters and fills each with its fixture values.
    void init(GGMLBlock& block, const OrderedMap<std::string, TensorStorage>& map = {}) {
        // The order is fixed: the block first creates its tensors in params_ctx, then one buffer
        // is allocated for everything in that context, and only then can values be written,
        // because a tensor has no storage before the allocation.
        block.init(params_ctx, map, "");
        buffer = ggml_backend_alloc_ctx_tensors(params_ctx, runtime_backend);
        std::map<std::string, ggml_tensor*> params;
        block.get_param_tensors(params);
        for (auto& kv : params) {
            std::vector<int64_t> shape;
            // ggml lists the fastest-varying dimension first, while the fixture shape is built
            // slowest first, so the loop runs backwards. A Conv1D weight with kernel 7, 3 inputs
            // and 2 outputs has ne {7, 3, 2} and becomes {2, 3, 7}. ggml_n_dims leaves out
            // trailing dimensions of size 1.
            for (int d = ggml_n_dims(kv.second) - 1; d >= 0; d--) shape.push_back(kv.second->ne[d]);
            set(kv.second, qd_test::fixture_tensor(kv.first, shape));
        }
    }
    // Writes float values in the tensor's own type. Only F16 is converted; the other branch copies
    // 4 bytes per element and therefore needs an F32 tensor. The vector must hold exactly as many
    // values as the tensor has elements.
    static void set(ggml_tensor* t, const std::vector<float>& v) {
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * 2);
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
        }
    }
    // The reverse of set, with the same limit to F16 and F32. References use what this returns
    // rather than the fixture values, so a weight rounded to F16 enters the reference with the
    // same rounding the layer sees.
    static std::vector<float> get(ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_backend_tensor_get(t, h.data(), 0, h.size() * 2);
            ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
        } else {
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        }
        return v;
    }
    // Builds a graph with one input tensor per entry of inputs, in that order, and lets the
    // callback place the layer under test in it. The callback gets the runner context as well,
    // which is how a test can change the context before calling forward.
    sd::Tensor<float> run(const std::vector<sd::Tensor<float>>& inputs,
                          const std::function<ggml_tensor*(GGMLRunnerContext*, std::vector<ggml_tensor*>&)>& build) {
        auto r = compute<float>(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(65536);
                std::vector<ggml_tensor*> in;
                for (const auto& t : inputs) in.push_back(make_input(t));
                GGMLRunnerContext ctx = get_context();
                // Scaling by 1 leaves the values alone but puts an operation of its own at the end
                // of the graph, even if the callback hands back one of its inputs, as a padding of
                // 0 and 0 could.
                ggml_build_forward_expand(gf, ggml_scale(ctx.ggml_ctx, build(&ctx, in), 1.0f));
                return gf;
            },
            1);
        // Brings the shape back to four entries, so that tests can compare it with shapes such as
        // {L, C, 1, 1}.
        return restore_trailing_singleton_dims<float>(std::move(r), 4);
    }
};

// Shapes here are fastest dimension first, so {T, C, B, 1} stores sample t of channel c in batch b
// at (b * C + c) * T + t. The loops below index by that rule.
sd::Tensor<float> signal(std::vector<int64_t> shape, const std::string& name) {
    return qd_test::fixture_input(name, std::move(shape));
}

// ------------------------------------------------------------------ transposed convolutions

TEST(AudioLayers, DepthwiseTransposedConvolutionMatchesTheDefinition) {
    // The rows cover a single input sample under a long filter, ordinary overlap, stride 1, and a
    // filter shorter than its stride. In the last one, 3 taps at stride 5 leave two output samples
    // between neighbouring copies that no input reaches and that must be 0.
    struct Case {
        int64_t T, C, K;
        int s;
    } cases[] = {{1, 1, 43, 3}, {7, 2, 12, 2}, {5, 3, 4, 1}, {4, 1, 3, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << " C " << c.C << " K " << c.K << " s " << c.s);
        Harness h;
        sd::Tensor<float> x = signal({c.T, c.C, 1, 1}, "dct_x");
        sd::Tensor<float> f = signal({c.K, 1, 1, 1}, "dct_f");
        // The runner form (filter reversed by a row lookup) and the plain form.
        for (bool runner_form : {true, false}) {
            SCOPED_TRACE(runner_form ? "runner form" : "plain form");
            sd::Tensor<float> y = h.run({x, f}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
                return runner_form ? depthwise_conv_transpose1d(ctx, in[0], in[1], c.s)
                                   : depthwise_conv_transpose1d(ctx->ggml_ctx, in[0], in[1], c.s);
            });
            // Nothing is cropped: the last input sample starts at (T - 1) * s and its copy of the
            // filter adds K samples. For T 7, s 2 and K 12 that gives 24.
            const int64_t L = (c.T - 1) * c.s + c.K;
            ASSERT_EQ(y.shape(), (std::vector<int64_t>{L, c.C, 1, 1}));
            for (int64_t ch = 0; ch < c.C; ch++) {
                for (int64_t n = 0; n < L; n++) {
                    double want = 0;
                    for (int64_t t = 0; t < c.T; t++) {
                        // Input t lays the filter down from output t * s, so k is the tap that
                        // falls on n. With stride 2 and 12 taps, output 5 collects inputs 0, 1 and
                        // 2 through taps 5, 3 and 1. One filter serves every channel.
                        const int64_t k = n - t * c.s;
                        if (k >= 0 && k < c.K) want += x.data()[ch * c.T + t] * f.data()[k];
                    }
                    // The layer's result includes a gain equal to the stride, which makes up for
                    // the samples that up-sampling spreads apart; the bare sum lacks it.
                    ASSERT_NEAR(y.data()[ch * L + n], c.s * want, 1e-5) << "n " << n;
                }
            }
        }
    }
}

TEST(AudioLayers, ConvTransposeCropsItsPaddingAndMultipliesTheLength) {
    // K - s is even in each row, so cropping (K - s) / 2 at both ends leaves exactly s * T
    // samples. For T 7, K 12 and s 6: 6 * 6 + 12 - 2 * 3 = 42. An odd difference would leave one
    // sample more.
    struct Case {
        int64_t in, out, T, B;
        int K, s;
    } cases[] = {{2, 3, 7, 1, 12, 6}, {4, 2, 5, 2, 11, 5}, {2, 1, 3, 1, 4, 2}, {3, 2, 4, 2, 9, 5}};
    // The CPU's phase convolutions, and ggml's transposed convolution other
    // backends get.
    for (bool portable : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.K << " s " << c.s << " batch " << c.B
                                        << (portable ? " portable" : ""));
        ConvTranspose1D up(c.in, c.out, c.K, c.s, (c.K - c.s) / 2);
        Harness h;
        h.init(up);
        const std::vector<float> w = Harness::get(up.params["weight"]);
        const std::vector<float> b = Harness::get(up.params["bias"]);
        sd::Tensor<float> x = signal({c.T, c.in, c.B, 1}, "ct_x");
        sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
            // The graph still runs on the CPU; only the mark changes, and with it the path forward
            // chooses. It has to be set before forward, since the choice is made while the graph
            // is being built.
            if (portable) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
            return up.forward(ctx, in[0]);
        });
        const int64_t L = c.s * c.T;
        std::vector<int64_t> shape = y.shape();
        shape.resize(4, 1);
        ASSERT_EQ(shape, (std::vector<int64_t>{L, c.out, c.B, 1}));
        const int p = (c.K - c.s) / 2;
        for (int64_t n = 0; n < c.B; n++) {
            for (int64_t o = 0; o < c.out; o++) {
                for (int64_t j = 0; j < L; j++) {
                    double want = b[o];
                    for (int64_t i = 0; i < c.in; i++) {
                        for (int64_t t = 0; t < c.T; t++) {
                            // j counts from after the crop, so p is added to get back to the
                            // uncropped position. With p 3, output 0 takes input 0 through tap 3.
                            const int64_t k = j + p - t * c.s;
                            if (k >= 0 && k < c.K) {
                                // A transposed convolution keeps its weight with the input channel
                                // outermost, then output channel, then tap. The plain convolution
                                // in the next test has input and output the other way round.
                                want += x.data()[(n * c.in + i) * c.T + t] * w[(i * c.out + o) * c.K + k];
                            }
                        }
                    }
                    ASSERT_NEAR(y.data()[(n * c.out + o) * L + j], want, 1e-5);
                }
            }
        }
    }
}

// ------------------------------------------------------------------ Conv1D

TEST(AudioLayers, Conv1DMatchesTheDefinitionInFullPrecision) {
    struct Case {
        int64_t in, out, T, B;
        int K, s, p, d;
    } cases[] = {{3, 2, 9, 1, 7, 1, 3, 1}, {2, 4, 25, 2, 10, 5, 3, 1}, {2, 2, 11, 1, 3, 1, 5, 5},
                 {4, 3, 8, 2, 1, 1, 0, 1}};
    // The CPU's direct convolution, and the patch-matrix form other backends get.
    for (bool portable : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.K << " s " << c.s << " p " << c.p << " d " << c.d
                                        << (portable ? " portable" : ""));
        OrderedMap<std::string, TensorStorage> map;
        TensorStorage st;
        st.type = GGML_TYPE_F32;
        // The map stands for a file that stores the weight as F32. It must be filled before init,
        // which creates the parameters from it.
        map["weight"] = st;
        Conv1D conv(c.in, c.out, c.K, c.s, c.p, c.d, true);
        Harness h;
        h.init(conv, map);
        const std::vector<float> w = Harness::get(conv.params["weight"]);
        const std::vector<float> b = Harness::get(conv.params["bias"]);
        sd::Tensor<float> x = signal({c.T, c.in, c.B, 1}, "c1_x");
        sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
            if (portable) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
            return conv.forward(ctx, in[0]);
        });
        // The usual convolution length, rounded down. For T 25, K 10, s 5, p 3 and d 1 it is (25 +
        // 6 - 9 - 1) / 5 + 1 = 5, where the division drops a remainder of 1. Kernel 3 with padding
        // and dilation 5 keeps its length of 11.
        const int64_t L = (c.T + 2 * c.p - c.d * (c.K - 1) - 1) / c.s + 1;
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{L, c.out, c.B, 1}));
        for (int64_t bi = 0; bi < c.B; bi++) {
            for (int64_t o = 0; o < c.out; o++) {
                for (int64_t n = 0; n < L; n++) {
                    double want = b[o];
                    for (int64_t i = 0; i < c.in; i++) {
                        for (int64_t k = 0; k < c.K; k++) {
                            // Positions outside the signal count as zeros, so they are skipped. In
                            // the row with dilation 5, output 0 looks at inputs -5, 0 and 5, and
                            // only the last two contribute.
                            const int64_t t = n * c.s - c.p + k * c.d;
                            if (t >= 0 && t < c.T) {
                                want += x.data()[(bi * c.in + i) * c.T + t] * w[(o * c.in + i) * c.K + k];
                            }
                        }
                    }
                    ASSERT_NEAR(y.data()[(bi * c.out + o) * L + n], want, 1e-5);
                }
            }
        }
    }
}

TEST(AudioLayers, ConvolutionWeightTypeFollowsTheFile) {
    // GGML_TYPE_COUNT in the requested column means that no type was asked for. The stored type
    // then decides, with F16 for a weight missing from the map and for BF16. The same answers are
    // expected for an ordinary weight and for a resampling filter.
    struct Case {
        const char* label;
        bool present;
        ggml_type stored;
        ggml_type requested;
        ggml_type want;
    } cases[] = {
        {"absent", false, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"BF16 held as F16", true, GGML_TYPE_BF16, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"F32 kept", true, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"requested type wins", true, GGML_TYPE_F32, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OrderedMap<std::string, TensorStorage> map;
        if (c.present) {
            TensorStorage st;
            st.type           = c.stored;
            st.requested_type = c.requested;
            map["conv.weight"] = st;
            map["act.downsample.lowpass.filter"] = st;
        }
        EXPECT_EQ(audio_conv_weight_type(map, "conv.weight"), c.want);
        EXPECT_EQ(audio_conv_weight_type(map, "act.downsample.lowpass.filter"), c.want);
    }
}

// ------------------------------------------------------------------ padding, activation

TEST(AudioLayers, ReplicatePaddingRepeatsTheEndSamples) {
    struct Case {
        // The row with 5 on the left pads by more than the 4 samples there are, so padding must
        // repeat the end sample and not depend on the signal being longer.
        int left, right;
    } cases[] = {{0, 0}, {2, 3}, {5, 0}, {0, 1}};
    for (const auto& c : cases) {
        Harness h;
        sd::Tensor<float> x = signal({4, 2, 1, 1}, "rp_x");
        sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
            return replicate_pad_1d(ctx, in[0], c.left, c.right);
        });
        const int64_t L = 4 + c.left + c.right;
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{L, 2, 1, 1}));
        for (int64_t ch = 0; ch < 2; ch++) {
            for (int64_t n = 0; n < L; n++) {
                // Clamps to the first and last sample. With left 2 and right 3 the nine outputs
                // read inputs 0, 0, 0, 1, 2, 3, 3, 3, 3.
                const int64_t src = std::min<int64_t>(std::max<int64_t>(n - c.left, 0), 3);
                EXPECT_EQ(y.data()[ch * L + n], x.data()[ch * 4 + src]);
            }
        }
    }
}

// Every pixel's channels divided by their root mean square: the CPU's
// channel-outermost norm for one image, the channel-innermost copies for a
// batch and on other backends.
TEST(AudioLayers, PixelNormDividesEachPixelByItsChannelsRms) {
    const int64_t W = 7, H = 5, C = 6;
    for (int64_t N : {1, 2}) {
        for (bool portable : {false, true}) {
            SCOPED_TRACE(testing::Message() << "batch " << N << (portable ? " portable" : ""));
            PixelNorm2D norm(1e-6f);
            Harness h;
            sd::Tensor<float> x = signal({W, H, C, N}, "pn_x");
            sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
                if (portable) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
                return norm.forward(ctx, in[0]);
            });
            ASSERT_EQ(y.shape(), x.shape());
            for (int64_t n = 0; n < N; n++) {
                for (int64_t p = 0; p < W * H; p++) {
                    double sq = 0;
                    for (int64_t c = 0; c < C; c++) sq += std::pow(x.data()[(n * C + c) * W * H + p], 2);
                    // The epsilon is added to the mean square inside the root, not to the root
                    // itself, which keeps the scale finite for a pixel whose channels are all
                    // zero.
                    const double scale = 1.0 / std::sqrt(sq / C + 1e-6);
                    for (int64_t c = 0; c < C; c++) {
                        const size_t i = static_cast<size_t>((n * C + c) * W * H + p);
                        ASSERT_NEAR(y.data()[i], x.data()[i] * scale, 1e-5 * (1 + std::fabs(x.data()[i] * scale)));
                    }
                }
            }
        }
    }
}

// Both parameters are stored as logarithms, one pair per channel and shared by the batch, so the
// reference takes their exponentials: v + sin(v * exp(alpha))^2 / (exp(beta) + 1e-9). Leaving out
// either exponential would change the result at once.
TEST(AudioLayers, SnakeBetaFollowsItsFormula) {
    SnakeBeta1D snake(3);
    Harness h;
    h.init(snake);
    const std::vector<float> a = Harness::get(snake.params["alpha"]);
    const std::vector<float> b = Harness::get(snake.params["beta"]);
    sd::Tensor<float> x = signal({5, 3, 2, 1}, "sb_x");
    sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
        return snake.forward(ctx, in[0]);
    });
    ASSERT_EQ(y.shape(), x.shape());
    for (int64_t bi = 0; bi < 2; bi++) {
        for (int64_t ch = 0; ch < 3; ch++) {
            for (int64_t t = 0; t < 5; t++) {
                const double v = x.data()[(bi * 3 + ch) * 5 + t];
                const double s = std::sin(v * std::exp(a[ch]));
                EXPECT_NEAR(y.data()[(bi * 3 + ch) * 5 + t], v + s * s / (std::exp(b[ch]) + 1e-9), 1e-5);
            }
        }
    }
}

TEST(AudioLayers, ActivationKeepsTheLengthAndIsTheFilteredSnake) {
    // The CPU's one-pass form, and the graph of ggml operations other
    // backends get.
    for (bool portable : {false, true})
    for (int64_t T : {1, 5, 16}) {
        SCOPED_TRACE(testing::Message() << T << (portable ? " portable" : ""));
        Activation1D act(2);
        Harness h;
        h.init(act);
        const std::vector<float> up   = Harness::get(act.params["upsample.filter"]);
        const std::vector<float> down = Harness::get(act.params["downsample.lowpass.filter"]);
        const std::vector<float> a    = Harness::get(act.blocks["act"]->params["alpha"]);
        const std::vector<float> b    = Harness::get(act.blocks["act"]->params["beta"]);
        sd::Tensor<float> x = signal({T, 2, 1, 1}, "act_x");
        sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
            if (portable) ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
            return act.forward(ctx, in[0]);
        });
        ASSERT_EQ(y.shape(), (std::vector<int64_t>{T, 2, 1, 1}));
        for (int64_t ch = 0; ch < 2; ch++) {
            // Up-sampling by 2: replicate pad 5, transposed convolution x 2, cut 15.
            std::vector<double> padded;
            for (int64_t n = -5; n < T + 5; n++) padded.push_back(x.data()[ch * T + std::min(std::max<int64_t>(n, 0), T - 1)]);
            const int64_t P = static_cast<int64_t>(padded.size());
            // Padding makes P = T + 10, so the full length is 2 * T + 30, and cutting 15 at each
            // end leaves 2 * T. For T 5 the steps are 15, 40 and 10 samples.
            std::vector<double> u((P - 1) * 2 + 12, 0.0);
            for (int64_t t = 0; t < P; t++)
                for (int k = 0; k < 12; k++) u[t * 2 + k] += 2.0 * padded[t] * up[k];
            std::vector<double> s(u.begin() + 15, u.end() - 15);
            for (double& v : s) {
                const double q = std::sin(v * std::exp(a[ch]));
                v = v + q * q / (std::exp(b[ch]) + 1e-9);
            }
            const int64_t S = static_cast<int64_t>(s.size());
            ASSERT_EQ(S, 2 * T);
            for (int64_t n = 0; n < T; n++) {
                double want = 0;
                for (int k = 0; k < 12; k++) {
                    // Down-sampling reads 12 samples from 2n - 5 to 2n + 6 and repeats the end
                    // samples outside the signal. Output 0 uses sample 0 six times, for taps 0 to
                    // 5. At T 1 there are only 2 samples, so nearly all taps read a repeated one.
                    const int64_t i = std::min(std::max<int64_t>(2 * n + k - 5, 0), S - 1);
                    want += s[i] * down[k];
                }
                EXPECT_NEAR(y.data()[ch * T + n], want, 1e-4) << "n " << n;
            }
        }
    }
}

TEST(AudioLayers, AmpBlockNamesItsActivationsEitherWay) {
    AMPBlock1 two(4, 11, {1, 3, 5}, AMPActivationNames::TwoLists);
    AMPBlock1 one(4, 11, {1, 3, 5}, AMPActivationNames::OneList);
    std::map<std::string, ggml_tensor*> a, b;
    Harness h1, h2;
    h1.init(two);
    h2.init(one);
    two.get_param_tensors(a);
    one.get_param_tensors(b);
    // The single list interleaves the two: entry i of acts1 is activations 2i and entry i of acts2
    // is activations 2i + 1, so acts2.2 becomes activations.5. Convolution names are the same in
    // both schemes.
    const std::vector<std::pair<std::string, std::string>> same = {
        {"acts1.0.act.alpha", "activations.0.act.alpha"},
        {"acts2.0.upsample.filter", "activations.1.upsample.filter"},
        {"acts1.2.downsample.lowpass.filter", "activations.4.downsample.lowpass.filter"},
        {"acts2.2.act.beta", "activations.5.act.beta"},
        {"convs1.1.weight", "convs1.1.weight"},
    };
    EXPECT_EQ(a.size(), b.size());
    for (const auto& s : same) {
        EXPECT_EQ(a.count(s.first), 1u) << s.first;
        EXPECT_EQ(b.count(s.second), 1u) << s.second;
    }
    // Paddings 5, 15, 25 and 5 keep the length.
    sd::Tensor<float> x = signal({9, 4, 1, 1}, "amp_x");
    sd::Tensor<float> y = h1.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
        return two.forward(ctx, in[0]);
    });
    EXPECT_EQ(y.shape(), (std::vector<int64_t>{9, 4, 1, 1}));
}

// Residual blocks are numbered through all stages: with 3 residual kernels, stage 1 holds 3, 4 and
// 5, and two stages end before 6. Channels halve at each stage, 16 to 8 to 4, so stage_channels(1)
// is 4.
TEST(AudioLayers, GeneratorNamesItsStagesAndRefusesUnbuildableSettings) {
    AMPGeneratorSettings s;
    s.in_channels      = 4;
    s.initial_channels = 16;
    s.rates            = {2, 2};
    s.kernels          = {4, 4};
    s.res_kernels      = {3, 5, 7};
    s.res_dilations    = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    EXPECT_EQ(s.check(), "");
    AMPGenerator g(s);
    for (const char* name : {"ups.1", "resblocks.3", "resblocks.4", "resblocks.5", "act_post", "conv_post"}) {
        EXPECT_EQ(g.blocks.count(name), 1u) << name;
    }
    EXPECT_EQ(g.blocks.count("resblocks.6"), 0u);
    EXPECT_EQ(g.stage_channels(1), 4);
    // Each edit is applied to a fresh copy of settings that passed check above, so a refusal comes
    // from that edit alone. Two initial channels fail because two halvings go 2, 1, 0.
    struct Bad {
        const char* label;
        std::function<void(AMPGeneratorSettings&)> edit;
    } bad[] = {
        {"kernel per rate", [](AMPGeneratorSettings& x) { x.kernels = {4}; }},
        {"no residual kernel", [](AMPGeneratorSettings& x) { x.res_kernels.clear(); }},
        {"channels halved to zero", [](AMPGeneratorSettings& x) { x.initial_channels = 2; }},
        {"no stage", [](AMPGeneratorSettings& x) { x.rates.clear(); x.kernels.clear(); }},
        {"short dilation list", [](AMPGeneratorSettings& x) { x.res_dilations[1] = {1}; }},
    };
    for (const auto& c : bad) {
        AMPGeneratorSettings x = s;
        c.edit(x);
        EXPECT_NE(x.check(), "") << c.label;
    }
}

// ------------------------------------------------------------------ decoder blocks

TEST(AudioLayers, HeightCausalConvolutionIsCausalInTimeAndCentredInFrequency) {
    HeightCausalConv2D conv(2, 3, {3, 3});
    Harness h;
    h.init(conv);
    sd::Tensor<float> x = signal({16, 10, 2, 1}, "hc_x");
    auto run = [&](const sd::Tensor<float>& in_x) {
        return h.run({in_x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
            return conv.forward(ctx, in[0]);
        });
    };
    const sd::Tensor<float> y = run(x);
    ASSERT_EQ(y.shape(), (std::vector<int64_t>{16, 10, 3, 1}));
    sd::Tensor<float> x2 = x;
    // Only the last time row, 9 of 10, is raised, in both channels and across all 16 frequency
    // columns. A causal layer may let this show in output row 9 alone.
    for (int64_t c = 0; c < 2; c++)
        for (int64_t w = 0; w < 16; w++) x2.data()[(c * 10 + 9) * 16 + w] += 1.0f;
    const sd::Tensor<float> y2 = run(x2);
    for (int64_t c = 0; c < 3; c++) {
        for (int64_t t = 0; t < 10; t++) {
            double d = 0;
            for (int64_t w = 0; w < 16; w++) {
                d = std::max(d, static_cast<double>(std::fabs(y.data()[(c * 10 + t) * 16 + w] -
                                                              y2.data()[(c * 10 + t) * 16 + w])));
            }
            // The earlier rows are compared exactly, since their inputs are unchanged. The check
            // on the last row makes sure the change reached the output; without it a layer that
            // ignored its input would pass.
            if (t < 9) {
                EXPECT_EQ(d, 0.0) << "row " << t;
            } else {
                EXPECT_GT(d, 0.0);
            }
        }
    }
    // End padding and rotation give the same tensor as front padding.
    const sd::Tensor<float> direct = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
        // For a 3 by 3 kernel, frequency gets one column on each side, while time gets two rows in
        // front and none behind. The 16 by 10 input becomes 18 by 12.
        return ggml_pad_ext(ctx->ggml_ctx, in[0], 1, 1, 2, 0, 0, 0, 0, 0);
    });
    const sd::Tensor<float> rolled = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
        return HeightCausalConv2D::pad_by_roll(ctx->ggml_ctx, in[0], 1, 1, 2);
    });
    ASSERT_EQ(direct.shape(), rolled.shape());
    EXPECT_EQ(qd_test::max_abs_diff(direct, std::vector<float>(rolled.data(), rolled.data() + rolled.numel())), 0.0);
}

TEST(AudioLayers, ResnetBlockAddsItsInputWithoutAShortcutOfEqualWidth) {
    // A shortcut convolution is needed only where the widths differ, as 2 channels cannot be added
    // to 4. With equal widths the input is added as it is.
    AudioResnetBlock2D same(4, 4), wider(2, 4);
    EXPECT_EQ(same.blocks.count("nin_shortcut"), 0u);
    EXPECT_EQ(wider.blocks.count("nin_shortcut"), 1u);
    Harness h;
    h.init(same);
    sd::Tensor<float> x = signal({6, 5, 4, 1}, "rn_x");
    // With both convolutions zeroed the block is the identity.
    for (const char* c : {"conv1", "conv2"}) {
        auto* conv = same.blocks[c]->blocks["conv"].get();
        // Weights and biases are both cleared, because a bias left in place would still shift the
        // output. This must follow init, which allocates the tensors and would fill them again.
        for (auto& kv : conv->params) Harness::set(kv.second, std::vector<float>(ggml_nelements(kv.second), 0.f));
    }
    sd::Tensor<float> y = h.run({x}, [&](GGMLRunnerContext* ctx, std::vector<ggml_tensor*>& in) {
        return same.forward(ctx, in[0]);
    });
    EXPECT_EQ(qd_test::max_abs_diff(y, std::vector<float>(x.data(), x.data() + x.numel())), 0.0);
}

TEST(AudioLayers, SkipFilterIsTheWindowedSinc) {
    // At ratio 3 the filter reaches 7 input samples to each side, so it has 2 * 7 * 3 + 1 = 43
    // taps with the centre at 21. The sinc is 1 there, leaving the scale 0.99 / 3 = 0.33.
    const std::vector<float> f = bwe_skip_filter_taps(3);
    ASSERT_EQ(f.size(), 43u);
    EXPECT_NEAR(f[21], 0.33f, 1e-7);
    for (size_t i = 0; i < f.size(); i++) {
        // Tap position in input samples from the centre, scaled by the 0.99 cutoff. The window
        // closes at 6, so taps 0 to 2 and 40 to 42 must vanish: tap 2 lies at -6.27, while tap 3
        // at -5.94 is still inside.
        const double t = (static_cast<double>(i) / 3 - 7) * 0.99;
        if (std::fabs(t) >= 6) {
            EXPECT_NEAR(f[i], 0.0f, 1e-7) << i;
        }
        EXPECT_FLOAT_EQ(f[i], f[f.size() - 1 - i]);
    }
}

}  // namespace
