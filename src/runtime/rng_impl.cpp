/*
 * Draws reproducible standard normal values from three integer engines, each used through
 * manual_seed and randn. The engine words become uniforms and these become normals; how many words
 * are consumed, and in which order, is part of the stream, so one extra or swapped draw changes
 * what follows. The first two engines carry their state from call to call, while a Philox value
 * follows from seed, call number and element index alone.
 */
#include "runtime/rng_impl.h"

#include <cmath>
#include <cstring>

// ------------------------------------------------------------------ STD default

void STDDefaultRNG::manual_seed(uint64_t seed) {
    // Only the low 32 bits count. A state of 0 would stay 0 under multiplication, so it becomes 1;
    // seed 2147483647 reduces to 0 and therefore gives the stream of seed 1.
    uint32_t s = static_cast<uint32_t>(seed & 0xFFFFFFFFu) % 2147483647u;
    state_ = s == 0 ? 1u : s;
}

uint32_t STDDefaultRNG::next_u32() {
    // Schrage's decomposition keeps 16807 * x mod (2^31 - 1) exact in 32 bits.
    const int32_t a = 16807, m = 2147483647, q = 127773, r = 2836;
    int32_t x = static_cast<int32_t>(state_);
    int32_t hi = x / q, lo = x % q;
    // Here q = m / a and r = m % a. For x = 127773, hi is 1 and lo is 0, so t = -2836; adding m
    // gives 2147480811, which is 16807 * 127773.
    int32_t t = a * lo - r * hi;
    if (t <= 0) t += m;
    state_ = static_cast<uint32_t>(t);
    return state_;
}

float STDDefaultRNG::next_uniform() {
    for (;;) {
        uint32_t x = next_u32();
        uint32_t k = (x - 1u) / 127u;
        float u = static_cast<float>(k) * 5.9604644775390625e-08f;  // 2^-24
        // k reaches 16909320, above 2^24, so about 0.8 % of the draws give 1 or more and are
        // repeated, each at the cost of one engine step.
        if (u < 1.0f) return u;
    }
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    bool held = false;
    float second = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        // The spare value lives only within this call: n = 3 makes two pairs and drops the last
        // spare.
        if (held) {
            out[i] = second;
            held = false;
            continue;
        }
        float a, b, r2;
        do {
            float u1 = next_uniform();
            float u2 = next_uniform();
            a = (u1 + u1) - 1.0f;
            b = (u2 + u2) - 1.0f;
            volatile float aa = a * a;  // two products, then one sum: no fused multiply-add
            volatile float bb = b * b;
            r2 = aa + bb;
        } while (r2 > 1.0f || r2 == 0.0f);
        // The loop lets through only points of the unit circle other than its centre, so the
        // logarithm is at most 0 and the division is defined.
        float m = std::sqrt(std::log(r2) * -2.0f / r2);
        out[i] = b * m;
        second = a * m;
        held = true;
    }
    return out;
}

// ------------------------------------------------------------------ MT19937

void MT19937RNG::manual_seed(uint64_t seed) {
    seed_ = seed;
    seeded_ = true;
    state_[0] = static_cast<uint32_t>(seed & 0xFFFFFFFFu);
    for (uint32_t i = 1; i < 624; i++) {
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    }
    // The first next_u32 counts this down to 0 and twists, so the raw seed words are never handed
    // out.
    left_ = 1;
    next_ = 0;
    has_cached_normal_ = false;
    cached_normal_ = 0.0;
}

void MT19937RNG::twist() {
    left_ = 624;
    next_ = 0;
    for (uint32_t k = 0; k < 624; k++) {
        uint32_t nxt = state_[(k + 1) % 624];
        uint32_t y = (state_[k] & 0x80000000u) | (nxt & 0x7FFFFFFFu);
        // The pass must run in place and upwards: from k = 227 on, index k + 397 wraps round to
        // words already renewed in this pass, as the recurrence requires.
        state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((nxt & 1u) ? 0x9908B0DFu : 0u);
    }
}

uint32_t MT19937RNG::next_u32() {
    if (--left_ <= 0) twist();
    uint32_t y = state_[next_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

double MT19937RNG::next_double_uniform() {
    uint64_t w1 = next_u32();
    uint64_t w2 = next_u32();
    uint64_t v = ((w1 << 32) | w2) & ((1ULL << 53) - 1);
    return static_cast<double>(v) * 1.1102230246251565e-16;  // 2^-53
}

namespace {
void normal_block16(float* d) {
    for (int j = 0; j < 8; j++) {
        // The uniforms include 0 but not 1, so g lies in (0, 1] and its logarithm is finite.
        float g = 1.0f - d[j];
        float r = sqrtf(logf(g) * -2.0f);
        // The angle is formed in double (2 pi as a double times the float
        // uniform) and then rounded to float, as PyTorch's CPU sampler does.
        float theta = static_cast<float>(2.0 * 3.141592653589793 * static_cast<double>(d[j + 8]));
        float s, c;
        sincosf(theta, &s, &c);
        d[j] = r * c;
        d[j + 8] = r * s;
    }
}
}  // namespace

std::vector<float> MT19937RNG::randn(uint32_t n) {
    std::vector<float> d(n);
    if (n >= 16) {
        for (uint32_t i = 0; i < n; i++) {
            d[i] = static_cast<float>(next_u32() & 0xFFFFFFu) * 5.9604644775390625e-08f;
        }
        for (uint32_t s = 0; s + 16 <= n; s += 16) normal_block16(d.data() + s);
        if (n % 16 != 0) {
            // A partial block is not transformed alone. For n = 20, elements 0 to 15 are done
            // first, then elements 4 to 19 are redrawn and transformed as one block, replacing 4
            // to 15; the call uses 36 words in all.
            float* tail = d.data() + (n - 16);
            for (int i = 0; i < 16; i++) {
                tail[i] = static_cast<float>(next_u32() & 0xFFFFFFu) * 5.9604644775390625e-08f;
            }
            normal_block16(tail);
        }
        return d;
    }
    for (uint32_t i = 0; i < n; i++) {
        // This spare outlives the call: after n = 3 the next call below 16 values returns it
        // first. The block path above neither uses nor clears it.
        if (has_cached_normal_) {
            d[i] = static_cast<float>(cached_normal_);
            has_cached_normal_ = false;
            continue;
        }
        double u1 = next_double_uniform();
        double u2 = next_double_uniform();
        double r = std::sqrt(-2.0 * std::log1p(-u2));
        double theta = 6.283185307179586 * u1;
        double s, c;
        sincos(theta, &s, &c);
        cached_normal_ = r * s;
        has_cached_normal_ = true;
        d[i] = static_cast<float>(r * c);
    }
    return d;
}

// ------------------------------------------------------------------ Philox

void PhiloxRNG::manual_seed(uint64_t seed) {
    seed_ = seed;
    offset_ = 0;
}

void PhiloxRNG::philox4_round(std::vector<std::vector<uint32_t>>& counters,
                              const std::vector<std::vector<uint32_t>>& key) const {
    if (counters.size() != 4 || key.size() != 2) return;
    const size_t n = counters[0].size();
    for (const auto& c : counters)
        if (c.size() != n) return;
    for (const auto& k : key)
        if (k.size() != n) return;
    for (size_t i = 0; i < n; i++) {
        uint64_t p = static_cast<uint64_t>(counters[0][i]) * multipliers_[0];
        uint64_t q = static_cast<uint64_t>(counters[2][i]) * multipliers_[1];
        // Both words are saved because the assignments below overwrite them.
        uint32_t c1 = counters[1][i], c3 = counters[3][i];
        counters[0][i] = static_cast<uint32_t>(q >> 32) ^ c1 ^ key[0][i];
        counters[1][i] = static_cast<uint32_t>(q);
        counters[2][i] = static_cast<uint32_t>(p >> 32) ^ c3 ^ key[1][i];
        counters[3][i] = static_cast<uint32_t>(p);
    }
}

std::array<uint32_t, 4> PhiloxRNG::philox4x32_10(std::array<uint32_t, 4> c, std::array<uint32_t, 2> k) {
    for (int round = 0; round < 10; round++) {
        uint64_t p = static_cast<uint64_t>(c[0]) * 0xD2511F53u;
        uint64_t q = static_cast<uint64_t>(c[2]) * 0xCD9E8D57u;
        c = {static_cast<uint32_t>(q >> 32) ^ c[1] ^ k[0], static_cast<uint32_t>(q),
             static_cast<uint32_t>(p >> 32) ^ c[3] ^ k[1], static_cast<uint32_t>(p)};
        // Ten rounds need ten keys, so the key is bumped nine times, between rounds only.
        if (round < 9) {
            k[0] += 0x9E3779B9u;
            k[1] += 0xBB67AE85u;
        }
    }
    return c;
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    const uint32_t k0 = static_cast<uint32_t>(seed_ & 0xFFFFFFFFu);
    const uint32_t k1 = static_cast<uint32_t>(seed_ >> 32);
    const float u_scale = 2.3283064365386963e-10f;  // 2^-32
    uint32_t vbits = 0x30C90FDBu;                   // 2^-32 * 6.2831855f
    float v_scale;
    std::memcpy(&v_scale, &vbits, sizeof(v_scale));
    for (uint32_t i = 0; i < n; i++) {
        // The counter holds call number and element index, so a longer request begins with the
        // same values as a shorter one made at the same offset. Two of the four result words are
        // used.
        std::array<uint32_t, 4> c = philox4x32_10({offset_, 0u, i, 0u}, {k0, k1});
        float x = static_cast<float>(c[0]);
        float y = static_cast<float>(c[1]);
        volatile float ux = x * u_scale;  // keep product and sum separately rounded
        volatile float vy = y * v_scale;
        // The half step keeps u above 0 when the word is 0, so the logarithm stays finite.
        float u = ux + u_scale * 0.5f;
        float v = vy + v_scale * 0.5f;
        float s = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(u))));
        out[i] = static_cast<float>(static_cast<double>(s) * std::sin(static_cast<double>(v)));
    }
    // One step per call, whatever n is, gives the next call fresh counters.
    offset_ += 1;
    return out;
}

std::shared_ptr<RNG> make_rng(rng_type_t type) {
    switch (type) {
        case STD_DEFAULT_RNG: return std::make_shared<STDDefaultRNG>();
        case CPU_RNG: return std::make_shared<MT19937RNG>();
        default: return std::make_shared<PhiloxRNG>(0);
    }
}
