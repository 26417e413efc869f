/*
 * Drives SDBackendManager against scripted device registries. init() checks the three placement
 * texts without creating a backend; backends come into being when a module or a name is first
 * asked for, and are then shared through a cache whose size the tests count. Error texts list the
 * machine's real devices too, so with_scripted_devices() reduces them to the fake ones before
 * comparison. Each test declares its registry before the manager, so the manager is destroyed
 * first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/graph/ggml_extend_backend.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

using fake::Registry;
using fake::RegistrySpec;

// Three GPUs that differ in one trait each: device 0 is plain, device 1 can wrap host memory,
// device 2 is listed but refuses to initialize. The registry as a whole offers split buffers.
RegistrySpec gpus_spec() {
    RegistrySpec s;
    s.name    = "FakeCUDA";
    s.devices = {fake::dev("FakeCUDA0"), fake::dev("FakeCUDA1"), fake::dev("FakeCUDA2")};
    s.devices[1].host_ptr    = true;
    s.devices[2].refuse_init = true;
    s.split_buffer_type      = true;
    return s;
}

// A not-found message with its device list cut down to the devices a test
// scripts (named Fake...): the machine's own CPU, and any real GPU, report
// the machine's memory.
std::string with_scripted_devices(const std::string& message) {
    const std::string mark = "; devices: ";
    const size_t at = message.find(mark);
    if (at == std::string::npos) {
        return message;
    }
    std::string kept;
    std::string rest = message.substr(at + mark.size());
    size_t start = 0;
    while (start < rest.size()) {
        // Entries contain ", " themselves, as in "FakeCUDA0 (gpu, 0.00 MB ...)", so the search is
        // for the closing parenthesis as well. end + 1 keeps that parenthesis in the entry, and
        // the step of 2 below skips the comma and space. For the last entry start passes the end
        // of the text and the loop stops.
        size_t end = rest.find("), ", start);
        end = end == std::string::npos ? rest.size() : end + 1;
        const std::string entry = rest.substr(start, end - start);
        if (entry.rfind("Fake", 0) == 0) {
            kept += (kept.empty() ? "" : ", ") + entry;
        }
        start = end + 2;
    }
    return message.substr(0, at) + mark + kept;
}

// Gives an empty name for a null backend, so a failed lookup shows up as a mismatch in the
// comparison instead of a crash.
std::string device_of(ggml_backend_t b) {
    return b && ggml_backend_get_device(b) ? ggml_backend_dev_name(ggml_backend_get_device(b)) : "";
}

// A macro and not a constant, so that it joins the neighbouring string literals in the case table
// at compile time.
#define FAKE_GPUS                                                                                     \
    "FakeCUDA0 (gpu, 0.00 MB free of 0.00 MB), FakeCUDA1 (gpu, 0.00 MB free of 0.00 MB), FakeCUDA2 (gpu, " \
    "0.00 MB free of 0.00 MB)"

// Tokens are matched without regard to case or outer spaces, as " Row " shows, while an unknown
// name or split mode is quoted as it was typed. Device lists are accepted for the runtime but not
// for parameters, and disk the other way round. In a list each entry is checked, so a good first
// device does not hide a bad second one.
TEST(BackendManager, ValidationMessages) {
    Registry gpus(gpus_spec());
    struct Case {
        const char* runtime;
        const char* params;
        const char* split;
        const char* message;  // null: valid
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr},
        {"", "", "", nullptr},
        {"fakecuda0&fakecuda1", "disk", " Row ", nullptr},
        {"te=fakecuda1,vae=cpu", "vae=disk,te=cpu", "te=row,diffusion=layer", nullptr},
        {"fakecuda0&auto", "", "", "default backend token is not allowed in a device list 'fakecuda0&auto'"},
        {" & ", "", "", "invalid backend device list '&'"},
        {"disk", "", "", "backend 'disk' is only supported by params_backend"},
        {"te=fakecuda0&Disk", "", "", "backend 'disk' is only supported by params_backend"},
        {"te=nosuch", "", "", "backend 'nosuch' was not found; devices: " FAKE_GPUS},
        {"fakecuda0 & nosuch", "", "", "backend 'nosuch' was not found; devices: " FAKE_GPUS},
        {"", "fakecuda0&fakecuda1", "", "params_backend does not accept device lists ('fakecuda0&fakecuda1')"},
        {"", "vae=nosuch", "", "backend 'nosuch' was not found; devices: " FAKE_GPUS},
        {"", "", "column", "invalid split mode 'column' (expected layer or row)"},
        {"", "", "te=Column", "invalid split mode 'Column' (expected layer or row)"},
        {"", "bogus=1", "", "unknown backend module 'bogus'"},
        {"te=", "", "", "invalid backend assignment 'te='"},
    };
    for (const auto& c : cases) {
        // A fresh manager for each case, so neither settings nor cached backends carry over.
        SDBackendManager m;
        std::string error;
        bool ok = m.init(c.runtime, c.params, c.split, &error);
        if (c.message) {
            EXPECT_FALSE(ok) << c.message;
            EXPECT_EQ(with_scripted_devices(error), c.message);
        } else {
            EXPECT_TRUE(ok) << error;
        }
        EXPECT_EQ(m.cached_backend_count(), 0u) << "validation creates no backend";
    }
}

// Null texts leave each module on the first fake GPU, with parameters on the same backend and
// layer splitting.
TEST(BackendManager, EmptyStringsPlaceEverythingOnTheDefaultDevice) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    ASSERT_TRUE(m.init(nullptr, nullptr, nullptr, nullptr));
    for (int i = 0; i < SD_BACKEND_MODULE_COUNT; ++i) {
        auto mod = static_cast<SDBackendModule>(i);
        EXPECT_EQ(device_of(m.runtime_backend(mod)), "FakeCUDA0");
        EXPECT_EQ(m.params_backend(mod), m.runtime_backend(mod));
        EXPECT_EQ(m.runtime_backends(mod).size(), 1u);
        EXPECT_TRUE(m.params_backend_follows_runtime(mod));
        EXPECT_FALSE(m.params_backend_is_disk(mod));
        EXPECT_EQ(m.split_mode(mod), SD_BACKEND_SPLIT_LAYER);
        EXPECT_FALSE(m.params_backend_is_cpu(mod));
    }
    // All modules were asked for their backends, yet one was created, because they resolve to the
    // same device.
    EXPECT_EQ(m.cached_backend_count(), 1u);
}

// Gives three modules different settings in one init() and checks that runtime device, parameter
// location and split mode are answered separately for each.
TEST(BackendManager, PerModuleAnswers) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    std::string error;
    ASSERT_TRUE(m.init("diffusion=fakecuda0&FakeCUDA1, te=fakecuda0&FAKECUDA0, vae=cpu",
                       "diffusion=disk, te=cpu", "diffusion= ROW", &error))
        << error;

    auto diff = m.runtime_backends(SD_BACKEND_MODULE_DIFFUSION);
    ASSERT_EQ(diff.size(), 2u);
    EXPECT_EQ(device_of(diff[0]), "FakeCUDA0");
    EXPECT_EQ(device_of(diff[1]), "FakeCUDA1");
    EXPECT_EQ(m.runtime_backend(SD_BACKEND_MODULE_DIFFUSION), diff[0]);
    // Both entries of te name one device in different spellings, so the list collapses to a single
    // backend, the same one diffusion uses first.
    EXPECT_EQ(m.runtime_backends(SD_BACKEND_MODULE_TE), std::vector<ggml_backend_t>{diff[0]});

    EXPECT_TRUE(m.params_backend_is_disk(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(m.params_backend_follows_runtime(SD_BACKEND_MODULE_DIFFUSION));
    // Disk is a storage choice without a backend of its own, so the module's first runtime backend
    // is returned. Callers must ask params_backend_is_disk() to tell the two apart.
    EXPECT_EQ(m.params_backend(SD_BACKEND_MODULE_DIFFUSION), diff[0]);
    EXPECT_TRUE(m.params_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_FALSE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_TRUE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_VAE));

    EXPECT_EQ(m.split_mode(SD_BACKEND_MODULE_DIFFUSION), SD_BACKEND_SPLIT_ROW);
    // The split text names diffusion alone; other modules keep the layer default.
    EXPECT_EQ(m.split_mode(SD_BACKEND_MODULE_TE), SD_BACKEND_SPLIT_LAYER);

    EXPECT_TRUE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_VAE));         // CPU
    EXPECT_FALSE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_DIFFUSION));  // FakeCUDA0
    // A second init() replaces the earlier texts: vae moves from the CPU to the default given
    // here.
    ASSERT_TRUE(m.init("fakecuda1", nullptr, nullptr, nullptr));
    EXPECT_TRUE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_VAE));  // FakeCUDA1 wraps host memory
}

// The cache must be keyed by the resolved device, not by the text. Otherwise two spellings would
// create two backends on one GPU.
TEST(BackendManager, SpellingsOfOneDeviceShareOneBackend) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    ggml_backend_t a = m.init_cached_backend("FakeCUDA0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(m.init_cached_backend("fakecuda0"), a);
    // A registry name resolves to that registry's first device.
    EXPECT_EQ(m.init_cached_backend(" FAKECUDA "), a);  // registry name
    EXPECT_EQ(m.init_cached_backend("auto"), a);
    EXPECT_EQ(m.cached_backend_count(), 1u);
    m.reset();
    EXPECT_EQ(m.cached_backend_count(), 0u);
    // The count shows that a new entry was made. Comparing with the old pointer would prove
    // nothing, since a new backend may receive the same address.
    ggml_backend_t b = m.init_cached_backend("fakecuda0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(m.cached_backend_count(), 1u);
}

TEST(BackendManager, FailuresAreLoggedAndSkipped) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    LogCapture log;
    EXPECT_EQ(m.init_cached_backend("nosuch"), nullptr);
    // The text stops before the memory figures, which belong to the machine running the test.
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "backend 'nosuch' was not found; devices: CPU (cpu, "));
    EXPECT_EQ(m.init_cached_backend("FakeCUDA2"), nullptr);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "failed to initialize backend 'FakeCUDA2'"));

    // init() succeeds because it checks that the names exist, not that the devices work; the
    // refusal shows up on first use.
    ASSERT_TRUE(m.init("te=fakecuda2&fakecuda1", nullptr, nullptr, nullptr));
    auto list = m.runtime_backends(SD_BACKEND_MODULE_TE);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(device_of(list[0]), "FakeCUDA1");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "failed to initialize backend 'fakecuda2' for module te"));
    // runtime_backends() drops the device that failed, but the single-backend query stands for the
    // first entry in the list and does not move on to fakecuda1. The two queries after it must
    // cope with that null and answer false.
    EXPECT_EQ(m.runtime_backend(SD_BACKEND_MODULE_TE), nullptr);
    EXPECT_FALSE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_FALSE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_TE));
}

// A spec naming no device lists the devices there are, in ggml's order, with
// type and memory: the exported layer shows only this one line.
TEST(BackendManager, NotFoundListsTheDevicesThatExist) {
    RegistrySpec s;
    s.name    = "FakeMixed";
    s.devices = {fake::dev("FakeGPU0", 0, GGML_BACKEND_DEVICE_TYPE_GPU),
                 fake::dev("FakeIGPU0", 0, GGML_BACKEND_DEVICE_TYPE_IGPU),
                 fake::dev("FakeNPU0", 0, GGML_BACKEND_DEVICE_TYPE_ACCEL)};
    // Fractions of a MB test the rounding to two decimals: 512 + 1/4 prints as 512.25, and 7 MB
    // plus 10485 bytes (mb / 100) prints as 7.01.
    const size_t mb = 1024 * 1024;
    s.devices[0].free_bytes  = 1536 * mb;
    s.devices[0].total_bytes = 4096 * mb;
    s.devices[1].free_bytes  = 512 * mb + mb / 4;
    s.devices[1].total_bytes = 1024 * mb;
    s.devices[2].free_bytes  = 3 * mb + mb / 2;
    s.devices[2].total_bytes = 7 * mb + mb / 100;
    Registry mixed(s);
    const std::string scripted =
        "FakeGPU0 (gpu, 1536.00 MB free of 4096.00 MB), FakeIGPU0 (igpu, 512.25 MB free of 1024.00 MB), "
        "FakeNPU0 (accel, 3.50 MB free of 7.01 MB)";
    // The machine's CPU comes first, with whatever memory the machine has.
    const std::regex cpu_first(R"(backend '[^']*' was not found; devices: CPU \(cpu, [0-9]+\.[0-9]{2} MB free of )"
                               R"([1-9][0-9]*\.[0-9]{2} MB\), .*)");

    // The missing name may stand in any position of a list or module assignment; the message names
    // that one entry, not the whole text.
    const struct {
        const char* runtime;
        const char* params;
        const char* spec;  // the spec the message names
    } cases[] = {
        {"nosuch", "", "nosuch"},
        {"diffusion=fakegpu0&FakeNone", "", "FakeNone"},
        {"", "te=nope", "nope"},
        {"gpu0", "", "gpu0"},  // a device name's tail is not a prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime + std::string(" | ") + c.params);
        SDBackendManager m;
        std::string error;
        EXPECT_FALSE(m.init(c.runtime, c.params, nullptr, &error));
        EXPECT_TRUE(std::regex_match(error, cpu_first)) << error;
        EXPECT_EQ(with_scripted_devices(error),
                  "backend '" + std::string(c.spec) + "' was not found; devices: " + scripted);
    }

    // The backend cache logs the same line when asked for such a spec.
    SDBackendManager m;
    // Capturing starts after the cases above, so the single line expected below stems from the
    // cache lookup alone.
    LogCapture log;
    EXPECT_EQ(m.init_cached_backend("nosuch"), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    std::string line = log.lines[0].second;
    // The logged line has a prefix that ends in " - "; the message begins three characters further
    // on.
    const size_t text_at = line.find(" - ");
    ASSERT_NE(text_at, std::string::npos) << line;
    line = line.substr(text_at + 3);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The newline has to go before matching, because "." in an ECMAScript regex does not match it
    // and regex_match must cover the whole text.
    line.pop_back();
    EXPECT_TRUE(std::regex_match(line, cpu_first)) << line;
    EXPECT_EQ(with_scripted_devices(line), "backend 'nosuch' was not found; devices: " + scripted);
}

// The device picked by the variable must be stored under its own name, so that another default
// token finds it again instead of creating a second backend.
TEST(BackendManager, DefaultDeviceChosenByEnvironmentIsCachedUnderItsName) {
    RegistrySpec s;
    s.name    = "Vulkan";
    s.devices = {fake::dev("Vulkan0"), fake::dev("Vulkan1")};
    Registry vk(s);
    // Selects the device with index 1, so the default differs from the first device and the test
    // can tell them apart.
    setenv("SD_VK_DEVICE", "1", 1);
    SDBackendManager m;
    ggml_backend_t first = m.init_cached_backend("auto");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(device_of(first), "Vulkan1");
    EXPECT_EQ(m.init_cached_backend("default"), first);
    EXPECT_EQ(m.cached_backend_count(), 1u);
    // An explicit name is not affected by the variable. It adds the second cache entry.
    ggml_backend_t v0 = m.init_cached_backend("vulkan0");
    EXPECT_EQ(device_of(v0), "Vulkan0");
    EXPECT_EQ(m.init_cached_backend(""), v0);
    EXPECT_EQ(m.cached_backend_count(), 2u);
    // The environment belongs to the whole process, so the variable would otherwise affect later
    // tests.
    unsetenv("SD_VK_DEVICE");
}

// Needs two registries: one that offers the split-buffer procedure and one that does not.
TEST(BackendManager, SplitBufferType) {
    Registry gpus(gpus_spec());
    RegistrySpec other;
    other.name    = "Plain";
    other.devices = {fake::dev("Plain0")};
    Registry plain(other);
    SDBackendManager m;
    // The record is shared by the whole test program, so it is reset before the calls are counted.
    fake::last_split_call() = fake::SplitCall();

    ggml_backend_t b1 = m.init_cached_backend("fakecuda1");
    ASSERT_NE(b1, nullptr);
    EXPECT_NE(m.split_buffer_type(b1, {3.0f, 1.0f, 2.0f}), nullptr);
    // A reference, so it shows the latest recorded call.
    const auto& call = fake::last_split_call();
    EXPECT_EQ(call.calls, 1);
    // The index of FakeCUDA1 within its registry, derived from the backend passed in.
    EXPECT_EQ(call.main_device, 1);
    // The three fractions arrive in order, padded with zeros to eight entries.
    EXPECT_EQ(call.fractions, (std::vector<float>{3, 1, 2, 0, 0, 0, 0, 0}));

    EXPECT_EQ(m.split_buffer_type(m.init_cached_backend("plain0"), {1.0f}), nullptr);  // no procedure
    EXPECT_EQ(m.split_buffer_type(nullptr, {1.0f}), nullptr);
    // Still 1: neither the registry without the procedure nor the null backend led to a call of
    // the fake.
    EXPECT_EQ(fake::last_split_call().calls, 1);
}

}  // namespace
