#pragma once
// What the T5-based conditioners share: the setting operations forwarded to
// every present encoder runner in a fixed order, and the weighted
// tokenization of a prompt for several tokenizers at once.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/tensor/prompt_attention.h"
#include "tokenizers/tokenizer.h"

class GGMLRunner;

class EncoderSetConditioner : public Conditioner {
public:
    struct Entry {
        GGMLRunner* runner;
        // Adds the runner's parameters under its weight prefix.
        std::function<void(std::map<std::string, ggml_tensor*>&)> params;
        bool layer_split;  // takes part in layer splitting
    };

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_stream_layers_enabled(bool enabled) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_done() override;

protected:
    // The present runners, in the conditioner's fixed order.
    virtual std::vector<Entry> entries() = 0;
};

// One tokenizer's share of a weighted prompt: ids and a weight per id.
struct WeightedTokens {
    std::vector<int32_t> ids;
    std::vector<float> weights;
};

// Splits the prompt's attention syntax (logging the split) and encodes
// every piece with each given tokenizer (null ones are skipped and give an
// empty list). BREAK is encoded as text. CLIP tokenizers are given a word
// callback that never replaces a word; others none.
std::vector<WeightedTokens> tokenize_weighted(const std::string& text, const std::vector<Tokenizer*>& tokenizers,
                                              const std::vector<bool>& word_callback);

// Rows [begin, end) of a list, or the fill value where the list ends.
template <typename T>
std::vector<T> chunk_of(const std::vector<T>& v, size_t begin, size_t end, T fill) {
    std::vector<T> out;
    for (size_t i = begin; i < end; i++) out.push_back(i < v.size() ? v[i] : fill);
    return out;
}
