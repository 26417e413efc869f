#pragma once
// The LTX video autoencoder: a 3-D convolutional VAE with 128 latent
// channels, 32x spatial and 8x temporal compression. The encoder folds 4x4
// pixel patches into channels and reduces space and time with space-to-depth
// steps; the decoder undoes it with depth-to-space steps and may be
// conditioned on a fixed decode timestep. Both layouts are read from the
// weight names and sizes. Long latents can be decoded a few latent frames at
// a time, each temporal convolution taking its front frames from the tile
// before.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/kernels/conv3d_f16w.h"
#include "model/vae/vae.h"

namespace LTXVAE {

// Carried contexts of a streaming decode: slot k belongs to the k-th
// convolution the decoder runs in a tile.
constexpr int kContextSlots = 128;
using ContextSlots = std::vector<ggml_tensor*>;

// The streaming state of one tile as the convolutions see it. temporal_pad
// counts the trailing frames of the current activation that the next tile
// decodes again (scaled by every temporal upsampling on the way).
//
// With lookahead (the non-causal decoder) nothing is decoded twice: each
// convolution keeps its last kernel - 1 input frames for the next tile and
// emits only the frames whose following frame it has seen, so its output
// trails its input; residual sums hold the skipped frames until the
// convolutions' output catches up, and a null activation means "no frame
// yet". The last tile pads the clip's end and drains everything.
struct TileStream {
    ContextSlots* slots = nullptr;
    int index           = 0;
    int temporal_pad    = 0;
    bool lookahead      = false;
    bool last           = false;
    // Lookahead only: whether the activation being passed on is complete
    // (no frame of it comes in a later tile); frames one convolution may
    // emit per tile at latent rate (0: no limit), and the temporal factor of
    // the upsamplers passed so far. With a limit, the frames the output
    // trails by are drained over further tiles instead of all in the last.
    bool input_done     = false;
    int64_t cap_unit    = 0;
    int64_t rate        = 1;
    // Next free slot; a tile that needs more than the slots has failed.
    int take() { return index++; }
    bool overflow() const { return slots != nullptr && index > (int)slots->size(); }
};

// Output channel group c of ft * fs * fs input channels becomes an
// ft x fs x fs block: input channel ((c * ft + dt) * fs + dh) * fs + dw goes
// to (t * ft + dt, h * fs + dh, w * fs + dw). With drop_first and ft > 1 the
// first output frame is removed.
ggml_tensor* depth_to_space_3d(ggml_context* ctx, ggml_tensor* x, int64_t c, int pt, int ps, bool drop_first);

// Table [channels, 2] plus the embedding viewed the same way: (shift, scale),
// each [1, 1, 1, channels].
std::pair<ggml_tensor*, ggml_tensor*> get_shift_scale(ggml_context* ctx, ggml_tensor* table, ggml_tensor* timestep,
                                                      int64_t channels);

// Division of every position's channel vector by its root mean square.
class PixelNorm3D : public UnaryBlock {
public:
    float eps;
    explicit PixelNorm3D(float eps) : eps(eps) {}
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// What a convolution's input goes through first, position by position: the
// channel RMS norm (eps), then with scale and shift ([1, 1, 1, C] each)
// x + x * scale + shift, then SiLU. On the CPU kernel this happens inside
// the convolution's own copy of its input (no normed, modulated and
// activated copies of the clip).
struct InputPrep {
    bool enabled       = false;
    float eps          = 0.0f;
    ggml_tensor* scale = nullptr;
    ggml_tensor* shift = nullptr;
};
// The same as separate graph operations.
ggml_tensor* prepare_input(GGMLRunnerContext* ctx, ggml_tensor* x, const InputPrep& prep);

// A 3x3x3 convolution whose time axis is padded by repeating edge frames
// (front only when causal, both ends otherwise); height and width are zero
// padded. The child "conv" is the shared video convolution. On the CPU
// kernel the edge frames are read in place, and the input preparation,
// the residual and a following depth-to-space join the convolution's own
// passes.
class CausalConv3d : public GGMLBlock {
public:
    int kernel;
    // false: the edge frames, preparation, residual and rearrangement as
    // separate graph operations even where the CPU kernel could take them.
    bool fused = true;
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel = 3);
    // stream null: the whole clip. Otherwise the front context comes from
    // the stream's slot and the slot is refilled for the next tile (slots
    // hold input frames before `prep`). residual (null: none) is added to
    // the result, after d2s rearranged it; not with a lookahead stream.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, TileStream* stream = nullptr,
                         const InputPrep& prep = {}, ggml_tensor* residual = nullptr,
                         Conv3dF16wDepthToSpace d2s = {});

private:
    struct Span;
    ggml_tensor* convolve(GGMLRunnerContext* ctx, const Span& span, const InputPrep& prep, ggml_tensor* residual,
                          Conv3dF16wDepthToSpace d2s);
};

class ResnetBlock3D : public GGMLBlock {
public:
    int64_t channels;
    bool conditioned;
    ResnetBlock3D(int64_t channels, bool conditioned);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // temb: the block's 4 * channels embedding (needed when conditioned).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                         TileStream* stream);
};

// A stack of residual blocks, with a timestep embedder when conditioned.
class UNetMidBlock3D : public GGMLBlock {
public:
    int64_t channels;
    int layers;
    bool conditioned;
    UNetMidBlock3D(int64_t channels, int layers, bool conditioned);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, bool causal, TileStream* stream);
};

class DepthToSpaceUpsample : public GGMLBlock {
public:
    int64_t in_channels;
    int ft, fs, reduction;
    DepthToSpaceUpsample(int64_t in_channels, int ft, int fs, int reduction);
    int64_t out_channels() const { return in_channels / reduction; }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, bool drop_first, TileStream* stream);
};

class SpaceToDepthDownsample : public GGMLBlock {
public:
    int64_t in_channels, out_channels;
    int ft, fs;
    SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int ft, int fs);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class PerChannelStatistics : public GGMLBlock {
public:
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* un_normalize(ggml_context* ctx, ggml_tensor* x);
    ggml_tensor* normalize(ggml_context* ctx, ggml_tensor* x);
};

struct LayoutBlock {
    std::string kind;
    int layers = 0;
    // Channel reduction of a decoder upsampler, multiplier of an encoder
    // downsampler; 1 for residual stacks.
    int factor = 1;
};

// The decoder's layout as read from "<prefix>.decoder." weights: the first
// width and the list of up blocks.
struct DecoderLayout {
    int64_t first_channels = 0;
    std::vector<LayoutBlock> blocks;
    std::vector<std::string> warnings;
    // Why no decoder can be built from the weights, or empty.
    std::string error;
};
DecoderLayout detect_decoder_layout(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                                    int64_t base_channels);

// The encoder's layout; `error` says why no encoder can be built from the
// weights (the runner then decodes only).
struct EncoderLayout {
    int64_t first_channels = 0;
    std::vector<LayoutBlock> blocks;
    std::vector<std::string> warnings;
    std::string error;
};
EncoderLayout detect_encoder_layout(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                                    int version);

class Decoder : public GGMLBlock {
public:
    bool causal;
    bool conditioned;
    int patch_size;
    int64_t last_channels = 0;
    DecoderLayout layout;
    Decoder(const DecoderLayout& layout, int patch_size, bool causal, bool conditioned, int64_t in_channels);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // Whole latent, un-normalised; t the one-value decode timestep or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t);
    // One temporal tile; on return stream->temporal_pad counts output frames.
    ggml_tensor* forward_tiled_frame(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, TileStream* stream,
                                     int start_frame);
    // Total temporal factor of the up blocks.
    int temporal_factor() const;
    int spatial_factor() const;

private:
    ggml_tensor* run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, TileStream* stream, bool first_tile);
};

class Encoder : public GGMLBlock {
public:
    int64_t latent_channels;
    EncoderLayout layout;
    Encoder(const EncoderLayout& layout, int patch_size, int64_t in_channels, int64_t latent_channels);
    // Patchified frames to moments [w, h, t, 2 * latent]: means, then the
    // log-variance repeated.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    int temporal_factor() const;
    int spatial_factor() const;
};

}  // namespace LTXVAE

class LTXVideoVAE : public VAE {
public:
    static constexpr int64_t kLatentChannels = 128;
    static constexpr int kPatchSize          = 4;
    static constexpr float kDecodeTimestep   = 0.05f;

    bool decode_only               = false;
    bool temporal_tiling_enabled   = false;
    int temporal_tile_frames       = 4;
    int temporal_tile_overlap      = 1;
    int version                    = 1;
    bool timestep_conditioning     = false;
    int patch_size                 = kPatchSize;
    std::shared_ptr<LTXVAE::Encoder> encoder;
    std::shared_ptr<LTXVAE::Decoder> decoder;
    std::shared_ptr<LTXVAE::PerChannelStatistics> statistics;

    LTXVideoVAE(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                const std::string& prefix, bool decode_only, SDVersion version,
                std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);

    // Why the weights make no decoder (the runner then refuses every call),
    // or empty.
    std::string load_error;
    bool ok() const { return decoder != nullptr; }

    std::string get_desc() override { return "ltx_video_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return 2 * (int)kLatentChannels; }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override { return latent; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override { return latent; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_temporal_tiling_enabled(bool enabled) override { temporal_tiling_enabled = enabled; }
    // Whether the convolutions fold their padding, input preparation,
    // residual and depth-to-space into the CPU kernel's passes (on by
    // default; off gives the separate operations, for comparison).
    void set_fused_convolutions(bool on);
    void set_tiling_params(const sd_tiling_params_t& tiling) override;

    // Normalises (true) or un-normalises (false) a latent with the
    // per-channel statistics; empty on failure.
    sd::Tensor<float> apply_latent_statistics(int n_threads, const sd::Tensor<float>& latent, bool normalize);
    sd::Tensor<float> decode_temporal_tiled_streaming(int n_threads, const sd::Tensor<float>& latent, size_t rank);
    // Frames each tile of the last streaming decode gave (drain tiles
    // included; 0 for a tile that only filled its contexts).
    std::vector<int64_t> streamed_tile_frames;

    // The latent frames [start, end) of each temporal tile and the trailing
    // frames it decodes for the next tile only (drop), after adjusting an
    // overlap that would leave no frame to decode (with a warning).
    struct TemporalTile {
        int64_t start = 0, end = 0;
        int drop      = 0;
    };
    static std::vector<TemporalTile> temporal_tiles(int64_t frames, int tile_frames, int tile_overlap);
    // The non-causal decoder's windows: consecutive, each holding the new
    // frames of the matching overlapping tile, nothing dropped.
    static std::vector<TemporalTile> lookahead_tiles(int64_t frames, int tile_frames, int tile_overlap);

    // Why the input cannot go through the network, or empty when it can.
    std::string check_input(const sd::Tensor<float>& input, bool decode_graph) const;

private:
    std::vector<float> decode_timestep = {kDecodeTimestep};
    ggml_cgraph* build_decode_graph(const sd::Tensor<float>& latent);
    ggml_cgraph* build_encode_graph(const sd::Tensor<float>& video);
    ggml_cgraph* build_temporal_tile_graph(const sd::Tensor<float>& tile, int start, int drop, bool last = false,
                                           bool drain = false, int64_t cap_unit = 0);
    // Set by the last tile graph built: whether the tile emits frames (a
    // lookahead tile may only fill its carried contexts), and whether the
    // decoder's output is complete after it.
    bool tile_emits_ = true;
    bool tile_done_  = true;
    // And whether it needed more carried contexts than there are slots.
    bool tile_failed_ = false;
    ggml_cgraph* build_latent_statistics_graph(const sd::Tensor<float>& latent, bool normalize);
    ggml_tensor* timestep_input();
};
