#pragma once
// Text conditioning of the LTX audio-video family: the prompt through the
// Gemma 3 text encoder with every hidden state kept, the states of the real
// tokens normalised layer by layer and stacked (layer fastest), then a learned
// projection to one context (single form) or to a video and an audio context
// side by side (dual form). The transformer's connectors take it from there.
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/ggml_extend.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"

namespace LTXV {

// Prompts longer than this are cut (with a warning): the encoder's mask is
// N x N floats.
constexpr int kMaxPromptTokens = 4096;

class LTXAVTextProjection : public GGMLBlock {
public:
    bool dual;
    int64_t in_features, video_out, audio_out;
    float video_scale = 1.f, audio_scale = 1.f;  // dual form: input factor of each stream
    LTXAVTextProjection(bool dual, int64_t in_features, int64_t video_out, int64_t audio_out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LTXAVTextProjectionRunner : public GGMLRunner {
public:
    std::shared_ptr<LTXAVTextProjection> block;
    LTXAVTextProjectionRunner(ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> weight_manager,
                              const std::string& prefix);
    std::string get_desc() override { return "ltxav_text_projection"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
        block->get_param_tensors(tensors, prefix);
    }
    // [in_features, n] -> [video_out (+ audio_out), n]; empty on failure.
    sd::Tensor<float> project(int n_threads, const sd::Tensor<float>& x);
};

// The hidden states [hidden * layers, N] (per token, layer-major blocks of
// hidden values) of the last n tokens, normalised and stacked layer fastest
// into [hidden * layers, n]. Dual form: each layer of each token divided by
// its RMS over the channels; single form: each layer over all n tokens
// shifted by its mean and scaled by 8 / (max - min). Empty when the sizes do
// not fit.
sd::Tensor<float> stack_text_states(const sd::Tensor<float>& hidden_states, int64_t hidden, int64_t layers,
                                    int64_t n, bool dual);

// The encoder's attention mask [N, N] (key innermost): causal over the real
// tokens, padding keys closed.
sd::Tensor<float> prompt_attention_mask(const std::vector<float>& mask);

class LTXAVEmbedder : public Conditioner {
public:
    std::shared_ptr<Tokenizer> tokenizer;  // made by the first tokenize
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<LTXAVTextProjectionRunner> projection;
    bool dual = false;
    // Why the weights give no embedder; empty when they do.
    std::string error;

    LTXAVEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                  std::shared_ptr<RunnerWeightManager> weight_manager = nullptr,
                  const std::string& llm_prefix        = "text_encoders.llm",
                  const std::string& projection_prefix = "text_embedding_projection");
    bool ok() const { return error.empty(); }

    struct Tokens {
        std::vector<int32_t> ids;
        std::vector<float> weights, mask;
    };
    // The prompt's ids after the padding (at least 1024 entries, padding
    // first, then BOS and the prompt), prompts cut at kMaxPromptTokens.
    Tokens tokenize(const std::string& text);
    // The context [width, real tokens]; empty with an error line on failure.
    sd::Tensor<float> encode(int n_threads, const Tokens& tokens);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_done() override;

private:
    std::string llm_prefix, projection_prefix;
};

}  // namespace LTXV
