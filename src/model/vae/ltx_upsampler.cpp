/*
 * Enlarges a video latent laid out [W, H, T, C] in space or in time with a convolutional network
 * built as a ggml graph. The runner derives a configuration from the names and shapes of the
 * stored weights, has it checked, and builds the block tree only when the check returns no error.
 * A compute call then validates the latent and runs the graph: residual blocks, one upsampling
 * step, more residual blocks, and a projection back to the input's channel count. Upsampling makes
 * extra channels by convolution and rearranges them into pixels or frames; the 2-D steps first
 * swap frames and channels so that frames act as the batch.
 */
#include "model/vae/ltx_upsampler.h"

#include <cmath>

#include "core/platform/util.h"

namespace LTXVUpsampler {

namespace {

// Returns null when the name is absent. The pointer refers into the caller's map, so it is usable
// only while that map keeps the entry.
const TensorStorage* find_tensor(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& name) {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
}

// [W, H, A, B] -> [W, H, B, A], contiguous.
ggml_tensor* swap_frames_channels(ggml_context* g, ggml_tensor* x) {
    // The swap is its own inverse, so the same call restores the layout after a 2-D step. The
    // permute yields only a strided view; ggml_cont lays it out in memory, which later reshapes
    // need.
    return ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));
}

}  // namespace

// Every value without a matching tensor keeps its default. With no matching tensor at all, the
// result describes nothing that can be built, and error() has to reject it.
LatentUpsamplerConfig LatentUpsamplerConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                                 const std::string& prefix) {
    LatentUpsamplerConfig c;
    const std::string p = prefix.empty() ? "" : prefix + ".";
    bool found          = false;
    if (const TensorStorage* t = find_tensor(tensors, p + "initial_norm.weight")) {
        c.mid_channels = t->ne[0];
        found          = true;
    }
    if (const TensorStorage* t = find_tensor(tensors, p + "final_conv.bias")) {
        c.in_channels = t->ne[0];
        found         = true;
    }
    int largest = -1;
    for (const auto& kv : tensors) {
        const std::string& name = kv.first;
        const std::string head  = p + "res_blocks.";
        // The match is anchored at the start of the name, so tensors under
        // "post_upsample_res_blocks." are not counted here.
        if (name.compare(0, head.size(), head) != 0) continue;
        const size_t dot = name.find('.', head.size());
        if (dot == std::string::npos) continue;
        int n = 0;
        if (!parse_strict_int(name.substr(head.size(), dot - head.size()), n) || n < 0) continue;
        largest = std::max(largest, n);
    }
    if (largest >= 0) {
        // Indices start at 0, so a highest index of 3 means 4 blocks. A gap in the numbering is
        // not noticed: the missing block is still counted.
        c.num_blocks_per_stage = largest + 1;
        found                  = true;
    }
    const TensorStorage* rational = find_tensor(tensors, p + "upsampler.conv.weight");
    const TensorStorage* up_bias  = find_tensor(tensors, p + "upsampler.0.bias");
    // The bias length equals the convolution's output channels, which tells the two plain
    // upsamplers apart below. A missing bias gives 0.
    const int64_t H               = up_bias != nullptr ? up_bias->ne[0] : 0;
    found                         = found || rational != nullptr || up_bias != nullptr;
    c.rational_resampler          = rational != nullptr;
    if (c.rational_resampler) {
        c.spatial_upsample  = true;
        c.temporal_upsample = H == 2 * c.mid_channels;
        if (c.temporal_upsample) c.temporal_up_factor = 2;
        // Output channels: the outermost extent of the stored kernel.
        const int64_t O = rational->ne[rational->n_dims > 0 ? rational->n_dims - 1 : 0];
        bool read       = false;
        // The kernel must produce mid * K * K channels for a pixel shuffle by K. With mid = 1024
        // and O = 9216, q is 9 and K is 3, so the factor is 3/2.
        if (c.mid_channels > 0 && O % c.mid_channels == 0) {
            const int64_t q = O / c.mid_channels;
            const int64_t K = (int64_t)std::llround(std::sqrt((double)q));
            // Rounding the square root can accept a near miss, so the product is checked exactly:
            // q = 8 rounds to K = 3, but 9 differs from 8 and the 2/1 fallback below applies.
            if (K > 0 && K * K == q) {
                read           = true;
                c.rational_num = (int)K;
                if (K == 3) {
                    c.rational_den  = 2;
                    c.spatial_scale = 1.5f;
                } else if (K == 4) {
                    c.spatial_scale = 4.0f;
                } else {
                    c.spatial_scale = (float)K;
                }
            }
        }
        if (!read) {
            c.spatial_scale = 2.0f;
            c.rational_num  = 2;
            c.rational_den  = 1;
        }
    } else {
        // For mid = 1024, a bias of 2048 means two frames per input frame, and 4096 means a 2 x 2
        // pixel shuffle. With a positive mid, any other length leaves both flags false, which
        // error() reports.
        c.temporal_upsample = H == 2 * c.mid_channels;
        if (c.temporal_upsample) c.temporal_up_factor = 2;
        c.spatial_upsample = H == 4 * c.mid_channels;
    }
    if (found) {
        LOG_DEBUG("ltx latent upsampler: in_channels = %lld, mid_channels = %lld, num_blocks_per_stage = %d, "
                  "spatial_scale = %.3f, temporal_up_factor = %d, rational_resampler = %d",
                  (long long)c.in_channels, (long long)c.mid_channels, c.num_blocks_per_stage, c.spatial_scale,
                  c.temporal_up_factor, (int)c.rational_resampler);
    }
    return c;
}

// Returns an empty string when the network can be built. The runner relies on this check before
// constructing blocks, since the group norms need a positive width divisible by 32.
std::string LatentUpsamplerConfig::error() const {
    if (dims != 3) return "only 3-D LTX latent upsamplers are supported";
    if (!spatial_upsample && !temporal_upsample) {
        return "the LTX latent upsampler's weights describe no spatial or temporal upsampling";
    }
    if (in_channels <= 0 || mid_channels <= 0 || mid_channels % 32 != 0) {
        return sd_format("the LTX latent upsampler's widths (in %lld, mid %lld) cannot make its 32-group norms",
                         (long long)in_channels, (long long)mid_channels);
    }
    if (rational_resampler && (rational_num < 1 || rational_den < 1)) {
        return "the LTX latent upsampler's rational factor is not positive";
    }
    return "";
}

// ---------------------------------------------------------------- pixel shuffles

ggml_tensor* pixel_shuffle_2d(ggml_context* g, ggml_tensor* x, int r) {
    // Each output channel consumes r * r input channels, so a remainder would make the reshapes
    // below impossible.
    GGML_ASSERT(r > 0 && x->ne[2] % ((int64_t)r * r) == 0);
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2] / ((int64_t)r * r), N = x->ne[3];
    if (r == 1) return x;
    // Channel index c * r * r + i * r + j: j goes in front of the width, i in
    // front of the height.
    x = ggml_reshape_4d(g, ggml_cont(g, x), W, H, r, C * r * N);         // [W, H, j, rest]
    // ggml_permute names the destination of each source axis: W goes to 1, H to 2 and j to 0. With
    // j fastest in memory, the next reshape can merge it into the width.
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));                    // [j, W, H, rest]
    x = ggml_reshape_4d(g, x, W * r, H, r, C * N);                       // [W*r, H, i, c*N]
    // The same trick for rows: i must sit directly before H to merge. For r = 2, input channels 0
    // to 3 at (x, y) land at (2x, 2y), (2x+1, 2y), (2x, 2y+1) and (2x+1, 2y+1).
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));                    // [W*r, i, H, c*N]
    return ggml_reshape_4d(g, x, W * r, H * r, C, N);
}

// Channel c * r + k of frame t becomes channel c of frame t * r + k. Width and height are merged
// meanwhile, because splitting the channels needs a further axis and ggml tensors have only four.
ggml_tensor* temporal_pixel_shuffle(ggml_context* g, ggml_tensor* x, int r) {
    GGML_ASSERT(r > 0 && x->ne[3] % r == 0);
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3] / r;
    if (r == 1) return x;
    x = ggml_reshape_4d(g, ggml_cont(g, x), W * H, T, r, C);  // [WH, t, k, c]
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));         // [WH, k, t, c]
    return ggml_reshape_4d(g, x, W, H, T * r, C);
}

// ---------------------------------------------------------------- blocks

PaddedConv3d::PaddedConv3d(int64_t in_channels, int64_t out_channels)
    : WAN::CausalConv3d(in_channels, out_channels, {3, 3, 3}, {1, 1, 1}, {0, 1, 1}) {}

// The base convolution is given time padding 0, so both time pads are added here, one frame in
// front and one behind. The three-frame kernel is thus centred in time and T is kept, which the
// residual sum in ResBlock depends on.
ggml_tensor* PaddedConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_ext_pad_ext(ctx->ggml_ctx, ctx->backend, x, 0, 0, 0, 0, 1, 1, 0, 0);
    return WAN::CausalConv3d::forward(ctx, x);
}

// The parameters are created as F32 whatever type the weights are stored in. The prefix is kept
// because forward joins it, without adding a separator, to the names it gives the weight adapter.
void VideoGroupNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                 std::string prefix_) {
    prefix           = prefix_;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* VideoGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(x->ne[3] == channels);
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    ggml_tensor* w  = params["weight"];
    ggml_tensor* b  = params["bias"];
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(g, ctx->backend, w, prefix + "weight");
        b = ctx->weight_adapter->patch_weight(g, ctx->backend, b, prefix + "bias");
    }
    // Frames are stacked along the height so that each group's mean and variance cover the whole
    // clip. Passing frames as a batch would normalise each one separately and change the result.
    ggml_tensor* h = ggml_reshape_4d(g, ggml_cont(g, x), W, H * T, channels, 1);
    h              = ggml_group_norm(g, h, 32, 1e-5f);
    h              = ggml_add(g, ggml_mul(g, h, ggml_reshape_4d(g, w, 1, 1, channels, 1)),
                              ggml_reshape_4d(g, b, 1, 1, channels, 1));
    return ggml_reshape_4d(g, h, W, H, T, channels);
}

ResBlock::ResBlock(int64_t channels) {
    blocks["conv1"] = std::make_shared<PaddedConv3d>(channels, channels);
    blocks["norm1"] = std::make_shared<VideoGroupNorm>(channels);
    blocks["conv2"] = std::make_shared<PaddedConv3d>(channels, channels);
    blocks["norm2"] = std::make_shared<VideoGroupNorm>(channels);
}

// Both convolutions keep the shape, so the input can be added back unchanged. The second
// activation is applied after that sum, not before it.
ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<PaddedConv3d>("conv1")->forward(ctx, x);
    h               = ggml_silu_inplace(g, child<VideoGroupNorm>("norm1")->forward(ctx, h));
    h               = child<VideoGroupNorm>("norm2")->forward(ctx, child<PaddedConv3d>("conv2")->forward(ctx, h));
    return ggml_silu(g, ggml_add(g, h, x));
}

BlurDownsample::BlurDownsample(int64_t channels, int stride) : channels(channels), stride(stride) {
    // The taps sum to 16, so their outer product divided by 256 sums to 1 and keeps constant areas
    // unchanged; the centre weight is 36/256. Every channel gets its own copy because the
    // convolution is depthwise.
    const float taps[5] = {1, 4, 6, 4, 1};
    kernel.resize((size_t)channels * 25);
    for (int64_t c = 0; c < channels; c++) {
        for (int i = 0; i < 5; i++) {
            for (int j = 0; j < 5; j++) kernel[(size_t)(c * 25 + i * 5 + j)] = taps[i] * taps[j] / 256.0f;
        }
    }
}

// No parameter is registered, since the kernel is computed rather than loaded. Only a name for the
// graph tensor is stored, and stride 1 needs none because forward returns early.
void BlurDownsample::init_params(ggml_context*, const OrderedMap<std::string, TensorStorage>&, std::string prefix) {
    if (stride != 1) kernel_name = prefix + "kernel";
}

// Expects channels on the third axis, [W, H, C, T]. Padding 2 with a 5-tap kernel gives ceil(W /
// stride): at stride 2, 48 becomes 24 and 45 becomes 23.
ggml_tensor* BlurDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (stride == 1) return x;
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(!kernel.empty() && x->ne[2] == channels && ctx->set_input_data);
    ggml_tensor* k = ggml_new_tensor_4d(g, GGML_TYPE_F32, 5, 5, 1, channels);
    ggml_set_name(k, kernel_name.c_str());
    ctx->set_input_data(k, kernel.data());
    // Direct depthwise convolution: the im2col form would round the inputs
    // to half precision.
    return ggml_conv_2d_dw_direct(g, k, x, stride, stride, 2, 2, 1, 1);
}

SpatialRationalResampler::SpatialRationalResampler(int64_t channels, int num, int den) : num(num), den(den) {
    blocks["conv"] = std::make_shared<WAN::FileTypedConv2d>(channels, channels * num * num, std::make_pair(3, 3),
                                                            std::make_pair(1, 1), std::make_pair(1, 1));
    blocks["blur_down"] = std::make_shared<BlurDownsample>(channels, den);
}

// Scales by num / den: the convolution makes num * num times the channels, the shuffle trades them
// for num times the size, and the blur reduces that by den. For 3/2, a width of 16 goes to 48 and
// then 24.
ggml_tensor* SpatialRationalResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = swap_frames_channels(g, x);  // frames as the batch
    h               = child<WAN::FileTypedConv2d>("conv")->forward(ctx, h);
    h               = pixel_shuffle_2d(g, h, num);
    if (den != 1) h = child<BlurDownsample>("blur_down")->forward(ctx, h);
    return swap_frames_channels(g, h);
}

LatentUpsampler::LatentUpsampler(const LatentUpsamplerConfig& c) : config(c) {
    const int64_t mid         = config.mid_channels;
    blocks["initial_conv"]    = std::make_shared<PaddedConv3d>(config.in_channels, mid);
    blocks["initial_norm"]    = std::make_shared<VideoGroupNorm>(mid);
    // Detection counts only the blocks before the upsampler, so the stage after it is built with
    // the same depth.
    for (int i = 0; i < config.num_blocks_per_stage; i++) {
        blocks["res_blocks." + std::to_string(i)]               = std::make_shared<ResBlock>(mid);
        blocks["post_upsample_res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(mid);
    }
    // The rational resampler takes precedence over the temporal one. forward must test the flags
    // in the same order, because it fetches the child by name and by the type chosen here.
    if (config.rational_resampler) {
        blocks["upsampler"] = std::make_shared<SpatialRationalResampler>(mid, config.rational_num, config.rational_den);
    } else if (config.temporal_upsample) {
        blocks["upsampler.0"] = std::make_shared<PaddedConv3d>(mid, mid * config.temporal_up_factor);
    } else {
        blocks["upsampler.0"] = std::make_shared<WAN::FileTypedConv2d>(mid, 4 * mid, std::make_pair(3, 3),
                                                                       std::make_pair(1, 1), std::make_pair(1, 1));
    }
    blocks["final_conv"] = std::make_shared<PaddedConv3d>(mid, config.in_channels);
}

ggml_tensor* LatentUpsampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<PaddedConv3d>("initial_conv")->forward(ctx, x);
    h               = ggml_silu(g, child<VideoGroupNorm>("initial_norm")->forward(ctx, h));
    for (int i = 0; i < config.num_blocks_per_stage; i++) {
        h = child<ResBlock>("res_blocks." + std::to_string(i))->forward(ctx, h);
    }
    if (config.rational_resampler) {
        h = child<SpatialRationalResampler>("upsampler")->forward(ctx, h);
    } else if (config.temporal_upsample) {
        const int r = config.temporal_up_factor;
        // The shuffle turns T frames into r * T, and the slice below drops the first of them: with
        // r = 2, 5 frames become 10 and then 9.
        h           = temporal_pixel_shuffle(g, child<PaddedConv3d>("upsampler.0")->forward(ctx, h), r);
        // The first frame stays a single frame, as in the latent's layout.
        h = ggml_ext_slice(g, h, 2, 1, h->ne[2]);
    } else {
        // The convolution's 4 * mid channels are folded back to mid by the shuffle with r = 2,
        // doubling width and height, so the following blocks see the width they were built for.
        h = swap_frames_channels(g, h);
        h = pixel_shuffle_2d(g, child<WAN::FileTypedConv2d>("upsampler.0")->forward(ctx, h), 2);
        h = swap_frames_channels(g, h);
    }
    for (int i = 0; i < config.num_blocks_per_stage; i++) {
        h = child<ResBlock>("post_upsample_res_blocks." + std::to_string(i))->forward(ctx, h);
    }
    return child<PaddedConv3d>("final_conv")->forward(ctx, h);
}

// ---------------------------------------------------------------- runner

LatentUpsamplerRunner::LatentUpsamplerRunner(ggml_backend_t backend,
                                             const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix_,
                                             std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix(prefix_) {
    // A rejected configuration does not throw: the reason stays in load_error and upsampler stays
    // null. get_param_tensors then adds nothing and compute returns an empty tensor.
    config     = LatentUpsamplerConfig::detect_from_weights(tensor_storage_map, prefix);
    load_error = config.error();
    if (!load_error.empty()) {
        LOG_ERROR("%s", load_error.c_str());
        return;
    }
    upsampler = std::make_shared<LatentUpsampler>(config);
    upsampler->init(params_ctx, tensor_storage_map, prefix);
}

void LatentUpsamplerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (upsampler) upsampler->get_param_tensors(tensors, prefix);
}

// Each failed check logs and returns an empty tensor, so callers must test the result. The
// dimension count is checked first because the later checks index shape()[3] and shape()[4].
sd::Tensor<float> LatentUpsamplerRunner::compute(int n_threads, const sd::Tensor<float>& x) {
    if (!upsampler) {
        LOG_ERROR("LTX latent upsampler is not loaded");
        return {};
    }
    if (x.dim() != 4 && x.dim() != 5) {
        LOG_ERROR("LTX latent upsampler expects 4D or 5D video latent, got dim=%lld", (long long)x.dim());
        return {};
    }
    // The fourth ggml axis already holds the channels, which leaves no room for a real batch; a
    // fifth dimension is accepted only when it is 1.
    if (x.dim() == 5 && x.shape()[4] != 1) {
        LOG_ERROR("LTX latent upsampler currently supports batch size 1, got batch=%lld", (long long)x.shape()[4]);
        return {};
    }
    if (x.numel() == 0) {
        LOG_ERROR("LTX latent upsampler got an empty latent");
        return {};
    }
    if (x.shape()[3] != config.in_channels) {
        LOG_ERROR("LTX latent upsampler expected %lld channels, got %lld", (long long)config.in_channels,
                  (long long)x.shape()[3]);
        return {};
    }
    auto build = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf        = new_graph_custom(10240);
        ggml_tensor* input     = make_input(x);
        GGMLRunnerContext rctx = get_context();
        ggml_build_forward_expand(gf, upsampler->forward(&rctx, input));
        return gf;
    };
    // The graph's result has no fifth axis, so the input's dimension count is passed along to give
    // a 5D caller its trailing 1 back.
    return restore_trailing_singleton_dims<float>(GGMLRunner::compute<float>(build, n_threads), x.dim());
}

}  // namespace LTXVUpsampler
