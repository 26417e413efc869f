#pragma once
// Step caches: during a window of the schedule, decide per step whether the
// network output for each condition can be replaced by the residual (output
// minus input) of its last real call, and keep the state for that decision.
#include <cfloat>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tensor/tensor.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"
#include "runtime/spectrum.h"

class Denoiser;

namespace sd_sample {

// Members every per-condition cache state shares.
struct StepCacheCommon {
    bool enabled = false;
    float start_sigma = FLT_MAX;
    float end_sigma = 0.0f;
    bool initialized = false;
    bool need_anchor = true;
    bool skipped = false;
    bool active = false;
    const void* anchor = nullptr;
    int skip_count = 0;
    int last_step = -1;
};

struct EasyCacheCacheEntry {
    std::vector<float> residual;
};

struct UCacheCacheEntry {
    std::vector<float> residual;
};

struct EasyCacheState : StepCacheCommon {
    float threshold = 0.2f;
    float start_percent = 0.15f;
    float end_percent = 0.95f;
    Denoiser* denoiser = nullptr;
    std::unordered_map<const void*, EasyCacheCacheEntry> entries;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float output_size = 0.0f;
    bool has_prev_input = false;
    bool has_prev_output = false;
    bool output_size_positive = false;
    bool has_rate = false;
    float rate = 0.0f;
    float accumulated_change = 0.0f;
    float input_change = 0.0f;
    bool input_change_measured = false;
};

struct UCacheState : StepCacheCommon {
    float threshold = 1.0f;
    float start_percent = 0.15f;
    float end_percent = 0.95f;
    float decay = 1.0f;
    bool relative = true;
    float early_factor = 0.5f;
    float late_factor = 1.5f;
    float normaliser_factor = 1.6f;
    bool reset_on_compute = true;
    Denoiser* denoiser = nullptr;
    std::unordered_map<const void*, UCacheCacheEntry> entries;
    std::vector<float> prev_input;
    std::vector<float> prev_output;
    float output_size = 0.0f;
    bool has_prev_input = false;
    bool has_prev_output = false;
    bool output_size_positive = false;
    bool has_rate = false;
    float rate = 0.0f;
    float input_change = 0.0f;
    bool input_change_measured = false;
    float average_output_change = 0.0f;
    bool average_ready = false;
    int real_calls = 0;
    int total_steps = 0;
    int consecutive_reuses = 0;
    float accumulated_change = 0.0f;

    // Output becomes input + residual of the condition's entry when the
    // counts agree; otherwise nothing happens. Returns whether it did.
    bool apply_cache(const void* cond, const sd::Tensor<float>& input, sd::Tensor<float>* output) const;
};

struct CacheDitConditionState : StepCacheCommon {
    struct CacheEntry {
        std::vector<float> residual;
        std::vector<float> prev_input;
        std::vector<float> prev_output;
        bool valid = false;
    };
    bool dbcache = false;
    int fn_blocks = 8;
    int bn_blocks = 0;
    float threshold = 0.08f;
    int warmup = 8;
    std::vector<int> step_list;
    bool taylorseer = false;
    int taylorseer_order = 1;
    int warmup_countdown = 0;
    std::vector<std::vector<float>> derivatives;
    std::vector<std::vector<float>> prev_derivatives;
    int last_derivative_step = -1;
    // Settings copied from the request that no decision reads.
    int aux_1 = -1, aux_2 = -1, aux_4 = 1;
    bool aux_flag = true;
    std::unordered_map<const void*, CacheEntry> entries;

    // The threshold scaled by the front and back block counts.
    float effective_threshold() const;
};

struct SampleCacheRuntime {
    int mode = 0;
    EasyCacheState easycache;
    UCacheState ucache;
    CacheDitConditionState cachedit;
    SpectrumState spectrum;
    bool spectrum_enabled = false;

    bool easycache_enabled() const { return mode == 1; }
    bool ucache_enabled() const { return mode == 2; }
    bool cachedit_enabled() const { return mode == 3; }

    // The forecast check the driver makes before evaluating a step.
    bool spectrum_should_forecast() const { return spectrum_enabled && spectrum.should_forecast(); }
};

SampleCacheRuntime init_sample_cache_runtime(SDVersion version, const sd_cache_params_t* params, Denoiser* denoiser,
                                             const std::vector<float>& sigmas);

class SampleStepCacheDispatcher {
public:
    SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int step, float sigma);
    bool before_condition(const void* condition, const sd::Tensor<float>& input, sd::Tensor<float>* output);
    void after_condition(const void* condition, const sd::Tensor<float>& input, const sd::Tensor<float>& output);
    bool is_step_skipped() const;

private:
    StepCacheCommon* state() const;
    bool state_ready() const;
    void start_step();
    bool decide(const void* anchor, const sd::Tensor<float>& input, sd::Tensor<float>* output);
    bool reuse(const void* condition, const sd::Tensor<float>& input, sd::Tensor<float>* output);

    SampleCacheRuntime& runtime_;
    int step_;
    float sigma_;
    int step_index_;
};

void log_sample_cache_summary(const SampleCacheRuntime& runtime, uint64_t total_steps);

// Parses a CacheDIT step list ("3,5,7," style decimal integers). Returns
// false with a message in *error for an empty or non-numeric item.
bool parse_cachedit_step_list(const char* text, std::vector<int>& out, std::string* error);

// Mean absolute difference and mean absolute value of float lists.
float mean_abs_change(const std::vector<float>& a, const std::vector<float>& b);
float mean_abs_size(const std::vector<float>& a);

}  // namespace sd_sample
