#pragma once
// The LTX audio-video transformer: a video token stream and an audio token
// stream side by side. Every block runs modulated self-attention, text
// cross-attention, a two-way audio<->video attention and modulated
// feed-forwards on both streams; rotary tables are built on the host. The
// denoiser call carries one packed latent (video channels, then the audio
// latent flattened into extra channel planes), which the runner splits and
// packs back. Sizes come from the weights; weights that cannot make a
// network are refused at construction with a message.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace LTXV {

struct LTXAVConfig {
    int64_t in_channels               = 128;
    int64_t out_channels              = 128;
    int64_t hidden_size               = 3840;
    int64_t cross_attention_dim       = 4096;
    int64_t caption_channels          = 3840;
    int64_t num_attention_heads       = 30;
    int64_t attention_head_dim        = 128;
    int64_t num_layers                = 28;
    float rope_theta                  = 10000.f;
    std::vector<int> max_pos          = {20, 2048, 2048};
    int vae_scale_w                   = 32;
    int vae_scale_h                   = 32;
    int vae_scale_t                   = 8;
    bool causal_fix                   = true;
    float timestep_scale_multiplier   = 1000.f;
    int64_t audio_in_channels         = 128;
    int64_t audio_out_channels        = 128;
    int64_t audio_hidden_size         = 2048;
    int64_t audio_cross_attention_dim = 2048;
    int64_t audio_num_attention_heads = 32;
    int64_t audio_attention_head_dim  = 64;
    std::vector<int> audio_max_pos    = {20};
    float av_ca_timestep_scale_multiplier = 1000.f;
    int64_t audio_latent_channels     = 8;
    int64_t audio_mel_bins            = 16;

    struct Connector {
        bool present          = false;
        int64_t hidden_size   = 0;
        int64_t num_heads     = 0;
        int64_t head_dim      = 0;
        int64_t num_layers    = 2;
        int64_t num_registers = 128;
        bool gated            = false;
    };
    Connector video_connector = {false, 3840, 30, 128, 2, 128, false};
    Connector audio_connector = {false, 2048, 32, 64, 2, 128, false};

    bool use_middle_indices     = true;
    bool prompt_modulation      = false;
    bool gated_self_attention   = false;
    bool gated_cross_attention  = false;
    // Why the weights cannot make a network; empty when they can.
    std::string error;

    static LTXAVConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix);
};

// Heads and head width of a stream of width w: the per-head gate bias when
// the file has one (its length is the head count), else 32 heads when they
// divide w, else the first common head width giving 8..64 heads.
std::pair<int64_t, int64_t> heads_for_width(int64_t width, int64_t gate_bias_len);

// ---------------------------------------------------------------- rotary tables
// A table holds, per row and angle a, the rotation (cos a, -sin a, sin a,
// cos a); rows without enough angles are padded with the identity. Tables
// split by heads hold one row per (token, head) pair, token-major.

std::vector<float> build_rope_matrix_from_frequencies(const std::vector<std::vector<float>>& rows, int dim);
// Empty when the heads do not divide the width or a row has the wrong size.
std::vector<std::vector<float>> split_frequencies_by_heads(const std::vector<std::vector<float>>& rows,
                                                           int inner_dim, int num_heads);
std::vector<float> build_1d_rope_matrix_from_coords(const std::vector<float>& coords, int dim, int num_heads,
                                                    float theta, float max_pos);
// Positions 0..n_tokens-1 over a maximum of 4096 (text connectors).
std::vector<float> build_1d_rope_matrix(int64_t n_tokens, int dim, int num_heads);

// Per-token coordinates (time, height, width) of a video latent grid W x H x
// T, tokens width-fastest; times in seconds, heights and widths in pixels.
struct VideoCoords {
    std::vector<float> t, h, w;  // interval middles (or starts without middles)
    std::vector<float> t_mid;    // time middles, for the cross-modal tables
};
VideoCoords video_grid_coords(const LTXAVConfig& c, int64_t W, int64_t H, int64_t T, float frame_rate);
// From caller positions [2, 3, N] (start/end, axis, token); empty t when the
// tensor does not have that layout or N tokens.
VideoCoords video_position_coords(const LTXAVConfig& c, const sd::Tensor<float>& positions, int64_t n_tokens);
std::vector<float> build_video_rope_matrix(const LTXAVConfig& c, const VideoCoords& coords, int dim, int num_heads);
// Start and end time of audio latent frame j, in seconds.
std::pair<float, float> audio_frame_interval(int64_t j);

// ---------------------------------------------------------------- blocks

ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);

class CrossAttention : public GGMLBlock {
public:
    int64_t heads;
    int64_t dim_head;
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated);
    // x [Q, Lq, N]; context null for self-attention; pe per (token, head)
    // rows; k_pe for the keys (pe when null).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe,
                         ggml_tensor* k_pe);
};

class AdaLayerNormSingle : public GGMLBlock {
public:
    int64_t dim;
    int count;
    AdaLayerNormSingle(int64_t dim, int count);
    // timesteps [T] (already scaled) -> (modulation [dim * count, T], embedding [dim, T])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// Two linears around the tanh GELU, evaluated in full precision.
class GeluFeedForward : public GGMLBlock {
public:
    GeluFeedForward(int64_t dim, int64_t mult = 4);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

struct BlockModulation {
    ggml_tensor* video            = nullptr;
    ggml_tensor* audio            = nullptr;
    ggml_tensor* video_cross      = nullptr;
    ggml_tensor* audio_cross      = nullptr;
    ggml_tensor* a2v_gate         = nullptr;
    ggml_tensor* v2a_gate         = nullptr;
    ggml_tensor* video_prompt     = nullptr;
    ggml_tensor* audio_prompt     = nullptr;
};

struct RopeInputs {
    ggml_tensor* video       = nullptr;
    ggml_tensor* audio       = nullptr;
    ggml_tensor* video_cross = nullptr;
    ggml_tensor* audio_cross = nullptr;
    ggml_tensor* video_connector = nullptr;
    ggml_tensor* audio_connector = nullptr;
};

class BasicAVTransformerBlock : public GGMLBlock {
public:
    int64_t dim;
    int64_t audio_dim;
    bool prompt_modulation;
    BasicAVTransformerBlock(const LTXAVConfig& c);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // Rows first .. first + n - 1 of (table + modulation): each [dim, T].
    std::vector<ggml_tensor*> ada_values(ggml_context* g, const std::string& table, ggml_tensor* mod, int first,
                                         int n);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* hv, ggml_tensor* ha,
                                                  ggml_tensor* cv, ggml_tensor* ca, const BlockModulation& m,
                                                  const RopeInputs& pe);

private:
    ggml_tensor* text_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, bool audio,
                                ggml_tensor* mod, ggml_tensor* prompt_mod);
    ggml_tensor* table(ggml_context* g, const std::string& name);
};

// Self-attention layers over a text context padded with learned register
// rows to a whole number of register periods (at least 1024 tokens).
class Embeddings1DConnector : public GGMLBlock {
public:
    LTXAVConfig::Connector cfg;
    explicit Embeddings1DConnector(const LTXAVConfig::Connector& cfg);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // Padded length of a context of L tokens.
    int64_t padded_length(int64_t L) const;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

class LTXAVModel : public GGMLBlock {
public:
    LTXAVConfig config;
    explicit LTXAVModel(const LTXAVConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // (video context, audio context); either may be null.
    std::pair<ggml_tensor*, ggml_tensor*> preprocess_contexts(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                              const RopeInputs& pe, bool with_audio);
    // vx [W, H, T, in_channels]; ax [F, Fa, Cl, 1] or null -> (video [W, H, T, out], audio [F, Fa, Cl, 1] or null)
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                  ggml_tensor* timestep, ggml_tensor* audio_timestep,
                                                  ggml_tensor* context, const RopeInputs& pe);
};

// Which layout a text context of width n and length L has, and whether a
// connector of each stream runs on it with a rotary table.
struct ContextPlan {
    int64_t video_offset = 0, video_width = 0;
    int64_t audio_offset = 0, audio_width = 0;
    bool video_connector = false;  // the connector runs on the video context
    bool audio_connector = false;
};
ContextPlan plan_context(const LTXAVConfig& c, int64_t width, int64_t length, bool with_audio);

class LTXAVRunner : public DiffusionModelRunner {
public:
    LTXAVConfig config;
    std::shared_ptr<LTXAVModel> model;
    std::vector<float> video_pe, audio_pe, video_cross_pe, audio_cross_pe, video_connector_pe, audio_connector_pe;
    sd::Tensor<float> kept_video, kept_audio;

    LTXAVRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    bool ok() const { return model != nullptr; }
    std::string get_desc() override { return "ltxav"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t latent_channels() const override { return config.out_channels; }

    // (video latent, audio latent) of a packed latent; empty tensors and a
    // message in *error when the latent cannot hold what is asked.
    std::pair<sd::Tensor<float>, sd::Tensor<float>> split_av_latents(const sd::Tensor<float>& x,
                                                                      int audio_length, std::string* error) const;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& audio_latent,
                             const sd::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                             const sd::Tensor<float>& video_positions);
};

}  // namespace LTXV
