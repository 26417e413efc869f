// Real remote devices: two loopback RPC servers of our own serve the CPU of
// this machine through ggml's RPC backend.
#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/graph_cut_runner.h"
#include "core/graph/layer_split_partition.h"
#include "log_capture.h"
#include "rpc_server_fixture.h"
#include "toy_graph.h"
#include "toy_runner.h"

namespace {

namespace gc = sd::ggml_graph_cut;

// State shared by the global environment, which fills it once, and the tests, which read it. While
// ready is false, devices may be empty or the wrong size, so nothing may index it; error then
// holds the reason that the fixture prints.
struct RpcEnv {
    RpcServers servers;
    std::vector<ggml_backend_dev_t> devices;  // in endpoint order
    std::string error;
    bool ready = false;
};

// The function-local static is built on first use, so it does not depend on the order in which
// this program's global objects are initialised.
RpcEnv& env() {
    static RpcEnv e;
    return e;
}

// Starts the servers once for the whole test program and stops them after the last test. SetUp
// does not assert: it records the reason and leaves ready false, and each Rpc test then fails in
// its own SetUp with that message.
class RpcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        RpcEnv& e = env();
        if (!e.servers.start(2, &e.error)) {
            return;
        }
        // spaces, an empty item and a repeated endpoint are all harmless
        const std::string list = " " + e.servers.endpoints()[0] + " , ," + e.servers.endpoints()[1] + "," +
                                 e.servers.endpoints()[0];
        if (!add_rpc_devices(list)) {
            e.error = "add_rpc_devices failed";
            return;
        }
        e.devices = e.servers.devices();
        e.ready = e.devices.size() == 2;
        if (!e.ready) {
            e.error = "expected one device per server";
        }
    }
    void TearDown() override { env().servers.stop(); }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant exists
// to run the registration during static initialisation, before the tests start.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new RpcEnvironment);

// Opens fresh backend handles for each test: one on the CPU and one on each remote device. Device
// registration itself is shared and outlives the handles.
class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come first, because the lines below index devices 0 and 1. A fatal failure
        // here skips the test body.
        ASSERT_TRUE(env().ready) << env().error;
        cpu  = sd_backend_cpu_init();
        rpc0 = ggml_backend_dev_init(env().devices[0], nullptr);
        rpc1 = ggml_backend_dev_init(env().devices[1], nullptr);
        ASSERT_NE(rpc0, nullptr);
        ASSERT_NE(rpc1, nullptr);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so some or all of the
        // handles can still be null here.
        for (ggml_backend_t b : {cpu, rpc0, rpc1}) {
            if (b) {
                ggml_backend_free(b);
            }
        }
    }
    // Expected strings are built from the name ggml reports, so the tests need not know how a
    // device is named.
    std::string name(size_t i) const { return ggml_backend_dev_name(env().devices[i]); }
    ggml_backend_t cpu  = nullptr;
    ggml_backend_t rpc0 = nullptr;
    ggml_backend_t rpc1 = nullptr;
};

// Follows the different spellings that lead to a remote device. A name that fits both devices,
// such as a registry name or a prefix, has to give the first one in endpoint order.
TEST_F(Rpc, DevicesResolveByRegistryDeviceNameAndPrefix) {
    EXPECT_EQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(env().devices[0])), std::string("RPC"));
    EXPECT_EQ(sd_backend_resolve_name("rpc"), name(0));  // registry name: its first device
    EXPECT_EQ(sd_backend_resolve_name(" Rpc "), name(0));
    EXPECT_EQ(sd_backend_resolve_name(name(1)), name(1));
    // The lower-cased name must give back the registered spelling, which shows that matching
    // ignores case while the result does not.
    EXPECT_EQ(sd_backend_resolve_name(lower_copy(name(1))), name(1));
    EXPECT_EQ(sd_backend_resolve_name("rp"), name(0));   // prefix
    EXPECT_EQ(sd_backend_resolve_name("gpu"), name(0));  // RPC devices count as GPUs
    EXPECT_EQ(get_default_backend_name(), name(0));
    // The servers compute on a CPU, yet the client must treat the device as non-CPU, and so
    // setting a thread count on it is refused.
    EXPECT_FALSE(sd_backend_is_cpu(rpc0));
    EXPECT_TRUE(sd_backend_is(rpc1, "rpc"));
    EXPECT_FALSE(sd_backend_cpu_set_n_threads(rpc0, 2));
    // registering the same servers again adds no device
    const size_t before = ggml_backend_dev_count();
    EXPECT_TRUE(add_rpc_devices(env().servers.list()));
    EXPECT_EQ(ggml_backend_dev_count(), before);
}

// Assumes that nothing listens on loopback port 1. The failed call must leave the registry count
// as it was and name the endpoint in an error.
TEST_F(Rpc, UnreachableServerIsNotRegistered) {
    const size_t regs = ggml_backend_reg_count();
    LogCapture log;
    EXPECT_FALSE(add_rpc_devices("127.0.0.1:1"));
    EXPECT_EQ(ggml_backend_reg_count(), regs);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "127.0.0.1:1"));
}

TEST_F(Rpc, ManagerPlacesModulesOnRemoteDevices) {
    SDBackendManager m;
    std::string error;
    // The & joins several devices for one module, and their order becomes the order of the backend
    // list. One name is lower-cased and the other exact, so both spellings are tried in a single
    // option string.
    const std::string runtime = "diffusion=" + lower_copy(name(0)) + "&" + name(1) + ",te=cpu,vae=rpc";
    ASSERT_TRUE(m.init(runtime.c_str(), "diffusion=cpu", "", &error)) << error;
    auto list = m.runtime_backends(SD_BACKEND_MODULE_DIFFUSION);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(ggml_backend_get_device(list[0]), env().devices[0]);
    EXPECT_EQ(ggml_backend_get_device(list[1]), env().devices[1]);
    // vae=rpc resolves to device 0, which diffusion uses already. Comparing handles rather than
    // names checks that the manager shares one backend between the modules.
    EXPECT_EQ(m.runtime_backend(SD_BACKEND_MODULE_VAE), list[0]);
    EXPECT_TRUE(m.params_backend_is_cpu(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_DIFFUSION));
    // an RPC device is not listed by its own registry: no split buffer type
    EXPECT_EQ(m.split_buffer_type(list[0], {1.0f, 1.0f}), nullptr);
}

// A limit of -1 asks for the free memory of the device less 1 GiB. The test reads the remote
// device's memory itself and compares the two results.
TEST_F(Rpc, NegativeMaxVramReadsTheRemoteDevice) {
    gc::MaxVramAssignment mv;
    mv.reset(0.0f);
    ASSERT_TRUE(mv.parse("-1", nullptr));
    LogCapture log;
    size_t free_bytes = 0, total = 0;
    ggml_backend_dev_memory(env().devices[0], &free_bytes, &total);
    // With less free memory the expected value below would be zero or negative, and the comparison
    // would mean nothing.
    ASSERT_GT(free_bytes, 1ull << 30) << "the test machine needs more than 1 GiB free";
    const uint64_t bytes    = mv.bytes_for_backend(rpc0);
    const int64_t expected  = static_cast<int64_t>(free_bytes) - (1ll << 30);
    // Free memory is read twice and can change in between, so a gap below 512 MiB is accepted.
    // With 10 GiB free the expected budget is 9 GiB, and anything between 8.5 and 9.5 GiB passes.
    EXPECT_LT(std::llabs(static_cast<int64_t>(bytes) - expected), 512ll << 20);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "--max-vram < 0 auto-detected"));
}

// The same three-block network runs once with its weights on the CPU and once with them on the
// remote device; the outputs may differ by 1e-5 at most.
TEST_F(Rpc, SmallModelOnRemoteDeviceEqualsCpu) {
    ToyNet on_cpu(3, cpu);
    std::vector<float> expected = on_cpu.compute_whole(cpu);
    ToyNet remote(3, rpc0);
    std::vector<float> got = remote.compute_whole(rpc0);
    ASSERT_FALSE(expected.empty());
    EXPECT_LE(max_abs_diff(expected, got), 1e-5f);
}

// The weights live in CPU memory while the graph runs remotely one segment at a time. The hooks
// lend each segment's weights to the device: before_compute copies them over and redirects the
// tensors, after_compute points them back.
TEST_F(Rpc, SegmentsOnRemoteDeviceWithWeightsStagedFromCpu) {
    ToyNet ref(4, cpu);
    std::vector<float> expected = ref.compute_whole(cpu);

    ToyNet net(4, cpu);  // weights stay in CPU memory
    ggml_cgraph* gf = net.build(rpc0);
    gc::PlanCache cache;
    gc::Plan plan = gc::resolve_plan(rpc0, gf, &cache, 1, net.params, "toy");  // 1 byte: nothing merges
    ASSERT_TRUE(gc::should_execute_segmented(rpc0, 1, 0, plan)) << "an RPC device is not a CPU backend";
    // Four blocks give six segments: the prelude, one for each block and the final part.
    ASSERT_EQ(plan.segments.size(), 6u);

    // stage each segment's weights to the remote device, release them after
    struct Staged {
        // Keeps where a tensor pointed before staging, so that after_compute can restore it
        // without copying any data back.
        ggml_tensor* t;
        ggml_backend_buffer_t host_buffer;
        void* host_data;
    };
    std::vector<Staged> staged;
    ggml_backend_buffer_t device_buffer = nullptr;
    size_t staged_segments              = 0;
    gc::SegmentHooks hooks;
    // Sizes one buffer for all weights of the segment, then moves them one by one. It returns
    // false when the buffer or a tensor cannot be allocated.
    hooks.before_compute = [&](size_t, const gc::Segment& seg, ggml_cgraph*) {
        auto params = gc::param_tensors(gf, seg);
        size_t size = 0;
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(rpc0);
        for (ggml_tensor* t : params) {
            // The allocator aligns every tensor, so each size is rounded up before summing; a
            // plain sum could be too small. With an alignment of 64, a tensor of 100 bytes takes
            // 128.
            size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), ggml_backend_buft_get_alignment(buft));
        }
        // Leaves before allocating, so device_buffer stays null and after_compute has nothing to
        // free.
        if (params.empty()) {
            return true;
        }
        device_buffer = ggml_backend_buft_alloc_buffer(buft, size);
        if (!device_buffer) {
            return false;
        }
        ggml_tallocr talloc = ggml_tallocr_new(device_buffer);
        for (ggml_tensor* t : params) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            // The bytes must be read while the tensor still points at its CPU buffer, that is
            // before the pointers are cleared below.
            ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
            staged.push_back({t, t->buffer, t->data});
            // ggml places only tensors that have no buffer and no data yet, so both pointers are
            // cleared after being saved in staged.
            t->buffer = nullptr;
            t->data   = nullptr;
            if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) {
                return false;
            }
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        ++staged_segments;
        return true;
    };
    // The pointers are restored before the device buffer is freed, so no weight is left pointing
    // into released memory. Clearing staged readies it for the next segment.
    hooks.after_compute = [&](size_t, const gc::Segment&) {
        for (auto& s : staged) {
            s.t->buffer = s.host_buffer;
            s.t->data   = s.host_data;
        }
        staged.clear();
        if (device_buffer) {
            ggml_backend_buffer_free(device_buffer);
            device_buffer = nullptr;
        }
    };
    std::vector<float> got;
    ASSERT_TRUE(gc::compute_plan_segments(rpc0, gf, plan, 1, &got, &hooks, "toy"));
    // Equal to the number of segments, so each of them carried weights and went through the hook.
    EXPECT_EQ(staged_segments, 6u);
    EXPECT_LE(max_abs_diff(expected, got), 1e-5f);
    for (ggml_tensor* t : {net.w_in, net.w_out}) {
        EXPECT_EQ(t->buffer, net.weights) << "weights are back in CPU memory";
    }
}

// Partitions the segments between the two devices under a weight limit, moves the weights
// accordingly and lets ggml's scheduler run the graph. The CPU result is the reference.
TEST_F(Rpc, LayerSplitAcrossTwoRemoteDevices) {
    ToyNet ref(4, cpu);
    std::vector<float> expected = ref.compute_whole(cpu);

    ToyNet net(4, cpu);
    ggml_cgraph* gf = net.build(cpu);
    gc::PlanCache cache;
    gc::Plan plan = gc::resolve_plan(rpc0, gf, &cache, 0, net.params, "toy");
    ASSERT_EQ(plan.segments.size(), 6u);

    // the first device may hold the weights of three segments
    uint64_t limit0 = 0;
    // Adds up the weight bytes of segments 0 to 2, so the fourth segment no longer fits on the
    // first device and the split point is known in advance.
    for (size_t s = 0; s < 3; ++s) {
        limit0 += plan.segments[s].param_bytes;
    }
    std::vector<ggml_backend_t> split = {rpc0, rpc1};
    sd::ParamBackendMap param_backends;
    sd::GraphCutLayerSplitAssignment a;
    // Maps a parameter of the network to itself and any other tensor to null.
    auto canonical = [&net](ggml_tensor* t) -> ggml_tensor* { return net.params.count(t) ? t : nullptr; };
    ASSERT_TRUE(sd::partition_graph_cut_layer_split("toy", gf, plan, split, {limit0, 0}, 0, param_backends, canonical,
                                                    &a));
    // The ranges are half-open: device 0 runs segments 0 to 2 and device 1 runs 3 to 5. The limit
    // of 0 given for the second device does not stop it from taking the rest.
    EXPECT_EQ(a.segment_begin, (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(a.segment_end, (std::vector<uint64_t>{3, 6}));

    // move each device's weights to it, then let ggml's scheduler run every
    // node on the backend of its segment
    std::vector<ggml_backend_buffer_t> buffers;
    // Uses the same sizing and copying order as the staging hook, but the old pointers are not
    // saved, because the weights stay on their devices for the rest of the test.
    for (size_t i = 0; i < split.size(); ++i) {
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(split[i]);
        size_t size                     = 0;
        for (ggml_tensor* t : a.backend_tensors[i]) {
            size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), ggml_backend_buft_get_alignment(buft));
        }
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, size);
        ASSERT_NE(buf, nullptr);
        buffers.push_back(buf);
        ggml_tallocr talloc = ggml_tallocr_new(buf);
        for (ggml_tensor* t : a.backend_tensors[i]) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
            t->buffer = nullptr;
            t->data   = nullptr;
            ASSERT_EQ(ggml_tallocr_alloc(&talloc, t), GGML_STATUS_SUCCESS);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
    // Order is priority for the scheduler, and ggml requires the last backend to be a CPU one.
    ggml_backend_t backends[3] = {rpc0, rpc1, cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 3, 2048, false, false);
    // The assignments must be made before the graph is allocated, since that step cuts it into
    // splits by backend.
    for (const auto& kv : a.node_backends) {
        ggml_backend_sched_set_tensor_backend(sched, const_cast<ggml_tensor*>(kv.first), kv.second);
    }
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    // The output and the split count are read before the scheduler is freed, because it owns the
    // compute buffers.
    std::vector<float> got(ggml_nelements(net.out));
    ggml_backend_tensor_get(net.out, got.data(), 0, ggml_nbytes(net.out));
    // Two devices in sequence need at least one split each.
    EXPECT_GE(ggml_backend_sched_get_n_splits(sched), 2);
    ggml_backend_sched_free(sched);
    for (auto b : buffers) {
        ggml_backend_buffer_free(b);
    }
    EXPECT_LE(max_abs_diff(expected, got), 1e-5f);
}

// Runs the same two remote modes through the runner class. The placement hooks are global to the
// process: they are cleared for the CPU reference, installed for the remote runs and cleared again
// at the end.
TEST_F(Rpc, RunnerComputesSegmentsAndLayerSplitOnRemoteDevices) {
    auto wm = std::make_shared<toy::RecordingManager>();
    ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks());
    std::optional<sd::Tensor<float>> expected;
    {
        toy::ToyRunner on_cpu(cpu, wm, 4);
        expected = on_cpu.run();
    }
    ASSERT_TRUE(expected.has_value());
    sd::install_graph_cut_runner_hooks();
    LogCapture log;
    {
        toy::ToyRunner remote(rpc0, wm, 4);  // weights in the remote device's memory
        // A budget of one byte keeps segments from merging, so the log must show six separate
        // executions.
        remote.set_max_graph_vram_bytes(1);
        auto r = remote.run();
        ASSERT_TRUE(r.has_value());
        EXPECT_LE(toy::max_diff(*r, *expected), 1e-5f);
        EXPECT_EQ(log.count("graph cut executing segment"), 6u);
    }
    {
        auto mover = std::make_shared<toy::MovingManager>();
        toy::ToyRunner split(rpc0, mover, 4);
        split.set_runtime_backends({rpc1});
        // The limits follow the order rpc0, rpc1. The first is 3072 bytes, and the log line
        // expected below shows the second device starting at segment 3.
        split.set_graph_cut_layer_split_backend_vram_limits({3 * 16 * 16 * 4, 0});
        split.set_graph_cut_layer_split_enabled(true);
        auto r = split.run();
        ASSERT_TRUE(r.has_value());
        EXPECT_LE(toy::max_diff(*r, *expected), 1e-5f);
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "toy graph-cut layer split: " + name(1) + " <- segments [3, 6)"));
    }
    ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks());
}

}  // namespace
