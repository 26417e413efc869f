#pragma once
// The three seeded normal generators behind RNG. Each reproduces a known
// reference stream bit for bit, so the exact float/double precision of every
// operation below matters.
#include <array>
#include <cstdint>
#include <vector>

#include <memory>

#include "ruvidu-zodizodud.h"
#include "core/tensor/rng.h"

// Minimal-standard LCG (multiplier 16807, modulus 2^31 - 1) with a polar
// method normal sampler.
class STDDefaultRNG : public RNG {
public:
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

    // One engine step; exposed for checks against the standard engine.
    uint32_t next_u32();
    uint32_t state() const { return state_; }

private:
    float next_uniform();
    uint32_t state_ = 1;
};

// MT19937 word stream with the CPU normal sampler of PyTorch (blocks of 16 in
// float, a double-precision Box-Muller path below 16 values).
class MT19937RNG : public RNG {
public:
    MT19937RNG() { manual_seed(0); }
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

    uint32_t next_u32();

private:
    double next_double_uniform();
    void twist();

    uint64_t seed_ = 0;
    int32_t left_ = 1;
    bool seeded_ = true;
    uint32_t next_ = 0;
    std::array<uint32_t, 624> state_{};
    bool has_cached_normal_ = false;
    double cached_normal_ = 0.0;
};

// Philox 4x32-10 counter-based generator with one Box-Muller value per
// element, as GPU float normals are drawn.
class PhiloxRNG : public RNG {
public:
    explicit PhiloxRNG(uint64_t seed = 0) : seed_(seed) {}
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

    // One round over a batch: counters holds four lists of n words, key two
    // lists of n words. Lists of unequal length are not touched.
    void philox4_round(std::vector<std::vector<uint32_t>>& counters,
                       const std::vector<std::vector<uint32_t>>& key) const;

    // Ten rounds on a single counter quadruple (the published generator).
    static std::array<uint32_t, 4> philox4x32_10(std::array<uint32_t, 4> ctr, std::array<uint32_t, 2> key);

    uint32_t offset() const { return offset_; }

private:
    uint64_t seed_ = 0;
    uint32_t offset_ = 0;
    const std::array<uint32_t, 2> multipliers_{0xD2511F53u, 0xCD9E8D57u};
    const std::array<uint32_t, 2> key_increments_{0x9E3779B9u, 0xBB67AE85u};
};

// Generator of a kind: "std_default" gives STDDefaultRNG, "cpu" an
// MT19937RNG seeded with 0, every other value a PhiloxRNG (seed 0, offset 0).
std::shared_ptr<RNG> make_rng(rng_type_t type);
