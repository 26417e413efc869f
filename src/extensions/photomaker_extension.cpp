/*
 * Rewrites the prompt rows of a class word with identity features taken from ID images, and swaps
 * the result in during sampling. init loads the model file and builds the encoder for its version.
 * For each request prepare_condition gathers the images, has class_tokens repeat the class word
 * and flag the copies, encodes that prompt and lets PhotoMakerIDEncoder::compute replace the
 * flagged rows. The result is kept in id_cond, which before_condition returns once the step is
 * past start_merge_step. When a preparation step fails, id_cond stays empty and sampling keeps the
 * plain condition.
 */
#include "extensions/photomaker_extension.h"

#include <algorithm>

#include "core/tensor/id_embeds.h"
#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/adapter/ip_adapter.h"
#include "model/common/block.h"
#include "loading/model_loader.h"

namespace {

const char* const kTurnOff = "Turn off PhotoMaker for this request";

// One slot for the whole process. create_photomaker_extension copies it, so a change reaches only
// extensions created afterwards.
PhotoMakerSizes& test_sizes_slot() {
    static PhotoMakerSizes sizes;
    return sizes;
}

}  // namespace

// ---------------------------------------------------------------- fusion

FuseBlock::FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual)
    : in_dim(in_dim), out_dim(out_dim), hidden_dim(hidden_dim), use_residual(use_residual) {
    // The keys are what forward passes to child, so a block renamed here has to be renamed there
    // too.
    blocks["fc1"] = std::make_shared<Linear>(in_dim, hidden_dim, true);
    blocks["fc2"] = std::make_shared<Linear>(hidden_dim, out_dim, true);
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f);
}

ggml_tensor* FuseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* y = child<LayerNorm>("layernorm")->forward(ctx, x);
    y = ggml_cont(g, child<Linear>("fc1")->forward(ctx, y));
    // The published network was trained with the exact (erf) GELU.
    y = ggml_gelu_erf(g, y);
    y = child<Linear>("fc2")->forward(ctx, y);
    // The residual adds the input to the output, so it is meant for blocks whose in_dim equals
    // out_dim.
    return use_residual ? ggml_add(g, y, x) : y;
}

FuseModule::FuseModule(int64_t embed_dim) : embed_dim(embed_dim) {
    // mlp1 takes a prompt row and an identity row side by side, hence twice the width, and cannot
    // have a residual because it halves that width. mlp2 keeps the width and can.
    blocks["mlp1"] = std::make_shared<FuseBlock>(2 * embed_dim, embed_dim, embed_dim, false);
    blocks["mlp2"] = std::make_shared<FuseBlock>(embed_dim, embed_dim, embed_dim, true);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim, 1e-5f);
}

// Replaces the rows flagged as class tokens and leaves the others alone. The rows at
// class_tokens_mask_pos are picked out, joined with one identity row each, run through the two
// blocks and the norm, and put back at row first. The positions must be consecutive, because the
// result goes back as a single block, and there must be as many of them as identity rows.
ggml_tensor* FuseModule::forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                                 ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, int64_t first) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_set_name(class_tokens_mask_pos, "class_tokens_mask_pos");
    ggml_set_name(prompt_embeds, "prompt_embeds");
    const int64_t length = prompt_embeds->ne[1];
    ggml_tensor* image_token_embeds = ggml_get_rows(g, prompt_embeds, class_tokens_mask_pos);
    ggml_set_name(image_token_embeds, "image_token_embeds");
    image_token_embeds = ggml_reshape_2d(g, image_token_embeds, embed_dim, image_token_embeds->ne[1]);
    // Flattens everything behind the first dimension into rows, so that 2 tokens for each of 3
    // images become 6 rows, image by image. The copy comes first because ggml_reshape needs
    // contiguous data.
    ggml_tensor* valid = ggml_reshape_2d(g, ggml_cont(g, id_embeds), id_embeds->ne[0],
                                         ggml_nelements(id_embeds) / id_embeds->ne[0]);
    ggml_tensor* s = child<FuseBlock>("mlp1")->forward(ctx, ggml_concat(g, image_token_embeds, valid, 0));
    s = child<FuseBlock>("mlp2")->forward(ctx, ggml_add(g, s, image_token_embeds));
    s = child<LayerNorm>("layer_norm")->forward(ctx, s);
    // Zero rows around the class group, so that adding s leaves every other
    // row of the (masked) prompt as it was.
    const int64_t count = s->ne[1];
    // For a prompt of 77 rows with a class group of 2 starting at row 5, this adds 5 zero rows in
    // front and 70 behind, which makes 77 again.
    s = ggml_pad_ext(g, s, 0, 0, static_cast<int>(first), static_cast<int>(length - first - count), 0, 0, 0, 0);
    s = ggml_reshape_3d(g, s, embed_dim, length, 1);
    // The mask holds 0 for class rows and 1 for the rest. The multiplication clears the old class
    // rows, so the addition replaces them instead of summing old and new.
    ggml_tensor* mask = ggml_reshape_3d(g, class_tokens_mask, 1, length, 1);
    ggml_tensor* out = ggml_add(g, ggml_mul(g, prompt_embeds, mask), s);
    ggml_set_name(out, "updated_prompt_embeds");
    return out;
}

// ---------------------------------------------------------------- version 2 blocks

namespace {

// A norm followed by an Mlp that returns to the input width. It has no residual of its own;
// FacePerceiverResampler::forward adds it.
class PMFeedForward : public GGMLBlock {
public:
    PMFeedForward(int64_t dim, int64_t mult) {
        blocks["0"] = std::make_shared<LayerNorm>(dim, 1e-5f);
        blocks["1"] = std::make_shared<Mlp>(dim, dim * mult, dim, false, true);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        return child<Mlp>("1")->forward(ctx, child<LayerNorm>("0")->forward(ctx, x));
    }
};

}  // namespace

FacePerceiverResampler::FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads,
                                               int64_t embedding_dim, int64_t output_dim, int64_t ff_mult)
    : depth(depth) {
    blocks["proj_in"] = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim, 1e-5f);
    // Each layer is a pair, attention under ".0" and feed-forward under ".1". forward builds the
    // same names from the index.
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        blocks[l + ".0"] = std::make_shared<IPAdapter::PerceiverAttention>(dim, dim_head, heads);
        blocks[l + ".1"] = std::make_shared<PMFeedForward>(dim, ff_mult);
    }
}

// Refines the latents in depth rounds. In each round they attend to x and then pass the
// feed-forward, and both results are added to what went in. x is projected to the working width
// once and stays the same for all rounds, while the latents must already have that width on entry.
ggml_tensor* FacePerceiverResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x = child<Linear>("proj_in")->forward(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        latents = ggml_add(g, child<IPAdapter::PerceiverAttention>(l + ".0")->forward(ctx, x, latents), latents);
        latents = ggml_add(g, child<PMFeedForward>(l + ".1")->forward(ctx, latents), latents);
    }
    return child<LayerNorm>("norm_out")->forward(ctx, child<Linear>("proj_out")->forward(ctx, latents));
}

QFormerPerceiver::QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                                   int64_t embedding_dim, bool use_residual, int64_t ratio, int64_t dim_head,
                                   int64_t depth, int64_t ff_mult)
    : num_tokens(num_tokens), cross_attention_dim(cross_attention_dim), use_residual(use_residual) {
    // The projection yields the values of all num_tokens tokens of an image in one long row, which
    // forward then cuts up.
    blocks["token_proj"] = std::make_shared<Mlp>(id_embeddings_dim, id_embeddings_dim * ratio,
                                                 cross_attention_dim * num_tokens, true, true);
    blocks["token_norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
    // The number of heads is derived from the width: 2048 with a dim_head of 64 would give 32
    // heads. dim_head should therefore divide cross_attention_dim.
    blocks["perceiver_resampler"] =
        std::make_shared<FacePerceiverResampler>(cross_attention_dim, depth, dim_head, cross_attention_dim / dim_head,
                                                 embedding_dim, cross_attention_dim, ff_mult);
}

// Turns each face embedding into num_tokens tokens and lets them gather detail from the image
// features in hidden. The tokens are the latents of the resampler and hidden is what they attend
// to, so the third dimension of both is the image. With use_residual the face tokens are added to
// the result again.
ggml_tensor* QFormerPerceiver::forward(GGMLRunnerContext* ctx, ggml_tensor* face, ggml_tensor* hidden) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* t = child<Mlp>("token_proj")->forward(ctx, face);
    // With 2 tokens and 3 images, a [2 * D, 3] tensor becomes [D, 2, 3], where D is
    // cross_attention_dim. The image count is read from t before t is replaced.
    t = ggml_reshape_3d(g, t, cross_attention_dim, num_tokens, t->ne[1]);
    t = child<LayerNorm>("token_norm")->forward(ctx, t);
    ggml_tensor* r = child<FacePerceiverResampler>("perceiver_resampler")->forward(ctx, t, hidden);
    return use_residual ? ggml_add(g, t, r) : r;
}

// ---------------------------------------------------------------- encoder blocks

PhotoMakerIDEncoderBlock::PhotoMakerIDEncoderBlock(const PhotoMakerSizes& s)
    : CLIPVisionModelProjection(s.tower, false, false) {
    // A second projection of the same tower output. Its width and that of visual_projection must
    // add up to embed_dim, since the fuse module takes identity rows of that width.
    blocks["visual_projection_2"] = std::make_shared<Linear>(s.tower.hidden_size, s.projection_2, false);
    blocks["fuse_module"] = std::make_shared<FuseModule>(s.embed_dim());
}

// Version 1: the tower runs once, both projections read its output, and their concatenation gives
// one identity row per image. That is why compute asks for one class token per image in this
// version.
ggml_tensor* PhotoMakerIDEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                                               ggml_tensor* mask, ggml_tensor* positions, int64_t first) {
    ggml_tensor* shared = child<CLIPVisionModel>("vision_model")->forward(ctx, pixels, true, -1);
    ggml_tensor* a = child<CLIPProjection>("visual_projection")->forward(ctx, shared);
    ggml_tensor* b = child<Linear>("visual_projection_2")->forward(ctx, shared);
    // Each image's 768 values of the first projection, then its 1280 of the second.
    ggml_tensor* id_embeds = ggml_concat(ctx->ggml_ctx, a, b, 0);
    return child<FuseModule>("fuse_module")->forward(ctx, prompt_embeds, id_embeds, mask, positions, first);
}

PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(
    const PhotoMakerSizes& s)
    : CLIPVisionModelProjection(s.tower, false, false), cross_attention_dim(s.embed_dim()), num_tokens(s.num_tokens) {
    blocks["visual_projection_2"] = std::make_shared<Linear>(s.tower.hidden_size, s.projection_2, false);
    blocks["fuse_module"] = std::make_shared<FuseModule>(cross_attention_dim);
    blocks["qformer_perceiver"] =
        std::make_shared<QFormerPerceiver>(s.id_embeddings_dim, cross_attention_dim, num_tokens, s.tower.hidden_size,
                                           true, s.ratio, s.dim_head, s.depth, s.ff_mult);
}

// Version 2: the tower output is not projected but serves as the features the face tokens attend
// to. Each image gives num_tokens identity rows, so the class group in the prompt has to be that
// many times longer than in version 1.
ggml_tensor* PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* pixels,
                                                                          ggml_tensor* prompt_embeds, ggml_tensor* mask,
                                                                          ggml_tensor* positions, ggml_tensor* face,
                                                                          int64_t first) {
    ggml_tensor* hidden = child<CLIPVisionModel>("vision_model")->forward(ctx, pixels, false, -1);
    ggml_tensor* r = child<QFormerPerceiver>("qformer_perceiver")->forward(ctx, face, hidden);
    return child<FuseModule>("fuse_module")->forward(ctx, prompt_embeds, r, mask, positions, first);
}

// ---------------------------------------------------------------- runner

PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend,
                                         const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                         const std::string& prefix_, SDVersion version, PMVersion pm_version,
                                         float style_strength, std::shared_ptr<RunnerWeightManager> weight_manager,
                                         const PhotoMakerSizes& sizes)
    : GGMLRunner(backend, std::move(weight_manager)),
      version(version),
      pm_version(pm_version),
      sizes(sizes),
      style_strength(style_strength),
      prefix(prefix_) {
    // Both encoders are constructed, but only the one for pm_version gets its parameters through
    // init. get_param_tensors and build_graph must select by the same field, or they would reach
    // an encoder without tensors.
    id_encoder = std::make_shared<PhotoMakerIDEncoderBlock>(sizes);
    id_encoder2 = std::make_shared<PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock>(sizes);
    if (pm_version == PM_VERSION_2) {
        id_encoder2->init(params_ctx, tensor_storage_map, prefix);
    } else {
        id_encoder->init(params_ctx, tensor_storage_map, prefix);
    }
}

void PhotoMakerIDEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix_) {
    if (pm_version == PM_VERSION_2) {
        id_encoder2->get_param_tensors(tensors, prefix_);
    } else {
        id_encoder->get_param_tensors(tensors, prefix_);
    }
}

// Builds the graph for one request from inputs that compute has already checked. It relies on at
// least one flag being set, since positions.front() is read without a test, and on the flags being
// consecutive.
ggml_cgraph* PhotoMakerIDEncoder::build_graph(const sd::Tensor<float>& pixels_host,
                                              const sd::Tensor<float>& prompt_host,
                                              const std::vector<bool>& class_tokens_mask,
                                              const sd::Tensor<float>& face_host) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor* pixels = make_input(pixels_host);
    const int64_t width = prompt_host.shape()[0];
    const int64_t length = prompt_host.shape()[1];
    ggml_tensor* prompt = ggml_reshape_3d(compute_ctx, make_input(prompt_host), width, length, 1);
    std::vector<float> mask_values;
    std::vector<int> positions;
    for (size_t k = 0; k < class_tokens_mask.size(); ++k) {
        // The flags are inverted here, because the mask tells which prompt rows to keep. Flags 0,
        // 1, 1, 0 give the mask 1, 0, 0, 1, the positions 1, 2 and a first row of 1.
        mask_values.push_back(class_tokens_mask[k] ? 0.0f : 1.0f);
        if (class_tokens_mask[k]) {
            positions.push_back(static_cast<int>(k));
        }
    }
    // Held in members rather than locals, because the graph is run after this function has
    // returned.
    class_tokens_mask_host = sd::Tensor<float>({static_cast<int64_t>(mask_values.size())}, mask_values);
    class_tokens_pos_host = sd::Tensor<int>({static_cast<int64_t>(positions.size())}, positions);
    ggml_tensor* mask = make_input(class_tokens_mask_host);
    ggml_tensor* pos = make_input(class_tokens_pos_host);
    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out = nullptr;
    if (pm_version == PM_VERSION_2) {
        ggml_tensor* face = make_input(face_host);
        out = id_encoder2->forward(&rctx, pixels, prompt, mask, pos, face, positions.front());
    } else {
        out = id_encoder->forward(&rctx, pixels, prompt, mask, pos, positions.front());
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Checks the inputs in turn and runs the graph only when they fit together. A refused input gives
// an empty tensor, which prepare_condition treats as a failed fusion. The order of the checks
// matters: the image count from the pixels is needed for the number of class tokens and for the
// face embeddings.
sd::Tensor<float> PhotoMakerIDEncoder::compute(int n_threads, const sd::Tensor<float>& pixels,
                                               const sd::Tensor<float>& prompt_embeds,
                                               const sd::Tensor<float>& face_embeds,
                                               const std::vector<bool>& class_tokens_mask) {
    // The graph asserts on shapes it cannot take; a request's inputs must not
    // end the process, so they are checked here.
    const auto& ps = pixels.shape();
    if (ps.size() < 3 || ps.size() > 4 || ps[0] != 224 || ps[1] != 224 || ps[2] != 3) {
        LOG_ERROR("PhotoMaker: the ID images must be [224, 224, 3, N], got %s",
                  sd::tensor_shape_to_string(ps).c_str());
        return {};
    }
    // A three-dimensional tensor is a single image without its trailing dimension of 1.
    const int64_t n_images = ps.size() == 4 ? ps[3] : 1;
    const auto& es = prompt_embeds.shape();
    if (es.size() < 2 || es.size() > 3 || es[0] != sizes.embed_dim() || (es.size() == 3 && es[2] != 1)) {
        LOG_ERROR("PhotoMaker: the prompt embedding must be [%lld, L, 1], got %s",
                  static_cast<long long>(sizes.embed_dim()), sd::tensor_shape_to_string(es).c_str());
        return {};
    }
    if (static_cast<int64_t>(class_tokens_mask.size()) != es[1]) {
        LOG_ERROR("PhotoMaker: %zu class-token flags for %lld prompt rows", class_tokens_mask.size(),
                  static_cast<long long>(es[1]));
        return {};
    }
    auto first = std::find(class_tokens_mask.begin(), class_tokens_mask.end(), true);
    // base() of the reverse search points one past the last set flag, so last - first is the span
    // of the group. Flags 0, 1, 1, 0 span 2 with 2 set and pass; 0, 1, 0, 1 span 3 with 2 set and
    // are refused. Without any set flag the span means nothing, hence the separate test for zero.
    auto last = std::find(class_tokens_mask.rbegin(), class_tokens_mask.rend(), true).base();
    const int64_t flagged = std::count(class_tokens_mask.begin(), class_tokens_mask.end(), true);
    if (flagged == 0 || last - first != flagged) {
        LOG_ERROR("PhotoMaker: the class-token flags must be one consecutive, non-empty group");
        return {};
    }
    const int64_t per_image = pm_version == PM_VERSION_2 ? sizes.num_tokens : 1;
    // Three images need 3 flags in version 1, and 6 in version 2 when num_tokens is 2.
    if (flagged != n_images * per_image) {
        LOG_ERROR("PhotoMaker: %lld class tokens for %lld ID images (%lld per image)", static_cast<long long>(flagged),
                  static_cast<long long>(n_images), static_cast<long long>(per_image));
        return {};
    }
    if (pm_version == PM_VERSION_2) {
        const auto& fs = face_embeds.shape();
        if (fs.size() < 1 || fs.size() > 2 || fs[0] != sizes.id_embeddings_dim ||
            (fs.size() == 2 ? fs[1] : 1) != n_images) {
            LOG_ERROR("PhotoMaker: the face embeddings must be [%lld, %lld], got %s",
                      static_cast<long long>(sizes.id_embeddings_dim), static_cast<long long>(n_images),
                      sd::tensor_shape_to_string(fs).c_str());
            return {};
        }
    }
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(pixels, prompt_embeds, class_tokens_mask, face_embeds); }, n_threads, true, true,
        true, false);
    // Asks for three dimensions again, the [width, L, 1] form that the prompt embedding may have
    // come in with.
    return restore_trailing_singleton_dims<float>(std::move(result), 3);
}

// ---------------------------------------------------------------- extension

PMVersion photomaker_version_of_path(const std::string& path) {
    // Searches the whole path, folder names included, and is case-sensitive: "models/v2/pm.bin"
    // counts as version 2, "pm-V2.bin" as version 1.
    return path.find("v2") != std::string::npos ? PM_VERSION_2 : PM_VERSION_1;
}

// Has three kinds of outcome. Without a model path it returns true and stays disabled, so
// init_extensions drops it. Without a backend it returns false, which fails the initialization as
// a whole. A file that cannot be loaded is only logged, and the extension stays disabled as if no
// path had been given.
bool PhotoMakerExtension::init(const GenerationExtensionInitContext& ctx) {
    model_path = ctx.ctx_params != nullptr && ctx.ctx_params->photo_maker_path != nullptr
                     ? ctx.ctx_params->photo_maker_path
                     : "";
    if (model_path.empty()) {
        return true;
    }
    if (!ctx.ensure_backend || !ctx.ensure_backend(SD_BACKEND_MODULE_PHOTOMAKER)) {
        return false;
    }
    pm_version = photomaker_version_of_path(model_path);
    LOG_INFO("loading stacked ID embedding (PHOTOMAKER) model file from '%s'", model_path.c_str());
    // Has to run before the encoder is built, which is given the tensor map and looks under the
    // same "pmid" name.
    if (ctx.model_loader == nullptr || ctx.tensor_storage_map == nullptr ||
        !ctx.model_loader->init_from_file_and_convert_name(model_path, "pmid.", VERSION_COUNT)) {
        LOG_WARN("loading stacked ID embedding from '%s' failed", model_path.c_str());
        return true;
    }
    // The 20.0f is only the encoder's own setting; the step at which a request switches over comes
    // from the style_strength in its parameters.
    id_encoder = std::make_shared<PhotoMakerIDEncoder>(ctx.get_runtime_backend(SD_BACKEND_MODULE_PHOTOMAKER),
                                                       *ctx.tensor_storage_map, "pmid", ctx.version, pm_version,
                                                       20.0f, ctx.weight_manager, sizes);
    if (pm_version == PM_VERSION_2) {
        LOG_INFO("using PhotoMaker Version 2");
    }
    // Set last, so none of the earlier returns can leave an enabled extension without an encoder.
    enabled = true;
    return true;
}

void PhotoMakerExtension::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (enabled && id_encoder) {
        id_encoder->get_param_tensors(tensors, "pmid");
    }
}

void PhotoMakerExtension::collect_loras(std::vector<ModelManager::LoraSpec>& loras) {
    if (!enabled || model_path.empty()) {
        return;
    }
    ModelManager::LoraSpec spec;
    // The LoRA is read from the PhotoMaker file itself, where the prefix below selects its
    // tensors.
    spec.path = model_path;
    spec.multiplier = 1.0f;
    spec.is_high_noise = false;
    spec.tensor_prefix = "lora.model";
    // The identity features were trained together with this LoRA: without
    // it the request would not be what was asked for.
    spec.required = true;
    loras.push_back(spec);
}

void PhotoMakerExtension::add_ignore_tensors(std::set<std::string>& prefixes) const {
    if (enabled) {
        // Neither encoder has a block called unet, so tensors under this name have no parameter to
        // go to.
        prefixes.insert("pmid.unet.");
    }
}

void PhotoMakerExtension::runner_done() {
    if (id_encoder) {
        id_encoder->runner_done();
    }
}

// An empty condition and a start step of -1 each keep before_condition from substituting anything.
void PhotoMakerExtension::reset_runtime_condition() {
    id_cond = SDCondition();
    start_merge_step = -1;
}

// The switch comes strictly after start_merge_step: with a value of 7, steps up to 7 keep cond and
// step 8 is the first to get id_cond. The returned reference points at the member, so id_cond must
// not be reset while a sampling run still uses it.
const SDCondition& PhotoMakerExtension::before_condition(int step, const SDCondition& cond) const {
    if (id_cond.empty() || start_merge_step == -1 || start_merge_step >= step) {
        return cond;
    }
    return id_cond;
}

// Turns the prompt into ids in which the trigger is gone and the token before it stands count
// times, and flags these copies. For "a man" followed by the trigger and count = 3, clean becomes
// a, man, man, man with d = 1; padding puts one id in front, so positions 2 to 4 are flagged.
// Returns false only for an unusable trigger word; a prompt without a trigger returns true with
// flagged at 0.
bool PhotoMakerExtension::class_tokens(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt,
                                       int count, PhotoMakerClassTokens* out) {
    const std::vector<int> trigger = conditioner.convert_token_to_id(trigger_word);
    // The loop below compares single ids, so a trigger that is split into several tokens could not
    // be found.
    if (trigger.size() != 1) {
        LOG_WARN("PhotoMaker trigger word '%s' encodes to %zu tokens, not one", trigger_word.c_str(), trigger.size());
        return false;
    }
    const int trigger_id = trigger[0];
    auto tokens = conditioner.tokenize(prompt, 0, 0, true);
    std::vector<int>& ids = tokens.first;
    std::vector<float>& weights = tokens.second;
    size_t begin = 0;
    size_t end = ids.size();
    // The begin and end ids are taken off here because padding adds its own. The test of end
    // against begin keeps a lone id from being removed twice.
    if (!ids.empty() && ids.front() == conditioner.tokenizer.bos_token_id) {
        begin = 1;
    }
    if (end > begin && ids.back() == conditioner.tokenizer.eos_token_id) {
        end -= 1;
    }
    std::vector<int32_t> clean;
    std::vector<float> clean_weights;
    int d = -1;
    out->class_id = -1;
    for (size_t i = begin; i < end; ++i) {
        if (ids[i] != trigger_id) {
            clean.push_back(ids[i]);
            clean_weights.push_back(weights[i]);
            continue;
        }
        if (clean.empty()) {
            continue;  // nothing before the trigger: no class word
        }
        // Only the token directly before the trigger is repeated, so of a class word made of
        // several tokens just the last one is copied. When the trigger occurs more than once, the
        // last occurrence sets d and class_id.
        const int class_id = clean.back();
        const float class_weight = clean_weights.back();
        d = static_cast<int>(clean.size()) - 1;
        out->class_id = class_id;
        // One copy is already in place, so count - 1 are added; a count of 1 adds none. The
        // weights grow in step, to keep one weight per id.
        clean.insert(clean.end(), count - 1, class_id);
        clean_weights.insert(clean_weights.end(), count - 1, class_weight);
    }
    conditioner.tokenizer.pad_tokens(clean, &clean_weights, nullptr, FrozenCLIPEmbedderWithCustomWords::kChunkLen,
                                     FrozenCLIPEmbedderWithCustomWords::kChunkLen, true);
    out->ids.assign(clean.begin(), clean.end());
    out->weights = clean_weights;
    // Sized after padding, so that there is one flag per id. compute later requires as many flags
    // as the prompt embedding has rows.
    out->mask.assign(out->ids.size(), false);
    out->flagged = 0;
    for (size_t k = 0; k < out->mask.size(); ++k) {
        // +1: the begin-of-text id that padding put in front
        if (d > -1 && static_cast<int>(k) >= d + 1 && static_cast<int>(k) <= d + count) {
            out->mask[k] = true;
            ++out->flagged;
        }
    }
    return true;
}

// Builds the identity condition for one request. Each check that fails logs its reason and returns
// false, and since the state is cleared first, before_condition then passes the plain condition
// through. id_cond is set only after the fusion has succeeded, and the prompt text is changed only
// after that.
bool PhotoMakerExtension::prepare_condition(GenerationExtensionConditionContext& ctx) {
    reset_runtime_condition();
    if (!enabled || !id_encoder) {
        return false;
    }
    const sd_photomaker_params_t* pm = ctx.pm_params;
    if (pm == nullptr || pm->id_images_count <= 0 || pm->id_images == nullptr) {
        LOG_WARN("Provided PhotoMaker model file, but NO input ID images");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // Gives null for any other kind of conditioner; the token-level calls below need this one.
    auto* conditioner = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(ctx.conditioner);
    if (conditioner == nullptr || ctx.cond_params == nullptr) {
        LOG_WARN("PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // The fusion network is as wide as the prompt embeddings it rewrites; a
    // one-encoder conditioner's narrower rows cannot go through it.
    const int64_t width = (conditioner->text_runner ? conditioner->text_runner->hidden_size() : 0) +
                          (conditioner->text_runner_2 ? conditioner->text_runner_2->hidden_size() : 0);
    if (width != sizes.embed_dim()) {
        LOG_WARN("PhotoMaker needs %lld-wide prompt embeddings; this conditioner gives %lld",
                 static_cast<long long>(sizes.embed_dim()), static_cast<long long>(width));
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    const int n_images = pm->id_images_count;
    sd::Tensor<float> pixels;
    for (int i = 0; i < n_images; ++i) {
        sd::Tensor<float> image = sd::clip_preprocess(sd::sd_image_to_tensor(pm->id_images[i], -1, -1, true), 224, 224);
        // Images are stacked along dimension 3, so each must have as many values as those before
        // it.
        if (image.empty() || (!pixels.empty() && image.shape()[0] * image.shape()[1] * image.shape()[2] !=
                                                     pixels.shape()[0] * pixels.shape()[1] * pixels.shape()[2])) {
            LOG_WARN("PhotoMaker ID image %d has no pixels or another shape than the first (%s)", i,
                     sd::tensor_shape_to_string(image.shape()).c_str());
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        pixels = pixels.empty() ? image : sd::ops::concat(pixels, image, 3);
    }
    const int64_t t0 = ggml_time_ms();
    // Version 2 uses two class tokens per image. compute compares the flags with sizes.num_tokens
    // for each image, so the 2 here has to agree with that size.
    const int count = pm_version == PM_VERSION_2 ? 2 * n_images : n_images;
    PhotoMakerClassTokens tokens;
    if (!class_tokens(*conditioner, ctx.cond_params->text, count, &tokens)) {
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    if (tokens.flagged == 0) {
        LOG_WARN("PhotoMaker trigger word '%s' was not found in prompt", trigger_word.c_str());
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // A class group that runs past the first chunk is cut by a chunk border
    // (its end-of-text and the next begin-of-text stand among the copies):
    // the flags would then cover other ids than the class word.
    for (size_t k = 0; k < tokens.mask.size(); ++k) {
        if (tokens.mask[k] && tokens.ids[k] != tokens.class_id) {
            // count is at least 1 here, so -1 cannot match it and the test below gives up.
            tokens.flagged = -1;
            break;
        }
    }
    if (tokens.flagged != count) {
        LOG_WARN("PhotoMaker class word does not stand %d times in one prompt chunk (prompt too long?)", count);
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    sd::Tensor<float> face;
    if (pm_version == PM_VERSION_2) {
        if (pm->id_embed_path != nullptr && pm->id_embed_path[0] != '\0') {
            // A file that throws while loading is treated like a missing one: face stays empty and
            // the request goes on without PhotoMaker.
            try {
                face = sd::load_tensor_from_file_as_tensor<float>(pm->id_embed_path);
            } catch (const std::exception&) {
                face = {};
            }
        }
        if (face.empty()) {
            LOG_WARN("Provided PhotoMaker images, but NO valid ID embeds file for PM v2");
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        // A one-dimensional tensor is the embedding of a single face.
        const int64_t faces = face.shape().size() > 1 ? face.shape()[1] : 1;
        if (faces != n_images) {
            LOG_WARN("PhotoMaker image count (%d) does NOT match ID embeds (%d). You should run face_detect.py again.",
                     n_images, static_cast<int>(faces));
            LOG_WARN("%s", kTurnOff);
            return false;
        }
    }
    const ConditionerParams& cp = *ctx.cond_params;
    // Encodes the ids with the repeated class word instead of the prompt text, so that its rows
    // line up with tokens.mask.
    SDCondition cond = conditioner->get_learned_condition_common(ctx.n_threads, tokens.ids, tokens.weights,
                                                                  cp.clip_skip, cp.width, cp.height,
                                                                  cp.zero_embedding);
    sd::Tensor<float> updated;
    if (!cond.context.empty()) {
        updated = id_encoder->compute(ctx.n_threads, pixels, cond.context, face, tokens.mask);
    }
    if (updated.empty()) {
        LOG_ERROR("Photomaker ID Stacking failed");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    // Only the context is replaced; the other parts of the condition stay as the conditioner made
    // them.
    cond.context = std::move(updated);
    id_cond = std::move(cond);
    const int64_t t1 = ggml_time_ms();
    // The style strength is a percentage of the steps and the cast cuts off the fraction: 25 with
    // 30 steps gives 7.5 and so 7.
    start_merge_step = static_cast<int>(pm->style_strength / 100.f * static_cast<float>(ctx.sample_steps));

    // The earlier steps see the prompt without the trigger word.
    const int trigger_id = conditioner->convert_token_to_id(trigger_word)[0];
    std::vector<int> ids = conditioner->tokenize(ctx.cond_params->text, 0, 0, true).first;
    auto it = std::find(ids.begin(), ids.end(), trigger_id);
    if (it != ids.end()) {
        ids.erase(it);
    }
    // Must come after class_tokens, which needs the trigger in this text to find the class word.
    // The positive prompt is encoded from the shortened text later.
    ctx.cond_params->text = conditioner->tokenizer.decode(std::vector<int32_t>(ids.begin(), ids.end()));

    LOG_INFO("Photomaker ID Stacking, taking %lld ms", static_cast<long long>(t1 - t0));
    LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step);
    return true;
}

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    auto e = std::make_shared<PhotoMakerExtension>();
    e->sizes = test_sizes_slot();
    return e;
}

void set_photomaker_test_sizes(const PhotoMakerSizes& sizes) { test_sizes_slot() = sizes; }
