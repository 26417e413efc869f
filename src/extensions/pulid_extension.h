#pragma once
// PuLID: a person's identity embedding reaches a Flux-family image through
// extra cross-attention blocks inside the transformer. The extension loads
// the request's embedding (a GGUF file with the tensor "pulid_id") and hands
// it, with the request's weight, to every Flux model run; the Flux network
// runs its "pulid_ca." blocks over it and adds the weighted result to the
// image tokens.
#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"
#include "extensions/generation_extension.h"

// Width of the identity tokens the Flux blocks read (their "norm1").
constexpr int64_t PULID_ID_WIDTH = 2048;

// Cross-attention of the image tokens (queries) over the identity tokens
// (keys and values).
class PuLIDPerceiverAttentionCA : public GGMLBlock {
public:
    int64_t dim;
    int64_t dim_head;
    int64_t heads;
    int64_t kv_dim;
    int64_t inner;

    PuLIDPerceiverAttentionCA(int64_t dim, int64_t dim_head, int64_t heads, int64_t kv_dim);
    // x: identity tokens [kv_dim, n_id, N]; latents: image tokens
    // [dim, n_img, N]. Returns [dim, n_img, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);
};

// The "pulid_id" tensor of a GGUF file as F32 [ne0, ne1, 1]; empty (with a
// warning, none for an empty path) when the file cannot be read, lacks the
// tensor, has an implausible shape or type, or is not PULID_ID_WIDTH wide
// (the only width the Flux blocks can read).
sd::Tensor<float> load_pulid_id_embedding(const char* path);

class PuLIDExtension : public GenerationExtension {
public:
    bool enabled = false;
    sd::Tensor<float> id_embedding;
    float weight = 1.0f;

    const char* name() const override { return "pulid"; }
    bool is_enabled() const override { return enabled; }
    bool init(const GenerationExtensionInitContext& ctx) override;
    void reset_runtime_condition() override;
    bool prepare_condition(GenerationExtensionConditionContext& ctx) override;
    void before_diffusion(DiffusionParams& params, int step) const override;
};

std::shared_ptr<GenerationExtension> create_pulid_extension();
