#pragma once
// PhotoMaker: photographs of a person personalise an SDXL prompt. The model
// file holds an ID encoder (names under "pmid.") and a LoRA for the UNet.
// The prompt's class word (the word before the trigger "img") is repeated
// once per ID image (twice for version 2), the encoder fuses face features
// into exactly those token embeddings, and from a step derived from the
// style strength on the sampler's positive condition is that ID condition.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "extensions/generation_extension.h"
#include "model/te/clip.h"

enum PMVersion {
    PM_VERSION_1 = 0,
    PM_VERSION_2 = 1,
};

// Widths of the ID encoder. The defaults are the published networks (a
// ViT-L/14 tower whose MLP uses quick GELU, as its configuration says,
// projections 768 + 1280 = 2048, the SDXL context width); tests build the
// same networks narrower.
struct PhotoMakerSizes {
    CLIPSizes tower{1024, 4096, 16, 24, 768, false};
    int64_t projection_2 = 1280;
    int64_t id_embeddings_dim = 512;
    int64_t num_tokens = 2;  // tokens per face (version 2)
    int64_t dim_head = 128;
    int64_t depth = 4;
    int64_t ratio = 4;    // token projection hidden width / face embedding width
    int64_t ff_mult = 4;  // resampler feed-forward

    // Width of the prompt embedding the encoder fuses into.
    int64_t embed_dim() const { return static_cast<int64_t>(tower.projection_dim) + projection_2; }
};

// LayerNorm, fc1, GELU, fc2 (plus the input when residual).
class FuseBlock : public GGMLBlock {
public:
    int64_t in_dim, out_dim, hidden_dim;
    bool use_residual;
    FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Rewrites the class-token rows of a prompt embedding with identity
// features; every other row passes through unchanged.
class FuseModule : public GGMLBlock {
public:
    int64_t embed_dim;
    explicit FuseModule(int64_t embed_dim);
    // prompt_embeds [C, L, 1]; id_embeds [C, P, ...] (P rows in all);
    // mask [L] (0 at class positions, 1 elsewhere); positions I32 [P], the
    // consecutive class positions first .. first + P - 1.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                         ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, int64_t first);
};

// Perceiver resampler over the vision tower's hidden states, refining the
// face tokens.
class FacePerceiverResampler : public GGMLBlock {
public:
    int64_t depth;
    FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads, int64_t embedding_dim,
                           int64_t output_dim, int64_t ff_mult);
    // latents [dim, T, N]; x [embedding_dim, n_x, N] -> [output_dim, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x);
};

// Face embedding -> num_tokens tokens, refined by the resampler.
class QFormerPerceiver : public GGMLBlock {
public:
    int64_t num_tokens;
    int64_t cross_attention_dim;
    bool use_residual;
    QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                     int64_t embedding_dim, bool use_residual, int64_t ratio, int64_t dim_head, int64_t depth,
                     int64_t ff_mult);
    // face [id_embeddings_dim, N]; hidden [embedding_dim, n_x, N] -> [C, T, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* face, ggml_tensor* hidden);
};

// Version 1: the pooled tower output through two projections.
class PhotoMakerIDEncoderBlock : public CLIPVisionModelProjection {
public:
    explicit PhotoMakerIDEncoderBlock(const PhotoMakerSizes& sizes = PhotoMakerSizes());
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                         ggml_tensor* mask, ggml_tensor* positions, int64_t first);
};

// Version 2: face embeddings turned into two tokens each and refined over
// the tower's hidden states.
class PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock : public CLIPVisionModelProjection {
public:
    int64_t cross_attention_dim;
    int64_t num_tokens;
    explicit PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(const PhotoMakerSizes& sizes = PhotoMakerSizes());
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* pixels, ggml_tensor* prompt_embeds,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* face, int64_t first);
};

class PhotoMakerIDEncoder : public GGMLRunner {
public:
    SDVersion version;
    PMVersion pm_version;
    PhotoMakerSizes sizes;
    float style_strength;
    std::string prefix;
    std::shared_ptr<PhotoMakerIDEncoderBlock> id_encoder;
    std::shared_ptr<PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock> id_encoder2;

    PhotoMakerIDEncoder(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                        const std::string& prefix, SDVersion version, PMVersion pm_version, float style_strength,
                        std::shared_ptr<RunnerWeightManager> weight_manager,
                        const PhotoMakerSizes& sizes = PhotoMakerSizes());
    std::string get_desc() override { return "pmid"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    // pixels [224, 224, 3, N]; prompt_embeds [C, L(, 1)]; face_embeds
    // [id_embeddings_dim, N] (version 2; empty for version 1); one mask flag
    // per prompt row, set at the class positions (consecutive, N of them for
    // version 1, N x tokens per face for version 2). Returns the updated
    // prompt embedding [C, L, 1]; empty, with the reason logged, for inputs
    // that do not fit the network or a failed run.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& pixels, const sd::Tensor<float>& prompt_embeds,
                              const sd::Tensor<float>& face_embeds, const std::vector<bool>& class_tokens_mask);

private:
    // Graph inputs are read from host memory when the graph runs, so they
    // live here for the length of one call.
    sd::Tensor<float> class_tokens_mask_host;
    sd::Tensor<int> class_tokens_pos_host;

    ggml_cgraph* build_graph(const sd::Tensor<float>& pixels, const sd::Tensor<float>& prompt_embeds,
                             const std::vector<bool>& class_tokens_mask, const sd::Tensor<float>& face_embeds);
};

// The version a model file is taken for: "v2" anywhere in its path.
PMVersion photomaker_version_of_path(const std::string& path);

// The class-token ids of one request: the prompt's ids with the trigger
// removed and the class word (the id before the trigger) repeated count
// times, padded; flags set at the class copies.
struct PhotoMakerClassTokens {
    std::vector<int> ids;
    std::vector<float> weights;
    std::vector<bool> mask;
    int class_id = -1;
    int flagged = 0;
};

class PhotoMakerExtension : public GenerationExtension {
public:
    std::shared_ptr<PhotoMakerIDEncoder> id_encoder;
    bool enabled = false;
    std::string model_path;
    std::string trigger_word = "img";
    SDCondition id_cond;
    int start_merge_step = -1;
    PMVersion pm_version = PM_VERSION_1;
    // Widths the encoder is built with (tests narrow them).
    PhotoMakerSizes sizes;

    const char* name() const override { return "photomaker"; }
    bool is_enabled() const override { return enabled; }
    bool init(const GenerationExtensionInitContext& ctx) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void collect_loras(std::vector<ModelManager::LoraSpec>& loras) override;
    void add_ignore_tensors(std::set<std::string>& prefixes) const override;
    void runner_done() override;
    void reset_runtime_condition() override;
    bool prepare_condition(GenerationExtensionConditionContext& ctx) override;
    const SDCondition& before_condition(int step, const SDCondition& cond) const override;

    // The class-token ids of a prompt for count copies of the class word:
    // false (with the warning logged) when the trigger does not encode to
    // exactly one id.
    bool class_tokens(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt, int count,
                      PhotoMakerClassTokens* out);
};

std::shared_ptr<GenerationExtension> create_photomaker_extension();
// Test seam: the widths of the encoder that the next created extension
// builds (defaults: the published widths).
void set_photomaker_test_sizes(const PhotoMakerSizes& sizes);
