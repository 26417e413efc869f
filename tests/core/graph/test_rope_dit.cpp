// Rotary tables and the in-graph rotation; patch folds and their inverses;
// the diffusion runner base.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/graph_test_util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/model.h"

using namespace graph_test;

namespace {

// Index 0 is the fastest dimension, as in ggml. Dimensions the tensor lacks count as 1, so a
// result whose trailing 1s were dropped is read with the same indices as before: for shape {4, 3},
// at4(t, 1, 2) reads element 2 * 4 + 1 = 9. Indices are not range checked.
float at4(const sd::Tensor<float>& t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const auto& s = t.shape();
    int64_t e[4]  = {1, 1, 1, 1};
    for (size_t i = 0; i < s.size() && i < 4; i++) e[i] = s[i];
    return t.values()[(size_t)(((i3 * e[2] + i2) * e[1] + i1) * e[0] + i0)];
}

TEST(Rope, LinspaceAndFrequencies) {
    // One point gives the start value; a step of (end - start) / (n - 1) would divide by zero
    // here.
    EXPECT_EQ(Rope::linspace<float>(0, 1, 1), std::vector<float>{0.f});
    EXPECT_EQ(Rope::linspace<float>(0, 1, 3), (std::vector<float>{0.f, 0.5f, 1.f}));
    EXPECT_TRUE(Rope::linspace<float>(0, 1, 0).empty());
    // dim 64, theta 10000: exponents j/32; position 1 gives angle 10000^(-j/32).
    auto rows = Rope::rope({1.f}, 64, 10000.f);
    ASSERT_EQ(rows.size(), 1u);
    // Each of the 32 pairs takes four floats, a 2x2 rotation stored row by row as cos, -sin, sin,
    // cos, so a position needs 32 * 4 = 128.
    ASSERT_EQ(rows[0].size(), 128u);
    for (int j = 0; j < 32; j++) {
        double a = std::pow(10000.0, -j / 32.0);
        EXPECT_NEAR(rows[0][4 * j], std::cos(a), 1e-5);
        EXPECT_NEAR(rows[0][4 * j + 1], -std::sin(a), 1e-5);
        EXPECT_NEAR(rows[0][4 * j + 2], std::sin(a), 1e-5);
        EXPECT_NEAR(rows[0][4 * j + 3], std::cos(a), 1e-5);
    }
}

TEST(Rope, WrapMakesPositionsPeriodic) {
    // With wrap length 8, position 8 must land on position 0. The match is within a tolerance
    // because the angles agree modulo a full turn, not bit for bit.
    auto wrapped = Rope::rope({0.f, 8.f, 3.f}, 16, 10000.f, {8});
    for (size_t i = 0; i < wrapped[0].size(); i++) EXPECT_NEAR(wrapped[0][i], wrapped[1][i], 1e-5);
    auto plain   = Rope::rope({3.f}, 16, 10000.f);
    // A wrap length of 0 means no wrapping and must give exactly the table made without a wrap
    // list.
    auto no_wrap = Rope::rope({3.f}, 16, 10000.f, {0});
    EXPECT_EQ(plain[0], no_wrap[0]);
}

TEST(Rope, IdBuilders) {
    // Height 65 rounds up to 33 patch rows and width 64 gives 32 columns. The last argument
    // centres the grid: rows run from -16 to 16 and columns from -16 to 15. An id is (index, row,
    // column).
    auto ids = Rope::gen_flux_img_ids(65, 64, 2, 1, 3, 0, 0, 0, true);
    ASSERT_EQ(ids.size(), 33u * 32u);
    EXPECT_EQ(ids[0], (std::vector<float>{0.f, -16.f, -16.f}));
    EXPECT_EQ(ids.back(), (std::vector<float>{0.f, 16.f, 15.f}));

    GraphProbe probe;
    std::vector<ggml_tensor*> refs;
    for (int i = 0; i < 3; i++) refs.push_back(ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 64, 64, 16, 1));
    // Each 64x64 reference with patch 2 gives 32 * 32 = 1024 tokens, so entries 1024 and 2048 open
    // the second and third references. In fixed mode the index stays 1 and the references are told
    // apart by offsets, which count latent cells (64) and not tokens (32). The first one starts at
    // 0 although the last argument is true.
    auto fixed = Rope::gen_refs_ids(2, 1, 3, 1, refs, Rope::RefIndexMode::FIXED, 1.f, true);
    ASSERT_EQ(fixed.size(), 3u * 32 * 32);
    // first reference at (0, 0), the second below it at h 64, the third right at w 64
    EXPECT_EQ(fixed[0], (std::vector<float>{1.f, 0.f, 0.f}));
    EXPECT_EQ(fixed[1024], (std::vector<float>{1.f, 64.f, 0.f}));
    EXPECT_EQ(fixed[2048], (std::vector<float>{1.f, 0.f, 64.f}));
    // Counting down from start index 1 gives the first reference 0, then -1 and -2. Counting up
    // with scale 2 gives 1 * 2 = 2 and 2 * 2 = 4.
    auto dec = Rope::gen_refs_ids(2, 1, 3, 1, refs, Rope::RefIndexMode::DECREASE);
    EXPECT_EQ(dec[0][0], 0.f);
    EXPECT_EQ(dec[1024][0], -1.f);
    EXPECT_EQ(dec[2048][0], -2.f);
    auto inc = Rope::gen_refs_ids(2, 1, 3, 1, refs, Rope::RefIndexMode::INCREASE, 2.f);
    EXPECT_EQ(inc[0][0], 2.f);
    EXPECT_EQ(inc[1024][0], 4.f);

    // The batch size is 2, so the lists are split per sample before joining: sample 0 gets 1, 2
    // and then 10, sample 1 gets 3, 4 and then 20. Plain appending would mix the samples.
    auto cat = Rope::concat_ids({{1}, {2}, {3}, {4}}, {{10}, {20}}, 2);
    EXPECT_EQ(cat, (std::vector<std::vector<float>>{{1}, {2}, {10}, {3}, {4}, {20}}));

    // Each axis has 4 / 2 = 2 patches, 8 tokens in all. The final 5 shifts only the first axis, so
    // it runs over 5 and 6 while the other two run over 0 and 1.
    auto vid = Rope::gen_vid_ids(4, 4, 4, 2, 2, 2, 5);
    ASSERT_EQ(vid.size(), 8u);
    EXPECT_EQ(vid[0], (std::vector<float>{5.f, 0.f, 0.f}));
    EXPECT_EQ(vid[7], (std::vector<float>{6.f, 1.f, 1.f}));
}

TEST(Rope, EmbedNdLayoutsThetasAndBatch) {
    std::vector<std::vector<float>> ids = {{1.f, 2.f, 3.f}, {4.f, 5.f, 6.f}};
    std::vector<int> axes               = {4, 4, 4};
    // Three axes but two thetas: axis 0 uses 10000, axis 1 uses 1000, and axis 2 reuses the last
    // one given.
    auto table                          = Rope::embed_nd(ids, 1, std::vector<float>{10000.f, 1000.f}, axes);
    ASSERT_EQ(table.size(), 2u * 4 * 6);
    auto a1 = Rope::rope({2.f, 5.f}, 4, 1000.f);
    auto a2 = Rope::rope({3.f, 6.f}, 4, 1000.f);
    auto a0 = Rope::rope({1.f, 4.f}, 4, 10000.f);
    // An axis of 4 features has 2 pairs, thus 8 floats, and the axes lie side by side in a row of
    // 24. Offset 24 + 8 is therefore axis 1 of the second id.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(table[i], a0[0][i]);
        EXPECT_EQ(table[8 + i], a1[0][i]);
        EXPECT_EQ(table[16 + i], a2[0][i]);
        EXPECT_EQ(table[24 + 8 + i], a1[1][i]);
    }
    // In this layout all cosines come first and all sines follow from offset 24. Each value is
    // stored twice, once for either member of its pair: 2 halves * 2 ids * 6 pairs * 2 = 48
    // floats.
    auto cs = Rope::embed_nd(ids, 1, 10000.f, axes, {}, Rope::EmbedNDLayout::COS_SIN);
    ASSERT_EQ(cs.size(), 2u * 2 * 6 * 2);
    auto rot = Rope::embed_nd(ids, 1, 10000.f, axes);
    for (int r = 0; r < 2; r++)
        for (int j = 0; j < 6; j++) {
            EXPECT_EQ(cs[r * 12 + 2 * j], rot[r * 24 + 4 * j]);
            EXPECT_EQ(cs[r * 12 + 2 * j + 1], rot[r * 24 + 4 * j]);
            // Offset 4 * j + 2 of the matrix layout is the positive sine; the entry before it
            // carries the minus sign.
            EXPECT_EQ(cs[24 + r * 12 + 2 * j], rot[r * 24 + 4 * j + 2]);
        }
    // gen_flux_pe with two samples: both samples get the same rotations.
    auto pe = Rope::gen_flux_pe(4, 4, 2, 2, 3, {1, 2}, {}, Rope::RefIndexMode::FIXED, 1.f, 10000, false, false,
                                {4, 4, 8}, false);
    // Three text tokens and a 2x2 image grid make 7 tokens, each with 16 / 2 = 8 pairs of 4
    // floats: 224 floats per sample.
    size_t per_sample = (3 + 4) * 4 * 8;
    ASSERT_EQ(pe.size(), 2 * per_sample);
    for (size_t i = 0; i < per_sample; i++) EXPECT_EQ(pe[i], pe[per_sample + i]);
    // wrap on: image tokens of a 2x2 grid repeat with period 2 on both axes
    auto wrapped = Rope::gen_flux_pe(4, 4, 2, 1, 0, {}, {}, Rope::RefIndexMode::FIXED, 1.f, 10000, true, true,
                                     {4, 4, 4}, false);
    // Without text there are just the 4 image tokens, each with 12 / 2 = 6 pairs of 4 floats.
    ASSERT_EQ(wrapped.size(), 4u * 24);
}

// Builds the position ids by hand in the token order text, image, reference, embeds them with
// embed_nd and demands exact equality with gen_flux_pe. A change to token order, offsets, index
// starts or wrap periods shows up here.
TEST(Rope, FluxPeMatchesHandBuiltIds) {
    GraphProbe probe;
    // ggml lists the width first. With patch size 2 this reference becomes one column of two rows,
    // so a swap of the axes would be noticed.
    ggml_tensor* ref = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 2, 4, 16, 1);  // 2 wide, 4 high
    const std::vector<int> axes = {4, 4, 4};
    struct Case {
        bool spatial_text;
        bool wrap;
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "spatial " << c.spatial_text << " wrap " << c.wrap);
        const int ctx_len = 3;
        std::vector<std::vector<float>> ids;
        for (int j = 0; j < ctx_len; j++) {
            // text: axes 1 and 2 hold the token index (spatial), else only the listed axis 0
            ids.push_back(c.spatial_text ? std::vector<float>{0.f, (float)j, (float)j}
                                         : std::vector<float>{(float)j, 0.f, 0.f});
        }
        // With spatial text the image grid starts behind the text at 3 on both axes and has index
        // 1. Otherwise it starts at 0 with index 0.
        const float off = c.spatial_text ? 3.f : 0.f;
        const float img = c.spatial_text ? 1.f : 0.f;
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) ids.push_back({img, off + y, off + x});
        // one reference, fixed mode: below (h_max 0), index start 2 or 1
        const float ref_index = c.spatial_text ? 2.f : 1.f;
        for (int y = 0; y < 2; y++) ids.push_back({ref_index, off + y, off + 0});
        std::vector<std::vector<int>> wrap;
        if (c.wrap) {
            // Indexed as [axis][token]. A period of 0 leaves a position alone, so axis 0 and the
            // text tokens stay unwrapped.
            wrap.assign(3, std::vector<int>(ids.size(), 0));
            for (int t = 0; t < 4; t++) {
                wrap[1][ctx_len + t] = 2;
                wrap[2][ctx_len + t] = 2;
            }
            for (int t = 0; t < 2; t++) {
                // The period is the reference's own token grid, 2 rows and 1 column, not the 2x2
                // grid of the image.
                wrap[1][ctx_len + 4 + t] = 2;
                wrap[2][ctx_len + 4 + t] = 1;
            }
        }
        auto expect = Rope::embed_nd(ids, 1, 10000.f, axes, wrap);
        auto got    = Rope::gen_flux_pe(4, 4, 2, 1, ctx_len, {0}, {ref}, Rope::RefIndexMode::FIXED, 1.f, 10000, c.wrap,
                                        c.wrap, axes, c.spatial_text);
        EXPECT_EQ(got, expect);
    }
}

TEST(Rope, ApplyRopeRotatesPairs) {
    const int64_t d = 8, heads = 2, L = 3, N = 1;
    std::vector<std::vector<float>> ids = {{0.f}, {1.f}, {2.f}};
    auto table                          = Rope::embed_nd(ids, 1, 100.f, {(int)d});
    for (bool interleaved : {true, false}) {
        SCOPED_TRACE(interleaved);
        TestRunner runner;
        sd::Tensor<float> x({d, heads, L, N}, random_vector(d * heads * L, 3));
        // The flat table fits this shape unchanged: the first two dimensions are the 2x2 matrix,
        // then come the pair and the token.
        sd::Tensor<float> pe({2, 2, d / 2, L}, table);
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            return Rope::apply_rope(ctx->ggml_ctx, runner.make_input(x), runner.make_input(pe), interleaved);
        });
        ASSERT_TRUE(y.has_value());
        // The head and token axes trade places in the result, which is why x is read at (h, l) and
        // y at (l, h) below.
        ASSERT_EQ(y->shape(), (std::vector<int64_t>{d, L, heads}));
        for (int64_t h = 0; h < heads; h++)
            for (int64_t l = 0; l < L; l++)
                for (int64_t j = 0; j < d / 2; j++) {
                    float c = table[(l * (d / 2) + j) * 4], s = table[(l * (d / 2) + j) * 4 + 2];
                    // Interleaved mode rotates neighbours, the other mode rotates feature j with
                    // the one half a head further on. For j = 1 and d = 8 that is features 2 and
                    // 3, or features 1 and 5.
                    int64_t i0 = interleaved ? 2 * j : j, i1 = interleaved ? 2 * j + 1 : j + d / 2;
                    float x0 = at4(x, i0, h, l), x1 = at4(x, i1, h, l);
                    EXPECT_NEAR(at4(*y, i0, l, h), x0 * c - x1 * s, 1e-5);
                    EXPECT_NEAR(at4(*y, i1, l, h), x0 * s + x1 * c, 1e-5);
                }
    }
}

// ------------------------------------------------------------------ patches

TEST(Patches, PadToPatchSize) {
    struct Case {
        const char* name;
        bool cx, cy;
        int64_t W, H;
        int pads;
    };
    // One pad node serves both axes when they share a mode. Mixed modes need one node per axis,
    // hence 2. Circular mode on both axes adds a node even at 64x64, where no cell is missing.
    for (const Case& c : {Case{"none_63x65", false, false, 63, 65, 1}, Case{"none_64", false, false, 64, 64, 0},
                          Case{"both_64", true, true, 64, 64, 1}, Case{"x_63x65", true, false, 63, 65, 2}}) {
        SCOPED_TRACE(c.name);
        GraphProbe probe;
        probe.rctx.circular_x_enabled = c.cx;
        probe.rctx.circular_y_enabled = c.cy;
        ggml_tensor* x = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, c.W, c.H, 2, 1);
        ggml_tensor* y = DiT::pad_to_patch_size(&probe.rctx, x, 2, 2);
        // Sizes round up to the next multiple of 2, so 63 becomes 64 and 65 becomes 66.
        EXPECT_EQ(y->ne[0], (c.W + 1) / 2 * 2);
        EXPECT_EQ(y->ne[1], (c.H + 1) / 2 * 2);
        EXPECT_EQ(count_nodes(probe.expand(y), GGML_OP_PAD), c.pads);
        if (c.pads == 0) {
            // With nothing to pad the input tensor itself comes back, not a copy.
            EXPECT_EQ(y, x);
        }
    }
    // circular x only: extra column repeats column 0, extra row is zero.
    TestRunner runner;
    runner.circular_x_enabled = true;
    sd::Tensor<float> x({3, 3, 1, 1}, random_vector(9, 4, 1.f, 2.f));
    auto y = runner.run([&](GGMLRunnerContext* ctx) { return DiT::pad_to_patch_size(ctx, runner.make_input(x), 2, 2); });
    ASSERT_TRUE(y.has_value());
    for (int64_t r = 0; r < 3; r++) EXPECT_EQ(at4(*y, 3, r), at4(x, 0, r));
    // Column 3 is included, so the corner where both pads meet must be zero as well.
    for (int64_t c = 0; c < 4; c++) EXPECT_EQ(at4(*y, c, 3), 0.f);
}

TEST(Patches, PatchifyRoundTripsAndFeatureOrder) {
    const int64_t W = 6, H = 4, C = 3, N = 2;
    sd::Tensor<float> x({W, H, C, N}, random_vector(W * H * C * N, 5));
    for (bool patch_last : {true, false}) {
        SCOPED_TRACE(patch_last);
        TestRunner runner;
        auto tok = runner.run([&](GGMLRunnerContext* ctx) {
            return DiT::patchify(ctx->ggml_ctx, runner.make_input(x), 2, 2, patch_last);
        });
        ASSERT_TRUE(tok.has_value());
        ASSERT_EQ(tok->shape(), (std::vector<int64_t>{C * 4, 6, N}));
        // token t = y*w + x; feature by the chosen order
        for (int64_t n = 0; n < N; n++)
            for (int64_t ty = 0; ty < 2; ty++)
                for (int64_t tx = 0; tx < 3; tx++)
                    for (int64_t c = 0; c < C; c++)
                        for (int64_t py = 0; py < 2; py++)
                            for (int64_t px = 0; px < 2; px++) {
                                // e is the place inside the 2x2 patch. For c = 1, px = 1, py = 0
                                // it is 1, and the feature is 1 + 4 * 1 = 5 with patch_last but 1
                                // + 3 * 1 = 4 without.
                                int64_t e = px + 2 * py;
                                int64_t f = patch_last ? e + 4 * c : c + C * e;
                                EXPECT_EQ(at4(*tok, f, ty * 3 + tx, n), at4(x, tx * 2 + px, ty * 2 + py, c, n));
                            }
        auto back = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* t = DiT::patchify(ctx->ggml_ctx, runner.make_input(x), 2, 2, patch_last);
            // Takes the token rows (2) before the columns (3). patch_last must match the value
            // given to patchify, because the token shape is the same for both orders and cannot
            // reveal a mismatch.
            return DiT::unpatchify(ctx->ggml_ctx, t, 2, 3, 2, 2, patch_last);
        });
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->values(), x.values());
    }
    // pad, patchify, unpatchify and crop: 63 x 65 comes back whole.
    TestRunner runner;
    sd::Tensor<float> odd({63, 65, 2, 1}, random_vector(63 * 65 * 2, 6));
    auto cropped = runner.run([&](GGMLRunnerContext* ctx) {
        ggml_tensor* t = DiT::pad_and_patchify(ctx, runner.make_input(odd), 2, 2, true);
        // Width 63 and height 65 pad to 64 and 66, which gives 32 columns and 33 rows of tokens.
        EXPECT_EQ(t->ne[1], 33 * 32);
        // The crop size is passed height first, the reverse of the tensor's shape order.
        return DiT::unpatchify_and_crop(ctx->ggml_ctx, t, 65, 63, 2, 2, true);
    });
    ASSERT_TRUE(cropped.has_value());
    EXPECT_EQ(cropped->shape(), (std::vector<int64_t>{63, 65, 2}));
    EXPECT_EQ(cropped->values(), odd.values());
}

TEST(Patches, Video3dRoundTrip) {
    const int64_t W = 4, H = 4, T = 4, C = 2, N = 2;
    // ggml tensors have four dimensions, so channels and batch share the last one: channel c of
    // sample n is at n * C + c. patchify_3d needs N as an argument to separate them again.
    sd::Tensor<float> x({W, H, T, C * N}, random_vector(W * H * T * C * N, 7));
    for (bool patch_last : {true, false}) {
        TestRunner runner;
        auto tok = runner.run([&](GGMLRunnerContext* ctx) {
            return DiT::patchify_3d(ctx->ggml_ctx, runner.make_input(x), 2, 2, 2, N, patch_last);
        });
        ASSERT_TRUE(tok.has_value());
        ASSERT_EQ(tok->shape(), (std::vector<int64_t>{C * 8, 8, N}));
        // token 0, patch position (px, py, pz) of channel c, sample 1
        for (int64_t c = 0; c < C; c++)
            for (int64_t pz = 0; pz < 2; pz++)
                for (int64_t py = 0; py < 2; py++)
                    for (int64_t px = 0; px < 2; px++) {
                        // Width runs fastest, then height, then time. For (px, py, pz) = (1, 0, 1)
                        // and c = 1, e is 5 and the feature is 5 + 8 = 13 with patch_last or 1 + 2
                        // * 5 = 11 without.
                        int64_t e = px + 2 * (py + 2 * pz);
                        int64_t f = patch_last ? e + 8 * c : c + C * e;
                        EXPECT_EQ(at4(*tok, f, 0, 1), at4(x, px, py, pz, 1 * C + c));
                    }
        auto back = runner.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* t = DiT::patchify_3d(ctx->ggml_ctx, runner.make_input(x), 2, 2, 2, N, patch_last);
            return DiT::unpatchify_3d(ctx->ggml_ctx, t, 2, 2, 2, 2, 2, 2, patch_last);
        });
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->values(), x.values());
    }
}

TEST(Patches, SpaceToDepth) {
    sd::Tensor<float> x({4, 4, 3, 1}, random_vector(48, 8));
    TestRunner runner;
    // The free patchify, unlike the one in DiT, keeps a spatial grid and moves each 2x2 patch into
    // the channels.
    auto y = runner.run([&](GGMLRunnerContext* ctx) { return patchify(ctx->ggml_ctx, runner.make_input(x), 2, 1); });
    ASSERT_TRUE(y.has_value());
    // The channels grow from 3 to 3 * 4 = 12. Output channel 5 is 1 * 4 + 0 * 2 + 1.
    ASSERT_EQ(y->shape(), (std::vector<int64_t>{2, 2, 12}));
    // channel 5 = channel 1, patch row 0, column 1
    for (int64_t i = 0; i < 2; i++)
        for (int64_t j = 0; j < 2; j++) EXPECT_EQ(at4(*y, i, j, 5), at4(x, 2 * i + 1, 2 * j, 1));
    auto back = runner.run([&](GGMLRunnerContext* ctx) {
        return unpatchify(ctx->ggml_ctx, patchify(ctx->ggml_ctx, runner.make_input(x), 2, 1), 2, 1);
    });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->values(), x.values());
    GraphProbe probe;
    ggml_tensor* t = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 4, 4, 3, 1);
    // Patch size 1 is a no-op in both directions and returns the same pointer.
    EXPECT_EQ(patchify(probe.ctx, t, 1, 1), t);
    EXPECT_EQ(unpatchify(probe.ctx, t, 1, 1), t);
}

TEST(PatchesDeathTest, Assertions) {
    // This style runs the statement in a freshly started child process rather than in a plain
    // fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GraphProbe probe;
    ggml_tensor* v = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 4, 4, 4, 33);
    // 33 does not split into 2 samples: 33 / 2 = 16 and 16 * 2 = 32. The pattern is a regular
    // expression over the assertion's source text, so rewording that condition breaks the test.
    EXPECT_DEATH(DiT::patchify_3d(probe.ctx, v, 2, 2, 2, 2, true), "C \\* N == x->ne\\[3\\]");
    ggml_tensor* img = ggml_new_tensor_4d(probe.ctx, GGML_TYPE_F32, 5, 4, 2, 1);
    // Width 5 holds two whole patches, and 2 * 2 is not 5.
    EXPECT_DEATH(DiT::patchify(probe.ctx, img, 2, 2, true), "h \\* ph == H && w \\* pw == W");
    ggml_tensor* tok = ggml_new_tensor_3d(probe.ctx, GGML_TYPE_F32, 7, 4, 1);
    // Seven features cannot be split into patches of 4 values: 7 / 4 = 1 and 1 * 4 is not 7.
    EXPECT_DEATH(DiT::unpatchify(probe.ctx, tok, 2, 2, 2, 2, true), "C \\* ph \\* pw == x->ne\\[0\\]");
}

// ------------------------------------------------------------------ diffusion runner base

// A toy denoiser: prediction = x * 0.5 + timestep, requires the Flux extra.
class ToyRunner : public DiffusionModelRunner {
public:
    // The weight manager is null, which suits a runner that registers no parameters.
    explicit ToyRunner(const std::string& prefix) : DiffusionModelRunner(cpu_backend(), prefix, nullptr) {}
    std::string get_desc() override { return "toy"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        GGML_ASSERT(params.x != nullptr);
        GGML_ASSERT(params.timesteps != nullptr);
        // Stops the process when params.extra holds another alternative, before a graph is built.
        const auto& extra            = diffusion_extra<FluxDiffusionExtra>(params);
        sd::Tensor<float> guidance   = sd::tensor_or_empty(extra.guidance);
        std::vector<int> skip_layers = extra.skip_layers ? *extra.skip_layers : std::vector<int>();
        auto result                  = GGMLRunner::compute<float>(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(64);
                ggml_tensor* x  = make_input(*params.x);
                ggml_tensor* t  = make_input(*params.timesteps);
                // The single timestep value is broadcast over every element of x.
                ggml_tensor* y  = ggml_add(compute_ctx, ggml_scale(compute_ctx, x, 0.5f), t);
                ggml_build_forward_expand(gf, y);
                return gf;
            },
            n_threads);
        // The computed tensor comes back without its trailing 1s, {2, 2, 3} for an input of {2, 2,
        // 3, 1}. The rank of x tells how many to put back.
        return restore_trailing_singleton_dims<float>(std::move(result), params.x->dim());
    }
};

TEST(DiffusionRunner, ComputeRestoresRankAndChecksExtra) {
    ToyRunner runner("model.diffusion_model");
    EXPECT_EQ(runner.prefix, "model.diffusion_model");
    sd::Tensor<float> x({2, 2, 3, 1}, random_vector(12, 9));
    sd::Tensor<float> t({1}, {10.f});
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.extra     = FluxDiffusionExtra{};
    auto y      = runner.compute(1, p);
    EXPECT_EQ(y.shape(), (std::vector<int64_t>{2, 2, 3, 1}));
    for (size_t i = 0; i < 12; i++) EXPECT_FLOAT_EQ(y.values()[i], x.values()[i] * 0.5f + 10.f);
    // Pins the order of the variant: the Flux extra is alternative 3, and a fresh DiffusionParams
    // holds alternative 0.
    EXPECT_EQ(p.extra.index(), 3u);
    EXPECT_EQ(DiffusionParams().extra.index(), 0u);
}

TEST(DiffusionRunnerDeathTest, WrongAlternativeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The runner is created inside the lambda, so it exists only where the death statement runs.
    // p.extra keeps its default alternative, which is what trips the check.
    auto call_with_none = [] {
        ToyRunner runner("m");
        sd::Tensor<float> x({2, 2});
        sd::Tensor<float> t({1});
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        runner.compute(1, p);
    };
    EXPECT_DEATH(call_with_none(), "extra != nullptr");
}

}  // namespace
