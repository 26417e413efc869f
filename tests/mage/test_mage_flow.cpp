// Mage Flow transformer: host timestep features bit for bit against numpy,
// position rows against an independent rebuild, and the runner against
// diffusers' Qwen Image network with the Mage Flow departures transcribed
// in tools/ref/ref_mage_flow.py; calls it cannot serve fail with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/mage_flow/mage_flow.h"
#include "model/diffusion/mage_flow/mage_flow_sizes_testing.h"
#include "mage/mage_flow_tiny_sizes.h"
#include "test_model/qwen_image.h"

namespace {

// Tests the Mage Flow transformer at two levels: its host functions for time features and
// positions against stored text tables, and the whole network on a tiny weight set. The network
// tests build a Model, which sets the tiny sizes and fills the weights, then a Call, which owns
// the inputs, and hand the call's params to the runner's compute. The Model must outlive its runs,
// and the Call must stay in place because its params point into it. The prefix below names the
// weights both when they are generated and when they are looked up.
const std::string kPrefix = "model.diffusion_model";

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/mage_flow/" + name; }

// Copies the representation, so the comparison is stricter than ==: 0.f and -0.f differ, and a NaN
// equals another with the same bits.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Each fixture line holds a head, either the word "freqs" or a time, followed by the expected
// values.
TEST(MageFlowTimestep, FeaturesAreBitExact) {
    const std::vector<float> freqs = MageFlow::timestep_frequencies();
    ASSERT_EQ(freqs.size(), 128u);
    EXPECT_EQ(freqs[0], 1.0f);
    std::ifstream in(fixture("features.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string head;
        ss >> head;
        std::vector<float> want;
        for (float v; ss >> v;) want.push_back(v);
        std::vector<float> got;
        if (head == "freqs") {
            got = freqs;
        } else {
            // 128 frequencies give 256 features: the cosines at 0 to 127, then the sines at 128 to
            // 255.
            got = MageFlow::timestep_features({std::stof(head)}, freqs);
            if (std::stof(head) == 0.f) {
                // t = 0: every cosine 1 and every sine 0.
                for (int j = 0; j < 128; j++) EXPECT_EQ(got[j], 1.f);
                for (int j = 128; j < 256; j++) EXPECT_EQ(got[j], 0.f);
            }
        }
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(got.size(), want.size()) << head;
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(bits(got[i]), bits(want[i])) << head << " element " << i;
        rows++;
    }
    // Without the count, an empty or shortened fixture would pass with nothing compared.
    EXPECT_EQ(rows, 5);
}

// A fixture line reads: name, width, height, text token count, reference count, that many pairs of
// sides, the word "ids", then the position rows flattened into one list.
TEST(MageFlowPositions, MatchIndependentRebuild) {
    std::ifstream in(fixture("positions.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name, word;
        int64_t W, H, n_txt, n_refs;
        ss >> name >> W >> H >> n_txt >> n_refs;
        std::vector<std::pair<int64_t, int64_t>> refs(static_cast<size_t>(n_refs));
        for (auto& r : refs) ss >> r.first >> r.second;
        ss >> word;
        // The marker proves that the reference count matched the pairs read; otherwise a side
        // could be taken for a position.
        ASSERT_EQ(word, "ids");
        std::vector<float> want;
        for (float v; ss >> v;) want.push_back(v);
        const auto ids = MageFlow::mage_flow_positions(W, H, n_txt, refs);
        std::vector<float> got;
        for (const auto& r : ids) got.insert(got.end(), r.begin(), r.end());
        EXPECT_EQ(got, want) << name;
        cases++;
    }
    EXPECT_EQ(cases, 2);
    // The 5 x 4 latent: rows -2..1, columns -3..1.
    const auto ids = MageFlow::mage_flow_positions(5, 4, 0, {});
    // With no text tokens and no references the list holds the image's rows alone, so its first
    // and last entries are opposite corners of the latent.
    EXPECT_EQ(ids.front(), (std::vector<float>{0, -2, -3}));
    EXPECT_EQ(ids.back(), (std::vector<float>{0, 1, 1}));
}

using TinySizes = qd_test::MageFlowTinySizes;

// The sizes member comes first so that the tiny sizes are set before the runner is built and, as
// members are destroyed in reverse order, reset only after it is gone.
struct Model {
    TinySizes sizes;
    ggml_backend_t backend = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<MageFlow::MageFlowRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(bool f16, ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        qd_test::QwenImageTestSpec spec = qd_test::mage_flow_tiny_spec(2);
        spec.f16                        = f16;
        const auto tensors              = qd_test::qwen_image_test_tensors(spec, kPrefix + ".");
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<MageFlow::MageFlowRunner>(backend, dir, kPrefix, weights);
        // The runner's tensors need this buffer before fill_from_set can write values into them.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Catches a generated tensor the runner has no parameter for, or the reverse. It is an
        // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~Model() {
        // The runner goes first, while the buffer and backend it was built on still exist; the
        // backend goes last.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

// The params hold raw pointers to the members here. Assigning a new tensor to a member is
// therefore seen by the next compute, but a copied Call would still point at the original's
// tensors.
struct Call {
    sd::Tensor<float> x, t, context;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    Call(std::vector<int64_t> x_shape, float time, const std::vector<std::vector<int64_t>>& ref_shapes = {}) {
        x       = qd_test::fixture_input("mage_flow.x", x_shape);
        t       = sd::Tensor<float>({1}, {time});
        context = qd_test::fixture_input("mage_flow.context", {64, 6, 1});
        for (size_t i = 0; i < ref_shapes.size(); i++) {
            refs.push_back(qd_test::fixture_input("mage_flow.ref" + std::to_string(i), ref_shapes[i]));
        }
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        // Without references both fields keep their defaults, so a test that adds references later
        // has to set them itself.
        if (!refs.empty()) {
            params.ref_latents                  = &refs;
            params.ref_image_params.pass_to_dit = true;
        }
    }
};

// An odd-sized latent, and a square one with a reference of other sides
// (its tokens are dropped from the prediction); F16 matrices within the
// looser half-precision bound.
TEST(MageFlowRunner, MatchesTranscription) {
    struct Case {
        const char* fixture;
        std::vector<int64_t> x;
        float t;
        std::vector<std::vector<int64_t>> refs;
    };
    const Case cases[] = {
        {"mage_flow_5x4", {5, 4, 128, 1}, 700.f, {}},
        {"mage_flow_3x3_ref", {3, 3, 128, 1}, 250.f, {{4, 2, 128, 1}}},
    };
    for (bool f16 : {false, true}) {
        // One model serves both cases, so the second also runs on a runner that has already
        // computed a latent of another size.
        Model m(f16);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.fixture) + (f16 ? " F16" : " F32"));
            const qd_test::ReferencePrediction ref = qd_test::read_reference_prediction(fixture(c.fixture) + ".txt");
            Call call(c.x, c.t, c.refs);
            const sd::Tensor<float> out = m.runner->compute(2, call.params);
            ASSERT_EQ(out.shape(), ref.shape);
            const double diff = qd_test::max_abs_diff(out, ref.values);
            std::fprintf(stderr, "%s f16 %d: diff %.3g of peak %.3g\n", c.fixture, f16, diff, ref.peak);
            // The bound is relative to the reference's largest magnitude: at a peak of 2, F32 may
            // differ by 2e-4 and F16 by 0.02.
            EXPECT_LE(diff, (f16 ? 1e-2 : 1e-4) * ref.peak);
        }
    }
}

// The prediction with BF16 matrices and the joint attention (Qwen Image's
// block) on the BF16 dot, a reference's tokens among the image's, against the
// same with the F32 attention kernel: within BF16 rounding of the peak
// (measured: 7.4e-4 of the peak; bound 1e-2, as for F16 matrices). The two
// must differ: the BF16 form is taken.
TEST(MageFlowRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    Model m(true, GGML_TYPE_BF16);
    Call call({3, 3, 128, 1}, 250.f, {{4, 2, 128, 1}});
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, call.params); });
    // A failed compute returns an empty tensor, and two empty results would have equal shapes, so
    // this check comes before the comparison.
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Mage flow, BF16 matrices");
}

TEST(MageFlowRunner, UnservableCallsFail) {
    Model m(false);
    struct Case {
        const char* what;
        // Turns a well-formed call into one with a single fault, by clearing a pointer in params
        // or by replacing the tensor behind it.
        std::function<void(Call&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no context", [](Call& c) { c.params.context = nullptr; }, "needs the text context"},
        {"empty context", [](Call& c) { c.context = sd::Tensor<float>(); }, "needs the text context"},
        {"no time", [](Call& c) { c.params.timesteps = nullptr; }, "needs a latent and a time"},
        {"two samples", [](Call& c) { c.x = qd_test::fixture_input("mage_flow.x", {3, 3, 128, 2}); }, "one sample"},
        {"two timesteps", [](Call& c) { c.t = sd::Tensor<float>({2}, {1.f, 2.f}); }, "one timestep"},
        {"other channels", [](Call& c) { c.x = qd_test::fixture_input("mage_flow.x", {3, 3, 16, 1}); }, "channels"},
        {"other text width", [](Call& c) { c.context = qd_test::fixture_input("mage_flow.context", {32, 6, 1}); },
         "wide"},
        {"reference of other channels",
         [](Call& c) {
             c.refs = {qd_test::fixture_input("mage_flow.ref0", {2, 2, 64, 1})};
             c.params.ref_latents                  = &c.refs;
             c.params.ref_image_params.pass_to_dit = true;
         },
         "reference latent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh valid call for each case keeps one case's fault from causing the next one's
        // failure.
        Call call({3, 3, 128, 1}, 500.f);
        c.spoil(call);
        // Created anew for each case and before compute, so that the message found belongs to this
        // call.
        qd_test::ErrorLog log;
        EXPECT_TRUE(m.runner->compute(2, call.params).empty());
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
}

}  // namespace
