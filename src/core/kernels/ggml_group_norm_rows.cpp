/*
 * Normalises an F32 tensor group by group and applies a scale and shift per channel, all in one
 * custom ggml node. The builder checks the tensors, then packs the group count and epsilon into
 * the node's userdata pointer, so no parameter block has to be allocated or freed. Each compute
 * thread unpacks them, takes its share of the (image, group) pairs and hands each run of channels
 * to the kernel picked for the CPU. The pairs cover disjoint parts of the result, so the threads
 * need no lock.
 */
#include "core/kernels/ggml_group_norm_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/isa/isa_kernels.h"

namespace {

using GroupFn = void (*)(const float*, float*, int64_t, int64_t, int64_t, const float*, const float*, const float*, float);

// The widest form the CPU runs (all give the same bits).
GroupFn group_form() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_group_norm_group_avx512;
    if (qd_cpu_avx2()) return qd_group_norm_group_avx2;
#endif
    return qd_group_norm_group_generic;
}

// Group count (low 32 bits) and epsilon (its F32 bits, high 32 bits) in the
// node's userdata.
void* encode(int groups, float eps) {
    uint32_t e;
    std::memcpy(&e, &eps, sizeof(e));
    // The count passes through uint32_t so that no sign extension can spill into the half that
    // holds epsilon.
    return reinterpret_cast<void*>(static_cast<uintptr_t>((static_cast<uint64_t>(e) << 32) | static_cast<uint32_t>(groups)));
}

void decode(void* userdata, int* groups, float* eps) {
    const uint64_t u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    *groups          = static_cast<int>(u & 0xffffffffu);
    const uint32_t e = static_cast<uint32_t>(u >> 32);
    std::memcpy(eps, &e, sizeof(*eps));
}

bool is_channel_vector(const ggml_tensor* t, int64_t C) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == C;
}

}  // namespace

bool ggml_group_norm_affine_supported(const ggml_tensor* x, int groups, const ggml_tensor* w, const ggml_tensor* b,
                                      const ggml_tensor* addend) {
    // encode needs 64 bits in a pointer; a narrower platform is turned down here.
    if (sizeof(uintptr_t) < 8 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) {
        return false;
    }
    const int64_t C = x->ne[2];
    if (addend != nullptr && !(addend->type == GGML_TYPE_F32 && ggml_is_contiguous(addend) && addend->ne[0] == 1 &&
                               addend->ne[1] == 1 && addend->ne[2] == C && addend->ne[3] == x->ne[3])) {
        return false;
    }
    return groups > 0 && C >= groups && is_channel_vector(w, C) && is_channel_vector(b, C);
}

ggml_tensor* ggml_group_norm_affine(ggml_context* ctx, ggml_tensor* x, int groups, float eps, ggml_tensor* w,
                                    ggml_tensor* b, ggml_tensor* addend) {
    GGML_ASSERT(ggml_group_norm_affine_supported(x, groups, w, b, addend));
    ggml_tensor* args[] = {x, w, b, addend};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, addend != nullptr ? 4 : 3,
                          ggml_compute_forward_group_norm_affine, GGML_N_TASKS_MAX, encode(groups, eps));
}

void ggml_compute_forward_group_norm_affine(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const auto* w        = static_cast<const float*>(dst->src[1]->data);
    const auto* b        = static_cast<const float*>(dst->src[2]->data);
    const auto* a        = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    int groups           = 0;
    float eps            = 0.0f;
    decode(userdata, &groups, &eps);
    const int64_t plane = x->ne[0] * x->ne[1], C = x->ne[2], N = x->ne[3];
    // Channels per group, rounded up, so the last groups may be smaller: 10 channels in 4 groups
    // give runs of 3, 3, 3 and 1.
    const int64_t per   = (C + groups - 1) / groups;
    const GroupFn group = group_form();
    // (image, group) pairs dealt round robin.
    for (int64_t task = ith; task < N * groups; task += nth) {
        const int64_t n = task / groups, g = task % groups;
        const int64_t c0 = g * per, c1 = std::min<int64_t>(C, c0 + per);
        // Rounding up can leave a trailing group without channels: with C = 9 and 6 groups per is
        // 2, and group 5 would start at channel 10.
        if (c0 >= c1) {
            continue;
        }
        const float* xs = static_cast<const float*>(x->data) + (n * C + c0) * plane;
        float* ys       = static_cast<float*>(dst->data) + (n * C + c0) * plane;
        // w and b hold C values shared by the images, while the addend holds C values per image,
        // hence the extra n * C.
        group(xs, ys, x->ne[0], plane * (c1 - c0), plane, w + c0, b + c0, a != nullptr ? a + n * C + c0 : nullptr, eps);
    }
}
