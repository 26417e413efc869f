#pragma once
// PiD: a pixel-space transformer conditioned on text hidden states and on
// the latent of a low-quality image. This part holds its configuration,
// read from the checkpoint's names and shapes, and the host position
// tables of one call.
#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "model/common/block.h"
#include "model/diffusion/model.h"
#include "core/tensor/ordered_map.h"
#include "core/tensor/tensor_storage.h"

namespace Pid {

struct PixelDiTConfig {
    int64_t in_channels                 = 3;
    int64_t hidden_size                 = 1536;
    int64_t num_heads                   = 24;
    int64_t patch_mlp_hidden_dim        = 4096;
    int64_t pixel_hidden_size           = 16;
    int64_t pixel_attn_dim              = 1152;
    int64_t pixel_num_heads             = 16;
    int64_t patch_depth                 = 14;
    int64_t pixel_depth                 = 2;
    int64_t patch_size                  = 16;
    int64_t context_dim                 = 2304;
    int64_t max_text_tokens             = 300;
    float rope_theta                    = 10000.0f;
    int64_t lq_latent_channels          = 16;
    int64_t lq_hidden_dim               = 512;
    int64_t lq_res_blocks               = 4;
    int64_t lq_interval                 = 2;
    int64_t lq_image_scale              = 4;
    int64_t lq_latent_down_factor       = 8;
    int64_t lq_latent_unpatchify_factor = 1;
    bool lq_replicate_pad               = false;
    bool lq_scalar_gate                 = false;
    bool lq_pit_head                    = false;
    int64_t rope_ref_rows               = 64;
    int64_t rope_ref_cols               = 64;
    // Why no network can be built from the file (empty when one can).
    std::string error;

    // "1" or "1.5" (the variant with the pixel-level low-quality head).
    const char* version() const { return lq_pit_head ? "1.5" : "1"; }
    int64_t lq_injections() const { return (patch_depth + lq_interval - 1) / lq_interval; }

    static PixelDiTConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                              const std::string& prefix);
};

// Sizes detection starts from instead of the released ones (tiny test
// networks; what the file shows still wins); cleared by nullptr.
void set_sizes_for_testing(const PixelDiTConfig* sizes);

// Pixel position table [dim, rows cols]: per pixel (rows outer) the
// sine-cosine embedding of its column, then of its row.
std::vector<float> make_pixel_abs_pos(int64_t rows, int64_t cols, int64_t dim);

// Rotary table [2, 2, head_dim / 2, Hp Wp] of the Hp x Wp patch grid,
// positions spread over 0..16, bases stretched against the configuration's
// reference grid.
std::vector<float> patch_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t Hp, int64_t Wp);

// Text rotary table [2, 2, head_dim / 2, K] of positions 0..K-1.
std::vector<float> text_rope_table(const PixelDiTConfig& config, int64_t head_dim, int64_t K);

// SwiGLU feed-forward without biases: w2(silu(w1 x) * w3 x).
class FeedForward : public GGMLBlock {
public:
    FeedForward(int64_t dim, int64_t hidden);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Joint attention of patch tokens and text tokens (text first), each stream
// with its fused projection, per-head norms and output projection.
class MMDiTJointAttention : public GGMLBlock {
public:
    int64_t dim, heads;
    MMDiTJointAttention(int64_t dim, int64_t heads);
    // (image out [d, Lx, N], text out [d, Ly, N])
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* pe_img, ggml_tensor* pe_txt);
};

// Double-stream patch block: both streams modulated from one vector c
// (already through SiLU), joint attention, a feed-forward per stream.
class MMDiTBlockT2I : public GGMLBlock {
public:
    int64_t dim;
    MMDiTBlockT2I(int64_t dim, int64_t heads, int64_t mlp_hidden);
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                  ggml_tensor* c, ggml_tensor* pe_img, ggml_tensor* pe_txt);
};

// Self-attention of patch tokens with per-head norms and 2-D rotary
// positions; keys and values pre-scaled by 1/128 on the half-precision
// flash path (the result does not depend on it).
class RotaryAttention : public GGMLBlock {
public:
    int64_t dim, heads;
    RotaryAttention(int64_t dim, int64_t heads);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);
};

// Pixel-level block: every pixel modulated from its patch's condition by
// its own position in the patch; patches compressed into one token each,
// attended over, expanded back; a per-pixel MLP.
class PiTBlock : public GGMLBlock {
public:
    int64_t pixel_dim, patch;
    PiTBlock(int64_t pixel_dim, int64_t hidden, int64_t patch, int64_t attn_dim, int64_t heads);
    // x [c, p^2, T], s [hidden, T]; Hpad, Wpad the padded image size.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s, int64_t Hpad, int64_t Wpad,
                         ggml_tensor* pe);
};

// x [W, H, C, N] -> [W + 2, H + 2, C, N], every border element repeating
// its nearest edge element (corners the corner elements).
ggml_tensor* replicate_pad_2d(ggml_context* ctx, ggml_tensor* x);

// Residual block of the low-quality stack: two group-norm, SiLU, 3x3
// convolution steps, padded by repeating edges or by zeros.
class PiDResBlock : public GGMLBlock {
public:
    bool replicate;
    PiDResBlock(int64_t channels, bool replicate);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// x + lq * sigmoid(content_proj([x; lq]) - exp(log_alpha) sigma), one gate
// value per token when scalar, one per feature otherwise.
class SigmaAwareGate : public GGMLBlock {
public:
    int64_t dim;
    bool scalar;
    SigmaAwareGate(int64_t dim, bool scalar);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* lq, ggml_tensor* sigma);
};

// The low-quality latent brought to the patch grid, a convolution stack
// and one token projection per injection point (and one for the pixel level
// with the version 1.5 head).
class LQProjection2D : public GGMLBlock {
public:
    PixelDiTConfig config;
    std::string error;  // why no stack can be built (channels not foldable)

    explicit LQProjection2D(const PixelDiTConfig& config);
    // Whether a latent [w, h, C, N] fits: C the configured channel count.
    bool check_latent(const std::vector<int64_t>& shape, std::string* why) const;
    // Token features [hidden, Hp Wp, N] per head; empty when the sizes do
    // not allow the projection.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t Hp, int64_t Wp);
};

// The whole network: patch level with the low-quality gates, then the
// pixel level, back to RGB at the size handed in.
class PixelDiT : public GGMLBlock {
public:
    PixelDiTConfig config;
    explicit PixelDiT(const PixelDiTConfig& config);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [W0, H0, C, N], t [N], context [context_dim, Lc, N], lq the
    // low-quality latent, sigma [1]; the four tables of the padded size.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* context,
                         ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* pe_img, ggml_tensor* pe_txt,
                         ggml_tensor* pixel_pos, ggml_tensor* pixel_pe);
};

class PiDRunner : public DiffusionModelRunner {
public:
    PixelDiTConfig config;
    std::shared_ptr<PixelDiT> net;

    PiDRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
              const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    bool ok() const { return net != nullptr && config.error.empty(); }
    std::string get_desc() override { return "PiD"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    // The first reference latent is the low-quality latent; a call without
    // one, without text or with a latent of other channels fails with the
    // reason.
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

private:
    std::vector<float> patch_pe_vec, text_pe_vec, pixel_pos_vec, pixel_pe_vec;
};

}  // namespace Pid
