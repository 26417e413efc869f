/*
 * Builds and runs a two-stream diffusion transformer in which image and text keep their own
 * weights and meet in a joint attention. LensConfig::detect_from_weights works out the sizes from
 * the weight file, and LensRunner creates LensModel from them unless an error was found. For a
 * call, compute validates the inputs and build_graph prepares the rotary table and calls
 * LensModel::forward. Image tokens come before text tokens in the joint attention as well as in
 * lens_position_ids, and the two must stay in step.
 */
#include "model/diffusion/lens/lens.h"

#include <algorithm>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/common/rope.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/lens/lens_sizes_testing.h"

namespace {

// Zero means no override. The value is shared by the whole process and is not guarded against use
// from several threads.
int64_t text_hidden_size_override = 0;

}  // namespace

namespace lens_sizes_testing {

// A width of zero or below has the same effect as reset, since lens_text_hidden_size takes only
// positive overrides.
void set_text_hidden_size(int64_t width) { text_hidden_size_override = width; }
void reset() { text_hidden_size_override = 0; }

}  // namespace lens_sizes_testing

namespace Lens {

// Detection copies this value into the config, so changing the override does not affect a runner
// that already exists.
int64_t lens_text_hidden_size() { return text_hidden_size_override > 0 ? text_hidden_size_override : 2880; }

// Reads the sizes from tensor shapes in one pass, then derives those that depend on several
// tensors. It returns at the first problem with error set, and the other fields may then be
// incomplete.
LensConfig LensConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                           const std::string& prefix) {
    LensConfig c;
    c.text_hidden_size  = lens_text_hidden_size();
    // Starts at zero so that the scan can take the maximum; the default is put back afterwards if
    // no block is found.
    c.num_layers        = 0;
    int64_t model_width = 0;  // of "img_in.weight", when present
    int64_t txt_width   = 0;
    int64_t block_tensors = 0;
    for (const auto& kv : tensor_storage_map) {
        const std::string& name = kv.first;
        const TensorStorage& ts = kv.second;
        if (!starts_with(name, prefix)) {
            continue;
        }
        if (ends_with(name, "img_in.weight") && ts.n_dims == 2) {
            // The first extent of a linear weight is its input width and the second its output
            // width, here the latent channels and the model width.
            c.in_channels = ts.ne[0];
            model_width   = ts.ne[1];
        } else if (ends_with(name, "txt_in.weight") && ts.n_dims == 2) {
            // This is the width of all selected text layers together; it is divided into layers
            // after the scan.
            txt_width = ts.ne[0];
        } else if (ends_with(name, "proj_out.weight") && ts.n_dims == 2) {
            // The output layer writes patch_size² values per channel, so its width is divided by
            // that.
            c.out_channels = ts.ne[1] / ((int64_t)c.patch_size * c.patch_size);
        } else if (ends_with(name, "transformer_blocks.0.attn.norm_q.weight") && ts.n_dims == 1) {
            // The query norm acts on a single head, so its length is the head width.
            c.attention_head_dim = ts.ne[0];
        }
        // The text is searched for anywhere in the name, so whatever precedes the block list does
        // not matter.
        const size_t at = name.find("transformer_blocks.");
        if (at == std::string::npos) {
            continue;
        }
        block_tensors++;
        int n = 0;
        if (!parse_block_number(name.substr(at + std::string("transformer_blocks.").size()), n)) {
            // A number that cannot be parsed ends detection at once, since the layer count could
            // not be relied on without it.
            c.error = "lens: tensor '" + name + "' has no valid block number";
            return c;
        }
        // Numbers start at zero, so block 47 means at least 48 layers.
        c.num_layers = std::max(c.num_layers, n + 1);
    }
    // Every block owns tensors of its own: a block number beyond the block
    // tensors of the file would build that many empty blocks.
    if (c.num_layers > block_tensors) {
        c.error = "lens: block number " + std::to_string(c.num_layers - 1) + " exceeds the " +
                  std::to_string(block_tensors) + " block tensors of the file";
        return c;
    }
    if (c.num_layers == 0) {
        c.num_layers = 48;
    }
    // The head count comes from the model width and the head width, both
    // known only after the whole scan: the names may come in any order.
    if (model_width > 0) {
        // The head width is tested before it is used as a divisor. A model width of 1536 with
        // heads of 64 gives 24 heads, while 1500 would leave a remainder and is refused.
        if (c.attention_head_dim <= 0 || model_width % c.attention_head_dim != 0) {
            c.error = "lens: model width " + std::to_string(model_width) + " is no whole number of heads of " +
                      std::to_string(c.attention_head_dim);
            return c;
        }
        c.num_attention_heads = model_width / c.attention_head_dim;
    }
    if (txt_width > 0) {
        // The file gives only the product of layer count and layer width, so the width must be
        // known beforehand: 11520 / 2880 makes 4 layers.
        if (txt_width % c.text_hidden_size != 0 || txt_width / c.text_hidden_size < 1) {
            c.error = "lens: text input width " + std::to_string(txt_width) + " is no whole number of " +
                      std::to_string(c.text_hidden_size) + "-wide text layers";
            return c;
        }
        c.selected_layer_count = (int)(txt_width / c.text_hidden_size);
    }
    // Integer division yields zero when the output layer is narrower than one patch of a single
    // channel.
    if (c.out_channels <= 0) {
        c.error = "lens: the output projection has no channels";
        return c;
    }
    // LensRunner::build_graph uses half of this sum as the number of rotation pairs per position.
    c.axes_dim_sum = 0;
    for (int d : c.axes_dim) c.axes_dim_sum += d;
    LOG_DEBUG(
        "lens: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
        "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
        c.num_layers, c.selected_layer_count, (long long)c.hidden_size(), (long long)c.num_attention_heads,
        (long long)c.attention_head_dim, (long long)c.in_channels, (long long)c.out_channels);
    return c;
}

// ---------------------------------------------------------------- blocks

LensGateMLP::LensGateMLP(int64_t dim, int64_t inner) {
    // w1 and w3 both widen the input, and w2 brings their product back to dim; none has a bias.
    blocks["w1"] = std::make_shared<Linear>(dim, inner, false);
    blocks["w2"] = std::make_shared<Linear>(inner, dim, false);
    blocks["w3"] = std::make_shared<Linear>(dim, inner, false);
}

// The SiLU of w1 acts as a gate: it is multiplied value by value with the output of w3.
ggml_tensor* LensGateMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* a  = ggml_silu(g, child<Linear>("w1")->forward(ctx, x));
    return child<Linear>("w2")->forward(ctx, ggml_mul(g, a, child<Linear>("w3")->forward(ctx, x)));
}

LensJointAttention::LensJointAttention(int64_t dim, int64_t head_dim, int64_t num_heads, float eps)
    : head_dim(head_dim), num_heads(num_heads) {
    // Width of all heads together. A fused projection yields queries, keys and values at once,
    // hence the factor 3.
    const int64_t e = head_dim * num_heads;
    blocks["img_qkv"] = std::make_shared<Linear>(dim, 3 * e, true);
    blocks["txt_qkv"] = std::make_shared<Linear>(dim, 3 * e, true);
    // The first two norms serve the image stream and the "added" ones the text stream.
    for (const char* n : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"}) {
        blocks[n] = std::make_shared<RMSNorm>(head_dim, eps);
    }
    blocks["to_out.0"]   = std::make_shared<Linear>(e, dim, true);
    blocks["to_add_out"] = std::make_shared<Linear>(e, dim, true);
}

// Each stream is projected and normalized with its own weights, then both attend as one sequence,
// and the result is cut apart again at the image length.
std::pair<ggml_tensor*, ggml_tensor*> LensJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                  ggml_tensor* txt, ggml_tensor* pe,
                                                                  ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    // Prepares one stream: splits the fused projection, divides the three parts into heads, and
    // normalizes queries and keys but not the values.
    auto heads = [&](const char* proj, const char* nq, const char* nk, ggml_tensor* x) {
        auto qkv = split_qkv(g, child<Linear>(proj)->forward(ctx, x));
        // head_dim must stand first because the norms work along the first dimension. This also
        // puts the tokens in the third dimension.
        for (auto& t : qkv) t = ggml_reshape_4d(g, t, head_dim, num_heads, t->ne[1], t->ne[2]);
        qkv[0] = child<RMSNorm>(nq)->forward(ctx, qkv[0]);
        qkv[1] = child<RMSNorm>(nk)->forward(ctx, qkv[1]);
        return qkv;
    };
    auto i = heads("img_qkv", "norm_q", "norm_k", img);
    auto t = heads("txt_qkv", "norm_added_q", "norm_added_k", txt);
    // Dimension 2 holds the tokens. The image goes first, which the cut below and the rows of pe
    // both rely on.
    ggml_tensor* q = ggml_concat(g, i[0], t[0], 2);
    ggml_tensor* k = ggml_concat(g, i[1], t[1], 2);
    ggml_tensor* v = ggml_concat(g, i[2], t[2], 2);
    // Both streams' fused projections with BF16 weights run on the BF16 dot
    // where the CPU has it; the attention between them may as well.
    const bool bf16 = bf16_projections({"img_qkv", "txt_qkv"});
    ggml_tensor* o  = Flux::joint_attention(ctx, q, k, v, pe, mask, 1.f / 128.f, bf16);  // [e, L_i + L_t, N]
    const int64_t li = img->ne[1];
    ggml_tensor* oi  = ggml_view_3d(g, o, o->ne[0], li, o->ne[2], o->nb[1], o->nb[2], 0);
    // The text starts li rows into the result and takes all the rows that remain.
    ggml_tensor* ot  = ggml_view_3d(g, o, o->ne[0], o->ne[1] - li, o->ne[2], o->nb[1], o->nb[2], (size_t)li * o->nb[1]);
    // The views are copied into contiguous tensors before each stream's own output projection.
    return {child<Linear>("to_out.0")->forward(ctx, ggml_cont(g, oi)),
            child<Linear>("to_add_out")->forward(ctx, ggml_cont(g, ot))};
}

LensTransformerBlock::LensTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float eps) {
    // The division comes first and rounds down: 1536 gives 512 · 8 = 4096, and 1000 gives 333 · 8
    // = 2664 rather than 2666. The order has to stay, as the result must equal the width of the
    // stored weights.
    const int64_t inner = dim / 3 * 8;
    for (const char* s : {"img", "txt"}) {
        const std::string p = s;
        blocks[p + "_mod.1"] = std::make_shared<Linear>(dim, 6 * dim, true);
        blocks[p + "_norm1"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[p + "_norm2"] = std::make_shared<RMSNorm>(dim, eps);
        blocks[p + "_mlp"]   = std::make_shared<LensGateMLP>(dim, inner);
    }
    // The attention norms have a fixed epsilon of their own; the eps argument goes to the stream
    // norms above.
    blocks["attn"] = std::make_shared<LensJointAttention>(dim, head_dim, num_heads, 1e-5f);
}

// Both streams are modulated from the same time embedding, exchange information in the attention,
// and then pass through separate feed-forward layers. A new image and text tensor are returned;
// their shapes do not change.
std::pair<ggml_tensor*, ggml_tensor*> LensTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* img,
                                                                    ggml_tensor* txt, ggml_tensor* temb,
                                                                    ggml_tensor* pe) {
    ggml_context* g  = ctx->ggml_ctx;
    ggml_tensor* s   = ggml_silu(g, temb);
    // Six pieces per stream: 0 and 1 modulate the attention input and 2 gates its result; 3, 4 and
    // 5 do the same for the feed-forward layer.
    auto im          = ggml_ext_chunk(g, child<Linear>("img_mod.1")->forward(ctx, s), 6, 0);
    auto tm          = ggml_ext_chunk(g, child<Linear>("txt_mod.1")->forward(ctx, s), 6, 0);
    // Turns a gate from [dim, N] into [dim, 1, N], so it broadcasts over the tokens. Otherwise N
    // would line up with the token dimension.
    auto gate        = [&](ggml_tensor* v) { return ggml_reshape_3d(g, v, v->ne[0], 1, v->ne[1]); };
    ggml_tensor* ai  = Flux::modulate(g, child<RMSNorm>("img_norm1")->forward(ctx, img), im[0], im[1]);
    ggml_tensor* at  = Flux::modulate(g, child<RMSNorm>("txt_norm1")->forward(ctx, txt), tm[0], tm[1]);
    // The mask is null, so image and text tokens all see one another.
    auto o           = child<LensJointAttention>("attn")->forward(ctx, ai, at, pe, nullptr);
    img              = ggml_add(g, img, ggml_mul(g, o.first, gate(im[2])));
    txt              = ggml_add(g, txt, ggml_mul(g, o.second, gate(tm[2])));
    // The second norm reads img after the attention has been added to it, so this step cannot move
    // above that sum.
    ggml_tensor* bi  = Flux::modulate(g, child<RMSNorm>("img_norm2")->forward(ctx, img), im[3], im[4]);
    img              = ggml_add(g, img, ggml_mul(g, child<LensGateMLP>("img_mlp")->forward(ctx, bi), gate(im[5])));
    ggml_tensor* bt  = Flux::modulate(g, child<RMSNorm>("txt_norm2")->forward(ctx, txt), tm[3], tm[4]);
    txt              = ggml_add(g, txt, ggml_mul(g, child<LensGateMLP>("txt_mlp")->forward(ctx, bt), gate(tm[5])));
    return {img, txt};
}

LensTimestepProjEmbeddings::LensTimestepProjEmbeddings(int64_t dim) {
    // The 256 inputs must match the size of the timestep embedding made in LensModel::forward.
    blocks["timestep_embedder"] = std::make_shared<Qwen::TimestepEmbedding>(256, dim, 0, 0, true);
}

LensAdaLayerNormContinuous::LensAdaLayerNormContinuous(int64_t dim, float eps) : dim(dim), eps(eps) {
    // Only the projection lives here: LensModel::forward applies the norm itself, with the eps
    // stored in this object.
    blocks["linear"] = std::make_shared<Linear>(dim, 2 * dim, true);
}

LensModel::LensModel(LensConfig cfg) : config(std::move(cfg)) {
    // cfg has been moved from by now, so the sizes are read from the member config.
    const int64_t d = config.hidden_size();
    blocks["time_text_embed"] = std::make_shared<LensTimestepProjEmbeddings>(d);
    blocks["img_in"]          = std::make_shared<Linear>(config.in_channels, d, true);
    blocks["txt_in"]          = std::make_shared<Linear>(config.selected_layer_count * config.text_hidden_size, d, true);
    for (int i = 0; i < config.selected_layer_count; i++) {
        // Each selected text layer has a norm of its own, applied before the layers are joined.
        blocks["txt_norm." + std::to_string(i)] = std::make_shared<RMSNorm>(config.text_hidden_size, 1e-5f);
    }
    for (int i = 0; i < config.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<LensTransformerBlock>(d, config.num_attention_heads, config.attention_head_dim, 1e-6f);
    }
    blocks["norm_out"] = std::make_shared<LensAdaLayerNormContinuous>(d, 1e-6f);
    blocks["proj_out"] =
        std::make_shared<Linear>(d, (int64_t)config.patch_size * config.patch_size * config.out_channels, true);
}

// Takes a latent [W, H, C, N] and a text condition holding the selected layers side by side, and
// returns [W, H, P, N] with P the width of proj_out.
ggml_tensor* LensModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                                ggml_tensor* pe) {
    GGML_ASSERT(context != nullptr);
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    // The network takes timesteps in [0, 1]; its embedder was trained on
    // the thousandfold scale.
    ggml_tensor* code = ggml_ext_timestep_embedding(g, timesteps, 256, 10000, 1000.f);
    auto* tte         = child<LensTimestepProjEmbeddings>("time_text_embed");
    ggml_tensor* temb = tte->child<Qwen::TimestepEmbedding>("timestep_embedder")->forward(ctx, code);

    // Every latent cell becomes one token, with no patches being formed here. W runs fastest, and
    // the permute puts the channels first, as the linear layer needs them.
    ggml_tensor* img = ggml_reshape_3d(g, x, W * H, C, N);
    img              = ggml_cont(g, ggml_permute(g, img, 1, 0, 2, 3));  // [C, W·H, N]
    img              = child<Linear>("img_in")->forward(ctx, img);

    // Cuts the condition back into its layers along the feature dimension, which requires its
    // width to be layer count times layer width; compute checks this.
    auto pieces = ggml_ext_chunk(g, context, config.selected_layer_count, 0);
    ggml_tensor* joined = nullptr;
    for (int i = 0; i < config.selected_layer_count; i++) {
        ggml_tensor* p = child<RMSNorm>("txt_norm." + std::to_string(i))->forward(ctx, pieces[(size_t)i]);
        // The layers are joined in their original order, which gives txt_in the same width as
        // before the cut.
        joined         = joined == nullptr ? p : ggml_concat(g, joined, p, 0);
    }
    ggml_tensor* txt = child<Linear>("txt_in")->forward(ctx, joined);
    sd::ggml_graph_cut::mark_graph_cut(img, "lens.prelude", "img");
    sd::ggml_graph_cut::mark_graph_cut(txt, "lens.prelude", "txt");
    for (int i = 0; i < config.num_layers; i++) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto out = child<LensTransformerBlock>(name)->forward(ctx, img, txt, temb, pe);
        img      = out.first;
        txt      = out.second;
        sd::ggml_graph_cut::mark_graph_cut(img, "lens." + name, "img");
        sd::ggml_graph_cut::mark_graph_cut(txt, "lens." + name, "txt");
    }
    auto* norm_out = child<LensAdaLayerNormContinuous>("norm_out");
    auto halves    = ggml_ext_chunk(g, norm_out->child<Linear>("linear")->forward(ctx, ggml_silu(g, temb)), 2, 0);
    // The halves are passed in swapped order compared with the blocks: here the second half comes
    // first. The final text tokens are not used, as only img goes on to the output.
    ggml_tensor* y = Flux::modulate(g, ggml_norm(g, img, norm_out->eps), halves[1], halves[0]);
    ggml_tensor* out = child<Linear>("proj_out")->forward(ctx, y);
    out              = ggml_cont(g, ggml_permute(g, out, 1, 0, 2, 3));  // [W·H, P, N]
    // The token order of the input was kept, so a reshape alone restores the grid of W by H.
    return ggml_reshape_4d(g, out, W, H, out->ne[1], N);
}

std::vector<std::vector<float>> lens_position_ids(int64_t W, int64_t H, int64_t T) {
    std::vector<std::vector<float>> img = Rope::gen_flux_img_ids((int)H, (int)W, 1, 1, 3, 0, 0, 0, true);
    // Text positions begin at half the longer side, with integer division: W 64 and H 48 give 32.
    const float start = (float)std::max(W / 2, H / 2);
    std::vector<std::vector<float>> txt;
    for (float p : Rope::linspace<float>(start, start + (float)T, (int)T)) {
        // A text token has the same value on all three axes.
        txt.push_back({p, p, p});
    }
    return Rope::concat_ids(img, txt, 1);
}

// ---------------------------------------------------------------- runner

LensRunner::LensRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)) {
    config = LensConfig::detect_from_weights(tensor_storage_map, prefix);
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        // Returning here leaves model unset, and get_param_tensors and compute can both cope with
        // that.
        return;
    }
    model = std::make_shared<LensModel>(config);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void LensRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Without a network the map stays as it is.
    if (model) {
        model->get_param_tensors(tensors, p);
    }
}

ggml_cgraph* LensRunner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                     const sd::Tensor<float>& context) {
    // Nodes added by run-time adapters come on top of the fixed budget.
    ggml_cgraph* gf = new_graph_custom(40960 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x_t = make_input(x);
    ggml_tensor* t_t = make_input(timesteps);
    // compute has already turned such inputs away with a message; these assertions hold for direct
    // callers too.
    GGML_ASSERT(x_t->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* c_t = make_input(context);
    const int64_t W = x_t->ne[0], H = x_t->ne[1], T = c_t->ne[1];
    const std::vector<std::vector<float>> ids = lens_position_ids(W, H, T);
    std::vector<std::vector<int>> wrap;
    // For circular axes, wrap gives the period for each position. Axis 1 takes the height and axis
    // 2 the width; it stays empty when neither direction is circular.
    if ((circular_x_enabled || circular_y_enabled) && config.axes_dim.size() > 2) {
        wrap.assign(3, std::vector<int>(ids.size(), 0));
        // The first W · H rows are the image; the text rows behind them keep zero.
        for (int64_t i = 0; i < W * H; i++) {
            if (circular_y_enabled) wrap[1][(size_t)i] = (int)H;
            if (circular_x_enabled) wrap[2][(size_t)i] = (int)W;
        }
    }
    // All axes use the same theta. The table is a member, so the buffer passed on below outlives
    // this method.
    pe_table = Rope::embed_nd(ids, 1, std::vector<float>(config.axes_dim.size(), (float)config.theta), config.axes_dim,
                              wrap, Rope::EmbedNDLayout::ROTATION_MATRIX);
    const int64_t half = config.axes_dim_sum / 2;
    // A position takes half · 4 floats, one 2 × 2 matrix per pair, so dividing the size by both
    // gives the number of positions.
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half, (int64_t)pe_table.size() / half / 4);
    set_input_data(pe, pe_table.data());
    GGMLRunnerContext rctx = get_context();
    ggml_build_forward_expand(gf, model->forward(&rctx, x_t, t_t, c_t, pe));
    return gf;
}

// Tests the network, the inputs and their shapes in turn, and returns an empty tensor with a
// logged reason at the first failure.
sd::Tensor<float> LensRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!ok()) {
        LOG_ERROR("lens: no network (%s)", config.error.c_str());
        return {};
    }
    // The pointers are tested before params.x is dereferenced, here and in the lines below.
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty()) {
        LOG_ERROR("lens: a call needs a latent and a time");
        return {};
    }
    if (params.context == nullptr || params.context->empty()) {
        LOG_ERROR("lens: a call needs the text context");
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // [W, H, C] and [W, H, C, 1] are accepted; a batch of several images is not.
    if (x.dim() < 3 || x.dim() > 4 || (x.dim() == 4 && x.shape()[3] != 1)) {
        LOG_ERROR("lens: a call takes one image latent [W, H, C, 1]");
        return {};
    }
    if (x.shape()[2] != config.in_channels) {
        LOG_ERROR("lens: the latent has %lld channels, the model takes %lld", (long long)x.shape()[2],
                  (long long)config.in_channels);
        return {};
    }
    const int64_t width = params.context->shape()[0];
    // With 4 layers of 2880 the condition must be 11520 wide; otherwise the cut into layers in
    // LensModel::forward would not fit.
    if (width != config.selected_layer_count * config.text_hidden_size) {
        LOG_ERROR("lens: the text condition is %lld wide, the model takes %d layers of %lld", (long long)width,
                  config.selected_layer_count, (long long)config.text_hidden_size);
        return {};
    }
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, *params.context); },
                                             n_threads);
    // A latent given with three dimensions also gets a result with three.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace Lens
