/*
 * Turns a prompt into a condition with two token streams. The Qwen ids run through the language
 * model and become the context, while the T5 ids and their weights are handed on unencoded as
 * target inputs. Tokenizing comes first, because its id counts fix the tensor shapes. The
 * remaining methods forward settings and parameter queries to the one runner that holds the
 * weights.
 */
#include "conditioning/anima_conditioner.h"

#include "conditioning/encoder_set.h"
#include "core/platform/util.h"
#include "ggml.h"

namespace {

// The Qwen end-of-text id: what an empty prompt is encoded as, so that the
// context always holds a token.
constexpr int32_t kQwenEndOfText = 151643;

}  // namespace

AnimaConditioner::AnimaConditioner(ggml_backend_t backend,
                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   std::shared_ptr<RunnerWeightManager> weight_manager)
    : tokenizer(std::make_shared<Qwen2Tokenizer>()), t5_tokenizer(false) {
    llm = std::make_shared<LLM::LLMRunner>(LLM::QWEN3, backend, tensor_storage_map, kPrefix, false,
                                           std::move(weight_manager));
}

AnimaConditioner::~AnimaConditioner() {
    llm.reset();
}

AnimaTokens AnimaConditioner::tokenize(const std::string& text) {
    // Results follow the order of the tokenizer list: per[0] is Qwen, per[1] is T5. Swapping the
    // list entries would send each id set to the wrong consumer.
    std::vector<WeightedTokens> per =
        tokenize_weighted(text, {tokenizer.get(), &t5_tokenizer}, {false, false});
    AnimaTokens out;
    out.qwen_ids = std::move(per[0].ids);
    if (out.qwen_ids.empty()) {
        out.qwen_ids.push_back(kQwenEndOfText);
    }
    // The Qwen side carries no prompt weights: they travel with the T5 ids.
    out.qwen_weights.assign(out.qwen_ids.size(), 1.0f);
    out.t5_ids     = std::move(per[1].ids);
    out.t5_weights = std::move(per[1].weights);
    t5_tokenizer.pad_tokens(out.t5_ids, &out.t5_weights, nullptr, 0, 100000000, false);
    return out;
}

SDCondition AnimaConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    AnimaTokens t    = tokenize(params.text);
    const int64_t n  = static_cast<int64_t>(t.qwen_ids.size());
    // One row of n ids: a prompt of 7 Qwen tokens gives {7, 1}, and its context ends up as
    // {features, 7, 1}.
    sd::Tensor<int> ids({n, 1}, std::vector<int>(t.qwen_ids.begin(), t.qwen_ids.end()));
    sd::Tensor<float> hidden = llm->compute(n_threads, ids, {}, {}, {}, false);
    if (hidden.empty()) {
        // The Qwen run failed: an empty condition, the request fails.
        LOG_ERROR("Anima text encoder run failed");
        return {};
    }
    // Read only after the empty check, since a failed run has no first extent to take; the width
    // thus comes from the model's output, not from a constant.
    const int64_t features = hidden.shape()[0];
    // The weights are all 1.0 here, one for each of the n tokens; prompt emphasis leaves through
    // target_input_weights instead.
    hidden                 = apply_token_weights(hidden.reshape({features, n}), t.qwen_weights);
    SDCondition cond;
    cond.context = hidden.reshape({features, n, 1});
    // The count comes from the ids alone yet shapes both tensors, so t5_weights must hold exactly
    // one entry per id.
    const int64_t m = static_cast<int64_t>(t.t5_ids.size());
    cond.target_input_ids     = sd::Tensor<int>({m}, std::vector<int>(t.t5_ids.begin(), t.t5_ids.end()));
    cond.target_input_weights = sd::Tensor<float>({m}, t.t5_weights);
    LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    return cond;
}

void AnimaConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Uses the prefix the runner was constructed with, so the names reported here agree with those
    // it was given for its stored tensors.
    llm->get_param_tensors(tensors, kPrefix);
}

void AnimaConditioner::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) {
    // Asks the inner model directly; the map is keyed by tensor pointer, so no name prefix is
    // involved.
    llm->llm->get_param_tensor_ops(ops);
}

void AnimaConditioner::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}

void AnimaConditioner::set_max_graph_vram_bytes(uint64_t bytes) {
    llm->set_max_graph_vram_bytes(bytes);
}

void AnimaConditioner::set_stream_layers_enabled(bool enabled) {
    llm->set_stream_layers_enabled(enabled);
}

void AnimaConditioner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm->set_runtime_backends(backends);
}

void AnimaConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
}

void AnimaConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
}

void AnimaConditioner::set_flash_attention_enabled(bool enabled) {
    llm->set_flash_attention_enabled(enabled);
}

void AnimaConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    llm->set_weight_adapter(adapter);
}

void AnimaConditioner::runner_done() {
    llm->runner_done();
}
