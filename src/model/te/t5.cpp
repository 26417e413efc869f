/*
 * Encodes token ids into hidden states with a T5-style encoder built as a ggml graph, its sizes
 * read from the names and shapes of the weight tensors. The runner's constructor fixes the sizes
 * and registers the parameters; compute then checks ids and mask, builds a graph for that sequence
 * length and runs it. Embeddings pass through blocks of self-attention followed by feed-forward
 * and end in an RMS norm. Beside the hidden state the blocks hand on a position bias, looked up
 * from buckets filled in on the host. Impossible block numbers leave an error text in the runner,
 * and compute then refuses to run.
 */
#include "model/te/t5.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/graph/ggml_graph_cut.h"
#include "core/platform/util.h"

// ---------------------------------------------------------------- sizes

namespace {

// Tries the name with a dot after the prefix, then joined directly, so "te", "te." and an empty
// prefix all work. A tensor that does not have two dimensions counts as absent. The result points
// into the map and is valid only while that entry lives.
const TensorStorage* find_2d(const OrderedMap<std::string, TensorStorage>& map, const std::string& prefix,
                             const std::string& name) {
    for (const std::string& key : {prefix + "." + name, prefix + name}) {
        auto it = map.find(key);
        if (it != map.end() && it->second.n_dims == 2) {
            return &it->second;
        }
    }
    return nullptr;
}

}  // namespace

// Starts from the defaults of T5Config and overwrites what the tensors show, so a missing tensor
// leaves its default standing: without any encoder block, num_layers stays 24. Bad block numbers
// do not stop the call; they are reported in c.error, which the caller has to read before using
// the sizes.
T5Config T5Config::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       const std::string& prefix, bool is_umt5) {
    T5Config c;
    if (is_umt5) {
        // A fallback, replaced below when shared.weight is found. The flag gives every block its
        // own bias table and depends on is_umt5 alone, not on the tensors.
        c.vocab_size = 256384;
        c.relative_bias_first_layer_only = false;
    }
    if (const TensorStorage* t = find_2d(tensor_storage_map, prefix, "shared.weight")) {
        // ggml puts the row width first: an embedding of 32128 rows by 4096 columns has ne =
        // [4096, 32128].
        c.vocab_size = t->ne[1];
        c.model_dim = t->ne[0];
    }
    if (const TensorStorage* t = find_2d(tensor_storage_map, prefix, "encoder.block.0.layer.0.SelfAttention.q.weight")) {
        c.model_dim = t->ne[0];
        c.inner_dim = t->ne[1];
        // The shape of q gives just the product of head count and head width, so heads of 64 are
        // assumed: 4096 makes 64 heads. A width that 64 does not divide keeps the default count.
        if (c.inner_dim % 64 == 0) {
            c.num_heads = c.inner_dim / 64;
        }
    }
    if (const TensorStorage* t =
            find_2d(tensor_storage_map, prefix, "encoder.block.0.layer.1.DenseReluDense.wi_0.weight")) {
        c.model_dim = t->ne[0];
        c.ff_dim = t->ne[1];
    }

    std::string head = prefix;
    // "te" and "te." both lead to "te.encoder.block.", and an empty prefix to "encoder.block.".
    if (!head.empty() && head.back() != '.') {
        head += ".";
    }
    head += "encoder.block.";
    // A block index can never exceed the number of tensors that name
    // blocks; a larger one (or one that is not a number) is a damaged file,
    // and trusting it would build and expect an absurd number of blocks.
    int64_t largest = -1;
    size_t block_tensors = 0;
    std::string bad;
    for (const auto& e : tensor_storage_map) {
        const std::string& name = e.first;
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        const size_t dot = name.find('.', head.size());
        if (dot == std::string::npos) {
            continue;
        }
        block_tensors++;
        const std::string digits = name.substr(head.size(), dot - head.size());
        // Nine digits mean at most 999999999, which fits a long even where it has 32 bits, so atol
        // below cannot overflow.
        const bool numeric = !digits.empty() && digits.size() <= 9 &&
                             std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!numeric) {
            if (bad.empty()) {
                bad = name;
            }
            continue;
        }
        largest = std::max<int64_t>(largest, std::atol(digits.c_str()));
    }
    // An unreadable number is reported ahead of one that is too large. Two tensors, both under
    // block 5, are refused because 5 >= 2; block 23 is accepted from 24 block tensors upwards.
    if (!bad.empty()) {
        c.error = "T5 tensor '" + bad + "' has no valid block number";
    } else if (largest >= 0 && static_cast<size_t>(largest) >= block_tensors) {
        c.error = "T5 weights name block " + std::to_string(largest) + " but hold only " +
                  std::to_string(block_tensors) + " block tensors";
    }
    // Blocks count from 0, so a highest index of 23 means 24 layers. This is filled in even when
    // error is set, which is why T5Runner resets it to 0.
    if (largest >= 0) {
        c.num_layers = largest + 1;
    }
    return c;
}

// Buckets 0 to 15 hold the query's own position and keys before it, 17 to 31 the keys after it; 16
// does not occur, since a positive offset has a distance of at least 1. Near distances get a
// bucket each, farther ones share buckets that widen logarithmically.
int32_t t5_relative_position_bucket(int64_t relative_position) {
    int32_t b = relative_position > 0 ? 16 : 0;
    const int64_t a = relative_position < 0 ? -relative_position : relative_position;
    // Distances 0 to 7 are kept exact: -3 gives 3 and +3 gives 19.
    if (a < 8) {
        return b + static_cast<int32_t>(a);
    }
    float t = static_cast<float>(a) * 0.125f;
    // 2.7725887 is ln(16), that is ln(128 / 8), so distances from 8 to 128 spread over 8 steps.
    // For 20: 20 / 8 = 2.5, ln(2.5) / ln(16) * 8 is about 2.64, cut to 2, giving bucket 10 (26 for
    // a later key). From 128 on the sum reaches 16 or more, and the min holds it at 15.
    t = std::log(t) / 2.7725887f * 8.0f;
    const int64_t large = std::min<int64_t>(8 + static_cast<int64_t>(t), 15);
    return b + static_cast<int32_t>(large);
}

// For length 3 the rows are 0 17 18, then 1 0 17, then 2 1 0. Memory and time grow with the square
// of the length.
std::vector<int32_t> t5_relative_position_buckets(int64_t length) {
    std::vector<int32_t> out(static_cast<size_t>(length * length));
    for (int64_t q = 0; q < length; q++) {
        for (int64_t k = 0; k < length; k++) {
            out[static_cast<size_t>(q * length + k)] = t5_relative_position_bucket(k - q);
        }
    }
    return out;
}

// ---------------------------------------------------------------- modules

void T5LayerNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string) {
    // Created as F32 whatever type the file holds, since the tensor map is not consulted.
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

// Divides by the root mean square along the width, without subtracting a mean, then applies the
// learned scale; there is no bias term.
ggml_tensor* T5LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_mul(ctx->ggml_ctx, ggml_rms_norm(ctx->ggml_ctx, x, eps), params["weight"]);
}

T5Attention::T5Attention(int64_t model_dim, int64_t inner_dim, int64_t num_heads, bool has_relative_attention_bias)
    : model_dim(model_dim),
      inner_dim(inner_dim),
      num_heads(num_heads),
      has_relative_attention_bias(has_relative_attention_bias) {
    blocks["q"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["k"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["v"] = std::make_shared<Linear>(model_dim, inner_dim, false);
    blocks["o"] = std::make_shared<Linear>(inner_dim, model_dim, false);
    // One row per bucket and one learned value per head in each row. The child exists only in
    // blocks that own a table, so forward must test the same flag before asking for it.
    if (has_relative_attention_bias) {
        blocks["relative_attention_bias"] =
            std::make_shared<Embedding>(relative_attention_num_buckets, num_heads);
    }
}

// Returns the attention output together with the position bias it used. A block with its own table
// computes the bias from the buckets and ignores the one passed in; a block without a table uses
// the passed one, so an earlier block must have produced it.
std::pair<ggml_tensor*, ggml_tensor*> T5Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                           ggml_tensor* past_bias, ggml_tensor* mask,
                                                           ggml_tensor* relative_position_bucket) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* q = child<Linear>("q")->forward(ctx, x);
    ggml_tensor* k = child<Linear>("k")->forward(ctx, x);
    ggml_tensor* v = child<Linear>("v")->forward(ctx, x);

    if (has_relative_attention_bias && relative_position_bucket != nullptr) {
        // [heads, L_k, L_q] -> [L_k, L_q, heads], the layout of the logits
        ggml_tensor* bias = child<Embedding>("relative_attention_bias")->forward(ctx, relative_position_bucket);
        // The permute moves heads from axis 0 to axis 2, and the cont lays the result out in
        // memory in that order.
        past_bias = ggml_cont(g, ggml_permute(g, bias, 2, 0, 1, 3));
    }
    ggml_tensor* attn_bias = mask;
    if (past_bias != nullptr) {
        // The sum goes into a separate tensor so that past_bias is returned without the mask;
        // otherwise each later block would add the mask once more. The bias comes first because
        // ggml_add repeats its second operand to the shape of the first, which spreads a per-token
        // mask over queries and heads.
        attn_bias = mask != nullptr ? ggml_add(g, past_bias, mask) : past_bias;
    }
    // T5 does not scale its logits; the shared attention divides by
    // sqrt(d), which scaling k by sqrt(d) cancels.
    const int64_t d_head = inner_dim / num_heads;
    // For heads of 64 the factor is 8. Scaling in place is possible because the attention call
    // below is the one remaining reader of k.
    k = ggml_ext_scale(g, ggml_ext_cont(g, k), std::sqrt(static_cast<float>(d_head)), true);
    // Projections with BF16 weights run on the BF16 dot where the CPU has
    // it; the attention between them may as well.
    const bool bf16 = bf16_projections({"q", "k"});
    ggml_tensor* a  = ggml_ext_attention_ext(g, ctx->backend, q, k, v, num_heads, attn_bias, false, false, 1.0f, bf16);
    return {child<Linear>("o")->forward(ctx, a), past_bias};
}

T5LayerSelfAttention::T5LayerSelfAttention(int64_t model_dim, int64_t inner_dim, int64_t num_heads,
                                           bool has_relative_attention_bias) {
    blocks["SelfAttention"] =
        std::make_shared<T5Attention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5LayerSelfAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                    ggml_tensor* past_bias, ggml_tensor* mask,
                                                                    ggml_tensor* relative_position_bucket) {
    ggml_tensor* h = child<T5LayerNorm>("layer_norm")->forward(ctx, x);
    auto out = child<T5Attention>("SelfAttention")->forward(ctx, h, past_bias, mask, relative_position_bucket);
    // The residual is the input before the norm. The sum overwrites the attention output, not x.
    return {ggml_add_inplace(ctx->ggml_ctx, out.first, x), out.second};
}

T5DenseGatedActDense::T5DenseGatedActDense(int64_t model_dim, int64_t ff_dim) {
    blocks["wi_0"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    blocks["wi_1"] = std::make_shared<Linear>(model_dim, ff_dim, false);
    // The input of the output projection is scaled down and the product back
    // up: the gated activations of the large models overflow F16 otherwise.
    blocks["wo"] = std::make_shared<Linear>(ff_dim, model_dim, false, false, false, 1.0f / 32.0f);
}

// wi_0 with GELU forms the gate and wi_1 stays linear; their elementwise product goes to wo. The
// product reuses the gate's memory, which nothing reads afterwards.
ggml_tensor* T5DenseGatedActDense::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h = ggml_ext_cont(g, child<Linear>("wi_0")->forward(ctx, x));
    h = ggml_ext_gelu_precise(g, h);
    h = ggml_mul_inplace(g, h, child<Linear>("wi_1")->forward(ctx, x));
    return child<Linear>("wo")->forward(ctx, h);
}

T5LayerFF::T5LayerFF(int64_t model_dim, int64_t ff_dim) {
    blocks["DenseReluDense"] = std::make_shared<T5DenseGatedActDense>(model_dim, ff_dim);
    blocks["layer_norm"] = std::make_shared<T5LayerNorm>(model_dim);
}

ggml_tensor* T5LayerFF::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<T5LayerNorm>("layer_norm")->forward(ctx, x);
    h = child<T5DenseGatedActDense>("DenseReluDense")->forward(ctx, h);
    // As in the attention layer, the un-normed x is added and the sum overwrites the feed-forward
    // output.
    return ggml_add_inplace(ctx->ggml_ctx, h, x);
}

T5Block::T5Block(int64_t model_dim, int64_t inner_dim, int64_t ff_dim, int64_t num_heads,
                 bool has_relative_attention_bias) {
    // The child names become part of the parameter names, so they have to match the "layer.0" and
    // "layer.1" of the weights, which detect_from_weights also looks for.
    blocks["layer.0"] =
        std::make_shared<T5LayerSelfAttention>(model_dim, inner_dim, num_heads, has_relative_attention_bias);
    blocks["layer.1"] = std::make_shared<T5LayerFF>(model_dim, ff_dim);
}

std::pair<ggml_tensor*, ggml_tensor*> T5Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                                                       ggml_tensor* mask, ggml_tensor* relative_position_bucket) {
    auto out = child<T5LayerSelfAttention>("layer.0")->forward(ctx, x, past_bias, mask, relative_position_bucket);
    return {child<T5LayerFF>("layer.1")->forward(ctx, out.first), out.second};
}

T5Stack::T5Stack(const T5Config& c) : num_layers(c.num_layers) {
    for (int64_t i = 0; i < num_layers; i++) {
        // With the flag set, block 0 alone owns a table and the later blocks depend on the bias it
        // returns; with it cleared, every block makes its own.
        const bool has_bias = i == 0 || !c.relative_bias_first_layer_only;
        blocks["block." + std::to_string(i)] =
            std::make_shared<T5Block>(c.model_dim, c.inner_dim, c.ff_dim, c.num_heads, has_bias);
    }
    blocks["final_layer_norm"] = std::make_shared<T5LayerNorm>(c.model_dim);
}

ggml_tensor* T5Stack::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past_bias,
                              ggml_tensor* attention_mask, ggml_tensor* relative_position_bucket,
                              const std::string& cut_prefix) {
    for (int64_t i = 0; i < num_layers; i++) {
        auto out = child<T5Block>("block." + std::to_string(i))
                       ->forward(ctx, x, past_bias, attention_mask, relative_position_bucket);
        x = out.first;
        // Carries the bias to the next block; dropping it would leave blocks without a table with
        // no position information.
        past_bias = out.second;
        // Cuts are named after the block, such as "t5.block.0"; an empty prefix leaves the graph
        // unmarked.
        if (!cut_prefix.empty()) {
            sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".block." + std::to_string(i), "x");
        }
    }
    return child<T5LayerNorm>("final_layer_norm")->forward(ctx, x);
}

T5::T5(const T5Config& c) : config(c) {
    blocks["shared"] = std::make_shared<Embedding>(c.vocab_size, c.model_dim);
    blocks["encoder"] = std::make_shared<T5Stack>(c);
}

ggml_tensor* T5::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* attention_mask,
                         ggml_tensor* relative_position_bucket) {
    ggml_tensor* x = child<Embedding>("shared")->forward(ctx, input_ids);
    sd::ggml_graph_cut::mark_graph_cut(x, "t5.prelude", "x");
    // No bias is passed in, because block 0 has a table in both variants and makes the first one.
    // Positions enter the model through that bias alone, as nothing is added to the embeddings.
    return child<T5Stack>("encoder")->forward(ctx, x, nullptr, attention_mask, relative_position_bucket, "t5");
}

// ---------------------------------------------------------------- runner

T5Runner::T5Runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                   const std::string& prefix, bool is_umt5, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)) {
    T5Config c = T5Config::detect_from_weights(tensor_storage_map, prefix, is_umt5);
    load_error_ = c.error;
    if (!load_error_.empty()) {
        // Build nothing from sizes the file cannot back.
        LOG_ERROR("%s", load_error_.c_str());
        c.num_layers = 0;
    }
    num_layers = c.num_layers;
    model_dim = c.model_dim;
    inner_dim = c.inner_dim;
    ff_dim = c.ff_dim;
    num_heads = c.num_heads;
    vocab_size = c.vocab_size;
    relative_bias_first_layer_only = c.relative_bias_first_layer_only;
    // Built even after a load error, then with zero blocks, so model is never null for
    // get_param_tensors. The block count has to be reset before this point.
    model = std::make_shared<T5>(c);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void T5Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    model->get_param_tensors(tensors, prefix);
}

// An empty mask becomes a null tensor, which the attention takes as no masking. The buckets depend
// on the length alone, so one [L, L] table serves the whole batch.
ggml_cgraph* T5Runner::build_graph(const sd::Tensor<int>& input_ids_host, const sd::Tensor<float>& attention_mask_host) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    GGML_ASSERT(input_ids_host.dim() > 0 && input_ids_host.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    ggml_tensor* input_ids = make_input(input_ids_host);
    ggml_tensor* mask = attention_mask_host.empty() ? nullptr : make_input(attention_mask_host);

    const int64_t L = input_ids->ne[0];
    // Held in a member, so the data outlives this function; the graph is run after it returns.
    relative_position_bucket_data = t5_relative_position_buckets(L);
    ggml_tensor* buckets = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_I32, L, L);
    set_input_data(buckets, relative_position_bucket_data.data());

    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = model->forward(&rctx, input_ids, mask, buckets);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks its input before any graph exists, and reports each failure as a log line plus an empty
// tensor.
sd::Tensor<float> T5Runner::compute(int n_threads, const sd::Tensor<int>& input_ids,
                                    const sd::Tensor<float>& attention_mask, bool runner_done_after,
                                    bool free_buffer_after, bool release_params_after) {
    if (!load_error_.empty()) {
        LOG_ERROR("t5: cannot encode: %s", load_error_.c_str());
        return {};
    }
    // Ids are row numbers in the embedding table: with 32128 rows the last usable id is 32127. One
    // bad id rejects the whole batch.
    for (int64_t i = 0; i < input_ids.numel(); i++) {
        const int id = input_ids.data()[i];
        if (id < 0 || id >= vocab_size) {
            LOG_ERROR("t5: token id %d is outside the embedding table of %lld rows", id,
                      static_cast<long long>(vocab_size));
            return {};
        }
    }
    // The mask is added to a bias of shape [L, L, heads], so its first dimension has to equal the
    // token count.
    if (!attention_mask.empty() && (input_ids.dim() == 0 || attention_mask.shape()[0] != input_ids.shape()[0])) {
        LOG_ERROR("t5: the attention mask has %lld values for %lld tokens",
                  static_cast<long long>(attention_mask.empty() ? 0 : attention_mask.shape()[0]),
                  static_cast<long long>(input_ids.dim() == 0 ? 0 : input_ids.shape()[0]));
        return {};
    }
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(input_ids, attention_mask); }, n_threads,
                                             runner_done_after, free_buffer_after, release_params_after, false);
    // ggml does not keep trailing dimensions of size 1, so a single sequence is brought back to
    // the three dimensions [model_dim, L, 1].
    return restore_trailing_singleton_dims<float>(std::move(result), 3);
}
