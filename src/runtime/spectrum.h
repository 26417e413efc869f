#pragma once
// Spectrum step forecaster: after a warm-up, whole steps take a forecast of
// their denoised prediction from the predictions of earlier real steps (a
// ridge fit over Chebyshev polynomials of the step time blended with a
// half-step linear extrapolation), with real steps spaced ever wider apart.
#include <vector>

#include "core/tensor/tensor.h"
#include "ruvidu-zodizodud.h"

struct SpectrumState {
    float w = 0.4f;
    int m = 3;
    float lam = 1.0f;
    int window = 2;
    float flex = 0.5f;
    int warmup = 4;
    float stop = 0.9f;
    int step_counter = 0;
    int forecasts_in_a_row = 0;
    float spacing = 2.0f;
    int capacity = 6;
    int stop_step = 0;
    int forecast_count = 0;
    std::vector<std::vector<float>> history_predictions;
    std::vector<float> history_times;

    // Copies the settings and derives spacing, capacity and stop step for a
    // run over the given sigma list.
    void setup(const sd_cache_params_t& params, const std::vector<float>& sigmas);

    // Step time: the counter mapped as if every run had 50 steps.
    static float time_of(int counter);

    // Whether the coming call of the step function should take a forecast.
    bool should_forecast() const;

    // Writes the forecast into *denoised (which must already hold as many
    // elements as each history prediction). Returns false, leaving *denoised
    // and the counters unchanged, when no sound forecast can be made (the
    // normal matrix cannot be factorised even after the diagonal boost, or
    // the sizes do not match); the caller then runs the network instead.
    bool predict(sd::Tensor<float>* denoised);

    // Records the denoised prediction of a real step.
    void record(const sd::Tensor<float>& denoised);
};
