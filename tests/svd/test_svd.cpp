/*
 * Runs a video UNet on the CPU backend from weight files written for each test, and compares its
 * output with stored reference values, between two storage types of the same weights, and across
 * frame counts. Each test writes a model file from the tensor list, loads it into a runner through
 * the weight manager, feeds the fixture inputs through one compute call and checks what comes
 * back. The loaded model must be gone before the backend is freed, so it lives in an inner scope
 * of each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_manager.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/svd/" + name; }

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test has to come first: the sizes are unsigned, so for a tail longer than s the
    // subtraction would wrap and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using qd_test::max_abs;

// The weight manager is released before the runner whose tensors its
// buffers hold (members go in reverse order).
struct Loaded {
    std::unique_ptr<UNetModelRunner> unet;
    std::shared_ptr<ModelManager> mm;
    ~Loaded() {
        // The runner is null when load stopped before creating it. The destructor body runs before
        // the members are destroyed, so the manager still exists during this call.
        if (unet) unet->runner_done();
    }
};

// Returns void and fills l because the ASSERT macros return from the function they stand in, which
// must therefore have no result.
void load(Loaded& l, ggml_backend_t backend, const std::string& path) {
    l.mm = std::make_shared<ModelManager>();
    ASSERT_TRUE(l.mm->loader.init_from_file(path, ""));
    l.unet = std::make_unique<UNetModelRunner>(backend, l.mm->loader.tensor_storage_map, "model.diffusion_model",
                                               VERSION_SVD, l.mm);
    std::map<std::string, ggml_tensor*> params;
    l.unet->get_param_tensors(params, "model.diffusion_model");
    // Compares counts only: the file's list must hold as many tensors as the network declares
    // under the prefix.
    EXPECT_EQ(params.size(), l.mm->loader.tensor_storage_map.size());
    ASSERT_TRUE(l.mm->register_param_tensors("Diffusion model", params, ModelManager::Resident, backend, backend));
    ASSERT_TRUE(l.mm->validate_registered_tensors());
}

// The batch size and the declared clip length are separate arguments so that a test can make them
// disagree. An empty result from compute becomes nullopt.
std::optional<sd::Tensor<float>> run(UNetModelRunner& unet, int64_t frames, int num_video_frames) {
    // The last dimension is the batch, one 8x8 map of 8 channels per frame, while the context and
    // y have a single entry whatever the frame count.
    sd::Tensor<float> x = qd_test::fixture_input("input.svd.x", {8, 8, 8, frames});
    sd::Tensor<float> ctx = qd_test::fixture_input("input.svd.context", {1024, 7, 1});
    sd::Tensor<float> y = qd_test::fixture_input("input.svd.y", {768, 1});
    // One timestep per frame, all equal: four frames give {700, 700, 700, 700}.
    sd::Tensor<float> t({frames}, std::vector<float>(static_cast<size_t>(frames), 700.0f));
    // Through the sampling step's entry, with the record it fills.
    DiffusionParams p;
    // The record holds pointers to the local tensors, so these must outlive the compute call
    // below.
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.y = &y;
    UNetDiffusionExtra extra;
    extra.num_video_frames = num_video_frames;
    p.extra = extra;
    sd::Tensor<float> out = unet.compute(4, p);
    if (out.empty()) return std::nullopt;
    return out;
}

struct Case {
    const char* tag;
    int64_t frames;
    bool f16;
    // Of the largest magnitude. Convolutions run with F16 kernels on F16
    // columns whatever the file stores, which bounds the F32 agreement.
    double tolerance;
};

class SvdReference : public ::testing::TestWithParam<Case> {};

TEST_P(SvdReference, MatchesDiffusers) {
    const Case& c = GetParam();
    ggml_backend_t backend = ggml_backend_cpu_init();
    // Only tensors of two or more dimensions go to F16, so one-dimensional ones stay F32 even in
    // the F16 case.
    std::string path = qd_test::write_listed_model(
        fixture("tensors.txt"), std::string("svd_") + c.tag,
        [&](const std::string&, const std::vector<int64_t>& shape) { return c.f16 && shape.size() >= 2; });
    {
        Loaded l;
        load(l, backend, path);
        EXPECT_EQ(l.unet->unet_config.model_channels, 64);
        EXPECT_EQ(l.unet->unet_config.in_channels, 8);
        // Batch and clip length are equal here, so the whole batch is one clip.
        auto eps = run(*l.unet, c.frames, static_cast<int>(c.frames));
        ASSERT_TRUE(eps.has_value());
        ASSERT_EQ(eps->shape(), (std::vector<int64_t>{8, 8, 4, c.frames}));
        // The reference depends on the frame count alone: the F32 and F16 cases with four frames
        // are held to the same file.
        auto want = qd_test::read_f32_file(fixture("eps_" + std::to_string(c.frames) + "_frames.bin"));
        ASSERT_EQ(want.size(), static_cast<size_t>(eps->numel()));
        double diff = qd_test::max_abs_diff(*eps, want);
        RecordProperty("relative_diff", std::to_string(diff / max_abs(want)));
        // The bound scales with the reference: with a peak of 2.0 and a tolerance of 3e-3, a
        // difference of up to 0.006 passes.
        EXPECT_LE(diff, c.tolerance * max_abs(want));
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// The tag becomes both the test's name and part of the model's file name, so tags must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, SvdReference,
                         ::testing::Values(Case{"one_frame_f32", 1, false, 3e-3}, Case{"four_frames_f32", 4, false, 3e-3},
                                           Case{"four_frames_f16", 4, true, 1e-2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.tag); });

// The blend factor may be stored in a half type; the network reads it as
// F32 either way.
TEST(SvdUNet, HalfAndFullMixFactorsAgree) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    // Both files hold the same values; one stores the factors as F16.
    auto rounded_mix = [](const std::string& name, const std::vector<int64_t>&) {
        // The factors stay F32 here but are rounded to values F16 can hold; otherwise the two
        // files would differ by the rounding.
        return ends_with(name, "mix_factor") ? 2 : 0;
    };
    auto half_mix = [](const std::string& name, const std::vector<int64_t>&) {
        return ends_with(name, "mix_factor") ? 1 : 0;
    };
    std::string full = qd_test::write_listed_model(fixture("tensors.txt"), "svd_mix_f32", rounded_mix);
    std::string half = qd_test::write_listed_model(fixture("tensors.txt"), "svd_mix_f16", half_mix);
    {
        Loaded a, b;
        load(a, backend, full);
        load(b, backend, half);
        auto ea = run(*a.unet, 4, 4);
        auto eb = run(*b.unet, 4, 4);
        ASSERT_TRUE(ea.has_value() && eb.has_value());
        std::vector<float> va(ea->data(), ea->data() + ea->numel());
        // Widening F16 to F32 is exact, so equal stored values must give equal output and no
        // tolerance is needed.
        EXPECT_EQ(qd_test::max_abs_diff(*eb, va), 0.0);
    }
    std::remove(full.c_str());
    std::remove(half.c_str());
    ggml_backend_free(backend);
}

// A frame count that does not split the batch into one clip is refused, not
// left to stop the graph.
TEST(SvdUNet, FrameCountMustMatchTheBatch) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    auto no_half = [](const std::string&, const std::vector<int64_t>&) { return false; };
    std::string path = qd_test::write_listed_model(fixture("tensors.txt"), "svd_frames", no_half);
    {
        Loaded l;
        load(l, backend, path);
        struct FrameCase {
            int64_t batch;
            int frames;
            bool runs;
        };
        // A count of -1 is accepted for a batch of 4. Dividing evenly is not enough: 2 frames
        // would split 4 into two clips, and that is refused like 3, or like 4 frames for a batch
        // of 2.
        const FrameCase cases[] = {{4, -1, true}, {4, 4, true}, {4, 3, false}, {4, 2, false}, {2, 4, false}};
        for (const FrameCase& fc : cases) {
            EXPECT_EQ(run(*l.unet, fc.batch, fc.frames).has_value(), fc.runs)
                << "batch " << fc.batch << ", frames " << fc.frames;
        }
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

}  // namespace
