#pragma once
// Cutting a compute graph into segments at named marks, measuring and merging
// the segments under a VRAM budget, and running a plan segment by segment.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace sd {
namespace ggml_graph_cut {

constexpr const char* kCutPrefix        = "ggml_runner_cut:";
constexpr const char* kFinalResultName  = "ggml_runner_final_result_tensor";
constexpr const char* kFinalSegmentName = "ggml_runner.final";

using ParamTensorSet = std::unordered_set<const ggml_tensor*>;

struct LeafSignature {
    int32_t leaf_index = -1;
    int32_t type       = 0;
    int64_t ne[4]      = {0, 0, 0, 0};
};

struct Segment {
    struct InputRef {
        enum Kind : int32_t {
            leaf          = 0,
            cached_output = 1,
            param         = 2,
        };
        int32_t kind = leaf;
        std::string name;
        int32_t leaf_index = -1;
        int32_t node_index = -1;
    };

    uint64_t compute_buffer_bytes = 0;
    uint64_t output_bytes         = 0;
    uint64_t input_bytes          = 0;
    uint64_t cached_input_bytes   = 0;
    uint64_t param_bytes          = 0;
    std::string name;
    std::vector<int32_t> node_indices;
    std::vector<int32_t> output_indices;
    std::vector<InputRef> inputs;
    bool resident = false;
};

struct Plan {
    bool valid    = false;
    bool has_cuts = false;
    bool enabled  = true;
    int32_t n_nodes = 0;
    int32_t n_leafs = 0;
    std::vector<LeafSignature> leaf_signatures;
    std::vector<Segment> segments;
};

// Saved storage of a tensor while a measurement fakes it.
struct TensorRuntimeBinding {
    ggml_backend_buffer_t buffer = nullptr;
    void* data                   = nullptr;
    void* extra                  = nullptr;
};

// ---------------------------------------------------------------- marks and plans

std::string make_graph_cut_name(const std::string& group, const std::string& name);
void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name);
bool is_graph_cut_tensor(const ggml_tensor* tensor);
// The group of a cut-mark name (text between the prefix and the first '|').
std::string graph_cut_group(const char* name);

Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params);
Segment make_segment_seed(const Plan& plan, size_t start_segment_index, size_t end_segment_index);
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment);
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out);

ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input);
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, uint64_t output_index);
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment);
std::unordered_set<std::string> collect_future_input_names(ggml_cgraph* gf, const Plan& plan, uint64_t segment_index);
// Storage of every leaf input of the plan's segments that has a buffer now,
// so it can be put back before each segment runs.
using LeafBindings = std::unordered_map<ggml_tensor*, TensorRuntimeBinding>;
LeafBindings save_leaf_bindings(ggml_cgraph* gf, const Plan& plan);
// Before running `segment`: gives its leaf inputs their saved storage (none
// when nothing was saved) and clears the storage of its cached-output inputs
// and of its nodes, for the segment's own allocation to fill.
void reset_segment_bindings(ggml_cgraph* gf, const Segment& segment, const LeafBindings& saved);
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan);
int32_t leaf_count(ggml_cgraph* gf);
ggml_tensor* leaf_tensor(ggml_cgraph* gf, int32_t index);
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor);
ggml_tensor* cache_source_tensor(ggml_tensor* tensor);
uint64_t cache_tensor_bytes(const ggml_tensor* tensor);

// Bytes a segment needs on the device while it runs.
uint64_t segment_cost(const Segment& segment);

// ---------------------------------------------------------------- VRAM budget

struct MaxVramAssignment {
    float default_gib = 0.0f;
    std::unordered_map<std::string, float> backend_gib;
    std::unordered_map<std::string, uint64_t> resolved_bytes;

    void reset(float gib);
    bool parse(const std::string& text, std::string* error);
    bool canonicalize_backend_keys(std::string* error);
    uint64_t bytes_for_backend(ggml_backend_t backend);
};

bool parse_max_vram_budget_value(const std::string& text, float* out, std::string* error);
uint64_t max_vram_gib_to_bytes(float gib);
float resolve_max_vram_gib(float gib, ggml_backend_t backend);

struct PlanCache {
    Plan base;
    Plan budgeted;
    uint64_t budget_bytes = 0;
};

Plan apply_max_vram_budget(ggml_cgraph* gf,
                           const Plan& plan,
                           uint64_t budget_bytes,
                           ggml_backend_t backend,
                           const ParamTensorSet& params,
                           const char* log_name);
void annotate_residency(Plan& plan, uint64_t budget_bytes);
Plan resolve_plan(ggml_backend_t backend,
                  ggml_cgraph* gf,
                  PlanCache* cache,
                  uint64_t budget_bytes,
                  const ParamTensorSet& params,
                  const char* log_name);

// ---------------------------------------------------------------- segmented execution

// Whether a graph runs segment by segment: a non-zero budget, a runtime
// backend that is not a CPU backend, no further runtime backends, and a plan
// with cut marks and at least two segments.
bool should_execute_segmented(ggml_backend_t runtime_backend,
                              uint64_t budget_bytes,
                              size_t extra_runtime_backends,
                              const Plan& plan);
// Test seam: lets segmented execution run on a CPU backend.
void set_segmented_execution_on_cpu(bool allowed);

struct SegmentHooks {
    // After the segment graph is allocated, before it is computed (stage
    // weights, upload inputs that have no storage). False fails the run.
    std::function<bool(size_t index, const Segment& segment, ggml_cgraph* segment_graph)> before_compute;
    // After the segment computed and its outputs were cached.
    std::function<void(size_t index, const Segment& segment)> after_compute;
};

// Runs a plan on one backend, segment after segment, carrying the marked
// outputs that later segments read in a cache buffer on the backend. The
// full graph's leaves must either have storage or be given storage by
// before_compute. On success the last segment's result node (F32) is copied
// to result_out when it is not null. The full graph is not valid for
// execution afterwards.
bool compute_plan_segments(ggml_backend_t backend,
                           ggml_cgraph* gf,
                           const Plan& plan,
                           int n_threads,
                           std::vector<float>* result_out,
                           const SegmentHooks* hooks,
                           const char* log_name);

}  // namespace ggml_graph_cut
}  // namespace sd
