/*
 * Checks the random generators and the Brownian-tree noise source against known answers, and
 * compares floats mostly by their bits or by exact equality. The generator tests seed an engine,
 * draw from it, and compare the words or normals with a standard library engine, published
 * vectors, recorded fixture values or a second computation written here. The tree tests rebuild
 * single values from the seed and check that a query depends on the time asked for and not on the
 * order of queries. Each engine keeps state between draws, so the order and size of the calls
 * inside a test are part of what it checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "fixture.h"
#include "runtime/brownian.h"
#include "runtime/rng_impl.h"

namespace {

// Seeds `rng` with a fixture case's seed and checks that each randn call of
// the case gives the recorded float bits.
void expect_reference_bits(RNG& rng, const nlohmann::json& c) {
    // The seed is set once per case, so call k also checks the state that the calls before it left
    // behind.
    rng.manual_seed(c["seed"].get<uint64_t>());
    const auto& calls = c["calls"];
    for (size_t k = 0; k < calls.size(); k++) {
        uint32_t n = calls[k].get<uint32_t>();
        auto v = rng.randn(n);
        // A failed ASSERT returns from this helper alone, so the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end their own test as well.
        ASSERT_EQ(v.size(), n);
        for (uint32_t i = 0; i < n; i++) {
            // Comparing bits is stricter than comparing floats: 0.0f and -0.0f are equal as floats
            // but differ here.
            ASSERT_EQ(float_to_bits(v[i]), c["bits"][k][i].get<uint32_t>())
                << "seed " << c["seed"] << " call " << k << " n " << n << " index " << i;
        }
    }
}

// ------------------------------------------------------------------ STD default

TEST(STDDefaultRNG, EngineMatchesStandardMinimalLcg) {
    STDDefaultRNG rng;
    rng.manual_seed(1);
    std::minstd_rand0 ref(1);
    uint32_t last = 0;
    for (int i = 0; i < 10000; i++) {
        last = rng.next_u32();
        ASSERT_EQ(last, static_cast<uint32_t>(ref())) << "draw " << i;
    }
    // Standard check value: the 10000th draw of the default-seeded engine.
    EXPECT_EQ(last, 1043618065u);
}

TEST(STDDefaultRNG, SeedReduction) {
    struct Case {
        uint64_t seed;
        uint32_t state;
    };
    // The seed is cut to 32 bits first, then reduced modulo 2147483647, and a result of 0 becomes
    // 1. So 2^32 + 5 gives 5, where reducing all 64 bits would give 7, and 2147483648 gives 1.
    const Case cases[] = {{0, 1}, {2147483647ULL, 1}, {(1ULL << 32) + 5, 5}, {2147483648ULL, 1}, {12345, 12345}};
    for (const auto& c : cases) {
        STDDefaultRNG rng;
        rng.manual_seed(c.seed);
        EXPECT_EQ(rng.state(), c.state) << c.seed;
    }
}

// Independent statement of the polar method over the standard engine.
std::vector<float> polar_pairs(uint32_t seed, int pairs) {
    std::minstd_rand0 eng(seed);
    auto uni = [&] {
        for (;;) {
            uint32_t x = static_cast<uint32_t>(eng());
            // The factor is 2^-24. The largest draw, 2147483646, gives the quotient 16909320,
            // which is above 2^24 = 16777216, so u can reach 1 or more; the next line drops such
            // values and draws again.
            float u = static_cast<float>((x - 1u) / 127u) * 5.9604644775390625e-08f;
            if (u < 1.0f) return u;
        }
    };
    std::vector<float> out;
    for (int p = 0; p < pairs; p++) {
        float a, b, r2;
        do {
            float u1 = uni(), u2 = uni();
            a = 2.0f * u1 - 1.0f;
            b = 2.0f * u2 - 1.0f;
            // The volatile stores force each square to be rounded to float before the sum. A fused
            // multiply-add would skip one rounding and could change the last bit.
            volatile float aa = a * a, bb = b * b;
            r2 = aa + bb;
        } while (r2 > 1.0f || r2 == 0.0f);
        // The loop has ruled out r2 == 0, where the logarithm and the division would break down,
        // and r2 > 1, where the root would be of a negative number.
        float m = std::sqrt(std::log(r2) * -2.0f / r2);
        // The value made from the second uniform comes out first; swapping the two pushes would
        // break the bit comparisons below.
        out.push_back(b * m);
        out.push_back(a * m);
    }
    return out;
}

TEST(STDDefaultRNG, PolarPairsAndHalfPairDiscard) {
    // Three pairs are six values: indices 0 and 1 belong to the first pair, 2 and 3 to the second,
    // 4 and 5 to the third.
    const auto pairs = polar_pairs(77, 3);
    STDDefaultRNG rng;
    rng.manual_seed(77);
    auto two = rng.randn(2);
    EXPECT_EQ(float_to_bits(two[0]), float_to_bits(pairs[0]));
    EXPECT_EQ(float_to_bits(two[1]), float_to_bits(pairs[1]));

    // randn(1) twice: the first value of two different pairs.
    rng.manual_seed(77);
    auto a = rng.randn(1);
    auto b = rng.randn(1);
    EXPECT_EQ(float_to_bits(a[0]), float_to_bits(pairs[0]));
    EXPECT_EQ(float_to_bits(b[0]), float_to_bits(pairs[2]));

    rng.manual_seed(77);
    // Three values use up two pairs and drop pairs[3], so the next call starts at pairs[4].
    auto three = rng.randn(3);
    auto next = rng.randn(1);
    EXPECT_EQ(float_to_bits(three[2]), float_to_bits(pairs[2]));
    EXPECT_EQ(float_to_bits(next[0]), float_to_bits(pairs[4]));
    EXPECT_TRUE(rng.randn(0).empty());
}

// ------------------------------------------------------------------ MT19937

TEST(MT19937RNG, WordStreamMatchesStandardEngine) {
    MT19937RNG rng;
    rng.manual_seed(5489);
    std::mt19937 ref(5489);
    uint32_t last = 0;
    for (int i = 0; i < 10000; i++) {
        last = rng.next_u32();
        ASSERT_EQ(last, static_cast<uint32_t>(ref())) << "word " << i;  // covers the second twist at 625
    }
    EXPECT_EQ(last, 4123659995u);
}

TEST(MT19937RNG, ReproducesTorchCpuRandnBitForBit) {
    for (const auto& c : sampler_fixture()["mt19937"]) {
        MT19937RNG rng;
        ASSERT_NO_FATAL_FAILURE(expect_reference_bits(rng, c));
    }
}

TEST(MT19937RNG, ScalarPathCacheSurvivesBlockCalls) {
    MT19937RNG a, b;
    a.manual_seed(9);
    b.manual_seed(9);
    auto first = a.randn(1);
    // Sixteen values are enough to take the block path, so the half kept by the first randn(1)
    // must still be there for the next one.
    a.randn(16);  // block path: leaves the waiting sine half alone
    auto second = a.randn(1);
    auto pair = b.randn(2);
    EXPECT_EQ(float_to_bits(first[0]), float_to_bits(pair[0]));
    EXPECT_EQ(float_to_bits(second[0]), float_to_bits(pair[1]));
    // Reseeding drops the waiting value.
    a.manual_seed(9);
    EXPECT_EQ(float_to_bits(a.randn(1)[0]), float_to_bits(pair[0]));
}

// ------------------------------------------------------------------ Philox

TEST(PhiloxRNG, KnownAnswerVectors) {
    // Philox4x32-10 known-answer tests of the Random123 distribution.
    struct Kat {
        std::array<uint32_t, 4> ctr;
        std::array<uint32_t, 2> key;
        std::array<uint32_t, 4> out;
    };
    const Kat kats[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    PhiloxRNG rng;
    for (const auto& k : kats) {
        EXPECT_EQ(PhiloxRNG::philox4x32_10(k.ctr, k.key), k.out);
        // The batched round gives the same answer.
        std::vector<std::vector<uint32_t>> c = {{k.ctr[0], 1}, {k.ctr[1], 2}, {k.ctr[2], 3}, {k.ctr[3], 4}};
        // Each inner vector holds two lanes. Lane 0 carries the test vector and lane 1 unrelated
        // values, so mixing up lanes would spoil the answer.
        std::vector<std::vector<uint32_t>> key = {{k.key[0], 5}, {k.key[1], 6}};
        for (int r = 0; r < 10; r++) {
            rng.philox4_round(c, key);
            // The key grows between rounds, so ten rounds need nine increments. The round function
            // changes c in place and leaves the key to its caller.
            if (r < 9) {
                for (auto& v : key[0]) v += 0x9E3779B9u;
                for (auto& v : key[1]) v += 0xBB67AE85u;
            }
        }
        EXPECT_EQ((std::array<uint32_t, 4>{c[0][0], c[1][0], c[2][0], c[3][0]}), k.out);
    }
}

TEST(PhiloxRNG, ReproducesReferenceNormals) {
    for (const auto& c : sampler_fixture()["philox"]) {
        PhiloxRNG rng;
        ASSERT_NO_FATAL_FAILURE(expect_reference_bits(rng, c));
        // The offset moves by one for each randn call, whatever the number of values asked for.
        EXPECT_EQ(rng.offset(), c["calls"].size());
    }
}

TEST(PhiloxRNG, CounterLayout) {
    PhiloxRNG rng;
    rng.manual_seed(5);
    auto a = rng.randn(4);
    auto b = rng.randn(4);
    rng.manual_seed(5);
    // The first four of eight values equal a, so a value depends on its index and the call's
    // offset, not on how many were requested. The second call, b, has another offset and differs.
    auto c = rng.randn(8);
    for (int i = 0; i < 4; i++) EXPECT_EQ(float_to_bits(a[i]), float_to_bits(c[i]));
    EXPECT_NE(float_to_bits(a[0]), float_to_bits(b[0]));
    // randn(0) still consumes an offset.
    rng.manual_seed(5);
    rng.randn(4);
    rng.randn(0);
    auto shifted = rng.randn(4);
    EXPECT_NE(float_to_bits(shifted[0]), float_to_bits(b[0]));
    // The high half of the seed is part of the key.
    PhiloxRNG hi;
    hi.manual_seed(5 | (1ULL << 32));
    EXPECT_NE(float_to_bits(hi.randn(1)[0]), float_to_bits(a[0]));
}

TEST(Generators, FactoryByKind) {
    EXPECT_NE(dynamic_cast<STDDefaultRNG*>(make_rng(STD_DEFAULT_RNG).get()), nullptr);
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(make_rng(CUDA_RNG).get()), nullptr);
    // The count enumerator names no generator; the factory answers it with the Philox one.
    EXPECT_NE(dynamic_cast<PhiloxRNG*>(make_rng(RNG_TYPE_COUNT).get()), nullptr);
    auto cpu = make_rng(CPU_RNG);
    ASSERT_NE(dynamic_cast<MT19937RNG*>(cpu.get()), nullptr);
    // Created seeded with 0.
    MT19937RNG zero;
    zero.manual_seed(0);
    EXPECT_EQ(cpu->randn(20), zero.randn(20));
}

// ------------------------------------------------------------------ Brownian tree

TEST(BrownianTree, SeedMixing) {
    // SplitMix64 outputs for state 0 (first three outputs of the published generator).
    EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
    // SplitMix64 adds this constant to its state before each mix, so from state 0 the n-th output
    // is mix64 of n times the constant.
    EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL * 2), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL * 3), 0x06C45D188009454FULL);
}

TEST(BrownianTree, EndsMidpointAndDeterminism) {
    const std::vector<int64_t> shape = {3, 2};
    BrownianTreeNoiseSampler tree(0.1, 5.0, shape, 0x1234ABCDULL);
    auto w0 = tree.w(0.1);
    for (float v : w0.values()) EXPECT_EQ(v, 0.0f);
    auto w1 = tree.w(5.0);
    EXPECT_EQ(w1.values(), tree.w1().values());

    // Root midpoint: the average of the ends plus the root node's own noise.
    auto wm = tree.w(2.55);
    STDDefaultRNG g;
    // The root node's seed is the mixed sum of the tree seed and the constant, and its noise is
    // one draw for all 3 * 2 elements.
    uint64_t seed = mix64(0x1234ABCDULL + 0x9E3779B97F4A7C15ULL);
    g.manual_seed(seed);
    auto noise = g.randn(6);
    // This is the standard deviation of a Brownian bridge at t = 2.55 between 0.1 and 5.0:
    // sqrt(2.45 * 2.45 / 4.9), about 1.107.
    const float sd = static_cast<float>(std::sqrt((5.0 - 2.55) * (2.55 - 0.1) / (5.0 - 0.1)));
    for (int i = 0; i < 6; i++) {
        // The comparison is exact, so the order of the float operations here matters.
        float expect = (0.0f + tree.w1().values()[i]) * 0.5f + noise[i] * sd;
        EXPECT_EQ(wm.values()[i], expect);
    }

    // Same query, same tree, any order.
    BrownianTreeNoiseSampler other(0.1, 5.0, shape, 0x1234ABCDULL);
    // This tree is asked for 0.7 and 3.3 before the first tree has seen either time, and then for
    // 0.7 again.
    auto a1 = other.w(0.7);
    auto a2 = other.w(3.3);
    EXPECT_EQ(a1.values(), tree.w(0.7).values());
    EXPECT_EQ(a2.values(), tree.w(3.3).values());
    EXPECT_EQ(other.w(0.7).values(), a1.values());

    // Step noise is symmetric in direction and clamps into the range.
    EXPECT_EQ(tree.step_noise(0.5f, 0.3f).values(), tree.step_noise(0.3f, 0.5f).values());
    auto clamped = tree.step_noise(0.0f, 0.3f);
    auto w03 = tree.w(static_cast<double>(0.3f));
    // The time 0 is clamped to 0.1, where W is 0, but the scale still uses the unclamped length
    // 0.3. It is therefore 1 / sqrt(0.3) and not 1 / sqrt(0.2).
    float f = 1.0f / std::sqrt(static_cast<float>(0.3f));
    for (int i = 0; i < 6; i++) EXPECT_EQ(clamped.values()[i], (w03.values()[i] - 0.0f) * f);
}

TEST(BrownianTree, IncrementsHaveBrownianVariance) {
    // Over many elements, W(t) - W(s) has variance t - s.
    const std::vector<int64_t> shape = {4096};
    BrownianTreeNoiseSampler tree(0.05, 10.0, shape, 42);
    auto a = tree.w(1.0), b = tree.w(4.0);
    double sq = 0.0;
    for (size_t i = 0; i < a.values().size(); i++) {
        double d = b.values()[i] - a.values()[i];
        sq += d * d;
    }
    // The expected variance is 4 - 1 = 3. With 4096 samples the estimate has a standard error of
    // about 3 * sqrt(2 / 4096) = 0.07, and the fixed seed makes the result repeatable.
    EXPECT_NEAR(sq / 4096.0, 3.0, 0.3);
}

TEST(BrownianTree, RangeOfSigmaList) {
    double t0, t1;
    EXPECT_TRUE(BrownianTreeNoiseSampler::range_of({14.6f, 3.0f, 0.5f, 0.0f}, t0, t1));
    // The range runs from the smallest positive sigma to the largest; the closing 0 is left out.
    EXPECT_EQ(t0, static_cast<double>(0.5f));
    EXPECT_EQ(t1, static_cast<double>(14.6f));
    // A range needs two different positive sigmas. This list has one, the next repeats the same
    // one, and the last has none.
    EXPECT_FALSE(BrownianTreeNoiseSampler::range_of({2.0f, 0.0f}, t0, t1));
    EXPECT_FALSE(BrownianTreeNoiseSampler::range_of({2.0f, 2.0f, 0.0f}, t0, t1));
    EXPECT_FALSE(BrownianTreeNoiseSampler::range_of({0.0f, -1.0f}, t0, t1));
}

}  // namespace
