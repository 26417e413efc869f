/*
 * Builds and runs the compute graph of an image transformer whose text context can first pass
 * through a smaller transformer of its own. AnimaRunner derives a config from the tensor names on
 * construction and builds the network from it; a compute call then checks its inputs, and
 * build_graph lays out positions and calls AnimaNet::forward. There the latent and the references
 * become one token sequence, and every block reads the same context, emb and temb. Positions have
 * to be listed in the order the tokens are joined: image first, then references. Constructors
 * register child layers under string names that forward looks up again, so a key must change in
 * both places.
 */
#include "model/diffusion/anima/anima.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/anima/anima_sizes_testing.h"
#include "model/diffusion/dit.h"

namespace {

// The flag, not the content of sizes_override, decides which set anima_sizes() returns. A change
// reaches only configs detected afterwards, because detect_from_weights copies the numbers into
// the config.
Anima::AnimaSizes sizes_override;
bool sizes_overridden = false;

}  // namespace

namespace anima_sizes_testing {

void set_sizes(const Anima::AnimaSizes& sizes) {
    sizes_override   = sizes;
    sizes_overridden = true;
}

void reset() {
    // Default member values restore the struct, and clearing the flag makes anima_sizes() return
    // its own constant copy again.
    sizes_override   = Anima::AnimaSizes{};
    sizes_overridden = false;
}

}  // namespace anima_sizes_testing

namespace Anima {

// While an override is active the reference points at the live global, so a later set_sizes or
// reset changes what a kept reference shows. Copy the fields if they have to stay fixed, as
// detect_from_weights does.
const AnimaSizes& anima_sizes() {
    static const AnimaSizes published;
    return sizes_overridden ? sizes_override : published;
}

// Yields one base per entry of axes_dim, in the same order. With the default {44, 42, 42} and
// theta 10000 the first stays 10000, and the other two become 10000 * 4^(42/40), about 42871.
std::vector<float> AnimaConfig::axis_thetas() const {
    std::vector<float> out;
    for (size_t i = 0; i < axes_dim.size(); i++) {
        const float d = (float)axes_dim[i];
        float th      = (float)theta;
        // Axis 0 is the image index and keeps plain theta. The width test keeps d - 2 above zero,
        // since an axis of width 2 would divide by zero in the exponent.
        if (i > 0 && axes_dim[i] > 2) {
            th = (float)theta * std::pow(4.0f, d / (d - 2.0f));
        }
        out.push_back(th);
    }
    return out;
}

// Copies the fixed sizes, then counts blocks from the tensor names. Failures are not thrown: they
// end up as text in c.error, and an empty error means the sizes passed the checks at the end.
AnimaConfig AnimaConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             const std::string& prefix) {
    AnimaConfig c;
    const AnimaSizes& s = anima_sizes();
    c.hidden_size       = s.hidden_size;
    c.num_heads         = s.num_heads;
    c.head_dim          = s.head_dim;
    c.context_dim       = s.context_dim;
    c.adapter_dim       = s.adapter_dim;
    c.adapter_heads     = s.adapter_heads;
    c.adapter_vocab     = s.adapter_vocab;
    c.adapter_blocks    = s.adapter_blocks;
    if (c.head_dim != 128) {
        // The rotary split keeps the published proportions for other head
        // widths: a third (rounded down to even) for each spatial axis.
        const int spatial = (int)(c.head_dim / 6 * 2);
        // The first axis takes whatever the two spatial ones leave, so the three add up to
        // head_dim. A head of 64 gives 64 / 6 * 2 = 20 for each spatial axis and 24 for the first;
        // 128 would give the default 44, 42, 42.
        c.axes_dim        = {(int)c.head_dim - 2 * spatial, spatial, spatial};
    }
    const std::string key = prefix + ".net.blocks.";
    int64_t count         = 0;
    bool overflow         = false;
    for (const auto& kv : tensor_storage_map) {
        // The count is the highest index plus one, so blocks 0 to 27 give 28, and the order of the
        // map does not matter. The overflow flag is shared by all iterations and judged after the
        // loop.
        count = std::max(count, DiT::block_index(kv.first, key, DiT::kMaxBlockIndex, &overflow) + 1);
    }
    // Without a matching block name the default num_layers stays in place.
    if (count > 0) {
        c.num_layers = count;
        LOG_DEBUG("anima: num_layers = %lld, hidden_size = %lld, num_heads = %lld, head_dim = %lld",
                  (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.head_dim);
    }
    // The index range is judged before the sizes, so it wins when both are bad. Head widths have
    // to be even because the rotary tables hold one 2x2 matrix per pair of values, and adapter_dim
    // must split into whole heads: 1024 over 16 gives 64.
    if (overflow) {
        c.error = "anima: a block index is out of range";
    } else if (c.hidden_size <= 0 || c.num_heads <= 0 || c.head_dim <= 0 || c.head_dim % 2 != 0 ||
               c.context_dim <= 0 || c.adapter_dim <= 0 || c.adapter_heads <= 0 || c.adapter_vocab <= 0 ||
               c.adapter_dim % c.adapter_heads != 0 || c.adapter_head_dim() % 2 != 0) {
        c.error = "anima: the network sizes cannot make a network";
    }
    return c;
}

// ---------------------------------------------------------------- attention and adapter

AnimaAttention::AnimaAttention(int64_t query_dim, int64_t context_dim, int64_t num_heads, int64_t head_dim,
                               const std::string& out_name)
    : num_heads(num_heads), head_dim(head_dim), out_name(out_name) {
    // Queries come from query_dim, keys and values from context_dim, and all three land on the
    // same inner width, so one class serves self-attention and cross-attention.
    const int64_t inner = num_heads * head_dim;
    blocks["q_proj"]    = std::make_shared<Linear>(query_dim, inner, false);
    blocks["k_proj"]    = std::make_shared<Linear>(context_dim, inner, false);
    blocks["v_proj"]    = std::make_shared<Linear>(context_dim, inner, false);
    // The norms are one head wide, not inner wide, which is why forward splits the heads before
    // applying them.
    blocks["q_norm"]    = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    // The output layer is registered under a name chosen by the caller: the adapter blocks pass
    // o_proj, the image blocks output_proj. forward finds it again through the stored out_name.
    blocks[out_name]    = std::make_shared<Linear>(inner, query_dim, false);
}

// Projects, splits into heads, normalises queries and keys, rotates them if a table is given,
// attends and projects back to the query width. The result has as many tokens as x, whatever the
// length of context.
ggml_tensor* AnimaAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_q,
                                     ggml_tensor* pe_k) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* kv = context != nullptr ? context : x;
    ggml_tensor* q  = child<Linear>("q_proj")->forward(ctx, x);
    ggml_tensor* k  = child<Linear>("k_proj")->forward(ctx, kv);
    ggml_tensor* v  = child<Linear>("v_proj")->forward(ctx, kv);
    // Query and key lengths are kept apart because in cross-attention the two sequences differ in
    // length; values share the key length.
    const int64_t Lq = q->ne[1], Lk = k->ne[1], B = q->ne[2];
    q = ggml_reshape_4d(g, q, head_dim, num_heads, Lq, B);
    k = ggml_reshape_4d(g, k, head_dim, num_heads, Lk, B);
    v = ggml_reshape_4d(g, v, head_dim, num_heads, Lk, B);
    q = child<RMSNorm>("q_norm")->forward(ctx, q);
    k = child<RMSNorm>("k_norm")->forward(ctx, k);
    // Self or cross: k_proj projects whichever sequence the keys come from.
    const bool bf16 = bf16_projections({"q_proj", "k_proj"});
    ggml_tensor* o  = nullptr;
    if (pe_q != nullptr || pe_k != nullptr) {
        // With a single table both sides use it, which requires queries and keys of equal length.
        // Cross-attention between sequences of different length has to pass two.
        ggml_tensor* tq = pe_q != nullptr ? pe_q : pe_k;
        ggml_tensor* tk = pe_k != nullptr ? pe_k : pe_q;
        q = Rope::apply_rope(g, q, tq, false);  // [d, Lq, heads·B]
        k = Rope::apply_rope(g, k, tk, false);
        // apply_rope has already moved q and k into a per-head layout, while the other branch
        // hands over flat tokens. The true here and the false there go with these two layouts and
        // must not be swapped.
        o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.f,
                                   bf16);
    } else {
        // The head split was needed only for the per-head norms. Without rotation the heads are
        // merged again to [head_dim * num_heads, L, B], the flat form this call expects.
        q = ggml_reshape_3d(g, q, head_dim * num_heads, Lq, B);
        k = ggml_reshape_3d(g, k, head_dim * num_heads, Lk, B);
        v = ggml_reshape_3d(g, v, head_dim * num_heads, Lk, B);
        o = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, nullptr, false, ctx->flash_attn_enabled,
                                   1.f, bf16);
    }
    return child<Linear>(out_name)->forward(ctx, o);
}

namespace {

// The published network's MLPs use the exact (erf) GELU; the tanh form
// drifts from it by up to 3e-4 per activation, which adds up over blocks.
ggml_tensor* gelu(ggml_context* g, ggml_tensor* h) {
    // The activation below works in place and needs contiguous memory, so other layouts are copied
    // first. It may overwrite the tensor passed in; both callers give it a fresh projection they
    // do not read again.
    if (!ggml_is_contiguous(h)) {
        h = ggml_cont(g, h);
    }
    return ggml_gelu_erf_inplace(g, h);
}

}  // namespace

// Widens by four and comes back, for example 1024 to 4096 to 1024. The keys skip 1 because the
// activation between the two layers has no weights. Unlike AnimaMLP, both layers have biases.
AdapterMLP::AdapterMLP(int64_t dim) {
    blocks["0"] = std::make_shared<Linear>(dim, 4 * dim, true);
    blocks["2"] = std::make_shared<Linear>(4 * dim, dim, true);
}

ggml_tensor* AdapterMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<Linear>("0")->forward(ctx, x);
    return child<Linear>("2")->forward(ctx, gelu(ctx->ggml_ctx, h));
}

// Only cross_attn sees source_dim, as the width of its keys and values; everything else works at
// model_dim. Each of the three sublayers gets its own norm, applied to its input.
LLMAdapterBlock::LLMAdapterBlock(int64_t model_dim, int64_t source_dim, int64_t heads, int64_t head_dim) {
    blocks["norm_self_attn"]  = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    blocks["self_attn"]       = std::make_shared<AnimaAttention>(model_dim, model_dim, heads, head_dim, "o_proj");
    blocks["norm_cross_attn"] = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    blocks["cross_attn"]      = std::make_shared<AnimaAttention>(model_dim, source_dim, heads, head_dim, "o_proj");
    blocks["norm_mlp"]        = std::make_shared<RMSNorm>(model_dim, 1e-6f);
    blocks["mlp"]             = std::make_shared<AdapterMLP>(model_dim);
}

// Three residual steps, each reading the x that the previous one updated, so their order matters.
// The norms touch only the branch input; the running sum itself stays unnormalised.
ggml_tensor* LLMAdapterBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* pe_x,
                                      ggml_tensor* pe_c) {
    ggml_context* g = ctx->ggml_ctx;
    auto norm       = [&](const char* n, ggml_tensor* t) { return child<RMSNorm>(n)->forward(ctx, t); };
    x = ggml_add(g, x, child<AnimaAttention>("self_attn")->forward(ctx, norm("norm_self_attn", x), nullptr, pe_x, pe_x));
    // Queries are the adapter's own tokens and take pe_x; keys come from context and take pe_c,
    // since that sequence has its own length and numbering.
    x = ggml_add(g, x,
                 child<AnimaAttention>("cross_attn")->forward(ctx, norm("norm_cross_attn", x), context, pe_x, pe_c));
    return ggml_add(g, x, child<AdapterMLP>("mlp")->forward(ctx, norm("norm_mlp", x)));
}

// The source width equals the model width here, so the incoming context must be dim wide. dim /
// heads is an integer division; detect_from_weights rejects sizes that leave a remainder.
LLMAdapter::LLMAdapter(int64_t dim, int64_t vocab, int64_t n_blocks, int64_t heads) : num_blocks(n_blocks) {
    blocks["embed"] = std::make_shared<Embedding>(vocab, dim);
    for (int64_t j = 0; j < n_blocks; j++) {
        blocks["blocks." + std::to_string(j)] = std::make_shared<LLMAdapterBlock>(dim, dim, heads, dim / heads);
    }
    blocks["out_proj"] = std::make_shared<Linear>(dim, dim, true);
    blocks["norm"]     = std::make_shared<RMSNorm>(dim, 1e-6f);
}

// The ids set the length of the output, and context is only attended to: 20 ids against 300 hidden
// states give 20 tokens. The projection comes before the final norm, so the result leaves
// normalised.
ggml_tensor* LLMAdapter::forward(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* ids, ggml_tensor* pe_x,
                                 ggml_tensor* pe_c) {
    GGML_ASSERT(ids != nullptr);
    // A plain list of n ids becomes [n, 1], so the embedding gives tokens with an explicit batch
    // axis.
    if (ggml_n_dims(ids) == 1) {
        ids = ggml_reshape_2d(ctx->ggml_ctx, ids, ids->ne[0], 1);
    }
    ggml_tensor* x = child<Embedding>("embed")->forward(ctx, ids);
    for (int64_t j = 0; j < num_blocks; j++) {
        x = child<LLMAdapterBlock>("blocks." + std::to_string(j))->forward(ctx, x, context, pe_x, pe_c);
    }
    x = child<Linear>("out_proj")->forward(ctx, x);
    return child<RMSNorm>("norm")->forward(ctx, x);
}

// ---------------------------------------------------------------- transformer

AdaLayerNormZero::AdaLayerNormZero(int64_t dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    // A bottleneck: dim goes down to 256 and up to 3 * dim, so a width of 2048 yields 6144 values,
    // later cut into three chunks of 2048.
    blocks["1"]    = std::make_shared<Linear>(dim, 256, false);
    blocks["2"]    = std::make_shared<Linear>(256, 3 * dim, false);
}

// Two sources add up to the modulation: this block's own projection of emb and the shared temb,
// which is already 3 * dim wide. The first two chunks go to modulate, while the third is handed
// back unapplied because the caller must multiply it onto the sublayer's output.
std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormZero::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m  = child<Linear>("2")->forward(ctx, child<Linear>("1")->forward(ctx, ggml_silu(g, emb)));
    if (temb != nullptr) {
        m = ggml_add(g, m, temb);
    }
    auto chunks    = ggml_ext_chunk(g, m, 3, 0);
    ggml_tensor* h = child<LayerNorm>("norm")->forward(ctx, x);
    return {modulate(g, h, chunks[0], chunks[1]), chunks[2]};
}

// The same fourfold widening as AdapterMLP, but without biases and under other layer names.
AnimaMLP::AnimaMLP(int64_t dim) {
    blocks["layer1"] = std::make_shared<Linear>(dim, 4 * dim, false);
    blocks["layer2"] = std::make_shared<Linear>(4 * dim, dim, false);
}

ggml_tensor* AnimaMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<Linear>("layer1")->forward(ctx, x);
    return child<Linear>("layer2")->forward(ctx, gelu(ctx->ggml_ctx, h));
}

// Self-attention, cross-attention and the MLP each own a modulation layer. context_dim matters
// only to cross_attn, whose keys and values come from the text.
TransformerBlock::TransformerBlock(int64_t dim, int64_t context_dim, int64_t heads, int64_t head_dim) {
    blocks["adaln_modulation_self_attn"]  = std::make_shared<AdaLayerNormZero>(dim);
    blocks["self_attn"]                   = std::make_shared<AnimaAttention>(dim, dim, heads, head_dim, "output_proj");
    blocks["adaln_modulation_cross_attn"] = std::make_shared<AdaLayerNormZero>(dim);
    blocks["cross_attn"] = std::make_shared<AnimaAttention>(dim, context_dim, heads, head_dim, "output_proj");
    blocks["adaln_modulation_mlp"] = std::make_shared<AdaLayerNormZero>(dim);
    blocks["mlp"]                  = std::make_shared<AnimaMLP>(dim);
}

// Runs the three sublayers in sequence, each modulated from the x the previous one left. A gate of
// zero removes its branch and lets x pass unchanged.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* emb,
                                       ggml_tensor* temb, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    // The gate is [D, N] and the tokens are [D, L, N]. The inserted axis of length 1 lets one gate
    // vector multiply all tokens of its batch entry.
    auto gated      = [&](ggml_tensor* y, ggml_tensor* gate) {
        return ggml_mul(g, y, ggml_reshape_3d(g, gate, gate->ne[0], 1, gate->ne[1]));
    };
    auto [h, gate] = child<AdaLayerNormZero>("adaln_modulation_self_attn")->forward(ctx, x, emb, temb);
    x = ggml_add(g, x, gated(child<AnimaAttention>("self_attn")->forward(ctx, h, nullptr, pe, pe), gate));
    std::tie(h, gate) = child<AdaLayerNormZero>("adaln_modulation_cross_attn")->forward(ctx, x, emb, temb);
    // Null tables leave cross-attention unrotated, so image positions do not enter the match
    // between image and text tokens.
    x = ggml_add(g, x, gated(child<AnimaAttention>("cross_attn")->forward(ctx, h, context, nullptr, nullptr), gate));
    std::tie(h, gate) = child<AdaLayerNormZero>("adaln_modulation_mlp")->forward(ctx, x, emb, temb);
    return ggml_add(g, x, gated(child<AnimaMLP>("mlp")->forward(ctx, h), gate));
}

// Holds layers but has no forward of its own; FinalLayer::forward fetches and runs them. It
// projects to 2 * dim, as there is no gate to produce.
AdaLayerNorm::AdaLayerNorm(int64_t dim) {
    blocks["norm"] = std::make_shared<LayerNorm>(dim, 1e-6f, false, false);
    blocks["1"]    = std::make_shared<Linear>(dim, 256, false);
    blocks["2"]    = std::make_shared<Linear>(256, 2 * dim, false);
}

FinalLayer::FinalLayer(int64_t dim, int64_t patch_size, int64_t out_channels) {
    blocks["adaln_modulation"] = std::make_shared<AdaLayerNorm>(dim);
    // One token becomes all values of its patch: 16 channels with patches of 2 by 2 give 64
    // outputs.
    blocks["linear"]           = std::make_shared<Linear>(dim, out_channels * patch_size * patch_size, false);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, ggml_tensor* temb) {
    ggml_context* g   = ctx->ggml_ctx;
    AdaLayerNorm* ada = child<AdaLayerNorm>("adaln_modulation");
    const int64_t D   = x->ne[0];
    ggml_tensor* m    = ada->child<Linear>("2")->forward(ctx, ada->child<Linear>("1")->forward(ctx, ggml_silu(g, emb)));
    // temb holds 3 * D values per batch entry but only two chunks are needed here. The view takes
    // the first 2 * D of each column, 4096 of 6144 at width 2048, and keeps the original stride so
    // that further columns still start in the right place.
    m = ggml_add(g, m, ggml_view_2d(g, temb, 2 * D, temb->ne[1], temb->nb[1], 0));
    auto chunks    = ggml_ext_chunk(g, m, 2, 0);
    ggml_tensor* h = ada->child<LayerNorm>("norm")->forward(ctx, x);
    return child<Linear>("linear")->forward(ctx, modulate(g, h, chunks[0], chunks[1]));
}

// Only gives the projection its nested name; AnimaNet::forward reaches in and runs it.
XEmbedder::XEmbedder(int64_t in, int64_t dim) {
    blocks["proj.1"] = std::make_shared<Linear>(in, dim, false);
}

TimestepEmbedder::TimestepEmbedder(int64_t dim) {
    blocks["1.linear_1"] = std::make_shared<Linear>(dim, dim, false);
    // The triple width matches the three chunks of AdaLayerNormZero, since this output is added to
    // every block's modulation.
    blocks["1.linear_2"] = std::make_shared<Linear>(dim, 3 * dim, false);
}

AnimaNet::AnimaNet(AnimaConfig cfg) : config(std::move(cfg)) {
    // Reads the member, because the parameter cfg has been moved from by this point.
    const AnimaConfig& c = config;
    const int64_t D = c.hidden_size, p = c.patch_size;
    // The extra channel is the zero mask that embed_input appends: 2 * 2 * (16 + 1) = 68 values
    // per patch.
    blocks["x_embedder"]       = std::make_shared<XEmbedder>(p * p * (c.in_channels + 1), D);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>(D);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(D, 1e-6f);
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<TransformerBlock>(D, c.context_dim, c.num_heads, c.head_dim);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(D, p, c.out_channels);
    // The adapter is built whether or not a call will bring ids; forward skips it when there are
    // none.
    blocks["llm_adapter"] =
        std::make_shared<LLMAdapter>(c.adapter_dim, c.adapter_vocab, c.adapter_blocks, c.adapter_heads);
}

namespace {

// Latent with the all-zero padding-mask channel appended, cut into
// channel-major patches.
ggml_tensor* embed_input(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    ggml_context* g   = ctx->ggml_ctx;
    // The mask takes its width and height from the tensor it joins, so references of another size
    // than the image work too.
    ggml_tensor* zero = ggml_ext_full(g, 0.f, x->ne[0], x->ne[1], 1, x->ne[3]);
    return DiT::pad_and_patchify(ctx, ggml_concat(g, x, zero, 2), p, p, true);
}

}  // namespace

// Embeds image, references and time, prepares the context, runs the blocks, then turns the image
// tokens back into a latent of the size of x. pe has to cover the image and all reference tokens
// in that order.
ggml_tensor* AnimaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* pe, ggml_tensor* ids, ggml_tensor* weights, ggml_tensor* adapter_pe,
                               ggml_tensor* adapter_context_pe, const std::vector<ggml_tensor*>& ref_latents) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(x->ne[3] == 1);
    const int64_t W = x->ne[0], H = x->ne[1], D = config.hidden_size;
    const int p     = config.patch_size;
    ggml_tensor* seq    = embed_input(ctx, x, p);
    // Taken before the references are appended, because this length is what later separates the
    // image tokens from theirs.
    const int64_t n_img = seq->ne[1];
    for (ggml_tensor* r : ref_latents) {
        // References go behind the image along the token axis and share its patch projection;
        // position_ids lists them in the same order.
        seq = ggml_concat(g, seq, embed_input(ctx, r, p), 1);
    }
    ggml_tensor* h = child<XEmbedder>("x_embedder")->child<Linear>("proj.1")->forward(ctx, seq);

    ggml_tensor* t     = ggml_ext_timestep_embedding(g, timesteps, (int)D, 10000, 1.f);
    TimestepEmbedder* te = child<TimestepEmbedder>("t_embedder");
    // Two results come from the same sinusoid t: temb goes through both linear layers to 3 * D,
    // while emb below is just t normalised, at width D.
    ggml_tensor* temb  = te->child<Linear>("1.linear_2")->forward(
        ctx, ggml_silu(g, te->child<Linear>("1.linear_1")->forward(ctx, t)));
    ggml_tensor* emb = child<RMSNorm>("t_embedding_norm")->forward(ctx, t);

    // Without ids the context goes to the blocks as it came, neither weighted nor padded nor cut.
    if (ids != nullptr) {
        context = child<LLMAdapter>("llm_adapter")->forward(ctx, context, ids, adapter_pe, adapter_context_pe);
        if (weights != nullptr) {
            // Weights of shape [n, B] become [1, n, B] and are spread over the channels, so each
            // token vector is scaled by one number. This has to happen before padding, while the
            // token count still equals the number of weights.
            ggml_tensor* w = ggml_reshape_3d(g, weights, 1, weights->ne[0], weights->ne[1]);
            context        = ggml_mul(g, context, ggml_repeat(g, w, context));
        }
        const int64_t n = context->ne[1];
        // Brings the adapter output to exactly 512 tokens: 20 tokens get 492 zero tokens behind
        // them, and a longer sequence keeps its first 512. No mask is passed to attention, so the
        // padding takes part as keys.
        if (n < kContextTokens) {
            ggml_tensor* pad = ggml_ext_full(g, 0.f, context->ne[0], kContextTokens - n, context->ne[2], 1);
            context          = ggml_concat(g, context, pad, 1);
        } else if (n > kContextTokens) {
            context = ggml_cont(g, ggml_view_3d(g, context, context->ne[0], kContextTokens, context->ne[2],
                                                context->nb[1], context->nb[2], 0));
        }
    }
    // These four tensors are what the blocks take over from the preparation above, so they are
    // marked under one group name.
    sd::ggml_graph_cut::mark_graph_cut(h, "anima.prelude", "x");
    sd::ggml_graph_cut::mark_graph_cut(emb, "anima.prelude", "embedded_timestep");
    sd::ggml_graph_cut::mark_graph_cut(temb, "anima.prelude", "temb");
    sd::ggml_graph_cut::mark_graph_cut(context, "anima.prelude", "context");
    for (int64_t i = 0; i < config.num_layers; i++) {
        h = child<TransformerBlock>("blocks." + std::to_string(i))->forward(ctx, h, context, emb, temb, pe);
        sd::ggml_graph_cut::mark_graph_cut(h, "anima.blocks." + std::to_string(i), "x");
    }
    // References have done their work inside attention. Only the leading n_img tokens go on, as
    // the output has to cover the image alone.
    if (h->ne[1] > n_img) {
        h = ggml_view_3d(g, h, h->ne[0], n_img, h->ne[2], h->nb[1], h->nb[2], 0);
    }
    ggml_tensor* out = child<FinalLayer>("final_layer")->forward(ctx, h, emb, temb);
    return DiT::unpatchify_and_crop(g, out, H, W, p, p, false);
}

// ---------------------------------------------------------------- runner

std::vector<std::vector<float>> position_ids(int64_t W, int64_t H, int p, const std::vector<ggml_tensor*>& refs) {
    // Rounds each side up to a multiple of the patch size, so 33 with patches of 2 counts as 34
    // and gives 17 rows. The rotary table would otherwise be shorter than the token sequence.
    const int64_t Hp = (H + p - 1) / p * p, Wp = (W + p - 1) / p * p;
    auto ids         = Rope::gen_flux_img_ids((int)Hp, (int)Wp, p, 1, 3, 0, 0, 0, false);
    if (!refs.empty()) {
        ids = Rope::concat_ids(ids, Rope::gen_refs_ids(p, 1, 3, 1, refs, Rope::RefIndexMode::FIXED), 1);
    }
    return ids;
}

AnimaRunner::AnimaRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    // The config has to be complete before the network is built from it. If no network results,
    // ok() is false and compute passes config.error to its first check.
    config = AnimaConfig::detect_from_weights(tensor_storage_map, prefix);
    net    = build_detected_network<AnimaNet>(config, params_ctx, tensor_storage_map, prefix + ".net");
}

void AnimaRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Without a network there is nothing to register, and the map stays as it was.
    if (net) {
        net->get_param_tensors(tensors, p + ".net");
    }
}

namespace {

// Wraps a flat rotary table as [2, 2, half, positions]. A head of 128 has 64 pairs, so one
// position takes 256 floats, and 256000 floats give 1000 positions. The callers pass runner
// members, so the pointer stays good after build_graph returns, until the next build refills them.
ggml_tensor* rope_input(ggml_context* g, std::vector<float>& data, int64_t half, GGMLRunner* r) {
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, half, (int64_t)data.size() / half / 4);
    ggml_set_input(pe);
    r->set_input_data(pe, data.data());
    return pe;
}

// Plain counting from 0 to n - 1, used for the ids and for the hidden states, each sequence
// starting at zero.
std::vector<float> positions(int64_t n) {
    std::vector<float> v((size_t)n);
    for (int64_t i = 0; i < n; i++) v[(size_t)i] = (float)i;
    return v;
}

}  // namespace

// Turns host tensors into graph inputs and computes the rotary tables on the host. Empty optional
// tensors become null pointers, which is how AnimaNet::forward tells that they are absent.
ggml_cgraph* AnimaRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                      const sd::Tensor<float>& context, const sd::Tensor<int>& target_input_ids,
                                      const sd::Tensor<float>& target_input_weights,
                                      const std::vector<sd::Tensor<float>>& ref_latents) {
    ggml_cgraph* gf    = new_graph_custom(65536);
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = context.empty() ? nullptr : make_input(context);
    ggml_tensor* ids_t = target_input_ids.empty() ? nullptr : make_input(target_input_ids);
    ggml_tensor* w_t   = target_input_weights.empty() ? nullptr : make_input(target_input_weights);
    std::vector<ggml_tensor*> refs;
    for (const auto& r : ref_latents) {
        refs.push_back(make_input(r));
    }
    GGML_ASSERT(x_t->ne[3] == 1);
    ggml_context* g = compute_ctx;
    const int p     = config.patch_size;

    // refs must be the same list, in the same order, that forward receives, since each row belongs
    // to the token at that place.
    const auto ids = position_ids(x_t->ne[0], x_t->ne[1], p, refs);
    pe_vec         = Rope::embed_nd(ids, 1, config.axis_thetas(), config.axes_dim);
    ggml_tensor* pe = rope_input(g, pe_vec, config.head_dim / 2, this);

    ggml_tensor* adapter_pe = nullptr;
    ggml_tensor* adapter_context_pe = nullptr;
    // ctx_t is read here without a null test, so ids require a context; compute checks the context
    // before it gets this far.
    if (ids_t != nullptr) {
        const int a            = (int)config.adapter_head_dim();
        adapter_pe_vec         = Rope::flatten(Rope::rope(positions(ids_t->ne[0]), a, 10000.f));
        adapter_context_pe_vec = Rope::flatten(Rope::rope(positions(ctx_t->ne[1]), a, 10000.f));
        adapter_pe             = rope_input(g, adapter_pe_vec, a / 2, this);
        adapter_context_pe     = rope_input(g, adapter_context_pe_vec, a / 2, this);
    }
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = net->forward(&rctx, x_t, t_t, ctx_t, pe, ids_t, w_t, adapter_pe, adapter_context_pe, refs);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Validates everything before a graph exists and returns an empty tensor on refusal.
sd::Tensor<float> AnimaRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to come first, because the code below dereferences params.x and params.timesteps.
    if (!check_single_image_call("anima", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x     = *params.x;
    const AnimaDiffusionExtra& ex  = diffusion_extra<AnimaDiffusionExtra>(params);
    const sd::Tensor<int>& ids     = sd::tensor_or_empty(ex.t5_ids);
    const sd::Tensor<float>& wts   = sd::tensor_or_empty(ex.t5_weights);
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    // Without a context every block's cross-attention would project the
    // image tokens through weights of the context width.
    const int64_t width = ids.empty() ? config.context_dim : config.adapter_dim;
    if (!check_text_sequence("anima", context, width, "hidden states")) {
        return {};
    }
    if (!ids.empty()) {
        // The ids index rows of the adapter's embedding table: one outside
        // it would read memory beyond the table.
        if (ids.dim() > 2 || (ids.dim() == 2 && ids.shape()[1] != 1)) {
            LOG_ERROR("anima: the T5 ids must be one sequence");
            return {};
        }
        // Every id is checked, and the first bad one ends the call. With a vocabulary of 32128 the
        // accepted range is 0 to 32127.
        for (int64_t i = 0; i < ids.numel(); i++) {
            const int v = ids.data()[i];
            if (v < 0 || v >= config.adapter_vocab) {
                LOG_ERROR("anima: T5 id %d at position %lld lies outside the adapter vocabulary (0 to %lld)", v,
                          (long long)i, (long long)config.adapter_vocab - 1);
                return {};
            }
        }
        // One weight per id is needed, because forward multiplies them onto the adapter's tokens
        // one to one. No weights at all is allowed.
        if (!wts.empty() && wts.numel() != ids.numel()) {
            LOG_ERROR("anima: %lld token weights for %lld T5 ids", (long long)wts.numel(), (long long)ids.numel());
            return {};
        }
    }
    bool refs_ok = false;
    const std::vector<sd::Tensor<float>>& refs = network_reference_latents("anima", params, config.in_channels, &refs_ok);
    if (!refs_ok) {
        return {};
    }
    // Stands in for the weights when there are no ids, since their count is compared only inside
    // the branch above. It is declared outside the lambda because the lambda captures by
    // reference.
    const sd::Tensor<float> no_weights;
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(x, *params.timesteps, context, ids, ids.empty() ? no_weights : wts, refs); },
        n_threads);
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Anima
