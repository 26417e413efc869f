/*
 * Checks how an MMDiT configuration is derived from tensor names and shapes, and that the network
 * built from it reproduces stored reference outputs. The configuration tests need no model file:
 * they assemble tensor maps in memory and hand them to the detection, the usability check or the
 * crop check. The network tests go through one helper that writes a small fixture model, loads it,
 * binds its tensors to a runner and computes a batch of two. The detection table also reads the
 * engine's log through a replaced callback and a shared string, so the callback has to be restored
 * after each detection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "model/diffusion/mmdit.h"
#include "loading/model_manager.h"

namespace {

const std::string P = "model.diffusion_model";

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/mmdit/" + name; }

// Builds a record with a name and a shape but no data, which is enough for detection. Extents not
// given stay 1, and a shape may have at most five entries because they are copied into a
// five-element array without a check.
TensorStorage rec(const std::string& name, std::vector<int64_t> ne) {
    int64_t e[5] = {1, 1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
    return TensorStorage(name, GGML_TYPE_F16, e, static_cast<int>(ne.size()), 0);
}

// Keys each record by its own name, so a later record with the same name replaces the earlier one.
OrderedMap<std::string, TensorStorage> tensor_map(const std::vector<TensorStorage>& recs) {
    OrderedMap<std::string, TensorStorage> m;
    for (const auto& r : recs) m[r.name] = r;
    return m;
}

// The joint-block tensors of blocks [0, n): query/key norms of the given
// kind ("" none, "rms" weights, "ln" weights and biases), x-blocks below
// x_layers with the second attention.
std::vector<TensorStorage> blocks(int n, const std::string& norm, int x_layers) {
    std::vector<TensorStorage> v;
    for (int i = 0; i < n; i++) {
        const std::string b = P + ".joint_blocks." + std::to_string(i) + ".";
        // The extents are the same in every case, 64 by 3 * 64 for query, key and value together.
        // The table below still expects widths such as 2432, so the width there cannot come from
        // these tensors.
        v.push_back(rec(b + "x_block.attn.qkv.weight", {64, 192}));
        if (!norm.empty()) {
            v.push_back(rec(b + "x_block.attn.ln_q.weight", {64}));
            if (norm == "ln") v.push_back(rec(b + "x_block.attn.ln_q.bias", {64}));
        }
        // Blocks 0 to x_layers - 1 get the second attention; with 13 these are blocks 0 to 12.
        if (i < x_layers) v.push_back(rec(b + "x_block.attn2.qkv.weight", {64, 192}));
    }
    return v;
}

// The last detection line seen by the callback below. A log callback is a plain function, so the
// test reads the text from this shared string and must clear it before each detection.
std::string debug_line;
// Ignores the level and drops all text except the detection line. The text is compared with null
// before a std::string is made from it, since constructing one from null is undefined.
void keep_detection_line(sd_log_level_t, const char* text, void*) {
    if (text != nullptr && std::string(text).find("mmdit: num_layers") != std::string::npos) debug_line = text;
}

// Runs the detection once per row and compares the resulting fields, then looks for a fragment of
// the line it logged.
TEST(MMDiTConfig, DetectionTable) {
    struct Case {
        const char* what;
        // The map the detection sees, in this order. The hidden value below also serves as the
        // expected output width of the context embedder, as the two must agree.
        std::vector<TensorStorage> tensors;
        int64_t num_layers, x_layers, hidden, grid, patches, out_channels;
        std::string qk_norm;
        const char* log;  // part of the debug line, or null when none is written
    };
    // Weights alone mean rms norms, and this set adds a single bias in the context block of the
    // last layer. One bias anywhere in the stack is enough to turn the result into "ln".
    std::vector<TensorStorage> last_bias = blocks(24, "rms", 0);
    last_bias.push_back(rec(P + ".joint_blocks.23.context_block.attn.ln_k.bias", {64}));
    std::vector<TensorStorage> bias_first = blocks(24, "ln", 0);  // weight listed after bias in every block
    std::vector<TensorStorage> x13 = blocks(24, "rms", 13);
    // 147456 is 384 * 384, so this table describes a grid of 384 positions per side.
    std::vector<TensorStorage> with_grid = x13;
    with_grid.push_back(rec(P + ".pos_embed", {1536, 147456, 1}));
    // 36864 is 192 * 192. Without a table, 13 x-blocks give a grid of 384, so a result of 192
    // proves that the two-dimensional tensor was read and not passed over.
    std::vector<TensorStorage> grid_2d = x13;  // GGUF writers drop the trailing extent of 1
    grid_2d.push_back(rec(P + ".pos_embed", {1536, 36864}));
    // The final layer's 64 outputs are patch 2 * patch 2 * 16 channels, from which 16 output
    // channels follow. The patch embedding carries the same patch size, 16 input channels and the
    // width 1536. There are no joint blocks here, so the layer count stays at its default.
    std::vector<TensorStorage> final_layer = {rec(P + ".x_embedder.proj.weight", {2, 2, 16, 1536}),
                                              rec(P + ".final_layer.linear.weight", {1536, 64})};
    // The numbers in a row are layers, x-layers, width, grid side, grid positions and output
    // channels. The width follows the block count at 64 per block: 24 give 1536 and 38 give 2432.
    // A stack of 12 blocks still reports 24, so the count found can raise the default but not
    // lower it. Maps without a tensor below the prefix yield the defaults and log nothing.
    const std::vector<Case> cases = {
        {"empty map", {}, 24, 0, 1536, 192, 36864, 16, "", nullptr},
        {"nothing below the prefix", {rec("first_stage_model.decoder.conv_in.weight", {3, 3, 16, 512})},
         24, 0, 1536, 192, 36864, 16, "", nullptr},
        {"38 blocks with rms norms", blocks(38, "rms", 0), 38, 0, 38 * 64, 192, 36864, 16, "rms",
         "num_layers = 38, num_mmdit_x_layers = 0, hidden_size = 2432"},
        {"no norms prints none", blocks(24, "", 0), 24, 0, 1536, 192, 36864, 16, "", "qk_norm = none"},
        {"last norm tensor a bias", last_bias, 24, 0, 1536, 192, 36864, 16, "ln", "qk_norm = ln"},
        {"any norm bias means layer norms", bias_first, 24, 0, 1536, 192, 36864, 16, "ln", "qk_norm = ln"},
        {"x-blocks 0-12 without pos_embed", x13, 24, 13, 1536, 384, 147456, 16, "rms",
         "num_mmdit_x_layers = 13"},
        {"pos_embed grid 384", with_grid, 24, 13, 1536, 384, 147456, 16, "rms", "hidden_size = 1536"},
        {"pos_embed of two dimensions", grid_2d, 24, 13, 1536, 192, 36864, 16, "rms", "hidden_size = 1536"},
        {"12 blocks keep 24", blocks(12, "", 0), 24, 0, 1536, 192, 36864, 16, "", "num_layers = 24"},
        {"final layer gives out channels", final_layer, 24, 0, 1536, 192, 36864, 16, "",
         "patch_size = 2, in_channels = 16, out_channels = 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a case that logs nothing would still see the line of the case before it.
        debug_line.clear();
        // The capturing callback is installed for the detection call alone. The usual one is put
        // back before the expectations, so a failing check cannot leave later tests without engine
        // output.
        sd_set_log_callback(keep_detection_line, nullptr);
        MMDiTConfig cfg = MMDiTConfig::detect_from_weights(tensor_map(c.tensors), P);
        sd_set_log_callback(qd_test::print_engine_log, nullptr);
        EXPECT_EQ(cfg.num_layers, c.num_layers);
        EXPECT_EQ(cfg.num_mmdit_x_layers, c.x_layers);
        EXPECT_EQ(cfg.hidden_size, c.hidden);
        EXPECT_EQ(cfg.context_embedder_out_dim, c.hidden);
        EXPECT_EQ(cfg.pos_embed_max_size, c.grid);
        EXPECT_EQ(cfg.num_patches, c.patches);
        EXPECT_EQ(cfg.out_channels, c.out_channels);
        EXPECT_EQ(cfg.qk_norm, c.qk_norm);
        EXPECT_EQ(cfg.adm_in_channels, 2048);
        if (c.log == nullptr) {
            EXPECT_EQ(debug_line, "");
        } else {
            EXPECT_NE(debug_line.find(c.log), std::string::npos) << debug_line;
        }
    }
}

// Separates two kinds of negative result: -1 for a name that is not in a joint block, and -2 for
// one that is but whose index cannot be used. An empty index, trailing letters and numbers too
// large all count as the latter; 2147483648 is the first value past a signed 32-bit integer.
TEST(MMDiTConfig, BlockIndexParsing) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"model.diffusion_model.pos_embed", -1},
        {"model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight", 0},
        {"model.diffusion_model.joint_blocks.37.context_block.mlp.fc1.bias", 37},
        {"model.diffusion_model.joint_blocks..x_block", -2},
        {"model.diffusion_model.joint_blocks.1a.x_block", -2},
        {"model.diffusion_model.joint_blocks.99999999999999999999.x_block", -2},
        {"model.diffusion_model.joint_blocks.2147483648.x_block", -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mmdit_joint_block_index(c.first), c.second) << c.first;
    }
}

// Each case adds one tensor to a sound stack of 24 blocks, so a refusal can only stem from that
// tensor.
TEST(MMDiTConfig, UnusableWeightsAreRefused) {
    struct Case {
        const char* what;
        std::vector<TensorStorage> extra;
        const char* message;  // null: usable
    };
    // 36864 is 192 squared while 36863 is no square. The context embedder puts out 1024 values
    // where the model width is 24 * 64 = 1536. Index 5000 is a valid number, but a map of 25
    // tensors cannot hold 5001 blocks, so it is refused like an index that overflows.
    const std::vector<Case> cases = {
        {"square grid", {rec(P + ".pos_embed", {1536, 36864, 1})}, nullptr},
        {"grid not square", {rec(P + ".pos_embed", {1536, 36863, 1})}, "not a square grid"},
        {"context width differs", {rec(P + ".context_embedder.weight", {4096, 1024})}, "differs from the model width"},
        {"overflowing block index", {rec(P + ".joint_blocks.99999999999.x_block.attn.qkv.weight", {64, 192})},
         "no valid joint block index"},
        {"index beyond the tensors present", {rec(P + ".joint_blocks.5000.x_block.attn.qkv.weight", {64, 192})},
         "no valid joint block index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TensorStorage> t = blocks(24, "", 0);
        t.insert(t.end(), c.extra.begin(), c.extra.end());
        auto m = tensor_map(t);
        MMDiTConfig cfg = MMDiTConfig::detect_from_weights(m, P);
        EXPECT_EQ(cfg.num_layers, 24);  // damaged names never size the stack
        std::string why;
        // The reason is read only after a refusal; a usable configuration is not expected to set
        // it.
        EXPECT_EQ(cfg.usable(m, P, &why), c.message == nullptr);
        if (c.message != nullptr) {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
    }
}

// Sides are in latent units and the grid is in patches of 2 by 2, so a side may reach twice the
// grid. With a grid of 192, 384 fits exactly and 385 would need 193 patches. Odd sides within the
// limit are accepted, and zero is refused for either side.
TEST(MMDiTConfig, CropLimits) {
    struct Case {
        int64_t W, H, grid;
        bool fits;
    };
    const std::vector<Case> cases = {
        {128, 128, 192, true}, {64, 65, 192, true}, {384, 384, 192, true}, {385, 128, 192, false},
        {128, 385, 192, false}, {0, 64, 192, false}, {64, 0, 192, false},  {768, 768, 384, true},
        {769, 64, 384, false},
    };
    for (const auto& c : cases) {
        // Only the grid is set; the patch size of 2 behind the limit comes from the default
        // configuration.
        MMDiTConfig cfg;
        cfg.pos_embed_max_size = c.grid;
        std::string why;
        EXPECT_EQ(cfg.crop_fits(c.W, c.H, &why), c.fits) << c.W << "x" << c.H;
        if (!c.fits) {
            EXPECT_NE(why.find("between 1 and " + std::to_string(2 * c.grid)), std::string::npos) << why;
        }
    }
}

// A loaded tiny network of one reference variant.
struct Loaded {
    // Also passed to the runner's constructor, hence shared ownership. The destructor fixes the
    // order in which the two are let go.
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<MMDiTRunner> runner;
    std::string path;
    // wtype: the weight type the loader converts the file's matrices to, as
    // the runner's weight-type setting does (GGML_TYPE_COUNT: as stored).
    Loaded(const std::string& variant, const std::string& dtype, ggml_type wtype = GGML_TYPE_COUNT) {
        path = qd_test::write_fixture_model(fixture("tensors_" + variant + ".txt"), "mmdit_" + variant, dtype);
        EXPECT_TRUE(mm->loader.init_from_file(path, ""));
        // Set after the file is read and before the runner is built, so the wanted type is in
        // place when the constructor receives the storage map.
        if (wtype != GGML_TYPE_COUNT) mm->loader.set_wtype_override(wtype, "");
        runner = std::make_unique<MMDiTRunner>(qd_test::shared_cpu_backend(), mm->loader.tensor_storage_map, mm);
        std::string why;
        // This and the checks below are EXPECT and not ASSERT, because ASSERT returns from the
        // function and cannot be used in a constructor. A failed load therefore carries on to the
        // next statement.
        EXPECT_TRUE(runner->config.usable(mm->loader.tensor_storage_map, P, &why)) << why;
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, P);
        // Equal counts catch a tensor in the file that the network does not use as well as a
        // parameter the file does not supply.
        EXPECT_EQ(params.size(), mm->loader.tensor_storage_map.size());
        EXPECT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident,
                                               qd_test::shared_cpu_backend(), qd_test::shared_cpu_backend()));
        EXPECT_TRUE(mm->validate_registered_tensors());
    }
    ~Loaded() {
        // The manager goes first: it releases storage of tensors the
        // runner's parameter context still holds.
        runner->runner_done();
        mm.reset();
        runner.reset();
        std::remove(path.c_str());
    }
    // Computes one prediction for a batch of two: timesteps 500 and 20 with one y vector each, so
    // x and the context need 2 as their last extent. The parameters hold pointers to the local
    // tensors, which live until compute returns. A null context or skip list means that none is
    // given.
    sd::Tensor<float> run(const sd::Tensor<float>& x, const sd::Tensor<float>* context,
                          const std::vector<int>* skip = nullptr) {
        sd::Tensor<float> t({2}, {500.0f, 20.0f});
        sd::Tensor<float> y = qd_test::fixture_input("input.mmdit.y", {32, 2});
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = context;
        p.y = &y;
        MMDiTDiffusionExtra e;
        e.skip_layers = skip;
        p.extra = e;
        return runner->compute(2, p);
    }
};

// Compares each variant with an output stored from the reference network, after checking that the
// configuration was detected as the variant requires.
TEST(MMDiT, MatchesReferenceNetwork) {
    struct Case {
        const char* variant;
        const char* dtype;
        std::vector<int> skip;
        const char* expected;
        int64_t x_layers;
        const char* qk_norm;
        double tolerance;  // relative to the reference's largest magnitude
    };
    // The skip row runs the same weights as the row before it against another reference file, so
    // ignoring the list would fail. The F16 row shares the F32 reference but gets a bound a
    // hundred times wider, for the rounding of its weights.
    const std::vector<Case> cases = {
        {"sd3", "F32", {}, "out_sd3.bin", 0, "", 1e-4},
        {"sd35_rms", "F32", {}, "out_sd35_rms.bin", 4, "rms", 1e-4},
        {"sd35_rms", "F32", {7, 8, 9}, "out_sd35_rms_skip789.bin", 4, "rms", 1e-4},
        {"sd35_ln", "F32", {}, "out_sd35_ln.bin", 4, "ln", 1e-4},
        {"sd35_rms", "F16", {}, "out_sd35_rms.bin", 4, "rms", 1e-2},
    };
    sd::Tensor<float> x = qd_test::fixture_input("input.mmdit.x", {8, 6, 16, 2});
    sd::Tensor<float> ctx = qd_test::fixture_input("input.mmdit.context", {64, 5, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.dtype + " skips " + std::to_string(c.skip.size()));
        Loaded net(c.variant, c.dtype);
        EXPECT_EQ(net.runner->config.num_layers, 24);
        // The fixture has 24 blocks, for which the block count alone would give 1536. A width of
        // 96 therefore has to come from the shapes in the file.
        EXPECT_EQ(net.runner->config.hidden_size, 96);
        EXPECT_EQ(net.runner->config.pos_embed_max_size, 16);
        EXPECT_EQ(net.runner->config.num_mmdit_x_layers, c.x_layers);
        EXPECT_EQ(net.runner->config.qk_norm, c.qk_norm);
        sd::Tensor<float> out = net.run(x, &ctx, c.skip.empty() ? nullptr : &c.skip);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{8, 6, 16, 2}));
        std::vector<float> ref = qd_test::read_f32_file(fixture(c.expected));
        ASSERT_EQ(ref.size(), 8u * 6 * 16 * 2);
        // The bound scales with the reference's peak: with a peak of 2 and a tolerance of 1e-4 the
        // largest allowed difference is 2e-4.
        float largest = 0;
        for (float v : ref) largest = std::max(largest, std::fabs(v));
        const double diff = qd_test::max_abs_diff(out, ref);
        RecordProperty(std::string("max_abs_diff_") + c.variant + c.dtype, std::to_string(diff));
        EXPECT_LT(diff, c.tolerance * largest);
    }
}

// The prediction with BF16 weights and the attention on the BF16 dot
// against the same with the F32 attention kernel, on the variant whose
// x-blocks also hold the second (image-only) attention, so that both the
// joint and the self attention are on the path: within BF16 rounding of the
// peak (measured: 1.1e-3 of the peak; bound 1e-2, as for F16 weights). The
// two must differ: the BF16 form is taken.
TEST(MMDiT, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    // The file holds F32 values and the loader turns its matrices into BF16.
    Loaded net("sd35_rms", "F32", GGML_TYPE_BF16);
    sd::Tensor<float> x   = qd_test::fixture_input("input.mmdit.x", {8, 6, 16, 2});
    sd::Tensor<float> ctx = qd_test::fixture_input("input.mmdit.context", {64, 5, 2});
    const auto c = qd_test::bf16_attention_change([&] { return net.run(x, &ctx); });
    // Two failed runs would both be empty and have equal shapes, so success has to be established
    // before the comparison.
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "MMDiT, BF16 weights");
}

TEST(MMDiT, OddSidesArePaddedAndCroppedBack) {
    Loaded net("sd3", "F32");
    sd::Tensor<float> ctx = qd_test::fixture_input("input.mmdit.context", {64, 5, 2});
    // 7 x 5 runs as its zero-padded 8 x 6 and keeps the original window.
    sd::Tensor<float> odd = qd_test::fixture_input("input.mmdit.odd", {7, 5, 16, 2});
    // The eighth column and the sixth row keep these zeros, since the loop below fills only the 7
    // x 5 window.
    std::vector<float> padded(8 * 6 * 16 * 2, 0.0f);
    // The 2 * 16 planes are batch times channels, stored one after another. The two tensors differ
    // in row length and plane size, so each needs its own index: the first value of plane 1 sits
    // at 5 * 7 = 35 in the odd input and at 6 * 8 = 48 in the padded one.
    for (int n = 0; n < 2 * 16; n++)
        for (int r = 0; r < 5; r++)
            for (int col = 0; col < 7; col++) padded[(n * 6 + r) * 8 + col] = odd.data()[(n * 5 + r) * 7 + col];
    sd::Tensor<float> whole = net.run(sd::Tensor<float>({8, 6, 16, 2}, padded), &ctx);
    sd::Tensor<float> out = net.run(odd, &ctx);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{7, 5, 16, 2}));
    ASSERT_EQ(whole.shape(), (std::vector<int64_t>{8, 6, 16, 2}));
    double diff = 0;
    // Only the original window is compared; the padded row and column have no counterpart in the
    // cropped output.
    for (int n = 0; n < 2 * 16; n++)
        for (int r = 0; r < 5; r++)
            for (int col = 0; col < 7; col++)
                diff = std::max(diff, (double)std::fabs(out.data()[(n * 5 + r) * 7 + col] -
                                                        whole.data()[(n * 6 + r) * 8 + col]));
    EXPECT_LT(diff, 1e-5);
}

// A refused call reports itself by an empty tensor and a logged message.
TEST(MMDiT, CallsThatCannotRunFailWithAMessage) {
    Loaded net("sd3", "F32");
    sd::Tensor<float> ctx = qd_test::fixture_input("input.mmdit.context", {64, 5, 2});
    struct Case {
        const char* what;
        std::vector<int64_t> shape;
        bool with_context;
        const char* message;
    };
    // The fixture's grid is 16, so the limit is 32 and a side of 33 is the first one refused.
    const std::vector<Case> cases = {
        {"side beyond the grid", {33, 8, 16, 2}, true, "between 1 and 32"},
        {"no context", {8, 6, 16, 2}, false, "need a text context"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case, so a message from the previous one cannot satisfy the check.
        qd_test::ErrorLog log;
        sd::Tensor<float> x = qd_test::fixture_input("input.mmdit.x", c.shape);
        sd::Tensor<float> out = net.run(x, c.with_context ? &ctx : nullptr);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.has(c.message));
    }
    // The largest side the grid allows still runs.
    sd::Tensor<float> edge = qd_test::fixture_input("input.mmdit.x", {32, 2, 16, 2});
    // The side of 32 takes 16 patches, the full grid. It runs on the network that has just refused
    // two calls, so a refusal must leave the runner usable.
    EXPECT_EQ(net.run(edge, &ctx).shape(), (std::vector<int64_t>{32, 2, 16, 2}));
}

}  // namespace
