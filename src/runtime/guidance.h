/*
 * Carries one sampling step's predictions through combiners that share the same forward call. The
 * caller fills a GuidanceInput, a combiner turns it into a GuiderOutput, and that output can be
 * handed on to the next combiner. The free functions at the end turn one argument string into the
 * settings.
 */
#pragma once
// Per-step guidance: the records that travel between the step callback, the
// combiners and the samplers, the three combiners, and the guidance keys of
// the extra sample arguments.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace sd {
namespace guidance {

// The tensors are borrowed and must outlive the forward call; a null pointer or an empty tensor
// marks a prediction as absent.
struct GuidanceInput {
    int step = 0;
    size_t sigma_count = 0;
    const sd::Tensor<float>* cond = nullptr;
    const sd::Tensor<float>* uncond = nullptr;
    const sd::Tensor<float>* img_cond = nullptr;
    // Called only when skip-layer guidance applies to the step; an empty result signals failure.
    std::function<sd::Tensor<float>()> skip_layer_fn;
};

struct GuiderOutput {
    sd::Tensor<float> denoised;
    // None of the three combiners fills this tensor or the two after it.
    sd::Tensor<float> cond_denoised;
    sd::Tensor<float> uncond_denoised;
    sd::Tensor<float> img_cond_denoised;
    sd::Tensor<float> skip_layer_denoised;
};

// The defaults are neutral: eta 1, no momentum and no norm limit leave the guidance difference
// unchanged.
struct AdaptiveProjectedGuidanceParams {
    float eta = 1.0f;
    float momentum = 0.0f;
    float norm_threshold = 0.0f;
    float norm_threshold_smoothing = 0.0f;
};

class BaseGuidance {
public:
    virtual ~BaseGuidance() = default;
    // A given scale stands in for the combiner's text scale; skip-layer guidance ignores it and
    // uses its own member.
    virtual GuiderOutput forward(const GuidanceInput& input, GuiderOutput output,
                                 std::optional<float> scale) const = 0;
};

class ClassifierFreeGuidance : public BaseGuidance {
public:
    float txt_cfg;
    float img_cfg;
    ClassifierFreeGuidance(float txt_cfg, float img_cfg) : txt_cfg(txt_cfg), img_cfg(img_cfg) {}
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;
};

class AdaptiveProjectedGuidance : public BaseGuidance {
public:
    float txt_cfg;
    float img_cfg;
    AdaptiveProjectedGuidanceParams params;
    // Mutable because forward is const yet has to carry this sum over to the next step.
    mutable sd::Tensor<float> momentum_buffer;
    AdaptiveProjectedGuidance(float txt_cfg, float img_cfg, AdaptiveProjectedGuidanceParams params)
        : txt_cfg(txt_cfg), img_cfg(img_cfg), params(params) {}
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;
};

class SkipLayerGuidance : public BaseGuidance {
public:
    SkipLayerGuidance(std::vector<int> layers, float scale, float layer_start, float layer_end)
        : layers_(std::move(layers)), scale(scale), layer_start(layer_start), layer_end(layer_end) {}
    const std::vector<int>& layers() const { return layers_; }
    bool is_enabled_for_step(const GuidanceInput& input) const;
    GuiderOutput forward(const GuidanceInput& input, GuiderOutput output, std::optional<float> scale) const override;

private:
    std::vector<int> layers_;

public:
    float scale;
    // This and layer_end are fractions of sigma_count, turned into step bounds on each call.
    float layer_start;
    float layer_end;
};

AdaptiveProjectedGuidanceParams parse_adaptive_projected_guidance_args(const char* extra_args);
bool is_adaptive_projected_guidance_enabled(const AdaptiveProjectedGuidanceParams& params);
bool parse_skip_layer_guidance_uncond_arg(const char* extra_args);
std::vector<float> parse_guidance_schedule(const char* extra_args);
std::vector<float> parse_guidance_schedule_from_spec(std::string spec);

}  // namespace guidance
}  // namespace sd
