// The WAN video autoencoder: its layers on small hand-checked cases, the
// whole network against diffusers' AutoencoderKLWan (tools/ref/ref_wan_vae.py,
// same fixture weights), the runner's latent statistics and input checks, and
// the model-file layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/conv3d_f16w.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "model/vae/wan_vae.h"
#include "core/tensor/rng.h"
#include "loading/model_manager.h"
#include "test_model/wan_vae.h"

namespace {

using namespace WAN;
using qd_test::WanVaeLayout;

// One backend serves every runner built here and is made on the first call. Nothing frees it, so
// the static model in tiny_wan21, which lives until the process ends, can go on holding it. It
// runs on a single thread.
ggml_backend_t cpu() {
    static ggml_backend_t backend = [] {
        ggml_backend_t b = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(b, 1);
        return b;
    }();
    return backend;
}

// ------------------------------------------------------------------ log capture

std::mutex g_log_lock;
// Guarded by g_log_lock, both where capture_log appends to it and where LogCapture clears and
// reads it.
std::vector<std::string> g_logs;

// Still prints the text first, without holding the lock, then stores it behind a level mark: "W "
// from warnings upwards, "D " for the rest. Counting looks for a substring, so the mark does not
// disturb it.
void capture_log(sd_log_level_t level, const char* text, void* user) {
    qd_test::print_engine_log(level, text, user);
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_logs.push_back(std::string(level >= SD_LOG_LEVEL_WARN ? "W " : "D ") + text);
}

// Captures the engine's log for the length of a scope. Captures must not nest: an inner one clears
// the outer one's lines, and when it ends it sets the plain printing callback rather than the one
// it found, so the outer capture would receive nothing more.
struct LogCapture {
    LogCapture() {
        std::lock_guard<std::mutex> lock(g_log_lock);
        g_logs.clear();
        sd_set_log_callback(capture_log, nullptr);
    }
    ~LogCapture() { sd_set_log_callback(qd_test::print_engine_log, nullptr); }
    // Counts log messages and not occurrences: a message that holds the text twice counts once.
    // Messages of every level take part.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(g_log_lock);
        return static_cast<int>(std::count_if(g_logs.begin(), g_logs.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
};

const qd_test::EngineLogToStderr g_log_to_stderr;

// ------------------------------------------------------------------ a runner for single blocks

struct BlockHarness : GGMLRunner {
    // Backing memory of the block's parameters, owned by the harness. It stays null until init,
    // which is why the destructor tests it.
    ggml_backend_buffer_t buffer = nullptr;
    BlockHarness() : GGMLRunner(cpu(), resident()) {}
    // One weight manager shared by the harnesses, and by the runners below that are built without
    // a model file. Such runners have nothing to load: the test allocates their parameters itself
    // where a graph is to run.
    static std::shared_ptr<RunnerWeightManager> resident() {
        static auto weights = std::make_shared<qd_test::ResidentWeights>();
        return weights;
    }
    ~BlockHarness() override {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    }
    std::string get_desc() override { return "wan_block_test"; }
    // Declares the block's tensors in params_ctx and then gives them memory, in that order.
    // set_values writes into that memory, so it can run only after init. The map stands for a
    // model file's tensor list: an entry in it can decide a parameter's type or shape, and with an
    // empty map the block falls back on its own defaults.
    void init(GGMLBlock& block, const OrderedMap<std::string, TensorStorage>& map = {}) {
        block.init(params_ctx, map, "");
        buffer = ggml_backend_alloc_ctx_tensors(params_ctx, runtime_backend);
    }
    // Builds and computes a graph and returns the value of the node that build gives back.
    // Expectations placed inside build therefore run while the graph is being made and can see
    // tensors and indices, but no computed numbers. The result comes back with four axes, trailing
    // ones included, so a single output pixel compares as {1, 1, 1, 320}.
    sd::Tensor<float> run(const std::function<ggml_tensor*(GGMLRunnerContext*)>& build) {
        auto r = compute<float>(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(16384);
                GGMLRunnerContext ctx = get_context();
                // A computed node last, also when the tensor asked for is an
                // input: the runner reads its result from the last node.
                ggml_build_forward_expand(gf, ggml_scale(ctx.ggml_ctx, build(&ctx), 1.0f));
                return gf;
            },
            1);
        return restore_trailing_singleton_dims<float>(std::move(r), 4);
    }
};

// Writes floats into a parameter in the type it was created with, F32, F16 or BF16. The tests
// therefore need not know which type a block chose for its kernel. The tensor must already have
// memory.
void set_values(ggml_tensor* t, const std::vector<float>& v) {
    // On a count mismatch this returns from set_values alone: the failure is recorded, nothing is
    // written, and the calling test carries on.
    ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t));
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else if (t->type == GGML_TYPE_BF16) {
        std::vector<ggml_bf16_t> h(v.size());
        ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

// One value per frame of a [1, 1, T, 1] clip.
sd::Tensor<float> frame_values(std::vector<float> v) {
    // Read before the return statement, because the vector is moved from there and its size could
    // already be gone when the shape is put together.
    const int64_t n = static_cast<int64_t>(v.size());
    return sd::Tensor<float>({1, 1, n, 1}, std::move(v));
}

// ------------------------------------------------------------------ CausalConv3d

TEST(WanBlocks, CausalConvTakesCachedFramesInPlaceOfZeroFrames) {
    // Taps (frame t-2, t-1, t) = (1, 10, 100) make every contribution visible.
    struct Case {
        const char* label;
        // These frames stand directly before the input, oldest first. Each one replaces one of the
        // two zero frames the convolution would otherwise put there, and the zeros that remain go
        // before the cached frames.
        std::vector<float> cache;  // empty: no cache
        std::vector<float> input;
        bool circular;
        // Written as one summand per tap. With cache (5, 3) and input 2 the window is (5, 3, 2),
        // giving 1 * 5 + 10 * 3 + 100 * 2 = 235. For input (2, 4) the second output sees (0, 2, 4)
        // and gives 20 + 400.
        std::vector<float> want;
    } cases[] = {
        {"no cache: two zero frames", {}, {2}, false, {200}},
        {"one cached frame: one zero frame", {3}, {2}, false, {30 + 200}},
        {"two cached frames: no zero frame", {5, 3}, {2}, false, {5 + 30 + 200}},
        {"two frames, no cache", {}, {2, 4}, false, {200, 20 + 400}},
        {"circular switches leave time zero-padded", {}, {2, 4}, true, {200, 20 + 400}},
    };
    for (const auto& c : cases) {
        // A time padding of 1 turns into two frames in front and none behind, so a kernel three
        // frames long gives as many output frames as there are input frames, and no output sees a
        // later frame.
        CausalConv3d conv(1, 1, {3, 1, 1}, {1, 1, 1}, {1, 0, 0});
        BlockHarness h;
        h.init(conv);
        set_values(conv.params["weight"], {1, 10, 100});
        set_values(conv.params["bias"], {0});
        h.circular_x_enabled = c.circular;
        h.circular_y_enabled = c.circular;
        sd::Tensor<float> x = frame_values(c.input);
        sd::Tensor<float> cache = c.cache.empty() ? sd::Tensor<float>() : frame_values(c.cache);
        sd::Tensor<float> out = h.run([&](GGMLRunnerContext* ctx) {
            return conv.forward(ctx, h.make_input(x), c.cache.empty() ? nullptr : h.make_input(cache));
        });
        // Exact comparison holds because taps, inputs and sums are small whole numbers, which F16
        // and F32 both represent without rounding.
        EXPECT_EQ(values(out), c.want) << c.label;
    }
}

// A causal convolution declared with a BF16 kernel (a BF16 file): kept
// BF16 and run on the BF16 dot where that is active; converted to F16 at
// load, as before, where it is not (the dot off, or a narrower product
// variant forced), with the bits of a kernel declared F16.
TEST(WanBlocks, CausalConvKeepsBf16KernelWhereTheDotIsActive) {
    // The forced product variant and the BF16 switch are process-wide. The destructor puts both
    // back on every way out, including the skip and a failed assertion, so that later tests do not
    // inherit them.
    struct Reset {
        ~Reset() {
            gemm_f16w_reset_isa();
            gemm_bf16w_set_enabled(true);
        }
    } reset;
    const int64_t IC = 12, OC = 20;
    std::vector<float> w(static_cast<size_t>(27 * IC * OC)), bv(static_cast<size_t>(OC)),
        xv(static_cast<size_t>(6 * 5 * 3 * IC));
    // Since the values are already exact in BF16, storing them in a BF16 kernel loses nothing. A
    // difference between the runs then comes from the arithmetic and not from a changed kernel.
    for (size_t i = 0; i < w.size(); i++) {
        // BF16 values, as the file holds them.
        w[i] = ggml_bf16_to_fp32(ggml_fp32_to_bf16(std::sin(0.37f * static_cast<float>(i)) * 0.5f));
    }
    for (size_t i = 0; i < bv.size(); i++) bv[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    for (size_t i = 0; i < xv.size(); i++) xv[i] = std::cos(0.61f * static_cast<float>(i)) * 1.3f;
    const sd::Tensor<float> x({6, 5, 3, IC}, xv);
    // What one run shows: the type the kernel parameter got at init, whether the graph holds the
    // BF16 product, and the output.
    struct Run {
        ggml_type kernel_type = GGML_TYPE_COUNT;
        bool bf16_form        = false;
        std::vector<float> values;
    };
    // The product node of the BF16 form under the result.
    auto took_bf16_form = [](const ggml_tensor* t) {
        // Follows the first source from the result down to an input and looks at every source of
        // each node on the way. The result node itself is not tested, so the product is found only
        // when it feeds a node on this chain.
        for (; t != nullptr; t = t->src[0]) {
            for (int s = 0; s < GGML_MAX_SRC; s++) {
                if (ggml_conv_3d_bf16w_node(t->src[s])) return true;
            }
        }
        return false;
    };
    auto run = [&](ggml_type declared, bool dot) {
        // Set before the block is initialised, since the kernel's type is settled there: with the
        // dot off, a kernel declared BF16 is created as F16. The same setting then stays in force
        // while the graph is built and run.
        gemm_bf16w_set_enabled(dot);
        OrderedMap<std::string, TensorStorage> storage;
        TensorStorage ts;
        // Only name and type are filled in. That is enough for the block to learn in which type
        // the file stores the kernel.
        ts.name             = "weight";
        ts.type             = declared;
        storage["weight"] = ts;
        CausalConv3d conv(IC, OC, {3, 3, 3}, {1, 1, 1}, {1, 1, 1});
        BlockHarness h;
        h.init(conv, storage);
        set_values(conv.params["weight"], w);
        set_values(conv.params["bias"], bv);
        Run out;
        out.kernel_type = conv.params["weight"]->type;
        out.values      = values(h.run([&](GGMLRunnerContext* ctx) {
            ggml_tensor* y = conv.forward(ctx, h.make_input(x));
            out.bf16_form  = took_bf16_form(y);
            return y;
        }));
        return out;
    };
    const Run f16 = run(GGML_TYPE_F16, true);
    EXPECT_EQ(f16.kernel_type, GGML_TYPE_F16);
    EXPECT_FALSE(f16.bf16_form);
    // The declared type is BF16, but with the dot off the kernel must come out as F16. It then
    // holds the same values as in the first run and goes through the same product, so the outputs
    // are compared for equal bits and not within a tolerance.
    const Run off = run(GGML_TYPE_BF16, false);
    EXPECT_EQ(off.kernel_type, GGML_TYPE_F16);
    EXPECT_FALSE(off.bf16_form);
    EXPECT_EQ(off.values, f16.values);
    // Stands after the fallback checks so that those run on every CPU. The wide variant is
    // requested only when the dot exists, and a refusal of either skips the rest.
    if (!gemm_bf16w_available() || !gemm_f16w_force_isa(GemmF16wIsa::avx512)) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    const Run on = run(GGML_TYPE_BF16, true);
    EXPECT_EQ(on.kernel_type, GGML_TYPE_BF16);
    EXPECT_TRUE(on.bf16_form);
    ASSERT_EQ(on.values.size(), f16.values.size());
    EXPECT_NE(on.values, f16.values);  // the input rounded to BF16 now
    // The dot is switched on here, yet with the narrower variant in force the kernel must still be
    // converted to F16. Only the number of outputs is compared, because the F16 run above was made
    // before any variant was forced.
    if (gemm_f16w_force_isa(GemmF16wIsa::avx2)) {
        const Run narrow = run(GGML_TYPE_BF16, true);
        EXPECT_EQ(narrow.kernel_type, GGML_TYPE_F16);
        EXPECT_FALSE(narrow.bf16_form);
        EXPECT_EQ(narrow.values.size(), f16.values.size());
    }
}

TEST(WanBlocks, CircularPaddingWrapsOnlyWidthAndHeight) {
    // A 3x3x3 kernel of ones over a 2x1 clip of one frame: with wrapping,
    // each output sums its row (both columns, the wrapped one included) of
    // the single frame, three rows of it (height wraps onto itself).
    CausalConv3d conv(1, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1});
    BlockHarness h;
    h.init(conv);
    // Of the 27 ones, 18 fall on the two zero frames before the single frame and add nothing. The
    // other nine give 15 and 12. If time wrapped as well, the frame would count three times and
    // the sums would be 45 and 36.
    set_values(conv.params["weight"], std::vector<float>(27, 1.0f));
    set_values(conv.params["bias"], {0});
    h.circular_x_enabled = true;
    h.circular_y_enabled = true;
    sd::Tensor<float> x({2, 1, 1, 1}, {1, 2});
    sd::Tensor<float> out = h.run([&](GGMLRunnerContext* ctx) { return conv.forward(ctx, h.make_input(x)); });
    // Column 0 sees columns (1, 0, 1), column 1 sees (0, 1, 0); 3 rows each.
    EXPECT_EQ(values(out), (std::vector<float>{3 * (2 + 1 + 2), 3 * (1 + 2 + 1)}));
}

TEST(WanBlocks, CachedStepStoresTheLastTwoFrames) {
    // A one-frame chunk after a chunk that left one frame: the slot gets
    // (old last frame, new frame); a longer chunk leaves its last two frames.
    struct Case {
        // The slot before the step, oldest frame first. An empty one becomes a null cache entry,
        // which is the state before the first chunk.
        std::vector<float> slot;
        std::vector<float> input;
        // At most two frames, the left context a kernel of three frames needs. A first chunk of
        // one frame leaves a slot of one frame: no zero frame is stored with it, and the
        // convolution adds the zero it lacks at the next step.
        std::vector<float> want_slot;
    } cases[] = {
        {{7}, {2}, {7, 2}},
        {{}, {2}, {2}},
        {{7}, {1, 2, 3}, {2, 3}},
        {{5, 7}, {2}, {7, 2}},
    };
    for (const auto& c : cases) {
        CausalConv3d conv(1, 1, {3, 1, 1}, {1, 1, 1}, {1, 0, 0});
        BlockHarness h;
        h.init(conv);
        set_values(conv.params["weight"], {1, 10, 100});
        set_values(conv.params["bias"], {0});
        sd::Tensor<float> x = frame_values(c.input);
        sd::Tensor<float> slot = c.slot.empty() ? sd::Tensor<float>() : frame_values(c.slot);
        sd::Tensor<float> stored = h.run([&](GGMLRunnerContext* ctx) {
            // Starting in the middle of three slots shows that the step uses the slot that idx
            // names and then moves idx on by exactly one. Layers that share a cache rely on this
            // to find their own slot.
            FeatCache cache(3, nullptr);
            cache[1] = c.slot.empty() ? nullptr : h.make_input(slot);
            int idx = 1;
            cached_conv(ctx, &conv, h.make_input(x), cache, idx);
            EXPECT_EQ(idx, 2);
            // Returning the slot instead of the convolution's output makes the graph compute what
            // the next chunk would be given.
            return cache[1];
        });
        EXPECT_EQ(values(stored), c.want_slot);
    }
}

// ------------------------------------------------------------------ Resample

// Resample over one channel with identity 3x3 convolution and the given
// time-convolution taps (per output channel: frame t-2, t-1, t).
struct ResampleFixture {
    // Declared before the harness, so it is destroyed after it: the harness, which owns the memory
    // and context of this block's parameters, goes first.
    Resample r;
    BlockHarness h;
    ResampleFixture(const std::string& mode, const std::vector<float>& time_taps) : r(1, mode, true) {
        h.init(r);
        std::vector<float> center(9, 0.0f);
        // Index 4 is the centre of the 3x3 kernel. With a single one there the spatial convolution
        // copies its input, so the numbers in the tests come from the time convolution and the
        // resampling alone.
        center[4] = 1.0f;
        set_values(r.blocks["resample.1"]->params["weight"], center);
        set_values(r.blocks["resample.1"]->params["bias"], {0});
        // The time convolution exists only in the modes that change the frame count. The number of
        // taps must fit the mode: six for upsample3d, whose time convolution has two output
        // channels, and three for downsample3d. set_values reports any other count.
        if (r.blocks.count("time_conv")) {
            GGMLBlock* tc = r.blocks["time_conv"].get();
            set_values(tc->params["weight"], time_taps);
            set_values(tc->params["bias"], std::vector<float>(ggml_nelements(tc->params["bias"]), 0.0f));
        }
    }
};

TEST(WanBlocks, Upsample3dDoublesFramesAfterTheFirstChunk) {
    // Output channel 0 = 1 * t-2 + 10 * t-1 + 100 * t; channel 1 = 2 * t.
    ResampleFixture f("upsample3d", {1, 10, 100, 0, 0, 2});
    sd::Tensor<float> c0 = frame_values({1}), c1 = frame_values({3}), c2 = frame_values({5});
    std::vector<sd::Tensor<float>> out(4);
    // Each probe builds the chunks again from the start and returns another node: the output of
    // chunk 0, the output of chunk 1, the slot after chunk 1, the output of chunk 2. The cache
    // holds nodes of the graph being built, so it cannot be carried from one run to the next.
    for (int probe = 0; probe < 4; probe++) {
        out[static_cast<size_t>(probe)] = f.h.run([&](GGMLRunnerContext* ctx) {
            FeatCache cache(2, nullptr);
            int idx = 0;
            ggml_tensor* y = f.r.forward(ctx, f.h.make_input(c0), 1, cache, idx, 0);
            EXPECT_EQ(idx, 1);
            if (probe == 0) return y;
            // Every chunk walks the slots from the beginning, so that each layer meets the slot it
            // wrote in the chunk before. Without the reset the second chunk would look in slot 1
            // and find no context.
            idx = 0;
            y = f.r.forward(ctx, f.h.make_input(c1), 1, cache, idx, 1);
            if (probe == 1) return y;
            if (probe == 2) return cache[0];
            idx = 0;
            return f.r.forward(ctx, f.h.make_input(c2), 1, cache, idx, 2);
        });
    }
    // Chunk 0 keeps its frame (upscaled to 2x2).
    EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{2, 2, 1, 1}));
    EXPECT_EQ(values(out[0]), std::vector<float>(4, 1.0f));
    // Chunk 1: two frames, no cache (two zero frames before the input).
    ASSERT_EQ(out[1].shape(), (std::vector<int64_t>{2, 2, 2, 1}));
    // A frame has four pixels, so element 0 lies in the first output frame and element 4 in the
    // second. The time convolution's two channels have become these two frames: 100 * 3 = 300 and
    // 2 * 3 = 6.
    EXPECT_EQ(out[1].data()[0], 300.0f);
    EXPECT_EQ(out[1].data()[4], 6.0f);
    // Its cache: a zero frame and the chunk's frame.
    EXPECT_EQ(values(out[2]), (std::vector<float>{0, 3}));
    // Chunk 2 uses the stored (0, 3) as left context: 0 + 30 + 500.
    ASSERT_EQ(out[3].shape(), (std::vector<int64_t>{2, 2, 2, 1}));
    // Had chunk 2 started without context, this would be 500: the 30 is ten times the frame kept
    // from chunk 1.
    EXPECT_EQ(out[3].data()[0], 530.0f);
    EXPECT_EQ(out[3].data()[4], 10.0f);
}

TEST(WanBlocks, Downsample3dHalvesFramesAfterTheFirstChunk) {
    ResampleFixture f("downsample3d", {1, 10, 100});
    // 2x2 frames of constant value; the identity kernel at stride 2 reads
    // pixel (1, 1) into the single output pixel.
    auto clip = [](std::vector<float> frame_vals) {
        // Repeats each frame's value over its four pixels, which lie next to each other in memory.
        std::vector<float> v;
        for (float fv : frame_vals) v.insert(v.end(), 4, fv);
        return sd::Tensor<float>({2, 2, static_cast<int64_t>(frame_vals.size()), 1}, v);
    };
    // The first chunk has two frames, to show which of them the second chunk takes over. With that
    // one frame and its own four, the time convolution sees five frames and gives (5 - 3) / 2 + 1
    // = 2.
    sd::Tensor<float> first = clip({1, 2}), next = clip({3, 4, 5, 6});
    std::vector<sd::Tensor<float>> out(3);
    // The probes return the first chunk's output, the slot it leaves and the second chunk's
    // output, each from a graph built anew. The first chunk skips the time convolution but still
    // fills its slot and moves the index on, or the second chunk would have no left context.
    for (int probe = 0; probe < 3; probe++) {
        out[static_cast<size_t>(probe)] = f.h.run([&](GGMLRunnerContext* ctx) {
            FeatCache cache(1, nullptr);
            int idx = 0;
            ggml_tensor* y = f.r.forward(ctx, f.h.make_input(first), 1, cache, idx, 0);
            EXPECT_EQ(idx, 1);
            if (probe == 0) return y;
            if (probe == 1) return cache[0];
            idx = 0;
            return f.r.forward(ctx, f.h.make_input(next), 1, cache, idx, 1);
        });
    }
    EXPECT_EQ(values(out[0]), (std::vector<float>{1, 2}));  // unchanged frame count
    EXPECT_EQ(values(out[1]), (std::vector<float>{1, 2}));  // the whole input stored
    // (last of the stored, 3, 4, 5, 6) with stride 2: (2, 3, 4) and (4, 5, 6).
    EXPECT_EQ(values(out[2]), (std::vector<float>{2 + 30 + 400, 4 + 50 + 600}));
}

TEST(WanBlocks, ModeNoneReturnsItsInput) {
    Resample r(4, "none", false);
    EXPECT_TRUE(r.blocks.empty());
    // The last argument makes a context without tensor data, which is enough here: the test
    // compares node pointers and computes nothing.
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context* g = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, 3, 4);
    GGMLRunnerContext ctx;
    ctx.ggml_ctx = g;
    FeatCache cache(2, nullptr);
    int idx = 0;
    // The very same node must come back, with no copy or identity operation added, and the slot
    // index must stay put because this mode keeps no frames.
    EXPECT_EQ(r.forward(&ctx, x, 1, cache, idx, 1), x);
    EXPECT_EQ(idx, 0);
    ggml_free(g);
}

// ------------------------------------------------------------------ shortcuts, norm, patches

TEST(WanBlocks, AvgDown3DAveragesGroups) {
    {
        // 160 -> 320 channels, factor_t 2, factor_s 2 (group 4), one frame:
        // channel 2c is the mean over the zero frame put in front, 2c + 1 the
        // mean of channel c's 2x2 block.
        AvgDown3D down(160, 320, 2, 2);
        // Folding 2 frames by 2 rows by 2 columns turns 160 channels into 1280, and 1280 / 320
        // leaves four to average for each output channel.
        EXPECT_EQ(down.group_size, 4);
        BlockHarness h;
        h.init(down);
        sd::Tensor<float> x = qd_test::fixture_input("wan.avgdown", {2, 2, 1, 160});
        sd::Tensor<float> out = h.run([&](GGMLRunnerContext* ctx) { return down.forward(ctx, h.make_input(x), 1); });
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{1, 1, 1, 320}));
        for (int c = 0; c < 160; c++) {
            // Four pixels per channel, as the clip is 2x2 with one frame. They are the second
            // group of four that channel c folds into. The first group comes from the zero frame,
            // so its mean is compared for exact zero.
            const float* in = x.data() + 4 * c;
            EXPECT_EQ(out.data()[2 * c], 0.0f) << c;
            EXPECT_NEAR(out.data()[2 * c + 1], (in[0] + in[1] + in[2] + in[3]) / 4, 1e-6) << c;
        }
    }
    {
        // With equal channel counts and both factors 1 the group size is 1: each mean is taken
        // over one value, and the input must come through with its bits unchanged.
        AvgDown3D same(6, 6, 1, 1);
        BlockHarness h;
        h.init(same);
        sd::Tensor<float> x = qd_test::fixture_input("wan.avgdown.same", {3, 2, 5, 6});
        sd::Tensor<float> out = h.run([&](GGMLRunnerContext* ctx) { return same.forward(ctx, h.make_input(x), 1); });
        EXPECT_EQ(out.shape(), x.shape());
        EXPECT_EQ(values(out), values(x));
    }
}

TEST(WanBlocks, DupUp3DSpreadsChannelsAndDropsOnTheFirstChunk) {
    // 8 -> 4 channels, factor_t 2, factor_s 2: 4 repeats; output channel o
    // at frame offset a, row offset bh, column offset bw comes from input
    // channel ((o * 2 + a) * 2 + bh) * 2 + bw) / 4 = 2o + a.
    DupUp3D up(8, 4, 2, 2);
    // From 4 output channels times 2 * 2 * 2 positions over 8 input channels: 32 / 8 = 4. Each
    // input value is used four times.
    EXPECT_EQ(up.repeats, 4);
    BlockHarness h;
    h.init(up);
    std::vector<float> v(8);
    for (int c = 0; c < 8; c++) v[static_cast<size_t>(c)] = static_cast<float>(c);
    sd::Tensor<float> x({1, 1, 1, 8}, v);
    sd::Tensor<float> first = h.run([&](GGMLRunnerContext* ctx) { return up.forward(ctx, h.make_input(x), true); });
    sd::Tensor<float> later = h.run([&](GGMLRunnerContext* ctx) { return up.forward(ctx, h.make_input(x), false); });
    ASSERT_EQ(first.shape(), (std::vector<int64_t>{2, 2, 1, 4}));
    ASSERT_EQ(later.shape(), (std::vector<int64_t>{2, 2, 2, 4}));
    for (int o = 0; o < 4; o++) {
        for (int a = 0; a < 2; a++) {
            for (int p = 0; p < 4; p++) {
                // The four pixels of a frame are equal because the four repeats cover exactly the
                // 2x2 block. For o = 3 and a = 1 the input channel is 7, which holds the value 7.
                EXPECT_EQ(later.data()[(o * 2 + a) * 4 + p], 2.0f * o + a) << o << a << p;
            }
        }
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(first.data()[o * 4 + p], 2.0f * o + 1) << o << p;  // the second of the two frames
        }
    }
}

TEST(WanBlocks, RmsNormGammaShapesAgree) {
    const int64_t dim = 6;
    std::vector<float> gamma = {0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f};
    sd::Tensor<float> x = qd_test::fixture_input("wan.rms", {3, 2, 2, dim});
    std::vector<std::vector<float>> outs;
    for (int variant = 0; variant < 2; variant++) {
        // Left empty in the first variant, so that the scale is created as a plain vector. The
        // second declares it with three unit axes before the channels. The numbers must not depend
        // on which of the two a file uses.
        OrderedMap<std::string, TensorStorage> map;
        if (variant == 1) {
            const int64_t ne[4] = {1, 1, 1, dim};  // PyTorch (dim, 1, 1, 1)
            map["gamma"] = TensorStorage("gamma", GGML_TYPE_F32, ne, 4, 0);
        }
        RMS_norm norm(dim);
        BlockHarness h;
        h.init(norm, map);
        EXPECT_EQ(ggml_n_dims(norm.params["gamma"]), variant == 1 ? 4 : 1);
        set_values(norm.params["gamma"], gamma);
        outs.push_back(values(h.run([&](GGMLRunnerContext* ctx) { return norm.forward(ctx, h.make_input(x)); })));
    }
    EXPECT_EQ(outs[0], outs[1]);
    // Position 5 of the 12: v / rms(v) * gamma over its 6 channels.
    double ss = 0;
    // A channel holds 3 * 2 * 2 = 12 values, so one position recurs every 12 elements. The norm
    // runs over the channels at that position and not over the frame.
    for (int c = 0; c < dim; c++) ss += std::pow(x.data()[c * 12 + 5], 2);
    const double rms = std::sqrt(ss / dim);
    for (int c = 0; c < dim; c++) {
        EXPECT_NEAR(outs[0][static_cast<size_t>(c * 12 + 5)], x.data()[c * 12 + 5] / rms * gamma[static_cast<size_t>(c)],
                    1e-5);
    }
}

// The stored scales keep their extents only when they are one vector of
// the norm's channels; any other shape gets the plain vector, which the
// load then holds against the file's tensor and refuses by name and shape.
TEST(WanBlocks, RmsNormTakesTheStoredShapeOnlyForOneVector) {
    const int64_t dim = 6;
    struct Case {
        std::vector<int64_t> ne;  // ggml order
        bool kept;
    } cases[] = {
        {{dim}, true},
        {{1, 1, dim}, true},
        {{1, 1, 1, dim}, true},
        {{1, 2, 1, dim}, false},    // a unit axis one larger
        {{1, 1, 1}, false},         // the channel axis dropped
        {{1, 1, 1, dim - 1}, false},
        {{2 * dim}, false},
        {{dim, dim}, false},
    };
    for (const Case& c : cases) {
        OrderedMap<std::string, TensorStorage> map;
        map["gamma"] = TensorStorage("gamma", GGML_TYPE_F32, c.ne.data(), static_cast<int>(c.ne.size()), 0);
        RMS_norm norm(dim);
        BlockHarness h;
        h.init(norm, map);
        const ggml_tensor* gamma = norm.params["gamma"];
        // ggml keeps four extents and fills the unused ones with 1, and ggml_n_dims leaves such
        // trailing ones out. The plain vector therefore reads back as {6}, while {1, 1, 1, 6}
        // keeps its four axes.
        std::vector<int64_t> got(gamma->ne, gamma->ne + ggml_n_dims(gamma));
        const std::vector<int64_t> plain = {dim};
        std::vector<int64_t> stored      = c.ne;
        while (stored.size() > 1 && stored.back() == 1) stored.pop_back();
        EXPECT_EQ(got, c.kept ? stored : plain) << ::testing::PrintToString(c.ne);
    }
}

TEST(WanBlocks, PatchFoldingRoundTripsAndPlacesPixels) {
    BlockHarness h;
    sd::Tensor<float> x = qd_test::fixture_input("wan.patch", {4, 6, 2, 3});
    sd::Tensor<float> folded = h.run([&](GGMLRunnerContext* ctx) { return patchify(ctx->ggml_ctx, h.make_input(x), 2); });
    ASSERT_EQ(folded.shape(), (std::vector<int64_t>{2, 3, 2, 12}));
    // Output channel (c * 2 + r) * 2 + q at (w, h) = input channel c at
    // column 2w + r, row 2h + q.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 2; r++)
            for (int q = 0; q < 2; q++)
                for (int t = 0; t < 2; t++)
                    for (int hh = 0; hh < 3; hh++)
                        for (int w = 0; w < 2; w++) {
                            // The column offset is the slower of the two within a channel's group
                            // of four. For c = 1, r = 0, q = 1 this is channel 5. At frame 0 and
                            // position (0, 0) it reads element 60 of the folded clip, which must
                            // equal element 52 of the input: channel 1, row 1, column 0.
                            const int oc = (c * 2 + r) * 2 + q;
                            const float got = folded.data()[((oc * 2 + t) * 3 + hh) * 2 + w];
                            const float want = x.data()[((c * 2 + t) * 6 + 2 * hh + q) * 4 + 2 * w + r];
                            ASSERT_EQ(got, want) << c << r << q << t << hh << w;
                        }
    sd::Tensor<float> back = h.run([&](GGMLRunnerContext* ctx) {
        return unpatchify(ctx->ggml_ctx, patchify(ctx->ggml_ctx, h.make_input(x), 2), 2);
    });
    EXPECT_EQ(back.shape(), x.shape());
    EXPECT_EQ(values(back), values(x));
    ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* g = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor_4d(g, GGML_TYPE_F32, 4, 4, 1, 3);
    // Patch size 1 has nothing to fold and must hand back the same node, which a context without
    // data is enough to show.
    EXPECT_EQ(WanVAE::patchify(g, t, 1, 1), t);
    EXPECT_EQ(WanVAE::unpatchify(g, t, 1, 1), t);
    ggml_free(g);
}

// ------------------------------------------------------------------ layouts

TEST(WanVaeTree, TreesFollowTheStages) {
    struct Case {
        SDVersion version;
        bool use_2d;
        // For Wan 2.1 the stages are numbered through: the encoder has two residual blocks and a
        // resampler per stage, so the resamplers are 2, 5 and 8 and the last block is 10. The
        // decoder has three blocks per stage, so its upsamplers are 3, 7 and 11 and the last block
        // is 14. Wan 2.2 nests a second index inside each stage instead.
        std::vector<std::string> present;
        // Names one step past the tree or of a kind the stage lacks. Encoder entry 2 and decoder
        // entry 11 resample in space only, so they have a resampling convolution but no time
        // convolution. With use_2d set, no stage has one.
        std::vector<std::string> absent;
    } cases[] = {
        {VERSION_WAN2,
         false,
         {"encoder.downsamples.10.residual.6.weight", "encoder.downsamples.5.time_conv.weight",
          "encoder.downsamples.3.shortcut.weight", "decoder.upsamples.14.residual.6.weight",
          "decoder.upsamples.3.time_conv.weight", "decoder.upsamples.4.shortcut.weight",
          "decoder.upsamples.11.resample.1.weight", "encoder.middle.1.to_qkv.weight", "conv1.weight",
          "conv2.weight"},
         {"encoder.downsamples.2.time_conv.weight", "decoder.upsamples.11.time_conv.weight",
          "decoder.upsamples.8.shortcut.weight", "encoder.downsamples.11.residual.0.gamma"}},
        {VERSION_WAN2_2_TI2V,
         false,
         {"encoder.downsamples.1.downsamples.2.time_conv.weight", "encoder.downsamples.0.downsamples.2.resample.1.weight",
          "encoder.downsamples.3.downsamples.1.residual.6.weight", "decoder.upsamples.0.upsamples.3.time_conv.weight",
          "decoder.upsamples.3.upsamples.0.shortcut.weight", "decoder.upsamples.2.upsamples.3.resample.1.weight"},
         {"encoder.downsamples.0.downsamples.2.time_conv.weight", "encoder.downsamples.3.downsamples.2.resample.1.weight",
          "decoder.upsamples.3.upsamples.3.resample.1.weight", "decoder.upsamples.2.upsamples.3.time_conv.weight"}},
        {VERSION_WAN2,
         true,
         {"encoder.downsamples.5.resample.1.weight", "decoder.upsamples.3.resample.1.weight"},
         {"encoder.downsamples.5.time_conv.weight", "decoder.upsamples.3.time_conv.weight"}},
    };
    for (const auto& c : cases) {
        WanVAE ae(false, c.version, c.use_2d);
        // The context holds descriptions without data, so the whole tree can be named and measured
        // at its real widths at almost no memory cost. The factor is room for that many tensors.
        ggml_init_params p{ggml_tensor_overhead() * 2000, nullptr, true};
        ggml_context* g = ggml_init(p);
        ae.init(g, {}, "");
        std::map<std::string, ggml_tensor*> params;
        ae.get_param_tensors(params);
        for (const auto& n : c.present) EXPECT_TRUE(params.count(n)) << c.version << " " << n;
        for (const auto& n : c.absent) EXPECT_FALSE(params.count(n)) << c.version << " " << n;
        ggml_free(g);
    }
    // The properties read below are settled by the constructor from the version alone, so these
    // trees need no context and no init.
    WanVAE w21(false, VERSION_WAN2, false), w22(false, VERSION_WAN2_2_TI2V, false),
        layered(false, VERSION_QWEN_IMAGE_LAYERED, false);
    EXPECT_EQ(w21.z_dim, 16);
    EXPECT_EQ(w22.z_dim, 48);
    EXPECT_EQ(w22.patch_size, 2);
    EXPECT_EQ(layered.image_channels, 4);
    EXPECT_EQ(w21.config.dim, 96);
    EXPECT_EQ(w22.config.dim, 160);
    EXPECT_EQ(w22.config.dec_dim, 256);
}

TEST(WanVaeTree, PublishedWidthsGiveTheParameterCount) {
    // The Wan 2.1 autoencoder has about 127M parameters.
    WanVAE ae(false, VERSION_WAN2, false);
    ggml_init_params p{ggml_tensor_overhead() * 2000, nullptr, true};
    ggml_context* g = ggml_init(p);
    ae.init(g, {}, "");
    std::map<std::string, ggml_tensor*> params;
    ae.get_param_tensors(params);
    int64_t n = 0;
    // Counts elements from the shapes, so the result does not depend on the type in which a kernel
    // would be stored. A wrong width or a lost or doubled layer would move the sum out of the two
    // million wide window.
    for (const auto& e : params) n += ggml_nelements(e.second);
    EXPECT_GT(n, 126000000);
    EXPECT_LT(n, 128000000);
    ggml_free(g);
}

TEST(WanVaeTree, MegapixelImagesGiveThePublishedLatentShapes) {
    // Graphs built at the published widths without running them: a 1024x1024
    // image encodes to 128x128x16 (Wan 2.1) or 64x64x48 (Wan 2.2), and that
    // latent with one more frame decodes back to 5 frames of 1024x1024.
    struct Case {
        SDVersion version;
        std::vector<int64_t> latent;
    } cases[] = {
        {VERSION_WAN2, {128, 128, 1, 16}},
        {VERSION_WAN2_2_TI2V, {64, 64, 1, 48}},
    };
    for (const auto& c : cases) {
        WanVAE ae(false, c.version, false);
        // Has to hold the parameters as well as every node of both graphs, since everything below
        // is created in this one context. It holds descriptions only, so a megapixel clip takes no
        // pixel memory.
        ggml_init_params p{ggml_tensor_overhead() * 60000 + ggml_graph_overhead(), nullptr, true};
        ggml_context* g = ggml_init(p);
        ae.init(g, {}, "");
        GGMLRunnerContext ctx;
        ctx.ggml_ctx = g;
        ggml_tensor* image = ggml_new_tensor_4d(g, GGML_TYPE_F32, 1024, 1024, 1, 3);
        // The shape follows from the spatial factor: 1024 / 8 = 128 for Wan 2.1 and 1024 / 16 = 64
        // for Wan 2.2. The last axis shows that the encoder returns the mean alone, without a
        // variance beside it.
        ggml_tensor* mean = ae.encode(&ctx, image, 1);
        EXPECT_EQ((std::vector<int64_t>{mean->ne[0], mean->ne[1], mean->ne[2], mean->ne[3]}), c.latent) << c.version;

        ggml_tensor* latent = ggml_new_tensor_4d(g, GGML_TYPE_F32, c.latent[0], c.latent[1], 2, c.latent[3]);
        ae.clear_cache();
        ggml_tensor* out = nullptr;
        // Feeds the decoder one latent frame at a time. The chunk number tells it whether the
        // stages may double the frames: chunk 0 gives one frame and chunk 1 gives four, and joined
        // along axis 2 they make five.
        for (int64_t i = 0; i < 2; i++) {
            // The slot index starts over for each chunk while the cache itself is kept, so that
            // each convolution finds the frames it left in the chunk before.
            ae.dec_conv_idx = 0;
            ggml_tensor* y = ae.child<Decoder3d>("decoder")->forward(&ctx, frames(g, latent, i, i + 1), 1,
                                                                      ae.dec_feat_cache, ae.dec_conv_idx,
                                                                      static_cast<int>(i));
            out = out == nullptr ? y : ggml_concat(g, out, y, 2);
        }
        // Wan 2.2 decodes to 512x512 with 12 channels, and unfolding by its patch size of 2 gives
        // 1024x1024 with 3. The decoder is called directly here, so this last step has to be added
        // by hand.
        out = WanVAE::unpatchify(g, out, ae.patch_size, 1);
        EXPECT_EQ((std::vector<int64_t>{out->ne[0], out->ne[1], out->ne[2], out->ne[3]}),
                  (std::vector<int64_t>{1024, 1024, 5, 3}))
            << c.version;
        ggml_free(g);
    }
}

TEST(WanVaeTree, TwoDimensionalVariantDetectedFromTheDecoderInput) {
    struct Case {
        // Extents of the decoder's input kernel in ggml order. A 2-D kernel has its 16 input
        // channels on the third axis. A 3-D kernel has its three frames there, with input and
        // output channels multiplied together on the fourth. An empty list leaves the tensor out
        // of the map.
        std::vector<int64_t> ne;
        bool want_2d;
    } cases[] = {
        {{3, 3, 16, 384}, true},
        {{3, 3, 3, 16 * 384}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        OrderedMap<std::string, TensorStorage> map;
        const int64_t other[4] = {1, 1, 1, 8};
        // Another decoder tensor is present in each case, so the answer has to come from the input
        // convolution and not from the map being empty.
        map["first_stage_model.decoder.head.0.gamma"] = TensorStorage("x", GGML_TYPE_F32, other, 4, 0);
        if (!c.ne.empty()) {
            map["first_stage_model.decoder.conv1.weight"] =
                TensorStorage("w", GGML_TYPE_F16, c.ne.data(), static_cast<int>(c.ne.size()), 0);
        }
        EXPECT_EQ(WanVAERunner::detect_2d(map), c.want_2d);
        // The capture is new for each case, so the message must appear once when the 2-D kernel is
        // found and not at all otherwise.
        EXPECT_EQ(logs.count("USING 2D VAE"), c.want_2d ? 1 : 0);
    }
}

// ------------------------------------------------------------------ whole networks against the reference

std::string list_path(const std::string& config) {
    return std::string(QD_FIXTURES) + "/wan_vae/" + config + "/tensors.txt";
}

std::string model_file(const std::string& config, WanVaeLayout layout, bool f16) {
    // The name has to carry whatever changes the content, that is the configuration, the number
    // type and the layout, because files are cached under it. Two variants that shared a name
    // would be served each other's file. The diffusers layout is a folder and gets no extension.
    const std::string name = "wan-vae-" + config + (f16 ? "-f16" : "-f32") +
                             (layout == qd_test::WanVaeLayout::GGUF        ? ".gguf"
                              : layout == qd_test::WanVaeLayout::Diffusers ? "-diffusers"
                                                                           : ".safetensors");
    std::string error;
    std::string path = qd_test::ensure_cached_model(
        name,
        [&](const std::string& p, std::string* err) {
            return qd_test::write_wan_vae(p, list_path(config), layout, f16, err);
        },
        &error);
    // Does not stop the caller: on failure an empty path is returned, which the callers then
    // notice by a model that does not load or by testing the path.
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Takes the version's layout but narrows both base widths to 8, the width of the fixture weights.
// Stage count, latent channels and patch size stay those of the real model.
WanVAEConfig tiny_config(SDVersion version, bool use_2d = false) {
    WanVAEConfig c = WanVAEConfig::for_version(version, use_2d);
    c.dim = 8;
    c.dec_dim = 8;
    return c;
}

struct LoadedVae {
    std::shared_ptr<ModelManager> mm;
    std::unique_ptr<WanVAERunner> vae;
    // True only when the file was read, every parameter was registered and the tensors passed
    // validation. If reading fails the constructor returns early and vae stays null, so a user
    // must test this before touching vae.
    bool ok = false;

    // The tiny widths of config; the per-frame variant as the file's
    // decoder input convolution says. wtype: the weight type every weight
    // loads in (GGML_TYPE_COUNT: as stored).
    LoadedVae(const std::string& path, WanVaeLayout layout, SDVersion version, WanVAEConfig config,
              ggml_type wtype = GGML_TYPE_COUNT) {
        mm = std::make_shared<ModelManager>();
        const bool folder = layout == qd_test::WanVaeLayout::Diffusers;
        const std::string file = folder ? path + "/vae/diffusion_pytorch_model.safetensors" : path;
        // A folder's autoencoder and a separate VAE file load under the
        // role prefix, as a VAE path does.
        const bool separate = folder || layout == qd_test::WanVaeLayout::GGUF;
        // Reads the file's tensor list and turns its names into the single naming scheme that the
        // runner below looks up under first_stage_model.
        if (!mm->loader.init_from_file_and_convert_name(file, separate ? "vae." : "", version)) {
            return;
        }
        // Must come before the runner is built, because the runner takes its parameters' types
        // from the loader's tensor list.
        if (wtype != GGML_TYPE_COUNT) {
            mm->loader.set_wtype_override(wtype, "");
        }
        const bool use_2d = WanVAERunner::detect_2d(mm->loader.tensor_storage_map);
        // When the file and the configuration disagree about the per-frame form, the file wins.
        // Only the flag and the two temporal lists are taken from the version's layout, so the
        // caller's narrow widths survive.
        if (use_2d != config.use_2d) {
            const WanVAEConfig layout_of_file = WanVAEConfig::for_version(version, use_2d);
            config.use_2d = use_2d;
            config.temporal_downsample = layout_of_file.temporal_downsample;
            config.temporal_upsample = layout_of_file.temporal_upsample;
        }
        vae = std::make_unique<WanVAERunner>(cpu(), mm->loader.tensor_storage_map, "first_stage_model", version, mm,
                                             config);
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        // Registration ties the runner's tensors to the file's weights by name, and validation can
        // only follow it. If registration fails, validation is not tried.
        ok = mm->register_param_tensors("VAE", params, ModelManager::Resident, cpu(), cpu()) &&
             mm->validate_registered_tensors();
    }
    ~LoadedVae() {
        // Members would otherwise be destroyed in reverse order of declaration, the runner before
        // the manager. The manager clears the tensors of its weights when it goes and the runner
        // owns those tensors, so the manager's handle is given up first.
        mm.reset();
        vae.reset();
    }
};

// The first `count` frames of a [W, H, T, C, 1] clip.
sd::Tensor<float> first_frames(const sd::Tensor<float>& x, int64_t count) {
    const auto& s = x.shape();
    sd::Tensor<float> out({s[0], s[1], count, s[3], 1});
    const int64_t plane = s[0] * s[1];
    for (int64_t c = 0; c < s[3]; c++) {
        // Channels lie one after another, each with its frames in order, so the leading frames are
        // one contiguous run per channel. For 24x16 with 9 frames cut to 5, channel 1 starts at
        // 3456 in the source and at 1920 in the copy. The count must not exceed the clip's frames.
        std::copy(x.data() + c * s[2] * plane, x.data() + (c * s[2] + count) * plane, out.data() + c * count * plane);
    }
    return out;
}

// Largest difference to the reference's first frames, relative to the
// reference's largest magnitude.
double relative_error(const sd::Tensor<float>& got, const sd::Tensor<float>& ref) {
    // A wrong shape is reported as a failure of its own, and the huge return value then also fails
    // whatever bound the caller sets. The element loop is not entered, since the buffers could
    // differ in length.
    if (got.shape() != ref.shape()) {
        ADD_FAILURE() << "shape " << ::testing::PrintToString(got.shape()) << " vs "
                      << ::testing::PrintToString(ref.shape());
        return 1e30;
    }
    double diff = 0, mag = 0;
    for (int64_t i = 0; i < ref.numel(); i++) {
        diff = std::max(diff, static_cast<double>(std::fabs(got.data()[i] - ref.data()[i])));
        mag = std::max(mag, static_cast<double>(std::fabs(ref.data()[i])));
    }
    // The scale is the reference's peak, so one bound suits outputs of any size. The reference
    // must hold at least one value other than zero.
    return diff / mag;
}

struct RefConfig {
    const char* name;
    SDVersion version;
    // Frame size in pixels, pixels per latent cell along each side, and latent channels. Both
    // sides must be multiples of factor: 24x16 at factor 8 gives a latent of 3x2, 32x16 at factor
    // 16 one of 2x1.
    int64_t width, height, factor, z;
    int64_t pixel_channels = 3;
};

const RefConfig kWan21 = {"wan21", VERSION_WAN2, 24, 16, 8, 16};
const RefConfig kWan22 = {"wan22", VERSION_WAN2_2_TI2V, 32, 16, 16, 48};
// The per-frame variants (reference: tools/ref/ref_wan_vae_2d.py).
const RefConfig kWan21Flat = {"wan21_2d", VERSION_WAN2, 24, 16, 8, 16};
const RefConfig kWan22Flat = {"wan22_2d", VERSION_WAN2_2_TI2V, 32, 16, 16, 48};
// "Qwen Image Layered": the Wan 2.1 layout with 4 image channels.
const RefConfig kLayered = {"qwen_layered", VERSION_QWEN_IMAGE_LAYERED, 24, 16, 8, 16, 4};

sd::Tensor<float> ref_array(const RefConfig& c, const char* file, std::vector<int64_t> shape) {
    std::vector<float> v = qd_test::read_f32_file(std::string(QD_FIXTURES) + "/wan_vae/" + c.name + "/" + file);
    return sd::Tensor<float>(std::move(shape), std::move(v));
}

// Runs the tiny network in both directions on clips of one, two and three chunks and compares each
// with the start of one reference made from the full clip.
void check_against_reference(const RefConfig& c, bool f16, double tolerance) {
    LoadedVae l(model_file(c.name, qd_test::WanVaeLayout::Single, f16), qd_test::WanVaeLayout::Single, c.version,
                tiny_config(c.version));
    ASSERT_TRUE(l.ok);
    const int64_t lw = c.width / c.factor, lh = c.height / c.factor;
    sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {lw, lh, 3, c.z, 1});
    const int64_t pc = c.pixel_channels;
    sd::Tensor<float> video = qd_test::fixture_input("wan.input.video", {c.width, c.height, 9, pc, 1});
    sd::Tensor<float> ref_decode = ref_array(c, "decode.bin", {c.width, c.height, 9, pc, 1});
    sd::Tensor<float> ref_encode = ref_array(c, "encode.bin", {lw, lh, 3, c.z, 1});
    ASSERT_EQ(ref_decode.numel(), c.width * c.height * 9 * pc);
    // Causal in time: fewer latent frames decode to the first frames.
    for (int64_t frames_in : {1, 2, 3}) {
        sd::Tensor<float> out = l.vae->_compute(1, first_frames(latent, frames_in), true);
        // The first latent frame gives one pixel frame and each further one four: 1, 5 and 9
        // frames for 1, 2 and 3.
        const double err = relative_error(out, first_frames(ref_decode, 1 + 4 * (frames_in - 1)));
        EXPECT_LT(err, tolerance) << c.name << " decode of " << frames_in << " latent frames";
        ::testing::Test::RecordProperty(std::string(c.name) + (f16 ? "_f16" : "_f32") + "_decode_" + std::to_string(frames_in),
                       std::to_string(err));
    }
    for (int64_t frames_in : {1, 5, 9}) {
        sd::Tensor<float> out = l.vae->_compute(1, first_frames(video, frames_in), false);
        // The inverse count: 1, 5 and 9 pixel frames give 1, 2 and 3 latent frames. The encoder is
        // causal as well, so the frames cut off cannot change those that remain.
        const double err = relative_error(out, first_frames(ref_encode, 1 + (frames_in - 1) / 4));
        EXPECT_LT(err, tolerance) << c.name << " encode of " << frames_in << " frames";
        ::testing::Test::RecordProperty(std::string(c.name) + (f16 ? "_f16" : "_f32") + "_encode_" + std::to_string(frames_in),
                       std::to_string(err));
    }
}

TEST(WanVaeReference, Wan21MatchesWithF32Weights) { check_against_reference(kWan21, false, 1e-4); }
// The looser bound leaves room for the rounding of the kernels to F16. With F32 weights the same
// comparison has to hold a hundred times closer.
TEST(WanVaeReference, Wan21MatchesWithF16Kernels) { check_against_reference(kWan21, true, 1e-2); }
TEST(WanVaeReference, Wan22MatchesWithF32Weights) { check_against_reference(kWan22, false, 1e-4); }
TEST(WanVaeReference, Wan22MatchesWithF16Kernels) { check_against_reference(kWan22, true, 1e-2); }
TEST(WanVaeReference, LayeredImageChannelsMatch) { check_against_reference(kLayered, false, 1e-4); }
TEST(WanVaeReference, FlatVariantsMatchTheTranscription) {
    for (const RefConfig* c : {&kWan21Flat, &kWan22Flat}) {
        check_against_reference(*c, false, 1e-4);
    }
}

TEST(WanVaeReference, PublishedWidthsMatchAtSixteenPixels) {
    // The Wan 2.1 autoencoder at its real widths (base 96), weights filled in
    // memory from the reference's list.
    const RefConfig c = {"wan21_full", VERSION_WAN2, 16, 16, 8, 16};
    // Describes each tensor by its name, its PyTorch shape and the fixture values that fill it.
    // The list serves twice, first to declare the tensors and then to fill them.
    std::vector<qd_test::TestModelTensor> list;
    std::string error;
    ASSERT_TRUE(qd_test::wan_vae_tensors(list_path(c.name), WanVaeLayout::Single, false, list, &error)) << error;
    OrderedMap<std::string, TensorStorage> declared;
    for (const auto& t : list) {
        // ggml order; a 3-D kernel held on four axes as the loader holds it.
        int64_t ne[5] = {1, 1, 1, 1, 1};
        const int n = static_cast<int>(t.torch_shape.size());
        for (int i = 0; i < n; i++) ne[i] = t.torch_shape[static_cast<size_t>(n - 1 - i)];
        // A kernel of PyTorch shape (384, 16, 3, 3, 3) becomes (3, 3, 3, 16, 384) in ggml order
        // and is then declared as (3, 3, 3, 6144). The element count is unchanged.
        if (n == 5) ne[3] *= ne[4];
        declared[t.name] = TensorStorage(t.name, GGML_TYPE_F32, ne, std::min(n, 4), 0);
    }
    // No file and no loader take part. The shared test manager is passed in, and the test itself
    // allocates the parameters, fills them and frees the buffer after the last computation.
    WanVAERunner vae(cpu(), declared, "first_stage_model", c.version, BlockHarness::resident());
    ASSERT_EQ(vae.ae->config.dim, 96);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae.params_ctx, cpu());
    std::map<std::string, ggml_tensor*> params;
    vae.get_param_tensors(params);
    // Together with the lookup of each name in the loop this makes the match one to one: the
    // network has no parameter the list lacks, and the list has none the network lacks.
    ASSERT_EQ(params.size(), list.size());
    for (const auto& t : list) {
        auto it = params.find(t.name);
        ASSERT_NE(it, params.end()) << t.name;
        ASSERT_EQ(it->second->type, GGML_TYPE_F32) << t.name;
        set_values(it->second, qd_test::fixture_tensor(t.value_name, t.value_shape));
    }
    // Two latent frames and five pixel frames (two chunks each) keep it short.
    sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {2, 2, 3, 16, 1});
    sd::Tensor<float> video = qd_test::fixture_input("wan.input.video", {16, 16, 9, 3, 1});
    const double decode_err = relative_error(vae._compute(1, first_frames(latent, 2), true),
                                             first_frames(ref_array(c, "decode.bin", {16, 16, 9, 3, 1}), 5));
    const double encode_err = relative_error(vae._compute(1, first_frames(video, 5), false),
                                             first_frames(ref_array(c, "encode.bin", {2, 2, 3, 16, 1}), 2));
    EXPECT_LT(decode_err, 1e-4);
    EXPECT_LT(encode_err, 1e-4);
    ::testing::Test::RecordProperty("wan21_full_decode", std::to_string(decode_err));
    ::testing::Test::RecordProperty("wan21_full_encode", std::to_string(encode_err));
    ggml_backend_buffer_free(buffer);
}

// With BF16 weights the middle blocks' attention between the BF16 fused
// 1x1 qkv projection's queries and keys runs on the BF16 dot, against the
// same autoencoder with the F32 attention kernel, in the decoder and in the
// encoder. Every convolution is kept on the F32 path with its kernel
// widened, as the full-size autoencoder's large frames take it: the
// difference is the attention's alone, within BF16 rounding of the output's
// peak (measured: 8.1e-4 decoding, 4.8e-4 encoding; bound 4e-3, as for the
// KL decoder). With this small decoder's convolutions on the BF16 dot
// instead, their patch rounding flips downstream of any upstream change
// (5.7e-3 decoding). The two must differ: the BF16 form is taken.
TEST(WanVaeReference, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    const RefConfig& c = kWan21;
    // The file stores F32. The last argument makes the weights load as BF16, so the attention
    // projections have the type its BF16 form needs.
    LoadedVae l(model_file(c.name, WanVaeLayout::Single, false), WanVaeLayout::Single, c.version,
                tiny_config(c.version), GGML_TYPE_BF16);
    ASSERT_TRUE(l.ok);
    const int64_t lw = c.width / c.factor, lh = c.height / c.factor;
    struct Case {
        const char* what;
        bool decode;
        sd::Tensor<float> input;
        qd_test::AttentionChange change;
    } cases[] = {
        {"decode", true, first_frames(qd_test::fixture_input("wan.input.latent", {lw, lh, 3, c.z, 1}), 2), {}},
        {"encode", false, first_frames(qd_test::fixture_input("wan.input.video", {c.width, c.height, 9, 3, 1}), 5),
         {}},
    };
    {
        // The causal convolutions as F16 kernels with F32 inputs too: their
        // BF16 form's re-rounding came out as 8e-3 of the peak in the decode.
        qd_test::Bf16ConvolutionsOff widened;
        // Both computations of a case, with and without the BF16 attention, happen inside this
        // scope. The convolutions are therefore the same in both and their rounding cancels out of
        // the comparison.
        for (Case& k : cases) {
            k.change = qd_test::bf16_attention_change([&] { return l.vae->_compute(1, k.input, k.decode); });
        }
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A computation that fails returns an empty tensor, and two empty tensors would pass the
        // shape comparison below.
        ASSERT_FALSE(k.change.off.empty());
        ASSERT_EQ(k.change.on.shape(), k.change.off.shape());
        qd_test::expect_bf16_attention_near(k.change, 4e-3, std::string("Wan 2.1 ") + k.what + ", BF16 weights",
                                            std::string("bf16_attention_") + k.what + "_diff_over_peak");
    }
}

// ------------------------------------------------------------------ the per-frame variant

sd::Tensor<float> frame_of(const sd::Tensor<float>& x, int64_t t) {
    const auto& s = x.shape();
    sd::Tensor<float> out({s[0], s[1], 1, s[3], 1});
    const int64_t plane = s[0] * s[1];
    for (int64_t c = 0; c < s[3]; c++) {
        // Copies one plane per channel. In a clip of 3x2 with 3 frames, frame 2 of channel 1
        // begins at (1 * 3 + 2) * 6 = 30.
        std::copy(x.data() + (c * s[2] + t) * plane, x.data() + (c * s[2] + t + 1) * plane, out.data() + c * plane);
    }
    return out;
}

TEST(WanVaeFlat, DecodedFramesRepeatFourTimesWithAWarning) {
    const RefConfig& c = kWan21Flat;
    LoadedVae l(model_file(c.name, WanVaeLayout::Single, false), WanVaeLayout::Single, c.version,
                tiny_config(c.version));
    ASSERT_TRUE(l.ok);
    // The configuration passed in does not ask for the per-frame form, so this shows that it was
    // recognised from the file.
    EXPECT_TRUE(l.vae->use_2d);
    const int64_t lw = c.width / c.factor, lh = c.height / c.factor;
    sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {lw, lh, 3, c.z, 1});
    struct Case {
        int64_t latent_frames;
        int warnings;
    } cases[] = {{1, 0}, {3, 1}};
    for (const auto& k : cases) {
        LogCapture logs;
        sd::Tensor<float> out = l.vae->_compute(1, first_frames(latent, k.latent_frames), true);
        // The per-frame decoder makes one image for each latent frame, and the copies bring the
        // clip to the length a video decoder would give: 9 frames for 3 latent frames.
        const int64_t n = 1 + 4 * (k.latent_frames - 1);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{c.width, c.height, n, 3, 1}));
        EXPECT_EQ(logs.count("Using 2D VAE to decode video, expect poor results"), k.warnings);
        for (int64_t t = 1; t < n; t++) {
            // First frame of the group of four that t belongs to: 1 for frames 1 to 4, 5 for
            // frames 5 to 8. Frame 0 stands alone and is not repeated.
            const int64_t first_copy = 1 + 4 * ((t - 1) / 4);
            EXPECT_EQ(values(frame_of(out, t)), values(frame_of(out, first_copy))) << "frame " << t;
        }
        if (n > 1) {
            // Frames 1 and 5 come from different latent frames. If they were equal, one latent
            // frame would have been used for the whole clip, which the comparison within groups
            // cannot tell.
            EXPECT_NE(values(frame_of(out, 1)), values(frame_of(out, 5)));
        }
    }
    {
        // Encoding reads frames 0, 1 and 5 of nine.
        LogCapture logs;
        sd::Tensor<float> video = qd_test::fixture_input("wan.input.video", {c.width, c.height, 9, 3, 1});
        sd::Tensor<float> out = l.vae->_compute(1, video, false);
        EXPECT_EQ(out.shape(), (std::vector<int64_t>{lw, lh, 3, c.z, 1}));
        EXPECT_EQ(logs.count("Using 2D VAE to encode video, expect poor results"), 1);
        sd::Tensor<float> from_frame5 = l.vae->_compute(1, frame_of(video, 5), false);
        // Each frame is encoded without its neighbours, so the third latent frame must match frame
        // 5 encoded alone bit for bit.
        EXPECT_EQ(values(frame_of(out, 2)), values(from_frame5));
    }
}

// ------------------------------------------------------------------ the runner

const LoadedVae& tiny_wan21() {
    // Loaded once, on first use, and shared by the runner tests below. A failed load is remembered
    // too, so each of them asserts ok first. Sharing works only as long as a computation leaves no
    // state behind that alters the next one.
    static LoadedVae l(model_file(kWan21.name, WanVaeLayout::Single, false), WanVaeLayout::Single, kWan21.version,
                       tiny_config(kWan21.version));
    return l;
}

// With BF16 weights on a CPU with the BF16 dot the causal convolutions
// keep their kernels BF16 and round their inputs to BF16: the decode stays
// within a BF16-sized distance of the same weights widened to F32, and is
// not the decode of the kernels converted to F16 at load (the dot off).
TEST(WanVaeRunner, Bf16WeightsDecodeNearTheirF32Widening) {
    if (!gemm_bf16w_active()) GTEST_SKIP() << "no BF16 dot on this CPU";
    struct Reset {
        ~Reset() { gemm_bf16w_set_enabled(true); }
    } reset;
    const std::string file = model_file(kWan21.name, WanVaeLayout::Single, false);
    sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {3, 2, 3, 16, 1});
    // Loads the model anew for every type, because a kernel's type is fixed at load and a model
    // already loaded would not follow the switch.
    auto decode = [&](ggml_type wtype) {
        LoadedVae l(file, WanVaeLayout::Single, kWan21.version, tiny_config(kWan21.version), wtype);
        EXPECT_TRUE(l.ok);
        // Gives an empty tensor when the load failed, so that the missing runner is not touched.
        // The test then stops at the assertion on the widened decode.
        return l.ok ? l.vae->_compute(1, latent, true) : sd::Tensor<float>();
    };
    // Widened to F32: the BF16 weights, exactly.
    const sd::Tensor<float> wide = decode(GGML_TYPE_F32);
    const sd::Tensor<float> bf16 = decode(GGML_TYPE_BF16);
    // Has to precede the load, as that is where BF16 kernels are turned into F16.
    gemm_bf16w_set_enabled(false);
    const sd::Tensor<float> converted = decode(GGML_TYPE_BF16);
    gemm_bf16w_set_enabled(true);
    ASSERT_FALSE(wide.empty());
    const double err = relative_error(bf16, wide);
    // Measured 1.6e-2 of the largest magnitude (the kernels converted to
    // F16 with F32 inputs: 1.1e-3).
    EXPECT_LE(err, 3e-2);
    // Closeness alone would also hold if the BF16 kernels had been converted without notice. The
    // difference shows that the BF16 product was used.
    EXPECT_NE(values(bf16), values(converted));
}

TEST(WanVaeRunner, ImageLatentAndOneFrameClipDecodeAlike) {
    const LoadedVae& l = tiny_wan21();
    ASSERT_TRUE(l.ok);
    // A clip has a frame axis before its channels and an image has none. Both hold 3 * 2 * 16 = 96
    // values, and the comparison needs the fixture to give the same ones for either shape.
    sd::Tensor<float> clip = qd_test::fixture_input("wan.input.latent", {3, 2, 1, 16, 1});
    sd::Tensor<float> image = qd_test::fixture_input("wan.input.latent", {3, 2, 16, 1});
    sd::Tensor<float> from_image = l.vae->_compute(1, image, true);
    sd::Tensor<float> from_clip = l.vae->_compute(1, clip, true);
    // The same decode once more: cached frames left over from the earlier call would act as left
    // context and change the result.
    sd::Tensor<float> again = l.vae->_compute(1, clip, true);
    EXPECT_EQ(from_image.shape(), (std::vector<int64_t>{24, 16, 3, 1}));
    EXPECT_EQ(from_clip.shape(), (std::vector<int64_t>{24, 16, 1, 3, 1}));
    EXPECT_EQ(values(from_image), values(from_clip));
    EXPECT_EQ(values(again), values(from_clip));
    // An image encodes to an image latent.
    sd::Tensor<float> picture = qd_test::fixture_input("wan.input.video", {24, 16, 3, 1});
    EXPECT_EQ(l.vae->_compute(1, picture, false).shape(), (std::vector<int64_t>{3, 2, 16, 1}));
}

TEST(WanVaeRunner, ChunkRuleReadsOnlyWholeChunks) {
    // 2-4 frames encode like frame 0 alone; 8 frames like the first 5.
    const LoadedVae& l = tiny_wan21();
    ASSERT_TRUE(l.ok);
    sd::Tensor<float> video = qd_test::fixture_input("wan.input.video", {24, 16, 9, 3, 1});
    struct Case {
        // Frames given, the shorter clip with the same result, and the latent frames expected.
        // Whole chunks end at 1, 5, 9 and so on, so 8 frames are read up to 1 + 4 * ((8 - 1) / 4)
        // = 5 and give 2 latent frames.
        int64_t frames, same_as, latent_frames;
    } cases[] = {{2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {8, 5, 2}};
    for (const auto& k : cases) {
        sd::Tensor<float> got = l.vae->_compute(1, first_frames(video, k.frames), false);
        sd::Tensor<float> want = l.vae->_compute(1, first_frames(video, k.same_as), false);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{3, 2, k.latent_frames, 16, 1})) << k.frames;
        EXPECT_EQ(values(got), values(want)) << k.frames;
    }
}

TEST(WanVaeRunner, UnfitInputsFailWithAMessage) {
    const LoadedVae& l = tiny_wan21();
    ASSERT_TRUE(l.ok);
    struct Case {
        const char* label;
        std::vector<int64_t> shape;
        bool decode;
        const char* message;
    } cases[] = {
        {"latent batch of 2", {3, 2, 2, 16, 2}, true, "batch of 2"},
        {"image batch of 2", {24, 16, 3, 2}, false, "batch of 2"},
        {"clip batch of 3", {24, 16, 5, 3, 3}, false, "batch of 3"},
        {"latent of 4 channels", {3, 2, 4, 1}, true, "4 channels where 16"},
        {"clip without frames", {24, 16, 0, 3, 1}, false, "empty input"},
        {"3-D tensor", {24, 16, 3}, false, "3 dimensions"},
    };
    for (const auto& k : cases) {
        LogCapture logs;
        // The element count is the product of the extents. The clip without frames comes to zero
        // and gets no data at all.
        int64_t n = 1;
        for (int64_t d : k.shape) n *= d;
        sd::Tensor<float> in(k.shape, std::vector<float>(static_cast<size_t>(n), 0.25f));
        // Input that does not fit is answered with an empty tensor and exactly one logged message.
        // The shared model stays in use for the cases that follow.
        EXPECT_TRUE(l.vae->_compute(1, in, k.decode).empty()) << k.label;
        EXPECT_EQ(logs.count(k.message), 1) << k.label;
    }
}

TEST(WanVaeRunner, LatentConversionsRoundTrip) {
    // Real widths are not needed: the statistics depend on the channels only.
    OrderedMap<std::string, TensorStorage> none;
    WanVAERunner runner(cpu(), none, "first_stage_model", VERSION_WAN2, BlockHarness::resident(),
                        tiny_config(VERSION_WAN2));
    struct Case {
        std::vector<int64_t> shape;
        // The channel axis: 2 for an image latent and 3 for a clip, where the frames come before
        // the channels.
        int axis;
        int64_t channel;  // one channel checked against the published statistics
        float mean, std_dev;
    } cases[] = {
        {{3, 2, 16, 1}, 2, 0, -0.7571f, 2.8184f},
        {{3, 2, 2, 16, 1}, 3, 15, -0.2921f, 1.9160f},
        {{2, 2, 48, 1}, 2, 19, 0.5109f, 0.6804f},
        {{2, 2, 3, 48, 1}, 3, 47, -0.0667f, 0.7744f},
    };
    for (const auto& k : cases) {
        sd::Tensor<float> x = qd_test::fixture_input("wan.latent.stats", k.shape);
        sd::Tensor<float> vae_side = runner.diffusion_to_vae_latents(x);
        ASSERT_EQ(vae_side.shape(), x.shape());
        // Element 0 of the checked channel (all lower axes at 0).
        int64_t stride = 1;
        // Distance between neighbouring channels. For a shape of {3, 2, 2, 16, 1} with channels on
        // axis 3 it is 12, so channel 15 starts at element 180.
        for (int a = 0; a < k.axis; a++) stride *= k.shape[static_cast<size_t>(a)];
        const int64_t at = k.channel * stride;
        // Towards the autoencoder a value is multiplied by the deviation and the mean is added.
        // The way back has to undo this for every element, which the loop below measures.
        EXPECT_NEAR(vae_side.data()[at], x.data()[at] * k.std_dev + k.mean, 1e-5);
        sd::Tensor<float> back = runner.vae_to_diffusion_latents(vae_side);
        ASSERT_EQ(back.shape(), x.shape());
        double worst = 0;
        for (int64_t i = 0; i < x.numel(); i++) {
            worst = std::max(worst, static_cast<double>(std::fabs(back.data()[i] - x.data()[i])));
        }
        EXPECT_LT(worst, 1e-5);
    }
    // The argument has no influence on the answer: the count follows the version, 16 here and 48
    // for the other runner.
    EXPECT_EQ(runner.get_encoder_output_channels(4), 16);
    EXPECT_EQ(runner.get_encoder_output_channels(48), 16);
    WanVAERunner ti2v(cpu(), none, "first_stage_model", VERSION_WAN2_2_TI2V, BlockHarness::resident(),
                      tiny_config(VERSION_WAN2_2_TI2V));
    EXPECT_EQ(ti2v.get_encoder_output_channels(16), 48);
}

TEST(WanVaeRunner, OtherChannelCountsAreRefusedWithAMessage) {
    OrderedMap<std::string, TensorStorage> none;
    WanVAERunner runner(cpu(), none, "first_stage_model", VERSION_WAN2, BlockHarness::resident(),
                        tiny_config(VERSION_WAN2));
    // Names both the channel count and the version number. Each direction logs it once, hence the
    // count of two for each shape.
    const std::string message =
        "unexpected latent channel dimension 4 for version " + std::to_string(static_cast<int>(VERSION_WAN2));
    // The same four channels once as an image latent and once as a clip, so that the refusal is
    // tried on both channel axes.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{3, 2, 4, 1}, std::vector<int64_t>{3, 2, 2, 4, 1}}) {
        sd::Tensor<float> x = qd_test::fixture_input("wan.latent.stats", shape);
        LogCapture logs;
        EXPECT_TRUE(runner.diffusion_to_vae_latents(x).empty());
        EXPECT_TRUE(runner.vae_to_diffusion_latents(x).empty());
        EXPECT_EQ(logs.count(message), 2);
    }
}

TEST(WanVaeRunner, OutputToLatentsIsTheEncoderOutput) {
    OrderedMap<std::string, TensorStorage> none;
    WanVAERunner runner(cpu(), none, "first_stage_model", VERSION_WAN2, BlockHarness::resident(),
                        tiny_config(VERSION_WAN2));
    sd::Tensor<float> x = qd_test::fixture_input("wan.latent.stats", {3, 2, 2, 16, 1});
    // A generator that counts its draws: the encoder already gives the mean.
    struct CountingRNG : RNG {
        // Must stay zero. The encoder's output has no variance half, so there is nothing to
        // sample, and a draw would also shift the random sequence for whatever uses the generator
        // next.
        int draws = 0;
        void manual_seed(uint64_t) override {}
        std::vector<float> randn(uint32_t n) override {
            draws++;
            return std::vector<float>(n, 1.0f);
        }
    } rng;
    EXPECT_EQ(values(runner.vae_output_to_latents(x, rng)), values(x));
    EXPECT_EQ(rng.draws, 0);
}

// ------------------------------------------------------------------ model files

TEST(WanVaeFiles, EveryLayoutLoadsTheSameWeights) {
    struct Case {
        const RefConfig* config;
        // The first layout listed is the one the others are compared with.
        std::vector<WanVaeLayout> layouts;
    } cases[] = {
        {&kWan21, {WanVaeLayout::Single, WanVaeLayout::Diffusers, WanVaeLayout::GGUF}},
        {&kWan22, {WanVaeLayout::Single, WanVaeLayout::Diffusers, WanVaeLayout::GGUF}},
        {&kWan21Flat, {WanVaeLayout::Single, WanVaeLayout::GGUF}},
    };
    for (const auto& c : cases) {
        const RefConfig& r = *c.config;
        const int64_t lw = r.width / r.factor, lh = r.height / r.factor;
        sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {lw, lh, 2, r.z, 1});
        sd::Tensor<float> video = qd_test::fixture_input("wan.input.video", {r.width, r.height, 5, 3, 1});
        std::vector<std::vector<float>> decoded, encoded;
        for (WanVaeLayout layout : c.layouts) {
            LoadedVae l(model_file(r.name, layout, false), layout, r.version, tiny_config(r.version));
            ASSERT_TRUE(l.ok) << r.name << " layout " << static_cast<int>(layout);
            decoded.push_back(values(l.vae->_compute(1, latent, true)));
            encoded.push_back(values(l.vae->_compute(1, video, false)));
        }
        for (size_t i = 1; i < decoded.size(); i++) {
            EXPECT_FALSE(decoded[0].empty());
            // Equal bits are required. The layouts store the same numbers under different names
            // and containers, so any difference would mean a tensor went to the wrong place or was
            // converted on the way.
            EXPECT_EQ(decoded[i], decoded[0]) << r.name << " layout " << static_cast<int>(c.layouts[i]);
            EXPECT_EQ(encoded[i], encoded[0]) << r.name << " layout " << static_cast<int>(c.layouts[i]);
        }
    }
}

TEST(WanVaeFiles, BrokenFilesFailToLoadWithAMessage) {
    const std::string good = model_file(kWan21.name, WanVaeLayout::Single, false);
    ASSERT_FALSE(good.empty());
    // The process number keeps test processes that run at the same time out of each other's files.
    const std::string dir = ::testing::TempDir() + "wan_vae_broken_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);

    // Truncated: the last half of the tensor data is missing.
    const std::string truncated = dir + "/truncated.safetensors";
    std::filesystem::copy_file(good, truncated, std::filesystem::copy_options::overwrite_existing);
    // A safetensors file begins with its header, so the tensor list can still be read, but the
    // later entries now point past the end of the file.
    std::filesystem::resize_file(truncated, std::filesystem::file_size(good) / 2);

    // The decoder's input convolution stored with another rank: the 3-D
    // kernel (out, in, 3, 3, 3) flattened to (out, in * 27).
    std::vector<qd_test::TestModelTensor> tensors;
    std::string error;
    ASSERT_TRUE(qd_test::wan_vae_tensors(list_path(kWan21.name), WanVaeLayout::Single, false, tensors, &error)) << error;
    for (auto& t : tensors) {
        if (t.name == "first_stage_model.decoder.conv1.weight") {
            // Keeps the element count, since 27 = 3 * 3 * 3. The data still fits its entry and the
            // file is well formed, so the load can only object to the shape.
            t.torch_shape = {t.value_shape[0], t.value_shape[1] * 27};
        }
    }
    const std::string wrong_rank = dir + "/wrong_rank.safetensors";
    ASSERT_TRUE(qd_test::write_tensor_file(wrong_rank, qd_test::TestModelFormat::Safetensors, tensors, &error))
        << error;

    struct Case {
        const char* label;
        std::string path;
        const char* message;
    } cases[] = {
        {"truncated", truncated, "out of bounds"},
        {"decoder.conv1.weight of rank 2", wrong_rank, "decoder.conv1.weight"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // Failure may show at either of two points, when the model is loaded or at the first
        // decode, and both end with loaded being false. The capture covers the two, so the message
        // is found wherever it was logged.
        bool loaded = false;
        {
            LoadedVae l(c.path, WanVaeLayout::Single, kWan21.version, tiny_config(kWan21.version));
            loaded = l.ok;
            if (loaded) {
                // Weights are read at first use: a decode must fail then.
                sd::Tensor<float> latent = qd_test::fixture_input("wan.input.latent", {3, 2, 1, 16, 1});
                loaded = !l.vae->_compute(1, latent, true).empty();
            }
        }
        EXPECT_FALSE(loaded) << c.label;
        // At least once rather than exactly once, because several tensors of the cut file can lie
        // out of range.
        EXPECT_GE(logs.count(c.message), 1) << c.label;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
