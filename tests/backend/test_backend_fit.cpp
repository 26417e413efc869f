/*
 * Checks how model components are spread over devices by memory budget and how the result is
 * written as backend strings. The first tests feed budgets, plans and tensor sizes to the planner
 * directly, without any registry. The fixture tests run the whole derivation over two fake GPUs,
 * from tensor records through budgets and plan to the strings and log lines. The last test covers
 * the tiling settings used when a VAE decode is retried.
 */
#include <gtest/gtest.h>

#include "core/graph/backend_fit.h"
#include "core/graph/ggml_extend_backend.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

namespace fit = sd::backend_fit;
constexpr int64_t GiB = 1ll << 30;
constexpr int64_t MiB = 1ll << 20;

// Builds the component list from sizes in GiB; the tests use 0 for a component that is absent. The
// fourth value is the compute reserve, 2 GiB for DiT and Conditioner and 1 GiB for the VAE. The
// last flag is false only for the VAE, which the plans below never split.
std::vector<fit::Component> components(double dit_gib, double vae_gib, double cond_gib) {
    return {
        {fit::COMPONENT_DIT, "DiT", static_cast<int64_t>(dit_gib * GiB), 2 * GiB, true},
        {fit::COMPONENT_VAE, "VAE", static_cast<int64_t>(vae_gib * GiB), GiB, false},
        {fit::COMPONENT_CONDITIONER, "Conditioner", static_cast<int64_t>(cond_gib * GiB), 2 * GiB, true},
    };
}

// Names the devices A, B, C and so on by position, so the expected strings show which budget was
// chosen. Free memory equals the budget because these plans start from budgets already computed.
std::vector<fit::Device> devices(const std::vector<double>& budgets_gib) {
    std::vector<fit::Device> out;
    for (size_t i = 0; i < budgets_gib.size(); ++i) {
        fit::Device d;
        d.name   = std::string(1, static_cast<char>('A' + i));
        d.budget = static_cast<int64_t>(budgets_gib[i] * GiB);
        d.free   = d.budget;
        out.push_back(d);
    }
    return out;
}

// Both strings grow across the three calls, so the call order fixes the text: diffusion, te, vae.
// That differs from the component order DiT, VAE, Conditioner. A component of size 0 is expected
// to add nothing to either string.
std::pair<std::string, std::string> strings_of(const std::vector<fit::Component>& c,
                                               const std::vector<fit::Device>& d, const fit::Plan& p) {
    std::string rt, pr;
    fit::append_component_decision(c, d, p, fit::COMPONENT_DIT, "diffusion", rt, pr);
    fit::append_component_decision(c, d, p, fit::COMPONENT_CONDITIONER, "te", rt, pr);
    fit::append_component_decision(c, d, p, fit::COMPONENT_VAE, "vae", rt, pr);
    return {rt, pr};
}

// A setting of 0 keeps 512 MiB back from free memory, a positive one is a cap, and a negative one
// is an amount to leave free. So 10 GiB with -2 gives 8 GiB, and 6 GiB with a cap of 8 stays at 6.
// Results below zero become 0, as for 1 GiB with -2 or 100 MiB with 0.
TEST(AutoFit, DeviceBudgets) {
    struct Case {
        int64_t free_bytes;
        float gib;
        int64_t budget;
    } cases[] = {
        {24 * GiB, 0.0f, 24 * GiB - 512 * MiB},
        {6 * GiB, 8.0f, 6 * GiB},
        {10 * GiB, 4.0f, 4 * GiB},
        {10 * GiB, -2.0f, 8 * GiB},
        {GiB, -2.0f, 0},
        {100 * MiB, 0.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit::device_budget(c.free_bytes, c.gib), c.budget) << c.free_bytes << " " << c.gib;
    }
}

// The sizes sit close to the limits. On 23.5 GiB, 12 + 0.8 + 9 plus one shared 2 GiB reserve is
// 23.8, so the components must take turns; with a 0.2 GiB VAE the sum is 23.2 and all stay
// resident. A split pays the reserve on each device: budgets 10 and 14 leave 8 + 12 = 20, just
// enough for a 20 GiB DiT but not for 40. A 13.5 GiB VAE needs 14.5 with its reserve, more than
// either device has.
TEST(AutoFit, Plans) {
    struct Case {
        const char* what;
        std::vector<fit::Component> comps;
        std::vector<double> budgets;
        bool time_share;
        const char* runtime;
        const char* params;
    } cases[] = {
        {"24 GiB, VAE does not fit beside the others", components(12, 0.8, 9), {23.5}, true,
         "diffusion=A,te=A,vae=A", "diffusion=disk,te=disk,vae=disk"},
        {"24 GiB, small VAE stays resident", components(12, 0.2, 9), {23.5}, false, "diffusion=A,te=A,vae=A", ""},
        {"split over two devices, largest budget first", components(20, 0, 0), {10, 14}, true, "diffusion=B&A",
         "diffusion=disk"},
        {"unsplittable VAE goes to the CPU", components(20, 13.5, 0), {10, 14}, true, "diffusion=B&A,vae=cpu",
         "diffusion=disk"},
        {"equal sizes keep DiT, VAE, Conditioner order", components(1, 1, 1), {10, 10}, false,
         "diffusion=A,te=A,vae=B", ""},
        {"only a diffusion model", components(3, 0, 0), {10}, false, "diffusion=A", ""},
        {"nothing to place", components(0, 0, 0), {10}, false, "", ""},
        {"resident picks the device with most room", components(4, 1, 3), {8, 6}, false,
         "diffusion=A,te=B,vae=A", ""},
        {"too large even for a split", components(40, 0, 0), {10, 14}, true, "diffusion=cpu", ""},
    };
    for (const auto& c : cases) {
        auto d        = devices(c.budgets);
        fit::Plan p   = fit::compute_plan(c.comps, d);
        auto strings  = strings_of(c.comps, d, p);
        EXPECT_EQ(p.time_share, c.time_share) << c.what;
        EXPECT_EQ(strings.first, c.runtime) << c.what;
        EXPECT_EQ(strings.second, c.params) << c.what;
    }
}

// Each record counts its data bytes plus 64. A requested type replaces the stored one, so 1024 F32
// values asked for as F16 count 2048 bytes, not 4096. Q8_0 packs 32 values into 34 bytes, which
// makes 68 for 64 values. The record named something.else matches no component and must not show
// up in any sum.
TEST(AutoFit, ComponentSizesFromRecords) {
    auto rec = [](const char* name, ggml_type t, int64_t n, ggml_type req = GGML_TYPE_COUNT, bool convert = false) {
        fit::TensorRecord r;
        r.name           = name;
        r.type           = t;
        r.requested_type = req;
        r.ne[0]          = n;
        r.convert        = convert;
        return r;
    };
    std::vector<fit::TensorRecord> records = {
        rec("model.diffusion_model.a.weight", GGML_TYPE_F32, 1024),
        rec("unet.b.weight", GGML_TYPE_F32, 1024, GGML_TYPE_F16),
        rec("model.diffusion_model.c.weight", GGML_TYPE_F32, 1024, GGML_TYPE_COUNT, true),
        rec("first_stage_model.d.weight", GGML_TYPE_F16, 64),
        rec("vae.e", GGML_TYPE_F32, 64),
        rec("tae.f", GGML_TYPE_F32, 64),
        rec("text_encoders.clip_l.g", GGML_TYPE_F32, 32),
        rec("cond_stage_model.h", GGML_TYPE_Q8_0, 64),
        rec("x.aggregate_embed.i", GGML_TYPE_F32, 32),
        rec("something.else", GGML_TYPE_F32, 1 << 20),
    };
    auto c = fit::measure_components(records, GGML_TYPE_COUNT);
    EXPECT_EQ(c[0].param_bytes, (4096 + 64) + (2048 + 64) + (4096 + 64));
    EXPECT_EQ(c[1].param_bytes, (128 + 64) + (256 + 64) + (256 + 64));
    EXPECT_EQ(c[2].param_bytes, (128 + 64) + (68 + 64) + (128 + 64));
    // A global F16 override halves only the record with the convert flag, from 4096 to 2048 bytes;
    // the first record keeps F32 although it belongs to the same component.
    auto w = fit::measure_components(records, GGML_TYPE_F16);
    EXPECT_EQ(w[0].param_bytes, (4096 + 64) + (2048 + 64) + (2048 + 64)) << "only convertible records change";
}

class AutoFitDevices : public ::testing::Test {
protected:
    void SetUp() override {
        fake::RegistrySpec s;
        s.name    = "FakeGPU";
        s.devices = {fake::dev("FakeGPU0", 12 * GiB), fake::dev("FakeGPU1", 16 * GiB)};
        s.devices[0].description = "first card";
        reg = std::make_unique<fake::Registry>(s);
    }
    std::unique_ptr<fake::Registry> reg;
};

// Dividing by 4 turns bytes into a count of four-byte values. The type is left at the record's
// default, and the 20480 MiB expected for 20 GiB below relies on that default taking four bytes. A
// size of 0 adds no record.
std::vector<fit::TensorRecord> model_of(double dit_gib, double vae_gib) {
    std::vector<fit::TensorRecord> r;
    if (dit_gib > 0) {
        r.emplace_back();
        r.back().name  = "model.diffusion_model.w";
        r.back().ne[0] = static_cast<int64_t>(dit_gib * GiB / 4);
    }
    if (vae_gib > 0) {
        r.emplace_back();
        r.back().name  = "first_stage_model.w";
        r.back().ne[0] = static_cast<int64_t>(vae_gib * GiB / 4);
    }
    return r;
}

// The strings passed in are replaced, and the warning says so. Neither device can hold 20 GiB, but
// with 2 GiB reserved on each, 9.5 + 13.5 = 23 GiB is enough for a split. In the log, 12288 MiB
// free less 512 gives the 11776 MiB budget.
TEST_F(AutoFitDevices, DeriveStringsFromFreeMemory) {
    sd::ggml_graph_cut::MaxVramAssignment mv;
    mv.reset(0.0f);
    std::string rt = "cuda0", pr = "disk";
    LogCapture log;
    ASSERT_TRUE(fit::derive_backend_specs(model_of(20, 0.5), GGML_TYPE_COUNT, mv, rt, pr));
    // budgets 11.5 and 15.5 GiB: the DiT is split, largest budget first
    EXPECT_EQ(rt, "diffusion=FakeGPU1&FakeGPU0,vae=FakeGPU1");
    EXPECT_EQ(pr, "diffusion=disk,vae=disk");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "--auto-fit is enabled; ignoring --backend / --params-backend"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "auto-fit plan (time-share: params load per phase and free after):"));
    EXPECT_TRUE(log.has_any("    FakeGPU0     first card                       free  12288 MiB, budget  11776 MiB"));
    EXPECT_TRUE(log.has_any("    DiT          params  20480 MiB, compute reserve  2048 MiB -> FakeGPU1 & FakeGPU0 (split)"));
    EXPECT_TRUE(log.has_any("    Conditioner  params      0 MiB, compute reserve  2048 MiB -> (not present)"));
    EXPECT_TRUE(log.has_any(
        "auto-fit: --backend \"diffusion=FakeGPU1&FakeGPU0,vae=FakeGPU1\" --params-backend \"diffusion=disk,vae=disk\""));
}

// The 6 GiB DiT needs 8 with its reserve, so a 4 GiB cap on FakeGPU1 pushes it to FakeGPU0 despite
// the larger card's free memory. An unknown device name passes parse and fails only in the
// derivation, which must then leave both strings as they were.
TEST_F(AutoFitDevices, MaxVramKeysAndFailures) {
    sd::ggml_graph_cut::MaxVramAssignment mv;
    mv.reset(0.0f);
    ASSERT_TRUE(mv.parse("FAKEGPU1=4", nullptr));
    std::string rt, pr;
    LogCapture log;
    ASSERT_TRUE(fit::derive_backend_specs(model_of(6, 0), GGML_TYPE_COUNT, mv, rt, pr));
    EXPECT_EQ(rt, "diffusion=FakeGPU0");  // FakeGPU1 capped at 4 GiB
    EXPECT_EQ(mv.backend_gib.count("fakegpu1"), 1u);
    EXPECT_TRUE(log.has_any("auto-fit plan:"));

    sd::ggml_graph_cut::MaxVramAssignment bad;
    bad.reset(0.0f);
    ASSERT_TRUE(bad.parse("nosuch=4", nullptr));
    rt = "keep";
    pr = "me";
    EXPECT_FALSE(fit::derive_backend_specs(model_of(6, 0), GGML_TYPE_COUNT, bad, rt, pr));
    EXPECT_EQ(rt, "keep");
    EXPECT_EQ(pr, "me");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "unknown --max-vram backend 'nosuch'"));

    // Destroying the registry removes its devices. Having no GPU is not an error: the call
    // succeeds and empties both strings, so "x" and "y" must not survive.
    reg.reset();  // no GPU left
    rt = "x";
    pr = "y";
    sd::ggml_graph_cut::MaxVramAssignment none;
    none.reset(0.0f);
    ASSERT_TRUE(fit::derive_backend_specs(model_of(6, 0), GGML_TYPE_COUNT, none, rt, pr));
    EXPECT_EQ(rt, "");
    EXPECT_EQ(pr, "");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "auto-fit: no usable GPU devices; using the default backend"));
}

// The return value says whether a retry makes sense. The first call turns tiling on and the second
// returns false because it is already on, which limits the decode to one retry. A positive tile
// size such as 128 is kept, while 0 or -1 becomes 256. With the second argument true, temporal
// tiling is used instead and enabled stays false.
TEST(AutoFit, VaeRetryTiling) {
    sd_tiling_params_t t{};
    EXPECT_TRUE(fit::prepare_vae_decode_retry_tiling(t, false));
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.tile_size_x, 256);
    EXPECT_EQ(t.tile_size_y, 256);
    EXPECT_FALSE(fit::prepare_vae_decode_retry_tiling(t, false));

    sd_tiling_params_t k{};
    k.tile_size_x = 128;
    k.tile_size_y = -1;
    EXPECT_TRUE(fit::prepare_vae_decode_retry_tiling(k, false));
    EXPECT_EQ(k.tile_size_x, 128);
    EXPECT_EQ(k.tile_size_y, 256);

    sd_tiling_params_t v{};
    LogCapture log;
    EXPECT_TRUE(fit::prepare_vae_decode_retry_tiling(v, true));
    EXPECT_TRUE(v.temporal);
    EXPECT_FALSE(v.enabled);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN,
                        "auto-fit: VAE decode failed (likely out of memory); retrying with temporal tiling"));
    EXPECT_FALSE(fit::prepare_vae_decode_retry_tiling(v, true));
}

}  // namespace
