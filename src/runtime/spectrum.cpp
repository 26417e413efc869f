/*
 * Saves network runs in a sampling loop by extrapolating some results from earlier ones. After
 * setup, each step asks should_forecast: if it agrees, predict writes the forecast; if it declines
 * or predict returns false, the network runs and its output goes to record. Either path moves
 * step_counter on by one, so exactly one of them must complete per step. The two history vectors
 * run in parallel, oldest first, and predict reads what record stored there.
 */
#include "runtime/spectrum.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

void SpectrumState::setup(const sd_cache_params_t& p, const std::vector<float>& sigmas) {
    w = p.spectrum_w;
    // A negative degree would leave the fit without basis functions.
    m = std::max(0, static_cast<int>(p.spectrum_m));
    lam = p.spectrum_lam;
    window = p.spectrum_window;
    flex = p.spectrum_flex;
    warmup = p.spectrum_warmup;
    stop = p.spectrum_stop_percent;
    spacing = static_cast<float>(window);
    // Leaves room for at least one sample per coefficient: m = 7 keeps 8, m = 3 keeps 6.
    capacity = std::max(m + 1, 6);
    // n sigmas bound n - 1 steps: 21 sigmas and a stop of 0.5 give step 10. An empty list must not
    // reach size() - 1, which would wrap.
    stop_step = sigmas.empty() ? 0 : static_cast<int>(stop * static_cast<float>(sigmas.size() - 1));
}

// Maps 0 to -1, 25 to 0 and 50 to 1, the interval on which Chebyshev polynomials stay within -1
// and 1.
float SpectrumState::time_of(int counter) { return (static_cast<float>(counter) / 50.0f) * 2.0f - 1.0f; }

bool SpectrumState::should_forecast() const {
    if (step_counter < warmup) return false;
    if (stop_step > 0 && step_counter >= stop_step) return false;
    if (history_predictions.size() < 2) return false;
    int s = static_cast<int>(std::floor(spacing));
    if (s <= 0) s = 1;
    // With s = 3 two forecasts pass before a real step is due; s = 1 allows none.
    return (forecasts_in_a_row + 1) % s != 0;
}

namespace {
bool cholesky(const std::vector<std::vector<float>>& A, std::vector<std::vector<float>>& L) {
    const size_t b = A.size();
    L.assign(b, std::vector<float>(b, 0.0f));
    for (size_t i = 0; i < b; i++) {
        for (size_t j = 0; j < i; j++) {
            float s = A[i][j];
            for (size_t k = 0; k < j; k++) s -= L[i][k] * L[j][k];
            L[i][j] = s / L[j][j];
        }
        float d = A[i][i];
        for (size_t k = 0; k < i; k++) d -= L[i][k] * L[i][k];
        // Written as a negation so that NaN fails too.
        if (!(d > 0.0f) || !std::isfinite(d)) return false;
        L[i][i] = std::sqrt(d);
    }
    return true;
}
}  // namespace

bool SpectrumState::predict(sd::Tensor<float>* denoised) {
    GGML_ASSERT(denoised != nullptr);
    const size_t N = history_predictions.size();
    if (N < 2) return false;
    const size_t elems = history_predictions.back().size();
    if (denoised->values().size() != elems) return false;
    for (const auto& h : history_predictions)
        if (h.size() != elems) return false;
    const size_t b = static_cast<size_t>(m) + 1;

    std::vector<std::vector<float>> X(N, std::vector<float>(b, 0.0f));
    for (size_t r = 0; r < N; r++) {
        const float tau = history_times[r];
        X[r][0] = 1.0f;
        if (b > 1) X[r][1] = tau;
        for (size_t k = 2; k < b; k++) X[r][k] = (tau + tau) * X[r][k - 1] - X[r][k - 2];
    }
    const float tq = time_of(step_counter);
    std::vector<float> phi(b, 0.0f);
    phi[0] = 1.0f;
    if (b > 1) phi[1] = tq;
    for (size_t k = 2; k < b; k++) phi[k] = (tq + tq) * phi[k - 1] - phi[k - 2];

    // Normal matrix plus lam on the diagonal; a positive lam keeps it factorisable even with fewer
    // samples than coefficients.
    std::vector<std::vector<float>> A(b, std::vector<float>(b, 0.0f));
    for (size_t i = 0; i < b; i++) {
        for (size_t j = 0; j < b; j++) {
            float s = i == j ? lam : 0.0f;
            for (size_t r = 0; r < N; r++) s += X[r][i] * X[r][j];
            A[i][j] = s;
        }
    }
    std::vector<std::vector<float>> L;
    if (!cholesky(A, L)) {
        float t = 0.0f;
        for (size_t i = 0; i < b; i++) t += A[i][i];
        for (size_t i = 0; i < b; i++) A[i][i] += t * 1e-4f / static_cast<float>(b);
        // A second failure would leave a zero on the factor's diagonal; the
        // step runs the network instead of dividing by it.
        if (!cholesky(A, L)) return false;
    }
    // Solves A c = phi in two passes: L z = phi, then transposed L times c = z.
    std::vector<float> z(b), c(b);
    for (size_t i = 0; i < b; i++) {
        float s = phi[i];
        for (size_t k = 0; k < i; k++) s -= L[i][k] * z[k];
        z[i] = s / L[i][i];
    }
    for (size_t ii = b; ii-- > 0;) {
        float s = z[ii];
        for (size_t k = ii + 1; k < b; k++) s -= L[k][ii] * c[k];
        c[ii] = s / L[ii][ii];
    }
    // One weight per stored step, shared by all elements, so the system is solved only once.
    std::vector<float> omega(N);
    for (size_t r = 0; r < N; r++) {
        float s = 0.0f;
        for (size_t k = 0; k < b; k++) s += X[r][k] * c[k];
        omega[r] = s;
    }
    const std::vector<float>& last = history_predictions[N - 1];
    const std::vector<float>& prev = history_predictions[N - 2];
    auto& out = denoised->values();
    const float wl = 1.0f - w;
    for (size_t i = 0; i < elems; i++) {
        float fit = 0.0f;
        for (size_t r = 0; r < N; r++) fit += history_predictions[r][i] * omega[r];
        // With w = 0.4, fit 3, last 2 and prev 1 this gives 0.4 * 3 + 0.6 * 2.5 = 2.7.
        out[i] = fit * w + ((last[i] - prev[i]) * 0.5f + last[i]) * wl;
    }
    step_counter += 1;
    forecasts_in_a_row += 1;
    forecast_count += 1;
    return true;
}

void SpectrumState::record(const sd::Tensor<float>& denoised) {
    history_predictions.push_back(denoised.values());
    history_times.push_back(time_of(step_counter));
    while (static_cast<int>(history_predictions.size()) > capacity) {
        history_predictions.erase(history_predictions.begin());
        history_times.erase(history_times.begin());
    }
    // With window 2 and flex 0.5, two real steps past the warm-up raise the whole-number spacing
    // from 2 to 3.
    if (step_counter >= warmup) spacing += flex;
    forecasts_in_a_row = 0;
    step_counter += 1;
}
