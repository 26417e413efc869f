/*
 * Encodes images or clips of 4k + 1 frames into latents and decodes them back, with a network that
 * is causal in time. Tensors inside the graph are [W, H, T, C]. Each resampling stage adds a
 * learned convolution path to a weightless shortcut that only rearranges, averages or repeats
 * channels, and a clip's first frame is resampled in space only. The encoder takes the whole clip
 * in one pass; the decoder runs its input convolution and middle stage on the whole latent, then
 * its up levels one latent frame at a time, handing past frames on through TemporalConvCarry. The
 * runner checks widths and input shapes first, because the graph code below asserts on them.
 */
#include "model/vae/hunyuan_video_vae.h"

#include <algorithm>

#include "core/platform/util.h"
#include "model/common/video_blocks.h"
#include "model/vae/hunyuan_vae_sizes_testing.h"

namespace hunyuan_vae_sizes_testing {

namespace {
// The list lives in a function-local static, so it is constructed on first use and can be read
// from any initialiser.
std::vector<int64_t>& channels_store() {
    static std::vector<int64_t> c;
    return c;
}
}  // namespace

void set_block_channels(const std::vector<int64_t>& channels) { channels_store() = channels; }
void reset() { channels_store().clear(); }
// Returns the live list, not a copy. HunyuanVAEConfig::make copies it, so a later change reaches
// only the runners built after it.
const std::vector<int64_t>& block_channels() { return channels_store(); }

}  // namespace hunyuan_vae_sizes_testing

namespace Hunyuan {

namespace {

// Both latent conversions at the end of the file use this one value, which is what makes them
// inverses of each other.
constexpr float kLatentScale = 1.03682f;

// Rounds down: 16 gives 4 and 6 gives 2. Anything below 2 gives 0, so a compression of 1 means no
// resampling level.
int log2_int(int v) {
    int r = 0;
    while ((1 << (r + 1)) <= v) r++;
    return r;
}

// Channels [start, end) as a tensor of their own. Channels are the outermost axis, so the view
// only needs an offset of start channel strides.
ggml_tensor* channels_of(ggml_context* g, ggml_tensor* x, int64_t start, int64_t end) {
    return ggml_cont(g, ggml_view_4d(g, x, x->ne[0], x->ne[1], x->ne[2], end - start, x->nb[1], x->nb[2], x->nb[3],
                                     (size_t)start * x->nb[3]));
}

// Columns [start, start + n) of dimension dim as a contiguous tensor.
ggml_tensor* slab(ggml_context* g, ggml_tensor* x, int dim, int64_t start) {
    // The result keeps all four axes, with size 1 along dim, so it can be concatenated back onto x
    // along that axis.
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]       = 1;
    return ggml_cont(g, ggml_view_4d(g, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                     (size_t)start * x->nb[dim]));
}

// Repeats the border values pad times on both sides of dim; with pad 1, a b c becomes a a b c c.
ggml_tensor* replicate_pad(ggml_context* g, ggml_tensor* x, int dim, int pad) {
    if (pad <= 0) return x;
    // Both borders are cut from the unpadded x before the loop, so one copy of each serves all
    // passes.
    ggml_tensor* first = slab(g, x, dim, 0);
    ggml_tensor* last  = slab(g, x, dim, x->ne[dim] - 1);
    for (int i = 0; i < pad; i++) {
        x = ggml_concat(g, first, x, dim);
        x = ggml_concat(g, x, last, dim);
    }
    return x;
}

}  // namespace

// ---------------------------------------------------------------- channel operations

ggml_tensor* pixel_unshuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int ft, int fs) {
    // Folds each ft x fs x fs cell of frames and pixels into channels, [W, H, T, C] to [W/fs,
    // H/fs, T/ft, C*fs*fs*ft]. With C = 3 and ft = fs = 2, channel 2 at offsets bw = 1, bh = 0, bt
    // = 1 lands in channel 2 + 3 * (1 + 0 + 4) = 17 of 24.
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    GGML_ASSERT(W % fs == 0 && H % fs == 0 && T % ft == 0);
    const int64_t Wo = W / fs, Ho = H / fs, To = T / ft;
    // Each step moves one offset axis behind the channels, so the channel
    // index grows as ch + C * (bw + fs * bh + fs^2 * bt).
    x = ggml_reshape_4d(g, x, fs, Wo, H * T, C);
    x = ggml_cont(g, ggml_permute(g, x, 3, 0, 1, 2));  // [Wo, H*T, C, bw]
    x = ggml_reshape_4d(g, x, Wo, fs, Ho * T, C * fs);
    x = ggml_cont(g, ggml_permute(g, x, 0, 3, 1, 2));  // [Wo, Ho*T, C*fs, bh]
    if (ft > 1) {
        x = ggml_reshape_4d(g, x, Wo * Ho, ft, To, C * fs * fs);
        x = ggml_cont(g, ggml_permute(g, x, 0, 3, 1, 2));  // [Wo*Ho, To, C*fs*fs, bt]
    }
    return ggml_reshape_4d(g, x, Wo, Ho, To, C * fs * fs * ft);
}

// The exact inverse of pixel_unshuffle_3d: it peels the offsets off the channel index in the
// opposite order, time first, then height, then width. Changing the channel order in one of the
// two requires the same change in the other.
ggml_tensor* pixel_shuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int ft, int fs) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t Wo = x->ne[0], Ho = x->ne[1], To = x->ne[2];
    GGML_ASSERT(x->ne[3] % ((int64_t)ft * fs * fs) == 0);
    const int64_t C = x->ne[3] / ((int64_t)ft * fs * fs);
    if (ft > 1) {
        // The time offset is the slowest part of the channel index, so it splits off as the
        // outermost axis and is then moved to just inside To, giving frame index bt + ft * to.
        x = ggml_reshape_4d(g, x, Wo * Ho, To, C * fs * fs, ft);
        x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1));  // [Wo*Ho, bt, To, C*fs*fs]
    }
    const int64_t T = To * ft;
    x = ggml_reshape_4d(g, x, Wo, Ho * T, C * fs, fs);
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1));  // [Wo, bh, Ho*T, C*fs]
    x = ggml_reshape_4d(g, x, Wo, Ho * fs * T, C, fs);
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 3, 0));  // [bw, Wo, H*T, C]
    return ggml_reshape_4d(g, x, Wo * fs, Ho * fs, T, C);
}

// Averages runs of neighbouring channels: with 8 channels and group_size 4, output channel 1 is
// the mean of channels 4 to 7.
ggml_tensor* mean_channel_groups(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size) {
    GGML_ASSERT(group_size > 0 && x->ne[3] % group_size == 0);
    if (group_size == 1) return x;
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    ggml_tensor* t = ggml_reshape_3d(g, ggml_cont(g, x), W * H * T, group_size, C / group_size);
    // ggml_mean averages along the first axis, so the group axis has to be moved there first.
    t              = ggml_cont(g, ggml_permute(g, t, 1, 0, 2, 3));  // [G, WHT, C/G]
    return ggml_reshape_4d(g, ggml_mean(g, t), W, H, T, C / group_size);
}

// Puts the copies of a channel next to each other: with repeats 4, channel 2 fills output channels
// 8 to 11. Tiling the whole channel list instead would give the same shape but feed other channels
// to the shuffles that follow.
ggml_tensor* repeat_interleave_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats) {
    GGML_ASSERT(repeats > 0);
    if (repeats == 1) return x;
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    ggml_tensor* t  = ggml_reshape_3d(g, ggml_cont(g, x), W * H * T, 1, C);
    t               = ggml_repeat(g, t, ggml_new_tensor_3d(g, x->type, W * H * T, repeats, C));
    return ggml_reshape_4d(g, t, W, H, T, C * repeats);
}

// ---------------------------------------------------------------- blocks

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel) : kernel(kernel) {
    blocks["conv"] = std::make_shared<WAN::CausalConv3d>(in_channels, out_channels,
                                                         std::make_tuple(kernel, kernel, kernel));
}

// Pads in front only along time, so an output frame never depends on later frames. The front is
// either the frames saved from the previous chunk or, at the start of a clip, copies of the first
// frame. A kernel of 1 needs no past and leaves the carry untouched.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    ggml_context* g = ctx->ggml_ctx;
    const int pad_t = kernel - 1;
    if (pad_t > 0) {
        ggml_tensor* front;
        if (carry != nullptr && carry->input != nullptr) {
            GGML_ASSERT(carry->input_index < carry->input->size());
            // Saved states are matched to convolutions by position alone, so each chunk must run
            // the same carried convolutions in the same order as the chunk before.
            front = (*carry->input)[carry->input_index++];
            GGML_ASSERT(front->ne[2] <= pad_t);
        } else {
            ggml_tensor* first = WAN::frames(g, x, 0, 1);
            front              = first;
            for (int i = 1; i < pad_t; i++) front = ggml_concat(g, front, first, 2);
        }
        x = ggml_concat(g, front, x, 2);
        if (carry != nullptr && carry->output != nullptr) {
            // Saves the last kernel - 1 frames of the input including its front, so a one-frame
            // chunk still hands on enough. With kernel 3, frame 0 sees 0 0 0 and saves 0 0; frame
            // 1 sees 0 0 1 and saves 0 1; frame 2 sees 0 1 2. Saving comes before the spatial
            // padding, so the state has the width and height of the next chunk's input.
            carry->output->push_back(WAN::frames(g, x, x->ne[2] - pad_t, x->ne[2]));
        }
    }
    x = replicate_pad(g, x, 0, kernel / 2);
    x = replicate_pad(g, x, 1, kernel / 2);
    return child<WAN::CausalConv3d>("conv")->forward(ctx, x);
}

// The shortcut gets its own 1x1x1 convolution only when the widths differ; otherwise the input is
// added unchanged, and no such tensor is declared.
ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels) : shortcut(in_channels != out_channels) {
    blocks["norm1"] = std::make_shared<WAN::RMS_norm>(in_channels);
    blocks["conv1"] = std::make_shared<CausalConv3d>(in_channels, out_channels, 3);
    blocks["norm2"] = std::make_shared<WAN::RMS_norm>(out_channels);
    blocks["conv2"] = std::make_shared<CausalConv3d>(out_channels, out_channels, 3);
    if (shortcut) {
        blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in_channels, out_channels, 1);
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<WAN::RMS_norm>("norm1")->forward(ctx, x);
    // conv1 and then conv2 each take and leave one entry in the carry, so swapping them or adding
    // another carried convolution between them changes which state goes where.
    h               = child<CausalConv3d>("conv1")->forward(ctx, ggml_silu(g, h), carry);
    h               = child<WAN::RMS_norm>("norm2")->forward(ctx, h);
    h               = child<CausalConv3d>("conv2")->forward(ctx, ggml_silu(g, h), carry);
    // No carry is passed here: a kernel of 1 looks at no past frames.
    ggml_tensor* s  = shortcut ? child<CausalConv3d>("nin_shortcut")->forward(ctx, x, nullptr) : x;
    return ggml_add(g, h, s);
}

AttnBlock::AttnBlock(int64_t channels) : channels(channels) {
    blocks["norm"] = std::make_shared<WAN::RMS_norm>(channels);
    for (const char* n : {"q", "k", "v", "proj_out"}) {
        blocks[n] = std::make_shared<WAN::CausalConv3d>(channels, channels, std::make_tuple(1, 1, 1));
    }
}

// Self-attention over all pixels of a frame and of the frames before it, added to the input. It
// needs the complete past in x, as it has no carry, so it has to run on a whole clip.
ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    GGML_ASSERT(C == channels);
    ggml_tensor* h = child<WAN::RMS_norm>("norm")->forward(ctx, x);
    auto tokens    = [&](const char* n) {
        ggml_tensor* t = child<WAN::CausalConv3d>(n)->forward(ctx, h);
        // The token index is w + W * (h + H * t), so the tokens of one frame are consecutive and
        // frames follow in time order.
        return ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, t, W * H * T, C)));  // [C, WHT]
    };
    ggml_tensor* q   = tokens("q");
    ggml_tensor* k   = tokens("k");
    ggml_tensor* v   = tokens("v");
    const int64_t HW = W * H;
    // BF16 query and key kernels (kept so where the CPU has the BF16 dot)
    // put the attention on the dot as well.
    const bool bf16 = bf16_projections({"q", "k"});
    // Frame-causal: the queries of frame f see the keys of frames 0 .. f,
    // which are a prefix of the frame-major token order.
    ggml_tensor* a = nullptr;
    // One attention call per frame replaces a mask. With HW = 4, frame 1 queries with tokens 4 to
    // 7 and reads keys and values 0 to 7. The key count grows with f, so the total work grows with
    // the square of T.
    for (int64_t f = 0; f < T; f++) {
        ggml_tensor* qf = ggml_view_3d(g, q, C, HW, 1, q->nb[1], q->nb[2], (size_t)f * HW * q->nb[1]);
        ggml_tensor* kf = ggml_view_3d(g, k, C, (f + 1) * HW, 1, k->nb[1], k->nb[2], 0);
        ggml_tensor* vf = ggml_view_3d(g, v, C, (f + 1) * HW, 1, v->nb[1], v->nb[2], 0);
        ggml_tensor* o  = ggml_ext_attention_ext(g, ctx->backend, qf, kf, vf, 1, nullptr, false,
                                                 ctx->flash_attn_enabled, 1.0f, bf16);
        o               = ggml_reshape_2d(g, o, C, HW);
        // Outputs are joined in frame order, which restores the token order that the reshape back
        // to [W, H, T, C] relies on.
        a               = a == nullptr ? o : ggml_concat(g, a, o, 1);
    }
    a = ggml_reshape_4d(g, ggml_cont(g, ggml_transpose(g, a)), W, H, T, C);
    return ggml_add(g, child<WAN::CausalConv3d>("proj_out")->forward(ctx, a), x);
}

MidBlock::MidBlock(int64_t channels) {
    blocks["block_1"] = std::make_shared<ResnetBlock>(channels, channels);
    blocks["attn_1"]  = std::make_shared<AttnBlock>(channels);
    blocks["block_2"] = std::make_shared<ResnetBlock>(channels, channels);
}

// Without a carry, each convolution here starts from copies of its input's first frame, so x must
// begin at the start of the clip.
ggml_tensor* MidBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<ResnetBlock>("block_1")->forward(ctx, x, nullptr);
    x = child<AttnBlock>("attn_1")->forward(ctx, x);
    return child<ResnetBlock>("block_2")->forward(ctx, x, nullptr);
}

Downsample::Downsample(int64_t in_channels, int64_t out_channels, bool temporal)
    : in_channels(in_channels), out_channels(out_channels), factor_t(temporal ? 2 : 1) {
    // factor is the number of input positions folded into one: 4 in space, times 2 when time is
    // halved too. The convolution makes out_channels / factor channels, and the shortcut averages
    // in groups that also end at out_channels. From 128 to 256 channels with time: factor 8, 32
    // convolution channels, 32 * 8 = 256, and 128 * 8 = 1024 averaged by 4 gives 256.
    const int64_t factor = (int64_t)factor_t * 4;
    group_size           = factor * in_channels / out_channels;
    blocks["conv"]       = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3);
}

ggml_tensor* Downsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<CausalConv3d>("conv")->forward(ctx, x, nullptr);
    ggml_tensor *d = nullptr, *e = nullptr;
    if (factor_t == 2) {
        // The first frame is compressed in space only.
        d = pixel_unshuffle_3d(ctx, WAN::frames(g, h, 0, 1), 1, 2);
        // Folding in space alone yields half of out_channels, so the convolution's result is
        // doubled by joining it to itself. The shortcut reaches the same width with groups of half
        // the size, which is why make requires an even group size here.
        d = ggml_concat(g, d, d, 3);
        e = mean_channel_groups(ctx, pixel_unshuffle_3d(ctx, WAN::frames(g, x, 0, 1), 1, 2), group_size / 2);
        // A single image ends here, as no later frames are left to slice.
        if (x->ne[2] == 1) return ggml_add(g, d, e);
        h = WAN::frames(g, h, 1, h->ne[2]);
        x = WAN::frames(g, x, 1, x->ne[2]);
    }
    // With the first frame removed, the rest must pair up: 5 frames become 1 + 4 / 2 = 3.
    GGML_ASSERT(h->ne[2] % factor_t == 0);
    ggml_tensor* a = pixel_unshuffle_3d(ctx, h, factor_t, 2);
    ggml_tensor* b = mean_channel_groups(ctx, pixel_unshuffle_3d(ctx, x, factor_t, 2), group_size);
    if (factor_t == 2) {
        a = ggml_concat(g, d, a, 2);
        b = ggml_concat(g, e, b, 2);
    }
    return ggml_add(g, a, b);
}

Upsample::Upsample(int64_t in_channels, int64_t out_channels, bool temporal)
    : in_channels(in_channels), out_channels(out_channels), factor_t(temporal ? 2 : 1) {
    // The mirror of Downsample: the convolution widens to out_channels * factor for the shuffle to
    // spread out, and the shortcut repeats channels to match. From 256 to 128 channels with time:
    // factor 8, 1024 convolution channels, repeats 4.
    const int64_t factor = (int64_t)factor_t * 4;
    repeats              = factor * out_channels / in_channels;
    blocks["conv"]       = std::make_shared<CausalConv3d>(in_channels, out_channels * factor, 3);
}

ggml_tensor* Upsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    ggml_context* g       = ctx->ggml_ctx;
    GGML_ASSERT(x->ne[3] == in_channels);
    // An input carry means x continues a clip, so its first frame is not the clip's first and is
    // expanded in time like the others.
    const bool continued  = carry != nullptr && carry->input != nullptr;
    ggml_tensor* h        = child<CausalConv3d>("conv")->forward(ctx, x, carry);
    const int64_t T       = x->ne[2];
    if (factor_t != 2) {
        // Here the channels are repeated before the shuffle, the opposite of the temporal case.
        // Both orders give the same shape but place the copies at different positions, so they
        // can't be exchanged.
        return ggml_add(g, pixel_shuffle_3d(ctx, h, 1, 2),
                        pixel_shuffle_3d(ctx, repeat_interleave_channels(ctx, x, repeats), 1, 2));
    }
    // In time the shortcut is rearranged before its channels are repeated.
    auto later = [&](ggml_tensor* hh, ggml_tensor* xx) {
        return ggml_add(g, pixel_shuffle_3d(ctx, hh, 2, 2),
                        repeat_interleave_channels(ctx, pixel_shuffle_3d(ctx, xx, 2, 2), repeats));
    };
    if (continued) {
        return later(h, x);
    }
    // The clip's first frame is expanded in space only.
    ggml_tensor* c = channels_of(g, pixel_shuffle_3d(ctx, WAN::frames(g, h, 0, 1), 1, 2), 0, out_channels);
    ggml_tensor* e =
        repeat_interleave_channels(ctx, pixel_shuffle_3d(ctx, WAN::frames(g, x, 0, 1), 1, 2), repeats / 2);
    ggml_tensor* first = ggml_add(g, c, e);
    if (T == 1) return first;
    // The first frame stays one and each later frame becomes two, so T frames give 2T - 1.
    return ggml_concat(g, first, later(WAN::frames(g, h, 1, T), WAN::frames(g, x, 1, T)), 2);
}

DownBlock::DownBlock(int64_t in_channels, int64_t out_channels, int count, int64_t resample_out, bool temporal)
    : count(count) {
    for (int j = 0; j < count; j++) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels,
                                                                             out_channels);
    }
    // A resample_out of 0 means the level keeps its size. No child is created then, and forward
    // decides by whether the child exists.
    if (resample_out > 0) {
        blocks["downsample"] = std::make_shared<Downsample>(out_channels, resample_out, temporal);
    }
}

ggml_tensor* DownBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < count; j++) x = child<ResnetBlock>("block." + std::to_string(j))->forward(ctx, x, nullptr);
    if (blocks.count("downsample") == 0) return x;
    return child<Downsample>("downsample")->forward(ctx, x);
}

UpBlock::UpBlock(int64_t in_channels, int64_t out_channels, int count, int64_t resample_out, bool temporal)
    : count(count) {
    for (int j = 0; j < count; j++) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels,
                                                                             out_channels);
    }
    if (resample_out > 0) {
        blocks["upsample"] = std::make_shared<Upsample>(out_channels, resample_out, temporal);
    }
}

ggml_tensor* UpBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    // The carry passes through the residual blocks and then the upsampling in this fixed order,
    // which the saved states depend on.
    for (int j = 0; j < count; j++) x = child<ResnetBlock>("block." + std::to_string(j))->forward(ctx, x, carry);
    if (blocks.count("upsample") == 0) return x;
    return child<Upsample>("upsample")->forward(ctx, x, carry);
}

// ---------------------------------------------------------------- halves

HunyuanVAEConfig HunyuanVAEConfig::make(const std::vector<int64_t>& block_channels) {
    HunyuanVAEConfig c;
    if (!block_channels.empty()) c.block_channels = block_channels;
    const int S = log2_int(c.spatial_compression), R = log2_int(c.temporal_compression);
    const int L = (int)c.block_channels.size();
    auto fail   = [&](const std::string& why) {
        c.error = "hunyuan video vae: " + why;
        return c;
    };
    // A resampling level i reads the width of level i + 1, so there must be at least one level
    // more than resampling steps.
    if (L <= std::max(S, R)) return fail("too few levels for the compression");
    for (int64_t ch : c.block_channels) {
        if (ch <= 0) return fail("empty level");
    }
    const std::vector<int64_t>& b = c.block_channels;
    for (int i = 0; i < S; i++) {
        // The encoder halves time in the last R of its S resampling levels, so those fold 8
        // positions and the earlier ones 4. The next width must divide by the factor for the
        // convolution, and the shortcut's group size must be whole.
        const int64_t factor = (i >= S - R ? 8 : 4);
        if (b[i + 1] % factor != 0 || (factor * b[i]) % b[i + 1] != 0) return fail("level widths do not resample");
        // Downsample uses half of this group size for the first frame, so it has to be even.
        if (factor == 8 && ((factor * b[i]) / b[i + 1]) % 2 != 0) return fail("level widths do not resample");
    }
    // Encoder::forward averages the last level down to 2 * latent_channels for its output
    // shortcut, which needs whole groups.
    if (b[L - 1] % (2 * c.latent_channels) != 0 || b[L - 1] < c.latent_channels * 2) {
        return fail("the last level is no multiple of twice the latent channels");
    }
    std::vector<int64_t> d(b.rbegin(), b.rend());
    if (d[0] % c.latent_channels != 0) return fail("the decoder input is no multiple of the latent channels");
    for (int i = 0; i < std::max(S, R); i++) {
        const int64_t factor = (i < R ? 8 : 4);
        // These are the shortcut repeats of Upsample. A temporal level needs at least 2, as its
        // first frame uses repeats / 2 and repeat_interleave_channels asserts on 0.
        if ((d[i + 1] * factor) % d[i] != 0 || (d[i + 1] * factor) / d[i] < (i < R ? 2 : 1)) {
            return fail("level widths do not resample");
        }
    }
    return c;
}

Encoder::Encoder(const HunyuanVAEConfig& cfg) : config(cfg), levels((int)cfg.block_channels.size()) {
    const auto& b = config.block_channels;
    const int S = log2_int(config.spatial_compression);
    // Q is the number of leading levels that shrink space only. With spatial compression 16 and
    // temporal compression 4, S = 4 and Q = 2: levels 0 and 1 halve the size, levels 2 and 3 halve
    // the frame count as well.
    const int Q = log2_int(config.spatial_compression / config.temporal_compression);
    blocks["conv_in"] = std::make_shared<CausalConv3d>(3, b[0], 3);
    int64_t in = b[0];
    for (int i = 0; i < levels; i++) {
        if (i < S) {
            blocks["down." + std::to_string(i)] =
                std::make_shared<DownBlock>(in, b[i], config.num_res_blocks, b[i + 1], i >= Q);
            in = b[i + 1];
        } else {
            blocks["down." + std::to_string(i)] = std::make_shared<DownBlock>(in, b[i], config.num_res_blocks, 0, false);
            in = b[i];
        }
    }
    blocks["mid"]      = std::make_shared<MidBlock>(b[levels - 1]);
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(b[levels - 1]);
    blocks["conv_out"] = std::make_shared<CausalConv3d>(b[levels - 1], 2 * config.latent_channels, 3);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<CausalConv3d>("conv_in")->forward(ctx, x, nullptr);
    for (int i = 0; i < levels; i++) h = child<DownBlock>("down." + std::to_string(i))->forward(ctx, h);
    h                     = child<MidBlock>("mid")->forward(ctx, h);
    // The output convolution has a weightless shortcut too: the middle stage's channels averaged
    // in equal runs down to 2 * latent_channels.
    ggml_tensor* shortcut = mean_channel_groups(ctx, h, h->ne[3] / (2 * config.latent_channels));
    ggml_tensor* out      = child<WAN::RMS_norm>("norm_out")->forward(ctx, h);
    out = ggml_add(g, child<CausalConv3d>("conv_out")->forward(ctx, ggml_silu(g, out), nullptr), shortcut);
    // The distribution's mean; its log-variance half is not used.
    return channels_of(g, out, 0, config.latent_channels);
}

Decoder::Decoder(const HunyuanVAEConfig& cfg) : config(cfg), levels((int)cfg.block_channels.size()) {
    const std::vector<int64_t> b(config.block_channels.rbegin(), config.block_channels.rend());
    const int S   = log2_int(config.spatial_compression);
    const int R   = log2_int(config.temporal_compression);
    // The latent's channels are repeated this many times to form the shortcut around conv_in,
    // reaching the first level's width.
    input_repeats = b[0] / config.latent_channels;
    blocks["conv_in"] = std::make_shared<CausalConv3d>(config.latent_channels, b[0], 3);
    blocks["mid"]     = std::make_shared<MidBlock>(b[0]);
    int64_t in        = b[0];
    for (int i = 0; i < levels; i++) {
        if (i < S || i < R) {
            // Time is doubled in the first R levels, mirroring the encoder, which halves it in its
            // last ones. Each level has one residual block more than its encoder counterpart.
            blocks["up." + std::to_string(i)] =
                std::make_shared<UpBlock>(in, b[i], config.num_res_blocks + 1, b[i + 1], i < R);
            in = b[i + 1];
        } else {
            blocks["up." + std::to_string(i)] =
                std::make_shared<UpBlock>(in, b[i], config.num_res_blocks + 1, 0, false);
            in = b[i];
        }
    }
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(b[levels - 1]);
    blocks["conv_out"] = std::make_shared<CausalConv3d>(b[levels - 1], 3, 3);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* g = ctx->ggml_ctx;
    // conv_in and the middle stage see all latent frames at once, because the attention reads
    // every earlier frame. Only the up levels below are split by frame.
    ggml_tensor* y  = ggml_add(g, child<CausalConv3d>("conv_in")->forward(ctx, z, nullptr),
                               repeat_interleave_channels(ctx, z, input_repeats));
    y               = child<MidBlock>("mid")->forward(ctx, y);
    const int64_t T = y->ne[2];
    std::vector<ggml_tensor*> saved;
    ggml_tensor* out = nullptr;
    for (int64_t c = 0; c < T; c++) {
        ggml_tensor* x = WAN::frames(g, y, c, c + 1);
        std::vector<ggml_tensor*> next;
        TemporalConvCarry carry;
        // Without an input, the first latent frame makes the convolutions repeat their first frame
        // and Upsample treat it as the start of the clip. With two temporal levels it yields 1
        // frame and each later one 4, so 3 latent frames give 1 + 4 + 4 = 9.
        carry.input  = c > 0 ? &saved : nullptr;
        // The last latent frame has no successor, so it saves nothing.
        carry.output = c + 1 < T ? &next : nullptr;
        for (int i = 0; i < levels; i++) x = child<UpBlock>("up." + std::to_string(i))->forward(ctx, x, &carry);
        x = child<WAN::RMS_norm>("norm_out")->forward(ctx, x);
        x = child<CausalConv3d>("conv_out")->forward(ctx, ggml_silu(g, x), &carry);
        // Each saved state must have been read exactly once; a leftover would mean the
        // convolutions no longer line up between chunks.
        GGML_ASSERT(carry.input == nullptr || carry.input_index == carry.input->size());
        out   = out == nullptr ? x : ggml_concat(g, out, x, 2);
        // The states are replaced only after the whole pass, since carry.input points at saved
        // while the levels read from it.
        saved = std::move(next);
    }
    return out;
}

// ---------------------------------------------------------------- runner

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend,
                                             const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix, bool decode_only, SDVersion version,
                                             std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(version, backend, prefix, std::move(weight_manager)) {
    config = HunyuanVAEConfig::make(hunyuan_vae_sizes_testing::block_channels());
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        // Neither half is created on this path, so the other methods test ok() before they touch
        // encoder or decoder.
        return;
    }
    // One tensor name decides whether the file has an encoder. If not, the encoder object is still
    // built but gets no parameters, and _compute refuses to encode.
    encoder_absent = decode_only || tensor_storage_map.find(prefix + ".encoder.conv_in.conv.weight") ==
                                        tensor_storage_map.end();
    encoder = std::make_shared<Encoder>(config);
    decoder = std::make_shared<Decoder>(config);
    if (!encoder_absent) encoder->init(params_ctx, tensor_storage_map, prefix + ".encoder");
    decoder->init(params_ctx, tensor_storage_map, prefix + ".decoder");
}

void HunyuanVideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (!ok()) return;
    if (!encoder_absent) encoder->get_param_tensors(tensors, prefix + ".encoder");
    decoder->get_param_tensors(tensors, prefix + ".decoder");
}

// Returns an empty string when the input fits, otherwise the reason. A latent may have any
// positive size and frame count; the divisibility rules apply only to frames to be encoded.
std::string HunyuanVideoVAERunner::check_input(const sd::Tensor<float>& input, bool decode_graph) const {
    const std::vector<int64_t> s = input.shape();
    if (s.size() != 4 && s.size() != 5) return "expected an image [W, H, C, N] or a clip [W, H, T, C, N]";
    const bool image  = s.size() == 4;
    const int64_t W = s[0], H = s[1], T = image ? 1 : s[2], C = image ? s[2] : s[3], N = image ? s[3] : s[4];
    if (N != 1) return "one image or clip per call";
    if (W <= 0 || H <= 0 || T <= 0) return "empty input";
    if (decode_graph) {
        if (C != config.latent_channels) {
            return "a latent has " + std::to_string(config.latent_channels) + " channels, not " + std::to_string(C);
        }
        return "";
    }
    if (C != 3) return "frames have 3 channels, not " + std::to_string(C);
    const int sc = config.spatial_compression, tc = config.temporal_compression;
    if (W % sc != 0 || H % sc != 0) {
        return "frames of " + std::to_string(W) + "x" + std::to_string(H) + " are not multiples of " +
               std::to_string(sc);
    }
    // The first frame is compressed alone, so only the rest must divide: 1 and 13 frames pass, 12
    // do not. With two halvings, 13 frames become 7 and then 4.
    if ((T - 1) % tc != 0) return std::to_string(T) + " frames (the encoder takes 4k + 1)";
    return "";
}

sd::Tensor<float> HunyuanVideoVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (!ok()) {
        LOG_ERROR("%s", config.error.c_str());
        return {};
    }
    if (!decode_graph && encoder_absent) {
        LOG_ERROR("Hunyuan Video VAE encoder weights are not available");
        return {};
    }
    // This has to precede the graph building, where a wrong shape would hit an assertion and end
    // the process instead of giving an empty result.
    const std::string problem = check_input(input, decode_graph);
    if (!problem.empty()) {
        LOG_ERROR("hunyuan_video_vae %s: %s", decode_graph ? "decode" : "encode", problem.c_str());
        return {};
    }
    const bool image       = input.dim() == 4;
    sd::Tensor<float> clip = input;
    // An image becomes a clip of one frame, [W, H, 1, C, N], so both kinds share one path; the
    // added axis is removed again at the end.
    if (image) clip.unsqueeze_(2);
    auto build = [&]() -> ggml_cgraph* {
        const int64_t T       = clip.shape()[2];
        // The decoder adds a full set of up-level nodes for each latent frame, so its node limit
        // grows with T: the minimum of 65536 holds up to T = 8, and T = 9 gives 73728.
        const uint64_t nodes  = decode_graph ? std::max<uint64_t>(65536, 8192 * (uint64_t)T) : 65536;
        ggml_cgraph* gf       = new_graph_custom(nodes);
        ggml_tensor* x        = make_input(clip);
        GGMLRunnerContext rctx = get_context();
        ggml_tensor* out = decode_graph ? decoder->forward(&rctx, x) : encoder->forward(&rctx, x);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    auto result           = compute<float>(build, n_threads);
    // ggml tensors have four axes, so the trailing N of 1 is put back to match the five axes of
    // clip.
    sd::Tensor<float> out = restore_trailing_singleton_dims<float>(std::move(result), clip.dim());
    // A failed compute gives an empty tensor, which has no frame axis to remove.
    if (image && !out.empty()) out.squeeze_(2);
    return out;
}

sd::Tensor<float> HunyuanVideoVAERunner::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    // The encoder already gives the distribution's mean: nothing is sampled.
    return vae_output;
}

sd::Tensor<float> HunyuanVideoVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latent) {
    // Works on a copy, as the caller's latent is const. Division here undoes the multiplication in
    // vae_to_diffusion_latents.
    sd::Tensor<float> t = latent;
    t /= kLatentScale;
    return t;
}

sd::Tensor<float> HunyuanVideoVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latent) {
    sd::Tensor<float> t = latent;
    t *= kLatentScale;
    return t;
}

}  // namespace Hunyuan
