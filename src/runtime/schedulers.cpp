/*
 * Turns a step count into the list of noise levels that a sampling loop walks, ending in 0 once
 * there is at least one step and the request is accepted. Some schedules pick timesteps in the 0
 * to 999 range and map them through the caller's t_to_sigma. Others interpolate between sigma_min
 * and sigma_max, resample a fixed table, or bend an even 1 to 0 ramp for flow models. The objects
 * hold only their public settings, so these must be set, and extra arguments parsed, before
 * get_sigmas runs. A request for zero steps yields an empty list, a lone 0 or a lone 1, depending
 * on the schedule.
 */
#include "runtime/schedulers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/platform/util.h"

// ------------------------------------------------------------------ formula schedules

std::vector<float> DiscreteScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    // Timesteps are evenly spaced and include both ends: n = 4 has a step of 333 and gives 999,
    // 666, 333 and 0, followed by the closing sigma 0.
    std::vector<float> out;
    if (n == 0) return out;
    // One step has no spacing, and the division by n - 1 below would divide by zero.
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    float step = 999.0f / static_cast<float>(n - 1);
    for (unsigned i = 0; i < n; i++) out.push_back(t_to_sigma(999.0f - static_cast<float>(i) * step));
    out.push_back(0.0f);
    return out;
}

std::vector<float> KarrasScheduler::get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn) {
    // Written as a negated comparison so that NaN is replaced by the floor as well as zero and
    // negative values.
    if (!(sigma_min > 1e-6f)) sigma_min = 1e-6f;
    // Levels are evenly spaced in the 1/rho power of sigma and then raised back to rho, which puts
    // the short steps at the low-noise end.
    const float rho = 7.0f;
    const double inv = static_cast<double>(1.0f / rho);
    float min_inv = static_cast<float>(std::pow(static_cast<double>(sigma_min), inv));
    float max_inv = static_cast<float>(std::pow(static_cast<double>(sigma_max), inv));
    // The extra element is already the final 0, so the loop fills only the first n, and n = 0
    // returns a lone 0.
    std::vector<float> out(n + 1, 0.0f);
    for (unsigned i = 0; i < n; i++) {
        float f = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
        float base = max_inv + f * (min_inv - max_inv);
        out[i] = static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(rho)));
    }
    return out;
}

// Equal steps in log sigma give a constant ratio between neighbours: bounds 10 and 0.1 with n = 3
// give 10, 1, 0.1 and then 0. Both bounds must be positive for the logarithms to be finite.
std::vector<float> ExponentialScheduler::get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn) {
    if (n == 0) return {0.0f};
    float lmin = std::log(sigma_min), lmax = std::log(sigma_max);
    float step = n > 1 ? (lmax - lmin) / static_cast<float>(n - 1) : 0.0f;
    std::vector<float> out;
    for (unsigned i = 0; i < n; i++) out.push_back(std::exp(lmax - static_cast<float>(i) * step));
    out.push_back(0.0f);
    return out;
}

// Divides the range by n rather than n - 1, so the timestep near 0 is computed in ts[n] but not
// emitted. For n = 4 the timesteps are 999, 749.25, 499.5 and 249.75, and the closing 0 takes the
// place of the fifth.
std::vector<float> SGMUniformScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    if (n == 0) return {0.0f};
    std::vector<float> ts(n + 1);
    ts[0] = 999.0f;
    float step = -999.0f / static_cast<float>(n);
    for (unsigned i = 1; i <= n; i++) ts[i] = ts[i - 1] + step;
    std::vector<float> out;
    for (unsigned i = 0; i < n; i++) out.push_back(t_to_sigma(ts[i]));
    out.push_back(0.0f);
    return out;
}

std::vector<float> SimpleScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    std::vector<float> out;
    if (n == 0) return out;
    float step = 1000.0f / static_cast<float>(n);
    for (unsigned i = 0; i < n; i++) {
        // Truncation keeps the timesteps whole: n = 3 has a step of 333.33, so a is 0, 333 and 666
        // and t is 999, 666 and 333.
        int a = static_cast<int>(static_cast<float>(i) * step);
        // Keeps the timestep from going negative should a ever pass 999.
        float t = a > 999 ? 0.0f : static_cast<float>(999 - a);
        out.push_back(t_to_sigma(t));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> SmoothStepScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    std::vector<float> out;
    if (n == 0) return out;
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    for (unsigned i = 0; i < n; i++) {
        float x = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        // The cubic 3x^2 - 2x^3 is flat at both ends, so timesteps crowd near high and low noise
        // and spread in the middle. For n = 4, x runs 1, 0.75, 0.5, 0.25 and the rounded timesteps
        // are 999, 843, 500 and 156.
        float v = (3.0f - 2.0f * x) * x * x * 999.0f;
        out.push_back(t_to_sigma(std::round(v)));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> KLOptimalScheduler::get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn) {
    std::vector<float> out;
    if (n == 0) return out;
    // Returns sigma_max as given and avoids the division by n - 1 below.
    if (n == 1) return {sigma_max, 0.0f};
    float amin = std::atan(std::max(sigma_min, 1e-6f));
    float amax = std::atan(sigma_max);
    for (unsigned i = 0; i < n; i++) {
        float f = static_cast<float>(i) / static_cast<float>(n - 1);
        // Blends linearly between the arctangents of the two bounds, so i = 0 gives back sigma_max
        // and i = n - 1 the floored sigma_min, up to rounding. With sigma_max 1 and a sigma_min
        // near 0, the middle of three values is tan(pi/8), about 0.414.
        out.push_back(std::tan(f * amin + (1.0f - f) * amax));
    }
    out.push_back(0.0f);
    return out;
}

std::vector<float> LCMScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    std::vector<float> out;
    for (unsigned i = 0; i < n; i++) {
        // Picks n entries from a grid of 50 timesteps that are 20 apart, from 999 down to 19. For
        // n = 4 the indices are 0, 12, 25 and 37 and the timesteps 999, 759, 499 and 259. Above 50
        // steps the integer division repeats indices, so neighbouring sigmas can be equal.
        uint32_t index = (static_cast<uint32_t>(i) * 50u) / static_cast<uint32_t>(n);
        float t = static_cast<float>((50 - static_cast<int>(index)) * 20 - 1);
        out.push_back(t_to_sigma(t));
    }
    out.push_back(0.0f);
    return out;
}

// Builds one falling arctangent segment of the given length. The raw curve is rescaled by its own
// values at the first and last index, so it begins at start and ends at end whatever the slope and
// pivot; those only decide where the drop is steepest, which is around the pivot.
std::vector<float> BongTangentScheduler::get_bong_tangent_sigmas(int steps, float slope, float pivot, float start,
                                                                 float end) {
    std::vector<float> out;
    if (steps <= 0) return out;
    // Arctangent lies between -pi/2 and pi/2; this factor brings it to about -1 to 1, and the
    // later add-one-and-halve moves it into 0 to 1.
    const float k = 0.63661975f;
    auto A = [&](float x) { return std::atan((x - pivot) * -slope); };
    float smax = (A(0.0f) * k + 1.0f) * 0.5f;
    float smin = (A(static_cast<float>(steps - 1)) * k + 1.0f) * 0.5f;
    float srange = smax - smin;
    // A curve with no usable height cannot be normalised, since inv would blow up. This is the
    // case for a single step, where both ends coincide, and for a slope close to zero; longer
    // lists then fall back to a straight line.
    if (std::fabs(srange) < 1e-8f) {
        if (steps == 1) return {start};
        for (int i = 0; i < steps; i++) {
            out.push_back(start + (static_cast<float>(i) / static_cast<float>(steps - 1)) * (end - start));
        }
        return out;
    }
    float inv = 1.0f / srange;
    for (int i = 0; i < steps; i++) {
        float v = (A(static_cast<float>(i)) * k + 1.0f) * 0.5f;
        out.push_back((v - smin) * inv * (start - end) + end);
    }
    return out;
}

std::vector<float> BongTangentScheduler::get_sigmas(unsigned n, float sigma_min, float sigma_max, t_to_sigma_fn) {
    std::vector<float> out;
    if (n == 0) return out;
    // The two segments share the middle value and one copy is dropped, so N values in total leave
    // n + 1. For n = 8, N is 10 and s is 6: five values remain from the first segment, four come
    // from the second, nine in all.
    int N = static_cast<int>(n) + 2;
    float middle = (sigma_max - sigma_min) * 0.5f + sigma_min;
    int s = static_cast<int>(0.6f * static_cast<float>(N));
    // Equals 8 / N, so the slope shrinks as the list grows and the curve keeps about the same
    // shape for different step counts.
    float slope = 0.2f / (static_cast<float>(N) / 40.0f);
    // The first pivot lies just past this segment's end and the second at the start of the next
    // one, so the list changes slowly at both extremes and fastest around middle.
    std::vector<float> st1 = get_bong_tangent_sigmas(s, slope, static_cast<float>(s), sigma_max, middle);
    std::vector<float> st2 = get_bong_tangent_sigmas(N - s, slope, 0.0f, middle, sigma_min);
    // The last value is middle, with which st2 begins; keeping it would give the sampler a step of
    // zero length.
    if (!st1.empty()) st1.pop_back();
    out = st1;
    out.insert(out.end(), st2.begin(), st2.end());
    out.resize(n + 1, sigma_min);
    // Overwrites the sigma_min that ends the second segment, so the walk finishes at zero noise.
    out[n] = 0.0f;
    return out;
}

// ------------------------------------------------------------------ beta

namespace {
// Evaluates the continued fraction of the incomplete beta function by the modified Lentz method. c
// and d carry the running numerator and denominator ratios, and h accumulates their product. It
// converges quickly only for x below about (a + 1) / (a + b + 2), which beta_quantile ensures by
// choosing the side.
double betacf(double a, double b, double x) {
    const int max_iter = 200;
    const double eps = 3e-7, fpmin = 1e-30;
    double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    // Here and below, a ratio too close to zero is replaced by a tiny number so that the next
    // reciprocal stays finite.
    if (std::fabs(d) < fpmin) d = fpmin;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= max_iter; m++) {
        int m2 = 2 * m;
        // Each pass applies two terms of the fraction, first the even and then the odd
        // coefficient; both must update h before convergence is tested.
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < fpmin) d = fpmin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < fpmin) c = fpmin;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < fpmin) d = fpmin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < fpmin) c = fpmin;
        d = 1.0 / d;
        double del = d * c;
        h *= del;
        // The last factor no longer changes h noticeably. If this is not reached within max_iter
        // passes, the current estimate is returned.
        if (std::fabs(del - 1.0) < eps) break;
    }
    return h;
}
}  // namespace

double BetaScheduler::beta_quantile(double p, double a, double b) {
    // Logarithm of the beta function, used to normalise both the distribution function and the
    // density; it does not depend on x, so it is computed once.
    double lnB = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    double x = 0.5;
    for (int it = 0; it < 30; it++) {
        double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - lnB);
        double F;
        // Past this point the fraction converges slowly, so the symmetry I_x(a, b) = 1 -
        // I_(1-x)(b, a) is used to evaluate the other tail.
        if (x < (a + 1.0) / (a + b + 2.0)) {
            F = front * betacf(a, b, x) / a;
        } else {
            F = 1.0 - front * betacf(b, a, 1.0 - x) / b;
        }
        if (std::fabs(F - p) < 1e-10) return x;
        double pdf = std::exp((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - lnB);
        x = x - (F - p) / pdf;
        // A Newton step can leave the interval, and the logarithms need x strictly between 0 and
        // 1. With the default parameters p = 1 settles on the upper limit, which get_sigmas rounds
        // to timestep 999.
        if (x <= 0.0) x = 1e-10;
        if (x >= 1.0) x = 0.9999999999;
    }
    return x;
}

std::vector<float> BetaScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn t_to_sigma) {
    std::vector<float> out;
    if (n == 0) return out;
    if (n == 1) return {t_to_sigma(999.0f), 0.0f};
    long prev = -1;
    bool have_prev = false;
    for (unsigned i = 0; i < n; i++) {
        // p falls from 1 to 1/n. With both parameters at their default 0.6 the density is highest
        // near 0 and 1, so the timesteps gather at both ends of the range.
        double p = 1.0 - static_cast<double>(i) / static_cast<double>(n);
        double x = beta_quantile(p, alpha, beta);
        long t = std::lround(999.0 * x);
        // Close quantiles can round to the same timestep. Repeats are dropped, so the list may be
        // shorter than n + 1 and callers must use its real size.
        if (have_prev && t == prev) continue;
        prev = t;
        have_prev = true;
        out.push_back(t_to_sigma(static_cast<float>(t)));
    }
    out.push_back(0.0f);
    return out;
}

// ------------------------------------------------------------------ tabled schedules

std::vector<float> log_linear_interpolation(std::vector<float> sigma_in, unsigned new_len) {
    // Works on ascending logarithms over positions 0 to 1 and reverses the result at the end.
    // Resampling {100, 1} to three values gives 100, 10 and 1. A new length of 1 yields the
    // smallest input, and a single input is simply repeated.
    std::vector<float> out;
    const size_t k = sigma_in.size();
    if (new_len == 0 || k == 0) return out;
    if (k == 1) return std::vector<float>(new_len, sigma_in[0]);
    std::vector<float> xs(k), ys(k), new_xs(new_len);
    xs[0] = 0.0f;
    float step = 1.0f / static_cast<float>(k - 1);
    for (size_t i = 1; i < k; i++) xs[i] = xs[i - 1] + step;
    // Reads the input from its end, so ys rises from the smallest level; all inputs must be
    // positive.
    for (size_t i = 0; i < k; i++) ys[i] = std::log(sigma_in[k - 1 - i]);
    new_xs[0] = 0.0f;
    if (new_len > 1) {
        float nstep = 1.0f / static_cast<float>(new_len - 1);
        for (unsigned i = 1; i < new_len; i++) new_xs[i] = new_xs[i - 1] + nstep;
    }
    if (new_xs[0] < xs[0]) new_xs[0] = xs[0];
    // The positions are running float sums and can drift past the last known one; clamping keeps
    // the final value from being extrapolated.
    if (new_xs[new_len - 1] > xs[k - 1]) new_xs[new_len - 1] = xs[k - 1];
    std::vector<double> ny(new_len);
    // The new positions ascend, so the segment index only moves forward; it stops at k - 2, which
    // keeps j + 1 inside the arrays.
    size_t j = 0;
    for (unsigned m = 0; m < new_len; m++) {
        float x = new_xs[m];
        while (j + 2 < k && x > xs[j + 1]) j++;
        double w = (static_cast<double>(x) - xs[j]) / (static_cast<double>(xs[j + 1]) - xs[j]);
        ny[m] = w * ys[j + 1] + (1.0 - w) * ys[j];
    }
    out.resize(new_len);
    for (unsigned m = 0; m < new_len; m++) out[m] = static_cast<float>(std::exp(ny[new_len - 1 - m]));
    return out;
}

namespace {
// The three AYS tables hold eleven levels each, enough for ten steps; other step counts are
// resampled from them.
const std::vector<float> kAysSD15 = {14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f,  1.3943805f,
                                     0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f};
const std::vector<float> kAysSDXL = {14.614641f, 6.3184485f, 3.768179f,   2.181148f,   1.3405244f,  0.8620721f,
                                     0.5550693f, 0.37985408f, 0.23323642f, 0.11141882f, 0.029167159f};
const std::vector<float> kAysSVD = {700.0f, 54.5f, 15.886f, 7.977f, 4.248f, 1.789f,
                                    0.981f, 0.403f, 0.173f, 0.034f, 0.002f};

// Row r serves r + 2 steps and holds r + 3 levels. gits_noise_1_20 relies on this order, so rows
// cannot be added or removed in the middle.
const std::vector<std::vector<float>> kGits120 = {
    {14.614641f, 0.803307f, 0.02916753f},
    {14.614641f, 1.5627164f, 0.52423614f, 0.02916753f},
    {14.614641f, 2.3632607f, 0.9219232f, 0.36617002f, 0.02916753f},
    {14.614641f, 2.8448498f, 1.2415324f, 0.5951632f, 0.25053367f, 0.02916753f},
    {14.614641f, 5.855201f, 2.050391f, 0.9535092f, 0.4557369f, 0.17026083f, 0.02916753f},
    {14.614641f, 5.855201f, 2.4507027f, 1.2415324f, 0.64427125f, 0.29807833f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.4507027f, 1.3696446f, 0.803307f, 0.4557369f, 0.25053367f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.8448498f, 1.6155815f, 0.9535092f, 0.5951632f, 0.36617002f, 0.19894916f, 0.09824532f,
     0.02916753f},
    {14.614641f, 5.855201f, 2.8448498f, 1.6705002f, 1.0889534f, 0.7480705f, 0.5011838f, 0.32104823f, 0.19894916f,
     0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.955964f, 1.8488066f, 1.2415324f, 0.83188516f, 0.5951632f, 0.41087446f, 0.27464288f,
     0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 3.0727797f, 1.9803514f, 1.3696446f, 0.9535092f, 0.6951509f, 0.5011838f, 0.36617002f,
     0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 6.773091f, 3.4613946f, 2.3632607f, 1.5627164f, 1.0889534f, 0.803307f, 0.5951632f, 0.4557369f,
     0.34370604f, 0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 6.773091f, 3.4613946f, 2.4507027f, 1.6155815f, 1.162866f, 0.86115354f, 0.64427125f, 0.5011838f,
     0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.41087446f, 0.32104823f, 0.25053367f, 0.19894916f, 0.13792117f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.41087446f, 0.34370604f, 0.27464288f, 0.22545385f, 0.17026083f, 0.13792117f, 0.09824532f,
     0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2015727f, 0.9219232f, 0.7213385f,
     0.5711902f, 0.4557369f, 0.36617002f, 0.29807833f, 0.25053367f, 0.19894916f, 0.17026083f, 0.13792117f,
     0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f, 0.7480705f,
     0.5951632f, 0.4783645f, 0.38853383f, 0.32104823f, 0.27464288f, 0.22545385f, 0.19894916f, 0.17026083f,
     0.13792117f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f, 0.7480705f,
     0.5951632f, 0.5011838f, 0.41087446f, 0.34370604f, 0.29807833f, 0.25053367f, 0.22545385f, 0.19894916f,
     0.17026083f, 0.13792117f, 0.09824532f, 0.02916753f},
};
}  // namespace

const std::vector<float>& gits_noise_1_20(unsigned steps) {
    // Static, so that the reference returned for an unsupported step count stays valid after the
    // call.
    static const std::vector<float> empty;
    if (steps < 2 || steps > 20) return empty;
    return kGits120[steps - 2];
}

std::vector<float> AYSScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn) {
    const std::vector<float>* table = nullptr;
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            LOG_INFO("AYS_SCHEDULER using SD1.5 noise levels");
            table = &kAysSD15;
            break;
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            // No table of their own: these share the SD 1.x noise range, so the
            // SD1.5 levels are the closest fit.
            LOG_WARN("AYS_SCHEDULER not designed for SD2.X models");
            table = &kAysSD15;
            break;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            LOG_INFO("AYS_SCHEDULER using SDXL noise levels");
            table = &kAysSDXL;
            break;
        case VERSION_SVD:
            LOG_INFO("AYS_SCHEDULER using SVD noise levels");
            table = &kAysSVD;
            break;
        default:
            // An all-zero list would sample nothing and pass for success; an
            // empty list makes the caller refuse the request.
            LOG_ERROR("Version not compatible with AYS_SCHEDULER scheduler");
            return {};
    }
    std::vector<float> out;
    // Ten steps match the eleven table entries and use them unchanged; 20 steps, for example,
    // interpolate to 21 values.
    if (table->size() == n + 1) {
        out = *table;
    } else {
        out = log_linear_interpolation(*table, n + 1);
    }
    // Replaces the smallest table level, so the last step goes all the way to zero noise. With n =
    // 0 this leaves a lone 0.
    out[n] = 0.0f;
    return out;
}

std::vector<float> GITSScheduler::get_sigmas(unsigned n, float, float sigma_max, t_to_sigma_fn) {
    // Refuses NaN as well as zero and negative values. Beyond this check sigma_max has no effect:
    // the levels come from the table unscaled.
    if (!(sigma_max > 0.0f)) return {};
    // No row exists below two steps, and writing out[n] on the empty row would go out of bounds.
    if (n < 2) return {};
    // Up to 20 steps the row already has n + 1 entries; longer lists stretch the 20-step row.
    std::vector<float> out = n <= 20 ? gits_noise_1_20(n) : log_linear_interpolation(gits_noise_1_20(20), n + 1);
    out[n] = 0.0f;
    return out;
}

// ------------------------------------------------------------------ flow schedules

namespace {
// Bends a time in (0, 1] towards 1 for positive mu and leaves it unchanged for mu = 0. With
// exp(mu) = 3, t = 0.5 becomes 3 / (3 + 2 - 1) = 0.75. Callers handle t = 0 themselves because of
// the 1 / t.
float time_shift(float mu, float t) {
    float e = std::exp(mu);
    return e / (e + 1.0f / t - 1.0f);
}
}  // namespace

std::vector<float> FluxScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn) {
    // mu lies on a line through base_shift at 256 tokens and max_shift at 4096, and is
    // extrapolated outside that range. With the defaults, 4096 tokens give mu = 1.15, which lifts
    // t = 0.5 to about 0.76.
    float slope = (max_shift - base_shift) / 3840.0f;
    float mu = (base_shift - 256.0f * slope) + slope * static_cast<float>(image_seq_len);
    LOG_DEBUG("Flux scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, mu);
    if (n == 0) return {1.0f};
    std::vector<float> out;
    for (unsigned i = 0; i <= n; i++) {
        float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        out.push_back(t <= 0.0f ? 0.0f : time_shift(mu, t));
    }
    out[n] = 0.0f;
    return out;
}

std::vector<float> Flux2Scheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn) {
    float L = static_cast<float>(image_seq_len);
    float mu = 0.00016927f * L + 0.45666666f;
    // Up to this length mu also depends on the step count, along a line through m10 at 10 steps
    // and the first estimate at 200. For 4096 tokens these are about 2.256 and 1.150, so 20 steps
    // give about 2.198. Longer sequences use the first estimate for any step count.
    if (image_seq_len <= 4300) {
        float m10 = 8.73809524e-05f * L + 1.89833333f;
        float a = (mu - m10) / 190.0f;
        mu = (mu - 200.0f * a) + a * static_cast<float>(n);
    }
    LOG_DEBUG("Flux2 scheduler: image_seq_len=%d, steps=%u, mu=%.3f", image_seq_len, n, mu);
    if (n == 0) return {1.0f};
    std::vector<float> out;
    for (unsigned i = 0; i <= n; i++) {
        float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        float s;
        if (t <= 0.0f) {
            s = 0.0f;
        } else if (t >= 1.0f) {
            s = 1.0f;
        } else {
            s = time_shift(mu, t);
        }
        out.push_back(s);
    }
    out[n] = 0.0f;
    return out;
}

// Overwrites the schedule's settings from key=value text, so it has to run before get_sigmas. A
// value that fails to parse is logged, while an unknown key passes without a warning.
void LTX2Scheduler::parse_extra_sample_args(const char* text) {
    for (const auto& kv : parse_key_value_args(text, "ltx2 scheduler arg")) {
        bool ok = true;
        if (kv.first == "max_shift") {
            ok = parse_strict_float(kv.second, max_shift);
        } else if (kv.first == "base_shift") {
            ok = parse_strict_float(kv.second, base_shift);
        } else if (kv.first == "terminal") {
            ok = parse_strict_float(kv.second, terminal);
        } else if (kv.first == "stretch") {
            ok = parse_strict_bool(kv.second, stretch);
        }
        if (!ok) LOG_WARN("ignoring invalid ltx2 scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
    }
}

std::vector<float> LTX2Scheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn) {
    if (n == 0) return {0.0f};
    float m = (max_shift - base_shift) / 3072.0f;
    // The shift is linear in the token count: base_shift at 1024 tokens and max_shift at 4096.
    float shift = static_cast<float>(tokens) * m + (base_shift - 1024.0f * m);
    float c = std::exp(shift);
    // Capped below 1 because the stretch divides by 1 - term; a NaN terminal counts as 0.
    float term = std::min(0.99f, std::max(0.0f, terminal));
    if (std::isnan(terminal)) term = 0.0f;
    LOG_DEBUG("LTX2 scheduler: tokens=%d, shift=%.4f, stretch=%d, terminal=%.4f", tokens, shift, stretch ? 1 : 0, term);
    std::vector<float> out;
    for (unsigned i = 0; i <= n; i++) {
        float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        out.push_back(t == 0.0f ? 0.0f : c / (c + 1.0f / t - 1.0f));
    }
    // Rescales the distance from 1 so that the last non-zero level lands on term while the first
    // stays at 1. With the defaults and n = 3, the levels 1, 0.940, 0.795, 0 become 1, 0.734, 0.1,
    // 0. A single step is left out, since its only non-zero level is the starting 1.
    if (stretch && out.size() > 2) {
        float scale = (1.0f - out[n - 1]) / (1.0f - term);
        // When the levels are all practically 1 there is no distance to stretch, and dividing by
        // scale would blow up.
        if (scale > 1e-8f) {
            for (unsigned j = 0; j < n; j++) out[j] = 1.0f - (1.0f - out[j]) / scale;
        }
    }
    out[n] = 0.0f;
    return out;
}

void LogitNormalScheduler::parse_extra_sample_args(int image_seq_len, const char* text) {
    if (text != nullptr) {
        for (const auto& kv : parse_key_value_args(text, "logit-normal scheduler arg")) {
            bool ok = true;
            if (kv.first == "mu") {
                ok = parse_strict_float(kv.second, mean);
            } else if (kv.first == "std") {
                ok = parse_strict_float(kv.second, std);
            } else if (kv.first == "logsnr_min") {
                ok = parse_strict_float(kv.second, logsnr_min);
            } else if (kv.first == "logsnr_max") {
                ok = parse_strict_float(kv.second, logsnr_max);
            } else if (kv.first == "resolution_aware") {
                ok = parse_strict_bool(kv.second, resolution_aware);
            }
            if (!ok) {
                LOG_WARN("ignoring invalid logit-normal scheduler arg '%s=%s'", kv.first.c_str(), kv.second.c_str());
            }
        }
    }
    // Runs after parsing, so a given mu is shifted too: 4096 tokens add 0.5 * ln 4, about 0.69.
    // The shift is added to the stored mean, so each further call on the same object moves it
    // again.
    if (image_seq_len > 0 && resolution_aware) {
        mean += 0.5f * std::log(static_cast<float>(image_seq_len) / 1024.0f);
    }
}

// Needs p strictly between 0 and 1. The middle range uses a ratio of polynomials in (p - 0.5)^2
// times p - 0.5, so p = 0.5 gives exactly 0; the two tails share one formula in sqrt(-2 ln p),
// mirrored and negated for the upper one.
double LogitNormalScheduler::normal_quantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01,  -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    const double plow = 0.02425, phigh = 0.97575;
    if (p < plow) {
        double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p > phigh) {
        double q = std::sqrt(-2.0 * std::log(1.0 - p));
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

std::vector<float> LogitNormalScheduler::get_sigmas(unsigned n, float, float, t_to_sigma_fn) {
    LOG_INFO("LOGIT_NORMAL_SCHEDULER using mean=%.4f, std=%.4f, logsnr_min=%.4f, logsnr_max=%.4f", mean, std,
             logsnr_min, logsnr_max);
    std::vector<float> out;
    for (unsigned i = 0; i <= n; i++) {
        float q = n > 0 ? static_cast<float>(i) / static_cast<float>(n) : 0.0f;
        float z;
        // The quantile is infinite at both ends, so these are set directly; for a positive std the
        // logistic below then gives exactly 1 and 0.
        if (q <= 0.0f) {
            z = INFINITY;
        } else if (q >= 1.0f) {
            z = -INFINITY;
        } else {
            // Negated so that sigma falls as q rises. With mean 0, std 1.75 and n = 4 the levels
            // are 1, 0.765, 0.5, 0.235 and 0.
            z = -static_cast<float>(normal_quantile(static_cast<double>(q)));
        }
        float s = 1.0f / (1.0f + std::exp(-(mean + std * z)));
        s = std::min(s, sigma_hi);
        s = std::max(s, sigma_lo);
        out.push_back(s);
    }
    // Set after the clamping, so the list ends in 0 even when sigma_lo is above it.
    out[n] = 0.0f;
    return out;
}
