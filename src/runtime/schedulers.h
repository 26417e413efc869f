#pragma once
// Sigma schedules: each returns the noise levels a sampler walks, as a rule
// n + 1 values from the largest down to a final 0.
#include <functional>
#include <vector>

#include "loading/model_version.h"

using t_to_sigma_fn = std::function<float(float)>;

class SigmaScheduler {
public:
    virtual std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) = 0;
    virtual ~SigmaScheduler() = default;
};

#define QD_DECLARE_SCHEDULER(Name)                                                                        \
    class Name : public SigmaScheduler {                                                                  \
    public:                                                                                               \
        std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override; \
    };

QD_DECLARE_SCHEDULER(DiscreteScheduler)
QD_DECLARE_SCHEDULER(KarrasScheduler)
QD_DECLARE_SCHEDULER(ExponentialScheduler)
QD_DECLARE_SCHEDULER(SGMUniformScheduler)
QD_DECLARE_SCHEDULER(SimpleScheduler)
QD_DECLARE_SCHEDULER(SmoothStepScheduler)
QD_DECLARE_SCHEDULER(KLOptimalScheduler)
QD_DECLARE_SCHEDULER(LCMScheduler)
QD_DECLARE_SCHEDULER(GITSScheduler)
#undef QD_DECLARE_SCHEDULER

class BongTangentScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
    static std::vector<float> get_bong_tangent_sigmas(int steps, float slope, float pivot, float start, float end);
};

class BetaScheduler : public SigmaScheduler {
public:
    double alpha = 0.6;
    double beta = 0.6;
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
    // Quantile of the beta(a, b) distribution at p (Newton on the regularised
    // incomplete beta function).
    static double beta_quantile(double p, double a, double b);
};

class AYSScheduler : public SigmaScheduler {
public:
    SDVersion version = VERSION_SD1;
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
};

class FluxScheduler : public SigmaScheduler {
public:
    int image_seq_len = 0;
    float base_shift = 0.5f;
    float max_shift = 1.15f;
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
};

class Flux2Scheduler : public SigmaScheduler {
public:
    int image_seq_len = 0;
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
};

class LTX2Scheduler : public SigmaScheduler {
public:
    int tokens = 4096;
    float max_shift = 2.05f;
    float base_shift = 0.95f;
    bool stretch = true;
    float terminal = 0.1f;
    void parse_extra_sample_args(const char* text);
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
};

class LogitNormalScheduler : public SigmaScheduler {
public:
    float mean = 0.0f;
    float std = 1.75f;
    float logsnr_min = -15.0f;
    float logsnr_max = 18.0f;
    bool resolution_aware = true;
    float sigma_hi = 1.0f;
    float sigma_lo = 0.0f;
    void parse_extra_sample_args(int image_seq_len, const char* text);
    std::vector<float> get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn t_to_sigma) override;
    // Acklam's rational approximation of the standard normal quantile.
    static double normal_quantile(double p);
};

// Resamples a decreasing list of positive sigmas to a new length along the
// straight line through their logarithms.
std::vector<float> log_linear_interpolation(std::vector<float> sigma_in, unsigned new_len);

// The GITS noise-level rows of coefficient 1.20 for 2..20 steps.
const std::vector<float>& gits_noise_1_20(unsigned steps);
