// The placement rules are tested over scripted devices (the fake registry,
// loopback RPC servers). ggml's backend libraries can bring real GPU-type
// devices (a Vulkan device, say) that would become what "gpu", "auto" and the
// default mean and add to the device counts these tests expect. Before the
// first test the libraries are loaded as the engine loads them and every
// registry other than the CPU's and RPC's is removed again, so each program
// sees the CPU, RPC and its own fake devices whatever the machine has. The
// real devices are tested by the device tests (tests/vulkan).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"

namespace {

class ScriptedDevicesOnly : public ::testing::Environment {
public:
    void SetUp() override {
        ggml_backend_load_all_once();
        std::vector<ggml_backend_reg_t> real;
        for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            const char* name       = ggml_backend_reg_name(reg);
            if (name == nullptr || (std::strcmp(name, "CPU") != 0 && std::strcmp(name, "RPC") != 0)) {
                real.push_back(reg);
            }
        }
        for (ggml_backend_reg_t reg : real) {
            std::printf("left out for these tests: backend %s with %zu devices\n", ggml_backend_reg_name(reg),
                        ggml_backend_reg_dev_count(reg));
            ggml_backend_unload(reg);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const kScriptedDevicesOnly =
    ::testing::AddGlobalTestEnvironment(new ScriptedDevicesOnly);

}  // namespace
