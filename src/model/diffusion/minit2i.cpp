/*
 * Reads the network's dimensions from the weight tensors, builds a two-stream image and text
 * transformer from them, and runs it on one image at a time. A call is checked first, then the
 * position tables for its grid and text length are fetched or rebuilt, and only then is the graph
 * built, because the graph refers to those cached tensors. Inside the network, text passes through
 * its own blocks before both streams attend jointly; the image tokens are then cut out and folded
 * back into an image. Problems with the weights are kept as text in the config instead of being
 * thrown, and the runner hands that text to its call check.
 */
#include "model/diffusion/minit2i.h"

#include "model/common/grid_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/common/two_stream_attention.h"
#include "model/diffusion/dit.h"

namespace MiniT2I {

namespace {

// Values are passed as long long, so formats must use %lld, with at most three of them.
std::string why(const char* fmt, long long a, long long b = 0, long long c = 0) {
    return DiT::config_error("minit2i", fmt, a, b, c);
}

}  // namespace

// Truncates the scaled width, then rounds it up to a multiple of 8: 2045 becomes 2048, and 2048
// stays as it is.
int64_t MiniT2IConfig::swiglu_hidden(int64_t d) const {
    const int64_t f = static_cast<int64_t>(static_cast<float>(d) * mlp_ratio);
    return (f + 7) / 8 * 8;
}

// Makes one pass over the tensors with the given prefix, in map order, and fills in whatever each
// known name reveals; fields with no matching tensor keep their defaults. Consistency is checked
// after the loop, since related tensors may come in any order. Callers must look at the error
// field before using the result.
MiniT2IConfig MiniT2IConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                 const std::string& prefix) {
    MiniT2IConfig c;
    // -1 means the tensor was not seen, which turns off the matching width check below.
    int64_t final_out = -1, qkv_width = -1;
    bool overflow     = false;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        const int nd            = ts.n_dims;
        const int64_t* ne       = ts.ne;
        if (ends_with(name, "img_embedder.proj1.weight") && nd == 4) {
            // ggml lists dimensions innermost first, so a convolution kernel reads as width,
            // height, input channels, output channels.
            c.patch          = ne[0];
            c.in_channels    = ne[2];
            c.bottleneck_dim = ne[3];
            if (ne[1] != ne[0]) {
                c.error = why("the patch kernel is %lld x %lld, not square", ne[0], ne[1]);
            }
        } else if (ends_with(name, "img_embedder.proj2.weight") && nd == 4) {
            c.bottleneck_dim = ne[2];
            c.hidden_size    = ne[3];
        } else if (ends_with(name, "txt_embedder.weight") && nd == 2) {
            c.context_dim     = ne[0];
            c.txt_hidden_size = ne[1];
        } else if (ends_with(name, "pooled_embedder.weight") && nd == 2) {
            c.vec_dim = ne[1];
        } else if (ends_with(name, "double_blocks.0.img_qkv.weight") && nd == 2) {
            c.hidden_size = ne[0];
            qkv_width     = ne[1];
            // The fused width gives only the product of head count and head width, so two known
            // hidden sizes select the split directly. Any other size assumes heads of 64, which
            // makes 3 * 64 = 192 values per head: a width of 1152 gives 6 heads. Widths below 384
            // give one head, so the count never drops to zero and a wrong width is reported by the
            // q/k/v check.
            if (ne[0] == 768) {
                c.heads    = 12;
                c.head_dim = 64;
            } else if (ne[0] == 1248) {
                c.heads    = 24;
                c.head_dim = 52;
            } else if (ne[1] > 2) {
                c.head_dim = 64;
                c.heads    = ne[1] < 384 ? 1 : ne[1] / 192;
            }
        } else if (ends_with(name, "final_layer.linear.weight") && nd == 2) {
            c.hidden_size = ne[0];
            final_out     = ne[1];
            if (c.patch * c.patch != 0) {
                // Integer division can drop a remainder. With patch 16, a width of 770 gives 3
                // channels, and the final check then compares 770 with 768 and reports it.
                c.in_channels = ne[1] / (c.patch * c.patch);
            }
        }
        // The depth is the highest block index plus one, so the order in which blocks appear does
        // not matter. An index out of range sets the overflow flag, which is reported after the
        // loop.
        c.double_blocks =
            std::max(c.double_blocks, DiT::block_index(name, "double_blocks.", DiT::kMaxBlockIndex, &overflow) + 1);
        c.txt_blocks =
            std::max(c.txt_blocks, DiT::block_index(name, "txt_preamble_blocks.", DiT::kMaxBlockIndex, &overflow) + 1);
    }
    if (c.double_blocks < 1) {
        // Used when no tensor name carried a block index; the depth then follows from the hidden
        // size.
        c.double_blocks = c.hidden_size == 1248 ? 23 : 17;
    }
    if (c.txt_blocks < 1) {
        c.txt_blocks = 2;
    }
    LOG_DEBUG(
        "minit2i: hidden_size=%lld, txt_hidden_size=%lld, heads=%lld, head_dim=%lld, double_blocks=%lld, "
        "txt_blocks=%lld, patch=%lld, in_channels=%lld",
        (long long)c.hidden_size, (long long)c.txt_hidden_size, (long long)c.heads, (long long)c.head_dim,
        (long long)c.double_blocks, (long long)c.txt_blocks, (long long)c.patch, (long long)c.in_channels);

    // An error found during the scan takes precedence over the checks below, and among those the
    // first failing one is reported.
    if (!c.error.empty()) {
        return c;
    }
    if (overflow) {
        c.error = "minit2i: a block index is out of range";
    } else if (c.patch <= 0) {
        c.error = why("the patch kernel has no width (%lld)", c.patch);
    } else if (c.in_channels <= 0 || c.bottleneck_dim <= 0 || c.hidden_size <= 0 || c.context_dim <= 0 ||
               c.vec_dim <= 0 || c.heads <= 0 || c.head_dim <= 0) {
        c.error = why("sizes must be positive (channels %lld, bottleneck %lld, hidden %lld)", c.in_channels,
                      c.bottleneck_dim, c.hidden_size);
    } else if (c.hidden_size != c.txt_hidden_size) {
        c.error = why("image width %lld and text width %lld differ; the final layer runs over both", c.hidden_size,
                      c.txt_hidden_size);
    } else if (c.hidden_size % 4 != 0 || c.head_dim % 4 != 0) {
        // The table builders assert these same conditions. Checking here turns an abort into an
        // error message.
        c.error = why("image width %lld and head width %lld must be multiples of 4 for the position tables",
                      c.hidden_size, c.head_dim);
    } else if (qkv_width >= 0 && qkv_width != 3 * c.heads * c.head_dim) {
        // For 12 heads of 64 the fused width must be 2304. split_qkv() relies on this when it
        // reshapes the projection.
        c.error = why("fused q/k/v width %lld is not three times %lld heads of %lld", qkv_width, c.heads, c.head_dim);
    } else if (final_out >= 0 && final_out != c.patch * c.patch * c.in_channels) {
        c.error = why("the final layer writes %lld values, not a patch of %lld x %lld pixels", final_out, c.patch,
                      c.in_channels);
    }
    return c;
}

// ---------------------------------------------------------------- blocks

SwiGLUMlp::SwiGLUMlp(int64_t dim, int64_t hidden) : SwiGLUFeedForward(dim, hidden, {"w1", "w3", "w2"}) {}

// Splits a fused projection of shape [3 * heads * head_dim, L, N] into q, k and v, each [head_dim,
// heads, L, N]. The results are views into the same data, not copies. With 12 heads, q covers
// heads 0..11, k 12..23 and v 24..35 of the reshaped tensor. The input must be contiguous for the
// reshape.
std::vector<ggml_tensor*> split_qkv(ggml_context* g, ggml_tensor* qkv, int64_t heads, int64_t head_dim) {
    const int64_t L = qkv->ne[1], N = qkv->ne[2];
    ggml_tensor* y  = ggml_reshape_4d(g, qkv, head_dim, 3 * heads, L, N);
    std::vector<ggml_tensor*> out;
    for (int64_t i = 0; i < 3; i++) {
        out.push_back(ggml_view_4d(g, y, head_dim, heads, L, N, y->nb[1], y->nb[2], y->nb[3],
                                   (size_t)(i * heads) * y->nb[1]));
    }
    return out;
}

// The map keys are the names forward() looks up. q_norm and k_norm are head_dim wide because they
// run on each head after the split, not on the full width.
PlainTextTransformerBlock::PlainTextTransformerBlock(int64_t dim, int64_t heads, int64_t head_dim, int64_t mlp_hidden)
    : heads(heads), head_dim(head_dim) {
    blocks["norm1"]     = std::make_shared<RMSNorm>(dim, 1e-6f);
    blocks["norm2"]     = std::make_shared<RMSNorm>(dim, 1e-6f);
    blocks["qkv"]       = std::make_shared<Linear>(dim, 3 * heads * head_dim, true);
    blocks["attn_proj"] = std::make_shared<Linear>(heads * head_dim, dim, true);
    blocks["mlp"]       = std::make_shared<SwiGLUMlp>(dim, mlp_hidden);
    blocks["q_norm"]    = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(head_dim, 1e-6f);
}

// Normalises before each sub-layer and adds the result back to x, first attention and then the
// MLP. pe is the text-only table and must cover exactly the L positions of x. No mask comes in, so
// empty positions take part in attention as well.
ggml_tensor* PlainTextTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    auto qkv = split_qkv(g, child<Linear>("qkv")->forward(ctx, child<RMSNorm>("norm1")->forward(ctx, x)), heads,
                         head_dim);
    // Only q and k are normalised and rotated; v goes into attention as projected.
    ggml_tensor* q = Rope::apply_rope(g, child<RMSNorm>("q_norm")->forward(ctx, qkv[0]), pe, false);
    ggml_tensor* k = Rope::apply_rope(g, child<RMSNorm>("k_norm")->forward(ctx, qkv[1]), pe, false);
    ggml_tensor* a = ggml_ext_attention_ext(g, ctx->backend, q, k, qkv[2], heads, nullptr, true,
                                            ctx->flash_attn_enabled, 1.f, bf16_projections({"qkv"}));
    x = ggml_add(g, x, child<Linear>("attn_proj")->forward(ctx, a));
    // Reads the x already updated by attention, so the two sub-layers run in sequence, not in
    // parallel.
    return ggml_add(g, x, child<SwiGLUMlp>("mlp")->forward(ctx, child<RMSNorm>("norm2")->forward(ctx, x)));
}

DoubleStreamDiTBlock::DoubleStreamDiTBlock(int64_t hidden, int64_t txt_hidden, int64_t heads, int64_t head_dim,
                                           int64_t img_mlp, int64_t txt_mlp)
    : heads(heads), head_dim(head_dim) {
    // Both streams project to the same attention width A, whatever their own widths, so that their
    // heads can attend together. The output projections lead back to each stream's width.
    const int64_t A = heads * head_dim;
    blocks["img_norm1"]     = std::make_shared<RMSNorm>(hidden, 1e-6f);
    blocks["img_norm2"]     = std::make_shared<RMSNorm>(hidden, 1e-6f);
    blocks["txt_norm1"]     = std::make_shared<RMSNorm>(txt_hidden, 1e-6f);
    blocks["txt_norm2"]     = std::make_shared<RMSNorm>(txt_hidden, 1e-6f);
    blocks["img_qkv"]       = std::make_shared<Linear>(hidden, 3 * A, true);
    blocks["txt_qkv"]       = std::make_shared<Linear>(txt_hidden, 3 * A, true);
    blocks["q_norm"]        = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["k_norm"]        = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["img_attn_proj"] = std::make_shared<Linear>(A, hidden, true);
    blocks["txt_attn_proj"] = std::make_shared<Linear>(A, txt_hidden, true);
    blocks["img_mlp"]       = std::make_shared<SwiGLUMlp>(hidden, img_mlp);
    blocks["txt_mlp"]       = std::make_shared<SwiGLUMlp>(txt_hidden, txt_mlp);
}

// The two streams exchange information only in the joint attention; norms, projections and MLPs
// are separate for each, apart from the q/k norms. pe must hold the text positions first and the
// image positions after them, as joint_rope() writes them.
std::pair<ggml_tensor*, ggml_tensor*> DoubleStreamDiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    auto heads_of   = [&](const char* norm, const char* proj, ggml_tensor* x) {
        auto v = split_qkv(g, child<Linear>(proj)->forward(ctx, child<RMSNorm>(norm)->forward(ctx, x)), heads,
                           head_dim);
        return TwoStream::Heads{v[0], v[1], v[2]};
    };
    const TwoStream::Heads hi = heads_of("img_norm1", "img_qkv", img);
    const TwoStream::Heads ht = heads_of("txt_norm1", "txt_qkv", txt);
    // One pair of q/k norms serves both streams.
    const TwoStream::Norms shared{child<RMSNorm>("q_norm"), child<RMSNorm>("k_norm")};
    TwoStream::Options opt;
    opt.heads            = heads;
    opt.interleaved_rope = false;
    opt.bf16_weights     = bf16_projections({"img_qkv", "txt_qkv"});
    // Text comes before image in both the arguments and the result, while this method returns the
    // image first. Swapping the pair would go unnoticed by the compiler, as both are plain
    // tensors.
    auto [a_txt, a_img]  = TwoStream::attend(ctx, ht, hi, shared, shared, pe, opt);
    img = ggml_add(g, img, child<Linear>("img_attn_proj")->forward(ctx, a_img));
    txt = ggml_add(g, txt, child<Linear>("txt_attn_proj")->forward(ctx, a_txt));
    img = ggml_add(g, img, child<SwiGLUMlp>("img_mlp")->forward(ctx, child<RMSNorm>("img_norm2")->forward(ctx, img)));
    txt = ggml_add(g, txt, child<SwiGLUMlp>("txt_mlp")->forward(ctx, child<RMSNorm>("txt_norm2")->forward(ctx, txt)));
    return {img, txt};
}

// ---------------------------------------------------------------- network

MMJiT::MMJiT(const MiniT2IConfig& cfg) : config(cfg) {
    const MiniT2IConfig& c = config;
    const int p            = (int)c.patch;
    // Kernel and stride both equal the patch size and there is no padding, so patches do not
    // overlap and each yields one token. The 1x1 convolution after it widens the bottleneck to the
    // hidden size.
    blocks["img_embedder.proj1"] =
        std::make_shared<Conv2d>(c.in_channels, c.bottleneck_dim, std::make_pair(p, p), std::make_pair(p, p),
                                 std::make_pair(0, 0), std::make_pair(1, 1), false);
    blocks["img_embedder.proj2"] = std::make_shared<Conv2d>(c.bottleneck_dim, c.hidden_size, std::make_pair(1, 1));
    blocks["txt_embedder"]       = std::make_shared<Linear>(c.context_dim, c.txt_hidden_size, false);
    blocks["t_embedder.mlp.0"]   = std::make_shared<Linear>(256, c.vec_dim, true, true);
    blocks["t_embedder.mlp.2"]   = std::make_shared<Linear>(c.vec_dim, c.vec_dim, true, true);
    blocks["pooled_embedder"]    = std::make_shared<Linear>(c.context_dim, c.vec_dim, false);
    for (int64_t i = 0; i < c.txt_blocks; i++) {
        blocks["txt_preamble_blocks." + std::to_string(i)] = std::make_shared<PlainTextTransformerBlock>(
            c.txt_hidden_size, c.heads, c.head_dim, c.swiglu_hidden(c.txt_hidden_size));
    }
    for (int64_t j = 0; j < c.double_blocks; j++) {
        blocks["double_blocks." + std::to_string(j)] = std::make_shared<DoubleStreamDiTBlock>(
            c.hidden_size, c.txt_hidden_size, c.heads, c.head_dim, c.swiglu_hidden(c.hidden_size),
            c.swiglu_hidden(c.txt_hidden_size));
    }
    blocks["final_layer.norm_final"] = std::make_shared<RMSNorm>(c.hidden_size, 1e-6f);
    // Each token produces the values of one whole patch: 16 x 16 x 3 = 768 for patch 16 and three
    // channels.
    blocks["final_layer.linear"] = std::make_shared<Linear>(c.hidden_size, c.patch * c.patch * c.in_channels, true);
}

void MMJiT::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                        std::string prefix) {
    // The token takes the type found for it in the weight map, so forward() must be ready for a
    // type other than F32. Its size is context_dim because it replaces text states before
    // txt_embedder.
    const ggml_type type = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "mask_token");
    params["mask_token"] = ggml_new_tensor_3d(ctx, type, config.context_dim, 1, 1);
}

// mask may be null, in which case the context is used unchanged. The three position tables must
// match the token grid of x and the text length of context, which ensure_position_cache() sees to.
ggml_tensor* MMJiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                            ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int p     = (int)config.patch;
    if (mask != nullptr) {
        // Empty text positions carry the learned mask token instead of
        // their hidden state.
        ggml_tensor* m    = ggml_repeat(g, ggml_reshape_3d(g, mask, 1, mask->ne[0], mask->ne[1]), context);
        ggml_tensor* ones = ggml_ext_full(g, 1.f, m->ne[0], m->ne[1], m->ne[2], 1);
        ggml_tensor* tok  = params["mask_token"];
        if (tok->type != GGML_TYPE_F32) {
            // The blend below is done in F32, so a token stored in another type is converted
            // first.
            tok = ggml_cast(g, tok, GGML_TYPE_F32);
        }
        tok     = ggml_repeat(g, tok, context);
        // Computes context * m + token * (1 - m): a mask value of 1 keeps the hidden state and 0
        // puts the mask token in its place.
        context = ggml_add(g, ggml_mul(g, context, m), ggml_mul(g, tok, ggml_sub(g, ones, m)));
    }
    ggml_tensor* t    = child<Conv2d>("img_embedder.proj1")->forward(ctx, x);
    t                 = child<Conv2d>("img_embedder.proj2")->forward(ctx, t);
    const int64_t gw = t->ne[0], gh = t->ne[1], D = t->ne[2], N = t->ne[3];
    // Goes from [gw, gh, D, N] to [D, gw * gh, N]. Width varies fastest, so the token at row r and
    // column c has index r * gw + c, the order in which joint_rope() lists its cells. The permute
    // only changes strides; ggml_cont then lays the data out contiguously.
    ggml_tensor* img  = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, t, gw * gh, D, N), 1, 0, 2, 3));
    // The table has a batch size of 1 and is broadcast over N.
    img               = ggml_add(g, img, pos_embed);
    ggml_tensor* txt  = child<Linear>("txt_embedder")->forward(ctx, context);
    for (int64_t i = 0; i < config.txt_blocks; i++) {
        const std::string n = "txt_preamble_blocks." + std::to_string(i);
        txt                 = child<PlainTextTransformerBlock>(n)->forward(ctx, txt, txt_pe);
        sd::ggml_graph_cut::mark_graph_cut(txt, "minit2i." + n, "txt");
    }
    for (int64_t j = 0; j < config.double_blocks; j++) {
        const std::string n = "double_blocks." + std::to_string(j);
        std::tie(img, txt)  = child<DoubleStreamDiTBlock>(n)->forward(ctx, img, txt, joint_pe);
        // Both streams are marked because the next block needs both of them as input.
        sd::ggml_graph_cut::mark_graph_cut(img, "minit2i." + n, "x");
        sd::ggml_graph_cut::mark_graph_cut(txt, "minit2i." + n, "txt");
    }
    const int64_t L = txt->ne[1];
    // Text is placed first, so the image tokens start at L. The final layer runs over both, and
    // the slice then keeps the image part: with 256 text tokens and a 32 x 32 grid, positions 256
    // up to 1280.
    ggml_tensor* y  = ggml_concat(g, txt, img, 1);
    y = child<Linear>("final_layer.linear")->forward(ctx, child<RMSNorm>("final_layer.norm_final")->forward(ctx, y));
    y = ggml_ext_slice(g, y, 1, L, L + gw * gh);
    return DiT::unpatchify(g, y, gh, gw, p, p, false);
}

// ---------------------------------------------------------------- tables

std::vector<float> sincos_pos_embed(int64_t D, int64_t gh, int64_t gw) {
    // Each frequency yields a sine and a cosine for each of the two axes, four values in total, so
    // D must divide by 4 to fill a token exactly.
    GGML_ASSERT(D % 4 == 0);
    const int64_t n = D / 4;
    // this network's frequencies are 10000^(-m/n) taken in float
    std::vector<float> omega((size_t)n);
    for (int64_t m = 0; m < n; m++) omega[(size_t)m] = 1.0f / powf(10000.0f, (float)m / (float)n);
    return GridTables::sincos_2d(gh, gw, omega);
}

// Positions are the whole numbers 0..L-1. The flat result fills a tensor of shape [2, 2, head_dim
// / 2, L], one 2x2 rotation per pair of head values.
std::vector<float> text_rope(int64_t head_dim, int64_t L) {
    return Rope::flatten(Rope::rope(Rope::linspace<float>(0.f, (float)(L - 1), (int)L), (int)head_dim, 10000.f));
}

// Writes the text rotations first and appends one set per image cell, row by row, matching the
// token order of the joint attention. The first half of a cell's rotations turns by its row and
// the second half by its column: with head_dim 64, q is 16 and a cell has 32 rotations, or 128
// floats. Cell (0, 0) gets identity rotations, the same as text position 0.
std::vector<float> joint_rope(int64_t head_dim, int64_t L, int64_t gh, int64_t gw) {
    GGML_ASSERT(head_dim % 4 == 0);
    std::vector<float> out = text_rope(head_dim, L);
    const int64_t q        = head_dim / 4;
    std::vector<float> f((size_t)q);
    // The exponent runs over head_dim / 2 because each axis owns half of the head, so row and
    // column use the same q frequencies.
    for (int64_t k = 0; k < q; k++) f[(size_t)k] = 1.0f / powf(10000.0f, (float)(2 * k) / (float)(head_dim / 2));
    for (int64_t r = 0; r < gh; r++) {
        for (int64_t c = 0; c < gw; c++) {
            for (int64_t e = 0; e < 2 * q; e++) {
                const float th = (e < q ? (float)r : (float)c) * f[(size_t)(e % q)];
                const float cs = cosf(th), sn = sinf(th);
                out.insert(out.end(), {cs, -sn, sn, cs});
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- runner

MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // Detection must come first because the network's layers are sized from config.
    config = MiniT2IConfig::detect_from_weights(tensor_storage_map, prefix);
    net    = build_detected_network<MMJiT>(config, params_ctx, tensor_storage_map, prefix);
}

MiniT2IRunner::~MiniT2IRunner() {
    clear_position_cache();
}

// Frees the tables and forgets what they were built for. The three tensors live in the context, so
// their pointers are cleared with it. Keys of -1 match no real request and force a rebuild.
// Calling it again does nothing further.
void MiniT2IRunner::clear_position_cache() {
    if (position_cache_buffer != nullptr) {
        ggml_backend_buffer_free(position_cache_buffer);
        position_cache_buffer = nullptr;
    }
    if (position_cache_ctx != nullptr) {
        sd_ggml_context_free(position_cache_ctx);
        position_cache_ctx = nullptr;
    }
    pos_embed = txt_pe = joint_pe = nullptr;
    cached_grid_h = cached_grid_w = cached_text_len = cached_hidden_size = cached_head_dim = -1;
}

void MiniT2IRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // The network can be absent, in which case no tensors are reported.
    if (net) {
        net->get_param_tensors(tensors, p);
    }
}

// An empty string means the size fits. Testing p <= 0 first keeps the remainders from dividing by
// zero. With patch 16, a side of 500 is refused because it leaves 4 pixels over.
std::string MiniT2IRunner::unfit_image_size(int64_t W, int64_t H) const {
    const int64_t p = config.patch;
    if (p <= 0 || W <= 0 || H <= 0 || W % p != 0 || H % p != 0) {
        char buf[160];
        snprintf(buf, sizeof(buf), "minit2i: the image sides (%lld x %lld) must be whole multiples of the patch %lld",
                 (long long)W, (long long)H, (long long)p);
        return buf;
    }
    return {};
}

// Returns true once the three tables on the backend match this grid and text length. An unchanged
// request reuses them; any difference rebuilds all three. On failure the cache is left empty, so
// the next call tries again.
bool MiniT2IRunner::ensure_position_cache(int64_t gh, int64_t gw, int64_t L) {
    const int64_t D = config.hidden_size, h = config.head_dim;
    if (gh == cached_grid_h && gw == cached_grid_w && L == cached_text_len && D == cached_hidden_size &&
        h == cached_head_dim && pos_embed != nullptr && txt_pe != nullptr && joint_pe != nullptr) {
        return true;
    }
    clear_position_cache();
    const std::vector<float> pos   = sincos_pos_embed(D, gh, gw);
    const std::vector<float> text  = text_rope(h, L);
    const std::vector<float> joint = joint_rope(h, L, gh, gw);
    // Has room for exactly three tensor headers, while the data goes into the backend buffer
    // below. A fourth table would need a larger size here.
    position_cache_ctx = sd_ggml_context_new(3 * ggml_tensor_overhead(), true);
    if (position_cache_ctx == nullptr) {
        LOG_ERROR("minit2i: insufficient memory for the position tables");
        return false;
    }
    // These shapes must hold exactly as many floats as the vectors above, since the uploads
    // further down take their byte counts from the vectors.
    pos_embed                      = ggml_new_tensor_3d(position_cache_ctx, GGML_TYPE_F32, D, gh * gw, 1);
    txt_pe                         = ggml_new_tensor_4d(position_cache_ctx, GGML_TYPE_F32, 2, 2, h / 2, L);
    joint_pe = ggml_new_tensor_4d(position_cache_ctx, GGML_TYPE_F32, 2, 2, h / 2, L + gh * gw);
    ggml_set_name(pos_embed, "minit2i.pos_embed");
    ggml_set_name(txt_pe, "minit2i.txt_pe");
    ggml_set_name(joint_pe, "minit2i.joint_pe");
    // When the flag is set, allocation is skipped once and the failure path below runs; the flag
    // is then reset, so the next call allocates normally.
    if (!fail_next_cache_allocation) {
        position_cache_buffer = ggml_backend_alloc_ctx_tensors(position_cache_ctx, runtime_backend);
    }
    fail_next_cache_allocation = false;
    if (position_cache_buffer == nullptr) {
        LOG_ERROR("minit2i: no buffer for the position tables of a %lld x %lld grid and %lld text positions",
                  (long long)gh, (long long)gw, (long long)L);
        clear_position_cache();
        return false;
    }
    ggml_backend_buffer_set_usage(position_cache_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_tensor_set(pos_embed, pos.data(), 0, pos.size() * sizeof(float));
    ggml_backend_tensor_set(txt_pe, text.data(), 0, text.size() * sizeof(float));
    ggml_backend_tensor_set(joint_pe, joint.data(), 0, joint.size() * sizeof(float));
    ggml_backend_synchronize(runtime_backend);
    // The keys are recorded last, after the upload, so they never describe tables that were not
    // filled.
    cached_grid_h      = gh;
    cached_grid_w      = gw;
    cached_text_len    = L;
    cached_hidden_size = D;
    cached_head_dim    = h;
    // Counts rebuilds only; a cache hit returns before this point.
    position_cache_builds++;
    return true;
}

std::optional<sd::Tensor<float>> MiniT2IRunner::compute(int n_threads, const sd::Tensor<float>& x,
                                                        const sd::Tensor<float>& /*timesteps*/,
                                                        const sd::Tensor<float>& context,
                                                        const sd::Tensor<float>& mask) {
    const int64_t p = config.patch;
    // Shapes list width first, so index 1 gives the grid height. The divisions are exact only if
    // both sides are multiples of the patch, which the public overload checks before calling here.
    if (!ensure_position_cache(x.shape()[1] / p, x.shape()[0] / p, context.shape()[1])) {
        return std::nullopt;
    }
    return GGMLRunner::compute<float>(
        [&]() {
            ggml_cgraph* gf = new_graph_custom(196608 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
            ggml_tensor* x_t   = make_input(x);
            ggml_tensor* ctx_t = make_input(context);
            // An empty mask becomes a null pointer, which makes forward() skip the mask token
            // blend.
            ggml_tensor* m_t   = mask.empty() ? nullptr : make_input(mask);
            GGMLRunnerContext rctx = get_context();
            ggml_tensor* out = net->forward(&rctx, x_t, ctx_t, m_t, pos_embed, txt_pe, joint_pe);
            ggml_build_forward_expand(gf, out);
            return gf;
        },
        n_threads);
}

// Entry point for a denoising call. Each check that fails returns an empty tensor, and the order
// matters: later checks read shapes and config values that earlier ones have accepted.
sd::Tensor<float> MiniT2IRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("minit2i", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    const std::string unfit    = unfit_image_size(x.shape()[0], x.shape()[1]);
    if (!unfit.empty()) {
        LOG_ERROR("%s", unfit.c_str());
        return {};
    }
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    if (!check_text_sequence("minit2i", context, config.context_dim, "hidden states")) {
        return {};
    }
    const MiniT2IDiffusionExtra& ex = diffusion_extra<MiniT2IDiffusionExtra>(params);
    const sd::Tensor<float>& mask   = sd::tensor_or_empty(ex.mask);
    // The mask needs one value per text position; a different count could not be matched to the
    // context inside the graph. Leaving the mask out is allowed.
    if (!mask.empty() && mask.numel() != context.shape()[1]) {
        LOG_ERROR("minit2i: a text mask of %lld values for %lld text positions", (long long)mask.numel(),
                  (long long)context.shape()[1]);
        return {};
    }
    auto result = compute(n_threads, x, *params.timesteps, context, mask);
    if (!result.has_value()) {
        return {};
    }
    // Gives the result the same number of dimensions as the input x by putting back trailing
    // dimensions of size 1.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace MiniT2I
