/*
 * Checks the ControlNet runner on small fixture models, mostly against outputs that PyTorch code
 * produced from the same weights and inputs. A fixture model is written to disk, opened through a
 * ModelManager, bound to a ControlNet runner and evaluated on deterministic inputs; the resulting
 * controls are compared directly or fed into a UNet whose output is compared. Further tests cover
 * reuse of the encoded hint, refusal of unfitting hints, and the control counts and block names
 * derived from a model version without any weights. Tests that load weights keep the runner and
 * its manager in an inner scope, because both must be gone before the backend they allocate from
 * is freed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/control.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_manager.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/control/" + name; }

// Splits "2,32,8,8" into {2, 32, 8, 8}. An empty text gives an empty shape, and a field that does
// not start with a number makes std::stoll throw.
std::vector<int64_t> parse_dims(const std::string& text) {
    std::vector<int64_t> shape;
    std::stringstream ds(text);
    std::string d;
    while (std::getline(ds, d, ',')) shape.push_back(std::stoll(d));
    return shape;
}

// A diffusers-layout file: each line "stored-name value-name d0,d1,...".
std::string write_renamed_model(const std::string& list_path, const std::string& tag, const std::string& dtype) {
    // The callback picks tensors for half precision by rank: with "F16" it selects those of two or
    // more dimensions, so one-dimensional ones such as biases are not selected, and with "F32" it
    // selects none.
    return qd_test::write_listed_model(list_path, "control_" + tag, [&](const std::string&, const std::vector<int64_t>& shape) {
        return dtype == "F16" && shape.size() >= 2;
    });
}

// Expected controls: one flat file split by the listed PyTorch shapes.
std::vector<std::vector<float>> expected_controls(const std::string& data, const std::string& shapes,
                                                  std::vector<std::vector<int64_t>>* torch_shapes) {
    std::vector<float> all = qd_test::read_f32_file(fixture(data));
    std::ifstream in(fixture(shapes));
    std::string line;
    std::vector<std::vector<float>> out;
    // Position of the next unread float; the shapes file must list the controls in the order in
    // which their values were written.
    size_t at = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<int64_t> s = parse_dims(line);
        size_t n = 1;
        for (auto d : s) n *= static_cast<size_t>(d);
        // A shape that would run past the end of the data gives an empty result, which the
        // caller's check on want reports. For example, "2,32,8,8" needs 4096 floats from position
        // at.
        if (at + n > all.size()) return {};
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
        torch_shapes->push_back(s);
        at += n;
    }
    // Leftover floats are an error too: the shapes must use up the data exactly, otherwise the
    // result is empty.
    return at == all.size() ? out : std::vector<std::vector<float>>{};
}

using qd_test::max_abs;

// Largest elementwise difference of two controls. Different element counts give 1e30, so an
// equality check fails instead of reading past the shorter tensor; shapes with equal counts are
// not told apart.
double max_diff(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    if (a.numel() != b.numel()) return 1e30;
    double m = 0;
    for (int64_t i = 0; i < a.numel(); i++) {
        m = std::max(m, static_cast<double>(std::fabs(a.data()[i] - b.data()[i])));
    }
    return m;
}

// The weight manager goes first: its buffers hold the runner's tensors.
struct Loaded {
    std::unique_ptr<ControlNet> control;
    // Members are destroyed in reverse order of declaration, so this reference is dropped before
    // control is deleted. Swapping the two members would reverse that.
    std::shared_ptr<ModelManager> mm;
};

// Opens the file as context setup does (empty prefix, names converted for
// the main model's version) and registers the runner's weights.
Loaded load_control(ggml_backend_t backend, const std::string& path, SDVersion version) {
    // The checks in this function are EXPECT, not ASSERT, because a fatal gtest assertion can only
    // be used in a function returning void. A failed load therefore continues and shows up in the
    // caller as well.
    Loaded l;
    l.mm = std::make_shared<ModelManager>();
    l.mm->loader.version = version;
    EXPECT_TRUE(l.mm->loader.init_from_file(path, ""));
    l.mm->loader.convert_tensors_name();
    // The runner is built from the manager's tensor map, so the names have to be converted before
    // this point.
    l.control = std::make_unique<ControlNet>(backend, backend, l.mm->loader.tensor_storage_map, version, "", l.mm);
    std::map<std::string, ggml_tensor*> params;
    l.control->get_param_tensors(params, "");
    // Counts are compared in both directions: a stored tensor that the runner does not declare, or
    // a declared one that is not stored, makes them differ.
    EXPECT_EQ(params.size(), l.mm->loader.tensor_storage_map.size());
    EXPECT_TRUE(l.mm->register_param_tensors("ControlNet", params, ModelManager::Resident, backend, backend));
    EXPECT_TRUE(l.mm->validate_registered_tensors());
    return l;
}

struct Inputs {
    sd::Tensor<float> x, hint, t, context, y;
};

// Shapes are in ggml order, width first. Two 8x8 latents of 4 channels share one 64x64 hint and
// one context, so the runs also cover spreading a single hint and context over a batch. y stays
// empty unless asked for.
Inputs control_inputs(int64_t context_dim, bool with_y) {
    Inputs in;
    in.x = qd_test::fixture_input("input.control.x", {8, 8, 4, 2});
    in.hint = qd_test::fixture_input("input.control.hint", {64, 64, 3, 1});
    // Moves the hint from [-1, 1] to the [0, 1] range of a control image: -1 becomes 0, 0 becomes
    // 0.5 and 1 stays 1.
    for (int64_t i = 0; i < in.hint.numel(); i++) in.hint.data()[i] = (in.hint.data()[i] + 1.0f) * 0.5f;
    // One timestep for each latent of the batch; they differ, so mixing up the batch items would
    // change the result.
    in.t = sd::Tensor<float>({2}, {500.0f, 20.0f});
    // Any width other than 768 reads the context_xl fixture, so a new case with a third width
    // needs its own branch here.
    in.context = qd_test::fixture_input(context_dim == 768 ? "input.control.context" : "input.control.context_xl",
                                        {context_dim, 77, 1});
    if (with_y) in.y = qd_test::fixture_input("input.control.y", {2816, 1});
    return in;
}

struct ReferenceCase {
    // Also becomes the test name suffix, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char* tag;
    SDVersion version;
    bool diffusers_layout;
    const char* dtype;
    // Of the largest magnitude of each control. Convolutions run with F16
    // kernels on F16 im2col columns whatever the file stores, which bounds
    // the agreement with F32 weights at about 2e-3.
    double tolerance;
    int64_t context_dim;
    bool with_y;
    const char* prefix;  // of the reference files
};

class ControlNetReference : public ::testing::TestWithParam<ReferenceCase> {};

// The F16 and F32 cases of one prefix share the same reference files, so half-precision storage is
// measured against the same expected values, under a looser bound.
TEST_P(ControlNetReference, ControlsMatchDiffusers) {
    const ReferenceCase& c = GetParam();
    ggml_backend_t backend = ggml_backend_cpu_init();
    const std::string p = c.prefix;
    std::string path = c.diffusers_layout
                           ? write_renamed_model(fixture(p + "_tensors.txt"), c.tag, c.dtype)
                           : qd_test::write_fixture_model(fixture(p + "_tensors.txt"), c.tag, c.dtype);
    {
        // This scope ends before ggml_backend_free below, so the runner and the weight buffers are
        // released while the backend still exists.
        Loaded l = load_control(backend, path, c.version);
        std::vector<std::vector<int64_t>> shapes;
        auto want = expected_controls(p + "_controls.bin", p + "_shapes.txt", &shapes);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(want.size(), l.control->control_net->config.control_layout().size());
        Inputs in = control_inputs(c.context_dim, c.with_y);
        auto got = l.control->compute(4, in.x, in.hint, in.t, in.context, in.y);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            const auto& s = shapes[i];  // N, C, H, W
            // ggml lists dimensions innermost first, so PyTorch's {2, 32, 8, 8} must appear as {8,
            // 8, 32, 2}. The memory order is the same, which lets the values be compared flat,
            // without a transpose.
            ASSERT_EQ((*got)[i].shape(), (std::vector<int64_t>{s[3], s[2], s[1], s[0]})) << "control " << i;
            double diff = qd_test::max_abs_diff((*got)[i], want[i]);
            // The bound scales with each control: if its largest magnitude is 0.5, a tolerance of
            // 3e-3 allows a difference of 1.5e-3.
            EXPECT_LE(diff, c.tolerance * max_abs(want[i])) << "control " << i;
        }
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// The SD 1.x cases store the listed names directly, while the SDXL cases use the diffusers names
// and so depend on the name conversion in load_control as well.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ControlNetReference,
    ::testing::Values(ReferenceCase{"sd1_f32", VERSION_SD1, false, "F32", 3e-3, 768, false, "sd1"},
                      ReferenceCase{"sd1_f16", VERSION_SD1, false, "F16", 1e-2, 768, false, "sd1"},
                      ReferenceCase{"sdxl_f32", VERSION_SDXL, true, "F32", 3e-3, 2048, true, "sdxl"},
                      ReferenceCase{"sdxl_f16", VERSION_SDXL, true, "F16", 1e-2, 2048, true, "sdxl"}),
    [](const ::testing::TestParamInfo<ReferenceCase>& i) { return std::string(i.param.tag); });

// The encoded control image is computed once per run: later calls of the
// run reuse it whatever hint they pass, and a cleared state or a cache that
// went away encodes the hint afresh.
TEST(ControlNetRunner, HintIsEncodedOncePerRun) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::string path = qd_test::write_fixture_model(fixture("sd1_tensors.txt"), "cache");
    {
        Loaded l = load_control(backend, path, VERSION_SD1);
        Inputs in = control_inputs(768, false);
        sd::Tensor<float> other = in.hint;
        // Inverts the image, 0.25 becoming 0.75, so the second hint keeps the size and value range
        // of the first but has different content.
        for (int64_t i = 0; i < other.numel(); i++) other.data()[i] = 1.0f - other.data()[i];

        auto first = l.control->compute(2, in.x, in.hint, in.t, in.context, in.y);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(l.control->guided_hint_cached);
        // Passes the other hint on purpose: only a reused encoding can reproduce the first result
        // exactly.
        auto reused = l.control->compute(2, in.x, other, in.t, in.context, in.y);
        ASSERT_TRUE(reused.has_value());
        for (size_t i = 0; i < first->size(); i++) {
            EXPECT_EQ(max_diff((*first)[i], (*reused)[i]), 0.0) << "control " << i;
        }

        l.control->clear_control_state();
        EXPECT_FALSE(l.control->guided_hint_cached);
        EXPECT_TRUE(l.control->control_hosts.empty());
        // The same call as the one that reused the encoding; only the cleared state differs, so a
        // changed result comes from encoding the other hint.
        auto fresh = l.control->compute(2, in.x, other, in.t, in.context, in.y);
        ASSERT_TRUE(fresh.has_value());
        double changed = 0;
        for (size_t i = 0; i < first->size(); i++) changed = std::max(changed, max_diff((*first)[i], (*fresh)[i]));
        // A reused encoding gives the first result exactly (checked above);
        // the other hint moves this fixture's controls by about 6e-4 with
        // F32 convolution activations (half-precision patches added their
        // rounding on top, about 1.7e-3).
        EXPECT_GT(changed, 1e-4);

        // The cache freed behind the flag's back: the next call notices and
        // encodes the hint it is given.
        ggml_backend_buffer_free(l.control->cache_buffer);
        sd_ggml_context_free(l.control->cache_ctx);
        // Nulling both pointers lets the runner see that the cache is gone and keeps it from using
        // or freeing the released memory again.
        l.control->cache_buffer = nullptr;
        l.control->cache_ctx = nullptr;
        EXPECT_TRUE(l.control->guided_hint_cached);
        // The lost cache held the encoding of the other hint, so an exact match with the first
        // result shows that this hint was encoded anew.
        auto again = l.control->compute(2, in.x, in.hint, in.t, in.context, in.y);
        ASSERT_TRUE(again.has_value());
        for (size_t i = 0; i < first->size(); i++) {
            EXPECT_EQ(max_diff((*first)[i], (*again)[i]), 0.0) << "control " << i;
        }
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// A control image whose size does not match the latent is refused, not
// left to abort in the graph.
TEST(ControlNetRunner, MismatchedHintFailsTheCall) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::string path = qd_test::write_fixture_model(fixture("sd1_tensors.txt"), "mismatch");
    {
        Loaded l = load_control(backend, path, VERSION_SD1);
        Inputs in = control_inputs(768, false);
        // The 8x8 latent goes with a 64x64 hint of 3 channels. Each entry breaks one of these: the
        // width, the channel count, then the height.
        const std::vector<std::vector<int64_t>> bad = {{32, 64, 3, 1}, {64, 64, 1, 1}, {64, 40, 3, 1}};
        for (const auto& shape : bad) {
            sd::Tensor<float> hint = qd_test::fixture_input("input.control.hint", shape);
            EXPECT_FALSE(l.control->compute(2, in.x, hint, in.t, in.context, in.y).has_value());
            // A refused hint must not set the flag, or a later call would take an encoding that
            // was never made.
            EXPECT_FALSE(l.control->guided_hint_cached);
        }
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// The UNet adds the controls, scaled by the strength, where the reference
// UNet adds its down-block and middle-block residuals.
TEST(ControlNetRunner, UNetWithControlsMatchesDiffusers) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::string cpath = qd_test::write_fixture_model(fixture("sd1_tensors.txt"), "with_unet");
    std::string upath = qd_test::write_fixture_model(std::string(QD_FIXTURES) + "/unet/tensors.txt", "unet_ctrl");
    const std::vector<float> want = qd_test::read_f32_file(fixture("sd1_unet_eps.bin"));
    ASSERT_FALSE(want.empty());
    {
        Loaded l = load_control(backend, cpath, VERSION_SD1);
        Inputs in = control_inputs(768, false);
        auto controls = l.control->compute(4, in.x, in.hint, in.t, in.context, in.y);
        ASSERT_TRUE(controls.has_value());

        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(upath, ""));
        // The prefix given here must be the one passed to get_param_tensors below, as the
        // registered names have to match those in the file.
        UNetModelRunner unet(backend, mm->loader.tensor_storage_map, "model.diffusion_model", VERSION_SD1, mm);
        std::string why;
        EXPECT_TRUE(control_layout_fits_unet(l.control->control_net->config, unet.unet_config, &why)) << why;
        std::map<std::string, ggml_tensor*> params;
        unet.get_param_tensors(params, "model.diffusion_model");
        ASSERT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident, backend, backend));
        // The parameters hold addresses, not copies, so the inputs and the controls must stay
        // alive until compute returns.
        DiffusionParams p;
        p.x = &in.x;
        p.timesteps = &in.t;
        p.context = &in.context;
        UNetDiffusionExtra extra;
        extra.controls = &*controls;
        extra.control_strength = 0.7f;
        p.extra = extra;
        sd::Tensor<float> eps = unet.compute(4, p);
        EXPECT_LE(qd_test::max_abs_diff(eps, want), 3e-3 * max_abs(want));
        // The runner is finished before the test gives up its reference to the manager. The reset
        // comes while unet still exists, the same order as in Loaded.
        unet.runner_done();
        mm.reset();
    }
    std::remove(cpath.c_str());
    std::remove(upath.c_str());
    ggml_backend_free(backend);
}

// With an empty tensor map there are no weights to detect anything from, so the layout follows
// from the version alone and the width is set by hand afterwards.
UNetConfig unet_config_for(SDVersion version, int model_channels) {
    OrderedMap<std::string, TensorStorage> none;
    UNetConfig c = UNetConfig::detect_from_weights(none, "model.diffusion_model", version);
    c.model_channels = model_channels;
    return c;
}

TEST(ControlNetLayout, ControlsMustFitTheUNet) {
    struct Case {
        SDVersion control;
        int control_channels;
        SDVersion unet;
        int unet_channels;
        bool fits;
        const char* reason;
    };
    // Both the count and the widths must agree. SD 1.x gives 13 controls where SDXL takes 10; in
    // the last row the counts match, but 32 channels meet 320. Sharing a version is not enough
    // either: the two small UNets take 7 controls, while the ControlNet configuration for their
    // version still gives 13.
    const Case cases[] = {
        {VERSION_SD1, 320, VERSION_SD1, 320, true, ""},
        {VERSION_SD2, 320, VERSION_SD2, 320, true, ""},
        {VERSION_SDXL, 320, VERSION_SDXL, 320, true, ""},
        {VERSION_SD1_TINY_UNET, 320, VERSION_SD1_TINY_UNET, 320, false, "gives 13 controls, the UNet takes 7"},
        {VERSION_SDXS_512_DS, 320, VERSION_SDXS_512_DS, 320, false, "gives 13 controls, the UNet takes 7"},
        {VERSION_SD1, 320, VERSION_SDXL, 320, false, "gives 13 controls, the UNet takes 10"},
        {VERSION_SD1, 32, VERSION_SD1, 320, false, "control 0 has 32 channels"},
    };
    for (const Case& c : cases) {
        ControlNetConfig cn = ControlNetConfig::for_version(c.control);
        cn.model_channels = c.control_channels;
        std::string why;
        EXPECT_EQ(control_layout_fits_unet(cn, unet_config_for(c.unet, c.unet_channels), &why), c.fits)
            << model_version_to_str[c.control];
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(ControlNetLayout, ParameterNamesFollowTheVersion) {
    struct Case {
        SDVersion version;
        size_t controls;
        const char* present;
        const char* absent;
    };
    // Each row pairs a block name that the version must create with one that it must not, so a
    // layout built for the wrong version is noticed even where the control counts agree.
    const Case cases[] = {
        {VERSION_SD1, 13, "input_blocks.8.1", "label_emb.0.0"},
        {VERSION_SD2, 13, "zero_convs.11.0", "input_blocks.12.0"},
        {VERSION_SDXL, 10, "label_emb.0.0", "input_blocks.1.1"},
        {VERSION_SD1_TINY_UNET, 13, "input_blocks.11.0", "label_emb.0.2"},
    };
    for (const Case& c : cases) {
        ControlNetConfig cfg = ControlNetConfig::for_version(c.version);
        cfg.model_channels = 32;
        cfg.time_embed_dim = 128;
        // The head width is reduced along with the model width, so 32 channels still divide into
        // two heads of 16. The value -1 is not a width and is kept.
        if (cfg.num_head_channels != -1) cfg.num_head_channels = 16;
        ControlNetBlock b(cfg);
        EXPECT_EQ(cfg.control_layout().size(), c.controls) << model_version_to_str[c.version];
        EXPECT_EQ(b.blocks.count(c.present), 1u) << c.present;
        EXPECT_EQ(b.blocks.count(c.absent), 0u) << c.absent;
        size_t zero_convs = 0;
        // rfind with position 0 matches only at the start of the name, which makes it a prefix
        // test.
        for (const auto& kv : b.blocks) zero_convs += kv.first.rfind("zero_convs.", 0) == 0 ? 1 : 0;
        // The extra one is the middle block's control, whose output convolution is not named under
        // zero_convs: 13 controls mean 12 such blocks, numbered 0 to 11.
        EXPECT_EQ(zero_convs + 1, c.controls);
    }
}

}  // namespace
