#pragma once
// HiDream O1: a decoder-only language model as pixel-space denoiser. Text
// tokens, one timestep token and the 32x32 patches of the noisy image and
// of the reference images run through one Qwen3-VL text stack under a mixed
// causal/bidirectional mask; a linear head turns the noisy image's tokens
// back into pixels and the runner returns a flow velocity.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"
#include "model/te/llm.h"
#include "model/te/llm_vision.h"

namespace HiDreamO1 {

struct HiDreamO1Config {
    LLM::LLMConfig llm;
    int patch_size = 32;
    std::string error;  // nothing is detected: always empty

    int64_t patch_dim() const { return 3LL * patch_size * patch_size; }
    int64_t bottleneck() const { return llm.hidden_size / 4; }
};

// The released configuration: nothing of it is read from the weights.
HiDreamO1Config default_config();

// Sizes the next runners are built with instead of the released ones
// (tiny test networks); cleared by passing nullptr.
void set_config_for_testing(const HiDreamO1Config* config);
HiDreamO1Config active_config();

class TimestepEmbedder : public GGMLBlock {
public:
    int frequency_embedding_size = 256;
    explicit TimestepEmbedder(int64_t hidden);
};

class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t patch_dim, int64_t bottleneck, int64_t hidden);
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t patch_dim);
};

class HiDreamO1Model : public GGMLBlock {
public:
    HiDreamO1Config config;
    explicit HiDreamO1Model(const HiDreamO1Config& config);
};

// One denoiser evaluation's token-level inputs, all host data.
struct SequenceInputs {
    const sd::Tensor<int>* input_ids   = nullptr;
    const sd::Tensor<int>* input_pos   = nullptr;
    const sd::Tensor<int>* token_types = nullptr;
    const sd::Tensor<int>* extra_ids   = nullptr;
    const std::vector<std::pair<int, sd::Tensor<float>>>* image_embeds = nullptr;
};

// Whether the inputs describe the sequence the runner builds for an image
// of width x height and the given references: lengths, positions, types and
// embedding spans. False with the reason otherwise.
bool check_sequence(const HiDreamO1Config& config, const SequenceInputs& in, int64_t width, int64_t height,
                    const std::vector<sd::Tensor<float>>& refs, std::string* error);

class HiDreamO1Runner : public DiffusionModelRunner {
public:
    HiDreamO1Config config;
    std::shared_ptr<HiDreamO1Model> model;
    std::vector<float> mask_vec;

    HiDreamO1Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~HiDreamO1Runner() override = default;

    bool ok() const { return model != nullptr; }
    std::string get_desc() override { return "hidream_o1"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    std::string unfit_image_size(int64_t width, int64_t height) const override;
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps, const SequenceInputs& in,
                             const std::vector<sd::Tensor<float>>& refs);
};

// The vision tower of the same checkpoint ("model.visual."): one reference
// image in [-1, 1] with sides multiples of 32 becomes one merged token per
// 32x32 cell, row-major over the cells, each as wide as the language model.
class HiDreamO1VisionRunner : public GGMLRunner {
public:
    HiDreamO1Config config;
    std::shared_ptr<LLM::VisionModel> tower;

    HiDreamO1VisionRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                          std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    bool ok() const { return tower != nullptr; }
    std::string get_desc() override { return "hidream_o1_vision"; }
    // The tower's tensors under prefix + ".visual" ("model" in the files).
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "model");

    // Whether an image [w, h, 3, 1] fits the tower; the reason otherwise.
    bool check_image(const sd::Tensor<float>& image, std::string* error) const;
    // Embeddings [hidden, (h / 32) (w / 32)]; nothing (reason logged) when
    // the image does not fit or the run fails.
    std::optional<sd::Tensor<float>> compute(int n_threads, const sd::Tensor<float>& image);

private:
    std::vector<int32_t> window_index_vec, window_inverse_index_vec;
    std::vector<float> window_mask_vec, pe_vec;
    std::vector<int32_t> pos_embed_indices[4];
    std::vector<float> pos_embed_weights[4];
};

}  // namespace HiDreamO1
