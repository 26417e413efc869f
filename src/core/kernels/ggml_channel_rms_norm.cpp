/*
 * Builds and runs one custom ggml node that normalises a four-axis tensor by its RMS over the
 * outermost axis. The builder checks the operands, packs eps into the node's userdata pointer and
 * passes gamma as an optional second source. The compute callback unpacks them, and each thread
 * hands its own blocks of positions to the widest kernel the CPU runs. The blocks are disjoint, so
 * the threads need no order among themselves.
 */
#include "core/kernels/ggml_channel_rms_norm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/cpu_isa.h"
#include "core/kernels/ggml_checked.h"
#include "core/kernels/isa/isa_kernels.h"

namespace {

using BlockFn = void (*)(const float*, float*, int64_t, int64_t, int64_t, const float*, float);

// The widest form the CPU runs (all give the same bits).
BlockFn block_form() {
#if defined(QD_GEMM_X86)
    if (qd_cpu_avx512()) return qd_channel_rms_block_avx512;
    if (qd_cpu_avx2()) return qd_channel_rms_block_avx2;
#endif
    return qd_channel_rms_block_generic;
}

// Positions per work item: 128 floats of each channel row (512 bytes, whole
// lines), 192 KiB for 384 channels, read twice from the L2 cache.
constexpr int64_t kBlock = 128;

}  // namespace

bool ggml_channel_rms_norm_supported(const ggml_tensor* x, const ggml_tensor* gamma) {
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && ggml_nelements(x) > 0 &&
           (gamma == nullptr || (gamma->type == GGML_TYPE_F32 && ggml_is_contiguous(gamma) &&
                                 ggml_nelements(gamma) == x->ne[3]));
}

ggml_tensor* ggml_channel_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* gamma, float eps) {
    GGML_ASSERT(ggml_channel_rms_norm_supported(x, gamma));
    ggml_tensor* args[] = {x, gamma};
    static_assert(sizeof(float) <= sizeof(void*), "eps travels in the userdata pointer");
    // Zeroed first because eps fills only part of a wider pointer; the callback copies the same
    // leading bytes back.
    uintptr_t bits = 0;
    std::memcpy(&bits, &eps, sizeof(float));
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, gamma != nullptr ? 2 : 1,
                          ggml_compute_forward_channel_rms_norm, GGML_N_TASKS_MAX, reinterpret_cast<void*>(bits));
}

void ggml_compute_forward_channel_rms_norm(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x     = dst->src[0];
    const ggml_tensor* gamma = dst->src[1];
    float eps                = 0.0f;
    const auto bits          = reinterpret_cast<uintptr_t>(userdata);
    std::memcpy(&eps, &bits, sizeof(float));
    const int64_t P = x->ne[0] * x->ne[1] * x->ne[2], C = x->ne[3];
    const auto* xd  = static_cast<const float*>(x->data);
    const auto* g   = gamma != nullptr ? static_cast<const float*>(gamma->data) : nullptr;
    auto* yd        = static_cast<float*>(dst->data);
    const int64_t blocks = (P + kBlock - 1) / kBlock;
    const BlockFn block = block_form();
    static_assert(kBlock <= 128, "a block's scales fit the kernel's table");
    // Blocks are dealt round robin: with 4 threads, thread 1 takes blocks 1, 5, 9. P = 300 gives 3
    // blocks of 128, 128 and 44 positions, and thread 3 then has nothing to do.
    for (int64_t b = ith; b < blocks; b += nth) {
        const int64_t p0 = b * kBlock, n = std::min(kBlock, P - p0);
        block(xd + p0, yd + p0, P, C, n, g, eps);
    }
}
