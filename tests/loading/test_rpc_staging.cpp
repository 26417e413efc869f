// Residency and staging with a real remote device: one loopback RPC server of
// our own serves this machine's CPU through ggml's RPC backend. Weights are
// kept on the CPU and staged to the remote device, or loaded straight into
// remote memory, and read back from there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/rpc_server_fixture.h"
#include "common/st_writer.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_manager.h"

namespace {

// Runs ModelManager against a real remote ggml device. A global test environment starts one
// loopback RPC server before the tests and keeps its device, or the reason there is none, in a
// shared state. Each test then opens its own backend on that device and a CPU backend, writes a
// small weights file, and has the manager load it into tensors the fixture owns. Every value read
// back is compared with the formula the file was written from, so the writer and the expected
// values must change together.
struct RpcEnv {
    RpcServers servers;
    ggml_backend_dev_t device = nullptr;
    std::string error;
};

RpcEnv& env() {
    static RpcEnv e;
    return e;
}

class RpcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        RpcEnv& e = env();
        // A failure here is only recorded. The device stays null, and each test's SetUp then fails
        // with this text.
        if (!e.servers.start(1, &e.error)) {
            return;
        }
        if (!add_rpc_devices(e.servers.endpoints()[0])) {
            e.error = "add_rpc_devices failed";
            return;
        }
        const std::vector<ggml_backend_dev_t> devices = e.servers.devices();
        if (!devices.empty()) {
            e.device = devices.back();
        }
        if (e.device == nullptr) {
            e.error = "no device for the server";
        }
    }
    void TearDown() override { env().servers.stop(); }
};

// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new RpcEnvironment);

constexpr int kRows = 5, kCols = 16;

// F32 weights w0..w{n-1} of [kRows, kCols] holding k * 0.5 + 1000 * index;
// w{n} is stored as F16 and converted on load.
std::string write_weights(int n) {
    // The process id keeps test processes running in parallel from overwriting or removing each
    // other's file.
    std::string path = testing::TempDir() + "qd_rpc_weights_" + std::to_string(getpid()) + ".safetensors";
    std::vector<qd_test::StTensor> tensors;
    // The bound is inclusive, so n + 1 tensors are written: n = 4 gives w0 to w3 as F32 and w4 as
    // F16.
    for (int i = 0; i <= n; i++) {
        std::vector<float> f32;
        std::vector<ggml_fp16_t> f16;
        for (int k = 0; k < kRows * kCols; k++) {
            if (i < n) {
                f32.push_back(static_cast<float>(k) * 0.5f + 1000.0f * static_cast<float>(i));
            } else {
                // The largest value, 79 * 0.5 = 39.5, is exact in half precision, so the
                // conversion loses nothing and the tests can compare with equality.
                f16.push_back(ggml_fp32_to_fp16(static_cast<float>(k) * 0.5f));
            }
        }
        tensors.push_back({"w" + std::to_string(i), i < n ? "F32" : "F16", {kRows, kCols},
                           i < n ? qd_test::as_bytes(f32) : qd_test::as_bytes(f16)});
    }
    qd_test::write_safetensors(path, tensors);
    return path;
}

class RpcStaging : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // each handle for null.
        ASSERT_NE(env().device, nullptr) << env().error;
        rpc = ggml_backend_dev_init(env().device, nullptr);
        ASSERT_NE(rpc, nullptr);
        cpu = ggml_backend_cpu_init();
        // The last field is no_alloc: the context holds only tensor metadata, and data stays null
        // until the manager gives a tensor storage.
        ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        path = write_weights(4);
        // ggml puts the fastest-varying dimension first, so the file's [5, 16] becomes 16 by 5
        // here.
        for (int i = 0; i < 5; i++) w.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCols, kRows));
    }
    void TearDown() override {
        // The manager goes first because destroying it clears the data pointers of tensors that
        // live in ctx.
        mm.reset();
        if (ctx) ggml_free(ctx);
        if (cpu) ggml_backend_free(cpu);
        if (rpc) ggml_backend_free(rpc);
        std::remove(path.c_str());
    }
    static float expected(int index, int k) {
        // The 4 must match the argument of write_weights in SetUp. For k = 79, w3 gives 39.5 +
        // 3000 = 3039.5 and w4 gives 39.5.
        return static_cast<float>(k) * 0.5f + (index < 4 ? 1000.0f * static_cast<float>(index) : 0.0f);
    }
    void expect_values(int index) {
        std::vector<float> v(kRows * kCols);
        // Reading through the backend works wherever the tensor currently lives, so the same check
        // serves remote and CPU copies.
        ggml_backend_tensor_get(w[index], v.data(), 0, v.size() * sizeof(float));
        for (int k = 0; k < kRows * kCols; k++) ASSERT_EQ(v[k], expected(index, k)) << "w" << index << "[" << k << "]";
    }
    bool on_remote(int index) const {
        return w[index]->buffer != nullptr &&
               ggml_backend_buffer_get_type(w[index]->buffer) == ggml_backend_dev_buffer_type(env().device);
    }

    ggml_backend_t rpc = nullptr, cpu = nullptr;
    ggml_context* ctx = nullptr;
    std::string path;
    std::vector<ggml_tensor*> w;
    std::unique_ptr<ModelManager> mm;
};

TEST_F(RpcStaging, ParamsOnCpuStagedToTheRemoteDevice) {
    for (bool use_mmap : {false, true}) {
        SCOPED_TRACE(use_mmap ? "mmap" : "read");
        mm = std::make_unique<ModelManager>();
        mm->enable_mmap = use_mmap;
        mm->loader.set_n_threads(2);
        ASSERT_TRUE(mm->loader.init_from_file(path, ""));
        ASSERT_TRUE(mm->register_param_tensors("Diffusion model", {{"w0", w[0]}, {"w1", w[1]}, {"w4", w[4]}},
                                               ModelManager::Resident, rpc, cpu));
        ASSERT_TRUE(mm->register_param_tensors("VAE", {{"w2", w[2]}, {"w3", w[3]}}, ModelManager::Disk, rpc, cpu));
        ASSERT_TRUE(mm->validate_registered_tensors());

        ASSERT_TRUE(mm->prepare_params(w));
        // Both registered groups are staged by the one call and share a single block.
        ASSERT_EQ(mm->staging_blocks.size(), 1u);
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(mm->states_by_name["w" + std::to_string(i)]->staged);
            EXPECT_TRUE(on_remote(i));
            expect_values(i);
        }
        // The params copies stay on the CPU.
        for (const auto& e : mm->staging_blocks.front()->entries) {
            ASSERT_NE(e.second->buffer, nullptr);
            EXPECT_TRUE(ggml_backend_buffer_is_host(e.second->buffer));
        }

        // The first release ends the staging and the second drops the CPU storage of the Disk
        // group, while the Resident group keeps its own.
        mm->release_compute_backend_params(w);
        mm->release_params_backend_params(w);
        EXPECT_TRUE(mm->staging_blocks.empty());
        for (int i : {0, 1, 4}) {
            EXPECT_FALSE(on_remote(i));
            EXPECT_TRUE(mm->states_by_name["w" + std::to_string(i)]->loaded);
            expect_values(i);  // back on the CPU copy
        }
        // "disk" weights gave up their storage and come back on next use.
        EXPECT_FALSE(mm->states_by_name["w2"]->loaded);
        EXPECT_EQ(w[2]->data, nullptr);
        ASSERT_TRUE(mm->prepare_params({w[2]}));
        EXPECT_TRUE(on_remote(2));
        expect_values(2);
        mm->release_compute_backend_params({w[2]});
        // Destroying the manager must leave the tensors without data, since the next pass
        // registers the same ones with a new manager.
        mm.reset();
        for (ggml_tensor* t : w) EXPECT_EQ(t->data, nullptr);
    }
}

TEST_F(RpcStaging, WeightsLoadedStraightIntoRemoteMemory) {
    mm = std::make_unique<ModelManager>();
    mm->enable_mmap = true;  // a remote device cannot map the file: buffers instead
    mm->loader.set_n_threads(3);
    ASSERT_TRUE(mm->loader.init_from_file(path, ""));
    std::map<std::string, ggml_tensor*> all;
    for (int i = 0; i < 5; i++) all["w" + std::to_string(i)] = w[i];
    // Compute and params backend are the same here, so prepare_params has nothing to stage and no
    // block appears.
    ASSERT_TRUE(mm->register_param_tensors("Diffusion model", all, ModelManager::Resident, rpc, rpc));
    ASSERT_TRUE(mm->load_all_params_eagerly());
    ASSERT_TRUE(mm->prepare_params(w));
    EXPECT_TRUE(mm->staging_blocks.empty());
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(on_remote(i));
        expect_values(i);
    }
    // A graph on the remote device reads them: w0 + w4.
    ggml_init_params p = {8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* gctx = ggml_init(p);
    ggml_tensor* sum = ggml_add(gctx, w[0], w[4]);
    ggml_cgraph* g = ggml_new_graph(gctx);
    ggml_build_forward_expand(g, sum);
    // Only sum needs memory: w0 and w4 belong to the fixture's context and already have remote
    // buffers.
    ggml_backend_buffer_t out = ggml_backend_alloc_ctx_tensors(gctx, rpc);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(rpc, g), GGML_STATUS_SUCCESS);
    std::vector<float> v(kRows * kCols);
    ggml_backend_tensor_get(sum, v.data(), 0, v.size() * sizeof(float));
    // Both inputs hold k * 0.5, so element k of the sum is exactly k, for example 39.5 + 39.5 =
    // 79.
    for (int k = 0; k < kRows * kCols; k++) EXPECT_EQ(v[k], expected(0, k) + expected(4, k));
    ggml_backend_buffer_free(out);
    ggml_free(gctx);
    mm->release_compute_backend_params(w);
}

}  // namespace
