/*
 * Clamps, resizes and max-pools float host tensors, returning a new tensor and leaving the input
 * unchanged. interpolate validates a request and dispatches it: filter modes go to
 * interpolate_2d_filter, Max, Min and Area go to interpolate_pool when some dimension shrinks, and
 * the rest go to interpolate_nearest. The filter path builds weighted source lists per axis with
 * make_interpolate_contributors, flattens them, then runs an x pass and a y pass on each plane. In
 * the filter and max_pool_2d, dimension 0 is x, dimension 1 is y, and higher dimensions form
 * independent planes.
 */
#include "core/tensor/tensor_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

// Row loops of the filter path run in parallel when OpenMP is available;
// every output element is computed by one thread, so results do not depend
// on the thread count.
#ifdef _OPENMP
#define QD_OMP(x) _Pragma(#x)
#else
#define QD_OMP(x)
#endif

namespace sd {
namespace ops {

// Works on a copy of t. A NaN element fails both comparisons and passes through unchanged.
Tensor<float> clamp(const Tensor<float>& t, float min_value, float max_value) {
    if (min_value > max_value) {
        tensor_throw_invalid_argument("Tensor clamp requires min_value <= max_value");
    }
    Tensor<float> out(t);
    for (float& e : out.values()) {
        if (min_value > e) e = min_value;
        if (max_value < e) e = max_value;
    }
    return out;
}

namespace {

std::string mode_text(InterpolateMode mode) {
    return std::to_string(static_cast<int>(mode));
}

// Flattened contributor lists of one axis: entry i spans [begin[i], begin[i+1]).
struct FlatContributors {
    std::vector<int64_t> begin;
    std::vector<int64_t> index;
    std::vector<double> weight;
};

// Filters one row with exactly K taps per output sample. The taps of sample x must start at x * K,
// which holds only when each entry has K of them; the constant K lets the compiler unroll the
// inner loop.
template <int K>
inline void x_pass_fixed(const float* row, double* trow, int64_t out_w, const int64_t* xi, const double* xw) {
    for (int64_t x = 0; x < out_w; ++x) {
        const int64_t* idx = xi + x * K;
        const double* w = xw + x * K;
        double acc = 0.0;
        for (int k = 0; k < K; ++k) acc += static_cast<double>(row[idx[k]]) * w[k];
        trow[x] = acc;
    }
}

// Packs the nested lists into contiguous arrays. Entries of 2 and 1 taps give begin {0, 2, 3}; the
// extra closing element lets the last entry be read like the others.
FlatContributors flatten(const std::vector<std::vector<InterpolateContributor>>& c) {
    FlatContributors f;
    f.begin.reserve(c.size() + 1);
    f.begin.push_back(0);
    for (const auto& entry : c) {
        for (const auto& k : entry) {
            f.index.push_back(k.index);
            f.weight.push_back(k.weight);
        }
        f.begin.push_back(static_cast<int64_t>(f.index.size()));
    }
    return f;
}

// Rows of the output walked with one source index table per dimension.
Tensor<float> interpolate_nearest(const Tensor<float>& input, const std::vector<int64_t>& out_shape, InterpolateMode mode) {
    const auto& in_shape = input.shape();
    const size_t nd = in_shape.size();
    std::vector<std::vector<int64_t>> src(nd);
    const std::vector<int64_t> in_strides = tensor_compute_strides(in_shape);
    for (size_t d = 0; d < nd; ++d) {
        const int64_t in = in_shape[d];
        const int64_t out = out_shape[d];
        src[d].resize(static_cast<size_t>(out));
        for (int64_t o = 0; o < out; ++o) {
            int64_t s;
            // The two rounding rules differ: resizing 4 to 2 picks sources 1 and 3 with
            // NearestExact, which samples at pixel centres, and 0 and 2 otherwise.
            if (mode == InterpolateMode::NearestExact) {
                s = static_cast<int64_t>(std::floor(static_cast<double>(in) / static_cast<double>(out) * (o + 0.5) - 0.5 + 0.5));
                s = std::min(std::max<int64_t>(s, 0), in - 1);
            } else {
                s = in * o / out;
            }
            // Stored already multiplied by the stride, so a source offset is a plain sum of one
            // entry per dimension.
            src[d][static_cast<size_t>(o)] = s * in_strides[d];
        }
    }
    Tensor<float> result(out_shape);
    const float* in_data = input.data();
    float* out_data = result.data();
    const int64_t n0 = out_shape[0];
    const int64_t* s0 = src[0].data();
    std::vector<int64_t> ctr(nd, 0);
    int64_t base = 0;
    // base is the summed offset of the outer dimensions. It need not start at 0, since
    // NearestExact can map output 0 to a later source element.
    for (size_t d = 1; d < nd; ++d) base += src[d][0];
    const int64_t total = result.numel();
    for (int64_t o = 0; o < total; o += n0) {
        for (int64_t x = 0; x < n0; ++x) out_data[o + x] = in_data[base + s0[x]];
        size_t d = 1;
        for (; d < nd; ++d) {
            // Swap this dimension's old entry for the new one; source steps can be uneven, so a
            // fixed stride would not do.
            base -= src[d][static_cast<size_t>(ctr[d])];
            if (++ctr[d] < out_shape[d]) {
                base += src[d][static_cast<size_t>(ctr[d])];
                break;
            }
            ctr[d] = 0;
            base += src[d][0];
        }
    }
    return result;
}

// Reduces, for each output element, the box of input elements it covers. Windows run from the
// floor of in * o / out to the ceiling of in * (o + 1) / out, so 5 to 3 gives [0, 2), [1, 4) and
// [3, 5): neighbours can overlap, and with positive extents none is empty.
Tensor<float> interpolate_pool(const Tensor<float>& input, const std::vector<int64_t>& out_shape, InterpolateMode mode) {
    const auto& in_shape = input.shape();
    const size_t nd = in_shape.size();
    std::vector<std::vector<int64_t>> starts(nd), ends(nd);
    for (size_t d = 0; d < nd; ++d) {
        const int64_t in = in_shape[d];
        const int64_t out = out_shape[d];
        for (int64_t o = 0; o < out; ++o) {
            const int64_t s = std::max<int64_t>(0, in * o / out);
            const int64_t e = std::min<int64_t>(in, (in * (o + 1) + out - 1) / out);
            starts[d].push_back(s);
            ends[d].push_back(e);
        }
    }
    const std::vector<int64_t> strides = tensor_compute_strides(in_shape);
    Tensor<float> result(out_shape);
    const float* in_data = input.data();
    float* out_data = result.data();
    std::vector<int64_t> oc(nd, 0), box(nd, 0), lo(nd), hi(nd);
    const int64_t total = result.numel();
    for (int64_t o = 0; o < total; ++o) {
        int64_t count = 1;
        for (size_t d = 0; d < nd; ++d) {
            lo[d] = starts[d][static_cast<size_t>(oc[d])];
            hi[d] = ends[d][static_cast<size_t>(oc[d])];
            count *= hi[d] - lo[d];
            box[d] = lo[d];
        }
        float acc = mode == InterpolateMode::Max ? -FLT_MAX : (mode == InterpolateMode::Min ? FLT_MAX : 0.0f);
        if (count > 0) {
            // Odometer over the covered box, last dimension fastest.
            bool done = false;
            while (!done) {
                int64_t off = 0;
                for (size_t d = 0; d < nd; ++d) off += box[d] * strides[d];
                const float v = in_data[off];
                if (mode == InterpolateMode::Max) {
                    if (v > acc) acc = v;
                } else if (mode == InterpolateMode::Min) {
                    if (v < acc) acc = v;
                } else {
                    // Summed in float, so the visiting order can affect the last bits of the
                    // result.
                    acc += v;
                }
                size_t d = nd;
                while (true) {
                    if (d == 0) {
                        done = true;
                        break;
                    }
                    --d;
                    if (++box[d] < hi[d]) break;
                    box[d] = lo[d];
                }
            }
        }
        if (mode == InterpolateMode::Area) {
            // Plain mean: elements on a window's edge count fully, not by the fraction covered.
            acc = count > 0 ? acc / static_cast<float>(count) : 0.0f;
        }
        out_data[o] = acc;
        for (size_t d = 0; d < nd; ++d) {
            if (++oc[d] < out_shape[d]) break;
            oc[d] = 0;
        }
    }
    return result;
}

}  // namespace

// Validates, then picks a kernel. Mode, antialias and align_corners are judged before the
// equal-shape shortcut, so a bad option throws even when nothing would be resized; the shortcut
// precedes the extent checks, so equal shapes with a zero extent return a copy.
Tensor<float> interpolate(const Tensor<float>& input, const std::vector<int64_t>& output_shape, InterpolateMode mode,
                          bool align_corners, bool antialias) {
    const int m = static_cast<int>(mode);
    // The numeric enumerator values matter here: 0 to 7 are accepted, and 5 upward is the 2D
    // filter group that the tests below rely on.
    if (m < 0 || m > 7) {
        tensor_throw_invalid_argument("Unsupported interpolate mode: mode=" + mode_text(mode));
    }
    if (antialias && m < 5) {
        tensor_throw_invalid_argument("Tensor interpolate antialias requires a 2D filter mode: mode=" + mode_text(mode));
    }
    const auto& in_shape = input.shape();
    if (align_corners) {
        tensor_throw_invalid_argument("align_corners is not supported for tensor interpolate: input_shape=" +
                                      tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
    }
    if (in_shape.size() != output_shape.size()) {
        tensor_throw_invalid_argument("Tensor interpolate requires matching rank: input_dim=" + std::to_string(in_shape.size()) +
                                      ", output_dim=" + std::to_string(output_shape.size()) + ", input_shape=" +
                                      tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
    }
    if (in_shape == output_shape) {
        return input;
    }
    for (size_t d = 0; d < in_shape.size(); ++d) {
        if (output_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate output shape must be positive: input_shape=" +
                                          tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
        }
        if (in_shape[d] < 1) {
            tensor_throw_invalid_argument("Tensor interpolate input shape must be positive: input_shape=" +
                                          tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
        }
    }
    if (m >= 5) {
        return interpolate_2d_filter(input, output_shape, mode, antialias);
    }
    // One shrinking dimension is enough to pool over the whole shape: [8, 8] to [4, 16] goes to
    // interpolate_pool. When no dimension shrinks, these modes fall through to nearest and use its
    // floor rule.
    if (mode == InterpolateMode::Max || mode == InterpolateMode::Min || mode == InterpolateMode::Area) {
        for (size_t d = 0; d < in_shape.size(); ++d) {
            if (output_shape[d] < in_shape[d]) {
                return interpolate_pool(input, output_shape, mode);
            }
        }
    }
    return interpolate_nearest(input, output_shape, mode);
}

// Lists, for each output position, the source indices and weights that form it. Resizing 4 to 2
// with Bilinear puts output 0 at centre 0.5, giving weights 0.5 and 0.5 on sources 0 and 1. With
// antialias the support doubles, and sources -1 to 2 get 0.25, 0.75, 0.75, 0.25, normalised to
// 0.125, 0.375, 0.375, 0.125, with -1 clamped to 0. in_size must be at least 1 for the indices to
// be valid.
std::vector<std::vector<InterpolateContributor>> make_interpolate_contributors(int64_t in_size, int64_t out_size,
                                                                               InterpolateMode mode, bool antialias) {
    std::vector<std::vector<InterpolateContributor>> result;
    if (out_size <= 0) {
        return result;
    }
    if (mode != InterpolateMode::Bilinear && mode != InterpolateMode::Bicubic && mode != InterpolateMode::Lanczos3) {
        tensor_throw_invalid_argument("Unsupported 2D filter interpolate mode: mode=" + mode_text(mode));
    }
    result.resize(static_cast<size_t>(out_size));
    const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
    // Antialiasing widens the kernel by the shrink factor so that source samples otherwise skipped
    // contribute too; the floor of 1.0 keeps the normal width when enlarging.
    const double support = antialias ? std::max(scale, 1.0) : 1.0;
    // Unstretched bilinear and bicubic weights already add up to 1; stretched ones and Lanczos
    // weights do not in general.
    const bool normalise = antialias || mode == InterpolateMode::Lanczos3;
    const double radius = mode == InterpolateMode::Bilinear ? support : (mode == InterpolateMode::Bicubic ? 2.0 * support : 3.0 * support);
    const double pi = 3.141592653589793;
    for (int64_t i = 0; i < out_size; ++i) {
        auto& entry = result[static_cast<size_t>(i)];
        // Maps pixel centres to pixel centres, hence the two half-pixel shifts.
        const double center = (static_cast<double>(i) + 0.5) * scale - 0.5;
        const int64_t j0 = static_cast<int64_t>(std::ceil(center - radius));
        const int64_t j1 = static_cast<int64_t>(std::floor(center + radius));
        double sum = 0.0;
        for (int64_t j = j0; j <= j1; ++j) {
            const double x = std::fabs(center - static_cast<double>(j)) / support;
            double w = 0.0;
            bool keep = false;
            if (mode == InterpolateMode::Bilinear) {
                if (x < 1.0) {
                    w = 1.0 - x;
                    keep = true;
                }
            } else if (mode == InterpolateMode::Bicubic) {
                if (x <= 1.0) {
                    // Cubic kernel in two pieces, 1 at x = 0 and 0 at x = 1 and x = 2. Without
                    // stretching, a centre halfway between samples gives -0.09375, 0.59375,
                    // 0.59375, -0.09375, which sum to 1.
                    w = (1.25 * x - 2.25) * x * x + 1.0;
                } else if (x < 2.0) {
                    w = ((-0.75 * x + 3.75) * x - 6.0) * x + 3.0;
                }
                // Zero weights are dropped, so without stretching a centre that falls on a sample
                // yields a single tap, and entries can differ in length.
                keep = (x < 2.0) && w != 0.0;
            } else {
                if (x < 3.0) {
                    if (x < 1e-12) {
                        w = 1.0;
                    } else {
                        const double px = pi * x;
                        w = std::sin(px) / px;
                        const double x3 = x / 3.0;
                        // The second, three times wider sinc tapers the first towards 0 at x = 3.
                        if (!(x3 < 1e-12)) {
                            const double px3 = pi * x3;
                            w *= std::sin(px3) / px3;
                        }
                    }
                    keep = w != 0.0;
                }
            }
            if (!keep) {
                continue;
            }
            // Indices past an edge repeat the border sample. The same index may then be listed
            // more than once, which works because the passes simply sum the taps.
            const int64_t idx = std::min(std::max<int64_t>(j, 0), in_size - 1);
            entry.push_back({idx, w});
            sum += w;
        }
        if (normalise && std::fabs(sum) > 1e-12) {
            for (auto& k : entry) k.weight /= sum;
        }
        // An output without taps would come out as 0, so the nearest source sample is used with
        // full weight.
        if (entry.empty()) {
            int64_t idx = static_cast<int64_t>(std::floor(center + 0.5));
            idx = std::min(std::max<int64_t>(idx, 0), in_size - 1);
            entry.push_back({idx, 1.0});
        }
    }
    return result;
}

Tensor<float> interpolate_2d_filter(const Tensor<float>& input, const std::vector<int64_t>& output_shape, InterpolateMode mode,
                                    bool antialias) {
    const auto& in_shape = input.shape();
    if (in_shape.size() < 2) {
        tensor_throw_invalid_argument("2D filter interpolate requires rank >= 2: input_shape=" + tensor_shape_to_string(in_shape) +
                                      ", output_shape=" + tensor_shape_to_string(output_shape));
    }
    if (output_shape.size() != in_shape.size()) {
        tensor_throw_invalid_argument("Tensor interpolate requires matching rank: input_dim=" + std::to_string(in_shape.size()) +
                                      ", output_dim=" + std::to_string(output_shape.size()) + ", input_shape=" +
                                      tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
    }
    for (size_t d = 2; d < in_shape.size(); ++d) {
        if (output_shape[d] != in_shape[d]) {
            tensor_throw_invalid_argument("2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=" +
                                          tensor_shape_to_string(in_shape) + ", output_shape=" + tensor_shape_to_string(output_shape));
        }
    }
    Tensor<float> out(output_shape);
    const int64_t in_w = in_shape[0], in_h = in_shape[1];
    const int64_t out_w = output_shape[0], out_h = output_shape[1];
    const FlatContributors cx = flatten(make_interpolate_contributors(in_w, out_w, mode, antialias));
    const FlatContributors cy = flatten(make_interpolate_contributors(in_h, out_h, mode, antialias));
    // Has to come before the lists are used: a zero input extent would divide by zero below and
    // clamps the source indices to -1.
    if (out.empty() || in_w <= 0 || in_h <= 0) {
        return out;
    }
    const int64_t planes = input.numel() / (in_w * in_h);
    // Separable form of the double sum: each source row is filtered along x
    // once (in double), then the rows are combined along y (in double) and
    // stored as float.
    std::vector<double> tmp(static_cast<size_t>(in_h * out_w));
    // Only the rows some output row reads need the x pass.
    std::vector<char> row_used(static_cast<size_t>(in_h), 0);
    // Resizing 100 rows to 10 with Bilinear and no antialias, for example, reads only 20 of them.
    for (int64_t k : cy.index) row_used[static_cast<size_t>(k)] = 1;
    // Entries with one common tap count (the usual case: every entry of an
    // upscale) run an unrolled fixed-width loop.
    int64_t uniform_taps = out_w > 0 ? cx.begin[1] - cx.begin[0] : 0;
    for (int64_t x = 1; x < out_w && uniform_taps > 0; ++x) {
        // 0 marks mixed tap counts and selects the general loop, which follows begin.
        if (cx.begin[static_cast<size_t>(x) + 1] - cx.begin[static_cast<size_t>(x)] != uniform_taps) uniform_taps = 0;
    }
    const int64_t* xb = cx.begin.data();
    const int64_t* xi = cx.index.data();
    const double* xw = cx.weight.data();
    const int64_t* yb = cy.begin.data();
    const int64_t* yi = cy.index.data();
    const double* yw = cy.weight.data();
    // tmp is shared by the planes, so they run one after another and the threads split rows within
    // a plane.
    for (int64_t p = 0; p < planes; ++p) {
        const float* src = input.data() + p * in_w * in_h;
        float* dst = out.data() + p * out_w * out_h;
        double* t = tmp.data();
// Each iteration writes its own row of tmp. The loop's closing barrier guarantees that the rows
// are complete before the y pass reads them.
QD_OMP(omp parallel for schedule(static) if (in_h * out_w > 65536))
        for (int64_t r = 0; r < in_h; ++r) {
            if (!row_used[static_cast<size_t>(r)]) continue;
            const float* row = src + r * in_w;
            double* trow = t + r * out_w;
            switch (uniform_taps) {
                case 2: x_pass_fixed<2>(row, trow, out_w, xi, xw); break;
                case 4: x_pass_fixed<4>(row, trow, out_w, xi, xw); break;
                case 6: x_pass_fixed<6>(row, trow, out_w, xi, xw); break;
                default:
                    for (int64_t x = 0; x < out_w; ++x) {
                        double acc = 0.0;
                        for (int64_t k = xb[x]; k < xb[x + 1]; ++k) acc += static_cast<double>(row[xi[k]]) * xw[k];
                        trow[x] = acc;
                    }
            }
        }
QD_OMP(omp parallel if (out_h * out_w > 65536))
        {
            // Declared inside the parallel region so that each thread has its own accumulator.
            std::vector<double> acc(static_cast<size_t>(out_w));
            double* a = acc.data();
QD_OMP(omp for schedule(static))
            for (int64_t y = 0; y < out_h; ++y) {
                std::fill(acc.begin(), acc.end(), 0.0);
                for (int64_t k = yb[y]; k < yb[y + 1]; ++k) {
                    const double w = yw[k];
                    const double* trow = t + yi[k] * out_w;
                    for (int64_t x = 0; x < out_w; ++x) a[x] += trow[x] * w;
                }
                float* orow = dst + y * out_w;
                // Rounded to float once. Bicubic and Lanczos3 have negative weights, so values can
                // leave the input's range; nothing clamps them here.
                for (int64_t x = 0; x < out_w; ++x) orow[x] = static_cast<float>(a[x]);
            }
        }
    }
    return out;
}

// Slides a window over dimensions 0 and 1 of each plane. Padded positions are skipped rather than
// read as zeros, so a border window of negative values keeps its negative maximum.
Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size, const std::vector<int64_t>& stride,
                          const std::vector<int64_t>& padding) {
    const auto& in_shape = input.shape();
    if (in_shape.size() < 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires input_dim >= 2: input_dim=" + std::to_string(in_shape.size()) +
                                      ", input_shape=" + tensor_shape_to_string(in_shape));
    }
    if (kernel_size.size() != 2 || stride.size() != 2 || padding.size() != 2) {
        tensor_throw_invalid_argument("Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    }
    for (size_t d = 0; d < 2; ++d) {
        if (kernel_size[d] < 1) {
            tensor_throw_invalid_argument("Tensor max_pool_2d kernel_size must be positive: kernel_size=" + tensor_shape_to_string(kernel_size));
        }
        if (stride[d] < 1) {
            tensor_throw_invalid_argument("Tensor max_pool_2d stride must be positive: stride=" + tensor_shape_to_string(stride));
        }
        if (padding[d] < 0) {
            tensor_throw_invalid_argument("Tensor max_pool_2d padding must be non-negative: padding=" + tensor_shape_to_string(padding));
        }
    }
    int64_t q[2];
    for (size_t d = 0; d < 2; ++d) {
        // For extent 5, padding 1, kernel 3 and stride 2: (5 + 2 - 3) / 2 = 2, so 3 outputs.
        q[d] = (in_shape[d] + 2 * padding[d] - kernel_size[d]) / stride[d];
    }
    if (q[0] < 0 || q[1] < 0) {
        tensor_throw_invalid_argument("max_pool_2d results in invalid output dimensions: " + std::to_string(q[0] + 1) + "x" +
                                      std::to_string(q[1] + 1));
    }
    std::vector<int64_t> out_shape = in_shape;
    out_shape[0] = q[0] + 1;
    out_shape[1] = q[1] + 1;
    Tensor<float> out(out_shape);
    const int64_t iw = in_shape[0], ih = in_shape[1];
    const int64_t ow = out_shape[0], oh = out_shape[1];
    // Avoids dividing by zero for an empty plane; the output then keeps its zeros.
    const int64_t planes = (iw * ih) > 0 ? input.numel() / (iw * ih) : 0;
    for (int64_t p = 0; p < planes; ++p) {
        const float* src = input.data() + p * iw * ih;
        float* dst = out.data() + p * ow * oh;
        for (int64_t o1 = 0; o1 < oh; ++o1) {
            for (int64_t o0 = 0; o0 < ow; ++o0) {
                float best = -FLT_MAX;
                bool any = false;
                for (int64_t k0 = 0; k0 < kernel_size[0]; ++k0) {
                    const int64_t s0 = o0 * stride[0] - padding[0] + k0;
                    if (s0 < 0 || s0 >= iw) continue;
                    for (int64_t k1 = 0; k1 < kernel_size[1]; ++k1) {
                        const int64_t s1 = o1 * stride[1] - padding[1] + k1;
                        if (s1 < 0 || s1 >= ih) continue;
                        any = true;
                        const float v = src[s1 * iw + s0];
                        if (v > best) best = v;
                    }
                }
                // A window lying wholly in the padding, as with kernel 1 and padding 1 at the
                // corner, yields 0 instead of the start value.
                dst[o1 * ow + o0] = any ? best : 0.0f;
            }
        }
    }
    return out;
}

}  // namespace ops
}  // namespace sd
