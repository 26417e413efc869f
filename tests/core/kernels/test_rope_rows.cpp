// The one-pass rotary embedding of the CPU backend against the broadcasting
// form built from ggml's own operations: same values bit for bit over head
// widths, pair layouts, head and batch counts, strided inputs and thread
// counts; and which form a graph gets.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernels/ggml_rope_rows.h"
#include "core/kernels/graph_backend.h"
#include "core/graph/graph_test_util.h"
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

}  // namespace
