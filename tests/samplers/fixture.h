#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/source_paths.h"
#include "core/tensor/rng.h"

inline const nlohmann::json& sampler_fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream f(std::string(QD_FIXTURES) + "/samplers/ref_samplers.json");
        return nlohmann::json::parse(f);
    }();
    return doc;
}

inline float bits_to_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

inline uint32_t float_to_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Hands out values of a fixed pool in order (wrapping), so that samplers can
// be fed the same injected noise as the reference transcription.
class ScriptedRNG : public RNG {
public:
    explicit ScriptedRNG(std::vector<float> pool) : pool_(std::move(pool)) {}
    void manual_seed(uint64_t) override { pos_ = 0; }
    std::vector<float> randn(uint32_t n) override {
        std::vector<float> out(n);
        for (uint32_t i = 0; i < n; i++) out[i] = pool_[pos_++ % pool_.size()];
        calls_++;
        return out;
    }
    size_t used() const { return pos_; }
    int calls() const { return calls_; }

private:
    std::vector<float> pool_;
    size_t pos_ = 0;
    int calls_ = 0;
};
