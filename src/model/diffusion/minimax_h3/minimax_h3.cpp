/*
 * Reads the shape of a joint video and audio transformer from a checkpoint's tensors, builds it
 * and runs one prediction step. A call goes from compute through prepare_call, which validates the
 * input and lays out the token sequence, to build_graph, which splits the packed latent and feeds
 * the model. There, video, audio and text tokens form one sequence; blocks modulate it span by
 * span with rows chosen by the layout, and two heads turn the target spans back into latents. A
 * configuration error leaves the runner without a model.
 */
#include "model/diffusion/minimax_h3/minimax_h3.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"

namespace MiniMaxH3 {

namespace {

constexpr int kTypes = 3;  // token types of the modulation table: video, text, audio

// The block numbers under marker ("<prefix>.blocks."): the set of indices,
// or false with *error when a name's index is no number or out of range.
bool block_indices(const OrderedMap<std::string, TensorStorage>& map, const std::string& marker, std::set<int64_t>* out,
                   std::string* error) {
    // The marker has to sit at the start of the name, so refiner blocks do not count as main
    // blocks. With the marker "m.blocks.", the name "m.blocks.12.mlp.fc1.weight" yields the piece
    // "12".
    for (const auto& kv : map) {
        const std::string& name = kv.first;
        if (name.compare(0, marker.size(), marker) != 0) continue;
        const size_t dot = name.find('.', marker.size());
        if (dot == std::string::npos) continue;
        const std::string piece = name.substr(marker.size(), dot - marker.size());
        // At most six digits keeps stoll from throwing on overflow, so a damaged name becomes an
        // error text instead of an exception.
        if (piece.empty() || piece.size() > 6 || piece.find_first_not_of("0123456789") != std::string::npos) {
            *error = "minimax_h3: damaged block name '" + name + "'";
            return false;
        }
        const int64_t i = std::stoll(piece);
        if (i >= DiT::kMaxBlockIndex) {
            *error = "minimax_h3: block index out of range in '" + name + "'";
            return false;
        }
        out->insert(i);
    }
    return true;
}

// A block stack whose numbers skip one cannot be built: the checkpoint is
// missing a block, and counting only the numbers present would shift every
// later block's weights by one.
bool block_count(const OrderedMap<std::string, TensorStorage>& map, const std::string& marker, const char* what,
                 int64_t* count, std::string* error) {
    std::set<int64_t> ids;
    if (!block_indices(map, marker, &ids, error)) return false;
    *count = ids.empty() ? 0 : *ids.rbegin() + 1;
    // With blocks 0, 1 and 3 the count is 4 and the loop stops at 2. No blocks at all gives a
    // count of 0 and passes.
    for (int64_t i = 0; i < *count; i++) {
        if (ids.count(i) == 0) {
            *error = "minimax_h3: " + std::string(what) + " " + std::to_string(i) +
                     " is missing (the file numbers them up to " + std::to_string(*count - 1) + ")";
            return false;
        }
    }
    return true;
}

// Gives tokens [start, end) of a [width, tokens] tensor. A partial range is a view into x and not
// a copy, so callers that need contiguous data copy it themselves.
ggml_tensor* tokens_of(ggml_context* g, ggml_tensor* x, int64_t start, int64_t end) {
    if (start == 0 && end == x->ne[1]) return x;
    return ggml_view_2d(g, x, x->ne[0], end - start, x->nb[1], (size_t)start * x->nb[1]);
}

// Cuts one H-wide vector out of the modulation output. With 6 chunks, row 4 and chunk 2 start at
// (4 * 6 + 2) * H = 26H; with three types per time column, row 4 is type 1 of column 1. The flat
// offset needs a contiguous m, which AdaLayerNormModulation::forward provides.
ggml_tensor* chunk_of(ggml_context* g, ggml_tensor* m, int64_t row, int chunks, int k, int64_t H) {
    // m is contiguous [chunks * H * types, n]: the chunks of row r start at r * chunks * H.
    return ggml_view_1d(g, m, H, (size_t)((row * chunks + k) * H) * ggml_element_size(m));
}

ggml_tensor* cat_tokens(ggml_context* g, ggml_tensor* acc, ggml_tensor* part) {
    return acc == nullptr ? part : ggml_concat(g, acc, part, 1);
}

}  // namespace

// ---------------------------------------------------------------- configuration

Config Config::detect_from_weights(const OrderedMap<std::string, TensorStorage>& map, const std::string& prefix) {
    Config c;
    // Returns null for an absent tensor; the test around a read then leaves the Config default in
    // place.
    auto find = [&](const std::string& name) -> const TensorStorage* {
        auto it = map.find(prefix + "." + name);
        return it == map.end() ? nullptr : &it->second;
    };
    // A broken block numbering returns at once; the remaining sizes then keep their defaults, and
    // callers must look at error first.
    if (!block_count(map, prefix + ".blocks.", "block", &c.layers, &c.error) ||
        !block_count(map, prefix + ".token_refiner.blocks.", "refiner block", &c.refiner_layers, &c.error)) {
        return c;
    }
    if (auto t = find("video_patch_proj.weight")) {
        // In a linear weight ne[0] is the input and ne[1] the output width. A patch holds 4 latent
        // values per channel, so 192 inputs mean 48 channels.
        c.in_channels = t->ne[0] / 4;
        c.hidden      = t->ne[1];
    }
    // Read before the qkv weight, whose output holds query, key and value for all heads: with
    // heads of 64, an output of 4608 gives 4608 / 192 = 24 heads. A head width of 0 gives 0 heads
    // instead of a division by zero.
    if (auto t = find("blocks.0.attn.q_norm.weight")) c.head_dim = t->ne[0];
    if (auto t = find("blocks.0.attn.qkv_proj.weight")) c.heads = c.head_dim > 0 ? t->ne[1] / (3 * c.head_dim) : 0;
    if (auto t = find("blocks.0.mlp.fc1.weight")) c.ffn = t->ne[1] / 2;
    if (auto t = find("audio_patch_proj.weight")) c.audio_in_channels = t->ne[0];
    if (auto t = find("condition_proj.weight")) c.text_dim = t->ne[0];
    if (auto t = find("rope.inv_freq")) c.rope_freqs = t->ne[0];
    // The table decides the timestep path: with it adaln_curve is the row count, without it 0
    // selects the embedding layers. A table with one axis counts as one row and is refused below.
    if (auto t = find("adaln_t_table")) {
        c.time_embed_dim = t->ne[0];
        c.adaln_curve    = t->n_dims >= 2 ? t->ne[1] : 1;
    } else {
        c.adaln_curve = 0;
        if (auto p = find("time_embedder.proj_in.weight")) {
            c.time_freq_dim   = p->ne[0];
            c.time_hidden_dim = p->ne[1];
        }
        if (auto p = find("time_embedder.proj_out.weight")) c.time_embed_dim = p->ne[1];
    }

    // Sizes that would stop graph operations later are refused here.
    if (find("adaln_t_table") != nullptr && c.adaln_curve < 2) {
        // The test asks for the tensor and not just the row count, because adaln_curve = 0 is the
        // regular value when there is no table.
        c.error = DiT::config_error("minimax_h3", "the timestep table has %lld row(s); interpolation needs 2 or more",
                                    (long long)c.adaln_curve);
    } else if (c.hidden <= 0 || c.in_channels <= 0 || c.audio_in_channels <= 0 || c.text_dim <= 0) {
        c.error = "minimax_h3: damaged projection sizes";
    } else if (c.head_dim <= 0 || c.heads <= 0) {
        c.error = "minimax_h3: the attention width is not a whole number of heads";
    } else if (c.rope_freqs <= 0 || 6 * c.rope_freqs > c.head_dim) {
        // Three axes take a sine-cosine pair per frequency, 6 values in all: 10 frequencies rotate
        // 60 of 64 channels and fit, 11 would need 66.
        c.error = DiT::config_error("minimax_h3", "%lld rotary frequencies per axis do not fit heads of %lld",
                                    (long long)c.rope_freqs, (long long)c.head_dim);
    } else if (c.ffn <= 0 || c.time_embed_dim <= 0 || (c.adaln_curve == 0 && (c.time_freq_dim <= 0 ||
                                                                              c.time_hidden_dim <= 0))) {
        c.error = "minimax_h3: damaged MLP or timestep embedding sizes";
    }
    LOG_DEBUG("minimax_h3: layers=%lld, hidden=%lld, heads=%lld, head_dim=%lld, ffn=%lld, adaln_curve=%lld",
              (long long)c.layers, (long long)c.hidden, (long long)c.heads, (long long)c.head_dim, (long long)c.ffn,
              (long long)c.adaln_curve);
    return c;
}

// ---------------------------------------------------------------- span helpers

ggml_tensor* modulate_segments(ggml_context* g, ggml_tensor* x, ggml_tensor* m,
                               const std::vector<TokenModulationSpan>& spans, int64_t H, int shift, int scale) {
    x                  = ggml_reshape_2d(g, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
    ggml_tensor* out   = nullptr;
    // Computes x * (1 + scale) + shift with the vectors of the span's own row. The output is the
    // spans joined in list order, so they have to cover the tokens in sequence order without gaps
    // or overlaps; otherwise the result would not line up with x.
    for (const TokenModulationSpan& s : spans) {
        ggml_tensor* xs = tokens_of(g, x, s.start, s.end);
        ggml_tensor* h  = ggml_add(g, ggml_add(g, xs, ggml_mul(g, xs, chunk_of(g, m, s.row, 6, scale, H))),
                                   chunk_of(g, m, s.row, 6, shift, H));
        out             = cat_tokens(g, out, h);
    }
    return out;
}

// Adds y, scaled by the gate of the span's row, to x. Both need the same token count, and the
// spans have to follow the same covering rule as in modulate_segments.
ggml_tensor* gated_residual_segments(ggml_context* g, ggml_tensor* x, ggml_tensor* y, ggml_tensor* m,
                                     const std::vector<TokenModulationSpan>& spans, int64_t H, int gate) {
    x                = ggml_reshape_2d(g, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
    y                = ggml_reshape_2d(g, ggml_ext_cont(g, y), y->ne[0], y->ne[1] * y->ne[2] * y->ne[3]);
    ggml_tensor* out = nullptr;
    for (const TokenModulationSpan& s : spans) {
        ggml_tensor* h = ggml_add(g, tokens_of(g, x, s.start, s.end),
                                  ggml_mul(g, tokens_of(g, y, s.start, s.end), chunk_of(g, m, s.row, 6, gate, H)));
        out            = cat_tokens(g, out, h);
    }
    return out;
}

// Turns [d, heads, N, B] into [d, N, heads * B], the layout that Rope::apply_rope also returns, so
// attention gets the same form with or without positions. The copy is needed because a permuted
// tensor cannot be reshaped directly.
ggml_tensor* attention_layout(ggml_context* g, ggml_tensor* x) {
    const int64_t d = x->ne[0], heads = x->ne[1], N = x->ne[2], B = x->ne[3];
    return ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)), d, N, heads * B);
}

// Rotates the first 2P values of each head and passes the rest through. With 10 frequencies per
// axis P is 30, so in a head of 64 the values 0 to 59 turn and 60 to 63 keep their content.
ggml_tensor* apply_partial_rope(ggml_context* g, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t P   = pe->ne[2];
    const int64_t rot = 2 * P;
    GGML_ASSERT(rot <= x->ne[0]);
    const int64_t d = x->ne[0], heads = x->ne[1], N = x->ne[2], B = x->ne[3];
    ggml_tensor* head_part = x;
    if (rot != d) {
        head_part = ggml_cont(g, ggml_view_4d(g, x, rot, heads, N, B, x->nb[1], x->nb[2], x->nb[3], 0));
    }
    ggml_tensor* rotated = Rope::apply_rope(g, head_part, pe, false);  // [rot, N, heads * B]
    if (rot == d) return rotated;
    ggml_tensor* rest = ggml_view_4d(g, x, d - rot, heads, N, B, x->nb[1], x->nb[2], x->nb[3],
                                     (size_t)rot * ggml_element_size(x));
    rest              = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, rest, 0, 2, 1, 3)), d - rot, N, heads * B);
    return ggml_concat(g, rotated, rest, 0);
}

// ---------------------------------------------------------------- blocks

Attention::Attention(int64_t hidden, int64_t heads, int64_t head_dim, float eps) : heads(heads), head_dim(head_dim) {
    blocks["qkv_proj"] = std::make_shared<Linear>(hidden, 3 * heads * head_dim, false);
    blocks["q_norm"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["k_norm"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["out_proj"] = std::make_shared<Linear>(heads * head_dim, hidden, false);
}

ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t N   = x->ne[1], B = x->ne[2];
    ggml_tensor* qkv  = child<Linear>("qkv_proj")->forward(ctx, x);
    auto parts        = ggml_ext_chunk(g, qkv, 3, 0, true);
    // Splits the width into heads before the norms, because q_norm and k_norm are head_dim wide
    // and work on single heads.
    auto heads_of     = [&](ggml_tensor* t) { return ggml_reshape_4d(g, t, head_dim, heads, N, B); };
    ggml_tensor* q    = child<RMSNorm>("q_norm")->forward(ctx, heads_of(parts[0]));
    ggml_tensor* k    = child<RMSNorm>("k_norm")->forward(ctx, heads_of(parts[1]));
    ggml_tensor* v    = heads_of(parts[2]);
    // Queries and keys end up as [head_dim, N, heads * B] on both paths; values are not rotated
    // and keep their per-head form. A null pe is the refiner's case, where text gets no rotary
    // encoding.
    if (pe != nullptr) {
        q = apply_partial_rope(g, q, pe);
        k = apply_partial_rope(g, k, pe);
    } else {
        q = attention_layout(g, q);
        k = attention_layout(g, k);
    }
    // Keys and values are scaled down before the flash path's half-precision
    // cast so that wide activations do not overflow; the scale is undone in
    // the softmax and on the output.
    const bool bf16 = bf16_projections({"qkv_proj"});
    ggml_tensor* o  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled,
                                             1.f / 128.f, bf16);
    return child<Linear>("out_proj")->forward(ctx, o);
}

MLP::MLP(int64_t hidden, int64_t ffn) : ffn(ffn) {
    // The products run in F32 with the input scaled down by 128 (and the
    // result scaled back): the gated MLP's activations overflow half precision.
    blocks["fc1"] = std::make_shared<Linear>(hidden, 2 * ffn, false, false, true, 1.f / 128.f);
    blocks["fc2"] = std::make_shared<Linear>(ffn, hidden, false, false, true, 1.f / 128.f);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<Linear>("fc1")->forward(ctx, x);
    auto halves     = ggml_ext_chunk(g, h, 2, 0, true);  // gate first, then value
    return child<Linear>("fc2")->forward(ctx, ggml_mul(g, ggml_silu(g, halves[0]), halves[1]));
}

// Produces chunks * types vectors of width hidden for a time column: 6 * 3 = 18 in a block, 2 * 1
// in the final layer. Rows interpolated from a table go straight to the projection, while
// embeddings from the time embedder pass SiLU first.
AdaLayerNormModulation::AdaLayerNormModulation(int64_t time_embed_dim, int64_t hidden, int chunks, int types,
                                               bool table)
    : hidden(hidden), chunks(chunks), types(types), silu(!table) {
    blocks["linear"] = std::make_shared<Linear>(time_embed_dim, hidden * chunks * types, true, table);
}

ggml_tensor* AdaLayerNormModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* temb) {
    ggml_tensor* c = silu ? ggml_silu(ctx->ggml_ctx, temb) : temb;
    return ggml_ext_cont(ctx->ggml_ctx, child<Linear>("linear")->forward(ctx, c));
}

TransformerBlock::TransformerBlock(const Config& c) : config(c) {
    blocks["norm1"]      = std::make_shared<RMSNorm>(c.hidden, c.norm_eps);
    blocks["norm2"]      = std::make_shared<RMSNorm>(c.hidden, c.norm_eps);
    blocks["attn"]       = std::make_shared<Attention>(c.hidden, c.heads, c.head_dim, c.qk_norm_eps);
    blocks["mlp"]        = std::make_shared<MLP>(c.hidden, c.ffn);
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(c.time_embed_dim, c.hidden, 6, kTypes,
                                                                    c.adaln_curve > 0);
}

// The six chunks are used in the order shift, scale, gate for attention (0 to 2) and again for the
// MLP (3 to 5); the checkpoint's weights depend on this order. One modulation output serves both
// halves. The MLP half normalises x after the attention residual was added, so the halves cannot
// be swapped.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                       const std::vector<TokenModulationSpan>& spans, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t H = config.hidden;
    ggml_tensor* m  = child<AdaLayerNormModulation>("adaln_proj")->forward(ctx, temb);
    ggml_tensor* h  = modulate_segments(g, child<RMSNorm>("norm1")->forward(ctx, x), m, spans, H, 0, 1);
    ggml_tensor* a  = child<Attention>("attn")->forward(ctx, h, pe);
    x               = gated_residual_segments(g, x, a, m, spans, H, 2);
    h               = modulate_segments(g, child<RMSNorm>("norm2")->forward(ctx, x), m, spans, H, 3, 4);
    ggml_tensor* f  = child<MLP>("mlp")->forward(ctx, h);
    return gated_residual_segments(g, x, f, m, spans, H, 5);
}

TokenRefinerBlock::TokenRefinerBlock(const Config& c) {
    blocks["norm1"] = std::make_shared<RMSNorm>(c.hidden, c.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(c.hidden, c.norm_eps);
    blocks["attn"]  = std::make_shared<Attention>(c.hidden, c.heads, c.head_dim, c.qk_norm_eps);
    blocks["mlp"]   = std::make_shared<MLP>(c.hidden, c.ffn);
}

// Pre-norm block for text alone: it takes no time modulation, gates or rotary positions, so its
// output depends on the text and not on the timestep.
ggml_tensor* TokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x = ggml_add(g, x, child<Attention>("attn")->forward(ctx, child<RMSNorm>("norm1")->forward(ctx, x), nullptr));
    return ggml_add(g, x, child<MLP>("mlp")->forward(ctx, child<RMSNorm>("norm2")->forward(ctx, x)));
}

FinalLayer::FinalLayer(const Config& c) : config(c) {
    const int64_t patch  = c.in_channels * c.patch_t * c.patch_h * c.patch_w;
    const bool table     = c.adaln_curve > 0;
    blocks["norm"]       = std::make_shared<RMSNorm>(c.hidden, c.final_norm_eps);
    // One type instead of three: the row numbers passed to this layer count time columns alone,
    // unlike the rows of the block spans.
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(c.time_embed_dim, c.hidden, 2, 1, table);
    blocks["video_out"]  = std::make_shared<Linear>(c.hidden, patch, true, true);
    blocks["audio_out"]  = std::make_shared<Linear>(c.hidden, c.audio_in_channels, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb,
                                                          const TokenModulationSpan& video,
                                                          const TokenModulationSpan& audio) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t H = config.hidden;
    ggml_tensor* m  = child<AdaLayerNormModulation>("adaln_proj")->forward(ctx, temb);
    x               = ggml_reshape_2d(g, x, x->ne[0], x->ne[1] * x->ne[2] * x->ne[3]);
    // Both heads share the norm and the modulation layer; they differ in span, row and output
    // projection. Chunk 0 is the shift and chunk 1 the scale.
    auto head       = [&](const TokenModulationSpan& s, const char* out) {
        ggml_tensor* h = child<RMSNorm>("norm")->forward(ctx, ggml_ext_cont(g, tokens_of(g, x, s.start, s.end)));
        h              = ggml_add(g, ggml_add(g, h, ggml_mul(g, h, chunk_of(g, m, s.row, 2, 1, H))),
                                  chunk_of(g, m, s.row, 2, 0, H));
        return child<Linear>(out)->forward(ctx, h);
    };
    return {head(video, "video_out"), head(audio, "audio_out")};
}

// ---------------------------------------------------------------- model

MiniMaxH3Transformer3DModel::MiniMaxH3Transformer3DModel(const Config& c) : config(c) {
    const int64_t patch        = c.in_channels * c.patch_t * c.patch_h * c.patch_w;
    blocks["video_patch_proj"] = std::make_shared<Linear>(patch, c.hidden, true, true);
    blocks["audio_patch_proj"] = std::make_shared<Linear>(c.audio_in_channels, c.hidden, true, true);
    blocks["condition_proj"]   = std::make_shared<Linear>(c.text_dim, c.hidden, true);
    // Both layers are left out when a table is present, since interpolated rows then take the
    // place of their output.
    if (c.adaln_curve < 1) {
        blocks["time_embedder.proj_in"]  = std::make_shared<Linear>(c.time_freq_dim, c.time_hidden_dim, true, true);
        blocks["time_embedder.proj_out"] = std::make_shared<Linear>(c.time_hidden_dim, c.time_embed_dim, true, true);
    }
    for (int64_t i = 0; i < c.refiner_layers; i++) {
        blocks["token_refiner.blocks." + std::to_string(i)] = std::make_shared<TokenRefinerBlock>(c);
    }
    blocks["token_refiner.final_norm"] = std::make_shared<RMSNorm>(c.hidden, c.final_norm_eps);
    for (int64_t i = 0; i < c.layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(c);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c);
}

void MiniMaxH3Transformer3DModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                              std::string) {
    // Registered as parameters so that the rotary frequencies and the table come from the
    // checkpoint; forward reads them directly.
    params["rope.inv_freq"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.rope_freqs);
    if (config.adaln_curve > 0) {
        params["adaln_t_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.time_embed_dim, config.adaln_curve);
    }
}

// Text as wide as hidden counts as already refined and passes through; otherwise it is projected,
// run through the refiner blocks and normalised. prepare_call admits just these two widths, which
// is what the assertion relies on.
ggml_tensor* MiniMaxH3Transformer3DModel::refine_context(GGMLRunnerContext* ctx, ggml_tensor* context) {
    if (context->ne[0] == config.hidden) return context;
    GGML_ASSERT(context->ne[0] == config.text_dim);
    ggml_tensor* x = child<Linear>("condition_proj")->forward(ctx, context);
    for (int64_t i = 0; i < config.refiner_layers; i++) {
        x = child<TokenRefinerBlock>("token_refiner.blocks." + std::to_string(i))->forward(ctx, x);
    }
    return child<RMSNorm>("token_refiner.final_norm")->forward(ctx, x);
}

std::pair<ggml_tensor*, ggml_tensor*> MiniMaxH3Transformer3DModel::forward(
    GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio, ggml_tensor* context,
    const std::vector<ggml_tensor*>& condition_videos, const std::vector<ggml_tensor*>& condition_audios,
    ggml_tensor* positions, ggml_tensor* tembed, ggml_tensor* rows_lo, ggml_tensor* rows_hi, ggml_tensor* weights,
    const PackedSequenceLayout& layout, float audio_rate) {
    ggml_context* g = ctx->ggml_ctx;
    const Config& c = config;
    const int pt = c.patch_t, ph = c.patch_h, pw = c.patch_w;

    // 1. Video tokens: every condition video, then the target, one projection.
    std::vector<std::pair<int64_t, int64_t>> video_ranges, audio_ranges;
    ggml_tensor* vtok = nullptr;
    int64_t at        = 0;
    // The counter runs over the tokens of vtok, so the returned pair is this video's range there.
    // With 1x2x2 patches, an 8x8x1 condition takes [0, 16) and an 8x8x3 target after it [16, 64).
    auto add_video    = [&](ggml_tensor* v) {
        ggml_tensor* p = DiT::patchify_3d(g, v, pt, ph, pw, 1, true);
        p              = ggml_reshape_2d(g, p, p->ne[0], p->ne[1]);
        vtok           = cat_tokens(g, vtok, p);
        at += p->ne[1];
        return std::make_pair(at - p->ne[1], at);
    };
    // Condition videos go first and in list order, because a segment's source_index picks its
    // range from video_ranges. The target's range is kept apart.
    for (ggml_tensor* v : condition_videos) video_ranges.push_back(add_video(v));
    const auto target_video = add_video(video);
    vtok                    = child<Linear>("video_patch_proj")->forward(ctx, vtok);

    // 2. Audio tokens: one per frame and stereo side, side 0 first.
    ggml_tensor* atok = nullptr;
    // Restarts at 0, since audio ranges index atok and not vtok.
    at                = 0;
    auto add_audio    = [&](ggml_tensor* a) {
        const int64_t frames = a->ne[0];
        // Takes [frames, 2, channels] to [channels, frames, 2], so flattening the last two axes
        // lines up all frames of side 0 before those of side 1: with 10 frames, tokens 0 to 9 and
        // 10 to 19.
        ggml_tensor* p = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, a, a->ne[0], a->ne[1], a->ne[2]), 1, 2, 0, 3));
        p              = ggml_reshape_2d(g, p, c.audio_in_channels, 2 * frames);
        atok           = cat_tokens(g, atok, p);
        at += 2 * frames;
        return std::make_pair(at - 2 * frames, at);
    };
    for (ggml_tensor* a : condition_audios) audio_ranges.push_back(add_audio(a));
    const auto target_audio = add_audio(audio);
    atok                    = child<Linear>("audio_patch_proj")->forward(ctx, atok);

    // 3-4. Text, then the sequence in the layout's segment order.
    ggml_tensor* text = refine_context(ctx, ggml_reshape_2d(g, context, context->ne[0], context->ne[1]));
    ggml_tensor* h    = nullptr;
    // The order built here has to agree with layout.positions and the modulation spans, which
    // address tokens by their place in this sequence.
    for (const SequenceSegment& s : layout.segments) {
        ggml_tensor* part = nullptr;
        switch (s.kind) {
            case kSegmentText:
                part = text;
                break;
            case kSegmentConditionVideo:
                GGML_ASSERT(s.source_index >= 0 && s.source_index < (int32_t)video_ranges.size());
                part = tokens_of(g, vtok, video_ranges[(size_t)s.source_index].first,
                                 video_ranges[(size_t)s.source_index].second);
                break;
            case kSegmentConditionAudio:
                GGML_ASSERT(s.source_index >= 0 && s.source_index < (int32_t)audio_ranges.size());
                part = tokens_of(g, atok, audio_ranges[(size_t)s.source_index].first,
                                 audio_ranges[(size_t)s.source_index].second);
                break;
            case kSegmentTargetAudio:
                part = tokens_of(g, atok, target_audio.first, target_audio.second);
                break;
            default:
                part = tokens_of(g, vtok, target_video.first, target_video.second);
                break;
        }
        h = cat_tokens(g, h, part);
    }
    GGML_ASSERT(h != nullptr);
    h = ggml_ext_cont(g, h);

    // 5. One embedding column per distinct time.
    ggml_tensor* temb;
    // Here tembed is set and the row inputs are null; with a table it is the other way round.
    // build_graph makes the same choice from adaln_curve.
    if (c.adaln_curve < 1) {
        temb = child<Linear>("time_embedder.proj_in")->forward(ctx, tembed);
        temb = child<Linear>("time_embedder.proj_out")->forward(ctx, ggml_silu(g, temb));
    } else {
        ggml_tensor* table = params["adaln_t_table"];
        ggml_tensor* lo    = ggml_get_rows(g, table, rows_lo);
        ggml_tensor* hi    = ggml_get_rows(g, table, rows_hi);
        // Linear interpolation between the two rows: a weight of 0.25 gives three quarters of lo
        // and one quarter of hi. weights is [1, n] and spreads over the embedding width.
        temb               = ggml_add(g, lo, ggml_mul(g, ggml_sub(g, hi, lo), weights));
    }

    // 6. Rotary table: per component, inverse frequencies times positions.
    const int64_t N   = positions->ne[1];
    const int64_t F   = c.rope_freqs;
    ggml_tensor* inv  = ggml_reshape_2d(g, params["rope.inv_freq"], F, 1);
    // ggml_mul repeats its second operand to the shape of the first but not the reverse, so the
    // frequencies are spread over N columns before a [1, N] row of positions can multiply them.
    // The new tensor serves as a shape only.
    ggml_tensor* invN = ggml_repeat(g, inv, ggml_new_tensor_2d(g, GGML_TYPE_F32, F, N));
    ggml_tensor* theta = nullptr;
    // The three components are stacked along the frequency axis, giving 3F angles per token; this
    // is the P that apply_partial_rope takes from pe.
    for (int a = 0; a < 3; a++) {
        ggml_tensor* pa = ggml_view_2d(g, positions, 1, N, positions->nb[1], (size_t)a * positions->nb[0]);
        ggml_tensor* ta = ggml_mul(g, invN, ggml_cont(g, pa));
        theta           = theta == nullptr ? ta : ggml_concat(g, theta, ta, 0);
    }
    theta             = ggml_reshape_3d(g, theta, 1, 3 * F, N);
    ggml_tensor* cs   = ggml_cos(g, theta);
    ggml_tensor* sn   = ggml_sin(g, theta);
    // Joined along axis 0 as cos, -sin, sin, cos, so that the reshape below yields one 2 x 2
    // rotation matrix per angle.
    ggml_tensor* pe   = ggml_concat(g, ggml_concat(g, cs, ggml_neg(g, sn), 0), ggml_concat(g, sn, cs, 0), 0);
    pe                = ggml_reshape_4d(g, pe, 2, 2, 3 * F, N);

    // 7. Blocks, each a graph-cut point.
    h = ggml_reshape_3d(g, h, h->ne[0], h->ne[1], 1);
    for (int64_t i = 0; i < c.layers; i++) {
        h = child<TransformerBlock>("blocks." + std::to_string(i))->forward(ctx, h, temb, layout.modulation_spans, pe);
        h = ggml_reshape_3d(g, h, h->ne[0], h->ne[1], 1);
        sd::ggml_graph_cut::mark_graph_cut(h, "minimax_h3.blocks." + std::to_string(i), "hidden_states");
    }

    // 8-10. Heads; the network predicts the clean sample's negative velocity.
    auto outs = child<FinalLayer>("final_layer")->forward(ctx, h, temb, layout.video_target_span,
                                                          layout.audio_target_span);
    const int64_t W = video->ne[0], Hh = video->ne[1], T = video->ne[2];
    // The token grid is T / pt by Hh / ph by W / pw, so the latent sides have to be multiples of
    // the patch sides.
    ggml_tensor* v  = DiT::unpatchify_3d(g, outs.first, T / pt, Hh / ph, W / pw, pt, ph, pw, true);
    v               = ggml_scale(g, ggml_reshape_4d(g, v, W, Hh, T, c.in_channels), -1.f);
    const int64_t A = audio->ne[0];
    ggml_tensor* a  = ggml_reshape_4d(g, outs.second, c.audio_in_channels, A, 2, 1);
    // Undoes the permutation of the audio tokens: [channels, A, 2] goes back to [A, 2, channels].
    a               = ggml_cont(g, ggml_permute(g, a, 2, 0, 1, 3));
    // Audio has its own schedule shift, so besides the sign its prediction carries audio_rate, the
    // factor step_times gave for this step.
    a               = ggml_scale(g, a, -audio_rate);
    return {v, a};
}

// ---------------------------------------------------------------- runner

MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& map,
                                 const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // On an error the constructor returns with model still null; get_param_tensors checks for
    // that, and prepare_call refuses the call with the stored text.
    config = Config::detect_from_weights(map, prefix);
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return;
    }
    LOG_INFO("MiniMax H3: %lld blocks, %lld refiner blocks, %s", (long long)config.layers,
             (long long)config.refiner_layers, config.adaln_curve > 0 ? "timestep table" : "time embedder");
    model = std::make_shared<MiniMaxH3Transformer3DModel>(config);
    model->init(params_ctx, map, prefix);
}

void MiniMaxH3Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (model) model->get_param_tensors(tensors, p);
}

// Returns an empty text when the size fits. A side of 736 = 23 * 32 passes, 720 leaves a remainder
// of 16 and is refused.
std::string MiniMaxH3Runner::unfit_image_size(int64_t width, int64_t height) const {
    // The autoencoder folds 16x16 pixels into one latent, the network 2x2
    // latents into one patch.
    if (width < 32 || height < 32 || width % 32 != 0 || height % 32 != 0) {
        return "MiniMax H3 needs width and height that are multiples of 32 (got " + std::to_string(width) + "x" +
               std::to_string(height) + ")";
    }
    return {};
}

// Checks a call and translates it into rq, times and layout without touching the graph, so compute
// can turn bad input into an error line before a tensor is built. On false the outputs may be
// partly filled and must not be used.
bool MiniMaxH3Runner::prepare_call(const DiffusionParams& params, LayoutRequest* rq, StepTimes* times,
                                   PackedSequenceLayout* layout, std::string* error) const {
    auto fail = [&](const std::string& why) {
        *error = "minimax_h3: " + why;
        return false;
    };
    if (!ok()) return fail("no network (" + config.error + ")");
    if (params.x == nullptr || params.x->empty() || params.timesteps == nullptr || params.timesteps->empty() ||
        params.context == nullptr || params.context->empty()) {
        return fail("a call needs a latent, a time and a text context");
    }
    // compute later uses std::get on the same variant, which would throw without this check.
    const MiniMaxH3DiffusionExtra* extra = std::get_if<MiniMaxH3DiffusionExtra>(&params.extra);
    if (extra == nullptr) return fail("the call carries no MiniMax H3 parameters");
    const std::vector<int64_t> xs = params.x->shape();
    if (xs.size() != 4 && !(xs.size() == 5 && xs[4] == 1)) return fail("the packed latent must be [W, H, T, C]");
    const std::vector<int64_t> cs = params.context->shape();
    if (cs[0] != config.text_dim && cs[0] != config.hidden) {
        return fail("the text context is " + std::to_string(cs[0]) + " wide; the network takes " +
                    std::to_string(config.text_dim));
    }
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(extra->video_shift) || !std::isfinite(extra->audio_shift) || extra->video_shift <= 0.f ||
        extra->audio_shift <= 0.f) {
        return fail("the schedule shifts must be positive");
    }
    // All axes beyond the width count as tokens, which compute mirrors by reshaping the context to
    // [width, text_tokens].
    rq->text_tokens = params.context->numel() / cs[0];
    rq->target      = {xs[0], xs[1], xs[2]};
    rq->audio_frames = extra->audio_frames;
    const int64_t video_values = xs[0] * xs[1] * xs[2] * config.in_channels;
    const int64_t audio_values = (int64_t)extra->audio_frames * 2 * config.audio_in_channels;
    // The packed latent may be larger than the sum, because the audio is padded to whole planes.
    // With 48 and 128 channels, a 6x4x2 target and 5 audio frames need 48 * 48 = 2304 plus 5 * 2 *
    // 128 = 1280 values.
    if (extra->audio_frames >= 1 && params.x->numel() < video_values + audio_values) {
        return fail("the packed latent holds " + std::to_string(params.x->numel()) + " values; video and audio need " +
                    std::to_string(video_values + audio_values));
    }
    if (extra->token_types != nullptr) rq->token_types.assign(extra->token_types->data(),
                                                              extra->token_types->data() + extra->token_types->numel());
    if (extra->keyframe_at_end != nullptr) {
        rq->keyframe_at_end.assign(extra->keyframe_at_end->data(),
                                   extra->keyframe_at_end->data() + extra->keyframe_at_end->numel());
    }
    if (params.ref_latents != nullptr) {
        for (const sd::Tensor<float>& v : *params.ref_latents) {
            const std::vector<int64_t> s = v.shape();
            // The element count rejects axes beyond the fourth that are larger than 1; a trailing
            // 1 is accepted.
            if (s.size() < 4 || s[3] != config.in_channels || v.numel() != s[0] * s[1] * s[2] * s[3]) {
                return fail("a condition video latent must be [W, H, T, " + std::to_string(config.in_channels) + "]");
            }
            rq->condition_videos.push_back({s[0], s[1], s[2]});
        }
    }
    if (extra->condition_audios != nullptr) {
        for (const sd::Tensor<float>& a : *extra->condition_audios) {
            const std::vector<int64_t> s = a.shape();
            if (s.size() < 3 || s[1] != 2 || s[2] != config.audio_in_channels || a.numel() != s[0] * s[1] * s[2]) {
                return fail("a condition audio latent must be [frames, 2, " +
                            std::to_string(config.audio_in_channels) + "]");
            }
            rq->condition_audio_frames.push_back(s[0]);
        }
    }
    if (extra->reference_blocks != nullptr) rq->reference_blocks = *extra->reference_blocks;
    *times = step_times(params.timesteps->data()[0], extra->video_shift, extra->audio_shift);
    // step_times has to come first: the layout is built from the times as well as the request. One
    // timestep, element 0, serves the whole call.
    return build_layout(*rq, *times, config, layout, error);
}

// Relies on prepare_call having accepted the call: the copies below read video_values +
// audio_values elements from packed without another size check.
ggml_cgraph* MiniMaxH3Runner::build_graph(const sd::Tensor<float>& packed, const sd::Tensor<float>& context,
                                          const std::vector<sd::Tensor<float>>& condition_videos,
                                          const std::vector<sd::Tensor<float>>& condition_audios,
                                          const LayoutRequest& rq, const StepTimes& times,
                                          const PackedSequenceLayout& layout) {
    ggml_cgraph* gf   = new_graph_custom(131072);
    ggml_context* g   = compute_ctx;
    const int64_t W = rq.target.W, H = rq.target.H, T = rq.target.T, A = rq.audio_frames;
    const int64_t video_values = W * H * T * config.in_channels;
    const int64_t audio_values = A * 2 * config.audio_in_channels;
    // The cache members keep the host data alive after this function returns, and the next build
    // overwrites them.
    video_input_cache = sd::Tensor<float>({W, H, T, config.in_channels, 1},
                                          std::vector<float>(packed.data(), packed.data() + video_values));
    audio_input_cache = sd::Tensor<float>({A, 2, config.audio_in_channels, 1},
                                          std::vector<float>(packed.data() + video_values,
                                                             packed.data() + video_values + audio_values));
    ggml_tensor* video = make_input(video_input_cache);
    ggml_tensor* audio = make_input(audio_input_cache);
    ggml_tensor* ctx_t = make_input(context);
    std::vector<ggml_tensor*> cv, ca;
    for (const auto& v : condition_videos) cv.push_back(make_input(v));
    for (const auto& a : condition_audios) ca.push_back(make_input(a));
    const int64_t N = layout.tokens();
    position_cache  = sd::Tensor<float>({3, N}, layout.positions);
    ggml_tensor* pos = make_input(position_cache);
    // One column per distinct time, not per token; tokens find theirs through the row of their
    // span.
    const int64_t n  = (int64_t)layout.time_values.size();
    ggml_tensor *temb = nullptr, *lo = nullptr, *hi = nullptr, *wt = nullptr;
    if (config.adaln_curve < 1) {
        timestep_embedding_cache = sd::Tensor<float>({config.time_freq_dim, n},
                                                     timestep_embedding(layout.time_values, config.time_freq_dim));
        temb = make_input(timestep_embedding_cache);
    } else {
        std::vector<int32_t> l, h;
        std::vector<float> w;
        table_rows(layout.time_values, config.adaln_curve, &l, &h, &w);
        time_row_lo_cache = sd::Tensor<int>({n}, std::vector<int>(l.begin(), l.end()));
        time_row_hi_cache = sd::Tensor<int>({n}, std::vector<int>(h.begin(), h.end()));
        time_weight_cache = sd::Tensor<float>({1, n}, w);
        lo                = make_input(time_row_lo_cache);
        hi                = make_input(time_row_hi_cache);
        wt                = make_input(time_weight_cache);
    }
    GGMLRunnerContext rctx = get_context();
    auto out = model->forward(&rctx, video, audio, ctx_t, cv, ca, pos, temb, lo, hi, wt, layout, times.audio_rate);

    // Pack the audio prediction after the video one, padded to whole
    // [W, H, T] slabs so both travel as one latent.
    ggml_tensor* a     = ggml_reshape_1d(g, ggml_cont(g, out.second), audio_values);
    // A 6x4x2 target has slabs of 48 values. For 1280 audio values m is (1280 + 47) / 48 = 27, and
    // 27 * 48 - 1280 = 16 zeros are appended; the result then has in_channels + 27 channels.
    const int64_t slab = W * H * T;
    const int64_t m    = (audio_values + slab - 1) / slab;
    if (m * slab != audio_values) a = ggml_pad(g, a, (int)(m * slab - audio_values), 0, 0, 0);
    a                   = ggml_reshape_4d(g, a, W, H, T, m);
    ggml_tensor* result = ggml_concat(g, out.first, a, 3);
    ggml_build_forward_expand(gf, result);
    return gf;
}

sd::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const DiffusionParams& params) {
    LayoutRequest rq;
    StepTimes times;
    PackedSequenceLayout layout;
    std::string error;
    if (!prepare_call(params, &rq, &times, &layout, &error)) {
        LOG_ERROR("%s", error.c_str());
        return {};
    }
    static const std::vector<sd::Tensor<float>> empty_conditions;
    const MiniMaxH3DiffusionExtra& extra = std::get<MiniMaxH3DiffusionExtra>(params.extra);
    const auto& videos  = params.ref_latents != nullptr ? *params.ref_latents : empty_conditions;
    const auto& audios  = extra.condition_audios != nullptr ? *extra.condition_audios : empty_conditions;
    const int64_t width = params.context->shape()[0];
    const sd::Tensor<float> context = params.context->reshape({width, rq.text_tokens});
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(*params.x, context, videos, audios, rq, times, layout); }, n_threads);
    // Gives the prediction as many axes as params.x, whose trailing 1 the graph does not keep.
    return restore_trailing_singleton_dims<float>(std::move(result), params.x->dim());
}

}  // namespace MiniMaxH3
