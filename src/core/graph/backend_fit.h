#pragma once
// Automatic fit of the runtime and params placement strings to the free
// memory of the GPU devices.

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/platform/sd_base.h"

namespace sd {
namespace backend_fit {

enum ComponentKind : int32_t {
    COMPONENT_DIT         = 0,
    COMPONENT_VAE         = 1,
    COMPONENT_CONDITIONER = 2,
};

struct Component {
    ComponentKind kind;
    const char* name;
    int64_t param_bytes;
    int64_t compute_reserve;
    bool splittable;
};

struct Device {
    ggml_backend_dev_t device = nullptr;
    std::string name;
    std::string description;
    int64_t free   = 0;
    int64_t total  = 0;
    int64_t budget = 0;
};

struct Decision {
    ComponentKind kind = COMPONENT_DIT;
    bool on_cpu        = false;
    std::vector<uint64_t> devices;
};

struct Plan {
    bool time_share = false;
    std::vector<Decision> decisions;
};

// One tensor record of the loaded model set, as the fit needs it. `convert`
// is the loader's answer whether the record may be converted to the global
// weight type (only consulted when a global type is set).
struct TensorRecord {
    std::string name;
    ggml_type type           = GGML_TYPE_F32;
    ggml_type requested_type = GGML_TYPE_COUNT;  // GGML_TYPE_COUNT: none
    int64_t ne[5]            = {1, 1, 1, 1, 1};
    bool convert             = false;
};

// The three components with their sizes summed from the records (records the
// caller considers unused must be left out).
std::vector<Component> measure_components(const std::vector<TensorRecord>& records, ggml_type wtype);

// The GPU devices of ggml's registry with their budgets from --max-vram.
std::vector<Device> collect_devices(const ggml_graph_cut::MaxVramAssignment& max_vram);
int64_t device_budget(int64_t free_bytes, float gib);

Plan compute_plan(const std::vector<Component>& components, const std::vector<Device>& devices);

void append_assignment(std::string& text, const std::string& key, const std::string& value);
void append_component_decision(const std::vector<Component>& components,
                               const std::vector<Device>& devices,
                               const Plan& plan,
                               ComponentKind kind,
                               const std::string& key,
                               std::string& runtime,
                               std::string& params);

bool derive_backend_specs(const std::vector<TensorRecord>& records,
                          ggml_type wtype,
                          ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime,
                          std::string& params);

bool prepare_vae_decode_retry_tiling(sd_tiling_params_t& tiling, bool video);

}  // namespace backend_fit
}  // namespace sd
