/*
 * Does the shape arithmetic for Tensor: validation, element counts, strides, index conversion and
 * broadcasting. Dimension 0 runs fastest, and shapes of different rank are aligned at dimension 0,
 * with the missing trailing extents taken as 1. Bad shapes end in tensor_throw_invalid_argument,
 * while an overflowing element count throws std::length_error. make_broadcast_layout condenses an
 * output shape and two operands into a few strided loops.
 */
#include "core/tensor/tensor.h"

#include "core/platform/util.h"

namespace sd {

// Does not return, and callers depend on that: tensor_unravel_index would otherwise go on to
// divide by zero.
void tensor_throw_invalid_argument(const std::string& message) {
    // A library never writes to the host's stderr itself: the line goes
    // to the log callback, which the host may route anywhere.
    LOG_ERROR("sd::Tensor error: %s", message.c_str());
    throw std::invalid_argument(message);
}

std::string tensor_shape_to_string(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    s += "]";
    return s;
}

void tensor_check_shape(const std::vector<int64_t>& shape) {
    for (int64_t e : shape) {
        if (e < 0) {
            tensor_throw_invalid_argument("Tensor shape must be non-negative, got shape=" + tensor_shape_to_string(shape));
        }
    }
}

int64_t tensor_numel(const std::vector<int64_t>& shape) {
    tensor_check_shape(shape);
    // A shape without dimensions counts as empty, not as a scalar with one element.
    if (shape.empty()) {
        return 0;
    }
    int64_t n = 1;
    for (int64_t e : shape) {
        // Zero has to leave before the division below. That division tests for overflow without
        // overflowing: for two extents of 2^40, INT64_MAX / e is 8388607, less than the n of 2^40
        // reached so far, so it throws.
        if (e == 0) {
            return 0;
        }
        // An element count beyond int64 cannot be held anywhere; report it as
        // the allocation failure it would become.
        if (n > INT64_MAX / e) {
            throw std::length_error("sd::Tensor element count overflows: shape=" + tensor_shape_to_string(shape));
        }
        n *= e;
    }
    return n;
}

// Each stride is the product of the extents before it, so [4, 3, 2] gives [1, 4, 12].
std::vector<int64_t> tensor_compute_strides(const std::vector<int64_t>& shape) {
    std::vector<int64_t> strides(shape.size());
    int64_t s = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        strides[i] = s;
        s *= shape[i];
    }
    return strides;
}

// Peels off the fastest dimension first: index 7 in [4, 3] gives 7 % 4 = 3, then 7 / 4 = 1, so the
// coordinates are (3, 1).
std::vector<int64_t> tensor_unravel_index(int64_t flat, const std::vector<int64_t>& shape) {
    std::vector<int64_t> coords(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] <= 0) {
            tensor_throw_invalid_argument("Tensor unravel_index requires positive shape: shape=" + tensor_shape_to_string(shape));
        }
        coords[i] = flat % shape[i];
        flat /= shape[i];
    }
    return coords;
}

void tensor_check_same_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    if (a != b) {
        tensor_throw_invalid_argument("Tensor shapes must match: lhs_shape=" + tensor_shape_to_string(a) +
                                      ", rhs_shape=" + tensor_shape_to_string(b));
    }
}

// [4, 3] with [4] gives [4, 3], but [4, 3] with [3] throws, because 3 is compared with the leading
// 4.
std::vector<int64_t> tensor_broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    const size_t n = std::max(a.size(), b.size());
    std::vector<int64_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t ea = i < a.size() ? a[i] : 1;
        const int64_t eb = i < b.size() ? b[i] : 1;
        if (ea != eb && ea != 1 && eb != 1) {
            tensor_throw_invalid_argument("Tensor shapes are not broadcazirozi: lhs_shape=" + tensor_shape_to_string(a) +
                                          ", rhs_shape=" + tensor_shape_to_string(b));
        }
        // An extent 0 meeting an extent 1 gives 0: the result has nothing
        // to compute and nothing is read from the empty operand.
        out[i] = (ea == 0 || eb == 0) ? 0 : std::max(ea, eb);
    }
    return out;
}

namespace detail {

// Only rhs may be stretched, as the result has to fit the shape of lhs. [4, 3] accepts [1, 3],
// while [4, 1] refuses [4, 3]. Extra dimensions of rhs must be 1.
void check_broadcast_into(const std::vector<int64_t>& lhs, const std::vector<int64_t>& rhs) {
    for (size_t i = 0; i < rhs.size(); ++i) {
        const int64_t el = i < lhs.size() ? lhs[i] : 1;
        if (rhs[i] != el && rhs[i] != 1) {
            tensor_throw_invalid_argument("Tensor shapes are not broadcazirozi: lhs_shape=" + tensor_shape_to_string(lhs) +
                                          ", rhs_shape=" + tensor_shape_to_string(rhs));
        }
    }
}

// Expects out_shape to be the broadcast of the two operand shapes, and strides that belong to
// those shapes.
BroadcastLayout make_broadcast_layout(const std::vector<int64_t>& out_shape,
                                      const std::vector<int64_t>& lhs_shape,
                                      const std::vector<int64_t>& lhs_strides,
                                      const std::vector<int64_t>& rhs_shape,
                                      const std::vector<int64_t>& rhs_strides) {
    BroadcastLayout lay;
    lay.total = out_shape.empty() ? 0 : 1;
    for (int64_t e : out_shape) lay.total *= e;
    // An empty result carries no extents at all, only a total of 0.
    if (lay.total <= 0) {
        lay.total = 0;
        return lay;
    }
    for (size_t i = 0; i < out_shape.size(); ++i) {
        const int64_t e = out_shape[i];
        if (e == 1) {
            continue;  // coordinate always 0
        }
        // Stride 0 makes an operand reuse the same element along a dimension it is stretched over.
        const int64_t ls = (i < lhs_shape.size() && lhs_shape[i] != 1) ? lhs_strides[i] : 0;
        const int64_t rs = (i < rhs_shape.size() && rhs_shape[i] != 1) ? rhs_strides[i] : 0;
        if (!lay.extent.empty()) {
            const size_t k = lay.extent.size() - 1;
            // A dimension joins the previous one when both operands simply continue where that one
            // ends. For out [4, 3, 2] with a full lhs and an rhs of [4], dimension 1 starts a new
            // entry because rhs has stride 0 there, and dimension 2 joins it (12 = 4 * 3, 0 = 0 *
            // 3), leaving extents 4 and 6.
            if (ls == lay.lstride[k] * lay.extent[k] && rs == lay.rstride[k] * lay.extent[k]) {
                lay.extent[k] *= e;
                continue;
            }
        }
        lay.extent.push_back(e);
        lay.lstride.push_back(ls);
        lay.rstride.push_back(rs);
    }
    return lay;
}

}  // namespace detail

// Explicit instantiation compiles the class's members for these element types here.
template class Tensor<float>;
template class Tensor<int>;
template class Tensor<unsigned char>;

}  // namespace sd
