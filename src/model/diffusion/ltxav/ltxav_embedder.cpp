/*
 * Turns a prompt into the text condition of the audio-video transformer. The prompt is tokenized
 * and padded, the text encoder runs under a causal mask that also hides the padding, and the
 * states of its layers are weighted, trimmed to the real tokens, normalised and projected to the
 * context width. The constructor reads from the weights whether there is one projection or a video
 * and audio pair, and that choice selects both the normalisation and the projection, so the two
 * must stay in step. A failed step is logged and yields an empty tensor, which the next step tests
 * before going on.
 */
#include "model/diffusion/ltxav/ltxav_embedder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/platform/util.h"
#include "tokenizers/gemma_tokenizer.h"

namespace LTXV {

// ---------------------------------------------------------------- projection

LTXAVTextProjection::LTXAVTextProjection(bool dual, int64_t in_features, int64_t video_out, int64_t audio_out)
    : dual(dual), in_features(in_features), video_out(video_out), audio_out(audio_out) {
    // The child names are the weight names the embedder's constructor looks up. The paired
    // projections carry a bias, the single one does not, and audio_out plays no part in the single
    // layout.
    if (dual) {
        blocks["video_aggregate_embed"] = std::make_shared<Linear>(in_features, video_out, true);
        blocks["audio_aggregate_embed"] = std::make_shared<Linear>(in_features, audio_out, true);
    } else {
        blocks["projection"] = std::make_shared<Linear>(in_features, video_out, false);
    }
}

ggml_tensor* LTXAVTextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    if (!dual) return child<Linear>("projection")->forward(ctx, x);
    // The stacked states have unit RMS per layer; each stream's projection was
    // trained on them scaled by sqrt(its width / the encoder width) (1.0327955
    // and 0.7302968 at the published 4096, 2048 and 3840).
    ggml_tensor* v = child<Linear>("video_aggregate_embed")->forward(ctx, ggml_scale(g, x, video_scale));
    ggml_tensor* a = child<Linear>("audio_aggregate_embed")->forward(ctx, ggml_scale(g, x, audio_scale));
    // Joined along the feature axis, video first: widths 4096 and 2048 give one row of 6144 values
    // per token.
    return ggml_concat(g, v, a, 0);
}

LTXAVTextProjectionRunner::LTXAVTextProjectionRunner(ggml_backend_t backend,
                                                     std::shared_ptr<RunnerWeightManager> weight_manager,
                                                     const std::string& /*prefix*/)
    : GGMLRunner(backend, std::move(weight_manager)) {}

sd::Tensor<float> LTXAVTextProjectionRunner::project(int n_threads, const sd::Tensor<float>& x) {
    auto result = GGMLRunner::compute<float>(
        [&]() {
            ggml_cgraph* gf        = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
            ggml_tensor* in        = make_input(x);
            GGMLRunnerContext rctx = get_context();
            ggml_build_forward_expand(gf, block->forward(&rctx, in));
            return gf;
        },
        n_threads);
    // An empty tensor stands for a failed run; encode checks for it.
    return result ? std::move(*result) : sd::Tensor<float>();
}

// ---------------------------------------------------------------- host steps

sd::Tensor<float> stack_text_states(const sd::Tensor<float>& hs, int64_t hidden, int64_t layers, int64_t n,
                                    bool dual) {
    const int64_t features = hidden * layers;
    // The states must come as whole rows of hidden * layers values, and n must lie between 1 and
    // the number of rows. Anything else gives an empty tensor, which encode reports as a wrong
    // width.
    if (hs.dim() < 1 || hs.shape()[0] != features || n <= 0 || hs.numel() % features != 0) return {};
    const int64_t total = hs.numel() / features;
    if (n > total) return {};
    // With 1024 rows and n = 10, reading starts at row 1014.
    const float* src = hs.data() + (total - n) * features;  // the padding stands before the real tokens
    std::vector<float> out((size_t)(features * n));
    auto in_at  = [&](int64_t t, int64_t l, int64_t c) { return src[t * features + l * hidden + c]; };
    // The input keeps each layer's values together, the output keeps the layers of one channel
    // together. With hidden = 4 and layers = 3, layer 2 channel 1 moves from offset 9 to offset 5
    // within its token. The projection weights depend on this order.
    auto out_at = [&](int64_t t, int64_t l, int64_t c) -> float& { return out[(size_t)(t * features + c * layers + l)]; };
    if (dual) {
        for (int64_t t = 0; t < n; t++) {
            for (int64_t l = 0; l < layers; l++) {
                double sum = 0;
                for (int64_t c = 0; c < hidden; c++) sum += (double)in_at(t, l, c) * in_at(t, l, c);
                // Each layer state of each token is divided by its own root mean square, so no
                // token affects another: (3, 4) has mean square 12.5 and becomes about (0.85,
                // 1.13). The small term inside the root keeps an all-zero state at zero instead of
                // dividing by zero.
                const float inv = 1.f / std::sqrt((float)(sum / (double)hidden) + 1e-6f);
                for (int64_t c = 0; c < hidden; c++) out_at(t, l, c) = in_at(t, l, c) * inv;
            }
        }
    } else {
        for (int64_t l = 0; l < layers; l++) {
            double sum = 0;
            // The bounds start reversed so that the first value read replaces both.
            float lo = INFINITY, hi = -INFINITY;
            for (int64_t t = 0; t < n; t++) {
                for (int64_t c = 0; c < hidden; c++) {
                    const float v = in_at(t, l, c);
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            const float mean  = (float)(sum / (double)(n * hidden));
            // Here one mean and one range per layer are shared by all n tokens, so a token's
            // result depends on the whole prompt; padding is already excluded and cannot shift
            // them. The result spans about 8: values from -1 to 3 with mean 0 are doubled to -2 to
            // 6. The small term keeps the division finite when all values are equal.
            const float scale = 8.f / (hi - lo + 1e-6f);
            for (int64_t t = 0; t < n; t++) {
                for (int64_t c = 0; c < hidden; c++) out_at(t, l, c) = scale * (in_at(t, l, c) - mean);
            }
        }
    }
    return sd::Tensor<float>({features, n}, std::move(out));
}

sd::Tensor<float> prompt_attention_mask(const std::vector<float>& mask) {
    const int64_t N = (int64_t)mask.size();
    std::vector<float> m((size_t)(N * N));
    // Both levels are finite on purpose. The row of a leading padding token has no open entry, and
    // a row of minus infinities would turn into NaN in the softmax.
    const float closed = -FLT_MAX / 4, shut = -FLT_MAX / 2;
    for (int64_t k = 0; k < N; k++) {
        for (int64_t l = 0; l < N; l++) {
            const bool real = mask[(size_t)l] != 0.f;  // NaN counts as real
            // Row k is the token that looks, column l the one looked at. Only a real token at or
            // before k is open; a later real token or an earlier padding token gets the milder
            // level, a later padding token the stronger. For mask (0, 0, 1), row 0 is closed,
            // shut, closed and row 2 is closed, closed, 0.
            m[(size_t)(k * N + l)] = real ? (l <= k ? 0.f : closed) : (l <= k ? closed : shut);
        }
    }
    return sd::Tensor<float>({N, N}, std::move(m));
}

// ---------------------------------------------------------------- embedder

LTXAVEmbedder::LTXAVEmbedder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& map,
                             std::shared_ptr<RunnerWeightManager> weight_manager, const std::string& llm_prefix_,
                             const std::string& projection_prefix_)
    : llm_prefix(llm_prefix_), projection_prefix(projection_prefix_) {
    llm       = std::make_shared<LLM::LLMRunner>(LLM::GEMMA3_12B, backend, map, llm_prefix, false, weight_manager);
    if (!llm->load_error.empty()) {
        error = "ltxav text encoder: " + llm->load_error;
    }
    // One state more than the encoder has layers is counted; stack_text_states and the
    // projection's input width both rely on this number.
    const int64_t hidden = llm->config.hidden_size, layers = llm->config.num_layers + 1;
    const std::string p  = projection_prefix + ".";
    auto find            = [&](const std::string& name) -> const TensorStorage* {
        auto it = map.find(p + name);
        return it == map.end() ? nullptr : &it->second;
    };
    const TensorStorage* v = find("video_aggregate_embed.weight");
    const TensorStorage* a = find("audio_aggregate_embed.weight");
    const TensorStorage* s = find("projection.weight");
    // The video weight alone decides the layout. If it is there without its audio partner, in
    // stays 0 and the file is refused below.
    dual                   = v != nullptr;
    int64_t in = 0, vo = 0, ao = 0;
    if (dual && a != nullptr) {
        in = v->ne[0];
        vo = v->ne[1];
        ao = a->ne[1];
        // Two projections of different input widths cannot share one stacked input; -1 can never
        // match the encoder, so the width check below refuses them.
        if (a->ne[0] != in) in = -1;
    } else if (!dual && s != nullptr) {
        in = s->ne[0];
        vo = s->ne[1];
    }
    if (error.empty() && in == 0) {
        error = "ltxav text encoder: the file has no text projection (\"" + projection_prefix +
                ".video_aggregate_embed\" and \".audio_aggregate_embed\", or \".projection\")";
    } else if (error.empty() && in != hidden * layers) {
        error = "ltxav text encoder: the text projection takes " + std::to_string(in) + " features, the encoder gives " +
                std::to_string(hidden * layers) + " (" + std::to_string(layers) + " states of " +
                std::to_string(hidden) + ")";
    }
    // Only the first problem found is kept. Returning here leaves projection null, which is why
    // the methods below test it before use.
    if (!error.empty()) {
        LOG_ERROR("%s", error.c_str());
        return;
    }
    projection        = std::make_shared<LTXAVTextProjectionRunner>(backend, weight_manager, projection_prefix);
    projection->block = std::make_shared<LTXAVTextProjection>(dual, in, vo, ao);
    projection->block->video_scale = (float)std::sqrt((double)vo / (double)hidden);
    // In the single layout ao is 0 and so is this scale, which does no harm because forward
    // returns before using it.
    projection->block->audio_scale = (float)std::sqrt((double)ao / (double)hidden);
    projection->block->init(projection->params_ctx, map, projection_prefix);
}

LTXAVEmbedder::Tokens LTXAVEmbedder::tokenize(const std::string& text) {
    // Built on first use: reading the vocabulary takes a while and a context
    // that only loads (or encodes given ids) never needs it.
    if (!tokenizer) tokenizer = std::make_shared<GemmaTokenizer>();
    Tokens t;
    t.ids = tokenizer->encode(text, nullptr);
    // Cutting must come before padding: the padding goes in front, so shortening the padded list
    // from its end would drop real tokens.
    if ((int64_t)t.ids.size() + 1 > kMaxPromptTokens) {
        LOG_WARN("ltxav: the prompt has %zu tokens; only the first %d are used", t.ids.size(), kMaxPromptTokens - 1);
        t.ids.resize((size_t)kMaxPromptTokens - 1);
    }
    t.weights.assign(t.ids.size(), 1.f);
    tokenizer->pad_tokens(t.ids, &t.weights, &t.mask, 1024, 100000000, false);
    return t;
}

sd::Tensor<float> LTXAVEmbedder::encode(int n_threads, const Tokens& tokens) {
    if (!ok()) {
        LOG_ERROR("%s", error.c_str());
        return {};
    }
    const int64_t N = (int64_t)tokens.ids.size();
    if (N == 0 || tokens.mask.size() != (size_t)N || tokens.weights.size() != (size_t)N) {
        LOG_ERROR("ltxav: a prompt needs ids, weights and a mask of one length");
        return {};
    }
    // The bound is never below 1024, the length handed to pad_tokens. It also limits the mask,
    // which grows with the square of N: 1024 tokens already need 1048576 floats.
    if (N > std::max<int64_t>(kMaxPromptTokens, 1024)) {
        LOG_ERROR("ltxav: %lld prompt tokens are more than the %d the encoder takes", (long long)N, kMaxPromptTokens);
        return {};
    }
    // Only the count is passed on; stack_text_states takes the last n rows, so callers that bring
    // their own tokens must put the padding first.
    const int64_t n = std::count_if(tokens.mask.begin(), tokens.mask.end(), [](float m) { return m > 0.f; });
    if (n == 0) {
        LOG_ERROR("ltxav: the prompt has no real token");
        return {};
    }
    const sd::Tensor<int> ids({N}, std::vector<int>(tokens.ids.begin(), tokens.ids.end()));
    sd::Tensor<float> hs = llm->compute(n_threads, ids, prompt_attention_mask(tokens.mask), {}, {}, true);
    if (hs.empty()) {
        LOG_ERROR("ltxav: the text encoder failed; no condition");
        return {};
    }
    const int64_t hidden = llm->config.hidden_size, layers = llm->config.num_layers + 1;
    // The weights cover the padding too, so they are applied to all N rows before the trimming to
    // n.
    hs = apply_token_weights(hs.reshape({hs.numel() / N, N}), tokens.weights);
    const sd::Tensor<float> stacked = stack_text_states(hs, hidden, layers, n, dual);
    if (stacked.empty()) {
        LOG_ERROR("ltxav: the text encoder gave %lld values per token, expected %lld", (long long)(hs.numel() / N),
                  (long long)(hidden * layers));
        return {};
    }
    sd::Tensor<float> out = projection->project(n_threads, stacked);
    if (out.empty()) {
        LOG_ERROR("ltxav: the text projection failed; no condition");
    }
    return out;
}

SDCondition LTXAVEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    SDCondition c;
    // Checked before tokenizing so that a failed embedder does not load the vocabulary; encode
    // checks again for callers that come with their own tokens.
    if (!ok()) {
        LOG_ERROR("%s", error.c_str());
        return c;
    }
    c.context = encode(n_threads, tokenize(params.text));
    if (!c.context.empty()) {
        LOG_DEBUG("computing LTXAV condition graph completed, taking %lld ms", (long long)(ggml_time_ms() - t0));
    }
    return c;
}

void LTXAVEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
    if (projection) projection->block->get_param_tensors(tensors, projection_prefix);
}

void LTXAVEmbedder::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) { llm->llm->get_param_tensor_ops(ops); }

// Only the encoder takes part in layer splitting. The projection is left out here and in the
// backend and graph cut setters below.
void LTXAVEmbedder::get_layer_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
}

void LTXAVEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    llm->set_max_graph_vram_bytes(bytes);
    if (projection) projection->set_max_graph_vram_bytes(bytes);
}

void LTXAVEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm->set_runtime_backends(backends);
}

void LTXAVEmbedder::set_graph_cut_layer_split_enabled(bool enabled) { llm->set_graph_cut_layer_split_enabled(enabled); }

void LTXAVEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
}

void LTXAVEmbedder::set_flash_attention_enabled(bool enabled) {
    llm->set_flash_attention_enabled(enabled);
    if (projection) projection->set_flash_attention_enabled(enabled);
}

void LTXAVEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    llm->set_weight_adapter(adapter);
    if (projection) projection->set_weight_adapter(adapter);
}

void LTXAVEmbedder::runner_done() {
    llm->runner_done();
    if (projection) projection->runner_done();
}

}  // namespace LTXV
