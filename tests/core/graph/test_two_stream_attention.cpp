// Two-stream joint attention against a double-precision reference computed
// here: text heads first, per-head RMS norms (shared or per stream), the
// rotation of both pair layouts, grouped key/value heads, and the split of
// the result back into the two streams.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/graph_test_util.h"
#include "model/common/two_stream_attention.h"

using namespace graph_test;

namespace {

// Raw heads of one stream, before any norm or rotation. The head size varies fastest and the token
// index slowest, which is what lets joined() append one stream to another.
struct Stream {
    std::vector<float> q, k, v;  // [hd, heads, L] and [hd, kv_heads, L]
};

// RMS norm of every head vector of x ([hd, rows]) times w.
void host_norm(std::vector<float>& x, int64_t hd, const std::vector<float>& w, float eps) {
    for (size_t r = 0; r < x.size() / hd; r++) {
        double ss = 0;
        for (int64_t d = 0; d < hd; d++) ss += (double)x[r * hd + d] * x[r * hd + d];
        const double inv = 1.0 / std::sqrt(ss / hd + eps);
        for (int64_t d = 0; d < hd; d++) x[r * hd + d] = (float)(x[r * hd + d] * inv * w[d]);
    }
}

// Rotates x ([hd, heads, L]) with the table pe ([2, 2, hd/2, L]): the pair
// (a, b) of slot s becomes (a·pe[0] + b·pe[1], a·pe[2] + b·pe[3]).
void host_rope(std::vector<float>& x, int64_t hd, int64_t heads, int64_t L, const std::vector<float>& pe,
               bool interleaved) {
    for (int64_t t = 0; t < L; t++) {
        for (int64_t h = 0; h < heads; h++) {
            float* v = &x[(size_t)((t * heads + h) * hd)];
            for (int64_t s = 0; s < hd / 2; s++) {
                // All heads of token t share the same row of the table. hd must be even, since the
                // row holds hd / 2 slots of four floats.
                const float* m = &pe[(size_t)((t * hd / 2 + s) * 4)];
                // With hd = 8, slot 1 is the pair (2, 3) when interleaved and (1, 5) when the
                // halves are split.
                const int64_t i0 = interleaved ? 2 * s : s, i1 = interleaved ? 2 * s + 1 : s + hd / 2;
                // Both values are read before either is written, because the second output still
                // needs the old a.
                const float a = v[i0], b = v[i1];
                v[i0] = a * m[0] + b * m[1];
                v[i1] = a * m[2] + b * m[3];
            }
        }
    }
}

// Appending is a join along the token axis only because that axis is the outermost one; a must be
// the text stream to match the order of the rotation table.
std::vector<float> joined(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

TEST(TwoStreamAttention, MatchesReferenceOverLayouts) {
    struct Case {
        const char* what;
        int64_t hd, heads, kv_heads, Lt, Li;
        bool shared_norms, interleaved, flash;
    };
    const Case cases[] = {
        {"shared norms, interleaved pairs", 8, 2, 2, 3, 5, true, true, false},
        {"per-stream norms, split halves", 8, 2, 2, 4, 6, false, false, false},
        {"grouped heads, shared norms, flash", 16, 4, 2, 5, 70, true, true, true},
        {"grouped heads, per-stream norms", 16, 4, 1, 1, 9, false, true, false},
        {"one text token, split halves, flash", 8, 2, 1, 1, 66, false, false, true},
    };
    const float eps = 1e-5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t L = c.Lt + c.Li;
        // Restarts for every case and grows with each draw, so a case has the same data whichever
        // cases run before it, and no two of its tensors share a seed.
        uint32_t seed   = 100;
        auto stream     = [&](int64_t n) {
            Stream s;
            s.q = random_vector((size_t)(c.hd * c.heads * n), seed++, -2.f, 2.f);
            s.k = random_vector((size_t)(c.hd * c.kv_heads * n), seed++, -2.f, 2.f);
            s.v = random_vector((size_t)(c.hd * c.kv_heads * n), seed++);
            return s;
        };
        const Stream txt = stream(c.Lt), img = stream(c.Li);
        // Four floats for each of the hd / 2 slots of L tokens. The entries are random rather than
        // true sines and cosines, so mixing up two entries of a pair's matrix changes the result.
        const auto pe    = random_vector((size_t)(2 * c.hd * L), seed++);
        // Norm weights: [txt q, txt k, img q, img k]; shared norms use the
        // first pair for both streams.
        std::vector<std::vector<float>> w;
        for (int i = 0; i < 4; i++) w.push_back(random_vector((size_t)c.hd, seed++, 0.5f, 1.5f));
        const int iq = c.shared_norms ? 0 : 2, ik = c.shared_norms ? 1 : 3;

        // Copies, because host_norm writes in place and the runner below has to be given the raw
        // heads.
        Stream t = txt, m = img;
        host_norm(t.q, c.hd, w[0], eps);
        host_norm(t.k, c.hd, w[1], eps);
        host_norm(m.q, c.hd, w[iq], eps);
        host_norm(m.k, c.hd, w[ik], eps);
        // Values are joined but neither normed nor rotated. The rotation follows the join, so
        // image tokens take the table rows after the text: with Lt = 3 the first image token uses
        // row 3.
        std::vector<float> q = joined(t.q, m.q), k = joined(t.k, m.k), v = joined(t.v, m.v);
        host_rope(q, c.hd, c.heads, L, pe, c.interleaved);
        host_rope(k, c.hd, c.kv_heads, L, pe, c.interleaved);
        const auto expect = reference_attention(q, k, v, nullptr, 1, c.heads, c.kv_heads, c.hd, L, L, 1);

        // Held in a local for the whole case, since the runner keeps only a weak reference.
        auto wm = std::make_shared<RecordingWeightManager>();
        TestRunner runner(wm);
        std::vector<std::shared_ptr<RMSNorm>> norms;
        for (int i = 0; i < 4; i++) {
            norms.push_back(std::make_shared<RMSNorm>(c.hd, eps));
            norms.back()->init(runner.params_ctx, {}, "n" + std::to_string(i));
        }
        // Has to come after every init, which creates the tensors in params_ctx, and before the
        // weights are written. With shared norms the last two are still created and filled, but iq
        // and ik never select them.
        runner.alloc_params();
        for (int i = 0; i < 4; i++) {
            std::map<std::string, ggml_tensor*> p;
            norms[i]->get_param_tensors(p, "n");
            // Taking the first entry relies on each norm having a single parameter tensor.
            set_tensor_f32(p.begin()->second, w[i]);
        }
        // Order is text q, k, v, then image q, k, v, which the indices 0 to 5 below depend on. The
        // tensors live outside the build function because the runner reads its inputs when the
        // graph runs.
        std::vector<sd::Tensor<float>> in;
        in.reserve(6);
        for (const Stream* s : {&txt, &img}) {
            const int64_t n = s == &txt ? c.Lt : c.Li;
            in.emplace_back(std::vector<int64_t>{c.hd, c.heads, n, 1}, s->q);
            in.emplace_back(std::vector<int64_t>{c.hd, c.kv_heads, n, 1}, s->k);
            in.emplace_back(std::vector<int64_t>{c.hd, c.kv_heads, n, 1}, s->v);
        }
        sd::Tensor<float> pe_t({2, 2, c.hd / 2, L}, pe);
        auto y = runner.run([&](GGMLRunnerContext* ctx) {
            ctx->flash_attn_enabled = c.flash;
            TwoStream::Heads ht{runner.make_input(in[0]), runner.make_input(in[1]), runner.make_input(in[2])};
            TwoStream::Heads hi{runner.make_input(in[3]), runner.make_input(in[4]), runner.make_input(in[5])};
            TwoStream::Options opt;
            // Only the query head count is given here; the number of key/value heads appears just
            // in the shapes of k and v.
            opt.heads            = c.heads;
            opt.interleaved_rope = c.interleaved;
            auto parts = TwoStream::attend(ctx, ht, hi, {norms[0].get(), norms[1].get()},
                                           {norms[iq].get(), norms[ik].get()}, runner.make_input(pe_t), opt);
            // Checked while the graph is built, as the concatenation would hide a split at the
            // wrong token. EXPECT is needed because ASSERT cannot be used in a function that
            // returns a value.
            EXPECT_EQ(parts.first->ne[1], c.Lt);
            EXPECT_EQ(parts.second->ne[1], c.Li);
            // Joined back text first, so one comparison covers both parts.
            return ggml_concat(ctx->ggml_ctx, parts.first, parts.second, 1);
        });
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->values().size(), expect.size());
        EXPECT_LE(max_abs_diff(y->values(), expect), 2e-4f);
    }
}

// A fused q/k/v projection gives the same heads as three separate ones
// holding its row blocks.
TEST(TwoStreamAttention, FusedProjectionSplitsQKV) {
    const int64_t d = 6, hd = 4, heads = 2, L = 3;
    // One block of d * heads * hd = 48 floats each for q, k and v, 144 in all.
    const auto wf = random_vector((size_t)(d * 3 * heads * hd), 7);
    const auto x  = random_vector((size_t)(d * L), 8);
    auto wm = std::make_shared<RecordingWeightManager>();
    TestRunner runner(wm);
    Linear fused(d, 3 * heads * hd, false);
    fused.init(runner.params_ctx, {}, "f");
    std::vector<std::shared_ptr<Linear>> parts;
    for (int i = 0; i < 3; i++) {
        parts.push_back(std::make_shared<Linear>(d, heads * hd, false));
        parts.back()->init(runner.params_ctx, {}, "p" + std::to_string(i));
    }
    runner.alloc_params();
    std::map<std::string, ggml_tensor*> p;
    fused.get_param_tensors(p, "f");
    set_tensor_f32(p.begin()->second, wf);
    const size_t block = (size_t)(d * heads * hd);
    for (int i = 0; i < 3; i++) {
        std::map<std::string, ggml_tensor*> pi;
        parts[i]->get_param_tensors(pi, "p");
        // The input size d varies fastest in the weight, so a run of output rows is contiguous:
        // part 1 takes floats 48 to 95 of wf.
        set_tensor_f32(pi.begin()->second, std::vector<float>(wf.begin() + i * block, wf.begin() + (i + 1) * block));
    }
    sd::Tensor<float> xt({d, L, 1}, x);
    // A run returns one tensor, so q, k and v are each compared in a run of their own.
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        auto pick = [&](const TwoStream::Heads& h) { return which == 0 ? h.q : which == 1 ? h.k : h.v; };
        auto a = runner.run([&](GGMLRunnerContext* ctx) {
            // ggml_cont makes a contiguous copy, so the result can be read out whatever strides
            // the picked heads have.
            return ggml_cont(ctx->ggml_ctx, pick(TwoStream::project_fused(ctx, runner.make_input(xt), &fused, hd, heads)));
        });
        // The head count is passed for the queries and again for the keys and values, as three
        // equal blocks leave no room for grouped heads.
        auto b = runner.run([&](GGMLRunnerContext* ctx) {
            return pick(TwoStream::project(ctx, runner.make_input(xt), parts[0].get(), parts[1].get(), parts[2].get(),
                                           hd, heads, heads));
        });
        ASSERT_TRUE(a.has_value() && b.has_value());
        // The value check compares flat data and would not notice swapped dimensions of equal
        // total size.
        EXPECT_EQ(a->shape(), b->shape());
        EXPECT_LE(max_abs_diff(a->values(), b->values()), 1e-5f);
    }
}

}  // namespace
