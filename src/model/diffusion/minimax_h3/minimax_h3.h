#pragma once
// The MiniMax H3 joint audio-video transformer. One graph holds every input
// of a request as one packed token sequence: text, reference media
// (keyframes or reference images, videos and audio clips), the target audio
// and the target video. Token positions (time, row, column) drive a partial
// 3-axis rotary embedding; runs of tokens ("spans") pick their own row of
// each block's modulation table (token type x diffusion time), which is how
// clean references, noisy audio and noisy video share one pass. The sizes
// come from the weights; a file the network cannot run is refused at
// construction, and a call the layout cannot place fails with a message.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/minimax_media.h"
#include "core/graph/ggml_extend.h"
#include "model/diffusion/model.h"

namespace MiniMaxH3 {

struct Config {
    int64_t hidden          = 5376;
    int64_t layers          = 0;
    int64_t refiner_layers  = 0;
    int64_t heads           = 56;
    int64_t head_dim        = 128;
    int64_t ffn             = 14336;
    int64_t in_channels     = 24;
    int64_t audio_in_channels = 32;
    int64_t text_dim        = 5120;
    int64_t time_freq_dim   = 256;
    int64_t time_hidden_dim = 5376;
    int64_t time_embed_dim  = 2688;
    int64_t rope_freqs      = 16;
    int64_t adaln_curve     = 0;  // rows of "adaln_t_table"; 0: the time embedder
    int patch_t = 1, patch_h = 2, patch_w = 2;
    float norm_eps       = 1e-5f;
    float qk_norm_eps    = 1e-5f;
    float final_norm_eps = 1e-5f;
    // Why the weights cannot make a network; empty when they can.
    std::string error;

    static Config detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                      const std::string& prefix);
};

// A run of tokens sharing one modulation row. In the blocks' spans the row
// is 3 * (time index) + (token type: 0 video, 1 text, 2 audio); in the two
// target spans it is the bare time index the final layer reads.
struct TokenModulationSpan {
    int64_t start = 0;
    int64_t end   = 0;
    int64_t row   = 0;
};

enum SegmentKind : int32_t {
    kSegmentText           = 0,
    kSegmentConditionVideo = 1,
    kSegmentConditionAudio = 2,
    kSegmentTargetAudio    = 3,
    kSegmentTargetVideo    = 4,
};

// A run of tokens taken from one source (source_index into the condition
// videos or audios, -1 for text and the targets).
struct SequenceSegment {
    int64_t start        = 0;
    int64_t end          = 0;
    int32_t kind         = 0;
    int32_t source_index = -1;
};

struct PackedSequenceLayout {
    std::vector<float> positions;  // time, row, column per token
    std::vector<TokenModulationSpan> modulation_spans;
    std::vector<SequenceSegment> segments;
    TokenModulationSpan video_target_span;
    TokenModulationSpan audio_target_span;
    std::vector<float> time_values;
    int64_t tokens() const { return (int64_t)positions.size() / 3; }
};

// The diffusion times of one call: the sampler's timestep gives the video
// time, the audio time on its own shifted schedule, the two clean-reference
// times and their indices among the distinct values (insertion order).
struct StepTimes {
    float t_video = 0, t_audio = 0, t_video_ref = 0, t_audio_ref = 0;
    int i_v = 0, i_a = 0, i_vr = 0, i_ar = 0;
    std::vector<float> values;
    // d(audio sigma) / d(video sigma): scales the audio prediction into the
    // sampler's (video) sigma steps.
    float audio_rate = 1.f;
};
StepTimes step_times(float timestep, float video_shift, float audio_shift);

// The sizes of everything a layout places (latent extents W, H, T).
struct LayoutRequest {
    int64_t text_tokens = 0;
    std::vector<int> token_types;      // empty: every text token has type 1
    std::vector<int> keyframe_at_end;  // empty: every keyframe at the first target frame
    struct Video {
        int64_t W = 0, H = 0, T = 0;
    };
    std::vector<Video> condition_videos;
    std::vector<int64_t> condition_audio_frames;
    std::vector<MiniMaxH3ReferenceBlock> reference_blocks;
    Video target;
    int64_t audio_frames = 0;
};

// Lays the packed sequence out; false with *error set when the request
// cannot be placed (short type or keyframe lists, latents narrower than one
// patch, references naming media that are not there, no target audio).
bool build_layout(const LayoutRequest& request, const StepTimes& times, const Config& config,
                  PackedSequenceLayout* out, std::string* error);

// One spatial rotary axis of a latent extent n: n / 2 values centred on
// the unit interval, scaled by 32 and normalised by s = sqrt(W * H).
std::vector<float> spatial_axis(int64_t n, float s);
// Pixel frames covered by latent frame k (17 per 5 latent frames).
int video_span(int64_t k);
// Host rows of the timestep table path: lower row, upper row, weight.
void table_rows(const std::vector<float>& times, int64_t rows, std::vector<int32_t>* lo, std::vector<int32_t>* hi,
                std::vector<float>* weight);
// The sinusoidal embedding of each time (cosines first), [dim, n].
std::vector<float> timestep_embedding(const std::vector<float>& times, int64_t dim);

// ---------------------------------------------------------------- blocks

class Attention : public GGMLBlock {
public:
    int64_t heads;
    int64_t head_dim;
    Attention(int64_t hidden, int64_t heads, int64_t head_dim, float eps);
    // x [H, N, B], pe [2, 2, P, N] or null -> [H, N, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

class MLP : public UnaryBlock {
public:
    int64_t ffn;
    MLP(int64_t hidden, int64_t ffn);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class AdaLayerNormModulation : public GGMLBlock {
public:
    int64_t hidden;
    int chunks;
    int types;
    bool silu;
    AdaLayerNormModulation(int64_t time_embed_dim, int64_t hidden, int chunks, int types, bool table);
    // [time_embed_dim, n] -> [hidden * chunks * types, n]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* temb);
};

class TransformerBlock : public GGMLBlock {
public:
    Config config;
    explicit TransformerBlock(const Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                         const std::vector<TokenModulationSpan>& spans, ggml_tensor* pe);
};

class TokenRefinerBlock : public GGMLBlock {
public:
    explicit TokenRefinerBlock(const Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class FinalLayer : public GGMLBlock {
public:
    Config config;
    explicit FinalLayer(const Config& config);
    // -> (video outputs [in_channels * 4, video tokens], audio outputs [audio_in_channels, audio tokens])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                                  const TokenModulationSpan& video, const TokenModulationSpan& audio);
};

// Span-wise modulation: x_s * (1 + scale) + shift with each span's row of the
// table m [6 * 3 * H, n] (viewed [6H, 3n]).
ggml_tensor* modulate_segments(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m,
                               const std::vector<TokenModulationSpan>& spans, int64_t H, int shift, int scale);
ggml_tensor* gated_residual_segments(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* m,
                                     const std::vector<TokenModulationSpan>& spans, int64_t H, int gate);
// Rotates the first 2P channels of each head (split-half pairs) and passes
// the rest: [head_dim, heads, N, B] -> [head_dim, N, heads * B].
ggml_tensor* apply_partial_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe);
ggml_tensor* attention_layout(ggml_context* ctx, ggml_tensor* x);

class MiniMaxH3Transformer3DModel : public GGMLBlock {
public:
    Config config;
    explicit MiniMaxH3Transformer3DModel(const Config& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* refine_context(GGMLRunnerContext* ctx, ggml_tensor* context);
    // -> (video prediction [W, H, T, in_channels], audio prediction [A, 2, audio_in_channels, 1])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio,
                                                  ggml_tensor* context,
                                                  const std::vector<ggml_tensor*>& condition_videos,
                                                  const std::vector<ggml_tensor*>& condition_audios,
                                                  ggml_tensor* positions, ggml_tensor* timestep_embedding,
                                                  ggml_tensor* rows_lo, ggml_tensor* rows_hi, ggml_tensor* weights,
                                                  const PackedSequenceLayout& layout, float audio_rate);
};

class MiniMaxH3Runner : public DiffusionModelRunner {
public:
    Config config;
    std::shared_ptr<MiniMaxH3Transformer3DModel> model;
    sd::Tensor<float> video_input_cache;
    sd::Tensor<float> audio_input_cache;
    sd::Tensor<float> position_cache;
    sd::Tensor<float> timestep_embedding_cache;
    sd::Tensor<int> time_row_lo_cache;
    sd::Tensor<int> time_row_hi_cache;
    sd::Tensor<float> time_weight_cache;

    MiniMaxH3Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    bool ok() const { return model != nullptr; }
    std::string get_desc() override { return "minimax_h3"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    std::string unfit_image_size(int64_t width, int64_t height) const override;

    // Checks a call and lays its sequence out; false with *error set when
    // the call cannot run (nothing of it reaches graph building then).
    bool prepare_call(const DiffusionParams& params, LayoutRequest* request, StepTimes* times,
                      PackedSequenceLayout* layout, std::string* error) const;

private:
    ggml_cgraph* build_graph(const sd::Tensor<float>& packed, const sd::Tensor<float>& context,
                             const std::vector<sd::Tensor<float>>& condition_videos,
                             const std::vector<sd::Tensor<float>>& condition_audios, const LayoutRequest& request,
                             const StepTimes& times, const PackedSequenceLayout& layout);
};

}  // namespace MiniMaxH3
