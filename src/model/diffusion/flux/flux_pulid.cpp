// The Flux network's PuLID blocks: one identity cross-attention after every
// pulid_double_interval-th double-stream block and every
// pulid_single_interval-th single-stream block, numbered across both stacks.
#include <algorithm>

#include "core/platform/util.h"
#include "extensions/pulid_extension.h"
#include "model/diffusion/flux/flux.h"

namespace Flux {

namespace {

// Rounds up so that a partial last interval still gets a block: 19 layers at interval 2 give (19 +
// 1) / 2 = 10. An interval of 0 or less gives 0 instead of a division by zero, and that stack then
// contributes no blocks.
int ceil_div(int a, int b) { return b > 0 ? (a + b - 1) / b : 0; }

}  // namespace

// The names registered here are the ones add_pulid() builds from its running counter, so this
// total must cover the calls made over both stacks in one pass.
void Flux::create_pulid_blocks() {
    const FluxConfig& c = config;
    pulid_block_count = ceil_div(c.depth, c.pulid_double_interval) + ceil_div(c.depth_single_blocks,
                                                                               c.pulid_single_interval);
    for (int k = 0; k < pulid_block_count; k++) {
        blocks["pulid_ca." + std::to_string(k)] =
            std::make_shared<PuLIDPerceiverAttentionCA>(c.hidden_size, 128, 16, PULID_ID_WIDTH);
    }
}

bool Flux::pulid_active(const std::vector<int>& skip_layers) const {
    if (!config.use_pulid || pulid_id == nullptr) {
        return false;
    }
    if (!skip_layers.empty()) {
        LOG_WARN("PuLID + skip_layers is not supported; disabling PuLID for this generation.");
        return false;
    }
    return true;
}

ggml_tensor* Flux::add_pulid(GGMLRunnerContext* ctx, ggml_tensor* tokens, int& k) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* id = pulid_id;
    // Dimension 2 is the batch; the identity is repeated only when its batch size differs from
    // that of the tokens.
    if (id->ne[2] != tokens->ne[2]) {
        // One identity for every sample of the batch.
        id = ggml_repeat(g, id, ggml_new_tensor_3d(g, id->type, id->ne[0], id->ne[1], tokens->ne[2]));
    }
    ggml_tensor* ca = child<PuLIDPerceiverAttentionCA>("pulid_ca." + std::to_string(k))->forward(ctx, id, tokens);
    // The caller's counter moves on by one per call, so calls must follow block order; a missed
    // call would shift later ones onto the wrong weights.
    k++;
    return ggml_add(g, tokens, ggml_scale(g, ca, pulid_weight));
}

// Text tokens come first along dimension 1 and pass through unchanged; only the image tokens after
// them receive the identity. The final concat restores that order and length.
ggml_tensor* Flux::add_pulid_to_image_part(GGMLRunnerContext* ctx, ggml_tensor* txt_img, int64_t n_txt, int& k) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n_img = txt_img->ne[1] - n_txt;
    ggml_tensor* txt = ggml_cont(g, ggml_view_3d(g, txt_img, txt_img->ne[0], n_txt, txt_img->ne[2], txt_img->nb[1],
                                                 txt_img->nb[2], 0));
    // Skips n_txt rows of nb[1] bytes each to reach the first image token.
    ggml_tensor* img = ggml_cont(g, ggml_view_3d(g, txt_img, txt_img->ne[0], n_img, txt_img->ne[2], txt_img->nb[1],
                                                 txt_img->nb[2], static_cast<size_t>(n_txt) * txt_img->nb[1]));
    img = add_pulid(ctx, img, k);
    return ggml_concat(g, txt, img, 1);
}

bool FluxRunner::set_pulid_input(const sd::Tensor<float>* embedding, float weight) {
    // Cleared before the checks, so that neither a missing nor a rejected embedding leaves the
    // previous identity in place.
    pulid_id = {};
    pulid_weight = weight;
    if (embedding == nullptr || embedding->empty() || !config.use_pulid) {
        return true;
    }
    const auto& s = embedding->shape();
    if (s.size() < 2 || s.size() > 3 || s[0] != PULID_ID_WIDTH || (s.size() == 3 && s[2] != 1)) {
        LOG_ERROR("flux: the PuLID blocks read [%lld, tokens] identity embeddings, got %s",
                  static_cast<long long>(PULID_ID_WIDTH), sd::tensor_shape_to_string(s).c_str());
        return false;
    }
    pulid_id = *embedding;
    return true;
}

}  // namespace Flux
