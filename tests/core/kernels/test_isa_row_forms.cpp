// The AVX2 and AVX-512 forms of the norms' rows, the GELU, the transposing copy and
// the F16-weight product's packing against the baseline forms, bit for bit:
// each form keeps the baseline's operations in its order (the norms) or
// only moves values (the copies). Each form runs where the CPU has it and
// QD_CPU_ISA does not cap it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"
#include "ggml.h"

namespace {

// Values of widely spread magnitudes around an offset: sums taken in another
// order round differently.
std::vector<float> spread(size_t n, uint32_t seed, float offset) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::uniform_int_distribution<int> e(-12, 12);
    std::vector<float> v(n);
    for (auto& x : v) x = offset + std::ldexp(u(rng), e(rng));
    return v;
}

// Rows of W small values, some led by 2^60 or -2^60 and some holding both:
// a sum in double keeps or loses the small values by the order it takes
// them in (those after a large value are lost until its opposite comes,
// within a row and between rows' sums), so a form that adds in another
// order gives another mean.
std::vector<float> cancelling(size_t n, int64_t W, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(1.f, 2.f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        const int64_t r = static_cast<int64_t>(i) / W, j = static_cast<int64_t>(i) % W;
        v[i] = u(rng);
        if (j == 0 && r % 4 == 0) v[i] = 0x1p60f;
        if (j == 0 && r % 4 == 2) v[i] = -0x1p60f;
        if (W > 2 && r % 4 == 1 && (j == 1 || j == W - 1)) v[i] = j == 1 ? 0x1p60f : -0x1p60f;
    }
    return v;
}

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Index of the first float whose bits differ, or -1.
int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}

template <typename Fn>
struct Form {
    const char* name;
    Fn fn;
};

// The wider forms this CPU runs (the baseline is the reference).
template <typename Fn>
std::vector<Form<Fn>> wider_forms(Fn avx2, Fn avx512) {
    std::vector<Form<Fn>> forms;
#if defined(QD_GEMM_X86) || defined(__x86_64__)
    if (qd_cpu_avx2()) forms.push_back({"avx2", avx2});
    if (qd_cpu_avx512()) forms.push_back({"avx512", avx512});
#else
    (void)avx2;
    (void)avx512;
#endif
    return forms;
}

#if defined(QD_GEMM_X86) || defined(__x86_64__)
#define QD_FORMS(name) wider_forms(name##_avx2, name##_avx512)
#else
#define QD_FORMS(name) wider_forms<decltype(&name##_generic)>(nullptr, nullptr)
#endif

#define REQUIRE_FORMS(forms)                                                              \
    do {                                                                                  \
        if ((forms).empty()) {                                                            \
            GTEST_SKIP() << "this CPU (or QD_CPU_ISA) runs no AVX2 or AVX-512 kernels";   \
        }                                                                                 \
    } while (0)

TEST(IsaRowForms, GroupNormGivesTheBaselineBits) {
    const auto forms = QD_FORMS(qd_group_norm_group);
    REQUIRE_FORMS(forms);
    struct Case {
        int64_t W, H, channels;
    };
    // Widths below, at and past 8 and 16, row counts below, at and past the
    // vector forms' blocks of 16 rows, one-row and one-element groups.
    const Case cases[] = {{1, 1, 1},  {1, 40, 3},  {3, 5, 2},   {7, 9, 2},  {8, 2, 8},   {9, 4, 4},
                          {16, 1, 16}, {17, 3, 11}, {33, 7, 3}, {64, 8, 10}, {100, 2, 9}, {5, 5, 33}};
    for (const auto& c : cases) {
        for (int input = 0; input < 4; input++) {
            SCOPED_TRACE(testing::Message() << c.W << " x " << c.H << " x " << c.channels << ", input " << input);
            const int64_t plane = c.W * c.H, count = plane * c.channels;
            const auto seed     = static_cast<uint32_t>(count + c.W);
            // Input 3: input 1's values plus an addend per channel (the
            // channels' rows change within the vector forms' blocks of rows
            // wherever H is below 16).
            const auto x        = input == 2 ? cancelling(static_cast<size_t>(count), c.W, seed)
                                             : spread(static_cast<size_t>(count), seed, input == 0 ? 0.0f : 3.0f);
            const auto add      = uniform(static_cast<size_t>(c.channels), 4, -2.0f, 2.0f);
            const float* a      = input == 3 ? add.data() : nullptr;
            const auto w = uniform(static_cast<size_t>(c.channels), 2, 0.5f, 1.5f);
            // No shift of the cancelling input: its outputs are tiny (the
            // large values set the variance) and would round away in one.
            const auto b = uniform(static_cast<size_t>(c.channels), 3, input == 2 ? 0.f : -0.5f, input == 2 ? 0.f : 0.5f);
            std::vector<float> want(static_cast<size_t>(count), -7.f);
            qd_group_norm_group_generic(x.data(), want.data(), c.W, count, plane, w.data(), b.data(), a, 1e-5f);
            if (a != nullptr) {
                // The baseline with the addend is the baseline on the sums
                // the separate addition stores.
                std::vector<float> added(x), plain(static_cast<size_t>(count), -7.f);
                for (int64_t i = 0; i < count; i++) added[static_cast<size_t>(i)] += a[i / plane];
                qd_group_norm_group_generic(added.data(), plain.data(), c.W, count, plane, w.data(), b.data(), nullptr,
                                            1e-5f);
                EXPECT_EQ(first_difference(want, plain), -1) << "baseline with its addend";
            }
            for (const auto& f : forms) {
                std::vector<float> got(static_cast<size_t>(count), -7.f);
                f.fn(x.data(), got.data(), c.W, count, plane, w.data(), b.data(), a, 1e-5f);
                EXPECT_EQ(first_difference(got, want), -1) << f.name;
            }
        }
    }
}

TEST(IsaRowForms, LayerNormGivesTheBaselineBits) {
    const auto forms = QD_FORMS(qd_layer_norm_rows);
    REQUIRE_FORMS(forms);
    struct Case {
        int64_t n;
        int rows;
        int64_t stride;  // floats between source rows (>= n)
        bool bias;
    };
    // Lengths around the 16 lanes, odd row counts (the wider forms take
    // pairs), rows apart in memory, with and without the shift.
    const Case cases[] = {{1, 1, 1, true},     {5, 3, 9, false},    {15, 2, 15, true}, {16, 1, 16, false},
                          {17, 5, 20, true},   {31, 4, 33, true},   {32, 3, 32, false}, {33, 7, 40, true},
                          {100, 2, 100, false}, {320, 8, 330, true}, {1000, 3, 1003, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.n << ", stride " << c.stride
                                        << (c.bias ? ", shifted" : ""));
        const auto x = spread(static_cast<size_t>(c.stride * c.rows), static_cast<uint32_t>(c.n * 7 + c.rows), 2.0f);
        const auto w = uniform(static_cast<size_t>(c.n), 4, 0.5f, 1.5f);
        const auto b = uniform(static_cast<size_t>(c.n), 5, -0.5f, 0.5f);
        auto run = [&](auto fn) {
            std::vector<float> y(static_cast<size_t>(c.n * c.rows), -7.f);
            std::vector<const float*> xs;
            std::vector<float*> ys;
            for (int q = 0; q < c.rows; q++) {
                xs.push_back(x.data() + q * c.stride);
                ys.push_back(y.data() + q * c.n);
            }
            fn(xs.data(), ys.data(), c.rows, c.n, 1e-6f, w.data(), c.bias ? b.data() : nullptr);
            return y;
        };
        const auto want = run(qd_layer_norm_rows_generic);
        for (const auto& f : forms) {
            EXPECT_EQ(first_difference(run(f.fn), want), -1) << f.name;
        }
    }
}

TEST(IsaRowForms, GeluGivesTheBaselineBits) {
    const auto forms = QD_FORMS(qd_gelu_rows);
    REQUIRE_FORMS(forms);
    // Lengths around the lanes' widths (tails of every size), values from
    // near zero (where the cubic term's rounding shows) past saturation on
    // both sides, and the special values the clamps meet.
    const int64_t lengths[] = {1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 100, 1001};
    for (int64_t n : lengths) {
        SCOPED_TRACE(testing::Message() << n << " values");
        auto x = spread(static_cast<size_t>(n), static_cast<uint32_t>(n * 3 + 1), 0.0f);
        const auto wide = uniform(static_cast<size_t>(n), static_cast<uint32_t>(n + 9), -40.f, 40.f);
        for (int64_t i = 0; i < n; i += 2) x[static_cast<size_t>(i)] = wide[static_cast<size_t>(i)];
        const float special[] = {0.0f, -0.0f, INFINITY, -INFINITY, 1e-30f, -1e-30f, 87.0f, -87.0f};
        for (size_t i = 0; i < sizeof(special) / sizeof(special[0]) && i < x.size(); i++) x[i * 3 % x.size()] = special[i];
        auto run = [&](auto fn) {
            std::vector<float> y(static_cast<size_t>(n), -7.f);
            fn(x.data(), y.data(), n);
            return y;
        };
        const auto want = run(qd_gelu_rows_generic);
        for (const auto& f : forms) {
            EXPECT_EQ(first_difference(run(f.fn), want), -1) << f.name;
        }
    }
}

TEST(IsaRowForms, ChannelRmsNormGivesTheBaselineBits) {
    const auto forms = QD_FORMS(qd_channel_rms_block);
    REQUIRE_FORMS(forms);
    struct Case {
        int64_t P, C, n;
        bool gamma;
    };
    // Blocks of one position to the whole 128, lengths past 8 and 16 and
    // not multiples of them, one channel and many.
    const Case cases[] = {{1, 1, 1, false},   {7, 3, 7, true},     {40, 17, 33, true},  {130, 5, 128, false},
                          {200, 64, 100, true}, {129, 2, 17, true}, {300, 384, 128, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " of " << c.P << " positions, " << c.C << " channels");
        const auto x = spread(static_cast<size_t>(c.P * c.C), static_cast<uint32_t>(c.P + c.C), 0.5f);
        const auto g = uniform(static_cast<size_t>(c.C), 6, 0.5f, 1.5f);
        auto run = [&](auto fn) {
            std::vector<float> y(static_cast<size_t>(c.P * c.C), -7.f);
            fn(x.data(), y.data(), c.P, c.C, c.n, c.gamma ? g.data() : nullptr, 1e-6f);
            return y;
        };
        const auto want = run(qd_channel_rms_block_generic);
        for (const auto& f : forms) {
            EXPECT_EQ(first_difference(run(f.fn), want), -1) << f.name;
        }
    }
}

TEST(IsaRowForms, TransposingCopyGivesTheBaselineBits) {
    const auto forms = QD_FORMS(qd_transpose_block);
    REQUIRE_FORMS(forms);
    struct Case {
        int64_t A, B, a0, a1, b0, b1;
    };
    // Whole planes and blocks inside them that start and end off the tiles
    // of 4, 8 and 16; every value outside the block keeps its sentinel.
    const Case cases[] = {{1, 1, 0, 1, 0, 1},       {3, 5, 0, 3, 0, 5},       {16, 16, 0, 16, 0, 16},
                          {17, 33, 0, 17, 0, 33},   {64, 40, 0, 64, 4, 36},   {70, 70, 3, 67, 5, 69},
                          {128, 20, 64, 128, 0, 20}, {33, 100, 1, 32, 17, 99}, {320, 64, 256, 320, 0, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.A << " x " << c.B << ", [" << c.a0 << ", " << c.a1 << ") x [" << c.b0
                                        << ", " << c.b1 << ")");
        const auto s = uniform(static_cast<size_t>(c.A * c.B), static_cast<uint32_t>(c.A * c.B), -1.f, 1.f);
        auto run = [&](auto fn) {
            std::vector<float> d(static_cast<size_t>(c.A * c.B), -7.f);
            fn(s.data(), c.A, d.data(), c.B, c.a0, c.a1, c.b0, c.b1);
            return d;
        };
        const auto want = run(qd_transpose_block_generic);
        // The reference itself moves each value of the block to its place.
        EXPECT_EQ(want[static_cast<size_t>(c.a0 * c.B + c.b0)], s[static_cast<size_t>(c.b0 * c.A + c.a0)]);
        for (const auto& f : forms) {
            EXPECT_EQ(first_difference(run(f.fn), want), -1) << f.name;
        }
    }
}

TEST(IsaRowForms, ActivationGroupsPackAsTheBaseline) {
    const auto forms = QD_FORMS(qd_gemm_f16w_pack_group);
    REQUIRE_FORMS(forms);
    // Group widths of every variant (12, 8, 6, 4, 2, 1) and others, depths
    // around the vectors' 4, 8 and 16 and the product's block of 160; the
    // floats past the group keep their sentinel (the wider forms' stores
    // run over into the next depth, never past the group).
    const int widths[]        = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 16};
    const int64_t depths[]    = {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 160};
    const int64_t guard       = 32;
    for (int w : widths) {
        for (int64_t kc : depths) {
            SCOPED_TRACE(testing::Message() << w << " rows, " << kc << " depths");
            const int64_t ld = kc + 5;
            const auto x     = uniform(static_cast<size_t>(ld * w), static_cast<uint32_t>(w * 1000 + kc), -1.f, 1.f);
            auto run         = [&](auto fn) {
                std::vector<float> o(static_cast<size_t>(kc * w + guard), -7.f);
                fn(x.data(), ld, w, static_cast<ptrdiff_t>(kc), o.data());
                return o;
            };
            const auto want = run(qd_gemm_f16w_pack_group_generic);
            EXPECT_EQ(want[static_cast<size_t>((kc - 1) * w + w - 1)], x[static_cast<size_t>((w - 1) * ld + kc - 1)]);
            for (const auto& f : forms) {
                EXPECT_EQ(first_difference(run(f.fn), want), -1) << f.name;
            }
        }
    }
}

#if defined(QD_GEMM_X86) || defined(__x86_64__)
TEST(IsaRowForms, F16PanelsHoldTheWidenedRows) {
    struct Variant {
        const char* name;
        bool (*fn)(int, const char*, size_t, int64_t, int, ptrdiff_t, float*);
        int mr;
        bool available;
    };
    const Variant variants[] = {{"avx2", qd_gemm_f16w_rows_panel_avx2, 16, qd_cpu_avx2()},
                                {"avx512", qd_gemm_f16w_rows_panel_avx512, 32, qd_cpu_avx512()}};
    if (!qd_cpu_avx2()) {
        GTEST_SKIP() << "this CPU (or QD_CPU_ISA) runs no AVX2 kernels";
    }
    struct Case {
        int have;
        int64_t k0, kc;
    };
    // Panels full and partial (past and below 16 rows), from depths on and
    // off the vectors, depths with tails of each width.
    const Case cases[] = {{1, 0, 1},   {5, 3, 7},    {16, 0, 16}, {17, 8, 17}, {32, 0, 160},
                          {31, 5, 40}, {12, 16, 33}, {32, 1, 15}, {20, 0, 24}};
    for (const auto& v : variants) {
        if (!v.available) continue;
        for (const auto& c : cases) {
            if (c.have > v.mr) continue;
            SCOPED_TRACE(testing::Message() << v.name << ": " << c.have << " rows, depths " << c.k0 << " + " << c.kc);
            const int64_t K = c.k0 + c.kc + 3;
            const auto f    = uniform(static_cast<size_t>(K * c.have), static_cast<uint32_t>(K + c.have), -4.f, 4.f);
            std::vector<ggml_fp16_t> rows(f.size());
            for (size_t i = 0; i < f.size(); i++) rows[i] = ggml_fp32_to_fp16(f[i]);
            std::vector<float> want(static_cast<size_t>(c.kc * v.mr), 0.f);
            for (int64_t k = 0; k < c.kc; k++) {
                for (int r = 0; r < c.have; r++) {
                    want[static_cast<size_t>(k * v.mr + r)] = ggml_fp16_to_fp32(rows[static_cast<size_t>(r * K + c.k0 + k)]);
                }
            }
            std::vector<float> got(want.size(), -7.f);
            ASSERT_TRUE(v.fn(0, reinterpret_cast<const char*>(rows.data()), static_cast<size_t>(2 * K), c.k0, c.have,
                             static_cast<ptrdiff_t>(c.kc), got.data()));
            EXPECT_EQ(first_difference(got, want), -1);
        }
    }
}
#endif

}  // namespace
