/*
 * Fills per-position float tables on the host for 2-D grids, rows outer and columns inner. One
 * path evaluates plain sines and cosines from a frequency list the caller supplies. The other
 * spreads patch positions over a span, has Rope::rope compute each axis with half the head, then
 * interleaves the two results.
 */
#include "model/common/grid_tables.h"

#include <cmath>

#include "model/common/rope.h"

namespace GridTables {

std::vector<float> sincos_frequencies(int64_t q) {
    std::vector<float> omega((size_t)q);
    // q = 4 gives about 1, 0.1, 0.01 and 0.001; the value 1/10000 itself is not reached.
    for (int64_t k = 0; k < q; k++) omega[(size_t)k] = (float)std::exp((double)k * (-std::log(10000.0)) / (double)q);
    return omega;
}

std::vector<float> sincos_2d(int64_t rows, int64_t cols, const std::vector<float>& omega) {
    const int64_t q = (int64_t)omega.size(), dim = 4 * q;
    std::vector<float> out((size_t)(rows * cols * dim));
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < cols; c++) {
            float* row = &out[(size_t)((r * cols + c) * dim)];
            for (int64_t k = 0; k < q; k++) {
                const float ax = (float)c * omega[(size_t)k], ay = (float)r * omega[(size_t)k];
                row[k]         = sinf(ax);
                row[q + k]     = cosf(ax);
                row[2 * q + k] = sinf(ay);
                row[3 * q + k] = cosf(ay);
            }
        }
    }
    return out;
}

float rope_base_scale(int64_t cells, int64_t ref_cells, int64_t head_dim) {
    // A head_dim of 4 or 5 gives h = 2, which would make the divisor below zero.
    if (ref_cells <= 0 || head_dim <= 5) return 1.0f;
    const int64_t h = head_dim / 2;
    // The exponent cancels the (h - 2) / h of the last frequency in Rope::rope, so the slowest
    // frequency is divided by cells / ref_cells while the first stays 1. 64 cells against 32 with
    // head_dim 64 give 2^(32/30), about 2.09.
    const float a   = (float)h / (float)(h - 2);
    return powf((float)cells / (float)ref_cells, a);
}

std::vector<float> patch_grid_rope(int64_t head_dim, int64_t rows, int64_t cols, int64_t ref_rows, int64_t ref_cols,
                                   float theta, float span) {
    std::vector<float> px, py;
    px.reserve((size_t)(rows * cols));
    py.reserve((size_t)(rows * cols));
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = 0; c < cols; c++) {
            // Five columns with span 16 sit at 0, 4, 8, 12 and 16; a single column would divide by
            // zero.
            px.push_back(cols > 1 ? (float)c * span / (float)(cols - 1) : 0.0f);
            py.push_back(rows > 1 ? (float)r * span / (float)(rows - 1) : 0.0f);
        }
    }
    // both stretches only apply with both reference sizes
    const bool scaled = ref_rows > 0 && ref_cols > 0;
    const float kx    = scaled ? rope_base_scale(cols, ref_cols, head_dim) : 1.0f;
    const float ky    = scaled ? rope_base_scale(rows, ref_rows, head_dim) : 1.0f;
    const auto rx     = Rope::rope(px, (int)(head_dim / 2), theta * kx);
    const auto ry     = Rope::rope(py, (int)(head_dim / 2), theta * ky);
    // A rope row here holds head_dim / 4 matrices of four floats, so head_dim has to be a multiple
    // of 4 for the output to reach head_dim / 2 matrices per position.
    const int64_t q   = head_dim / 4;
    std::vector<float> out;
    out.reserve((size_t)(rows * cols * q * 8));
    for (size_t i = 0; i < rx.size(); i++) {
        for (int64_t f = 0; f < q; f++) {
            out.insert(out.end(), rx[i].begin() + f * 4, rx[i].begin() + f * 4 + 4);
            out.insert(out.end(), ry[i].begin() + f * 4, ry[i].begin() + f * 4 + 4);
        }
    }
    return out;
}

}  // namespace GridTables
