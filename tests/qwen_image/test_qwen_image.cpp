// Qwen Image transformer: configuration from tensor names, the network
// against diffusers' QwenImageTransformer2DModel on the same weights
// (tools/ref/ref_qwen_image.py), and the calls that must fail with a message.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/reference_prediction.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "qwen_image/qwen_tiny_sizes.h"
#include "test_model/qwen_image.h"

namespace {

// A namespace-scope object, so it is constructed before the first test runs and lives until the
// program ends.
qd_test::EngineLogToStderr log_to_stderr;

// Held without the trailing dot: the runner and get_param_tensors take it in this form, while
// map_of and Model add the dot when they build full tensor names.
const std::string kPrefix = "model.diffusion_model";

// Engine warnings and errors seen while it lives.
struct LogCapture {
    // The store is a function-local static because collect is a plain callback with no object to
    // write to. All captures share it, so only one LogCapture may live at a time: a second one
    // would clear the first one's lines.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    // Keeps warnings and anything more severe; lower levels and null texts are dropped, so count
    // never sees informational output.
    static void collect(sd_log_level_t level, const char* text, void*) {
        if (level >= SD_LOG_LEVEL_WARN && text != nullptr) lines().push_back(text);
    }
    // Clears before installing the callback, so lines left over from an earlier case cannot be
    // counted in this one.
    LogCapture() {
        lines().clear();
        sd_set_log_callback(collect, nullptr);
    }
    // Installs the stderr printer rather than whatever callback was set before. The collected
    // lines stay in the static store until the next capture starts.
    ~LogCapture() { sd_set_log_callback(qd_test::print_engine_log, nullptr); }
    // Counts matching lines, not matches: a line holding the part twice adds one.
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

using TinySizes = qd_test::QwenImageTinySizes;

using Shapes = qd_test::NamedShapes;

// Builds a tensor directory from names and shapes alone. Names starting with "other." stay outside
// the model prefix, which lets a case offer a file with nothing for the transformer;
// "transformer_blocks.0.img_mod.1.bias" becomes
// "model.diffusion_model.transformer_blocks.0.img_mod.1.bias".
OrderedMap<std::string, TensorStorage> map_of(const Shapes& shapes) {
    std::vector<qd_test::TestModelTensor> t;
    for (const auto& s : shapes) {
        qd_test::TestModelTensor m;
        m.name        = s.first.rfind("other.", 0) == 0 ? s.first : kPrefix + "." + s.first;
        m.torch_shape = s.second;
        t.push_back(m);
    }
    return qd_test::directory_of(t);
}

TEST(QwenImageDetect, BlocksAndTimestepZeroMode) {
    struct Case {
        const char* what;
        Shapes tensors;
        const char* model_args;
        int layers;
        bool zero_cond_t;
    };
    // Blocks 0, 1 and 5 are present. The expected layer count is the highest number plus one, 5 +
    // 1 = 6, not the three blocks found.
    const Shapes gaps = {{"transformer_blocks.0.img_mod.1.weight", {6, 1}},
                         {"transformer_blocks.0.img_mod.1.bias", {6}},
                         {"transformer_blocks.1.img_mod.1.weight", {6, 1}},
                         {"transformer_blocks.1.img_mod.1.bias", {6}},
                         {"transformer_blocks.5.img_mod.1.weight", {6, 1}},
                         {"transformer_blocks.5.img_mod.1.bias", {6}}};
    // The same blocks plus the marker entry, so a changed zero_cond_t can only come from the
    // marker.
    Shapes marked = gaps;
    marked.push_back({"__index_timestep_zero__", {1}});
    const Case cases[] = {
        {"no tensor under the prefix", {{"other.transformer_blocks.3.x", {1}}}, nullptr, 0, false},
        {"block numbers with gaps", gaps, nullptr, 6, false},
        {"marker switches the mode on", marked, nullptr, 6, true},
        {"argument cannot switch a marked file off", marked, "qwen_image_zero_cond_t=false", 6, true},
        {"argument switches it on", gaps, "qwen_image_zero_cond_t=true", 6, true},
        {"invalid argument leaves it off", gaps, "qwen_image_zero_cond_t=maybe", 6, false},
        {"other keys are ignored", gaps, "chroma_use_dit_mask=false", 6, false},
    };
    ggml_backend_t backend = ggml_backend_cpu_init();
    // The runners built below read their widths from the global test sizes, so this object has to
    // exist before the first one and outlast the loop.
    TinySizes tiny;
    for (const Case& c : cases) {
        // A fresh capture for each case, opened before the runner because the configuration, and
        // with it any warning, is produced during construction.
        LogCapture logs;
        Qwen::QwenImageRunner r(backend, map_of(c.tensors), kPrefix, VERSION_QWEN_IMAGE,
                                std::make_shared<qd_test::ResidentWeights>(), c.model_args);
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.config.error;
        EXPECT_EQ(r.config.num_layers, c.layers) << c.what;
        EXPECT_EQ(r.config.zero_cond_t, c.zero_cond_t) << c.what;
        // The null check comes first because std::string must not be built from a null pointer.
        // Only the "maybe" row expects the warning, exactly once; the other rows expect none, so a
        // valid or foreign key that warned would fail here.
        const bool invalid = c.model_args != nullptr && std::string(c.model_args).find("maybe") != std::string::npos;
        EXPECT_EQ(logs.count("ignoring invalid Qwen Image model arg"), invalid ? 1u : 0u) << c.what;
    }
    // Each runner ended with its loop pass, so none still refers to the backend here.
    ggml_backend_free(backend);
}

TEST(QwenImageDetect, CraftedBlockNumbersFailTheLoad) {
    struct Case {
        const char* what;
        Shapes tensors;
        const char* message_part;
    };
    // The first three rows hold no usable int: 99999999999 is above 2147483647, "x1" is not
    // numeric and -1 is negative. 100000 does parse, so it has to be refused by the other check,
    // against the number of tensors present, and with the other message.
    const Case cases[] = {
        {"number beyond int", {{"transformer_blocks.99999999999.img_mod.1.weight", {6, 1}}}, "no valid block number"},
        {"not a number", {{"transformer_blocks.x1.img_mod.1.weight", {6, 1}}}, "no valid block number"},
        {"negative", {{"transformer_blocks.-1.img_mod.1.weight", {6, 1}}}, "no valid block number"},
        {"far beyond the tensors present", {{"transformer_blocks.100000.img_mod.1.weight", {6, 1}}}, "exceeds"},
    };
    ggml_backend_t backend = ggml_backend_cpu_init();
    TinySizes tiny;
    for (const Case& c : cases) {
        Qwen::QwenImageRunner r(backend, map_of(c.tensors), kPrefix, VERSION_QWEN_IMAGE);
        // A bad directory is reported through ok() and config.error; the constructor itself
        // returns normally.
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.config.error.find(c.message_part), std::string::npos) << c.what << ": " << r.config.error;
    }
    ggml_backend_free(backend);
}

// A Qwen Image runner over an in-memory test set.
struct Model {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Qwen::QwenImageRunner> runner;
    // Stays null when the runner refuses the set, which is why the destructor tests it.
    ggml_backend_buffer_t buffer = nullptr;
    // Created by the member initializer, so it is ready when the constructor body hands it to the
    // runner.
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    Model(const qd_test::QwenImageTestSpec& spec, SDVersion version, ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        const auto tensors = qd_test::qwen_image_test_tensors(spec, kPrefix + ".");
        // Only the declared types change here. The unmodified tensor list is kept, as its values
        // fill the parameters further down.
        const auto dir = qd_test::half_as(qd_test::directory_of(tensors), half_as);
        runner = std::make_unique<Qwen::QwenImageRunner>(backend, dir, kPrefix, version, weights);
        EXPECT_TRUE(runner->ok()) << runner->config.error;
        // A constructor cannot use the ASSERT macros, so a refused set returns early with no
        // buffer or weights. Tests must check runner->ok() themselves before calling compute.
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        // In the timestep-zero mode the set carries one tensor, the marker, that is no network
        // parameter. With a set of N tensors the runner must then list N - 1, otherwise N; a
        // difference means a tensor was missed or is unexpected.
        EXPECT_EQ(params.size() + (spec.zero_cond_t ? 1 : 0), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    // Order matters: the runner's tensors point into the buffer, and the buffer belongs to the
    // backend, so they go in that sequence.
    ~Model() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

qd_test::ReferencePrediction read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/qwen_image/" + name + ".txt");
}

// The inputs of one compute call together with the parameters that point at them. Since params
// holds addresses of this object's own members, a copy would still point into the original; keep
// the object in place and alive until compute returns.
struct Inputs {
    sd::Tensor<float> x, t, context;
    std::vector<sd::Tensor<float>> refs;
    DiffusionParams params;
    Inputs(std::vector<int64_t> x_shape, const std::vector<std::vector<int64_t>>& ref_shapes = {}) {
        x       = qd_test::fixture_input("qwen.x", x_shape);
        t       = sd::Tensor<float>({1}, {700.f});
        // Width first: 64 values per text token, 6 tokens, one sample.
        context = qd_test::fixture_input("qwen.context", {64, 6, 1});
        for (size_t i = 0; i < ref_shapes.size(); i++) {
            // Inputs are looked up by name, "qwen.ref0", "qwen.ref1" and so on, so the order of
            // ref_shapes must match the order the reference was made with.
            refs.push_back(qd_test::fixture_input("qwen.ref" + std::to_string(i), ref_shapes[i]));
        }
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        // Without references these fields keep their defaults, and the call is a plain
        // text-to-image one.
        if (!refs.empty()) {
            params.ref_latents                     = &refs;
            params.ref_image_params.pass_to_dit    = true;
            params.ref_image_params.ref_index_mode = Rope::RefIndexMode::INCREASE;
        }
    }
};

// The runner's prediction against diffusers on the same weights: whole
// patches, a width padded and cropped back, no blocks, three layers with a
// condition image, two references in the timestep-zero mode, odd sides
// wrapped around on a circular axis (with a reference) against wrap
// periods and padding rebuilt outside diffusers; flash attention and F16
// weights within the looser half-precision bound.
TEST(QwenImageRunner, MatchesReference) {
    TinySizes tiny;
    struct Case {
        const char* fixture;
        int64_t blocks;
        bool layered, zero_cond_t, flash, f16;
        bool circular_x, circular_y;
        std::vector<int64_t> x;
        std::vector<std::vector<int64_t>> refs;
        double tolerance;  // relative to the largest reference magnitude
    };
    // Shapes are width first, so "h5_w7" is {7, 5, 16, 1}; the layered rows have the layer axis,
    // 3, before the 16 channels. The last three rows reuse earlier fixtures with flash attention
    // or F16 weights, and therefore carry the looser 1e-2.
    const Case cases[] = {
        {"qwen_8x8", 2, false, false, false, false, false, false, {8, 8, 16, 1}, {}, 1e-4},
        {"qwen_w7_h8", 2, false, false, false, false, false, false, {7, 8, 16, 1}, {}, 1e-4},
        {"qwen_0blocks", 0, false, false, false, false, false, false, {8, 8, 16, 1}, {}, 1e-4},
        {"qwen_layered_3", 2, true, false, false, false, false, false, {12, 12, 3, 16, 1}, {{12, 12, 16, 1}}, 1e-4},
        {"qwen_zero_cond_2refs", 2, false, true, false, false, false, false, {8, 8, 16, 1}, {{8, 8, 16, 1}, {4, 8, 16, 1}}, 1e-4},
        {"qwen_circular_x_h5_w7", 2, false, false, false, false, true, false, {7, 5, 16, 1}, {}, 1e-4},
        {"qwen_circular_xy_h5_w7_ref", 2, false, false, false, false, true, true, {7, 5, 16, 1}, {{6, 4, 16, 1}}, 1e-4},
        {"qwen_8x8", 2, false, false, true, false, false, false, {8, 8, 16, 1}, {}, 1e-2},
        {"qwen_8x8", 2, false, false, false, true, false, false, {8, 8, 16, 1}, {}, 1e-2},
        {"qwen_layered_3", 2, true, false, false, true, false, false, {12, 12, 3, 16, 1}, {{12, 12, 16, 1}}, 1e-2},
    };
    for (const Case& c : cases) {
        qd_test::QwenImageTestSpec spec = qd_test::qwen_image_tiny_spec(c.blocks);
        spec.layered     = c.layered;
        spec.zero_cond_t = c.zero_cond_t;
        spec.f16         = c.f16;
        // The version must agree with spec.layered, as the layered input has five axes instead of
        // four.
        Model m(spec, c.layered ? VERSION_QWEN_IMAGE_LAYERED : VERSION_QWEN_IMAGE);
        ASSERT_TRUE(m.runner->ok()) << c.fixture;
        EXPECT_EQ(m.runner->config.zero_cond_t, c.zero_cond_t) << c.fixture;
        const qd_test::ReferencePrediction ref = read_reference(c.fixture);
        // Attention and wrap settings belong to the runner, not to the parameters, so they are set
        // before compute.
        m.runner->set_flash_attention_enabled(c.flash);
        m.runner->circular_x_enabled = c.circular_x;
        m.runner->circular_y_enabled = c.circular_y;
        Inputs in(c.x, c.refs);
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        // Stops here on a wrong shape, because the values are compared element by element next.
        ASSERT_EQ(out.shape(), ref.shape) << c.fixture;
        const double diff = qd_test::max_abs_diff(out, ref.values);
        std::fprintf(stderr, "%s flash %d f16 %d: diff %.3g of peak %.3g\n", c.fixture, c.flash, c.f16, diff, ref.peak);
        // The bound scales with the reference: at a peak of 3 and a tolerance of 1e-4, no value
        // may be off by more than 3e-4.
        EXPECT_LE(diff, c.tolerance * ref.peak)
            << c.fixture << " flash " << c.flash << " f16 " << c.f16;
    }
}

// The prediction with BF16 matrices and the joint attention on the BF16 dot
// against the same with the F32 attention kernel: within BF16 rounding of
// the peak (measured: 7.6e-4 of the peak; bound 1e-2, as for F16 matrices).
// The two must differ: the BF16 form is taken.
TEST(QwenImageRunner, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    TinySizes tiny;
    qd_test::QwenImageTestSpec spec = qd_test::qwen_image_tiny_spec(2);
    // Marks the matrices as half precision; the BF16 argument to Model then changes the type they
    // are declared as.
    spec.f16                        = true;
    Model m(spec, VERSION_QWEN_IMAGE, GGML_TYPE_BF16);
    ASSERT_TRUE(m.runner->ok());
    Inputs in({8, 8, 16, 1});
    const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(2, in.params); });
    // A failed compute returns an empty tensor, and two empty results would agree in shape, so
    // this has to be checked first.
    ASSERT_FALSE(c.off.empty());
    ASSERT_EQ(c.on.shape(), c.off.shape());
    qd_test::expect_bf16_attention_near(c, 1e-2, "Qwen Image, BF16 matrices");
}

}  // namespace

namespace {

// Calls the network cannot serve fail with a message and an empty result
// instead of stopping in a graph assertion.
TEST(QwenImageRunner, UnservableCallsFail) {
    TinySizes tiny;
    Model m(qd_test::qwen_image_tiny_spec(1), VERSION_QWEN_IMAGE);
    ASSERT_TRUE(m.runner->ok());
    struct Case {
        const char* what;
        std::vector<int64_t> x;
        std::vector<int64_t> context;  // empty: no context at all
        const char* message_part;
    };
    // Each row departs from a servable call in one respect: 4 channels in place of 16, or text 32
    // wide in place of 64. The batch rows double the context as well, so the batch size is what
    // gets refused and not a mismatch between the two.
    const Case cases[] = {
        {"no text context", {8, 8, 16, 1}, {}, "needs the text context"},
        {"image batch of two", {8, 8, 16, 2}, {64, 6, 2}, "takes one sample"},
        {"layered batch of two", {8, 8, 3, 16, 2}, {64, 6, 2}, "takes one sample"},
        {"latent channels the model does not take", {8, 8, 4, 1}, {64, 6, 1}, "channels"},
        {"text width the model does not take", {8, 8, 16, 1}, {32, 6, 1}, "text condition is 32 wide"},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        Inputs in(c.x);
        // Declared outside the branch because params keeps only its address, which must stay valid
        // through compute.
        sd::Tensor<float> ctx;
        if (!c.context.empty()) {
            ctx = qd_test::fixture_input("qwen.context", c.context);
            in.params.context = &ctx;
        } else {
            in.params.context = nullptr;
        }
        const sd::Tensor<float> out = m.runner->compute(2, in.params);
        EXPECT_TRUE(out.empty()) << c.what;
        // Exactly one line, so a refusal that is silent or reported twice fails too.
        EXPECT_EQ(logs.count(c.message_part), 1u) << c.what;
    }
}

// Host positions of one call against an independent rebuild of the same
// rules (tools/ref/ref_qwen_image.py, "positions" cases).
TEST(QwenImagePositions, MatchIndependentRebuild) {
    std::ifstream in(std::string(QD_FIXTURES) + "/qwen_image/positions.txt");
    ASSERT_TRUE(in.good());
    // The last field is no_alloc: the references need only their shapes, never data. There is room
    // for 16 tensor headers shared by all cases of the file, since nothing is released until the
    // end; raise it when adding cases with more references.
    ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* g = ggml_init(ip);
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.rfind("case ", 0) != 0) continue;
        std::istringstream hs(line.substr(5));
        std::string name, mode;
        Qwen::QwenImageGrid grid;
        int cx = 0, cy = 0, zc = 0, n_refs = 0;
        // The header is read by position: "case a 8 6 0 5 1 0 0 increase 1 4 6" means W 8, H 6,
        // layers 0, 5 text tokens, wrapping on x only, mode "increase" and one reference. The
        // width and height of each reference follow on the same line.
        hs >> name >> grid.W >> grid.H >> grid.layers >> grid.n_txt >> cx >> cy >> zc >> mode >> n_refs;
        grid.circular_x  = cx != 0;
        grid.circular_y  = cy != 0;
        grid.zero_cond_t = zc != 0;
        std::vector<ggml_tensor*> refs;
        for (int i = 0; i < n_refs; i++) {
            int64_t rw = 0, rh = 0;
            hs >> rw >> rh;
            refs.push_back(ggml_new_tensor_4d(g, GGML_TYPE_F32, rw, rh, 16, 1));
        }
        // Any word other than "increase" and "decrease" selects FIXED.
        const Rope::RefIndexMode m = mode == "increase"   ? Rope::RefIndexMode::INCREASE
                                     : mode == "decrease" ? Rope::RefIndexMode::DECREASE
                                                          : Rope::RefIndexMode::FIXED;
        const Qwen::QwenImagePositions got = Qwen::qwen_image_positions(grid, refs, m);
        // "ids" rows, then "wrap" (3 lists or none), then "index".
        auto read_floats = [&](const char* key) {
            // Takes the next line of the same stream, so the three calls must follow the file's
            // order; a key that does not match reveals a shifted or missing line.
            std::getline(in, line);
            std::istringstream ls(line);
            std::string k;
            ls >> k;
            EXPECT_EQ(k, key) << name;
            std::vector<float> v;
            // A line with only its key gives an empty vector, which is how a case without wrap
            // periods compares equal to an empty got.wrap.
            for (float f; ls >> f;) v.push_back(f);
            return v;
        };
        const std::vector<float> ids = read_floats("ids");
        std::vector<float> flat;
        for (const auto& r : got.ids) flat.insert(flat.end(), r.begin(), r.end());
        // Exact float equality, with no tolerance: the positions have to match the rebuilt ones
        // value for value.
        EXPECT_EQ(flat, ids) << name;
        const std::vector<float> wrap = read_floats("wrap");
        std::vector<float> wflat;
        for (const auto& w : got.wrap) wflat.insert(wflat.end(), w.begin(), w.end());
        EXPECT_EQ(wflat, wrap) << name;
        EXPECT_EQ(got.modulate_index, read_floats("index")) << name;
        cases++;
    }
    // Without this, a fixture file with no "case " lines would pass having compared nothing.
    EXPECT_GE(cases, 5);
    ggml_free(g);
}

}  // namespace
