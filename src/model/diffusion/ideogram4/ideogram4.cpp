/*
 * Builds and runs a single-stream image transformer on top of the Z-Image blocks. The runner
 * starts from a copy of the default sizes, finds the layer count in the tensor names, validates
 * the result and then builds the network, plus a second one of the same sizes when its weights
 * exist. For a call it checks the inputs, picks a network and lays out positions, wrap lengths and
 * text/image flags in one token order: text first, then the image row by row. The transformer
 * joins its tokens in that order too, so both places must change together.
 */
#include "model/diffusion/ideogram4/ideogram4.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/dit.h"
#include "model/diffusion/ideogram4/ideogram4_sizes_testing.h"
#include "model/diffusion/z_image.h"

namespace ideogram4_sizes_testing {
namespace {
// Holds the one mutable configuration that set_config, reset and current share. The function-local
// static is built on first use, so it starts out with the default member values.
Ideogram4::Ideogram4Config& override_config() {
    static Ideogram4::Ideogram4Config c;
    return c;
}
}  // namespace
void set_config(const Ideogram4::Ideogram4Config& config) {
    override_config() = config;
}
void reset() {
    override_config() = Ideogram4::Ideogram4Config{};
}
// The runner's constructor copies what this returns, so a later set_config or reset does not reach
// a runner that already exists.
const Ideogram4::Ideogram4Config& current() {
    return override_config();
}
}  // namespace ideogram4_sizes_testing

namespace Ideogram4 {

namespace {

// Layer stacks deeper than this are not a checkpoint but a damaged name.
constexpr int64_t kMaxLayers = 4096;

// The layer of this family is the Z-Image block under its own names, with
// the rotation on split halves and every linear open to a weight scale.
ZImage::BlockLayout block_layout(float eps) {
    // These strings become parts of tensor names, so they must match the names in the weights.
    // Fields not set here keep the Z-Image defaults.
    ZImage::BlockLayout l;
    l.qkv              = "qkv";
    l.out              = "o";
    l.q_norm           = "norm_q";
    l.k_norm           = "norm_k";
    l.modulation       = "adaln_modulation";
    l.qk_eps           = eps;
    l.interleaved_rope = false;
    l.weight_scale     = true;
    return l;
}

// Two linears of equal width with a SiLU between them, applied to the sinusoidal timestep vector
// before it is projected down to the modulation width.
class Ideogram4EmbedScalar : public GGMLBlock {
public:
    explicit Ideogram4EmbedScalar(int64_t dim) {
        blocks["mlp_in"]  = std::make_shared<Linear>(dim, dim, true, false, false, 1.f, true);
        blocks["mlp_out"] = std::make_shared<Linear>(dim, dim, true, false, false, 1.f, true);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* e) {
        e = ggml_silu(ctx->ggml_ctx, child<Linear>("mlp_in")->forward(ctx, e));
        return child<Linear>("mlp_out")->forward(ctx, e);
    }
};

// Formats a message with one or two numbers; b stays 0 when the format uses only a. The format is
// printf-style, so a literal percent sign is written twice.
std::string why(const char* fmt, long long a, long long b = 0) {
    return DiT::config_error("ideogram4", fmt, a, b);
}

}  // namespace

// Reports the first rule that fails. The positivity test has to come first because the later
// branches divide by num_heads and rely on meaningful sizes. Clearing the error lets a changed
// configuration be validated again.
void Ideogram4Config::validate() {
    error.clear();
    if (emb_dim <= 0 || num_heads <= 0 || intermediate_size <= 0 || adaln_dim <= 0 || llm_cond_dim <= 0 ||
        patch_size <= 0 || ae_channels <= 0 || num_layers <= 0) {
        error = "ideogram4: every size must be positive";
    } else if (emb_dim % num_heads != 0) {
        error = why("hidden_size %% num_heads == 0 fails (%lld over %lld heads)", emb_dim, num_heads);
    } else if (head_dim() % 2 != 0) {
        // The rotary table holds one 2 x 2 rotation per pair of head values, so a head needs an
        // even width. The defaults give 4608 / 18 = 256, which is 128 pairs.
        error = why("head width %lld is odd", head_dim());
    } else if (emb_dim % 2 != 0) {
        error = why("embedding width %lld is odd", emb_dim);
    } else if (llm_cond_dim % LLM_HIDDEN_STATE_LAYERS != 0) {
        // The forward pass splits each text vector into 13 equal parts, one for each stacked
        // layer: 53248 / 13 = 4096 by default.
        error = why("text width %lld is not a multiple of %lld layers", llm_cond_dim, LLM_HIDDEN_STATE_LAYERS);
    } else if (in_channels != (int64_t)ae_channels * patch_size * patch_size) {
        // Each latent position carries a whole patch folded into its channels, by default 32 * 2 *
        // 2 = 128.
        error = why("%lld token channels are not the folded autoencoder channels (%lld)", in_channels,
                    (long long)ae_channels * patch_size * patch_size);
    } else if (mrope_section.size() < 3) {
        // mrope_table indexes sections 1 and 2 without a check of its own.
        error = "ideogram4: the rotary table needs three sections";
    }
}

int64_t count_layers(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix,
                     bool* overflow) {
    // The key is anchored at the start of the name, so layers of the second network, under
    // "<prefix>.uncond.layers.", are not counted here.
    const std::string key = prefix.empty() ? "layers." : prefix + ".layers.";
    int64_t n             = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        if (name.compare(0, key.size(), key) != 0) {
            continue;
        }
        const std::string rest = name.substr(key.size());
        // A layer's tensor has something after its number, as in "3.qkv.weight"; a remainder
        // without a dot is not taken as a layer.
        if (rest.find('.') == std::string::npos) {
            continue;
        }
        int i = 0;
        if (!parse_block_number(rest, i)) {
            // Not a number: counts as layer 0, as a name of that layer would.
            i = 0;
        }
        // An index this large is reported but leaves n alone, so a single damaged name cannot
        // inflate the network. Index 4095 is still accepted and gives 4096 layers.
        if (i >= kMaxLayers) {
            if (overflow != nullptr) *overflow = true;
            continue;
        }
        // The highest index decides, not the number of distinct layers: names with only layers 0
        // and 33 still give 34.
        n = std::max<int64_t>(n, (int64_t)i + 1);
    }
    return n;
}

bool has_uncond_network(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& prefix) {
    // Only tensors under the second network's own scope: a neighbour such as
    // "<prefix>.uncond_scale" is no network.
    const std::string scope = prefix + ".uncond.";
    for (const auto& kv : tensor_storage_map) {
        if (kv.first.compare(0, scope.size(), scope) == 0) {
            return true;
        }
    }
    return false;
}

// Text token i sits at (i, i, i). An image token keeps its first axis constant and puts its row
// and column on the other two, so row 2, column 5 becomes (65536, 65538, 65541). Columns run
// fastest, which matches the W·H order that unfold_channels produces.
std::vector<std::vector<float>> position_ids(int64_t text_len, int64_t W, int64_t H) {
    std::vector<std::vector<float>> ids;
    ids.reserve((size_t)(text_len + W * H));
    for (int64_t i = 0; i < text_len; i++) {
        ids.push_back({(float)i, (float)i, (float)i});
    }
    for (int64_t r = 0; r < H; r++) {
        for (int64_t c = 0; c < W; c++) {
            ids.push_back({kImagePositionOffset, kImagePositionOffset + (float)r, kImagePositionOffset + (float)c});
        }
    }
    return ids;
}

// Computes the full table for each of the three axes, then overwrites slots of the axis 0 table
// with those of axes 1 and 2. A slot therefore keeps its frequency whichever axis supplies its
// position.
std::vector<std::vector<float>> mrope_table(const std::vector<std::vector<float>>& ids, int head_dim, float theta,
                                            const std::vector<int32_t>& sections,
                                            const std::vector<std::vector<int>>& wrap) {
    const int half = head_dim / 2;
    std::vector<std::vector<std::vector<float>>> axes(3);
    for (int a = 0; a < 3; a++) {
        std::vector<float> pos(ids.size());
        for (size_t i = 0; i < ids.size(); i++) pos[i] = ids[i][(size_t)a];
        // wrap is indexed by axis and then by token; an axis without an entry gets an empty list.
        const std::vector<int> w = a < (int)wrap.size() ? wrap[(size_t)a] : std::vector<int>{};
        axes[(size_t)a]          = Rope::rope(pos, head_dim, theta, w);
    }
    std::vector<std::vector<float>> merged = std::move(axes[0]);
    for (int v = 1; v <= 2; v++) {
        // With sections {24, 20, 20} and 128 slots the limit is 60 for both axes: axis 1 takes 1,
        // 4, … 58 and axis 2 takes 2, 5, … 59, 20 slots each. Axis 0 keeps the other 88, including
        // everything from 60 up. Section 0 is never read, and the cap at half keeps the copy
        // inside a row for large sections.
        const int limit = std::min(half, 3 * std::max(0, (int)sections[(size_t)v]));
        for (size_t t = 0; t < merged.size(); t++) {
            for (int s = v; s < limit; s += 3) {
                // One slot is a 2 x 2 rotation stored as four floats, hence the factor 4 in the
                // offsets.
                std::copy_n(axes[(size_t)v][t].begin() + 4 * s, 4, merged[t].begin() + 4 * s);
            }
        }
    }
    return merged;
}

// ---------------------------------------------------------------- network

ggml_tensor* unfold_channels(ggml_context* g, ggml_tensor* x, int64_t p, int64_t ae) {
    const int64_t W = x->ne[0], H = x->ne[1];
    // Splitting the channel axis as [p, p, ae] and swapping the outer axes makes the autoencoder
    // channel the fastest index. With p = 2 and ae = 32, latent channel 5 is i = 1, j = 0, c = 1
    // and lands in token feature 1 + 32 * 1 = 33.
    ggml_tensor* t  = ggml_reshape_4d(g, ggml_cont(g, x), W * H, p, p, ae);
    t               = ggml_cont(g, ggml_permute(g, t, 3, 1, 2, 0));  // [ae, p, p, W·H]
    return ggml_reshape_3d(g, t, ae * p * p, W * H, 1);
}

ggml_tensor* fold_channels(ggml_context* g, ggml_tensor* tokens, int64_t W, int64_t H, int64_t p, int64_t ae) {
    ggml_tensor* t = ggml_reshape_4d(g, ggml_cont(g, tokens), ae, p, p, W * H);
    // The permutation only exchanges axes 0 and 3, so it is its own inverse and the same call
    // undoes unfold_channels.
    t              = ggml_cont(g, ggml_permute(g, t, 3, 1, 2, 0));  // [W·H, p, p, ae]
    return ggml_reshape_4d(g, t, W, H, ae * p * p, 1);
}

// The keys in blocks are both the weight names under the prefix and the strings forward looks
// children up by, so a renamed key must change in both places. The "layers.<i>" names must also
// stay in the form count_layers searches for.
Ideogram4Transformer::Ideogram4Transformer(const Ideogram4Config& cfg) : config(cfg) {
    const Ideogram4Config& c = config;
    const int64_t E          = c.emb_dim;
    blocks["input_proj"]     = std::make_shared<Linear>(c.in_channels, E, true, false, false, 1.f, true);
    blocks["llm_cond_norm"]  = std::make_shared<RMSNorm>(c.llm_cond_dim, 1e-6f);
    blocks["llm_cond_proj"]  = std::make_shared<Linear>(c.llm_cond_dim, E, true, false, false, 1.f, true);
    blocks["t_embedding"]    = std::make_shared<Ideogram4EmbedScalar>(E);
    blocks["adaln_proj"]     = std::make_shared<Linear>(E, c.adaln_dim, true, false, false, 1.f, true);
    // Two rows, one per token kind: 0 for text and 1 for image, as build_graph fills the
    // indicator.
    blocks["embed_image_indicator"] = std::make_shared<Embedding>(2, E);
    const ZImage::BlockLayout layout = block_layout(c.eps);
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<ZImage::JointTransformerBlock>(
            (int)i, E, c.head_dim(), c.num_heads, c.num_heads, c.intermediate_size, c.adaln_dim, c.eps, true, true,
            layout);
    }
    blocks["final_layer"] = std::make_shared<ZImage::FinalLayer>(E, 1, c.in_channels, c.adaln_dim,
                                                                 "adaln_modulation", true);
}

ggml_tensor* Ideogram4Transformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor* pe, ggml_tensor* indicator) {
    ggml_context* g          = ctx->ggml_ctx;
    const Ideogram4Config& c = config;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t p = c.patch_size, ae = c.ae_channels;
    // The positions and indicator are built for one image, and fold_channels writes a batch size
    // of 1.
    GGML_ASSERT(N == 1);
    GGML_ASSERT(C == c.ae_channels * c.patch_size * c.patch_size);

    ggml_tensor* h = child<Linear>("input_proj")->forward(ctx, unfold_channels(g, x, p, ae));

    int64_t Lt = 0;
    if (context != nullptr) {
        // ggml_n_dims ignores trailing axes of size 1, so a single text sequence is given its
        // batch axis explicitly.
        if (ggml_n_dims(context) < 3) {
            context = ggml_reshape_3d(g, context, context->ne[0], context->ne[1], 1);
        }
        GGML_ASSERT(context->ne[0] % LLM_HIDDEN_STATE_LAYERS == 0);
        // The text arrives layer after layer; the norm and projection read the
        // 13 layers' values of one hidden unit side by side.
        const int64_t B = context->ne[0] / LLM_HIDDEN_STATE_LAYERS;
        Lt              = context->ne[1];
        ggml_tensor* t  = ggml_reshape_4d(g, context, B, LLM_HIDDEN_STATE_LAYERS, Lt, context->ne[2]);
        // Moves value b + B·l to l + 13·b. With B = 4096, unit 1 of layer 1 goes from index 4097
        // to 14.
        t               = ggml_cont(g, ggml_permute(g, t, 1, 0, 2, 3));
        t               = ggml_reshape_3d(g, t, LLM_HIDDEN_STATE_LAYERS * B, Lt, context->ne[2]);
        t               = child<RMSNorm>("llm_cond_norm")->forward(ctx, t);
        t               = child<Linear>("llm_cond_proj")->forward(ctx, t);
        // Text goes in front along the token axis. pe and indicator already cover this joined
        // length, so the context given here must be the one they were built for.
        h               = ggml_concat(g, t, h, 1);
    }
    h = ggml_add(g, h, child<Embedding>("embed_image_indicator")->forward(ctx, indicator));

    GGML_ASSERT(c.emb_dim % 2 == 0);
    // ggml's sinusoid puts cosines first; this network was trained on sines
    // first.
    ggml_tensor* e    = ggml_ext_timestep_embedding(g, timesteps, (int)c.emb_dim, 10000, 10.f);
    const int64_t hf  = c.emb_dim / 2;
    ggml_tensor* cosv = ggml_view_2d(g, e, hf, e->ne[1], e->nb[1], 0);
    // The sine half starts hf elements into each row; the offset is in bytes, hence the factor
    // nb[0].
    ggml_tensor* sinv = ggml_view_2d(g, e, hf, e->ne[1], e->nb[1], (size_t)hf * e->nb[0]);
    e                 = ggml_concat(g, ggml_cont(g, sinv), ggml_cont(g, cosv), 0);
    e                 = child<Ideogram4EmbedScalar>("t_embedding")->forward(ctx, e);
    // Computed once and shared by the layers and the final layer.
    ggml_tensor* cond = ggml_silu(g, child<Linear>("adaln_proj")->forward(ctx, e));  // [adaln_dim, N]

    for (int64_t i = 0; i < c.num_layers; i++) {
        const std::string n = "layers." + std::to_string(i);
        h = child<ZImage::JointTransformerBlock>(n)->forward(ctx, h, pe, nullptr, cond);
        sd::ggml_graph_cut::mark_graph_cut(h, "ideogram4." + n, "hidden");
    }
    // The final layer applies SiLU to the already activated vector once more,
    // as the network was trained.
    ggml_tensor* out = child<ZImage::FinalLayer>("final_layer")->forward(ctx, h, cond);  // [C, L, 1]
    // Only image tokens carry a prediction, so the first Lt outputs are dropped. With Lt = 100 and
    // a 64 x 64 latent, 4196 tokens shrink to the 4096 that the fold needs.
    if (Lt > 0) {
        out = ggml_ext_slice(g, out, 1, Lt, out->ne[1]);
    }
    GGML_ASSERT(out->ne[1] == H * W);
    out = fold_channels(g, out, W, H, p, ae);
    // The network predicts the flow towards the data; the sampler steps
    // along the opposite direction.
    return ggml_ext_scale(g, out, -1.f);
}

// ---------------------------------------------------------------- runner

Ideogram4Runner::Ideogram4Runner(ggml_backend_t backend,
                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    config                = ideogram4_sizes_testing::current();
    bool overflow         = false;
    const int64_t layers  = count_layers(tensor_storage_map, prefix, &overflow);
    // When no layer name is found, the count from the starting configuration stays in place.
    if (layers > 0) {
        config.num_layers = layers;
        LOG_DEBUG("ideogram4: num_layers = %lld, emb_dim = %lld, num_heads = %lld, intermediate_size = %lld",
                  (long long)config.num_layers, (long long)config.emb_dim, (long long)config.num_heads,
                  (long long)config.intermediate_size);
    }
    config.validate();
    // This must follow validate, which clears the error. A size error found there takes precedence
    // over the index message.
    if (overflow && config.error.empty()) {
        config.error = "ideogram4: a layer index is out of range";
    }
    model = build_detected_network<Ideogram4Transformer>(config, params_ctx, tensor_storage_map, prefix);
    uncond_prefix = prefix + ".uncond";
    // The second network reuses config, including the layer count found for the first, and reads
    // its weights under its own prefix.
    if (model != nullptr && has_uncond_network(tensor_storage_map, prefix)) {
        has_uncond = true;
        LOG_DEBUG("using uncond model");
        uncond_model = std::make_shared<Ideogram4Transformer>(config);
        uncond_model->init(params_ctx, tensor_storage_map, uncond_prefix);
    }
}

// The first network is listed under the caller's p, the second under the uncond_prefix stored at
// construction.
void Ideogram4Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    if (model) {
        model->get_param_tensors(tensors, p);
    }
    if (has_uncond && uncond_model) {
        uncond_model->get_param_tensors(tensors, uncond_prefix);
    }
}

ggml_cgraph* Ideogram4Runner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                          const sd::Tensor<float>& context, bool use_uncond) {
    ggml_cgraph* gf  = new_graph_custom(65536 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t = make_input(x);
    ggml_tensor* t_t = make_input(timesteps);
    GGML_ASSERT(x_t->ne[3] == 1);
    Ideogram4Transformer* net = use_uncond ? uncond_model.get() : model.get();
    ggml_tensor* ctx_t        = context.empty() ? nullptr : make_input(context);
    const int64_t Lt          = ctx_t != nullptr ? ctx_t->ne[1] : 0;
    const int64_t W = x_t->ne[0], H = x_t->ne[1], L = Lt + W * H;

    const auto ids = position_ids(Lt, W, H);
    std::vector<std::vector<int>> wrap;
    // With neither direction circular, wrap stays empty and mrope_table passes empty lists on.
    if (circular_x_enabled || circular_y_enabled) {
        // Seamless tiling wraps the image grid only; text never wraps.
        wrap.assign(3, std::vector<int>((size_t)L, 0));
        for (int64_t i = Lt; i < L; i++) {
            // Axis 1 holds rows and so wraps at H; axis 2 holds columns and wraps at W. Axis 0 is
            // constant over the image and keeps 0.
            if (circular_y_enabled) wrap[1][(size_t)i] = (int)H;
            if (circular_x_enabled) wrap[2][(size_t)i] = (int)W;
        }
    }
    const int hd = (int)config.head_dim();
    GGML_ASSERT(hd % 2 == 0);
    GGML_ASSERT(config.mrope_section.size() >= 3);
    // The table is kept in a member so that its buffer outlives this function, which only builds
    // the graph. The same holds for indicator_vec below.
    pe_vec = Rope::flatten(mrope_table(ids, hd, (float)config.rope_theta, config.mrope_section, wrap));
    ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, hd / 2, L);
    ggml_set_input(pe);
    set_input_data(pe, pe_vec.data());

    indicator_vec.assign((size_t)L, 1);
    std::fill(indicator_vec.begin(), indicator_vec.begin() + Lt, 0);
    ggml_tensor* ind = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_I32, L, 1);
    ggml_set_input(ind);
    set_input_data(ind, indicator_vec.data());

    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out       = net->forward(&rctx, x_t, t_t, ctx_t, pe, ind);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> Ideogram4Runner::compute(int n_threads, const DiffusionParams& params) {
    // x and timesteps are dereferenced only after this check has passed; a failed check gives an
    // empty tensor.
    if (!check_single_image_call("ideogram4", params, ok(), config.error, config.in_channels)) {
        return {};
    }
    const sd::Tensor<float>& x       = *params.x;
    const sd::Tensor<float>& context = sd::tensor_or_empty(params.context);
    // A context of another width (another text encoder, or fewer stacked
    // layers) cannot be unfolded into this network's text features.
    if (!context.empty() && !check_text_sequence("ideogram4", context, config.llm_cond_dim, "stacked hidden states")) {
        return {};
    }
    // The second network runs only when there is no text and y is non-empty. y serves purely as a
    // switch here, since its values never enter the graph. An empty context without y runs the
    // main network on image tokens alone.
    const bool use_uncond = has_uncond && context.empty() && params.y != nullptr && !params.y->empty();
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, context, use_uncond); },
                                             n_threads);
    // Brings the result back to the rank of x, whose trailing axes of size 1 may have been lost on
    // the way through the graph.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Ideogram4
