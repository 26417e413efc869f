// What a loaded LoRA-family file does to a network: the run-time stack's
// layer outputs against x·(W+ΔW) computed in plain loops, and the merge
// into stored F32, F16 and Q8_0 weights against W+ΔW (plain pairs straight
// into the weight rows against the general merge and the exact sum).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "lora_test_util.h"

using namespace lora_test;

namespace {

const std::string L = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";
const std::string C = "model.diffusion_model.input_blocks.1.0.in_layers.2.weight";

// The file's difference for a weight of extents ne (verified against closed
// forms elsewhere), as plain values.
std::vector<float> weight_diff(GGMLLoraModel& model, const std::string& name, std::vector<int64_t> ne) {
    auto d = eval_weight_diff(model, name, std::move(ne), true);
    EXPECT_TRUE(d.has_value()) << name;
    return d ? d->values() : std::vector<float>{};
}

// y[n][o] = Σ_i x[n][i] W[o][i], W in ggml order [in, out].
std::vector<float> linear_ref(const std::vector<float>& x, const std::vector<float>& w, int64_t in, int64_t out,
                              int64_t n) {
    std::vector<float> y((size_t)(out * n));
    for (int64_t b = 0; b < n; b++)
        for (int64_t o = 0; o < out; o++) {
            double acc = 0;
            for (int64_t i = 0; i < in; i++) acc += (double)x[(size_t)(b * in + i)] * w[(size_t)(o * in + i)];
            y[(size_t)(b * out + o)] = (float)acc;
        }
    return y;
}

// Cross-correlation with stride 1 and padding p; x [W, H, Cin], w [k, k,
// Cin, Cout] in ggml order.
std::vector<float> conv_ref(const std::vector<float>& x, const std::vector<float>& w, int64_t width, int64_t height,
                            int64_t cin, int64_t cout, int64_t k, int64_t p) {
    std::vector<float> y((size_t)(width * height * cout));
    for (int64_t o = 0; o < cout; o++)
        for (int64_t yy = 0; yy < height; yy++)
            for (int64_t xx = 0; xx < width; xx++) {
                double acc = 0;
                for (int64_t c = 0; c < cin; c++)
                    for (int64_t ky = 0; ky < k; ky++)
                        for (int64_t kx = 0; kx < k; kx++) {
                            const int64_t sy = yy + ky - p, sx = xx + kx - p;
                            if (sy < 0 || sy >= height || sx < 0 || sx >= width) continue;
                            acc += (double)w[(size_t)(((o * cin + c) * k + ky) * k + kx)] *
                                   x[(size_t)((c * height + sy) * width + sx)];
                        }
                y[(size_t)((o * height + yy) * width + xx)] = (float)acc;
            }
    return y;
}

struct LayerCase {
    const char* label;
    std::vector<Arr> tensors;
    bool conv;
    int64_t in, out;  // linear: widths; conv: channels (3x3 kernel, padding 1, 5x4 image)
    int copies;       // the same file stacked this many times
    float rel;
};

// The run-time stack's output for one layer, computed by the engine.
std::optional<sd::Tensor<float>> stack_output(const std::vector<std::shared_ptr<GGMLLoraModel>>& models,
                                              const LayerCase& c, const std::string& name, const sd::Tensor<float>& x,
                                              const sd::Tensor<float>& w) {
    auto adapter = std::make_shared<MultiLoraAdapter>(models);
    GGMLLoraModel& runner = *models[0];
    return runner.compute<float>(
        [&]() -> ggml_cgraph* {
            ggml_cgraph* gf = runner.new_graph_custom(adapter->get_extra_graph_size());
            ggml_tensor* xt = runner.make_input(x);
            ggml_tensor* wt = runner.make_input(w);
            WeightAdapter::ForwardParams fp;
            if (c.conv) {
                fp.op_type = WeightAdapter::op_type_t::OP_CONV2D;
                fp.conv2d_params.p0 = fp.conv2d_params.p1 = 1;
                wt = ggml_cast(runner.compute_ctx, wt, GGML_TYPE_F16);
            }
            const std::string prefix = name.substr(0, name.size() - 6);  // "weight"
            ggml_tensor* y = adapter->forward_with_lora(runner.compute_ctx, runner.runtime_backend, xt, wt, nullptr,
                                                        prefix, fp);
            ggml_build_forward_expand(gf, ggml_cont(runner.compute_ctx, y));
            return gf;
        },
        2);
}

TEST(LoraRuntime, LayerOutputsEqualInputTimesPatchedWeight) {
    Quiet quiet;
    const int64_t in = 12, out = 9, r = 3, d = 4;
    const int64_t kc = 4, ko = 6;
    const std::vector<LayerCase> cases = {
        {"lora linear", {rnd(L + ".lora_down", {in, r}, 1), rnd(L + ".lora_up", {r, out}, 2), scalar(L + ".alpha", 1.5f)},
         false, in, out, 1, 1e-4f},
        {"lora linear stacked twice", {rnd(L + ".lora_down", {in, r}, 3), rnd(L + ".lora_up", {r, out}, 4)}, false, in,
         out, 2, 1e-4f},
        {"lokr linear", {rnd(L + ".lokr_w1", {4, 3}, 8), rnd(L + ".lokr_w2_a", {2, 3}, 9), rnd(L + ".lokr_w2_b", {3, 2}, 10),
                         scalar(L + ".alpha", 1.f)},
         false, in, out, 1, 1e-4f},
        {"loha linear (patched weight)",
         {rnd(L + ".hada_w1_a", {r, out}, 11), rnd(L + ".hada_w1_b", {in, r}, 12), rnd(L + ".hada_w2_a", {r, out}, 13),
          rnd(L + ".hada_w2_b", {in, r}, 14)},
         false, in, out, 1, 1e-4f},
        {"full difference linear", {rnd(L + ".diff", {in, out}, 15)}, false, in, out, 1, 1e-4f},
        // a fused projection: three parts joined along the output axis
        {"fused three parts",
         {rnd(L + ".lora_down", {in, 2}, 16), rnd(L + ".lora_up", {2, d}, 17), rnd(L + ".1.lora_down", {in, 2}, 18),
          rnd(L + ".1.lora_up", {2, d}, 19), rnd(L + ".2.lora_down", {in, 2}, 20), rnd(L + ".2.lora_up", {2, d}, 21),
          scalar(L + ".1.alpha", 4.f)},
         false, in, 3 * d, 1, 1e-4f},
        // q, k and v of a layer that also holds an MLP input (rows 3d..4d):
        // those rows get nothing, as in the merged (zero-padded) difference
        {"fused leading parts only",
         {rnd(L + ".lora_down", {in, 2}, 30), rnd(L + ".lora_up", {2, d}, 31), rnd(L + ".1.lora_down", {in, 2}, 32),
          rnd(L + ".1.lora_up", {2, d}, 33), rnd(L + ".2.lora_down", {in, 2}, 34), rnd(L + ".2.lora_up", {2, d}, 35),
          scalar(L + ".2.alpha", 3.f)},
         false, in, 4 * d, 1, 1e-4f},
        // k and the MLP input only: q's and v's rows get nothing
        {"fused second and fourth parts",
         {rnd(L + ".1.lora_down", {in, 2}, 36), rnd(L + ".1.lora_up", {2, d}, 37), rnd(L + ".3.lora_down", {in, 2}, 38),
          rnd(L + ".3.lora_up", {2, 2 * d}, 39)},
         false, in, 5 * d, 1, 1e-4f},
        // the MLP input alone, wider than q, k and v before it
        {"fused fourth part only",
         {rnd(L + ".3.lora_down", {in, 2}, 40), rnd(L + ".3.lora_up", {2, 4 * d}, 41)}, false, in, 7 * d, 1, 1e-4f},
        {"locon conv", {rnd(C + ".lora_down", {3, 3, kc, r}, 22), rnd(C + ".lora_up", {1, 1, r, ko}, 23),
                        scalar(C + ".alpha", 2.f)},
         true, kc, ko, 1, 1e-2f},
        {"locon conv with tucker core",
         {rnd(C + ".lora_down", {1, 1, kc, r}, 24), rnd(C + ".lora_mid", {3, 3, r, 2}, 25), rnd(C + ".lora_up", {1, 1, 2, ko}, 26)},
         true, kc, ko, 1, 1e-2f},
        {"lokr conv", {rnd(C + ".lokr_w1", {2, 2}, 27), rnd(C + ".lokr_w2", {3, 3, 2, 3}, 28)}, true, kc, ko, 1, 1e-2f},
        // the second factor from a Tucker core: w2_a [3, Ri], w2_b [2, Rj], core [3, 3, Rj, Ri]
        {"lokr conv with tucker core",
         {rnd(C + ".lokr_w1", {2, 2}, 42), rnd(C + ".lokr_w2_a", {3, 2}, 43), rnd(C + ".lokr_w2_b", {2, 3}, 44),
          rnd(C + ".lokr_t2", {3, 3, 3, 2}, 45), scalar(C + ".alpha", 4.5f)},
         true, kc, ko, 1, 1e-2f},
    };
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string& name = c.conv ? C : L;
        auto model = load_model(write_lora_file(c.label, c.tensors, Format::Safetensors));
        ASSERT_TRUE(model);
        std::vector<std::shared_ptr<GGMLLoraModel>> models(c.copies, model);
        const int64_t width = 5, height = 4, batch = 3;
        const std::vector<int64_t> w_ne = c.conv ? std::vector<int64_t>{3, 3, c.in, c.out} : std::vector<int64_t>{c.in, c.out};
        const std::vector<int64_t> x_ne =
            c.conv ? std::vector<int64_t>{width, height, c.in, 1} : std::vector<int64_t>{c.in, batch};
        const Arr x = rnd("x", x_ne, 100), w = rnd("w", w_ne, 101);
        std::vector<float> patched = weight_diff(*model, name, w_ne);
        ASSERT_EQ(patched.size(), w.v.size());
        std::vector<float> w_used = w.v;
        if (c.conv) {
            // the layer's kernel is F16; the reference uses the same values
            for (float& v : w_used) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        for (size_t k = 0; k < patched.size(); k++) patched[k] = w_used[k] + (float)c.copies * patched[k];
        const std::vector<float> want = c.conv ? conv_ref(x.v, patched, width, height, c.in, c.out, 3, 1)
                                               : linear_ref(x.v, patched, c.in, c.out, batch);
        auto got = stack_output(models, c, name, sd::Tensor<float>(x_ne, x.v), sd::Tensor<float>(w_ne, w.v));
        ASSERT_TRUE(got.has_value());
        expect_close(got->values(), want, c.rel);
        // the adapter really contributes: the plain layer is far from it
        const std::vector<float> plain = c.conv ? conv_ref(x.v, w_used, width, height, c.in, c.out, 3, 1)
                                                : linear_ref(x.v, w_used, c.in, c.out, batch);
        double far = 0;
        for (size_t k = 0; k < plain.size(); k++) far = std::max(far, (double)std::fabs(plain[k] - want[k]));
        EXPECT_GT(far, 0.05);
    }
}

TEST(LoraRuntime, MisfitAdaptersAreSkippedAndCounted) {
    Quiet quiet;
    struct Case {
        const char* label;
        std::vector<Arr> tensors;
        bool conv;
    };
    const int64_t in = 12, out = 9;
    const Case cases[] = {
        {"linear input width differs", {rnd(L + ".lora_down", {10, 2}, 1), rnd(L + ".lora_up", {2, out}, 2)}, false},
        {"linear output wider than the layer", {rnd(L + ".lora_down", {in, 2}, 3), rnd(L + ".lora_up", {2, 11}, 4)},
         false},
        {"linear ranks differ", {rnd(L + ".lora_down", {in, 3}, 5), rnd(L + ".lora_up", {2, out}, 6)}, false},
        {"conv channels differ", {rnd(C + ".lora_down", {3, 3, 5, 2}, 7), rnd(C + ".lora_up", {1, 1, 2, 6}, 8)}, true},
        {"conv kernel differs", {rnd(C + ".lora_down", {1, 1, 4, 2}, 9), rnd(C + ".lora_up", {1, 1, 2, 6}, 10)}, true},
        {"lokr product differs", {rnd(L + ".lokr_w1", {2, 3}, 11), rnd(L + ".lokr_w2", {5, 3}, 12)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto model = load_model(write_lora_file(c.label, c.tensors, Format::Safetensors));
        ASSERT_TRUE(model);
        const LayerCase lc{c.label, {}, c.conv, c.conv ? 4 : in, c.conv ? 6 : out, 1, 0.f};
        const std::vector<int64_t> w_ne = c.conv ? std::vector<int64_t>{3, 3, 4, 6} : std::vector<int64_t>{in, out};
        const std::vector<int64_t> x_ne = c.conv ? std::vector<int64_t>{5, 4, 4, 1} : std::vector<int64_t>{in, 2};
        const Arr x = rnd("x", x_ne, 1), w = rnd("w", w_ne, 2);
        const size_t warned = quiet.count("skip incompatible LoRA tensor");
        auto got = stack_output({model}, lc, c.conv ? C : L, sd::Tensor<float>(x_ne, x.v), sd::Tensor<float>(w_ne, w.v));
        ASSERT_TRUE(got.has_value());
        // the layer runs as if the adapter were absent
        std::vector<float> w_used = w.v;
        if (c.conv) {
            for (float& v : w_used) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        const std::vector<float> plain =
            c.conv ? conv_ref(x.v, w_used, 5, 4, 4, 6, 3, 1) : linear_ref(x.v, w_used, in, out, 2);
        expect_close(got->values(), plain, c.conv ? 1e-2f : 1e-4f);
        EXPECT_EQ(quiet.count("skip incompatible LoRA tensor"), warned + 1);
        EXPECT_EQ(model->application_stats().skipped, c.tensors.size());
        EXPECT_EQ(model->application_stats().applied, 0u);
    }
}

// ------------------------------------------------------------------ merge

// A stored weight on the CPU backend, with its own context and buffer.
struct StoredWeight {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* t = nullptr;
    StoredWeight(ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& values) {
        ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
        ctx = ggml_init(p);
        t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
        buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu());
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        if (type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), bytes.size());
        } else {
            ggml_quantize_chunk(type, values.data(), bytes.data(), 0, ggml_nrows(t), ne[0], nullptr);
        }
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    ~StoredWeight() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    std::vector<float> values() const {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        std::vector<float> v((size_t)ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(v.data(), bytes.data(), bytes.size());
        } else {
            ggml_get_type_traits(t->type)->to_float(bytes.data(), v.data(), (int64_t)v.size());
        }
        return v;
    }
};

TEST(LoraMerge, StoredWeightsBecomeWeightPlusDifference) {
    Quiet quiet;
    const int64_t in = 64, out = 6, r = 2;
    const std::string path = write_lora_file(
        "merge", {rnd(L + ".lora_down", {in, r}, 1), rnd(L + ".lora_up", {r, out}, 2), scalar(L + ".alpha", 1.f)},
        Format::GGUF);
    auto probe = load_model(path);
    ASSERT_TRUE(probe);
    const std::vector<float> diff = weight_diff(*probe, L, {in, out});
    struct Case {
        const char* label;
        ggml_type type;
        int times;
        float tol;  // relative to the largest |W + n ΔW|
    };
    const Case cases[] = {
        {"f32", GGML_TYPE_F32, 1, 1e-5f},
        {"f32 twice", GGML_TYPE_F32, 2, 1e-5f},
        {"f16", GGML_TYPE_F16, 1, 2e-3f},
        {"q8_0 requantised", GGML_TYPE_Q8_0, 1, 2e-2f},
    };
    const Arr w = rnd("w", {in, out}, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StoredWeight stored(c.type, {in, out}, w.v);
        const std::vector<float> before = stored.values();
        for (int k = 0; k < c.times; k++) {
            auto model = load_model(path);
            ASSERT_TRUE(model);
            ASSERT_TRUE(model->apply({{L, stored.t}}, {L}, VERSION_SD1, 2));
            EXPECT_EQ(model->application_stats().applied, 3u);
        }
        std::vector<float> want(before.size());
        for (size_t k = 0; k < want.size(); k++) want[k] = before[k] + (float)c.times * diff[k];
        expect_close(stored.values(), want, c.tol);
    }
    // Targets without a difference: nothing is computed, nothing changes.
    StoredWeight other(GGML_TYPE_F32, {in, out}, w.v);
    auto model = load_model(path);
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->apply({{"model.diffusion_model.out.2.weight", other.t}}, {}, VERSION_SD1, 2));
    EXPECT_EQ(other.values(), w.v);
}

// The slices of a fused weight (q, k, v, then an MLP input) a file leaves
// out get no rows of the difference; each given pair lands on its own rows,
// its product down·up there (no alpha: scale 1).
TEST(LoraMerge, GivenSlicesOfAFusedWeightLandOnTheirRows) {
    Quiet quiet;
    const int64_t in = 6, d = 4, r = 2;
    struct Case {
        const char* label;
        std::vector<int> parts;       // the slices the file gives
        std::vector<int64_t> widths;  // their output rows
        std::vector<int64_t> offsets; // where they land
        int64_t rows;                 // the weight's output rows
    };
    const Case cases[] = {
        {"k and v of q, k, v", {1, 2}, {d, d}, {d, 2 * d}, 3 * d},
        {"v before an MLP input", {2}, {d}, {2 * d}, 7 * d},
        {"k and the MLP input", {1, 3}, {d, 4 * d}, {d, 3 * d}, 7 * d},
        {"the MLP input alone", {3}, {4 * d}, {3 * d}, 7 * d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Arr> tensors;
        std::vector<float> want((size_t)(in * c.rows), 0.f);
        for (size_t k = 0; k < c.parts.size(); k++) {
            const std::string base = L + (c.parts[k] == 0 ? "" : "." + std::to_string(c.parts[k]));
            const Arr down = rnd(base + ".lora_down", {in, r}, 50 + (uint32_t)k);
            const Arr up = rnd(base + ".lora_up", {r, c.widths[k]}, 60 + (uint32_t)k);
            for (int64_t o = 0; o < c.widths[k]; o++)
                for (int64_t i = 0; i < in; i++) {
                    float acc = 0.f;
                    for (int64_t j = 0; j < r; j++) acc += up.v[(size_t)(o * r + j)] * down.v[(size_t)(j * in + i)];
                    want[(size_t)((c.offsets[k] + o) * in + i)] = acc;
                }
            tensors.push_back(down);
            tensors.push_back(up);
        }
        auto model = load_model(write_lora_file(c.label, tensors, Format::Safetensors));
        ASSERT_TRUE(model);
        expect_close(weight_diff(*model, L, {in, c.rows}), want, 1e-5f);
    }
}

// A weight type the CPU backend cannot write back is left as it was, with a
// warning, instead of stopping the graph build.
TEST(LoraMerge, UnwritableTypeIsLeftUnchanged) {
    Quiet quiet;
    const int64_t in = 256, out = 2;
    const std::string path = write_lora_file(
        "unwritable", {rnd(L + ".lora_down", {in, 2}, 1), rnd(L + ".lora_up", {2, out}, 2)}, Format::Safetensors);
    StoredWeight stored(GGML_TYPE_IQ3_XXS, {in, out}, rnd("w", {in, out}, 3).v);
    const std::vector<float> before = stored.values();
    auto model = load_model(path);
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->apply({{L, stored.t}}, {L}, VERSION_SD1, 2));
    EXPECT_EQ(stored.values(), before);
    EXPECT_EQ(quiet.count("cannot merge LoRA into '" + L + "': the backend cannot write iq3_xxs weights; left unchanged"),
              1u);
}

// The merge of plain low-rank pairs straight into the weight rows against
// the difference the general merge forms (get_weight_diff, added in the
// weight's type) and against a double-precision sum of the file's factors:
// linear and 1x1 / 3x3 convolution weights, F16 and F32 weights and factors,
// ranks 1, 4 and 32, odd sizes, the parts of a fused weight. A LoCon core
// and a difference short of the weight's rows (padded) take the general
// merge and still agree.
TEST(LoraMerge, RowMergeEqualsGeneralMergeAndExactSum) {
    struct Case {
        const char* label;
        const std::string* name;
        std::vector<int64_t> ne;     // the weight, ggml order
        std::vector<int64_t> ranks;  // one per part
        std::vector<int64_t> outs;   // output rows per part
        ggml_type wtype;
        const char* dtype;  // of the factors in the file
        bool core;          // LoCon with a 3x3 core (one part)
        bool rows;          // merged straight into the rows
    };
    const Case cases[] = {
        {"linear f16, rank 32", &L, {320, 96}, {32}, {96}, GGML_TYPE_F16, "F16", false, true},
        {"linear f16, rank 1", &L, {64, 20}, {1}, {20}, GGML_TYPE_F16, "F16", false, true},
        {"linear f32, odd sizes, rank 4", &L, {37, 29}, {4}, {29}, GGML_TYPE_F32, "F32", false, true},
        {"linear f16, f32 factors", &L, {75, 33}, {4}, {33}, GGML_TYPE_F16, "F32", false, true},
        {"conv 1x1 f16, rank 32", &C, {1, 1, 96, 40}, {32}, {40}, GGML_TYPE_F16, "F16", false, true},
        {"conv 3x3 f16, rank 4, odd channels", &C, {3, 3, 13, 11}, {4}, {11}, GGML_TYPE_F16, "F16", false, true},
        {"conv 3x3 f32, rank 32", &C, {3, 3, 40, 48}, {32}, {48}, GGML_TYPE_F32, "F16", false, true},
        {"fused weight in three parts", &L, {48, 3 * 48}, {4, 8, 4}, {48, 48, 48}, GGML_TYPE_F16, "F16", false,
         true},
        {"LoCon core", &C, {3, 3, 12, 10}, {4}, {10}, GGML_TYPE_F16, "F32", true, false},
        {"short difference, padded", &L, {32, 10}, {4}, {7}, GGML_TYPE_F16, "F32", false, false},
    };
    const float multiplier = 0.8f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Quiet quiet;
        const bool conv = c.ne.size() == 4;
        const int64_t K = conv ? c.ne[0] * c.ne[1] * c.ne[2] : c.ne[0];
        std::vector<Arr> tensors;
        // Factor values as the file stores them, per part: down [K, rank]
        // and up [rank, out] flat.
        std::vector<std::vector<float>> downs, ups;
        for (size_t i = 0; i < c.ranks.size(); i++) {
            const std::string key = *c.name + (i == 0 ? "" : "." + std::to_string(i));
            const int64_t r = c.ranks[i], out = c.outs[i];
            Arr down = c.core ? rnd(key + ".lora_down", {1, 1, c.ne[2], r}, 20 + (uint32_t)i)
                              : rnd(key + ".lora_down", conv ? std::vector<int64_t>{c.ne[0], c.ne[1], c.ne[2], r}
                                                             : std::vector<int64_t>{K, r},
                                    20 + (uint32_t)i);
            Arr up = rnd(key + ".lora_up", conv ? std::vector<int64_t>{1, 1, r, out} : std::vector<int64_t>{r, out},
                         30 + (uint32_t)i);
            for (float& x : up.v) x *= 0.25f;
            down.dtype = up.dtype = c.dtype;
            if (std::string(c.dtype) == "F16") {
                for (Arr* a : {&down, &up})
                    for (float& x : a->v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
            }
            downs.push_back(down.v);
            ups.push_back(up.v);
            tensors.push_back(down);
            tensors.push_back(up);
            tensors.push_back(scalar(key + ".alpha", (float)r / 2));
            if (c.core) {
                Arr mid = rnd(key + ".lora_mid", {3, 3, r, r}, 40);
                mid.dtype = c.dtype;
                tensors.push_back(mid);
            }
        }
        const std::string path = write_lora_file(std::string("rows ") + c.label, tensors, Format::Safetensors);
        auto probe = load_model(path);
        ASSERT_TRUE(probe);
        probe->multiplier = multiplier;
        const std::vector<float> diff = weight_diff(*probe, *c.name, c.ne);

        int64_t n = 1;
        for (int64_t e : c.ne) n *= e;
        StoredWeight stored(c.wtype, c.ne, rnd("w", {n}, 50).v);
        const std::vector<float> before = stored.values();
        auto model = load_model(path);
        ASSERT_TRUE(model);
        model->multiplier = multiplier;
        EXPECT_EQ(model->row_merge_parts(*c.name, stored.t).empty(), !c.rows);
        const size_t pads = quiet.count("pad for");
        ASSERT_TRUE(model->apply({{*c.name, stored.t}}, {*c.name}, VERSION_SD1, 3));
        EXPECT_EQ(model->application_stats().applied, tensors.size());
        int64_t rows = 0;
        for (int64_t out : c.outs) rows += out;
        EXPECT_EQ(quiet.count("pad for") - pads, rows * K < n ? 1u : 0u);
        const std::vector<float> got = stored.values();

        // The exact sums (plain pairs), part by part down the rows.
        std::vector<double> exact(before.begin(), before.end());
        if (!c.core) {
            int64_t row = 0;
            for (size_t i = 0; i < c.ranks.size(); i++) {
                const int64_t r = c.ranks[i];
                const double scale = (double)multiplier * ((double)r / 2) / (double)r;
                for (int64_t o = 0; o < c.outs[i]; o++, row++)
                    for (int64_t k = 0; k < K; k++) {
                        double sum = 0;
                        for (int64_t j = 0; j < r; j++) sum += (double)ups[i][o * r + j] * downs[i][j * K + k];
                        exact[row * K + k] += scale * sum;
                    }
            }
        }
        size_t same = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const float general = c.wtype == GGML_TYPE_F16
                                      ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(before[i] + diff[i]))
                                      : before[i] + diff[i];
            same += got[i] == general;
            if (c.wtype == GGML_TYPE_F16) {
                const double step = std::ldexp(1.0, std::max(std::ilogb(std::fabs(general) + 1e-30), -14) - 10);
                ASSERT_LE(std::fabs(got[i] - general), step) << "element " << i;
                if (!c.core) ASSERT_LE(std::fabs(got[i] - exact[i]), step) << "element " << i;
            } else {
                ASSERT_NEAR(got[i], general, 2e-6f) << "element " << i;
                if (!c.core) ASSERT_NEAR(got[i], exact[i], 2e-6) << "element " << i;
            }
        }
        // F16 weights: the same rounding steps as the general merge, so only
        // sums on a rounding boundary may differ.
        if (c.wtype == GGML_TYPE_F16) {
            EXPECT_GE((double)same, 0.98 * (double)got.size());
        }
    }
}

// Run time and merge give the same layer output for the same file.
TEST(LoraMerge, MergedAndRuntimeAgree) {
    Quiet quiet;
    const int64_t in = 16, out = 8, r = 4;
    const std::string path = write_lora_file(
        "agree", {rnd(L + ".lora_down", {in, r}, 5), rnd(L + ".lora_up", {r, out}, 6), scalar(L + ".alpha", 3.f)},
        Format::Ckpt);
    const Arr x = rnd("x", {in, 3}, 7), w = rnd("w", {in, out}, 8);
    auto model = load_model(path);
    ASSERT_TRUE(model);
    model->multiplier = 0.7f;
    const LayerCase lc{"agree", {}, false, in, out, 1, 0.f};
    auto runtime = stack_output({model}, lc, L, sd::Tensor<float>({in, 3}, x.v), sd::Tensor<float>({in, out}, w.v));
    ASSERT_TRUE(runtime.has_value());
    StoredWeight stored(GGML_TYPE_F32, {in, out}, w.v);
    auto merger = load_model(path);
    ASSERT_TRUE(merger);
    merger->multiplier = 0.7f;
    ASSERT_TRUE(merger->apply({{L, stored.t}}, {L}, VERSION_SD1, 2));
    expect_close(runtime->values(), linear_ref(x.v, stored.values(), in, out, 3), 1e-3f);
}

}  // namespace
