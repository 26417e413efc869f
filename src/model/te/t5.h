#pragma once
// The T5 v1.1 / umT5 encoder: pre-norm blocks with RMS norms, unscaled
// self-attention with a learned relative-position bias, gated-GELU
// feed-forward. Sizes are read from the weights.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"

struct T5Config {
    int64_t num_layers = 24;
    int64_t model_dim = 4096;
    int64_t inner_dim = 4096;
    int64_t ff_dim = 10240;
    int64_t num_heads = 64;
    int64_t vocab_size = 32128;
    bool relative_bias_first_layer_only = true;
    // Set when the weights name a block that cannot exist (an index beyond
    // the number of tensors present, or one that is not a number); the
    // encoder must not be built then.
    std::string error;

    static T5Config detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                        const std::string& prefix, bool is_umt5);
};

// Bucket of key position k seen from query position q (bidirectional, 32
// buckets, maximum distance 128).
int32_t t5_relative_position_bucket(int64_t relative_position);
// All L·L buckets, each query's row contiguous (element (k, q) of [L, L]).
std::vector<int32_t> t5_relative_position_buckets(int64_t length);

class T5LayerNorm : public UnaryBlock {
public:
    int64_t hidden_size;
    float eps;
    explicit T5LayerNorm(int64_t hidden_size, float eps = 1e-6f) : hidden_size(hidden_size), eps(eps) {}
    ~T5LayerNorm() = default;
    void init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5Attention : public GGMLBlock {
public:
    int64_t model_dim;
    int64_t inner_dim;
    int64_t num_heads;
    bool has_relative_attention_bias;
    int64_t relative_attention_num_buckets = 32;
    int64_t relative_attention_max_distance = 128;

    T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    ~T5Attention() = default;
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                                                  ggml_tensor* mask, ggml_tensor* relative_position_bucket);
};

class T5LayerSelfAttention : public GGMLBlock {
public:
    T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias);
    ~T5LayerSelfAttention() = default;
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                                                  ggml_tensor* mask, ggml_tensor* relative_position_bucket);
};

class T5DenseGatedActDense : public UnaryBlock {
public:
    T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim);
    ~T5DenseGatedActDense() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5LayerFF : public UnaryBlock {
public:
    T5LayerFF(int64_t model_dim, int64_t ff_dim);
    ~T5LayerFF() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class T5Block : public GGMLBlock {
public:
    T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads, bool has_relative_attention_bias);
    ~T5Block() = default;
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                                                  ggml_tensor* mask, ggml_tensor* relative_position_bucket);
};

class T5Stack : public GGMLBlock {
public:
    int64_t num_layers;
    T5Stack(const T5Config& config);
    ~T5Stack() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias, ggml_tensor* attention_mask,
                         ggml_tensor* relative_position_bucket, const std::string& cut_prefix);
};

class T5 : public GGMLBlock {
public:
    T5Config config;
    explicit T5(const T5Config& config);
    ~T5() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* attention_mask,
                         ggml_tensor* relative_position_bucket);
};

class T5Runner : public GGMLRunner {
public:
    int64_t num_layers;
    int64_t model_dim;
    int64_t inner_dim;
    int64_t ff_dim;
    int64_t num_heads;
    int64_t vocab_size;
    bool relative_bias_first_layer_only;
    std::shared_ptr<T5> model;
    std::vector<int32_t> relative_position_bucket_data;

    T5Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
             const std::string& prefix, bool is_umt5 = false,
             std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~T5Runner() override = default;

    std::string get_desc() override { return "t5"; }
    // Empty when the weights describe a usable encoder; otherwise why not.
    const std::string& load_error() const { return load_error_; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask);
    // Hidden states [model_dim, L, N]; empty (with the reason logged) when
    // an id is outside the embedding table or the run fails. The mask, when
    // given, holds one additive value per token (0 or -inf).
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                              bool runner_done_after = false, bool free_buffer_after = true,
                              bool release_params_after = true);

private:
    std::string load_error_;
};
