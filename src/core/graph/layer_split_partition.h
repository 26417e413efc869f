#pragma once
// Dividing a graph's parameters, by graph-cut segments, over several devices.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace sd {

struct GraphCutLayerSplitAssignment {
    std::vector<std::vector<ggml_tensor*>> backend_tensors;
    std::vector<uint64_t> backend_bytes;
    std::vector<uint64_t> segment_begin;
    std::vector<uint64_t> segment_end;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> node_backends;
    uint64_t segment_count   = 0;
    bool has_new_assignments = false;
};

using ParamBackendMap       = std::unordered_map<const ggml_tensor*, ggml_backend_t>;
using CanonicalParamResolver = std::function<ggml_tensor*(ggml_tensor*)>;

// Capacity arithmetic constants (signed 64-bit bytes).
constexpr int64_t kLayerSplitUnlimited = 0x1FFFFFFFFFFFFFFFll;
constexpr int64_t kLayerSplitReserve   = 2147483648ll;

bool partition_graph_cut_layer_split(const std::string& desc,
                                     ggml_cgraph* gf,
                                     const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_vram_limits,
                                     uint64_t default_vram_limit,
                                     ParamBackendMap& param_backends,
                                     const CanonicalParamResolver& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out);

void log_graph_cut_layer_split_assignment(const std::string& desc,
                                          const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment);

int layer_split_tensor_block_index(const std::string& name);

std::string layer_split_backend_device_display_name(ggml_backend_t backend);

// Usable bytes of a device for a layer split: free memory minus the 2 GiB
// reserve, clamped at 0; unlimited when the backend has no device or the
// device reports no free memory.
int64_t layer_split_device_capacity(ggml_backend_t backend);

// Row-split fraction of a device from its free memory: the larger of free / 8
// and free - 2 GiB, in MiB; 1.0 when that is not positive. Signed arithmetic,
// so free memory below 2 GiB cannot wrap around.
float layer_split_row_fraction(uint64_t free_bytes);

}  // namespace sd
