// The LoRA merge into weight rows against a double-precision sum and against
// ggml's own graph for the same merge (product, transposed copy, scaling,
// addition into the weight): F16 and F32 weights, F16 and F32 factors,
// ranks from 1 to past one depth block, widths and row counts that do and
// do not fill panels, groups and chunks, a block of rows inside a larger
// weight (the rows around it untouched), every micro-kernel variant this
// machine runs, one and several threads; and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/kernels/ggml_lora_merge.h"
#include "core/kernels/gemm_test_util.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

using namespace graph_test;

namespace {

// Tensors in one CPU buffer, filled from F32 values (converted to the
// tensor's type).
struct Stored {
    ggml_context* ctx             = nullptr;
    ggml_backend_buffer_t buffer  = nullptr;
    std::vector<ggml_tensor*> all;

    Stored() {
        ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
        ctx = ggml_init(p);
    }
    ~Stored() {
        if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    ggml_tensor* add(ggml_type type, int64_t ne0, int64_t ne1) {
        all.push_back(ggml_new_tensor_2d(ctx, type, ne0, ne1));
        return all.back();
    }
    void alloc() { buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu_backend()); }
};

void set_values(ggml_tensor* t, const std::vector<float>& v) {
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
}

std::vector<float> get_values(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }
    std::vector<ggml_fp16_t> h(v.size());
    ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
    ggml_fp16_to_fp32_row(h.data(), v.data(), (int64_t)v.size());
    return v;
}

// Builds a graph in a fresh context, allocates what it computes and runs it.
template <typename Build>
void run_graph(Build&& build, int threads) {
    ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_cgraph* gf   = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, build(ctx));
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
    ggml_backend_cpu_set_n_threads(cpu_backend(), threads);
    ASSERT_EQ(ggml_backend_graph_compute(cpu_backend(), gf), GGML_STATUS_SUCCESS);
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
}

// Spacing of F16 values around x.
double f16_step(double x) {
    int e = 0;
    std::frexp(std::fabs(x), &e);
    return std::ldexp(1.0, std::max(e, -13) - 11);
}

TEST(LoraMergeRows, MatchesExactSumAndGgmlGraph) {
    struct Case {
        const char* name;
        int64_t K, N, R;
        ggml_type wtype, ftype;
        int64_t first, total;  // the merged rows inside a weight of `total` rows
    };
    const Case cases[] = {
        {"rank 1, whole panels", 64, 8, 1, GGML_TYPE_F16, GGML_TYPE_F16, 0, 8},
        {"rank 4, odd sizes", 37, 29, 4, GGML_TYPE_F16, GGML_TYPE_F16, 0, 29},
        {"rank 32, 3x3 kernel rows", 9 * 40, 48, 32, GGML_TYPE_F16, GGML_TYPE_F16, 0, 48},
        {"rank 32, several chunks both ways", 1000, 230, 32, GGML_TYPE_F16, GGML_TYPE_F16, 0, 230},
        {"F32 factors into F16", 75, 17, 8, GGML_TYPE_F16, GGML_TYPE_F32, 0, 17},
        {"F32 weight, F32 factors", 75, 17, 8, GGML_TYPE_F32, GGML_TYPE_F32, 0, 17},
        {"F32 weight, F16 factors, odd", 131, 7, 5, GGML_TYPE_F32, GGML_TYPE_F16, 0, 7},
        {"rank past one depth block", 50, 13, 200, GGML_TYPE_F16, GGML_TYPE_F16, 0, 13},
        {"one column", 1, 7, 3, GGML_TYPE_F16, GGML_TYPE_F32, 0, 7},
        {"one row", 90, 1, 6, GGML_TYPE_F32, GGML_TYPE_F16, 0, 1},
        {"rows inside a larger weight", 33, 11, 4, GGML_TYPE_F16, GGML_TYPE_F16, 5, 40},
    };
    const float scale = 0.37f;
    GemmIsaReset reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> w0 = random_vector((size_t)(c.K * c.total), 11);
        std::vector<float> down     = random_vector((size_t)(c.K * c.R), 12);
        std::vector<float> up       = random_vector((size_t)(c.R * c.N), 13, -0.5f, 0.5f);
        if (c.ftype == GGML_TYPE_F16) {
            down = f16_rounded(down);
            up   = f16_rounded(up);
        }
        const std::vector<float> w_stored = c.wtype == GGML_TYPE_F16 ? f16_rounded(w0) : w0;

        // Exact sums and their magnitude bound, per merged element.
        std::vector<double> exact(w_stored.begin(), w_stored.end()), bound(exact.size());
        for (int64_t o = 0; o < c.N; o++) {
            for (int64_t k = 0; k < c.K; k++) {
                double s = 0, a = 0;
                for (int64_t r = 0; r < c.R; r++) {
                    s += (double)up[o * c.R + r] * down[r * c.K + k];
                    a += std::fabs((double)up[o * c.R + r] * down[r * c.K + k]);
                }
                const size_t at = (size_t)((c.first + o) * c.K + k);
                exact[at] += scale * s;
                bound[at] = std::fabs(w_stored[at]) + std::fabs(scale) * a;
            }
        }

        // Runs merge(ctx, the merged rows, down, up) -> node on fresh copies
        // of the operands; the weight's values after it.
        auto merged = [&](auto&& merge, int threads) {
            Stored s;
            ggml_tensor* w  = s.add(c.wtype, c.K, c.total);
            ggml_tensor* dn = s.add(c.ftype, c.K, c.R);
            ggml_tensor* u  = s.add(c.ftype, c.R, c.N);
            s.alloc();
            set_values(w, w0);
            set_values(dn, down);
            set_values(u, up);
            run_graph(
                [&](ggml_context* ctx) {
                    ggml_tensor* rows = ggml_view_2d(ctx, w, c.K, c.N, w->nb[1], (size_t)c.first * w->nb[1]);
                    return merge(ctx, rows, dn, u);
                },
                threads);
            return get_values(w);
        };

        // ggml's graph: the difference as an F32 tensor, scaled, added.
        const std::vector<float> via_ggml = merged(
            [&](ggml_context* ctx, ggml_tensor* rows, ggml_tensor* dn, ggml_tensor* u) {
                // [N, K] = up x down, turned back into weight rows.
                ggml_tensor* dt = ggml_cont(ctx, ggml_transpose(ctx, ggml_cast(ctx, dn, GGML_TYPE_F32)));
                ggml_tensor* p  = ggml_mul_mat(ctx, ggml_cast(ctx, u, GGML_TYPE_F32), dt);
                ggml_tensor* d  = ggml_scale_inplace(ctx, ggml_cont(ctx, ggml_transpose(ctx, p)), scale);
                return ggml_add_inplace(ctx, rows, d);
            },
            2);

        for (GemmF16wIsa isa : runnable_gemm_isas()) {
            ASSERT_TRUE(gemm_f16w_force_isa(isa));
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "variant " << (int)isa << ", " << threads << " threads");
                const std::vector<float> got = merged(
                    [&](ggml_context* ctx, ggml_tensor* rows, ggml_tensor* dn, ggml_tensor* u) {
                        EXPECT_TRUE(ggml_lora_merge_rows_supported(rows, dn, u));
                        ggml_tensor* node = ggml_lora_merge_rows(ctx, rows, dn, u, scale);
                        EXPECT_EQ(ggml_ext_op_kind(node), GGML_OP_LORA_MERGE_ROWS);
                        EXPECT_EQ(ggml_ext_op_kind(node->src[1]), GGML_OP_LORA_MERGE_PACK);
                        EXPECT_EQ(node->data, rows->data);
                        return node;
                    },
                    threads);
                size_t same = 0, merged = 0;
                for (size_t i = 0; i < got.size(); i++) {
                    const int64_t row = (int64_t)i / c.K;
                    if (row < c.first || row >= c.first + c.N) {
                        ASSERT_EQ(got[i], w_stored[i]) << "row " << row << " lies outside the merged rows";
                        continue;
                    }
                    merged++;
                    same += got[i] == via_ggml[i];
                    // F32 sums of R terms: their rounding, relative to the
                    // terms' magnitudes.
                    const double f32_err = 1.2e-7 * (c.R + 2) * bound[i];
                    if (c.wtype == GGML_TYPE_F16) {
                        // One of the two F16 values around the exact sum
                        // and at most one step from ggml's (past them only
                        // by the F32 sums' rounding, which shows where the
                        // difference cancels the weight).
                        ASSERT_LT(std::fabs(got[i] - exact[i]), f16_step(exact[i]) + f32_err) << "element " << i;
                        ASSERT_LE(std::fabs(got[i] - via_ggml[i]), f16_step(via_ggml[i]) + 2 * f32_err)
                            << "element " << i;
                    } else {
                        ASSERT_LE(std::fabs(got[i] - exact[i]), f32_err) << "element " << i;
                        ASSERT_LE(std::fabs(got[i] - via_ggml[i]), f32_err) << "element " << i;
                    }
                }
                // The same rounding steps as ggml's: only sums that fall on
                // a rounding boundary may differ.
                if (c.wtype == GGML_TYPE_F16) {
                    EXPECT_GE((double)same, 0.98 * (double)merged);
                }
            }
        }
        gemm_f16w_reset_isa();
    }
}

TEST(LoraMergeRows, RefusesWhatItCannotWrite) {
    Stored s;
    ggml_tensor* w16  = s.add(GGML_TYPE_F16, 16, 4);
    ggml_tensor* wq   = s.add(GGML_TYPE_Q8_0, 32, 4);
    ggml_tensor* down = s.add(GGML_TYPE_F16, 16, 2);
    ggml_tensor* up   = s.add(GGML_TYPE_F32, 2, 4);
    ggml_tensor* bf   = s.add(GGML_TYPE_BF16, 16, 2);
    ggml_tensor* odd  = s.add(GGML_TYPE_F32, 3, 3);
    s.alloc();
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    ggml_context* ctx       = ggml_init(p);
    ggml_tensor* loose      = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 4);  // never allocated
    ggml_tensor* transposed = ggml_transpose(ctx, w16);
    struct Case {
        const char* name;
        const ggml_tensor *w, *down, *up;
        bool ok;
    };
    const Case cases[] = {
        {"F16 weight, rank 2", w16, down, up, true},
        {"quantised weight", wq, down, up, false},
        {"weight without data", loose, down, up, false},
        {"transposed weight", transposed, down, up, false},
        {"BF16 factor", w16, bf, up, false},
        {"up rows do not divide into the weight's rows", w16, down, odd, false},
        {"down holds another width", w16, odd, up, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ggml_lora_merge_rows_supported(c.w, c.down, c.up), c.ok);
    }
    EXPECT_TRUE(ggml_lora_merge_rows_writable(w16));
    EXPECT_FALSE(ggml_lora_merge_rows_writable(wq));
    ggml_free(ctx);
}

}  // namespace
