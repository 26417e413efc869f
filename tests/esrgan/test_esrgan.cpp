// The ESRGAN upscaling network: configuration read from the tensor names,
// the whole network against spandrel's RRDBNet (tools/ref/ref_esrgan.py, same
// fixture weights) in both name layouts and file kinds, and the dense block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/error_log.h"
#include "common/source_paths.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-cpu.h"
#include "model/upscaler/esrgan.h"
#include "loading/model_manager.h"
#include "test_model/tae.h"

namespace {

using qd_test::ErrorLog;

using qd_test::EsrganLayout;

// Tests the upscaler in three ways: configuration readers on bare name lists, the whole network on
// weight files written for the test, and the graph built without being computed. The name-only
// tests pass names() to the configuration or straight to an ESRGAN runner. The numeric test writes
// a model with write(), opens it with Loaded, which registers the network's parameters with a
// ModelManager, and compares compute() with stored reference values. The runners and registrations
// share one CPU backend, which nothing here frees.
ggml_backend_t cpu() { return qd_test::shared_cpu_backend(); }

// Only the name of each entry is set, so these maps suit code that decides by names and not by
// shapes or data. A repeated name leaves one entry.
OrderedMap<std::string, TensorStorage> names(const std::vector<std::string>& list) {
    OrderedMap<std::string, TensorStorage> m;
    for (const auto& n : list) {
        TensorStorage ts;
        ts.name = n;
        m[n]    = ts;
    }
    return m;
}

TEST(EsrganConfig, DetectedFromNames) {
    std::vector<std::string> b23;
    for (int i = 0; i < 23; i++) b23.push_back("body." + std::to_string(i) + ".rdb1.conv1.weight");
    // Takes the list by value, so b23 itself stays unchanged.
    auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct {
        const char* label;
        std::vector<std::string> names;
        std::string prefix;
        // The block count is the highest index plus one: body.5 gives 6. An index counts only as a
        // number followed by a dot, so "body.7" does not raise "odd names skipped" above 1. With
        // the prefix "up", the bare body.5.a and conv_up2.weight are ignored, leaving 2 blocks at
        // x2. Without body names the count falls back to 23, and with nothing known the scale
        // falls back to 4.
        int scale, blocks;
    } cases[] = {
        {"x4 23 blocks", plus(b23, {"conv_up1.weight", "conv_up2.weight"}), "", 4, 23},
        {"x2 6 blocks", {"body.0.rdb1.conv1.weight", "body.5.rdb3.conv5.bias", "body.3.x.y", "body.1.a", "body.2.a",
                          "body.4.a", "conv_up1.weight"}, "", 2, 6},
        {"x1", {"body.0.rdb1.conv1.weight", "body.1.rdb1.conv1.weight"}, "", 1, 2},
        {"odd names skipped", {"body.0.a", "body.x.a", "body.7", "body.", "conv_up1.weight"}, "", 2, 1},
        {"no body, conv_first", {"conv_first.weight"}, "", 1, 23},
        {"no body, up2", {"conv_up2.weight"}, "", 4, 23},
        {"nothing known", {"something.weight"}, "", 4, 23},
        {"prefixed", {"up.body.0.a", "up.body.1.a", "body.5.a", "up.conv_up1.weight", "conv_up2.weight"}, "up", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ESRGANConfig cfg = ESRGANConfig::detect_from_weights(names(c.names), c.prefix);
        EXPECT_EQ(cfg.scale, c.scale);
        EXPECT_EQ(cfg.num_block, c.blocks);
        EXPECT_EQ(cfg.num_feat, 64);
        EXPECT_EQ(cfg.num_grow_ch, 32);
        EXPECT_EQ(cfg.num_in_ch, 3);
        EXPECT_EQ(cfg.num_out_ch, 3);
    }
}

TEST(EsrganConfig, BodyIndicesMustBeContiguous) {
    struct {
        const char* label;
        std::vector<std::string> names;
        // Indices must run from 0 without a hole. Repeats such as body.2.a and body.2.b are
        // accepted, and so is a list with no body at all; 0 and 2 without 1 is refused.
        bool ok;
    } cases[] = {
        {"0..2", {"body.0.a", "body.1.a", "body.2.a", "body.2.b"}, true},
        {"none", {"conv_first.weight"}, true},
        {"gap", {"body.0.a", "body.2.a"}, false},
        {"crafted large index", {"body.0.a", "body.99999999.a"}, false},
        {"single large index", {"body.100000000.rdb1.conv1.weight"}, false},
        {"negative", {"body.-1.a", "body.0.a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_EQ(ESRGANConfig::check_body_indices(names(c.names), "", &error), c.ok) << error;
        // The message is filled exactly when the check fails.
        EXPECT_EQ(error.empty(), c.ok);
    }
    // The runner refuses such a file instead of building its blocks.
    ESRGAN runner(cpu(), names({"conv_first.weight", "body.0.a", "body.100000000.a"}));
    EXPECT_EQ(runner.network, nullptr);
    // The image has a valid shape, so the empty result comes from the missing network.
    EXPECT_TRUE(runner.compute(1, sd::Tensor<float>::full({4, 4, 3, 1}, 0.5f)).empty());
}

struct Loaded {
    std::shared_ptr<ModelManager> mm;
    std::shared_ptr<ESRGAN> esrgan;
    explicit Loaded(const std::string& path) {
        mm = std::make_shared<ModelManager>();
        EXPECT_TRUE(mm->loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN));
        // The runner configures itself from the tensor map, so the file has to be read before
        // this.
        esrgan = std::make_shared<ESRGAN>(cpu(), mm->loader.tensor_storage_map, mm);
        EXPECT_NE(esrgan->network, nullptr);
        std::map<std::string, ggml_tensor*> params;
        esrgan->network->get_param_tensors(params);
        EXPECT_TRUE(mm->register_param_tensors("ESRGAN", params, ModelManager::Resident, cpu(), cpu()));
        EXPECT_TRUE(mm->validate_registered_tensors());
    }
    // Drops mm before esrgan. Left to the language, members go in reverse order of declaration,
    // which would destroy esrgan first.
    ~Loaded() {
        mm.reset();
        esrgan.reset();
    }
};

// The tag names the cached file, so it must differ for each set of tensors; the extension keeps
// the two file kinds apart. A failure is recorded without stopping the test, and the empty path is
// returned.
std::string write(const std::string& tag, const std::vector<qd_test::TestModelTensor>& tensors, bool checkpoint) {
    std::string error;
    std::string path = qd_test::ensure_cached_model(
        tag + (checkpoint ? ".pt" : ".safetensors"),
        [&](const std::string& p, std::string* e) {
            return checkpoint ? qd_test::write_torch_checkpoint(p, tensors, e)
                              : qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

TEST(Esrgan, MatchesSpandrelInBothLayouts) {
    struct {
        int scale, blocks;
    } nets[] = {{1, 1}, {2, 2}, {4, 1}};
    sd::Tensor<float> x = qd_test::fixture_input("esrgan.image", {12, 10, 3, 1});
    // Maps -1 to 0, 0 to 0.5 and 1 to 1. The stored references hold only for this mapped input.
    for (int64_t i = 0; i < x.numel(); i++) x.data()[i] = x.data()[i] * 0.5f + 0.5f;
    for (const auto& n : nets) {
        const std::string ref = std::string(QD_FIXTURES) + "/esrgan/x" + std::to_string(n.scale) + "_b" +
                                std::to_string(n.blocks) + ".bin";
        const std::vector<float> want = qd_test::read_f32_file(ref);
        ASSERT_FALSE(want.empty()) << ref;
        double peak = 0;
        // The error is judged relative to this peak: with a peak of 1.0 the bound below allows a
        // difference of 0.0015.
        for (float v : want) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        for (EsrganLayout layout : {EsrganLayout::RRDBNet, EsrganLayout::Sequential}) {
            for (bool checkpoint : {false, true}) {
                const std::string tag = "esrgan_x" + std::to_string(n.scale) + "_b" + std::to_string(n.blocks) +
                                        (layout == EsrganLayout::Sequential ? "_seq" : "_rrdb");
                SCOPED_TRACE(tag + (checkpoint ? " checkpoint" : " safetensors"));
                Loaded l(write(tag, qd_test::esrgan_tensors(n.scale, n.blocks, layout), checkpoint));
                ASSERT_NE(l.esrgan->network, nullptr);
                EXPECT_EQ(l.esrgan->config.scale, n.scale);
                EXPECT_EQ(l.esrgan->config.num_block, n.blocks);
                sd::Tensor<float> y = l.esrgan->compute(2, x);
                // Width and height differ, so swapped axes would show: x4 turns 12 by 10 into 48
                // by 40.
                ASSERT_EQ(y.shape(), (std::vector<int64_t>{12 * n.scale, 10 * n.scale, 3, 1}));
                // Kernels F16 on both sides (the engine holds them so whatever
                // the file stores); the F16 im2col copies of the inputs remain.
                const double rel = qd_test::max_abs_diff(y, want) / peak;
                EXPECT_LT(rel, 1.5e-3);
                std::printf("%s: %.2e of the largest magnitude\n", tag.c_str(), rel);
                l.esrgan->free_compute_buffer();
            }
        }
    }
}

TEST(Esrgan, GraphShapeAndMarks) {
    // The graph is built on a no-allocation context: the node list shows
    // which layers run and where the cut marks sit.
    struct {
        // The expected marks are 3 plus one per block and one per upscale: 2 + 0 + 3 = 5, 1 + 1 +
        // 3 = 5 and 23 + 2 + 3 = 28.
        int scale, blocks, marks, upscales;
    } cases[] = {{1, 2, 5, 0}, {2, 1, 5, 1}, {4, 23, 28, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("x" + std::to_string(c.scale));
        std::vector<std::string> list = {"conv_first.weight"};
        for (int i = 0; i < c.blocks; i++) list.push_back("body." + std::to_string(i) + ".rdb1.conv1.weight");
        if (c.scale > 1) list.push_back("conv_up1.weight");
        if (c.scale == 4) list.push_back("conv_up2.weight");
        ESRGAN runner(cpu(), names(list));
        ASSERT_NE(runner.network, nullptr);
        EXPECT_EQ(runner.network->blocks.count("conv_up1"), c.scale > 1 ? 1u : 0u);
        EXPECT_EQ(runner.network->blocks.count("conv_up2"), c.scale == 4 ? 1u : 0u);
        ggml_init_params p = {64 * 1024 * 1024, nullptr, true};
        ggml_context* ctx  = ggml_init(p);
        // ggml asserts when a graph outgrows its capacity, so the size leaves ample room for the
        // 23-block case.
        ggml_cgraph* gf    = ggml_new_graph_custom(ctx, 65536, false);
        // A batch of 2 shows that the last dimension passes through unchanged.
        ggml_tensor* x     = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 6, 3, 2);
        GGMLRunnerContext rctx;
        rctx.ggml_ctx    = ctx;
        ggml_tensor* out = runner.network->forward(&rctx, x);
        // Only nodes that the output depends on enter the graph, so the counts below leave out
        // anything built but unused.
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(out->ne[0], 8 * c.scale);
        EXPECT_EQ(out->ne[1], 6 * c.scale);
        EXPECT_EQ(out->ne[2], 3);
        EXPECT_EQ(out->ne[3], 2);
        int marks = 0, ups = 0;
        for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
            ggml_tensor* t = ggml_graph_node(gf, i);
            if (sd::ggml_graph_cut::is_graph_cut_tensor(t)) marks++;
            if (t->op == GGML_OP_UPSCALE) ups++;
        }
        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(ups, c.upscales);
        // The output tensor itself carries the last cut mark.
        EXPECT_STREQ(out->name, "ggml_runner_cut:esrgan.final|out");
        // The graph and its tensors live in this context, so it is freed after the last check that
        // reads them.
        ggml_free(ctx);
    }
}

}  // namespace
