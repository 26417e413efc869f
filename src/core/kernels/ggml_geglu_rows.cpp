#include "core/kernels/ggml_geglu_rows.h"

#include "core/kernels/cpu_isa.h"
#include "ggml-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

}  // namespace

QdGegluRowsFn qd_geglu_rows_form() {
    // A gather from the table per vector instead of a scalar lookup and
    // conversion per element.
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_geglu_rows_avx512;
    if (qd_cpu_avx2()) return qd_geglu_rows_avx2;
#endif
    return qd_geglu_rows_generic;
}

const float* qd_geglu_table() {
    static std::vector<float> table;
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t n = 65536;
        ggml_init_params params{ggml_tensor_overhead() * 4 + ggml_graph_overhead() + 2 * n * sizeof(float) + 1024,
                                nullptr, false};
        ggml_context* ctx = ggml_init(params);
        GGML_ASSERT(ctx != nullptr);
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(n));
        auto* xd       = static_cast<float*>(x->data);
        for (size_t h = 0; h < n; h++) {
            // ggml's GELU takes x <= -10 and x >= 10 past the table, but
            // the F32 values just inside round to F16's +-10: those two
            // entries are read through such a value.
            const float v = ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(h));
            xd[h]         = std::fabs(v) == 10.0f ? std::nextafter(v, 0.0f) : v;
        }
        ggml_tensor* y  = ggml_gelu(ctx, x);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        GGML_ASSERT(ggml_graph_compute_with_ctx(ctx, gf, 1) == GGML_STATUS_SUCCESS);
        const auto* yd = static_cast<const float*>(y->data);
        table.assign(yd, yd + n);
        ggml_free(ctx);
    });
    return table.data();
}

void qd_geglu_rows_generic(const float* g, const float* x, float* out, int64_t n, const float* table) {
    for (int64_t i = 0; i < n; i++) {
        const float xi = x[i], gi = g[i];
        if (xi <= -10.0f) {
            out[i] = 0.0f;
            continue;
        }
        const float t = xi >= 10.0f ? xi : table[ggml_fp32_to_fp16(xi)];
        // A NaN gate is the result (quieted) whatever the GELU is, as in
        // ggml's product with the gate as its first operand.
        out[i] = gi != gi ? float_of(bits_of(gi) | 0x00400000u) : gi * t;
    }
}

bool ggml_geglu_rows_supported(const ggml_tensor* p) {
    return p->type == GGML_TYPE_F32 && p->nb[0] == sizeof(float) && p->ne[0] > 0 && p->ne[0] % 2 == 0;
}

ggml_tensor* ggml_geglu_rows(ggml_context* ctx, ggml_tensor* p) {
    GGML_ASSERT(ggml_geglu_rows_supported(p));
    qd_geglu_table();  // made while the graph is built, not by a compute thread
    ggml_tensor* args[] = {p};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, p->ne[0] / 2, p->ne[1], p->ne[2], p->ne[3], args, 1,
                          ggml_compute_forward_geglu_rows, GGML_N_TASKS_MAX, nullptr);
}

void ggml_compute_forward_geglu_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* p = dst->src[0];
    const int64_t n = dst->ne[0], r1 = dst->ne[1], r2 = dst->ne[2];
    // Each thread takes a run of the flat output in blocks of 16 floats (no
    // two threads write one cache line), wherever the rows end.
    const int64_t total = ggml_nelements(dst), blocks = (total + 15) / 16, per = (blocks + nth - 1) / nth;
    const int64_t e0 = std::min(total, per * ith * 16), e1 = std::min(total, per * (ith + 1) * 16);
    if (e0 >= e1) return;
    const QdGegluRowsFn form = qd_geglu_rows_form();
    const float* table     = qd_geglu_table();
    for (int64_t e = e0; e < e1;) {
        const int64_t r = e / n, c = e % n, len = std::min(n - c, e1 - e);
        const int64_t i1 = r % r1, i2 = (r / r1) % r2, i3 = r / (r1 * r2);
        const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(p->data) + i1 * p->nb[1] +
                                                         i2 * p->nb[2] + i3 * p->nb[3]);
        form(row + c, row + n + c, static_cast<float*>(dst->data) + e, len, table);
        e += len;
    }
}
