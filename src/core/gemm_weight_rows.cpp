#include "core/gemm_weight_rows.h"

#include <cstring>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

// The block layouts of ggml's Q8_0 and Q4_0 rows: an F16 scale, then the
// 32 quantised values (Q4_0: two per byte, low nibbles for elements 0..15,
// high nibbles for 16..31, stored with an offset of 8).
constexpr int kBlock = 32;

struct BlockQ8 {
    ggml_fp16_t d;
    int8_t qs[kBlock];
};
static_assert(sizeof(BlockQ8) == 34, "Q8_0 block layout");

struct BlockQ4 {
    ggml_fp16_t d;
    uint8_t qs[kBlock / 2];
};
static_assert(sizeof(BlockQ4) == 18, "Q4_0 block layout");

// Blocks are 34 (Q8_0) or 18 (Q4_0) bytes: each is copied out instead of
// being read through a misaligned struct pointer.
template <typename Block, typename Values>
void widen_blocks(const void* row, float* out, int64_t K, Values values) {
    const auto* bytes = static_cast<const unsigned char*>(row);
    for (int64_t b = 0; b < K / kBlock; b++) {
        Block blk;
        std::memcpy(&blk, bytes + b * sizeof(Block), sizeof(Block));
        values(blk, ggml_fp16_to_fp32(blk.d), out + b * kBlock);
    }
}

void widen_q8_0(const void* row, float* out, int64_t K) {
    widen_blocks<BlockQ8>(row, out, K, [](const BlockQ8& blk, float d, float* o) {
        for (int j = 0; j < kBlock; j++) {
            o[j] = static_cast<float>(blk.qs[j]) * d;
        }
    });
}

void widen_q4_0(const void* row, float* out, int64_t K) {
    widen_blocks<BlockQ4>(row, out, K, [](const BlockQ4& blk, float d, float* o) {
        for (int j = 0; j < kBlock / 2; j++) {
            o[j]              = static_cast<float>((blk.qs[j] & 0x0F) - 8) * d;
            o[j + kBlock / 2] = static_cast<float>((blk.qs[j] >> 4) - 8) * d;
        }
    });
}

}  // namespace

bool gemm_weight_rows_widenable(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q4_0:
            return true;
        default:
            return false;
    }
}

bool gemm_weight_rows_readable(const ggml_tensor* w) {
    if (w->extra != nullptr) {
        return false;
    }
    return w->buffer == nullptr || ggml_backend_buffer_is_host(w->buffer);
}

void gemm_weight_rows_widen(ggml_type type, const void* row, float* out, int64_t K) {
    switch (type) {
        case GGML_TYPE_F16:
            ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(row), out, K);
            return;
        case GGML_TYPE_BF16:
            ggml_cpu_bf16_to_fp32(static_cast<const ggml_bf16_t*>(row), out, K);
            return;
        case GGML_TYPE_Q8_0:
            widen_q8_0(row, out, K);
            return;
        case GGML_TYPE_Q4_0:
            widen_q4_0(row, out, K);
            return;
        default:
            GGML_ABORT("weight rows of type %s cannot be widened", ggml_type_name(type));
    }
}
