#pragma once
// The conditioner of the families whose text encoder is a decoder-only
// language model: the prompt wrapped in the version's chat template, run
// through the language model, the template's tokens cropped off the hidden
// states of the chosen layers.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "conditioning/minimax_media.h"
#include "model/te/llm.h"
#include "model/te/t5.h"
#include "tokenizers/tokenizer.h"

// Longest token sequence a prompt may reach. The attention mask is built on
// the host as T x T floats, so the cap is the runner's own.
constexpr int64_t kLLMMaxPromptTokens = LLM::kMaxTokens;

// What one version makes of a prompt before the language model runs.
struct LLMPromptPlan {
    std::string text;
    std::pair<int, int> attn_range = {0, 0};
    int length                     = 0;
    int min_length                 = 0;
    int limit                      = 100000000;
    int prompt_template_encode_start_idx = 0;
    bool split_quotes              = false;
    std::set<int> out_layers;
    // Further texts encoded one by one into the glyph list of the condition
    // (the reference-image form of Z-Image).
    std::vector<std::string> extra_segments;
    // Keep the first token and the last 299 when more than 300 come back.
    bool keep_first_and_last = false;
    // Name of the pipeline logged when a reference-image path is taken.
    std::string pipeline_name;
};

struct LLMTokens {
    std::vector<int32_t> ids;
    std::vector<float> weights;
    std::vector<float> mask;
};

enum class LLMTokenizerKind { QWEN2, MISTRAL, GPT_OSS, GEMMA2 };

// The architecture and tokenizer each version uses; the tokenizer is built
// from its built-in vocabulary.
LLM::LLMArch llm_arch_for_version(SDVersion version);
LLMTokenizerKind llm_tokenizer_kind(SDVersion version);
std::shared_ptr<Tokenizer> make_llm_tokenizer(LLMTokenizerKind kind);

// The glyph text of a prompt: each quoted span (plain double quotes, then
// single typographic quotes, then double typographic quotes) as
// Text "span". ; empty when the prompt quotes nothing.
std::string glyph_text_of(const std::string& prompt);
// Byte-level ids of the glyph encoder: every byte plus 3, then 1.
std::vector<int32_t> glyph_ids(const std::string& glyph_text);

// What the vision tower adds to a prompt: the text of the image or media
// blocks, the embeddings to splice at their token indices, the deepstack
// embeddings and one grid per spliced block.
struct LLMVisionPrompt {
    std::string blocks;
    LLM::HostEmbeds image_embeds;
    std::vector<LLM::HostEmbeds> deepstack_embeds;
    std::vector<LLM::ImageGrid> grids;
};

// The labels of the two-frame blocks of a MiniMax-H3 video item: for frames
// j, j + 1 (the last frame paired with itself) "<t seconds>" with t the mean
// of their times (frame_times where given, else 0.5 s per frame) to one
// decimal.
std::vector<std::string> minimax_video_block_labels(size_t frame_count, const std::vector<float>& frame_times);

// Token types of a MiniMax-H3 context of n_tokens: 0 from each block's
// vision start through its vision end, 1 elsewhere.
sd::Tensor<int> minimax_token_types(const LLM::HostEmbeds& image_embeds, int64_t n_tokens);

class LLMEmbedder : public Conditioner {
public:
    SDVersion version;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<T5Runner> byt5;

    LLMEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                SDVersion version, bool enable_vision, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~LLMEmbedder() override;

    // Ids, weights and mask of text; only the characters inside attn_range
    // are read for weight syntax. A range reaching past the text is clamped.
    LLMTokens tokenize(const std::string& text, std::pair<int, int> attn_range, size_t length, size_t limit,
                       bool split_quotes);

    // The version's template and encode values for a prompt. image_blocks
    // is the text of the image or media blocks when vision is active. False
    // (with the reason) for a version without an LLM template.
    bool plan_prompt(const ConditionerParams& params, bool vision_active, const std::string& image_blocks,
                     LLMPromptPlan* plan, std::string* error);

    // Hidden states [features, tokens] with the template prefix removed;
    // empty (reason logged) when the text cannot be encoded.
    sd::Tensor<float> encode_prompt(int n_threads, const std::string& text, std::pair<int, int> attn_range,
                                    int length, int min_length, const LLM::HostEmbeds& image_embeds,
                                    const std::set<int>& out_layers, int prompt_template_encode_start_idx,
                                    bool split_quotes, int limit,
                                    const std::vector<LLM::HostEmbeds>& deepstack_embeds = {},
                                    const std::vector<LLM::ImageGrid>& image_grids = {});

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // Target extents (a, b: source height and width) for the vision tower:
    // out_a and out_b come in as the caller's initial target and leave as
    // multiples of factor. False (nothing written) for an empty source or a
    // factor below 1: there is nothing to scale.
    static bool resize_image_dims(int64_t a, int64_t b, int64_t& out_a, int64_t& out_b, int64_t factor,
                                  int64_t min_value, int64_t max_value, RefImageResizeMode mode);

    // The reference images of a vision-active request encoded and placed
    // after text_so_far (the template text before the image blocks). False
    // (with the reason) when an image cannot be encoded.
    bool build_reference_blocks(int n_threads, const ConditionerParams& params, const std::string& text_so_far,
                                LLMVisionPrompt* out, std::string* error);
    // The MiniMax-H3 media blocks (media items, else reference images).
    bool build_minimax_media(int n_threads, const ConditionerParams& params, LLMVisionPrompt* out,
                             std::string* error);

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

    static constexpr const char* kLLMPrefix  = "text_encoders.llm";
    static constexpr const char* kByT5Prefix = "text_encoders.t5xxl.transformer";

private:
    template <typename Fn>
    void for_each_runner(Fn&& fn);
};
