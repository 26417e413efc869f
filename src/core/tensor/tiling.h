#pragma once
// 2-D tiled processing: runs a tensor-to-tensor function over overlapping
// tiles of dimensions 0 and 1 and blends the results with smootherstep
// weights that sum to 1 across every overlap. Used by the autoencoders
// (decode: output scale times larger; encode: scale times smaller) and the
// upscaler. Axes can wrap around for seamless images.

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/platform/util.h"

namespace sd {

// Layout of one axis, in small-side units.
struct TileAxisLayout {
    int tile = 0;                 // tile size on the small side
    int count = 0;                // predicted number of tiles (progress total)
    float overlap_factor = 0.0f;  // chosen factor, for the log line
    bool circular = false;        // tiles wrap around the end of the axis
    std::vector<int> position;    // tile start positions
    std::vector<int> skip;        // leading tile columns not written
    std::vector<int> left_overlap;   // ramp-in length, 0 = no ramp
    std::vector<int> right_overlap;  // ramp-out length, 0 = no ramp
    bool blend = false;           // some tile of this axis ramps
};

// Lays out one axis of small extent n with requested tile size T and target
// overlap factor F. Returns false (layout untouched) for arguments no
// layout exists for (n or T below 1, F outside [0, 1) or NaN).
bool tile_axis_layout(int n, int tile_size, float overlap_factor, bool circular, TileAxisLayout* out);

// Product of dimensions 0 and 1.
int64_t sd_tensor_plane_size(const Tensor<float>& tensor);

// Adds (or copies, when neither axis blends) an output tile at output
// position (x, y) into the output, wrapping modulo the output size.
// Overlaps and skips are in output units.
void sd_tensor_merge_2d(const Tensor<float>& tile, Tensor<float>* output, int x, int y, int skip_x, int skip_y,
                        int left_x, int right_x, int left_y, int right_y, bool blend);

namespace detail {
Tensor<float> extract_tile_2d(const Tensor<float>& input, int x, int y, int width, int height);
}

template <typename Fn>
Tensor<float> process_tiles_2d(const Tensor<float>& input, int output_width, int output_height, int scale,
                               int tile_size_x, int tile_size_y, float tile_overlap_factor, bool circular_x,
                               bool circular_y, Fn&& on_processing, bool silent = false) {
    GGML_ASSERT(input.dim() >= 4);
    const int input_width = static_cast<int>(input.shape()[0]);
    const int input_height = static_cast<int>(input.shape()[1]);
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) {
        LOG_ERROR("tiled processing needs positive sizes, got input %dx%d, output %dx%d", input_width, input_height,
                  output_width, output_height);
        return {};
    }
    GGML_ASSERT(((input_width / output_width) == (input_height / output_height)) &&
                ((output_width / input_width) == (output_height / input_height)));
    GGML_ASSERT(((input_width / output_width) == scale) || ((output_width / input_width) == scale));

    const bool input_small = input_width < output_width;
    const int small_width = input_small ? input_width : output_width;
    const int small_height = input_small ? input_height : output_height;

    TileAxisLayout lx, ly;
    if (!tile_axis_layout(small_width, tile_size_x, tile_overlap_factor, circular_x, &lx) ||
        !tile_axis_layout(small_height, tile_size_y, tile_overlap_factor, circular_y, &ly)) {
        LOG_ERROR("invalid tiling arguments: tile %dx%d, overlap %f", tile_size_x, tile_size_y, tile_overlap_factor);
        return {};
    }
    const int total = lx.count * ly.count;
    if (!silent) {
        LOG_DEBUG("num tiles : %d, %d ", lx.count, ly.count);
        LOG_DEBUG("optimal overlap : %f, %f (targeting %f)", lx.overlap_factor, ly.overlap_factor, tile_overlap_factor);
        LOG_DEBUG("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }

    const int in_mul = input_small ? 1 : scale;
    const int out_mul = input_small ? scale : 1;
    const int in_tile_w = lx.tile * in_mul, in_tile_h = ly.tile * in_mul;
    const int output_tile_size_x = lx.tile * out_mul, output_tile_size_y = ly.tile * out_mul;

    Tensor<float> output;
    bool have_output = false;
    int tile_count = 1;
    float last_time = 0.0f;
    for (size_t j = 0; j < ly.position.size(); ++j) {
        for (size_t i = 0; i < lx.position.size(); ++i) {
            const int x = lx.position[i], y = ly.position[j];
            const int64_t t0 = ggml_time_ms();
            Tensor<float> in_tile = detail::extract_tile_2d(input, x * in_mul, y * in_mul, in_tile_w, in_tile_h);
            Tensor<float> output_tile = on_processing(in_tile);
            if (output_tile.empty()) {
                return {};
            }
            GGML_ASSERT(output_tile.shape()[0] == output_tile_size_x && output_tile.shape()[1] == output_tile_size_y);
            if (!have_output) {
                std::vector<int64_t> shape = output_tile.shape();
                shape[0] = output_width;
                shape[1] = output_height;
                output = Tensor<float>(shape);
                have_output = true;
            }
            const int64_t plane_count = output_tile.numel() / sd_tensor_plane_size(output_tile);
            const int64_t output_plane = int64_t(output_width) * output_height;
            GGML_ASSERT(output.numel() / output_plane == plane_count);
            sd_tensor_merge_2d(output_tile, &output, x * out_mul, y * out_mul, lx.skip[i] * out_mul, ly.skip[j] * out_mul,
                               lx.left_overlap[i] * out_mul, lx.right_overlap[i] * out_mul, ly.left_overlap[j] * out_mul,
                               ly.right_overlap[j] * out_mul, lx.blend || ly.blend);
            last_time = static_cast<float>(ggml_time_ms() - t0) / 1000.0f;
            if (!silent) {
                pretty_progress(tile_count, total, last_time);
            }
            ++tile_count;
        }
    }
    if (!silent && tile_count < total) {
        pretty_progress(total, total, last_time);
    }
    return output;
}

}  // namespace sd
