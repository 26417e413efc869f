#pragma once
// Seeded source of standard-normal floats. The three generators that
// implement it live beside this header.
#include <cstdint>
#include <vector>

class RNG {
public:
    virtual void manual_seed(uint64_t seed) = 0;
    virtual std::vector<float> randn(uint32_t n) = 0;
    virtual ~RNG() = default;
};
