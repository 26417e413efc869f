#pragma once
// Work chunks of the convolutions on the F16-weight product's micro-kernel
// (the direct panels and the Winograd tiles): a chunk is one image's run of
// consecutive items (output pixels or tiles, in panels of the micro-kernel's
// mr lanes), or a run of the whole batch's where the caller numbers the items
// across the images, times a block of output channels (in groups of up to
// nr).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "ggml.h"

// Whether ggml_conv_2d_panels applies: x F32 [IW, IH, IC, N] with unit
// element stride, w contiguous F16, BF16 or F32 [KW, KH, IC, OC] (half
// precision widened exactly when packed) with kernel extents up to 31, strides and dilation 1..15, padding 0..31, a non-empty
// output, and the packed kernel within GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES.
bool ggml_conv_2d_panels_supported(const ggml_tensor* w, const ggml_tensor* x, int s0, int s1, int p0, int p1,
                                   int d0, int d1);

// Greatest size of the kernel packed in F32 (it lives while the node runs).
constexpr size_t GGML_CONV_2D_PANELS_MAX_KERNEL_BYTES = size_t(256) << 20;

namespace conv_chunks {

struct Chunk {
    int64_t n;         // image
    int64_t oc0, oc1;  // output channels
    int64_t q0, q1;    // items
    int64_t np;        // panels
};

// Chunks of `per` of the `panels` panels by `occ` of the OC channels over
// N images.
inline int64_t chunk_count(int64_t N, int64_t panels, int64_t per, int64_t OC, int64_t occ) {
    return N * ((panels + per - 1) / per) * ((OC + occ - 1) / occ);
}

// Chunk i of pchunks x occhunks per image (channel blocks fastest), each
// `per_chunk` of the `items` and `occ` of the OC channels; the channel
// groups' widths from oc0 go to widths.
inline Chunk chunk_at(int64_t i, int64_t pchunks, int64_t occhunks, int64_t per_chunk, int64_t items, int64_t occ,
                      int64_t OC, int mr, int nr, int* widths) {
    Chunk c;
    const int64_t oci = i % occhunks, rest = i / occhunks;
    c.n   = rest / pchunks;
    c.oc0 = oci * occ;
    c.oc1 = std::min(OC, c.oc0 + occ);
    c.q0  = rest % pchunks * per_chunk;
    c.q1  = std::min(items, c.q0 + per_chunk);
    c.np  = (c.q1 - c.q0 + mr - 1) / mr;
    int g = 0;
    for (int64_t o = c.oc0; o < c.oc1; g++) {
        widths[g] = gemm_f16w_group_width(OC - o, nr);
        o += widths[g];
    }
    return c;
}

// Whether the threads take the chunks images and runs of items fastest
// rather than channel blocks fastest: where the packed kernel is much larger
// than the input (the UNet's 1280-channel levels: a 59 MB kernel over 8x8
// or 16x16 images) every image and run of items reads the whole kernel, from
// memory, and the threads running side by side each stream a block of their
// own; taken in this order they read the same block at about the same time,
// and it comes from memory once. Elsewhere channel blocks go fastest: the
// chunks of one run of items share its input in the caches.
inline bool kernel_blocks_shared(double kernel_bytes, double input_bytes) {
    return kernel_bytes > 2.0 * input_bytes;
}

// The chunk (chunk_at's numbering, channel blocks fastest) at place i of
// the order the threads take them in: `units` images times runs of items
// per channel block, the units fastest where kernel_blocks_shared.
inline int64_t chunk_in_order(int64_t i, int64_t units, int64_t occhunks, bool kernel_shared) {
    return kernel_shared ? (i % units) * occhunks + i / units : i;
}

// Consecutive items of one row of a grid `row_len` items wide inside a
// panel.
struct Run {
    int r;             // first lane
    int len;           // items
    int64_t row, col;  // grid position of the first item
};

// The runs of the panels of items q0 .. q1 - 1 (panel pi from q0 + pi mr;
// a panel crosses grid rows when the grid is narrower than the panel or the
// chunk starts mid-row): panel pi's at runs[start[pi] .. start[pi + 1]).
inline void panel_runs(int64_t q0, int64_t q1, int mr, int64_t row_len, std::vector<Run>& runs,
                       std::vector<int>& start) {
    const int64_t np = (q1 - q0 + mr - 1) / mr;
    runs.clear();
    start.assign(static_cast<size_t>(np + 1), 0);
    for (int64_t pi = 0; pi < np; pi++) {
        start[static_cast<size_t>(pi)] = static_cast<int>(runs.size());
        int64_t q        = q0 + pi * mr;
        const int64_t qe = std::min(q1, q + mr);
        while (q < qe) {
            const int64_t row = q / row_len, col = q % row_len;
            const int len     = static_cast<int>(std::min(row_len - col, qe - q));
            runs.push_back({static_cast<int>(q - q0 - pi * mr), len, row, col});
            q += len;
        }
    }
    start[static_cast<size_t>(np)] = static_cast<int>(runs.size());
}

// A bias the convolution can add as it writes: contiguous F32, one value
// per output channel.
inline bool fusable_bias(const ggml_tensor* b, int64_t channels) {
    return b != nullptr && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == channels;
}

}  // namespace conv_chunks
