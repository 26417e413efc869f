#include <gtest/gtest.h>

#include <cstdlib>

#include "core/graph/ggml_extend_backend.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

using fake::Registry;
using fake::RegistrySpec;

RegistrySpec gpus_spec() {
    RegistrySpec s;
    s.name    = "FakeCUDA";
    s.devices = {fake::dev("FakeCUDA0"), fake::dev("FakeCUDA1"), fake::dev("FakeCUDA2")};
    s.devices[1].host_ptr    = true;
    s.devices[2].refuse_init = true;
    s.split_buffer_type      = true;
    return s;
}

std::string device_of(ggml_backend_t b) {
    return b && ggml_backend_get_device(b) ? ggml_backend_dev_name(ggml_backend_get_device(b)) : "";
}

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
        {"te=nosuch", "", "", "backend 'nosuch' was not found"},
        {"fakecuda0 & nosuch", "", "", "backend 'nosuch' was not found"},
        {"", "fakecuda0&fakecuda1", "", "params_backend does not accept device lists ('fakecuda0&fakecuda1')"},
        {"", "vae=nosuch", "", "backend 'nosuch' was not found"},
        {"", "", "column", "invalid split mode 'column' (expected layer or row)"},
        {"", "", "te=Column", "invalid split mode 'Column' (expected layer or row)"},
        {"", "bogus=1", "", "unknown backend module 'bogus'"},
        {"te=", "", "", "invalid backend assignment 'te='"},
    };
    for (const auto& c : cases) {
        SDBackendManager m;
        std::string error;
        bool ok = m.init(c.runtime, c.params, c.split, &error);
        if (c.message) {
            EXPECT_FALSE(ok) << c.message;
            EXPECT_EQ(error, c.message);
        } else {
            EXPECT_TRUE(ok) << error;
        }
        EXPECT_EQ(m.cached_backend_count(), 0u) << "validation creates no backend";
    }
}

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
    EXPECT_EQ(m.cached_backend_count(), 1u);
}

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
    EXPECT_EQ(m.runtime_backends(SD_BACKEND_MODULE_TE), std::vector<ggml_backend_t>{diff[0]});

    EXPECT_TRUE(m.params_backend_is_disk(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(m.params_backend_follows_runtime(SD_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(m.params_backend(SD_BACKEND_MODULE_DIFFUSION), diff[0]);
    EXPECT_TRUE(m.params_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_FALSE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_TRUE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_VAE));

    EXPECT_EQ(m.split_mode(SD_BACKEND_MODULE_DIFFUSION), SD_BACKEND_SPLIT_ROW);
    EXPECT_EQ(m.split_mode(SD_BACKEND_MODULE_TE), SD_BACKEND_SPLIT_LAYER);

    EXPECT_TRUE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_VAE));         // CPU
    EXPECT_FALSE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_DIFFUSION));  // FakeCUDA0
    ASSERT_TRUE(m.init("fakecuda1", nullptr, nullptr, nullptr));
    EXPECT_TRUE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_VAE));  // FakeCUDA1 wraps host memory
}

TEST(BackendManager, SpellingsOfOneDeviceShareOneBackend) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    ggml_backend_t a = m.init_cached_backend("FakeCUDA0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(m.init_cached_backend("fakecuda0"), a);
    EXPECT_EQ(m.init_cached_backend(" FAKECUDA "), a);  // registry name
    EXPECT_EQ(m.init_cached_backend("auto"), a);
    EXPECT_EQ(m.cached_backend_count(), 1u);
    m.reset();
    EXPECT_EQ(m.cached_backend_count(), 0u);
    ggml_backend_t b = m.init_cached_backend("fakecuda0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(m.cached_backend_count(), 1u);
}

TEST(BackendManager, FailuresAreLoggedAndSkipped) {
    Registry gpus(gpus_spec());
    SDBackendManager m;
    LogCapture log;
    EXPECT_EQ(m.init_cached_backend("nosuch"), nullptr);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "backend 'nosuch' was not found"));
    EXPECT_EQ(m.init_cached_backend("FakeCUDA2"), nullptr);
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "failed to initialize backend 'FakeCUDA2'"));

    ASSERT_TRUE(m.init("te=fakecuda2&fakecuda1", nullptr, nullptr, nullptr));
    auto list = m.runtime_backends(SD_BACKEND_MODULE_TE);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(device_of(list[0]), "FakeCUDA1");
    EXPECT_TRUE(log.has(SD_LOG_LEVEL_ERROR, "failed to initialize backend 'fakecuda2' for module te"));
    EXPECT_EQ(m.runtime_backend(SD_BACKEND_MODULE_TE), nullptr);
    EXPECT_FALSE(m.runtime_backend_is_cpu(SD_BACKEND_MODULE_TE));
    EXPECT_FALSE(m.runtime_backend_supports_host_buffer(SD_BACKEND_MODULE_TE));
}

TEST(BackendManager, DefaultDeviceChosenByEnvironmentIsCachedUnderItsName) {
    RegistrySpec s;
    s.name    = "Vulkan";
    s.devices = {fake::dev("Vulkan0"), fake::dev("Vulkan1")};
    Registry vk(s);
    setenv("SD_VK_DEVICE", "1", 1);
    SDBackendManager m;
    ggml_backend_t first = m.init_cached_backend("auto");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(device_of(first), "Vulkan1");
    EXPECT_EQ(m.init_cached_backend("default"), first);
    EXPECT_EQ(m.cached_backend_count(), 1u);
    ggml_backend_t v0 = m.init_cached_backend("vulkan0");
    EXPECT_EQ(device_of(v0), "Vulkan0");
    EXPECT_EQ(m.init_cached_backend(""), v0);
    EXPECT_EQ(m.cached_backend_count(), 2u);
    unsetenv("SD_VK_DEVICE");
}

TEST(BackendManager, SplitBufferType) {
    Registry gpus(gpus_spec());
    RegistrySpec other;
    other.name    = "Plain";
    other.devices = {fake::dev("Plain0")};
    Registry plain(other);
    SDBackendManager m;
    fake::last_split_call() = fake::SplitCall();

    ggml_backend_t b1 = m.init_cached_backend("fakecuda1");
    ASSERT_NE(b1, nullptr);
    EXPECT_NE(m.split_buffer_type(b1, {3.0f, 1.0f, 2.0f}), nullptr);
    const auto& call = fake::last_split_call();
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.main_device, 1);
    EXPECT_EQ(call.fractions, (std::vector<float>{3, 1, 2, 0, 0, 0, 0, 0}));

    EXPECT_EQ(m.split_buffer_type(m.init_cached_backend("plain0"), {1.0f}), nullptr);  // no procedure
    EXPECT_EQ(m.split_buffer_type(nullptr, {1.0f}), nullptr);
    EXPECT_EQ(fake::last_split_call().calls, 1);
}

}  // namespace
