/*
 * Encodes video or images into normalised LTX latents and decodes them back, with ggml graphs
 * built from networks whose shape is read out of the checkpoint. The layout detectors turn tensor
 * names and bias lengths into a block list, the Encoder and Decoder constructors turn that list
 * into child blocks, and the runner wraps both in graphs that also patchify and apply the
 * per-channel statistics. A long clip can be decoded window by window: convolutions, residual
 * skips and temporal upsamplers then keep their unfinished frames in numbered slots, which the
 * runner stores in its tensor cache between graphs. Slots are handed out by position, so the
 * blocks must run in the same order in each window of a clip. The decode loop has to read the tile
 * flags after each compute to know whether frames came out and whether draining is over.
 */
#include "model/vae/ltx_video_vae.h"

#include <algorithm>

#include "core/kernels/ggml_channel_rms_norm.h"
#include "core/kernels/graph_backend.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/common/video_blocks.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace LTXVAE {

namespace {

const TensorStorage* find_tensor(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& name) {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
}

// Length of a bias (its first extent), 0 when the tensor is missing.
int64_t bias_length(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& name) {
    const TensorStorage* t = find_tensor(tensors, name);
    return t == nullptr ? 0 : t->ne[0];
}

// The result holds at least one frame even for times == 0, so callers must test the count first,
// as joined() and SpaceToDepthDownsample::forward do.
ggml_tensor* repeat_frame(ggml_context* g, ggml_tensor* x, int64_t frame, int times) {
    ggml_tensor* one = WAN::frames(g, x, frame, frame + 1);
    ggml_tensor* out = one;
    for (int i = 1; i < times; i++) out = ggml_concat(g, out, one, 2);
    return out;
}

// Row r of a [channels, rows] table as [1, 1, 1, channels].
ggml_tensor* table_row(ggml_context* g, ggml_tensor* table, int r) {
    const int64_t c = table->ne[0];
    ggml_tensor* v  = ggml_view_1d(g, table, c, (size_t)r * table->nb[1]);
    return ggml_reshape_4d(g, ggml_cont(g, v), 1, 1, 1, c);
}

// Computes x * (1 + scale) + shift. Both vectors are [1, 1, 1, C], so ggml broadcasts them over
// width, height and time. The fused path in convolve() passes the same formula as gamma = 1 +
// scale and beta = shift; the two must stay in step.
ggml_tensor* shift_scale(ggml_context* g, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
}

ggml_tensor* as_vector(ggml_context* g, ggml_tensor* v) { return ggml_reshape_4d(g, v, 1, 1, 1, v->ne[0]); }

}  // namespace

// ---------------------------------------------------------------- layer operations

ggml_tensor* depth_to_space_3d(ggml_context* g, ggml_tensor* x, int64_t c, int pt, int ps, bool drop_first) {
    // Input channel index = c_i * pt * ps * ps + k * ps * ps + row * ps + col, peeled off from the
    // fastest part outwards. With pt = ps = 2 and c = 1, channel 5 = 1 * 4 + 0 * 2 + 1 lands in
    // the second of the two output frames, at row 0 and column 1 of its 2x2 cell.
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    GGML_ASSERT(x->ne[3] == c * pt * ps * ps);
    x = ggml_cont(g, x);
    if (ps > 1) {
        // Column offset: the fastest part of the channel index goes in front
        // of the width axis.
        x = ggml_reshape_4d(g, x, W, H * T, ps, c * pt * ps);
        x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [ps, W, H*T, rest]
        x = ggml_reshape_4d(g, x, W * ps, H * T, ps, c * pt);
        // Row offset: in front of the height axis.
        x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [W*ps, ps, H*T, c*pt]
    }
    const int64_t Wo = W * ps, Ho = H * ps;
    if (pt > 1) {
        // Width and height are merged into one axis so that the four ggml dimensions suffice.
        // Putting pt in front of T makes output frame t * pt + k come from input frame t.
        x = ggml_reshape_4d(g, x, Wo * Ho, T, pt, c);
        x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));  // [Wo*Ho, pt, T, c]
    }
    x = ggml_reshape_4d(g, x, Wo, Ho, T * pt, c);
    if (drop_first && pt > 1) {
        // Removes the first of the T * pt frames, so T = 3 with pt = 2 gives 5 frames rather than
        // 6. This keeps the clip at one leading frame plus whole groups; it may only happen at the
        // true start of a clip, or a window in the middle would lose a frame.
        x = ggml_ext_slice(g, x, 2, 1, T * pt);
    }
    return x;
}

// Adds the learned [channels, 2] table to the timestep embedding, which must hold exactly 2 *
// channels values. Row 0 is returned as the shift and row 1 as the scale, in that pair order.
std::pair<ggml_tensor*, ggml_tensor*> get_shift_scale(ggml_context* g, ggml_tensor* table, ggml_tensor* timestep,
                                                      int64_t channels) {
    GGML_ASSERT(timestep != nullptr);
    GGML_ASSERT(ggml_nelements(timestep) == channels * 2);
    ggml_tensor* s = ggml_add(g, table, ggml_reshape_2d(g, ggml_cont(g, timestep), channels, 2));
    return {table_row(g, s, 0), table_row(g, s, 1)};
}

// ---------------------------------------------------------------- blocks

namespace {

// Divides each position by the root mean square over its channels. Nothing is mixed between frames
// or pixels, which is why the norm gives the same result on carried, repeated or newly arrived
// frames.
ggml_tensor* pixel_norm(ggml_context* g, ggml_tensor* x, float eps) {
    if (ggml_ext_context_on_cpu(g) && ggml_channel_rms_norm_supported(x, nullptr)) {
        return ggml_channel_rms_norm(g, x, nullptr, eps);  // no channel-innermost copies
    }
    // ggml_rms_norm works along the first dimension, so the channels are moved there and moved
    // back afterwards. Both results are made contiguous because a permute only changes the
    // strides.
    ggml_tensor* h = ggml_cont(g, ggml_permute(g, x, 1, 2, 3, 0));  // [C, W, H, T]
    h              = ggml_rms_norm(g, h, eps);
    return ggml_cont(g, ggml_permute(g, h, 3, 0, 1, 2));
}

}  // namespace

ggml_tensor* PixelNorm3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) { return pixel_norm(ctx->ggml_ctx, x, eps); }

// The order is norm, modulation, SiLU. A null scale means there is no modulation, while a set
// scale needs a set shift too. convolve() describes the same steps to the fused kernel, so a
// change here has to be made there as well.
ggml_tensor* prepare_input(GGMLRunnerContext* ctx, ggml_tensor* x, const InputPrep& prep) {
    if (!prep.enabled || x == nullptr) return x;
    ggml_context* g = ctx->ggml_ctx;
    x               = pixel_norm(g, x, prep.eps);
    if (prep.scale != nullptr) x = shift_scale(g, x, prep.shift, prep.scale);
    return ggml_silu(g, x);
}

// Time gets zero padding in the inner convolution because convolve() already supplies the temporal
// context as real or repeated frames; height and width are padded by kernel / 2 to keep their
// size. The child name "conv" adds one level to the weight path, which is why the layout code
// looks for names such as "conv1.conv.bias".
CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel) : kernel(kernel) {
    blocks["conv"] = std::make_shared<WAN::CausalConv3d>(in_channels, out_channels,
                                                         std::make_tuple(kernel, kernel, kernel),
                                                         std::make_tuple(1, 1, 1),
                                                         std::make_tuple(0, kernel / 2, kernel / 2));
}

namespace {

// Frames of a then b along time; either may be null (no frames).
ggml_tensor* join_frames(ggml_context* g, ggml_tensor* a, ggml_tensor* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return ggml_concat(g, a, b, 2);
}

// The slot of stream's next index (null when the slots ran out: the caller's
// tile fails).
ggml_tensor** next_slot(TileStream* stream) {
    // A block must take its slot even when it has no frame to work on. If it returned before this
    // call, the blocks after it would pick up each other's carried frames in that tile.
    const int i = stream->take();
    return i < (int)stream->slots->size() ? &(*stream->slots)[i] : nullptr;
}

int64_t frame_count(const ggml_tensor* x) { return x != nullptr ? x->ne[2] : 0; }

// Frames [s, e) of x as a view (no copy; null when empty).
ggml_tensor* frame_view(ggml_context* g, ggml_tensor* x, int64_t s, int64_t e) {
    if (x == nullptr || e <= s) return nullptr;
    if (s == 0 && e == x->ne[2]) return x;
    // Keeps the channel stride nb[3] of the full tensor, so a view of only some frames is not
    // contiguous as soon as there is more than one channel. convolve() makes a contiguous copy
    // where it needs one.
    return ggml_view_4d(g, x, x->ne[0], x->ne[1], e - s, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                        static_cast<size_t>(s) * x->nb[2]);
}

}  // namespace

// The input of one convolution call along time: `front` copies of the
// first frame of head and body, head, body, `back` copies of their last
// frame. head or body may be null; not both.
struct CausalConv3d::Span {
    int front = 0;
    ggml_tensor* head = nullptr;
    ggml_tensor* body = nullptr;
    int back = 0;

    int64_t length() const { return front + frame_count(head) + frame_count(body) + back; }

    // Frames [s, e) of the span (0 <= s < e <= length()), with the copied
    // edge frames only where the range reaches the first or last frame.
    Span range(ggml_context* g, int64_t s, int64_t e) const {
        const int64_t h = frame_count(head), b = frame_count(body), inner = h + b;
        Span out;
        // Counts the part of [s, e) that falls on the repeated frames in front. With front = 1 and
        // a body of 3 frames, [0, 4) keeps one copy, while [2, 4) keeps none and becomes body
        // frames 1 and 2.
        out.front = (int)std::max<int64_t>(0, std::min<int64_t>(e, front) - s);
        // is and ie are the range in real frames, counted from the start of head. They are clamped
        // to h for head and shifted down by h for body, so a range inside one part gives an empty,
        // null view of the other.
        const int64_t is = std::max<int64_t>(s - front, 0), ie = std::min<int64_t>(e - front, inner);
        out.head = frame_view(g, head, std::min(is, h), std::min(ie, h));
        out.body = frame_view(g, body, std::max<int64_t>(is - h, 0), std::max<int64_t>(ie - h, 0));
        // Only the frames of the range past front + inner are copies of the last frame.
        out.back = (int)std::max<int64_t>(0, e - std::max<int64_t>(s, front + inner));
        return out;
    }

    // The frames as one tensor (joined copies unless they are one view).
    ggml_tensor* joined(ggml_context* g) const {
        ggml_tensor* x = join_frames(g, head, body);
        if (x == nullptr) return nullptr;
        // The copies are taken from the already joined head and body, so they repeat the right
        // edge frame whichever of the two is null.
        if (front > 0) x = join_frames(g, repeat_frame(g, x, 0, front), x);
        if (back > 0) x = join_frames(g, x, repeat_frame(g, x, x->ne[2] - 1, back));
        return x;
    }
};

// Runs the span through one of two equivalent routes. The fused kernel takes padding, norm,
// residual and depth-to-space as parameters in a single pass. The fallback builds the joined input
// and applies the same steps as separate graph nodes, in the order prepare_input, convolution,
// depth-to-space, residual. The residual must therefore have the shape of the rearranged output.
ggml_tensor* CausalConv3d::convolve(GGMLRunnerContext* ctx, const Span& span, const InputPrep& prep,
                                    ggml_tensor* residual, Conv3dF16wDepthToSpace d2s) {
    ggml_context* g = ctx->ggml_ctx;
    auto* conv      = child<WAN::CausalConv3d>("conv");
    // New frames are the main input and carried frames go in front of them as the cache. When no
    // new frame arrived, as in a drain tile, the carried frames are the main input themselves and
    // there is no cache.
    ggml_tensor* x  = span.body != nullptr ? span.body : span.head;
    ggml_tensor* cache = span.body != nullptr ? span.head : nullptr;
    if (fused && conv->f16w_usable(ctx)) {
        auto [w, b] = conv->patched_params(ctx);
        Conv3dF16wInputNorm norm;
        if (prep.enabled) {
            norm.enabled = true;
            norm.eps     = prep.eps;
            if (prep.scale != nullptr) {
                // The kernel multiplies by gamma and adds beta, so the 1 of 1 + scale has to be
                // added here. Both are flattened to one value per channel.
                norm.gamma = ggml_reshape_1d(g, ggml_scale_bias(g, prep.scale, 1.0f, 1.0f), ggml_nelements(prep.scale));
                norm.beta  = ggml_reshape_1d(g, ggml_cont(g, prep.shift), ggml_nelements(prep.shift));
            }
        }
        Conv3dF16wPadding pad;
        pad.w = pad.h = kernel / 2;
        // The repeated edge frames are passed as counts, so nothing is copied for them. The
        // spatial padding above is a separate setting and corresponds to the kernel / 2 given to
        // the inner convolution.
        pad.t         = span.front;
        pad.t_end     = span.back;
        pad.t_edge    = true;
        if (w->type == GGML_TYPE_BF16 &&
            !ggml_conv_3d_f16w_supported(w, x, conv->in_channels, pad, cache, norm, 1, {}, d2s)) {
            // The F16 kernel the load would have made (the BF16 dot is off).
            w = ggml_cast(g, w, GGML_TYPE_F16);
        }
        if (ggml_conv_3d_f16w_supported(w, x, conv->in_channels, pad, cache, norm, 1, {}, d2s)) {
            return ggml_conv_3d_f16w(g, w, x, conv->in_channels, pad, b, cache, norm, residual, 1, {}, d2s);
        }
    }
    ggml_tensor* joined = span.joined(g);
    // A span of a single view can have gaps between its channels; the steps below get a contiguous
    // tensor instead.
    if (!ggml_is_contiguous(joined)) joined = ggml_cont(g, joined);
    ggml_tensor* y = conv->forward(ctx, prepare_input(ctx, joined, prep));
    if (d2s.ft > 1 || d2s.fs > 1) {
        y = depth_to_space_3d(g, y, y->ne[3] / (d2s.ft * d2s.fs * d2s.fs), d2s.ft, d2s.fs, d2s.drop_first);
    }
    return residual != nullptr ? ggml_add(g, y, residual) : y;
}

// Chooses the temporal context and hands the span to convolve(). Without a stream the edges are
// filled with repeated frames. An overlapping stream takes its front context from the slot that
// the previous tile filled. A lookahead stream emits a frame once the frames behind it are known,
// so its output trails its input and may be null for a whole tile.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, TileStream* stream,
                                   const InputPrep& prep, ggml_tensor* residual, Conv3dF16wDepthToSpace d2s) {
    ggml_context* g = ctx->ggml_ctx;
    // Frames needed before each centre. Kernel 3 gives 2 for a causal convolution, which looks
    // back only, and 1 for a symmetric one, which needs one frame on each side.
    const int n     = causal ? kernel - 1 : (kernel - 1) / 2;
    if (stream != nullptr && stream->lookahead && !causal) {
        // The output covers other frames than x in this mode, so a skip cannot be added here;
        // ResnetBlock3D::forward adds it itself after lining the frames up.
        GGML_ASSERT(residual == nullptr);
        ggml_tensor** slot = next_slot(stream);
        if (slot == nullptr) return nullptr;
        // The slot holds the frames not yet used as centres, after the n
        // frames before them; the clip's first frame is repeated in front
        // when this convolution sees its first frames. Once the input is
        // complete the end is padded and every centre can be emitted; a
        // finished convolution keeps n frames, which give no centre.
        Span in;
        in.head  = *slot;
        in.body  = x;
        // An empty slot means that this convolution has seen no frame yet. Later tiles find the
        // kept frames there and must not repeat the first frame again.
        in.front = in.head == nullptr && x != nullptr ? n : 0;
        const int64_t L = in.length();
        if (L == 0) return nullptr;
        // On entry input_done says that the blocks before this one have emitted everything. The
        // value is rewritten below for the blocks after it, so completion moves down the network
        // convolution by convolution, possibly over several tiles.
        const bool done         = stream->input_done;
        // A centre needs n frames on both sides, and the end padding stands in for the right side
        // once the input is complete. With n = 1, a first tile of 3 frames has L = 4 and gives 2
        // centres. The next 3 frames join the 2 kept ones, so L = 5 gives 3 centres, or 4 if this
        // is the end.
        const int64_t available = L - 2 * n + (done ? n : 0);
        int64_t m               = available;
        // cap_unit counts latent frames and rate is the temporal enlargement so far, so the limit
        // is in frames of this layer. Centres above the limit stay in the slot for the next tile.
        if (stream->cap_unit > 0) m = std::min(m, stream->cap_unit * stream->rate);
        // Complete only when everything left has been emitted.
        stream->input_done = done && m == available;
        // Too few frames for a centre: they are all kept, including the repeated front frame,
        // because the next tile no longer adds it.
        if (m <= 0) {
            *slot = in.joined(g);
            return nullptr;
        }
        *slot = in.range(g, m, L).joined(g);
        // The frames the m centres see (all of them and the end padding
        // once everything left is emitted).
        Span src = in.range(g, 0, std::min<int64_t>(L, m + 2 * n));
        // The end padding is added only when the last centre is part of this call. If the cap held
        // centres back, the frames to the right of the last emitted one are real frames already in
        // src.
        if (done && m == available) src.back = n;
        return convolve(ctx, src, prep, nullptr, d2s);
    }
    Span src;
    src.body = x;
    if (stream != nullptr) {
        // temporal_pad is the number of frames at the end of x that the next tile decodes again,
        // in frames of this layer.
        GGML_ASSERT(x->ne[2] >= stream->temporal_pad);
        ContextSlots& slots = *stream->slots;
        if (stream->index < (int)slots.size()) {
            src.head         = slots[stream->index];
            // Frames before tp are seen for the last time here. With 4 frames, an overlap of 1 and
            // a causal kernel of 3, tp = 3 and frames 1 and 2 are stored; the next tile starts
            // again at frame 3 and finds them as its front context.
            const int64_t tp = x->ne[2] - stream->temporal_pad;
            const int64_t s  = std::max<int64_t>(tp - n, 0);
            // The frames just before those the next tile decodes again are
            // that tile's front context for this convolution.
            if (s < tp) slots[stream->index] = WAN::frames(g, x, s, tp);
        }
        stream->index++;
    }
    // Carried frames replace the repeated first frame, so the front is padded only where nothing
    // was carried.
    src.front = src.head != nullptr ? 0 : n;
    src.back  = causal ? 0 : n;
    return convolve(ctx, src, prep, residual, d2s);
}

ResnetBlock3D::ResnetBlock3D(int64_t channels, bool conditioned) : channels(channels), conditioned(conditioned) {
    blocks["norm1"] = std::make_shared<PixelNorm3D>(1e-6f);
    blocks["conv1"] = std::make_shared<CausalConv3d>(channels, channels, 3);
    blocks["norm2"] = std::make_shared<PixelNorm3D>(1e-6f);
    blocks["conv2"] = std::make_shared<CausalConv3d>(channels, channels, 3);
}

void ResnetBlock3D::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // The four rows are shift and scale for the first norm, then shift and scale for the second,
    // which is the order in which forward() picks them.
    if (conditioned) params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, channels, 4);
}

// Norm, activation and convolution twice, plus the input. A lookahead stream uses three slots per
// block, taken in the order first convolution, second convolution, skip; in the other modes the
// skip needs none, because the output covers the same frames as x.
ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                    TileStream* stream) {
    ggml_context* g    = ctx->ggml_ctx;
    ggml_tensor* ada   = nullptr;
    if (conditioned) {
        GGML_ASSERT(temb != nullptr);
        // Table and embedding are added once, and rows 0-1 and 2-3 are then cut out for the two
        // norms. The embedding must hold 4 * channels values.
        ada = ggml_add(g, params["scale_shift_table"], ggml_reshape_2d(g, ggml_cont(g, temb), channels, 4));
    }
    // Norms, modulation and activation act per frame, inside each
    // convolution's input copy (the carried frames of a lookahead tile
    // too).
    auto prep = [&](const char* norm, int row) {
        InputPrep p;
        p.enabled = true;
        p.eps     = child<PixelNorm3D>(norm)->eps;
        if (ada != nullptr) {
            p.shift = table_row(g, ada, row);
            p.scale = table_row(g, ada, row + 1);
        }
        return p;
    };
    ggml_tensor* h = child<CausalConv3d>("conv1")->forward(ctx, x, causal, stream, prep("norm1", 0));
    if (stream == nullptr || !stream->lookahead || causal) {
        // The skip joins the second convolution's output pass.
        return child<CausalConv3d>("conv2")->forward(ctx, h, causal, stream, prep("norm2", 2), x);
    }
    h = child<CausalConv3d>("conv2")->forward(ctx, h, causal, stream, prep("norm2", 2));
    // The convolutions' output trails the input: the skipped frames wait in
    // a slot until the output reaches them.
    ggml_tensor** slot = next_slot(stream);
    if (slot == nullptr) return nullptr;
    // Frames left from earlier tiles come before the new ones, so the oldest waiting frame matches
    // the first frame of h.
    ggml_tensor* pending = join_frames(g, *slot, x);
    if (h == nullptr) {
        *slot = pending;
        return nullptr;
    }
    const int64_t m = h->ne[2];
    if (pending == nullptr || pending->ne[2] < m) return nullptr;  // cannot happen with whole tiles
    // With 5 frames waiting and 3 coming out, frames 3 and 4 stay for the next tile and frames 0
    // to 2 are added to h below.
    if (pending->ne[2] > m) *slot = WAN::frames(g, pending, m, pending->ne[2]);
    return ggml_add(g, h, WAN::frames(g, pending, 0, m));
}

UNetMidBlock3D::UNetMidBlock3D(int64_t channels, int layers, bool conditioned)
    : channels(channels), layers(layers), conditioned(conditioned) {
    for (int j = 0; j < layers; j++) {
        blocks["res_blocks." + std::to_string(j)] = std::make_shared<ResnetBlock3D>(channels, conditioned);
    }
    // The embedder's width is 4 * channels because each residual block reshapes its output to four
    // rows of shift and scale.
    if (conditioned) blocks["time_embedder"] = std::make_shared<Qwen::QwenTimestepProjEmbeddings>(4 * channels);
}

// The timestep is embedded once and shared by the residual blocks; what differs between them is
// their own table. In a lookahead stream x may become null on the way and is still passed on, so
// that the later blocks take their slots and release the frames they hold.
ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, bool causal,
                                     TileStream* stream) {
    ggml_tensor* temb = nullptr;
    if (conditioned) {
        GGML_ASSERT(t != nullptr);
        temb = child<Qwen::QwenTimestepProjEmbeddings>("time_embedder")->forward(ctx, t, nullptr);
    }
    for (int j = 0; j < layers; j++) {
        x = child<ResnetBlock3D>("res_blocks." + std::to_string(j))->forward(ctx, x, temb, causal, stream);
    }
    return x;
}

// The convolution makes the channels that depth-to-space folds away. For in_channels = 1024, ft =
// fs = 2 and reduction = 2 it outputs 1024 * 8 / 2 = 4096 channels, which become 512 at twice the
// size in time, height and width.
DepthToSpaceUpsample::DepthToSpaceUpsample(int64_t in_channels, int ft, int fs, int reduction)
    : in_channels(in_channels), ft(ft), fs(fs), reduction(reduction) {
    blocks["conv"] = std::make_shared<CausalConv3d>(in_channels, in_channels * ft * fs * fs / reduction, 3);
}

ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, bool drop_first,
                                           TileStream* stream) {
    // The rearrangement joins the convolution's output pass.
    auto* conv = child<CausalConv3d>("conv");
    // Outside lookahead the caller decides through drop_first whether this call holds the start of
    // the clip. The lookahead branch below ignores that argument and finds out from its own slot.
    if (stream == nullptr || !stream->lookahead || causal) {
        return conv->forward(ctx, x, causal, stream, {}, nullptr, {ft, fs, drop_first});
    }
    // The clip's first frame may come out in a later tile than the first:
    // the slot after the convolution's remembers that it has.
    const int seen_at = stream->index + 1;
    // The convolution takes the slot at the current index, so the marker sits one further. It is
    // read before the convolution runs because the drop has to be passed into that call.
    const bool first  = seen_at >= (int)stream->slots->size() || (*stream->slots)[seen_at] == nullptr;
    ggml_tensor* y    = conv->forward(ctx, x, causal, stream, {}, nullptr, {ft, fs, first && ft > 1});
    // Must come before the early return: the later convolutions measure their cap with this rate
    // even in a tile where nothing came out here.
    stream->rate *= ft;
    ggml_tensor** seen = next_slot(stream);
    if (seen == nullptr || y == nullptr) return nullptr;
    // Only whether the slot is set matters, not the value of the sum. A one-element tensor is
    // enough to carry that fact through the cache to the next tile.
    if (first) *seen = ggml_sum(ctx->ggml_ctx, y);
    return y;
}

// Both branches end at out_channels with the same reduced size. The convolution makes out_channels
// / factor channels, and folding factor positions into them gives out_channels again, hence the
// divisibility check.
SpaceToDepthDownsample::SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int ft, int fs)
    : in_channels(in_channels), out_channels(out_channels), ft(ft), fs(fs) {
    const int64_t factor = (int64_t)ft * fs * fs;
    GGML_ASSERT(out_channels % factor == 0);
    blocks["conv"]            = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3);
    blocks["skip_downsample"] = std::make_shared<WAN::AvgDown3D>(in_channels, out_channels, ft, fs);
    blocks["conv_downsample"] = std::make_shared<WAN::AvgDown3D>(out_channels / factor, out_channels, ft, fs);
}

ggml_tensor* SpaceToDepthDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // Repeats the first frame so that a clip of ft * k + 1 frames divides evenly: 9 frames with ft
    // = 2 become 10 and fold to 5. It happens before the split into two branches, so the skip and
    // the convolution see the same frames and their results can be added.
    if (ft > 1 && x->ne[2] >= 1) x = ggml_concat(g, repeat_frame(g, x, 0, ft - 1), x, 2);
    ggml_tensor* skip = child<WAN::AvgDown3D>("skip_downsample")->forward(ctx, x);
    ggml_tensor* h    = child<CausalConv3d>("conv")->forward(ctx, x, true);
    h                 = child<WAN::AvgDown3D>("conv_downsample")->forward(ctx, h);
    return ggml_add(g, h, skip);
}

void PerChannelStatistics::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                       std::string) {
    // One value per latent channel. The fixed length of 128 ties these statistics to latents with
    // 128 channels.
    params["std-of-means"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 128);
    params["mean-of-means"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 128);
}

// Exact inverse of normalize(): x * std + mean here, (x - mean) / std there. The decode graphs
// apply it before the decoder and the encode graph applies the other to the encoder's means.
ggml_tensor* PerChannelStatistics::un_normalize(ggml_context* g, ggml_tensor* x) {
    return ggml_add(g, ggml_mul(g, x, as_vector(g, params["std-of-means"])), as_vector(g, params["mean-of-means"]));
}

ggml_tensor* PerChannelStatistics::normalize(ggml_context* g, ggml_tensor* x) {
    return ggml_div(g, ggml_sub(g, x, as_vector(g, params["mean-of-means"])), as_vector(g, params["std-of-means"]));
}

// ---------------------------------------------------------------- layout detection

namespace {

// Width of the first residual stack after block i, passing over blocks that
// are only resamplers; 0 when a block with neither comes first.
int64_t next_stage_width(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& base,
                         const char* group, int i) {
    // The loop ends at the first index that is neither a residual stack nor a resampler, which is
    // also what it finds past the last block. Two resamplers in a row therefore report the same
    // width, that of the stack behind them both.
    for (int k = i + 1;; k++) {
        const std::string p = base + group + std::to_string(k);
        const int64_t w     = bias_length(tensors, p + ".res_blocks.0.conv1.conv.bias");
        if (w > 0) return w;
        if (find_tensor(tensors, p + ".conv.conv.bias") == nullptr) return 0;
    }
}

int count_res_blocks(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& p) {
    int n = 0;
    while (find_tensor(tensors, p + ".res_blocks." + std::to_string(n) + ".conv1.conv.bias") != nullptr) n++;
    return n;
}

}  // namespace

// Walks up_blocks.0, up_blocks.1 and so on until an index matches neither kind of block. An
// upsampler's width reduction comes from the widths around it, and its kind from how many channels
// its convolution makes per output channel. Unusual sizes give a warning and a fallback, while a
// width that cannot be divided sets error.
DecoderLayout detect_decoder_layout(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                                    int64_t base_channels) {
    DecoderLayout out;
    const std::string base = prefix + ".decoder.";
    const int64_t c0       = bias_length(tensors, base + "conv_in.conv.bias");
    // base_channels is used when the checkpoint has no bias for the input convolution.
    out.first_channels     = c0 > 0 ? c0 : base_channels;
    int64_t current        = out.first_channels;
    for (int i = 0;; i++) {
        const std::string p = base + "up_blocks." + std::to_string(i);
        if (find_tensor(tensors, p + ".res_blocks.0.conv1.conv.bias") != nullptr) {
            out.blocks.push_back({"res_x", count_res_blocks(tensors, p), 1});
            current = bias_length(tensors, p + ".res_blocks.0.conv1.conv.bias");
            continue;
        }
        if (find_tensor(tensors, p + ".conv.conv.bias") == nullptr) break;
        int64_t next = next_stage_width(tensors, base, "up_blocks.", i);
        // Used when no residual stack follows, or when its width does not divide the current one.
        // A final upsampler at 256 channels is then taken to halve the width to 128.
        if (next < 1 || current % next != 0) next = current > 3 ? current / 2 : 1;
        const int r            = (int)std::max<int64_t>(1, current / next);
        const int64_t conv_out = bias_length(tensors, p + ".conv.conv.bias");
        // This ratio equals ft * fs * fs. For example, a bias of 4096 before a stage of 512 gives
        // 8, which doubles time, height and width; 4 leaves time alone and 2 changes time only.
        const int64_t ratio    = conv_out / next;
        std::string kind       = "compress_all";
        if (ratio == 4) {
            kind = "compress_space";
        } else if (ratio == 2) {
            kind = "compress_time";
        } else if (ratio != 8) {
            out.warnings.push_back(sd_format(
                "unexpected LTX VAE upsample factor at '%s': conv_out=%lld current=%lld next=%lld, falling back to "
                "compress_all x%d",
                p.c_str(), (long long)conv_out, (long long)current, (long long)next, r));
        }
        out.blocks.push_back({kind, 0, r});
        current = next;
    }
    // Every upsampler must split its stage's width evenly.
    int64_t c = out.first_channels;
    // Follows the widths from the block factors rather than from the stored biases, since the
    // Decoder constructor derives its channels that way too. A failure is reported here as text,
    // before a network is built from the layout.
    for (size_t i = 0; i < out.blocks.size(); i++) {
        const LayoutBlock& b = out.blocks[i];
        if (b.kind == "res_x") continue;
        if (c % b.factor != 0 || c / b.factor < 1) {
            out.error = sd_format("LTX VAE decoder block %zu: a stage of %lld channels does not divide by %d", i,
                                  (long long)c, b.factor);
            return out;
        }
        c /= b.factor;
    }
    return out;
}

// Mirrors the decoder detection with widths that grow. Here the factor multiplies the channels,
// and the kind is read from the stage width divided by the convolution's output, because the
// folding happens after the convolution.
EncoderLayout detect_encoder_layout(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& prefix,
                                    int version) {
    EncoderLayout out;
    const std::string base = prefix + ".encoder.";
    out.first_channels     = bias_length(tensors, base + "conv_in.conv.bias");
    int64_t current        = out.first_channels;
    for (int i = 0;; i++) {
        const std::string p = base + "down_blocks." + std::to_string(i);
        if (find_tensor(tensors, p + ".res_blocks.0.conv1.conv.bias") != nullptr) {
            out.blocks.push_back({"res_x", count_res_blocks(tensors, p), 1});
            current = bias_length(tensors, p + ".res_blocks.0.conv1.conv.bias");
            continue;
        }
        if (find_tensor(tensors, p + ".conv.conv.bias") == nullptr) break;
        const int64_t next     = next_stage_width(tensors, base, "down_blocks.", i);
        int m                  = 1;
        // Going from 128 to 256 channels gives 2. The multiplier stays 1 when either width is
        // unknown or the next one is not a multiple.
        if (current > 0 && next > 0 && next % current == 0) m = (int)std::max<int64_t>(1, next / current);
        const int64_t conv_out = bias_length(tensors, p + ".conv.conv.bias");
        std::string kind       = "compress_all_res";
        // Guards the division below. A convolution with 64 outputs before a stage of 256 gives 256
        // / 64 = 4, a purely spatial step; an unreadable pair gives 0 and ends in the warning
        // branch.
        const bool readable    = conv_out > 0 && next > 0 && next % conv_out == 0;
        const int64_t ratio    = readable ? next / conv_out : 0;
        if (ratio == 4) {
            kind = "compress_space_res";
        } else if (ratio == 2) {
            kind = "compress_time_res";
        } else if (ratio != 8) {
            out.warnings.push_back(sd_format(
                "unexpected LTX VAE encoder downsample factor at '%s': conv_out=%lld current=%lld next=%lld, falling "
                "back to compress_all_res x%d",
                p.c_str(), (long long)conv_out, (long long)current, (long long)next, m));
        }
        out.blocks.push_back({kind, 0, m});
        if (next > 0) {
            current = next;
        } else if (current > 0) {
            current = m * current;
        }
    }
    if (out.blocks.empty()) {
        if (version < 2) {
            out.error = "LTX VAE encoder is only implemented for version >= 2";
            return out;
        }
        // Stands in when no block could be read from the names. The four downsamplers double the
        // width each time, so the last stage has 16 times first_channels, and they shrink time by
        // 8 and each spatial side by 8.
        out.blocks = {{"res_x", 4, 1}, {"compress_space_res", 0, 2}, {"res_x", 6, 1},
                      {"compress_time_res", 0, 2}, {"res_x", 6, 1}, {"compress_all_res", 0, 2},
                      {"res_x", 2, 1}, {"compress_all_res", 0, 2}, {"res_x", 2, 1}};
    }
    if (out.first_channels <= 0) {
        out.error = "the LTX VAE encoder has no \"conv_in.conv.bias\" to read its width from";
        return out;
    }
    // Every downsampler's convolution output must fold evenly.
    int64_t c = out.first_channels;
    for (size_t i = 0; i < out.blocks.size(); i++) {
        const LayoutBlock& b = out.blocks[i];
        if (b.kind == "res_x") continue;
        const int64_t factor = b.kind == "compress_space_res" ? 4 : b.kind == "compress_time_res" ? 2 : 8;
        const int64_t co     = b.factor * c;
        // The first test is for the convolution, which outputs co / factor channels. The second is
        // for the skip, which has c * factor values per output position to average into co
        // channels: 128 channels in a spatial step to 256 have 512 values, so 2 per output
        // channel.
        if (co % factor != 0 || (c * factor) % co != 0) {
            out.error = sd_format("LTX VAE encoder block %zu: %lld output channels do not fold by %lld", i,
                                      (long long)co, (long long)factor);
            return out;
        }
        c = co;
    }
    return out;
}

// ---------------------------------------------------------------- decoder

namespace {
// Any kind other than the space-only and time-only names gives 2 and 2. A "res_x" block would get
// them too, so callers must filter it out first.
void factors_of(const std::string& kind, int& ft, int& fs) {
    ft = kind == "compress_space" || kind == "compress_space_res" ? 1 : 2;
    fs = kind == "compress_time" || kind == "compress_time_res" ? 1 : 2;
}

// Product of the temporal (or spatial) factors of the resampling blocks.
int total_factor(const std::vector<LayoutBlock>& blocks, bool temporal) {
    int f = 1;
    for (const LayoutBlock& b : blocks) {
        if (b.kind == "res_x") continue;
        int ft, fs;
        factors_of(b.kind, ft, fs);
        f *= temporal ? ft : fs;
    }
    return f;
}
}  // namespace

// Children are named after the weight paths and created in layout order, with c carrying the
// current width from block to block. The layout must have passed detection without an error, since
// the widths are not checked again here.
Decoder::Decoder(const DecoderLayout& layout_, int patch_size, bool causal, bool conditioned, int64_t in_channels)
    : causal(causal), conditioned(conditioned), patch_size(patch_size), layout(layout_) {
    int64_t c         = layout.first_channels;
    blocks["conv_in"] = std::make_shared<CausalConv3d>(in_channels, c, 3);
    for (size_t i = 0; i < layout.blocks.size(); i++) {
        const LayoutBlock& b = layout.blocks[i];
        const std::string n  = "up_blocks." + std::to_string(i);
        if (b.kind == "res_x") {
            blocks[n] = std::make_shared<UNetMidBlock3D>(c, b.layers, conditioned);
        } else {
            int ft, fs;
            factors_of(b.kind, ft, fs);
            auto up   = std::make_shared<DepthToSpaceUpsample>(c, ft, fs, b.factor);
            blocks[n] = up;
            c         = up->out_channels();
        }
    }
    last_channels           = c;
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    // Three colour channels for each pixel of a patch; the decode graphs unpatchify them into
    // full-size frames.
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(c, (int64_t)patch_size * patch_size * 3, 3);
    if (conditioned) blocks["last_time_embedder"] = std::make_shared<Qwen::QwenTimestepProjEmbeddings>(2 * c);
}

// An unconditioned decoder has no parameters of its own, only those of its children.
void Decoder::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    if (!conditioned) return;
    params["timestep_scale_multiplier"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    // Sized from the last stage: the modulation it feeds acts on that width.
    params["last_scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, last_channels, 2);
}

int Decoder::temporal_factor() const { return total_factor(layout.blocks, true); }

int Decoder::spatial_factor() const { return total_factor(layout.blocks, false); }

// Shared path of whole-clip and tiled decoding. Without a stream x must hold frames. In a
// lookahead stream x may be null at the start or become null at any block, and the rest still
// runs, because deeper blocks may have carried frames to emit.
ggml_tensor* Decoder::run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, TileStream* stream,
                          bool first_tile) {
    ggml_context* g = ctx->ggml_ctx;
    // The scaled timestep feeds both the residual stacks and the output modulation, so it is
    // multiplied once, before either uses it.
    if (conditioned && t != nullptr) t = ggml_mul(g, t, params["timestep_scale_multiplier"]);
    x = child<CausalConv3d>("conv_in")->forward(ctx, x, causal, stream);
    for (size_t i = 0; i < layout.blocks.size(); i++) {
        const std::string n = "up_blocks." + std::to_string(i);
        if (layout.blocks[i].kind == "res_x") {
            x = child<UNetMidBlock3D>(n)->forward(ctx, x, t, causal, stream);
        } else {
            auto* up = child<DepthToSpaceUpsample>(n);
            x        = up->forward(ctx, x, causal, first_tile && up->ft > 1, stream);
            // Keeps the overlap in frames of the layer that follows. An overlap of 1 latent frame
            // is 8 frames after three temporal upsamplers, and the tile graph cuts that many from
            // the end.
            if (stream != nullptr) stream->temporal_pad *= up->ft;
        }
    }
    // The output norm, modulation and SiLU act inside the last
    // convolution's input copy (a lookahead tile's carried frames need them
    // even when no new frame arrives).
    InputPrep prep;
    prep.enabled = true;
    prep.eps     = child<PixelNorm3D>("conv_norm_out")->eps;
    if (conditioned) {
        GGML_ASSERT(t != nullptr);
        ggml_tensor* temb = child<Qwen::QwenTimestepProjEmbeddings>("last_time_embedder")->forward(ctx, t, nullptr);
        auto ss           = get_shift_scale(g, params["last_scale_shift_table"], temb, last_channels);
        prep.shift        = ss.first;
        prep.scale        = ss.second;
    }
    return child<CausalConv3d>("conv_out")->forward(ctx, x, causal, stream, prep);
}

// The whole clip is one first tile, so each temporal upsampler drops its leading frame: 2 latent
// frames grow to 3, then 5, then 9 with three of them.
ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t) {
    return run(ctx, x, t, nullptr, true);
}

ggml_tensor* Decoder::forward_tiled_frame(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t,
                                          TileStream* stream, int start_frame) {
    return run(ctx, x, t, stream, start_frame == 0);
}

// ---------------------------------------------------------------- encoder

Encoder::Encoder(const EncoderLayout& layout_, int patch_size, int64_t in_channels, int64_t latent_channels)
    : latent_channels(latent_channels), layout(layout_) {
    // The input convolution takes patchified frames, so its channel count is multiplied by the
    // area of a patch.
    int64_t c         = layout.first_channels;
    blocks["conv_in"] = std::make_shared<CausalConv3d>(in_channels * patch_size * patch_size, c, 3);
    for (size_t i = 0; i < layout.blocks.size(); i++) {
        const LayoutBlock& b = layout.blocks[i];
        const std::string n  = "down_blocks." + std::to_string(i);
        if (b.kind == "res_x") {
            blocks[n] = std::make_shared<UNetMidBlock3D>(c, b.layers, false);
        } else {
            int ft, fs;
            factors_of(b.kind, ft, fs);
            blocks[n] = std::make_shared<SpaceToDepthDownsample>(c, b.factor * c, ft, fs);
            c         = b.factor * c;
        }
    }
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    // One channel more than the latent has: the means come first and a single log-variance shared
    // by all latent channels comes last.
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(c, latent_channels + 1, 3);
}

int Encoder::temporal_factor() const { return total_factor(layout.blocks, true); }

int Encoder::spatial_factor() const { return total_factor(layout.blocks, false); }

// The convolutions run causally, each one looking only at the current and earlier frames, and no
// stream is used, so a clip is encoded in a single graph.
ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x               = child<CausalConv3d>("conv_in")->forward(ctx, x, true);
    for (size_t i = 0; i < layout.blocks.size(); i++) {
        const std::string n = "down_blocks." + std::to_string(i);
        if (layout.blocks[i].kind == "res_x") {
            x = child<UNetMidBlock3D>(n)->forward(ctx, x, nullptr, true, nullptr);
        } else {
            x = child<SpaceToDepthDownsample>(n)->forward(ctx, x);
        }
    }
    InputPrep prep;
    prep.enabled = true;
    prep.eps     = child<PixelNorm3D>("conv_norm_out")->eps;
    x            = child<CausalConv3d>("conv_out")->forward(ctx, x, true, nullptr, prep);
    // The log-variance channel repeated up to the latent width follows the
    // means.
    ggml_tensor* logvar = ggml_ext_slice(g, x, 3, latent_channels, latent_channels + 1);
    // The output ends up with (L + 1) + (L - 1) = 2 * L channels for L latent channels, for
    // example 129 + 127 = 256: as many log-variances as means.
    ggml_tensor* rep    = ggml_repeat(g, logvar, ggml_new_tensor_4d(g, x->type, x->ne[0], x->ne[1], x->ne[2],
                                                                    latent_channels - 1));
    return ggml_concat(g, x, rep, 3);
}

}  // namespace LTXVAE

// ---------------------------------------------------------------- runner

namespace {
// Key prefix of the carried contexts in the runner's cache; the slot number is appended.
const char* const kTemporalFeat = "ltx_vae_temporal_feat:";
}

// Reads both layouts before building anything. A decoder that cannot be built leaves load_error
// set and returns with the networks null, so the public methods must test ok() first. An encoder
// that cannot be built only switches the object to decoding.
LTXVideoVAE::LTXVideoVAE(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         const std::string& prefix, bool decode_only_, SDVersion sd_version,
                         std::shared_ptr<RunnerWeightManager> weight_manager)
    : VAE(sd_version, backend, prefix, std::move(weight_manager)) {
    map_pixel_range = true;
    decode_only     = decode_only_;
    auto has        = [&](const std::string& n) { return tensor_storage_map.find(prefix + n) != tensor_storage_map.end(); };
    // The presence of this tensor is what selects version 2, and version 2 is what lets the
    // encoder detection fall back on its built-in block list.
    version               = has(".encoder.down_blocks.1.conv.conv.bias") ? 2 : 1;
    timestep_conditioning = has(".decoder.timestep_scale_multiplier");

    const LTXVAE::DecoderLayout dl = LTXVAE::detect_decoder_layout(tensor_storage_map, prefix, kLatentChannels);
    for (const std::string& w : dl.warnings) LOG_WARN("%s", w.c_str());
    if (!dl.error.empty()) {
        load_error = dl.error;
        LOG_ERROR("%s", load_error.c_str());
        return;
    }
    // The decoder is built non-causal, so temporal tiling in this class takes the lookahead route
    // with carried frames. The tile code still handles a causal decoder through overlapping
    // windows.
    decoder = std::make_shared<LTXVAE::Decoder>(dl, patch_size, false, timestep_conditioning, kLatentChannels);
    if (!decode_only) {
        const LTXVAE::EncoderLayout el = LTXVAE::detect_encoder_layout(tensor_storage_map, prefix, version);
        for (const std::string& w : el.warnings) LOG_WARN("%s", w.c_str());
        if (!el.error.empty()) {
            // A file whose encoder cannot be built still decodes.
            LOG_WARN("%s; the LTX video VAE is loaded for decoding only", el.error.c_str());
            decode_only = true;
        } else {
            encoder = std::make_shared<LTXVAE::Encoder>(el, patch_size, 3, kLatentChannels);
        }
    }
    statistics = std::make_shared<LTXVAE::PerChannelStatistics>();
    if (encoder) encoder->init(params_ctx, tensor_storage_map, prefix + ".encoder");
    decoder->init(params_ctx, tensor_storage_map, prefix + ".decoder");
    statistics->init(params_ctx, tensor_storage_map, prefix + ".per_channel_statistics");
}

void LTXVideoVAE::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // The networks are null after a failed load, so nothing is registered.
    if (!ok()) return;
    if (encoder) encoder->get_param_tensors(tensors, prefix + ".encoder");
    decoder->get_param_tensors(tensors, prefix + ".decoder");
    statistics->get_param_tensors(tensors, prefix + ".per_channel_statistics");
}

// Switches each convolution of the networks that exist between the single-pass kernel and the
// separate steps in CausalConv3d::convolve(). It takes effect for graphs built afterwards.
void LTXVideoVAE::set_fused_convolutions(bool on) {
    std::vector<GGMLBlock*> all;
    if (encoder) encoder->get_all_blocks(all);
    if (decoder) decoder->get_all_blocks(all);
    for (GGMLBlock* b : all) {
        if (auto* conv = dynamic_cast<LTXVAE::CausalConv3d*>(b)) conv->fused = on;
    }
}

// Starts from 4 frames with an overlap of 1 on each call, so an extra argument from an earlier
// call does not linger. Text that is not an integer is skipped with a warning and leaves the
// default, while numbers out of range are clamped. An overlap as large as the window is accepted
// here and reduced in temporal_tiles().
void LTXVideoVAE::set_tiling_params(const sd_tiling_params_t& tiling) {
    temporal_tiling_enabled = tiling.temporal;
    temporal_tile_frames    = 4;
    temporal_tile_overlap   = 1;
    const char* extra       = tiling.extra_tiling_args;
    for (const auto& kv : parse_key_value_args(extra != nullptr ? extra : "", "LTX VAE extra tiling arg")) {
        int value = 0;
        if (!parse_strict_int(kv.second, value)) {
            LOG_WARN("ignoring invalid LTX VAE extra tiling arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            continue;
        }
        if (kv.first == "temporal_tile_frames") {
            temporal_tile_frames = value <= 0 ? 1 : value;
        } else if (kv.first == "temporal_tile_overlap") {
            temporal_tile_overlap = value < 0 ? 0 : value;
        } else {
            LOG_WARN("ignoring unknown LTX VAE extra tiling arg '%s'", kv.first.c_str());
        }
    }
}

// Keeps the means and drops the log-variances, so nothing is sampled and the random generator
// stays unused. Output that already has the latent width passes through unchanged.
sd::Tensor<float> LTXVideoVAE::vae_output_to_latents(const sd::Tensor<float>& vae_output, RNG& /*rng*/) {
    if (vae_output.dim() >= 4 && vae_output.shape()[3] > kLatentChannels) {
        return sd::ops::slice(vae_output, 3, 0, kLatentChannels);
    }
    return vae_output;
}

// Returns the reason for refusal, or an empty string. The encode branch reads the encoder's
// factors, so callers must have made sure that an encoder exists.
std::string LTXVideoVAE::check_input(const sd::Tensor<float>& input, bool decode_graph) const {
    const std::vector<int64_t> s = input.shape();
    if (s.size() != 4 && s.size() != 5) {
        // A wrong rank is reported here for latents only. For encoding the result is empty, and
        // _compute() tests the rank before it calls this.
        return decode_graph ? "expects a 4D or 5D latent, got dim=" + std::to_string(s.size()) : "";
    }
    const bool image  = s.size() == 4;
    const int64_t W = s[0], H = s[1], T = image ? 1 : s[2], C = image ? s[2] : s[3], N = image ? s[3] : s[4];
    if (N != 1) return "supports batch size 1, got batch=" + std::to_string(N);
    if (W <= 0 || H <= 0 || T <= 0) return "empty input";
    if (decode_graph) {
        if (C != kLatentChannels) {
            return "expected " + std::to_string(kLatentChannels) + " latent channels, got " + std::to_string(C);
        }
        return "";
    }
    if (C != 3) return "expected 3 image channels, got " + std::to_string(C);
    // A side must divide by the patch size and then by each spatial downsampler. With three of
    // them the multiple is 8 * patch_size.
    const int64_t f = (int64_t)patch_size * encoder->spatial_factor();
    if (W % f != 0 || H % f != 0) {
        return "frames of " + std::to_string(W) + "x" + std::to_string(H) + " are not multiples of " +
               std::to_string(f);
    }
    return "";
}

// Returns null for an unconditioned decoder, which the decoder accepts; a conditioned one asserts
// that the tensor is there.
ggml_tensor* LTXVideoVAE::timestep_input() {
    if (!timestep_conditioning) return nullptr;
    ggml_tensor* t = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 1);
    set_input_data(t, decode_timestep.data());
    return t;
}

ggml_cgraph* LTXVideoVAE::build_encode_graph(const sd::Tensor<float>& video) {
    GGML_ASSERT(!decode_only && encoder);
    ggml_cgraph* gf        = new_graph_custom(20480);
    ggml_tensor* x         = make_input(video);
    GGMLRunnerContext rctx = get_context();
    ggml_context* g        = rctx.ggml_ctx;
    x                      = WAN::patchify(g, x, patch_size, 1);
    ggml_tensor* moments   = encoder->forward(&rctx, x);
    // Only the means are normalised and returned, so the log-variance channels do not become part
    // of the result.
    ggml_tensor* mean      = ggml_ext_slice(g, moments, 3, 0, kLatentChannels);
    ggml_build_forward_expand(gf, statistics->normalize(g, mean));
    return gf;
}

ggml_cgraph* LTXVideoVAE::build_decode_graph(const sd::Tensor<float>& latent) {
    ggml_cgraph* gf        = new_graph_custom(20480);
    ggml_tensor* x         = make_input(latent);
    ggml_tensor* t         = timestep_input();
    GGMLRunnerContext rctx = get_context();
    ggml_context* g        = rctx.ggml_ctx;
    ggml_tensor* y         = decoder->forward(&rctx, statistics->un_normalize(g, x), t);
    ggml_build_forward_expand(gf, WAN::unpatchify(g, y, patch_size, 1));
    return gf;
}

// Builds the graph of one window: loads the carried contexts, decodes, then registers the contexts
// for the next window. It also sets tile_emits_, tile_done_ and tile_failed_, which describe the
// graph built last and are read by the decode loop after compute.
ggml_cgraph* LTXVideoVAE::build_temporal_tile_graph(const sd::Tensor<float>& tile, int start, int drop, bool last,
                                                    bool drain, int64_t cap_unit) {
    ggml_cgraph* gf        = new_graph_custom(20480);
    ggml_tensor* x         = make_input(tile);
    ggml_tensor* t         = timestep_input();
    GGMLRunnerContext rctx = get_context();
    ggml_context* g        = rctx.ggml_ctx;
    LTXVAE::ContextSlots slots(LTXVAE::kContextSlots, nullptr);
    for (int i = 0; i < LTXVAE::kContextSlots; i++) slots[i] = get_cache_tensor(kTemporalFeat + std::to_string(i));
    // A copy of the slot pointers as loaded. Comparing against it after the decode shows which
    // contexts were replaced.
    const LTXVAE::ContextSlots carried = slots;
    LTXVAE::TileStream stream;
    stream.slots        = &slots;
    stream.temporal_pad = drop;
    stream.lookahead    = !decoder->causal;
    stream.last         = last;
    stream.input_done   = last;
    stream.cap_unit     = cap_unit;
    // A drain tile brings no new latent frame (its input only gives the
    // graph a result node when nothing comes out).
    ggml_tensor* in     = drain ? nullptr : statistics->un_normalize(g, x);
    ggml_tensor* y      = decoder->forward_tiled_frame(&rctx, in, t, &stream, start);
    // Cuts the frames that the next tile decodes again; run() has already scaled the count to
    // output frames. With windows [0, 4) and [3, 7) and a temporal factor of 8, the first makes 25
    // frames and keeps 17, the second adds 32, and 49 = 8 * 6 + 1.
    if (y != nullptr && stream.temporal_pad > 0) y = ggml_ext_slice(g, y, 2, 0, y->ne[2] - stream.temporal_pad);
    if (y != nullptr) y = WAN::unpatchify(g, y, patch_size, 1);
    tile_emits_  = y != nullptr;
    tile_done_   = !stream.lookahead || stream.input_done;
    tile_failed_ = stream.overflow();
    // The drain tile's placeholder input stays part of the graph.
    if (drain) ggml_build_forward_expand(gf, ggml_sum(g, x));
    // The index can run past the table when the decoder needs more slots than there are, so it is
    // limited before it is used for access.
    const int used = std::min(stream.index, LTXVAE::kContextSlots);
    for (int j = 0; j < used; j++) {
        ggml_tensor* s = slots[j];
        if (s == nullptr) continue;
        if (s != carried[j]) {
            // A fresh context: its own contiguous node, kept past the compute
            // so the runner can copy it into the cache.
            s = ggml_cont(g, s);
            ggml_set_output(s);
        }
        // Unchanged contexts are registered again too and added to the graph, so a block that made
        // no progress in this window finds its frames in the next one.
        set_cache_tensor(kTemporalFeat + std::to_string(j), s);
        ggml_build_forward_expand(gf, s);
    }
    // A tile that only fills its contexts still needs a result node; the
    // caller drops it.
    if (y == nullptr) y = ggml_sum(g, x);
    ggml_build_forward_expand(gf, y);
    return gf;
}

ggml_cgraph* LTXVideoVAE::build_latent_statistics_graph(const sd::Tensor<float>& latent, bool normalize) {
    ggml_cgraph* gf = new_graph_custom(1024);
    ggml_tensor* x  = make_input(latent);
    ggml_context* g = compute_ctx;
    ggml_build_forward_expand(gf, normalize ? statistics->normalize(g, x) : statistics->un_normalize(g, x));
    return gf;
}

// Moves a latent into or out of the normalised scale without running either network. The input
// rules are those of decoding, and the result has the rank of the input. An empty tensor means
// failure.
sd::Tensor<float> LTXVideoVAE::apply_latent_statistics(int n_threads, const sd::Tensor<float>& latent,
                                                       bool normalize) {
    if (!ok()) {
        LOG_ERROR("LTX video VAE was not built: %s", load_error.c_str());
        return {};
    }
    const std::string problem = check_input(latent, true);
    if (!problem.empty()) {
        LOG_ERROR("LTX video VAE latent statistics: %s", problem.c_str());
        return {};
    }
    sd::Tensor<float> x = latent;
    const bool image    = x.dim() == 4;
    // Inserts a time axis of 1 so that the channels sit on axis 3, where the statistics vectors
    // broadcast.
    if (image) x.unsqueeze_(2);
    auto result = compute<float>([&]() { return build_latent_statistics_graph(x, normalize); }, n_threads);
    sd::Tensor<float> out = restore_trailing_singleton_dims<float>(std::move(result), x.dim());
    if (image && !out.empty()) out.squeeze_(2);
    return out;
}

// Plans overlapping windows that advance by tile - overlap. For T = 9, tile 4 and overlap 1 the
// stride is 3 and the windows are [0, 4), [3, 7) and [6, 9) with drops 1, 1 and 0.
std::vector<LTXVideoVAE::TemporalTile> LTXVideoVAE::temporal_tiles(int64_t T, int tile_frames, int tile_overlap) {
    const int tile = std::max(tile_frames, 1);
    int overlap    = std::max(tile_overlap, 0);
    if (overlap >= tile) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), adjusting values "
                 "to avoid empty decode windows",
                 overlap, tile);
        overlap = tile - 1;
    }
    if (overlap >= T) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to total latent frames (%lld), adjusting values "
                 "to decode at least one tile",
                 overlap, (long long)T);
        // An overlap of at most T - 1 leaves the loop bound below at 1 or more, so a clip with
        // frames gets at least one window. The decode loop relies on that when it takes the last
        // one.
        overlap = (int)std::max<int64_t>(T - 1, 0);
    }
    const int stride   = std::max(tile - overlap, 1);
    // A start at or after T - overlap would cover only frames that the previous window has already
    // decoded. T = 7 with tile 4 and overlap 1 stops after [3, 7) instead of adding [6, 7).
    const int64_t last = T - overlap;
    std::vector<TemporalTile> tiles;
    for (int64_t s = 0; s < last; s += stride) {
        TemporalTile t;
        t.start = s;
        t.end   = std::min<int64_t>(s + tile, T);
        // A tile that reaches the last frame has no successor to hand on to.
        t.drop = s + tile < T ? overlap : 0;
        tiles.push_back(t);
    }
    LOG_DEBUG("Using streaming temporal tiling: temporal_tile_frames=%d, temporal_tile_overlap=%d, total latent "
              "frames=%lld, resulting in %d tiles",
              tile, overlap, (long long)T, (int)tiles.size());
    return tiles;
}

std::vector<LTXVideoVAE::TemporalTile> LTXVideoVAE::lookahead_tiles(int64_t T, int tile_frames, int tile_overlap) {
    // The same number of new frames per tile as the overlapping plan
    // (tile - overlap); the carried contexts take the overlap's place.
    std::vector<TemporalTile> tiles;
    // Keeps the ends of the overlapping plan and moves each start to the previous end. [0, 4), [3,
    // 7), [6, 9) becomes [0, 4), [4, 7), [7, 9), so each latent frame is fed in once.
    for (const TemporalTile& t : temporal_tiles(T, tile_frames, tile_overlap)) {
        TemporalTile w;
        w.start = tiles.empty() ? 0 : tiles.back().end;
        w.end   = t.end;
        if (w.end > w.start) tiles.push_back(w);
    }
    return tiles;
}

// Decodes the windows in order and joins what they emit along time. After the last window it goes
// on with drain tiles, which feed no new frames, until the decoder reports that it is done. A
// failure in any tile discards the frames decoded so far and returns an empty tensor.
sd::Tensor<float> LTXVideoVAE::decode_temporal_tiled_streaming(int n_threads, const sd::Tensor<float>& latent,
                                                               size_t rank) {
    const bool lookahead                  = !decoder->causal;
    const std::vector<TemporalTile> tiles = lookahead
                                                ? lookahead_tiles(latent.shape()[2], temporal_tile_frames,
                                                                  temporal_tile_overlap)
                                                : temporal_tiles(latent.shape()[2], temporal_tile_frames,
                                                                 temporal_tile_overlap);
    // Contexts left in the cache would be taken for the start of this clip, so the cache is
    // cleared before the first tile as well as on each way out.
    free_cache();
    // Each convolution emits at most twice a window's frames per tile: the
    // frames the output trails by come out over drain tiles after the last
    // window rather than in one graph as large as the decoder's reach.
    int64_t window = 1;
    for (const TemporalTile& tile : tiles) window = std::max<int64_t>(window, tile.end - tile.start);
    // For windows of up to 4 latent frames the limit is 8, which grows to 16 frames per
    // convolution once a temporal upsampler has doubled the rate. A limit of 0 turns the cap off
    // for a causal decoder, which has no output trailing behind.
    const int64_t cap_unit = lookahead ? 2 * window : 0;
    // Bounds the loop if the done flag never comes; reaching it counts as a failure.
    const int64_t max_drain_tiles = 4096;
    sd::Tensor<float> output;
    streamed_tile_frames.clear();
    for (size_t i = 0; i < tiles.size() + (size_t)max_drain_tiles; i++) {
        const bool drain             = i >= tiles.size();
        const TemporalTile& tile     = drain ? tiles.back() : tiles[i];
        const bool last              = i + 1 >= tiles.size();
        // A drain tile still needs an input tensor for its graph, so a single frame of the last
        // window is passed as a placeholder. It does not enter the decoder.
        const sd::Tensor<float> part = sd::ops::slice(latent, 2, tile.start, drain ? tile.start + 1 : tile.end);
        if (drain) {
            LOG_DEBUG("LTX VAE temporal drain tile %zu", i + 1 - tiles.size());
        } else {
            LOG_DEBUG("LTX VAE temporal tile %zu/%zu: latent frames [%lld, %lld), overlap=%d", i + 1, tiles.size(),
                      (long long)tile.start, (long long)tile.end, tile.drop);
        }
        auto result = compute<float>(
            [&]() { return build_temporal_tile_graph(part, (int)tile.start, tile.drop, last, drain, cap_unit); },
            n_threads, true);
        sd::Tensor<float> out = restore_trailing_singleton_dims<float>(std::move(result), rank);
        if (tile_failed_) LOG_ERROR("LTX VAE streaming decode: the decoder needs more than %d carried contexts",
                                    LTXVAE::kContextSlots);
        if (out.empty() || tile_failed_) {
            free_cache();
            return {};
        }
        // Without emitted frames the computed tensor is just the placeholder sum, so it is
        // recorded as 0 frames and not joined to the output.
        streamed_tile_frames.push_back(tile_emits_ ? out.shape()[2] : 0);
        if (tile_emits_) output = output.empty() ? std::move(out) : sd::ops::concat(output, out, 2);
        // The last window is followed by drain tiles unless all carried frames came out with it.
        if (last && tile_done_) {
            free_cache();
            return output;
        }
    }
    LOG_ERROR("LTX VAE streaming decode: the decoder's output did not end after %lld drain tiles",
              (long long)max_drain_tiles);
    free_cache();
    return {};
}

// Entry point for both directions. It checks the input, gives images a time axis, picks the
// whole-clip or tiled route, and restores the rank that ggml loses through trailing dimensions of
// 1. Failures are logged and return an empty tensor.
sd::Tensor<float> LTXVideoVAE::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (!ok()) {
        LOG_ERROR("LTX video VAE was not built: %s", load_error.c_str());
        return {};
    }
    // These tests must come before check_input(), which reads the encoder and lets a wrong rank
    // pass when encoding.
    if (!decode_graph) {
        if (decode_only || !encoder) {
            LOG_ERROR("LTX video VAE encode requires encoder weights");
            return {};
        }
        if (input.dim() != 4 && input.dim() != 5) {
            LOG_ERROR("LTX video VAE encoder expects 4D image or 5D video input, got dim=%lld",
                      (long long)input.dim());
            return {};
        }
    }
    const std::string problem = check_input(input, decode_graph);
    if (!problem.empty()) {
        LOG_ERROR("LTX video VAE %s %s", decode_graph ? "decode" : "encode", problem.c_str());
        return {};
    }
    // Images pass as one-frame clips.
    sd::Tensor<float> x = input;
    const bool image    = x.dim() == 4;
    if (image) x.unsqueeze_(2);
    sd::Tensor<float> out;
    if (decode_graph) {
        // One latent frame has nothing to split, so images and one-frame clips take the plain
        // graph even with tiling switched on.
        if (temporal_tiling_enabled && !image && x.shape()[2] > 1) {
            out = decode_temporal_tiled_streaming(n_threads, x, x.dim());
        } else {
            auto result = compute<float>([&]() { return build_decode_graph(x); }, n_threads);
            out         = restore_trailing_singleton_dims<float>(std::move(result), x.dim());
        }
    } else {
        // Only 8k + 1 frames encode: the rest of the clip is left out.
        const int64_t T    = x.shape()[2];
        // With a temporal factor of 8, 20 frames give (19 / 8) * 8 + 1 = 17, and 8 frames give 1.
        // Such a length folds without a remainder, since each temporal downsampler adds one copy
        // in front: 17 becomes 9, then 5, then 3 latent frames.
        const int64_t keep = std::max<int64_t>(((T - 1) / encoder->temporal_factor()) * encoder->temporal_factor() + 1, 1);
        if (keep != T) x = sd::ops::slice(x, 2, 0, keep);
        auto result = compute<float>([&]() { return build_encode_graph(x); }, n_threads);
        out         = restore_trailing_singleton_dims<float>(std::move(result), x.dim());
    }
    if (image && !out.empty() && !decode_graph) {
        // An encoded image stays a one-frame video latent.
        return out;
    }
    // Only decoded images reach this line, and they lose the time axis that was inserted above.
    if (image && !out.empty()) out.squeeze_(2);
    return out;
}
