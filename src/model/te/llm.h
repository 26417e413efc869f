#pragma once
// Decoder-only language models used as text encoders: their configuration
// read from the weights, the decoder stack (grouped-query attention with
// rotary positions, dense or mixture-of-experts MLPs) and the runner that
// turns token ids, optionally with image embeddings spliced in, into the
// hidden states of chosen layers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "model/te/llm_vision.h"

namespace LLM {

enum LLMArch : int32_t {
    QWEN2_5_VL       = 0,
    QWEN3            = 1,
    QWEN3_VL         = 2,
    MISTRAL_SMALL_3_2 = 3,
    MINISTRAL_3_3B   = 4,
    GEMMA3_12B       = 5,
    GEMMA2_2B        = 6,
    GPT_OSS_20B      = 7,
    ARCH_COUNT       = 8,
};

extern const char* const llm_arch_to_str[ARCH_COUNT];

enum class MLPActivation : int32_t { SILU = 0, GELU = 1 };
struct LLMConfig {
    LLMArch arch                  = QWEN2_5_VL;
    int64_t num_layers            = 28;
    int64_t hidden_size           = 3584;
    int64_t intermediate_size     = 18944;
    int32_t num_heads             = 28;
    int32_t num_kv_heads          = 4;
    int32_t head_dim              = 128;
    bool attn_bias                = true;
    bool o_proj_bias              = false;
    bool qk_norm                  = false;
    bool final_norm               = true;
    bool norm_plus_one            = false;
    bool scale_embeddings         = false;
    int64_t vocab_size            = 152064;
    int64_t max_position_embeddings = 128000;
    float rms_norm_eps            = 1e-6f;
    MLPActivation mlp_activation  = MLPActivation::SILU;
    std::vector<float> rope_thetas = {1000000.f};
    std::vector<float> rope_scales = {1.f};
    std::vector<int32_t> sliding_windows;
    int64_t num_experts           = 0;
    int64_t num_experts_per_tok   = 0;
    LLMVisionConfig vision;
    bool has_vision               = false;
    bool vision_split_qkv         = false;
    // The order the file keeps the query and key rows of each head in: the
    // rotary pairs the features as they are stored (unmarked: the
    // architecture's own pairing).
    HeadRowOrder head_rows        = HeadRowOrder::unmarked;

    // Sizes from the architecture's table and the tensors under prefix.
    // A layer number that is not a plain decimal index, or one that the
    // tensors present cannot hold (every layer has at least one tensor),
    // sets *error; the configuration is then not to be used.
    static LLMConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                         const std::string& prefix, LLMArch arch, std::string* error = nullptr);
};

// ------------------------------------------------------------------ blocks

class LLMRMSNorm : public UnaryBlock {
public:
    int64_t hidden_size;
    float eps;
    bool norm_plus_one;
    std::string prefix;

    LLMRMSNorm(int64_t hidden_size, float eps, bool norm_plus_one);
    ~LLMRMSNorm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class MLP : public GGMLBlock {
public:
    MLPActivation activation;
    MLP(int64_t hidden_size, int64_t intermediate_size, bool bias, MLPActivation activation);
    ~MLP() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The mixture-of-experts MLP: a router picks the best experts per token,
// each runs a clamped SwiGLU projection, outputs mixed by routing weight.
class GPTOSSMLP : public GGMLBlock {
public:
    int64_t hidden_size;
    int64_t intermediate_size;
    int64_t num_experts;
    int64_t num_experts_per_tok;
    bool fused = false;

    GPTOSSMLP(int64_t hidden_size, int64_t intermediate_size, int64_t num_experts, int64_t num_experts_per_tok);
    ~GPTOSSMLP() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_op param_usage_op(const std::string& name) const override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Attention : public GGMLBlock {
public:
    LLMArch arch;
    int32_t head_dim;
    int64_t num_heads;
    int64_t num_kv_heads;
    bool qk_norm;
    int64_t max_position_embeddings;
    std::vector<float> rope_thetas;
    std::vector<float> rope_scales;
    bool sinks;
    HeadRowOrder head_rows;
    // Per frequency pair, the divisor of its rotary angle (ggml's frequency
    // factors); empty: none. GPT-OSS's YaRN frequencies are given this way.
    std::vector<float> rope_freq_divisors;
    // Scores s (after the 1/sqrt(head_dim) scale) become c * tanh(s / c)
    // before the mask; 0: none.
    float logit_softcap = 0.f;

    explicit Attention(const LLMConfig& config);
    ~Attention() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         bool is_sliding);
};

class TransformerBlock : public GGMLBlock {
public:
    LLMArch arch;
    int32_t sliding_window = 0;
    std::string post_attention_norm;  // empty: none
    std::string pre_mlp_norm;
    std::string post_mlp_norm;  // empty: none

    TransformerBlock(const LLMConfig& config, int64_t index);
    ~TransformerBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                         ggml_tensor* sliding_mask);
};

// Embeddings to add after a decoder layer: (token index, [hidden, n]).
using TokenEmbeds = std::vector<std::pair<int, ggml_tensor*>>;

class TextModel : public GGMLBlock {
public:
    int64_t num_layers;
    LLMConfig config;

    explicit TextModel(const LLMConfig& config);
    ~TextModel() = default;
    ggml_tensor* forward_embeds(GGMLRunnerContext* ctx, ggml_tensor* input_embeds, ggml_tensor* input_pos,
                                ggml_tensor* attention_mask, const std::set<int>& out_layers,
                                const std::vector<TokenEmbeds>& deepstack_embeds, ggml_tensor* sliding_attention_mask,
                                bool all_hidden_states);
};

// Root of the runner's block tree: "model" and, with vision on, "visual".
class LLMModel : public GGMLBlock {
public:
    bool enable_vision = false;
    LLMConfig config;
    LLMModel(const LLMConfig& config, bool enable_vision);
    ~LLMModel() = default;
    VisionModel* visual();
};

// ------------------------------------------------------------------ runner inputs

struct ImageGrid {
    int32_t index   = 0;
    int32_t size    = 0;
    int32_t patch_h = 0;
    int32_t patch_w = 0;
};

using HostEmbeds = std::vector<std::pair<int, sd::Tensor<float>>>;

// Longest token sequence the runner accepts: its masks are T x T floats on
// the host (256 MB at this length).
constexpr int64_t kMaxTokens = 8192;

// Position ids of one sequence: n_tokens plain ids, or for the Qwen-VL
// architectures four sections (t, h, w, e) of n_tokens each, the grids moving
// the image tokens of qwen3vl. False (with the reason) when a grid lies
// outside the sequence or does not match its size.
bool build_position_ids(LLMArch arch, int64_t n_tokens, const std::vector<ImageGrid>& grids,
                        int32_t spatial_merge_size, std::vector<int32_t>& out, std::string* error);

// Causal mask, entry (query q, key k) at q * n + k: -inf for k > q.
std::vector<float> causal_mask(int64_t n_tokens);

// The mask with every key at or more than window positions behind the query
// hidden (window 0: unchanged).
void apply_sliding_window(std::vector<float>& mask, int64_t n_tokens, int32_t window);

// Whether image embeddings [hidden, n] fit a sequence of n_tokens rows as
// splice_image_embeds needs them: in order, not overlapping, each after at
// least one text row and with text rows between them and after the last.
bool check_image_embeds(const std::vector<std::pair<int, int64_t>>& spans, int64_t hidden, int64_t n_tokens,
                        const std::vector<int64_t>& widths, std::string* error);

// Replaces rows of input_embed [hidden, L, 1] by the embeddings at their
// token indices; the spans must have passed check_image_embeds.
ggml_tensor* splice_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* input_embed, const TokenEmbeds& image_embeds);

class LLMRunner : public GGMLRunner {
public:
    LLMConfig config;
    bool enable_vision = false;
    std::shared_ptr<LLMModel> llm;
    // Empty when the weights gave a usable configuration.
    std::string load_error;

    std::vector<int32_t> input_pos_vec;
    std::vector<float> attention_mask_vec;
    std::vector<float> sliding_attention_mask_vec;
    std::vector<float> window_mask_vec;
    std::vector<int32_t> window_index_vec;
    std::vector<int32_t> window_inverse_index_vec;
    std::vector<float> pe_vec;
    std::vector<int32_t> pos_embed_indices[4];
    std::vector<float> pos_embed_weights[4];

    LLMRunner(LLMArch arch, ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
              const std::string& prefix, bool enable_vision,
              std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~LLMRunner() override = default;

    std::string get_desc() override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    // Checks every caller-given input against the model (ids inside the
    // token table, sequence length cap, mask size, embedding spans, grids,
    // ranks); false with the reason when one does not fit.
    bool validate_inputs(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                         const HostEmbeds& image_embeds, const std::vector<HostEmbeds>& deepstack_embeds,
                         const std::vector<ImageGrid>& grids, std::string* error) const;

    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                             const HostEmbeds& image_embeds, const std::vector<HostEmbeds>& deepstack_embeds,
                             const std::vector<ImageGrid>& grids, const std::set<int>& out_layers,
                             bool all_hidden_states);

    // Hidden states [k * hidden, n_tokens]; empty (reason logged) when an
    // input does not fit or the run fails.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                              const HostEmbeds& image_embeds, const std::set<int>& out_layers,
                              bool all_hidden_states = false, bool finish_after = false,
                              bool free_buffer_after = true, bool free_weights_after = true,
                              const std::vector<HostEmbeds>& deepstack_embeds = {},
                              const std::vector<ImageGrid>& grids = {});

    // ---------------------------------------------------------- images and video

    // Whether a picture [W, H, C, 1] (frames 1) or a frame block [W, H, T,
    // C, 1] fits this runner's tower: vision on, C channels, T the
    // temporal patch size, sides non-zero multiples of patch_size *
    // spatial_merge_size, patch count within max_vision_patches(). False
    // with the reason otherwise.
    bool check_vision_input(const std::vector<int64_t>& shape, bool video_block, std::string* error) const;
    // Most patches one picture may have: the Qwen 2.5-VL window mask is
    // N x N floats on the host, so its tower takes as many patches as the
    // text runner takes tokens; the Qwen 3-VL tower builds no mask and
    // takes as many as can merge into a prompt of kMaxTokens.
    int64_t max_vision_patches() const;

    // Merged tokens [out_hidden, N/m^2] of an image [W, H, C, 1]; empty
    // (reason logged) when the image does not fit or the run fails.
    sd::Tensor<float> encode_image(int n_threads, const sd::Tensor<float>& image, bool finish_after = false,
                                   bool free_buffer_after = true, bool free_weights_after = true);
    // The merged tokens followed by one tensor per deepstack merger, each
    // [hidden, N/m^2]; empty when the image does not fit or the run fails.
    std::vector<sd::Tensor<float>> encode_image_outputs(int n_threads, const sd::Tensor<float>& image,
                                                        bool finish_after = false, bool free_buffer_after = true,
                                                        bool free_weights_after = true);
    // The same for one block of temporal_patch_size frames [W, H, T, C, 1]
    // (Qwen 3-VL towers: they carry the position table this needs).
    std::vector<sd::Tensor<float>> encode_video_block_outputs(int n_threads, const sd::Tensor<float>& frames,
                                                              bool finish_after = false,
                                                              bool free_buffer_after = true,
                                                              bool free_weights_after = true);

    // Builds the tower's inputs for an image input [W, H, C, 1] inside the
    // current graph and runs the tower; the size must have passed
    // check_vision_input. outputs, when given, receives every output.
    static ggml_tensor* encode_image_common(GGMLRunner* runner, ggml_context* compute_ctx,
                                            GGMLRunnerContext* runner_ctx, ggml_tensor* image,
                                            const LLMVisionConfig& vision_params, VisionModel* tower,
                                            std::vector<int32_t>& window_index_vec,
                                            std::vector<int32_t>& window_inverse_index_vec,
                                            std::vector<float>& window_mask_vec, std::vector<float>& pe_vec,
                                            std::vector<int32_t> (&pos_embed_indices)[4],
                                            std::vector<float> (&pos_embed_weights)[4],
                                            std::vector<ggml_tensor*>* outputs);
    // The tower's learned position table sampled at grid_h x grid_w [hidden, N].
    static ggml_tensor* build_patch_pos_embeds_common(GGMLRunner* runner, ggml_context* compute_ctx,
                                                      GGMLRunnerContext* runner_ctx, VisionModel* tower,
                                                      int64_t grid_h, int64_t grid_w,
                                                      std::vector<int32_t> (&pos_embed_indices)[4],
                                                      std::vector<float> (&pos_embed_weights)[4]);
    // Patch rows [C*T*P*P, N] of a frame block [W, H, T, C, 1].
    static sd::Tensor<float> process_video_block_tensor(const sd::Tensor<float>& frames,
                                                        const LLMVisionConfig& vision_params);
    ggml_cgraph* build_encode_video_block_outputs_graph(const sd::Tensor<float>& rows, int64_t grid_h,
                                                        int64_t grid_w);

private:
    std::string prefix_;
    // One picture through the tower: the merged tokens, or all outputs side
    // by side; nothing when the picture does not fit (reason logged).
    std::optional<sd::Tensor<float>> run_image(int n_threads, const sd::Tensor<float>& image, bool all_outputs,
                                               bool finish_after, bool free_buffer_after, bool free_weights_after);
    // The output list of a run whose result is all outputs side by side.
    std::vector<sd::Tensor<float>> split_outputs(std::optional<sd::Tensor<float>> combined);
};

}  // namespace LLM
