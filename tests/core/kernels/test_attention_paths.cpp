// Attention through ggml's paths (plain products and the fused flash
// kernel) and the tiled operation against a double-precision reference
// computed here, over the head widths the models use and token counts that
// leave partial kernel tiles, with and without masks; plus one PyTorch
// fixture at the width-40 shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/kernels/attention_tiled.h"
#include "core/graph/graph_test_util.h"

using namespace graph_test;

namespace {

enum class MaskKind { None, PerRow, Broadcast, Blocked };

struct AttnCase {
    const char* name;
    int64_t D, H, Hkv, Lq, Lk, N;
    MaskKind mask;
};

// Largest difference of the plain and flash results from the reference.
TEST(AttentionPaths, HeadWidthsTokenCountsAndMasks) {
    const AttnCase cases[] = {
        {"width 40, two query tiles, last partial", 40, 2, 2, 67, 71, 1, MaskKind::None},
        {"width 40, per-row mask", 40, 2, 2, 67, 71, 1, MaskKind::PerRow},
        {"width 64, odd counts, batch 2", 64, 2, 2, 65, 77, 2, MaskKind::None},
        {"width 64, mask broadcast over rows", 64, 2, 2, 65, 77, 1, MaskKind::Broadcast},
        {"width 80, grouped key/value heads", 80, 4, 2, 70, 33, 1, MaskKind::None},
        {"width 80, masked-out key tile", 80, 2, 2, 66, 130, 1, MaskKind::Blocked},
        {"width 128, fewer queries than a tile", 128, 2, 2, 9, 65, 1, MaskKind::PerRow},
        {"width 8, short rows", 8, 4, 4, 5, 7, 2, MaskKind::None},
        {"width 20, below the SIMD width", 20, 3, 3, 64, 64, 1, MaskKind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto qv = random_vector(static_cast<size_t>(c.H * c.D * c.Lq * c.N), 11, -2.f, 2.f);
        const auto kv = random_vector(static_cast<size_t>(c.Hkv * c.D * c.Lk * c.N), 12, -2.f, 2.f);
        const auto vv = random_vector(static_cast<size_t>(c.Hkv * c.D * c.Lk * c.N), 13);
        const int64_t mask_rows = c.mask == MaskKind::Broadcast ? 1 : c.Lq;
        std::vector<float> mv;
        if (c.mask != MaskKind::None) {
            mv = random_vector(static_cast<size_t>(mask_rows * c.Lk), 14, -3.f, 1.f);
            if (c.mask == MaskKind::Blocked) {
                // The first 64 keys are hidden from every query: the flash
                // kernel skips such a tile.
                for (int64_t i = 0; i < mask_rows; i++)
                    for (int64_t j = 0; j < 64; j++) mv[static_cast<size_t>(i * c.Lk + j)] = -INFINITY;
            }
        }
        const std::vector<float>* mp = c.mask == MaskKind::None ? nullptr : &mv;
        const auto expect = reference_attention(qv, kv, vv, mp, mask_rows, c.H, c.Hkv, c.D, c.Lq, c.Lk, c.N);
        for (int path = 0; path < 3; path++) {
            // ggml's plain products, ggml's flash kernel, the tiled operation.
            const bool flash = path == 1;
            SCOPED_TRACE(path == 0 ? "plain" : path == 1 ? "flash" : "tiled");
            attention_tiled_set_enabled(path == 2);
            TestRunner runner;
            sd::Tensor<float> q({c.H * c.D, c.Lq, c.N}, qv);
            sd::Tensor<float> k({c.Hkv * c.D, c.Lk, c.N}, kv);
            sd::Tensor<float> v({c.Hkv * c.D, c.Lk, c.N}, vv);
            sd::Tensor<float> m({c.Lk, mask_rows}, mp != nullptr ? mv : std::vector<float>(c.Lk * mask_rows));
            auto y = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_tensor* mask = mp != nullptr ? runner.make_input(m) : nullptr;
                return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, runner.make_input(q), runner.make_input(k),
                                              runner.make_input(v), c.H, mask, false, flash);
            });
            attention_tiled_set_enabled(true);
            ASSERT_TRUE(y.has_value());
            ASSERT_EQ(y->values().size(), expect.size());
            EXPECT_EQ(y->shape()[0], c.H * c.D);
            EXPECT_EQ(y->shape()[1], c.Lq);
            const float err = max_abs_diff(y->values(), expect);
            if (getenv("QD_TEST_VERBOSE") != nullptr) {
                printf("%s path %d max abs diff %.3g\n", c.name, path, err);
            }
            // Both paths compute in F32 on the CPU; the flash kernel takes
            // its mask in F16.
            EXPECT_LE(err, flash && mp != nullptr ? 5e-4f : 2e-5f);
        }
    }
}

// The flash path pads values that are not a multiple of 16 wide and keeps
// one fused node; the plain path folds the scale and a full mask into the
// softmax.
TEST(AttentionPaths, GraphShape) {
    struct Case {
        int64_t D;
        bool flash;
        bool full_mask;
        int flash_nodes, pads, scales, adds;
    };
    const Case cases[] = {
        {40, true, false, 1, 1, 0, 0},  {48, true, false, 1, 0, 0, 0},  {80, true, true, 1, 0, 0, 0},
        {40, false, true, 0, 2, 0, 0},  {64, false, true, 0, 0, 0, 0},  {64, false, false, 0, 0, 1, 1},
    };
    // (without a mask, both paths build the fused node: see FusedWithoutMask)
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "D " << c.D << " flash " << c.flash << " full mask " << c.full_mask);
        GraphProbe p;
        const int64_t H = 2, Lq = 70, Lk = 30;
        ggml_tensor* q    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * c.D, Lq, 1);
        ggml_tensor* k    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * c.D, Lk, 1);
        ggml_tensor* v    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * c.D, Lk, 1);
        ggml_tensor* mask = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, Lk, c.full_mask ? Lq : 1);
        ggml_tensor* out  = ggml_ext_attention_ext(p.ctx, cpu_backend(), q, k, v, H, mask, false, c.flash);
        ggml_cgraph* gf   = p.expand(out);
        EXPECT_EQ(count_nodes(gf, GGML_OP_FLASH_ATTN_EXT), c.flash_nodes);
        EXPECT_EQ(count_nodes(gf, GGML_OP_PAD), c.pads);
        EXPECT_EQ(count_nodes(gf, GGML_OP_SCALE), c.scales);
        EXPECT_EQ(count_nodes(gf, GGML_OP_ADD), c.adds);
        EXPECT_EQ(out->ne[0], H * c.D);
        EXPECT_EQ(out->ne[1], Lq);
    }
}

// Without a mask, attention on the CPU takes the fused kernel (F32 keys and
// values) whenever its query tiles fill, flash switch or not; with a mask,
// too few queries, or no backend to run it, the plain path is built unless
// flash attention is asked for.
TEST(AttentionPaths, FusedWithoutMask) {
    struct Case {
        const char* name;
        bool flash, mask, cpu;
        int64_t Lq;
        int flash_nodes, casts;
    };
    const Case cases[] = {
        {"plain switch, no mask, 64 queries", false, false, true, 64, 1, 0},
        {"plain switch, no mask, 63 queries", false, false, true, 63, 0, 0},
        {"plain switch, mask", false, true, true, 64, 0, 0},
        {"plain switch, no backend given", false, false, false, 64, 0, 0},
        {"flash switch, no mask", true, false, true, 63, 1, 0},
        {"flash switch, mask (read in F16)", true, true, true, 64, 1, 1},
        {"flash switch, no backend given (F16 keys and values)", true, false, false, 64, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphProbe p;
        const int64_t H = 2, D = 40, Lk = 30;
        ggml_tensor* q    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, c.Lq, 1);
        ggml_tensor* k    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, Lk, 1);
        ggml_tensor* v    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, H * D, Lk, 1);
        ggml_tensor* mask = c.mask ? ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, Lk, c.Lq) : nullptr;
        ggml_tensor* out =
            ggml_ext_attention_ext(p.ctx, c.cpu ? cpu_backend() : nullptr, q, k, v, H, mask, false, c.flash);
        ggml_cgraph* gf = p.expand(out);
        EXPECT_EQ(count_nodes(gf, GGML_OP_FLASH_ATTN_EXT), c.flash_nodes);
        int casts = 0;
        for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
            ggml_tensor* n = ggml_graph_node(gf, i);
            casts += (n->op == GGML_OP_CPY && n->type == GGML_TYPE_F16) ? 1 : 0;
        }
        EXPECT_EQ(casts, c.casts);
    }
}

// The width-40 shape of the SD 1.x UNet's first level against PyTorch's
// scaled_dot_product_attention (tools/ref/ref_graph.py), both paths.
TEST(AttentionPaths, Width40AgainstTorch) {
    auto fx = read_fixture("attention_d40.bin");
    for (int path = 0; path < 3; path++) {
        // ggml's plain products, ggml's flash kernel, the tiled operation.
        const bool flash = path == 1;
        SCOPED_TRACE(path == 0 ? "plain" : path == 1 ? "flash" : "tiled");
        attention_tiled_set_enabled(path == 2);
        TestRunner runner;
        sd::Tensor<float> q(fx["in:q"].shape, fx["in:q"].data);
        sd::Tensor<float> k(fx["in:k"].shape, fx["in:k"].data);
        sd::Tensor<float> v(fx["in:v"].shape, fx["in:v"].data);
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, runner.make_input(q), runner.make_input(k),
                                          runner.make_input(v), 2, nullptr, false, flash);
        });
        attention_tiled_set_enabled(true);
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->values().size(), fx["out"].data.size());
        EXPECT_LE(max_abs_diff(y->values(), fx["out"].data), 2e-5f);
    }
}

}  // namespace
