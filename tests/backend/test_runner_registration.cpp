/*
 * Checks how register_runner_params turns the runtime, parameter and split options of a module
 * into parameter registrations. Fake registries stand in for GPUs, so device names, free memory
 * and split support are fixed by the fixture. Each run initialises the manager from option strings
 * and passes callbacks that record their arguments, which the test then inspects. The target, the
 * counter and the recorder live for a whole test, so a second run needs a fresh recorder first,
 * while changes to the target stay in force.
 */
#include <gtest/gtest.h>

#include "core/graph/runner_registration.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

constexpr size_t GiB = 1ull << 30;

// Takes the place of the weight manager and keeps a copy of what each callback received, in call
// order.
struct Recorder {
    std::vector<sd::ParamRegistration> calls;
    std::vector<std::pair<ggml_backend_t, ggml_backend_buffer_type_t>> split_types;
    std::vector<std::pair<std::vector<ggml_backend_t>, std::vector<uint64_t>>> configured;
    // What register_params returns; a test sets it to false to imitate a failed registration.
    bool result = true;

    // The callbacks capture this, so they are valid only while the recorder lives. Assigning a new
    // Recorder to the fixture's member keeps its address, and run asks for new services each time
    // anyway.
    sd::RegistrationServices services() {
        sd::RegistrationServices s;
        s.register_params = [this](const sd::ParamRegistration& r, uint64_t* counter) {
            calls.push_back(r);
            for (const auto& kv : r.tensors) {
                *counter += ggml_nbytes(kv.second);
            }
            return result;
        };
        s.set_split_buffer_type = [this](ggml_backend_t b, ggml_backend_buffer_type_t t) {
            split_types.emplace_back(b, t);
        };
        // Only an even number of rows can be split: 4 rows pass and 3 do not.
        s.shape_supports_split = [](const ggml_tensor* t) { return t->ne[1] % 2 == 0; };
        // The same small number for every backend makes it easy to see in LayerSplit that the
        // limits reach configure_layer_split unchanged.
        s.vram_limits          = [](const std::vector<ggml_backend_t>& list) {
            return std::vector<uint64_t>(list.size(), 7);
        };
        return s;
    }
};

// Provides one registry with a split buffer type and one without, plus four small weights whose
// names and shapes decide which split applies.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        fake::RegistrySpec s;
        s.name              = "FakeCUDA";
        // The free memory differs on purpose, since the row split weighs devices by it: a small
        // device, a large one and one with nothing free.
        s.devices           = {fake::dev("FakeCUDA0", GiB), fake::dev("FakeCUDA1", 10 * GiB), fake::dev("FakeCUDA2", 0)};
        s.split_buffer_type = true;
        cuda                = std::make_unique<fake::Registry>(s);
        fake::RegistrySpec v;
        v.name    = "FakeVK";
        v.devices = {fake::dev("VK0", GiB), fake::dev("VK1", GiB)};
        vk        = std::make_unique<fake::Registry>(v);
        // With no_alloc set the tensors have shapes but no data, which is enough for counting
        // bytes. There is room for eight tensor headers; the fixture uses four, and the fallback
        // test adds one more.
        ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
        ctx = ggml_init(p);
        add("transformer_blocks.0.attn.weight", 4);
        add("transformer_blocks.1.attn.weight", 4);
        add("transformer_blocks.2.odd.weight", 3);  // shape the split buffer cannot take
        add("final_layer.weight", 4);
        // This record is global and would otherwise carry the call count of an earlier test into
        // RowSplit.
        fake::last_split_call() = fake::SplitCall();
    }
    void TearDown() override {
        ggml_free(ctx);
        cuda.reset();
        vk.reset();
    }
    // Creates an F32 tensor of 8 columns and the given rows, so 4 rows take 8 * 4 * 4 = 128 bytes.
    // A name already in the map is replaced there.
    void add(const char* name, int rows) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, rows);
        ggml_set_name(t, name);
        target.params[name] = t;
    }
    // Initialises the manager from the three option strings, then registers the target and returns
    // the result. An option string that does not parse is reported with its error text, but does
    // not end the test.
    bool run(const char* runtime, const char* params, const char* split, SDBackendModule module,
             bool with_configure = true) {
        std::string error;
        EXPECT_TRUE(manager.init(runtime, params, split, &error)) << error;
        target.description = "model";
        if (with_configure) {
            target.configure_layer_split = [this](const std::vector<ggml_backend_t>& b, const std::vector<uint64_t>& l) {
                rec.configured.emplace_back(b, l);
            };
        }
        return sd::register_runner_params(target, module, manager, rec.services(), &counter);
    }
    // Gives an empty string for a null backend or one without a device, so a wrong result shows up
    // as a failed comparison instead of a crash.
    std::string dev(ggml_backend_t b) const {
        return b && ggml_backend_get_device(b) ? ggml_backend_dev_name(ggml_backend_get_device(b)) : "";
    }
    std::unique_ptr<fake::Registry> cuda, vk;
    ggml_context* ctx = nullptr;
    sd::RunnerRegistrationTarget target;
    SDBackendManager manager;
    Recorder rec;
    uint64_t counter = 0;
};

// Without options the weights stay on the compute device with residency 1; keeping them on disk
// gives residency 0.
TEST_F(Registration, OneDevice) {
    ASSERT_TRUE(run("", "", "", SD_BACKEND_MODULE_VAE));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].tensors.size(), 4u);
    EXPECT_EQ(rec.calls[0].residency, 1);
    EXPECT_EQ(dev(rec.calls[0].compute_backend), "FakeCUDA0");
    EXPECT_EQ(rec.calls[0].params_backend, rec.calls[0].compute_backend);
    EXPECT_FALSE(rec.calls[0].row_split);
    EXPECT_FALSE(rec.calls[0].deferred);
    // 15 rows of 8 floats at 4 bytes each make 480 bytes. The later runs add to the same counter,
    // so it is checked only here.
    EXPECT_EQ(counter, (4 + 4 + 3 + 4) * 8 * 4u);

    rec = Recorder();
    ASSERT_TRUE(run("vae=fakecuda1", "vae=disk", "", SD_BACKEND_MODULE_VAE));
    EXPECT_EQ(rec.calls[0].residency, 0);
    EXPECT_EQ(dev(rec.calls[0].compute_backend), "FakeCUDA1");

    rec = Recorder();
    // A failing callback has to make the whole registration fail.
    rec.result = false;
    EXPECT_FALSE(run("", "", "", SD_BACKEND_MODULE_VAE));
}

// Empty callbacks count as success, with no bytes added to the counter.
TEST_F(Registration, NoWeightManagerRegistersNothing) {
    std::string error;
    ASSERT_TRUE(manager.init("", "", "", &error));
    EXPECT_TRUE(sd::register_runner_params(target, SD_BACKEND_MODULE_DIFFUSION, manager, sd::RegistrationServices(),
                                           &counter));
    EXPECT_EQ(counter, 0u);
}

// The first device is the first one named in the option, not the one with the lowest index, which
// is why fakecuda1 is listed before fakecuda0.
TEST_F(Registration, ModulesWithoutSplitUseTheFirstDevice) {
    LogCapture log;
    ASSERT_TRUE(run("controlnet=fakecuda1&fakecuda0", "", "", SD_BACKEND_MODULE_CONTROLNET));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "controlnet module does not support multiple runtime backends; using FakeCUDA1"));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(dev(rec.calls[0].compute_backend), "FakeCUDA1");

    rec               = Recorder();
    // Diffusion can normally be split, so this flag alone must bring back the single-device path.
    target.splittable = false;  // a generation extension
    ASSERT_TRUE(run("diffusion=fakecuda0&fakecuda1", "", "", SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(rec.configured.empty());
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, "diffusion module does not support multiple runtime backends"));
}

// The weights are registered in two groups: first those that go into the split buffer, then the
// rest. One split buffer type is requested for all three devices, with the first as main device.
TEST_F(Registration, RowSplit) {
    LogCapture log;
    ASSERT_TRUE(run("diffusion=fakecuda0&fakecuda1&fakecuda2", "", "row", SD_BACKEND_MODULE_DIFFUSION));
    const auto& call = fake::last_split_call();
    ASSERT_EQ(call.calls, 1);
    EXPECT_EQ(call.main_device, 0);
    // 1 GiB free: free / 8 = 128 MiB; 10 GiB: free - 2 GiB = 8192 MiB; nothing free: 1
    EXPECT_EQ(call.fractions, (std::vector<float>{128, 8192, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(rec.split_types.size(), 1u);
    EXPECT_EQ(dev(rec.split_types[0].first), "FakeCUDA0");
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_TRUE(rec.calls[0].row_split);
    EXPECT_EQ(rec.calls[0].tensors.size(), 2u);  // blocks 0 and 1; block 2's shape cannot split
    EXPECT_FALSE(rec.calls[1].row_split);
    EXPECT_EQ(rec.calls[1].tensors.size(), 2u);
    // Two tensors of 128 bytes are far below a megabyte, hence the 0.0 MB.
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO, "model row split: 2 tensors (0.0 MB) split across 3 devices (main FakeCUDA0)"));

    // a conditioner names its own candidates
    rec                         = Recorder();
    // Block 0 has a shape that can be split too, so getting a single tensor proves that the given
    // set replaces the default choice by name.
    target.row_split_candidates = [] { return std::set<std::string>{"transformer_blocks.1.attn.weight"}; };
    ASSERT_TRUE(run("te=fakecuda0&fakecuda1", "", "te=row", SD_BACKEND_MODULE_TE));
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].tensors.size(), 1u);
    EXPECT_EQ(rec.calls[0].tensors.count("transformer_blocks.1.attn.weight"), 1u);
}

// Each case blocks the row split for a different reason. The request must still succeed, with the
// reason in a warning and one layer split configured instead.
TEST_F(Registration, RowSplitFallsBackToLayerSplit) {
    struct Case {
        const char* runtime;
        bool block_names;
        const char* reason;
    } cases[] = {
        {"diffusion=fakecuda0&vk0", true, "devices span different backend registries"},
        {"diffusion=vk0&vk1", true, "backend has no split buffer type"},
        {"diffusion=fakecuda0&fakecuda1", false, "no row-splittable transformer block weights found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        rec = Recorder();
        if (!c.block_names) {
            // Removing the block weights lasts beyond this iteration, so a case without block
            // names has to come last.
            target.params.clear();
            add("final_layer.weight", 4);
        }
        LogCapture log;
        ASSERT_TRUE(run(c.runtime, "", "row", SD_BACKEND_MODULE_DIFFUSION));
        EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN, std::string("model: row split unavailable (") + c.reason +
                                                   "); falling back to layer split"));
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_TRUE(rec.calls[0].deferred);
        EXPECT_EQ(rec.configured.size(), 1u);
    }
}

// Layer split cannot place weights until a graph shows which segment uses them, so registration is
// deferred. Until then the first named device stands for both compute and parameters.
TEST_F(Registration, LayerSplit) {
    LogCapture log;
    ASSERT_TRUE(run("diffusion=fakecuda1&fakecuda0", "diffusion=disk", "", SD_BACKEND_MODULE_DIFFUSION));
    ASSERT_EQ(rec.configured.size(), 1u);
    ASSERT_EQ(rec.configured[0].first.size(), 2u);
    EXPECT_EQ(dev(rec.configured[0].first[0]), "FakeCUDA1");
    EXPECT_EQ(rec.configured[0].second, (std::vector<uint64_t>{7, 7}));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].residency, 0);
    EXPECT_TRUE(rec.calls[0].deferred);
    EXPECT_EQ(dev(rec.calls[0].params_backend), "FakeCUDA1");
    EXPECT_EQ(dev(rec.calls[0].compute_backend), "FakeCUDA1");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_INFO,
                        "model graph-cut layer split: deferring 4 tensors across 2 runtime backends until first graph"));

    // With the weights kept in RAM their place does not depend on the split, so they are
    // registered at once.
    rec = Recorder();
    ASSERT_TRUE(run("diffusion=fakecuda1&fakecuda0", "diffusion=cpu", "", SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(rec.calls[0].deferred);
    EXPECT_TRUE(sd_backend_is_cpu(rec.calls[0].params_backend));
}

// A CPU among the runtime devices turns the layer split off: nothing is configured or deferred,
// and the first device takes all weights.
TEST_F(Registration, LayerSplitAcrossTheCpuUsesTheFirstDevice) {
    LogCapture log;
    ASSERT_TRUE(run("te=fakecuda0&cpu", "", "", SD_BACKEND_MODULE_TE));
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_WARN,
                        "model: layer split across a CPU device is not supported; using FakeCUDA0 (use "
                        "--params-backend te=cpu to keep weights in RAM)"));
    EXPECT_TRUE(rec.configured.empty());
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_FALSE(rec.calls[0].deferred);
    EXPECT_EQ(dev(rec.calls[0].compute_backend), "FakeCUDA0");
}

}  // namespace
