/*
 * Builds the ggml graphs of a causal video autoencoder and runs them. A clip passes through in
 * chunks: the encoder takes one frame and then groups of four, the decoder one latent frame at a
 * time. Continuity between chunks comes from a feature cache, a list of slots that the layers
 * visit in a fixed order, with the index reset to zero before each chunk. The runner validates the
 * input, unrolls the chunks into one graph, and converts latents between the diffusion model's
 * normalised range and the autoencoder's own.
 */
#include "model/vae/wan_vae.h"

#include <utility>

#include "core/platform/util.h"

namespace WAN {

namespace {

// The padding is half the kernel, 1 for k = 3 and 0 for k = 1, which keeps width and height so
// that residual sums fit. Tuples for the 3-D kind list time first.
std::shared_ptr<GGMLBlock> make_conv(int64_t in, int64_t out, bool use_2d, int k) {
    if (use_2d) {
        return std::make_shared<Conv2dBut3d>(in, out, std::pair<int, int>{k, k}, std::pair<int, int>{1, 1},
                                             std::pair<int, int>{k / 2, k / 2});
    }
    const int p = k / 2;
    return std::make_shared<CausalConv3d>(in, out, std::make_tuple(k, k, k), std::make_tuple(1, 1, 1),
                                          std::make_tuple(p, p, p));
}

// A convolution built by make_conv, run without a cache.
ggml_tensor* apply_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x) {
    if (auto* c3 = dynamic_cast<CausalConv3d*>(conv)) {
        return c3->forward(ctx, x, nullptr);
    }
    // A block of another type gives null here and the assert stops the graph from being built.
    auto* c2 = dynamic_cast<Conv2dBut3d*>(conv);
    GGML_ASSERT(c2 != nullptr && "convolution of the video autoencoder");
    return c2->forward(ctx, x);
}

// A missing entry reads as false, so the flag list may be shorter than the list of stages.
bool flag_at(const std::vector<bool>& flags, size_t i) { return i < flags.size() && flags[i]; }

}  // namespace

// Starts from the defaults of WanVAEConfig and overrides what the version needs. The conv_num
// values size the feature caches, so they must be at least the number of slots one forward pass
// uses; cached_conv asserts when the index runs past them.
WanVAEConfig WanVAEConfig::for_version(SDVersion version, bool use_2d) {
    WanVAEConfig c;
    if (version == VERSION_WAN2_2_TI2V) {
        c.wan2_2 = true;
        // Channels after patching: a 2x2 patch of 3-channel pixels gives 3 * 2 * 2 = 12.
        // check_input divides by the patch area again to get the 3 channels a caller must supply.
        c.image_channels = 12;
        c.patch_size = 2;
        c.z_dim = 48;
        c.dim = 160;
        c.dec_dim = 256;
        c.dec_conv_num = 34;
        c.enc_conv_num = 26;
    } else if (version == VERSION_QWEN_IMAGE_LAYERED) {
        c.image_channels = 4;
    }
    c.use_2d = use_2d;
    if (use_2d) {
        // Without temporal flags the resamplers are built in their 2d modes, so no time
        // convolution is created and a chunk keeps its frame count.
        c.temporal_downsample = {false, false, false};
        c.temporal_upsample = {false, false, false};
    }
    return c;
}

// Runs one convolution with the frames that the previous chunk left in its slot, then stores the
// tail of its own input for the next chunk. The caller's index moves on by one per call, so the
// calls must come in the same order for every chunk. With norm given, normalisation and SiLU come
// before the convolution; residual is added to the result.
ggml_tensor* cached_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, FeatCache& feat_cache,
                         int& feat_idx, RMS_norm* norm, ggml_tensor* residual) {
    ggml_context* g = ctx->ggml_ctx;
    const int i = feat_idx;
    GGML_ASSERT(i >= 0 && static_cast<size_t>(i) < feat_cache.size());
    const int64_t T = x->ne[2];
    ggml_tensor* previous = feat_cache[i];
    // The slot keeps the input as it arrives, before the norm, because the next chunk passes the
    // stored frames and the norm to the convolution together.
    ggml_tensor* cache = T >= 2 ? frames(g, x, T - 2, T) : x;
    // A kernel three frames long looks back two frames, but a one-frame chunk supplies just one,
    // so the last stored frame is put in front. For chunks a, b, c the slot holds a, then a b,
    // then b c.
    if (cache->ne[2] < 2 && previous != nullptr) {
        cache = ggml_concat(g, frames(g, previous, previous->ne[2] - 1, previous->ne[2]), cache, 2);
    }
    if (auto* c3 = dynamic_cast<CausalConv3d*>(conv)) {
        x = c3->forward(ctx, x, previous, norm, residual);
    } else {
        // The 2-D convolution has no parameters for norm or residual, so both steps are done by
        // hand around it.
        x = apply_conv(ctx, conv, norm != nullptr ? norm_silu(ctx, norm, x) : x);
        if (residual != nullptr) x = ggml_add(g, x, residual);
    }
    feat_cache[i] = cache;
    feat_idx = i + 1;
    return x;
}

// ---------------------------------------------------------------- ResidualBlock

ResidualBlock::ResidualBlock(int64_t in_dim, int64_t out_dim, bool use_2d)
    : in_dim(in_dim), out_dim(out_dim), use_2d(use_2d) {
    // The keys are part of the tensor names in the model file, so they cannot be renumbered
    // freely. The gaps in the numbering hold no child; the SiLU is applied along with the norms in
    // forward.
    blocks["residual.0"] = std::make_shared<RMS_norm>(in_dim);
    blocks["residual.2"] = make_conv(in_dim, out_dim, use_2d, 3);
    blocks["residual.3"] = std::make_shared<RMS_norm>(out_dim);
    blocks["residual.6"] = make_conv(out_dim, out_dim, use_2d, 3);
    // With equal channel counts the input itself is the residual and no shortcut weights exist.
    if (in_dim != out_dim) {
        blocks["shortcut"] = make_conv(in_dim, out_dim, use_2d, 1);
    }
}

// Takes two cache slots, one for each 3-frame convolution. The shortcut result is handed to the
// second call, which adds it after its convolution.
ggml_tensor* ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                                    int& feat_idx) {
    GGML_ASSERT(b == 1);
    ggml_tensor* h = x;
    auto sc = blocks.find("shortcut");
    if (sc != blocks.end()) {
        // A kernel of size 1 sees no neighbouring frames, so this convolution needs no history and
        // takes no slot.
        h = apply_conv(ctx, sc->second.get(), x);
    }
    x = cached_conv(ctx, blocks["residual.2"].get(), x, feat_cache, feat_idx, child<RMS_norm>("residual.0"));
    return cached_conv(ctx, blocks["residual.6"].get(), x, feat_cache, feat_idx, child<RMS_norm>("residual.3"), h);
}

// ---------------------------------------------------------------- AttentionBlock

AttentionBlock::AttentionBlock(int64_t dim) : dim(dim) {
    blocks["norm"] = std::make_shared<RMS_norm>(dim);
    blocks["to_qkv"] = std::make_shared<FileTypedConv2d>(dim, dim * 3, std::pair<int, int>{1, 1});
    blocks["proj"] = std::make_shared<FileTypedConv2d>(dim, dim, std::pair<int, int>{1, 1});
}

// Self-attention over the W * H positions of each frame. Time serves as the batch axis, so no
// frame sees another, no cache slot is used, and the result does not depend on how the clip was
// cut into chunks.
ggml_tensor* AttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b) {
    GGML_ASSERT(b == 1);
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* identity = x;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    x = child<RMS_norm>("norm")->forward(ctx, x);
    // The 2-D convolution needs channels on axis 2 and frames as its batch. Swapping axes 2 and 3
    // is its own inverse, so the same permutation restores the layout at the end.
    x = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));  // [W, H, C, T]
    ggml_tensor* qkv = child<Conv2d>("to_qkv")->forward(ctx, x);  // [W, H, 3C, T]
    // The 3C channels are C for the query, then C for the key, then C for the value. Splitting
    // them as C by 3 and moving the 3 to the last axis makes each part one contiguous block,
    // reached by a single offset.
    qkv = ggml_reshape_4d(g, qkv, W * H, C, 3, T);
    qkv = ggml_cont(g, ggml_permute(g, qkv, 0, 1, 3, 2));  // [W*H, C, T, 3]
    auto part = [&](int k) {
        // The view starts k blocks into the tensor: 0 is the query, 1 the key and 2 the value. The
        // transpose then puts channels first, as the attention call expects.
        ggml_tensor* v = ggml_view_3d(g, qkv, W * H, C, T, qkv->nb[1], qkv->nb[2], static_cast<size_t>(k) * qkv->nb[3]);
        return ggml_cont(g, ggml_permute(g, v, 1, 0, 2, 3));  // [C, W*H, T]
    };
    ggml_tensor* q = part(0);
    ggml_tensor* k = part(1);
    ggml_tensor* v = part(2);
    // Frames are independent: they are the batch of one single-head attention,
    // on the BF16 dot when the fused 1x1 projection's kernel is BF16.
    const bool bf16 = bf16_projections({"to_qkv"});
    x = ggml_ext_attention_ext(g, ctx->backend, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f,
                               bf16);  // [C, W*H, T]
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3));  // [W*H, C, T]
    x = ggml_reshape_4d(g, x, W, H, C, T);
    x = child<Conv2d>("proj")->forward(ctx, x);
    x = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));  // [W, H, T, C]
    // The sum uses the input from before the norm, so both sides must be in the [W, H, T, C]
    // layout again.
    return ggml_add(g, x, identity);
}

// ---------------------------------------------------------------- Resample

Resample::Resample(int64_t dim, const std::string& mode, bool wan2_2) : dim(dim), mode(mode) {
    // Mode names are compared as exact strings here and in forward; an unknown one stops
    // construction.
    const bool valid = mode == "none" || mode == "upsample2d" || mode == "upsample3d" || mode == "downsample2d" ||
                       mode == "downsample3d";
    GGML_ASSERT(valid && "invalid mode");
    if (mode == "upsample2d" || mode == "upsample3d") {
        // Outside the 2.2 layout an upsample also halves the channels, which Decoder3d has to
        // allow for when it sizes the next stage's input.
        blocks["resample.1"] = std::make_shared<FileTypedConv2d>(dim, wan2_2 ? dim : dim / 2, std::pair<int, int>{3, 3},
                                                                 std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
        if (mode == "upsample3d") {
            // Doubles the channels so that forward can turn each frame into two.
            blocks["time_conv"] = std::make_shared<CausalConv3d>(dim, dim * 2, std::make_tuple(3, 1, 1),
                                                                 std::make_tuple(1, 1, 1), std::make_tuple(1, 0, 0));
        }
    } else if (mode == "downsample2d" || mode == "downsample3d") {
        blocks["resample.1"] = std::make_shared<FileTypedConv2d>(dim, dim, std::pair<int, int>{3, 3},
                                                                 std::pair<int, int>{2, 2}, std::pair<int, int>{0, 0});
        if (mode == "downsample3d") {
            // Stride 2 in time and no padding: forward itself prepends the one frame of history
            // the kernel needs.
            blocks["time_conv"] = std::make_shared<CausalConv3d>(dim, dim, std::make_tuple(3, 1, 1),
                                                                 std::make_tuple(2, 1, 1), std::make_tuple(0, 0, 0));
        }
    }
}

// Upsampling doubles time before space, and downsampling halves space before time. The temporal
// step belongs to the 3d modes and is skipped when the cache is empty. The first chunk passes
// without a temporal change, which is why frame counts have the form 1 + 4n when two such steps
// are stacked.
ggml_tensor* Resample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                               int& feat_idx, int chunk_id) {
    GGML_ASSERT(b == 1);
    ggml_context* g = ctx->ggml_ctx;
    if (mode == "upsample3d" && !feat_cache.empty()) {
        const int i = feat_idx;
        GGML_ASSERT(static_cast<size_t>(i) < feat_cache.size());
        // The slot is claimed on chunk 0 as well, although nothing is stored in it, so that later
        // layers find their own slots at the same index on every chunk.
        feat_idx = i + 1;
        if (chunk_id != 0) {
            const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
            ggml_tensor* previous = feat_cache[i];
            ggml_tensor* cache = T >= 2 ? frames(g, x, T - 2, T) : x;
            // On chunk 1 the slot is still null, because chunk 0 stored nothing, and a zero frame
            // fills the place of the missing history. Later chunks take the last stored frame
            // instead.
            if (cache->ne[2] == 1) {
                ggml_tensor* before = previous != nullptr
                                          ? frames(g, previous, previous->ne[2] - 1, previous->ne[2])
                                          : ggml_scale(g, cache, 0.0f);
                cache = ggml_concat(g, before, cache, 2);
            }
            // Runs on the slot's old content; the new tail was taken from x above, before x is
            // overwritten by the result.
            x = child<CausalConv3d>("time_conv")->forward(ctx, x, chunk_id == 1 ? nullptr : previous);
            feat_cache[i] = cache;
            // [W, H, T, 2C] -> [W, H, 2T, C]: output frame 2t + k takes
            // channels k*C .. k*C + C - 1 of frame t.
            x = ggml_reshape_4d(g, x, W * H, T, C, 2);
            x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1));  // [W*H, 2, T, C]
            x = ggml_reshape_4d(g, x, W, H, 2 * T, C);
        }
    }
    if (mode == "none") {
        return x;
    }
    if (mode == "upsample2d" || mode == "upsample3d") {
        x = conv2d_frames(ctx, child<FileTypedConv2d>("resample.1"), x, 2);
    } else {
        // One zero column and row after each frame, then the strided
        // convolution.
        Conv3dF16wPadding after;
        // The extra column and row make an even size halve exactly: width 8 becomes 9, and a
        // 3-wide kernel with stride 2 gives (9 - 3) / 2 + 1 = 4. Without them it would give 3.
        after.w_end = 1;
        after.h_end = 1;
        x = conv2d_frames(ctx, child<FileTypedConv2d>("resample.1"), x, 1, after);
    }
    if (mode == "downsample3d" && !feat_cache.empty()) {
        const int i = feat_idx;
        GGML_ASSERT(static_cast<size_t>(i) < feat_cache.size());
        ggml_tensor* previous = feat_cache[i];
        // The first chunk has no history, so its spatially reduced frames are stored and returned
        // without the time convolution. A single first frame thus stays a single frame.
        if (previous == nullptr) {
            feat_cache[i] = x;
            feat_idx = i + 1;
            return x;
        }
        const int64_t T = x->ne[2];
        ggml_tensor* cache = frames(g, x, T - 1, T);
        // One old frame in front makes the unpadded stride-2 kernel halve the count: 4 frames
        // become 5 and yield (5 - 3) / 2 + 1 = 2. A second such stage turns 2 into 3 and then 1,
        // so four pixel frames end as one latent frame.
        x = ggml_concat(g, frames(g, previous, previous->ne[2] - 1, previous->ne[2]), x, 2);
        x = child<CausalConv3d>("time_conv")->forward(ctx, x, nullptr);
        // One frame is enough here, against two in cached_conv, since a kernel of 3 moving by 2
        // overlaps its previous position by one frame.
        feat_cache[i] = cache;
        feat_idx = i + 1;
    }
    return x;
}

// ---------------------------------------------------------------- residual stages of the Wan 2.2 layout

Down_ResidualBlock::Down_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_downsample,
                                       bool down_flag, bool use_2d)
    : mult(mult), down_flag(down_flag) {
    // The shortcut gets the same time and space factors as the resampler below, because forward
    // adds the two paths and their shapes must agree.
    blocks["avg_shortcut"] =
        std::make_shared<AvgDown3D>(in_dim, out_dim, temporal_downsample ? 2 : 1, down_flag ? 2 : 1);
    int64_t d = in_dim;
    for (int j = 0; j < mult; j++) {
        // The first block changes the channel count from in_dim to out_dim; the following ones
        // keep it.
        blocks["downsamples." + std::to_string(j)] = std::make_shared<ResidualBlock>(d, out_dim, use_2d);
        d = out_dim;
    }
    if (down_flag) {
        // The resampler takes the index after the last residual block, which is where forward
        // looks it up.
        blocks["downsamples." + std::to_string(mult)] =
            std::make_shared<Resample>(out_dim, temporal_downsample ? "downsample3d" : "downsample2d", true);
    }
}

// Slots are used in the order of the children: two for each residual block, then one if the
// resampler works in time. The average shortcut has no access to the cache.
ggml_tensor* Down_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                                         int& feat_idx, int chunk_id) {
    GGML_ASSERT(b == 1);
    ggml_tensor* x0 = x;
    for (int j = 0; j < mult; j++) {
        x = child<ResidualBlock>("downsamples." + std::to_string(j))->forward(ctx, x, 1, feat_cache, feat_idx);
    }
    if (down_flag) {
        x = child<Resample>("downsamples." + std::to_string(mult))->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
    }
    return ggml_add(ctx->ggml_ctx, x, child<AvgDown3D>("avg_shortcut")->forward(ctx, x0, 1));
}

Up_ResidualBlock::Up_ResidualBlock(int64_t in_dim, int64_t out_dim, int mult, bool temporal_upsample, bool up_flag,
                                   bool use_2d)
    : mult(mult), up_flag(up_flag) {
    // The last decoder stage neither resamples nor has a shortcut, so forward returns the output
    // of its residual blocks directly.
    if (up_flag) {
        blocks["avg_shortcut"] = std::make_shared<DupUp3D>(in_dim, out_dim, temporal_upsample ? 2 : 1, 2);
    }
    int64_t d = in_dim;
    for (int j = 0; j < mult; j++) {
        blocks["upsamples." + std::to_string(j)] = std::make_shared<ResidualBlock>(d, out_dim, use_2d);
        d = out_dim;
    }
    if (up_flag) {
        blocks["upsamples." + std::to_string(mult)] =
            std::make_shared<Resample>(out_dim, temporal_upsample ? "upsample3d" : "upsample2d", true);
    }
}

ggml_tensor* Up_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                                       int& feat_idx, int chunk_id) {
    GGML_ASSERT(b == 1);
    ggml_tensor* x0 = x;
    for (int j = 0; j < mult; j++) {
        x = child<ResidualBlock>("upsamples." + std::to_string(j))->forward(ctx, x, 1, feat_cache, feat_idx);
    }
    if (!up_flag) {
        return x;
    }
    x = child<Resample>("upsamples." + std::to_string(mult))->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
    // The flag tells the shortcut that this is the first chunk. The resampler does not double time
    // there, so the shortcut must leave the frame count alone too for the sum to fit.
    return ggml_add(ctx->ggml_ctx, x, child<DupUp3D>("avg_shortcut")->forward(ctx, x0, chunk_id == 0));
}

// ---------------------------------------------------------------- encoder and decoder

Encoder3d::Encoder3d(int64_t dim, int64_t z_dim, int64_t in_channels, std::vector<int> dim_mult, int num_res_blocks,
                     std::vector<bool> temporal_downsample, bool wan2_2, bool use_2d)
    : wan2_2(wan2_2), use_2d(use_2d) {
    // Entry i is the input width of stage i and entry i + 1 its output width. For example, dim 160
    // with multipliers 1, 2, 4, 4 gives 160, 160, 320, 640, 640.
    std::vector<int64_t> dims = {dim};
    for (int m : dim_mult) {
        dims.push_back(dim * m);
    }
    const size_t stages = dim_mult.size();
    blocks["conv1"] = make_conv(in_channels, dims[0], use_2d, 3);
    for (size_t i = 0; i < stages; i++) {
        // The last stage does not downsample, so n stages shrink width and height by 2 to the
        // power n - 1. check_input relies on the same count.
        const bool last = i + 1 == stages;
        const bool temporal = flag_at(temporal_downsample, i);
        if (wan2_2) {
            // In the 2.2 layout one child holds a whole stage, including its resampler, and the
            // numbering follows the stages.
            blocks["downsamples." + std::to_string(i)] = std::make_shared<Down_ResidualBlock>(
                dims[i], dims[i + 1], num_res_blocks, temporal, !last, use_2d);
            continue;
        }
        int64_t in = dims[i];
        for (int j = 0; j < num_res_blocks; j++) {
            // Otherwise residual blocks and resamplers share one running number. Two blocks per
            // stage over four stages, for instance, give 4 * 2 + 3 = 11 children.
            blocks["downsamples." + std::to_string(n_children++)] =
                std::make_shared<ResidualBlock>(in, dims[i + 1], use_2d);
            in = dims[i + 1];
        }
        if (!last) {
            blocks["downsamples." + std::to_string(n_children++)] =
                std::make_shared<Resample>(dims[i + 1], temporal ? "downsample3d" : "downsample2d", false);
        }
    }
    if (wan2_2) {
        // The running counter was not used in this layout, and forward needs the number of
        // children to loop over.
        n_children = static_cast<int>(stages);
    }
    const int64_t top = dims.back();
    blocks["middle.0"] = std::make_shared<ResidualBlock>(top, top, use_2d);
    blocks["middle.1"] = std::make_shared<AttentionBlock>(top);
    blocks["middle.2"] = std::make_shared<ResidualBlock>(top, top, use_2d);
    blocks["head.0"] = std::make_shared<RMS_norm>(top);
    blocks["head.2"] = make_conv(top, z_dim, use_2d, 3);
}

// The input and output convolutions: cached in the 3-D network, plain
// per-frame convolutions (no slot) in the 2-D one.
static ggml_tensor* end_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, bool use_2d,
                             FeatCache& feat_cache, int& feat_idx) {
    return use_2d ? apply_conv(ctx, conv, x) : cached_conv(ctx, conv, x, feat_cache, feat_idx);
}

// Shared by the encoder and the decoder. The two residual blocks use four slots, and the attention
// between them uses none.
static ggml_tensor* middle(GGMLBlock& net, GGMLRunnerContext* ctx, ggml_tensor* x, FeatCache& feat_cache,
                           int& feat_idx) {
    x = net.child<ResidualBlock>("middle.0")->forward(ctx, x, 1, feat_cache, feat_idx);
    x = net.child<AttentionBlock>("middle.1")->forward(ctx, x, 1);
    return net.child<ResidualBlock>("middle.2")->forward(ctx, x, 1, feat_cache, feat_idx);
}

static ggml_tensor* head(GGMLBlock& net, GGMLRunnerContext* ctx, ggml_tensor* x, bool use_2d, FeatCache& feat_cache,
                         int& feat_idx) {
    auto* norm = net.child<RMS_norm>("head.0");
    // The 2-D head bypasses the cache, so it applies the norm and SiLU itself; in the 3-D case
    // cached_conv is given the norm and does that step.
    if (use_2d) {
        return apply_conv(ctx, net.blocks["head.2"].get(), norm_silu(ctx, norm, x));
    }
    return cached_conv(ctx, net.blocks["head.2"].get(), x, feat_cache, feat_idx, norm);
}

// Processes one chunk. The order of calls fixes which slot belongs to which layer, so adding,
// dropping or swapping a cached layer shifts those after it, and the slot count in the config must
// follow.
ggml_tensor* Encoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                                int& feat_idx, int chunk_id) {
    GGML_ASSERT(b == 1);
    x = end_conv(ctx, blocks["conv1"].get(), x, use_2d, feat_cache, feat_idx);
    for (int i = 0; i < n_children; i++) {
        const std::string name = "downsamples." + std::to_string(i);
        GGMLBlock* blk = blocks[name].get();
        // The children may be whole stages, residual blocks or resamplers. Their concrete type
        // selects the call, as residual blocks take no chunk number.
        if (auto* down = dynamic_cast<Down_ResidualBlock*>(blk)) {
            x = down->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
        } else if (auto* rb = dynamic_cast<ResidualBlock*>(blk)) {
            x = rb->forward(ctx, x, 1, feat_cache, feat_idx);
        } else {
            x = child<Resample>(name)->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
        }
    }
    x = middle(*this, ctx, x, feat_cache, feat_idx);
    return head(*this, ctx, x, use_2d, feat_cache, feat_idx);
}

Decoder3d::Decoder3d(int64_t dim, int64_t z_dim, int64_t out_channels, std::vector<int> dim_mult, int num_res_blocks,
                     std::vector<bool> temporal_upsample, bool wan2_2, bool use_2d)
    : wan2_2(wan2_2), use_2d(use_2d) {
    // The next line reads the last multiplier, which is undefined for an empty list.
    GGML_ASSERT(!dim_mult.empty());
    // The multipliers are walked backwards, with the last one also used for the input width. For
    // dim 256 and 1, 2, 4, 4 the widths are 1024, 1024, 1024, 512, 256.
    std::vector<int64_t> dims = {dim * dim_mult.back()};
    for (auto it = dim_mult.rbegin(); it != dim_mult.rend(); ++it) {
        dims.push_back(dim * *it);
    }
    const size_t stages = dim_mult.size();
    blocks["conv1"] = make_conv(z_dim, dims[0], use_2d, 3);
    blocks["middle.0"] = std::make_shared<ResidualBlock>(dims[0], dims[0], use_2d);
    blocks["middle.1"] = std::make_shared<AttentionBlock>(dims[0]);
    blocks["middle.2"] = std::make_shared<ResidualBlock>(dims[0], dims[0], use_2d);
    for (size_t i = 0; i < stages; i++) {
        const bool last = i + 1 == stages;
        const bool temporal = flag_at(temporal_upsample, i);
        if (wan2_2) {
            blocks["upsamples." + std::to_string(i)] = std::make_shared<Up_ResidualBlock>(
                dims[i], dims[i + 1], num_res_blocks + 1, temporal, !last, use_2d);
            continue;
        }
        // After the first stage the input comes from a channel-halving resample.
        int64_t in = i > 0 ? dims[i] / 2 : dims[i];
        // The decoder has one residual block more per stage than the encoder, in both layouts.
        for (int j = 0; j < num_res_blocks + 1; j++) {
            blocks["upsamples." + std::to_string(n_children++)] =
                std::make_shared<ResidualBlock>(in, dims[i + 1], use_2d);
            in = dims[i + 1];
        }
        if (!last) {
            blocks["upsamples." + std::to_string(n_children++)] =
                std::make_shared<Resample>(dims[i + 1], temporal ? "upsample3d" : "upsample2d", false);
        }
    }
    if (wan2_2) {
        n_children = static_cast<int>(stages);
    }
    blocks["head.0"] = std::make_shared<RMS_norm>(dims.back());
    blocks["head.2"] = make_conv(dims.back(), out_channels, use_2d, 3);
}

// Mirrors the encoder but runs the middle blocks before the stages. Slots follow this order, and
// chunk_id reaches the resamplers, which treat chunks 0 and 1 specially.
ggml_tensor* Decoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatCache& feat_cache,
                                int& feat_idx, int chunk_id) {
    GGML_ASSERT(b == 1);
    x = end_conv(ctx, blocks["conv1"].get(), x, use_2d, feat_cache, feat_idx);
    x = middle(*this, ctx, x, feat_cache, feat_idx);
    for (int i = 0; i < n_children; i++) {
        const std::string name = "upsamples." + std::to_string(i);
        GGMLBlock* blk = blocks[name].get();
        if (auto* up = dynamic_cast<Up_ResidualBlock*>(blk)) {
            x = up->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
        } else if (auto* rb = dynamic_cast<ResidualBlock*>(blk)) {
            x = rb->forward(ctx, x, 1, feat_cache, feat_idx);
        } else {
            x = child<Resample>(name)->forward(ctx, x, 1, feat_cache, feat_idx, chunk_id);
        }
    }
    return head(*this, ctx, x, use_2d, feat_cache, feat_idx);
}

// ---------------------------------------------------------------- WanVAE

WanVAE::WanVAE(bool decode_only, SDVersion version, bool use_2d)
    : WanVAE(decode_only, WanVAEConfig::for_version(version, use_2d)) {}

// The encoder and its closing conv1 have twice z_dim channels, of which encode keeps the first
// half. With decode_only set, neither is created, and encode asserts on it.
WanVAE::WanVAE(bool decode_only, const WanVAEConfig& cfg)
    : decode_only(decode_only),
      config(cfg),
      wan2_2(cfg.wan2_2),
      image_channels(cfg.image_channels),
      patch_size(cfg.patch_size),
      z_dim(cfg.z_dim),
      use_2d(cfg.use_2d) {
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder3d>(cfg.dim, cfg.z_dim * 2, cfg.image_channels, cfg.dim_mult,
                                                        cfg.num_res_blocks, cfg.temporal_downsample, cfg.wan2_2,
                                                        cfg.use_2d);
        blocks["conv1"] = make_conv(cfg.z_dim * 2, cfg.z_dim * 2, cfg.use_2d, 1);
    }
    blocks["decoder"] = std::make_shared<Decoder3d>(cfg.dec_dim, cfg.z_dim, cfg.image_channels, cfg.dim_mult,
                                                    cfg.num_res_blocks, cfg.temporal_upsample, cfg.wan2_2,
                                                    cfg.use_2d);
    blocks["conv2"] = make_conv(cfg.z_dim, cfg.z_dim, cfg.use_2d, 1);
}

// Null in a slot means that no earlier chunk exists. The slots point at tensors of the graph being
// built, so they are emptied before a new graph and again once it is finished, leaving no pointers
// into an old context.
void WanVAE::clear_cache() {
    dec_conv_idx = 0;
    dec_feat_cache.assign(static_cast<size_t>(config.dec_conv_num), nullptr);
    enc_conv_idx = 0;
    enc_feat_cache.assign(static_cast<size_t>(config.enc_conv_num), nullptr);
}

// Encodes a clip into a single latent tensor by unrolling the chunks into the graph and joining
// their outputs along time.
ggml_tensor* WanVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b) {
    GGML_ASSERT(b == 1);
    GGML_ASSERT(decode_only == false);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = x->ne[2];
    if (T > 1 && use_2d) {
        LOG_WARN("Using 2D VAE to encode video, expect poor results");
    }
    clear_cache();
    x = patchify(g, x, patch_size, 1);
    auto* encoder = child<Encoder3d>("encoder");
    ggml_tensor* out = nullptr;
    // The first frame stands alone and each further group of four adds a chunk: 1 frame gives 1
    // chunk, 17 give 5. The division rounds down, so 16 frames give 4 chunks, which cover frames 0
    // to 12.
    const int64_t chunks = 1 + (T - 1) / 4;
    for (int64_t i = 0; i < chunks; i++) {
        // Each chunk must start at slot 0 again so that a layer meets the history it stored
        // itself.
        enc_conv_idx = 0;
        ggml_tensor* chunk;
        if (i == 0) {
            chunk = frames(g, x, 0, 1);
        } else if (use_2d) {
            // The 2-D network cannot merge frames, so the first frame of each group of four
            // represents it: frames 1, 5, 9 and so on.
            chunk = frames(g, x, 4 * i - 3, 4 * i - 2);
        } else {
            // Chunk 1 covers frames 1 to 4 and chunk 2 frames 5 to 8; the end index is exclusive.
            chunk = frames(g, x, 4 * i - 3, 4 * i + 1);
        }
        ggml_tensor* y = encoder->forward(ctx, chunk, 1, enc_feat_cache, enc_conv_idx, static_cast<int>(i));
        out = out == nullptr ? y : ggml_concat(g, out, y, 2);
    }
    out = apply_conv(ctx, blocks["conv1"].get(), out);
    // Splits the channels in two halves and keeps the first as the latent. Nothing is sampled, so
    // encoding is deterministic.
    ggml_tensor* mean = ggml_ext_chunk(g, out, 2, 3)[0];
    clear_cache();
    return mean;
}

// ---------------------------------------------------------------- latent statistics

namespace {

// Mean and deviation per latent channel, in channel order. latents_mean_std picks the 16-entry or
// the 48-entry pair by channel count alone, without looking at the model version.
const float kMean16[16] = {-0.7571f, -0.7089f, -0.9113f, 0.1075f,  -0.1745f, 0.9653f,  -0.1517f, 1.5508f,
                           0.4134f,  -0.0715f, 0.5517f,  -0.3632f, -0.1922f, -0.9497f, 0.2503f,  -0.2921f};
const float kStd16[16] = {2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
                          3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.9160f};
const float kMean48[48] = {
    -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
    0.2813f,  0.0891f,  0.1570f,  -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
    0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
    -0.2799f, -0.1230f, -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.0520f, 0.3748f,
    0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f};
const float kStd48[48] = {0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.4990f, 0.4818f, 0.5013f, 0.8158f, 1.0344f,
                          0.5894f, 1.0901f, 0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f,
                          0.5833f, 1.4146f, 0.8986f, 0.5659f, 0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f,
                          0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f, 0.5726f, 1.2042f, 0.5458f, 1.6887f,
                          0.3971f, 1.0600f, 0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f};

}  // namespace

// Fills mean and std_dev with tensors that broadcast over the latent: a 5-D latent with 16
// channels gets the shape [1, 1, 1, 16, 1]. Channels sit on axis 3 of a video and on axis 2 of an
// image. For an unsupported count it returns false and leaves both tensors untouched, but still
// reports the count so that callers can log it.
bool latents_mean_std(const sd::Tensor<float>& latent, sd::Tensor<float>& mean, sd::Tensor<float>& std_dev,
                      int64_t* channels) {
    const int64_t rank = latent.dim();
    const int axis = rank == 5 ? 3 : 2;
    const int64_t C = rank > axis ? latent.shape()[static_cast<size_t>(axis)] : 0;
    if (channels) *channels = C;
    const float* m;
    const float* s;
    if (C == 16) {
        m = kMean16;
        s = kStd16;
    } else if (C == 48) {
        m = kMean48;
        s = kStd48;
    } else {
        return false;
    }
    std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
    shape[static_cast<size_t>(axis)] = C;
    mean = sd::Tensor<float>(shape, std::vector<float>(m, m + C));
    std_dev = sd::Tensor<float>(shape, std::vector<float>(s, s + C));
    return true;
}

// ---------------------------------------------------------------- runner

WanVAERunner::WanVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                           const std::string& prefix, SDVersion version,
                           std::shared_ptr<RunnerWeightManager> weight_manager)
    : WanVAERunner(backend, tensor_storage_map, prefix, version, std::move(weight_manager),
                   WanVAEConfig::for_version(version, detect_2d(tensor_storage_map))) {}

// Builds both encoder and decoder, whichever direction is used later. The scale factor of 1 makes
// the scaling in the latent conversions neutral.
WanVAERunner::WanVAERunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                           const std::string& prefix, SDVersion version,
                           std::shared_ptr<RunnerWeightManager> weight_manager, WanVAEConfig config)
    : VAE(version, backend, prefix, std::move(weight_manager)) {
    scale_factor = 1.0f;
    use_2d = config.use_2d;
    ae = std::make_shared<WanVAE>(false, config);
    ae->init(params_ctx, tensor_storage_map, prefix);
}

bool WanVAERunner::detect_2d(const OrderedMap<std::string, TensorStorage>& tensor_storage_map) {
    for (const auto& e : tensor_storage_map) {
        if (ends_with(e.first, "decoder.conv1.weight")) {
            // A 3-D kernel stores its time length, 3 here, on axis 2, where a 2-D kernel has its
            // input channels. Those are the latent channels, 16 or 48, so a value above 3
            // identifies the 2-D network.
            if (e.second.ne[2] > 3) {
                LOG_DEBUG("USING 2D VAE");
                return true;
            }
            return false;
        }
    }
    // With no such tensor in the map the 3-D network is assumed.
    return false;
}

int WanVAERunner::get_encoder_output_channels(int /*latent_channels*/) { return static_cast<int>(ae->z_dim); }

// Returns an empty string for usable input and otherwise the reason for refusing it. Checking here
// lets _compute fail with a log line, where the graph code would stop on an assert.
std::string WanVAERunner::check_input(const sd::Tensor<float>& input, bool decode_graph) const {
    const int64_t rank = input.dim();
    if (rank != 4 && rank != 5) {
        return "expected a 4-D image or 5-D video tensor, got " + std::to_string(rank) + " dimensions";
    }
    const auto& s = input.shape();
    const int64_t W = s[0], H = s[1];
    const int64_t T = rank == 5 ? s[2] : 1;
    const int64_t C = rank == 5 ? s[3] : s[2];
    const int64_t N = rank == 5 ? s[4] : s[3];
    if (N != 1) {
        return "batch of " + std::to_string(N) + " items (only 1 is supported)";
    }
    if (W < 1 || H < 1 || T < 1) {
        return "empty input";
    }
    const int64_t p = ae->patch_size;
    // Decoding expects latent channels. Encoding expects pixel channels before patching, so 12
    // with patch size 2 becomes 3.
    const int64_t want = decode_graph ? ae->z_dim : ae->image_channels / (p * p);
    if (C != want) {
        return std::to_string(C) + " channels where " + std::to_string(want) + " are expected";
    }
    if (!decode_graph && ae->wan2_2) {
        // Patches and the average shortcuts need whole cells at every stage.
        const int64_t cell = p * (int64_t(1) << (ae->config.dim_mult.size() - 1));
        // With patch size 2 and four stages the cell is 2 * 8 = 16 pixels: 1280x720 passes, while
        // 1080 is refused because 1080 / 16 is 67.5.
        if (W % cell != 0 || H % cell != 0) {
            return "size " + std::to_string(W) + "x" + std::to_string(H) + " is not a multiple of " +
                   std::to_string(cell);
        }
    }
    return "";
}

ggml_cgraph* WanVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    const int64_t T = input.dim() >= 3 ? input.shape()[2] : 1;
    // The network is repeated for every chunk inside one graph, so the node budget grows with the
    // number of frames.
    ggml_cgraph* gf = new_graph_custom(static_cast<uint64_t>(10240 * (T > 0 ? T : 1)));
    ggml_tensor* x = make_input(input);
    GGMLRunnerContext rctx = get_context();
    ggml_context* g = compute_ctx;
    ggml_tensor* out;
    if (!decode_graph) {
        out = ae->encode(&rctx, x, 1);
    } else {
        const int64_t L = x->ne[2];
        if (L > 1 && use_2d) {
            LOG_WARN("Using 2D VAE to decode video, expect poor results");
        }
        ae->clear_cache();
        // A convolution of size 1 does not mix frames, so it can run over the whole latent before
        // it is cut into chunks.
        ggml_tensor* z = apply_conv(&rctx, ae->blocks["conv2"].get(), x);
        auto* decoder = ae->child<Decoder3d>("decoder");
        out = nullptr;
        for (int64_t i = 0; i < L; i++) {
            ae->dec_conv_idx = 0;
            ggml_tensor* frame = frames(g, z, i, i + 1);
            // The frame index doubles as the chunk number. The decoder returns one frame for chunk
            // 0 and four for each later chunk when it upsamples time twice.
            ggml_tensor* y = decoder->forward(&rctx, frame, 1, ae->dec_feat_cache, ae->dec_conv_idx,
                                              static_cast<int>(i));
            if (out == nullptr) {
                out = y;
                continue;
            }
            // A 2-D chunk yields one frame where the causal decoder yields four.
            const int copies = use_2d ? 4 : 1;
            // Repeating the frame keeps the clip length equal in both networks: 5 latent frames
            // give 1 + 4 * 4 = 17. The first frame is not repeated, as the loop has already moved
            // on.
            for (int c = 0; c < copies; c++) {
                out = ggml_concat(g, out, y, 2);
            }
        }
        // Patches are unfolded once on the joined clip, which brings the channels back to pixels.
        out = WanVAE::unpatchify(g, out, ae->patch_size, 1);
        ae->clear_cache();
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> WanVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    const std::string problem = check_input(input, decode_graph);
    if (!problem.empty()) {
        LOG_ERROR("wan_vae %s: %s", decode_graph ? "decode" : "encode", problem.c_str());
        return {};
    }
    const bool image = input.dim() == 4;
    sd::Tensor<float> clip = input;
    if (image) {
        // Gives an image a time axis of length one, [W, H, C, 1] to [W, H, 1, C, 1], so that the
        // graph code handles a single layout.
        clip.unsqueeze_(2);
    }
    auto result = compute<float>([&]() { return build_graph(clip, decode_graph); }, n_threads);
    // The batch of 1 is a trailing dimension that ggml does not keep, so the rank is restored
    // before the time axis of an image can be removed by position.
    sd::Tensor<float> out = restore_trailing_singleton_dims<float>(std::move(result), clip.dim());
    if (image && !out.empty()) {
        out.squeeze_(2);
    }
    return out;
}

// The encoder already returns the mean, so there is nothing to draw and the generator stays
// unused.
sd::Tensor<float> WanVAERunner::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    return vae_output;
}

sd::Tensor<float> WanVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latent) {
    sd::Tensor<float> mean, std_dev;
    int64_t channels = 0;
    if (!latents_mean_std(latent, mean, std_dev, &channels)) {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", static_cast<long long>(channels),
                  static_cast<int>(version));
        return {};
    }
    // Undoes the normalisation per channel. A value of 1 in channel 0 of a 16-channel latent
    // becomes 1 * 2.8184 - 0.7571 = 2.0613.
    sd::Tensor<float> t = latent * std_dev;
    t *= 1.0f / scale_factor;
    return t + mean;
}

sd::Tensor<float> WanVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latent) {
    sd::Tensor<float> mean, std_dev;
    int64_t channels = 0;
    if (!latents_mean_std(latent, mean, std_dev, &channels)) {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", static_cast<long long>(channels),
                  static_cast<int>(version));
        return {};
    }
    // The exact inverse of diffusion_to_vae_latents, with the steps in reverse order: 2.0613 in
    // channel 0 gives (2.0613 + 0.7571) / 2.8184 = 1. An unknown channel count yields an empty
    // tensor in both directions.
    sd::Tensor<float> t = latent - mean;
    t *= scale_factor;
    return t / std_dev;
}

void WanVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    ae->get_param_tensors(tensors, prefix);
}

}  // namespace WAN
