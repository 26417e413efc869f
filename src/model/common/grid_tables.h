#pragma once
// Host tables of 2-D image positions shared by the pixel-space families:
// the sine-cosine position embedding of a grid and the rotary table of a
// patch grid whose two axes share one head (x and y frequencies
// interleaved), with the base stretched for grids larger than the one the
// network was trained on.
#include <cstdint>
#include <vector>

namespace GridTables {

// Frequencies exp(-k ln(10000) / q), k < q, computed in double.
std::vector<float> sincos_frequencies(int64_t q);

// rows x cols positions, rows outer; per position [sin(w x), cos(w x),
// sin(w y), cos(w y)] with the q = omega.size() frequencies (x the column,
// y the row): 4 q values a position.
std::vector<float> sincos_2d(int64_t rows, int64_t cols, const std::vector<float>& omega);

// Stretch of a rotary base for a grid axis of `cells` against the trained
// `ref_cells`: (cells / ref_cells)^(h / (h - 2)), h = head_dim / 2; 1 when
// there is no reference size or the head is too narrow for the exponent.
float rope_base_scale(int64_t cells, int64_t ref_cells, int64_t head_dim);

// Rotary table [2, 2, head_dim / 2, rows cols] of a patch grid: positions
// spread from 0 to `span` along each axis (0 for an axis of one cell), the
// x and y rotations of each frequency interleaved (x first), bases
// theta * rope_base_scale of each axis.
std::vector<float> patch_grid_rope(int64_t head_dim, int64_t rows, int64_t cols, int64_t ref_rows, int64_t ref_cols,
                                   float theta = 10000.0f, float span = 16.0f);

}  // namespace GridTables
