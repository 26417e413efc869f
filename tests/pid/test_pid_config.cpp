// PiD's configuration as read from a checkpoint's names and shapes (version
// 1 and 1.5, the low-quality latent's channels, gate spacing, depth floors,
// damaged files failing with a message) and its host position tables (the
// sine-cosine pixel table, the patch-grid rotary table with the base
// stretched for version 1.5's reference grid, the text rotary table).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "model/common/grid_tables.h"
#include "model/diffusion/pid.h"
#include "common/memory_model.h"
#include "test_model/test_model.h"

namespace {

const std::string kPrefix = "model.diffusion_model.net";
using Shapes              = qd_test::NamedShapes;

OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    return qd_test::named_directory(shapes, kPrefix + ".");
}

Shapes gates(int count, int64_t width = 3072, int64_t out = 1536) {
    Shapes s;
    for (int k = 0; k < count; k++) s.push_back({"lq_proj.gate_modules." + std::to_string(k) + ".content_proj.weight", {out, width}});
    return s;
}

Shapes operator+(Shapes a, const Shapes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PidConfig, DetectedFromNamesAndShapes) {
    const Shapes pit = {{"lq_proj.pit_head.weight", {1536, 512}}};
    struct Case {
        const char* what;
        Shapes tensors;
        std::string version;
        int64_t patch_depth, pixel_depth, interval, lq_channels, lq_hidden, down, unpatchify, mlp;
        bool scalar_gate, replicate;
        int64_t ref_grid;
    };
    const Case cases[] = {
        {"nothing: version 1 defaults", {}, "1", 14, 2, 2, 16, 512, 8, 1, 4096, false, false, 64},
        {"block 9 keeps the floor of 14", {{"patch_blocks.9.norm_x1.weight", {1536}}}, "1", 14, 2, 2, 16, 512, 8, 1,
         4096, false, false, 64},
        {"block 19 gives 20, pixel block 3 gives 4",
         {{"patch_blocks.19.norm_x1.weight", {1536}}, {"pixel_blocks.3.norm1.weight", {16}}}, "1", 20, 4, 2, 16, 512,
         8, 1, 4096, false, false, 64},
        {"seven gates over 14 blocks", gates(7), "1", 14, 2, 2, 16, 512, 8, 1, 4096, false, false, 64},
        {"five gates over 14 blocks", gates(5), "1", 14, 2, 3, 16, 512, 8, 1, 4096, false, false, 64},
        {"version 1 with a 128-channel latent",
         {{"lq_proj.latent_proj.0.weight", {256, 128, 3, 3}}, {"patch_blocks.0.mlp_x.w1.weight", {2048, 1536}}}, "1",
         14, 2, 2, 128, 256, 16, 1, 2048, false, false, 64},
        {"version 1 keeps wide gates with one-column projections", gates(7, 3072, 1), "1", 14, 2, 2, 16, 512, 8, 1,
         4096, false, false, 64},
        {"version 1.5 with 16 channels", pit + Shapes{{"lq_proj.latent_proj.0.weight", {512, 16, 3, 3}}}, "1.5", 14, 2,
         2, 16, 512, 8, 1, 4096, false, true, 128},
        {"version 1.5 with 32 channels and scalar gates",
         pit + Shapes{{"lq_proj.latent_proj.0.weight", {512, 32, 3, 3}}} + gates(7, 3072, 1), "1.5", 14, 2, 2, 128,
         512, 16, 2, 4096, true, true, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Pid::PixelDiTConfig cfg = Pid::PixelDiTConfig::detect_from_weights(map_of(c.tensors), kPrefix);
        EXPECT_EQ(cfg.error, "");
        EXPECT_EQ(std::string(cfg.version()), c.version);
        EXPECT_EQ(cfg.patch_depth, c.patch_depth);
        EXPECT_EQ(cfg.pixel_depth, c.pixel_depth);
        EXPECT_EQ(cfg.lq_interval, c.interval);
        EXPECT_EQ(cfg.lq_latent_channels, c.lq_channels);
        EXPECT_EQ(cfg.lq_hidden_dim, c.lq_hidden);
        EXPECT_EQ(cfg.lq_latent_down_factor, c.down);
        EXPECT_EQ(cfg.lq_latent_unpatchify_factor, c.unpatchify);
        EXPECT_EQ(cfg.patch_mlp_hidden_dim, c.mlp);
        EXPECT_EQ(cfg.lq_scalar_gate, c.scalar_gate);
        EXPECT_EQ(cfg.lq_replicate_pad, c.replicate);
        EXPECT_EQ(cfg.rope_ref_rows, c.ref_grid);
        EXPECT_EQ(cfg.rope_ref_cols, c.ref_grid);
    }
}

// Files no network can be built from fail with the reason instead of
// stopping the process.
TEST(PidConfig, DamagedFilesGiveAReason) {
    const Shapes pit = {{"lq_proj.pit_head.weight", {1536, 512}}};
    const std::vector<qd_test::RefusedSizes> cases = {
        {"version 1.5 with 24 latent channels", pit + Shapes{{"lq_proj.latent_proj.0.weight", {512, 24, 3, 3}}},
         "16 or 32 channels, this one 24"},
        {"version 1.5 with 4 latent channels", pit + Shapes{{"lq_proj.latent_proj.0.weight", {512, 4, 3, 3}}},
         "this one 4"},
        {"block number beyond any network", {{"patch_blocks.99999999999.norm_x1.weight", {1536}}}, "out of range"},
        {"gate number beyond any network", {{"lq_proj.gate_modules.123456789.log_alpha", {1}}}, "out of range"},
        {"a low-quality stack of no width", {{"lq_proj.latent_proj.0.weight", {0, 16, 3, 3}}}, "no width"},
    };
    qd_test::expect_detection_refuses<Pid::PixelDiTConfig>(cases, kPrefix);
}

// One 2x2 rotation of a table: [2, 2, pairs, positions].
struct Rot {
    float cos_, sin_;
};
Rot rotation(const std::vector<float>& table, int64_t pairs, int64_t position, int64_t pair) {
    const float* m = &table[(size_t)((position * pairs + pair) * 4)];
    return {m[0], m[2]};
}

// The patch rotary table of a 1024 x 1024 image (64 x 64 patches): x pairs
// at even, y pairs at odd indices; positions run 0..16; version 1's 64 grid
// leaves the base at 10000, version 1.5's 128 grid stretches it to about
// 4774.2 (head 64) and 4800.2 (pixel head 72).
TEST(PidTables, PatchRotaryBases) {
    Pid::PixelDiTConfig v1, v15;
    v15.rope_ref_rows = v15.rope_ref_cols = 128;
    struct Case {
        const char* what;
        const Pid::PixelDiTConfig* config;
        int64_t head_dim;
        double base;
    };
    const Case cases[] = {
        {"version 1, patch head", &v1, 64, 10000.0},
        {"version 1, pixel head", &v1, 72, 10000.0},
        {"version 1.5, patch head", &v15, 64, 4774.2},
        {"version 1.5, pixel head", &v15, 72, 4800.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double measured = 10000.0 * GridTables::rope_base_scale(64, c.config->rope_ref_rows, c.head_dim);
        EXPECT_NEAR(measured, c.base, 0.05);
        const std::vector<float> t = Pid::patch_rope_table(*c.config, c.head_dim, 64, 64);
        const int64_t pairs        = c.head_dim / 2;
        ASSERT_EQ(t.size(), (size_t)(64 * 64 * pairs * 4));
        // frequency 1 of each axis: base^(-4 / head_dim)
        const double w = std::pow(measured, -4.0 / (double)c.head_dim);
        const int64_t last = 64 * 64 - 1, row_end = 63;  // (16, 16) and (x 16, y 0)
        EXPECT_NEAR(rotation(t, pairs, last, 2).cos_, std::cos(16.0 * w), 1e-5);
        EXPECT_NEAR(rotation(t, pairs, last, 3).sin_, std::sin(16.0 * w), 1e-5);
        EXPECT_NEAR(rotation(t, pairs, row_end, 2).sin_, std::sin(16.0 * w), 1e-5);
        EXPECT_NEAR(rotation(t, pairs, row_end, 3).sin_, 0.0, 1e-7);
        // position (1, 0): x = 16 / 63
        EXPECT_NEAR(rotation(t, pairs, 1, 0).sin_, std::sin(16.0 / 63.0), 1e-6);
    }
}

// A 16-pixel-wide image has one patch column: every x rotation is the
// identity; a one-token text table holds position 0 only.
TEST(PidTables, DegenerateAxes) {
    Pid::PixelDiTConfig c;
    const std::vector<float> t = Pid::patch_rope_table(c, 64, 5, 1);
    for (int64_t p = 0; p < 5; p++)
        for (int64_t f = 0; f < 32; f += 2) {
            EXPECT_EQ(rotation(t, 32, p, f).cos_, 1.0f);
            EXPECT_EQ(rotation(t, 32, p, f).sin_, 0.0f);
        }
    EXPECT_NEAR(rotation(t, 32, 4, 1).sin_, std::sin(16.0), 1e-5);  // y = 16 at the last row
    const std::vector<float> text = Pid::text_rope_table(c, 64, 1);
    ASSERT_EQ(text.size(), (size_t)(32 * 4));
    for (int64_t f = 0; f < 32; f++) {
        EXPECT_EQ(rotation(text, 32, 0, f).cos_, 1.0f);
        EXPECT_EQ(rotation(text, 32, 0, f).sin_, 0.0f);
    }
}

// make_pixel_abs_pos(2, 3, 16): positions (0,0) (1,0) (2,0) (0,1) (1,1)
// (2,1); per row sin(w x), cos(w x), sin(w y), cos(w y), w = 1, 0.1, 0.01,
// 0.001.
TEST(PidTables, PixelPositions) {
    const std::vector<float> t = Pid::make_pixel_abs_pos(2, 3, 16);
    ASSERT_EQ(t.size(), (size_t)(6 * 16));
    const double w[4] = {1.0, 0.1, 0.01, 0.001};
    for (int64_t p = 0; p < 6; p++) {
        const double x = (double)(p % 3), y = (double)(p / 3);
        for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(t[(size_t)(p * 16 + k)], std::sin(w[k] * x), 1e-6) << p << " " << k;
            EXPECT_NEAR(t[(size_t)(p * 16 + 4 + k)], std::cos(w[k] * x), 1e-6) << p << " " << k;
            EXPECT_NEAR(t[(size_t)(p * 16 + 8 + k)], std::sin(w[k] * y), 1e-6) << p << " " << k;
            EXPECT_NEAR(t[(size_t)(p * 16 + 12 + k)], std::cos(w[k] * y), 1e-6) << p << " " << k;
        }
    }
}

}  // namespace
