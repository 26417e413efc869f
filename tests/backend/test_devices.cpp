/*
 * Exercises device lookup, backend creation, graph evaluation with a callback, RPC server lists
 * and memory reporting. Most tests build a fake registry first, call the engine functions, and let
 * the registry's destructor take the devices away again, since ggml's device list is shared by the
 * whole process. Environment variable, log callback and memory bounds are process-wide too and are
 * held by scope objects. The evaluation tests instead run a small real graph on the CPU backend.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fake_proc_tree.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/layer_split_partition.h"
#include "core/platform/memory_limits.h"
#include "fake_registry.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "log_capture.h"

namespace {

using fake::DeviceSpec;
using fake::Registry;
using fake::RegistrySpec;

// Both devices keep the default type GPU and report 0 bytes free; the tests using them look at
// names and at whether creation succeeds. Callers change the returned spec before building a
// Registry from it.
RegistrySpec two_gpus() {
    RegistrySpec s;
    s.name    = "FakeCUDA";
    s.devices = {fake::dev("FakeCUDA0"), fake::dev("FakeCUDA1")};
    return s;
}

// Gives an empty string for a null backend or one without a device, so a comparison fails with a
// readable message instead of crashing.
std::string device_of(ggml_backend_t b) {
    return b && ggml_backend_get_device(b) ? ggml_backend_dev_name(ggml_backend_get_device(b)) : "";
}

// Holds SD_VK_DEVICE at a value, or unset for null, during one scope. The destructor removes the
// variable and does not bring back a value inherited from the shell.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value) {
            setenv("SD_VK_DEVICE", value, 1);
        } else {
            unsetenv("SD_VK_DEVICE");
        }
    }
    ~EnvGuard() { unsetenv("SD_VK_DEVICE"); }
};

// Names are matched without regard to case or surrounding blanks. A registry name gives its first
// device, a prefix such as "fakec" is enough, and "metal" finds the registry called MTL. The
// generic words give FakeCUDA0 because that registry is registered before MTL. An unknown name
// gives an empty string.
TEST(DeviceResolution, RegistryNameDeviceNamePrefixAndGpu) {
    Registry gpus(two_gpus());
    RegistrySpec mtl;
    mtl.name    = "MTL";
    mtl.devices = {fake::dev("MTL0")};
    Registry metal(mtl);

    struct Case {
        const char* spec;
        const char* name;
    } cases[] = {
        {"FakeCuda", "FakeCUDA0"}, {" FAKECUDA ", "FakeCUDA0"}, {"fakecuda1", "FakeCUDA1"},
        {"FakeCUDA0", "FakeCUDA0"}, {"fakec", "FakeCUDA0"},    {"metal", "MTL0"},
        {"mtl0", "MTL0"},           {"gpu", "FakeCUDA0"},      {"GPU", "FakeCUDA0"},
        {"auto", "FakeCUDA0"},      {"", "FakeCUDA0"},         {"default", "FakeCUDA0"},
        {"cpu", "CPU"},             {"nothing-here", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd_backend_resolve_name(c.spec), c.name) << "spec '" << c.spec << "'";
    }
    EXPECT_EQ(resolve_device_by_name("fakecuda1"), gpus.device(1));
    // An empty name means the default device only to sd_backend_resolve_name; this lookup returns
    // null for it.
    EXPECT_EQ(resolve_device_by_name(""), nullptr);
    EXPECT_EQ(resolve_first_device_by_registry_name("Metal"), metal.device(0));
    // "fakecuda1" names a device, not a registry, so the registry lookup must not find it.
    EXPECT_EQ(resolve_first_device_by_registry_name("fakecuda1"), nullptr);
    EXPECT_EQ(get_default_backend_name(), "FakeCUDA0");
}

TEST(DeviceResolution, IntegratedGpuAndCpuOnly) {
    // These two checks run before any fake device exists and rely on the test environment having
    // removed real GPU registries. They show that "gpu" has no CPU fallback while the default name
    // does.
    EXPECT_EQ(sd_backend_resolve_name("gpu"), "");
    EXPECT_EQ(get_default_backend_name(), "CPU");
    RegistrySpec s;
    s.name    = "FakeIGPU";
    s.devices = {fake::dev("FakeIGPU0", 0, GGML_BACKEND_DEVICE_TYPE_IGPU)};
    Registry igpu(s);
    // With no discrete GPU registered, an integrated one serves for both "gpu" and "auto".
    EXPECT_EQ(sd_backend_resolve_name("gpu"), "FakeIGPU0");
    EXPECT_EQ(sd_backend_resolve_name("auto"), "FakeIGPU0");
}

TEST(BackendCreation, NamedBackends) {
    RegistrySpec s = two_gpus();
    s.devices[1].refuse_init = true;
    Registry gpus(s);

    // A blank name asks for the default backend, here the first device, because only the second
    // refuses to initialise.
    ggml_backend_t best = init_named_backend("  ");
    ASSERT_NE(best, nullptr);
    ggml_backend_free(best);

    ggml_backend_t b = init_named_backend("FAKECUDA0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(device_of(b), "FakeCUDA0");
    // Matching is by part of the name and ignores case: "cuda" and "CUDA0" both occur inside
    // FakeCUDA0. An empty part matches any backend except null, as the last checks of this test
    // show.
    EXPECT_TRUE(sd_backend_is(b, "cuda"));
    EXPECT_TRUE(sd_backend_is(b, "CUDA0"));
    EXPECT_TRUE(sd_backend_is(b, ""));
    EXPECT_FALSE(sd_backend_is(b, "vulkan"));
    // The fake device computes on the CPU but reports type GPU, so it must not count as a CPU
    // backend, and the thread setter must refuse it.
    EXPECT_FALSE(sd_backend_is_cpu(b));
    EXPECT_FALSE(sd_backend_cpu_set_n_threads(b, 2));
    ggml_backend_free(b);

    // A device that exists but refuses creation and a name that matches nothing both end in null;
    // a named request does not fall back to another device.
    EXPECT_EQ(init_named_backend("fakecuda1"), nullptr);
    EXPECT_EQ(init_named_backend("no-such-device"), nullptr);

    ggml_backend_t cpu = sd_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(sd_backend_is_cpu(cpu));
    EXPECT_TRUE(sd_backend_cpu_set_n_threads(cpu, 2));
    ggml_backend_free(cpu);

    EXPECT_FALSE(sd_backend_is(nullptr, ""));
    EXPECT_FALSE(sd_backend_is_cpu(nullptr));
    EXPECT_FALSE(sd_backend_cpu_set_n_threads(nullptr, 1));
}

// The variable holds an index that selects a Vulkan device by name. Leading blanks, a plus sign
// and trailing text are accepted, so "01x" means 1. Index 7 does not exist, 2 refuses to
// initialise, "abc" has no digits and the 23-digit number overflows 64 bits; each of these logs
// its own message and still yields Vulkan0.
TEST(BackendCreation, DefaultBackendHonoursSdVkDevice) {
    RegistrySpec s;
    s.name    = "Vulkan";
    s.devices = {fake::dev("Vulkan0"), fake::dev("Vulkan1"), fake::dev("Vulkan2")};
    s.devices[2].refuse_init = true;
    Registry vk(s);

    struct Case {
        const char* env;
        const char* device;
        const char* message;
    } cases[] = {
        {nullptr, "Vulkan0", nullptr},
        {"1", "Vulkan1", "Selecting Vulkan1 as main device by env var SD_VK_DEVICE"},
        {" +1", "Vulkan1", "Selecting Vulkan1 as main device by env var SD_VK_DEVICE"},
        {"01x", "Vulkan1", "Selecting Vulkan1"},
        {"7", "Vulkan0", "Device Vulkan7 requested by SD_VK_DEVICE was not found. Falling back to the default device."},
        {"2", "Vulkan0", "Device Vulkan2 requested by SD_VK_DEVICE failed to init. Falling back to the default device."},
        {"abc", "Vulkan0",
         "SD_VK_DEVICE environment variable is not a valid integer (abc). Falling back to the default device."},
        {"99999999999999999999999", "Vulkan0", "is out of range for `unsigned long long` type (99999999999999999999999)"},
    };
    for (const auto& c : cases) {
        // The guard must be set before the default backend is requested and lasts for one case, so
        // no case sees the value of the one before.
        EnvGuard env(c.env);
        LogCapture log;
        ggml_backend_t b = sd_get_default_backend();
        ASSERT_NE(b, nullptr) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(device_of(b), c.device) << (c.env ? c.env : "(unset)");
        if (c.message) {
            EXPECT_TRUE(log.has_any(c.message)) << c.message;
        }
        ggml_backend_free(b);
    }
}

// When the default device cannot be created, the fallback goes straight to the CPU. FakeCUDA1
// would initialise but is not tried.
TEST(BackendCreation, DefaultDeviceFailingFallsBackToCpu) {
    RegistrySpec s = two_gpus();
    s.devices[0].refuse_init = true;
    Registry gpus(s);
    LogCapture log;
    ggml_backend_t b = sd_get_default_backend();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(sd_backend_is_cpu(b));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "device FakeCUDA0 failed to init"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "loading CPU backend"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_DEBUG, "Using CPU backend"));
    ggml_backend_free(b);
}

// ---------------------------------------------------------------- eval callback

struct EvalLog {
    // Node name and ask flag of each callback call, in order.
    std::vector<std::pair<std::string, bool>> calls;
    std::string want;  // node to observe ("*" = every node, "" = none)
    std::string stop_at;
    float observed = 0.0f;
};

// The evaluator calls this twice for an observed node. With ask true the node has not been
// computed yet and the result says whether to observe it; with ask false its data is ready and
// returning false stops the graph.
bool eval_cb(ggml_tensor* t, bool ask, void* data) {
    auto* log = static_cast<EvalLog*>(data);
    log->calls.emplace_back(t->name, ask);
    if (ask) {
        return log->want == "*" || log->want == t->name;
    }
    // Only the first value is read, and each observed node overwrites the one before, so observed
    // ends with the last node seen.
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, &log->observed, 0, sizeof(float));
    }
    return log->stop_at != t->name;
}

// Builds x -> a = 2x -> b = a + x -> c = b / 2 -> d = c + a on the CPU backend. Each test gets a
// fresh graph and input and computes it once.
class EvalCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = sd_backend_cpu_init();
        // The last field is no_alloc: the context holds only tensor and graph descriptions, with
        // room for 16 tensors where five are used. The data lives in the buffer that the graph
        // allocator creates below.
        ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        x   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_name(x, "x");
        ggml_tensor* a = ggml_scale(ctx, x, 2.0f);
        ggml_set_name(a, "a");
        ggml_tensor* b = ggml_add(ctx, a, x);
        ggml_set_name(b, "b");
        ggml_tensor* c = ggml_scale(ctx, b, 0.5f);
        ggml_set_name(c, "c");
        ggml_tensor* d = ggml_add(ctx, c, a);
        ggml_set_name(d, "d");
        out = d;
        gf  = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, d);
        allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(allocr, gf));
        float xs[4] = {1, 2, 3, 4};
        // The input can be written only after allocation, because x has no memory before that.
        ggml_backend_tensor_set(x, xs, 0, sizeof(xs));
    }
    void TearDown() override {
        // The allocator owns the buffer behind the tensors and goes first; the backend whose
        // buffer type it used goes last.
        ggml_gallocr_free(allocr);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    // Reads the final node only. The graph allocator may reuse the memory of an earlier tensor
    // once its last reader has run, so a, b and c cannot be relied on after a full run.
    std::vector<float> result() {
        std::vector<float> v(4);
        ggml_backend_tensor_get(out, v.data(), 0, sizeof(float) * 4);
        return v;
    }
    ggml_backend_t backend = nullptr;
    ggml_context* ctx      = nullptr;
    ggml_cgraph* gf        = nullptr;
    ggml_gallocr_t allocr  = nullptr;
    ggml_tensor* x         = nullptr;
    ggml_tensor* out       = nullptr;
};

// With want empty, every question is answered no. Each of the four computed nodes is asked about
// once and none is observed; x is an input, not a node, and causes no call.
TEST_F(EvalCallbackTest, NeverAskingComputesOneRange) {
    EvalLog log;
    ASSERT_EQ(sd_backend_graph_compute_with_eval_callback(backend, gf, eval_cb, &log), GGML_STATUS_SUCCESS);
    ASSERT_EQ(log.calls.size(), 4u);
    for (const auto& c : log.calls) {
        EXPECT_TRUE(c.second);
    }
    // x = 1..4: a = 2x, b = 3x, c = 1.5x, d = 3.5x
    EXPECT_EQ(result(), (std::vector<float>{3.5f, 7.0f, 10.5f, 14.0f}));
}

// Each node gives a question followed by an observation, so even positions carry ask = true. The
// last node seen is d, whose first value is 3.5 * 1.
TEST_F(EvalCallbackTest, AskingEveryNodeObservesEachOnce) {
    EvalLog log;
    log.want = "*";
    ASSERT_EQ(sd_backend_graph_compute_with_eval_callback(backend, gf, eval_cb, &log), GGML_STATUS_SUCCESS);
    ASSERT_EQ(log.calls.size(), 8u);
    const char* order[] = {"a", "a", "b", "b", "c", "c", "d", "d"};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(log.calls[i].first, order[i]);
        EXPECT_EQ(log.calls[i].second, i % 2 == 0);
    }
    EXPECT_EQ(log.observed, 3.5f);
}

// Node a is asked about and declined, so it is computed together with b, the first node wanted.
// The callback then returns false for b, and the run must report an abort, not success.
TEST_F(EvalCallbackTest, ObserverStopsTheGraph) {
    EvalLog log;
    log.want    = "b";
    log.stop_at = "b";
    EXPECT_EQ(sd_backend_graph_compute_with_eval_callback(backend, gf, eval_cb, &log), GGML_STATUS_ABORTED);
    EXPECT_EQ(log.observed, 3.0f);  // b computed (3 * x[0])
    // The last call is the observation of b, not a question about a later node.
    EXPECT_EQ(log.calls.back(), std::make_pair(std::string("b"), false));
    // nodes after b were never asked
    for (const auto& c : log.calls) {
        EXPECT_NE(c.first, "c");
    }
}

// A null callback is allowed and must give the same values as the run with a callback that never
// observes.
TEST_F(EvalCallbackTest, WithoutCallbackComputesWholeGraph) {
    ASSERT_EQ(sd_backend_graph_compute_with_eval_callback(backend, gf, nullptr, nullptr), GGML_STATUS_SUCCESS);
    EXPECT_EQ(result(), (std::vector<float>{3.5f, 7.0f, 10.5f, 14.0f}));
}

// ---------------------------------------------------------------- RPC server lists

TEST(RpcServerList, EndpointsTrimmedEmptySkippedNullNeverRegisteredNoDuplicates) {
    RegistrySpec rpc;
    rpc.name           = "FakeRPC";
    rpc.rpc_add_server = true;
    // This registry is passed to the function directly and never registered with ggml, so it does
    // not count in regs_before.
    Registry rpc_reg(rpc, /*register_now=*/false);

    RegistrySpec served;
    served.name    = "FakeServed";
    served.devices = {fake::dev("Served0")};
    // Also left unregistered: the function under test has to register it once the endpoint
    // answers.
    Registry served_reg(served, /*register_now=*/false);

    // The call list is shared by all fake registries, so entries from earlier tests must go first.
    fake::rpc_add_server_calls().clear();
    // The lambda refers to the local served_reg, so it has to be cleared before this test returns.
    // Only port 1 answers; any other endpoint counts as unreachable.
    fake::rpc_answer = [&](const std::string& ep) -> ggml_backend_reg_t {
        return ep == "127.0.0.1:1" ? served_reg.reg() : nullptr;
    };
    const size_t regs_before = ggml_backend_reg_count();

    LogCapture log;
    // A blank list is a success with nothing to do, and the procedure is not called.
    EXPECT_TRUE(add_rpc_devices_with_registry("  ", rpc_reg.reg()));
    EXPECT_TRUE(fake::rpc_add_server_calls().empty());

    // The list has five entries: port 1, a blank, port 2, port 1 again and an empty tail. Two
    // calls remain after blanks and the duplicate are dropped. The result is false because port 2
    // gave null, although port 1 was added.
    EXPECT_FALSE(add_rpc_devices_with_registry(" 127.0.0.1:1 , ,127.0.0.1:2,127.0.0.1:1,", rpc_reg.reg()));
    EXPECT_EQ(fake::rpc_add_server_calls(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "Adding RPC server: 127.0.0.1:1"));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "127.0.0.1:2"));
    // only the reachable server's registry was registered
    EXPECT_EQ(ggml_backend_reg_count(), regs_before + 1);
    EXPECT_NE(ggml_backend_dev_by_name("Served0"), nullptr);

    // Loopback endpoints must not cause the warning that the next call expects for 10.1.2.3.
    EXPECT_FALSE(log.has_any("is not on this machine"));
    log.clear();
    EXPECT_FALSE(add_rpc_devices_with_registry("10.1.2.3:50052", rpc_reg.reg()));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "RPC server 10.1.2.3:50052 is not on this machine"));

    // the same endpoint again is not handed to ggml twice
    EXPECT_TRUE(add_rpc_devices_with_registry("127.0.0.1:1", rpc_reg.reg()));
    EXPECT_EQ(fake::rpc_add_server_calls().size(), 3u);
    EXPECT_EQ(ggml_backend_reg_count(), regs_before + 1);

    // The function under test registered served_reg, not its own object, so the test unloads it
    // here, while the object behind the handle still exists.
    ggml_backend_unload(served_reg.reg());
    fake::rpc_answer = nullptr;
}

// Two different failures with their own messages: no registry at all, and a registry that does not
// offer the add-server procedure because rpc_add_server was left false.
TEST(RpcServerList, MissingRegistryOrProcedure) {
    LogCapture log;
    EXPECT_FALSE(add_rpc_devices_with_registry("127.0.0.1:1", nullptr));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "RPC backend not found, cannot add RPC servers"));
    RegistrySpec s;
    s.name = "NoProc";
    Registry r(s, false);
    EXPECT_FALSE(add_rpc_devices_with_registry("127.0.0.1:1", r.reg()));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR,
                        "RPC backend does not have ggml_backend_rpc_add_server function, cannot add RPC servers"));
    // nothing configured: nothing looked up, nothing logged
    log.clear();
    EXPECT_TRUE(add_rpc_devices(""));
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace

namespace {

// The bounds CPU devices are held to while a test runs.
struct ProcessMemoryScope {
    // Passes on a pointer, so the ProcessMemory object has to outlive this scope. Declaring it
    // first, as the tests do, ensures that, since locals are destroyed in reverse order.
    explicit ProcessMemoryScope(const sd::platform::ProcessMemory& m) { sd_backend_set_process_memory_for_tests(&m); }
    ~ProcessMemoryScope() { sd_backend_set_process_memory_for_tests(nullptr); }
};

// A process in a cgroup v2 group limited to 8 GiB with 1 GiB used, on a
// machine of 64 GiB with 40 GiB available; and the same machine without the
// group's limit.
qd_test::Files process_tree(bool limited) {
    using qd_test::kGiB;
    // The group path /job in the cgroup file leads to the memory files under /sys/fs/cgroup/job.
    // The process may still take 8 - 1 = 7 GiB there, less than the 40 GiB the machine has
    // available.
    qd_test::Files f = {{"/proc/meminfo", qd_test::meminfo(64 * kGiB, 40 * kGiB)},
                        {"/proc/self/cgroup", "0::/job\n"},
                        {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                        {"/sys/fs/cgroup/job/memory.current", std::to_string(kGiB)}};
    // In cgroup v2 the word "max" in memory.max means that the group has no limit.
    f.push_back({"/sys/fs/cgroup/job/memory.max", limited ? std::to_string(8 * kGiB) : "max"});
    return f;
}

}  // namespace

// A CPU device, whose ggml answer is the machine's memory, has no more than
// the process may use and no more free than it may still take; other
// devices keep their own answer.
TEST(DeviceMemory, CpuDevicesAreHeldToTheProcessLimit) {
    using qd_test::kGiB;
    // For a CPU device the smaller figure wins on each side. In the limited group, 64 GiB free and
    // total become 7 and 8; without the limit they become 40 and 64. A device reporting 3 and 6 is
    // already below both bounds and stays as it is, and GPU types are not bounded at all.
    struct Case {
        const char* name;
        bool limited;
        enum ggml_backend_dev_type type;
        uint64_t free_bytes, total_bytes;  // what the device reports
        uint64_t want_free, want_total;
    } cases[] = {
        {"CPU in a limited group", true, GGML_BACKEND_DEVICE_TYPE_CPU, 64 * kGiB, 64 * kGiB, 7 * kGiB, 8 * kGiB},
        {"CPU without a limit: free is what the system has available", false, GGML_BACKEND_DEVICE_TYPE_CPU,
         64 * kGiB, 64 * kGiB, 40 * kGiB, 64 * kGiB},
        {"CPU reporting less than the limit keeps its answer", true, GGML_BACKEND_DEVICE_TYPE_CPU, 3 * kGiB,
         6 * kGiB, 3 * kGiB, 6 * kGiB},
        {"GPU in a limited group is its own", true, GGML_BACKEND_DEVICE_TYPE_GPU, 20 * kGiB, 24 * kGiB, 20 * kGiB,
         24 * kGiB},
        {"integrated GPU is its own", true, GGML_BACKEND_DEVICE_TYPE_IGPU, 12 * kGiB, 16 * kGiB, 12 * kGiB,
         16 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: memory reads from the tree and the scope points at memory, so they
        // must be created in this order and go away in reverse.
        qd_test::FakeProcTree tree(process_tree(c.limited));
        const sd::platform::ProcessMemory memory(tree.root());
        ProcessMemoryScope scope(memory);
        RegistrySpec s;
        s.name    = "FakeMem";
        s.devices = {fake::dev("FakeMem0", 0, c.type)};
        s.devices[0].free_bytes  = c.free_bytes;
        s.devices[0].total_bytes = c.total_bytes;
        Registry reg(s);
        // Starting at 1 shows that the call really wrote both outputs, which matters most for the
        // null device below, where 0 is expected.
        size_t free_bytes = 1, total_bytes = 1;
        sd_backend_dev_memory(reg.device(0), &free_bytes, &total_bytes);
        EXPECT_EQ(free_bytes, c.want_free);
        EXPECT_EQ(total_bytes, c.want_total);
    }
    size_t free_bytes = 1, total_bytes = 1;
    // A null device must set both outputs to 0, not leave them untouched.
    sd_backend_dev_memory(nullptr, &free_bytes, &total_bytes);
    EXPECT_EQ(free_bytes + total_bytes, 0u);
}

// What the engine reads of the machine's own CPU device in the limited
// group: the device list a not-found message shows and the capacity of the
// CPU in a layer split.
TEST(DeviceMemory, EngineReadsTheHeldCpuDevice) {
    using qd_test::kGiB;
    qd_test::FakeProcTree tree(process_tree(true));
    const sd::platform::ProcessMemory memory(tree.root());
    ProcessMemoryScope scope(memory);
    const std::string list = sd_backend_device_list_text();
    // 7 GiB free and 8 GiB total in MB are 7 * 1024 = 7168 and 8 * 1024 = 8192. Since a lower
    // report would be kept, these figures presume a host whose CPU device reports at least that
    // much.
    EXPECT_NE(list.find("CPU (cpu, 7168.00 MB free of 8192.00 MB)"), std::string::npos) << list;
    ggml_backend_t cpu = sd_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // The layer split counts the bounded 7 GiB of free memory, not the machine's, and takes its
    // fixed reserve off that.
    EXPECT_EQ(sd::layer_split_device_capacity(cpu), static_cast<int64_t>(7 * kGiB) - sd::kLayerSplitReserve);
    ggml_backend_free(cpu);
}
