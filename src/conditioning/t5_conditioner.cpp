/*
 * Turns a prompt into T5 hidden states plus a text mask, which travels in the pooled slot of
 * SDCondition. Each conditioner makes its runner in the constructor only if the tensor map holds
 * T5 weights, and later methods branch on that pointer. With an encoder the path is tokenize,
 * mask, compute, return; without one, a zero context is returned whose width set_network_widths
 * may change beforehand. One class encodes in chunks and joins them, the other encodes a single
 * fixed-length sequence. An unusable vocabulary or a failed encoder run gives a default
 * SDCondition.
 */
#include "conditioning/t5_conditioner.h"

#include <cmath>
#include <limits>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

const char* const kT5Prefix = "text_encoders.t5xxl.transformer";

namespace {
const float kNegInf = -std::numeric_limits<float>::infinity();
}

// The match may sit anywhere in a tensor name, not just at its start, and the scan stops at the
// first hit.
bool has_tensor_containing(const OrderedMap<std::string, TensorStorage>& tensor_storage_map, const std::string& part) {
    for (const auto& e : tensor_storage_map) {
        if (e.first.find(part) != std::string::npos) return true;
    }
    return false;
}

// ------------------------------------------------------------ T5 only

T5CLIPEmbedder::T5CLIPEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               bool use_mask, int mask_pad, bool is_umt5,
                               std::shared_ptr<RunnerWeightManager> weight_manager, const char* model_args)
    : t5_tokenizer(is_umt5), use_mask(use_mask), mask_pad(mask_pad) {
    // Model args override the constructor arguments. The parameters shadow the members of the same
    // name, so the writes need this->. A value that does not parse leaves the constructor's
    // setting in place.
    for (const auto& kv : parse_key_value_args(model_args, "model arg")) {
        if (kv.first == "chroma_use_t5_mask") {
            bool v = false;
            if (parse_strict_bool(kv.second, v)) {
                this->use_mask = v;
            } else {
                LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            }
        } else if (kv.first == "chroma_t5_mask_pad") {
            int v = 0;
            if (parse_strict_int(kv.second, v)) {
                this->mask_pad = v;
            } else {
                LOG_WARN("ignoring invalid Chroma T5 model arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            }
        }
    }
    // Missing weights are not an error here: t5 stays null and get_learned_condition falls back to
    // a zero context.
    if (has_tensor_containing(tensor_storage_map, "text_encoders.t5xxl")) {
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, is_umt5, weight_manager);
    } else {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
    }
}

// The callback captures a raw pointer, so an entry must not be used after t5 is released or
// replaced.
std::vector<EncoderSetConditioner::Entry> T5CLIPEmbedder::entries() {
    std::vector<Entry> out;
    if (t5) {
        T5Runner* r = t5.get();
        out.push_back({r, [r](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, kT5Prefix); }, true});
    }
    return out;
}

std::tuple<std::vector<int>, std::vector<float>, std::vector<float>> T5CLIPEmbedder::tokenize(const std::string& text,
                                                                                              size_t length,
                                                                                              size_t limit) {
    auto lists = tokenize_weighted(text, {t5 ? &t5_tokenizer : nullptr}, {false});
    if (!t5) return {};
    WeightedTokens& tw = lists[0];
    std::vector<float> mask;
    t5_tokenizer.pad_tokens(tw.ids, &tw.weights, &mask, length, limit, true);
    // Additive masks are summed with attention scores before the softmax, so 0 leaves a position
    // alone and -inf removes it. A padding mask of {1, 1, 0} becomes {0, 0, -inf}.
    for (float& m : mask) m = m > 0.0f ? 0.0f : kNegInf;
    return {std::vector<int>(tw.ids.begin(), tw.ids.end()), tw.weights, mask};
}

Conditioner::GivenWidth T5CLIPEmbedder::context_width() const {
    return t5 ? GivenWidth{t5->model_dim, "T5 text encoder"} : GivenWidth{};
}

// A width of zero or less keeps the earlier value. Only the path without an encoder reads it.
void T5CLIPEmbedder::set_network_widths(int64_t context, int64_t /*pooled*/) {
    if (context > 0) stand_in_context_width_ = context;
}

SDCondition T5CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (t5 && t5_tokenizer.status != 0) {
        LOG_ERROR("cannot encode the prompt: the T5 vocabulary is unusable (status %d)", t5_tokenizer.status);
        return SDCondition();
    }
    auto tokens = tokenize(params.text, chunk_len, chunk_len);
    const std::vector<int>& ids = std::get<0>(tokens);
    const std::vector<float>& weights = std::get<1>(tokens);
    const std::vector<float>& mask = std::get<2>(tokens);
    if (!t5) {
        SDCondition cond;
        // The feature width is the first dimension and the 256 token positions the second, so the
        // mask built below needs 256 entries too.
        cond.context = sd::Tensor<float>::zeros({stand_in_context_width_, 256});
        std::vector<float> none(256, kNegInf);
        // One position stays open: a mask without any leaves the diffusion
        // model's softmax rows with nothing to weigh.
        none[0] = 0.0f;
        cond.pooled = sd::Tensor<float>({256}, none);
        return cond;
    }
    const int64_t t0 = ggml_time_ms();
    sd::Tensor<float> hidden;
    const size_t n = ids.size();
    // Integer division visits whole chunks only: 1024 ids with chunk_len 512 give ids 0 to 511,
    // then 512 to 1023. With fewer ids than one chunk the loop is skipped.
    for (size_t i = 0; n >= chunk_len && i < n / chunk_len; i++) {
        const size_t b = i * chunk_len, e = (i + 1) * chunk_len;
        const std::vector<int> chunk_ids(ids.begin() + b, ids.begin() + e);
        const std::vector<float> chunk_weights(weights.begin() + b, weights.begin() + e);
        const std::vector<float> chunk_mask(mask.begin() + b, mask.begin() + e);
        sd::Tensor<float> encoder_mask;
        // With use_mask off the encoder receives an empty tensor, but the mask is still returned
        // in cond.pooled.
        if (use_mask) encoder_mask = sd::Tensor<float>({static_cast<int64_t>(chunk_len)}, chunk_mask);
        sd::Tensor<float> chunk =
            t5->compute(n_threads, sd::Tensor<int>({static_cast<int64_t>(chunk_len)}, chunk_ids), encoder_mask);
        // One failed chunk discards those already encoded, so a caller does not get a context
        // shorter than its mask.
        if (chunk.empty()) {
            LOG_ERROR("T5 encoder run failed for prompt chunk %zu", i + 1);
            return SDCondition();
        }
        chunk = apply_token_weights(std::move(chunk), chunk_weights);
        // Clears padding rows only, recognised by their negative mask value. Row t starts at t *
        // width because the feature axis is contiguous.
        if (params.zero_embedding) {
            const int64_t width = chunk.shape()[0];
            for (size_t t = 0; t < chunk_len; t++) {
                if (chunk_mask[t] < 0.0f) {
                    std::fill(chunk.data() + t * width, chunk.data() + (t + 1) * width, 0.0f);
                }
            }
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        // Axis 1 is the token axis: two chunks of 512 rows become 1024 rows of the same width.
        hidden = hidden.empty() ? std::move(chunk) : sd::ops::concat(hidden, chunk, 1);
    }
    // The returned mask differs from the encoder's: the first mask_pad padding positions are
    // opened. With 5 tokens and mask_pad 1, position 5 turns from -inf to 0 and the rest stay
    // closed. A mask_pad of 0 changes nothing.
    std::vector<float> returned = mask;
    int opened = 0;
    for (size_t i = 0; i < returned.size() && opened < mask_pad; i++) {
        // No finite float exceeds max(), so this picks out just the -inf entries.
        if (std::fabs(returned[i]) > std::numeric_limits<float>::max()) {
            returned[i] = 0.0f;
            opened++;
        }
    }
    SDCondition cond;
    cond.context = std::move(hidden);
    cond.pooled = sd::Tensor<float>({static_cast<int64_t>(returned.size())}, returned);
    return cond;
}

// ------------------------------------------------------------ MiniT2I

MiniT2IConditioner::MiniT2IConditioner(ggml_backend_t backend,
                                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                       std::shared_ptr<RunnerWeightManager> weight_manager)
    : t5_tokenizer(false) {
    if (has_tensor_containing(tensor_storage_map, "text_encoders.t5xxl")) {
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, weight_manager);
    } else {
        LOG_WARN("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!");
    }
}

std::vector<EncoderSetConditioner::Entry> MiniT2IConditioner::entries() {
    std::vector<Entry> out;
    if (t5) {
        T5Runner* r = t5.get();
        out.push_back({r, [r](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, kT5Prefix); }, true});
    }
    return out;
}

std::pair<std::vector<int>, std::vector<float>> MiniT2IConditioner::tokenize(const std::string& text) {
    // An empty prompt has no tokens (not a lone word-boundary piece).
    std::vector<int32_t> ids = text.empty() ? std::vector<int32_t>() : t5_tokenizer.encode(text, nullptr);
    // Cutting keeps the front of the prompt: 300 ids become the first 256 with a mask of all ones,
    // while 10 ids get 246 pads with mask 0.
    if (static_cast<int64_t>(ids.size()) > max_length) ids.resize(static_cast<size_t>(max_length));
    std::vector<float> mask(ids.size(), 1.0f);
    while (static_cast<int64_t>(ids.size()) < max_length) {
        ids.push_back(t5_tokenizer.pad_token_id);
        mask.push_back(0.0f);
    }
    // The first entry is 0 only if the prompt gave no tokens.
    if (!mask.empty() && mask[0] == 0.0f) mask[0] = 1.0f;
    return {std::vector<int>(ids.begin(), ids.end()), mask};
}

Conditioner::GivenWidth MiniT2IConditioner::context_width() const {
    return t5 ? GivenWidth{t5->model_dim, "T5 text encoder"} : GivenWidth{};
}

void MiniT2IConditioner::set_network_widths(int64_t context, int64_t /*pooled*/) {
    if (context > 0) stand_in_context_width_ = context;
}

SDCondition MiniT2IConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (!t5) {
        SDCondition cond;
        cond.context = sd::Tensor<float>::zeros({stand_in_context_width_, max_length});
        std::vector<float> none(static_cast<size_t>(max_length), 0.0f);
        none[0] = 1.0f;  // one position open, as for an empty prompt
        cond.pooled = sd::Tensor<float>({max_length}, none);
        return cond;
    }
    if (t5_tokenizer.status != 0) {
        LOG_ERROR("cannot encode the prompt: the T5 vocabulary is unusable (status %d)", t5_tokenizer.status);
        return SDCondition();
    }
    auto tokens = tokenize(params.text);
    // The encoder needs the additive form, while the caller gets the 1/0 mask from tokenize, so
    // both are kept.
    std::vector<float> additive(tokens.second.size());
    for (size_t i = 0; i < additive.size(); i++) additive[i] = tokens.second[i] > 0.0f ? 0.0f : kNegInf;
    // tokenize returns exactly max_length ids and mask entries, which the two tensor shapes here
    // depend on.
    sd::Tensor<float> hidden = t5->compute(n_threads, sd::Tensor<int>({max_length}, tokens.first),
                                           sd::Tensor<float>({max_length}, additive));
    if (hidden.empty()) {
        LOG_ERROR("T5 encoder run failed");
        return SDCondition();
    }
    SDCondition cond;
    cond.context = std::move(hidden);
    cond.pooled = sd::Tensor<float>({max_length}, tokens.second);
    return cond;
}
