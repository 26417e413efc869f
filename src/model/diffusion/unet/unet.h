#pragma once
// The denoising UNet of the SD 1.x, SD 2.x and SDXL families: configuration
// from the checkpoint, the spatial transformer attention layers, the network
// and its runner.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/unet/animatediff.h"
#include "model/diffusion/model.h"
#include "loading/model_version.h"

struct UNetConfig {
    SDVersion version = VERSION_SD1;
    int32_t in_channels = 4;
    int32_t out_channels = 4;
    int32_t num_res_blocks = 2;
    std::vector<int32_t> attention_resolutions = {4, 2, 1};
    std::vector<int32_t> channel_mult = {1, 2, 4, 4};
    std::vector<int32_t> transformer_depth = {1, 1, 1, 1};
    int32_t time_embed_dim = 1280;
    int32_t num_heads = 8;
    int32_t num_head_channels = -1;
    int32_t context_dim = 768;
    bool use_linear_projection = false;
    bool tiny_unet = false;
    int32_t model_channels = 320;
    int32_t adm_in_channels = 2816;
    bool has_motion_module = false;
    bool has_motion_mid_block = false;
    // Layout of the motion modules when present (read from their file).
    AnimateDiff::MotionModuleConfig motion;
    // Why the modules in the weights do not fit this UNet (empty when they
    // do or there are none); such modules are left out.
    std::string motion_misfit;

    static UNetConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                          const std::string& prefix, SDVersion version);
};

// The encoder walk of the UNet families: (down-sampling factor, channels) of
// every skip tensor (the first convolution's output, each residual block,
// each down-sampler) followed by the middle block's output. A list of
// ControlNet residuals must follow it one to one.
std::vector<std::pair<int, int64_t>> unet_encoder_layout(int64_t model_channels,
                                                         const std::vector<int64_t>& channel_mult,
                                                         int num_res_blocks);
std::vector<std::pair<int, int64_t>> unet_control_layout(const UNetConfig& unet);

class CrossAttention : public GGMLBlock {
public:
    int64_t query_dim;
    int64_t context_dim;
    int64_t n_head;
    int64_t d_head;
    bool wide_kv_input;
    bool allow_ip_adapter;
    bool has_ip_adapter = false;

    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head, bool allow_ip_adapter);
    ~CrossAttention() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);
};

class BasicTransformerBlock : public GGMLBlock {
public:
    bool ff_in;
    BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim, bool ff_in);
    ~BasicTransformerBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);
};

class SpatialTransformer : public GGMLBlock {
public:
    int64_t in_channels;
    int64_t n_head;
    int64_t d_head;
    int64_t depth;
    int64_t context_dim;
    bool use_linear;
    int64_t inner_dim;

    SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                       bool use_linear);
    virtual ~SpatialTransformer() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context);

protected:
    // The normalised input as tokens [inner, W x H, N] after the input
    // projection, and the inverse: output projection back to [W, H, C, N].
    ggml_tensor* tokens_in(GGMLRunnerContext* ctx, ggml_tensor* x);
    ggml_tensor* tokens_out(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t W, int64_t H, int64_t N);

private:
    void make_projections(bool linear);
};

// The learned blend of a spatial and a temporal result: alpha x spatial +
// (1 - alpha) x temporal with alpha = sigmoid("mix_factor").
class AlphaBlender : public GGMLBlock {
public:
    AlphaBlender() = default;
    ~AlphaBlender() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* blend(GGMLRunnerContext* ctx, ggml_tensor* spatial, ggml_tensor* temporal);
};

// The residual block of the video UNet: the spatial block per frame, then a
// temporal block along the frames, blended.
class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels);
    ~VideoResBlock() = default;
    // x [W, H, C, B x T], emb [E, B x T].
    ggml_tensor* video_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames);
};

// A spatial transformer whose every block is followed by one along the
// frame axis at each pixel, with a frame-position embedding.
class SpatialVideoTransformer : public SpatialTransformer {
public:
    int64_t max_time_embed_period;
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim,
                            bool use_linear, int64_t time_depth, int64_t max_time_embed_period);
    ~SpatialVideoTransformer() = default;
    // x [W, H, C, T] holds the T frames of one clip.
    ggml_tensor* video_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, int num_video_frames);
};

class UnetModelBlock : public GGMLBlock {
public:
    UNetConfig config;
    explicit UnetModelBlock(UNetConfig config);
    ~UnetModelBlock() = default;

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, int num_video_frames,
                         const std::vector<ggml_tensor*>& controls, float control_strength);
    ggml_tensor* resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb,
                                  int num_video_frames);
    ggml_tensor* attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                         ggml_tensor* context, int num_video_frames);

private:
    std::shared_ptr<GGMLBlock> res_block(int64_t channels, int64_t out_channels) const;
    bool is_attention_level(int ds) const;
    void head_split(int64_t ch, int64_t& n_head, int64_t& d_head) const;
    std::shared_ptr<GGMLBlock> attention_layer(int64_t ch, int64_t depth);
};

class UNetModelRunner : public DiffusionModelRunner {
public:
    UNetConfig unet_config;
    std::shared_ptr<UnetModelBlock> unet;

    UNetModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    const std::string& prefix, SDVersion version,
                    std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~UNetModelRunner() override = default;

    std::string get_desc() override { return "unet"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    int64_t context_width() const override { return unet_config.context_dim; }
    int64_t latent_channels() const override { return unet_config.out_channels; }

    std::optional<sd::Tensor<float>> compute(int n_threads, const sd::Tensor<float>& x,
                                             const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                             const sd::Tensor<float>& c_concat, const sd::Tensor<float>& y,
                                             int num_video_frames, const std::vector<sd::Tensor<float>>& controls,
                                             float control_strength, const sd::Tensor<float>& ip_adapter_tokens,
                                             float ip_adapter_scale);
    // Whether the frame count suits the network: the video blocks and the
    // motion modules take one clip whose frames are the latent's batch.
    bool frames_fit(const sd::Tensor<float>& x, int num_video_frames) const;
    // Whether the controls match the network's encoder for this latent
    // (count and shapes); logs the first mismatch.
    bool controls_fit(const sd::Tensor<float>& x, const std::vector<sd::Tensor<float>>& controls) const;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                             const sd::Tensor<float>& y, int num_video_frames,
                             const std::vector<sd::Tensor<float>>& controls, float control_strength,
                             const sd::Tensor<float>& ip_adapter_tokens, float ip_adapter_scale);
};
