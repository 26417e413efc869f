/*
 * Produces repeatable noise for sampling steps as increments of one random path over sigma. The
 * constructor sets the path to zero at t0 and draws its end value at t1; w finds values in between
 * by repeated halving in bridge and caches them. step_noise subtracts two such values and rescales
 * the difference.
 */
#include "runtime/brownian.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/rng_impl.h"

uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {
int64_t numel_of(const std::vector<int64_t>& shape) {
    if (shape.empty()) return 0;
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    return n;
}
}  // namespace

bool BrownianTreeNoiseSampler::range_of(const std::vector<float>& sigmas, double& t0, double& t1) {
    t0 = INFINITY;
    t1 = 0.0;
    for (float s : sigmas) {
        double d = s;
        // The negated test skips NaN along with zero and negative sigmas: 14, 3, 0 gives t0 = 3
        // and t1 = 14.
        if (!(d > 0.0)) continue;
        t0 = std::min(t0, d);
        t1 = std::max(t1, d);
    }
    return t0 < t1;
}

uint64_t BrownianTreeNoiseSampler::draw_seed_word(RNG& rng) {
    // This advances the caller's generator by two normals, so adding or dropping a call shifts its
    // later draws.
    std::vector<float> v = rng.randn(2);
    uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, &v[0], 4);
    std::memcpy(&hi, &v[1], 4);
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

BrownianTreeNoiseSampler::BrownianTreeNoiseSampler(double t0, double t1, std::vector<int64_t> shape, uint64_t s)
    : t0_(t0), t1_(t1), shape_(std::move(shape)) {
    seed_ = mix64(s + 0x9E3779B97F4A7C15ULL);
    STDDefaultRNG g;
    g.manual_seed(mix64(s + 0xBF58476D1CE4E5B9ULL));
    std::vector<float> v = g.randn(static_cast<uint32_t>(numel_of(shape_)));
    float scale = std::sqrt(static_cast<float>(t1_ - t0_));
    for (float& e : v) e *= scale;
    w1_ = sd::Tensor<float>(shape_, std::move(v));
}

std::vector<float> BrownianTreeNoiseSampler::bridge(double a, double b, const std::vector<float>& wa,
                                                    const std::vector<float>& wb, double t, uint64_t node_seed,
                                                    int depth) const {
    const size_t n = wa.size();
    if (depth <= 0 || b - a < 1e-9) {
        float q = b > a ? static_cast<float>((t - a) / (b - a)) : 0.5f;
        float p = 1.0f - q;
        std::vector<float> out(n);
        for (size_t i = 0; i < n; i++) {
            // The volatile stores round each product to float before the sum, which keeps the
            // compiler from fusing them into a multiply-add with different last bits.
            volatile float x = wb[i] * q;
            volatile float y = wa[i] * p;
            out[i] = x + y;
        }
        return out;
    }
    double m = (b + a) * 0.5;
    // Variance of a bridge at its midpoint, a quarter of the interval length: for a = 0, b = 4 it
    // is 2 * 2 / 4 = 1.
    double variance = (b - m) * (m - a) / (b - a);
    float sd = static_cast<float>(std::sqrt(variance));
    STDDefaultRNG g;
    g.manual_seed(node_seed);
    std::vector<float> wm = g.randn(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) {
        float noise = wm[i] * sd;
        wm[i] = (wa[i] + wb[i]) * 0.5f + noise;
    }
    if (t == m) return wm;
    // Each half derives its own seed from this node, so a value depends on its place in the tree
    // and not on earlier queries.
    if (t < m) return bridge(a, m, wa, wm, t, mix64(node_seed + 1), depth - 1);
    return bridge(m, b, wm, wb, t, mix64(node_seed + 2), depth - 1);
}

sd::Tensor<float> BrownianTreeNoiseSampler::w(double t) {
    auto it = cache_.find(t);
    if (it != cache_.end()) return it->second;
    std::vector<float> zeros(w1_.values().size(), 0.0f);
    std::vector<float> v = bridge(t0_, t1_, zeros, w1_.values(), t, seed_, 24);
    sd::Tensor<float> out(shape_, std::move(v));
    cache_.emplace(t, out);
    return out;
}

sd::Tensor<float> BrownianTreeNoiseSampler::step_noise(float s, float s_next) {
    double lo = std::min(static_cast<double>(s), static_cast<double>(s_next));
    double hi = std::max(static_cast<double>(s), static_cast<double>(s_next));
    lo = std::min(t1_, std::max(t0_, lo));
    hi = std::min(t1_, std::max(t0_, hi));
    sd::Tensor<float> w_lo = w(lo);
    sd::Tensor<float> w_hi = w(hi);
    // The floor avoids division by zero when both sigmas are equal; the increment is then zero.
    float f = 1.0f / std::sqrt(static_cast<float>(std::max(1e-12, std::fabs(static_cast<double>(s_next) - s))));
    std::vector<float>& hv = w_hi.values();
    const std::vector<float>& lv = w_lo.values();
    for (size_t i = 0; i < hv.size(); i++) hv[i] = (hv[i] - lv[i]) * f;
    return w_hi;
}
