#pragma once
// Image projection of IP-Adapter: a CLIP vision embedding of the request's
// image becomes a few extra context tokens that the UNet's cross-attention
// layers read through their own key and value weights (to_k_ip, to_v_ip).
// Adapter files hold one of two projection networks: a single linear layer
// over the pooled image embedding, or a perceiver resampler over the
// tower's hidden states. The runner detects which one from the weights.
#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"

namespace IPAdapter {

// Linear projection of the pooled image embedding into extra_context_tokens
// tokens, each layer-normalised.
class ImageProjModel : public GGMLBlock {
public:
    int64_t extra_context_tokens = 4;
    int64_t cross_attention_dim = 768;
    int64_t clip_embeddings_dim = 1024;

    ImageProjModel(int64_t cross_attention_dim = 768, int64_t clip_embeddings_dim = 1024,
                   int64_t extra_context_tokens = 4);
    // x [clip_embeddings_dim, B] -> [cross_attention_dim, extra_context_tokens, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// One perceiver layer's attention: the latents (queries) attend to the
// image features followed by themselves (keys and values). Returns the
// attention output through "to_out", without the residual.
class PerceiverAttention : public GGMLBlock {
public:
    int64_t dim;
    int64_t dim_head;
    int64_t heads;

    PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads);
    // x [dim, n_x, B], latents [dim, n_l, B] -> [dim, n_l, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);
};

// Perceiver resampler: num_queries learnt latents attend, layer after layer,
// to the image features and to themselves.
class Resampler : public GGMLBlock {
public:
    int64_t dim = 1280;
    int64_t depth = 4;
    int64_t num_queries = 16;
    int64_t embedding_dim = 1280;
    int64_t output_dim = 2048;
    int64_t ff_inner_dim = 5120;
    int64_t dim_head = 64;
    int64_t heads = 20;

    Resampler(int64_t dim = 1280, int64_t depth = 4, int64_t num_queries = 16, int64_t embedding_dim = 1280,
              int64_t output_dim = 2048, int64_t ff_inner_dim = 5120);
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    // x [embedding_dim, tokens, B] -> [output_dim, num_queries, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Sizes read from an adapter's tensors (names under prefix + ".image_proj.").
struct ImageProjSizes {
    bool use_resampler = false;
    // resampler form
    int64_t dim = 1280;
    int64_t num_queries = 16;
    int64_t embedding_dim = 1280;
    int64_t output_dim = 2048;
    int64_t ff_inner_dim = 5120;
    int64_t depth = 0;
    // simple form
    int64_t cross_attention_dim = 768;
    int64_t clip_embeddings_dim = 1024;
    int64_t proj_width = 3072;
    int64_t extra_context_tokens = 4;

    int64_t token_count() const { return use_resampler ? num_queries : extra_context_tokens; }
    int64_t token_width() const { return use_resampler ? output_dim : cross_attention_dim; }
    int64_t input_width() const { return use_resampler ? embedding_dim : clip_embeddings_dim; }
};

// Detects the form and the sizes. Missing size tensors keep the defaults of
// the published adapters. Sizes that cannot describe a network (no whole
// number of attention heads of 64, a projection width that is not a whole
// positive number of tokens, a resampler without layers) are refused:
// false with the reason in *error.
bool detect_image_proj_sizes(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                             const std::string& prefix, ImageProjSizes* sizes, std::string* error);

class IPAdapterRunner : public GGMLRunner {
public:
    std::shared_ptr<ImageProjModel> image_proj_model;
    std::shared_ptr<Resampler> resampler;
    bool use_resampler = false;
    int64_t image_token_count = 0;
    std::string ip_prefix;
    // The registration prefix of the selected block's weights.
    std::string prefix;
    ImageProjSizes sizes;
    // Empty when the sizes were valid; otherwise why the adapter cannot be
    // used (no parameters were created then).
    std::string error;

    IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                    const std::string& prefix = "ip_adapter",
                    std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~IPAdapterRunner() override = default;
    std::string get_desc() override { return "ip_adapter"; }

    bool valid() const { return error.empty(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<float>& input);
    // The image tokens [width, tokens, B]; empty when the input does not fit
    // the projection (logged) or the graph could not be computed.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& input);
};

}  // namespace IPAdapter
