/*
 * Runs an autoencoder's decode and encode on a whole tensor or tile by tile, leaving the network
 * itself to the subclass's _compute. Both directions choose tile sizes in latent cells, send tiles
 * through tiled_compute, then call runner_done and turn an empty result into a logged failure.
 * When map_pixel_range is set, pixels are [0, 1] for callers and [-1, 1] for the network, so
 * encode maps before computing and decode maps back afterwards.
 */
#include "model/vae/vae.h"

#include <algorithm>
#include <cmath>

#include "core/tensor/tiling.h"
#include "core/platform/util.h"

VAE::VAE(SDVersion version, ggml_backend_t backend, std::string prefix,
         std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), version(version), prefix(std::move(prefix)) {}

// A version that is not listed falls through to 8, so a new model with another factor needs its
// own case. Tiling multiplies or divides extents by this number.
int vae_scale_factor(SDVersion version) {
    switch (version) {
        case VERSION_CHROMA_RADIANCE:
        case VERSION_HIDREAM_O1:
        case VERSION_MINIT2I:
            return 1;
        case VERSION_LTXAV:
            return 32;
        case VERSION_WAN2_2_TI2V:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_MINIMAX_H3:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_MAGE_FLOW:
            return 16;
        default:
            return 8;
    }
}

int VAE::get_scale_factor() const { return vae_scale_factor(version); }

// A NaN overlap from the request counts as none.
static float clamp_overlap(float o) { return o > 0.5f ? 0.5f : (o > 0.0f ? o : 0.0f); }

int vae_tile_size(int latent_extent, float overlap, float rel_size, int tile_size, float multiplier, int fallback) {
    // Clamping keeps the overlap within 0 to 0.5, so the divisor used below for a tile count stays
    // positive.
    const float o = clamp_overlap(overlap);
    float tile;
    // Up to 1, rel_size is a fraction of the extent; above 1 it counts tiles. Two tiles over 64
    // cells with overlap 0.5 give f = 1 / (2 - 1 + 0.5), and 64 * f rounds to 43. Infinity is
    // caught first because infinity times a zero overlap would be NaN.
    if (rel_size > 0.0f) {
        // An endless count of tiles asks for the smallest tile.
        float f = rel_size > 1.0f ? (std::isinf(rel_size) ? 0.0f : 1.0f / (rel_size - o * rel_size + o)) : rel_size;
        tile = std::trunc(std::roundf(static_cast<float>(latent_extent) * f) * multiplier);
    } else if (tile_size >= 4) {
        tile = std::trunc(static_cast<float>(tile_size) * multiplier);
    } else {
        tile = static_cast<float>(fallback);
    }
    // The sizes come from the request: the product is bounded by the extent
    // while still a float, as converting one past INT_MAX to int is undefined.
    if (!(tile < static_cast<float>(latent_extent))) {
        // One tile then covers the whole axis. The negated comparison also sends a NaN size here.
        // An extent below 4 still returns 4.
        return std::max(latent_extent, 4);
    }
    return std::max(static_cast<int>(tile), 4);
}

sd::Tensor<float> VAE::tiled_compute(const sd::Tensor<float>& input, int n_threads, int output_width,
                                     int output_height, int scale, int tile_width, int tile_height, float overlap,
                                     bool circular_x, bool circular_y, bool decode_graph, const char* failure_message,
                                     bool silent) {
    // Wraps _compute for a single tile; an empty tile is logged with the caller's message and
    // handed on to the tiling loop.
    auto on_tile = [&](const sd::Tensor<float>& tile) -> sd::Tensor<float> {
        sd::Tensor<float> out = _compute(n_threads, tile, decode_graph);
        if (out.empty()) {
            LOG_ERROR("%s", failure_message);
        }
        return out;
    };
    return sd::process_tiles_2d(input, output_width, output_height, scale, tile_width, tile_height, overlap,
                                circular_x, circular_y, on_tile, silent);
}

sd::Tensor<float> VAE::decode(int n_threads, const sd::Tensor<float>& latent_in, const sd_tiling_params_t& tiling,
                              bool /*decode_video*/, bool circular_x, bool circular_y, bool silent) {
    const int64_t start = ggml_time_ms();
    sd::Tensor<float> latent = latent_in;
    // Must precede the computation, since a subclass may switch its temporal tiling here.
    set_tiling_params(tiling);
    sd::Tensor<float> result;
    if (tiling.enabled && latent.dim() >= 2) {
        const int lx = static_cast<int>(latent.shape()[0]);
        const int ly = static_cast<int>(latent.shape()[1]);
        int tw = vae_tile_size(lx, tiling.target_overlap, tiling.relative_size_x, tiling.tile_size_x, 1.0f, 32);
        int th = vae_tile_size(ly, tiling.target_overlap, tiling.relative_size_y, tiling.tile_size_y, 1.0f, 32);
        if (!silent) {
            LOG_DEBUG("VAE Tile size: %dx%d", tw, th);
        }
        const int s = get_scale_factor();
        result = tiled_compute(latent, n_threads, lx * s, ly * s, s, tw, th, clamp_overlap(tiling.target_overlap),
                               circular_x, circular_y, true, "vae decode compute failed while processing a tile",
                               silent);
    } else {
        result = _compute(n_threads, latent, true);
    }
    // Called before the empty check, so a failed computation releases its resources too.
    runner_done();
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    if (map_pixel_range) {
        float* p = result.data();
        const int64_t n = result.numel();
        for (int64_t i = 0; i < n; i++) {
            // Maps -1 to 0 and 0 to 0.5; an overshoot such as 1.2 becomes 1.1 and is cut to 1.
            float v = (p[i] + 1.0f) * 0.5f;
            p[i] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        }
    }
    LOG_DEBUG("computing vae decode graph completed, taking %.2fs", static_cast<double>(ggml_time_ms() - start) / 1000.0);
    return result;
}

sd::Tensor<float> VAE::encode(int n_threads, const sd::Tensor<float>& image_in, const sd_tiling_params_t& tiling,
                              bool circular_x, bool circular_y) {
    const int64_t start = ggml_time_ms();
    sd::Tensor<float> image = image_in;
    if (map_pixel_range) {
        float* p = image.data();
        const int64_t n = image.numel();
        for (int64_t i = 0; i < n; i++) {
            // The inverse of decode's mapping without a clamp: 0 becomes -1 and 1 stays 1.
            p[i] = 2.0f * p[i] - 1.0f;
        }
    }
    sd::Tensor<float> result;
    if (tiling.enabled && image.dim() >= 2) {
        const int s = get_scale_factor();
        // Tile sizes are reckoned in latent cells here too, so pixel extents are divided first;
        // the integer division drops a partial cell.
        const int lx = static_cast<int>(image.shape()[0]) / s;
        const int ly = static_cast<int>(image.shape()[1]) / s;
        // The multiplier enlarges encode tiles relative to the requested size, and each fallback
        // matches a request of 32: 32 * 2 is 64, and 32 * 1.30539 is 41.77, truncated to 41.
        float m = 2.0f;
        int fallback = 64;
        if (version == VERSION_MINIMAX_H3) {
            m = 1.0f;
            fallback = 32;
        } else if (version == VERSION_WAN2 || version == VERSION_WAN2_2_I2V || version == VERSION_WAN2_2_TI2V ||
                   version == VERSION_HUNYUAN_VIDEO || version == VERSION_LTXAV) {
            m = 1.30539f;
            fallback = 41;
        }
        int tw = vae_tile_size(lx, tiling.target_overlap, tiling.relative_size_x, tiling.tile_size_x, m, fallback);
        int th = vae_tile_size(ly, tiling.target_overlap, tiling.relative_size_y, tiling.tile_size_y, m, fallback);
        LOG_DEBUG("VAE Tile size: %dx%d", tw, th);
        result = tiled_compute(image, n_threads, lx, ly, s, tw, th, clamp_overlap(tiling.target_overlap), circular_x,
                               circular_y, false, "vae encode compute failed while processing a tile", false);
    } else {
        result = _compute(n_threads, image, false);
    }
    runner_done();
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_DEBUG("computing vae encode graph completed, taking %.2fs", static_cast<double>(ggml_time_ms() - start) / 1000.0);
    return result;
}
