// The one-pass rotary embedding of the CPU backend against the broadcasting
// form built from ggml's own operations: same values bit for bit over head
// widths, pair layouts, head and batch counts, strided inputs and thread
// counts; and which form a graph gets. The pass that also norms each head
// row against ggml's norm, gain and concatenation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/kernels/ggml_rope_rows.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"
#include "core/kernels/fused_rows_test_util.h"
#include "model/common/rope.h"

using namespace graph_test;

namespace {

struct RopeCase {
    const char* name;
    int64_t d, H, L, N;
    bool interleaved;
    int64_t extra;  // columns of the wider tensor x is a view of (0: x itself)
};

const RopeCase kCases[] = {
    {"pairs side by side, one head", 4, 1, 3, 1, true, 0},
    {"pairs side by side, odd token count", 8, 3, 7, 1, true, 0},
    {"halves, odd token count", 8, 3, 7, 1, false, 0},
    {"halves, batch 2", 16, 2, 5, 2, false, 0},
    {"pairs, batch 3", 6, 2, 4, 3, true, 0},
    {"head width 128, halves", 128, 3, 9, 1, false, 0},
    {"head width 128, pairs", 128, 2, 9, 2, true, 0},
    {"view of a wider row (fused q/k/v)", 8, 2, 5, 2, true, 24},
    {"view of a wider row, halves", 64, 2, 3, 1, false, 64},
};

// Host data of x (the tensor itself, or the wider one it is a view of) and
// of the table; the runner reads them when it computes.
struct RopeData {
    sd::Tensor<float> x, pe;
    explicit RopeData(const RopeCase& c)
        : x({c.d + c.extra, c.H, c.L, c.N}, random_vector(static_cast<size_t>((c.d + c.extra) * c.H * c.L * c.N), 31)),
          pe({2, 2, c.d / 2, c.L}, random_vector(static_cast<size_t>(4 * (c.d / 2) * c.L), 32)) {}
};

ggml_tensor* build(TestRunner& r, ggml_context* g, const RopeCase& c, const RopeData& data) {
    ggml_tensor* x = r.make_input(data.x);
    if (c.extra != 0) {
        x = ggml_view_4d(g, x, c.d, c.H, c.L, c.N, x->nb[1], x->nb[2], x->nb[3], c.extra / 2 * sizeof(float));
    }
    return Rope::apply_rope(g, x, r.make_input(data.pe), c.interleaved);
}

TEST(RopeRows, EqualsBroadcastingForm) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const RopeData data(c);
        TestRunner ref_runner;
        ref_runner.alloc_params();
        auto ref = ref_runner.run([&](GGMLRunnerContext* ctx) {
            // An unmarked context gets the form built from ggml's operations.
            ggml_ext_mark_cpu_context(ctx->ggml_ctx, false);
            return build(ref_runner, ctx->ggml_ctx, c, data);
        });
        ASSERT_TRUE(ref.has_value());
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            TestRunner runner;
            runner.alloc_params();
            ggml_tensor* node = nullptr;
            auto got          = runner.run(
                [&](GGMLRunnerContext* ctx) {
                    node = build(runner, ctx->ggml_ctx, c, data);
                    return node;
                },
                threads);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(ggml_ext_op_kind(node), GGML_OP_ROPE_ROWS);
            ASSERT_EQ(got->shape(), ref->shape());
            EXPECT_EQ(std::memcmp(got->data(), ref->data(), ref->numel() * sizeof(float)), 0)
                << "max difference " << max_abs_diff(got->values(), ref->values());
        }
    }
}

// Which form a graph gets: the one pass only for a context marked as the
// CPU backend's and inputs it reads as they are.
TEST(RopeRows, Choice) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* x  = ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 2, 5, 1);
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, 4, 5);
    ggml_tensor* xh = ggml_new_tensor_4d(g, GGML_TYPE_F16, 8, 2, 5, 1);
    ggml_tensor* pe_short = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, 4, 1);
    struct {
        const char* what;
        bool marked;
        ggml_tensor* x;
        ggml_tensor* pe;
        bool readable;  // inputs the one pass reads as they are
        bool one_pass;
    } cases[] = {
        {"marked context, F32", true, x, pe, true, true},
        {"unmarked context", false, x, pe, true, false},
        {"F16 input", true, xh, pe, false, false},
        {"table of one token for five", true, x, pe_short, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_ext_mark_cpu_context(g, c.marked);
        EXPECT_EQ(ggml_ext_context_on_cpu(g), c.marked);
        EXPECT_EQ(ggml_rope_rows_supported(c.x, c.pe), c.readable);
        if (c.readable) {
            EXPECT_EQ(ggml_ext_op_kind(Rope::apply_rope(g, c.x, c.pe, true)) == GGML_OP_ROPE_ROWS, c.one_pass);
        }
    }
    ggml_ext_mark_cpu_context(g, false);
    ggml_free(g);
}

// The per-head RMS norm, gain and rotation as one pass against ggml's RMS
// norm, its product with the gain, the concatenation of two streams along
// the tokens and the one-pass rotation, bit for bit on 1, 3 and 8 threads:
// one stream or two (each with its own gain), inputs as views of a wider
// fused projection, batches, both pair layouts, values of spread
// magnitudes (a sum of squares taken in another order or precision rounds
// differently).
TEST(RmsNormRopeRows, EqualsNormGainConcatRotate) {
    struct Case {
        const char* name;
        int64_t d, H, La, Lb, N;  // Lb 0: one stream
        bool interleaved;
        int64_t extra;            // floats of the wider rows the inputs are views of (0: none)
    };
    const Case cases[] = {
        {"one stream, one head", 4, 1, 3, 0, 1, true, 0},
        {"one stream, view of a fused projection", 16, 3, 7, 0, 1, true, 96},
        {"two streams", 8, 2, 3, 5, 1, true, 0},
        {"two streams of views, head width 128", 128, 3, 2, 9, 1, true, 768},
        {"two streams, halves, batch 2", 16, 2, 4, 3, 2, false, 64},
        {"more threads than rows", 6, 1, 1, 1, 1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t L    = c.La + c.Lb;
        const int64_t wide = c.extra != 0 ? c.extra : c.d * c.H;
        auto spread = [](size_t n, uint32_t seed) {
            std::vector<float> v = random_vector(n, seed, -1.f, 1.f);
            for (size_t i = 0; i < n; i++) v[i] = std::ldexp(v[i], static_cast<int>(i * 7 % 23) - 11);
            return v;
        };
        const sd::Tensor<float> ha({wide, c.La, c.N}, spread(static_cast<size_t>(wide * c.La * c.N), 61));
        const sd::Tensor<float> hb({wide, std::max<int64_t>(c.Lb, 1), c.N},
                                   spread(static_cast<size_t>(wide * std::max<int64_t>(c.Lb, 1) * c.N), 62));
        const sd::Tensor<float> wa({c.d}, random_vector(static_cast<size_t>(c.d), 63, 0.5f, 1.5f));
        const sd::Tensor<float> wb({c.d}, random_vector(static_cast<size_t>(c.d), 64, 0.5f, 1.5f));
        const sd::Tensor<float> pe({2, 2, c.d / 2, L}, random_vector(static_cast<size_t>(2 * c.d * L), 65));
        const float eps = 1e-6f;
        auto build = [&](bool fused, TestRunner& runner, ggml_context* g) {
            // Queries at an offset inside the wider rows, as a fused
            // projection's views are.
            const size_t off = c.extra != 0 ? static_cast<size_t>(c.d) * sizeof(float) : 0;
            auto view        = [&](const sd::Tensor<float>& t) {
                ggml_tensor* h = runner.make_input(t);
                return ggml_view_4d(g, h, c.d, c.H, h->ne[1], h->ne[2], c.d * sizeof(float), h->nb[1], h->nb[2],
                                    off);
            };
            ggml_tensor* a  = view(ha);
            ggml_tensor* b  = c.Lb > 0 ? view(hb) : nullptr;
            ggml_tensor* ga = runner.make_input(wa);
            ggml_tensor* gb = c.Lb > 0 ? runner.make_input(wb) : nullptr;
            ggml_tensor* p  = runner.make_input(pe);
            if (fused) {
                return ggml_rms_norm_rope_rows(g, a, ga, b, gb, eps, p, c.interleaved);
            }
            ggml_tensor* x = ggml_mul(g, ggml_rms_norm(g, a, eps), ga);
            if (b != nullptr) x = ggml_concat(g, x, ggml_mul(g, ggml_rms_norm(g, b, eps), gb), 2);
            return ggml_rope_rows(g, x, p, c.interleaved);
        };
        qd_test::expect_fused_gives_unfused_bits(build, GGML_OP_RMS_NORM_ROPE_ROWS);
    }
}

TEST(RmsNormRopeRows, Supported) {
    ggml_init_params p{};
    p.mem_size      = 64 * ggml_tensor_overhead();
    p.no_alloc      = true;
    ggml_context* g = ggml_init(p);
    ggml_tensor* a  = ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 2, 3, 1);
    ggml_tensor* b  = ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 2, 2, 1);
    ggml_tensor* w  = ggml_new_tensor_1d(g, GGML_TYPE_F32, 8);
    ggml_tensor* pe3 = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, 4, 3);
    ggml_tensor* pe5 = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, 4, 5);
    struct {
        const char* what;
        ggml_tensor *a, *wa, *b, *wb, *pe;
        bool supported;
    } cases[] = {
        {"one stream", a, w, nullptr, nullptr, pe3, true},
        {"two streams", a, w, b, w, pe5, true},
        {"table for one stream of two", a, w, b, w, pe3, false},
        {"second stream without its gain", a, w, b, nullptr, pe5, false},
        {"gain of another width", a, ggml_new_tensor_1d(g, GGML_TYPE_F32, 4), nullptr, nullptr, pe3, false},
        {"other head counts", a, w, ggml_new_tensor_4d(g, GGML_TYPE_F32, 8, 1, 2, 1), w, pe5, false},
        {"F16 input", ggml_new_tensor_4d(g, GGML_TYPE_F16, 8, 2, 3, 1), w, nullptr, nullptr, pe3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_rms_norm_rope_rows_supported(c.a, c.wa, c.b, c.wb, c.pe), c.supported);
    }
    ggml_free(g);
}

}  // namespace
