#pragma once
// Conditioners that read a T5-family encoder alone: Wan (umT5, masked
// encoder) and Chroma (T5-XXL, unmasked encoder, opened padding positions)
// with chunks of 512 tokens; MiniT2I with a fixed length of 256.
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "conditioning/encoder_set.h"
#include "model/te/t5.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class T5CLIPEmbedder : public EncoderSetConditioner {
public:
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<T5Runner> t5;
    size_t chunk_len = 512;
    bool use_mask = false;
    int mask_pad = 1;

    T5CLIPEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                   bool use_mask = false, int mask_pad = 1, bool is_umt5 = false,
                   std::shared_ptr<RunnerWeightManager> weight_manager = nullptr, const char* model_args = nullptr);

    // ids, weights and the additive mask (0 token, -inf padding), a whole
    // number of chunks; all empty without the encoder.
    std::tuple<std::vector<int>, std::vector<float>, std::vector<float>> tokenize(const std::string& text,
                                                                                  size_t length, size_t limit);
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    bool pooled_is_text_mask() const override { return true; }
    GivenWidth context_width() const override;
    void set_network_widths(int64_t context, int64_t pooled) override;

protected:
    std::vector<Entry> entries() override;

private:
    // Width of the zero context that stands in for an absent encoder: the
    // published network's until the set-up tells the loaded one's.
    int64_t stand_in_context_width_ = 4096;
};

class MiniT2IConditioner : public EncoderSetConditioner {
public:
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<T5Runner> t5;
    int64_t max_length = 256;

    MiniT2IConditioner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    // The ids cut or padded to max_length and the 1/0 text mask. A prompt
    // without tokens keeps its first position open, so no attention row
    // is masked whole.
    std::pair<std::vector<int>, std::vector<float>> tokenize(const std::string& text);
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    GivenWidth context_width() const override;
    void set_network_widths(int64_t context, int64_t pooled) override;

protected:
    std::vector<Entry> entries() override;

private:
    int64_t stand_in_context_width_ = 1024;
};

// The weight prefix every T5 encoder loads under.
extern const char* const kT5Prefix;
bool has_tensor_containing(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& part);
