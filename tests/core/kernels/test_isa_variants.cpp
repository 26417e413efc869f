// The AVX-512 forms of the CPU row kernels against their AVX2 forms on the
// same inputs: the same bits where every output is computed by the same
// operations in the same order (the SnakeBeta filters and activation, the
// Winograd transforms, the integer dots), a stated bound where the lanes
// change a sum's order (the channel norm's sum of squares). Each check runs
// only where the CPU has both forms (and QD_CPU_ISA does not cap them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/conv_winograd.h"
#include "core/kernels/cpu_isa.h"
#include "core/kernels/ggml_int8.h"
#include "core/kernels/isa/isa_kernels.h"

namespace {

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0 || (std::isnan(a) && std::isnan(b));
}

#define REQUIRE_AVX512()                                                                  \
    do {                                                                                  \
        if (!qd_cpu_avx2() || !qd_cpu_avx512()) {                                         \
            GTEST_SKIP() << "this CPU (or QD_CPU_ISA) runs no AVX-512 kernels";           \
        }                                                                                 \
    } while (0)

TEST(IsaVariants, CapReadsItsSettings) {
    struct CapCase {
        const char* value;
        QdCpuIsa cap;
    };
    const CapCase cases[] = {
        {nullptr, QdCpuIsa::avx512}, {"", QdCpuIsa::avx512},         {"avx512", QdCpuIsa::avx512},
        {"avx2", QdCpuIsa::avx2},    {"generic", QdCpuIsa::generic}, {"AVX2x", QdCpuIsa::avx512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qd_cpu_isa_parse(c.value), c.cap) << (c.value != nullptr ? c.value : "(unset)");
    }
    // A capped kernel set never claims a wider one.
    if (qd_cpu_isa_cap() < QdCpuIsa::avx512) {
        EXPECT_FALSE(qd_cpu_avx512());
    }
    if (qd_cpu_isa_cap() < QdCpuIsa::avx2) {
        EXPECT_FALSE(qd_cpu_avx2());
    }
    if (qd_cpu_avx512_vnni()) {
        EXPECT_TRUE(qd_cpu_avx512());
    }
}

TEST(IsaVariants, SnakeFiltersGiveTheSameBits) {
    REQUIRE_AVX512();
    struct FirCase {
        int taps;
        int64_t n;
    };
    // Outputs in whole blocks of 64, blocks of 32, single vectors of 8 and 16
    // and tails of each width.
    const FirCase cases[] = {{12, 64}, {12, 200}, {7, 1}, {1, 15}, {9, 17}, {12, 95}, {24, 1000}, {3, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, " << c.n << " outputs");
        const auto f = uniform(static_cast<size_t>(c.taps), 5, -1.f, 1.f);
        const auto x = uniform(static_cast<size_t>(c.n + c.taps), 6, -3.f, 3.f);
        std::vector<const float*> at(static_cast<size_t>(c.taps));
        for (int k = 0; k < c.taps; k++) at[static_cast<size_t>(k)] = x.data() + k;
        std::vector<float> a(static_cast<size_t>(c.n), -9.f), b(static_cast<size_t>(c.n) + 16, -9.f);
        qd_snake_fir_avx2(at.data(), f.data(), c.taps, a.data(), c.n);
        qd_snake_fir_avx512(at.data(), f.data(), c.taps, b.data(), c.n);
        for (int64_t o = 0; o < c.n; o++) ASSERT_TRUE(same_bits(a[o], b[o])) << "output " << o << ": " << a[o] << " vs " << b[o];
        // Nothing written past the row.
        for (size_t o = static_cast<size_t>(c.n); o < b.size(); o++) ASSERT_EQ(b[o], -9.f) << "past the end, " << o;
    }
}

TEST(IsaVariants, SnakeActivationGivesTheSameBits) {
    REQUIRE_AVX512();
    struct ActCase {
        int64_t n;
        float amplitude, a, den;
    };
    const ActCase cases[] = {
        {16, 2.f, 1.3f, 0.7f},  {1, 2.f, 0.5f, 2.f},      {37, 3000.f, 1.1f, 1.f},
        {100, 3e6f, 0.9f, 1.f}, {23, 3e9f, 1.f, 1e-20f},  {64, 1.f, 0.f, 1.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " values up to " << c.amplitude << ", a " << c.a);
        auto v = uniform(static_cast<size_t>(c.n), 7, -c.amplitude, c.amplitude);
        // Non-finite inputs go through the range checks.
        if (c.n > 3) {
            v[1] = std::numeric_limits<float>::infinity();
            v[2] = std::numeric_limits<float>::quiet_NaN();
            v[3] = -std::numeric_limits<float>::infinity();
        }
        auto a = v, b = v;
        b.resize(v.size() + 16, -9.f);
        qd_snake_activate_avx2(a.data(), c.n, c.a, c.den);
        qd_snake_activate_avx512(b.data(), c.n, c.a, c.den);
        for (int64_t i = 0; i < c.n; i++) ASSERT_TRUE(same_bits(a[i], b[i])) << "value " << i << ": " << a[i] << " vs " << b[i];
        for (size_t i = v.size(); i < b.size(); i++) ASSERT_EQ(b[i], -9.f) << "past the end, " << i;
    }
}

// The sums of squares differ in their order only (sixteen partial sums
// against eight): each output is within 4 units of F32 precision, relative
// to the larger of itself and 1 (SiLU's slope is at most 1.1).
TEST(IsaVariants, NormSiluWithinRoundingOfTheSumOrder) {
    REQUIRE_AVX512();
    struct NormCase {
        int64_t n, C;
        bool gain, shift;
    };
    const NormCase cases[] = {{3, 16, true, true}, {5, 7, false, false}, {2, 40, true, false},
                              {4, 320, true, true}, {1, 33, false, true}, {2, 1, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " positions of " << c.C << " channels");
        const auto v = uniform(static_cast<size_t>(c.n * c.C), 8, -4.f, 4.f);
        const auto g = uniform(static_cast<size_t>(c.C), 9, 0.5f, 1.5f);
        const auto s = uniform(static_cast<size_t>(c.C), 10, -0.5f, 0.5f);
        auto a = v, b = v;
        qd_norm_silu_positions_avx2(a.data(), c.n, c.C, c.gain ? g.data() : nullptr, c.shift ? s.data() : nullptr, 1e-6f);
        qd_norm_silu_positions_avx512(b.data(), c.n, c.C, c.gain ? g.data() : nullptr, c.shift ? s.data() : nullptr, 1e-6f);
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_NEAR(a[i], b[i], 4 * std::numeric_limits<float>::epsilon() * std::max(1.f, std::fabs(a[i])))
                << "value " << i;
        }
    }
}

int32_t plain_dot(const int8_t* a, const int8_t* b, int64_t k) {
    int32_t s = 0;
    for (int64_t i = 0; i < k; i++) s += int32_t(a[i]) * int32_t(b[i]);
    return s;
}

TEST(IsaVariants, VnniDotsEqualTheIntegerSums) {
    if (!qd_cpu_avx512_vnni()) {
        GTEST_SKIP() << "this CPU (or QD_CPU_ISA) has no AVX-512 VNNI";
    }
    struct DotCase {
        int64_t k;
        bool extremes;  // only -128 and 127, the offset's worst case
    };
    const DotCase cases[] = {{1, false}, {63, false}, {64, false}, {65, true}, {200, false}, {3072, true}, {5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.k << (c.extremes ? ", extremes" : ""));
        std::mt19937 rng(static_cast<uint32_t>(c.k));
        std::uniform_int_distribution<int> d(-128, 127);
        std::vector<int8_t> rows(static_cast<size_t>(5 * c.k));
        for (auto& x : rows) x = static_cast<int8_t>(c.extremes ? (d(rng) < 0 ? -128 : 127) : d(rng));
        const int8_t* w = rows.data() + 4 * c.k;
        const int8_t* a[4] = {rows.data(), rows.data() + c.k, rows.data() + 2 * c.k, rows.data() + 3 * c.k};
        int32_t four[4];
        qd_i8_dot4_avx512vnni(a, w, c.k, four);
        for (int r = 0; r < 4; r++) {
            const int32_t want = plain_dot(a[r], w, c.k);
            EXPECT_EQ(qd_i8_dot_avx512vnni(a[r], w, c.k), want) << "row " << r;
            EXPECT_EQ(four[r], want) << "row " << r << " of four";
            // The operation's own entry point takes the same form.
            EXPECT_EQ(ggml_i8_dot(a[r], w, c.k), want) << "row " << r;
        }
    }
}

TEST(IsaVariants, WinogradTransformsGiveTheSameBits) {
    REQUIRE_AVX512();
    const ConvWinogradTransforms t2 = conv_winograd_transforms_avx2(), t5 = conv_winograd_transforms_avx512();
    ASSERT_EQ(t5.vector_lanes, 16);
    const ptrdiff_t lanes = 32;  // the AVX-512 product's panel height
    for (int idx = 0; idx < 2; idx++) {
        const int m = idx == 0 ? 2 : 4, n = m + 2;
        SCOPED_TRACE(testing::Message() << "tile " << m);
        const ptrdiff_t tstride = lanes * 3 + 16;
        const auto d = uniform(static_cast<size_t>(n * n * lanes), 11, -2.f, 2.f);
        std::vector<float> v2(static_cast<size_t>(n * n * tstride), 0.f), v5 = v2;
        t2.input[idx](d.data(), lanes, v2.data(), tstride);
        t5.input[idx](d.data(), lanes, v5.data(), tstride);
        for (size_t i = 0; i < v2.size(); i++) ASSERT_TRUE(same_bits(v2[i], v5[i])) << "input transform, " << i;

        const auto mm = uniform(static_cast<size_t>(n * n * tstride), 12, -5.f, 5.f);
        std::vector<float> y2(static_cast<size_t>(m * m * lanes), 0.f), y5 = y2;
        t2.output[idx](mm.data(), tstride, lanes, y2.data());
        t5.output[idx](mm.data(), tstride, lanes, y5.data());
        for (size_t i = 0; i < y2.size(); i++) ASSERT_TRUE(same_bits(y2[i], y5[i])) << "output transform, " << i;

        // A run of 27 tiles (a partial vector) gathered and scattered.
        const ptrdiff_t len = 27;
        const auto row = uniform(static_cast<size_t>(len * m + 2), 13, -1.f, 1.f);
        std::vector<float> g2(static_cast<size_t>(n * lanes), -3.f), g5 = g2;
        t2.gather[idx](row.data(), len, g2.data(), lanes);
        t5.gather[idx](row.data(), len, g5.data(), lanes);
        EXPECT_EQ(g2, g5) << "gather";
        std::vector<float> o2(static_cast<size_t>(len * m), 0.f), o5 = o2;
        t2.scatter[idx](y2.data(), lanes, len, 0.25f, o2.data());
        t5.scatter[idx](y5.data(), lanes, len, 0.25f, o5.data());
        EXPECT_EQ(o2, o5) << "scatter";
    }
}

}  // namespace
