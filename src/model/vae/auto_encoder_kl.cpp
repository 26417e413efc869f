/*
 * Builds the convolutional image autoencoder as a tree of named blocks and runs it as a graph that
 * encodes or decodes. Constructors register children under names that the forward methods look up
 * again, and those names also key the checkpoint tensors, so both sides must change together. The
 * model takes its widths from the version and the recorded tensor shapes. The runner then picks
 * scale and shift, builds the graph and converts latents between the autoencoder's range and the
 * diffusion model's. Versions with 128 latent channels differ: they fold 2x2 pixels into channels
 * and normalise with stored statistics, which are read once and cached.
 */
#include "model/vae/auto_encoder_kl.h"

#include <cmath>

#include "core/kernels/ggml_transpose_cont.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

namespace {

// Square kernel, stride and padding. The pairs used below, kernel 3 with padding 1 and kernel 1
// with padding 0, keep width and height at stride 1.
std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int k, int stride, int pad) {
    return std::make_shared<Conv2d>(in, out, std::make_pair(k, k), std::make_pair(stride, stride),
                                    std::make_pair(pad, pad));
}

// [W, H, C, N] -> [C, W*H, N], channels contiguous per token.
ggml_tensor* to_tokens(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_planes_to_tokens(ctx, x);
}

// [C, W*H, N] -> [W, H, C, N].
ggml_tensor* from_tokens(ggml_context* ctx, ggml_tensor* a, int64_t W, int64_t H) {
    return ggml_ext_tokens_to_planes(ctx, a, W, H);
}

}  // namespace

// ---------------------------------------------------------------- blocks

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = conv(in_channels, out_channels, 3, 1, 1);
    // Sized by out_channels because it runs after conv1, which is where the width changes.
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = conv(out_channels, out_channels, 3, 1, 1);
    // The sum in forward needs equal channel counts, so the 1x1 shortcut exists exactly when the
    // widths differ. forward repeats this test before looking the child up.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = conv(in_channels, out_channels, 1, 1, 0);
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<GroupNorm>("norm1")->forward(ctx, x);
    // Overwrites the normalised tensor rather than x, which the residual sum at the end still
    // reads.
    h = ggml_silu_inplace(g, h);
    h = child<Conv2d>("conv1")->forward(ctx, h);
    h = child<GroupNorm>("norm2")->forward(ctx, h);
    h = ggml_silu_inplace(g, h);
    h = child<Conv2d>("conv2")->forward(ctx, h);
    if (in_channels != out_channels) {
        x = child<Conv2d>("nin_shortcut")->forward(ctx, x);
    }
    return ggml_add(g, x, h);
}

// Adds the temporal branch to the spatial children made by the base class. Zero embedding channels
// go with the null embedding passed in forward. The (k, 1) kernel meets a [W x H, T, C, 1] tensor
// there, so it spans frames and leaves pixels unmixed.
VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels,
                                                      std::make_pair(video_kernel_size, 1), 3, false, true);
}

void VideoResnetBlock::init_params(ggml_context* ctx,
                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   std::string prefix) {
    // The blend factor keeps the file's float type; any other recorded type
    // (a quantised one cannot hold a single value) reads as F32.
    ggml_type type = GGML_TYPE_F32;
    auto it        = tensor_storage_map.find(prefix + "mix_factor");
    if (it != tensor_storage_map.end()) {
        // A type requested for loading wins over the one stored in the file; GGML_TYPE_COUNT means
        // that none was requested.
        const ggml_type t =
            it->second.requested_type != GGML_TYPE_COUNT ? it->second.requested_type : it->second.type;
        if (t == GGML_TYPE_F16 || t == GGML_TYPE_BF16) {
            type = t;
        }
    }
    params["mix_factor"] = ggml_new_tensor_1d(ctx, type, 1);
}

// Runs the spatial block on each frame, then blends in a temporal pass over the same features. The
// fourth extent of x counts the frames of one clip, not independent images.
ggml_tensor* VideoResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g  = ctx->ggml_ctx;
    ggml_tensor* xs  = ResnetBlock::forward(ctx, x);
    const int64_t W = xs->ne[0], H = xs->ne[1], C = xs->ne[2], T = xs->ne[3];
    // Flattens the pixels so that the permute can put frames on the second axis, where the
    // temporal kernel slides. ggml_cont is needed because a permuted view is not contiguous.
    xs = ggml_reshape_4d(g, xs, W * H, C, T, 1);
    xs = ggml_cont(g, ggml_permute(g, xs, 0, 2, 1, 3));  // [W x H, T, C, 1]
    ggml_tensor* xt    = child<ResBlock>("time_stack")->forward(ctx, xs, nullptr);
    // The factor may be held in half precision, so it is brought to F32 first. The sigmoid keeps
    // the blend weight between 0 and 1 whatever value was stored.
    ggml_tensor* alpha = ggml_sigmoid(g, ggml_ext_cast_f32(g, ctx->backend, params["mix_factor"]));
    // Computes xs + (xt - xs) * alpha. A stored factor of 0 gives alpha 0.5, so xs = 1 and xt = 3
    // blend to 2; a large positive factor tends to the temporal result, a large negative one to
    // the spatial result.
    ggml_tensor* out   = ggml_add(g, xs, ggml_mul(g, ggml_sub(g, xt, xs), alpha));
    out = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));  // [W x H, C, T, 1]
    return ggml_reshape_4d(g, out, W, H, C, T);
}

// Padding of video_kernel_size / 2 on the frame axis keeps the frame count for odd kernels: with 3
// it is T + 2 - 3 + 1 = T.
AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, int video_kernel_size)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding) {
    blocks["time_mix_conv"] = std::make_shared<Conv3d>(out_channels, out_channels,
                                                       std::make_tuple(video_kernel_size, 1, 1),
                                                       std::make_tuple(1, 1, 1),
                                                       std::make_tuple(video_kernel_size / 2, 0, 0));
}

// The inherited 2-D convolution handles each frame, then the 3-D one mixes neighbouring frames at
// the same pixel, its kernel being 1x1 in space.
ggml_tensor* AE3DConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = Conv2d::forward(ctx, x);  // [W, H, C, T]
    const int64_t W = h->ne[0], H = h->ne[1], C = h->ne[2], T = h->ne[3];
    // The 3-D convolution takes [W, H, T, C] for one clip.
    h = ggml_cont(g, ggml_permute(g, h, 0, 1, 3, 2));
    h = child<Conv3d>("time_mix_conv")->forward(ctx, h);
    // The same permutation swaps axes 2 and 3 back to [W, H, C, T]. The reshape first states all
    // four extents, so the swap does not depend on the shape the convolution returned.
    h = ggml_cont(g, ggml_permute(g, ggml_reshape_4d(g, h, W, H, T, C), 0, 1, 3, 2));
    return h;
}

AttnBlock::AttnBlock(int64_t in_channels, bool linear_projections)
    : in_channels(in_channels), linear_projections(linear_projections) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    make_projections(linear_projections);
}

// Assigning to existing names replaces the children, so a second call switches the block's kind.
// The new children hold no weights yet, so the switch has to come before they are initialised.
// linear_projections is updated with them because forward branches on it.
void AttnBlock::make_projections(bool linear) {
    linear_projections = linear;
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        if (linear) {
            blocks[name] = std::make_shared<Linear>(in_channels, in_channels, true);
        } else {
            blocks[name] = conv(in_channels, in_channels, 1, 1, 0);
        }
    }
}

void AttnBlock::init_params(ggml_context* /*ctx*/, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                            std::string prefix) {
    // The projections' kind follows this block's own checkpoint tensors.
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    // Without a recorded tensor the kind chosen in the constructor stands.
    if (it == tensor_storage_map.end()) {
        return;
    }
    // A 1x1 convolution weight is recorded with four dimensions, a linear one with two. Any other
    // count leaves the block as it is.
    if (it->second.n_dims == 4 && linear_projections) {
        make_projections(false);
    } else if (it->second.n_dims == 2 && !linear_projections) {
        make_projections(true);
    }
}

// Single-head self-attention over all pixels, added to the input. A 1x1 convolution and a linear
// layer apply the same kind of per-pixel channel map, so the two branches differ in where the
// layout changes: linear layers need channels on the first axis, convolutions need planes.
ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1];
    ggml_tensor* h = child<GroupNorm>("norm")->forward(ctx, x);
    ggml_tensor *q, *k, *v;
    if (linear_projections) {
        h = to_tokens(g, h);
        q = child<Linear>("q")->forward(ctx, h);
        k = child<Linear>("k")->forward(ctx, h);
        v = child<Linear>("v")->forward(ctx, h);
    } else {
        q = to_tokens(g, child<Conv2d>("q")->forward(ctx, h));
        k = to_tokens(g, child<Conv2d>("k")->forward(ctx, h));
        v = to_tokens(g, child<Conv2d>("v")->forward(ctx, h));
    }
    // With BF16 projection weights the attention takes its BF16 form where
    // the CPU has the BF16 dot, as the diffusion networks' attention does:
    // on the 64x64 latent's mid block (one head of 512 over 4096 tokens)
    // about twice as fast as the F32 kernel, for a BF16 rounding of the
    // output (2e-3 of its peak on the test decoder).
    const bool bf16 = bf16_projections({"q", "k"});
    ggml_tensor* a =
        ggml_ext_attention_ext(g, ctx->backend, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f, bf16);
    // Mirrors the input side: the linear projection runs on tokens before planes are rebuilt, the
    // convolution after.
    if (linear_projections) {
        a = child<Linear>("proj_out")->forward(ctx, a);
        a = from_tokens(g, a, W, H);
    } else {
        a = from_tokens(g, a, W, H);
        a = child<Conv2d>("proj_out")->forward(ctx, a);
    }
    return ggml_add(g, x, a);
}

// ---------------------------------------------------------------- encoder and decoder

Encoder::Encoder(int ch, std::vector<int> channel_multipliers, int num_res_blocks, int in_channels,
                 int latent_channels, bool double_latent, bool linear_projections)
    : ch(ch),
      channel_multipliers(std::move(channel_multipliers)),
      num_res_blocks(num_res_blocks),
      in_channels(in_channels),
      latent_channels(latent_channels),
      double_latent(double_latent) {
    // The constructor parameter of the same name hides the member and has been moved from, so the
    // list must be read through this->.
    const int L = static_cast<int>(this->channel_multipliers.size());
    blocks["conv_in"] = conv(in_channels, ch, 3, 1, 1);
    int64_t c_in = ch;
    for (int i = 0; i < L; i++) {
        // Input width of level i is the output width of the level before. With ch = 128 and
        // multipliers 1 and 2, level 1 starts with a 128 to 256 block and continues at 256.
        c_in = i == 0 ? ch : static_cast<int64_t>(ch) * this->channel_multipliers[i - 1];
        const int64_t c_out = static_cast<int64_t>(ch) * this->channel_multipliers[i];
        for (int j = 0; j < num_res_blocks; j++) {
            blocks["down." + std::to_string(i) + ".block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(c_in, c_out);
            c_in = c_out;
        }
        // Down-sampling sits between levels, so L levels have L - 1 of them and the last one goes
        // straight to the middle blocks.
        if (i != L - 1) {
            blocks["down." + std::to_string(i) + ".downsample"] =
                std::make_shared<DownSampleBlock>(static_cast<int>(c_in), static_cast<int>(c_in), true);
        }
    }
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(c_in, c_in);
    blocks["mid.attn_1"] = std::make_shared<AttnBlock>(c_in, linear_projections);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(c_in, c_in);
    blocks["norm_out"] = std::make_shared<GroupNorm32>(c_in);
    // With double_latent the output holds two values per latent channel, the means first and the
    // log-variances after them; 4 latent channels give 8. vae_output_to_latents splits them again.
    blocks["conv_out"] = conv(c_in, double_latent ? 2 * latent_channels : latent_channels, 3, 1, 1);
}

// Walks the levels in the constructor's order under the same loop bounds and name patterns. A
// bound changed here alone would skip a child or ask for one that was never registered.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int L = static_cast<int>(channel_multipliers.size());
    ggml_tensor* h = child<Conv2d>("conv_in")->forward(ctx, x);
    for (int i = 0; i < L; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            h = child<ResnetBlock>("down." + std::to_string(i) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (i != L - 1) {
            h = child<DownSampleBlock>("down." + std::to_string(i) + ".downsample")->forward(ctx, h);
        }
    }
    h = child<ResnetBlock>("mid.block_1")->forward(ctx, h);
    h = child<AttnBlock>("mid.attn_1")->forward(ctx, h);
    h = child<ResnetBlock>("mid.block_2")->forward(ctx, h);
    h = child<GroupNorm>("norm_out")->forward(ctx, h);
    h = ggml_silu_inplace(ctx->ggml_ctx, h);
    return child<Conv2d>("conv_out")->forward(ctx, h);
}

Decoder::Decoder(int ch, int out_channels, std::vector<int> channel_multipliers, int num_res_blocks,
                 int latent_channels, bool linear_projections, bool video_decoder, int temporal_kernel_size)
    : ch(ch),
      out_channels(out_channels),
      channel_multipliers(std::move(channel_multipliers)),
      num_res_blocks(num_res_blocks),
      latent_channels(latent_channels),
      video_decoder(video_decoder),
      temporal_kernel_size(temporal_kernel_size) {
    const int L = static_cast<int>(this->channel_multipliers.size());
    // The decoder starts at the width where the encoder ends: ch = 128 with a last multiplier of 4
    // gives 512. this-> is needed again, as the parameter has been moved from.
    int64_t c_in = static_cast<int64_t>(ch) * this->channel_multipliers[L - 1];
    blocks["conv_in"] = conv(latent_channels, c_in, 3, 1, 1);
    blocks["mid.block_1"] = get_resnet_block(c_in, c_in);
    blocks["mid.attn_1"] = std::make_shared<AttnBlock>(c_in, linear_projections);
    blocks["mid.block_2"] = get_resnet_block(c_in, c_in);
    // The index names the level, not the running order: with four levels \"up.3\" is built and run
    // first, \"up.0\" last.
    for (int i = L - 1; i >= 0; i--) {
        const int64_t c_out = static_cast<int64_t>(ch) * this->channel_multipliers[i];
        // The inclusive bound gives one block more per level than the encoder has. The first one
        // changes the width from c_in to c_out, the rest keep it.
        for (int j = 0; j <= num_res_blocks; j++) {
            blocks["up." + std::to_string(i) + ".block." + std::to_string(j)] = get_resnet_block(c_in, c_out);
            c_in = c_out;
        }
        // Level 0 is already at output resolution, so L levels up-sample L - 1 times.
        if (i != 0) {
            blocks["up." + std::to_string(i) + ".upsample"] = std::make_shared<UpSampleBlock>(c_in, c_in);
        }
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(c_in);
    blocks["conv_out"] = get_conv_out(c_in, out_channels, {3, 3}, {1, 1}, {1, 1});
}

// Called from the constructor body, where video_decoder and temporal_kernel_size are already set
// by the initialiser list. They must stay there, or the choice would rest on unset members.
std::shared_ptr<GGMLBlock> Decoder::get_conv_out(int64_t in_channels, int64_t out_channels,
                                                 std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                 std::pair<int, int> padding) {
    if (video_decoder) {
        return std::make_shared<AE3DConv>(in_channels, out_channels, kernel_size, stride, padding,
                                          temporal_kernel_size);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, padding);
}

// Both results are ResnetBlocks, so forward can look them up under that one type for image and
// video decoders alike.
std::shared_ptr<GGMLBlock> Decoder::get_resnet_block(int64_t in_channels, int64_t out_channels) {
    if (video_decoder) {
        return std::make_shared<VideoResnetBlock>(in_channels, out_channels, temporal_kernel_size);
    }
    return std::make_shared<ResnetBlock>(in_channels, out_channels);
}

// Takes a latent with latent_channels channels and runs the middle blocks first, then the levels
// from the smallest resolution up. For a video decoder the batch axis carries the frames.
ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    const int L = static_cast<int>(channel_multipliers.size());
    ggml_tensor* h = child<Conv2d>("conv_in")->forward(ctx, z);
    h = child<ResnetBlock>("mid.block_1")->forward(ctx, h);
    h = child<AttnBlock>("mid.attn_1")->forward(ctx, h);
    h = child<ResnetBlock>("mid.block_2")->forward(ctx, h);
    for (int i = L - 1; i >= 0; i--) {
        for (int j = 0; j <= num_res_blocks; j++) {
            h = child<ResnetBlock>("up." + std::to_string(i) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (i != 0) {
            h = child<UpSampleBlock>("up." + std::to_string(i) + ".upsample")->forward(ctx, h);
        }
    }
    h = child<GroupNorm>("norm_out")->forward(ctx, h);
    h = ggml_silu_inplace(ctx->ggml_ctx, h);
    // The cast also fits the video decoder, whose output layer AE3DConv derives from Conv2d.
    return child<Conv2d>("conv_out")->forward(ctx, h);
}

// ---------------------------------------------------------------- model

bool vae_is_128_channel_group(SDVersion version) {
    // Selects the versions whose latent is 32 autoencoder channels folded 2x2 into 128. The model,
    // the graph and the latent conversions all branch on this one test, so a version added here
    // changes all of them.
    return version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN || version == VERSION_ERNIE_IMAGE ||
           version == VERSION_LENS || version == VERSION_IDEOGRAM4 || version == VERSION_SEFI_IMAGE;
}

AutoEncoderKLModel::AutoEncoderKLModel(SDVersion version, bool decode_only, bool use_linear_projection,
                                       bool use_video_decoder,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix)
    : version(version), decode_only(decode_only), use_video_decoder(use_video_decoder) {
    // Tested before the DiT case, so a version that satisfies both gets 32 channels and leaves
    // use_quant at its default.
    if (vae_is_128_channel_group(version)) {
        embed_dim = 32;
        z_channels = 32;
    } else if (sd_version_is_dit(version)) {
        z_channels = 16;
        use_quant = false;
    }
    // The video decoder runs without quant convolutions, whatever the version chose above.
    if (use_video_decoder) {
        use_quant = false;
    }
    int decoder_ch = 128;
    // prefix arrives here without a trailing dot, unlike in init_params, so the separator is added
    // unless the prefix is empty.
    std::string name = prefix.empty() ? "decoder.conv_in.weight" : prefix + ".decoder.conv_in.weight";
    auto it = tensor_storage_map.find(name);
    // The last extent of a convolution weight is its output width, which for conv_in is ch times
    // the last multiplier. A width of 512 with multiplier 4 gives ch = 128. If the tensor is
    // absent, or the width does not divide evenly, 128 stays.
    if (it != tensor_storage_map.end() && it->second.n_dims > 3 && it->second.ne[3] > 0) {
        const int64_t E = it->second.ne[3];
        const int last = ch_mult.back();
        if (E % last == 0) {
            decoder_ch = static_cast<int>(E / last);
            LOG_INFO("vae decoder: ch = %d", decoder_ch);
        } else {
            LOG_WARN("vae decoder: failed to infer ch from %s (%lld / %d)", name.c_str(), static_cast<long long>(E),
                     last);
        }
    }
    // The final 3 is the temporal kernel size, which has an effect only when use_video_decoder is
    // set.
    blocks["decoder"] = std::make_shared<Decoder>(decoder_ch, out_ch, ch_mult, num_res_blocks, z_channels,
                                                  use_linear_projection, use_video_decoder, 3);
    if (use_quant) {
        blocks["post_quant_conv"] = conv(z_channels, embed_dim, 1, 1, 0);
    }
    // A decode-only model registers no encoder at all, which is why _compute refuses to encode
    // with one. The encoder's base width is fixed at 128; the width inferred above applies to the
    // decoder.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(128, ch_mult, num_res_blocks, in_channels, z_channels, double_z,
                                                      use_linear_projection);
        if (use_quant) {
            // quant_conv runs on the encoder's raw output, so it must be twice as wide when that
            // holds means and log-variances together.
            const int f = double_z ? 2 : 1;
            blocks["quant_conv"] = conv(f * embed_dim, f * z_channels, 1, 1, 0);
        }
    }
}

void AutoEncoderKLModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                     std::string prefix) {
    if (!vae_is_128_channel_group(version)) {
        return;
    }
    const int64_t channels = 4 * static_cast<int64_t>(z_channels);
    // Accepts a table only when it is one-dimensional with exactly 4 x 32 = 128 entries, one per
    // folded channel.
    auto is_table = [&](const char* name) {
        auto it = tensor_storage_map.find(prefix + name);
        return it != tensor_storage_map.end() && it->second.n_dims == 1 && it->second.ne[0] == channels;
    };
    // Both tables or neither: the parameters are created only when the pair is present, and
    // has_latent_statistics lets latent_statistics report their absence instead of reading
    // parameters that do not exist.
    has_latent_statistics = is_table("bn.running_mean") && is_table("bn.running_var");
    if (has_latent_statistics) {
        params["bn.running_mean"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        params["bn.running_var"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    }
}

// ---------------------------------------------------------------- runner

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             const std::string& prefix, bool decode_only, bool use_video_decoder, SDVersion version,
                             std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(version, backend, prefix, std::move(weight_manager)), decode_only(decode_only) {
    // Sets the scale and shift that map between autoencoder and diffusion latents. Versions not
    // listed keep the member defaults, and the first two groups change the scale alone.
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
            scale_factor = 0.18215f;
            break;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            scale_factor = 0.13025f;
            break;
        case VERSION_SD3:
            scale_factor = 1.5305f;
            shift_factor = 0.0609f;
            break;
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
            scale_factor = 0.3611f;
            shift_factor = 0.1159f;
            break;
        default:
            break;
    }
    // The first matching attention tensor decides for the whole model. This is a starting guess,
    // as AttnBlock::init_params adjusts each block to its own tensor afterwards.
    bool use_linear_projection = false;
    for (const auto& e : tensor_storage_map) {
        if (starts_with(e.first, prefix) && ends_with(e.first, "attn_1.proj_out.weight")) {
            use_linear_projection = e.second.n_dims == 2;
            break;
        }
    }
    ae = std::make_shared<AutoEncoderKLModel>(version, decode_only, use_linear_projection, use_video_decoder,
                                              tensor_storage_map, prefix);
    ae->init(params_ctx, tensor_storage_map, prefix);
}

// Channels of what the encoding graph returns, which must agree with build_graph. The folded
// versions return means alone, 4 x 32 = 128; the others return means and log-variances, so 16
// latent channels give 32.
int AutoEncoderKL::get_encoder_output_channels(int /*latent_channels*/) {
    if (vae_is_128_channel_group(version)) {
        return 4 * ae->z_channels;
    }
    return (1 + (ae->double_z ? 1 : 0)) * ae->z_channels;
}

ggml_cgraph* AutoEncoderKL::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf = ggml_new_graph(compute_ctx);
    ggml_tensor* x = make_input(input);
    GGMLRunnerContext rctx = get_context();
    ggml_context* g = compute_ctx;
    const bool folded = vae_is_128_channel_group(version);
    ggml_tensor* out;
    if (decode_graph) {
        if (folded) {
            // Unfolds each group of four channels into a 2x2 pixel square. Folded channel c * 4 +
            // o at (x, y) becomes channel c at (2x + o % 2, 2y + o / 2), so channel 5 at (3, 2)
            // lands in channel 1 at (7, 4). The first permute brings the four offsets to the
            // front, the second interleaves them with the columns.
            const int64_t w = x->ne[0], h = x->ne[1], C = x->ne[2], N = x->ne[3];
            x = ggml_reshape_4d(g, x, w * h, 4, C / 4, N);
            x = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3));
            x = ggml_reshape_4d(g, x, 2, 2, w, h * (C / 4) * N);
            x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));
            x = ggml_reshape_4d(g, x, 2 * w, 2 * h, C / 4, N);
        }
        if (ae->use_quant) {
            x = ae->child<Conv2d>("post_quant_conv")->forward(&rctx, x);
        }
        ggml_set_name(x, "bench-start");
        out = ae->child<Decoder>("decoder")->forward(&rctx, x);
        ggml_set_name(out, "bench-end");
    } else {
        out = ae->child<Encoder>("encoder")->forward(&rctx, x);
        if (ae->use_quant) {
            out = ae->child<Conv2d>("quant_conv")->forward(&rctx, out);
        }
        if (folded) {
            // Keeps the first half of the channels, the means, and drops the log-variances. This
            // is why vae_output_to_latents has nothing left to split for these versions. ggml_cont
            // packs the view, since the reshapes need contiguous data.
            const int64_t half = out->ne[2] / 2;
            out = ggml_cont(g, ggml_view_4d(g, out, out->ne[0], out->ne[1], half, out->ne[3], out->nb[1], out->nb[2],
                                            out->nb[3], 0));
            const int64_t W = out->ne[0], H = out->ne[1], c = out->ne[2], N = out->ne[3];
            // The inverse of the unfolding in the decode branch: channel 1 at (7, 4) returns to
            // channel 5 at (3, 2). W and H must be even, because otherwise the element counts
            // differ and ggml's reshape aborts.
            out = ggml_reshape_4d(g, out, 2, W / 2, 2, (H / 2) * c * N);
            out = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));
            out = ggml_reshape_4d(g, out, 4, (W / 2) * (H / 2), c, N);
            out = ggml_cont(g, ggml_permute(g, out, 1, 0, 2, 3));
            out = ggml_reshape_4d(g, out, W / 2, H / 2, 4 * c, N);
        }
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> AutoEncoderKL::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    // A decode-only model has no \"encoder\" child to look up, so an encoding request stops here.
    GGML_ASSERT((!decode_only || decode_graph) && "!decode_only || decode_graph");
    auto result = compute<float>([&]() { return build_graph(input, decode_graph); }, n_threads);
    return restore_trailing_singleton_dims<float>(std::move(result), input.dim());
}

// Turns the raw encoder output into a latent, by sampling from the predicted Gaussian unless the
// version uses its mean.
sd::Tensor<float> AutoEncoderKL::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& rng) {
    if (vae_is_128_channel_group(version)) {
        // build_graph has already reduced this output to the folded means.
        return vae_output;
    }
    std::vector<sd::Tensor<float>> halves = sd::ops::chunk(vae_output, 2, 2);
    // Instruct-Pix2Pix conditions on the posterior mean: a sample would add
    // noise drawn from the seed the initial latent noise is drawn from,
    // the very same values.
    if (version == VERSION_SD1_PIX2PIX || version == VERSION_SDXL_PIX2PIX) {
        // Returns before any noise is drawn, so rng is left as it was.
        return halves[0];
    }
    sd::Tensor<float> mean = halves[0];
    sd::Tensor<float> logvar = halves[1];
    sd::Tensor<float> noise = sd::Tensor<float>::randn_like(mean, rng);
    // Starts from the mean; the loop then adds the scaled noise to it.
    sd::Tensor<float> out = mean;
    float* o = out.data();
    const float* lv = logvar.data();
    const float* n = noise.data();
    const int64_t count = out.numel();
    for (int64_t i = 0; i < count; i++) {
        // Clamping the log-variance to [-30, 20] keeps the deviation between about 3e-7 and 22026,
        // so the exponential cannot overflow. Half of the log-variance gives the deviation: 0
        // means a deviation of 1 and adds the noise unscaled.
        float l = lv[i] < -30.0f ? -30.0f : (lv[i] > 20.0f ? 20.0f : lv[i]);
        o[i] = o[i] + std::exp(0.5f * l) * n[i];
    }
    return out;
}

// The 128-channel latent is normalised per channel by the batch-norm
// running statistics stored with the autoencoder. The variance offset is the
// one each family's published pipeline uses: Ernie Image was trained with
// 1e-5, the others use the autoencoder's configured 1e-4.
bool AutoEncoderKL::latent_statistics(std::vector<float>& mean, std::vector<float>& std_dev) {
    const char* family = model_version_to_str[version];
    if (!ae->has_latent_statistics) {
        LOG_ERROR("latent statistics of '%s' are not available: the autoencoder has no 128-entry "
                  "bn.running_mean and bn.running_var",
                  family);
        return false;
    }
    // An empty stat_mean marks statistics not yet read. It is filled only after every check below
    // has passed, so a failed attempt is repeated on the next call.
    if (stat_mean.empty()) {
        const int64_t channels = ae->params["bn.running_mean"]->ne[0];
        const float eps        = version == VERSION_ERNIE_IMAGE ? 1e-5f : 1e-4f;
        // The tables are model parameters held by the backend, so a small graph copies them out.
        // Joining them yields one result: entries 0 to 127 are the means, 128 to 255 the
        // variances.
        sd::Tensor<float> both = restore_trailing_singleton_dims<float>(
            compute<float>(
                [&]() {
                    ggml_cgraph* gf = ggml_new_graph(compute_ctx);
                    ggml_tensor* m  = ae->params["bn.running_mean"];
                    ggml_tensor* v  = ae->params["bn.running_var"];
                    ggml_tensor* out = ggml_concat(compute_ctx, m, v, 0);
                    ggml_build_forward_expand(gf, out);
                    return gf;
                },
                1),
            1);
        // Guards the indexing below: a failed computation does not deliver 256 values.
        if (both.numel() != 2 * channels) {
            LOG_ERROR("latent statistics of '%s' could not be read", family);
            return false;
        }
        std::vector<float> m(both.data(), both.data() + channels), s(static_cast<size_t>(channels));
        for (int64_t c = 0; c < channels; c++) {
            const float var = both.data()[channels + c];
            // Rejects values that would turn the square root, and with it the whole latent
            // channel, into NaN or infinity.
            if (!std::isfinite(m[c]) || !std::isfinite(var) || var < 0.0f) {
                LOG_ERROR("latent statistics of '%s' are not usable: channel %lld has mean %g and variance %g",
                          family, static_cast<long long>(c), m[c], var);
                return false;
            }
            // The offset goes inside the root, so a variance of 0 still yields 0.01 with 1e-4, and
            // the later division by the deviation stays finite.
            s[c] = std::sqrt(var + eps);
        }
        if (version == VERSION_IDEOGRAM4) {
            // Ideogram 4 keeps its tables in the order of its transformer's
            // token features (fold offset major, autoencoder channel minor),
            // while the latent here is folded channel major: entry
            // offset * ae + c belongs to channel c * 4 + offset.
            const int64_t ae = channels / 4;
            // Within this block ae is the channel count, 32, and hides the model member of that
            // name.
            std::vector<float> fm(m.size()), fs(s.size());
            for (int64_t c = 0; c < ae; c++) {
                for (int64_t o = 0; o < 4; o++) {
                    // For c = 1 and o = 1, folded channel 5 takes entry 1 * 32 + 1 = 33.
                    fm[c * 4 + o] = m[o * ae + c];
                    fs[c * 4 + o] = s[o * ae + c];
                }
            }
            m = std::move(fm);
            s = std::move(fs);
        }
        stat_mean = std::move(m);
        stat_std  = std::move(s);
    }
    // Hands out copies, so a caller may rescale its vector, as diffusion_to_vae_latents does,
    // without touching the cache.
    mean    = stat_mean;
    std_dev = stat_std;
    return true;
}

namespace {

// Applies value * a[c] + b[c] along channel axis 2 of a [W, H, C, ...]
// latent; false when the latent has no such axis of a.size() channels.
bool per_channel_affine(sd::Tensor<float>& latent, const std::vector<float>& a, const std::vector<float>& b) {
    // The channel count must match the table exactly, because c below indexes a and b directly. On
    // failure the latent is left unchanged.
    if (latent.dim() < 3 || latent.shape()[2] != static_cast<int64_t>(a.size())) {
        LOG_ERROR("a 128-channel latent was expected, got %lld channels",
                  static_cast<long long>(latent.dim() < 3 ? 0 : latent.shape()[2]));
        return false;
    }
    const int64_t plane = latent.shape()[0] * latent.shape()[1];
    const int64_t C     = latent.shape()[2];
    float* p            = latent.data();
    for (int64_t i = 0; i < latent.numel(); i++) {
        // Data runs along width, then height, then channel. With a 2x2 plane, value 6 lies in
        // channel 1. The modulo restarts the count for the next batch entry: value 513 is in plane
        // 128, which is channel 0 again.
        const int64_t c = (i / plane) % C;
        p[i]            = p[i] * a[c] + b[c];
    }
    return true;
}

}  // namespace

// Maps a denoised latent to what the decoder expects, on a copy. An empty tensor signals failure,
// so callers have to check for it.
sd::Tensor<float> AutoEncoderKL::diffusion_to_vae_latents(const sd::Tensor<float>& latent) {
    sd::Tensor<float> out = latent;
    if (version == VERSION_SEFI_IMAGE) {
        // SeFi-Image denoises 16 leading channels on their own clock ahead
        // of the 128 the autoencoder knows; only those 128 are decoded.
        if (latent.dim() < 3 || latent.shape()[2] != 144) {
            LOG_ERROR("a SeFi-Image latent has 144 channels, got %lld",
                      static_cast<long long>(latent.dim() < 3 ? 0 : latent.shape()[2]));
            return {};
        }
        // The end index is exclusive, so channels 16 to 143 remain. This version belongs to the
        // 128-channel group and therefore goes on into the branch below.
        out = sd::ops::slice(latent, 2, 16, 144);
    }
    if (vae_is_128_channel_group(version)) {
        std::vector<float> mean, std_dev;
        if (!latent_statistics(mean, std_dev)) {
            return {};
        }
        // Builds x * std / scale + mean, which undoes the normalisation in
        // vae_to_diffusion_latents.
        for (float& s : std_dev) {
            s /= scale_factor;
        }
        return per_channel_affine(out, std_dev, mean) ? out : sd::Tensor<float>();
    }
    float* p = out.data();
    for (int64_t i = 0; i < out.numel(); i++) {
        // Divides before adding the shift, the reverse of the order used when encoding. With scale
        // 0.3611 and shift 0.1159, a latent value of 1 becomes about 2.885.
        p[i] = p[i] / scale_factor + shift_factor;
    }
    return out;
}

// Inverse of diffusion_to_vae_latents for the scaling step, with the same convention of an empty
// tensor on failure.
sd::Tensor<float> AutoEncoderKL::vae_to_diffusion_latents(const sd::Tensor<float>& latent) {
    sd::Tensor<float> out = latent;
    if (vae_is_128_channel_group(version)) {
        std::vector<float> mean, std_dev;
        if (!latent_statistics(mean, std_dev)) {
            return {};
        }
        // (x - mean) * scale / std as x * a + b.
        std::vector<float> a(mean.size()), b(mean.size());
        for (size_t c = 0; c < mean.size(); c++) {
            a[c] = scale_factor / std_dev[c];
            // Multiplying out the bracket moves the mean into the offset. With scale 1, mean 0.5
            // and deviation 2, a is 0.5 and b is -0.25, so x = 2.5 gives 1, the same as (2.5 -
            // 0.5) / 2.
            b[c] = -mean[c] * a[c];
        }
        return per_channel_affine(out, a, b) ? out : sd::Tensor<float>();
    }
    float* p = out.data();
    for (int64_t i = 0; i < out.numel(); i++) {
        // The shift comes off before scaling, so 2.885 returns to about 1 with the factors 0.3611
        // and 0.1159.
        p[i] = (p[i] - shift_factor) * scale_factor;
    }
    return out;
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    ae->get_param_tensors(tensors, prefix);
}

// Sets one scale on the convolutions of the whole tree, encoder and decoder alike.
void AutoEncoderKL::set_conv2d_scale(float scale) {
    std::vector<GGMLBlock*> all;
    ae->get_all_blocks(all);
    for (GGMLBlock* b : all) {
        // The description string is what makes the static_cast valid. A block that reports another
        // description is passed over, even if its class derives from Conv2d.
        if (b->get_desc() == "Conv2d") {
            static_cast<Conv2d*>(b)->scale = scale;
        }
    }
}

// ---------------------------------------------------------------- pass-through

FakeVAE::FakeVAE(SDVersion version, ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(version, backend, "", std::move(weight_manager)) {}

// Returns the input unchanged for both directions, so no graph is built and no weights are needed.
sd::Tensor<float> FakeVAE::_compute(int /*n_threads*/, const sd::Tensor<float>& input, bool /*decode_graph*/) {
    return input;
}

// There is no mean and log-variance pair to split here, and rng is not advanced.
sd::Tensor<float> FakeVAE::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    return vae_output;
}
