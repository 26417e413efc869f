/*
 * Turns a prompt into a context and a pooled vector using up to three text encoders, CLIP-L,
 * CLIP-G and T5. The prompt becomes one weighted token list per encoder, padded to chunks of 77,
 * and the chunks are then encoded in turn. In each chunk the two CLIP outputs lie side by side,
 * filled up with zeros to the context width, and the T5 rows follow them along the token axis. An
 * absent encoder contributes zeros, so the layout does not depend on which are loaded. The
 * network's pooled width should be set before encoding, since it sizes the zeros of a missing CLIP
 * tower.
 */
#include "conditioning/sd3_conditioner.h"

#include <algorithm>

#include "conditioning/flux_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"

namespace {

// Tokens per chunk. Some tensor shapes further down spell out 77, so they have to change together
// with this.
const size_t kChunk = 77;
// Width shared by the CLIP and T5 rows; a T5 encoder of another width is refused when encoding.
const int64_t kContextWidth = 4096;

// One CLIP tower's hidden states of a chunk (weighted) and, for chunk 0,
// its pooled vector. Zeros where the tower is absent or its list has no
// such chunk. False when a run fails.
bool clip_chunk(int n_threads, CLIPTextModelRunner* runner, int64_t width, int64_t pooled_width,
                const WeightedTokens& tokens, size_t chunk, int clip_skip, const char* name, sd::Tensor<float>& hidden,
                sd::Tensor<float>* pooled) {
    // Half-open token range of the chunk: chunk 1 covers 77 up to but not including 154. Only a
    // complete chunk is encoded, and the weights must be as long as the ids.
    const size_t b = chunk * kChunk, e = b + kChunk;
    if (runner == nullptr || tokens.ids.size() < e) {
        hidden = sd::Tensor<float>::zeros({width, static_cast<int64_t>(kChunk), 1});
        if (pooled != nullptr) *pooled = sd::Tensor<float>::zeros({pooled_width});
        return true;
    }
    const std::vector<int32_t> ids(tokens.ids.begin() + b, tokens.ids.begin() + e);
    const std::vector<float> weights(tokens.weights.begin() + b, tokens.weights.begin() + e);
    const sd::Tensor<int> input({static_cast<int64_t>(kChunk)}, std::vector<int>(ids.begin(), ids.end()));
    const uint64_t pooled_index = clip_pooled_index(ids);
    hidden = runner->compute(n_threads, input, 0, nullptr, pooled_index, false, clip_skip, false, true, true);
    if (hidden.empty()) {
        LOG_ERROR("%s encoder run failed for prompt chunk %zu", name, chunk + 1);
        return false;
    }
    hidden = apply_token_weights(std::move(hidden), weights);
    // The pooled vector needs a second run on the same ids with the pooled flag set. The token
    // weights are not applied to it.
    if (pooled != nullptr) {
        *pooled = runner->compute(n_threads, input, 0, nullptr, pooled_index, true, clip_skip, false, true, true);
        if (pooled->empty()) {
            LOG_ERROR("%s pooled encoder run failed", name);
            return false;
        }
        // Flattened to one axis, like the zeros used for an absent tower, so that the two pooled
        // parts can be joined on axis 0.
        pooled->reshape_({pooled->numel()});
    }
    return true;
}

}  // namespace

SD3CLIPEmbedder::SD3CLIPEmbedder(ggml_backend_t backend,
                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 std::shared_ptr<RunnerWeightManager> weight_manager)
    : clip_l_tokenizer(49407), clip_g_tokenizer(0), t5_tokenizer(false) {
    bool has_l = false, has_g = false, has_t5 = false;
    for (const auto& e : tensor_storage_map) {
        // One tensor whose name contains the encoder's part is enough to count that encoder as
        // present.
        if (e.first.find("text_encoders.clip_l") != std::string::npos) {
            has_l = true;
        } else if (e.first.find("text_encoders.clip_g") != std::string::npos) {
            has_g = true;
        } else if (e.first.find("text_encoders.t5xxl") != std::string::npos) {
            has_t5 = true;
        }
    }
    if (!has_l && !has_g && !has_t5) {
        LOG_WARN("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!");
        // The three runners stay null here, and later methods test those pointers to see what is
        // loaded.
        return;
    }
    if (has_l) {
        clip_l = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipLPrefix,
                                                       OPENAI_CLIP_VIT_L_14, false, false, weight_manager);
    }
    if (has_g) {
        clip_g = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kClipGPrefix,
                                                       OPEN_CLIP_VIT_BIGG_14, false, false, weight_manager);
    }
    if (has_t5) {
        t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, weight_manager);
    }
}

std::vector<EncoderSetConditioner::Entry> SD3CLIPEmbedder::entries() {
    std::vector<Entry> out;
    // Walks over the addresses of the members, because the address tells which prefix belongs to
    // the runner.
    for (auto* pair : {&clip_l, &clip_g}) {
        CLIPTextModelRunner* r = pair->get();
        if (r == nullptr) continue;
        const char* prefix = pair == &clip_l ? kClipLPrefix : kClipGPrefix;
        // The callback captures a raw pointer, so it may only be called while this object still
        // holds the runner.
        out.push_back({r, [r, prefix](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, prefix); },
                       false});
    }
    if (t5) {
        T5Runner* r = t5.get();
        out.push_back({r, [r](std::map<std::string, ggml_tensor*>& m) { r->get_param_tensors(m, kT5Prefix); }, true});
    }
    return out;
}

// Reports the T5 width when it differs from the fixed context width, so that a comparison with the
// network names the encoder at fault.
Conditioner::GivenWidth SD3CLIPEmbedder::context_width() const {
    if (t5 && t5->model_dim != kContextWidth) {
        return {t5->model_dim, "T5 text encoder"};
    }
    return {kContextWidth, "CLIP-L + CLIP-G + T5 text encoder set"};
}

// Widths of the CLIP-L and CLIP-G shares of the pooled vector. A loaded tower keeps its own width;
// a missing one starts from 768 or 1280 and is adjusted so that the sum matches the network's
// width where that is known and large enough.
std::pair<int64_t, int64_t> SD3CLIPEmbedder::pooled_parts() const {
    int64_t pooled_l = clip_l ? clip_l->pooled_width() : 768;
    int64_t pooled_g = clip_g ? clip_g->pooled_width() : 1280;
    const int64_t taken = network_pooled_width_;
    if (!clip_l && !clip_g && taken > 1) {
        // Both are zeros: only their joined width matters.
        pooled_l = taken / 2;
        pooled_g = taken - pooled_l;
    } else if (!clip_l && clip_g && taken > pooled_g) {
        // The missing tower fills what the loaded one leaves over: 2048 with a 1280-wide CLIP-G
        // gives 768.
        pooled_l = taken - pooled_g;
    } else if (!clip_g && clip_l && taken > pooled_l) {
        pooled_g = taken - pooled_l;
    }
    return {pooled_l, pooled_g};
}

Conditioner::GivenWidth SD3CLIPEmbedder::pooled_width() const {
    // With a tower missing, its share is fitted to the network, so there is no width of its own to
    // report.
    if (!clip_l || !clip_g) return {};
    return {clip_l->pooled_width() + clip_g->pooled_width(), "CLIP-L + CLIP-G text encoder pair"};
}

void SD3CLIPEmbedder::set_network_widths(int64_t /*context*/, int64_t pooled) {
    // A width of zero or less is ignored and the earlier value stays. The context width is not
    // needed, as it is constant here.
    if (pooled > 0) network_pooled_width_ = pooled;
}

// The lists come in the fixed order CLIP-L, CLIP-G, T5. A null tokenizer holds the place of an
// absent encoder, because the encoding step picks its lists by position.
std::vector<WeightedTokens> SD3CLIPEmbedder::tokenize(const std::string& text, size_t length, size_t limit,
                                                      bool allow_chunking) {
    std::vector<WeightedTokens> lists =
        tokenize_weighted(text,
                          {clip_l ? &clip_l_tokenizer : nullptr, clip_g ? &clip_g_tokenizer : nullptr,
                           t5 ? &t5_tokenizer : nullptr},
                          {true, true, false});
    if (clip_l) clip_l_tokenizer.pad_tokens(lists[0].ids, &lists[0].weights, nullptr, length, limit, allow_chunking);
    if (clip_g) clip_g_tokenizer.pad_tokens(lists[1].ids, &lists[1].weights, nullptr, length, limit, allow_chunking);
    // T5 is passed true whatever allow_chunking says, so that argument governs the two CLIP lists
    // only.
    if (t5) t5_tokenizer.pad_tokens(lists[2].ids, &lists[2].weights, nullptr, length, limit, true);
    return lists;
}

SDCondition SD3CLIPEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    // Checked before tokenizing, and only if T5 is loaded, since otherwise its tokenizer is not
    // used.
    if (t5 && t5_tokenizer.status != 0) {
        LOG_ERROR("cannot encode the prompt: the T5 vocabulary is unusable (status %d)", t5_tokenizer.status);
        return SDCondition();
    }
    return get_learned_condition_common(n_threads, tokenize(params.text, kChunk, kChunk, true), params.clip_skip,
                                        params.zero_embedding);
}

SDCondition SD3CLIPEmbedder::get_learned_condition_common(int n_threads, std::vector<WeightedTokens> tokens,
                                                          int clip_skip, bool zero_embedding) {
    // Zero or a negative value means the default of 2.
    if (clip_skip <= 0) clip_skip = 2;
    const int64_t t0 = ggml_time_ms();
    size_t longest = 0;
    for (const auto& t : tokens) longest = std::max(longest, t.ids.size());
    // Less than one complete chunk gives an empty condition. Past this point the chunk loop runs
    // at least once, so hidden and pooled get filled.
    if (longest <= 76) return SDCondition();
    const int64_t width_l = clip_l ? clip_l->model->hidden_size : 768;
    const int64_t width_g = clip_g ? clip_g->model->hidden_size : 1280;
    const std::pair<int64_t, int64_t> pooled_widths = pooled_parts();
    if (t5 && t5->model_dim != kContextWidth) {
        LOG_ERROR("cannot encode the prompt: the T5 encoder is %lld wide, the context %lld",
                  static_cast<long long>(t5->model_dim), static_cast<long long>(kContextWidth));
        return SDCondition();
    }
    // Without this check the width of the zero filling in the loop could become negative.
    if (width_l + width_g > kContextWidth) {
        LOG_ERROR("cannot encode the prompt: the CLIP rows are wider than the context");
        return SDCondition();
    }

    sd::Tensor<float> hidden, pooled;
    // The longest list sets the number of chunks, and an encoder with a shorter list gives zeros
    // for the rest. With 77 CLIP tokens and 154 T5 tokens, chunk 1 pairs zero CLIP rows with T5
    // tokens 77 to 153. An incomplete tail is dropped by the division.
    for (size_t i = 0; i < longest / kChunk; i++) {
        sd::Tensor<float> hl, hg, pl, pg;
        // The pooled output is requested for chunk 0 only; a null pointer saves the second run in
        // later chunks.
        if (!clip_chunk(n_threads, clip_l.get(), width_l, pooled_widths.first, tokens[0], i, clip_skip, "CLIP-L", hl,
                        i == 0 ? &pl : nullptr) ||
            !clip_chunk(n_threads, clip_g.get(), width_g, pooled_widths.second, tokens[1], i, clip_skip, "CLIP-G", hg,
                        i == 0 ? &pg : nullptr)) {
            return SDCondition();
        }
        sd::Tensor<float> ht;
        const size_t b = i * kChunk, e = b + kChunk;
        if (t5 && tokens[2].ids.size() >= e) {
            const std::vector<int32_t> ids(tokens[2].ids.begin() + b, tokens[2].ids.begin() + e);
            const std::vector<float> weights(tokens[2].weights.begin() + b, tokens[2].weights.begin() + e);
            ht = t5->compute(n_threads, sd::Tensor<int>({77}, std::vector<int>(ids.begin(), ids.end())),
                             sd::Tensor<float>());
            if (ht.empty()) {
                LOG_ERROR("T5 encoder run failed for prompt chunk %zu", i + 1);
                return SDCondition();
            }
            ht = apply_token_weights(std::move(ht), weights);
        } else {
            ht = sd::Tensor<float>::zeros({kContextWidth, 77, 1});
        }
        // Axis 0 is the width: 768 and 1280 join to 2048, and another 2048 zeros bring the rows to
        // 4096.
        sd::Tensor<float> clip_rows = sd::ops::concat(hl, hg, 0);
        if (clip_rows.shape()[0] < kContextWidth) {
            clip_rows = sd::ops::concat(clip_rows,
                                        sd::Tensor<float>::zeros({kContextWidth - clip_rows.shape()[0], 77, 1}), 0);
        }
        // Axis 1 counts tokens, so each chunk holds 77 CLIP rows followed by 77 T5 rows, 154 in
        // all.
        sd::Tensor<float> chunk = sd::ops::concat(clip_rows, ht, 1);
        if (i == 0) pooled = sd::ops::concat(pl, pg, 0);
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        // Clears the context only, after the encoders have run; the pooled vector keeps its
        // values.
        if (zero_embedding) std::fill(chunk.values().begin(), chunk.values().end(), 0.0f);
        // Chunks follow each other along the token axis, so two of them give a context of 4096 by
        // 308.
        hidden = hidden.empty() ? std::move(chunk) : sd::ops::concat(hidden, chunk, 1);
    }
    SDCondition cond;
    cond.context = std::move(hidden);
    cond.pooled = std::move(pooled);
    return cond;
}
