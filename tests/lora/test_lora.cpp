// LoRA-family files: loading in three formats, the weight differences of
// every form against plain-loop closed forms, the run-time output
// difference against x·(W+ΔW), merging into stored weights, and the
// statistics and warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/st_writer.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "lora_test_util.h"
#include "model/adapter/lora.h"

using namespace lora_test;

namespace {

// ------------------------------------------------------------------ closed forms

// Linear weight [in, out] (ggml), LoRA down [in, r], up [r, out].
std::vector<float> lora_closed(const Arr& down, const Arr& up, int64_t in, int64_t out, int64_t r, float s) {
    std::vector<float> d((size_t)(in * out));
    for (int64_t o = 0; o < out; o++)
        for (int64_t i = 0; i < in; i++) {
            double acc = 0;
            for (int64_t k = 0; k < r; k++) acc += up.v[(size_t)(o * r + k)] * down.v[(size_t)(k * in + i)];
            d[(size_t)(o * in + i)] = (float)(acc * s);
        }
    return d;
}

// Kronecker product in ggml order: element (i0, i1) = a[i0 / b0, i1 / b1] * b[i0 % b0, i1 % b1].
std::vector<float> kron_closed(const Arr& a, const Arr& b, float s) {
    const int64_t a0 = a.ne[0], a1 = a.ne[1], b0 = b.ne[0], b1 = b.ne[1];
    std::vector<float> d((size_t)(a0 * b0 * a1 * b1));
    for (int64_t i1 = 0; i1 < a1 * b1; i1++)
        for (int64_t i0 = 0; i0 < a0 * b0; i0++)
            d[(size_t)(i1 * a0 * b0 + i0)] =
                a.v[(size_t)((i1 / b1) * a0 + i0 / b0)] * b.v[(size_t)((i1 % b1) * b0 + i0 % b0)] * s;
    return d;
}

// A Tucker core t [kw, kh, Rj, Ri] contracted with a [out, Ri] and b [in, Rj]
// (ggml order; LyCORIS's LoHa and LoKr pairs store a as [Ri, out] and b as
// [Rj, in] in PyTorch order): the kernel [kw, kh, in, out]
// w(x, y, q, p) = sum over i, j of t(x, y, j, i) a(p, i) b(q, j).
std::vector<float> tucker_closed(const Arr& t, const Arr& a, const Arr& b) {
    const int64_t kw = t.ne[0], kh = t.ne[1], rj = t.ne[2], ri = t.ne[3];
    const int64_t out = (int64_t)a.v.size() / ri, in = (int64_t)b.v.size() / rj;  // b may be a 1x1 kernel
    std::vector<float> w((size_t)(kw * kh * in * out));
    for (int64_t p = 0; p < out; p++)
        for (int64_t q = 0; q < in; q++)
            for (int64_t y = 0; y < kh; y++)
                for (int64_t x = 0; x < kw; x++) {
                    double acc = 0;
                    for (int64_t i = 0; i < ri; i++)
                        for (int64_t j = 0; j < rj; j++)
                            acc += (double)t.v[(size_t)(((i * rj + j) * kh + y) * kw + x)] * a.v[(size_t)(i * out + p)] *
                                   b.v[(size_t)(j * in + q)];
                    w[(size_t)(((p * in + q) * kh + y) * kw + x)] = (float)acc;
                }
    return w;
}

struct DiffCase {
    const char* label;
    std::vector<Arr> tensors;         // key without "lora." (the engine name + suffix)
    std::vector<int64_t> weight_ne;  // ggml order
    float multiplier;
    std::function<std::vector<float>(const std::map<std::string, Arr>&)> closed;
};

const std::string W = "model.diffusion_model.input_blocks.1.1.proj_in.weight";

TEST(LoraWeightDiff, EveryFormMatchesItsClosedForm) {
    Quiet quiet;
    const int64_t in = 12, out = 8, r = 4;
    std::vector<DiffCase> cases;
    // LoRA with alpha: multiplier * alpha / rank
    cases.push_back({"lora alpha",
                     {rnd(W + ".lora_down", {in, r}, 1), rnd(W + ".lora_up", {r, out}, 2), scalar(W + ".alpha", 2.f)},
                     {in, out}, 0.5f, [&](const std::map<std::string, Arr>& t) {
                         return lora_closed(t.at(W + ".lora_down"), t.at(W + ".lora_up"), in, out, r, 0.5f * 2.f / r);
                     }});
    // ".scale" wins over ".alpha" and is not divided by the rank
    cases.push_back({"lora scale over alpha",
                     {rnd(W + ".lora_down", {in, r}, 3), rnd(W + ".lora_up", {r, out}, 4), scalar(W + ".alpha", 8.f),
                      scalar(W + ".scale", 0.25f)},
                     {in, out}, 1.f, [&](const std::map<std::string, Arr>& t) {
                         return lora_closed(t.at(W + ".lora_down"), t.at(W + ".lora_up"), in, out, r, 0.25f);
                     }});
    // no scalar: multiplier alone
    cases.push_back({"lora plain", {rnd(W + ".lora_down", {in, r}, 5), rnd(W + ".lora_up", {r, out}, 6)}, {in, out},
                     0.75f, [&](const std::map<std::string, Arr>& t) {
                         return lora_closed(t.at(W + ".lora_down"), t.at(W + ".lora_up"), in, out, r, 0.75f);
                     }});
    // rank 1: alpha / 1, not alpha / in
    cases.push_back({"lora rank one",
                     {rnd(W + ".lora_down", {in, 1}, 7), rnd(W + ".lora_up", {1, out}, 8), scalar(W + ".alpha", 3.f)},
                     {in, out}, 1.f, [&](const std::map<std::string, Arr>& t) {
                         return lora_closed(t.at(W + ".lora_down"), t.at(W + ".lora_up"), in, out, 1, 3.f);
                     }});
    // LoHa with rank-1 pairs: alpha / 1
    cases.push_back({"loha rank one",
                     {rnd(W + ".hada_w1_a", {1, out}, 30), rnd(W + ".hada_w1_b", {in, 1}, 31),
                      rnd(W + ".hada_w2_a", {1, out}, 32), rnd(W + ".hada_w2_b", {in, 1}, 33), scalar(W + ".alpha", 0.5f)},
                     {in, out}, 1.f, [&](const std::map<std::string, Arr>& t) {
                         auto a = lora_closed(t.at(W + ".hada_w1_b"), t.at(W + ".hada_w1_a"), in, out, 1, 1.f);
                         auto b = lora_closed(t.at(W + ".hada_w2_b"), t.at(W + ".hada_w2_a"), in, out, 1, 0.5f);
                         for (size_t k = 0; k < a.size(); k++) a[k] *= b[k];
                         return a;
                     }});
    // full difference
    cases.push_back({"full", {rnd(W + ".diff", {in, out}, 9)}, {in, out}, 2.f,
                     [&](const std::map<std::string, Arr>& t) {
                         std::vector<float> d = t.at(W + ".diff").v;
                         for (float& x : d) x *= 2.f;
                         return d;
                     }});
    // LoHa: (w1a·w1b) ⊙ (w2a·w2b) * multiplier * alpha / rank(w1b)
    cases.push_back({"loha",
                     {rnd(W + ".hada_w1_a", {r, out}, 10), rnd(W + ".hada_w1_b", {in, r}, 11),
                      rnd(W + ".hada_w2_a", {r, out}, 12), rnd(W + ".hada_w2_b", {in, r}, 13), scalar(W + ".alpha", 2.f)},
                     {in, out}, 1.f, [&](const std::map<std::string, Arr>& t) {
                         auto a = lora_closed(t.at(W + ".hada_w1_b"), t.at(W + ".hada_w1_a"), in, out, r, 1.f);
                         auto b = lora_closed(t.at(W + ".hada_w2_b"), t.at(W + ".hada_w2_a"), in, out, r, 2.f / r);
                         for (size_t k = 0; k < a.size(); k++) a[k] *= b[k];
                         return a;
                     }});
    // LoKr, whole factors: alpha recorded but ignored (rank 1)
    cases.push_back({"lokr whole", {rnd(W + ".lokr_w1", {3, 2}, 14), rnd(W + ".lokr_w2", {4, 4}, 15),
                                    scalar(W + ".alpha", 5.f)},
                     {in, out}, 0.5f, [&](const std::map<std::string, Arr>& t) {
                         return kron_closed(t.at(W + ".lokr_w1"), t.at(W + ".lokr_w2"), 0.5f);
                     }});
    // LoKr, second factor as a rank-2 pair with alpha 1: scale 1/2
    cases.push_back({"lokr pair", {rnd(W + ".lokr_w1", {3, 2}, 16), rnd(W + ".lokr_w2_a", {2, 4}, 17),
                                   rnd(W + ".lokr_w2_b", {4, 2}, 18), scalar(W + ".alpha", 1.f)},
                     {in, out}, 1.f, [&](const std::map<std::string, Arr>& t) {
                         Arr w2{"", {4, 4}, lora_closed(t.at(W + ".lokr_w2_b"), t.at(W + ".lokr_w2_a"), 4, 4, 2, 1.f)};
                         return kron_closed(t.at(W + ".lokr_w1"), w2, 0.5f);
                     }});
    // fused weight [in, 3*in']: three LoRA parts joined along the output axis
    {
        const int64_t d = 4;
        DiffCase c{"fused three parts", {}, {in, 3 * d}, 1.f, nullptr};
        for (int p = 0; p < 3; p++) {
            const std::string k = p == 0 ? W : W + "." + std::to_string(p);
            c.tensors.push_back(rnd(k + ".lora_down", {in, 2}, 20 + p));
            c.tensors.push_back(rnd(k + ".lora_up", {2, d}, 30 + p));
        }
        c.closed = [=](const std::map<std::string, Arr>& t) {
            std::vector<float> all;
            for (int p = 0; p < 3; p++) {
                const std::string k = p == 0 ? W : W + "." + std::to_string(p);
                auto part = lora_closed(t.at(k + ".lora_down"), t.at(k + ".lora_up"), in, d, 2, 1.f);
                all.insert(all.end(), part.begin(), part.end());
            }
            return all;
        };
        cases.push_back(c);
    }
    // slices of a fused weight [in, 4*d] the file leaves out (before, between
    // and after the ones it adapts) get zero rows: a file adapting the middle
    // slice, one adapting the second and fourth
    for (const std::vector<int>& given : {std::vector<int>{1}, std::vector<int>{1, 3}}) {
        const int64_t d = 4;
        DiffCase c{given.size() == 1 ? "fused middle slice only" : "fused second and fourth slices", {}, {in, 4 * d},
                   1.f, nullptr};
        for (int p : given) {
            const std::string k = W + "." + std::to_string(p);
            c.tensors.push_back(rnd(k + ".lora_down", {in, 2}, 50 + p));
            c.tensors.push_back(rnd(k + ".lora_up", {2, d}, 60 + p));
            c.tensors.push_back(scalar(k + ".alpha", 1.f + p));
        }
        c.closed = [=](const std::map<std::string, Arr>& t) {
            std::vector<float> all((size_t)(in * 4 * d), 0.f);
            for (int p : given) {
                const std::string k = W + "." + std::to_string(p);
                auto part = lora_closed(t.at(k + ".lora_down"), t.at(k + ".lora_up"), in, d, 2, (1.f + p) / 2);
                std::copy(part.begin(), part.end(), all.begin() + (size_t)(p * d * in));
            }
            return all;
        };
        cases.push_back(c);
    }
    // full difference one row short of the weight: padded with zeros
    cases.push_back({"pad", {rnd(W + ".diff", {in, out - 1}, 40)}, {in, out}, 1.f,
                     [&](const std::map<std::string, Arr>& t) {
                         std::vector<float> d = t.at(W + ".diff").v;
                         d.resize((size_t)(in * out), 0.f);
                         return d;
                     }});

    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, Arr> named;
        for (const Arr& a : c.tensors) named[a.name] = a;
        const std::string path = write_lora_file(c.label, c.tensors, Format::Safetensors);
        auto model = load_model(path);
        ASSERT_TRUE(model);
        model->multiplier = c.multiplier;
        auto got = eval_weight_diff(*model, W, c.weight_ne, true);
        ASSERT_TRUE(got.has_value());
        expect_close(got->values(), c.closed(named), 1e-5f);
    }
}

TEST(LoraWeightDiff, PaddingAndIncompatibilityWarnOnce) {
    Quiet quiet;
    // 990 rows for a 1000-row weight: padded, "pad for"
    {
        const std::string path = write_lora_file("pad990", {rnd(W + ".diff", {8, 990}, 1)}, Format::Safetensors);
        auto model = load_model(path);
        ASSERT_TRUE(model);
        const size_t before = quiet.count("pad for " + W);
        auto got = eval_weight_diff(*model, W, {8, 1000}, true);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(quiet.count("pad for " + W), before + 1);
        EXPECT_EQ(got->values()[8 * 995], 0.f);
    }
    // 1010 rows: refused, warned once over two builds, counted as skipped
    const std::string path = write_lora_file("big1010", {rnd(W + ".diff", {8, 1010}, 2)}, Format::Safetensors);
    auto model = load_model(path);
    ASSERT_TRUE(model);
    for (int k = 0; k < 2; k++) {
        EXPECT_FALSE(weight_diff_exists(*model, W, {8, 1000}, true));
    }
    EXPECT_EQ(quiet.count("skip incompatible LoRA tensor |" + W + "|: model shape = [8, 1000, 1, 1], LoRA shape = "
                          "[8, 1010, 1, 1]"),
              1u);
    EXPECT_EQ(model->application_stats().skipped, 1u);
    // with_lora false ignores LoRA tensors
    const std::string lp = write_lora_file("only_lora", {rnd(W + ".lora_down", {8, 2}, 3), rnd(W + ".lora_up", {2, 6}, 4)},
                                           Format::Safetensors);
    auto lm = load_model(lp);
    ASSERT_TRUE(lm);
    EXPECT_FALSE(weight_diff_exists(*lm, W, {8, 6}, false));
    EXPECT_TRUE(weight_diff_exists(*lm, W, {8, 6}, true));
}

TEST(LoraWeightDiff, MismatchedFactorsAreSkippedNotAsserted) {
    Quiet quiet;
    struct Case {
        const char* label;
        std::vector<Arr> tensors;
    };
    const Case cases[] = {
        {"lora ranks differ", {rnd(W + ".lora_down", {8, 3}, 1), rnd(W + ".lora_up", {2, 6}, 2)}},
        {"loha ranks differ", {rnd(W + ".hada_w1_a", {2, 6}, 3), rnd(W + ".hada_w1_b", {8, 3}, 4),
                               rnd(W + ".hada_w2_a", {2, 6}, 5), rnd(W + ".hada_w2_b", {8, 2}, 6)}},
        {"lokr pair ranks differ", {rnd(W + ".lokr_w1", {2, 2}, 7), rnd(W + ".lokr_w2_a", {3, 3}, 8),
                                    rnd(W + ".lokr_w2_b", {4, 2}, 9)}},
        {"lokr product too small", {rnd(W + ".lokr_w1", {2, 2}, 10), rnd(W + ".lokr_w2", {2, 2}, 11)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto model = load_model(write_lora_file(c.label, c.tensors, Format::Safetensors));
        ASSERT_TRUE(model);
        EXPECT_FALSE(weight_diff_exists(*model, W, {8, 6}, true));
        EXPECT_GT(model->application_stats().skipped, 0u);
        EXPECT_EQ(model->application_stats().applied, 0u);
    }
}

TEST(LoraWeightDiff, ConvolutionFormsMatchClosedForms) {
    Quiet quiet;
    const std::string C = "model.diffusion_model.input_blocks.0.0.weight";
    const int64_t kw = 3, kh = 3, in = 4, out = 5, r = 2;
    // LoCon without core: down is the layer kernel, up 1x1
    {
        Arr down = rnd(C + ".lora_down", {kw, kh, in, r}, 1), up = rnd(C + ".lora_up", {1, 1, r, out}, 2);
        auto model = load_model(write_lora_file("locon", {down, up}, Format::GGUF));
        ASSERT_TRUE(model);
        auto got = eval_weight_diff(*model, C, {kw, kh, in, out}, true);
        ASSERT_TRUE(got.has_value());
        std::vector<float> want((size_t)(kw * kh * in * out));
        for (int64_t o = 0; o < out; o++)
            for (int64_t k = 0; k < kw * kh * in; k++) {
                double acc = 0;
                for (int64_t j = 0; j < r; j++) acc += up.v[(size_t)(o * r + j)] * down.v[(size_t)(j * kw * kh * in + k)];
                want[(size_t)(o * kw * kh * in + k)] = (float)acc;
            }
        expect_close(got->values(), want, 1e-5f);
    }
    // LoCon with Tucker core: down 1x1 [in -> r], core [kw, kh, r, r'], up 1x1 [r' -> out]
    {
        const int64_t r2 = 3;
        Arr down = rnd(C + ".lora_down", {1, 1, in, r}, 3), mid = rnd(C + ".lora_mid", {kw, kh, r, r2}, 4),
            up = rnd(C + ".lora_up", {1, 1, r2, out}, 5);
        auto model = load_model(write_lora_file("tucker", {down, mid, up}, Format::Safetensors));
        ASSERT_TRUE(model);
        auto got = eval_weight_diff(*model, C, {kw, kh, in, out}, true);
        ASSERT_TRUE(got.has_value());
        // the core contracted with down over r and with up (as [out, r']) over r'
        Arr up_t{"", {out, r2}, std::vector<float>((size_t)(out * r2))};
        for (int64_t o = 0; o < out; o++)
            for (int64_t b = 0; b < r2; b++) up_t.v[(size_t)(b * out + o)] = up.v[(size_t)(o * r2 + b)];
        expect_close(got->values(), tucker_closed(mid, up_t, down), 1e-5f);
    }
    // LoKr on a convolution: w1 [in1, out1] scales the channel axes of w2 [kw, kh, in2, out2]
    {
        Arr w1 = rnd(C + ".lokr_w1", {2, 1}, 6), w2 = rnd(C + ".lokr_w2", {kw, kh, 2, out}, 7);
        auto model = load_model(write_lora_file("lokr_conv", {w1, w2}, Format::Safetensors));
        ASSERT_TRUE(model);
        auto got = eval_weight_diff(*model, C, {kw, kh, in, out}, true);
        ASSERT_TRUE(got.has_value());
        std::vector<float> want((size_t)(kw * kh * in * out));
        for (int64_t o = 0; o < out; o++)
            for (int64_t i = 0; i < in; i++)
                for (int64_t k = 0; k < kw * kh; k++)
                    want[(size_t)((o * in + i) * kw * kh + k)] =
                        w1.v[(size_t)(i / 2)] * w2.v[(size_t)((o * 2 + i % 2) * kw * kh + k)];
        expect_close(got->values(), want, 1e-5f);
    }
}

TEST(LoraWeightDiff, TuckerCoresAreContractedWithBothFactorsOfTheirPair) {
    Quiet quiet;
    const std::string C = "model.diffusion_model.input_blocks.0.0.weight";
    const int64_t k = 3, in = 4, out = 6;
    const int64_t in2 = 2, out2 = 3;  // LoKr: the second factor's channels, the first is [2, 2]
    // the first LoKr factor [in1 = 2, out1 = 2], whole or as a rank-2 pair
    auto lokr_w1 = [](const std::map<std::string, Arr>& t, const std::string& C) {
        if (t.count(C + ".lokr_w1")) return t.at(C + ".lokr_w1").v;
        const Arr &a = t.at(C + ".lokr_w1_a"), &b = t.at(C + ".lokr_w1_b");
        std::vector<float> w1(4);
        for (int64_t o = 0; o < 2; o++)
            for (int64_t i = 0; i < 2; i++)
                for (int64_t r = 0; r < 2; r++) w1[(size_t)(o * 2 + i)] += a.v[(size_t)(o * 2 + r)] * b.v[(size_t)(r * 2 + i)];
        return w1;
    };
    auto lokr_closed = [&](const std::map<std::string, Arr>& t, float s) {
        const std::vector<float> w1 = lokr_w1(t, C);
        const std::vector<float> w2 = tucker_closed(t.at(C + ".lokr_t2"), t.at(C + ".lokr_w2_a"), t.at(C + ".lokr_w2_b"));
        std::vector<float> d((size_t)(k * k * in * out));
        for (int64_t o = 0; o < out; o++)
            for (int64_t i = 0; i < in; i++)
                for (int64_t e = 0; e < k * k; e++)
                    d[(size_t)((o * in + i) * k * k + e)] = w1[(size_t)((o / out2) * 2 + i / in2)] *
                                                            w2[(size_t)(((o % out2) * in2 + i % in2) * k * k + e)] * s;
        return d;
    };
    const std::vector<DiffCase> cases = {
        // LoHa, both pairs with cores, the first of unequal ranks (Ri 2, Rj 3):
        // alpha 1.5 / rank 3 of hada_w1_b
        {"loha tucker",
         {rnd(C + ".hada_w1_a", {out, 2}, 1), rnd(C + ".hada_w1_b", {in, 3}, 2), rnd(C + ".hada_t1", {k, k, 3, 2}, 3),
          rnd(C + ".hada_w2_a", {out, 2}, 4), rnd(C + ".hada_w2_b", {in, 2}, 5), rnd(C + ".hada_t2", {k, k, 2, 2}, 6),
          scalar(C + ".alpha", 1.5f)},
         {k, k, in, out}, 1.f,
         [&](const std::map<std::string, Arr>& t) {
             std::vector<float> d = tucker_closed(t.at(C + ".hada_t1"), t.at(C + ".hada_w1_a"), t.at(C + ".hada_w1_b"));
             const std::vector<float> w2 =
                 tucker_closed(t.at(C + ".hada_t2"), t.at(C + ".hada_w2_a"), t.at(C + ".hada_w2_b"));
             for (size_t e = 0; e < d.size(); e++) d[e] *= w2[e] * 0.5f;
             return d;
         }},
        // LoKr, whole first factor, second from a core (Ri 2, Rj 3): alpha 1 /
        // rank 3 of lokr_w2_b
        {"lokr tucker",
         {rnd(C + ".lokr_w1", {2, 2}, 7), rnd(C + ".lokr_w2_a", {out2, 2}, 8), rnd(C + ".lokr_w2_b", {in2, 3}, 9),
          rnd(C + ".lokr_t2", {k, k, 3, 2}, 10), scalar(C + ".alpha", 1.f)},
         {k, k, in, out}, 1.f, [&](const std::map<std::string, Arr>& t) { return lokr_closed(t, 1.f / 3.f); }},
        // LoKr, both factors as pairs (decompose_both), multiplier 0.5: alpha 4
        // / rank 2 of lokr_w2_b
        {"lokr tucker, first factor a pair",
         {rnd(C + ".lokr_w1_a", {2, 2}, 11), rnd(C + ".lokr_w1_b", {2, 2}, 12), rnd(C + ".lokr_w2_a", {out2, 2}, 13),
          rnd(C + ".lokr_w2_b", {in2, 2}, 14), rnd(C + ".lokr_t2", {k, k, 2, 2}, 15), scalar(C + ".alpha", 4.f)},
         {k, k, in, out}, 0.5f, [&](const std::map<std::string, Arr>& t) { return lokr_closed(t, 0.5f * 2.f); }},
    };
    for (const DiffCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto model = load_model(write_lora_file(c.label, c.tensors, Format::Safetensors));
        ASSERT_TRUE(model);
        model->multiplier = c.multiplier;
        std::map<std::string, Arr> named;
        for (const Arr& a : c.tensors) named[a.name] = a;
        auto got = eval_weight_diff(*model, C, c.weight_ne, true);
        ASSERT_TRUE(got.has_value());
        expect_close(got->values(), c.closed(named), 1e-5f);
        // every tensor of the file is used, the core among them
        EXPECT_EQ(model->application_stats().applied, c.tensors.size());
    }
    // A core whose ranks do not match its pair is skipped with a warning.
    auto model = load_model(write_lora_file("lokr tucker misfit",
                                            {rnd(C + ".lokr_w1", {2, 2}, 16), rnd(C + ".lokr_w2_a", {out2, 2}, 17),
                                             rnd(C + ".lokr_w2_b", {in2, 2}, 18), rnd(C + ".lokr_t2", {k, k, 3, 2}, 19)},
                                            Format::Safetensors));
    ASSERT_TRUE(model);
    EXPECT_FALSE(weight_diff_exists(*model, C, {k, k, in, out}, true));
    EXPECT_EQ(quiet.count("skip incompatible LoRA tensor"), 1u);
    EXPECT_EQ(model->application_stats().skipped, 4u);
}

// ------------------------------------------------------------------ loading

TEST(LoraLoading, KeyFormsAndFileFormatsLandOnEngineNames) {
    Quiet quiet;
    struct Case {
        const char* label;
        Format format;
        std::vector<Arr> tensors;
        std::vector<std::string> keys;
    };
    const std::string unet_in = "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight";
    const std::string te_q = "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight";
    const Case cases[] = {
        {"kohya safetensors", Format::Safetensors,
         {rnd("lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", {8, 2}, 1),
          rnd("lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight", {2, 8}, 2),
          scalar("lora_unet_down_blocks_0_attentions_0_proj_in.alpha", 2.f),
          rnd("lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", {8, 2}, 3)},
         {unet_in + ".lora_down", unet_in + ".lora_up", unet_in + ".alpha", te_q + ".lora_down"}},
        {"peft gguf", Format::GGUF,
         {rnd("unet.down_blocks.0.attentions.0.proj_in.lora_A.weight", {8, 2}, 4),
          rnd("unet.down_blocks.0.attentions.0.proj_in.lora_B.weight", {2, 8}, 5)},
         {unet_in + ".lora_down", unet_in + ".lora_up"}},
        {"lycoris safetensors", Format::Safetensors,
         {rnd("lycoris_unet_down_blocks_0_attentions_0_proj_in.hada_w1_a", {2, 8}, 6),
          rnd("lycoris_unet_down_blocks_0_attentions_0_proj_in.lokr_w1", {2, 2}, 7)},
         {unet_in + ".hada_w1_a", unet_in + ".lokr_w1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto model = load_model(write_lora_file(c.label, c.tensors, c.format));
        ASSERT_TRUE(model);
        EXPECT_EQ(model->lora_tensors.size(), c.keys.size());
        for (const std::string& k : c.keys) {
            ASSERT_EQ(model->lora_tensors.count(k), 1u) << k;
        }
        // data arrived: the first key's values equal the file's
        const Arr& first = c.tensors[0];
        std::vector<float> v(first.v.size());
        ggml_tensor* t = model->lora_tensors.at(c.keys[0]);
        ASSERT_EQ(t->type, GGML_TYPE_F32);
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        EXPECT_EQ(v, first.v);
    }
}

// The diffusers layouts keep the rows of a final norm, and of a context norm
// of two chunks, as (scale, shift) where the engine reads (shift, scale): a
// file saved in that form has the rows of its up factor (or of its full
// differences) swapped into the engine's order; the same layer under the
// engine's names, a context norm of six chunks, and a family whose network
// keeps the diffusers layer, keep their rows.
TEST(LoraLoading, ScaleShiftRowsOfDiffusersNormsComeInTheEngineOrder) {
    Quiet quiet;
    const int64_t in = 6, h = 4, r = 2;
    const std::string final_norm = "model.diffusion_model.final_layer.adaLN_modulation.1.";
    struct Case {
        const char* label;
        std::string module;  // as the file names it
        SDVersion version;
        std::string target;  // the engine weight, without "weight" / "bias"
        int64_t out;
        bool swapped;
    };
    const Case cases[] = {
        {"diffusers final norm", "transformer.norm_out.linear", VERSION_FLUX, final_norm, 2 * h, true},
        {"final norm under the engine's names", "diffusion_model.final_layer.adaLN_modulation.1", VERSION_FLUX,
         final_norm, 2 * h, false},
        {"SD3 context norm of two chunks", "transformer.transformer_blocks.0.norm1_context.linear", VERSION_SD3,
         "model.diffusion_model.joint_blocks.0.context_block.adaLN_modulation.1.", 2 * in, true},
        {"Flux context norm of six chunks", "transformer.transformer_blocks.0.norm1_context.linear", VERSION_FLUX,
         "model.diffusion_model.double_blocks.0.txt_mod.lin.", 6 * in, false},
        // a network that keeps the diffusers layer reads its rows as they are
        {"Qwen Image final norm", "transformer.norm_out.linear", VERSION_QWEN_IMAGE,
         "model.diffusion_model.norm_out.linear.", 2 * h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Arr down = rnd(c.module + ".lora_A.weight", {in, r}, 1), up = rnd(c.module + ".lora_B.weight", {r, c.out}, 2);
        const Arr diff = rnd(c.module + ".diff", {in, c.out}, 3), diff_b = rnd(c.module + ".diff_b", {c.out}, 4);
        // the engine's row o holds the file's row o + out/2 (mod out) when swapped
        auto file_row = [&](int64_t o) { return c.swapped ? (o + c.out / 2) % c.out : o; };
        std::vector<float> want_lora((size_t)(in * c.out)), want_diff(want_lora.size()), want_bias((size_t)c.out);
        const std::vector<float> product = lora_closed(down, up, in, c.out, r, 1.f);
        for (int64_t o = 0; o < c.out; o++) {
            for (int64_t i = 0; i < in; i++) {
                want_lora[(size_t)(o * in + i)] = product[(size_t)(file_row(o) * in + i)];
                want_diff[(size_t)(o * in + i)] = diff.v[(size_t)(file_row(o) * in + i)];
            }
            want_bias[(size_t)o] = diff_b.v[(size_t)file_row(o)];
        }
        auto lora = load_model(write_lora_file(std::string(c.label) + " lora", {down, up}, Format::Safetensors), "",
                               nullptr, c.version);
        auto full = load_model(write_lora_file(std::string(c.label) + " full", {diff, diff_b}, Format::Safetensors), "",
                               nullptr, c.version);
        ASSERT_TRUE(lora && full);
        auto d = eval_weight_diff(*lora, c.target + "weight", {in, c.out}, true);
        ASSERT_TRUE(d.has_value());
        expect_close(d->values(), want_lora, 1e-5f);
        d = eval_weight_diff(*full, c.target + "weight", {in, c.out}, true);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->values(), want_diff);
        d = eval_weight_diff(*full, c.target + "bias", {c.out}, true);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->values(), want_bias);
    }
}

TEST(LoraLoading, FilterHighNoiseScalarsAndFailures) {
    Quiet quiet;
    const std::string path = write_lora_file(
        "mixed", {rnd("lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", {8, 2}, 1),
                  rnd("lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight", {8, 2}, 2),
                  Arr{"lora_unet_down_blocks_0_attentions_0_proj_in.alpha", {1}, {}, "I8"}},
        Format::Safetensors);
    // a filter that keeps nothing: loaded, no tensors
    {
        auto model = load_model(path, "", [](const std::string&) { return false; });
        ASSERT_TRUE(model);
        EXPECT_TRUE(model->lora_tensors.empty());
    }
    // the unreadable alpha type is dropped with a warning
    {
        auto model = load_model(path);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->lora_tensors.size(), 2u);
        EXPECT_GE(quiet.count("skip LoRA scalar"), 1u);
    }
    // high-noise: keys carry "model.high_noise_" after "lora."
    {
        auto model = load_model(path, "model.high_noise_");
        ASSERT_TRUE(model);
        EXPECT_EQ(model->lora_tensors.count(
                      "lora.model.high_noise_diffusion_model.input_blocks.1.1.proj_in.weight.lora_down"),
                  1u);
    }
    // a missing file fails loading with its path
    {
        GGMLLoraModel model("x", cpu(), "/nowhere/x.safetensors", "", VERSION_SD1, cpu());
        EXPECT_TRUE(model.load_failed);
        EXPECT_FALSE(model.load_from_file(1, nullptr));
        EXPECT_EQ(quiet.count("init lora model loader from file failed: '/nowhere/x.safetensors'"), 1u);
    }
}

TEST(LoraLoading, FusedTextEncoderProjectionsBecomeParts) {
    Quiet quiet;
    const std::string l5 = "cond_stage_model.1.transformer.text_model.encoder.layers.5.self_attn.";
    const std::string l0 = "cond_stage_model.transformer.text_model.encoder.layers.5.self_attn.";
    GGMLLoraModel model("x", cpu(), "/nowhere", "", VERSION_SDXL, cpu());
    ggml_tensor* t = ggml_new_tensor_1d(model.params_ctx, GGML_TYPE_F32, 1);
    model.lora_tensors["lora." + l5 + "k_proj.weight.lora_down"] = t;
    model.lora_tensors["lora." + l5 + "q_proj.bias.diff"] = t;
    model.lora_tensors["lora." + l0 + "k_proj.weight.lora_down"] = t;
    model.preprocess_lora_tensors({"something.else"});
    EXPECT_EQ(model.lora_tensors.count("lora." + l5 + "k_proj.weight.lora_down"), 1u);  // first call decides
    GGMLLoraModel fused("x", cpu(), "/nowhere", "", VERSION_SDXL, cpu());
    fused.lora_tensors = model.lora_tensors;
    fused.preprocess_lora_tensors(
        {"cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight"});
    EXPECT_EQ(fused.lora_tensors.count("lora." + l5 + "in_proj.weight.1.lora_down"), 1u);
    EXPECT_EQ(fused.lora_tensors.count("lora." + l5 + "in_proj.bias.diff"), 1u);
    EXPECT_EQ(fused.lora_tensors.count("lora." + l0 + "k_proj.weight.lora_down"), 1u);
    // SD 2.x keeps its only encoder in the fused form too
    GGMLLoraModel sd2("x", cpu(), "/nowhere", "", VERSION_SD2, cpu());
    sd2.lora_tensors = model.lora_tensors;
    sd2.lora_tensors["lora." + l0 + "v_proj.weight.lora_up"] = t;
    sd2.lora_tensors["lora." + l0 + "out_proj.weight.lora_up"] = t;
    sd2.metadata_alphas["lora." + l0 + "k_proj.weight.alpha"] = 3.f;
    sd2.preprocess_lora_tensors({"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight"});
    EXPECT_EQ(sd2.lora_tensors.count("lora." + l0 + "in_proj.weight.1.lora_down"), 1u);
    EXPECT_EQ(sd2.lora_tensors.count("lora." + l0 + "in_proj.weight.2.lora_up"), 1u);
    EXPECT_EQ(sd2.lora_tensors.count("lora." + l0 + "out_proj.weight.lora_up"), 1u);
    EXPECT_EQ(sd2.lora_tensors.count("lora." + l5 + "k_proj.weight.lora_down"), 1u);
    EXPECT_EQ(sd2.metadata_alphas.count("lora." + l0 + "in_proj.weight.1.alpha"), 1u);
}

// Alpha kept in the file's metadata as diffusers' save_lora_weights writes
// it (peft's config under "<component>."): each pair's difference against
// the same pair read without any alpha (scale 1).
TEST(LoraLoading, AlphaFromTheAdapterConfigInTheMetadata) {
    Quiet quiet;
    const std::string key = "transformer.transformer_blocks.0.attn.to_q";  // Flux double block: img q
    const std::string engine = "model.diffusion_model.double_blocks.0.img_attn.qkv.weight";
    const int64_t in = 256, r = 4;
    const Arr down = rnd(key + ".lora_A.weight", {in, r}, 1), up = rnd(key + ".lora_B.weight", {r, 256}, 2);
    struct Case {
        const char* label;
        std::string metadata;  // empty: none
        bool alpha_tensor;     // an ".alpha" tensor of 6 as well
        float scale;           // alpha / rank the pair must get
    };
    const Case cases[] = {
        {"no metadata", "", false, 1.f},
        {"component lora_alpha", R"({"transformer.lora_alpha": 8, "transformer.r": 4})", false, 2.f},
        {"another component's config only", R"({"text_encoder.lora_alpha": 8})", false, 1.f},
        {"a config saved without component", R"({"lora_alpha": 2, "r": 4})", false, 0.5f},
        {"alpha pattern of the module", R"({"transformer.lora_alpha": 8, "transformer.alpha_pattern":
            {"transformer_blocks.0.attn.to_q": 12}})", false, 3.f},
        {"alpha pattern as a regular expression on the name's end",
         R"({"transformer.lora_alpha": 8, "transformer.alpha_pattern": {"attn.to_.": 2}})", false, 0.5f},
        {"alpha pattern matching inside the name only",
         R"({"transformer.lora_alpha": 8, "transformer.alpha_pattern": {"transformer_blocks.0.attn": 2}})", false,
         2.f},
        {"the first matching pattern in the file's order",
         R"({"transformer.lora_alpha": 8, "transformer.alpha_pattern": {"to_q": 4, "attn.to_q": 2}})", false, 1.f},
        {"rank-stabilised", R"({"transformer.lora_alpha": 8, "transformer.use_rslora": true})", false, 4.f},
        {"an alpha tensor wins", R"({"transformer.lora_alpha": 8})", true, 1.5f},
        {"unreadable config", R"({"transformer.lora_alpha": )", false, 1.f},
    };
    std::vector<float> base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Arr> tensors = {down, up};
        if (c.alpha_tensor) tensors.push_back(scalar(key + ".alpha", 6.f));
        std::map<std::string, std::string> metadata;
        if (!c.metadata.empty()) metadata["lora_adapter_metadata"] = c.metadata;
        const size_t warned = quiet.count("cannot be read");
        auto model = load_model(write_lora_file(c.label, tensors, Format::Safetensors, metadata), "", nullptr,
                                VERSION_FLUX);
        ASSERT_TRUE(model);
        ASSERT_EQ(model->lora_tensors.count("lora." + engine + ".lora_down"), 1u);
        auto d = eval_weight_diff(*model, engine, {in, 256}, true);
        ASSERT_TRUE(d.has_value());
        if (base.empty()) {
            base = d->values();
            continue;
        }
        std::vector<float> want = base;
        for (float& v : want) v *= c.scale;
        expect_close(d->values(), want, 1e-5f);
        EXPECT_EQ(quiet.count("cannot be read") - warned, std::string(c.label) == "unreadable config" ? 1u : 0u);
    }
}

// Tensors whose weight the model does not have are named, fused encoders'
// q, k and v counting as parts of their in_proj.
TEST(LoraLoading, TensorsWithoutTargetAreFound) {
    const std::string te = "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.";
    const std::string qkv = "model.diffusion_model.single_blocks.0.linear1.weight";
    const std::set<std::string> model_names = {te + "in_proj.weight", te + "out_proj.weight", qkv,
                                               "model.diffusion_model.x.bias"};
    const std::vector<std::string> lora = {
        "lora." + te + "q_proj.weight.lora_down",   "lora." + te + "v_proj.weight.alpha",
        "lora." + te + "out_proj.weight.lora_up",   "lora." + qkv + ".2.lora_up",
        "lora." + qkv + ".lora_down",               "lora.model.diffusion_model.x.bias.diff",
        "lora.text.encoder.text_model.y.weight.lora_up", "lora.model.diffusion_model.z.weight.1.lora_up",
    };
    EXPECT_EQ(lora_names_without_target(lora, model_names),
              (std::vector<std::string>{"lora.model.diffusion_model.z.weight.1.lora_up",
                                        "lora.text.encoder.text_model.y.weight.lora_up"}));
    // without the fused encoder its q, k and v have no weight
    EXPECT_EQ(lora_names_without_target({"lora." + te + "q_proj.weight.lora_down"}, {te + "out_proj.weight"}).size(),
              1u);
}

// Tensors of a text encoder's last layer on a family that reads that
// encoder's next-to-last hidden state (SDXL's CLIP-L, SD 2.x's encoder, its
// q, k and v counting as parts of the fused in_proj): SDXL's CLIP-G (whose
// pooled output runs every layer) and SD 1.x (which reads the last layer)
// have none, and a layer the model does not hold is no such tensor.
TEST(LoraLoading, TensorsOfUnrunLayersAreFound) {
    const std::string l = "cond_stage_model.transformer.text_model.encoder.layers.";
    const std::string g = "cond_stage_model.1.transformer.text_model.encoder.layers.";
    const std::set<std::string> sdxl = {l + "0.mlp.fc1.weight", l + "1.mlp.fc1.weight", l + "1.self_attn.q_proj.weight",
                                        g + "0.mlp.fc1.weight", g + "1.mlp.fc1.weight"};
    const std::set<std::string> sd2 = {l + "0.self_attn.in_proj.weight", l + "1.self_attn.in_proj.weight",
                                       l + "1.mlp.fc2.weight"};
    const std::vector<std::string> lora = {
        "lora." + l + "0.mlp.fc1.weight.lora_down", "lora." + l + "1.mlp.fc1.weight.lora_down",
        "lora." + l + "1.mlp.fc1.weight.alpha",     "lora." + l + "1.self_attn.q_proj.weight.lora_up",
        "lora." + l + "1.self_attn.k_proj.weight.lora_up", "lora." + l + "1.mlp.fc2.weight.lora_up",
        "lora." + l + "2.mlp.fc1.weight.lora_down", "lora." + g + "1.mlp.fc1.weight.lora_down",
    };
    const struct {
        SDVersion version;
        const std::set<std::string>* model;
        std::vector<std::string> unrun;
    } cases[] = {
        {VERSION_SDXL, &sdxl,
         {"lora." + l + "1.mlp.fc1.weight.alpha", "lora." + l + "1.mlp.fc1.weight.lora_down",
          "lora." + l + "1.self_attn.q_proj.weight.lora_up"}},
        {VERSION_SD2, &sd2,
         {"lora." + l + "1.mlp.fc2.weight.lora_up", "lora." + l + "1.self_attn.k_proj.weight.lora_up",
          "lora." + l + "1.self_attn.q_proj.weight.lora_up"}},
        {VERSION_SD1, &sdxl, {}},
        {VERSION_SD3, &sdxl, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(lora_names_on_unrun_layers(lora, c.version, *c.model), c.unrun);
    }
}

// ------------------------------------------------------------------ statistics

TEST(LoraStats, TenTensorsTwoSkippedSixApplied) {
    Quiet quiet;
    GGMLLoraModel model("x", cpu(), "/nowhere/f.safetensors", "", VERSION_SD1, cpu());
    for (int k = 0; k < 10; k++) {
        const std::string n = "lora.t" + std::to_string(k);
        model.lora_tensors[n] = ggml_new_tensor_2d(model.params_ctx, GGML_TYPE_F16, 3, 2);
        if (k < 2) model.skipped_lora_tensors.insert(n);
        else if (k < 8) model.applied_lora_tensors.insert(n);
    }
    model.log_application_stats(false);
    EXPECT_EQ(quiet.count("(6 / 8) LoRA tensors have been applied, lora_file_path = /nowhere/f.safetensors"), 1u);
    EXPECT_EQ(quiet.count("(2 / 10) incompatible LoRA tensors have been skipped, lora_file_path = /nowhere/f.safetensors"),
              1u);
    model.log_application_stats(true);
    EXPECT_EQ(quiet.count("Only (6 / 8) LoRA tensors have been applied"), 1u);
    EXPECT_EQ(quiet.count("unused lora tensor |lora.t8|"), 1u);
    EXPECT_EQ(quiet.count("unused lora tensor |lora.t9|"), 1u);
    EXPECT_EQ(quiet.count("lora.t9 (f16): shape(3, 2, 1, 1)"), 1u);
}

}  // namespace

namespace {

// The rank of a factor is the extent of its rank axis, also when that
// extent is 1 (a trailing 1 must not be mistaken for a missing axis).
TEST(LoraRank, RankAxisOfEveryFactorLayout) {
    struct Case {
        const char* label;
        std::vector<int64_t> ne;  // ggml order
        int64_t rank;
    };
    const Case cases[] = {
        {"linear down, rank 4", {12, 4}, 4},     {"linear down, rank 1", {12, 1}, 1},
        {"conv down, rank 4", {3, 3, 8, 4}, 4},  {"conv down, rank 1", {3, 3, 8, 1}, 1},
        {"1x1 down, rank 1", {1, 1, 8, 1}, 1},   {"tucker core, rank 2", {3, 3, 5, 2}, 2},
    };
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)c.ne.size(), c.ne.data());
        EXPECT_EQ(lora_factor_rank(t), c.rank);
    }
    ggml_free(ctx);
}

}  // namespace
