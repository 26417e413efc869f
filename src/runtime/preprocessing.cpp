/*
 * Turns an image into a Canny edge map in one chain: grey, blur, gradient strength and direction,
 * thinning, two thresholds, border clearing and edge linking. The stages work on planar float data
 * indexed (c * H + y) * W + x. convolve_tensor does the blur and both gradient filters; the stages
 * after thinning rewrite one shared map N in place, so their order matters. The result goes back
 * through the caller's pixel pointer.
 */
#include "runtime/preprocessing.h"

#include <cmath>
#include <cstring>

#include "core/tensor/image.h"
#include "core/platform/util.h"

namespace sd {

Tensor<float> convolve_tensor(const Tensor<float>& input, const Tensor<float>& kernel, int padding) {
    GGML_ASSERT(input.dim() == 4);
    GGML_ASSERT(kernel.dim() == 4);
    GGML_ASSERT(input.shape()[3] == 1);
    GGML_ASSERT(kernel.shape()[2] == 1);
    GGML_ASSERT(kernel.shape()[3] == 1);
    const int64_t W = input.shape()[0], H = input.shape()[1], C = input.shape()[2];
    const int64_t kw = kernel.shape()[0], kh = kernel.shape()[1];
    // With W = 5, a kernel 3 wide and padding 1 the output keeps width 5. A kernel wider than the
    // padded input gives 0 or less: the shape is clamped to 0 and the loops do not run.
    const int64_t OW = W + 2 * padding - kw + 1;
    const int64_t OH = H + 2 * padding - kh + 1;
    Tensor<float> out({std::max<int64_t>(OW, 0), std::max<int64_t>(OH, 0), C, 1});
    const float* in = input.data();
    const float* k = kernel.data();
    float* o = out.data();
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < OH; ++y) {
            for (int64_t x = 0; x < OW; ++x) {
                float acc = 0.0f;
                for (int64_t j = 0; j < kh; ++j) {
                    const int64_t sy = y + j - padding;
                    // Skipping a sample equals adding zero. The weights are not rescaled, so
                    // blurred values near the frame are pulled towards 0.
                    if (sy < 0 || sy >= H) continue;
                    for (int64_t i = 0; i < kw; ++i) {
                        const int64_t sx = x + i - padding;
                        if (sx < 0 || sx >= W) continue;
                        acc += k[i + kw * j] * in[(c * H + sy) * W + sx];
                    }
                }
                o[(c * OH + y) * OW + x] = acc;
            }
        }
    }
    return out;
}

}  // namespace sd

namespace {

using sd::Tensor;

Tensor<float> gaussian_kernel_5() {
    Tensor<float> k({5, 5, 1, 1});
    // The divisor is 3.92: the centre weight is about 0.081, a corner, exp(-8 / 3.92) * norm,
    // about 0.011. The weights add up to about 0.87, which does no harm because the gradients are
    // later divided by their maximum.
    const float two_sigma_sq = 2.0f * 1.4f * 1.4f;
    const float norm = 0.0812015f;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            k.values()[static_cast<size_t>((dx + 2) + 5 * (dy + 2))] =
                std::exp(-static_cast<float>(dx * dx + dy * dy) / two_sigma_sq) * norm;
        }
    }
    return k;
}

}  // namespace

bool preprocess_canny(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong, bool inverse) {
    const int64_t W = image.width, H = image.height, C = image.channel;
    if (image.data == nullptr || W * H == 0 || C < 1) {
        LOG_ERROR("canny preprocessing needs an image with pixels, got %dx%dx%d", static_cast<int>(W), static_cast<int>(H),
                  static_cast<int>(C));
        return false;
    }
    Tensor<float> rgb = sd::sd_image_to_tensor(image, -1, -1, true);
    GGML_ASSERT(rgb.dim() == 4);
    const int64_t plane = W * H;

    // Grey; a grey (or grey + alpha) image is its own grey channel.
    Tensor<float> grey({W, H, 1, 1});
    const float* r = rgb.data();
    // Two channels must take the copy branch: b would point past their last plane.
    if (C >= 3) {
        const float* g = r + plane;
        const float* b = r + 2 * plane;
        for (int64_t i = 0; i < plane; ++i) {
            grey.values()[static_cast<size_t>(i)] = 0.2989f * r[i] + 0.587f * g[i] + 0.114f * b[i];
        }
    } else {
        std::memcpy(grey.data(), r, static_cast<size_t>(plane) * sizeof(float));
    }

    Tensor<float> blurred = sd::convolve_tensor(grey, gaussian_kernel_5(), 2);
    Tensor<float> kx({3, 3, 1, 1}, {-1, 0, 1, -2, 0, 2, -1, 0, 1});
    // The top row is positive and the kernel is not flipped, so gy is positive where brightness
    // grows upwards. The neighbour choice below relies on this sign.
    Tensor<float> ky({3, 3, 1, 1}, {1, 2, 1, 0, 0, 0, -1, -2, -1});
    Tensor<float> gx = sd::convolve_tensor(blurred, kx, 1);
    Tensor<float> gy = sd::convolve_tensor(blurred, ky, 1);

    Tensor<float> G({W, H, 1, 1});
    Tensor<float> D({W, H, 1, 1});
    GGML_ASSERT(G.shape() == D.shape());
    float gmax = 0.0f;
    for (int64_t i = 0; i < plane; ++i) {
        const float a = gx.values()[static_cast<size_t>(i)];
        const float b = gy.values()[static_cast<size_t>(i)];
        const float m = std::sqrt(a * a + b * b);
        G.values()[static_cast<size_t>(i)] = m;
        // The first pixel seeds the maximum. A NaN there stays, as nothing compares greater, and
        // the isfinite test then skips the scaling.
        if (i == 0 || m > gmax) gmax = m;
        float theta = std::atan2(b, a) * 180.0f / 3.1415927f;
        // Opposite directions cross the same edge, so they fold together: -45 becomes 135.
        if (theta < 0.0f) theta += 180.0f;
        D.values()[static_cast<size_t>(i)] = theta;
    }
    if (std::isfinite(gmax) && gmax != 0.0f) {
        const float inv = 1.0f / gmax;
        for (float& v : G.values()) v *= inv;
    }

    // Non-maximum suppression along the gradient direction (rows grow
    // downwards while the gradient's y axis points up).
    Tensor<float> N({W, H, 1, 1});
    const float* g = G.data();
    const float* d = D.data();
    float* n = N.data();
    for (int64_t y = 1; y + 1 < H; ++y) {
        for (int64_t x = 1; x + 1 < W; ++x) {
            const float theta = d[y * W + x];
            int64_t ax, ay, bx, by;
            if (theta < 22.5f || theta >= 157.5f) {
                ax = x - 1; ay = y; bx = x + 1; by = y;
            } else if (theta < 67.5f) {
                // Equal positive gx and gy give 45 degrees, right and up, hence the neighbours (x
                // + 1, y - 1) and (x - 1, y + 1).
                ax = x + 1; ay = y - 1; bx = x - 1; by = y + 1;
            } else if (theta < 112.5f) {
                ax = x; ay = y - 1; bx = x; by = y + 1;
            } else {
                ax = x - 1; ay = y - 1; bx = x + 1; by = y + 1;
            }
            const float v = g[y * W + x];
            // With >= both pixels of an equal pair survive; a strict test would erase such a
            // ridge.
            if (v >= g[ay * W + ax] && v >= g[by * W + bx]) {
                n[y * W + x] = v;
            }
        }
    }

    // Double threshold relative to the strongest suppressed value. Without
    // any gradient there is no edge: the map stays 0 (thresholds of 0 would
    // otherwise mark every pixel strong).
    float nmax = 0.0f;
    for (float v : N.values()) nmax = std::max(nmax, v);
    if (nmax > 0.0f) {
        const float high = high_threshold * nmax;
        // For nmax 0.9 and thresholds 0.5 and 0.4, high is 0.45 and low 0.18.
        const float low = low_threshold * high;
        for (float& v : N.values()) {
            if (v >= high) {
                v = strong;
            } else if (v >= low) {
                v = weak;
            }
        }
    }

    // Border.
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            // Clearing comes before the linking pass, so strong pixels in the frame cannot promote
            // weak ones further in. With W = 10, columns 0 to 2 and 8 to 9 are cleared.
            if (x < 3 || x >= W - 2 || y < 3 || y >= H - 2) n[y * W + x] = 0.0f;
        }
    }

    // Hysteresis, one in-place pass.
    if (W > 2 && H > 2) {
        for (int64_t y = 1; y + 1 < H; ++y) {
            for (int64_t x = 1; x + 1 < W; ++x) {
                float& v = n[y * W + x];
                if (v != weak) continue;
                bool near_strong = false;
                for (int64_t j = -1; j <= 1 && !near_strong; ++j) {
                    for (int64_t i = -1; i <= 1; ++i) {
                        if ((i || j) && n[(y + j) * W + (x + i)] == strong) {
                            near_strong = true;
                            break;
                        }
                    }
                }
                // A promoted pixel counts as strong for pixels scanned later, so links grow
                // rightwards and downwards: "strong weak weak" in a row becomes all strong, while
                // in "weak weak strong", with no other strong neighbours, the first weak pixel is
                // cleared before the second is promoted.
                v = near_strong ? strong : 0.0f;
            }
        }
    }

    GGML_ASSERT(rgb.shape()[3] == 1);
    float* out = rgb.data();
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t i = 0; i < plane; ++i) {
            out[c * plane + i] = inverse ? 1.0f - n[i] : n[i];
        }
    }
    sd::preprocessing_tensor_frame_to_sd_image(rgb, 0, image.data);
    return true;
}
