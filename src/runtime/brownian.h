#pragma once
// Brownian motion over the sigma axis, built lazily as a binary tree of
// Brownian bridges whose nodes carry their own seeds: the same query always
// gives the same tensor, whatever the order of the queries.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/tensor/rng.h"

// SplitMix64 finaliser.
uint64_t mix64(uint64_t z);

class BrownianTreeNoiseSampler {
public:
    // seed_word: the 64-bit word the sampling loop formed from two normal
    // draws. Requires t0 < t1.
    BrownianTreeNoiseSampler(double t0, double t1, std::vector<int64_t> shape, uint64_t seed_word);

    // Smallest and largest strictly positive sigma of a list; false when no
    // tree can be built (no positive sigma, or t0 not below t1).
    static bool range_of(const std::vector<float>& sigmas, double& t0, double& t1);

    // Forms the seed word from two normal values drawn from rng.
    static uint64_t draw_seed_word(RNG& rng);

    sd::Tensor<float> w(double t);

    // Unit-variance increment of W between two consecutive sigmas.
    sd::Tensor<float> step_noise(float s, float s_next);

    double t0() const { return t0_; }
    double t1() const { return t1_; }
    const sd::Tensor<float>& w1() const { return w1_; }
    size_t cache_size() const { return cache_.size(); }

private:
    std::vector<float> bridge(double a, double b, const std::vector<float>& wa, const std::vector<float>& wb, double t,
                              uint64_t node_seed, int depth) const;

    double t0_;
    double t1_;
    std::vector<int64_t> shape_;
    uint64_t seed_;
    sd::Tensor<float> w1_;
    std::map<double, sd::Tensor<float>> cache_;
};
