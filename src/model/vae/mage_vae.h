#pragma once
// The Mage autoencoder: a convolutional transformer encoder that predicts a
// diagonal Gaussian per latent element (128 channels at 1/16 of the image
// side), and a one-step diffusion decoder that turns the latent back into
// pixels from an all-zero image at timestep 0, so decoding draws no noise.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/vae.h"

namespace MageVAE {

// Side of the pixel patch one latent position stands for.
constexpr int kPatch = 16;
// Features of the pixel position table per pixel (8 x 8 cosine products).
constexpr int kPosFeatures = 64;

// Channel-wise layer norm of an image tensor [W, H, C, N] (epsilon 1e-6),
// optionally with a per-channel weight and bias.
class LayerNorm2d : public LayerNorm {
public:
    LayerNorm2d(int64_t channels, bool affine) : LayerNorm(channels, 1e-6f, affine, affine) {}
    ~LayerNorm2d() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// 256 sinusoidal features (cosines first), Linear, SiLU, Linear: the shared
// embedder already has exactly this form and these names.
using TimestepEmbedder = ::TimestepEmbedder;

// Convolutional block without timestep: depthwise 3x3 between 1x1
// projections with channel attention, then a 4x wide 1x1 MLP.
class EncoderDiCoBlock : public UnaryBlock {
public:
    int64_t width;
    explicit EncoderDiCoBlock(int64_t width);
    ~EncoderDiCoBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// The same block with non-affine norms modulated by the timestep embedding
// c [width, N] (shift, scale, gate per branch).
class DiCoBlock : public GGMLBlock {
public:
    int64_t width;
    explicit DiCoBlock(int64_t width);
    ~DiCoBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

// Image [W, H, 3, N] in [-1, 1] -> [W/16, H/16, 2 * latent, N]: the means,
// then the log-variances.
class DConvEncoder : public UnaryBlock {
public:
    DConvEncoder();
    ~DConvEncoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Residual block of the latent feature decoder (same channels in and out).
class MageResnetBlock : public ResnetBlock {
public:
    explicit MageResnetBlock(int64_t channels) : ResnetBlock(channels, channels) {}
    ~MageResnetBlock() = default;
};

// Single-head self-attention inside window x window tiles; sides that are
// not whole windows are filled by repeating the last column and row.
class MageAttnBlock : public UnaryBlock {
public:
    int64_t width;
    int window;
    MageAttnBlock(int64_t width, int window);
    ~MageAttnBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Latent [w, h, 128, N] -> features [w, h, 384, N] at the same resolution.
class Decoder : public UnaryBlock {
public:
    Decoder();
    ~Decoder() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;
};

// Per-pixel residual MLP, modulated per pixel by c (x, c [width, 256, U]).
class MLPResBlock : public GGMLBlock {
public:
    int64_t width;
    explicit MLPResBlock(int64_t width);
    ~MLPResBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c);
};

// Latent [w, h, 128, N] and the pixel position table [64, 256, 1] ->
// image [16w, 16h, 3, N] in [-1, 1].
class DConvDenoiser : public GGMLBlock {
public:
    DConvDenoiser();
    ~DConvDenoiser() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* pos);
};

class MageVAEModel : public GGMLBlock {
public:
    MageVAEModel();
    ~MageVAEModel() = default;
};

// The pixel position table: for pixel (px, py) of a patch and frequencies
// (kx, ky) in 0..7, cos(pi f(kx) px/15) cos(pi f(ky) py/15) / (1 + f(kx) f(ky))
// with f(k) = 8k/7, at index 64 (16 py + px) + 8 kx + ky, in float.
std::vector<float> pixel_position_table();

// Samples the posterior of an encoder output [w, h, 2C, N]: mean + std *
// noise with the log-variance clamped to [-20, 10]. An output that cannot
// be split into two channel halves logs an error and gives an empty tensor.
sd::Tensor<float> sample_posterior(const sd::Tensor<float>& moments, RNG& rng);

class MageVAERunner : public VAE {
public:
    MageVAEModel model;
    std::vector<float> pixel_pos_embed;

    MageVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                  const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager);
    ~MageVAERunner() override = default;

    std::string get_desc() override { return "mage_vae"; }
    sd::Tensor<float> _compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) override;
    int get_encoder_output_channels(int) override { return 256; }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) override;
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override { return latent; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& latent) override { return latent; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, bool decode_graph);
};

}  // namespace MageVAE
