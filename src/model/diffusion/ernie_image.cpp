/*
 * Turns an image latent, a timestep and text encoder states into a prediction with the latent's
 * width and height. The network sizes are first read from the weight names and shapes, and the
 * runner builds its block tree from them. For a call, compute checks the inputs, and build_graph
 * prepares rotary positions, pads the latent, runs the model and crops the result. Inside the
 * model, image and text tokens form one sequence through all layers. Image tokens come first in
 * the position table, in the concatenation and in the final cut, and these three places must stay
 * in step.
 */
#include "model/diffusion/ernie_image.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_modulate.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/qwen_image/qwen_timestep.h"

namespace ErnieImage {

namespace {

// The long long parameters widen int fields such as patch_size, so %lld in fmt matches whatever
// integer the caller passes.
std::string why(const char* fmt, long long a, long long b = 0, long long c = 0) {
    return DiT::config_error("ernie_image", fmt, a, b, c);
}

}  // namespace

// Sizes are gathered in one pass over the names and judged only afterwards, because the map order
// decides which tensor is seen first. A size whose tensor is absent keeps its default. The result
// is returned even when it is unusable, with the reason in error.
ErnieImageConfig ErnieImageConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                       const std::string& prefix) {
    ErnieImageConfig c;
    int64_t head_width = -1, final_width = -1;
    bool index_overflow = false;
    bool has_embedder   = false;
    if (!tensor_storage_map.empty()) {
        // Counting starts from zero so that a model with fewer layers than the default is
        // detected; an empty map keeps the default of 36.
        c.num_layers = 0;
    }
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const TensorStorage& ts = kv.second;
        if (ends_with(name, "x_embedder.proj.weight") && ts.n_dims == 4) {
            has_embedder  = true;
            // The clamp to 65536 keeps the cast to int exact and the later patch_size * patch_size
            // within 2^32, far inside int64_t.
            c.patch_size  = (int)std::min<int64_t>(ts.ne[0], 1 << 16);
            c.in_channels = ts.ne[2];
            c.hidden_size = ts.ne[3];
            if (ts.ne[0] != ts.ne[1]) {
                c.error = why("the patch kernel is %lld x %lld, not square", ts.ne[0], ts.ne[1]);
            }
        } else if (ends_with(name, "text_proj.weight") && ts.n_dims == 2) {
            c.text_in_dim = ts.ne[0];
        } else if (ends_with(name, "layers.0.self_attention.norm_q.weight")) {
            // The query norm works on a single head, so its length is the head width and gives the
            // head count: 4096 / 128 = 32.
            head_width = ts.ne[0];
        } else if (ends_with(name, "layers.0.mlp.gate_proj.weight") && ts.n_dims == 2) {
            c.ffn_hidden_size = ts.ne[1];
        } else if (ends_with(name, "final_linear.weight") && ts.n_dims == 2) {
            final_width = ts.ne[1];
        }
        // The highest index plus one is the layer count, so layers.35. gives 36. Names without a
        // block number return -1 and add 0, which leaves the maximum alone.
        c.num_layers = std::max(c.num_layers, DiT::block_index(name, "layers.", DiT::kMaxBlockIndex, &index_overflow) + 1);
    }
    if (c.num_layers == 0) {
        c.num_layers = 36;
    }
    const int64_t pp = (int64_t)c.patch_size * c.patch_size;
    // The head count is replaced only by an exact division; otherwise the default stays and the
    // check further down reports the mismatch. Testing head_width > 0 first also keeps the modulo
    // from dividing by zero.
    if (head_width > 0 && c.hidden_size % head_width == 0) {
        c.num_heads = c.hidden_size / head_width;
    }
    if (final_width >= 0 && pp > 0) {
        c.out_channels = final_width / pp;
    }
    c.rope_dim = 0;
    for (int a : c.axes_dim) c.rope_dim += a;
    LOG_DEBUG(
        "ernie_image: num_layers = %lld, hidden_size = %lld, num_heads = %lld, ffn_hidden_size = %lld, in_channels = "
        "%lld, out_channels = %lld",
        (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_heads, (long long)c.ffn_hidden_size,
        (long long)c.in_channels, (long long)c.out_channels);
    (void)has_embedder;
    if (!c.error.empty()) {
        return c;
    }
    // The order of these checks matters: the patch size is known to be positive before pp is used
    // as a divisor, and the head width is known to divide a positive hidden size before num_heads
    // is one.
    if (index_overflow) {
        c.error = "ernie_image: a block index is out of range";
    } else if (c.patch_size <= 0) {
        c.error = why("the patch kernel has width %lld", c.patch_size);
    } else if (c.hidden_size <= 0 || c.in_channels <= 0 || c.ffn_hidden_size <= 0 || c.text_in_dim <= 0) {
        c.error = why("widths must be positive (hidden %lld, latent %lld, text %lld)", c.hidden_size, c.in_channels,
                      c.text_in_dim);
    } else if (head_width == 0 || (head_width > 0 && c.hidden_size % head_width != 0)) {
        c.error = why("the norm_q width %lld does not divide the hidden size %lld into a whole number of heads",
                      head_width, c.hidden_size);
    } else if (c.hidden_size % c.num_heads != 0 || c.head_dim() != c.rope_dim) {
        c.error = why("head width %lld (hidden %lld) differs from the rotary width %lld", c.head_dim(), c.hidden_size,
                      c.rope_dim);
    } else if (final_width >= 0 && (final_width % pp != 0 || c.out_channels <= 0)) {
        c.error = why("the output width %lld is not whole patches of %lld values", final_width, pp);
    }
    return c;
}

// ---------------------------------------------------------------- blocks

ggml_tensor* apply_rotary_emb(ggml_context* g, ggml_tensor* x, ggml_tensor* pe) {
    const int64_t hd = x->ne[0], S = x->ne[2];
    const int64_t r  = pe->ne[0];
    GGML_ASSERT(r <= hd);
    GGML_ASSERT(r % 2 == 0);
    GGML_ASSERT(pe->ne[1] == 1 && pe->ne[2] == S && pe->ne[3] == 2);
    x                 = ggml_cont(g, x);
    ggml_tensor* xr   = r < hd ? ggml_ext_slice(g, x, 0, 0, r) : x;
    ggml_tensor* x1   = ggml_ext_slice(g, xr, 0, 0, r / 2);
    ggml_tensor* x2   = ggml_ext_slice(g, xr, 0, r / 2, r);
    // Feature i is paired with feature i + r / 2, not with its neighbour: for r = 128, output 0 is
    // x[0] * cos[0] - x[64] * sin[0], and output 64 is x[64] * cos[64] + x[0] * sin[64].
    ggml_tensor* rot  = ggml_concat(g, ggml_neg(g, x2), x1, 0);
    ggml_tensor* cosv = ggml_view_4d(g, pe, r, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    // The offset of nb[3] skips the cosine plane and lands on the sines.
    ggml_tensor* sinv = ggml_view_4d(g, pe, r, 1, S, 1, pe->nb[1], pe->nb[2], pe->nb[3], pe->nb[3]);
    ggml_tensor* out  = ggml_add(g, ggml_mul(g, xr, cosv), ggml_mul(g, rot, sinv));
    if (r < hd) {
        // Features beyond the table width are appended unrotated, so the head keeps its full
        // width.
        out = ggml_concat(g, out, ggml_ext_slice(g, x, 0, r, hd), 0);
    }
    return out;
}

// The keys of blocks follow the tensor names in the weights: detection looks for
// layers.0.self_attention.norm_q.weight, which is this norm_q below the keys used by the enclosing
// blocks. Renaming a key here breaks that match.
ErnieImageAttention::ErnieImageAttention(int64_t query_dim, int64_t heads, int64_t head_dim, float eps)
    : num_heads(heads), head_dim(head_dim) {
    blocks["to_q"]     = std::make_shared<Linear>(query_dim, heads * head_dim, false);
    blocks["to_k"]     = std::make_shared<Linear>(query_dim, heads * head_dim, false);
    blocks["to_v"]     = std::make_shared<Linear>(query_dim, heads * head_dim, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(head_dim, eps);
    blocks["to_out.0"] = std::make_shared<Linear>(heads * head_dim, query_dim, false);
}

ggml_tensor* ErnieImageAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], N = x->ne[2];
    auto heads      = [&](const char* n) {
        return ggml_reshape_4d(g, child<Linear>(n)->forward(ctx, x), head_dim, num_heads, L, N);
    };
    // The split into heads comes before the norm, so each query and key is normalised over its own
    // head_dim values rather than over the whole hidden width.
    ggml_tensor* q = child<RMSNorm>("norm_q")->forward(ctx, heads("to_q"));
    ggml_tensor* k = child<RMSNorm>("norm_k")->forward(ctx, heads("to_k"));
    ggml_tensor* v = heads("to_v");
    q              = apply_rotary_emb(g, q, pe);
    k              = apply_rotary_emb(g, k, pe);
    // Brings [head_dim, heads, L, N] to [head_dim, L, heads * N], folding the heads into the
    // batch. The permuted tensor is not contiguous, so it needs the copy before the reshape.
    auto split     = [&](ggml_tensor* t) {
        return ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3)), head_dim, L, num_heads * N);
    };
    // Query and key projections with BF16 weights run on the BF16 dot where
    // the CPU has it; the attention between them may as well.
    const bool bf16 = bf16_projections({"to_q", "to_k"});
    // Only q and k go through split; v is handed over as [head_dim, heads, L, N]. The three
    // arguments therefore differ in layout on purpose of this call and should not be made uniform.
    ggml_tensor* o  = ggml_ext_attention_ext(g, ctx->backend, split(q), split(k), v, num_heads, mask, true,
                                             ctx->flash_attn_enabled, 1.f, bf16);
    return child<Linear>("to_out.0")->forward(ctx, o);
}

ErnieImageFeedForward::ErnieImageFeedForward(int64_t hidden_size, int64_t ffn_hidden_size) {
    blocks["gate_proj"]  = std::make_shared<Linear>(hidden_size, ffn_hidden_size, false);
    blocks["up_proj"]    = std::make_shared<Linear>(hidden_size, ffn_hidden_size, false);
    blocks["linear_fc2"] = std::make_shared<Linear>(ffn_hidden_size, hidden_size, false);
}

ggml_tensor* ErnieImageFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g   = ctx->ggml_ctx;
    ggml_tensor* gate = ggml_cont(g, child<Linear>("gate_proj")->forward(ctx, x));
    // The exact (erf) GELU the checkpoints were trained with; the tanh form
    // drifts by up to a few 1e-4 per activation.
    gate            = ggml_gelu_erf(g, gate);
    ggml_tensor* up = child<Linear>("up_proj")->forward(ctx, x);
    // The two projections have the same width and are multiplied element by element, so the
    // activated gate decides how much of each up value passes.
    return child<Linear>("linear_fc2")->forward(ctx, ggml_mul(g, up, gate));
}

ErnieImageSharedAdaLNBlock::ErnieImageSharedAdaLNBlock(int64_t hidden_size, int64_t heads, int64_t ffn_hidden_size,
                                                       float eps) {
    blocks["adaLN_sa_ln"]    = std::make_shared<RMSNorm>(hidden_size, eps);
    blocks["self_attention"] = std::make_shared<ErnieImageAttention>(hidden_size, heads, hidden_size / heads, eps);
    blocks["adaLN_mlp_ln"]   = std::make_shared<RMSNorm>(hidden_size, eps);
    blocks["mlp"]            = std::make_shared<ErnieImageFeedForward>(hidden_size, ffn_hidden_size);
}

// m must hold six tensors in the order shift, scale, gate for attention and then the same for the
// feed-forward part. Each has size 1 along the token axis and so applies equally to every token of
// its batch entry. With a gate of zero, that half of the block returns x unchanged.
ggml_tensor* ErnieImageSharedAdaLNBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                                                 const std::vector<ggml_tensor*>& m, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    auto modulated  = [&](ggml_tensor* n, ggml_tensor* shift, ggml_tensor* scale) {
        // The helper takes scale before shift, the opposite of the order in m.
        return ggml_ext_scale_shift(g, n, scale, shift);
    };
    ggml_tensor* a = modulated(child<RMSNorm>("adaLN_sa_ln")->forward(ctx, x), m[0], m[1]);
    x              = ggml_add(g, x, ggml_mul(g, child<ErnieImageAttention>("self_attention")->forward(ctx, a, pe, mask),
                                             m[2]));
    // This norm reads x after the attention result has been added, so the two halves run in
    // sequence, not side by side.
    ggml_tensor* b = modulated(child<RMSNorm>("adaLN_mlp_ln")->forward(ctx, x), m[3], m[4]);
    return ggml_add(g, x, ggml_mul(g, child<ErnieImageFeedForward>("mlp")->forward(ctx, b), m[5]));
}

ErnieImageAdaLNContinuous::ErnieImageAdaLNContinuous(int64_t hidden_size, float eps) {
    blocks["norm"]   = std::make_shared<LayerNorm>(hidden_size, eps, false, false);
    blocks["linear"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size, true);
}

ggml_tensor* ErnieImageAdaLNContinuous::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    // The conditioning enters this projection without an activation, whereas the shared layer
    // modulation applies SiLU to it first.
    ggml_tensor* f  = child<Linear>("linear")->forward(ctx, c);
    auto halves     = ggml_ext_chunk(g, f, 2, 0);
    const int64_t D = x->ne[0], N = x->ne[2];
    // Scale is the first half here, while the six-way modulation of the layers puts shift first.
    // Swapping the halves would keep all shapes valid and only corrupt the output.
    ggml_tensor* scale = ggml_reshape_3d(g, halves[0], D, 1, N);
    ggml_tensor* shift = ggml_reshape_3d(g, halves[1], D, 1, N);
    ggml_tensor* n     = child<LayerNorm>("norm")->forward(ctx, x);
    return ggml_ext_scale_shift(g, n, scale, shift);
}

// ---------------------------------------------------------------- network

ErnieImageModel::ErnieImageModel(const ErnieImageConfig& cfg) : config(cfg) {
    const ErnieImageConfig& c = config;
    const int p               = c.patch_size;
    // Kernel and stride are both p with no padding, so patches do not overlap and each gives one
    // token of hidden_size values.
    blocks["x_embedder.proj"] = std::make_shared<Conv2d>(c.in_channels, c.hidden_size, std::make_pair(p, p),
                                                         std::make_pair(p, p), std::make_pair(0, 0),
                                                         std::make_pair(1, 1), true);
    // When the widths agree there is no projection to load. The forward pass looks for the block
    // itself, so this condition is stated only once.
    if (c.text_in_dim != c.hidden_size) {
        blocks["text_proj"] = std::make_shared<Linear>(c.text_in_dim, c.hidden_size, false);
    }
    blocks["time_embedding"] = std::make_shared<Qwen::TimestepEmbedding>(c.hidden_size, c.hidden_size, c.hidden_size);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(c.hidden_size, 6 * c.hidden_size, true);
    for (int i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<ErnieImageSharedAdaLNBlock>(c.hidden_size, c.num_heads, c.ffn_hidden_size, c.eps);
    }
    blocks["final_norm"]   = std::make_shared<ErnieImageAdaLNContinuous>(c.hidden_size, c.eps);
    // Each token yields all values of its patch; with p = 2 and 32 output channels that is 4 * 32
    // = 128. Detection divides by the same p * p to recover out_channels.
    blocks["final_linear"] = std::make_shared<Linear>(c.hidden_size, (int64_t)p * p * c.out_channels, true);
}

ggml_tensor* ErnieImageModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    const int p     = config.patch_size;
    const int64_t D = config.hidden_size;
    GGML_ASSERT(context != nullptr);
    GGML_ASSERT(x->ne[1] % p == 0 && x->ne[0] % p == 0);
    const int64_t Wp = x->ne[0] / p, Hp = x->ne[1] / p, N = x->ne[3];
    const int64_t Limg = Wp * Hp;
    ggml_tensor* img   = child<Conv2d>("x_embedder.proj")->forward(ctx, x);  // [Wp, Hp, D, N]
    img                = ggml_reshape_3d(g, img, Limg, D, N);
    img                = ggml_cont(g, ggml_permute(g, img, 1, 0, 2, 3));  // [D, Limg, N]
    ggml_tensor* txt   = context;
    if (blocks.count("text_proj") != 0) {
        txt = child<Linear>("text_proj")->forward(ctx, txt);
    }
    // Image tokens go first and text second, matching the rows of position_ids and letting the end
    // of this method cut the image out from offset 0.
    ggml_tensor* h = ggml_concat(g, img, txt, 1);

    // Sinusoidal code with the sines first.
    ggml_tensor* e = ggml_ext_timestep_embedding(g, timesteps, (int)D, 10000, 1.f);
    auto halves    = ggml_ext_chunk(g, e, 2, 0);
    e              = ggml_concat(g, halves[1], halves[0], 0);
    ggml_tensor* c = child<Qwen::TimestepEmbedding>("time_embedding")->forward(ctx, e);

    // One projection gives the modulation for every layer: 6 * D values, cut into six tensors of
    // [D, 1, N] that broadcast over the tokens. The unactivated c is kept for the final norm.
    ggml_tensor* m = child<Linear>("adaLN_modulation.1")->forward(ctx, ggml_silu(g, c));
    std::vector<ggml_tensor*> mods;
    for (ggml_tensor* chunk : ggml_ext_chunk(g, m, 6, 0)) {
        mods.push_back(ggml_reshape_3d(g, chunk, D, 1, N));
    }
    // Marks the hidden state after the embeddings, and below after each layer. It is not the only
    // value crossing these points: pe and the modulation tensors are read by the layers, and c by
    // the final norm.
    sd::ggml_graph_cut::mark_graph_cut(h, "ernie_image.prelude", "hidden_states");
    for (int i = 0; i < config.num_layers; i++) {
        // The mask is null, so image and text tokens attend to each other without restriction.
        h = child<ErnieImageSharedAdaLNBlock>("layers." + std::to_string(i))->forward(ctx, h, pe, mods, nullptr);
        sd::ggml_graph_cut::mark_graph_cut(h, "ernie_image.layers." + std::to_string(i), "hidden_states");
    }
    h              = child<ErnieImageAdaLNContinuous>("final_norm")->forward(ctx, h, c);
    ggml_tensor* o = child<Linear>("final_linear")->forward(ctx, h);
    // Keeps the first Limg tokens and drops the text. For a 64 x 64 grid and 77 text tokens, 4096
    // of 4173 remain. The view keeps the strides of the full sequence, so it is copied to be
    // contiguous before unpatchify reshapes it.
    o              = ggml_cont(g, ggml_view_3d(g, o, o->ne[0], Limg, o->ne[2], o->nb[1], o->nb[2], 0));
    // With patch_last false, each token is read with channels varying fastest inside the patch.
    return DiT::unpatchify(g, o, Hp, Wp, p, p, false);
}

// ---------------------------------------------------------------- runner

std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t h_patches, int64_t w_patches) {
    std::vector<std::vector<float>> ids;
    ids.reserve((size_t)(h_patches * w_patches + text_len));
    for (int64_t r = 0; r < h_patches; r++) {
        for (int64_t c = 0; c < w_patches; c++) {
            // The first coordinate is one past the last text index, so no image token shares a
            // position with a text token. For 3 text tokens and a 1 x 2 grid the rows are (3,0,0),
            // (3,0,1), (0,0,0), (1,0,0), (2,0,0).
            ids.push_back({(float)text_len, (float)r, (float)c});
        }
    }
    for (int64_t j = 0; j < text_len; j++) {
        ids.push_back({(float)j, 0.f, 0.f});
    }
    return ids;
}

ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend,
                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    config = ErnieImageConfig::detect_from_weights(tensor_storage_map, prefix);
    model = build_detected_network<ErnieImageModel>(config, params_ctx, tensor_storage_map, prefix);
}

void ErnieImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // A runner whose network was not built registers no tensors.
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

ggml_cgraph* ErnieImageRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                           const sd::Tensor<float>& context) {
    ggml_cgraph* gf = new_graph_custom(40960 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ctx_t = make_input(context);
    ggml_context* g    = compute_ctx;
    const int p        = config.patch_size;
    const int64_t W = x_t->ne[0], H = x_t->ne[1], Lt = ctx_t->ne[1];
    // Rounds up to the grid that pad_to_patch_size will produce: H = 65 with p = 2 gives 33. A
    // different count would fail the assert on the table length in apply_rotary_emb.
    const int64_t Hp = (H + p - 1) / p, Wp = (W + p - 1) / p;

    const auto ids = position_ids(Lt, Hp, Wp);
    std::vector<std::vector<int>> wrap;
    if ((circular_x_enabled || circular_y_enabled) && config.axes_dim.size() > 2) {
        // Holds one period per axis and token. Only image tokens on a circular axis get one, the
        // number of patches along it; text tokens and the first axis stay at 0.
        wrap.assign(3, std::vector<int>(ids.size(), 0));
        for (int64_t i = 0; i < Hp * Wp; i++) {
            if (circular_y_enabled) wrap[1][(size_t)i] = (int)Hp;
            if (circular_x_enabled) wrap[2][(size_t)i] = (int)Wp;
        }
    }
    const float th = (float)config.rope_theta;
    pe_vec = Rope::embed_nd(ids, 1, std::vector<float>(config.axes_dim.size(), th), config.axes_dim, wrap,
                            Rope::EmbedNDLayout::COS_SIN);
    // The vector holds a cosine and a sine plane of tokens * rope_dim values, so dividing its size
    // by rope_dim and by 2 gives the token count.
    ggml_tensor* pe = ggml_new_tensor_4d(g, GGML_TYPE_F32, config.rope_dim, 1,
                                         (int64_t)pe_vec.size() / config.rope_dim / 2, 2);
    ggml_set_input(pe);
    // The data lives in a member rather than a local, so the pointer remains valid after this
    // method returns, until the next build replaces the vector.
    set_input_data(pe, pe_vec.data());

    GGMLRunnerContext rctx = get_context();
    // Sides that are not whole patches are padded (wrapped around on the
    // circular axes) and the prediction cropped back.
    ggml_tensor* xp  = DiT::pad_to_patch_size(&rctx, x_t, p, p);
    ggml_tensor* out = model->forward(&rctx, xp, t_t, ctx_t, pe);
    if (out->ne[0] != W || out->ne[1] != H) {
        out = ggml_ext_slice(g, out, 1, 0, H, true);
        out = ggml_ext_slice(g, out, 0, 0, W, true);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Returns an empty tensor when a check fails. The checks come before the graph is built, because
// inside it a wrong size would stop at an assert instead of returning. params.x is dereferenced
// only after the first check has passed.
sd::Tensor<float> ErnieImageRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("ernie_image", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // The context comes from the text encoder; a missing one or one of
    // another width (another text encoder) cannot be projected.
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    if (!check_text_sequence("ernie_image", context, config.text_in_dim, "hidden states")) {
        return {};
    }
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, context); }, n_threads);
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace ErnieImage
