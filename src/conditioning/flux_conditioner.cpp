#include "conditioning/flux_conditioner.h"

#include <algorithm>

#include "conditioning/t5_conditioner.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

const char* const kClipLPrefix = "text_encoders.clip_l.transformer.text_model";
const char* const kClipGPrefix = "text_encoders.clip_g.transformer.text_model";

namespace {
const int32_t kClipEos = 49407;
}

// With ids 49406, a, b, 49407, ... the result is 3. A chunk without an end token gives 76, the
// last position of a 77-token chunk.
uint64_t clip_pooled_index(const std::vector<int32_t>& chunk_ids) {
    auto it = std::find(chunk_ids.begin(), chunk_ids.end(), kClipEos);
    if (it == chunk_ids.end()) return 76;
    return std::min<uint64_t>(static_cast<uint64_t>(it - chunk_ids.begin()), 76);
}

FluxCLIPEmbedder::FluxCLIPEmbedder(ggml_backend_t backend,
                                   const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   std::shared_ptr<RunnerWeightManager> weight_manager)
    : clip_l_tokenizer(49407), t5_tokenizer(false) {
    if (tensor_storage_map.empty()) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    }
    bool has_clip_l = false, has_t5 = false;
    // One tensor whose name contains the marker is enough to count the encoder as present. A
    // single missing encoder only gives a warning, since zeros can take its place; with both
    // missing the two pointers stay null.
    for (const auto& e : tensor_storage_map) {
        if (e.first.find("text_encoders.clip_l") != std::string::npos) {
            has_clip_l = true;
        } else if (e.first.find("text_encoders.t5xxl") != std::string::npos) {
            has_t5 = true;
        }
    }
    if (has_clip_l) {
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLPrefix,
                                                       OPENAI_CLIP_VIT_L_14, true, false, weight_manager);
    } else if (!has_t5) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        return;
    } else {
        LOG_WARN("clip_l text encoder not found! Prompt adherence might be degraded.");
    }
    if (has_t5) {
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, weight_manager);
    } else {
        LOG_WARN("t5xxl text encoder not found! Prompt adherence might be degraded.");
    }
}

std::vector<EncoderSetConditioner::Entry> FluxCLIPEmbedder::entries() {
    std::vector<Entry> out;
    if (clip_l) {
        // The lambda holds a plain pointer, so an entry must not outlive the shared pointer it
        // came from. The base class uses the entries at once and drops them.
        CLIPTextModelRunner* r = clip_l.get();
        out.push_back({r, [r](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, kClipLPrefix); },
                       false});
    }
    if (t5) {
        T5Runner* r = t5.get();
        out.push_back({r, [r](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, kT5Prefix); }, true});
    }
    return out;
}

Conditioner::GivenWidth FluxCLIPEmbedder::context_width() const {
    return t5 ? GivenWidth{t5->model_dim, "T5 text encoder"} : GivenWidth{};
}

Conditioner::GivenWidth FluxCLIPEmbedder::pooled_width() const {
    return clip_l ? GivenWidth{clip_l->pooled_width(), "CLIP-L text encoder"} : GivenWidth{};
}

void FluxCLIPEmbedder::set_network_widths(int64_t context, int64_t pooled) {
    // A width of 0 means the network does not take that input, so the earlier value stays in
    // place.
    if (context > 0) stand_in_context_width_ = context;
    if (pooled > 0) stand_in_pooled_width_ = pooled;
}

std::vector<WeightedTokens> FluxCLIPEmbedder::tokenize(const std::string& text, size_t length, size_t limit) {
    std::vector<WeightedTokens> lists = tokenize_weighted(
        text, {clip_l ? &clip_l_tokenizer : nullptr, t5 ? &t5_tokenizer : nullptr}, {true, false});
    // Padding is skipped for an absent encoder so that its list stays empty; the emptiness of slot
    // 0 is what get_learned_condition_common() tests when it works out the chunk count.
    if (clip_l) clip_l_tokenizer.pad_tokens(lists[0].ids, &lists[0].weights, nullptr, 77, 77, true);
    if (t5) t5_tokenizer.pad_tokens(lists[1].ids, &lists[1].weights, nullptr, length, limit, true);
    return lists;
}

SDCondition FluxCLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // Checked before tokenize(), which would otherwise call a tokenizer without a usable
    // vocabulary. It does not matter when T5 is absent, as its tokenizer is then not used.
    if (t5 && t5_tokenizer.status != 0) {
        LOG_ERROR("cannot encode the prompt: the T5 vocabulary is unusable (status %d)", t5_tokenizer.status);
        return SDCondition();
    }
    return get_learned_condition_common(n_threads, tokenize(params.text, chunk_len, chunk_len), params.clip_skip,
                                        params.zero_embedding);
}

SDCondition FluxCLIPEmbedder::get_learned_condition_common(int n_threads, std::vector<WeightedTokens> tokens,
                                                           int clip_skip, bool zero_embedding) {
    // The default of -1 in ConditionerParams becomes 2 here.
    if (clip_skip <= 0) clip_skip = 2;
    const int64_t t0 = ggml_time_ms();
    const WeightedTokens& lt = tokens[0];
    const WeightedTokens& tt = tokens[1];
    // T5's list sets the number of chunks: 512 ids give 512 / 256 = 2. With CLIP-L alone the T5
    // list is empty and the count is raised from 0 to 256, which gives one chunk of zeros. With
    // neither encoder it stays 0 and the empty record is returned.
    size_t count = tt.ids.size();
    if (!lt.ids.empty()) count = std::max(count, chunk_len);
    if (count < chunk_len) return SDCondition();

    sd::Tensor<float> pooled;
    if (clip_l) {
        // Relies on tokenize() having padded the list to at least 77 ids. Ids after the first 77
        // do not reach the pooled vector.
        const std::vector<int32_t> first(lt.ids.begin(), lt.ids.begin() + 77);
        pooled = clip_l->compute(n_threads, sd::Tensor<int>({77}, std::vector<int>(first.begin(), first.end())), 0,
                                 nullptr, clip_pooled_index(first), true, clip_skip, false, true, true);
        if (pooled.empty()) {
            LOG_ERROR("CLIP-L encoder run failed");
            return SDCondition();
        }
        pooled.reshape_({pooled.numel()});
    } else {
        pooled = sd::Tensor<float>::zeros({stand_in_pooled_width_});
    }

    sd::Tensor<float> hidden;
    for (size_t i = 0; i < count / chunk_len; i++) {
        sd::Tensor<float> chunk;
        if (t5) {
            const size_t b = i * chunk_len, e = (i + 1) * chunk_len;
            const std::vector<int32_t> ids(tt.ids.begin() + b, tt.ids.begin() + e);
            const std::vector<float> weights(tt.weights.begin() + b, tt.weights.begin() + e);
            chunk = t5->compute(n_threads,
                                sd::Tensor<int>({static_cast<int64_t>(chunk_len)}, std::vector<int>(ids.begin(), ids.end())),
                                sd::Tensor<float>());
            if (chunk.empty()) {
                LOG_ERROR("T5 encoder run failed for prompt chunk %zu", i + 1);
                return SDCondition();
            }
            chunk = apply_token_weights(std::move(chunk), weights);
            // Clears the T5 states only after a successful run, so their shape is the encoder's
            // own. The pooled vector is left as computed.
            if (zero_embedding) std::fill(chunk.values().begin(), chunk.values().end(), 0.0f);
        } else {
            chunk = sd::Tensor<float>::zeros({stand_in_context_width_, static_cast<int64_t>(chunk_len)});
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        // Axis 1 is the token axis: two chunks of [4096, 256] join to [4096, 512].
        hidden = hidden.empty() ? std::move(chunk) : sd::ops::concat(hidden, chunk, 1);
    }
    SDCondition cond;
    cond.context = std::move(hidden);
    cond.pooled = std::move(pooled);
    return cond;
}
