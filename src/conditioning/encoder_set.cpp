/*
 * Forwards each setting operation to the runners that entries() returns, in the order it returns
 * them, and turns one prompt into id and weight lists for several tokenizers in a single pass.
 * entries() is asked again on each operation, so a runner missing from its result is just not
 * reached. The prompt is split into weighted pieces once, so the tokenizers see the same pieces
 * and differ only in the ids they give.
 */
#include "conditioning/encoder_set.h"

#include <sstream>

#include "core/graph/ggml_extend.h"
#include "core/platform/util.h"

void EncoderSetConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    for (auto& e : entries()) e.params(tensors);
}

void EncoderSetConditioner::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    for (auto& e : entries()) {
        // In the Flux set, for example, CLIP-L is entered with false and T5 with true, so only
        // T5's tensors are collected here.
        if (e.layer_split) e.params(tensors);
    }
}

void EncoderSetConditioner::set_max_graph_vram_bytes(uint64_t bytes) {
    for (auto& e : entries()) e.runner->set_max_graph_vram_bytes(bytes);
}

void EncoderSetConditioner::set_stream_layers_enabled(bool enabled) {
    for (auto& e : entries()) e.runner->set_stream_layers_enabled(enabled);
}

void EncoderSetConditioner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for (auto& e : entries()) e.runner->set_runtime_backends(backends);
}

void EncoderSetConditioner::set_graph_cut_layer_split_enabled(bool enabled) {
    for (auto& e : entries()) e.runner->set_graph_cut_layer_split_enabled(enabled);
}

void EncoderSetConditioner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    for (auto& e : entries()) e.runner->set_graph_cut_layer_split_backend_vram_limits(limits);
}

void EncoderSetConditioner::set_flash_attention_enabled(bool enabled) {
    for (auto& e : entries()) e.runner->set_flash_attention_enabled(enabled);
}

void EncoderSetConditioner::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for (auto& e : entries()) e.runner->set_weight_adapter(adapter);
}

void EncoderSetConditioner::runner_done() {
    for (auto& e : entries()) e.runner->runner_done();
}

std::vector<WeightedTokens> tokenize_weighted(const std::string& text, const std::vector<Tokenizer*>& tokenizers,
                                              const std::vector<bool>& word_callback) {
    const sd::WeightedPieces pieces = sd::parse_prompt_attention(text);
    {
        std::stringstream ss;
        ss << "[";
        for (const auto& p : pieces) ss << "['" << p.first << "', " << p.second << "], ";
        ss << "]";
        LOG_DEBUG("parse '%s' to %s", text.c_str(), ss.str().c_str());
    }
    const on_new_token_cb_t keep_words = [](std::string&, std::vector<int32_t>&) { return false; };
    std::vector<WeightedTokens> out(tokenizers.size());
    for (const auto& p : pieces) {
        // An empty piece has no tokens: the unigram tokenizer would give it
        // a lone word-boundary piece, which no published pipeline produces.
        if (p.first.empty()) continue;
        // word_callback is read by the same position t, so it needs an entry per tokenizer, null
        // ones included. A null tokenizer still keeps its slot in the result, which lets callers
        // use fixed positions.
        for (size_t t = 0; t < tokenizers.size(); t++) {
            if (tokenizers[t] == nullptr) continue;
            const std::vector<int32_t> ids =
                tokenizers[t]->encode(p.first, word_callback[t] ? keep_words : on_new_token_cb_t());
            out[t].ids.insert(out[t].ids.end(), ids.begin(), ids.end());
            // One weight per id keeps the two lists parallel: a piece weighted 1.1 that gives
            // three ids appends 1.1 three times.
            out[t].weights.insert(out[t].weights.end(), ids.size(), p.second);
        }
    }
    return out;
}
