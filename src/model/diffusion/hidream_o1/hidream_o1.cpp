/*
 * Denoises an image by running text, time and pixel patches as one token sequence through a
 * language model. A call to the denoising runner first checks that ids, positions, token types and
 * references describe the same sequence, then builds a graph that embeds the parts, applies the
 * attention mask, and turns the output tokens of the noisy image into a velocity. A second runner
 * encodes a reference picture into embeddings that can be spliced over text tokens. Both runners
 * take their sizes from the active configuration when they are constructed, so an override must be
 * set before that.
 */
#include "model/diffusion/hidream_o1/hidream_o1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/diffusion/dit.h"

namespace HiDreamO1 {

namespace {

// Null means that the default configuration applies.
std::unique_ptr<HiDreamO1Config> g_testing_config;

}  // namespace

// Several sizes depend on each other: 32 heads of 128 make the hidden size of 4096, and the vision
// tower's output width must equal that hidden size because its rows replace text embeddings. The
// image patch of 32 equals the tower's patch of 16 times its merge size of 2.
HiDreamO1Config default_config() {
    HiDreamO1Config c;
    LLM::LLMConfig& l       = c.llm;
    l.arch                  = LLM::QWEN3_VL;
    l.num_layers            = 36;
    l.hidden_size           = 4096;
    l.intermediate_size     = 12288;
    l.num_heads             = 32;
    l.num_kv_heads          = 8;
    l.head_dim              = 128;
    l.attn_bias             = false;
    l.qk_norm               = true;
    l.vocab_size            = 151936;
    l.rms_norm_eps          = 1e-6f;
    l.vision.arch           = LLM::LLMVisionArch::QWEN3_VL;
    l.vision.num_layers     = 27;
    l.vision.hidden_size    = 1152;
    l.vision.intermediate_size = 4304;
    l.vision.num_heads      = 16;
    l.vision.out_hidden_size = 4096;
    l.vision.temporal_patch_size = 2;
    l.vision.patch_size     = 16;
    l.vision.spatial_merge_size = 2;
    l.vision.num_position_embeddings = 2304;
    l.vision.deepstack_layers.clear();
    c.patch_size = 32;
    return c;
}

void set_config_for_testing(const HiDreamO1Config* config) {
    g_testing_config = config ? std::make_unique<HiDreamO1Config>(*config) : nullptr;
}

// Returned by value, so a runner keeps the sizes it was built with even if the override is changed
// or cleared later.
HiDreamO1Config active_config() { return g_testing_config ? *g_testing_config : default_config(); }

// Holds only the weights. build_graph() fetches both layers by name and applies the SiLU between
// them, which has no tensors and leaves the gap between mlp.0 and mlp.2.
TimestepEmbedder::TimestepEmbedder(int64_t hidden) {
    blocks["mlp.0"] = std::make_shared<Linear>(frequency_embedding_size, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

// With the default sizes a patch of 3 * 32 * 32 = 3072 values is squeezed to 4096 / 4 = 1024 and
// then widened to 4096. build_graph() applies the two projections back to back, with no activation
// between them.
BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch_dim, int64_t bottleneck, int64_t hidden) {
    blocks["proj1"] = std::make_shared<Linear>(patch_dim, bottleneck, false);
    blocks["proj2"] = std::make_shared<Linear>(bottleneck, hidden, true);
}

FinalLayer::FinalLayer(int64_t hidden, int64_t patch_dim) {
    blocks["linear"] = std::make_shared<Linear>(hidden, patch_dim, true);
}

// The child names are part of the tensor names looked up in the weights, and build_graph() fetches
// the children by the same strings, so a rename must be made in both places and match the stored
// weights.
HiDreamO1Model::HiDreamO1Model(const HiDreamO1Config& config) : config(config) {
    const int64_t hidden       = config.llm.hidden_size;
    blocks["language_model"]   = std::make_shared<LLM::TextModel>(config.llm);
    blocks["t_embedder1"]      = std::make_shared<TimestepEmbedder>(hidden);
    blocks["x_embedder"]       = std::make_shared<BottleneckPatchEmbed>(config.patch_dim(), config.bottleneck(), hidden);
    blocks["final_layer2"]     = std::make_shared<FinalLayer>(hidden, config.patch_dim());
}

// ------------------------------------------------------------------ checks

namespace {

// Rounds each side up, matching an image that is padded to whole patches: 100 x 64 at p = 32
// counts as 4 * 2 = 8 patches.
int64_t patch_count(int64_t w, int64_t h, int p) { return ((w + p - 1) / p) * ((h + p - 1) / p); }

}  // namespace

// Recomputes the length L that build_graph() will produce and holds the other inputs to it. For
// example, 20 text tokens and a 1024 x 1024 image without references give L = 20 + 32 * 32 = 1044,
// which needs 1044 token types and 4 * 1044 = 4176 position values. The first mismatch ends the
// check; the reason is written only if error is not null.
bool check_sequence(const HiDreamO1Config& config, const SequenceInputs& in, int64_t width, int64_t height,
                    const std::vector<sd::Tensor<float>>& refs, std::string* error) {
    auto fail = [&](const std::string& m) {
        if (error) *error = m;
        return false;
    };
    if (in.input_ids == nullptr || in.input_pos == nullptr || in.token_types == nullptr) {
        return fail("the condition has no token ids, positions or token types");
    }
    const int64_t n = in.input_ids->numel();
    if (n < 1) return fail("the condition has no text tokens");
    // The ids are used as row numbers into the embedding table, so a value outside the vocabulary
    // must be stopped before the graph runs.
    for (int64_t i = 0; i < n; i++) {
        const int id = in.input_ids->data()[i];
        if (id < 0 || id >= config.llm.vocab_size) return fail("a token id lies outside the vocabulary");
    }
    const int p = config.patch_size;
    int64_t L   = n + patch_count(width, height, p);
    // References must already be whole patches, whereas the target's size is rounded up. Their
    // patches add to L in the same way as the target's.
    for (const auto& r : refs) {
        if (r.shape()[0] % p != 0 || r.shape()[1] % p != 0) {
            return fail("a reference image side is not a multiple of " + std::to_string(p));
        }
        L += patch_count(r.shape()[0], r.shape()[1], p);
    }
    // Tested before the graph is built because the attention mask there takes L * L floats.
    if (L > LLM::kMaxTokens) return fail("the sequence of " + std::to_string(L) + " tokens is too long");
    if (in.token_types->numel() != L) {
        return fail("token types cover " + std::to_string(in.token_types->numel()) + " of " + std::to_string(L) +
                    " tokens");
    }
    if (in.input_pos->numel() != 4 * L) return fail("positions do not cover the sequence");
    // This mask is optional: null and empty both mean that it is absent, and build_graph() then
    // derives the image position from the text length.
    if (in.extra_ids != nullptr && !in.extra_ids->empty() && in.extra_ids->numel() != L) {
        return fail("the image-token mask does not cover the sequence");
    }
    // Collects, for each embedding, the text position where it starts, the number of rows it
    // covers and its width, which are then checked together against the text length and the hidden
    // size.
    if (in.image_embeds != nullptr && !in.image_embeds->empty()) {
        std::vector<std::pair<int, int64_t>> spans;
        std::vector<int64_t> widths;
        for (const auto& [index, e] : *in.image_embeds) {
            if (e.dim() < 2) return fail("vision embeddings must be [hidden, k]");
            spans.emplace_back(index, e.shape()[1]);
            widths.push_back(e.shape()[0]);
        }
        // The last text token is replaced by the timestep token: vision
        // rows may only cover the n - 1 tokens before it.
        if (!LLM::check_image_embeds(spans, config.llm.hidden_size, n - 1, widths, error)) return false;
    }
    return true;
}

// ------------------------------------------------------------------ runner

HiDreamO1Runner::HiDreamO1Runner(ggml_backend_t backend,
                                 const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)), config(active_config()) {
    model = std::make_shared<HiDreamO1Model>(config);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void HiDreamO1Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model->get_param_tensors(tensors, p);
}

// An empty string means that the size fits. The minimum is tested separately because a side of 0
// would pass the multiple-of-p test.
std::string HiDreamO1Runner::unfit_image_size(int64_t width, int64_t height) const {
    const int p = config.patch_size;
    if (width < p || height < p) {
        return "hidream_o1: the image must be at least " + std::to_string(p) + " pixels on each side";
    }
    if (width % p != 0 || height % p != 0) {
        return "hidream_o1: the image sides must be multiples of " + std::to_string(p);
    }
    return {};
}

// Builds the sequence as n - 1 text tokens, the timestep token, the target's patches, then the
// patches of each reference in order. Positions, token types and the image-token mask are indexed
// by that layout, so the order must not change on one side alone. The inputs must have passed
// check_sequence(), since pointers and lengths are used here without further tests.
ggml_cgraph* HiDreamO1Runner::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                          const SequenceInputs& in, const std::vector<sd::Tensor<float>>& refs) {
    ggml_cgraph* gf = new_graph_custom(32768 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_context* g = compute_ctx;
    ggml_tensor* x_t   = make_input(x);
    ggml_tensor* t_t   = make_input(timesteps);
    ggml_tensor* ids_t = make_input(*in.input_ids);
    ggml_tensor* pos_t = make_input(*in.input_pos);
    std::vector<ggml_tensor*> ref_t;
    for (const auto& r : refs) ref_t.push_back(make_input(r));

    auto* lm    = model->child<LLM::TextModel>("language_model");
    auto* temb  = model->child<TimestepEmbedder>("t_embedder1");
    auto* xemb  = model->child<BottleneckPatchEmbed>("x_embedder");
    auto* final = model->child<FinalLayer>("final_layer2");

    // Causal rows for text, bidirectional from the timestep token on; the
    // buffer stays alive until the graph has run.
    const int64_t L = in.token_types->numel();
    // The mask holds 0 where row i may attend to column j and minus infinity where it may not.
    // With types 0, 0, 1, 1, row 0 is blocked from columns 1 to 3 and row 1 from columns 2 and 3,
    // while rows 2 and 3 see the whole sequence.
    mask_vec.assign((size_t)(L * L), 0.f);
    const int* types = in.token_types->data();
    for (int64_t i = 0; i < L; i++) {
        if (types[i] > 0) continue;
        for (int64_t j = i + 1; j < L; j++) mask_vec[(size_t)(i * L + j)] = -std::numeric_limits<float>::infinity();
    }
    ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, L, L);
    ggml_set_input(mask);
    set_input_data(mask, mask_vec.data());

    GGMLRunnerContext rctx = get_context();
    const int64_t n        = in.input_ids->numel();
    ggml_tensor* text      = lm->child<Embedding>("embed_tokens")->forward(&rctx, ids_t);
    // Done before the timestep token is put in, while the text still has its full n rows and the
    // embedding indices refer to them directly.
    if (in.image_embeds != nullptr && !in.image_embeds->empty()) {
        LLM::TokenEmbeds spliced;
        for (const auto& [index, e] : *in.image_embeds) spliced.emplace_back(index, make_input(e));
        text = LLM::splice_image_embeds(&rctx, text, spliced);
    }

    // The sinusoid is fed the time scaled by 1000, so t = 0.25 enters as 250.
    ggml_tensor* t = ggml_scale(g, t_t, 1000.f);
    t              = ggml_timestep_embedding(g, t, temb->frequency_embedding_size, 10000);
    t              = temb->child<Linear>("mlp.0")->forward(&rctx, t);
    t              = ggml_silu_inplace(g, t);
    t              = temb->child<Linear>("mlp.2")->forward(&rctx, t);  // [hidden, 1]

    const int64_t hidden = config.llm.hidden_size;
    text                 = ggml_reshape_2d(g, text, hidden, n);
    // The timestep embedding takes the place of the last text token, so the head stays n tokens
    // long and L is unchanged. With a single text token nothing is kept and the head is the
    // timestep alone; the branch avoids a view of zero rows.
    ggml_tensor* head    = t;
    if (n > 1) {
        ggml_tensor* kept = ggml_view_2d(g, text, hidden, n - 1, text->nb[1], 0);
        head              = ggml_concat(g, kept, t, 1);
    }

    const int p          = config.patch_size;
    ggml_tensor* patches = DiT::pad_and_patchify(&rctx, x_t, p, p, true);  // [3 p p, P_x, 1]
    // Taken before the references are appended, because only the target's own patches are read
    // back from the output.
    const int64_t P_x    = patches->ne[1];
    for (ggml_tensor* r : ref_t) {
        patches = ggml_concat(g, patches, DiT::pad_and_patchify(&rctx, r, p, p, true), 1);
    }
    // Target and reference patches were joined first, so one pass of the same two projections
    // embeds them all.
    patches = xemb->child<Linear>("proj1")->forward(&rctx, patches);
    patches = xemb->child<Linear>("proj2")->forward(&rctx, patches);
    patches = ggml_reshape_2d(g, patches, hidden, patches->ne[1]);

    ggml_tensor* seq = ggml_concat(g, head, patches, 1);
    seq              = ggml_reshape_3d(g, seq, hidden, seq->ne[1], 1);
    ggml_tensor* h   = lm->forward_embeds(&rctx, seq, pos_t, mask, {}, {}, nullptr, false);
    h                = final->child<Linear>("linear")->forward(&rctx, h);  // [3 p p, L, 1]

    // Without an image-token mask the target's patches start at n, directly after the timestep
    // token. With one, the first nonzero entry marks the start, and later entries are not looked
    // at.
    int64_t start = n;
    if (in.extra_ids != nullptr && !in.extra_ids->empty()) {
        const int* e = in.extra_ids->data();
        const int64_t m = in.extra_ids->numel();
        start           = m;
        for (int64_t i = 0; i < m; i++) {
            if (e[i] != 0) {
                start = i;
                break;
            }
        }
    }
    // Cuts the target's P_x rows out of the output, beginning start rows in; the outputs for text,
    // timestep and references are dropped.
    ggml_tensor* img = ggml_view_3d(g, h, h->ne[0], P_x, 1, h->nb[1], h->nb[2], (size_t)start * h->nb[1]);
    img              = ggml_cont(g, img);
    // The height is passed before the width, the reverse of the tensor's own dimension order.
    // Cropping to the input's size keeps the subtraction below between equal shapes.
    ggml_tensor* x0  = DiT::unpatchify_and_crop(g, img, x_t->ne[1], x_t->ne[0], p, p, true);

    // v = (x - x0) / sigma with sigma = 1 - t, fixed for this graph.
    const float one_minus_t = 1.f - timesteps.data()[0];
    // The floor keeps s finite as t reaches 1, where it becomes 1e6. NaN needs its own test
    // because std::max(NaN, 1e-6f) compares false and returns the NaN.
    const float s           = 1.f / (std::isnan(one_minus_t) ? 1e-6f : std::max(one_minus_t, 1e-6f));
    ggml_tensor* out        = ggml_scale(g, ggml_sub(g, x_t, x0), s);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Failures return an empty tensor. The checks run before the graph callback is handed over, so
// build_graph() can rely on them.
sd::Tensor<float> HiDreamO1Runner::compute(int n_threads, const DiffusionParams& params) {
    if (!check_single_image_call("hidream_o1", params, true, std::string(), 3)) {
        return {};
    }
    // get_if gives null when the variant holds another model's extra data, which makes this the
    // test for the right kind of condition.
    const auto* extra = std::get_if<HiDreamO1DiffusionExtra>(&params.extra);
    if (extra == nullptr) {
        LOG_ERROR("hidream_o1: the call carries no token-level condition");
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    // Only the condition's own resized references are covered by its
    // positions and token types; other reference latents are not appended.
    static const std::vector<sd::Tensor<float>> no_refs;
    // Only pointers are gathered here; the data stays with the caller's condition and must live
    // until the run below has finished.
    SequenceInputs in;
    in.input_ids    = extra->input_ids;
    in.input_pos    = extra->input_pos;
    in.token_types  = extra->token_types;
    in.extra_ids    = extra->extra_ids;
    in.image_embeds = extra->images;
    const std::vector<sd::Tensor<float>>& refs = extra->refs ? *extra->refs : no_refs;
    std::string err;
    if (!check_sequence(config, in, x.shape()[0], x.shape()[1], refs, &err)) {
        LOG_ERROR("hidream_o1: %s", err.c_str());
        return {};
    }
    auto result = GGMLRunner::compute<float>([&]() { return build_graph(x, *params.timesteps, in, refs); }, n_threads);
    // Gives the result the same number of dimensions as x, should trailing dimensions of size 1
    // have been lost in the run.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

// ------------------------------------------------------------------ vision tower

HiDreamO1VisionRunner::HiDreamO1VisionRunner(ggml_backend_t backend,
                                             const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                             std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), config(active_config()) {
    // the checkpoint stores the fused "qkv" projection of the tower; GGUF
    // files hold the 3-D patch kernel as one 2-D kernel per frame (ggml
    // keeps at most four dimensions)
    config.llm.vision.split_patch_embed =
        tensor_storage_map.find("model.visual.patch_embed.proj.0.weight") != tensor_storage_map.end();
    // Constructed only after split_patch_embed is set, because the tower is built from this
    // configuration and has to match the kernel layout found in the weights.
    tower = std::make_shared<LLM::VisionModel>(false, config.llm.vision, 1e-6f);
    tower->init(params_ctx, tensor_storage_map, "model.visual");
}

void HiDreamO1VisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                              const std::string& prefix) {
    tower->get_param_tensors(tensors, prefix + ".visual");
}

// Sides must be multiples of a merged cell, 16 * 2 = 32 pixels by default. The size limit compares
// unmerged patches with kMaxTokens times the patches per cell, so it bounds the merged tokens:
// 1024 x 1024 gives 64 * 64 = 4096 patches, or 1024 tokens.
bool HiDreamO1VisionRunner::check_image(const sd::Tensor<float>& image, std::string* error) const {
    const LLM::LLMVisionConfig& v = config.llm.vision;
    const auto& s                 = image.shape();
    const int64_t cell            = (int64_t)v.patch_size * v.spatial_merge_size;
    std::string why;
    // The rank is tested first, so s[2] and s[3] are read only when those dimensions exist.
    if (!(s.size() == 3 || (s.size() == 4 && s[3] == 1)) || s[2] != v.in_channels) {
        why = "a reference must be one picture [width, height, " + std::to_string(v.in_channels) + "]";
    } else if (s[0] <= 0 || s[1] <= 0 || s[0] % cell != 0 || s[1] % cell != 0) {
        why = "a " + std::to_string(s[0]) + "x" + std::to_string(s[1]) + " image is not a multiple of " +
              std::to_string(cell) + " pixels a side";
    } else if ((s[0] / v.patch_size) * (s[1] / v.patch_size) >
               (int64_t)LLM::kMaxTokens * v.spatial_merge_size * v.spatial_merge_size) {
        why = "a " + std::to_string(s[0]) + "x" + std::to_string(s[1]) + " image is too large for the vision tower";
    }
    if (!why.empty() && error) *error = why;
    return why.empty();
}

std::optional<sd::Tensor<float>> HiDreamO1VisionRunner::compute(int n_threads, const sd::Tensor<float>& image) {
    std::string err;
    if (!check_image(image, &err)) {
        LOG_ERROR("hidream_o1_vision: %s", err.c_str());
        return std::nullopt;
    }
    auto result = GGMLRunner::compute<float>(
        [&]() {
            ggml_cgraph* gf = new_graph_custom(32768 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
            ggml_tensor* img       = make_input(image);
            GGMLRunnerContext rctx = get_context();
            // The index, mask and position vectors passed here are members rather than locals, so
            // what they hold outlasts this callback and is still there while the graph runs.
            ggml_tensor* out = LLM::LLMRunner::encode_image_common(
                this, compute_ctx, &rctx, img, config.llm.vision, tower.get(), window_index_vec,
                window_inverse_index_vec, window_mask_vec, pe_vec, pos_embed_indices, pos_embed_weights, nullptr);
            ggml_build_forward_expand(gf, out);
            return gf;
        },
        n_threads, false, true, true, false);
    if (!result.has_value() || result->empty()) return std::nullopt;
    const int64_t width = result->shape()[0];
    // Flattens whatever follows the first dimension into one token dimension, the [hidden, k] form
    // that check_sequence() expects of vision embeddings.
    return result->reshape({width, result->numel() / width});
}

}  // namespace HiDreamO1
