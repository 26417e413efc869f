#pragma once
// The HiDream O1 conditioner: a chat prompt with the reference images'
// vision tokens, followed by the diffusion part of the sequence (the noisy
// image's and the references' patch tokens). It describes the whole token
// sequence the denoiser runs: text ids, three-axis positions, token types
// (causal text, bidirectional from the timestep token on), the image-patch
// mask, the vision embeddings and the resized references.
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace HiDreamO1 {

// Why a request of width x height cannot be described for this family
// (sides below one patch); empty when it can.
std::string unfit_request(int width, int height);

class HiDreamO1Conditioner : public Conditioner {
public:
    Qwen2Tokenizer tokenizer;
    std::shared_ptr<HiDreamO1VisionRunner> vision;

    HiDreamO1Conditioner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_done() override;
};

}  // namespace HiDreamO1
