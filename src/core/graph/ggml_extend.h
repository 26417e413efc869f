#pragma once
// Graph-building layer: free graph helpers (ggml_ext_*), the module tree
// (GGMLBlock) with the common layers, the per-forward context record and the
// runner base that builds, allocates and evaluates one ggml graph per call.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/kernels/ggml_checked.h"
#include "core/tensor/ordered_map.h"
#include "core/graph/runner_weight_manager.h"
#include "core/tensor/tensor.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/graph/weight_adapter.h"
#include "core/tensor/tensor_storage.h"

// ------------------------------------------------------------------ device checks

// Case-insensitive test whether the backend's device name contains name.
// A null backend never matches. The check can be replaced (tests, or a
// placement layer that knows more about devices) with
// ggml_ext_set_backend_name_check; passing an empty function restores the
// default, which reads the device name from ggml.
using GGMLBackendNameCheck = std::function<bool(ggml_backend_t backend, const char* name)>;
void ggml_ext_set_backend_name_check(GGMLBackendNameCheck check);
bool ggml_ext_backend_is(ggml_backend_t backend, const char* name);
bool ggml_ext_backend_is_cpu(ggml_backend_t backend);

// ------------------------------------------------------------------ graph helpers

extern const char* const GGML_RUNNER_ONE_TENSOR_NAME;       // "ggml_runner_build_in_tensor:one"
extern const char* const GGML_RUNNER_ZERO_INT_TENSOR_NAME;  // "ggml_runner_build_in_tensor:zero_int"
extern const char* const GGML_RUNNER_FINAL_RESULT_NAME;     // "ggml_runner_final_result_tensor"

// Strides packed on axes 0, 2 and 3 (the row stride is not examined).
bool ggml_ext_is_packed(const ggml_tensor* x);

ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace = false);
ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end, bool cont = true);
std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int64_t dim, bool cont = true);
ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3);
ggml_tensor* ggml_ext_full(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* a);
ggml_tensor* ggml_ext_silu_act(ggml_context* ctx, ggml_tensor* x, bool gate_first = false);
// GELU in its tanh form and quick GELU, computed in full F32 precision (the
// CPU backend's own GELU operations read a half-precision table).
ggml_tensor* ggml_ext_gelu_precise(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_gelu_quick_precise(ggml_context* ctx, ggml_tensor* x);
// x sigmoid(gate)
ggml_tensor* ggml_ext_sigmoid_gate(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* x);
ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                             bool force_prec_f32 = false, float scale = 1.f);
ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1,
                              int s1 = 1, int p0 = 0, int p1 = 0, int d0 = 1, int d1 = 1, bool direct = false,
                              bool circular_x = false, bool circular_y = false, float scale = 1.f,
                              bool gather_rows = false, bool panels = false);
// The same convolution (no scale) with the patches gathered in F32 and one
// F32 product: F32 activations are never rounded to half precision, and an
// F16 kernel enters the product exactly.
ggml_tensor* ggml_ext_conv_2d_f32_cols(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                       ggml_tensor* b, int s0 = 1, int s1 = 1, int p0 = 0, int p1 = 0, int d0 = 1,
                                       int d1 = 1, bool circular_x = false, bool circular_y = false,
                                       bool panels = true);
ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, int lp0, int rp0, int lp1,
                              int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x = false,
                              bool circular_y = false);
// bf16_weights: the attention's projections hold BF16 weights (see
// ggml_ext_bf16_weight); the tiled CPU operation then takes its BF16 form
// where the CPU has the BF16 dot.
ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask = nullptr,
                                    bool skip_reshape = false, bool flash_attn = false, float kv_scale = 1.f,
                                    bool bf16_weights = false);
// Whether a projection weight is BF16 (from the file or the runner's weight
// type): its linear computes on BF16-rounded activations where the CPU has
// the BF16 dot, and attention between such projections may as well.
inline bool ggml_ext_bf16_weight(const ggml_tensor* w) {
    return w != nullptr && w->type == GGML_TYPE_BF16;
}
ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim,
                                         int max_period = 10000, float time_factor = 1.f);
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* qkv);
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);
float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor);
void ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value);
// Forwards ggml's own log lines to the engine log. (ggml exports a function
// of its own under the name "ggml_log_callback_default", hence this name.)
void sd_ggml_log_forward(ggml_log_level level, const char* text, void* user_data);

// LoRA-style helpers. Factor shapes come from user files: both helpers
// check them first and, when they do not fit, log a warning and return null
// (the caller skips that layer) instead of stopping the process.
bool ggml_ext_merge_lora_shapes_ok(ggml_tensor* lora_down, ggml_tensor* lora_up, ggml_tensor* lora_mid,
                                   std::string* reason = nullptr);
ggml_tensor* ggml_ext_merge_lora(ggml_context* ctx, ggml_tensor* lora_down, ggml_tensor* lora_up,
                                 ggml_tensor* lora_mid = nullptr);
// Checks the factor shapes of a LoKr adapter against the layer input h
// without building anything; false (with a reason) when they do not fit.
bool ggml_ext_lokr_shapes_ok(ggml_tensor* h, ggml_tensor* w1, ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2,
                             ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv, std::string* reason = nullptr);
ggml_tensor* ggml_ext_lokr_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* h, ggml_tensor* w1,
                                   ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2, ggml_tensor* w2a,
                                   ggml_tensor* w2b, bool is_conv,
                                   WeightAdapter::ForwardParams::conv2d_params_t conv_params, float scale);

// Every leaf of the graph (a source that is not itself a node), in
// first-seen order walking the nodes and their sources.
std::vector<ggml_tensor*> ggml_ext_graph_leaves(ggml_cgraph* gf);

// ------------------------------------------------------------------ forward context

struct GGMLRunnerDebugTensor {
    ggml_tensor* tensor = nullptr;
    std::string label;
};

struct GGMLRunnerContext {
    ggml_backend_t backend    = nullptr;
    ggml_context* ggml_ctx    = nullptr;
    bool flash_attn_enabled   = false;
    bool conv2d_direct_enabled = false;
    // Convolutions on the CPU backend gather their patches with our own
    // row-parallel operation instead of ggml's im2col (same values).
    bool conv2d_gather_rows_enabled = true;
    // Linears with F16 weights on the CPU backend multiply through our own
    // F32 product (F32 activations, weight converted once per block).
    bool mul_mat_f16w_enabled = true;
    // Convolutions on the CPU backend gather F32 patch panels into a cache-
    // sized buffer and multiply them with the F16-weight product's kernel
    // (no patch matrix, F32 activations).
    bool conv2d_panels_enabled = true;
    // Convolutions keep their activations in F32 (F32 patches, depthwise
    // ones computed directly) where a network needs the precision.
    bool conv2d_f32_input_enabled = false;
    bool circular_x_enabled   = false;
    bool circular_y_enabled   = false;
    ggml_tensor* ip_adapter_tokens = nullptr;
    float ip_adapter_scale         = 1.f;
    std::shared_ptr<WeightAdapter> weight_adapter;
    std::vector<GGMLRunnerDebugTensor>* debug_tensors = nullptr;
    std::function<ggml_tensor*(const std::string&)> get_cache_tensor;
    std::function<void(const std::string&, ggml_tensor*)> set_cache_tensor;
    std::function<void(ggml_tensor*, const void*)> set_input_data;
    std::map<std::pair<ggml_tensor*, int>, ggml_tensor*> quantized_inputs;
};

// Products of routed expert weights as ggml_mul_mat_id(as, b, ids) [M, U, T],
// plus ggml_add_id's per-expert bias when `bias` is given: on the CPU
// backend through the F16-weight product's kernel (F32 activations) where
// it applies, else ggml's operations. With a backend evaluation callback
// installed (importance collection observes expert products) ggml's
// operation is kept.
ggml_tensor* ggml_ext_mul_mat_id(GGMLRunnerContext* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids,
                                 ggml_tensor* bias = nullptr);

// ------------------------------------------------------------------ block tree

class GGMLBlock {
public:
    std::unordered_map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    std::unordered_map<std::string, ggml_tensor*> params;

    GGMLBlock()                            = default;
    GGMLBlock(const GGMLBlock&)            = delete;
    GGMLBlock& operator=(const GGMLBlock&) = delete;
    GGMLBlock(GGMLBlock&& other) noexcept { *this = std::move(other); }
    GGMLBlock& operator=(GGMLBlock&& other) noexcept {
        blocks = std::move(other.blocks);
        params = std::move(other.params);
        other.blocks.clear();
        other.params.clear();
        return *this;
    }

    virtual void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             std::string prefix);
    virtual ggml_op param_usage_op(const std::string& name) const;
    virtual std::string get_desc();

    void init(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
              std::string prefix = "");
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "");
    uint64_t get_params_mem_size();
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops);
    void get_all_blocks(std::vector<GGMLBlock*>& out);

    // The child block of that name as T. Forwards only look up names their
    // constructor created, so a missing or mistyped child is a broken
    // invariant.
    template <typename T>
    T* child(const std::string& name) {
        auto it = blocks.find(name);
        GGML_ASSERT(it != blocks.end() && "child block exists");
        T* c = dynamic_cast<T*>(it->second.get());
        GGML_ASSERT(c != nullptr && "child block has the expected type");
        return c;
    }

    // Whether the weight of every named child block is BF16 (ggml_ext_bf16_weight):
    // the projections giving an attention's queries and keys, whose products
    // run on the BF16 dot where the CPU has it; the attention between them
    // may then run there as well.
    bool bf16_projections(std::initializer_list<std::string> names);

protected:
    // Not virtual on purpose: blocks are owned by shared_ptrs made for their
    // concrete class, whose deleter runs the right destructor.
    ~GGMLBlock() = default;
};

class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) = 0;

protected:
    ~UnaryBlock() = default;
};

// Type of a weight that mirrors a file tensor: the requested type of the
// entry, else its stored type; F32 when the map has no such entry.
ggml_type ggml_ext_lookup_weight_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                      const std::string& name);

// The type an embedding table is kept in: `type` when row lookup supports it
// (F16 and the legacy 4/5/8-bit quantisations), otherwise F32.
ggml_type ggml_ext_embedding_table_type(ggml_type type);

// Whether the blocks whose parameters live in ctx keep BF16 convolution
// kernels as BF16 (their module runs on the CPU backend and the CPU has the
// BF16 dot, gemm_bf16w_active()); elsewhere kernels are converted to F16
// at load. A runner marks its parameter context when it creates it and
// unmarks it before freeing it.
void ggml_ext_mark_bf16_conv_params(const ggml_context* ctx, bool keep_bf16);
bool ggml_ext_bf16_conv_params(const ggml_context* ctx);

class Linear : public UnaryBlock {
public:
    int64_t in_features;
    int64_t out_features;
    bool bias;
    bool force_f32;
    bool force_prec_f32;
    bool allow_weight_scale;
    bool has_weight_scale   = false;
    bool convrot            = false;
    int32_t convrot_group_size = 0;
    float scale;
    std::string prefix;

    Linear(int64_t in_features, int64_t out_features, bool bias = true, bool force_f32 = false,
           bool force_prec_f32 = false, float scale = 1.f, bool allow_weight_scale = false);
    ~Linear() = default;

    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    // forward of the gated GELU of the projection p (GELU of its second
    // half times the first) with the gating done while the CPU product
    // packs its activations, where forward takes that product and it takes
    // p so (ggml_mul_mat_f16w_geglu_linear); else null, and the caller
    // gates and calls forward.
    ggml_tensor* forward_geglu(GGMLRunnerContext* ctx, ggml_tensor* p);
};

class Conv2d : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    std::pair<int, int> kernel_size;  // (h, w)
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale = 1.f;
    std::string prefix;

    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
           std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
           std::pair<int, int> dilation = {1, 1}, bool bias = true);
    ~Conv2d() = default;

    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    std::string get_desc() override { return "Conv2d"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    WeightAdapter::ForwardParams forward_params(GGMLRunnerContext* ctx) const;
};

class Conv2d_grouped : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int32_t groups;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool bias;
    float scale;
    std::string prefix;

    Conv2d_grouped(int64_t in_channels, int64_t out_channels, int32_t groups, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                   std::pair<int, int> dilation = {1, 1}, bool bias = true, float scale = 1.f);
    ~Conv2d_grouped() = default;

    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    std::string get_desc() override { return "Conv2d_grouped"; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Conv3d : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    std::tuple<int, int, int> kernel_size;  // (t, h, w)
    std::tuple<int, int, int> stride;
    std::tuple<int, int, int> padding;
    std::tuple<int, int, int> dilation;
    bool bias;
    bool im2col_f32;
    std::string prefix;

    Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
           std::tuple<int, int, int> stride = {1, 1, 1}, std::tuple<int, int, int> padding = {0, 0, 0},
           std::tuple<int, int, int> dilation = {1, 1, 1}, bool bias = true, bool im2col_f32 = false);
    ~Conv3d() = default;

    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Identity : public UnaryBlock {
public:
    ~Identity() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class RMSNorm : public UnaryBlock {
public:
    int64_t hidden_size;
    float eps;
    std::string prefix;

    RMSNorm(int64_t hidden_size, float eps = 1e-6f);
    ~RMSNorm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class LayerNorm : public UnaryBlock {
public:
    int64_t normalized_shape;
    float eps;
    bool elementwise_affine;
    bool bias;
    std::string prefix;

    LayerNorm(int64_t normalized_shape, float eps = 1e-5f, bool elementwise_affine = true, bool bias = true);
    ~LayerNorm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class GroupNorm : public GGMLBlock {
public:
    int64_t num_groups;
    int64_t num_channels;
    float eps;
    bool affine;
    std::string prefix;

    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-6f, bool affine = true);
    ~GroupNorm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // The norm of x + e, e one value per channel and image ([1, 1, C, N]);
    // e null: forward.
    ggml_tensor* forward_added(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e);
};

class Embedding : public UnaryBlock {
public:
    int64_t embedding_dim;
    int64_t num_embeddings;

    Embedding(int64_t num_embeddings, int64_t embedding_dim);
    ~Embedding() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_op param_usage_op(const std::string& name) const override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* ids) override;
};

// ------------------------------------------------------------------ runner

class GGMLRunner;

// Seams through which the placement layer (graph cut under a VRAM budget and
// layer split across devices) joins the graph computation. Installed once,
// process-wide; while unset, every graph runs whole on its runner's
// backends.
struct GGMLRunnerPlacementHooks {
    // Step before execution: assigns layer-split backends; false fails the
    // call (after the hook logged why).
    std::function<bool(GGMLRunner& runner, ggml_cgraph* gf)> assign_layer_split_backends;
    // Graph cut: returns an engaged value when it executed the graph in
    // segments (the inner optional is the call's result), nothing when the
    // whole graph should run.
    std::function<std::optional<std::optional<sd::Tensor<float>>>(GGMLRunner& runner, ggml_cgraph* gf, int n_threads,
                                                                   bool no_return)>
        run_graph_cut;
    // Whole-graph evaluation on a single backend, e.g. with the host's
    // evaluation callback; unset means ggml_backend_graph_compute.
    std::function<ggml_status(ggml_backend_t backend, ggml_cgraph* gf)> single_backend_compute;
};
void ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks hooks);
const GGMLRunnerPlacementHooks& ggml_runner_placement_hooks();

class GGMLRunner {
public:
    // Fields are public so that the placement layer and owners can reach
    // them; a runner is driven by one thread at a time.
    ggml_backend_t runtime_backend = nullptr;
    ggml_context* params_ctx       = nullptr;
    ggml_context* cache_ctx        = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    ggml_context* compute_ctx      = nullptr;
    ggml_gallocr_t compute_allocr  = nullptr;
    uint64_t max_graph_vram_bytes  = 0;
    bool stream_layers_enabled     = false;
    uint64_t stream_budget_bytes   = 0;
    bool graph_cut_layer_split_enabled = false;
    std::vector<uint64_t> graph_cut_layer_split_backend_vram_limits;
    std::vector<ggml_backend_t> runtime_backends;
    ggml_backend_sched_t sched      = nullptr;
    uint64_t sched_graph_size       = 0;
    ggml_backend_t sched_cpu_backend = nullptr;
    bool eval_callback_warned       = false;
    std::shared_ptr<WeightAdapter> weight_adapter;
    std::weak_ptr<RunnerWeightManager> weight_manager;
    std::unordered_set<const ggml_tensor*> resident_params;
    std::vector<ggml_tensor*> prepared_params;
    std::unordered_set<const ggml_tensor*> prepared_params_set;
    bool params_tensor_set_dirty = true;
    std::vector<float> one_data  = {1.f};
    ggml_tensor* one_tensor      = nullptr;
    std::vector<int32_t> zero_int_data = {0};
    ggml_tensor* zero_int_tensor = nullptr;
    std::map<ggml_tensor*, const void*> backend_tensor_data_map;
    std::map<std::string, ggml_tensor*> cache_tensor_map;
    std::vector<GGMLRunnerDebugTensor> debug_tensors;
    std::string final_result_name = GGML_RUNNER_FINAL_RESULT_NAME;
    bool flash_attn_enabled     = false;
    bool conv2d_direct_enabled  = false;
    bool conv2d_gather_rows_enabled = true;
    bool mul_mat_f16w_enabled   = true;
    bool conv2d_panels_enabled  = true;
    bool circular_x_enabled     = false;
    bool circular_y_enabled     = false;
    // Cached graph-cut plans; owned and interpreted by the placement layer.
    std::shared_ptr<void> graph_cut_plan_cache;
    std::unordered_set<const ggml_tensor*> params_tensor_set;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> layer_split_param_backends;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> layer_split_node_backends;
    bool layer_split_warned = false;

    GGMLRunner(ggml_backend_t runtime_backend, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    GGMLRunner(const GGMLRunner&)            = delete;
    GGMLRunner& operator=(const GGMLRunner&) = delete;

    virtual std::string get_desc() = 0;
    virtual ~GGMLRunner();
    virtual GGMLRunnerContext get_context();

    // Owner switches.
    void set_max_graph_vram_bytes(uint64_t bytes) { max_graph_vram_bytes = bytes; }
    void set_flash_attention_enabled(bool enabled) { flash_attn_enabled = enabled; }
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) { weight_adapter = adapter; }
    void set_graph_cut_layer_split_enabled(bool enabled);
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits);
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends);
    void set_stream_layers_enabled(bool enabled);

    ggml_cgraph* new_graph_custom(uint64_t size);
    ggml_tensor* make_input(const sd::Tensor<float>& t);
    ggml_tensor* make_input(const sd::Tensor<int>& t);

    void free_compute_ctx();
    void free_compute_buffer();
    void runner_done();
    bool ensure_sched(ggml_cgraph* gf);

    template <typename T = float>
    std::optional<sd::Tensor<T>> compute(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                         bool runner_done_after = false,
                                         bool free_compute_buffer_immediately = false,
                                         bool release_params_after = false, bool no_return = false);
    template <typename T = float>
    std::optional<sd::Tensor<T>> execute_graph(ggml_cgraph* gf, int n_threads, bool free_compute_buffer_immediately,
                                               bool release_params_after, bool keep_inputs, bool no_return,
                                               const std::unordered_set<std::string>* cache_names);
    bool prepare_execute_graph_weights(ggml_cgraph* gf, std::vector<ggml_tensor*>& used,
                                       std::vector<ggml_tensor*>& to_prepare, bool skip_resident);
    std::vector<ggml_tensor*> collect_used_param_tensors(ggml_cgraph* gf);
    void rebuild_params_tensor_set();
    void copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear_after);
    template <typename T = float>
    std::optional<sd::Tensor<T>> read_graph_tensor(ggml_tensor* t, const char* label);
    void free_compute_backend_param_tensors(const std::vector<ggml_tensor*>& tensors);
    template <typename T = float>
    static sd::Tensor<T> restore_trailing_singleton_dims(std::optional<sd::Tensor<T>> result, size_t rank);

    // Cache tensors.
    ggml_tensor* get_cache_tensor(const std::string& name);
    // Drops every cache tensor: the pending map, the cache context and its
    // buffer.
    void free_cache();
    void set_cache_tensor(const std::string& name, ggml_tensor* tensor);
    void set_input_data(ggml_tensor* tensor, const void* data);
    bool copy_cache_tensors_to_cache_buffer(const std::unordered_set<std::string>* cache_names);

protected:
    bool create_compute_ctx();
    void print_debug_tensors(ggml_cgraph* gf);
};

template <>
std::optional<sd::Tensor<float>> GGMLRunner::compute<float>(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                                            bool runner_done_after,
                                                            bool free_compute_buffer_immediately,
                                                            bool release_params_after, bool no_return);
template <>
std::optional<sd::Tensor<float>> GGMLRunner::execute_graph<float>(ggml_cgraph* gf, int n_threads,
                                                                  bool free_compute_buffer_immediately,
                                                                  bool release_params_after, bool keep_inputs,
                                                                  bool no_return,
                                                                  const std::unordered_set<std::string>* cache_names);
template <>
std::optional<sd::Tensor<float>> GGMLRunner::read_graph_tensor<float>(ggml_tensor* t, const char* label);
template <>
sd::Tensor<float> GGMLRunner::restore_trailing_singleton_dims<float>(std::optional<sd::Tensor<float>> result,
                                                                     size_t rank);
