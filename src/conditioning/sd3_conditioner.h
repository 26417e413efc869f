#pragma once
// The SD3 conditioner: CLIP-L, CLIP-bigG and T5-XXL per chunk of 77 tokens,
// the two CLIP rows joined on the feature axis and padded to the T5 width,
// the T5 rows after them; the pooled vectors of both CLIPs joined.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/encoder_set.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

class SD3CLIPEmbedder : public EncoderSetConditioner {
public:
    CLIPTokenizer clip_l_tokenizer;
    CLIPTokenizer clip_g_tokenizer;
    T5UniGramTokenizer t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<CLIPTextModelRunner> clip_g;
    std::shared_ptr<T5Runner> t5;

    SD3CLIPEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    // (CLIP-L, CLIP-G, T5) ids and weights, each a whole number of chunks of
    // length (empty for an absent encoder).
    std::vector<WeightedTokens> tokenize(const std::string& text, size_t length, size_t limit, bool allow_chunking);
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    SDCondition get_learned_condition_common(int n_threads, std::vector<WeightedTokens> tokens, int clip_skip,
                                             bool zero_embedding);

    // The joined context is the T5 width (4096) whatever encoders are
    // present; a T5 of another width is named itself. The pooled vector is
    // CLIP-L's beside CLIP-G's; with a tower absent its zeros fill what the
    // network's pooled width leaves (no width is given then).
    GivenWidth context_width() const override;
    GivenWidth pooled_width() const override;
    void set_network_widths(int64_t context, int64_t pooled) override;

protected:
    std::vector<Entry> entries() override;

private:
    // Widths of the two pooled parts, the zeros of an absent tower sized
    // so that both fill the network's pooled width.
    std::pair<int64_t, int64_t> pooled_parts() const;
    int64_t network_pooled_width_ = 0;
};
