#pragma once
// The SigLIP vision tower: a ViT without class token, whose patch kernel has
// a bias, tanh-approximated GELU and LayerNorms at 1e-6, post-normed over
// every token. HunyuanVideo's image-to-video model reads its start frame
// through it (all patch tokens, not a pooled vector).
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"

// Sizes read from the weights; the head count is not stored in them, so it
// follows the published towers: heads of 72 where they divide the width
// (so400m: 1152 = 16 x 72), heads of 64 otherwise (base 768, large 1024).
struct SiglipVisionConfig {
    int64_t hidden_size       = 0;
    int64_t intermediate_size = 0;
    int64_t num_heads         = 0;
    int32_t num_layers        = 0;
    int32_t patch_size        = 0;
    int32_t image_size        = 0;
    // Why the runner has no tower ("" when it has one).
    std::string error;

    // A message when the weights under prefix (ending in ".") do not make a
    // tower, else "" and the sizes filled.
    std::string detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                    const std::string& prefix);
};

class SiglipVisionModel : public GGMLBlock {
public:
    SiglipVisionConfig config;
    explicit SiglipVisionModel(const SiglipVisionConfig& config);
    // pixel_values [S, S, 3, N] -> post-normed tokens [hidden, (S / p)^2, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values);
};

class SiglipVisionRunner : public GGMLRunner {
public:
    SiglipVisionConfig config;
    std::shared_ptr<SiglipVisionModel> model;
    std::string prefix;

    // prefix: where the tower's "embeddings.", "encoder." and
    // "post_layernorm." live. A tower that cannot be built logs why and has
    // no model (ok() false); every call on it fails.
    SiglipVisionRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~SiglipVisionRunner() override = default;

    bool ok() const { return model != nullptr; }
    std::string get_desc() override { return "siglip_vision"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    // The tower's input from an image [W, H, C, 1] of values in [0, 1]:
    // resized to the tower's square as the published towers' image
    // processor does it on 8-bit images (see resize_8bit), mapped to
    // [-1, 1]; an image of the square's size is taken as it is. Empty when
    // the image has no pixels.
    sd::Tensor<float> preprocess(const sd::Tensor<float>& image) const;

    // pixel_values [S, S, 3] or [S, S, 3, 1] -> [hidden, tokens]; empty (with
    // the reason logged) for any other shape or a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& pixel_values);

private:
    ggml_cgraph* build_graph(const sd::Tensor<float>& pixel_values);
};

// True when the weights under prefix (ending in ".") are a SigLIP tower (a
// patch kernel and no class token), as opposed to a CLIP one.
bool is_siglip_vision(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix);
