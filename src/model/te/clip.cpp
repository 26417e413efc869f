#include "model/te/clip.h"

#include <cmath>
#include <limits>

#include "core/ggml_graph_cut.h"
#include "core/util.h"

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
    if (fused_qkv) {
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, 3 * embed_dim, qkv_bias);
    } else {
        blocks[this->q_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->k_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->v_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_bias);
}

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
    // CLIP never uses flash attention: its masked softmax runs in F32.
    ggml_tensor* a = ggml_ext_attention_ext(g, ctx->backend, q, k, v, n_head, mask, false, false, 1.0f);
    return child<Linear>(out_proj_name)->forward(ctx, a);
}

CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size) : use_gelu(d_model == 1024 || d_model == 1280) {
    blocks["fc1"] = std::make_shared<Linear>(d_model, intermediate_size, true);
    blocks["fc2"] = std::make_shared<Linear>(intermediate_size, d_model, true);
}

ggml_tensor* CLIPMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<Linear>("fc1")->forward(ctx, x);
    h = ggml_cont(g, h);
    h = use_gelu ? ggml_gelu_inplace(g, h) : ggml_gelu_quick_inplace(g, h);
    return child<Linear>("fc2")->forward(ctx, h);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size), fused_qkv(fused_qkv) {
    blocks["self_attn"] = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, fused_qkv);
    blocks["layer_norm1"] = std::make_shared<LayerNorm>(d_model);
    blocks["layer_norm2"] = std::make_shared<LayerNorm>(d_model);
    blocks["mlp"] = std::make_shared<CLIPMLP>(d_model, intermediate_size);
}

ggml_tensor* CLIPLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = child<LayerNorm>("layer_norm1")->forward(ctx, x);
    x = ggml_add(g, x, child<MultiheadAttention>("self_attn")->forward(ctx, h, mask));
    h = child<LayerNorm>("layer_norm2")->forward(ctx, x);
    return ggml_add(g, x, child<CLIPMLP>("mlp")->forward(ctx, h));
}

CLIPEncoder::CLIPEncoder(int32_t num_layers, int64_t d_model, int64_t n_head, int64_t intermediate_size,
                         bool fused_qkv)
    : num_layers(num_layers) {
    for (int32_t i = 0; i < num_layers; i++) {
        blocks["layers." + std::to_string(i)] =
            std::make_shared<CLIPLayer>(d_model, n_head, intermediate_size, fused_qkv);
    }
}

ggml_tensor* CLIPEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask, int clip_skip,
                                  const std::string& cut_prefix) {
    const int last = clip_skip > 0 ? num_layers - clip_skip : num_layers - 1;
    for (int i = 0; i < num_layers; i++) {
        if (i == last + 1) {
            break;
        }
        x = child<CLIPLayer>("layers." + std::to_string(i))->forward(ctx, x, mask);
        if (!cut_prefix.empty()) {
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

void CLIPEmbeddings::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::string prefix) {
    ggml_type token_type = GGML_TYPE_F32;
    if (!f32_token_embedding) {
        token_type = ggml_ext_embedding_table_type(
            ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "token_embedding.weight"));
    }
    params["token_embedding.weight"] = ggml_new_tensor_2d(ctx, token_type, embed_dim, vocab_size);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_op CLIPEmbeddings::param_usage_op(const std::string& name) const {
    return name == "token_embedding.weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

// ---------------------------------------------------------------- text model

CLIPTextModel::CLIPTextModel(CLIPVersion version, bool use_final_norm, bool f32_token_embedding, bool fused_qkv)
    : version(version), use_final_norm(use_final_norm) {
    if (version == OPEN_CLIP_VIT_H_14) {
        hidden_size = 1024;
        intermediate_size = 4096;
        num_heads = 16;
        num_layers = 24;
    } else if (version == OPEN_CLIP_VIT_BIGG_14) {
        hidden_size = 1280;
        intermediate_size = 5120;
        num_heads = 20;
        num_layers = 32;
    }
    blocks["embeddings"] = std::make_shared<CLIPEmbeddings>(hidden_size, vocab_size, n_token, f32_token_embedding);
    blocks["encoder"] = std::make_shared<CLIPEncoder>(num_layers, hidden_size, num_heads, intermediate_size, fused_qkv);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(hidden_size);
}

void CLIPTextModel::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& /*tensor_storage_map*/,
                                std::string /*prefix*/) {
    if (version == OPEN_CLIP_VIT_BIGG_14) {
        params["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, projection_dim, hidden_size);
    }
}

ggml_tensor* CLIPTextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* custom_table,
                                    ggml_tensor* mask, uint64_t pooled_index, bool pooled, int clip_skip) {
    ggml_context* g = ctx->ggml_ctx;
    CLIPEmbeddings* emb = child<CLIPEmbeddings>("embeddings");
    ggml_tensor* token_table = emb->params["token_embedding.weight"];
    ggml_tensor* position_table = emb->params["position_embedding.weight"];
    GGML_ASSERT(input_ids->ne[0] == position_table->ne[1] && "input_ids->ne[0] == position_embed_weight->ne[1]");
    const int64_t B = input_ids->ne[1];
    ggml_tensor* ids = ggml_reshape_3d(g, input_ids, input_ids->ne[0], 1, B);
    ggml_tensor* x = ggml_get_rows(g, custom_table != nullptr ? custom_table : token_table, ids);
    x = ggml_reshape_3d(g, x, hidden_size, n_token, B);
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
    ggml_tensor* row = ggml_view_1d(g, x, hidden_size, x->nb[1] * pooled_index);
    auto it = params.find("text_projection");
    if (it != params.end()) {
        return ggml_mul_mat(g, it->second, ggml_cont(g, row));
    }
    LOG_DEBUG("identity projection");
    return row;
}

// ---------------------------------------------------------------- runner

CLIPTextModelRunner::CLIPTextModelRunner(ggml_backend_t backend,
                                         const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                         const std::string& prefix, CLIPVersion version, bool use_final_norm,
                                         bool f32_token_embedding, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), prefix_(prefix) {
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

ggml_cgraph* CLIPTextModelRunner::build_graph(const sd::Tensor<int>& input_ids_host, int custom_rows,
                                              const float* custom_row_data, uint64_t pooled_index, bool pooled,
                                              int clip_skip) {
    ggml_cgraph* gf = new_graph_custom(2048);
    GGML_ASSERT(input_ids_host.dim() > 0 && input_ids_host.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    ggml_tensor* input_ids = make_input(input_ids_host);
    ggml_context* g = compute_ctx;

    ggml_tensor* table = nullptr;
    if (custom_rows > 0 && custom_row_data != nullptr) {
        CLIPEmbeddings* emb = dynamic_cast<CLIPEmbeddings*>(model->blocks["embeddings"].get());
        ggml_tensor* token_table = emb->params["token_embedding.weight"];
        ggml_tensor* rows = ggml_new_tensor_2d(g, token_table->type, model->hidden_size, custom_rows);
        set_input_data(rows, custom_row_data);
        table = ggml_concat(g, token_table, rows, 1);
    }

    const int64_t count = input_ids->ne[0];
    const int64_t n = count <= model->n_token ? count : model->n_token;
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
    if (pooled) {
        return result.has_value() ? std::move(*result) : sd::Tensor<float>();
    }
    return restore_trailing_singleton_dims<float>(std::move(result), 3);
}
