/*
 * Builds and runs the CLIP text encoder and vision tower as ggml graphs, sized from one table row
 * per version. The models read their row at construction and register named child blocks, whose
 * parameters init then creates with types partly taken from the weight file. A runner's compute
 * calls build_graph, which uploads the inputs and chains the forward methods: embeddings, the
 * shared encoder stack, then an optional norm, pooling and projection. Constructing and
 * initialising the model must come before any graph is built, because forward looks up children
 * and parameters by name.
 */
#include "model/te/clip.h"

#include <cmath>
#include <limits>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"
#include "model/te/clip_sizes_testing.h"

// ---------------------------------------------------------------- sizes

namespace {

// Rows are picked by the numeric value of CLIPVersion, so their order is tied to that enum. The
// columns are hidden width, feed-forward width, heads, layers, projection width and the GELU flag.
// Width over heads is 64 in all three rows: 768 / 12, 1024 / 16 and 1280 / 20.
const CLIPSizes kTextSizes[3] = {
    {768, 3072, 12, 12, 768, false},    // ViT-L/14
    {1024, 4096, 16, 24, 1024, true},   // ViT-H/14
    {1280, 5120, 20, 32, 1280, true},   // ViT-bigG/14
};
// Here the head width varies, since all three towers have 16 heads: 1024 / 16 = 64, 1280 / 16 = 80
// and 1664 / 16 = 104. The head count therefore has to come from the table and cannot be derived
// from a fixed head width.
const CLIPSizes kVisionSizes[3] = {
    {1024, 4096, 16, 24, 768, true},    // ViT-L/14
    {1280, 5120, 16, 32, 1024, true},   // ViT-H/14
    {1664, 8192, 16, 48, 768, false},   // ViT-bigG/14 (the default projection width stays)
};
// Working copies that the accessors hand out and the testing hooks overwrite. The constant tables
// stay untouched so that reset can restore them.
CLIPSizes g_text_sizes[3] = {kTextSizes[0], kTextSizes[1], kTextSizes[2]};
CLIPSizes g_vision_sizes[3] = {kVisionSizes[0], kVisionSizes[1], kVisionSizes[2]};

// A value outside 0..2 falls back to row 0 (ViT-L/14), which keeps every access to the three-row
// tables in bounds.
int version_index(CLIPVersion version) {
    const int i = static_cast<int>(version);
    return i >= 0 && i < 3 ? i : 0;
}

}  // namespace

// The reference points into the mutable working table, so a later override shows through it.
// Models copy the fields in their constructors, so an override affects those built afterwards and
// not existing ones.
const CLIPSizes& clip_text_sizes(CLIPVersion version) { return g_text_sizes[version_index(version)]; }
const CLIPSizes& clip_vision_sizes(CLIPVersion version) { return g_vision_sizes[version_index(version)]; }

namespace clip_sizes_testing {
// The change is process-wide and without a lock: set it before constructing a model, and call
// reset afterwards so that later models get the standard sizes.
void set_text(CLIPVersion version, const CLIPSizes& sizes) { g_text_sizes[version_index(version)] = sizes; }
void set_vision(CLIPVersion version, const CLIPSizes& sizes) { g_vision_sizes[version_index(version)] = sizes; }
void reset() {
    for (int i = 0; i < 3; i++) {
        g_text_sizes[i] = kTextSizes[i];
        g_vision_sizes[i] = kVisionSizes[i];
    }
}
}  // namespace clip_sizes_testing

// ---------------------------------------------------------------- attention

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_bias, bool out_bias,
                                       bool fused_qkv, std::string q_name, std::string k_name, std::string v_name,
                                       std::string in_proj_name, std::string out_proj_name)
    : embed_dim(embed_dim),
      n_head(n_head),
      fused_qkv(fused_qkv),
      q_name(std::move(q_name)),
      k_name(std::move(k_name)),
      v_name(std::move(v_name)),
      in_proj_name(std::move(in_proj_name)),
      out_proj_name(std::move(out_proj_name)) {
    // The constructor parameters were moved from in the initialiser list and hide the members of
    // the same names, so the names are read through this->. A bare q_name here would read the
    // moved-from string and register the layer under the wrong key.
    if (fused_qkv) {
        // One matrix yields all three projections side by side, for example 1280 -> 3840, and
        // forward splits them again. The layout must match the weight file, which is why the
        // runners look for in_proj names before building the model.
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, 3 * embed_dim, qkv_bias);
    } else {
        blocks[this->q_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->k_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->v_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_bias);
}

// Self-attention: query, key and value all come from x. The mask may be null, as in the vision
// tower, where every token sees every other one.
ggml_tensor* MultiheadAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor *q, *k, *v;
    if (fused_qkv) {
        ggml_tensor* qkv = child<Linear>(in_proj_name)->forward(ctx, x);
        std::vector<ggml_tensor*> parts = split_qkv(g, qkv);
        q = parts[0];
        k = parts[1];
        v = parts[2];
    } else {
        q = child<Linear>(q_name)->forward(ctx, x);
        k = child<Linear>(k_name)->forward(ctx, x);
        v = child<Linear>(v_name)->forward(ctx, x);
    }
    // Projections with BF16 weights run on the BF16 dot where the CPU has
    // it; the attention between them may as well.
    const bool bf16 = fused_qkv ? bf16_projections({in_proj_name}) : bf16_projections({q_name, k_name});
    // CLIP never uses flash attention: its masked softmax runs in F32.
    ggml_tensor* a = ggml_ext_attention_ext(g, ctx->backend, q, k, v, n_head, mask, false, false, 1.0f, bf16);
    // The output layer mixes the joined heads and keeps the width at embed_dim, so the caller can
    // add the result to its residual.
    return child<Linear>(out_proj_name)->forward(ctx, a);
}

// activation selects the nonlinearity: 0 is quick GELU, 1 the erf GELU, 2 the tanh form. A
// negative value decides by width, so 1024 and 1280 get the erf GELU and 768 gets quick GELU. The
// towers in this file pass 0 or 1 from the size table, so the width rule does not apply to them.
CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size, int activation)
    : use_gelu(activation < 0 ? (d_model == 1024 || d_model == 1280) : activation == 1),
      tanh_gelu(activation == 2) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

ggml_tensor* CLIPMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<Linear>("fc1")->forward(ctx, x);
    // Hands the activation a contiguous tensor whatever layout the linear layer returned.
    h = ggml_cont(g, h);
    // The wide towers use the exact (erf) GELU; quick GELU is computed in
    // full precision (the backend's own reads a half-precision table).
    if (tanh_gelu) {
        h = ggml_ext_gelu_precise(g, h);
    } else {
        h = use_gelu ? ggml_gelu_erf(g, h) : ggml_ext_gelu_quick_precise(g, h);
    }
    return child<Linear>("fc2")->forward(ctx, h);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv, int activation,
                     float norm_eps)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size), fused_qkv(fused_qkv) {
    blocks["self_attn"] = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, fused_qkv);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model, norm_eps);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model, norm_eps);
    blocks["mlp"] = std::make_shared<CLIPMLP>(d_model, intermediate_size, activation);
}

// Pre-norm residual block: each sublayer reads a normalised copy while x itself is carried on
// unnormalised. The second norm must read x after the attention result has been added, so the two
// halves cannot be reordered.
ggml_tensor* CLIPLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<LayerNorm>("layer_norm1")->forward(ctx, x);
    x = ggml_add(g, x, child<MultiheadAttention>("self_attn")->forward(ctx, h, mask));
    h = child<LayerNorm>("layer_norm2")->forward(ctx, x);
    return ggml_add(g, x, child<CLIPMLP>("mlp")->forward(ctx, h));
}

CLIPEncoder::CLIPEncoder(int32_t num_layers, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                         bool fused_qkv, int activation, float norm_eps)
    : num_layers(num_layers) {
    for (int32_t i = 0; i < num_layers; i++) {
        // The index is part of the parameter name, for example "layers.0.mlp.fc1", so it has to
        // follow the numbering in the weight file. All layers are created here, including those a
        // later clip_skip leaves out.
        blocks["layers." + std::to_string(i)] =
            std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, fused_qkv, activation, norm_eps);
    }
}

// clip_skip counts from the end, with 1 meaning the last layer's output. With 12 layers, clip_skip
// 2 gives last = 10, and the loop stops at i = 11 after running layers 0 to 10. Values of 0 or
// below run the whole stack, the same as 1.
ggml_tensor* CLIPEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                                  const std::string& cut_prefix) {
    const int last = clip_skip > 0 ? num_layers - clip_skip : num_layers - 1;
    for (int i = 0; i < num_layers; i++) {
        if (i == last + 1) {
            break;
        }
        x = child<CLIPLayer>("layers." + std::to_string(i))->forward(ctx, x, mask);
        if (!cut_prefix.empty()) {
            // Names the cut after prefix and layer, such as "clip_text.layers.3", which keeps the
            // names distinct within a graph. An empty prefix leaves the layers unmarked.
            sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(i), "x");
        }
    }
    return x;
}

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool f32_token_embedding)
    : embed_dim(embed_dim),
      vocab_size(vocab_size),
      num_positions(num_positions),
      f32_token_embedding(f32_token_embedding) {}

// Creates the two tables without a forward of its own: CLIPTextModel::forward reads them directly
// from params, so renaming a key here means changing it there and in param_usage_op too.
void CLIPEmbeddings::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::string prefix) {
    ggml_type token_type = GGML_TYPE_F32;
    // Without the F32 request the table's type follows the type stored in the file, after
    // ggml_ext_embedding_table_type has mapped it to one for an embedding table.
    if (!f32_token_embedding) {
        token_type = ggml_ext_embedding_table_type(
            ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "token_embedding.weight"));
    }
    // ggml puts the row length first, so each token is one row of embed_dim values. Row lookup by
    // id and appending custom tokens along dimension 1 both depend on this.
    params["token_embedding.weight"] = ggml_new_tensor_2d(ctx, token_type, embed_dim, vocab_size);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

// Reports that the token table is read by row lookup and not by a matrix product. Other names, the
// position table included, report no particular operation.
ggml_op CLIPEmbeddings::param_usage_op(const std::string& name) const {
    return name == "token_embedding.weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

// ---------------------------------------------------------------- text model

CLIPTextModel::CLIPTextModel(CLIPVersion version, bool use_final_norm, bool f32_token_embedding, bool fused_qkv)
    : version(version), use_final_norm(use_final_norm) {
    const CLIPSizes& sz = clip_text_sizes(version);
    hidden_size = sz.hidden_size;
    intermediate_size = sz.intermediate_size;
    num_heads = sz.num_heads;
    num_layers = sz.num_layers;
    projection_dim = sz.projection_dim;
    blocks["embeddings"] = std::make_shared<CLIPEmbeddings>(hidden_size, vocab_size, n_token, f32_token_embedding);
    // The table's flag is turned into an explicit activation, 1 for the erf GELU or 0 for quick
    // GELU, so that widths changed through the testing hooks do not change the nonlinearity.
    blocks["encoder"] = std::make_shared<CLIPEncoder>(num_layers, hidden_size, num_heads, intermediate_size, fused_qkv,
                                                      sz.gelu ? 1 : 0);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(hidden_size);
}

// The projection exists for bigG alone, and its presence in params is the switch: forward projects
// the pooled row and pooled_width reports the projected width only when the key is found.
void CLIPTextModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& /*tensor_storage_map*/,
                                std::string /*prefix*/) {
    if (version == OPEN_CLIP_VIT_BIGG_14) {
        // [hidden -> projection] as a linear layer's weight
        params["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden_size, projection_dim);
    }
}

// Produces either the hidden states [hidden, n_token, B] or one pooled row. The pooled path runs
// every layer, ignoring clip_skip, and applies the final norm even when use_final_norm is off. The
// unpooled path honours both settings.
ggml_tensor* CLIPTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table,
                                    ggml_tensor* mask, uint64_t pooled_index, bool pooled, int clip_skip) {
    ggml_context* g = ctx->ggml_ctx;
    CLIPEmbeddings* emb = child<CLIPEmbeddings>("embeddings");
    ggml_tensor* token_table = emb->params["token_embedding.weight"];
    ggml_tensor* position_table = emb->params["position_embedding.weight"];
    GGML_ASSERT(input_ids->ne[0] == position_table->ne[1] && "input_ids->ne[0] == position_embed_weight->ne[1]");
    const int64_t B = input_ids->ne[1];
    // ggml_get_rows wants the ids' second dimension to equal the table's third, which is 1, so the
    // batch moves to dimension 2. The lookup then gives [hidden, n_token, 1, B], and the reshape
    // below drops the 1.
    ggml_tensor* ids = ggml_reshape_3d(g, input_ids, input_ids->ne[0], 1, B);
    // A custom table replaces the stored one as a whole, so it must contain the ordinary tokens as
    // well as the added rows.
    ggml_tensor* x = ggml_get_rows(g, custom_table != nullptr ? custom_table : token_table, ids);
    x = ggml_reshape_3d(g, x, hidden_size, n_token, B);
    // The position table has no batch dimension; ggml_add repeats it over all B sequences.
    x = ggml_add(g, x, position_table);
    sd::ggml_graph_cut::mark_graph_cut(x, "clip_text.prelude", "x");
    x = child<CLIPEncoder>("encoder")->forward(ctx, x, mask, pooled ? -1 : clip_skip, "clip_text");
    if (!pooled && !use_final_norm) {
        return x;
    }
    x = child<LayerNorm>("final_layer_norm")->forward(ctx, x);
    if (!pooled) {
        return x;
    }
    // nb[1] is the byte stride of one token, so the index counts tokens from the start of the
    // batch. For width 768 in F32 the stride is 3072 bytes, and index 5 starts at byte 15360. An
    // index below n_token lies in the first sequence.
    ggml_tensor* row = ggml_view_1d(g, x, hidden_size, x->nb[1] * pooled_index);
    auto it = params.find("text_projection");
    if (it != params.end()) {
        // The matrix is [hidden, projection] and ggml_mul_mat contracts the first dimension, so a
        // row of hidden values becomes one of projection values.
        return ggml_mul_mat(g, it->second, ggml_cont(g, row));
    }
    LOG_DEBUG("identity projection");
    return row;
}

// ---------------------------------------------------------------- runner

int64_t CLIPTextModelRunner::pooled_width() const {
    // Returns 0 before a model exists. Otherwise the width matches what the pooled forward
    // returns: the projection's output size if there is one, else the hidden size.
    if (!model) return 0;
    auto it = model->params.find("text_projection");
    return it != model->params.end() ? it->second->ne[1] : model->hidden_size;
}

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend,
                                         const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                         const std::string& prefix, CLIPVersion version, bool use_final_norm,
                                         bool f32_token_embedding, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix_(prefix) {
    // The attention layout has to be known before the model is constructed, because it decides
    // which child layers exist. One matching name under the prefix is enough to choose the fused
    // form for all layers.
    bool fused_qkv = false;
    for (const auto& e : tensor_storage_map) {
        if (starts_with(e.first, prefix) && contains(e.first, "self_attn.in_proj")) {
            fused_qkv = true;
            break;
        }
    }
    model = std::make_shared<CLIPTextModel>(version, use_final_norm, f32_token_embedding, fused_qkv);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void CLIPTextModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    model->get_param_tensors(tensors, prefix);
}

// Assembles one text graph: ids, an optional extended token table, the causal mask, then the
// model's forward. Ids longer than n_token are treated as several sequences laid end to end.
ggml_cgraph* CLIPTextModelRunner::build_graph(const sd::Tensor<int>& input_ids_host, int custom_rows,
                                              const float* custom_row_data, uint64_t pooled_index, bool pooled,
                                              int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(2048);
    GGML_ASSERT(input_ids_host.dim() > 0 && input_ids_host.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    ggml_tensor* input_ids = make_input(input_ids_host);
    ggml_context* g = compute_ctx;

    ggml_tensor* table = nullptr;
    // Custom rows are appended after the stored vocabulary for this graph alone, leaving the
    // loaded table unchanged. The first custom row therefore answers to id vocab_size, the next to
    // vocab_size + 1, and the ids must be numbered to match.
    if (custom_rows > 0 && custom_row_data != nullptr) {
        CLIPEmbeddings* emb = dynamic_cast<CLIPEmbeddings*>(model->blocks["embeddings"].get());
        ggml_tensor* token_table = emb->params["token_embedding.weight"];
        ggml_tensor* rows = ggml_new_tensor_2d(g, token_table->type, model->hidden_size, custom_rows);
        set_input_data(rows, custom_row_data);
        table = ggml_concat(g, token_table, rows, 1);
    }

    const int64_t count = input_ids->ne[0];
    // The mask covers a single sequence, so its side is capped at n_token however many sequences
    // follow. A list shorter than n_token still fails the length assertion in the model's forward.
    const int64_t n = count <= model->n_token ? count : model->n_token;
    // The causal mask is added to the scores before the softmax: 0 keeps a position and minus
    // infinity removes it. Row i is the query and column j the key, so for n = 3 the rows are (0,
    // -inf, -inf), (0, 0, -inf) and (0, 0, 0). The values sit in a member, so the buffer outlives
    // this call.
    attention_mask.assign(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = i + 1; j < n; j++) {
            attention_mask[static_cast<size_t>(i * n + j)] = -std::numeric_limits<float>::infinity();
        }
    }
    ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, n, n);
    set_input_data(mask, attention_mask.data());

    GGMLRunnerContext rctx = get_context();
    if (count > model->n_token) {
        // Only whole sequences can be split off. With an n_token of 77, 154 ids become [77, 2],
        // while 100 ids stop at this assertion.
        GGML_ASSERT(count % model->n_token == 0 && "input_ids->ne[0] % model.n_token == 0");
        input_ids = ggml_reshape_2d(g, input_ids, model->n_token, count / model->n_token);
    }
    ggml_tensor* out = model->forward(&rctx, input_ids, table, mask, pooled_index, pooled, clip_skip);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> CLIPTextModelRunner::compute(int n_threads, const sd::Tensor<int>& input_ids, int custom_rows,
                                               const float* custom_row_data, uint64_t pooled_index, bool pooled,
                                               int clip_skip, bool finish_after, bool free_buffer_after,
                                               bool free_weights_after) {
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(input_ids, custom_rows, custom_row_data, pooled_index, pooled, clip_skip); },
        n_threads, finish_after, free_buffer_after, free_weights_after, false);
    // A pooled result is a single vector and is returned with the shape it has; a failed run gives
    // an empty tensor.
    if (pooled) {
        return result.has_value() ? std::move(*result) : sd::Tensor<float>();
    }
    // A batch of one can lose its trailing dimension of size 1, so the shape is brought back to
    // three dimensions: width, tokens, batch.
    return restore_trailing_singleton_dims<float>(std::move(result), 3);
}

// ---------------------------------------------------------------- vision tower

CLIPVisionEmbeddings::CLIPVisionEmbeddings(int64_t embed_dim, int32_t num_channels, int32_t patch_size,
                                           int32_t image_size, bool class_token, bool patch_bias)
    : embed_dim(embed_dim),
      num_channels(num_channels),
      patch_size(patch_size),
      image_size(image_size),
      num_patches((image_size / patch_size) * (image_size / patch_size)),
      num_positions(num_patches + (class_token ? 1 : 0)),
      class_token(class_token),
      patch_bias(patch_bias) {}

void CLIPVisionEmbeddings::init_params(ggml_context* ctx,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       std::string prefix) {
    // F16 kernel, unless the file holds it in F32: the patch embedding
    // then keeps full precision.
    const ggml_type file_type = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "patch_embedding.weight");
    // The explicit find makes a missing entry choose F16 whatever the type lookup returns for it.
    // A quantised or half-precision kernel in the file also ends up as F16.
    const ggml_type kernel_type =
        tensor_storage_map.find(prefix + "patch_embedding.weight") != tensor_storage_map.end() &&
                file_type == GGML_TYPE_F32
            ? GGML_TYPE_F32
            : GGML_TYPE_F16;
    params["patch_embedding.weight"] =
        ggml_new_tensor_4d(ctx, kernel_type, patch_size, patch_size, num_channels, embed_dim);
    if (patch_bias) {
        params["patch_embedding.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    }
    if (class_token) {
        params["class_embedding"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    }
    // There is one row per token, with the class token's row first when that token is enabled. A
    // 16 x 16 patch grid needs 256 + 1 = 257 rows.
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_tensor* CLIPVisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t N = pixel_values->ne[3];
    // The patches do not overlap: unfold them in F32 and take one product,
    // which gives the tokens as [width, 256, N] directly.
    ggml_tensor* w = params["patch_embedding.weight"];
    // Stride equals kernel size with no padding, so each patch becomes one column of patch * patch
    // * channels values. Patches of 14 x 14 with 3 channels give 588.
    ggml_tensor* cols = ggml_im2col(g, w, pixel_values, patch_size, patch_size, 0, 0, 1, 1, true, GGML_TYPE_F32);
    // Puts the patches of all images into one long list, so a single matrix product embeds the
    // whole batch. Grid and batch order are preserved, which lets the later reshape separate the
    // images again.
    cols = ggml_reshape_2d(g, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]);
    // The kernel is flattened the same way as the columns, for example to [588, embed_dim], so
    // each output value is the dot product of one filter with one patch.
    ggml_tensor* x = ggml_mul_mat(g, ggml_reshape_2d(g, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]), cols);
    x = ggml_reshape_3d(g, x, embed_dim, num_patches, N);
    if (patch_bias) {
        x = ggml_add(g, x, params["patch_embedding.bias"]);
    }
    if (class_token) {
        ggml_tensor* cls = ggml_reshape_3d(g, params["class_embedding"], embed_dim, 1, 1);
        // ggml_concat needs matching batch sizes, so the single learned vector is repeated for all
        // N images. The new tensor serves only to give the target shape.
        cls = ggml_repeat(g, cls, ggml_new_tensor_3d(g, GGML_TYPE_F32, embed_dim, 1, N));
        // The class token goes in front. Pooling reads token 0 and the position table's first row
        // belongs to it, so the order must not change.
        x = ggml_concat(g, cls, x, 1);  // [width, 257, N]
    }
    return ggml_add(g, x, params["position_embedding.weight"]);
}

CLIPVisionModel::CLIPVisionModel(CLIPVersion version, bool fused_qkv)
    : CLIPVisionModel(clip_vision_sizes(version), fused_qkv) {}

CLIPVisionModel::CLIPVisionModel(const CLIPSizes& sz, bool fused_qkv) {
    hidden_size = sz.hidden_size;
    intermediate_size = sz.intermediate_size;
    num_heads = sz.num_heads;
    num_layers = sz.num_layers;
    blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(hidden_size, num_channels, patch_size, image_size);
    blocks["pre_layernorm"] = std::make_shared<LayerNorm>(hidden_size);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(num_layers, hidden_size, num_heads, intermediate_size, fused_qkv,
                                                      sz.gelu ? 1 : 0);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(hidden_size);
}

// Unlike the text model, pooling here still honours clip_skip. Unpooled output is the raw encoder
// state, class token included, without the post norm.
ggml_tensor* CLIPVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool pooled, int clip_skip) {
    ggml_context* g = ctx->ggml_ctx;
    // The position table has a fixed number of rows for image_size, so another image size cannot
    // be embedded; scaling has to happen before this call.
    GGML_ASSERT(pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size &&
                pixel_values->ne[2] == num_channels &&
                "pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size && pixel_values->ne[2] == "
                "num_channels");
    ggml_tensor* x = child<CLIPVisionEmbeddings>("embeddings")->forward(ctx, pixel_values);
    x = child<LayerNorm>("pre_layernorm")->forward(ctx, x);
    sd::ggml_graph_cut::mark_graph_cut(x, "clip_vision.prelude", "x");
    x = child<CLIPEncoder>("encoder")->forward(ctx, x, nullptr, clip_skip, "clip_vision");
    if (!pooled) {
        return x;
    }
    ggml_tensor* last = child<LayerNorm>("post_layernorm")->forward(ctx, x);
    GGML_ASSERT(last->ne[3] == 1 && "x->ne[3] == 1");
    // the class token of every image
    ggml_tensor* cls = ggml_view_2d(g, last, hidden_size, last->ne[2], last->nb[2], 0);
    // The view steps by nb[2], a whole image's tokens, from offset 0 and so picks token 0 of each
    // image as [hidden, N]. With more than one image those rows lie apart in memory, and the copy
    // packs them together.
    return ggml_cont(g, cls);
}

CLIPProjection::CLIPProjection(int64_t in_features, int64_t out_features, bool transpose_projection)
    : in_features(in_features), out_features(out_features), transpose_projection(transpose_projection) {}

void CLIPProjection::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::string prefix) {
    const ggml_type type = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight");
    // With the transposed option the parameter is created in the file's swapped orientation so
    // that the shapes agree at load time; forward turns it back.
    params["weight"] = transpose_projection ? ggml_new_tensor_2d(ctx, type, out_features, in_features)
                                            : ggml_new_tensor_2d(ctx, type, in_features, out_features);
}

ggml_tensor* CLIPProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* w = params["weight"];
    if (transpose_projection) {
        // ggml_mul_mat does not accept a transposed view as its first operand, so the turned
        // weight is copied into contiguous memory. This copy is part of each graph that uses the
        // option.
        w = ggml_cont(g, ggml_transpose(g, w));
    }
    return ggml_ext_linear(g, x, w, nullptr);
}

CLIPVisionModelProjection::CLIPVisionModelProjection(CLIPVersion version, bool transpose_projection, bool fused_qkv)
    : CLIPVisionModelProjection(clip_vision_sizes(version), transpose_projection, fused_qkv) {}

CLIPVisionModelProjection::CLIPVisionModelProjection(const CLIPSizes& sz, bool transpose_projection, bool fused_qkv) {
    hidden_size = sz.hidden_size;
    projection_dim = sz.projection_dim;
    blocks["vision_model"] = std::make_shared<CLIPVisionModel>(sz, fused_qkv);
    blocks["visual_projection"] = std::make_shared<CLIPProjection>(hidden_size, projection_dim, transpose_projection);
}

// Only the pooled class token is projected. For the ViT-H/14 row that gives [1024, N], while the
// unpooled result keeps the 1280-wide tokens, so callers must expect different widths.
ggml_tensor* CLIPVisionModelProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool pooled,
                                                int clip_skip) {
    ggml_tensor* x = child<CLIPVisionModel>("vision_model")->forward(ctx, pixel_values, pooled, clip_skip);
    if (pooled) {
        x = child<CLIPProjection>("visual_projection")->forward(ctx, x);
    }
    return x;
}

FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend,
                                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                   std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)) {
    bool fused_qkv = false;
    for (const auto& e : tensor_storage_map) {
        if (starts_with(e.first, prefix) && contains(e.first, "self_attn.in_proj")) {
            fused_qkv = true;
            break;
        }
    }
    // The version is fixed to ViT-H/14 and the projection is stored untransposed; of the model's
    // structure, only the attention layout is taken from the file.
    vision_model = std::make_shared<CLIPVisionModelProjection>(OPEN_CLIP_VIT_H_14, false, fused_qkv);
    vision_model->init(params_ctx, tensor_storage_map, prefix);
}

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                                 const std::string& prefix_) {
    vision_model->get_param_tensors(tensors, prefix_);
}

ggml_cgraph* FrozenCLIPVisionEmbedder::build_graph(const sd::Tensor<float>& pixel_values_host, bool pooled,
                                                   int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* pixel_values = make_input(pixel_values_host);
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = vision_model->forward(&rctx, pixel_values, pooled, clip_skip);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Accepts one image of three dimensions or a batch of four, with width, height and channels first.
// A shape that does not fit is logged and answered with an empty tensor before any graph is built,
// so callers must check for that.
sd::Tensor<float> FrozenCLIPVisionEmbedder::compute(int n_threads, const sd::Tensor<float>& pixel_values, bool pooled,
                                                    int clip_skip) {
    // The graph asserts the shape; a caller's wrong image must not end the
    // process, so it is refused here.
    const auto& shape = pixel_values.shape();
    const int64_t size = vision_model->image_size;
    if (shape.size() < 3 || shape.size() > 4 || shape[0] != size || shape[1] != size || shape[2] != 3) {
        LOG_ERROR("clip_vision: the image must be %lld x %lld with 3 channels", static_cast<long long>(size),
                  static_cast<long long>(size));
        return {};
    }
    // The finish and free flags are all set here, for the compute buffer as well as the weights,
    // whereas the text runner leaves them to its caller.
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(pixel_values, pooled, clip_skip); },
                                             n_threads, true, true, true, false);
    // Restores dimensions of size 1 for a single image: pooled output is [projection, N] and
    // unpooled output is [hidden, tokens, N], with N kept even when it is 1.
    return restore_trailing_singleton_dims<float>(std::move(result), pooled ? 2 : 3);
}
