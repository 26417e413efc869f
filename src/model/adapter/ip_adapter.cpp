/*
 * Turns a CLIP image embedding into context tokens through one of two networks, chosen from the
 * adapter's tensors. detect_image_proj_sizes reads the form and sizes from the tensor shapes, the
 * runner's constructor builds the matching network from them, and compute checks the input before
 * build_graph runs it. The names given to the child blocks are also the tensor names that the
 * detection looks up, so the two must change together. When the sizes are refused, neither network
 * exists and compute returns an empty tensor.
 */
#include "model/adapter/ip_adapter.h"

#include <limits>

#include "core/platform/util.h"

namespace IPAdapter {

// ---------------------------------------------------------------- ImageProjModel

ImageProjModel::ImageProjModel(int64_t cross_attention_dim, int64_t clip_embeddings_dim,
                               int64_t extra_context_tokens)
    : extra_context_tokens(extra_context_tokens),
      cross_attention_dim(cross_attention_dim),
      clip_embeddings_dim(clip_embeddings_dim) {
    // One matrix produces all tokens of an image at once: with a width of 768 and 4 tokens it has
    // 3072 outputs.
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, cross_attention_dim * extra_context_tokens, true);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
}

ggml_tensor* ImageProjModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t batch = x->ne[1];
    ggml_tensor* h = child<Linear>("proj")->forward(ctx, x);
    // Cuts each output row into its tokens, 3072 values into 4 rows of 768, so that the norm then
    // works on each token separately.
    h = ggml_reshape_3d(ctx->ggml_ctx, h, cross_attention_dim, extra_context_tokens, batch);
    return child<LayerNorm>("norm")->forward(ctx, h);
}

// ---------------------------------------------------------------- PerceiverAttention

PerceiverAttention::PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads)
    : dim(dim), dim_head(dim_head), heads(heads) {
    const int64_t inner = dim_head * heads;
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["to_q"] = std::make_shared<Linear>(dim, inner, false);
    // Keys and values share one matrix: the first inner outputs are the key, the next inner
    // outputs the value.
    blocks["to_kv"] = std::make_shared<Linear>(dim, 2 * inner, false);
    blocks["to_out"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* PerceiverAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t inner = dim_head * heads;
    ggml_tensor* xn = child<LayerNorm>("norm1")->forward(ctx, x);
    ggml_tensor* ln = child<LayerNorm>("norm2")->forward(ctx, latents);
    ggml_tensor* q = child<Linear>("to_q")->forward(ctx, ln);
    // Keys and values come from the image features followed by the latents.
    ggml_tensor* kv = child<Linear>("to_kv")->forward(ctx, ggml_concat(g, xn, ln, 1));
    // Each row of kv is 2 * inner wide, so a view of one half has gaps between its rows; ggml_cont
    // copies it into contiguous memory. The value view starts inner elements into the row.
    ggml_tensor* k = ggml_cont(g, ggml_view_3d(g, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v = ggml_cont(g, ggml_view_3d(g, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                               static_cast<size_t>(inner) * ggml_element_size(kv)));
    // The keys come from the fused key/value projection.
    const bool bf16 = bf16_projections({"to_q", "to_kv"});
    ggml_tensor* a  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, heads, nullptr, false, false, 1.0f, bf16);
    return child<Linear>("to_out")->forward(ctx, a);
}

// ---------------------------------------------------------------- Resampler

Resampler::Resampler(int64_t dim, int64_t depth, int64_t num_queries, int64_t embedding_dim, int64_t output_dim,
                     int64_t ff_inner_dim)
    : dim(dim),
      depth(depth),
      num_queries(num_queries),
      embedding_dim(embedding_dim),
      output_dim(output_dim),
      ff_inner_dim(ff_inner_dim),
      dim_head(64),
      heads(dim / 64) {
    // heads is dim / 64 rounded down, so dim must be a multiple of 64 for the heads to cover the
    // full width, as 1280 does with 20 heads. detect_image_proj_sizes refuses other widths.
    blocks["proj_in"] = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim, 1e-5f);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        blocks[l + ".0"] = std::make_shared<PerceiverAttention>(dim, dim_head, heads);
        blocks[l + ".1.0"] = std::make_shared<LayerNorm>(dim, 1e-5f);
        // The feed-forward part is numbered 0, 1 and 3. Between 1 and 3 forward applies the GELU,
        // which has no weights and so no entry here.
        blocks[l + ".1.1"] = std::make_shared<Linear>(dim, ff_inner_dim, false);
        blocks[l + ".1.3"] = std::make_shared<Linear>(ff_inner_dim, dim, false);
    }
}

// The latents are a bare tensor and not a child block, so they are registered here by hand. Their
// last axis is 1 because all images of a batch start from the same queries.
void Resampler::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    params["latents"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dim, num_queries, 1);
}

ggml_tensor* Resampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t batch = x->ne[2];
    // Brings the features to width dim, which the attention needs in order to join them with the
    // latents along the token axis.
    x = child<Linear>("proj_in")->forward(ctx, x);
    ggml_tensor* latents = params["latents"];
    // Joining features and latents needs equal batch sizes, so the one set of latents is repeated
    // per image. The new tensor only gives ggml_repeat its target shape.
    if (batch > 1) {
        latents = ggml_repeat(g, latents, ggml_new_tensor_3d(g, GGML_TYPE_F32, dim, num_queries, batch));
    }
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        // The attention returns no residual, so it is added here, as for the feed-forward part
        // below. Only the latents change from layer to layer; every layer reads the same projected
        // x.
        latents = ggml_add(g, latents, child<PerceiverAttention>(l + ".0")->forward(ctx, x, latents));
        ggml_tensor* f = child<LayerNorm>(l + ".1.0")->forward(ctx, latents);
        f = ggml_gelu_erf(g, child<Linear>(l + ".1.1")->forward(ctx, f));
        latents = ggml_add(g, latents, child<Linear>(l + ".1.3")->forward(ctx, f));
    }
    latents = child<Linear>("proj_out")->forward(ctx, latents);
    return child<LayerNorm>("norm_out")->forward(ctx, latents);
}

// ---------------------------------------------------------------- sizes

namespace {

// Gives null for an absent tensor, which lets the detection keep a default size.
const TensorStorage* find_tensor(const OrderedMap<std::string, TensorStorage>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

bool detect_image_proj_sizes(const OrderedMap<std::string, TensorStorage>& map, const std::string& prefix,
                             ImageProjSizes* sizes, std::string* error) {
    ImageProjSizes s;
    const std::string p = prefix + ".image_proj.";
    // Copies out the sizes read so far even on refusal, so a caller may look at them but must go
    // by the return value. error may be null; sizes may not.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        *sizes = s;
        return false;
    };
    const TensorStorage* latents = find_tensor(map, p + "latents");
    // The latents tensor alone decides the form; without it the adapter is read as the simple
    // projection.
    s.use_resampler = latents != nullptr;
    if (s.use_resampler) {
        s.dim = latents->ne[0];
        s.num_queries = latents->ne[1];
        // Linear weights have the input width in ne[0] and the output width in ne[1], so proj_in
        // gives the embedding width, and proj_out and the first feed-forward matrix give their
        // output widths.
        if (const TensorStorage* t = find_tensor(map, p + "proj_in.weight")) {
            s.embedding_dim = t->ne[0];
        }
        if (const TensorStorage* t = find_tensor(map, p + "proj_out.weight")) {
            s.output_dim = t->ne[1];
        }
        if (const TensorStorage* t = find_tensor(map, p + "layers.0.1.1.weight")) {
            s.ff_inner_dim = t->ne[1];
        }
        s.depth = 0;
        // Counts layers without a gap from 0: if layers 0, 1 and 3 are present, the depth is 2.
        while (find_tensor(map, p + "layers." + std::to_string(s.depth) + ".0.to_q.weight") != nullptr) {
            ++s.depth;
        }
        // Attention heads are 64 wide: a width that is not a whole, positive
        // number of heads cannot be split into them.
        if (s.dim < 64 || s.dim % 64 != 0) {
            return fail("the resampler width " + std::to_string(s.dim) +
                        " is not a positive multiple of the 64-wide attention heads");
        }
        if (s.num_queries < 1 || s.embedding_dim < 1 || s.output_dim < 1 || s.ff_inner_dim < 1) {
            return fail("the resampler has an empty size (queries " + std::to_string(s.num_queries) + ", input " +
                        std::to_string(s.embedding_dim) + ", output " + std::to_string(s.output_dim) +
                        ", feed-forward " + std::to_string(s.ff_inner_dim) + ")");
        }
        if (s.depth < 1) {
            return fail("the resampler has no layers (no '" + p + "layers.0.0.to_q.weight')");
        }
    } else {
        // The norm runs over one token, so the length of its weight is the token width.
        if (const TensorStorage* t = find_tensor(map, p + "norm.weight")) {
            s.cross_attention_dim = t->ne[0];
        }
        if (const TensorStorage* t = find_tensor(map, p + "proj.weight")) {
            s.clip_embeddings_dim = t->ne[0];
            s.proj_width = t->ne[1];
        }
        // Must come before the width test below, which divides by cross_attention_dim.
        if (s.cross_attention_dim < 1 || s.clip_embeddings_dim < 1) {
            return fail("the image projection has an empty size (token width " +
                        std::to_string(s.cross_attention_dim) + ", input " + std::to_string(s.clip_embeddings_dim) +
                        ")");
        }
        if (s.proj_width < s.cross_attention_dim || s.proj_width % s.cross_attention_dim != 0) {
            return fail("the image projection width " + std::to_string(s.proj_width) +
                        " is not a whole, positive number of " + std::to_string(s.cross_attention_dim) +
                        "-wide tokens");
        }
        // The token count is not stored as such and follows from the widths: 3072 / 768 = 4.
        s.extra_context_tokens = s.proj_width / s.cross_attention_dim;
    }
    *sizes = s;
    return true;
}

// ---------------------------------------------------------------- runner

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& prefix_, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), ip_prefix(prefix_), prefix(prefix_ + ".image_proj") {
    // On refusal the constructor leaves early with error set: both network pointers stay null and
    // valid() is false, so callers must test valid() before they use the runner.
    if (!detect_image_proj_sizes(tensor_storage_map, ip_prefix, &sizes, &error)) {
        return;
    }
    use_resampler = sizes.use_resampler;
    image_token_count = sizes.token_count();
    if (use_resampler) {
        resampler = std::make_shared<Resampler>(sizes.dim, sizes.depth, sizes.num_queries, sizes.embedding_dim,
                                                sizes.output_dim, sizes.ff_inner_dim);
        resampler->init(params_ctx, tensor_storage_map, prefix);
    } else {
        image_proj_model = std::make_shared<ImageProjModel>(sizes.cross_attention_dim, sizes.clip_embeddings_dim,
                                                            sizes.extra_context_tokens);
        image_proj_model->init(params_ctx, tensor_storage_map, prefix);
    }
}

// Registers under the prefix the caller passes, not the member of that name, and adds nothing when
// the sizes were refused.
void IPAdapterRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix_) {
    if (resampler) {
        resampler->get_param_tensors(tensors, prefix_);
    } else if (image_proj_model) {
        image_proj_model->get_param_tensors(tensors, prefix_);
    }
}

ggml_cgraph* IPAdapterRunner::build_graph(const sd::Tensor<float>& input_host) {
    // The graph has a fixed capacity, so room for the nodes a weight adapter adds is reserved on
    // top of the network's own.
    ggml_cgraph* gf = new_graph_custom(1024 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* input = make_input(input_host);
    GGMLRunnerContext rctx = get_context();
    // Dereferences the chosen network without a test; compute has ruled out a refused adapter by
    // then, and a direct caller must do the same.
    ggml_tensor* out = use_resampler ? resampler->forward(&rctx, input) : image_proj_model->forward(&rctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> IPAdapterRunner::compute(int n_threads, const sd::Tensor<float>& input) {
    if (!valid()) {
        LOG_ERROR("IP-Adapter: %s", error.c_str());
        return {};
    }
    // The graph would assert on a mismatched input; a caller's wrong
    // embedding must not end the process.
    const auto& shape = input.shape();
    // The resampler takes [width, tokens, batch] and the simple form [width, batch]. Fewer axes
    // are accepted, so a single embedding may leave out its batch axis.
    const size_t rank_max = use_resampler ? 3 : 2;
    // The empty test comes first, so that shape[0] is read only for an input with data.
    if (input.empty() || shape.size() > rank_max || shape[0] != sizes.input_width()) {
        LOG_ERROR("IP-Adapter: the image embedding has shape %s, expected [%lld%s]",
                  sd::tensor_shape_to_string(shape).c_str(), static_cast<long long>(sizes.input_width()),
                  use_resampler ? ", tokens, batch" : ", batch");
        return {};
    }
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(input); }, n_threads, true, true, true,
                                             false);
    // Gives the result three axes again, so that a single image comes back as [width, tokens, 1]
    // and callers can rely on the batch axis.
    return restore_trailing_singleton_dims<float>(std::move(result), 3);
}

}  // namespace IPAdapter
