/*
 * Builds and runs two small convolutional autoencoders, one for single images and one for clips
 * with frames. Constructors register layers under numbered keys, and the forward methods look the
 * same keys up again, so the index arithmetic on both sides has to agree with each other and with
 * the names in the weight files. The forward methods only add nodes to a ggml graph; the numbers
 * are computed when a runner's _compute passes its build_graph to the shared run function. The
 * factory at the end picks the runner from the model version. In the video networks the frames sit
 * on the batch axis, so 2-D convolutions treat them separately and time is mixed only by the
 * memory blocks, TGrow and TPool.
 */
#include "model/vae/tae.h"

#include <cstring>

#include "core/kernels/ggml_transpose_cont.h"
#include "core/platform/util.h"
#include "model/diffusion/dit.h"

namespace {

// Padding 1 keeps the sides at stride 1. At stride 2 it halves them, rounding up: 64 gives (64 + 2
// - 3) / 2 + 1 = 32, and 65 gives 33.
std::shared_ptr<Conv2d> conv3x3(int in, int out, bool bias, int stride = 1) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{stride, stride},
                                    std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1}, bias);
}

std::shared_ptr<Conv2d> conv1x1(int in, int out, bool bias) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, bias);
}

// Returns null in two cases: no block has this name, or the block is not a UnaryBlock.
// TinyDecoder::forward reads null as a layer without weights, so a block of another type
// registered there would be replaced by an upsample without any message.
UnaryBlock* unary(GGMLBlock* parent, const std::string& name) {
    auto it = parent->blocks.find(name);
    if (it == parent->blocks.end()) {
        return nullptr;
    }
    return dynamic_cast<UnaryBlock*>(it->second.get());
}

// 3 * tanh(x / 3): bounds the latent to (-3, 3) before the first convolution.
ggml_tensor* soft_clamp(ggml_context* ctx, ggml_tensor* x) {
    // Small values pass almost unchanged (0.3 becomes about 0.299) while large ones saturate: 3
    // becomes about 2.28 and 6 about 2.89.
    x = ggml_ext_scale(ctx, x, 1.0f / 3.0f);
    x = ggml_tanh_inplace(ctx, x);
    return ggml_ext_scale(ctx, x, 3.0f);
}

ggml_tensor* upsample2(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_upscale_nearest2(ctx, x);
}

// Exchanges the channel and frame axes ([W, H, T, C] <-> [W, H, C, T]).
ggml_tensor* swap_frame_axis(ggml_context* ctx, ggml_tensor* x) {
    // The permutation is its own inverse, so the same call serves on the way in and on the way
    // out. ggml_permute only changes strides; ggml_cont writes the data out in the new order,
    // which later reshapes and views by stride rely on.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

}  // namespace

// ------------------------------------------------------------------ TAEBlock

TAEBlock::TAEBlock(int in_channels, int out_channels, bool use_pool)
    : in_channels(in_channels), out_channels(out_channels), use_pool(use_pool) {
    blocks["conv.0"] = conv3x3(in_channels, out_channels, true);
    blocks["conv.2"] = conv3x3(out_channels, out_channels, true);
    blocks["conv.4"] = conv3x3(out_channels, out_channels, true);
    // A 1x1 projection is needed only when the residual sum would otherwise add tensors of
    // different channel counts. forward tests the same condition, so the two must change together.
    if (in_channels != out_channels) {
        blocks["skip"] = conv1x1(in_channels, out_channels, false);
    }
    // The pool branch widens to four times the channels, normalises them in 4 groups (so
    // in_channels per group) and projects back, which lets its result be added to the input. The
    // key pool.2 is left free for the relu, which has no weights.
    if (use_pool) {
        blocks["pool.0"] = conv1x1(in_channels, 4 * in_channels, false);
        blocks["pool.1"] = std::make_shared<GroupNorm>(4, 4 * in_channels, 1e-5f, true);
        blocks["pool.3"] = conv1x1(4 * in_channels, in_channels, false);
    }
}

ggml_tensor* TAEBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (use_pool) {
        ggml_tensor* p = child<Conv2d>("pool.0")->forward(ctx, x);
        p              = child<GroupNorm>("pool.1")->forward(ctx, p);
        p              = ggml_relu_inplace(g, p);
        p              = child<Conv2d>("pool.3")->forward(ctx, p);
        // The sum replaces x, so both the convolutions and the skip path below see the pooled
        // input, not the original one.
        x              = ggml_add(g, x, p);
    }
    ggml_tensor* h = child<Conv2d>("conv.0")->forward(ctx, x);
    h              = ggml_relu_inplace(g, h);
    h              = child<Conv2d>("conv.2")->forward(ctx, h);
    h              = ggml_relu_inplace(g, h);
    h              = child<Conv2d>("conv.4")->forward(ctx, h);
    ggml_tensor* s = in_channels != out_channels ? child<Conv2d>("skip")->forward(ctx, x) : x;
    // A plain ggml_add gives a fresh tensor, and the in-place relu then overwrites only that sum,
    // leaving x intact when it is itself the skip.
    return ggml_relu_inplace(g, ggml_add(g, h, s));
}

// ------------------------------------------------------------------ image networks

TinyDecoder::TinyDecoder(int z_channels, bool use_pool) : z_channels(z_channels) {
    // The index also advances over layers without weights (the relu and the upsamples), because
    // they take up a number in the weight names. With 3 blocks per stage the stage convolutions
    // land on 6, 11 and 16, and the last convolution on 18.
    int index               = 0;
    blocks[std::to_string(index++)] = conv3x3(z_channels, channels, true);
    index++;  // relu
    for (int stage = 0; stage < 3; stage++) {
        for (int i = 0; i < num_blocks; i++) {
            // Only the first stage, which works at the latent's own resolution before any
            // upsampling, gets the pool branch.
            blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels, stage == 0 && use_pool);
        }
        index++;  // upsample
        blocks[std::to_string(index++)] = conv3x3(channels, channels, false);
    }
    blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels, false);
    blocks[std::to_string(index++)] = conv3x3(channels, out_channels, true);
}

// Walks the numbers in order and treats each gap in the registered blocks as a layer without
// weights: gap 1 is the relu, the other gaps are the upsamples. The bound is 2 leading layers, 3
// stages of num_blocks + 2, and 2 closing layers, that is 3 * num_blocks + 10. The three upsamples
// make the output 8 times the latent's sides.
ggml_tensor* TinyDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = soft_clamp(g, x);
    for (int i = 0; i < 3 * num_blocks + 10; i++) {
        UnaryBlock* b = unary(this, std::to_string(i));
        if (b != nullptr) {
            h = b->forward(ctx, h);
        } else if (i == 1) {
            h = ggml_relu_inplace(g, h);
        } else {
            h = upsample2(g, h);
        }
    }
    return h;
}

TinyEncoder::TinyEncoder(int z_channels, bool use_pool) : z_channels(z_channels) {
    int index                       = 0;
    blocks[std::to_string(index++)] = conv3x3(in_channels, channels, true);
    blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels, false);
    // Each stage starts with a stride-2 convolution, so three stages shrink the sides by 8. The
    // pool branch belongs to the last stage, the one at latent resolution, mirroring the decoder's
    // first stage.
    for (int stage = 0; stage < 3; stage++) {
        blocks[std::to_string(index++)] = conv3x3(channels, channels, false, 2);
        for (int i = 0; i < num_blocks; i++) {
            blocks[std::to_string(index++)] = std::make_shared<TAEBlock>(channels, channels, stage == 2 && use_pool);
        }
    }
    blocks[std::to_string(index++)] = conv3x3(channels, z_channels, true);
}

ggml_tensor* TinyEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Unlike the decoder, the encoder's numbering has no gaps, so the lookup is used without a
    // null test. The count is 2 opening layers, 3 * (num_blocks + 1) in the stages and 1 closing
    // convolution; a new weightless layer would need handling here.
    for (int i = 0; i < 3 * num_blocks + 6; i++) {
        x = unary(this, std::to_string(i))->forward(ctx, x);
    }
    return x;
}

TAESD::TAESD(bool decode_only, int z_channels, bool packed_latents)
    : decode_only(decode_only), packed_latents(packed_latents), z_channels(z_channels) {
    blocks["decoder.layers"] = std::make_shared<TinyDecoder>(z_channels, packed_latents);
    // Without the encoder block no encoder weights are created or reported, and run_tae_graph has
    // to refuse encodes before build_graph looks for it.
    if (!decode_only) {
        blocks["encoder.layers"] = std::make_shared<TinyEncoder>(z_channels, packed_latents);
    }
}

// Gives the channel count the network itself works with and whether latents are exchanged in
// packed form. For the packed versions the network has 32 channels, but callers see 4 * 32 = 128
// at half the sides. The rest use 16 channels for DiT models and 4 otherwise.
TAESDLayout taesd_layout(SDVersion version) {
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
            return {32, true};
        default:
            return {sd_version_is_dit(version) ? 16 : 4, false};
    }
}

// ------------------------------------------------------------------ image runner

TinyImageAutoEncoder::TinyImageAutoEncoder(ggml_backend_t backend,
                                           const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           bool decode_only, SDVersion version,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(version, backend, "tae", std::move(weight_manager)), decode_only(decode_only) {
    map_pixel_range          = false;
    const TAESDLayout layout = taesd_layout(version);
    // The layout decides which layers exist, so the network must be constructed before init
    // creates its parameter tensors.
    taesd                    = std::make_shared<TAESD>(decode_only, layout.z_channels, layout.packed_latents);
    // The layers carry the names they are registered and loaded under, so a
    // runtime weight adapter sees the same names as the weight manager.
    taesd->init(params_ctx, tensor_storage_map, prefix);
}

// Reports the channels after packing, as build_graph returns them, so the count has to follow the
// patchify step there.
int TinyImageAutoEncoder::get_encoder_output_channels(int /*latent_channels*/) {
    return taesd->packed_latents ? 4 * taesd->z_channels : taesd->z_channels;
}

// The encoder gives the latent directly rather than a distribution to sample from, so the random
// generator is not used.
sd::Tensor<float> TinyImageAutoEncoder::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    return vae_output;
}

void TinyImageAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    taesd->get_param_tensors(tensors, prefix);
}

// Packing happens at the graph's outer edge: a decode first unfolds 128 channels into 32 at twice
// the sides, and an encode folds its 32 channels back as the last step. The networks themselves
// see only the unfolded form.
ggml_cgraph* TinyImageAutoEncoder::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf        = ggml_new_graph(compute_ctx);
    ggml_tensor* x         = make_input(input);
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* h;
    if (decode_graph) {
        if (taesd->packed_latents) {
            x = unpatchify(compute_ctx, x, 2, 1);
        }
        h = taesd->child<TinyDecoder>("decoder.layers")->forward(&rctx, x);
    } else {
        h = taesd->child<TinyEncoder>("encoder.layers")->forward(&rctx, x);
        if (taesd->packed_latents) {
            h = patchify(compute_ctx, h, 2, 1);
        }
    }
    ggml_build_forward_expand(gf, h);
    return gf;
}

// One graph run of either tiny autoencoder. An encode asked of a decode-only
// instance (it has no encoder) is refused with a message.
template <typename Runner>
static sd::Tensor<float> run_tae_graph(Runner* runner, bool decode_only, int n_threads,
                                       const sd::Tensor<float>& input, bool decode_graph) {
    // The test comes before compute because building an encode graph would ask for an encoder
    // block that was never registered. Callers recognise the refusal by the empty tensor.
    if (!decode_graph && decode_only) {
        LOG_ERROR("the tiny autoencoder was loaded for decoding only and cannot encode");
        return {};
    }
    auto result = runner->template compute<float>([&]() { return runner->build_graph(input, decode_graph); },
                                                  n_threads);
    // ggml shapes do not record trailing axes of size 1, so the rank of the input is used to give
    // the result the same number of dimensions.
    return GGMLRunner::restore_trailing_singleton_dims<float>(std::move(result), input.dim());
}

sd::Tensor<float> TinyImageAutoEncoder::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    return run_tae_graph(this, decode_only, n_threads, input, decode_graph);
}

// ------------------------------------------------------------------ temporal blocks

ggml_tensor* tae_previous_frames(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t T      = x->ne[3];
    ggml_tensor* padded  = ggml_pad_ext(g, x, 0, 0, 0, 0, 0, 0, 1, 0);
    if (ctx->backend != nullptr && !ggml_backend_supports_op(ctx->backend, padded)) {
        // Same tensor without leading padding: a zero frame at the end,
        // rolled to the front.
        padded = ggml_pad_ext(g, x, 0, 0, 0, 0, 0, 0, 0, 1);
        // The roll moves each frame one place later and wraps the zero frame round: [a, b, c, 0]
        // becomes [0, a, b, c], the same layout as the front padding, so the view below fits both
        // paths.
        padded = ggml_roll(g, padded, 0, 0, 0, 1);
    }
    return ggml_view_4d(g, padded, padded->ne[0], padded->ne[1], padded->ne[2], T, padded->nb[1], padded->nb[2],
                        padded->nb[3], 0);
}

// relu(h + skip(x)), the sum in place on h: the close of both memory blocks.
static ggml_tensor* memory_residual(GGMLRunnerContext* ctx, GGMLBlock* block, bool has_skip, ggml_tensor* h,
                                    ggml_tensor* x) {
    ggml_tensor* s = has_skip ? block->child<Conv2d>("skip")->forward(ctx, x) : x;
    // Adding in place overwrites h, which is fine because both callers pass a fresh convolution
    // output that nothing else reads. x must not be the target, since the caller may still need
    // it.
    return ggml_relu_inplace(ctx->ggml_ctx, ggml_add_inplace(ctx->ggml_ctx, h, s));
}

MemBlock::MemBlock(int in_channels, int out_channels) : has_skip(in_channels != out_channels) {
    // The first convolution takes twice the input channels because forward stacks the current
    // frames and the previous ones along the channel axis.
    blocks["conv.0"] = conv3x3(2 * in_channels, out_channels, true);
    blocks["conv.2"] = conv3x3(out_channels, out_channels, true);
    blocks["conv.4"] = conv3x3(out_channels, out_channels, true);
    if (has_skip) {
        blocks["skip"] = conv1x1(in_channels, out_channels, false);
    }
}

ggml_tensor* MemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* g = ctx->ggml_ctx;
    // The order matters to the trained weights: current frames fill the first half of the
    // channels, previous frames the second.
    ggml_tensor* h  = ggml_concat(g, x, past, 2);
    h               = child<Conv2d>("conv.0")->forward(ctx, h);
    h               = ggml_relu_inplace(g, h);
    h               = child<Conv2d>("conv.2")->forward(ctx, h);
    h               = ggml_relu_inplace(g, h);
    h               = child<Conv2d>("conv.4")->forward(ctx, h);
    return memory_residual(ctx, this, has_skip, h, x);
}

// From 128 channels up the 3x3 convolutions are split into groups of 64 channels: 1024 gives 16
// groups, 512 gives 8 and 256 gives 4. Below 128 there is one group, which is an ordinary
// convolution. The 1x1 convolutions between them mix information across the groups.
WideMemBlock::WideMemBlock(int n_in, int n_out) : has_skip(n_in != n_out), groups(n_out >= 128 ? n_out / 64 : 1) {
    auto grouped = [&]() {
        return std::make_shared<Conv2d_grouped>(n_out, n_out, groups, std::pair<int, int>{3, 3},
                                                std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1},
                                                std::pair<int, int>{1, 1}, true);
    };
    blocks["conv.0"] = conv1x1(2 * n_in, n_out, true);
    blocks["conv.2"] = grouped();
    blocks["conv.4"] = conv1x1(n_out, n_out, true);
    blocks["conv.6"] = grouped();
    if (has_skip) {
        blocks["skip"] = conv1x1(n_in, n_out, false);
    }
}

ggml_tensor* WideMemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = ggml_concat(g, x, past, 2);
    h               = child<Conv2d>("conv.0")->forward(ctx, h);
    h               = ggml_relu_inplace(g, h);
    h               = child<Conv2d_grouped>("conv.2")->forward(ctx, h);
    h               = ggml_relu_inplace(g, h);
    h               = child<Conv2d>("conv.4")->forward(ctx, h);
    h               = ggml_relu_inplace(g, h);
    h               = child<Conv2d_grouped>("conv.6")->forward(ctx, h);
    return memory_residual(ctx, this, has_skip, h, x);
}

TGrow::TGrow(int channels, int stride) : stride(stride) {
    blocks["conv"] = conv1x1(channels, channels * stride, false);
}

// The convolution makes stride times as many channels, and the reshape reads them as extra frames.
// With stride 2, [W, H, 2C, T] becomes [W, H, C, 2T]: the first C channels of a frame become its
// earlier output frame, the next C the later one. This works because channels and frames are the
// two outermost axes in memory.
ggml_tensor* TGrow::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = child<Conv2d>("conv")->forward(ctx, x);
    if (stride != 1) {
        y = ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, y), y->ne[0], y->ne[1], y->ne[2] / stride,
                            y->ne[3] * stride);
    }
    return y;
}

TPool::TPool(int channels, int stride) : stride(stride) {
    blocks["conv"] = conv1x1(channels * stride, channels, false);
}

// The inverse layout change to TGrow: neighbouring frames are stacked as channels, then projected
// back to the original count. The frame count must be a multiple of stride, as 5 frames at stride
// 2 would fail ggml's element count check in the reshape. TinyVideoAutoEncoder::build_graph pads
// clips for this reason.
ggml_tensor* TPool::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (stride != 1) {
        x = ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, x), x->ne[0], x->ne[1], x->ne[2] * stride,
                            x->ne[3] / stride);
    }
    return child<Conv2d>("conv")->forward(ctx, x);
}

// ------------------------------------------------------------------ video networks

static int pow2_of_true(const std::vector<bool>& flags) {
    // Each true flag doubles the factor: {false, true, true} gives 4, and an empty list gives 1.
    // The networks read one flag per stage, so a true flag past the last stage would raise this
    // factor without any layer changing the frame count.
    int f = 1;
    for (bool b : flags) {
        if (b) {
            f *= 2;
        }
    }
    return f;
}

TinyVideoDecoder::TinyVideoDecoder(int z_channels, int patch_size, std::vector<bool> time_upscale_flags,
                                   bool wide_blocks)
    : z_channels(z_channels),
      channels(wide_blocks ? std::vector<int>{1024, 512, 256, 64} : std::vector<int>{256, 128, 64, 64}),
      patch_size(patch_size),
      time_upscale(pow2_of_true(time_upscale_flags)),
      wide_blocks(wide_blocks) {
    blocks["1"] = conv3x3(z_channels, channels[0], true);
    // Each stage owns six numbers from 3 + 6 * s: the memory blocks, then the weightless upsample
    // at 6 + 6 * s, TGrow at 7 and the convolution at 8. More than 4 blocks per stage would run
    // into the TGrow key. The channel list has four entries because a stage reads its own width
    // and the next one.
    for (int s = 0; s < 3; s++) {
        const int ch = channels[s];
        for (int i = 0; i < num_blocks; i++) {
            std::shared_ptr<GGMLBlock> b;
            if (wide_blocks) {
                b = std::make_shared<WideMemBlock>(ch, ch);
            } else {
                b = std::make_shared<MemBlock>(ch, ch);
            }
            blocks[std::to_string(3 + 6 * s + i)] = b;
        }
        // Stages past the end of the flag list do not grow in time. They still get a TGrow with
        // stride 1, since its 1x1 convolution has weights of its own.
        const bool grow                      = s < static_cast<int>(time_upscale_flags.size()) && time_upscale_flags[s];
        blocks[std::to_string(7 + 6 * s)]    = std::make_shared<TGrow>(ch, grow ? 2 : 1);
        blocks[std::to_string(8 + 6 * s)]    = conv3x3(ch, channels[s + 1], false);
    }
    blocks["22"] = conv3x3(channels[3], out_channels * patch_size * patch_size, true);
}

ggml_tensor* TinyVideoDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = soft_clamp(g, x);
    h               = ggml_relu_inplace(g, child<Conv2d>("1")->forward(ctx, h));
    for (int s = 0; s < 3; s++) {
        for (int i = 0; i < num_blocks; i++) {
            const std::string name = std::to_string(3 + 6 * s + i);
            // The past is taken anew before each block, from that block's own input, so every
            // block reaches one frame further back at its stage's frame rate.
            ggml_tensor* past      = tae_previous_frames(ctx, h);
            if (wide_blocks) {
                h = child<WideMemBlock>(name)->forward(ctx, h, past);
            } else {
                h = child<MemBlock>(name)->forward(ctx, h, past);
            }
        }
        h = upsample2(g, h);
        h = child<TGrow>(std::to_string(7 + 6 * s))->forward(ctx, h);
        h = child<Conv2d>(std::to_string(8 + 6 * s))->forward(ctx, h);
    }
    h = ggml_relu_inplace(g, h);
    h = child<Conv2d>("22")->forward(ctx, h);
    // The last convolution gives patch_size * patch_size values per output channel and position;
    // unfolding them multiplies the sides by patch_size on top of the 8 from the three upsamples.
    if (patch_size > 1) {
        h = unpatchify(g, h, patch_size, 1);
    }
    // The frames the temporal growth adds before the first one are dropped:
    // n latent frames give time_upscale * (n - 1) + 1 frames.
    const int64_t drop = time_upscale - 1;
    // With a factor of 4, 3 latent frames grow to 12; the view starts 3 frames in and keeps 9,
    // which is 4 * 2 + 1. With a factor of 1 the offset is 0 and the view covers the whole result.
    return ggml_view_4d(g, h, h->ne[0], h->ne[1], h->ne[2], h->ne[3] - drop, h->nb[1], h->nb[2], h->nb[3],
                        static_cast<size_t>(drop) * h->nb[3]);
}

TinyVideoEncoder::TinyVideoEncoder(int z_channels, int patch_size, std::vector<bool> time_downscale_flags)
    : z_channels(z_channels), patch_size(patch_size), time_downscale(pow2_of_true(time_downscale_flags)) {
    blocks["0"] = conv3x3(in_channels * patch_size * patch_size, channels, true);
    // Each stage owns five numbers from 2 + 5 * k: TPool, the stride-2 convolution, then the
    // memory blocks. The step of 5 leaves room for 3 blocks, and the closing key 17 is where a
    // fourth stage would begin, so changing either count means renumbering.
    for (int k = 0; k < num_stages; k++) {
        const bool pool = k < static_cast<int>(time_downscale_flags.size()) && time_downscale_flags[k];
        blocks[std::to_string(2 + 5 * k)] = std::make_shared<TPool>(channels, pool ? 2 : 1);
        blocks[std::to_string(3 + 5 * k)] = conv3x3(channels, channels, false, 2);
        for (int i = 0; i < num_blocks; i++) {
            blocks[std::to_string(4 + 5 * k + i)] = std::make_shared<MemBlock>(channels, channels);
        }
    }
    blocks["17"] = conv3x3(channels, z_channels, true);
}

ggml_tensor* TinyVideoEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (patch_size > 1) {
        x = patchify(g, x, patch_size, 1);
    }
    ggml_tensor* h = ggml_relu_inplace(g, child<Conv2d>("0")->forward(ctx, x));
    for (int k = 0; k < num_stages; k++) {
        // Time is reduced before space in each stage, so the memory blocks that follow work on the
        // already shortened frame sequence.
        h = child<TPool>(std::to_string(2 + 5 * k))->forward(ctx, h);
        h = child<Conv2d>(std::to_string(3 + 5 * k))->forward(ctx, h);
        for (int i = 0; i < num_blocks; i++) {
            ggml_tensor* past = tae_previous_frames(ctx, h);
            h                 = child<MemBlock>(std::to_string(4 + 5 * k + i))->forward(ctx, h, past);
        }
    }
    return child<Conv2d>("17")->forward(ctx, h);
}

TAEHV::TAEHV(bool decode_only, SDVersion version, bool wide_decoder)
    : decode_only(decode_only), version(version), wide_decoder(wide_decoder) {
    // These settings must be final before the networks are built below, as both take the channel
    // count, patch size and frame flags in their constructors. The decoder enlarges the sides by 8
    // * patch_size: 16 for a patch of 2 and 32 for a patch of 4. Three true flags give a time
    // factor of 8.
    if (version == VERSION_WAN2_2_TI2V) {
        latent_channels = 48;
        patch_size      = 2;
    } else if (version == VERSION_HUNYUAN_VIDEO) {
        latent_channels = 32;
        patch_size      = 2;
    } else if (version == VERSION_LTXAV) {
        latent_channels       = 128;
        patch_size            = 4;
        encoder_frame_pattern = {true, true, true};
        decoder_frame_pattern = {true, true, true};
    }
    blocks["decoder"] =
        std::make_shared<TinyVideoDecoder>(latent_channels, patch_size, decoder_frame_pattern, wide_decoder);
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<TinyVideoEncoder>(latent_channels, patch_size, encoder_frame_pattern);
    }
}

bool tae_uses_video_network(SDVersion version) {
    switch (version) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_ANIMA:
        case VERSION_LTXAV:
        case VERSION_KREA2:
            return true;
        default:
            return false;
    }
}

// Says which versions hand over tensors as [W, H, T, C]. The networks need frames on axis 3, so
// build_graph swaps axes 2 and 3 for these, both before and after the network.
bool taehv_frames_on_axis2(SDVersion version) {
    return version == VERSION_WAN2 || version == VERSION_WAN2_2_I2V || version == VERSION_WAN2_2_TI2V ||
           version == VERSION_HUNYUAN_VIDEO || version == VERSION_LTXAV;
}

// ------------------------------------------------------------------ video runner

TinyVideoAutoEncoder::TinyVideoAutoEncoder(ggml_backend_t backend,
                                           const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& decoder_prefix, bool decode_only, SDVersion version,
                                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(version, backend, "tae", std::move(weight_manager)), decode_only(decode_only) {
    // Tells the two decoder shapes apart by the weights present: number 3 is the first memory
    // block, and only WideMemBlock has a conv.6. The name is searched as a substring, so a longer
    // prefix in front of it does no harm. The answer is needed before TAEHV is constructed,
    // because it selects the block type and the channel widths.
    const std::string wide_marker = decoder_prefix + ".3.conv.6.weight";
    for (const auto& e : tensor_storage_map) {
        if (e.first.find(wide_marker) != std::string::npos) {
            wide_blocks = true;
            break;
        }
    }
    taehv           = std::make_shared<TAEHV>(decode_only, version, wide_blocks);
    map_pixel_range = false;
    taehv->init(params_ctx, tensor_storage_map, prefix);
}

int TinyVideoAutoEncoder::get_encoder_output_channels(int /*latent_channels*/) { return taehv->latent_channels; }

sd::Tensor<float> TinyVideoAutoEncoder::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    return vae_output;
}

void TinyVideoAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    taehv->get_param_tensors(tensors, prefix);
}

ggml_cgraph* TinyVideoAutoEncoder::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    const bool swap = taehv_frames_on_axis2(version);
    // Wide blocks have four convolutions each, two of them grouped, so their decode graph is given
    // room for 4096 nodes instead of ggml's default. The last argument leaves out gradients.
    ggml_cgraph* gf = (decode_graph && wide_blocks) ? ggml_new_graph_custom(compute_ctx, 4096, false)
                                                    : ggml_new_graph(compute_ctx);
    ggml_context* g        = compute_ctx;
    ggml_tensor* x         = make_input(input);
    GGMLRunnerContext rctx = get_context();
    if (swap) {
        x = swap_frame_axis(g, x);
    }
    ggml_tensor* y;
    if (decode_graph) {
        y = taehv->child<TinyVideoDecoder>("decoder")->forward(&rctx, x);
    } else {
        auto* encoder   = taehv->child<TinyVideoEncoder>("encoder");
        const int64_t T = x->ne[3];
        const int64_t f = encoder->time_downscale;
        // Repeats the last frame until the count divides by the time factor, as TPool requires.
        // With f = 4, a clip of 5 frames gets 3 copies, making 8 frames and 2 latent frames;
        // decoding those gives 4 * 1 + 1 = 5 frames again. A single image gets 3 copies and
        // becomes 1 latent frame.
        if (T % f != 0) {
            ggml_tensor* last = ggml_view_4d(g, x, x->ne[0], x->ne[1], x->ne[2], 1, x->nb[1], x->nb[2], x->nb[3],
                                             static_cast<size_t>(T - 1) * x->nb[3]);
            for (int64_t i = 0; i < f - T % f; i++) {
                // last remains a view of the unpadded clip while x is rebuilt by each concat, so
                // each copy repeats the true final frame.
                x = ggml_concat(g, x, last, 3);
            }
        }
        y = encoder->forward(&rctx, x);
    }
    if (swap) {
        y = swap_frame_axis(g, y);
    }
    ggml_build_forward_expand(gf, y);
    return gf;
}

sd::Tensor<float> TinyVideoAutoEncoder::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    return run_tae_graph(this, decode_only, n_threads, input, decode_graph);
}

// ------------------------------------------------------------------ factory

std::shared_ptr<VAE> make_tiny_autoencoder(ggml_backend_t backend,
                                           const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           bool decode_only, SDVersion version,
                                           std::shared_ptr<RunnerWeightManager> weight_manager) {
    // The weight manager is moved in whichever branch runs, so it must not be used after either
    // call. The "decoder" argument serves only the search for wide blocks; the names the weights
    // load under come from the runner's own prefix.
    if (tae_uses_video_network(version)) {
        return std::make_shared<TinyVideoAutoEncoder>(backend, tensor_storage_map, "decoder", decode_only, version,
                                                      std::move(weight_manager));
    }
    return std::make_shared<TinyImageAutoEncoder>(backend, tensor_storage_map, decode_only, version,
                                                  std::move(weight_manager));
}
