// Graph helpers against plain-loop references, node-structure rules and the
// assertion texts of broken preconditions; LoRA-style helpers; Linear paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/graph/graph_test_util.h"
#include "model/common/block.h"

using namespace graph_test;

namespace {

// Each value equals its index plus the start, so a wrong element in a result tells which source
// position it was taken from.
std::vector<float> iota(size_t n, float start = 0.f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = start + (float)i;
    return v;
}

// Value of element (i0, i1, i2, i3) of a contiguous host tensor.
float at(const sd::Tensor<float>& t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    // Extents the shape does not have count as 1, which matters because computed results come back
    // without trailing extents of 1. For shape {4, 3, 2}, element (1, 2, 1) is at (1 * 3 + 2) * 4
    // + 1 = 21.
    const auto& s = t.shape();
    int64_t e[4]  = {1, 1, 1, 1};
    for (size_t i = 0; i < s.size() && i < 4; i++) e[i] = s[i];
    return t.values()[(size_t)(((i3 * e[2] + i2) * e[1] + i1) * e[0] + i0)];
}

TEST(Helpers, SliceChunkPermute) {
    TestRunner runner;
    sd::Tensor<float> x({4, 3, 2}, iota(24));
    struct SliceCase {
        int dim;
        int64_t start, end;
        std::vector<int64_t> shape;
        float first;
    };
    // Negative bounds count from the end of the axis. On axis 1 with extent 3, a start of -1
    // becomes 2, and the first value is 2 * 4 = 8. On axis 0 with extent 4, the range -2 to -1
    // becomes 2 to 3 and starts at value 2. The slice on axis 2 leaves an extent of 1 at the end,
    // which the result shape drops.
    for (const SliceCase& c : {SliceCase{0, 1, 3, {2, 3, 2}, 1.f}, SliceCase{1, -1, 3, {4, 1, 2}, 8.f},
                               SliceCase{2, 1, 2, {4, 3}, 12.f}, SliceCase{0, -2, -1, {1, 3, 2}, 2.f}}) {
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            return ggml_ext_slice(ctx->ggml_ctx, runner.make_input(x), c.dim, c.start, c.end, true);
        });
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->shape(), c.shape);
        EXPECT_EQ(y->values()[0], c.first);
    }
    GraphProbe probe;
    ggml_tensor* t = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 4, 1, 3, 1);
    EXPECT_EQ(ggml_ext_slice(probe.ctx, t, 1, 5, 9, true), t);  // extent 1: the input itself
    // With the last argument false the slice stays a view: it keeps the strides of the source, and
    // only the extent of the cut axis changes.
    ggml_tensor* v = ggml_ext_slice(probe.ctx, t, 0, 1, 3, false);
    EXPECT_EQ(v->nb[1], t->nb[1]);
    EXPECT_EQ(v->nb[2], t->nb[2]);
    EXPECT_EQ(v->ne[0], 2);

    auto parts = runner.run([&](GGMLRunnerContext* ctx) {
        // Three chunks of an axis with extent 3 hold one row each. The last one is row 2 of both
        // planes, values 8 to 11 and 12 + 8 = 20 to 23.
        auto chunks = ggml_ext_chunk(ctx->ggml_ctx, runner.make_input(x), 3, 1, true);
        EXPECT_EQ(chunks.size(), 3u);
        return chunks[2];
    });
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->shape(), (std::vector<int64_t>{4, 1, 2}));
    EXPECT_EQ(parts->values(), (std::vector<float>{8, 9, 10, 11, 20, 21, 22, 23}));

    sd::Tensor<float> img({3, 2, 4, 1}, iota(24));  // [W, H, C, N]
    auto p = runner.run([&](GGMLRunnerContext* ctx) {
        // Each argument names the input axis that an output axis takes, so 2, 0, 1, 3 puts the
        // channels first. ggml_permute reads its arguments the other way round, as the destination
        // of each input axis. The copy makes the permuted view contiguous, as the host-side lookup
        // expects.
        return ggml_cont(ctx->ggml_ctx, ggml_ext_torch_permute(ctx->ggml_ctx, runner.make_input(img), 2, 0, 1, 3));
    });
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->shape(), (std::vector<int64_t>{4, 3, 2}));  // [C, W, H]
    // For example, output element (c = 2, w = 1, h = 0) is input element (1, 0, 2), which holds 2
    // * 6 + 1 = 13.
    for (int64_t w = 0; w < 3; w++)
        for (int64_t h = 0; h < 2; h++)
            for (int64_t c = 0; c < 4; c++) EXPECT_EQ(at(*p, c, w, h), at(img, w, h, c));
    ggml_tensor* idv = ggml_ext_torch_permute(probe.ctx, t, 0, 1, 2, 3);
    for (int i = 0; i < 4; i++) EXPECT_EQ(idv->ne[i], t->ne[i]);
}

TEST(HelpersDeathTest, AssertionTexts) {
    // The threadsafe style runs the test binary again for each death statement instead of
    // continuing in a bare fork, which matters in a process that may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GraphProbe probe;
    ggml_tensor* t = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 6, 3, 1, 1);
    // The start -1 becomes 5 on the axis of extent 6 while the end 0 stays 0, so the range is
    // empty. The expected texts are regular expressions, hence the escaped brackets and bars in
    // the lines below.
    EXPECT_DEATH(ggml_ext_slice(probe.ctx, t, 0, -1, 0, true), "end > start");
    EXPECT_DEATH(ggml_ext_slice(probe.ctx, t, 4, 0, 1, true), "dim >= 0 && dim < 4");
    EXPECT_DEATH(ggml_ext_slice(probe.ctx, t, 0, 2, 9, true), "end > start && end <= x->ne\\[dim\\]");
    // 6 does not divide by 4, and unequal chunks are not allowed.
    EXPECT_DEATH(ggml_ext_chunk(probe.ctx, t, 4, 0, true), "x->ne\\[dim\\] % num == 0");
    // Axis 0 is given twice, so the arguments are no permutation.
    EXPECT_DEATH(ggml_ext_torch_permute(probe.ctx, t, 0, 0, 1, 2), "Invalid permute input");
}

// y = x w^T + b by plain loops.
std::vector<float> linear_ref(const std::vector<float>& x, int64_t in, int64_t rows, const std::vector<float>& w,
                              int64_t out, const std::vector<float>* b) {
    // The weight is read as one row of input width per output, the memory order of a ggml tensor
    // [in, out]. Sums are kept in double, so the rounding of the reference itself stays small
    // against the tolerances. A null b means no bias.
    std::vector<float> y((size_t)(rows * out));
    for (int64_t r = 0; r < rows; r++)
        for (int64_t o = 0; o < out; o++) {
            double acc = b ? (*b)[o] : 0.0;
            for (int64_t i = 0; i < in; i++) acc += (double)x[r * in + i] * w[o * in + i];
            y[r * out + o] = (float)acc;
        }
    return y;
}

TEST(Helpers, LinearBatchingAndScale) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    // ggml lists the input width first: 4 inputs, 3 outputs.
    ggml_tensor* w = ggml_new_tensor_2d(runner.params_ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* b = ggml_new_tensor_1d(runner.params_ctx, GGML_TYPE_F32, 3);
    // Both parameters have to exist before this call, since it allocates the tensors present in
    // the context at that moment; filling them comes after.
    runner.alloc_params();
    auto wv = random_vector(12, 1), bv = random_vector(3, 2);
    set_tensor_f32(w, wv);
    set_tensor_f32(b, bv);
    struct Case {
        std::vector<int64_t> shape;
        float scale;
        bool flattened;
    };
    // The first two cases sit on either side of a limit on outer slices: 32 * 32 = 1024 is
    // multiplied as it is, 41 * 25 = 1025 is flattened by reshapes first. The other two use a
    // scale above and below 1.
    for (const Case& c : {Case{{4, 2, 32, 32}, 1.f, false}, Case{{4, 2, 41, 25}, 1.f, true},
                          Case{{4, 3, 2, 1}, 4.f, false}, Case{{4, 3}, 0.5f, false}}) {
        // Everything but the first extent counts as rows: {4, 2, 41, 25} gives 2050.
        int64_t rows = 1;
        for (size_t i = 1; i < c.shape.size(); i++) rows *= c.shape[i];
        auto xv = random_vector((size_t)(4 * rows), 3);
        sd::Tensor<float> x(c.shape, xv);
        int scale_nodes = -1, reshapes = -1;
        // compute is called directly rather than through run because the callback needs the graph
        // itself to count its nodes.
        auto y          = runner.compute<float>(
            [&]() {
                ggml_cgraph* gf  = runner.new_graph_custom(256);
                ggml_tensor* out = ggml_ext_linear(runner.compute_ctx, runner.make_input(x), w, b, true, c.scale);
                ggml_build_forward_expand(gf, out);
                scale_nodes = count_nodes(gf, GGML_OP_SCALE);
                reshapes    = count_nodes(gf, GGML_OP_RESHAPE);
                return gf;
            },
            2);
        ASSERT_TRUE(y.has_value());
        // Only the width changes, from 4 to 3. Trailing extents of 1 are then removed as in the
        // computed result, so {4, 3, 2, 1} is expected back as {3, 3, 2}.
        std::vector<int64_t> expect_shape = c.shape;
        expect_shape[0]                   = 3;
        while (expect_shape.size() > 1 && expect_shape.back() == 1) expect_shape.pop_back();
        EXPECT_EQ(y->shape(), expect_shape);
        // The reference knows nothing of the scale, so the check also proves that scaling cancels
        // out and that the bias is not scaled with the product.
        auto ref = linear_ref(xv, 4, rows, wv, 3, &bv);
        EXPECT_LE(max_abs_diff(y->values(), ref), 1e-5f);
        // A scale other than 1 costs two nodes, one to apply it and one to undo it; a scale of 1
        // must add none.
        EXPECT_EQ(scale_nodes, c.scale == 1.f ? 0 : 2);
        EXPECT_EQ(reshapes > 0, c.flattened);
    }
}

TEST(Helpers, Conv2dScaleAndPadNodes) {
    GraphProbe probe;
    ggml_tensor* x = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 8, 8, 2, 1);
    ggml_tensor* w = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F16, 3, 3, 2, 2);
    struct Case {
        const char* name;
        int p0, p1;
        bool cx, cy;
        float scale;
        int pads, scales;
    };
    // Plain zero padding is left to the convolution and adds no pad node. Wrapping both axes takes
    // one node, and wrapping one axis while the other is padded too takes two. With only the width
    // padded, one node remains, even though the circular axis is the height. Circular switches
    // without any padding add nothing.
    for (const Case& c : {Case{"plain", 1, 1, false, false, 1.f, 0, 0}, Case{"scaled", 1, 1, false, false, 4.f, 0, 2},
                          Case{"both_circular_no_pad", 0, 0, true, true, 1.f, 0, 0},
                          Case{"both_circular", 1, 1, true, true, 1.f, 1, 0},
                          Case{"circular_x", 1, 1, true, false, 1.f, 2, 0},
                          Case{"circular_y_only_width_pad", 1, 0, false, true, 1.f, 1, 0}}) {
        SCOPED_TRACE(c.name);
        // A new graph for each case keeps the node counts free of the previous convolutions.
        GraphProbe p;
        ggml_tensor* xx = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 8, 8, 2, 1);
        ggml_tensor* ww = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F16, 3, 3, 2, 2);
        ggml_tensor* y  = ggml_ext_conv_2d(p.ctx, xx, ww, nullptr, 1, 1, c.p0, c.p1, 1, 1, false, c.cx, c.cy, c.scale);
        ggml_cgraph* gf = p.expand(y);
        EXPECT_EQ(count_nodes(gf, GGML_OP_PAD), c.pads);
        EXPECT_EQ(count_nodes(gf, GGML_OP_SCALE), c.scales);
        // A 3-wide kernel at stride 1 takes away 2 columns, so padding 1 keeps the width at 8 and
        // padding 0 leaves 6, whichever way the padding is made.
        int64_t expect_w = 8 + 2 * c.p0 - 2;
        EXPECT_EQ(y->ne[0], expect_w);
    }
    (void)x;
    (void)w;
    // pad_ext: identity wrap pad with both switches, input itself without.
    GraphProbe p;
    ggml_tensor* t = ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 4, 4, 1, 1);
    ggml_tensor* a = ggml_ext_pad_ext(p.ctx, nullptr, t, 0, 0, 0, 0, 0, 0, 0, 0, true, true);
    EXPECT_NE(a, t);
    EXPECT_EQ(a->op, GGML_OP_PAD);
    EXPECT_EQ(ggml_ext_pad_ext(p.ctx, nullptr, t, 0, 0, 0, 0, 0, 0, 0, 0, false, false), t);
}

TEST(Helpers, ConvScaleMatchesUnscaled) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    ggml_tensor* w = ggml_new_tensor_4d(runner.params_ctx, GGML_TYPE_F16, 3, 3, 2, 3);
    runner.alloc_params();
    // 3 * 3 * 2 * 3 = 54 kernel values; they are rounded to half precision when stored.
    set_tensor_f32(w, random_vector(54, 9));
    sd::Tensor<float> x({6, 5, 2, 1}, random_vector(60, 10));
    // Both runs use the same input and the same stored kernel, so the scale is the only difference
    // between them and no outside reference is needed.
    auto run = [&](float scale) {
        return runner.run([&](GGMLRunnerContext* ctx) {
            return ggml_ext_conv_2d(ctx->ggml_ctx, runner.make_input(x), w, nullptr, 1, 1, 1, 1, 1, 1, false, false,
                                    false, scale);
        });
    };
    auto a = run(1.f), b = run(0.25f);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_LE(max_abs_diff(a->values(), b->values()), 2e-3f);
}

TEST(Helpers, AttentionPathSelection) {
    struct Case {
        const char* name;
        bool flash;
        // Extents 1 and 3 of the mask; a zero extent 1 stands for no mask at all.
        int64_t mask_ne1, mask_ne3;
        int flash_nodes, repeats;
    };
    // The mask needs one row for each of the 77 queries when it reaches the fused attention node.
    // A single row is repeated to that size, which is the one REPEAT expected; a mask with 77 rows
    // goes in as it is. With flash off, no fused node may appear.
    for (const Case& c : {Case{"flash_no_mask", true, 0, 0, 1, 0}, Case{"flash_row_mask", true, 1, 1, 1, 1},
                          Case{"flash_full_mask", true, 77, 1, 1, 0}, Case{"plain", false, 77, 1, 0, 0}}) {
        SCOPED_TRACE(c.name);
        // The backend is passed although nothing is computed, because the choice of path takes it
        // as an argument.
        GraphProbe p(cpu_backend());
        ggml_tensor* q    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, 64, 77, 2);
        ggml_tensor* k    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, 64, 10, 2);
        ggml_tensor* v    = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, 64, 10, 2);
        ggml_tensor* mask = c.mask_ne1 ? ggml_new_tensor_4d(p.ctx, GGML_TYPE_F32, 10, c.mask_ne1, 1, c.mask_ne3)
                                       : nullptr;
        ggml_tensor* out  = ggml_ext_attention_ext(p.ctx, cpu_backend(), q, k, v, 8, mask, false, c.flash);
        ggml_cgraph* gf   = p.expand(out);
        EXPECT_EQ(count_nodes(gf, GGML_OP_FLASH_ATTN_EXT), c.flash_nodes);
        EXPECT_EQ(count_nodes(gf, GGML_OP_REPEAT), c.repeats);
        // The output has the extents of the query on every path: 64 wide, 77 queries, 2 batches.
        // The 10 keys leave no trace in it.
        EXPECT_EQ(out->ne[0], 64);
        EXPECT_EQ(out->ne[1], 77);
        EXPECT_EQ(out->ne[2], 2);
    }
}

TEST(Helpers, TimestepEmbeddingOddDim) {
    // Names are looked up with operator[], so a name the file does not have yields an empty array
    // instead of an error.
    auto fx = read_fixture("timestep_embedding_odd.bin");
    TestRunner runner;
    sd::Tensor<float> t(fx["in:t"].shape, fx["in:t"].data);
    auto y = runner.run([&](GGMLRunnerContext* ctx) {
        return ggml_ext_timestep_embedding(ctx->ggml_ctx, runner.make_input(t), 5, 10000, 1.f);
    });
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->shape(), (std::vector<int64_t>{5, 3}));
    EXPECT_LE(max_abs_diff(y->values(), fx["out"].data), 1e-4f);
    // An embedding of odd width 5 is filled by two halves of 2, and the column left over, index 4
    // of each row, must be exactly zero.
    for (int r = 0; r < 3; r++) EXPECT_EQ(y->values()[r * 5 + 4], 0.f);
}

TEST(Helpers, SplitQkvModulateSiluFullCast) {
    TestRunner runner;
    const int64_t C = 3, L = 2, N = 2;
    // Consecutive numbers make every channel distinct, so the parts can be compared exactly.
    sd::Tensor<float> qkv({3 * C, L, N}, iota(3 * C * L * N));
    for (int part = 0; part < 3; part++) {
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            // The part is copied to contiguous memory before it is read back, since a part of the
            // channel axis has gaps between its rows when it is a view.
            return ggml_cont(ctx->ggml_ctx, split_qkv(ctx->ggml_ctx, runner.make_input(qkv))[part]);
        });
        ASSERT_TRUE(y.has_value());
        // Part k covers channels k * C up to k * C + C - 1: channel 2 of part 1 is channel 5 of
        // the input.
        for (int64_t n = 0; n < N; n++)
            for (int64_t l = 0; l < L; l++)
                for (int64_t c = 0; c < C; c++) EXPECT_EQ(at(*y, c, l, n), at(qkv, part * C + c, l, n));
    }
    sd::Tensor<float> x({C, L, N}, random_vector(C * L * N, 4));
    // Shift and scale hold one row per sample and no token axis, so the function has to spread
    // each row over both tokens of its sample.
    sd::Tensor<float> shift({C, N}, random_vector(C * N, 5));
    sd::Tensor<float> scale({C, N}, random_vector(C * N, 6));
    auto m = runner.run([&](GGMLRunnerContext* ctx) {
        return modulate(ctx->ggml_ctx, runner.make_input(x), runner.make_input(shift), runner.make_input(scale));
    });
    ASSERT_TRUE(m.has_value());
    // The scale is an offset from 1: a scale of 0 leaves the input as it is, and only then is the
    // shift added.
    for (int64_t n = 0; n < N; n++)
        for (int64_t l = 0; l < L; l++)
            for (int64_t c = 0; c < C; c++)
                EXPECT_NEAR(at(*m, c, l, n), at(x, c, l, n) * (1 + at(scale, c, n)) + at(shift, c, n), 1e-6);
    sd::Tensor<float> g({4, 2}, random_vector(8, 7));
    // The switch decides which half of the four columns passes through the SiLU and which is
    // multiplied as it is.
    for (bool gate_first : {false, true}) {
        auto s = runner.run(
            [&](GGMLRunnerContext* ctx) { return ggml_ext_silu_act(ctx->ggml_ctx, runner.make_input(g), gate_first); });
        ASSERT_TRUE(s.has_value());
        for (int64_t r = 0; r < 2; r++)
            for (int64_t i = 0; i < 2; i++) {
                // Columns i and i + 2 are the two halves of one row. Dividing the gate by 1 +
                // exp(-gate) is the SiLU written out.
                float a = at(g, i, r), b = at(g, i + 2, r);
                float gate = gate_first ? a : b, val = gate_first ? b : a;
                EXPECT_NEAR(at(*s, i, r), val * gate / (1 + std::exp(-gate)), 1e-5);
            }
    }
    // cast to F32 of an F16 tensor, plain and through the Vulkan form.
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner r2(wm);
    ggml_tensor* h = ggml_new_tensor_2d(r2.params_ctx, GGML_TYPE_F16, 3, 2);
    r2.alloc_params();
    // Each of these values has an exact half-precision form, so the cast back can be compared for
    // equality.
    set_tensor_f32(h, {0.5f, -1.f, 2.f, 3.f, 0.25f, -8.f});
    for (bool vulkan : {false, true}) {
        // The hook answers in place of the real backend name, so the form meant for Vulkan is
        // built and then computed on the CPU.
        ggml_ext_set_backend_name_check([vulkan](ggml_backend_t, const char* n) {
            return vulkan && std::string(n) == "Vulkan";
        });
        auto c = r2.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* out = ggml_ext_cast_f32(ctx->ggml_ctx, ctx->backend, h);
            EXPECT_EQ(out->type, GGML_TYPE_F32);
            return out;
        });
        // The hook is global. It is removed before the first ASSERT, which would return from the
        // test and leave it in force for the tests that follow.
        ggml_ext_set_backend_name_check(nullptr);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->values(), (std::vector<float>{0.5f, -1.f, 2.f, 3.f, 0.25f, -8.f}));
    }
}

TEST(Helpers, ScalarAccessToBackendTensors) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    struct Case {
        ggml_type type;
        float value, expect;
    };
    std::vector<ggml_tensor*> ts;
    // The floating-point values are exact in each of the three formats. For I32 the fraction is
    // dropped toward zero, so -7.9 is read back as -7 and not -8.
    const std::vector<Case> cases = {{GGML_TYPE_F32, 1.5f, 1.5f}, {GGML_TYPE_F16, -2.25f, -2.25f},
                                     {GGML_TYPE_BF16, 3.0f, 3.0f}, {GGML_TYPE_I32, -7.9f, -7.f}};
    // All tensors are created before the single allocation below, which gives each of them its
    // place in the buffer.
    for (const auto& c : cases) ts.push_back(ggml_new_tensor_2d(runner.params_ctx, c.type, 3, 2));
    runner.alloc_params();
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(ggml_type_name(cases[k].type));
        ggml_ext_im_set_f32_1d(ts[k], 0, cases[k].value);
        EXPECT_EQ(ggml_ext_backend_tensor_get_f32(ts[k]), cases[k].expect);
    }
    // a transposed view: element i counts over the view's own extents
    GraphProbe probe;
    // The view lives in the probe's context but points into the runner's buffer. It has to be made
    // after the allocation, because ggml takes over the data address of the source when it creates
    // a view.
    ggml_tensor* view = ggml_transpose(probe.ctx, ts[0]);  // [2, 3]
    ggml_ext_im_set_f32_1d(view, 1, 4.f);                  // (i0=1, i1=0) -> source element (0, 1) = index 3
    // The whole source is read back through its own layout, which shows where the write through
    // the view really landed.
    float got[6];
    ggml_backend_tensor_get(ts[0], got, 0, sizeof(got));
    EXPECT_EQ(got[3], 4.f);
}

TEST(Helpers, GgmlLogLinesReachTheEngineLog) {
    // The text contains a percent sign on purpose: it must travel as data. If a step on the way
    // used it as a format string, %d would be replaced and the line would no longer match.
    size_t before = count_logs_containing("ggml says 100%d");
    sd_ggml_log_forward(GGML_LOG_LEVEL_WARN, "ggml says 100%d\n", nullptr);
    sd_ggml_log_forward(GGML_LOG_LEVEL_DEBUG, "ggml says 100%d\n", nullptr);  // below warning: not captured
    EXPECT_EQ(count_logs_containing("ggml says 100%d"), before + 1);
}

TEST(Helpers, BackendNameCheck) {
    EXPECT_FALSE(ggml_ext_backend_is(nullptr, "CPU"));
    // The comparison ignores case, and a null backend matches no name.
    EXPECT_TRUE(ggml_ext_backend_is(cpu_backend(), "cpu"));
    EXPECT_FALSE(ggml_ext_backend_is(cpu_backend(), "Vulkan"));
}

TEST(Blocks, FeedForwardPrecisionOnVulkanAndRocm) {
    struct Case {
        const char* device;
        bool expect;
    };
    // Numbered devices and other spellings must be recognized as well: lowered to small letters,
    // "Vulkan0" contains "vulkan" and "rocm1" contains "rocm".
    for (const Case& c : {Case{"CPU", false}, Case{"Vulkan0", true}, Case{"ROCm0", true}, Case{"rocm1", true},
                          Case{"VULKAN", true}}) {
        SCOPED_TRACE(c.device);
        std::string dev = c.device;
        // The device name is captured by value, so the hook does not depend on the string of this
        // iteration. Both names are lowered before the substring search.
        ggml_ext_set_backend_name_check([dev](ggml_backend_t b, const char* name) {
            if (b == nullptr) return false;
            std::string a = dev, n = name;
            for (auto& ch : a) ch = (char)tolower(ch);
            for (auto& ch : n) ch = (char)tolower(ch);
            return a.find(n) != std::string::npos;
        });
        TestRunner runner;
        FeedForward ff(8, 8, 4, FeedForward::GELU_ACT, false);
        OrderedMap<std::string, TensorStorage> storage;
        // The storage is empty, so the parameters get their default types. They must exist before
        // forward, which puts them into the graph.
        ff.init(runner.params_ctx, storage, "");
        GraphProbe probe(cpu_backend());
        // The precision flag is decided inside forward from the backend in the context. Building
        // the nodes is enough to set it; nothing is computed.
        ff.forward(&probe.rctx, ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 8, 3));
        auto* out = dynamic_cast<Linear*>(ff.blocks["net.2"].get());
        EXPECT_EQ(out->force_prec_f32, c.expect);
        // Removed in each round, so the part after the loop sees the real backend check again.
        ggml_ext_set_backend_name_check(nullptr);
    }
    // A null backend changes nothing.
    FeedForward ff(8, 8);
    TestRunner runner;
    OrderedMap<std::string, TensorStorage> storage;
    ff.init(runner.params_ctx, storage, "");
    GraphProbe probe(nullptr);
    // The context has no backend here, so there is no device to match and the flag must stay off.
    ff.forward(&probe.rctx, ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 8, 3));
    EXPECT_FALSE(dynamic_cast<Linear*>(ff.blocks["net.2"].get())->force_prec_f32);
    // Without an activation argument the first child is the gated GELU, whose projection is
    // registered as "proj".
    EXPECT_EQ(dynamic_cast<GEGLU*>(ff.blocks["net.0"].get())->blocks.count("proj"), 1u);
    // 7 is not one of the named activations, and such a value must fall back to the gated GELU.
    FeedForward other(8, 8, 4, static_cast<FeedForward::Activation>(7));
    EXPECT_NE(dynamic_cast<GEGLU*>(other.blocks["net.0"].get()), nullptr);
}

// The gated GELU takes ggml's fused form: GELU of the second half of the
// projection times the first half, the same values as the chunk, GELU and
// product it replaces (odd and even half widths, one and several rows).
TEST(Blocks, GegluGatesTheSecondHalf) {
    struct Case {
        int64_t in, out, rows;
    };
    for (const Case& c : {Case{8, 5, 1}, Case{16, 64, 7}, Case{12, 33, 4}}) {
        SCOPED_TRACE(testing::Message() << c.in << " -> 2 x " << c.out << ", " << c.rows << " rows");
        OrderedMap<std::string, TensorStorage> storage;
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        GEGLU geglu(c.in, c.out);
        geglu.init(runner.params_ctx, storage, "g");
        runner.alloc_params();
        // The layer's own projection is taken out so that the long form below runs on the very
        // same weight and bias.
        auto* proj = dynamic_cast<Linear*>(geglu.blocks["proj"].get());
        // The projection is twice as wide as the output, one half for the values and one for the
        // gate: 8 inputs and 5 outputs need 8 * 10 = 80 weights.
        set_tensor_f32(proj->params["weight"], random_vector(static_cast<size_t>(c.in * c.out * 2), 71, -2.f, 2.f));
        set_tensor_f32(proj->params["bias"], random_vector(static_cast<size_t>(c.out * 2), 72));
        const sd::Tensor<float> x({c.in, c.rows}, random_vector(static_cast<size_t>(c.in * c.rows), 73));
        std::optional<sd::Tensor<float>> got[2];
        // Round 0 builds the product from separate nodes, round 1 lets the block build its fused
        // form. Weights and input are the same in both.
        for (int fused = 0; fused < 2; fused++) {
            got[fused] = runner.run([&](GGMLRunnerContext* ctx) {
                ggml_context* g = ctx->ggml_ctx;
                if (fused) return geglu.forward(ctx, runner.make_input(x));
                ggml_tensor* p = proj->forward(ctx, runner.make_input(x));
                auto halves    = ggml_ext_chunk(g, p, 2, 0, false);
                // The second half is a view with gaps between its rows. The copy makes it
                // contiguous and also gives the in-place GELU memory of its own to write to, so
                // the projection stays intact.
                ggml_tensor* gate = ggml_gelu_inplace(g, ggml_cont(g, halves[1]));
                return ggml_mul(g, halves[0], gate);
            });
            ASSERT_TRUE(got[fused].has_value());
        }
        ASSERT_EQ(got[0]->shape(), got[1]->shape());
        EXPECT_EQ(got[1]->shape()[0], c.out);
        // The bytes are compared, not the values within a tolerance: the fused form has to round
        // exactly as the separate nodes do.
        EXPECT_EQ(std::memcmp(got[0]->data(), got[1]->data(), got[0]->numel() * sizeof(float)), 0);
    }
}

TEST(Blocks, ChildrenAndShapes) {
    // Sizes of -1 stand for the input width, so both the hidden and the output side become 64.
    Mlp mlp(64, -1, -1, true);
    EXPECT_EQ(dynamic_cast<Linear*>(mlp.blocks["fc1"].get())->out_features, 64);
    EXPECT_EQ(dynamic_cast<Linear*>(mlp.blocks["fc2"].get())->in_features, 64);
    // An output size of 0 falls back to the hidden size, so the second layer maps 1536 to 1536.
    TimestepEmbedder te(1536, 256, 0);
    auto* m2 = dynamic_cast<Linear*>(te.blocks["mlp.2"].get());
    EXPECT_EQ(m2->in_features, 1536);
    EXPECT_EQ(m2->out_features, 1536);
    EXPECT_TRUE(m2->force_f32);
    // With 32 channels in and out, the input can be added to the result directly, and no child for
    // the skip path is created.
    ResBlock same(32, 16, 32);
    EXPECT_EQ(same.blocks.count("skip_connection"), 0u);
    // The last argument builds the block without a timestep embedding, so the layer that projects
    // it must not exist.
    ResBlock noemb(32, 16, 32, {3, 3}, 2, false, true);
    EXPECT_EQ(noemb.blocks.count("emb_layers.1"), 0u);
    // With 3 dimensions and a kernel list of {3, 5}, the first entry alone shapes this layer:
    // kernel 3 on the first axis with padding 3 / 2 = 1, and extent 1 without padding on the other
    // two.
    ResBlock temporal(32, 16, 32, {3, 5}, 3);
    auto* c3 = dynamic_cast<Conv3d*>(temporal.blocks["in_layers.2"].get());
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(c3->kernel_size, std::make_tuple(3, 1, 1));
    EXPECT_EQ(c3->padding, std::make_tuple(1, 0, 0));
    struct DownCase {
        bool vae;
        int64_t in, out;
    };
    // Width 64 gives 32 in both forms. The odd width 65 tells them apart: 32 with the vae switch,
    // 33 without it.
    for (const DownCase& c : {DownCase{true, 64, 32}, DownCase{true, 65, 32}, DownCase{false, 64, 32},
                              DownCase{false, 65, 33}}) {
        DownSampleBlock d(4, 4, c.vae);
        TestRunner runner;
        OrderedMap<std::string, TensorStorage> storage;
        // The parameters are created but never allocated or filled, since only extents are
        // examined.
        d.init(runner.params_ctx, storage, "");
        GraphProbe probe;
        ggml_tensor* y = d.forward(&probe.rctx, ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, c.in, c.in, 4, 1));
        EXPECT_EQ(y->ne[0], c.out);
        EXPECT_EQ(y->ne[1], c.out);
    }
    // PatchEmbed pads even when the amount is 0.
    for (int64_t width : {33, 32}) {
        PatchEmbed pe(3, false, true, true, 1, 2, 2, 6);
        TestRunner runner;
        OrderedMap<std::string, TensorStorage> storage;
        pe.init(runner.params_ctx, storage, "");
        GraphProbe probe;
        ggml_tensor* y = pe.forward(&probe.rctx, ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, width, 32, 3, 1));
        ggml_cgraph* gf = probe.expand(y);
        // Width 33 really needs padding and width 32 does not, yet both graphs must hold one pad
        // node.
        EXPECT_EQ(count_nodes(gf, GGML_OP_PAD), 1);
        EXPECT_EQ(y->ne[0], 6);
        // Patches are 2 x 2 and the odd width is rounded up: 33 gives 17 * 16 = 272 patches, 32
        // gives 16 * 16 = 256.
        EXPECT_EQ(y->ne[1], (width + 1) / 2 * 16);
    }
}

TEST(BlocksDeathTest, Assertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only 2 and 3 dimensions are supported, so 1 must stop.
    EXPECT_DEATH(ResBlock::conv_nd(1, 4, 4, {3, 3}, {1, 1}), "dims == 2 \\|\\| dims == 3");
    // The setup sits in a function because the death statement has to be a single expression;
    // block, runner and probe are then built in the child process that is expected to die.
    auto forward_without_emb = [] {
        ResBlock rb(32, 16, 32);
        TestRunner runner;
        OrderedMap<std::string, TensorStorage> storage;
        rb.init(runner.params_ctx, storage, "");
        GraphProbe probe;
        // The block was built with its embedding layer, so a null embedding is not allowed.
        rb.forward(&probe.rctx, ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 4, 4, 32, 1), nullptr);
    };
    EXPECT_DEATH(forward_without_emb(), "skip_t_emb");
}

// ------------------------------------------------------------------ Linear paths

TEST(LinearLayer, WeightScaleScaleAndInt8Sharing) {
    // Float weight with weight_scale: product * weight_scale + bias.
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    OrderedMap<std::string, TensorStorage> storage;
    // Entries are found under the layer's prefix. The second layer uses the prefix "h", which has
    // none, and still receives its default weight and bias.
    storage["l.weight"]       = TensorStorage();
    storage["l.weight_scale"] = TensorStorage();
    Linear l(4, 3, true, false, false, 1.f, true);
    l.init(runner.params_ctx, storage, "l");
    Linear half(4, 3, true, false, false, 0.5f);
    half.init(runner.params_ctx, storage, "h");
    // Both layers put their parameters in the same context, so one allocation after both have been
    // initialized covers them.
    runner.alloc_params();
    // One scale factor per output, kept between 0.5 and 2 so that leaving it out would change the
    // result visibly.
    auto wv = random_vector(12, 1), sv = random_vector(3, 2, 0.5f, 2.f), bv = random_vector(3, 3);
    set_tensor_f32(l.params["weight"], wv);
    set_tensor_f32(l.params["weight_scale"], sv);
    set_tensor_f32(l.params["bias"], bv);
    set_tensor_f32(half.params["weight"], wv);
    set_tensor_f32(half.params["bias"], bv);
    auto xv = random_vector(8, 4);
    sd::Tensor<float> x({4, 2}, xv);
    auto y = runner.run([&](GGMLRunnerContext* ctx) { return l.forward(ctx, runner.make_input(x)); });
    ASSERT_TRUE(y.has_value());
    // The product is computed without bias, because the factor applies to the product alone: each
    // element is prod * scale + bias, not (prod + bias) * scale.
    auto prod = linear_ref(xv, 4, 2, wv, 3, nullptr);
    for (int r = 0; r < 2; r++)
        for (int o = 0; o < 3; o++) EXPECT_NEAR(y->values()[r * 3 + o], prod[r * 3 + o] * sv[o] + bv[o], 1e-5);
    auto yh = runner.run([&](GGMLRunnerContext* ctx) { return half.forward(ctx, runner.make_input(x)); });
    ASSERT_TRUE(yh.has_value());
    // This layer was built with a scale of 0.5 and is compared with the unscaled reference, so the
    // scale must cancel out.
    EXPECT_LE(max_abs_diff(yh->values(), linear_ref(xv, 4, 2, wv, 3, &bv)), 1e-5f);
}

TEST(LinearLayer, Int8PathSharesQuantizationPerGroup) {
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    OrderedMap<std::string, TensorStorage> storage;
    // A group of 0 describes an INT8 weight that is not rotated; a positive group is the number of
    // neighbouring input values that are rotated together.
    auto int8_entry = [](int group) {
        TensorStorage ts;
        ts.type               = GGML_TYPE_I8;
        ts.is_int8_tensorwise = true;
        ts.is_convrot         = group > 0;
        ts.convrot_group_size = group;
        return ts;
    };
    storage["a.weight"]       = int8_entry(16);
    storage["a.weight_scale"] = TensorStorage();
    storage["b.weight"]       = int8_entry(16);
    storage["b.weight_scale"] = TensorStorage();
    storage["c.weight"]       = int8_entry(4);
    storage["c.weight_scale"] = TensorStorage();
    storage["d.weight"]       = int8_entry(0);
    storage["d.weight_scale"] = TensorStorage();
    std::vector<std::unique_ptr<Linear>> layers;
    // The prefixes pick the groups: a and b use 16, c uses 4 and d uses none.
    for (const char* n : {"a", "b", "c", "d"}) {
        layers.emplace_back(new Linear(64, 8));
        layers.back()->init(runner.params_ctx, storage, n);
    }
    runner.alloc_params();
    std::vector<float> wq = random_vector(64 * 8, 5, -127.f, 127.f);
    // Rounded here because the tensor fill cuts off the fraction. Without it the stored weights
    // would differ from those the reference multiplies with.
    for (auto& v : wq) v = std::round(v);
    auto sv = random_vector(8, 6, 0.001f, 0.002f);
    for (auto& l : layers) {
        set_tensor_f32(l->params["weight"], wq);
        set_tensor_f32(l->params["weight_scale"], sv);
        // A zero bias lets the reference below leave it out.
        set_tensor_f32(l->params["bias"], std::vector<float>(8, 0.f));
    }
    auto xv = random_vector(64 * 3, 7);
    sd::Tensor<float> x({64, 3}, xv);
    int quant_nodes = -1, products = -1;
    std::vector<float> deq(wq.size());
    // A weight row is 64 values long and has its own scale, so i / 64 is the output index: element
    // 130 belongs to row 2.
    for (size_t i = 0; i < wq.size(); i++) deq[i] = wq[i] * sv[i / 64];
    // Rotated weights are stored rotated: the layer computes (x H) W^T.
    auto rotated = [&](int g) {
        // The input is rotated on a copy, group by group. The 64 values of a row divide by 16 and
        // by 4, so no group reaches into the next row.
        std::vector<float> r = xv;
        if (g > 0)
            for (size_t s0 = 0; s0 < r.size(); s0 += g) ggml_regular_hadamard_group_f32(r.data() + s0, g);
        return r;
    };
    // Same order as the layers; each reference has to use the rotation of its own layer.
    const int groups[4] = {16, 16, 4, 0};
    for (size_t li = 0; li < layers.size(); li++) {
        auto ref = linear_ref(rotated(groups[li]), 64, 3, deq, 8, nullptr);
        // Each round checks one layer's values, but all four are always in the graph, so a shared
        // quantized input with the wrong grouping would show as a wrong result.
        auto y = runner.compute<float>(
            [&]() {
                ggml_cgraph* gf       = runner.new_graph_custom(512);
                // One context serves all layers of the graph, because the quantized inputs they
                // share are kept in it.
                GGMLRunnerContext ctx = runner.get_context();
                ggml_tensor* in       = runner.make_input(x);
                ggml_tensor* sum      = nullptr;
                for (auto& l : layers) {
                    ggml_tensor* o = l->forward(&ctx, in);
                    sum            = sum ? ggml_add(runner.compute_ctx, sum, o) : o;
                }
                ggml_build_forward_expand(gf, layers[li]->forward(&ctx, in));
                // The sum pulls every layer into the graph; its own values are not compared.
                ggml_build_forward_expand(gf, sum);
                // the last node is the sum; move the single layer's output last
                ggml_build_forward_expand(gf, ggml_scale(runner.compute_ctx, layers[li]->forward(&ctx, in), 1.f));
                // visible (non-hidden) quantization nodes: those consumed by a product as its input
                quant_nodes = 0;
                products    = count_nodes(gf, GGML_OP_MUL_MAT_I8_TENSORWISE);
                for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
                    ggml_tensor* n = ggml_graph_node(gf, i);
                    // An INT8 second source means that the product takes an input quantized by a
                    // separate node. The layer without rotation passes its float input to the
                    // product instead and is not counted.
                    if (ggml_ext_op_kind(n) == GGML_OP_MUL_MAT_I8_TENSORWISE && n->src[1]->type == GGML_TYPE_I8) {
                        quant_nodes++;
                    }
                }
                return gf;
            },
            2);
        ASSERT_TRUE(y.has_value());
        // The tolerance leaves room for the input being rounded to 8 bits, an error the float
        // reference does not have.
        EXPECT_LE(max_abs_diff(y->values(), ref), 0.05f) << "layer " << li;
    }
    // a and b share one quantization (group 16), c has its own (group 4), d
    // quantizes inside its product; the shared node is consumed by every
    // product of a and b.
    std::set<const ggml_tensor*> distinct;
    // A fresh context starts without quantized inputs, so the counts below come from these four
    // layers alone.
    GraphProbe probe(cpu_backend());
    ggml_tensor* in = ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 64, 3);
    for (auto& l : layers) {
        ggml_tensor* o = l->forward(&probe.rctx, in);
        // The layer returns the product node itself, so its second source is the input it
        // multiplies. Collecting addresses counts a shared node once.
        if (o->src[1]->type == GGML_TYPE_I8) distinct.insert(o->src[1]);
    }
    EXPECT_EQ(distinct.size(), 2u);
    // The context must hold one entry per rotated group size, 16 and 4, and none for the layer
    // that quantizes inside its product.
    EXPECT_EQ(probe.rctx.quantized_inputs.size(), 2u);
    // More than 1024 outer slices: same output shape on both INT8 forms.
    ggml_tensor* big = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 64, 2, 40, 30);
    // 40 * 30 makes 1200 outer slices. Any reshaping a layer does for that must be undone in its
    // output.
    for (auto& l : layers) {
        ggml_tensor* o = l->forward(&probe.rctx, big);
        EXPECT_EQ(o->ne[0], 8);
        EXPECT_EQ(o->ne[1], 2);
        EXPECT_EQ(o->ne[2], 40);
        EXPECT_EQ(o->ne[3], 30);
    }
    // An F16 input is converted to F32 first and then quantized.
    ggml_tensor* h16 = ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F16, 64, 3);
    ggml_tensor* o16 = layers[0]->forward(&probe.rctx, h16);
    EXPECT_EQ(o16->type, GGML_TYPE_F32);
    // Seen from the output backwards: the product, its quantized input, and the source of that,
    // which must already be F32.
    EXPECT_EQ(o16->src[1]->src[0]->type, GGML_TYPE_F32);
    // Both counts were left by the last graph built in the loop above.
    EXPECT_GT(quant_nodes, 0);
    EXPECT_GT(products, 0);
}

// ------------------------------------------------------------------ LoRA helpers

TEST(LoraHelpers, MergeMatchesPlainLoops) {
    TestRunner runner;
    const int64_t I = 5, O = 4, R = 1;
    sd::Tensor<float> down({I, R}, random_vector(I * R, 1));
    sd::Tensor<float> up({R, O}, random_vector(R * O, 2));
    // The last argument is the mid tensor; null selects the plain product of up and down.
    auto y = runner.run([&](GGMLRunnerContext* ctx) {
        return ggml_ext_merge_lora(ctx->ggml_ctx, runner.make_input(down), runner.make_input(up), nullptr);
    });
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(y->shape(), (std::vector<int64_t>{I, O}));
    // Entry (i, o) is the sum over the rank of up times down. At rank 1 this is a single product,
    // and the case also checks that a factor with an extent of 1 keeps its place.
    for (int64_t o = 0; o < O; o++)
        for (int64_t i = 0; i < I; i++) EXPECT_NEAR(at(*y, i, o), at(up, 0, o) * at(down, i, 0), 1e-6);

    // convolution LoRA with a mid tensor
    const int64_t KW = 3, KH = 2, C = 2, Rk = 2, Oc = 3;
    // Down and up are 1 x 1 kernels that only mix channels: 2 inputs to rank 2, and rank 2 to 3
    // outputs. The 3 x 2 spatial extent comes from the mid tensor alone.
    sd::Tensor<float> d4({1, 1, C, Rk}, random_vector(C * Rk, 3));
    sd::Tensor<float> u4({1, 1, Rk, Oc}, random_vector(Rk * Oc, 4));
    sd::Tensor<float> mid({KW, KH, Rk, Rk}, random_vector(KW * KH * Rk * Rk, 5));
    auto m = runner.run([&](GGMLRunnerContext* ctx) {
        return ggml_ext_merge_lora(ctx->ggml_ctx, runner.make_input(d4), runner.make_input(u4),
                                   runner.make_input(mid));
    });
    ASSERT_TRUE(m.has_value());
    // In this merged layout the output channels come before the input channels.
    ASSERT_EQ(m->shape(), (std::vector<int64_t>{KW, KH, Oc, C}));
    for (int64_t kw = 0; kw < KW; kw++)
        for (int64_t kh = 0; kh < KH; kh++)
            for (int64_t o = 0; o < Oc; o++)
                for (int64_t i = 0; i < C; i++) {
                    // The two rank axes of mid are not interchangeable: the third is summed
                    // against up and the fourth against down. Since both are 2 long, a swap would
                    // show only in the values, not in the shape.
                    double acc = 0;
                    for (int64_t ra = 0; ra < Rk; ra++)
                        for (int64_t rb = 0; rb < Rk; rb++)
                            acc += at(u4, 0, 0, ra, o) * at(mid, kw, kh, ra, rb) * at(d4, 0, 0, i, rb);
                    EXPECT_NEAR(at(*m, kw, kh, o, i), acc, 1e-5);
                }
}

TEST(LoraHelpers, LokrLinearMatchesKronecker) {
    // The full matrix would map 3 * 4 = 12 inputs to 2 * 5 = 10 outputs. All four factors differ,
    // so a mix-up of axes changes a shape or an index.
    const int uq = 3, up = 2, vq = 4, vp = 5, L = 6;
    auto w1v = random_vector(uq * up, 1), w2v = random_vector(vq * vp, 2), hv = random_vector(uq * vq * L, 3);
    sd::Tensor<float> w1({uq, up}, w1v), w2({vq, vp}, w2v), h({uq * vq, L}, hv);
    // reference: y[p1*vp+p2] = scale * sum W1[p1][q1] W2[p2][q2] h[q1*vq+q2]
    const float scale = 0.5f;
    std::vector<float> ref((size_t)(up * vp * L));
    for (int l = 0; l < L; l++)
        for (int p1 = 0; p1 < up; p1++)
            for (int p2 = 0; p2 < vp; p2++) {
                // The sum runs over both factors without forming their Kronecker product. Input
                // index 9 splits into q1 = 2 and q2 = 1, since 2 * 4 + 1 = 9.
                double acc = 0;
                for (int q1 = 0; q1 < uq; q1++)
                    for (int q2 = 0; q2 < vq; q2++)
                        acc += (double)w1v[p1 * uq + q1] * w2v[p2 * vq + q2] * hv[l * uq * vq + q1 * vq + q2];
                ref[l * up * vp + p1 * vp + p2] = (float)(acc * scale);
            }
    for (bool vulkan : {false, true}) {
        SCOPED_TRACE(vulkan);
        // Makes the CPU backend answer to the Vulkan name in the second round, so both ways of
        // building the layer are held to one reference.
        ggml_ext_set_backend_name_check([vulkan](ggml_backend_t, const char* n) {
            return vulkan && std::string(n) == "Vulkan";
        });
        TestRunner runner;
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            return ggml_ext_lokr_forward(ctx->ggml_ctx, ctx->backend, runner.make_input(h), runner.make_input(w1),
                                         nullptr, nullptr, runner.make_input(w2), nullptr, nullptr, false, {}, scale);
        });
        // Taken down ahead of the ASSERT lines, which may leave the test early.
        ggml_ext_set_backend_name_check(nullptr);
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{up * vp, L}));
        EXPECT_LE(max_abs_diff(y->values(), ref), 1e-5f);
    }
}

TEST(LoraHelpers, LokrConvMatchesFullKernel) {
    const int W = 5, H = 4, uq = 2, up = 2, vq = 2, vp = 3, K = 3;
    auto w1v = random_vector(uq * up, 11), w2v = random_vector(K * K * vq * vp, 12);
    auto hv  = random_vector(W * H * uq * vq, 13);
    sd::Tensor<float> w1({uq, up}, w1v), w2({K, K, vq, vp}, w2v), h({W, H, uq * vq, 1}, hv);
    const float scale = 2.f;
    // Offsets into the small kernel: width runs fastest, then height, then input part q2, then
    // output part p2.
    auto w2at = [&](int kw, int kh, int q2, int p2) { return w2v[((p2 * vq + q2) * K + kh) * K + kw]; };
    // full kernel K[kw, kh, q1*vq+q2, p1*vp+p2] = W1[p1][q1] * W2[kw, kh, q2, p2]; padding 1
    std::vector<float> ref((size_t)(W * H * up * vp), 0.f);
    for (int p1 = 0; p1 < up; p1++)
        for (int p2 = 0; p2 < vp; p2++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // One output value of an ordinary convolution with the full kernel, gathered
                    // over all 2 * 2 input channels and the 3 x 3 window.
                    double acc = 0;
                    for (int q1 = 0; q1 < uq; q1++)
                        for (int q2 = 0; q2 < vq; q2++)
                            for (int kh = 0; kh < K; kh++)
                                for (int kw = 0; kw < K; kw++) {
                                    // Padding 1 moves the window back by one: at x = 0 the kernel
                                    // column 0 reads column -1. Positions outside the image count
                                    // as zero and are skipped.
                                    int sx = x + kw - 1, sy = y + kh - 1;
                                    if (sx < 0 || sy < 0 || sx >= W || sy >= H) continue;
                                    acc += (double)w1v[p1 * uq + q1] * w2at(kw, kh, q2, p2) *
                                           hv[((q1 * vq + q2) * H + sy) * W + sx];
                                }
                    ref[((p1 * vp + p2) * H + y) * W + x] = (float)(acc * scale);
                }
    TestRunner runner;
    WeightAdapter::ForwardParams::conv2d_params_t cp;
    // Only the padding is set; stride and dilation keep their defaults, which must match the
    // reference loop with step 1.
    cp.p0 = cp.p1 = 1;
    auto y = runner.run([&](GGMLRunnerContext* ctx) {
        return ggml_ext_lokr_forward(ctx->ggml_ctx, ctx->backend, runner.make_input(h), runner.make_input(w1),
                                     nullptr, nullptr, runner.make_input(w2), nullptr, nullptr, true, cp, scale);
    });
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(y->shape(), (std::vector<int64_t>{W, H, up * vp}));
    // The tolerance grows with the largest reference value but never falls below that of a
    // magnitude of 1, so small outputs are not held to an impossible bound.
    float mag = 0.f;
    for (float v : ref) mag = std::max(mag, std::fabs(v));
    // ggml's im2col convolution on CPU rounds the patches to F16.
    EXPECT_LE(max_abs_diff(y->values(), ref), 2e-3f * std::max(1.f, mag)) << "output scale " << mag;
}

TEST(LoraHelpers, LokrShapeCheckRefusesBadFactors) {
    GraphProbe probe;
    auto t2 = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, a, b); };
    std::string why;
    // The input width has to be the product of the factor widths: 4 * 768 = 3072.
    EXPECT_TRUE(ggml_ext_lokr_shapes_ok(t2(3072, 4), t2(4, 4), nullptr, nullptr, t2(768, 768), nullptr, nullptr,
                                        false, &why));
    // 3070 is not 4 * 768, so the factors do not fit, and the reason must be written to the
    // string.
    EXPECT_FALSE(ggml_ext_lokr_shapes_ok(t2(3070, 4), t2(4, 4), nullptr, nullptr, t2(768, 768), nullptr, nullptr,
                                         false, &why));
    EXPECT_FALSE(why.empty());
    // The first factor is given only as one half of a decomposed pair; without the other half it
    // cannot be formed.
    EXPECT_FALSE(ggml_ext_lokr_shapes_ok(t2(3072, 4), nullptr, t2(2, 4), nullptr, t2(768, 768), nullptr, nullptr,
                                         false, &why));
    // 4 * 700 = 2800, which is not the input width 3072.
    EXPECT_FALSE(ggml_ext_lokr_shapes_ok(t2(3072, 4), t2(4, 4), nullptr, nullptr, t2(700, 768), nullptr, nullptr,
                                         false, &why));
    // The forward refuses the layer with a warning instead of stopping.
    size_t before = count_logs_containing("skipping LoKr layer");
    // Null is the sign that the layer was skipped, so a caller has to test the result before using
    // it.
    EXPECT_EQ(ggml_ext_lokr_forward(probe.ctx, nullptr, t2(3070, 4), t2(4, 4), nullptr, nullptr, t2(768, 768),
                                    nullptr, nullptr, false, {}, 1.f),
              nullptr);
    EXPECT_EQ(count_logs_containing("skipping LoKr layer"), before + 1);
    // LoRA factors whose ranks differ are refused the same way.
    before = count_logs_containing("skipping LoRA layer");
    // Down has rank 4 and up has rank 3, so the product over the rank axis does not exist.
    EXPECT_EQ(ggml_ext_merge_lora(probe.ctx, t2(8, 4), t2(3, 6), nullptr), nullptr);
    EXPECT_EQ(count_logs_containing("skipping LoRA layer"), before + 1);
    // Equal ranks of 1 must still pass; the check is on agreement, not on size.
    EXPECT_TRUE(ggml_ext_merge_lora_shapes_ok(t2(8, 1), t2(1, 6), nullptr));
}

// Run-time adapters receive the layer's operation record.
class RecordingAdapter : public WeightAdapter {
public:
    // Overwritten by each forward call, so a test has to look at it before running the next layer.
    ForwardParams last;
    std::vector<std::string> patched;
    // Notes the name and hands the weight back unchanged, so the layer goes on with its own
    // tensor.
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* w, const std::string& name) override {
        patched.push_back(name);
        return w;
    }
    // The layer uses the result of this call as its output, so the operation really has to be
    // built here and not just recorded.
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string&, ForwardParams p) override {
        last = p;
        // The operation type decides which half of the record applies; the convolution below takes
        // its stride, padding and dilation from it.
        if (p.op_type == op_type_t::OP_LINEAR) return ggml_ext_linear(ctx, x, w, b);
        return ggml_ext_conv_2d(ctx, x, w, b, p.conv2d_params.s0, p.conv2d_params.s1, p.conv2d_params.p0,
                                p.conv2d_params.p1, p.conv2d_params.d0, p.conv2d_params.d1);
    }
    // Passing the output through keeps the graph the same as without an adapter.
    ggml_tensor* add_lora_to_output(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                    const std::string&, ForwardParams) override {
        return out;
    }
    size_t get_extra_graph_size() override { return 0; }
};

TEST(Adapters, RecordsCarryLayerSettings) {
    auto adapter = std::make_shared<RecordingAdapter>();
    TestRunner runner;
    OrderedMap<std::string, TensorStorage> storage;
    // The pairs are given height first, while the record counts width as 0. Stride {2, 1} must
    // therefore arrive as s0 = 1 and s1 = 2, padding {1, 2} as p0 = 2 and p1 = 1, and dilation {1,
    // 3} as d0 = 3.
    Conv2d conv(2, 2, {3, 5}, {2, 1}, {1, 2}, {1, 3});
    conv.init(runner.params_ctx, storage, "c");
    Linear lin(4, 4, true, false, true, 0.25f);
    lin.init(runner.params_ctx, storage, "l");
    RMSNorm norm(4);
    norm.init(runner.params_ctx, storage, "n");
    GraphProbe probe;
    // The adapter and the switches have to be in the context before forward, which copies them
    // into the record it passes on.
    probe.rctx.weight_adapter     = adapter;
    probe.rctx.circular_x_enabled = true;
    probe.rctx.conv2d_direct_enabled = true;
    conv.forward(&probe.rctx, ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 16, 16, 2, 1));
    EXPECT_EQ(adapter->last.op_type, WeightAdapter::op_type_t::OP_CONV2D);
    EXPECT_EQ(adapter->last.conv2d_params.s0, 1);
    EXPECT_EQ(adapter->last.conv2d_params.s1, 2);
    EXPECT_EQ(adapter->last.conv2d_params.p0, 2);
    EXPECT_EQ(adapter->last.conv2d_params.p1, 1);
    EXPECT_EQ(adapter->last.conv2d_params.d0, 3);
    EXPECT_TRUE(adapter->last.conv2d_params.direct);
    // Only the horizontal switch was turned on, so the vertical one must stay off; this catches
    // the two being swapped.
    EXPECT_TRUE(adapter->last.conv2d_params.circular_x);
    EXPECT_FALSE(adapter->last.conv2d_params.circular_y);
    lin.forward(&probe.rctx, ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 4, 2));
    EXPECT_EQ(adapter->last.op_type, WeightAdapter::op_type_t::OP_LINEAR);
    // The precision flag and the scale come from the layer's constructor, not from the context.
    EXPECT_TRUE(adapter->last.linear_params.force_prec_f32);
    EXPECT_EQ(adapter->last.linear_params.scale, 0.25f);
    // The convolution half of a linear record holds defaults. The direct switch is still on in the
    // context, so a true here would mean that convolution settings leak into linear layers.
    EXPECT_EQ(adapter->last.conv2d_params.s0, 1);
    EXPECT_FALSE(adapter->last.conv2d_params.direct);
    norm.forward(&probe.rctx, ggml_new_tensor_2d(probe.ctx, GGML_TYPE_F32, 4, 2));
    // The norm layer asks the adapter to patch its weight instead of handing over the whole
    // operation. The list holds this one name, so neither the convolution nor the linear layer
    // before it took that way.
    EXPECT_EQ(adapter->patched, std::vector<std::string>{"n.weight"});
}

}  // namespace
