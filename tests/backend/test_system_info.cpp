/*
 * Checks the system information text, first against the real CPU backend and then against fake
 * registries with chosen feature lists.
 */
#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"
#include "fake_registry.h"
#include "log_capture.h"

namespace {

TEST(SystemInfo, BuiltOnceFromTheCpuFeatures) {
    const char* a = sd_get_system_info();
    const char* b = sd_get_system_info();
    ASSERT_NE(a, nullptr);
    // Compares addresses, not text: the second call must return the same stored string.
    EXPECT_EQ(a, b);
    std::string text = a;
    ASSERT_EQ(text.rfind("System Info: \n", 0), 0u);
    // the linked CPU backend reports its features as "   NAME = VALUE | " items
    EXPECT_EQ(text, sd_build_system_info_text(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)));
    // The header is 14 characters long, so only a longer text contains features and must end with
    // a separator.
    if (text.size() > 14) {
        EXPECT_EQ(text.substr(text.size() - 3), " | ");
    }
}

// A null name or a null value ends the list. In the third case A is printed, the null name stops
// the loop and B never appears.
TEST(SystemInfo, FeatureLists) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> features;
        std::string text;
    } cases[] = {
        {{}, "System Info: \n"},
        {{{"SSE3", "1"}, {"AVX2", "1"}}, "System Info: \n   SSE3 = 1 |    AVX2 = 1 | "},
        {{{"A", "x"}, {nullptr, "1"}, {"B", "2"}}, "System Info: \n   A = x | "},
        {{{"A", nullptr}, {"B", "2"}}, "System Info: \n"},
    };
    for (const auto& c : cases) {
        fake::RegistrySpec s;
        s.name          = "FakeCPU";
        s.devices       = {fake::dev("FakeCPU0", 0, GGML_BACKEND_DEVICE_TYPE_CPU)};
        s.features_proc = true;
        s.features      = c.features;
        fake::Registry r(s, false);
        EXPECT_EQ(sd_build_system_info_text(r.device(0)), c.text);
    }
}

TEST(SystemInfo, MissingDeviceOrProcedureGivesTheHeaderAndAWarning) {
    fake::RegistrySpec s;
    s.name    = "FakeCPU";
    s.devices = {fake::dev("FakeCPU0", 0, GGML_BACKEND_DEVICE_TYPE_CPU)};
    fake::Registry r(s, false);
    LogCapture log;
    EXPECT_EQ(sd_build_system_info_text(r.device(0)), "System Info: \n");
    EXPECT_EQ(sd_build_system_info_text(nullptr), "System Info: \n");
    // One warning for the device without a feature procedure and one for the null device.
    EXPECT_EQ(log.count("unable to get CPU features"), 2u);
}

}  // namespace
