/*
 * Checks the T5 and umT5 encoders on the CPU with weights built in memory: the relative position
 * buckets, the configuration read from tensor names and shapes, the states against stored
 * references, the effect of padding, and the refusal of bad input. The tests that compute states
 * build a Model, which creates the runner from a tensor directory, allocates its parameters and
 * fills them, in that order. Its run method then turns ids and an optional additive mask into
 * states, or into an empty tensor when the input is refused. The detection tests need only names
 * and shapes, and so never allocate weights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/te/t5.h"
#include "t5/t5_reference.h"
#include "test_model/t5.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "text_encoders.t5xxl.transformer";
// The additive mask holds 0 for a token and minus infinity for padding: added to the logits before
// the softmax, the latter leaves a weight of zero.
const float kInf = std::numeric_limits<float>::infinity();

// A T5 runner over an in-memory test set.
struct Model {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<T5Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::T5TestSpec& spec, ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        // The set's names need the separating dot, while the runner takes the prefix without it.
        const auto tensors = qd_test::t5_test_tensors(spec, kPrefix + ".");
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<T5Runner>(backend, dir, kPrefix, spec.umt5, weights);
        EXPECT_TRUE(runner->load_error().empty()) << runner->load_error();
        // The parameters have no memory until this allocation, so it must come after the runner
        // has declared them and before the set's values are copied in.
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // Equal counts guard against a set holding tensors the runner does not declare, or the
        // reverse.
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~Model() {
        // The runner goes first, while the buffer behind its parameters still exists, and the
        // backend last, since the buffer was allocated from it.
        runner.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
    sd::Tensor<float> run(const std::vector<int>& ids, const std::vector<float>& mask = {}) {
        sd::Tensor<float> m;
        // An empty mask leaves m empty, which stands for no mask; padding is then attended to like
        // any token.
        if (!mask.empty()) m = sd::Tensor<float>({static_cast<int64_t>(mask.size())}, mask);
        return runner->compute(2, sd::Tensor<int>({static_cast<int64_t>(ids.size())}, ids), m);
    }
};

TEST(T5Buckets, TellingDistances) {
    struct Case {
        int64_t relative;  // key position minus query position
        int32_t bucket;
    };
    // Keys at or before the query use buckets 0 to 15 and later keys the same plus 16. Distances
    // below 8 have a bucket each, and larger ones share buckets on a log scale that ends at 128.
    // Distance -16 gives 8 + 8 * ln(16/8) / ln(128/8) = 10, and +16 gives 26; from 128 on the last
    // bucket of each half is kept.
    const Case cases[] = {
        {0, 0},    {-1, 1},   {1, 17},   {-7, 7},    {-8, 8},    {-12, 9},   {-16, 10}, {-32, 12},
        {-64, 14}, {-127, 15}, {-128, 15}, {-5000, 15}, {7, 23},   {8, 24},    {16, 26},  {127, 31},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t5_relative_position_bucket(c.relative), c.bucket) << "distance " << c.relative;
    }
    EXPECT_EQ(t5_relative_position_buckets(1), std::vector<int32_t>{0});
    // Row q holds the buckets of every key k seen from q.
    const std::vector<int32_t> table = t5_relative_position_buckets(3);
    // The table is flat, row after row: query 0 sees distances 0, 1, 2 and so 0, 17, 18, while
    // query 2 sees -2, -1, 0 and so 2, 1, 0.
    EXPECT_EQ(table, (std::vector<int32_t>{0, 17, 18, 1, 0, 17, 2, 1, 0}));
}

// Builds a directory of names and dimensions without any data, which is all the configuration
// detection is given.
OrderedMap<std::string, TensorStorage> dir_with(const std::vector<std::pair<std::string, std::vector<int64_t>>>& t) {
    OrderedMap<std::string, TensorStorage> dir;
    for (const auto& e : t) {
        TensorStorage ts;
        ts.name = e.first;
        ts.n_dims = static_cast<int32_t>(e.second.size());
        for (size_t i = 0; i < e.second.size(); i++) ts.ne[i] = e.second[i];
        dir[e.first] = ts;
    }
    return dir;
}

// Lists the weights of one encoder block. Each matrix is dim by dim, so the model, attention and
// feed-forward widths all come out as dim; a test that needs them to differ has to list its
// tensors itself.
std::vector<std::pair<std::string, std::vector<int64_t>>> block_names(int block, int64_t dim) {
    const std::string b = "t5.encoder.block." + std::to_string(block) + ".layer.";
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (const char* n : {"0.SelfAttention.q.weight", "0.SelfAttention.k.weight", "0.SelfAttention.v.weight",
                          "0.SelfAttention.o.weight", "1.DenseReluDense.wi_0.weight", "1.DenseReluDense.wi_1.weight",
                          "1.DenseReluDense.wo.weight", "0.layer_norm.weight", "1.layer_norm.weight"}) {
        // The layer norms are the only vectors here, and are told apart by their names.
        out.push_back({b + n, std::string(n).find("norm") != std::string::npos
                                  ? std::vector<int64_t>{dim}
                                  : std::vector<int64_t>{dim, dim}});
    }
    return out;
}

TEST(T5Config, DetectedFromWeights) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        bool umt5;
        int64_t layers, model_dim, inner_dim, ff_dim, heads, vocab;
        bool error;
    };
    auto blocks = [](std::vector<int> ids, int64_t dim) {
        std::vector<std::pair<std::string, std::vector<int64_t>>> out;
        for (int i : ids) {
            auto b = block_names(i, dim);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    // Both lists are taken by value, so appending to a leaves the caller's list as it was.
    auto with = [](std::vector<std::pair<std::string, std::vector<int64_t>>> a,
                   std::vector<std::pair<std::string, std::vector<int64_t>>> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The layer count is the largest block index plus one, so blocks 0, 3 and 11 give 12. Heads
    // are the attention width over 64, so 128 gives 2, but 96 does not divide and keeps the
    // default of 64. Sizes with no tensor to show them keep their defaults too, such as the
    // feed-forward width of 10240 when only a query matrix is present.
    const std::vector<Case> cases = {
        {"no block names keep the defaults", {}, false, 24, 4096, 4096, 10240, 64, 32128, false},
        {"umT5 defaults", {}, true, 24, 4096, 4096, 10240, 64, 256384, false},
        {"blocks with gaps count to the largest", blocks({0, 3, 11}, 128), false, 12, 128, 128, 128, 2, 32128, false},
        {"shared table sets rows and width",
         with(blocks({0, 1}, 128), {{"t5.shared.weight", {128, 500}}}), false, 2, 128, 128, 128, 2, 500, false},
        {"attention width not a multiple of 64 keeps the heads",
         {{"t5.encoder.block.0.layer.0.SelfAttention.q.weight", {64, 96}}}, false, 1, 64, 96, 10240, 64, 32128,
         false},
        {"a block index beyond the tensors present is refused",
         with(blocks({0}, 64), {{"t5.encoder.block.4000000.layer.0.layer_norm.weight", {64}}}), false, 4000001, 64,
         64, 64, 1, 32128, true},
        {"a block index that is not a number is refused",
         with(blocks({0}, 64), {{"t5.encoder.block.x.layer.0.layer_norm.weight", {64}}}), false, 1, 64, 64, 64, 1,
         32128, true},
    };
    for (const Case& c : cases) {
        const T5Config cfg = T5Config::detect_from_weights(dir_with(c.tensors), "t5", c.umt5);
        EXPECT_EQ(cfg.num_layers, c.layers) << c.what;
        EXPECT_EQ(cfg.model_dim, c.model_dim) << c.what;
        EXPECT_EQ(cfg.inner_dim, c.inner_dim) << c.what;
        EXPECT_EQ(cfg.ff_dim, c.ff_dim) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.vocab_size, c.vocab) << c.what;
        // The expected flag depends on the umT5 argument alone, not on the tensors listed.
        EXPECT_EQ(cfg.relative_bias_first_layer_only, !c.umt5) << c.what;
        // A refused directory still has its other fields checked above: index 4000000 gives
        // 4000001 layers along with the error.
        EXPECT_EQ(!cfg.error.empty(), c.error) << c.what << ": " << cfg.error;
    }
}

TEST(T5Runner, MatchesReference) {
    struct Case {
        const char* fixture;
        bool umt5;
        bool f16;
        double tolerance;  // relative to the reference's largest magnitude
    };
    // F16 weights are rounded when stored, so those cases get a bound a hundred times wider than
    // the F32 ones.
    const Case cases[] = {
        {"t5", false, false, 1e-4},   {"t5_mask", false, false, 1e-4},  {"umt5", true, false, 1e-4},
        {"umt5_mask", true, false, 1e-4}, {"t5_mask", false, true, 1e-2}, {"umt5_mask", true, true, 1e-2},
    };
    for (const Case& c : cases) {
        const qd_test::T5Reference ref = qd_test::read_t5_reference(c.fixture);
        // With no rows t5_max_diff compares nothing and returns 0, so a reference that could not
        // be read has to stop the test here.
        ASSERT_FALSE(ref.states.empty()) << c.fixture;
        qd_test::T5TestSpec spec;
        spec.umt5 = c.umt5;
        spec.f16 = c.f16;
        Model m(spec);
        const sd::Tensor<float> out = m.run(ref.ids, ref.mask);
        // The state width comes first, then the tokens, then a batch of one, so the values of one
        // token lie next to each other.
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{64, static_cast<int64_t>(ref.ids.size()), 1})) << c.fixture;
        const double d = qd_test::t5_max_diff(out, ref);
        EXPECT_LT(d, c.tolerance * ref.peak) << c.fixture << (c.f16 ? " F16" : " F32");
        std::cout << c.fixture << (c.f16 ? " F16" : " F32") << ": max difference " << d << " of peak " << ref.peak
                  << "\n";
    }
}

// The states with BF16 matrices and the attention on the BF16 dot against
// the same with the F32 attention kernel, T5 (relative bias in the first
// layer only) and umT5 (in every layer), the padding masked. T5 does not
// scale its logits, so BF16 queries and keys move them more than in
// scaled attention: measured 1.2e-2 (T5) and 1.6e-2 (umT5) of the peak,
// next to 9.5e-3 and 8.0e-3 that the BF16 matrices alone are from the
// reference; bound 5e-2. The two must differ: the BF16 form is taken.
TEST(T5Runner, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot both runs would take the same attention path, and the check that they
    // differ could not hold.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    for (const char* fixture : {"t5_mask", "umt5_mask"}) {
        const qd_test::T5Reference ref = qd_test::read_t5_reference(fixture);
        ASSERT_FALSE(ref.states.empty()) << fixture;
        qd_test::T5TestSpec spec;
        // The fixture name selects the variant, which must match the encoder the reference states
        // were made with.
        spec.umt5 = std::string(fixture) == "umt5_mask";
        spec.f16 = true;
        // The spec makes the matrices half precision, and the second argument then declares them
        // as BF16 instead of F16.
        Model m(spec, GGML_TYPE_BF16);
        // Both results come from the same model and inputs, so the change of attention kernel is
        // all that separates them.
        const auto c = qd_test::bf16_attention_change([&] { return m.run(ref.ids, ref.mask); });
        ASSERT_EQ(c.on.shape(), c.off.shape()) << fixture;
        qd_test::expect_bf16_attention_near(c, 5e-2, std::string(fixture) + ", BF16 matrices",
                                            std::string(fixture) + "_max_abs_diff_over_peak");
    }
}

TEST(T5Runner, TrailingPaddingLeavesRealTokens) {
    for (bool umt5 : {false, true}) {
        qd_test::T5TestSpec spec;
        spec.umt5 = umt5;
        Model m(spec);
        const std::vector<int> ids = {37, 1200, 5, 31000, 1};
        // The short run gets an explicit mask of zeros rather than none, so that both runs are
        // masked and differ only in the padding.
        const sd::Tensor<float> bare = m.run(ids, std::vector<float>(ids.size(), 0.0f));
        std::vector<int> padded = ids;
        std::vector<float> mask(ids.size(), 0.0f);
        // Six padding entries after five tokens make the eleven positions checked below.
        for (int i = 0; i < 6; i++) {
            padded.push_back(0);
            mask.push_back(-kInf);
        }
        const sd::Tensor<float> long_run = m.run(padded, mask);
        ASSERT_EQ(long_run.shape()[1], 11);
        double d = 0, peak = 0;
        // Each token's 64 values are contiguous and the padding trails, so the first 5 * 64 = 320
        // values are the real tokens in both outputs.
        for (int64_t i = 0; i < bare.numel(); i++) {
            d = std::max(d, std::fabs(static_cast<double>(bare.data()[i]) - long_run.data()[i]));
            peak = std::max(peak, std::fabs(static_cast<double>(bare.data()[i])));
        }
        EXPECT_LT(d, 1e-5 * peak) << (umt5 ? "umT5" : "T5");
        // Without the mask the padding is attended to and changes them.
        const sd::Tensor<float> unmasked = m.run(padded);
        double moved = 0;
        for (int64_t i = 0; i < bare.numel(); i++) {
            moved = std::max(moved, std::fabs(static_cast<double>(bare.data()[i]) - unmasked.data()[i]));
        }
        // Guards the check above: if padding had no effect even without a mask, the small
        // difference there would prove nothing. The threshold is a hundred times that bound.
        EXPECT_GT(moved, 1e-3 * peak);
    }
}

TEST(T5Runner, RefusesBadInput) {
    qd_test::T5TestSpec spec;
    Model m(spec);
    struct Case {
        const char* what;
        std::vector<int> ids;
        std::vector<float> mask;
    };
    // The table has 32128 rows, so valid ids run from 0 to 32127. The last case gives two mask
    // values for three ids.
    const std::vector<Case> cases = {
        {"an id equal to the row count", {5, 32128, 1}, {}},
        {"an id far beyond the table", {5, 1 << 30, 1}, {}},
        {"a negative id", {-1, 1}, {}},
        {"a mask of another length", {5, 6, 1}, {0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        // A refusal shows as an empty tensor, so a caller has to test for that before reading the
        // states.
        EXPECT_TRUE(m.run(c.ids, c.mask).empty()) << c.what;
    }
    // The last row is a valid id; a one-token input gives rank 3.
    const sd::Tensor<float> one = m.run({32127});
    // The same runner has just refused four inputs, so this also shows that a refusal leaves it
    // able to compute.
    EXPECT_EQ(one.shape(), (std::vector<int64_t>{64, 1, 1}));
}

TEST(T5Runner, DamagedBlockIndexBuildsNothing) {
    auto tensors = qd_test::t5_test_tensors(qd_test::T5TestSpec{}, kPrefix + ".");
    // Copying an existing tensor keeps the shape and data valid, so the block index in the new
    // name is the only thing wrong.
    qd_test::TestModelTensor bad = tensors.back();
    bad.name = kPrefix + ".encoder.block.99999.layer.1.layer_norm.weight";
    tensors.push_back(bad);
    ggml_backend_t backend = ggml_backend_cpu_init();
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    {
        // The runner lives in an inner scope so that it is destroyed before the backend it was
        // given is freed.
        T5Runner r(backend, qd_test::directory_of(tensors), kPrefix, false, weights);
        EXPECT_NE(r.load_error().find("99999"), std::string::npos) << r.load_error();
        std::map<std::string, ggml_tensor*> params;
        r.get_param_tensors(params, kPrefix);
        // Block 0 is complete in the directory, yet it must be absent too: the damaged index stops
        // the whole build, not just its own block.
        EXPECT_EQ(params.count(kPrefix + ".encoder.block.0.layer.0.SelfAttention.q.weight"), 0u);
        // Computing on a runner that failed to load returns an empty tensor, the same result as
        // for refused input, although no parameters were allocated.
        EXPECT_TRUE(r.compute(1, sd::Tensor<int>({2}, {5, 1}), {}).empty());
    }
    ggml_backend_free(backend);
}

}  // namespace
