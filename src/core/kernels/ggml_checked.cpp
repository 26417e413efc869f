// The checked operations call ggml's own under their real names.
#define QD_GGML_CHECKED_IMPL
#include "core/kernels/ggml_checked.h"

#include <cstdarg>
#include <cstdio>

#include "core/platform/util.h"

namespace {

// Number of GraphBuildScope objects alive on this thread. Above zero ggml_ext_graph_fail throws,
// at zero it aborts. Being thread-local, a scope opened on one thread does not change how a
// failure ends on another.
thread_local int g_build_depth = 0;

// True when mode shares a bit with either constant. ggml_checked_rope_ext then expects four
// position ids per token instead of one.
bool has_rope_sections(int mode) {
    return (mode & GGML_ROPE_TYPE_MROPE) != 0 || (mode & GGML_ROPE_TYPE_VISION) != 0;
}

// Prints all four sizes, since it describes a requested shape for which no tensor exists yet. The
// casts match %lld on platforms where int64_t is long.
std::string dims_text(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return sd_format("[%lld, %lld, %lld, %lld]", static_cast<long long>(ne0), static_cast<long long>(ne1),
                     static_cast<long long>(ne2), static_cast<long long>(ne3));
}

std::string pair_text(const ggml_tensor* a, const ggml_tensor* b) {
    return ggml_ext_shape_text(a) + " and " + ggml_ext_shape_text(b);
}

// Output extent of a convolution axis (ggml's formula); <= 0 when the input
// is smaller than the dilated kernel.
int64_t conv_extent(int64_t in, int64_t k, int s, int p, int d) {
    // Keeps a zero stride out of the division below; callers treat an extent of 0 as a misfit.
    if (s <= 0) {
        return 0;
    }
    // A dilated kernel spans d * (k - 1) + 1 elements. For in = 8, k = 3, s = 2, p = 1, d = 1 this
    // is (8 + 2 - 2 - 1) / 2 + 1 = 4. The casts keep the padding and dilation terms in 64 bits.
    return (in + 2 * static_cast<int64_t>(p) - static_cast<int64_t>(d) * (k - 1) - 1) / s + 1;
}

// Fails the build with `what` unless it is empty.
void require(const std::string& what, const char* op) {
    // An empty text means the operands fit, so the result of a misfit function can be passed
    // straight in. A failure throws or aborts, so the statement after a failed require does not
    // run.
    if (!what.empty()) {
        ggml_ext_graph_fail(__FILE__, __LINE__, "%s: %s", op, what.c_str());
    }
}

// An element-wise operation whose second operand broadcasts over the first.
using BinaryOp = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);
// The check comes before op runs, so a refused pair adds no node to ctx.
ggml_tensor* broadcast_op(BinaryOp op, const char* name, ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    require(ggml_ext_broadcast_misfit(name, a, b), name);
    return op(ctx, a, b);
}

// Kernel a is [width, height, input channels, output channels]. The channel test comes first, so a
// pair that fails both tests is reported by its channels. An empty result means no misfit was
// found.
std::string conv2d_misfit(const ggml_tensor* a, const ggml_tensor* b, int64_t in_channels, int s0, int s1, int p0,
                          int p1, int d0, int d1) {
    if (a->ne[2] != in_channels) {
        return "kernel " + ggml_ext_shape_text(a) + " takes " + std::to_string(a->ne[2]) + " input channels, input " +
               ggml_ext_shape_text(b) + " has " + std::to_string(in_channels);
    }
    if (conv_extent(b->ne[0], a->ne[0], s0, p0, d0) <= 0 || conv_extent(b->ne[1], a->ne[1], s1, p1, d1) <= 0) {
        return "input " + ggml_ext_shape_text(b) + " is smaller than kernel " + ggml_ext_shape_text(a);
    }
    return {};
}

// Covers the three spatial axes only. Channels are folded into ne[3] in a different way for each
// 3D wrapper, so each tests that axis itself before it calls this.
std::string conv3d_extent_misfit(const ggml_tensor* a, const ggml_tensor* b, int s0, int s1, int s2, int p0, int p1,
                                 int p2, int d0, int d1, int d2) {
    if (conv_extent(b->ne[0], a->ne[0], s0, p0, d0) <= 0 || conv_extent(b->ne[1], a->ne[1], s1, p1, d1) <= 0 ||
        conv_extent(b->ne[2], a->ne[2], s2, p2, d2) <= 0) {
        return "input " + ggml_ext_shape_text(b) + " is smaller than kernel " + ggml_ext_shape_text(a);
    }
    return {};
}

}  // namespace

GraphBuildScope::GraphBuildScope() {
    // A counter rather than a flag lets scopes nest: when an inner scope ends the depth goes from
    // 2 to 1 and failures still throw. A scope has to end on the thread that opened it.
    g_build_depth++;
}

GraphBuildScope::~GraphBuildScope() {
    // Also runs while a GraphBuildError unwinds through the scope, so the depth is right again by
    // the time an outer handler sees the error.
    g_build_depth--;
}

// Answers for the calling thread only.
bool ggml_ext_graph_building() {
    return g_build_depth > 0;
}

void ggml_ext_graph_fail(const char* file, int line, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut at 1023 characters, which leaves room for the terminator.
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Within a scope the caller can catch the error and give up the graph; file and line are used
    // only by the abort below. Neither branch returns, and the checks in this file rely on that.
    if (g_build_depth > 0) {
        throw GraphBuildError(text);
    }
    ggml_abort(file, line, "%s", text);
}

std::string ggml_ext_shape_text(const ggml_tensor* t) {
    if (t == nullptr) {
        // Lets messages mention an absent operand without a test at the place that builds them.
        return "(none)";
    }
    std::string text;
    if (t->name[0] != '\0') {
        text = std::string(t->name) + " ";
    }
    // ggml_n_dims drops trailing axes of size 1 but keeps at least one, so an F32 tensor q of
    // shape [64, 77, 1, 1] prints as q [64, 77] f32.
    const int n = ggml_n_dims(t);
    text += "[";
    for (int i = 0; i < n; i++) {
        text += (i > 0 ? ", " : "") + std::to_string(t->ne[i]);
    }
    return text + "] " + ggml_type_name(t->type);
}

std::string ggml_ext_mul_mat_misfit(const ggml_tensor* a, const ggml_tensor* b) {
    // ne[0] is the axis the product sums over, so it must be equal on both sides.
    if (a->ne[0] != b->ne[0]) {
        return pair_text(a, b) + " differ in width (" + std::to_string(a->ne[0]) + " vs " + std::to_string(b->ne[0]) +
               ")";
    }
    // Zero extents of a are ruled out before they can divide. The outer axes of a may repeat over
    // those of b: 2 against 6 passes, 4 against 6 does not.
    if (a->ne[2] <= 0 || a->ne[3] <= 0 || b->ne[2] % a->ne[2] != 0 || b->ne[3] % a->ne[3] != 0) {
        return pair_text(a, b) + " do not broadcast";
    }
    // ggml_mul_mat asserts on a transposed first operand; catching it here turns that into a
    // message.
    if (ggml_is_transposed(a)) {
        return ggml_ext_shape_text(a) + " is transposed";
    }
    return {};
}

std::string ggml_ext_broadcast_misfit(const char* op, const ggml_tensor* a, const ggml_tensor* b) {
    // The argument order matters: this asks whether every extent of a is a multiple of b's. A
    // second operand [64, 1] spreads over a first of [64, 77], but not the other way round.
    if (ggml_can_repeat(b, a)) {
        return {};
    }
    return std::string(op) + " of " + pair_text(a, b) + ": the second does not broadcast over the first";
}

std::string ggml_ext_concat_misfit(const ggml_tensor* a, const ggml_tensor* b, int dim) {
    // An axis out of range would match no d in the loop below, which would then demand equal
    // extents on every axis.
    if (dim < 0 || dim >= GGML_MAX_DIMS) {
        return "axis " + std::to_string(dim) + " out of range";
    }
    if (a->type != b->type) {
        return pair_text(a, b) + " differ in type";
    }
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        // The joined axis is exempt: [64, 77] and [64, 20] join on axis 1 into [64, 97], but are
        // refused on axis 0.
        if (d != dim && a->ne[d] != b->ne[d]) {
            return pair_text(a, b) + " differ on axis " + std::to_string(d) + " (" + std::to_string(a->ne[d]) +
                   " vs " + std::to_string(b->ne[d]) + ")";
        }
    }
    return {};
}

std::string ggml_ext_reshape_misfit(const ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // Signs are tested first because two negative sizes multiply to a positive count, which could
    // pass the comparison at the end.
    if (ne0 < 0 || ne1 < 0 || ne2 < 0 || ne3 < 0) {
        return "negative size " + dims_text(ne0, ne1, ne2, ne3);
    }
    // A reshape reinterprets the data where it lies, so gaps or permuted strides would put
    // elements in the wrong places.
    if (!ggml_is_contiguous(a)) {
        return ggml_ext_shape_text(a) + " is not contiguous";
    }
    // Overflow-safe: a product that leaves int64 cannot equal a tensor's count.
    const int64_t n = ggml_nelements(a);
    int64_t count   = 1;
    for (int64_t v : {ne0, ne1, ne2, ne3}) {
        // Dividing the limit tests the product before it is formed, since signed overflow is
        // undefined. A zero v is let through without dividing and makes the count 0.
        if (v != 0 && count > INT64_MAX / v) {
            return ggml_ext_shape_text(a) + " cannot take the shape " + dims_text(ne0, ne1, ne2, ne3);
        }
        count *= v;
    }
    if (count != n) {
        return ggml_ext_shape_text(a) + " (" + std::to_string(n) + " elements) cannot take the shape " +
               dims_text(ne0, ne1, ne2, ne3);
    }
    return {};
}

std::string ggml_ext_view_misfit(const ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                 size_t nb2, size_t nb3, size_t offset) {
    if (ne0 < 0 || ne1 < 0 || ne2 < 0 || ne3 < 0) {
        return "negative size " + dims_text(ne0, ne1, ne2, ne3);
    }
    // An empty view touches no bytes, so its strides and offset are not examined. Returning here
    // also keeps the ne - 1 factors below from going negative.
    if (ne0 == 0 || ne1 == 0 || ne2 == 0 || ne3 == 0) {
        return {};
    }
    // ggml resolves a view of a view to the tensor that owns the data, with view_offs as the byte
    // position within it. The limit is therefore the owner's size: a view may reach beyond a
    // itself as long as it stays inside the owner.
    const ggml_tensor* src = a->view_src != nullptr ? a->view_src : a;
    const size_t base      = (a->view_src != nullptr ? a->view_offs : 0) + offset;
    const size_t limit     = ggml_nbytes(src);
    // Block types store whole blocks only: a Q8_0 row must be a multiple of 32 elements, while F32
    // has a block size of 1 and always passes.
    if (ne0 % ggml_blck_size(a->type) != 0) {
        return "view of " + ggml_ext_shape_text(a) + " splits a block";
    }
    // Both the packed size of the view and the last byte its strides reach
    // must lie inside the tensor it looks into.
    const double row    = static_cast<double>(ggml_row_size(a->type, ne0));
    // Doubles are used from here on because huge extents or strides would wrap around in size_t
    // and could then look small enough.
    const double packed = row * static_cast<double>(ne1) * static_cast<double>(ne2) * static_cast<double>(ne3);
    // The end of the last row, counted from the view's start. An F32 view of 4 x 3 with nb1 = 32
    // has row = 16, packed = 48 and reach = 16 + 2 * 32 = 80.
    const double reach  = row + static_cast<double>(ne1 - 1) * static_cast<double>(nb1) +
                         static_cast<double>(ne2 - 1) * static_cast<double>(nb2) +
                         static_cast<double>(ne3 - 1) * static_cast<double>(nb3);
    // Packed is the larger of the two when rows overlap, that is when nb1 is below the row size.
    const double end = static_cast<double>(base) + (packed > reach ? packed : reach);
    // Ending exactly at the limit is allowed: the reach of 80 at byte 48 fits a tensor of 128
    // bytes.
    if (end > static_cast<double>(limit)) {
        return "view " + dims_text(ne0, ne1, ne2, ne3) + " at byte " + std::to_string(offset) + " reaches past " +
               ggml_ext_shape_text(a);
    }
    return {};
}

// Checks index values, which do not exist yet when a lookup node is created. inputs maps index
// tensors to the host data meant for them, and each pointer must cover as many int32 values as its
// tensor has elements. The first bad index is returned as text; failing on it is left to the
// caller.
std::string ggml_ext_row_lookup_misfit(ggml_cgraph* gf, const std::map<ggml_tensor*, const void*>& inputs) {
    const int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n; i++) {
        const ggml_tensor* node = ggml_graph_node(gf, i);
        if (node->op != GGML_OP_GET_ROWS || node->src[1] == nullptr || node->src[1]->type != GGML_TYPE_I32) {
            continue;
        }
        auto it = inputs.find(node->src[1]);
        // Indices computed within the graph, or given without data, cannot be read here and are
        // passed over. So are tensors that are not contiguous, because the loop below walks the
        // values as one flat array.
        if (it == inputs.end() || it->second == nullptr || !ggml_is_contiguous(node->src[1])) {
            continue;
        }
        const int32_t* ids  = static_cast<const int32_t*>(it->second);
        const int64_t count = ggml_nelements(node->src[1]);
        const int64_t rows  = node->src[0]->ne[1];
        for (int64_t k = 0; k < count; k++) {
            // A table of 10 rows takes 0 to 9; both -1 and 10 are reported.
            if (ids[k] < 0 || ids[k] >= rows) {
                return "index " + std::to_string(ids[k]) + " lies outside the " + std::to_string(rows) +
                       " rows of " + ggml_ext_shape_text(node->src[0]);
            }
        }
    }
    return {};
}

// Sets the pattern of the wrappers below: describe the misfit, fail on it, and only then call
// ggml's function. A bad shape thus raises an error that a build scope can catch, where ggml's own
// assertion would end the process.
ggml_tensor* ggml_checked_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    require(ggml_ext_mul_mat_misfit(a, b), "product");
    return ggml_mul_mat(ctx, a, b);
}

ggml_tensor* ggml_checked_mul_mat_id(ggml_context* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids) {
    // as is [K, M, E], b is [K, B, T] and ids is [U, T]. B must be positive before it divides U: U
    // = 4 with B = 1 shares one row among a token's four experts, B = 4 gives each its own, and B
    // = 3 is refused.
    if (as->ne[0] != b->ne[0] || as->ne[3] != 1 || b->ne[3] != 1 || ids->type != GGML_TYPE_I32 ||
        ids->ne[2] != 1 || ids->ne[3] != 1 || ids->ne[1] != b->ne[2] || b->ne[1] <= 0 || ids->ne[0] % b->ne[1] != 0 ||
        ggml_is_transposed(as)) {
        require("experts " + ggml_ext_shape_text(as) + ", input " + ggml_ext_shape_text(b) + " and ids " +
                    ggml_ext_shape_text(ids) + " do not fit",
                "expert product");
    }
    return ggml_mul_mat_id(ctx, as, b, ids);
}

// The result takes the shape of a, so the operands are not interchangeable when b is the smaller
// one.
ggml_tensor* ggml_checked_add(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_add, "sum", ctx, a, b);
}

// The result is a view of a: running the graph overwrites a's data, so later nodes that read a see
// the sum.
ggml_tensor* ggml_checked_add_inplace(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_add_inplace, "sum", ctx, a, b);
}

ggml_tensor* ggml_checked_sub(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_sub, "difference", ctx, a, b);
}

ggml_tensor* ggml_checked_mul(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_mul, "product", ctx, a, b);
}

ggml_tensor* ggml_checked_mul_inplace(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_mul_inplace, "product", ctx, a, b);
}

ggml_tensor* ggml_checked_div(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return broadcast_op(ggml_div, "quotient", ctx, a, b);
}

ggml_tensor* ggml_checked_repeat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    // The roles are the reverse of the element-wise wrappers: here the first operand is tiled, and
    // b only supplies the target shape.
    if (!ggml_can_repeat(a, b)) {
        require(ggml_ext_shape_text(a) + " does not tile " + ggml_ext_shape_text(b), "repeat");
    }
    return ggml_repeat(ctx, a, b);
}

ggml_tensor* ggml_checked_repeat_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                    int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    // An empty source is accepted for any target, which also keeps its zero extents out of the
    // remainders below.
    bool fits           = ggml_is_empty(a);
    if (!fits) {
        fits = true;
        for (int i = 0; i < 4; i++) {
            // Each target extent must be a whole multiple: [64, 1] tiles to [64, 77], but [64, 2]
            // does not, as 77 is odd.
            fits = fits && ne[i] >= 0 && ne[i] % a->ne[i] == 0;
        }
    }
    if (!fits) {
        require(ggml_ext_shape_text(a) + " does not tile " + dims_text(ne0, ne1, ne2, ne3), "repeat");
    }
    return ggml_repeat_4d(ctx, a, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_checked_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim) {
    require(ggml_ext_concat_misfit(a, b, dim), "concat");
    return ggml_concat(ctx, a, b, dim);
}

ggml_tensor* ggml_checked_reshape(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    // Only the shape of b matters; its type and data play no part.
    require(ggml_ext_reshape_misfit(a, b->ne[0], b->ne[1], b->ne[2], b->ne[3]), "reshape");
    return ggml_reshape(ctx, a, b);
}

ggml_tensor* ggml_checked_reshape_1d(ggml_context* ctx, ggml_tensor* a, int64_t ne0) {
    // The absent axes are passed as 1, so the element count covers the whole tensor. The 2D and 3D
    // forms do the same.
    require(ggml_ext_reshape_misfit(a, ne0, 1, 1, 1), "reshape");
    return ggml_reshape_1d(ctx, a, ne0);
}

ggml_tensor* ggml_checked_reshape_2d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1) {
    require(ggml_ext_reshape_misfit(a, ne0, ne1, 1, 1), "reshape");
    return ggml_reshape_2d(ctx, a, ne0, ne1);
}

ggml_tensor* ggml_checked_reshape_3d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2) {
    require(ggml_ext_reshape_misfit(a, ne0, ne1, ne2, 1), "reshape");
    return ggml_reshape_3d(ctx, a, ne0, ne1, ne2);
}

ggml_tensor* ggml_checked_reshape_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                     int64_t ne3) {
    require(ggml_ext_reshape_misfit(a, ne0, ne1, ne2, ne3), "reshape");
    return ggml_reshape_4d(ctx, a, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_checked_cont_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3) {
    // cont writes a new copy, so unlike a reshape it takes a tensor that is not contiguous: a
    // transposed [4, 6] can become [24]. Only the element count has to agree.
    if (ne0 < 0 || ne1 < 0 || ne2 < 0 || ne3 < 0 || ggml_nelements(a) != ne0 * ne1 * ne2 * ne3) {
        require(ggml_ext_shape_text(a) + " cannot take the shape " + dims_text(ne0, ne1, ne2, ne3), "cont");
    }
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, ne3);
}

ggml_tensor* ggml_checked_view_1d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, size_t offset) {
    // The strides of absent axes can be 0, because an extent of 1 multiplies them by ne - 1 = 0.
    require(ggml_ext_view_misfit(a, ne0, 1, 1, 1, 0, 0, 0, offset), "view");
    return ggml_view_1d(ctx, a, ne0, offset);
}

ggml_tensor* ggml_checked_view_2d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, size_t nb1,
                                  size_t offset) {
    // Strides and offsets are bytes, not elements. Every second row of an F32 [64, 10] is a view
    // [64, 5] with nb1 = 512, which reaches byte 256 + 4 * 512 = 2304 of 2560.
    require(ggml_ext_view_misfit(a, ne0, ne1, 1, 1, nb1, 0, 0, offset), "view");
    return ggml_view_2d(ctx, a, ne0, ne1, nb1, offset);
}

ggml_tensor* ggml_checked_view_3d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  size_t nb1, size_t nb2, size_t offset) {
    require(ggml_ext_view_misfit(a, ne0, ne1, ne2, 1, nb1, nb2, 0, offset), "view");
    return ggml_view_3d(ctx, a, ne0, ne1, ne2, nb1, nb2, offset);
}

ggml_tensor* ggml_checked_view_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    require(ggml_ext_view_misfit(a, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset), "view");
    return ggml_view_4d(ctx, a, ne0, ne1, ne2, ne3, nb1, nb2, nb3, offset);
}

ggml_tensor* ggml_checked_cpy(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    // Shapes and types may differ, since ggml_cpy converts while copying; only the element counts
    // must agree. The resulting node is a view of b.
    if (ggml_nelements(a) != ggml_nelements(b)) {
        require(pair_text(a, b) + " differ in element count", "copy");
    }
    return ggml_cpy(ctx, a, b);
}

ggml_tensor* ggml_checked_get_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    // The second and third axes of the indices are batches and must match the table's outer axes;
    // for a plain two-axis table the indices form a vector. Their values are checked later, by
    // ggml_ext_row_lookup_misfit.
    if (b->type != GGML_TYPE_I32 || a->ne[2] != b->ne[1] || a->ne[3] != b->ne[2] || b->ne[3] != 1) {
        require("table " + ggml_ext_shape_text(a) + " and indices " + ggml_ext_shape_text(b) + " do not fit",
                "row lookup");
    }
    return ggml_get_rows(ctx, a, b);
}

ggml_tensor* ggml_checked_im2col(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0, int p1,
                                 int d0, int d1, bool is_2D, ggml_type dst_type) {
    // The 1D form keeps channels on ne[1] and the batch on ne[2], so it cannot share the 2D check;
    // it leaves s1, p1 and d1 unexamined.
    if (is_2D) {
        require(conv2d_misfit(a, b, b->ne[2], s0, s1, p0, p1, d0, d1), "convolution");
    } else if (a->ne[1] != b->ne[1] || b->ne[3] != 1 || conv_extent(b->ne[0], a->ne[0], s0, p0, d0) <= 0) {
        require("kernel " + ggml_ext_shape_text(a) + " and input " + ggml_ext_shape_text(b) + " do not fit",
                "convolution");
    }
    return ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D, dst_type);
}

ggml_tensor* ggml_checked_conv_2d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0, int p1,
                                  int d0, int d1) {
    require(conv2d_misfit(a, b, b->ne[2], s0, s1, p0, p1, d0, d1), "convolution");
    return ggml_conv_2d(ctx, a, b, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* ggml_checked_conv_2d_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0,
                                         int p1, int d0, int d1) {
    // Takes the same layouts as ggml_checked_conv_2d, but ggml builds a single convolution node
    // here instead of im2col followed by a product.
    require(conv2d_misfit(a, b, b->ne[2], s0, s1, p0, p1, d0, d1), "convolution");
    return ggml_conv_2d_direct(ctx, a, b, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* ggml_checked_conv_2d_dw_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1,
                                            int p0, int p1, int d0, int d1) {
    // Each channel has its own kernel, so the kernel's ne[2] is 1 and its channel count sits on
    // ne[3]. conv2d_misfit compares ne[2] with the input channels and would refuse such a kernel.
    if (a->ne[2] != 1 || a->ne[3] != b->ne[2]) {
        require("depthwise kernel " + ggml_ext_shape_text(a) + " does not fit input " + ggml_ext_shape_text(b),
                "convolution");
    }
    if (conv_extent(b->ne[0], a->ne[0], s0, p0, d0) <= 0 || conv_extent(b->ne[1], a->ne[1], s1, p1, d1) <= 0) {
        require("input " + ggml_ext_shape_text(b) + " is smaller than kernel " + ggml_ext_shape_text(a),
                "convolution");
    }
    return ggml_conv_2d_dw_direct(ctx, a, b, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* ggml_checked_im2col_3d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t IC, int s0, int s1,
                                    int s2, int p0, int p1, int p2, int d0, int d1, int d2, ggml_type dst_type) {
    // The input's ne[3] holds channels times batch: 48 with IC = 16 means 3 items. IC is tested
    // before it divides.
    if (IC <= 0 || b->ne[3] % IC != 0) {
        require("input " + ggml_ext_shape_text(b) + " does not hold " + std::to_string(IC) + " channels per item",
                "convolution");
    }
    require(conv3d_extent_misfit(a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2), "convolution");
    return ggml_im2col_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2, dst_type);
}

ggml_tensor* ggml_checked_conv_3d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t IC, int s0, int s1,
                                  int s2, int p0, int p1, int p2, int d0, int d1, int d2) {
    // The kernel's ne[3] holds input times output channels: 512 with IC = 16 means 32 outputs.
    if (IC <= 0 || a->ne[3] % IC != 0 || b->ne[3] % IC != 0) {
        require("kernel " + ggml_ext_shape_text(a) + " and input " + ggml_ext_shape_text(b) + " do not both hold " +
                    std::to_string(IC) + " input channels",
                "convolution");
    }
    require(conv3d_extent_misfit(a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2), "convolution");
    return ggml_conv_3d(ctx, a, b, IC, s0, s1, s2, p0, p1, p2, d0, d1, d2);
}

ggml_tensor* ggml_checked_conv_3d_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int s2,
                                         int p0, int p1, int p2, int d0, int d1, int d2, int n_channels, int n_batch,
                                         int n_channels_out) {
    // All counts are given here, so the folded axes must match exactly rather than just divide.
    // The casts form the products in 64 bits.
    if (a->ne[3] != static_cast<int64_t>(n_channels) * n_channels_out ||
        b->ne[3] != static_cast<int64_t>(n_channels) * n_batch) {
        require("kernel " + ggml_ext_shape_text(a) + " and input " + ggml_ext_shape_text(b) + " do not take " +
                    std::to_string(n_channels) + " input channels",
                "convolution");
    }
    require(conv3d_extent_misfit(a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2), "convolution");
    return ggml_conv_3d_direct(ctx, a, b, s0, s1, s2, p0, p1, p2, d0, d1, d2, n_channels, n_batch, n_channels_out);
}

ggml_tensor* ggml_checked_soft_max_ext(ggml_context* ctx, ggml_tensor* a, ggml_tensor* mask, float scale,
                                       float max_bias) {
    // The mask must be as wide as a but may have more rows, and its outer axes repeat: a [77, 77,
    // 8] accepts a mask [77, 80, 1]. A null mask skips the test.
    if (mask != nullptr && (mask->ne[0] != a->ne[0] || mask->ne[1] < a->ne[1] || mask->ne[2] <= 0 ||
                            mask->ne[3] <= 0 || a->ne[2] % mask->ne[2] != 0 || a->ne[3] % mask->ne[3] != 0)) {
        require("mask " + ggml_ext_shape_text(mask) + " does not cover " + ggml_ext_shape_text(a), "softmax");
    }
    return ggml_soft_max_ext(ctx, a, mask, scale, max_bias);
}

ggml_tensor* ggml_checked_flash_attn_ext(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* mask, float scale, float max_bias, float logit_softcap) {
    // Query and key must agree in width, key and value in length and heads. The query may have a
    // multiple of the key's heads, as in grouped-query attention with 32 query heads over 8 key
    // heads. The value's width is left free.
    if (k->ne[0] != q->ne[0] || k->ne[2] <= 0 || q->ne[2] % k->ne[2] != 0 || q->ne[3] != k->ne[3] ||
        q->ne[3] != v->ne[3] || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2]) {
        require("query " + ggml_ext_shape_text(q) + ", key " + ggml_ext_shape_text(k) + " and value " +
                    ggml_ext_shape_text(v) + " do not fit",
                "attention");
    }
    // The mask may have more rows than there are queries, and its head and batch axes repeat over
    // those of q.
    if (mask != nullptr && (mask->ne[1] < q->ne[1] || mask->ne[2] <= 0 || mask->ne[3] <= 0 ||
                            q->ne[2] % mask->ne[2] != 0 || q->ne[3] % mask->ne[3] != 0)) {
        require("mask " + ggml_ext_shape_text(mask) + " does not cover query " + ggml_ext_shape_text(q), "attention");
    }
    return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, max_bias, logit_softcap);
}

ggml_tensor* ggml_checked_rope_ext(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* c, int n_dims,
                                   int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                   float attn_factor, float beta_fast, float beta_slow) {
    const int64_t per_token = has_rope_sections(mode) ? 4 : 1;
    // a->ne[2] is the token count: 77 tokens take 77 positions, or 308 with sections. The optional
    // factors c hold one value per pair of rotated dimensions, so n_dims = 64 needs at least 32.
    if (!ggml_is_vector(b) || b->type != GGML_TYPE_I32 || b->ne[0] != a->ne[2] * per_token ||
        (c != nullptr && c->ne[0] < n_dims / 2)) {
        require("positions " + ggml_ext_shape_text(b) + " do not fit " + ggml_ext_shape_text(a), "rotary embedding");
    }
    return ggml_rope_ext(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                         beta_fast, beta_slow);
}

ggml_tensor* ggml_checked_swiglu_split(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    // The two halves are multiplied element by element after one passes through SiLU, with no
    // broadcasting, so shape and type must be identical, which is stricter than ggml_checked_mul.
    if (!ggml_are_same_shape(a, b) || a->type != b->type) {
        require(pair_text(a, b) + " differ", "gated unit");
    }
    return ggml_swiglu_split(ctx, a, b);
}
