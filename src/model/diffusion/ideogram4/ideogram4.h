#pragma once
// Ideogram 4: one sequence of projected text hidden states and image tokens
// through a stack of sandwich-normalised layers, each modulated from one
// shared timestep vector. A checkpoint may carry a second network, trained
// for the unconditional pass, under "<prefix>.uncond.".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace Ideogram4 {

// Language-model layers whose hidden states are stacked per text token.
constexpr int64_t LLM_HIDDEN_STATE_LAYERS = 13;
// Image positions start here so that they never meet text positions.
constexpr float kImagePositionOffset = 65536.f;

struct Ideogram4Config {
    int64_t emb_dim           = 4608;
    int64_t num_layers        = 34;
    int64_t num_heads         = 18;
    int64_t intermediate_size = 12288;
    int64_t adaln_dim         = 512;
    int64_t in_channels       = 128;
    int64_t llm_cond_dim      = 53248;
    int64_t rope_theta        = 5000000;
    float eps                 = 1e-5f;
    int32_t patch_size        = 2;
    int32_t ae_channels       = 32;
    std::vector<int32_t> mrope_section = {24, 20, 20};

    // Why this configuration cannot make a network (empty when it can).
    std::string error;

    int64_t head_dim() const { return num_heads > 0 ? emb_dim / num_heads : 0; }
    // Fills `error` for sizes no network can be built with.
    void validate();
};

// Largest layer index + 1 among the names "<prefix>.layers.<n>.…"; 0 when
// none. Indices too large for any checkpoint set *overflow.
int64_t count_layers(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                     bool* overflow);

// True when a tensor of the second network ("<prefix>.uncond.…") exists.
bool has_uncond_network(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix);

// Position rows (three axes) of Lt text tokens and an H x W image grid.
std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t W, int64_t H);

// The per-token rotary table: each axis rotated at the same frequencies,
// then axis 1 supplies slots 1, 4, … below 3·section[1] and axis 2 slots
// 2, 5, … below 3·section[2]; axis 0 the rest. Rows of hd/2 · 4 values.
std::vector<std::vector<float>> mrope_table(const std::vector<std::vector<float>>& ids, int head_dim, float theta,
                                            const std::vector<int32_t>& sections,
                                            const std::vector<std::vector<int>>& wrap = {});

// Latent [W, H, ae·p², 1] (channel i + p·j + p²·c) to tokens [ae·p², W·H, 1]
// (feature c + ae·(i + p·j)), and back.
ggml_tensor* unfold_channels(ggml_context* g, ggml_tensor* x, int64_t p, int64_t ae);
ggml_tensor* fold_channels(ggml_context* g, ggml_tensor* tokens, int64_t W, int64_t H, int64_t p, int64_t ae);

class Ideogram4Transformer : public GGMLBlock {
public:
    Ideogram4Config config;
    explicit Ideogram4Transformer(const Ideogram4Config& config);
    // x [W, H, C, 1]; context [llm_cond_dim, Lt, 1] or null; pe [2, 2,
    // hd/2, L]; indicator I32 [L, 1]. Returns the prediction [W, H, C, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, ggml_tensor* indicator);
};

class Ideogram4Runner : public DiffusionModelRunner {
public:
    Ideogram4Config config;
    std::shared_ptr<Ideogram4Transformer> model;
    std::shared_ptr<Ideogram4Transformer> uncond_model;
    bool has_uncond = false;
    std::string uncond_prefix;
    std::vector<float> pe_vec;
    std::vector<int32_t> indicator_vec;

    Ideogram4Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~Ideogram4Runner() override = default;

    bool ok() const { return model != nullptr; }

    std::string get_desc() override { return "ideogram4"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, bool use_uncond);
};

}  // namespace Ideogram4
