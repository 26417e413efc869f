/*
 * Turns stereo waveforms into normalized latents and back, sending the two audio channels through
 * one mono network as separate batch items. Encoding runs the strided encoder, the attention
 * projection and the mean projection, then scales by the stored statistics; decoding reverses the
 * scaling, then runs the input projection and BigVGAN. The runner checks shapes first and returns
 * an empty tensor for bad ones. Network widths are read from one process-wide object when a runner
 * is constructed, so tests have to set them before that.
 */
#include "model/vae/minimax_h3_audio_vae.h"


#include "core/platform/util.h"

namespace minimax_h3_audio_sizes_testing {

namespace {
Sizes& current() {
    static Sizes s;
    return s;
}
}  // namespace

// Affects only networks built later, because AudioVAE keeps its own copy of the sizes.
void set_sizes(const Sizes& sizes) { current() = sizes; }
void reset() { current() = Sizes(); }
const Sizes& sizes() { return current(); }

}  // namespace minimax_h3_audio_sizes_testing

namespace MiniMaxH3 {

using LTXV::Conv1D;

// Before C++17, static constexpr arrays also need a definition outside the class once their
// address is used, as in rates + 7.
constexpr int AudioEncoder::strides[5];
constexpr int BigVGAN::rates[7];
constexpr int BigVGAN::kernels[7];

// ------------------------------------------------------------------ encoder

void AudioSnake1D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // One alpha per channel, shaped to broadcast over samples and batch.
    params["alpha"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, channels, 1);
}

ggml_tensor* AudioSnake1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* a  = params["alpha"];
    ggml_tensor* s  = ggml_sqr(c, ggml_sin(c, ggml_mul(c, x, a)));
    // The 1e-9 keeps a zero alpha from dividing 0 by 0: the term becomes 0 / 1e-9 = 0 and x passes
    // unchanged.
    return ggml_add(c, x, ggml_div(c, s, ggml_scale_bias(c, a, 1.f, 1e-9f)));
}

AudioEncoderResidualUnit::AudioEncoderResidualUnit(int64_t channels, int dilation) {
    blocks["block.0"] = std::make_shared<AudioSnake1D>(channels);
    // Seven taps at dilation d span 6 d + 1 samples, so a padding of 3 d on each side keeps the
    // length. At d = 9 the span is 55 and the padding 27.
    blocks["block.1"] = std::make_shared<Conv1D>(channels, channels, 7, 1, 3 * dilation, dilation, true);
    blocks["block.2"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.3"] = std::make_shared<Conv1D>(channels, channels, 1, 1, 0, 1, true);
}

ggml_tensor* AudioEncoderResidualUnit::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor* y  = child<AudioSnake1D>("block.0")->forward(ctx, x);
    y = child<Conv1D>("block.1")->forward(ctx, y);
    y = child<AudioSnake1D>("block.2")->forward(ctx, y);
    y = child<Conv1D>("block.3")->forward(ctx, y);
    // Crops the skip path evenly when the convolutions return fewer samples: 100 against 94 gives
    // cut = 3. The difference has to be even for the sum to fit. With the paddings chosen above,
    // the lengths agree and nothing is cut.
    if (x->ne[0] > y->ne[0]) {
        const int64_t cut = (x->ne[0] - y->ne[0]) / 2;
        x = ggml_cont(c, ggml_view_3d(c, x, x->ne[0] - 2 * cut, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                                      static_cast<size_t>(cut) * x->nb[0]));
    }
    return ggml_add(c, x, y);
}

AudioEncoderBlock::AudioEncoderBlock(int64_t width, int stride) {
    const int64_t half = width / 2;
    // Growing dilations widen the view at the same cost: the three units together see 6 x (1 + 3 +
    // 9) + 1 = 79 samples.
    const int dilations[3] = {1, 3, 9};
    for (int i = 0; i < 3; i++) {
        blocks["block." + std::to_string(i)] = std::make_shared<AudioEncoderResidualUnit>(half, dilations[i]);
    }
    blocks["block.3"] = std::make_shared<AudioSnake1D>(half);
    // With kernel 2 s and padding s / 2 rounded up, a length divisible by s shrinks exactly s
    // times, for odd strides too: at s = 5, 25 samples give (25 + 6 - 10) / 5 + 1 = 5 in integer
    // division.
    blocks["block.4"] = std::make_shared<Conv1D>(half, width, 2 * stride, stride, (stride + 1) / 2, 1, true);
}

AudioEncoder::AudioEncoder(int64_t encoder_dim, int64_t latent_dim) {
    blocks["block.0"] = std::make_shared<Conv1D>(1, encoder_dim, 7, 1, 3, 1, true);
    int64_t width = encoder_dim;
    for (int i = 0; i < 5; i++) {
        // The width ends at 32 x encoder_dim, while 800 samples shrink to 400, 100, 25, 5 and 1.
        width *= 2;
        blocks["block." + std::to_string(i + 1)] = std::make_shared<AudioEncoderBlock>(width, strides[i]);
    }
    blocks["block.6"] = std::make_shared<AudioSnake1D>(width);
    blocks["block.7"] = std::make_shared<Conv1D>(width, latent_dim, 3, 1, 1, 1, true);
}

ggml_tensor* AudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<Conv1D>("block.0")->forward(ctx, x);
    for (int i = 1; i <= 5; i++) {
        // AudioEncoderBlock only registers its layers and has no forward of its own, so they run
        // from here. Names and order must follow its constructor.
        GGMLBlock* b = blocks["block." + std::to_string(i)].get();
        for (int u = 0; u < 3; u++) {
            x = b->child<AudioEncoderResidualUnit>("block." + std::to_string(u))->forward(ctx, x);
        }
        x = b->child<AudioSnake1D>("block.3")->forward(ctx, x);
        x = b->child<Conv1D>("block.4")->forward(ctx, x);
    }
    x = child<AudioSnake1D>("block.6")->forward(ctx, x);
    return child<Conv1D>("block.7")->forward(ctx, x);
}

// ------------------------------------------------------------------ attention projection

AudioCausalAttention::AudioCausalAttention(int64_t dim, int64_t heads) : dim(dim), heads(heads) {
    // The fused projection has no bias; forward adds q_bias to the queries and v_bias to the
    // values, and keys go without.
    blocks["qkv"]  = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["proj"] = std::make_shared<Linear>(kAudioLatentChannels, kAudioLatentChannels, true);
}

void AudioCausalAttention::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                       std::string) {
    params["q_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
    params["v_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

ggml_tensor* AudioCausalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t L = x->ne[1];
    const int64_t B = x->ne[2];
    ggml_tensor* t  = child<Linear>("qkv")->forward(ctx, x);  // [3 dim, L, B]
    auto part = [&](int i) {
        return ggml_cont(c, ggml_view_3d(c, t, dim, L, B, t->nb[1], t->nb[2], static_cast<size_t>(i * dim) * t->nb[0]));
    };
    ggml_tensor* q = ggml_add(c, part(0), params["q_bias"]);
    ggml_tensor* k = part(1);
    ggml_tensor* v = ggml_add(c, part(2), params["v_bias"]);
    // Zeros with minus infinity above the diagonal: frame i sees frames 0..i.
    ggml_tensor* zeros = ggml_scale(c, ggml_arange(c, 0.f, static_cast<float>(L), 1.f), 0.f);
    ggml_tensor* mask  = ggml_diag_mask_inf(c, ggml_repeat_4d(c, zeros, L, L, 1, 1), 0);
    // Queries and keys of a BF16 fused projection: the attention takes the
    // BF16 dot too.
    const bool bf16 = bf16_projections({"qkv"});
    ggml_tensor* a  = ggml_ext_attention_ext(c, ctx->backend, q, k, v, heads, mask, false, ctx->flash_attn_enabled,
                                             1.0f, bf16);
    const int64_t d_head = dim / heads;
    // Heads are averaged, then each group of channels down to the latent width.
    a = ggml_reshape_4d(c, ggml_cont(c, a), d_head, heads, L, B);
    // ggml_mean averages along the first axis only, so the heads are moved there.
    a = ggml_cont(c, ggml_permute(c, a, 1, 0, 2, 3));  // [heads, d_head, L, B]
    a = ggml_mean(c, a);                                // [1, d_head, L, B]
    // With dim = 2048 and 8 heads, say, d_head is 256 and each latent channel is the mean of 8
    // neighbouring values. Both divisions must be exact or the reshapes fail, so dim has to be a
    // multiple of heads x 32.
    const int64_t group = d_head / kAudioLatentChannels;
    a = ggml_mean(c, ggml_reshape_4d(c, a, group, kAudioLatentChannels, L, B));
    a = ggml_reshape_3d(c, a, kAudioLatentChannels, L, B);
    return child<Linear>("proj")->forward(ctx, a);
}

AudioAttentionProjection::AudioAttentionProjection(int64_t dim, int64_t heads) {
    const int64_t out = kAudioLatentChannels;
    blocks["norm1"]    = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["attn"]     = std::make_shared<AudioCausalAttention>(dim, heads);
    blocks["proj"]     = std::make_shared<Linear>(dim, out, true);
    blocks["norm3"]    = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["norm2"]    = std::make_shared<LayerNorm>(out, 1e-5f);
    blocks["mlp.norm"] = std::make_shared<LayerNorm>(out, 1e-5f);
    blocks["mlp.w0"]   = std::make_shared<Linear>(out, 2 * out, true);
    blocks["mlp.w1"]   = std::make_shared<Linear>(out, 2 * out, true);
    blocks["mlp.w2"]   = std::make_shared<Linear>(2 * out, out, true);
}

ggml_tensor* AudioAttentionProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    // Attention and a plain linear projection both read x and are summed at the latent width.
    // There is no identity skip here, because x still has dim channels.
    ggml_tensor* a  = child<AudioCausalAttention>("attn")->forward(ctx, child<LayerNorm>("norm1")->forward(ctx, x));
    ggml_tensor* w  = ggml_add(c, child<Linear>("proj")->forward(ctx, child<LayerNorm>("norm3")->forward(ctx, x)), a);
    ggml_tensor* n  = child<LayerNorm>("mlp.norm")->forward(ctx, child<LayerNorm>("norm2")->forward(ctx, w));
    // GELU in its tanh form in full precision (ggml's own reads a half table).
    ggml_tensor* g = ggml_ext_gelu_precise(c, ggml_cont(c, child<Linear>("mlp.w0")->forward(ctx, n)));
    // A gated unit: the GELU of w0 scales w1 value by value, so both need the same width.
    g = ggml_mul(c, g, child<Linear>("mlp.w1")->forward(ctx, n));
    return ggml_add(c, w, child<Linear>("mlp.w2")->forward(ctx, g));
}

// ------------------------------------------------------------------ decoder

LTXV::AMPGeneratorSettings BigVGAN::settings_for(int64_t in_channels, int64_t initial_channels) {
    // Static, because the base class needs the settings before a BigVGAN object exists.
    LTXV::AMPGeneratorSettings s;
    s.in_channels      = in_channels;
    s.initial_channels = initial_channels;
    // The rates multiply to 5 x 5 x 2^5 = 800, the encoder's reduction, so one latent frame
    // becomes 800 samples again. Rates and kernels pair by index and both need seven entries.
    s.rates.assign(rates, rates + 7);
    s.kernels.assign(kernels, kernels + 7);
    s.res_kernels   = {3, 7, 11};
    s.res_dilations = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
    s.out_channels  = 1;
    s.clamp_output  = true;
    s.post_bias     = false;
    s.ups_suffix    = ".0";
    s.act_post      = "activation_post";
    s.amp_names     = LTXV::AMPActivationNames::OneList;
    return s;
}

BigVGAN::BigVGAN(int64_t in_channels, int64_t initial_channels)
    : LTXV::AMPGenerator(settings_for(in_channels, initial_channels)) {}

// ------------------------------------------------------------------ autoencoder

AudioVAE::AudioVAE(const minimax_h3_audio_sizes_testing::Sizes& sizes_) : sizes(sizes_) {
    const int64_t z = kAudioLatentChannels;
    blocks["encoder"]     = std::make_shared<AudioEncoder>(sizes.encoder_dim, sizes.latent_dim);
    blocks["pre_block"]   = std::make_shared<AudioAttentionProjection>(sizes.latent_dim, 8);
    blocks["mean_proj"]   = std::make_shared<Conv1D>(z, z, 1, 1, 0, 1, true);
    blocks["logs_proj"]   = std::make_shared<Conv1D>(z, z, 1, 1, 0, 1, true);
    blocks["dec_in_proj"] = std::make_shared<Conv1D>(z, sizes.latent_dim, 1, 1, 0, 1, true);
    blocks["decoder"]     = std::make_shared<BigVGAN>(sizes.latent_dim, sizes.decoder_dim);
}

void AudioVAE::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["latents_mean"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kAudioLatentChannels);
    params["latents_std"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kAudioLatentChannels);
}

ggml_tensor* AudioVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    ggml_context* c = ctx->ggml_ctx;
    GGML_ASSERT(waveform->ne[1] == 2);
    const int64_t S = waveform->ne[0];
    ggml_tensor* x  = ggml_reshape_3d(c, ggml_cont(c, waveform), S, 1, 2);  // each channel a batch item
    ggml_tensor* h  = child<AudioEncoder>("encoder")->forward(ctx, x);      // [F, D, 2]
    // Linear layers act on the first axis, so channels move to the front for pre_block and back
    // behind the frames for the convolution after it.
    h = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));                       // [D, F, 2]
    h = child<AudioAttentionProjection>("pre_block")->forward(ctx, h);      // [32, F, 2]
    h = ggml_cont(c, ggml_permute(c, h, 1, 0, 2, 3));                       // [F, 32, 2]
    ggml_tensor* m = child<Conv1D>("mean_proj")->forward(ctx, h);
    const int64_t z = kAudioLatentChannels;
    // With mean 1 and std 2 a value of 5 becomes (5 - 1) / 2 = 2, and decode returns 2 x 2 + 1 =
    // 5. The order of the steps matters: decode has to multiply first and add second.
    m = ggml_sub(c, m, ggml_reshape_4d(c, params["latents_mean"], 1, z, 1, 1));
    m = ggml_div(c, m, ggml_reshape_4d(c, params["latents_std"], 1, z, 1, 1));
    return ggml_cont(c, ggml_permute(c, m, 0, 2, 1, 3));  // [F, 2, 32, 1]
}

ggml_tensor* AudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t z = kAudioLatentChannels;
    GGML_ASSERT(latent->ne[1] == 2 && latent->ne[2] == z);
    const int64_t F = latent->ne[0];
    ggml_tensor* x  = ggml_cont(c, ggml_permute(c, latent, 0, 2, 1, 3));  // [F, 32, 2, B]
    x = ggml_mul(c, x, ggml_reshape_4d(c, params["latents_std"], 1, z, 1, 1));
    x = ggml_add(c, x, ggml_reshape_4d(c, params["latents_mean"], 1, z, 1, 1));
    // Two audio channels times the batch: row 2 b + a of the result holds channel a of batch item
    // b.
    const int64_t N = x->ne[2] * x->ne[3];
    // Every audio channel is its own batch item through the same weights:
    // the same values as one pass per channel, in one pass.
    x = ggml_reshape_3d(c, x, F, z, N);
    x = child<Conv1D>("dec_in_proj")->forward(ctx, x);
    ggml_tensor* out = child<BigVGAN>("decoder")->forward(ctx, x);  // [F x 800, 1, N]
    return ggml_reshape_4d(c, out, out->ne[0], N, 1, 1);
}

// ------------------------------------------------------------------ runner

AudioVAERunner::AudioVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               const std::string& prefix_, std::shared_ptr<RunnerWeightManager> weight_manager)
    : ::AudioVAERunner(backend, std::move(weight_manager)),
      vae(minimax_h3_audio_sizes_testing::sizes()),
      prefix(prefix_) {
    // get_param_tensors lists the weights under this same prefix; the two must agree.
    vae.init(params_ctx, tensor_storage_map, prefix);
}

void AudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vae.get_param_tensors(tensors, prefix);
}

uint64_t AudioVAERunner::get_params_mem_size() { return vae.get_params_mem_size(); }

namespace {

// Extents from index `from` on are all 1.
bool trailing_ones(const std::vector<int64_t>& s, size_t from) {
    // A shape with no extents from this index on passes, so a plain [samples, 2] is accepted.
    for (size_t i = from; i < s.size(); i++) {
        if (s[i] != 1) return false;
    }
    return true;
}

}  // namespace

sd::Tensor<float> AudioVAERunner::encode(int n_threads, const sd::Tensor<float>& waveform) {
    return timed("MiniMax-H3 audio VAE encode completed, taking %.2fs", [&]() -> sd::Tensor<float> {
        const auto& s = waveform.shape();
        // The rank test comes first because s[0] and s[1] are read next. A length of 0 would pass
        // the modulo, so the lower bound catches it. 32000 samples give 40 frames; 32100 are
        // refused rather than padded.
        if (s.size() < 2 || s.size() > 5 || s[0] < kAudioHop || s[0] % kAudioHop != 0 || s[1] != 2 || !trailing_ones(s, 2)) {
            LOG_ERROR("MiniMax-H3 audio VAE: the waveform is not stereo [samples, 2] with a multiple of %d samples",
                      static_cast<int>(kAudioHop));
            return {};
        }
        return run_graph(n_threads, [&](GGMLRunnerContext* ctx) { return vae.encode(ctx, make_input(waveform)); });
    });
}

sd::Tensor<float> AudioVAERunner::decode(int n_threads, const sd::Tensor<float>& latent) {
    return timed("MiniMax-H3 audio VAE decode completed, taking %.2fs", [&]() -> sd::Tensor<float> {
        const auto& s = latent.shape();
        // AudioVAE::decode can take a batch, but this entry admits a single item: 40 frames give
        // [32000, 2].
        if (s.size() < 3 || s.size() > 5 || s[0] < 1 || s[1] != 2 || s[2] != kAudioLatentChannels || !trailing_ones(s, 3)) {
            LOG_ERROR("MiniMax-H3 audio VAE: the latent is not [frames, 2, %d]",
                      static_cast<int>(kAudioLatentChannels));
            return {};
        }
        return run_graph(n_threads, [&](GGMLRunnerContext* ctx) { return vae.decode(ctx, make_input(latent)); });
    });
}

}  // namespace MiniMaxH3
