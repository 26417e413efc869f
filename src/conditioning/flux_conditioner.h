#pragma once
// The Flux-family conditioner of CLIP-L and T5-XXL: the T5 hidden states in
// chunks of 256 tokens as context, CLIP-L's pooled vector of the first 77
// tokens as the vector condition.
#include <memory>
#include <string>
#include <vector>

#include "conditioning/encoder_set.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class FluxCLIPEmbedder : public EncoderSetConditioner {
public:
    CLIPTokenizer clip_l_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<T5Runner> t5;
    size_t chunk_len = 256;

    FluxCLIPEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    // (CLIP-L, T5) ids and weights; CLIP-L in chunks of 77, T5 padded with
    // length and limit; an absent encoder's pair is empty.
    std::vector<WeightedTokens> tokenize(const std::string& text, size_t length, size_t limit);
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    SDCondition get_learned_condition_common(int n_threads, std::vector<WeightedTokens> tokens, int clip_skip,
                                             bool zero_embedding);
    GivenWidth context_width() const override;
    GivenWidth pooled_width() const override;
    void set_network_widths(int64_t context, int64_t pooled) override;

protected:
    std::vector<Entry> entries() override;

private:
    // Widths of the zero records that stand in for an absent encoder: the
    // published network's until the set-up tells the loaded one's.
    int64_t stand_in_context_width_ = 4096;
    int64_t stand_in_pooled_width_  = 768;
};

// Index of the first end token among a CLIP chunk's ids, at most 76.
uint64_t clip_pooled_index(const std::vector<int32_t>& chunk_ids);

extern const char* const kClipLPrefix;
extern const char* const kClipGPrefix;
