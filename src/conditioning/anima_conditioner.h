#pragma once
// The conditioner of Anima: the prompt's Qwen 3 hidden states as the
// context, and its T5 token ids with their prompt weights, unencoded, for
// the diffusion model's own adapter.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/te/llm.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

struct AnimaTokens {
    std::vector<int32_t> qwen_ids;
    std::vector<float> qwen_weights;
    std::vector<int32_t> t5_ids;
    std::vector<float> t5_weights;
};

class AnimaConditioner : public Conditioner {
public:
    std::shared_ptr<Qwen2Tokenizer> tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;

    AnimaConditioner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~AnimaConditioner() override;

    AnimaTokens tokenize(const std::string& text);

    // Context [hidden, n, 1] of the Qwen ids, T5 ids and weights [m]; an
    // empty record (reason logged) when the encoder run fails.
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_stream_layers_enabled(bool enabled) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_done() override;

    static constexpr const char* kPrefix = "text_encoders.llm";
};
