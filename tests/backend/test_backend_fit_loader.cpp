/*
 * Checks the path from a model loader to backend strings, using a loader whose tensor map is
 * filled by hand. The same records are first measured as components and then placed on one fake
 * GPU, so no model file is needed.
 */
#include <gtest/gtest.h>

#include "loading/backend_fit_loader.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

constexpr int64_t GiB = 1ll << 30;

// Sets n_dims along with the first extent, so the tensor is a plain vector of n values.
TensorStorage record(const std::string& name, ggml_type type, int64_t n) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = type;
    ts.ne[0]  = n;
    ts.n_dims = 1;
    return ts;
}

TEST(AutoFitLoader, RecordsInLoaderOrder) {
    ModelLoader loader;
    loader.tensor_storage_map["model.diffusion_model.a.weight"] = record("model.diffusion_model.a.weight", GGML_TYPE_F32, 256);
    TensorStorage req = record("vae.b", GGML_TYPE_F32, 64);
    req.requested_type = GGML_TYPE_F16;
    loader.tensor_storage_map["vae.b"] = req;
    auto records = sd::backend_fit::records_of(loader, GGML_TYPE_COUNT);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "model.diffusion_model.a.weight");
    EXPECT_EQ(records[0].ne[0], 256);
    EXPECT_EQ(records[1].requested_type, GGML_TYPE_F16);
    EXPECT_FALSE(records[0].convert);
    // The DiT record is 256 * 4 + 64 = 1088 bytes. The VAE record counts as the requested F16, so
    // 64 * 2 + 64 = 192.
    auto comps = sd::backend_fit::measure_components(records, GGML_TYPE_COUNT);
    EXPECT_EQ(comps[0].param_bytes, 256 * 4 + 64);
    EXPECT_EQ(comps[1].param_bytes, 64 * 2 + 64);

    fake::RegistrySpec s;
    s.name    = "FakeGPU";
    s.devices = {fake::dev("FakeGPU0", 8 * GiB)};
    fake::Registry reg(s);
    sd::ggml_graph_cut::MaxVramAssignment mv;
    mv.reset(0.0f);
    std::string rt, pr;
    ASSERT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, mv, rt, pr));
    EXPECT_EQ(rt, "diffusion=FakeGPU0,vae=FakeGPU0");
    // Both components fit on the 8 GiB device together, so nothing is loaded per phase and the
    // params string stays empty.
    EXPECT_EQ(pr, "");
}

}  // namespace
