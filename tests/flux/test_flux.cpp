#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/flux.h"
#include "test_model/flux.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "model.diffusion_model";

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// A tensor map of the given names and PyTorch shapes under the prefix.
OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    std::vector<qd_test::TestModelTensor> t;
    for (const auto& s : shapes) {
        qd_test::TestModelTensor m;
        m.name        = kPrefix + "." + s.first;
        m.torch_shape = s.second;
        t.push_back(m);
    }
    return qd_test::directory_of(t);
}

TEST(FluxDetect, SizesAndFlagsFromNames) {
    struct Case {
        const char* what;
        SDVersion version;
        Shapes tensors;
        int depth, single, heads;
        int64_t hidden, context;
        bool guidance, chroma, fake_x2;
        int patch;
    };
    const Shapes base = {{"txt_in.weight", {3072, 4096}}, {"double_blocks.0.txt_attn.norm.key_norm.scale", {128}}};
    auto with = [&](Shapes extra) {
        Shapes s = base;
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    const Case cases[] = {
        {"blocks counted from the highest index in any order", VERSION_FLUX,
         with({{"double_blocks.2.img_mod.lin.weight", {1, 1}},
               {"double_blocks.1.img_mod.lin.weight", {1, 1}},
               {"single_blocks.0.linear1.weight", {1, 1}},
               {"single_blocks.1.linear1.weight", {1, 1}}}),
         3, 2, 24, 3072, 4096, false, false, false, 2},
        {"guidance embedder found", VERSION_FLUX, with({{"guidance_in.in_layer.weight", {3072, 256}}}), 1, 0, 24,
         3072, 4096, true, false, false, 2},
        {"chroma keeps sizes", VERSION_FLUX, with({{"distilled_guidance_layer.in_proj.weight", {5120, 64}}}), 1, 0,
         24, 3072, 4096, false, true, false, 2},
        {"small width, two heads", VERSION_FLUX,
         {{"txt_in.weight", {256, 64}}, {"single_blocks.0.norm.key_norm.scale", {128}}}, 0, 1, 2, 256, 64, false,
         false, false, 2},
        {"radiance full patch", VERSION_CHROMA_RADIANCE, with({{"img_in_patch.weight", {3072, 3, 16, 16}}}), 1, 0, 24,
         3072, 4096, false, false, false, 16},
        {"radiance half patch", VERSION_CHROMA_RADIANCE, with({{"img_in_patch.weight", {3072, 3, 8, 8}}}), 1, 0, 24,
         3072, 4096, false, false, true, 16},
        {"radiance 32 marker", VERSION_CHROMA_RADIANCE,
         with({{"img_in_patch.weight", {3072, 3, 16, 16}}, {"__32x32__", {1}}}), 1, 0, 24, 3072, 4096, false, false,
         true, 32},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights(map_of(c.tensors), kPrefix, c.version);
        EXPECT_EQ(cfg.error, "") << c.what;
        EXPECT_EQ(cfg.depth, c.depth) << c.what;
        EXPECT_EQ(cfg.depth_single_blocks, c.single) << c.what;
        EXPECT_EQ(cfg.num_heads, c.heads) << c.what;
        EXPECT_EQ(cfg.hidden_size, c.hidden) << c.what;
        EXPECT_EQ(cfg.context_in_dim, c.context) << c.what;
        EXPECT_EQ(cfg.guidance_embed, c.guidance) << c.what;
        EXPECT_EQ(cfg.is_chroma, c.chroma) << c.what;
        EXPECT_EQ(cfg.fake_patch_size_x2, c.fake_x2) << c.what;
        EXPECT_EQ(cfg.patch_size, c.patch) << c.what;
    }
}

TEST(FluxDetect, VersionValues) {
    struct Case {
        SDVersion version;
        int64_t in_channels, out_channels, vec_in_dim;
        int patch, theta;
        bool share_modulation, yak, txt_norm;
    };
    const Case cases[] = {
        {VERSION_FLUX, 64, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX_FILL, 384, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX_CONTROLS, 128, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLEX_2, 196, 64, 768, 2, 10000, false, false, false},
        {VERSION_FLUX2, 128, 128, 0, 1, 2000, true, false, false},
        {VERSION_SEFI_IMAGE, 144, 144, 0, 1, 2000, true, false, false},
        {VERSION_OVIS_IMAGE, 64, 64, 0, 2, 10000, false, true, true},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights({}, kPrefix, c.version);
        EXPECT_EQ(cfg.in_channels, c.in_channels) << c.version;
        EXPECT_EQ(cfg.out_channels, c.out_channels) << c.version;
        EXPECT_EQ(cfg.vec_in_dim, c.vec_in_dim) << c.version;
        EXPECT_EQ(cfg.patch_size, c.patch) << c.version;
        EXPECT_EQ(cfg.theta, c.theta) << c.version;
        EXPECT_EQ(cfg.share_modulation, c.share_modulation) << c.version;
        EXPECT_EQ(cfg.use_yak_mlp, c.yak) << c.version;
        EXPECT_EQ(cfg.use_txt_norm, c.txt_norm) << c.version;
        EXPECT_EQ(cfg.depth, 0);
        EXPECT_EQ(cfg.depth_single_blocks, 0);
        int sum = 0;
        for (int a : cfg.axes_dim) sum += a;
        EXPECT_EQ(cfg.axes_dim_sum, sum);
    }
}

// Values a file controls that cannot make a network: each fails with a
// message naming the problem instead of stopping in an assertion.
TEST(FluxDetect, RefusesWhatFilesGetWrong) {
    struct Case {
        const char* what;
        SDVersion version;
        Shapes tensors;
        const char* message_part;
    };
    const Case cases[] = {
        {"index beyond int", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"double_blocks.99999999999.img_mod.lin.weight", {1, 1}}},
         "out of range"},
        {"lone crafted index", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"double_blocks.0.x", {1}}, {"single_blocks.400000.x", {1}}},
         "not contiguous"},
        {"head width not dividing the width", VERSION_FLUX,
         {{"txt_in.weight", {3000, 4096}}, {"single_blocks.0.norm.key_norm.scale", {128}}},
         "whole number of heads"},
        {"zero head width", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"single_blocks.0.norm.key_norm.scale", {0}}},
         "whole number of heads"},
        {"head width unlike the rotary width", VERSION_FLUX,
         {{"txt_in.weight", {3072, 4096}}, {"single_blocks.0.norm.key_norm.scale", {64}}}, "rotary width"},
        {"chroma deeper than its modulation", VERSION_FLUX,
         [] {
             Shapes s = {{"txt_in.weight", {3072, 4096}}, {"distilled_guidance_layer.in_proj.weight", {5120, 64}}};
             for (int i = 0; i < 20; i++) s.push_back({"double_blocks." + std::to_string(i) + ".x", {1}});
             return s;
         }(),
         "Chroma modulation"},
        {"radiance patch neither full nor half", VERSION_CHROMA_RADIANCE,
         {{"txt_in.weight", {3072, 4096}}, {"img_in_patch.weight", {3072, 3, 4, 4}}}, "neither"},
    };
    for (const Case& c : cases) {
        const Flux::FluxConfig cfg = Flux::FluxConfig::detect_from_weights(map_of(c.tensors), kPrefix, c.version);
        EXPECT_NE(cfg.error.find(c.message_part), std::string::npos) << c.what << ": " << cfg.error;
    }
}

}  // namespace
