/*
 * Builds and runs an image transformer that refines text, noise and reference tokens separately,
 * lets text and image work in paired streams, and then joins them into one sequence. BooguConfig
 * reads the sizes off the weight shapes and records an error if they do not fit together;
 * BooguImageRunner builds the network from it and checks each call before making a graph. One
 * rotary table serves all stages and is sliced by token range, so position_ids and
 * BooguImageModel::forward must agree on the order text, references, image. The time embedding
 * temb steers all blocks except the context refiner.
 */
#include "model/diffusion/boogu.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/common/two_stream_attention.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace Boogu {

namespace {

// Every q/k norm of the family uses this epsilon, whatever the block norms use.
constexpr float kQkEps = 1e-5f;

// Puts the model name and up to two numbers into an error text. The second defaults to zero for
// formats with a single placeholder.
std::string why(const char* fmt, long long a, long long b = 0) {
    return DiT::config_error("boogu_image", fmt, a, b);
}

// Width of the time embedding: the model width, capped at 1024. A width of 3360 gives 1024 and one
// of 512 stays 512. The embedder's output and the input of every modulation layer both use it, so
// they stay equal.
int64_t modulation_width(int64_t dim) {
    return std::min<int64_t>(dim, 1024);
}

// Leading decimal digits of text (at most nine; more is out of range).
int64_t leading_number(const std::string& text, bool* too_long) {
    // Stops at the first character that is not a digit, so 12x gives 12 and text without leading
    // digits gives 0.
    int64_t v = 0;
    size_t n  = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        // Reaching a tenth digit sets the flag before it is multiplied in, so v stays at 999999999
        // or less.
        if (n == 9) {
            *too_long = true;
            return 0;
        }
        v = v * 10 + (text[n] - '0');
        n++;
    }
    return v;
}

// Turns [D, N] into [D, 1, N], so that one vector per batch entry broadcasts over all tokens.
ggml_tensor* column(ggml_context* g, ggml_tensor* t) {
    return ggml_reshape_3d(g, t, t->ne[0], 1, t->ne[1]);
}

// x + broadcast(tanh(gate)) · y
ggml_tensor* gated_add(ggml_context* g, ggml_tensor* x, ggml_tensor* gate, ggml_tensor* y) {
    // tanh keeps the gate between -1 and 1, and a gate of zero leaves x as it was.
    return ggml_add(g, x, ggml_mul(g, y, ggml_tanh(g, column(g, gate))));
}

// Positions lie on axis 3 of the rotary table, so this picks the entries of count consecutive
// tokens starting at from.
ggml_tensor* tokens(ggml_context* g, ggml_tensor* pe, int64_t from, int64_t count) {
    return ggml_ext_slice(g, pe, 3, from, from + count);
}

}  // namespace

// Four times the width, rounded up to a multiple of multiple_of: 3360 gives 13440, which becomes
// 13568 for multiples of 256. Zero or a negative multiple switches the rounding off.
int64_t ffn_width(int64_t dim, int64_t multiple_of) {
    const int64_t f = 4 * dim;
    return multiple_of > 0 ? (f + multiple_of - 1) / multiple_of * multiple_of : f;
}

// Counts the blocks of one kind as the highest index plus one, so gaps in the numbering still
// count. Returns 0 when no name matches, and the callers decide whether that is acceptable.
int64_t BooguConfig::count_blocks(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                  const std::string& prefix, const std::string& key, bool* overflow) {
    int64_t n = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(key);
        if (at == std::string::npos) {
            continue;
        }
        // Splitting starts at the key, so for double_stream_layers.3.img_norm1 the index is the
        // second part, 3, however long the prefix is.
        const auto parts = split_string(name.substr(at), '.');
        if (parts.size() < 2) {
            continue;
        }
        bool too_long   = false;
        const int64_t i = leading_number(parts[1], &too_long);
        // An index that is too large is reported through the flag and left out of the count, so it
        // cannot inflate the number of blocks to be built.
        if (too_long || i >= DiT::kMaxBlockIndex) {
            if (overflow != nullptr) *overflow = true;
            continue;
        }
        n = std::max(n, i + 1);
    }
    return n;
}

// Collects widths in one pass over the tensors, then derives heads and rotary axes, then checks
// that they fit together. Fields whose tensor is missing keep their defaults. The first failing
// check fills c.error.
BooguConfig BooguConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix) {
    BooguConfig c;
    const int64_t pp = (int64_t)c.patch_size * c.patch_size;
    // Both widths are gathered first and divided after the loop, because the key width means
    // nothing until the head width is known and the map may list them in either order.
    int64_t head_width = 0, key_width = 0;
    bool head_seen = false;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        const int nd            = ts.n_dims;
        // ggml puts the input width of a linear weight in ne[0] and the output width in ne[1].
        const int64_t e0 = ts.ne[0], e1 = ts.ne[1];
        if (ends_with(name, "x_embedder.weight") && nd == 2) {
            // The embedder takes a whole patch at once, so its input width is patch area times
            // channels: 64 inputs with patches of 2 by 2 mean 16 channels.
            c.in_channels = e0 / pp;
            c.hidden      = e1;
        } else if (ends_with(name, "time_caption_embed.caption_embedder.1.weight") && nd == 2) {
            c.cap_feat_dim = e0;
            c.hidden       = e1;
        } else if ((ends_with(name, "single_stream_layers.0.attn.norm_q.weight") ||
                    ends_with(name, "double_stream_layers.0.img_self_attn.norm_q.weight")) &&
                   nd == 1) {
            // The query norm holds one value per channel of a single head, so its length is the
            // head width. The separate flag records that the tensor exists, which lets a length of
            // zero be refused later instead of passing for a missing norm.
            head_width = e0;
            head_seen  = true;
        } else if ((ends_with(name, "single_stream_layers.0.attn.to_k.weight") ||
                    ends_with(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight")) &&
                   nd == 2) {
            key_width = e1;
        } else if (ends_with(name, "norm_out.linear_2.weight") && nd == 2) {
            c.out_channels = e1 / pp;
        }
    }
    bool overflow          = false;
    // At least one single-stream block is assumed even if no name matches, while the double-stream
    // count may be zero.
    c.layers               = std::max<int64_t>(1, count_blocks(tensor_storage_map, prefix, "single_stream_layers.", &overflow));
    c.double_stream_layers = count_blocks(tensor_storage_map, prefix, "double_stream_layers.", &overflow);
    // The three refiner stacks share one depth, the largest found among them, and at least one.
    int64_t refiners       = 0;
    for (const char* k : {"noise_refiner.", "ref_image_refiner.", "context_refiner."}) {
        refiners = std::max(refiners, count_blocks(tensor_storage_map, prefix, k, &overflow));
    }
    c.refiner_layers = std::max<int64_t>(1, refiners);
    if (head_width > 0) {
        c.head_dim     = head_width;
        c.axes_dim_sum = head_width;
        // For example, a width of 3360 with heads of 120 gives 28 heads, and a key width of 840
        // gives 7 key/value heads. Remainders are lost here; the checks below look for them.
        c.heads        = c.hidden / head_width;
        if (key_width > 0) {
            c.kv_heads = key_width / head_width;
        }
        // Other head widths are split evenly into three axes, so 96 becomes 32, 32, 32. A width
        // that is not a multiple of 3 keeps the default axes and is then caught by the comparison
        // of sums.
        if (head_width % 3 == 0 && head_width != 120) {
            const int a = (int)(head_width / 3);
            c.axes_dim  = {a, a, a};
        }
    }
    c.adaln_dim = modulation_width(c.hidden);
    LOG_DEBUG(
        "boogu_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, heads=%lld, "
        "kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
        (long long)c.layers, (long long)c.double_stream_layers, (long long)c.refiner_layers, (long long)c.hidden,
        (long long)c.heads, (long long)c.kv_heads, (long long)c.head_dim, (long long)c.in_channels,
        (long long)c.out_channels);

    int axes_sum = 0;
    for (int a : c.axes_dim) axes_sum += a;
    // The order of the checks matters: positive sizes are established before the messages and
    // rules that build on them.
    if (overflow) {
        c.error = "boogu_image: a block index is out of range";
    } else if (c.hidden <= 0 || c.cap_feat_dim <= 0 || c.in_channels <= 0 || c.out_channels <= 0) {
        c.error = why("sizes must be positive (hidden %lld, text %lld)", c.hidden, c.cap_feat_dim);
    } else if (head_seen && (head_width <= 0 || c.hidden % head_width != 0)) {
        // A width of 3400 with heads of 120 leaves 40 over and is refused here, although the
        // division above gave a plausible 28.
        c.error = why("the head width %lld does not divide the width %lld into whole heads", head_width, c.hidden);
    } else if (!head_seen && c.hidden != c.heads * c.head_dim) {
        // Without a head width the published 28 heads of 120 stay, which
        // only fit the published width.
        c.error = why("no head width for width %lld", c.hidden);
    } else if (axes_sum != c.axes_dim_sum) {
        // The rotary table follows the head width; axes that do not add up
        // to it would leave part of every head unrotated or overrun it.
        c.error = why("head width %lld splits into no three rotary axes (neither 120 nor a multiple of 3)",
                      c.head_dim);
    } else if (c.axes_dim[0] % 2 != 0) {
        // Rotation works on pairs of values, so an axis needs an even width. A head of 99 splits
        // into 33, 33, 33 and is refused. Testing the first axis is enough for the even split,
        // where all three are equal.
        c.error = why("head width %lld gives rotary axes of odd width %lld", c.head_dim, c.axes_dim[0]);
    } else if (c.heads <= 0 || c.kv_heads <= 0 || c.heads % c.kv_heads != 0 ||
               (key_width > 0 && key_width != c.kv_heads * c.head_dim)) {
        // Each key/value head serves a whole group of query heads, as 28 over 7 gives groups of
        // four. The key width must also be an exact product: 850 with heads of 120 rounds down to
        // 7 heads, but 7 * 120 is 840.
        c.error = why("%lld query heads cannot share %lld key/value heads", c.heads, c.kv_heads);
    }
    return c;
}

// ---------------------------------------------------------------- blocks

LuminaRMSNormZero::LuminaRMSNormZero(int64_t dim, float eps) {
    // Four vectors of width dim come out of one projection of the time embedding; forward cuts
    // them apart.
    blocks["linear"] = std::make_shared<Linear>(modulation_width(dim), 4 * dim, true);
    blocks["norm"]   = std::make_shared<RMSNorm>(dim, eps);
}

// Returns the normalised tokens, already scaled by the first chunk, followed by the other three
// chunks untouched. Callers address them by index: in the plain block 1 gates attention, 2 scales
// the feed-forward input and 3 gates its output.
std::vector<ggml_tensor*> LuminaRMSNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* z  = child<Linear>("linear")->forward(ctx, ggml_silu(g, temb));
    auto chunks     = ggml_ext_chunk(g, z, 4, 0);
    ggml_tensor* n  = child<RMSNorm>("norm")->forward(ctx, x);
    // Amounts to n * (1 + scale), so a scale of zero leaves the normalised tokens unchanged.
    n               = ggml_add(g, n, ggml_mul(g, n, column(g, chunks[0])));
    return {n, chunks[1], chunks[2], chunks[3]};
}

// The residual-feeding product overflows half precision on the back ends
// that accumulate in it.
LuminaFeedForward::LuminaFeedForward(int64_t dim, int64_t multiple_of)
    : SwiGLUFeedForward(dim, ffn_width(dim, multiple_of), {"linear_1", "linear_3", "linear_2"},
                        {1.f, false, true}) {}

// Queries get heads * head_dim channels, keys and values only kv_heads * head_dim, as several
// query heads share one key/value head. The norms are one head wide.
Attention::Attention(int64_t dim, int64_t head_dim, int64_t heads, int64_t kv_heads, float eps)
    : head_dim(head_dim), heads(heads), kv_heads(kv_heads) {
    blocks["to_q"]     = std::make_shared<Linear>(dim, heads * head_dim, false);
    blocks["to_k"]     = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["to_v"]     = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(heads * head_dim, dim, false);
}

// Self-attention over x. pe needs one entry per token of x, so callers slice the full table before
// passing it.
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    Linear* out     = child<Linear>("to_out.0");
    if (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm")) {
        // Has to be set before the projection runs at the end. The flag lives on the layer itself,
        // so it stays set for later calls.
        out->force_prec_f32 = true;
    }
    TwoStream::Heads h = TwoStream::project(ctx, x, child<Linear>("to_q"), child<Linear>("to_k"),
                                            child<Linear>("to_v"), head_dim, heads, kv_heads);
    // Queries and keys are normalised first and rotated afterwards; values get neither.
    ggml_tensor* q = Rope::apply_rope(g, child<RMSNorm>("norm_q")->forward(ctx, h.q), pe, true);
    ggml_tensor* k = Rope::apply_rope(g, child<RMSNorm>("norm_k")->forward(ctx, h.k), pe, true);
    const bool bf16 = bf16_projections({"to_q", "to_k"});
    ggml_tensor* o  = ggml_ext_attention_ext(g, ctx->backend, q, k, h.v, heads, nullptr, true, ctx->flash_attn_enabled,
                                             1.f, bf16);
    return out->forward(ctx, o);
}

// Text and image have their own query, key, value and output projections but share the norms and
// the last projection, to_out.0.
BooguImageJointAttention::BooguImageJointAttention(int64_t dim, int64_t head_dim, int64_t heads, int64_t kv_heads)
    : head_dim(head_dim), heads(heads), kv_heads(kv_heads) {
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, kQkEps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, kQkEps);
    blocks["to_out.0"] = std::make_shared<Linear>(heads * head_dim, dim, false);
    for (const char* s : {"img", "instruct"}) {
        // Gives keys such as processor.img_to_q; the lambdas in forward put the same strings
        // together, so both places must change together.
        const std::string p = std::string("processor.") + s;
        blocks[p + "_to_q"] = std::make_shared<Linear>(dim, heads * head_dim, false);
        blocks[p + "_to_k"] = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
        blocks[p + "_to_v"] = std::make_shared<Linear>(dim, kv_heads * head_dim, false);
    }
    blocks["processor.instruct_out"] = std::make_shared<Linear>(heads * head_dim, dim, false);
    blocks["processor.img_out"]      = std::make_shared<Linear>(heads * head_dim, dim, false);
}

// Both streams attend over their joint sequence and come back as one tensor with the text tokens
// first, which is what the double-stream block relies on when it cuts the result.
ggml_tensor* BooguImageJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* instruct,
                                               ggml_tensor* pe) {
    Linear* out = child<Linear>("to_out.0");
    if (ggml_ext_backend_is(ctx->backend, "Vulkan") || ggml_ext_backend_is(ctx->backend, "ROCm")) {
        out->force_prec_f32 = true;
    }
    auto heads_of = [&](ggml_tensor* x, const char* s) {
        const std::string p = std::string("processor.") + s;
        return TwoStream::project(ctx, x, child<Linear>(p + "_to_q"), child<Linear>(p + "_to_k"),
                                  child<Linear>(p + "_to_v"), head_dim, heads, kv_heads);
    };
    // One pair of norms serves both streams.
    const TwoStream::Norms shared{child<RMSNorm>("norm_q"), child<RMSNorm>("norm_k")};
    TwoStream::Options opt;
    auto bf16_qk = [&](const char* s) {
        const std::string p = std::string("processor.") + s;
        return bf16_projections({p + "_to_q", p + "_to_k"});
    };
    opt.heads        = heads;
    // A single setting covers the joint attention, so it holds only when the query and key
    // projections of both streams qualify.
    opt.bf16_weights = bf16_qk("img") && bf16_qk("instruct");
    // The text goes in first, so pe must list text positions before image positions, and
    // parts.first is the text.
    auto parts = TwoStream::attend(ctx, heads_of(instruct, "instruct"), heads_of(img, "img"), shared, shared, pe, opt);
    ggml_tensor* t = child<Linear>("processor.instruct_out")->forward(ctx, parts.first);
    ggml_tensor* i = child<Linear>("processor.img_out")->forward(ctx, parts.second);
    // Each stream has been through its own output layer; the shared one then runs over the
    // rejoined sequence.
    return out->forward(ctx, ggml_concat(ctx->ggml_ctx, t, i, 1));
}

// modulation decides which kind of norm is registered as norm1. Both kinds use the same key, so
// forward has to fetch it with the matching type, and it branches on the stored flag for that
// reason.
BooguImageTransformerBlock::BooguImageTransformerBlock(int64_t dim, int64_t heads, int64_t kv_heads,
                                                       int64_t multiple_of, float eps, bool modulation)
    : modulation(modulation) {
    blocks["attn"]         = std::make_shared<Attention>(dim, dim / heads, heads, kv_heads, kQkEps);
    blocks["feed_forward"] = std::make_shared<LuminaFeedForward>(dim, multiple_of);
    if (modulation) {
        blocks["norm1"] = std::make_shared<LuminaRMSNormZero>(dim, eps);
    } else {
        blocks["norm1"] = std::make_shared<RMSNorm>(dim, eps);
    }
    for (const char* n : {"ffn_norm1", "norm2", "ffn_norm2"}) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Attention and feed-forward are each normalised on the way in and again on the way out, before
// the residual sum. With modulation, temb also scales the inputs and gates the outputs.
ggml_tensor* BooguImageTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 ggml_tensor* temb) {
    ggml_context* g = ctx->ggml_ctx;
    auto norm       = [&](const char* n, ggml_tensor* t) { return child<RMSNorm>(n)->forward(ctx, t); };
    Attention* attn = child<Attention>("attn");
    auto* ff        = child<LuminaFeedForward>("feed_forward");
    if (!modulation) {
        // The plain path ignores temb, which lets the context refiner pass a null pointer.
        x = ggml_add(g, x, norm("norm2", attn->forward(ctx, norm("norm1", x), pe)));
        return ggml_add(g, x, norm("ffn_norm2", ff->forward(ctx, norm("ffn_norm1", x))));
    }
    GGML_ASSERT(temb != nullptr);
    auto m = child<LuminaRMSNormZero>("norm1")->forward(ctx, x, temb);
    // m[0] is the normalised and scaled input and m[1] the gate. All four values come from the x
    // before this line, including those the feed-forward uses below.
    x      = gated_add(g, x, m[1], norm("norm2", attn->forward(ctx, m[0], pe)));
    ggml_tensor* f = norm("ffn_norm1", x);
    // The feed-forward has its own norm, so the scale m[2] is applied here by hand, again as f *
    // (1 + scale).
    f              = ggml_add(g, f, ggml_mul(g, f, column(g, m[2])));
    return gated_add(g, x, m[3], norm("ffn_norm2", ff->forward(ctx, f)));
}

// The image stream has three modulated norms because it takes part in joint attention, an
// attention of its own and a feed-forward; the text stream has no attention of its own and needs
// two.
BooguImageDoubleStreamBlock::BooguImageDoubleStreamBlock(int64_t dim, int64_t heads, int64_t kv_heads,
                                                         int64_t multiple_of, float eps) {
    blocks["img_instruct_attn"]     = std::make_shared<BooguImageJointAttention>(dim, dim / heads, heads, kv_heads);
    blocks["img_self_attn"]         = std::make_shared<Attention>(dim, dim / heads, heads, kv_heads, kQkEps);
    blocks["img_feed_forward"]      = std::make_shared<LuminaFeedForward>(dim, multiple_of);
    blocks["instruct_feed_forward"] = std::make_shared<LuminaFeedForward>(dim, multiple_of);
    for (const char* n : {"img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"}) {
        blocks[n] = std::make_shared<LuminaRMSNormZero>(dim, eps);
    }
    for (const char* n : {"img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2", "instruct_attn_norm",
                          "instruct_ffn_norm1", "instruct_ffn_norm2"}) {
        blocks[n] = std::make_shared<RMSNorm>(dim, eps);
    }
}

// Returns the updated image and text streams in that order. joint_pe covers text and image tokens,
// img_pe the image stream alone.
std::pair<ggml_tensor*, ggml_tensor*> BooguImageDoubleStreamBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                           ggml_tensor* instruct,
                                                                           ggml_tensor* joint_pe, ggml_tensor* img_pe,
                                                                           ggml_tensor* temb) {
    ggml_context* g = ctx->ggml_ctx;
    auto norm       = [&](const char* n, ggml_tensor* t) { return child<RMSNorm>(n)->forward(ctx, t); };
    auto mod        = [&](const char* n, ggml_tensor* t) { return child<LuminaRMSNormZero>(n)->forward(ctx, t, temb); };
    // Every modulation reads the block inputs, before any residual update.
    auto i1 = mod("img_norm1", img), i2 = mod("img_norm2", img), i3 = mod("img_norm3", img);
    auto t1 = mod("instruct_norm1", instruct), t2 = mod("instruct_norm2", instruct);
    const int64_t Lt = instruct->ne[1];

    ggml_tensor* J  = child<BooguImageJointAttention>("img_instruct_attn")->forward(ctx, i1[0], t1[0], joint_pe);
    // The joint result starts with the Lt text tokens, and the rest belongs to the image.
    ggml_tensor* Jt = ggml_ext_slice(g, J, 1, 0, Lt);
    ggml_tensor* Ji = ggml_ext_slice(g, J, 1, Lt, J->ne[1]);
    // The image's own attention reads the block input through img_norm3, not the joint result, so
    // the two attentions do not depend on each other.
    ggml_tensor* S  = child<Attention>("img_self_attn")->forward(ctx, i3[0], img_pe);

    // Both attention results are added one after the other, each with the gate of the norm that
    // fed it.
    img = gated_add(g, img, i1[1], norm("img_attn_norm", Ji));
    img = gated_add(g, img, i3[1], norm("img_self_attn_norm", S));
    // The feed-forward input: img_norm2's own normalisation scaled by
    // img_norm1's third chunk and shifted by img_norm2's second.
    ggml_tensor* u = ggml_add(g, ggml_add(g, i2[0], ggml_mul(g, i2[0], column(g, i1[2]))), column(g, i2[1]));
    // The input u comes from the block input and not from the img updated just above; the
    // attention results reach this step only through the residual sum. The gate is the fourth
    // chunk of img_norm1.
    img = gated_add(g, img, i1[3], norm("img_ffn_norm2", child<LuminaFeedForward>("img_feed_forward")
                                                             ->forward(ctx, norm("img_ffn_norm1", u))));

    // The text stream follows the image recipe without the second attention: gates from
    // instruct_norm1, feed-forward input from instruct_norm2.
    instruct       = gated_add(g, instruct, t1[1], norm("instruct_attn_norm", Jt));
    ggml_tensor* w = ggml_add(g, ggml_add(g, t2[0], ggml_mul(g, t2[0], column(g, t1[2]))), column(g, t2[1]));
    instruct = gated_add(g, instruct, t1[3], norm("instruct_ffn_norm2", child<LuminaFeedForward>("instruct_feed_forward")
                                                                           ->forward(ctx, norm("instruct_ffn_norm1", w))));
    return {img, instruct};
}

namespace {

// Groups the layers for time and caption under one name and has no forward;
// BooguImageModel::forward runs them one by one, since they work on separate inputs.
class LuminaCombinedTimestepCaptionEmbedding : public GGMLBlock {
public:
    int frequency_embedding_size = 256;
    float t_scale;
    LuminaCombinedTimestepCaptionEmbedding(const BooguConfig& c) : t_scale(c.t_scale) {
        // The time embedding leaves at this width, which is the input width of the modulation
        // layers, while the caption is projected to the full hidden width.
        const int64_t w                   = modulation_width(c.hidden);
        blocks["timestep_embedder"]       = std::make_shared<Qwen::TimestepEmbedding>(frequency_embedding_size, w, w);
        blocks["caption_embedder.0"]      = std::make_shared<RMSNorm>(c.cap_feat_dim, c.norm_eps);
        blocks["caption_embedder.1"]      = std::make_shared<Linear>(c.cap_feat_dim, c.hidden, true);
    }
};

// The last layer: normalises the tokens, scales them by a projection of temb and maps each to the
// values of one patch.
class LuminaLayerNormContinuous : public GGMLBlock {
public:
    explicit LuminaLayerNormContinuous(const BooguConfig& c) {
        // adaln_dim has to equal the width of temb; detect_from_weights sets it with the same
        // modulation_width that the embedder uses.
        blocks["linear_1"] = std::make_shared<Linear>(c.adaln_dim, c.hidden, true);
        blocks["norm"]     = std::make_shared<LayerNorm>(c.hidden, 1e-6f, false, false);
        blocks["linear_2"] = std::make_shared<Linear>(c.hidden, (int64_t)c.patch_size * c.patch_size * c.out_channels,
                                                      true);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb) {
        ggml_context* g = ctx->ggml_ctx;
        ggml_tensor* s  = child<Linear>("linear_1")->forward(ctx, ggml_silu(g, temb));
        ggml_tensor* h  = child<LayerNorm>("norm")->forward(ctx, x);
        // Only a scale is applied, no shift, so a zero projection leaves the normalised tokens as
        // they are.
        h               = ggml_add(g, h, ggml_mul(g, h, column(g, s)));
        return child<Linear>("linear_2")->forward(ctx, h);
    }
};

}  // namespace

// ---------------------------------------------------------------- network

BooguImageModel::BooguImageModel(const BooguConfig& cfg) : config(cfg) {
    const BooguConfig& c = config;
    const int64_t D = c.hidden, pp = (int64_t)c.patch_size * c.patch_size;
    // Image and reference patches have equal size but separate projections, so the weights of one
    // cannot serve the other.
    blocks["x_embedder"]               = std::make_shared<Linear>(pp * c.in_channels, D, true);
    blocks["ref_image_patch_embedder"] = std::make_shared<Linear>(pp * c.in_channels, D, true);
    blocks["time_caption_embed"]       = std::make_shared<LuminaCombinedTimestepCaptionEmbedding>(c);
    auto block = [&](bool modulation) {
        return std::make_shared<BooguImageTransformerBlock>(D, c.heads, c.kv_heads, c.multiple_of, c.norm_eps,
                                                            modulation);
    };
    for (int64_t i = 0; i < c.refiner_layers; i++) {
        const std::string n                    = std::to_string(i);
        blocks["noise_refiner." + n]     = block(true);
        blocks["ref_image_refiner." + n] = block(true);
        // The context refiner is the one stack built without modulation, and forward accordingly
        // gives it no temb.
        blocks["context_refiner." + n]   = block(false);
    }
    for (int64_t k = 0; k < c.double_stream_layers; k++) {
        blocks["double_stream_layers." + std::to_string(k)] =
            std::make_shared<BooguImageDoubleStreamBlock>(D, c.heads, c.kv_heads, c.multiple_of, c.norm_eps);
    }
    for (int64_t j = 0; j < c.layers; j++) {
        blocks["single_stream_layers." + std::to_string(j)] = block(true);
    }
    blocks["norm_out"] = std::make_shared<LuminaLayerNormContinuous>(c);
}

void BooguImageModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // One learned vector of the hidden width per reference slot. It is a bare parameter and not a
    // child layer, so it is created here and read through params.
    params["image_index_embedding"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.hidden, kReferenceIndexRows);
}

// Embeds time, caption, image and references, refines each stream, runs the paired and then the
// joint blocks, and cuts the image out of the end of the sequence. context is required, since it
// is embedded without a null test.
ggml_tensor* BooguImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe, const std::vector<ggml_tensor*>& refs) {
    ggml_context* g      = ctx->ggml_ctx;
    const BooguConfig& c = config;
    const int p          = c.patch_size;
    GGML_ASSERT(x->ne[3] == 1);
    const int64_t W = x->ne[0], H = x->ne[1];

    auto* tce = child<LuminaCombinedTimestepCaptionEmbedding>("time_caption_embed");
    // The network was trained on the flipped time: 0 is noise, 1 the data.
    ggml_tensor* t_flip = ggml_sub(g, ggml_ext_full(g, 1.f, timesteps->ne[0], timesteps->ne[1], timesteps->ne[2],
                                                    timesteps->ne[3]),
                                   timesteps);
    // Works on the flipped value, so a timestep of 0.25 is embedded as 0.75.
    ggml_tensor* temb   = ggml_ext_timestep_embedding(g, t_flip, tce->frequency_embedding_size, 10000, tce->t_scale);
    temb                = tce->child<Qwen::TimestepEmbedding>("timestep_embedder")->forward(ctx, temb);
    ggml_tensor* cap    = tce->child<RMSNorm>("caption_embedder.0")->forward(ctx, context);
    cap                 = tce->child<Linear>("caption_embedder.1")->forward(ctx, cap);

    ggml_tensor* img      = DiT::pad_and_patchify(ctx, x, p, p, false);
    // Taken before the references are joined in front; the final cut needs the length of the image
    // alone.
    const int64_t img_len = img->ne[1];
    img                   = child<Linear>("x_embedder")->forward(ctx, img);

    ggml_tensor* ref_tokens = nullptr;
    for (size_t i = 0; i < refs.size(); i++) {
        ggml_tensor* r   = DiT::pad_and_patchify(ctx, refs[i], p, p, false);
        r                = child<Linear>("ref_image_patch_embedder")->forward(ctx, r);
        // References beyond the last row of the table share that last row, which keeps the view
        // inside the tensor.
        const int64_t row = std::min<int64_t>((int64_t)i, kReferenceIndexRows - 1);
        ggml_tensor* idx = ggml_view_1d(g, params["image_index_embedding"], c.hidden,
                                        (size_t)row * params["image_index_embedding"]->nb[1]);
        // The same vector is added to all tokens of this reference and so tells them apart from
        // those of another.
        r                = ggml_add(g, r, idx);
        ref_tokens       = ref_tokens == nullptr ? r : ggml_concat(g, ref_tokens, r, 1);
    }
    const int64_t txt_len = cap->ne[1];
    const int64_t ref_len = ref_tokens != nullptr ? ref_tokens->ne[1] : 0;
    // Guards the layout on which all the slices rest. With 10 text, 20 reference and 30 image
    // tokens the table has 60 entries: text 0 to 9, references 10 to 29, image 30 to 59.
    GGML_ASSERT(pe->ne[3] == txt_len + ref_len + img_len);

    ggml_tensor* cap_pe = tokens(g, pe, 0, txt_len);
    // The image entries lie behind the references, although the image tokens are still on their
    // own at this stage.
    ggml_tensor* img_pe = tokens(g, pe, txt_len + ref_len, img_len);
    for (int64_t i = 0; i < c.refiner_layers; i++) {
        const std::string n = "context_refiner." + std::to_string(i);
        cap = child<BooguImageTransformerBlock>(n)->forward(ctx, cap, cap_pe, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(cap, "boogu." + n, "txt");
    }
    for (int64_t i = 0; i < c.refiner_layers; i++) {
        const std::string n = "noise_refiner." + std::to_string(i);
        img = child<BooguImageTransformerBlock>(n)->forward(ctx, img, img_pe, temb);
        sd::ggml_graph_cut::mark_graph_cut(img, "boogu." + n, "img");
    }
    if (ref_tokens != nullptr) {
        ggml_tensor* ref_pe = tokens(g, pe, txt_len, ref_len);
        for (int64_t i = 0; i < c.refiner_layers; i++) {
            const std::string n = "ref_image_refiner." + std::to_string(i);
            ref_tokens = child<BooguImageTransformerBlock>(n)->forward(ctx, ref_tokens, ref_pe, temb);
            sd::ggml_graph_cut::mark_graph_cut(ref_tokens, "boogu." + n, "ref_img");
        }
        // References go in front of the image, in the order of the table, and this must happen
        // after both have been refined.
        img = ggml_concat(g, ref_tokens, img, 1);
    }
    // img now holds references and image together, so this slice covers everything behind the
    // text.
    ggml_tensor* stream_pe = tokens(g, pe, txt_len, img->ne[1]);
    for (int64_t k = 0; k < c.double_stream_layers; k++) {
        const std::string n = "double_stream_layers." + std::to_string(k);
        // The block receives the full table for its joint attention and the slice without text for
        // the image attention.
        auto r = child<BooguImageDoubleStreamBlock>(n)->forward(ctx, img, cap, pe, stream_pe, temb);
        img    = r.first;
        cap    = r.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "boogu." + n, "img");
        sd::ggml_graph_cut::mark_graph_cut(cap, "boogu." + n, "txt");
    }
    // Text in front, then references, then image: the order of the full table, which the
    // single-stream blocks use unsliced.
    ggml_tensor* h = ggml_concat(g, cap, img, 1);
    for (int64_t j = 0; j < c.layers; j++) {
        const std::string n = "single_stream_layers." + std::to_string(j);
        h = child<BooguImageTransformerBlock>(n)->forward(ctx, h, pe, temb);
        sd::ggml_graph_cut::mark_graph_cut(h, "boogu." + n, "hidden_states");
    }
    h = child<LuminaLayerNormContinuous>("norm_out")->forward(ctx, h, temb);
    // The image is the tail of the sequence, so the last img_len tokens are kept and text and
    // references are dropped.
    h = ggml_ext_slice(g, h, 1, h->ne[1] - img_len, h->ne[1]);
    // W and H are those of x before padding, so the result has its size again.
    h = DiT::unpatchify_and_crop(g, h, H, W, p, p, false);
    // The network predicts the flow towards the data; the sampler steps
    // along the opposite direction.
    return ggml_ext_scale(g, h, -1.f);
}

// ---------------------------------------------------------------- runner

void append_spatial_ids(std::vector<std::vector<float>>& ids, int bs, int64_t offset, int64_t h, int64_t w) {
    // The grid is built once, row by row with the column running fastest, and appended bs times.
    // All its entries share the same first coordinate.
    std::vector<std::vector<float>> grid;
    grid.reserve((size_t)(h * w));
    for (int64_t r = 0; r < h; r++) {
        for (int64_t c = 0; c < w; c++) {
            grid.push_back({(float)offset, (float)r, (float)c});
        }
    }
    for (int b = 0; b < bs; b++) {
        ids.insert(ids.end(), grid.begin(), grid.end());
    }
}

std::vector<std::vector<float>> position_ids(int64_t txt_len, int64_t W, int64_t H, int p,
                                             const std::vector<std::pair<int64_t, int64_t>>& refs) {
    std::vector<std::vector<float>> ids;
    for (int64_t i = 0; i < txt_len; i++) {
        // Text tokens move along all three axes at once, so token 5 sits at (5, 5, 5).
        ids.push_back({(float)i, (float)i, (float)i});
    }
    // Number of patches along a side, rounded up: 33 with patches of 2 gives (33 + 1) / 2 = 17.
    auto up         = [p](int64_t n) { return (n + (p - n % p) % p) / p; };
    int64_t offset  = txt_len;
    for (const auto& r : refs) {
        // The pairs hold width first and height second, the order in which build_graph fills them.
        const int64_t h = up(r.second), w = up(r.first);
        append_spatial_ids(ids, 1, offset, h, w);
        // The next image starts after the longer side of this one. With 10 text tokens and a
        // reference of 16 by 24 patches, the reference sits at 10 and what follows at 34.
        offset += std::max(h, w);
    }
    // The image comes last, so its first coordinate depends on how many references there are and
    // how large.
    append_spatial_ids(ids, 1, offset, up(H), up(W));
    return ids;
}

BooguImageRunner::BooguImageRunner(ggml_backend_t backend,
                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // Detection has to finish first, since the network takes all its sizes from config. compute
    // later uses ok() and config.error to refuse calls.
    config  = BooguConfig::detect_from_weights(tensor_storage_map, prefix);
    network = build_detected_network<BooguImageModel>(config, params_ctx, tensor_storage_map, prefix);
}

void BooguImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Adds nothing when no network was built.
    if (network) {
        network->get_param_tensors(tensors, p);
    }
}

// Makes the graph inputs, computes the rotary table for this call's sizes and appends the network.
// It expects a context that is present, which compute has checked.
ggml_cgraph* BooguImageRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                           const sd::Tensor<float>& context,
                                           const std::vector<sd::Tensor<float>>& ref_latents) {
    // A weight adapter adds operations of its own, so the graph is made larger by the amount it
    // asks for.
    ggml_cgraph* gf    = new_graph_custom(65536 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    GGML_ASSERT(x_t->ne[3] == 1);
    ggml_tensor* ctx_t = make_input(context);
    std::vector<ggml_tensor*> refs;
    std::vector<std::pair<int64_t, int64_t>> sizes;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input(r));
        // Sizes are recorded in the order of refs, so the position rows line up with the reference
        // tokens.
        sizes.push_back({refs.back()->ne[0], refs.back()->ne[1]});
    }
    const auto ids = position_ids(ctx_t->ne[1], x_t->ne[0], x_t->ne[1], config.patch_size, sizes);
    pe_vec         = Rope::embed_nd(ids, 1, (float)config.rope_theta, config.axes_dim);
    const int64_t half = config.axes_dim_sum / 2;
    // Each position has one 2x2 matrix per pair of head channels. With an axes sum of 120, half is
    // 60 and a position takes 240 floats, so the last axis comes out as the number of tokens.
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_vec.size() / half / 4);
    ggml_set_input(pe);
    // pe_vec is a member, so this pointer stays valid after the function returns, until the next
    // build replaces the content.
    set_input_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out       = network->forward(&rctx, x_t, t_t, ctx_t, pe, refs);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks the call, the caption and the references in turn, and returns an empty tensor as soon as
// one of them is refused.
sd::Tensor<float> BooguImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Comes before anything else because params.x and params.timesteps are dereferenced below.
    if (!check_single_image_call("boogu_image", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // The caption comes from the LLM conditioner; a missing one or one of
    // another width (another text encoder) cannot be embedded.
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    if (!check_text_sequence("boogu_image", context, config.cap_feat_dim, "hidden states")) {
        return {};
    }
    bool refs_ok = false;
    const std::vector<sd::Tensor<float>>& refs =
        network_reference_latents("boogu_image", params, config.in_channels, &refs_ok);
    if (!refs_ok) {
        return {};
    }
    // The lambda refers to x, context and refs by reference; they live until compute returns.
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, context, refs); },
                                             n_threads);
    // Gives the result the same number of dimensions as x.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Boogu
