/*
 * Builds ggml graphs for neural network modules and runs them. Free functions add the nodes of an
 * operation and pick between this program's CPU kernels and ggml's own ops. Blocks form a tree:
 * init declares their parameters under dotted names, forward adds nodes to the compute context. A
 * runner's compute makes a new context, creates the built-in tensors, calls the builder and passes
 * the graph to execute_graph, which prepares weights, allocates, uploads inputs, computes, saves
 * cache tensors and reads the output. Input data is held by pointer, so it must stay alive until
 * that upload.
 */
#include "core/graph/ggml_extend.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/kernels/weight_pack_cache.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/ggml_gelu_precise.h"
#include "core/kernels/ggml_group_norm_rows.h"
#include "core/kernels/ggml_layer_norm_rows.h"
#include "core/graph/ggml_modulate.h"
#include "core/kernels/graph_backend.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w.h"
#include "core/kernels/gemm/gemm_f16w_experts.h"
#include "core/kernels/ggml_int8.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_layout.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"

// Graph helpers find the first two tensors by these names with ggml_get_tensor, so compute has to
// create and name both in a new compute context before it calls the graph builder.
const char* const GGML_RUNNER_ONE_TENSOR_NAME      = "ggml_runner_build_in_tensor:one";
const char* const GGML_RUNNER_ZERO_INT_TENSOR_NAME = "ggml_runner_build_in_tensor:zero_int";
const char* const GGML_RUNNER_FINAL_RESULT_NAME    = "ggml_runner_final_result_tensor";

// ------------------------------------------------------------------ device checks

namespace {

// Guards g_backend_check alone. The placement hooks further down have no lock.
std::mutex g_backend_check_mutex;
GGMLBackendNameCheck g_backend_check;

// Case-insensitive substring test on the device name, or on the backend name when there is no
// device. Asking for "Vulkan" therefore matches a device called "Vulkan0". A null backend, a null
// name or a missing device name gives false.
bool default_backend_is(ggml_backend_t backend, const char* name) {
    if (backend == nullptr || name == nullptr) {
        return false;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    const char* dev_name   = dev != nullptr ? ggml_backend_dev_name(dev) : ggml_backend_name(backend);
    if (dev_name == nullptr) {
        return false;
    }
    std::string hay(dev_name), needle(name);
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
        return s;
    };
    return lower(hay).find(lower(needle)) != std::string::npos;
}

// Read and written without a lock, so the hooks have to be in place before runners compute on
// other threads.
GGMLRunnerPlacementHooks g_placement_hooks;

}  // namespace

void ggml_ext_set_backend_name_check(GGMLBackendNameCheck check) {
    std::lock_guard<std::mutex> lock(g_backend_check_mutex);
    g_backend_check = std::move(check);
}

// The check is copied under the lock and called after the lock is gone. A check that takes long,
// or that itself calls ggml_ext_set_backend_name_check, then cannot block or deadlock other
// callers. Without an installed check the name comparison above decides.
bool ggml_ext_backend_is(ggml_backend_t backend, const char* name) {
    GGMLBackendNameCheck check;
    {
        std::lock_guard<std::mutex> lock(g_backend_check_mutex);
        check = g_backend_check;
    }
    if (check) {
        return check(backend, name);
    }
    return default_backend_is(backend, name);
}

bool ggml_ext_backend_is_cpu(ggml_backend_t backend) {
    return backend != nullptr && ggml_backend_is_cpu(backend);
}

void ggml_runner_set_placement_hooks(GGMLRunnerPlacementHooks hooks) {
    g_placement_hooks = std::move(hooks);
}

// Returns a reference to the global, not a copy: a later ggml_runner_set_placement_hooks changes
// what a held reference shows.
const GGMLRunnerPlacementHooks& ggml_runner_placement_hooks() {
    return g_placement_hooks;
}

// ------------------------------------------------------------------ graph helpers

bool ggml_ext_is_packed(const ggml_tensor* x) {
    // Looser than ggml_is_contiguous: nb[1] is not compared with the row size, so a tensor whose
    // rows have a gap between them passes as long as the two outer strides follow from nb[1].
    // ggml_scale accepts just this layout, which is why make_packed uses this test and not the
    // strict one.
    return x->nb[0] == ggml_type_size(x->type) && x->nb[2] == x->nb[1] * (size_t)x->ne[1] &&
           x->nb[3] == x->nb[2] * (size_t)x->ne[2];
}

static ggml_tensor* make_packed(ggml_context* ctx, ggml_tensor* x) {
    return ggml_ext_is_packed(x) ? x : ggml_cont(ctx, x);
}

ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x) {
    return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
}

// Makes a copy first when the layout is one that ggml_scale would refuse. With inplace the result
// shares the memory of x, or of that copy, so inplace is meant for an x whose old values no later
// node reads.
ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace) {
    x = make_packed(ctx, x);
    return inplace ? ggml_scale_inplace(ctx, x, factor) : ggml_scale(ctx, x, factor);
}

// Takes the half-open range [start, end) of one dimension as a view that shares memory with x, or
// as a compact copy when cont is set. A dimension of size 1 returns x itself before start and end
// are looked at, so even with cont the caller may get the very tensor it passed in.
ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end, bool cont) {
    GGML_ASSERT(dim >= 0 && dim < 4);
    if (x->ne[dim] == 1) {
        return x;
    }
    // Negative bounds count from the end. With ne[dim] = 10, start = -3 and end = -1 become 7 and
    // 9, which selects the elements 7 and 8. An end of 0 is not wrapped and fails the assert
    // below.
    while (start < 0) {
        start += x->ne[dim];
    }
    while (end < 0) {
        end += x->ne[dim];
    }
    GGML_ASSERT(end > start);
    GGML_ASSERT(start >= 0 && start < x->ne[dim]);
    GGML_ASSERT(end > start && end <= x->ne[dim]);
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim]       = end - start;
    // The strides stay those of x and only the size of dim shrinks, so the view is not contiguous
    // unless dim is the last dimension in use. Ops that need contiguous input want cont = true.
    ggml_tensor* v = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                  (size_t)start * x->nb[dim]);
    return cont ? ggml_cont(ctx, v) : v;
}

// Splits dim into num equal parts, each at i * chunk steps along it; the size has to divide
// evenly. For ne[dim] = 12 and num = 3 the parts start at 0, 4 and 8.
std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int64_t dim, bool cont) {
    GGML_ASSERT(x->ne[dim] % num == 0);
    int64_t chunk = x->ne[dim] / num;
    std::vector<ggml_tensor*> out;
    out.reserve(num);
    for (int i = 0; i < num; i++) {
        int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
        ne[dim]       = chunk;
        ggml_tensor* v = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                                      (size_t)i * chunk * x->nb[dim]);
        out.push_back(cont ? ggml_cont(ctx, v) : v);
    }
    return out;
}

// The arguments say, for each result axis, which axis of x it comes from, while ggml_permute wants
// for each axis of x its place in the result. The loop builds this inverse: (1, 2, 0, 3) becomes p
// = (2, 0, 1, 3), so the result's axis 0 is axis 1 of x. A repeated or missing axis leaves some k
// without a match and trips the assert.
ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3) {
    int a[4] = {a0, a1, a2, a3};
    int p[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; k++) {
        bool found = false;
        for (int j = 0; j < 4; j++) {
            if (a[j] == k) {
                p[k]  = j;
                found = true;
                break;
            }
        }
        GGML_ASSERT(found && "Invalid permute input: must be a permutation of 0-3");
    }
    return ggml_permute(ctx, x, p[0], p[1], p[2], p[3]);
}

// Asserts when the context was not set up by GGMLRunner::compute, since only that creates these
// tensors here. Helpers that call this cannot be used on a bare ggml context.
static ggml_tensor* builtin_tensor(ggml_context* ctx, const char* name) {
    ggml_tensor* t = ggml_get_tensor(ctx, name);
    GGML_ASSERT(t != nullptr && "graph context has no built-in runner tensors");
    return t;
}

// A constant tensor made from graph nodes alone: the built-in 1 is scaled to value and repeated to
// the wanted shape. No host data has to be registered or uploaded for it.
ggml_tensor* ggml_ext_full(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* one = make_packed(ctx, builtin_tensor(ctx, GGML_RUNNER_ONE_TENSOR_NAME));
    ggml_tensor* t   = ggml_scale(ctx, one, value);
    return ggml_repeat_4d(ctx, t, ne0, ne1, ne2, ne3);
}

// Gets an F32 copy of a out of ops whose result type is F32 whatever their input type is. On
// Vulkan all n elements form one row, and a row lookup with the built-in index 0 returns that row
// in F32.
ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* a) {
    int64_t n = ggml_nelements(a);
    if (ggml_ext_backend_is(backend, "Vulkan")) {
        ggml_tensor* flat = ggml_reshape_2d(ctx, a, n, 1);
        ggml_tensor* row  = ggml_get_rows(ctx, flat, builtin_tensor(ctx, GGML_RUNNER_ZERO_INT_TENSOR_NAME));
        return ggml_reshape(ctx, row, a);
    }
    // Elsewhere a becomes n rows of one element and is multiplied by a 1x1 tensor holding 1. Each
    // product is the element itself, and ggml_mul_mat gives its result in F32. The reshape needs a
    // to be contiguous.
    ggml_tensor* col  = ggml_reshape_2d(ctx, a, 1, n);
    ggml_tensor* ones = ggml_ext_full(ctx, 1.f, 1, 1, 1, 1);
    ggml_tensor* prod = ggml_mul_mat(ctx, col, ones);
    return ggml_reshape(ctx, prod, a);
}

ggml_tensor* ggml_ext_gelu_precise(ggml_context* ctx, ggml_tensor* x) {
    // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
    if (ggml_ext_context_on_cpu(ctx) && ggml_gelu_precise_rows_supported(x)) {
        return ggml_gelu_precise_rows(ctx, x);
    }
    // The constant is sqrt(2/pi) from the formula above.
    const float c = 0.7978845608028654f;
    // The polynomial is nested to save a multiplication: (0.044715 x^2 + 1) times x equals x +
    // 0.044715 x^3. The 0.5 (1 + tanh) factor is likewise one scale with bias, 0.5 t + 0.5.
    ggml_tensor* inner = ggml_scale_bias(ctx, ggml_sqr(ctx, x), 0.044715f, 1.0f);
    inner = ggml_mul(ctx, inner, x);
    ggml_tensor* t = ggml_scale_bias(ctx, ggml_tanh(ctx, ggml_scale(ctx, inner, c)), 0.5f, 0.5f);
    return ggml_mul(ctx, t, x);
}

ggml_tensor* ggml_ext_gelu_quick_precise(ggml_context* ctx, ggml_tensor* x) {
    // x sigmoid(1.702 x)
    if (ggml_ext_context_on_cpu(ctx) && ggml_sigmoid_rows_supported(x, x)) {
        return ggml_gelu_quick_rows(ctx, x);
    }
    return ggml_mul(ctx, ggml_sigmoid(ctx, ggml_scale(ctx, x, 1.702f)), x);
}

ggml_tensor* ggml_ext_sigmoid_gate(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* x) {
    if (ggml_ext_context_on_cpu(ctx) && ggml_sigmoid_rows_supported(gate, x)) {
        return ggml_sigmoid_gate_rows(ctx, gate, x);
    }
    return ggml_mul(ctx, x, ggml_sigmoid(ctx, gate));
}

// Splits dimension 0 into two halves and multiplies one by the SiLU of the other; gate_first says
// which half goes through SiLU. That half is copied before the in-place SiLU, because it is a view
// and writing through it would change x for its other readers.
ggml_tensor* ggml_ext_silu_act(ggml_context* ctx, ggml_tensor* x, bool gate_first) {
    int dim = 0;
    int num = 2;
    GGML_ASSERT(x->ne[dim] % num == 0);
    int64_t half       = x->ne[0] / 2;
    ggml_tensor* first = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    ggml_tensor* second = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       x->nb[0] * half);
    if (gate_first) {
        return ggml_mul(ctx, second, ggml_silu_inplace(ctx, ggml_cont(ctx, first)));
    }
    return ggml_mul(ctx, first, ggml_silu_inplace(ctx, ggml_cont(ctx, second)));
}

// Computes x times w plus b. A scale other than 1 shrinks the input before the product and is
// undone after it, which keeps intermediate values in range in lower precision. The bias comes
// after the undoing, or it would be multiplied by 1 / scale too.
ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool force_prec_f32,
                             float scale) {
    const bool scaled = !(scale == 1.f);
    if (scaled) {
        x = ggml_scale(ctx, make_packed(ctx, x), scale);
    }
    ggml_tensor* y;
    // With more than 1024 matrices over the two outer dimensions, the batch is folded into the
    // rows of one large product and unfolded afterwards. An x of [320, 77, 64, 32] has 2048 of
    // them, so it is multiplied as [320, 157696], and 157696 / 64 / 32 gives the 77 rows back. The
    // reshape needs x contiguous.
    if (x->ne[2] * x->ne[3] <= 1024) {
        y = ggml_mul_mat(ctx, w, x);
        if (force_prec_f32) {
            ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        }
    } else {
        int64_t ne2 = x->ne[2], ne3 = x->ne[3];
        ggml_tensor* flat = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * ne2 * ne3);
        y                 = ggml_mul_mat(ctx, w, flat);
        if (force_prec_f32) {
            ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        }
        y = ggml_reshape_4d(ctx, y, y->ne[0], y->ne[1] / ne2 / ne3, ne2, ne3);
    }
    if (scaled) {
        y = ggml_ext_scale(ctx, y, 1.f / scale, false);
    }
    if (b != nullptr) {
        // Adding in place costs no extra buffer: y was made in this function and has no other
        // reader.
        y = ggml_add_inplace(ctx, y, b);
    }
    return y;
}

// Tries the panel kernels first, as they need no scaling and take the bias themselves. Otherwise
// it scales x, applies circular padding as separate nodes, runs one of three convolutions, undoes
// the scale and adds the bias. In the arguments, index 0 is the width axis and index 1 the height
// axis.
ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                              int p0, int p1, int d0, int d1, bool direct, bool circular_x, bool circular_y,
                              float scale, bool gather_rows, bool panels) {
    // A 1x1 convolution may come with its weight stored as a plain matrix [in, out]. It becomes
    // the kernel [1, 1, in, out], which the convolutions can read. The low-rank factors of LoKr
    // layers get here in that form.
    if (x->ne[2] != w->ne[2] && ggml_n_dims(w) == 2) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    // A BF16 kernel takes the BF16 dot where that is the faster path: over
    // patches gathered per chunk (ggml_conv_2d_bf16_panels_preferred) or a
    // patch matrix (ggml_conv_2d_bf16_dot_preferred); else the F32 panels
    // widen it.
    const bool on_panels = panels && !direct && !circular_x && !circular_y;
    if (on_panels && ggml_conv_2d_bf16_panels_preferred(w, x, s0, s1, p0, p1, d0, d1)) {
        return ggml_conv_2d_panels_bf16(ctx, w, x, s0, s1, p0, p1, d0, d1, b);
    }
    const bool bf16_dot = !direct && (panels || gather_rows) && w->type == GGML_TYPE_BF16 &&
                          ggml_conv_2d_bf16_dot_preferred(w, x, s0, s1, p0, p1, d0, d1);
    // The BF16 dot is reached through the row-gathering convolution, so this choice switches it on
    // even when the caller did not ask for it.
    if (bf16_dot) {
        gather_rows = true;
    }
    if (on_panels && !bf16_dot && ggml_conv_2d_panels_supported(w, x, s0, s1, p0, p1, d0, d1)) {
        // F32 activations and accumulation: the scale that keeps half-
        // precision patches from overflowing has nothing to do here.
        return ggml_conv_2d_panels(ctx, w, x, s0, s1, p0, p1, d0, d1, b);
    }
    const bool scaled = !(scale == 1.f);
    if (scaled) {
        x = ggml_ext_scale(ctx, x, scale);
    }
    // ggml's convolutions pad with zeros, so wrap-around has to be done beforehand. With one
    // circular axis, that axis is wrapped and the other gets its zeros here as well; p0 and p1 are
    // then cleared so that nothing is padded twice. For p0 = p1 = 1 and circular_x, a 64x64 input
    // becomes 66x64 by wrapping and 66x66 with zeros. Without a circular axis the padding is left
    // to the convolution.
    if (p0 != 0 || p1 != 0) {
        if (circular_x && circular_y) {
            x = ggml_pad_ext_circular(ctx, x, p0, p0, p1, p1, 0, 0, 0, 0);
            p0 = p1 = 0;
        } else if (circular_x) {
            if (p0 != 0) {
                x = ggml_pad_ext_circular(ctx, x, p0, p0, 0, 0, 0, 0, 0, 0);
            }
            if (p1 != 0) {
                x = ggml_pad_ext(ctx, x, 0, 0, p1, p1, 0, 0, 0, 0);
            }
            p0 = p1 = 0;
        } else if (circular_y) {
            if (p1 != 0) {
                x = ggml_pad_ext_circular(ctx, x, 0, 0, p1, p1, 0, 0, 0, 0);
            }
            if (p0 != 0) {
                x = ggml_pad_ext(ctx, x, p0, p0, 0, 0, 0, 0, 0, 0);
            }
            p0 = p1 = 0;
        }
    }
    if (w->type == GGML_TYPE_BF16 && (direct || !gather_rows)) {
        // ggml's own convolutions take F16 kernels (the type every backend
        // but the CPU's BF16 dot loads them in).
        w = ggml_cast(ctx, w, GGML_TYPE_F16);
    }
    // The row-gathering form gets the address of the bias only when no scale is in use. With a
    // scale the bias has to wait until the result is multiplied by 1 / scale.
    ggml_tensor* y = direct        ? ggml_conv_2d_direct(ctx, w, x, s0, s1, p0, p1, d0, d1)
                     : gather_rows ? ggml_conv_2d_rows(ctx, w, x, s0, s1, p0, p1, d0, d1, GGML_CONV_ROWS_BAND_BYTES,
                                                       scaled ? nullptr : &b)
                                   : ggml_conv_2d(ctx, w, x, s0, s1, p0, p1, d0, d1);
    if (scaled) {
        y = ggml_ext_scale(ctx, y, 1.f / scale);
    }
    if (b != nullptr) {
        // The bias goes on the channel axis as [1, 1, OC, 1], so that each channel's value is
        // broadcast over width, height and batch.
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

// Same arguments as ggml_ext_conv_2d, but patches and product are in F32, so large activations
// need no scale. On the CPU with panels on, the panel kernel does the work where it supports the
// shapes. In other cases the convolution is spelled out as im2col and a matrix product.
ggml_tensor* ggml_ext_conv_2d_f32_cols(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                       ggml_tensor* b, int s0, int s1, int p0, int p1, int d0, int d1,
                                       bool circular_x, bool circular_y, bool panels) {
    if (x->ne[2] != w->ne[2] && ggml_n_dims(w) == 2) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], w->ne[1]);
    }
    if (panels && ggml_ext_backend_is_cpu(backend)) {
        if (!circular_x && !circular_y && ggml_conv_2d_panels_supported(w, x, s0, s1, p0, p1, d0, d1)) {
            return ggml_conv_2d_panels(ctx, w, x, s0, s1, p0, p1, d0, d1, b);
        }
        // Panels with circular axes: all padding is done first, and the support test is made with
        // zero padding because the kernel is then called that way.
        if ((circular_x || circular_y) && ggml_conv_2d_panels_supported(w, x, s0, s1, 0, 0, d0, d1)) {
            x = ggml_ext_pad_ext(ctx, backend, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
            return ggml_conv_2d_panels(ctx, w, x, s0, s1, 0, 0, d0, d1, b);
        }
    }
    if (p0 != 0 || p1 != 0) {
        x = ggml_ext_pad_ext(ctx, backend, x, p0, p0, p1, p1, 0, 0, 0, 0, circular_x, circular_y);
    }
    // Padding has been added to x at this point, hence the two zeros. The last argument fixes the
    // patch type to F32 regardless of the kernel's type.
    ggml_tensor* cols = ggml_im2col(ctx, w, x, s0, s1, 0, 0, d0, d1, true, GGML_TYPE_F32);  // [N, OH, OW, IC*KH*KW]
    // A half-precision kernel is widened (exactly) so the product is F32 on
    // both sides and the activations keep their precision.
    if (w->type != GGML_TYPE_F32) {
        w = ggml_cast(ctx, w, GGML_TYPE_F32);
    }
    // Patches are the first operand, so the product comes out as [OW*OH*N, OC], with positions
    // first. It is unfolded to [OW, OH, N, OC], and the permute then swaps batch and channels into
    // ggml's usual image order.
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                  ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]));
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], w->ne[3]);  // [OW, OH, N, OC]
    y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));                          // [OW, OH, OC, N]
    if (b != nullptr) {
        y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    }
    return y;
}

// Pads by wrapping on the axes marked circular and with zeros elsewhere. A single circular axis
// needs two nodes, the wrap first and then the zeros for the other axes. Steps with no padding to
// add are left out, and with neither circular axis and all amounts zero x itself is returned.
ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t /*backend*/, ggml_tensor* x, int lp0, int rp0,
                              int lp1, int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x,
                              bool circular_y) {
    if (circular_x && circular_y) {
        return ggml_pad_ext_circular(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    if (circular_x) {
        if (lp0 != 0 || rp0 != 0) {
            x = ggml_pad_ext_circular(ctx, x, lp0, rp0, 0, 0, 0, 0, 0, 0);
        }
        if (lp1 || rp1 || lp2 || rp2 || lp3 || rp3) {
            x = ggml_pad_ext(ctx, x, 0, 0, lp1, rp1, lp2, rp2, lp3, rp3);
        }
        return x;
    }
    if (circular_y) {
        if (lp1 != 0 || rp1 != 0) {
            x = ggml_pad_ext_circular(ctx, x, 0, 0, lp1, rp1, 0, 0, 0, 0);
        }
        if (lp0 || rp0 || lp2 || rp2 || lp3 || rp3) {
            x = ggml_pad_ext(ctx, x, lp0, rp0, 0, 0, lp2, rp2, lp3, rp3);
        }
        return x;
    }
    if (lp0 || rp0 || lp1 || rp1 || lp2 || rp2 || lp3 || rp3) {
        return ggml_pad_ext(ctx, x, lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3);
    }
    return x;
}

// Attention through the tiled CPU operation, reading q, k and v in place
// through 4-D views [d, heads, tokens, N] (no permuted copies), or null
// when the shapes are outside what it takes.
static ggml_tensor* tiled_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask, bool skip_reshape, bool bf16_weights) {
    // A batch in dimension 3 of q or k is not handled; returning null sends the caller to its
    // other paths.
    if (n_head <= 0 || q->ne[3] != 1 || k->ne[3] != 1) {
        return nullptr;
    }
    ggml_tensor *q4, *k4, *v4;
    int64_t d;
    if (!skip_reshape) {
        // Each token holds its heads side by side, so a head is a stretch of d elements and needs
        // no data moved. For a width of 640 and 8 heads, d = 80 and the view is [80, 8, tokens, N]
        // with a step of 80 elements between heads. The number of key heads is worked out on its
        // own, since k and v may have fewer heads than q.
        d = q->ne[0] / n_head;
        const int64_t N = q->ne[2];
        if (d <= 0 || q->ne[0] % n_head != 0 || k->ne[0] % d != 0 || k->ne[2] != N ||
            !ggml_are_same_shape(k, v)) {
            return nullptr;
        }
        const int64_t n_kv = k->ne[0] / d;
        q4 = ggml_view_4d(ctx, q, d, n_head, q->ne[1], N, d * q->nb[0], q->nb[1], q->nb[2], 0);
        k4 = ggml_view_4d(ctx, k, d, n_kv, k->ne[1], N, d * k->nb[0], k->nb[1], k->nb[2], 0);
        v4 = ggml_view_4d(ctx, v, d, n_kv, v->ne[1], N, d * v->nb[0], v->nb[1], v->nb[2], 0);
    } else {
        // Here q and k come as [d, tokens, heads*N], split into heads beforehand. The views swap
        // the two middle strides to reach [d, heads, tokens, N] without a copy, while v has that
        // order already. The number of key heads follows from the size of k divided by the batch.
        d               = q->ne[0];
        const int64_t N = v->ne[3];
        if (N <= 0 || q->ne[2] != n_head * N || k->ne[2] % N != 0 || v->ne[0] != d) {
            return nullptr;
        }
        const int64_t n_kv = k->ne[2] / N;
        q4 = ggml_view_4d(ctx, q, d, n_head, q->ne[1], N, q->nb[2], q->nb[1], q->nb[2] * n_head, 0);
        k4 = ggml_view_4d(ctx, k, d, n_kv, k->ne[1], N, k->nb[2], k->nb[1], k->nb[2] * n_kv, 0);
        v4 = v;
    }
    if (!ggml_attention_tiled_supported(q4, k4, v4, mask)) {
        return nullptr;
    }
    // The usual attention scale 1 / sqrt(d), for example 0.125 for a head width of 64.
    const float scale = (float)(1.0 / std::sqrt((double)(float)d));
    ggml_tensor* out  = ggml_attention_tiled(ctx, q4, k4, v4, mask, scale, bf16_weights);  // [d, H, Lq, N]
    return ggml_reshape_3d(ctx, out, n_head * d, q4->ne[2], q4->ne[3]);
}

// Scaled dot-product attention with three ways to the result: the tiled CPU op, ggml's fused flash
// attention, and plain products with a softmax. Each falls through to the next when it does not
// apply. The result is [n_head * d_head, L_q, N] whichever way was taken.
ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask, bool skip_reshape,
                                    bool flash_attn, float kv_scale, bool bf16_weights) {
    // On the CPU, the tiled operation is the same F32 attention as the plain
    // products (mask read in F32) and faster than both of ggml's paths, so
    // it serves either setting of the flash switch.
    if (attention_tiled_enabled() && ggml_ext_backend_is_cpu(backend) && ggml_ext_context_on_cpu(ctx)) {
        if (ggml_tensor* t = tiled_attention(ctx, q, k, v, n_head, mask, skip_reshape, bf16_weights)) {
            return t;
        }
    }
    int64_t d_head, N, G;
    int64_t L_q = q->ne[1];
    int64_t L_k = k->ne[1];
    if (!skip_reshape) {
        d_head            = q->ne[0] / n_head;
        N                 = q->ne[2];
        int64_t n_kv_head = k->ne[0] / d_head;
        // q and k are brought to [d_head, tokens, heads*N], with one matrix per head and batch
        // entry. v stays [d_head, heads, tokens, N], because the two paths below need it permuted
        // in different ways.
        q = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, d_head, n_head, L_q, N), 0, 2, 1, 3)),
                            d_head, L_q, n_head * N);
        k = ggml_reshape_3d(ctx,
                            ggml_ext_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, d_head, n_kv_head, L_k, N), 0, 2, 1, 3)),
                            d_head, L_k, n_kv_head * N);
        v = ggml_reshape_4d(ctx, v, d_head, n_kv_head, L_k, N);
        G = n_kv_head * N;
    } else {
        // With skip_reshape the caller has split the heads already: q and k arrive as [d_head,
        // tokens, heads*N] and v as [d_head, heads, tokens, N], so the head width and batch are
        // read off v.
        d_head = v->ne[0];
        N      = v->ne[3];
        G      = k->ne[2] - k->ne[2] % N;
    }
    float scale = (float)(1.0 / std::sqrt((double)(float)d_head));

    // Without a mask, the CPU backend's tiled fused kernel computes the same
    // F32 attention as the plain products (online softmax, F32 keys and
    // values), several times faster and without the score matrix; it is
    // taken whenever its tiles fill (at least 64 query rows). A mask would
    // be read in F16 by the fused kernel, so masked attention keeps the
    // plain path unless flash attention is asked for.
    const bool fused_plain = !flash_attn && mask == nullptr && L_q >= 64 && ggml_ext_backend_is_cpu(backend) &&
                             q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32;
    // The scale on keys and values is there for half-precision storage; this path keeps them in
    // F32, so it is dropped and saves three scaling nodes.
    if (fused_plain) {
        kv_scale = 1.f;
    }
    ggml_tensor* out = nullptr;
    if ((flash_attn || fused_plain) && (mask == nullptr || mask->ne[3] == 1)) {
        const bool kv_scaled = !(kv_scale == 1.f);
        ggml_tensor* vt = ggml_reshape_3d(ctx, ggml_ext_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3)), d_head, L_k, G);
        // The CPU kernel reads F32 keys and values as they are (its tiles
        // are F32 either way): no conversion passes, no F16 rounding. Other
        // backends take them in F16.
        const bool kv_f32 = ggml_ext_backend_is_cpu(backend) && k->type == GGML_TYPE_F32 &&
                            vt->type == GGML_TYPE_F32;
        // Keys and values are both multiplied by kv_scale to fit F16. The score scale passed to
        // the op is divided by kv_scale, which leaves the softmax input as it was, and the output
        // is multiplied by 1 / kv_scale to undo the effect on the values.
        ggml_tensor* k_half = kv_scaled ? ggml_ext_scale(ctx, k, kv_scale) : k;
        if (kv_scaled) {
            vt = ggml_ext_scale(ctx, vt, kv_scale);
        }
        if (!kv_f32) {
            k_half = ggml_cast(ctx, k_half, GGML_TYPE_F16);
        }
        // The CPU backend's tiled flash kernel needs the value width to be a
        // multiple of its SIMD width (16 floats covers every x86 level);
        // other widths fall to a one-row kernel several times slower than
        // plain products. Zero value columns add zero output columns, which
        // the view below drops, and the keys keep their width.
        const int64_t d_v = (d_head + 15) / 16 * 16;
        // The integer division rounds the width up to a multiple of 16: 40 becomes (40 + 15) / 16
        // * 16 = 48, so 8 zero columns are appended, while 64 stays 64.
        if (d_v != d_head) {
            vt = ggml_pad(ctx, vt, static_cast<int>(d_v - d_head), 0, 0, 0);
        }
        ggml_tensor* v_half    = kv_f32 ? vt : ggml_cast(ctx, vt, GGML_TYPE_F16);
        ggml_tensor* mask_half = nullptr;
        if (mask != nullptr) {
            ggml_tensor* m = mask;
            // The fused op reads a mask row for each query row, so a mask broadcast over queries
            // has to be written out: one of [77, 1] used with 4096 queries becomes [77, 4096].
            if (m->ne[1] != L_q) {
                m = ggml_repeat(ctx, m, ggml_new_tensor_4d(ctx, m->type, m->ne[0], L_q, m->ne[2], m->ne[3]));
            }
            mask_half = ggml_cast(ctx, m, GGML_TYPE_F16);
        }
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k_half, v_half, mask_half, scale / kv_scale, 0.f, 0.f);
        // If the backend cannot run the node, it is dropped by leaving out null. It was never
        // expanded into a graph, so it is not computed, and the plain path below starts again from
        // q, k and v, which were not changed.
        if (backend == nullptr || ggml_backend_supports_op(backend, fa)) {
            ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
            if (kv_scaled) {
                fa = ggml_ext_scale(ctx, fa, 1.f / kv_scale);
            }
            // The op's output is [d_v, heads*N, L_q]. The view cuts the padded value columns off
            // and moves the batch to dimension 3 by stepping n_head rows, giving [d_head, n_head,
            // L_q, N].
            out = ggml_view_4d(ctx, fa, d_head, n_head, L_q, N, fa->nb[1], fa->nb[2], n_head * fa->nb[1], 0);
        }
    }
    if (out == nullptr) {
        // Values are laid out as [L_k, d_head, G], with the key positions first, so that the
        // second product can sum over them.
        ggml_tensor* vt = ggml_permute(ctx, v, 1, 2, 0, 3);
        if (!ggml_is_contiguous(vt)) {
            vt = ggml_cont(ctx, vt);
        }
        vt              = ggml_reshape_3d(ctx, vt, L_k, d_head, G);
        // The CPU backend's blocked matrix kernels need the shared dimension
        // to be a multiple of 16; zero-padding the head width keeps every
        // score the same and avoids the much slower row-by-row path (head
        // width 40 of the SD 1.x UNet's first level).
        ggml_tensor* qp = q;
        ggml_tensor* kp = k;
        if (d_head % 16 != 0 && ggml_is_contiguous(q) && ggml_is_contiguous(k) && q->type == GGML_TYPE_F32 &&
            k->type == GGML_TYPE_F32) {
            // A head width of 40 gets 16 - 40 % 16 = 8 zeros and becomes 48. The added terms are 0
            // * 0, so the dot products do not change.
            const int pad = static_cast<int>(16 - d_head % 16);
            qp = ggml_pad(ctx, q, pad, 0, 0, 0);
            kp = ggml_pad(ctx, k, pad, 0, 0, 0);
        }
        // The scores are [L_k, L_q, heads*N]: one row of key scores for each query, which is the
        // axis the softmax works along.
        ggml_tensor* kq = ggml_mul_mat(ctx, kp, qp);
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        // The scale and a mask that covers every query row go into the
        // softmax pass itself; a mask broadcast over rows is added first
        // (the softmax reads one mask row per score row).
        const bool mask_in_softmax = mask != nullptr && ggml_is_contiguous(mask) &&
                                     (mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16) &&
                                     mask->ne[0] == kq->ne[0] && mask->ne[1] == kq->ne[1] &&
                                     kq->ne[2] % mask->ne[2] == 0 && mask->ne[3] == 1;
        if (mask == nullptr || mask_in_softmax) {
            // In-place ops are fine here, as the score matrix was made just above and has no other
            // reader.
            kq = ggml_soft_max_ext_inplace(ctx, kq, mask, scale, 0.f);
        } else {
            kq = ggml_scale_inplace(ctx, kq, scale);
            kq = ggml_add_inplace(ctx, kq, mask);
            kq = ggml_soft_max_inplace(ctx, kq);
        }
        // The weighted sum is [d_head, L_q, heads*N]. The permute puts the heads of a token next
        // to each other again, so that the final reshape can join them into one vector per token.
        out = ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_mul_mat(ctx, vt, kq), d_head, L_q, n_head, N), 0, 2, 1, 3);
    }
    if (!ggml_is_contiguous(out)) {
        out = ggml_cont(ctx, out);
    }
    return ggml_reshape_3d(ctx, out, n_head * d_head, L_q, N);
}

// The steps are multiplied by time_factor before ggml turns them into sinusoids; a packed copy is
// made if needed because the scale node demands it.
ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim, int max_period,
                                         float time_factor) {
    ggml_tensor* t = make_packed(ctx, timesteps);
    t              = ggml_scale(ctx, t, time_factor);
    return ggml_timestep_embedding(ctx, t, dim, max_period);
}

// Takes a joint projection [3C, L, N] apart. It is viewed as [C, 3, L, N], and the permute moves
// the axis of 3 to the end, giving [C, L, N, 3] with each of q, k and v in one block.
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* qkv) {
    int64_t C = qkv->ne[0] / 3;
    int64_t L = qkv->ne[1];
    int64_t N = qkv->ne[2];
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, qkv, C, 3, L, N), 0, 3, 1, 2));
    std::vector<ggml_tensor*> out;
    for (int i = 0; i < 3; i++) {
        // One block holds L * N rows, that is N slices of nb[2] bytes, so part i begins at i *
        // nb[2] * N. The three views share the copied tensor.
        out.push_back(ggml_view_3d(ctx, t, C, L, N, t->nb[1], t->nb[2], (size_t)i * t->nb[2] * N));
    }
    return out;
}

// shift and scale come as [C, N], one vector per batch entry. A token axis of size 1 is put in the
// middle so that they broadcast over the tokens of x, [C, L, N].
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    shift = ggml_reshape_3d(ctx, shift, shift->ne[0], 1, shift->ne[1]);
    scale = ggml_reshape_3d(ctx, scale, scale->ne[0], 1, scale->ne[1]);
    return ggml_ext_scale_shift(ctx, x, scale, shift);
}

// Computes x * (1 + scale) + shift; a scale of zero leaves x as it is. scale is copied when it is
// not contiguous, for example a chunk of a larger modulation tensor, because the scale node needs
// a packed input. A null shift leaves out the addition.
ggml_tensor* ggml_ext_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    if (!ggml_is_contiguous(scale)) {
        scale = ggml_cont(ctx, scale);
    }
    ggml_tensor* y = ggml_mul(ctx, x, ggml_scale_bias(ctx, scale, 1.f, 1.f));
    return shift != nullptr ? ggml_add(ctx, y, shift) : y;
}

// Reads the first element only and converts it to float. It goes through the backend, so it also
// works for tensors in device memory, but the tensor needs an allocated buffer. Types other than
// the four in the assert abort.
float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor) {
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16 || tensor->type == GGML_TYPE_I32 ||
                tensor->type == GGML_TYPE_BF16);
    switch (tensor->type) {
        case GGML_TYPE_F32: {
            float v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return v;
        }
        case GGML_TYPE_I32: {
            int32_t v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return (float)v;
        }
        case GGML_TYPE_F16: {
            ggml_fp16_t v;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_fp16_to_fp32(v);
        }
        default: {
            ggml_bf16_t v;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_bf16_to_fp32(v);
        }
    }
}

// Writes one element given its flat index, converting value to the tensor's type; integer types
// drop the fraction. The index counts elements in logical order, so for a tensor with gaps it is
// first split into four coordinates and their strides are summed. Unlisted types abort.
void ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value) {
    size_t offset;
    if (ggml_is_contiguous(tensor)) {
        offset = (size_t)i * tensor->nb[0];
    } else {
        int64_t i0, i1, i2, i3;
        ggml_unravel_index(tensor, i, &i0, &i1, &i2, &i3);
        offset = i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3];
    }
    // All members start at the same address, so the first size bytes of v hold the converted value
    // whichever member was set.
    union {
        float f;
        ggml_fp16_t h;
        ggml_bf16_t b;
        int8_t i8;
        int16_t i16;
        int32_t i32;
    } v;
    size_t size;
    switch (tensor->type) {
        case GGML_TYPE_F32:
            v.f  = value;
            size = 4;
            break;
        case GGML_TYPE_F16:
            v.h  = ggml_fp32_to_fp16(value);
            size = 2;
            break;
        case GGML_TYPE_BF16:
            v.b  = ggml_fp32_to_bf16(value);
            size = 2;
            break;
        case GGML_TYPE_I8:
            v.i8 = (int8_t)(int)value;
            size = 1;
            break;
        case GGML_TYPE_I16:
            v.i16 = (int16_t)(int)value;
            size  = 2;
            break;
        case GGML_TYPE_I32:
            v.i32 = (int32_t)value;
            size  = 4;
            break;
        default:
            GGML_ABORT("fatal error");
    }
    ggml_tensor* t = const_cast<ggml_tensor*>(tensor);
    // Memory the host can reach is written directly, including tensors with data but no buffer.
    // Device memory has to go through the backend call, one small transfer per element, so filling
    // a large device tensor this way is slow.
    if (t->data != nullptr && (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer))) {
        std::memcpy((char*)t->data + offset, &v, size);
    } else {
        ggml_backend_tensor_set(t, &v, offset, size);
    }
}

// Passes ggml's log lines to the engine's logger. Levels other than info, warning and error,
// including continued lines, arrive as debug, and a null text becomes an empty line.
void sd_ggml_log_forward(ggml_log_level level, const char* text, void* /*user_data*/) {
    sd_log_level_t sd_level = SD_LOG_LEVEL_DEBUG;
    switch (level) {
        case GGML_LOG_LEVEL_INFO:
            sd_level = SD_LOG_LEVEL_INFO;
            break;
        case GGML_LOG_LEVEL_WARN:
            sd_level = SD_LOG_LEVEL_WARN;
            break;
        case GGML_LOG_LEVEL_ERROR:
            sd_level = SD_LOG_LEVEL_ERROR;
            break;
        default:
            sd_level = SD_LOG_LEVEL_DEBUG;
            break;
    }
    const char* line = text != nullptr ? text : "";
    // ggml says of a buffer it could not get only that it failed; the
    // engine's lines name the cause.
    if (sd_level == SD_LOG_LEVEL_ERROR && std::strstr(line, "failed to allocate") != nullptr) {
        log_printf(sd_level, "src/core/ggml_extend", __LINE__, "insufficient memory: %s", line);
        return;
    }
    log_printf(sd_level, "src/core/ggml_extend", __LINE__, "%s", line);
}

// ------------------------------------------------------------------ LoRA-style helpers

bool ggml_ext_merge_lora_shapes_ok(ggml_tensor* lora_down, ggml_tensor* lora_up, ggml_tensor* lora_mid,
                                   std::string* reason) {
    auto fail = [&](const char* why) {
        if (reason) {
            *reason = why;
        }
        return false;
    };
    if (lora_down == nullptr || lora_up == nullptr) {
        return fail("missing LoRA factor");
    }
    // The output size of the up factor is its last used dimension, and what remains is the rank.
    // An up factor of [16, 320] gives rank 16, and so does [1, 1, 16, 320].
    int64_t up_rows = lora_up->ne[ggml_n_dims(lora_up) - 1];
    int64_t rank_up = ggml_nelements(lora_up) / up_rows;
    // ggml_n_dims drops trailing dimensions of size 1, so a factor of rank 1 seems to have one
    // dimension fewer. Rounding up to an even count repairs this: a kernel [3, 3, 320, 1] reports
    // 3, is rounded to 4, and ne[3] = 1 is read as its rank.
    int down_dims   = ggml_n_dims(lora_down);
    if (down_dims % 2 != 0) {
        down_dims++;
    }
    int64_t rank_down = lora_down->ne[down_dims - 1];
    if (lora_mid == nullptr) {
        if (rank_up != rank_down) {
            return fail("LoRA up and down ranks differ");
        }
        return true;
    }
    // With a middle factor the up and down ranks may differ, as it connects the two: its dimension
    // 2 has to match the up rank and dimension 3 the down rank.
    if (lora_mid->ne[2] != rank_up || lora_mid->ne[3] != rank_down) {
        return fail("LoRA mid does not match the up and down ranks");
    }
    return true;
}

// Multiplies the factors of a LoRA layer out into one weight difference. Returns null when the
// shapes do not chain, so callers have to treat null as a layer to leave out.
ggml_tensor* ggml_ext_merge_lora(ggml_context* ctx, ggml_tensor* lora_down, ggml_tensor* lora_up,
                                 ggml_tensor* lora_mid) {
    std::string reason;
    if (!ggml_ext_merge_lora_shapes_ok(lora_down, lora_up, lora_mid, &reason)) {
        // Factors come from user files: refuse this layer, keep the process.
        LOG_WARN("skipping LoRA layer '%s': %s", lora_down != nullptr ? lora_down->name : "", reason.c_str());
        return nullptr;
    }
    int64_t up_rows = lora_up->ne[ggml_n_dims(lora_up) - 1];
    ggml_tensor* U  = ggml_reshape_2d(ctx, lora_up, ggml_nelements(lora_up) / up_rows, up_rows);
    int down_dims   = ggml_n_dims(lora_down);
    if (down_dims % 2 != 0) {
        down_dims++;
    }
    int64_t down_rows = lora_down->ne[down_dims - 1];
    // ggml_mul_mat sums over dimension 0 of both operands, so the rank has to be there. The up
    // factor has it there already; the down factor is flattened to [inputs, rank] and transposed
    // to [rank, inputs].
    ggml_tensor* D    = ggml_cont(
        ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, lora_down, ggml_nelements(lora_down) / down_rows, down_rows)));
    if (lora_mid == nullptr) {
        // The product is [outputs, inputs]; the transpose turns it into [inputs, outputs], the
        // order in which Linear declares its weight.
        return ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, U, D)));
    }
    ggml_tensor* M = lora_mid;
    int64_t KW = M->ne[0], KH = M->ne[1], Ra = M->ne[2], Rb = M->ne[3];
    int64_t I      = D->ne[1];
    int64_t O      = U->ne[1];
    // The middle factor is contracted with one outer factor at a time. Its last axis, Rb, is moved
    // to the front and summed against the down factor, and then the axis Ra is moved to the front
    // and summed against the up factor. The copies between the steps are needed because a reshape
    // only works on contiguous data.
    ggml_tensor* E = ggml_cont(ctx, ggml_permute(ctx, M, 3, 1, 2, 0));
    ggml_tensor* A = ggml_cont(ctx, ggml_reshape_2d(ctx, E, Rb, KH * Ra * KW));
    ggml_tensor* T = ggml_cont(ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, A, D)));
    T = ggml_cont(ctx, ggml_permute(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, T, I, KH, Ra, KW), 3, 1, 2, 0), 2, 1, 0, 3));
    ggml_tensor* V = ggml_cont(
        ctx, ggml_transpose(ctx, ggml_mul_mat(ctx, ggml_cont(ctx, ggml_reshape_2d(ctx, T, Ra, KH * KW * I)), U)));
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, V, O, KH, KW, I), 2, 1, 0, 3));
}

namespace {

// Sizes of a Kronecker-factored layer: the input width q_actual is split into uq * vq, and the
// output width is up * vp. W1 maps uq to up, and W2 maps vq to vp.
struct LokrSizes {
    int uq = 0, up = 0, vq = 0, vp = 0, q_actual = 0;
};

// Works the split out from whichever form the factors have, whole or as a low-rank pair, and
// refuses a missing factor or an input that does not divide. On failure s may be partly filled in;
// reason may be null.
bool lokr_sizes(ggml_tensor* h, ggml_tensor* w1, ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2,
                ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv, LokrSizes& s, std::string* reason) {
    auto fail = [&](const char* why) {
        if (reason) {
            *reason = why;
        }
        return false;
    };
    if (!(w1 != nullptr || (w1a != nullptr && w1b != nullptr))) {
        return fail("missing W1 factor");
    }
    if (!(w2 != nullptr || (w2a != nullptr && w2b != nullptr))) {
        return fail("missing W2 factor");
    }
    s.uq       = (int)(w1 != nullptr ? w1->ne[0] : w1b->ne[0]);
    s.up       = (int)(w1 != nullptr ? w1->ne[1] : w1a->ne[1]);
    s.q_actual = (int)(is_conv ? h->ne[2] : h->ne[0]);
    if (s.uq <= 0) {
        return fail("empty W1 factor");
    }
    // The division is checked a few lines below by multiplying back. An input of 1280 with uq = 16
    // gives vq = 80, while 1290 also gives 80 and is refused, since 16 * 80 = 1280.
    s.vq = s.q_actual / s.uq;
    if (w2 != nullptr) {
        s.vp = (int)(is_conv ? w2->ne[3] : w2->ne[1]);
    } else {
        s.vp = (int)w2a->ne[1];
    }
    if (s.q_actual != s.uq * s.vq) {
        return fail("input dimension is not divisible by the W1 factor");
    }
    return true;
}

}  // namespace

// Checks all shapes before a node is built, because ggml would abort the process on a product that
// does not fit. ggml_ext_lokr_forward calls it first and leaves the layer out on false.
bool ggml_ext_lokr_shapes_ok(ggml_tensor* h, ggml_tensor* w1, ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2,
                             ggml_tensor* w2a, ggml_tensor* w2b, bool is_conv, std::string* reason) {
    LokrSizes s;
    if (!lokr_sizes(h, w1, w1a, w1b, w2, w2a, w2b, is_conv, s, reason)) {
        return false;
    }
    auto fail = [&](const char* why) {
        if (reason) {
            *reason = why;
        }
        return false;
    };
    // Factor products must chain: W1 is [uq, up] (or [r1, up] x [uq, r1]).
    if (w1 == nullptr && w1a->ne[0] != w1b->ne[1]) {
        return fail("W1 factor ranks differ");
    }
    if (!is_conv) {
        if (w2 != nullptr) {
            if (w2->ne[0] != s.vq) {
                return fail("W2 does not match the input split");
            }
        } else if (w2b->ne[0] != s.vq || w2a->ne[0] != w2b->ne[1]) {
            return fail("W2 factors do not match the input split");
        }
    } else {
        if (h->ne[3] != 1) {
            return fail("convolution LoKr needs a batch of 1");
        }
        if (w2 != nullptr) {
            if (w2->ne[2] != s.vq) {
                return fail("W2 kernel does not match the input split");
            }
        } else {
            int nd = ggml_n_dims(w2b);
            // A flattened kernel has its square spatial size multiplied into the input dimension.
            // With vq = 40 and ne[0] = 360, 360 / 40 = 9 gives k = 3, and 3 * 3 * 40 = 360 fits.
            // For 400 the root of 10 is cut to 3 and 360 differs from 400, so it is refused.
            if (nd <= 3) {
                int64_t k = (int64_t)std::sqrt((double)(w2b->ne[0] / s.vq));
                if (k * k * s.vq != w2b->ne[0]) {
                    return fail("flattened W2 kernel is not a square times the input split");
                }
            } else if (w2b->ne[2] != s.vq) {
                int64_t k = (int64_t)std::sqrt((double)(w2b->ne[2] / s.vq));
                if (k * k * s.vq != w2b->ne[2]) {
                    return fail("W2 kernel is not a square times the input split");
                }
            }
        }
    }
    return true;
}

// Searches downward from the smaller of L and limit, so the first hit is the largest divisor. L =
// 4096 with limit 2047 gives 1024. A limit below 1 gives 1, so the result can be used as a divisor
// without a further test.
static int64_t largest_divisor_at_most(int64_t L, int64_t limit) {
    if (limit < 1) {
        return 1;
    }
    for (int64_t d = std::min(L, limit); d >= 1; d--) {
        if (L % d == 0) {
            return d;
        }
    }
    return 1;
}

// Applies a Kronecker product of W1 and W2 to h without ever forming the large matrix: the input
// width is seen as a uq by vq grid, W2 runs along one side and W1 along the other. This needs far
// less memory and work than the full weight. Returns null, after a warning, when the factors do
// not fit.
ggml_tensor* ggml_ext_lokr_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* h, ggml_tensor* w1,
                                   ggml_tensor* w1a, ggml_tensor* w1b, ggml_tensor* w2, ggml_tensor* w2a,
                                   ggml_tensor* w2b, bool is_conv,
                                   WeightAdapter::ForwardParams::conv2d_params_t cp, float scale) {
    {
        std::string reason;
        if (!ggml_ext_lokr_shapes_ok(h, w1, w1a, w1b, w2, w2a, w2b, is_conv, &reason)) {
            // Factors come from user files: refuse this layer, keep the process.
            LOG_WARN("skipping LoKr layer: %s", reason.c_str());
            return nullptr;
        }
    }
    GGML_ASSERT((w1 != nullptr || (w1a != nullptr && w1b != nullptr)));
    GGML_ASSERT((w2 != nullptr || (w2a != nullptr && w2b != nullptr)));
    int uq       = (int)(w1 != nullptr ? w1->ne[0] : w1b->ne[0]);
    int up       = (int)(w1 != nullptr ? w1->ne[1] : w1a->ne[1]);
    int q_actual = (int)(is_conv ? h->ne[2] : h->ne[0]);
    int vq       = q_actual / uq;
    GGML_ASSERT(q_actual == (uq * vq) && "Input dimension mismatch for LoKR split");
    int vp = (int)(w2 != nullptr ? (is_conv ? w2->ne[3] : w2->ne[1]) : w2a->ne[1]);

    // A factor given as a low-rank pair is applied as two products, the b part first, so the pair
    // is never multiplied out.
    auto apply_w1 = [&](ggml_tensor* X) {
        return w1 != nullptr ? ggml_mul_mat(ctx, w1, X) : ggml_mul_mat(ctx, w1a, ggml_mul_mat(ctx, w1b, X));
    };
    auto apply_w2 = [&](ggml_tensor* X) {
        return w2 != nullptr ? ggml_mul_mat(ctx, w2, X) : ggml_mul_mat(ctx, w2a, ggml_mul_mat(ctx, w2b, X));
    };

    if (!is_conv) {
        int64_t L  = h->ne[1];
        int64_t c1 = L, c2 = L;
        // On Vulkan the rows of each product are kept at 65535 or fewer by moving part of the L
        // tokens into the batch dimension. With L = 4096 and uq = 32 the limit is 65535 / 32 =
        // 2047 and c1 = 1024, so the first product sees 4 batches of 32768 rows. c2 does the same
        // for the second product. The parts have to divide L for the reshape to fit.
        if (L > 1 && ggml_ext_backend_is(backend, "Vulkan")) {
            c1 = largest_divisor_at_most(L, 65535 / uq);
            c2 = largest_divisor_at_most(L, 65535 / vp);
        }
        // Each input vector becomes uq rows of vq elements and W2 turns them into rows of vp.
        // After the transpose the uq side is in front, W1 turns it into up, and the last transpose
        // restores the order for joining vp * up outputs. The elements of h have to lie in its
        // first two dimensions, as only ne[0] and ne[1] are counted.
        ggml_tensor* G  = ggml_reshape_3d(ctx, h, vq, uq * c1, L / c1);
        ggml_tensor* Hm = apply_w2(G);
        if (L > 1) {
            Hm = ggml_reshape_3d(ctx, Hm, vp, uq, L);
        }
        ggml_tensor* Mt = ggml_cont(ctx, ggml_transpose(ctx, Hm));
        ggml_tensor* It = ggml_reshape_3d(ctx, Mt, uq, vp * c2, L / c2);
        ggml_tensor* J  = apply_w1(It);
        if (L > 1) {
            J = ggml_reshape_3d(ctx, J, up, vp, L);
        }
        ggml_tensor* y = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_transpose(ctx, J)), (int64_t)vp * up, L);
        return ggml_ext_scale(ctx, y, scale, false);
    }

    int64_t W = h->ne[0], H = h->ne[1], B = h->ne[3];
    // The channel groups become batch entries: the same small convolution runs on each of the uq
    // groups of vq channels, which applies W2 to all of them in one call.
    ggml_tensor* h_split = ggml_reshape_4d(ctx, h, W, H, vq, uq * B);
    ggml_tensor* v;
    if (w2 != nullptr) {
        v = ggml_ext_conv_2d(ctx, h_split, w2, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct,
                             cp.circular_x, cp.circular_y, cp.scale);
    } else {
        // The low-rank W2 is two convolutions: w2b with the spatial kernel, stride and padding,
        // then w2a as a 1x1 step. A flattened w2b gets its square kernel back first; for example
        // ne[0] = 360 with vq = 40 becomes a 3x3 kernel over 40 channels.
        ggml_tensor* K = w2b;
        ggml_tensor* a = w2b;
        if (ggml_n_dims(w2b) <= 3) {
            int64_t k = (int64_t)std::sqrt((double)(w2b->ne[0] / vq));
            GGML_ASSERT(k * k * h_split->ne[2] == a->ne[0]);
            K = ggml_reshape_4d(ctx, w2b, k, k, w2b->ne[0] / (k * k), w2b->ne[1]);
        } else if (w2b->ne[2] != vq) {
            int64_t k = (int64_t)std::sqrt((double)(w2b->ne[2] / vq));
            GGML_ASSERT(k * k * h_split->ne[2] == a->ne[2]);
            K = ggml_reshape_4d(ctx, w2b, k * w2b->ne[0], k * w2b->ne[1], w2b->ne[2] / (k * k), w2b->ne[3]);
        }
        ggml_tensor* t = ggml_ext_conv_2d(ctx, h_split, K, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1,
                                          cp.direct, cp.circular_x, cp.circular_y, cp.scale);
        // Stride 1 and no padding, because the first convolution has applied the layer's own. A
        // two-dimensional w2a is made into a 1x1 kernel inside ggml_ext_conv_2d.
        v = ggml_ext_conv_2d(ctx, t, w2a, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x, cp.circular_y,
                             cp.scale);
    }
    int64_t Wp = v->ne[0], Hp = v->ne[1];
    // The uq axis is brought to the front so that W1 can sum over it, and after the product the up
    // axis goes back behind the positions. The result then has vp * up channels.
    ggml_tensor* P = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, v, Wp * Hp * vp, (int64_t)uq * B)));
    ggml_tensor* Q = ggml_cont(ctx, ggml_transpose(ctx, apply_w1(P)));
    return ggml_ext_scale(ctx, ggml_reshape_4d(ctx, Q, Wp, Hp, (int64_t)vp * up, B), scale, false);
}

namespace {

// The mirrored graph head (core/ggml_graph_layout.h), or nullptr when it does
// not agree with the public accessors.
const GgmlGraphLayout* graph_head(ggml_cgraph* gf) {
    // Reads ggml's private graph struct through a copy of its layout. The size and the node count
    // have to agree with the public accessors before the rest is believed; a ggml with another
    // layout would otherwise have its memory misread.
    const GgmlGraphLayout* h = reinterpret_cast<const GgmlGraphLayout*>(gf);
    if (h->size != ggml_graph_size(gf) || h->n_nodes != ggml_graph_n_nodes(gf) || h->n_leafs < 0 ||
        h->n_leafs > h->size) {
        return nullptr;
    }
    // The node pointer array is compared at its first and last entry with what the accessor
    // returns. An empty graph has no entries to compare, so this test is left out for it.
    if (h->n_nodes > 0 && (h->nodes == nullptr || h->nodes[0] != ggml_graph_node(gf, 0) ||
                           h->nodes[h->n_nodes - 1] != ggml_graph_node(gf, -1))) {
        return nullptr;
    }
    if (h->n_leafs > 0 && h->leafs == nullptr) {
        return nullptr;
    }
    return h;
}

}  // namespace

// Lists the tensors a graph reads but does not compute, such as weights and inputs. A null graph
// gives an empty list. Leaves added to the graph by themselves, with no node reading them, show up
// through the mirrored struct but not in the fallback.
std::vector<ggml_tensor*> ggml_ext_graph_leaves(ggml_cgraph* gf) {
    std::vector<ggml_tensor*> leaves;
    if (gf == nullptr) {
        return leaves;
    }
    if (const GgmlGraphLayout* h = graph_head(gf)) {
        leaves.assign(h->leafs, h->leafs + h->n_leafs);
        return leaves;
    }
    // Fallback: sources that are not nodes, in first-seen order.
    int n = ggml_graph_n_nodes(gf);
    // All nodes have to be in the set before the sources are looked at, or a source computed by
    // another node could be taken for a leaf. The second set keeps a tensor read by several nodes
    // from being listed more than once.
    std::unordered_set<const ggml_tensor*> nodes;
    nodes.reserve(n * 2 + 1);
    for (int i = 0; i < n; i++) {
        nodes.insert(ggml_graph_node(gf, i));
    }
    std::unordered_set<const ggml_tensor*> seen;
    for (int i = 0; i < n; i++) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        for (int s = 0; s < GGML_MAX_SRC; s++) {
            ggml_tensor* src = node->src[s];
            if (src == nullptr || nodes.count(src) || !seen.insert(src).second) {
                continue;
            }
            leaves.push_back(src);
        }
    }
    return leaves;
}

// ------------------------------------------------------------------ block tree

void GGMLBlock::init_params(ggml_context*, const OrderedMap<std::string, TensorStorage>&, std::string) {}

// The default says nothing about how a parameter is used. Embedding overrides it for its table,
// and get_param_tensor_ops skips the parameters that answer GGML_OP_NONE.
ggml_op GGMLBlock::param_usage_op(const std::string&) const {
    return GGML_OP_NONE;
}

std::string GGMLBlock::get_desc() {
    return "GGMLBlock";
}

// Declares the parameters of the whole tree. init_params gets the prefix with its trailing dot,
// and children get a path without one, to which their own init adds it: the prefix "model" and a
// child "proj" end in "model.proj.weight". An empty prefix adds no leading dot.
void GGMLBlock::init(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                     std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    init_params(ctx, tensor_storage_map, prefix);
    for (auto& kv : blocks) {
        kv.second->init(ctx, tensor_storage_map, prefix + kv.first);
    }
}

// Collects the parameters under the same dotted names that init used for its lookups, and also
// writes each name into the tensor itself. ggml stores names in a field of fixed size, so a very
// long one is cut there while the map key stays whole.
void GGMLBlock::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (auto& kv : blocks) {
        kv.second->get_param_tensors(tensors, prefix + kv.first);
    }
    for (auto& kv : params) {
        std::string name = prefix + kv.first;
        tensors[name]    = kv.second;
        ggml_set_name(kv.second, name.c_str());
    }
}

// Adds up the sizes that follow from types and shapes, so it can be called after init and before
// the weights have any memory.
uint64_t GGMLBlock::get_params_mem_size() {
    uint64_t size = 0;
    for (auto& kv : params) {
        size += ggml_nbytes(kv.second);
    }
    for (auto& kv : blocks) {
        size += kv.second->get_params_mem_size();
    }
    return size;
}

// Fills in the op that reads each parameter, for those blocks that name one; the other parameters
// get no entry.
void GGMLBlock::get_param_tensor_ops(std::map<ggml_tensor*, ggml_op>& ops) {
    for (auto& kv : blocks) {
        kv.second->get_param_tensor_ops(ops);
    }
    for (auto& kv : params) {
        ggml_op op = param_usage_op(kv.first);
        if (op != GGML_OP_NONE) {
            ops[kv.second] = op;
        }
    }
}

// Lists this block first and then its children, depth first. The pointers are borrowed and stay
// valid as long as the tree does.
void GGMLBlock::get_all_blocks(std::vector<GGMLBlock*>& out) {
    out.push_back(this);
    for (auto& kv : blocks) {
        if (kv.second) {
            kv.second->get_all_blocks(out);
        }
    }
}

// True only if every named child has a weight that passes the BF16 test. An empty list gives
// false, so a caller that names nothing does not get a BF16 path by accident.
bool GGMLBlock::bf16_projections(std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
        GGMLBlock* c = child<GGMLBlock>(name);
        auto it      = c->params.find("weight");
        if (it == c->params.end() || !ggml_ext_bf16_weight(it->second)) {
            return false;
        }
    }
    return names.size() > 0;
}

// The type a parameter should be declared with: a requested conversion wins over the type in the
// file, where GGML_TYPE_COUNT stands for no request. A name that is not in the map gets F32.
ggml_type ggml_ext_lookup_weight_type(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                      const std::string& name) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return GGML_TYPE_F32;
    }
    if (it->second.requested_type != GGML_TYPE_COUNT) {
        return it->second.requested_type;
    }
    return it->second.type;
}

// Keeps the listed types and turns the others, such as BF16 or other quantized formats, into F32,
// so the table is declared in a type that this list allows for row lookups.
ggml_type ggml_ext_embedding_table_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q4_0:
            return type;
        default:
            return GGML_TYPE_F32;
    }
}

// ------------------------------------------------------------------ Linear

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32,
               float scale, bool allow_weight_scale)
    : in_features(in_features),
      out_features(out_features),
      bias(bias),
      force_f32(force_f32),
      force_prec_f32(force_prec_f32),
      allow_weight_scale(allow_weight_scale),
      scale(scale) {}

// Chooses the weight's type and declares the parameters. The flags are reset first, so that a
// repeated init does not keep results of an earlier one.
void Linear::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         std::string prefix_) {
    prefix             = prefix_;
    has_weight_scale   = false;
    convrot            = false;
    convrot_group_size = 0;
    ggml_type wtype    = ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight");
    // Quantized types store each row in whole blocks. With 32 elements per block, as in Q8_0, a
    // row of 40 does not fit and the weight becomes F32, while 320 gives 10 blocks and keeps its
    // type. force_f32 overrides the type in any case.
    if (in_features % ggml_blck_size(wtype) != 0) {
        wtype = GGML_TYPE_F32;
    } else if (force_f32) {
        wtype = GGML_TYPE_F32;
    }
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }
    auto it   = tensor_storage_map.find(prefix + "weight");
    bool int8 = it != tensor_storage_map.end() && it->second.is_int8_tensorwise;
    // The scale vector belongs to INT8 weights and to layers that allow it explicitly. For other
    // layers a weight_scale in the file is not picked up.
    if (!int8 && !allow_weight_scale) {
        return;
    }
    if (tensor_storage_map.find(prefix + "weight_scale") != tensor_storage_map.end()) {
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
        has_weight_scale       = true;
    }
    if (int8) {
        // The safetensors reader refuses an INT8 weight without its scale,
        // and weight-type rules never convert INT8 weights: reaching here
        // otherwise is a programming error of the model code.
        GGML_ASSERT(wtype == GGML_TYPE_I8);
        // forward multiplies by the scale for each INT8 weight, so it has to exist. The assert
        // above also means that a layer with force_f32 cannot hold an INT8 weight, since its type
        // was changed to F32 before.
        GGML_ASSERT(has_weight_scale);
        convrot            = it->second.is_convrot;
        convrot_group_size = it->second.convrot_group_size;
    }
}

// Mixture-of-experts product: ids selects for each row which matrix of as it is multiplied with.
// The bias is added with the same ids, so each row gets the bias of the expert it used. It goes
// into the product where the kernel supports that and is otherwise a node of its own, never both.
ggml_tensor* ggml_ext_mul_mat_id(GGMLRunnerContext* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids,
                                 ggml_tensor* bias) {
    ggml_context* g = ctx->ggml_ctx;
    if (ctx->mul_mat_f16w_enabled && sd_get_backend_eval_callback() == nullptr &&
        ggml_mul_mat_experts_f16w_supported(as, b, ids)) {
        const bool fused_bias = bias != nullptr && ggml_mul_mat_experts_f16w_bias_supported(as, bias);
        ggml_tensor* y        = ggml_mul_mat_experts_f16w(g, as, b, ids, fused_bias ? bias : nullptr);
        return bias != nullptr && !fused_bias ? ggml_add_id(g, y, bias, ids) : y;
    }
    ggml_tensor* y = ggml_mul_mat_id(g, as, b, ids);
    return bias != nullptr ? ggml_add_id(g, y, bias, ids) : y;
}

// conv2d_params is set to its defaults explicitly, although a linear layer does not read it, so
// that the struct holds no leftover values.
static WeightAdapter::ForwardParams linear_forward_params(bool force_prec_f32, float scale) {
    WeightAdapter::ForwardParams p;
    p.op_type                      = WeightAdapter::op_type_t::OP_LINEAR;
    p.linear_params.force_prec_f32 = force_prec_f32;
    p.linear_params.scale          = scale;
    p.conv2d_params                = WeightAdapter::ForwardParams::conv2d_params_t{};
    return p;
}

// Returns null whenever this layer would not take the plain F16-weight product, or when that
// kernel declines. The caller then has to build the projection and the gate from separate nodes.
ggml_tensor* Linear::forward_geglu(GGMLRunnerContext* ctx, ggml_tensor* p) {
    // forward's own choice of our product: no adapter, no weight scale, not
    // an INT8 weight, the product on (and a context of the CPU's).
    ggml_tensor* w = params["weight"];
    if (!ctx->mul_mat_f16w_enabled || ctx->weight_adapter || has_weight_scale || w->type == GGML_TYPE_I8 ||
        !ggml_ext_context_on_cpu(ctx->ggml_ctx)) {
        return nullptr;
    }
    return ggml_mul_mat_f16w_geglu_linear(ctx->ggml_ctx, w, p, bias ? params["bias"] : nullptr);
}

// Float weights go through the adapter if there is one, then the CPU kernel, then ggml's product.
// INT8 weights have a path of their own below, where the scale is part of the product and an
// adapter's effect is added to the output.
ggml_tensor* Linear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* gctx = ctx->ggml_ctx;
    ggml_tensor* w     = params["weight"];
    ggml_tensor* b     = bias ? params["bias"] : nullptr;
    ggml_tensor* s     = has_weight_scale ? params["weight_scale"] : nullptr;

    if (w->type != GGML_TYPE_I8) {
        // With a weight scale the product has to come out without the bias: the scale applies to
        // the product alone, and the bias is added after it.
        ggml_tensor* b_prime = has_weight_scale ? nullptr : b;
        ggml_tensor* y;
        if (ctx->weight_adapter) {
            y = ctx->weight_adapter->forward_with_lora(gctx, ctx->backend, x, w, b_prime, prefix,
                                                      linear_forward_params(force_prec_f32, scale));
        } else {
            // F32 activations and accumulation: no F16 overflow for the
            // scale and precision switches to guard against.
            y = ctx->mul_mat_f16w_enabled ? ggml_mul_mat_f16w_linear(gctx, w, x, b_prime) : nullptr;
            if (y == nullptr) {
                y = ggml_ext_linear(gctx, x, w, b_prime, force_prec_f32, scale);
            }
        }
        if (has_weight_scale) {
            y = ggml_mul(gctx, y, s);
            if (b != nullptr) {
                y = ggml_add_inplace(gctx, y, b);
            }
        }
        return y;
    }

    // INT8 tensorwise weight.
    if (x->type != GGML_TYPE_F32) {
        x = ggml_ext_cast_f32(gctx, ctx->backend, x);
    }
    // The quantizing and reshaping below need one unbroken block. The copy is a new node, and it
    // also becomes the key of the quantized input further down.
    if (!ggml_is_contiguous(x)) {
        x = ggml_cont(gctx, x);
    }
    if (ctx->weight_adapter && b != nullptr) {
        b = ctx->weight_adapter->patch_weight(gctx, ctx->backend, b, prefix + "bias");
    }
    const bool scaled = !(scale == 1.f);
    ggml_tensor* q    = x;
    int g             = 0;
    if (convrot && !scaled) {
        // Layers that read the same tensor, such as separate q, k and v projections, share one
        // quantized input. The key holds the tensor pointer and the group size, since another
        // group size gives other values. An x that was cast or copied above is a new node in each
        // call and therefore finds no earlier entry.
        auto key = std::make_pair(x, (int)convrot_group_size);
        auto it  = ctx->quantized_inputs.find(key);
        if (it != ctx->quantized_inputs.end()) {
            q = it->second;
        } else {
            q                          = ggml_quantize_i8_convrot(gctx, x, convrot_group_size);
            ctx->quantized_inputs[key] = q;
        }
        // g tells the product that the weight is stored in rotated form. The rotation works in
        // groups, so the group size has to be the one used for quantizing the input.
        g = convrot_group_size;
    } else if (convrot) {
        g = convrot_group_size;
    }
    GGML_ASSERT(q->type == GGML_TYPE_F32 || (q->type == GGML_TYPE_I8 && scale == 1.f));
    ggml_tensor* mm_bias = b;
    // With a scale the input stays in F32 and is scaled here. The bias is then withheld from the
    // product and added after the result is scaled back, as in ggml_ext_linear.
    if (q->type == GGML_TYPE_F32 && scaled) {
        q       = ggml_scale(gctx, ggml_ext_cont(gctx, q), scale);
        mm_bias = nullptr;
    }
    // A quantized q is 2-D; the product takes the output batch shape from
    // its F32 source.
    int64_t ne2 = q->ne[2], ne3 = q->ne[3];
    ggml_tensor* y;
    // Same limit on the number of matrices as in ggml_ext_linear. A quantized input has just one
    // matrix, so it takes the first branch.
    if (ne2 * ne3 <= 1024) {
        y = ggml_mul_mat_i8_tensorwise(gctx, w, q, s, mm_bias, g);
    } else {
        ggml_tensor* flat = ggml_reshape_2d(gctx, q, q->ne[0], q->ne[1] * ne2 * ne3);
        y                 = ggml_mul_mat_i8_tensorwise(gctx, w, flat, s, mm_bias, g);
        y                 = ggml_reshape_4d(gctx, y, y->ne[0], y->ne[1] / ne2 / ne3, ne2, ne3);
    }
    if (scaled) {
        y = ggml_scale(gctx, ggml_ext_cont(gctx, y), 1.f / scale);
        if (b != nullptr) {
            y = ggml_add_inplace(gctx, y, b);
        }
    }
    // A float adapter cannot be merged into INT8 values, so its contribution is computed on the
    // side and added. It gets x and not q, because q may be scaled or quantized.
    if (ctx->weight_adapter) {
        y = ctx->weight_adapter->add_lora_to_output(gctx, ctx->backend, x, w, y, prefix,
                                                   linear_forward_params(force_prec_f32, scale));
    }
    return y;
}

// ------------------------------------------------------------------ convolutions

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {}

void Conv2d::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                         std::string prefix_) {
    prefix = prefix_;
    // Kernels are kept in F16 (the patches' type of ggml's convolution on
    // every backend), except a BF16 kernel of a module on a CPU with the
    // BF16 dot: it stays BF16 and its convolutions take BF16 patches on the
    // dot, at twice the F32 rate.
    ggml_type kernel_type = GGML_TYPE_F16;
    if (ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight") == GGML_TYPE_BF16 &&
        ggml_ext_bf16_conv_params(ctx)) {
        kernel_type = GGML_TYPE_BF16;
    }
    // kernel_size is a (height, width) pair while ggml puts the width first, so the order is
    // reversed here and wherever stride, padding and dilation are passed on.
    params["weight"] = ggml_new_tensor_4d(ctx, kernel_type, kernel_size.second, kernel_size.first, in_channels,
                                          out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Packs a layer's geometry and the context's switches into the form an adapter expects. Index 0 is
// the width and index 1 the height, so each pair is taken second element first.
static WeightAdapter::ForwardParams conv_forward_params(GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                                        std::pair<int, int> padding, std::pair<int, int> dilation,
                                                        float scale) {
    WeightAdapter::ForwardParams p;
    p.op_type                      = WeightAdapter::op_type_t::OP_CONV2D;
    p.linear_params.force_prec_f32 = false;
    p.linear_params.scale          = 1.f;
    p.conv2d_params.s0             = stride.second;
    p.conv2d_params.s1             = stride.first;
    p.conv2d_params.p0             = padding.second;
    p.conv2d_params.p1             = padding.first;
    p.conv2d_params.d0             = dilation.second;
    p.conv2d_params.d1             = dilation.first;
    p.conv2d_params.direct         = ctx->conv2d_direct_enabled;
    p.conv2d_params.circular_x     = ctx->circular_x_enabled;
    p.conv2d_params.circular_y     = ctx->circular_y_enabled;
    p.conv2d_params.scale          = scale;
    p.conv2d_params.panels         = ctx->conv2d_panels_enabled;
    return p;
}

WeightAdapter::ForwardParams Conv2d::forward_params(GGMLRunnerContext* ctx) const {
    return conv_forward_params(ctx, stride, padding, dilation, scale);
}

ggml_tensor* Conv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (w->type == GGML_TYPE_BF16 && !ggml_ext_context_on_cpu(ctx->ggml_ctx)) {
        // A graph that may leave the CPU gets the F16 kernel every other
        // backend is given at load.
        w = ggml_cast(ctx->ggml_ctx, w, GGML_TYPE_F16);
    }
    // An adapter takes over the whole convolution, so the switch for F32 input and the choices
    // below have no say when one is present.
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->forward_with_lora(ctx->ggml_ctx, ctx->backend, x, w, b, prefix,
                                                      forward_params(ctx));
    }
    // The F32 path has no use for a scale, so it is taken only for layers that set none; a layer
    // with a scale stays on the path that applies and undoes it.
    if (ctx->conv2d_f32_input_enabled && scale == 1.f) {
        return ggml_ext_conv_2d_f32_cols(ctx->ggml_ctx, ctx->backend, x, w, b, stride.second, stride.first,
                                         padding.second, padding.first, dilation.second, dilation.first,
                                         ctx->circular_x_enabled, ctx->circular_y_enabled, ctx->conv2d_panels_enabled);
    }
    return ggml_ext_conv_2d(ctx->ggml_ctx, x, w, b, stride.second, stride.first, padding.second, padding.first,
                            dilation.second, dilation.first, ctx->conv2d_direct_enabled, ctx->circular_x_enabled,
                            ctx->circular_y_enabled, scale, ctx->conv2d_gather_rows_enabled, ctx->conv2d_panels_enabled);
}

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int32_t groups,
                               std::pair<int, int> kernel_size, std::pair<int, int> stride,
                               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {}

// Each output channel sees just the input channels of its own group, which makes the kernel's
// third dimension in_channels / groups: for 64 channels in 8 groups it is 8.
void Conv2d_grouped::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&,
                                 std::string prefix_) {
    prefix           = prefix_;
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first,
                                          in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Chooses among three forms: one group is a normal convolution, as many groups as channels is a
// depthwise one with its own op, and anything between is run group by group and joined.
ggml_tensor* Conv2d_grouped::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* gctx = ctx->ggml_ctx;
    ggml_tensor* w     = params["weight"];
    ggml_tensor* b     = bias ? params["bias"] : nullptr;
    auto fp            = conv_forward_params(ctx, stride, padding, dilation, scale);
    auto conv          = [&](ggml_tensor* xi, ggml_tensor* wi, ggml_tensor* bi) {
        if (ctx->weight_adapter) {
            return ctx->weight_adapter->forward_with_lora(gctx, ctx->backend, xi, wi, bi, prefix, fp);
        }
        return ggml_ext_conv_2d(gctx, xi, wi, bi, stride.second, stride.first, padding.second, padding.first,
                                dilation.second, dilation.first, ctx->conv2d_direct_enabled, ctx->circular_x_enabled,
                                ctx->circular_y_enabled, scale, ctx->conv2d_gather_rows_enabled,
                                ctx->conv2d_panels_enabled);
    };
    if (groups == 1) {
        return conv(x, w, b);
    }
    if (groups == in_channels && groups == out_channels) {
        // The direct form reads the activations in F32.
        const bool direct = ctx->conv2d_direct_enabled || ctx->conv2d_f32_input_enabled;
        ggml_tensor* y = direct
                             ? ggml_conv_2d_dw_direct(gctx, w, x, stride.second, stride.first, padding.second,
                                                      padding.first, dilation.second, dilation.first)
                             : ggml_conv_2d_dw(gctx, w, x, stride.second, stride.first, padding.second, padding.first,
                                               dilation.second, dilation.first);
        if (b != nullptr) {
            y = ggml_add_inplace(gctx, y, ggml_reshape_4d(gctx, b, 1, 1, out_channels, 1));
        }
        return y;
    }
    // Input channels, kernels and bias are cut into matching parts. With 8 inputs, 16 outputs and
    // 4 groups, cin = 2 and cout = 4, so group 1 reads the channels 2 and 3 and uses the kernels 4
    // to 7. The parts are views and copy no data by themselves.
    int64_t cin  = in_channels / groups;
    int64_t cout = out_channels / groups;
    std::vector<ggml_tensor*> ys;
    for (int g = 0; g < groups; g++) {
        ggml_tensor* xg = ggml_view_4d(gctx, x, x->ne[0], x->ne[1], cin, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       (size_t)g * cin * x->nb[2]);
        ggml_tensor* wg = ggml_view_4d(gctx, w, w->ne[0], w->ne[1], w->ne[2], cout, w->nb[1], w->nb[2], w->nb[3],
                                       (size_t)g * cout * w->nb[3]);
        ggml_tensor* bg = b != nullptr ? ggml_view_1d(gctx, b, cout, (size_t)g * cout * b->nb[0]) : nullptr;
        ys.push_back(conv(xg, wg, bg));
    }
    // Joins neighbours in rounds, with an odd last part carried over, so the channel order is
    // kept. Five parts become 3, then 2, then 1. Joining them one after the other would copy the
    // first channels again in each step; here an element is copied about log2(groups) times.
    while (ys.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < ys.size(); i += 2) {
            next.push_back(ggml_concat(gctx, ys[i], ys[i + 1], 2));
        }
        if (ys.size() % 2 == 1) {
            next.push_back(ys.back());
        }
        ys.swap(next);
    }
    return ys[0];
}

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
               std::tuple<int, int, int> stride, std::tuple<int, int, int> padding,
               std::tuple<int, int, int> dilation, bool bias, bool im2col_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      im2col_f32(im2col_f32) {}

void Conv3d::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string prefix_) {
    prefix           = prefix_;
    // ggml tensors have four dimensions, so input and output channels share the last one. A 3x3x3
    // kernel from 16 to 32 channels is [3, 3, 3, 512], and forward divides by in_channels to get
    // the 32 back.
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, std::get<2>(kernel_size), std::get<1>(kernel_size),
                                          std::get<0>(kernel_size), in_channels * out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// x comes as [W, H, D, IC * N], with channels and batch in one dimension, and the result has the
// same form with OC * N. An adapter is merged into weight and bias beforehand, since there is no
// separate adapter call for 3-D convolutions here.
ggml_tensor* Conv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* gctx = ctx->ggml_ctx;
    ggml_tensor* w     = params["weight"];
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(gctx, ctx->backend, w, prefix + "weight");
        // The patch may come back in another type, while the im2col and the convolution ops below
        // are given an F16 kernel, so it is cast back.
        if (w->type != GGML_TYPE_F16) {
            w = ggml_cast(gctx, w, GGML_TYPE_F16);
        }
    }
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (b != nullptr && ctx->weight_adapter) {
        b = ctx->weight_adapter->patch_weight(gctx, ctx->backend, b, prefix + "bias");
    }
    const int64_t IC = in_channels;
    int st = std::get<0>(stride), sh = std::get<1>(stride), sw = std::get<2>(stride);
    int pt = std::get<0>(padding), ph = std::get<1>(padding), pw = std::get<2>(padding);
    int dt = std::get<0>(dilation), dh = std::get<1>(dilation), dw = std::get<2>(dilation);
    ggml_tensor* y;
    if (im2col_f32) {
        ggml_tensor* cols = ggml_im2col_3d(gctx, w, x, IC, sw, sh, st, pw, ph, pt, dw, dh, dt, w->type);
        // The packed dimensions are divided out again. With IC = 16, an x->ne[3] of 32 means N =
        // 2, and a w->ne[3] of 512 means OC = 32. The last dimension of cols holds OD * N.
        int64_t N         = x->ne[3] / IC;
        int64_t OC        = w->ne[3] / IC;
        int64_t K         = cols->ne[0];
        int64_t OW = cols->ne[1], OH = cols->ne[2];
        int64_t OD        = cols->ne[3] / N;
        // Patches times kernels gives [OW*OH*OD*N, OC]. Summing in F32 matters here because a 3-D
        // kernel adds up many products for each output.
        ggml_tensor* P    = ggml_mul_mat(gctx, ggml_reshape_2d(gctx, cols, K, OW * OH * OD * N),
                                         ggml_reshape_2d(gctx, w, w->ne[0] * w->ne[1] * w->ne[2] * IC, OC));
        ggml_mul_mat_set_prec(P, GGML_PREC_F32);
        // P is [OW*OH*OD*N, OC] as (rows of im2col, output channels).
        P = ggml_reshape_4d(gctx, P, OW * OH, OD, N, OC);
        // The product has the batch before the channels. Swapping the two puts all channels of one
        // batch entry together, which is the OC * N order that the bias below and later layers
        // rely on.
        P = ggml_cont(gctx, ggml_permute(gctx, P, 0, 1, 3, 2));
        y = ggml_reshape_4d(gctx, P, OW, OH, OD, OC * N);
    } else {
        bool use_im2col = ctx->backend == nullptr;
        if (!use_im2col) {
            // The node is built only to ask the backend about it. It is not expanded into the
            // graph, so it is never computed and costs just its metadata in the context. Without a
            // backend to ask, the im2col form is taken.
            ggml_tensor* probe = ggml_im2col_3d(gctx, w, x, IC, sw, sh, st, pw, ph, pt, dw, dh, dt, w->type);
            use_im2col         = ggml_backend_supports_op(ctx->backend, probe);
        }
        if (use_im2col) {
            y = ggml_conv_3d(gctx, w, x, IC, sw, sh, st, pw, ph, pt, dw, dh, dt);
        } else {
            y = ggml_conv_3d_direct(gctx, w, x, sw, sh, st, pw, ph, pt, dw, dh, dt, (int)IC, (int)(x->ne[3] / IC),
                                    (int)(w->ne[3] / IC));
        }
    }
    if (b != nullptr) {
        // The last dimension of y is OC * N, a multiple of OC, so ggml repeats the bias once per
        // batch entry and each channel gets its own value.
        y = ggml_add_inplace(gctx, y, ggml_reshape_4d(gctx, b, 1, 1, 1, b->ne[0]));
    }
    return y;
}

ggml_tensor* Identity::forward(GGMLRunnerContext*, ggml_tensor* x) {
    return x;
}

// ------------------------------------------------------------------ norms and embedding

RMSNorm::RMSNorm(int64_t hidden_size, float eps) : hidden_size(hidden_size), eps(eps) {}

void RMSNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string prefix_) {
    prefix           = prefix_;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

// Returns the parameter itself when there is no adapter; otherwise the adapter's version of it
// under its full name. A null tensor stays null, which lets callers pass an absent bias.
static ggml_tensor* maybe_patch(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    if (ctx->weight_adapter && t != nullptr) {
        return ctx->weight_adapter->patch_weight(ctx->ggml_ctx, ctx->backend, t, name);
    }
    return t;
}

// Scales by the root mean square, without removing the mean and without a bias. The weight is
// multiplied in place into the new result of the norm, not into x.
ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = maybe_patch(ctx, params["weight"], prefix + "weight");
    return ggml_mul_inplace(ctx->ggml_ctx, ggml_rms_norm(ctx->ggml_ctx, x, eps), w);
}

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

void LayerNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string prefix_) {
    prefix = prefix_;
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        if (bias) {
            params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        }
    }
}

// Without elementwise_affine there are no parameters to look up and the plain norm is the result.
// With them, the single-pass CPU op is used if it supports the shapes; otherwise norm, scale and
// shift are three nodes with the last two in place.
ggml_tensor* LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* gctx = ctx->ggml_ctx;
    if (!elementwise_affine) {
        return ggml_norm(gctx, x, eps);
    }
    ggml_tensor* w = maybe_patch(ctx, params["weight"], prefix + "weight");
    ggml_tensor* b = bias ? maybe_patch(ctx, params["bias"], prefix + "bias") : nullptr;
    if (ggml_ext_context_on_cpu(gctx) && ggml_layer_norm_affine_supported(x, w, b)) {
        // One pass over the activations instead of three.
        return ggml_layer_norm_affine(gctx, x, eps, w, b);
    }
    ggml_tensor* y = ggml_norm(gctx, x, eps);
    y              = ggml_mul_inplace(gctx, y, w);
    if (b != nullptr) {
        y = ggml_add_inplace(gctx, y, b);
    }
    return y;
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>&, std::string prefix_) {
    prefix = prefix_;
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor* GroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return forward_added(ctx, x, nullptr);
}

// Normalizes x + e, where e may be null; forward is the case without e. Doing the addition in here
// lets the CPU kernel fold it into its own pass.
ggml_tensor* GroupNorm::forward_added(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* gctx = ctx->ggml_ctx;
    ggml_tensor* w     = affine ? maybe_patch(ctx, params["weight"], prefix + "weight") : nullptr;
    ggml_tensor* b     = affine ? maybe_patch(ctx, params["bias"], prefix + "bias") : nullptr;
    if (affine && ggml_n_dims(x) > 2 && ggml_ext_context_on_cpu(gctx) &&
        ggml_group_norm_affine_supported(x, (int)num_groups, w, b, e)) {
        // One pass fewer over the activations each for the scale and the
        // shift (and for the addition before the norm), same values.
        return ggml_group_norm_affine(gctx, x, (int)num_groups, eps, w, b, e);
    }
    if (e != nullptr) {
        // The kernel did not take e, so the sum becomes a node and the function runs once more
        // without it. That second call can still use the fused kernel for scale and shift, and it
        // ends there because e is null.
        return forward_added(ctx, ggml_add(gctx, x, e), nullptr);
    }
    if (!affine) {
        return ggml_group_norm(gctx, x, (int)num_groups, eps);
    }
    // Images keep their channels in dimension 2, so weight and bias are reshaped to [1, 1, C, 1]
    // to broadcast over width and height.
    if (ggml_n_dims(x) > 2) {
        w = ggml_reshape_4d(gctx, w, 1, 1, w->ne[0], 1);
        b = ggml_reshape_4d(gctx, b, 1, 1, b->ne[0], 1);
    }
    ggml_tensor* y = ggml_group_norm(gctx, x, (int)num_groups, eps);
    y              = ggml_mul_inplace(gctx, y, w);
    y              = ggml_add_inplace(gctx, y, b);
    return y;
}

Embedding::Embedding(int64_t num_embeddings, int64_t embedding_dim)
    : embedding_dim(embedding_dim), num_embeddings(num_embeddings) {}

void Embedding::init_params(ggml_context* ctx, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                            std::string prefix) {
    ggml_type wtype =
        ggml_ext_embedding_table_type(ggml_ext_lookup_weight_type(tensor_storage_map, prefix + "weight"));
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, embedding_dim, num_embeddings);
}

// Tells the code that places weights that the table is read by row lookups and not by a matrix
// product, so that support can be checked for the right op.
ggml_op Embedding::param_usage_op(const std::string& name) const {
    return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

// ggml_get_rows is given one flat list of ids, so the [n, b] ids are flattened, which needs them
// contiguous, and the rows are shaped back to [embedding_dim, n, b]. Each id must be below
// num_embeddings.
ggml_tensor* Embedding::forward(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    ggml_context* gctx = ctx->ggml_ctx;
    int64_t n = ids->ne[0], b = ids->ne[1];
    ggml_tensor* flat = ggml_reshape_1d(gctx, ggml_ext_cont(gctx, ids), n * b);
    ggml_tensor* rows = ggml_get_rows(gctx, params["weight"], flat);
    return ggml_reshape_3d(gctx, rows, embedding_dim, n, b);
}

// ------------------------------------------------------------------ runner

GGMLRunner::GGMLRunner(ggml_backend_t runtime_backend, std::shared_ptr<RunnerWeightManager> weight_manager)
    : runtime_backend(runtime_backend), weight_manager(weight_manager) {
    GGML_ASSERT(runtime_backend != nullptr);
    // Counts metadata only, for up to 32768 tensors. The memory for the weights is not part of
    // this context.
    const size_t size = ggml_tensor_overhead() * 32768;
    params_ctx        = sd_ggml_context_new(size, true);
    if (params_ctx == nullptr) {
        // No runner without its parameters: whoever creates it reports a
        // failed set-up, the process goes on.
        throw SDInsufficientMemory("a runner's parameter context", size);
    }
    // The mark has to be set before the blocks declare their parameters, because
    // Conv2d::init_params asks for it when it chooses between F16 and BF16 kernels.
    ggml_ext_mark_bf16_conv_params(params_ctx, ggml_ext_backend_is_cpu(runtime_backend) && gemm_bf16w_active());
}

// The order matters: the allocator and the scheduler go first, then the parameters, the compute
// context and the cache, and last the CPU helper backend, which the scheduler was built on.
GGMLRunner::~GGMLRunner() {
    if (compute_allocr != nullptr) {
        ggml_gallocr_free(compute_allocr);
        compute_allocr = nullptr;
    }
    if (sched != nullptr) {
        ggml_backend_sched_free(sched);
        sched            = nullptr;
        sched_graph_size = 0;
    }
    if (params_ctx != nullptr) {
        // The manager may outlive this runner (a caller holding it): it must
        // not touch these tensors after the context below is gone.
        if (auto wm = weight_manager.lock()) {
            std::vector<ggml_tensor*> params;
            for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != nullptr; t = ggml_get_next_tensor(params_ctx, t)) {
                params.push_back(t);
            }
            wm->forget_params(params);
        }
        // Marks are kept by address. If this one stayed, a later context at the same address would
        // seem to be marked.
        ggml_ext_mark_bf16_conv_params(params_ctx, false);
        sd_ggml_context_free(params_ctx);
        params_ctx = nullptr;
    }
    params_tensor_set.clear();
    debug_tensors.clear();
    if (compute_ctx != nullptr) {
        ggml_ext_mark_cpu_context(compute_ctx, false);
        sd_ggml_context_free(compute_ctx);
        compute_ctx = nullptr;
    }
    backend_tensor_data_map.clear();
    free_cache();
    if (sched_cpu_backend != nullptr) {
        ggml_backend_free(sched_cpu_backend);
        sched_cpu_backend = nullptr;
    }
}

// Takes a snapshot of the runner's switches for the forward calls of one graph. It holds the
// current compute context, so it has to be fetched inside the graph builder, after compute has
// made that context; a copy kept from an earlier call would point to freed memory.
GGMLRunnerContext GGMLRunner::get_context() {
    GGMLRunnerContext ctx;
    ctx.backend               = runtime_backend;
    ctx.ggml_ctx              = compute_ctx;
    ctx.flash_attn_enabled    = flash_attn_enabled;
    ctx.conv2d_direct_enabled = conv2d_direct_enabled;
    // Gathered rows, the F16-weight product and the panels are CPU kernels, so these switches have
    // effect only if the runner's main backend is the CPU.
    ctx.conv2d_gather_rows_enabled = conv2d_gather_rows_enabled && ggml_ext_backend_is_cpu(runtime_backend);
    ctx.mul_mat_f16w_enabled  = mul_mat_f16w_enabled && ggml_ext_backend_is_cpu(runtime_backend);
    ctx.conv2d_panels_enabled = conv2d_panels_enabled && ggml_ext_backend_is_cpu(runtime_backend);
    ctx.circular_x_enabled    = circular_x_enabled;
    ctx.circular_y_enabled    = circular_y_enabled;
    ctx.weight_adapter        = weight_adapter;
    ctx.debug_tensors         = &debug_tensors;
    // The three callbacks hold a bare pointer to this runner, and debug_tensors points into it, so
    // the context must not outlive the runner.
    GGMLRunner* self          = this;
    ctx.get_cache_tensor      = [self](const std::string& name) { return self->get_cache_tensor(name); };
    ctx.set_cache_tensor      = [self](const std::string& name, ggml_tensor* t) { self->set_cache_tensor(name, t); };
    ctx.set_input_data        = [self](ggml_tensor* t, const void* data) { self->set_input_data(t, data); };
    return ctx;
}

// Switching off also drops the assignments of parameters and nodes to backends; otherwise
// execute_graph would still follow the old node assignment.
void GGMLRunner::set_graph_cut_layer_split_enabled(bool enabled) {
    graph_cut_layer_split_enabled = enabled;
    if (!enabled) {
        layer_split_param_backends.clear();
        layer_split_node_backends.clear();
        layer_split_warned = false;
    }
}

// New limits can change which layers fit where, so the assignments made under the old ones are
// dropped, and the warning may be given again.
void GGMLRunner::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    graph_cut_layer_split_backend_vram_limits = limits;
    layer_split_param_backends.clear();
    layer_split_node_backends.clear();
    layer_split_warned = false;
}

// Stores the additional backends: nulls, the main backend and repeats are left out. With the main
// backend A, the list {A, B, B} leaves {B}. An empty result means the runner works on one backend,
// which several later decisions test for.
void GGMLRunner::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    runtime_backends.clear();
    for (ggml_backend_t b : backends) {
        if (b == nullptr || b == runtime_backend ||
            std::find(runtime_backends.begin(), runtime_backends.end(), b) != runtime_backends.end()) {
            continue;
        }
        runtime_backends.push_back(b);
    }
    layer_split_param_backends.clear();
    layer_split_node_backends.clear();
    layer_split_warned = false;
    // Streaming and several backends exclude each other. This covers the case where streaming was
    // switched on first, and set_stream_layers_enabled covers the opposite order.
    if (!runtime_backends.empty() && stream_layers_enabled) {
        LOG_WARN("%s: --stream-layers is not supported with multiple runtime backends; ignoring",
                 get_desc().c_str());
        stream_layers_enabled = false;
    }
}

void GGMLRunner::set_stream_layers_enabled(bool enabled) {
    if (enabled && !runtime_backends.empty()) {
        LOG_WARN("%s: --stream-layers is not supported with multiple runtime backends; ignoring",
                 get_desc().c_str());
        return;
    }
    stream_layers_enabled = enabled;
}

// An adapter adds nodes of its own to the layers it changes, so the graph gets room for them on
// top of the size the model asked for; ggml aborts when a graph overflows.
ggml_cgraph* GGMLRunner::new_graph_custom(uint64_t size) {
    uint64_t extra = weight_adapter ? weight_adapter->get_extra_graph_size() : 0;
    return ggml_new_graph_custom(compute_ctx, size + extra, false);
}

// Creates an input tensor with the shape of a host tensor and registers its data. Missing
// dimensions become 1. Only the pointer is kept, so the host tensor must neither be freed nor
// resized before execute_graph has uploaded it.
template <typename T>
static ggml_tensor* make_input_impl(GGMLRunner* r, const sd::Tensor<T>& tensor, ggml_type type) {
    GGML_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    const auto& shape = tensor.shape();
    for (size_t i = 0; i < shape.size() && i < 4; i++) {
        ne[i] = shape[i];
    }
    // ggml has four dimensions, so the last two of a 5-D shape are folded: [64, 64, 8, 16, 2]
    // becomes [64, 64, 8, 32]. This is the channel-times-batch form that Conv3d expects.
    if (shape.size() == 5) {
        ne[3] = shape[3] * shape[4];
    }
    ggml_tensor* x = ggml_new_tensor_4d(r->compute_ctx, type, ne[0], ne[1], ne[2], ne[3]);
    r->set_input_data(x, tensor.data());
    return x;
}

ggml_tensor* GGMLRunner::make_input(const sd::Tensor<float>& t) {
    return make_input_impl(this, t, GGML_TYPE_F32);
}

ggml_tensor* GGMLRunner::make_input(const sd::Tensor<int>& t) {
    return make_input_impl(this, t, GGML_TYPE_I32);
}

// Remembers where the data is without copying it. The tensor has no memory yet while the graph is
// being built; copy_data_to_backend_tensor does the upload after allocation. Registering the same
// tensor again replaces the pointer.
void GGMLRunner::set_input_data(ggml_tensor* tensor, const void* data) {
    ggml_set_input(tensor);
    backend_tensor_data_map[tensor] = data;
}

// The maps and the debug list hold pointers to tensors of this context, so they are emptied along
// with it. Values that were copied to the cache buffer are in another context and survive.
void GGMLRunner::free_compute_ctx() {
    debug_tensors.clear();
    if (compute_ctx != nullptr) {
        // Unmarked before it is freed, because the next context may be given the same address
        // without being meant for the CPU alone.
        ggml_ext_mark_cpu_context(compute_ctx, false);
        sd_ggml_context_free(compute_ctx);
        compute_ctx = nullptr;
    }
    backend_tensor_data_map.clear();
    cache_tensor_map.clear();
}

// Gives the working memory back. The next execute_graph makes a new allocator or scheduler, and as
// an existing scheduler forces the scheduled path, this also lets it decide afresh.
void GGMLRunner::free_compute_buffer() {
    if (compute_allocr != nullptr) {
        ggml_gallocr_free(compute_allocr);
        compute_allocr = nullptr;
    }
    if (sched != nullptr) {
        ggml_backend_sched_free(sched);
        sched            = nullptr;
        sched_graph_size = 0;
    }
}

// Ends a series of compute calls: working memory is freed and the weights prepared since the last
// call are given back. The list is moved out and the sets cleared first, so a second call finds
// nothing to do. The weights leave the compute backend before their storage on the params backend
// is released.
void GGMLRunner::runner_done() {
    free_compute_buffer();
    std::vector<ggml_tensor*> list;
    list.swap(prepared_params);
    prepared_params_set.clear();
    resident_params.clear();
    if (list.empty()) {
        return;
    }
    if (auto wm = weight_manager.lock()) {
        wm->release_compute_backend_params(list);
    }
    if (!list.empty()) {
        if (auto wm = weight_manager.lock()) {
            wm->release_params_backend_params(list);
        }
    }
}

// Makes sure there is a scheduler with room for gf, counting both nodes and leaves. An existing
// one is kept if it is large enough; one made for 1000 tensors is freed and rebuilt for a graph of
// 1200. On failure sched stays null and false is returned.
bool GGMLRunner::ensure_sched(ggml_cgraph* gf) {
    uint64_t needed = 1;
    if (gf != nullptr) {
        uint64_t n = (uint64_t)ggml_graph_n_nodes(gf) + ggml_ext_graph_leaves(gf).size();
        needed     = n == 0 ? 1 : n;
    }
    if (sched != nullptr) {
        if (sched_graph_size >= needed) {
            return true;
        }
        ggml_backend_sched_free(sched);
        sched            = nullptr;
        sched_graph_size = 0;
    }
    std::vector<ggml_backend_t> backends;
    // ggml gives earlier backends in this list priority, so the main backend comes first, and it
    // expects a CPU backend at the end to fall back on.
    backends.push_back(runtime_backend);
    for (auto b : runtime_backends) {
        backends.push_back(b);
    }
    // The CPU helper is made once and kept for later schedulers until the destructor. It is not
    // needed when the main backend is the CPU.
    if (sched_cpu_backend == nullptr && !ggml_ext_backend_is_cpu(runtime_backend)) {
        sched_cpu_backend = ggml_backend_cpu_init();
    }
    if (sched_cpu_backend != nullptr) {
        backends.push_back(sched_cpu_backend);
    }
    std::vector<ggml_backend_buffer_type_t> bufts;
    for (auto b : backends) {
        if (b == sched_cpu_backend) {
            ggml_backend_buffer_type_t bt = nullptr;
            ggml_backend_dev_t dev        = ggml_backend_get_device(runtime_backend);
            // For the CPU helper the main device is asked for its own type of host memory, which
            // speeds up transfers between the two. Devices without one leave bt null, and the
            // ordinary CPU buffer type is used.
            if (dev != nullptr) {
                bt = ggml_backend_dev_host_buffer_type(dev);
            }
            if (bt == nullptr) {
                bt = ggml_backend_get_default_buffer_type(sched_cpu_backend);
            }
            bufts.push_back(bt);
        } else {
            bufts.push_back(ggml_backend_get_default_buffer_type(b));
        }
    }
    sched = ggml_backend_sched_new(backends.data(), bufts.data(), (int)backends.size(), needed, false, false);
    if (sched == nullptr) {
        LOG_ERROR("%s: failed to create backend sched", get_desc().c_str());
        return false;
    }
    sched_graph_size = needed;
    return true;
}

// Makes the context for one graph's tensors and nodes, with a far larger allowance than the
// parameter context since each op adds a tensor. It overwrites compute_ctx, so free_compute_ctx
// has to come first, as it does in compute.
bool GGMLRunner::create_compute_ctx() {
    const size_t size = ggml_tensor_overhead() * 327680 + ggml_graph_overhead();
    compute_ctx       = sd_ggml_context_new(size, true);
    if (compute_ctx == nullptr) {
        LOG_ERROR("%s: insufficient memory for the compute context (%.2f MB)", get_desc().c_str(),
                  static_cast<double>(size) / 1024.0 / 1024.0);
        return false;
    }
    // Graphs spread over several backends may place any node elsewhere.
    ggml_ext_mark_cpu_context(compute_ctx, ggml_ext_backend_is_cpu(runtime_backend) && runtime_backends.empty());
    return true;
}

namespace {

// Contexts marked for one purpose; graphs of several runners are built on
// several threads at once.
class ContextMarks {
public:
    // Contexts are told apart by address alone and are not owned here, so each mark has to be
    // removed before its context is freed. Removing a mark that was never set does nothing.
    void mark(const ggml_context* ctx, bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (on) {
            marked_.insert(ctx);
        } else {
            marked_.erase(ctx);
        }
    }
    bool has(const ggml_context* ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        return marked_.count(ctx) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<const ggml_context*> marked_;
};

ContextMarks g_cpu_contexts;
ContextMarks g_bf16_conv_params;

}  // namespace

void ggml_ext_mark_cpu_context(const ggml_context* ctx, bool on_cpu) {
    g_cpu_contexts.mark(ctx, on_cpu);
}

bool ggml_ext_context_on_cpu(const ggml_context* ctx) {
    return g_cpu_contexts.has(ctx);
}

void ggml_ext_mark_bf16_conv_params(const ggml_context* ctx, bool keep_bf16) {
    g_bf16_conv_params.mark(ctx, keep_bf16);
}

bool ggml_ext_bf16_conv_params(const ggml_context* ctx) {
    return g_bf16_conv_params.has(ctx);
}

// Lists the tensors of the parameter context again, but only when the dirty flag says that they
// may have changed. The set gives a quick answer to whether a graph leaf is a weight.
void GGMLRunner::rebuild_params_tensor_set() {
    if (!params_tensor_set_dirty || params_ctx == nullptr) {
        return;
    }
    params_tensor_set.clear();
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != nullptr; t = ggml_get_next_tensor(params_ctx, t)) {
        params_tensor_set.insert(t);
    }
    params_tensor_set_dirty = false;
}

// Finds the weights a graph really reads, in the order of its leaves, so that just these have to
// be moved to the compute backend. It is empty when the graph uses no parameters.
std::vector<ggml_tensor*> GGMLRunner::collect_used_param_tensors(ggml_cgraph* gf) {
    rebuild_params_tensor_set();
    std::vector<ggml_tensor*> used;
    if (gf == nullptr || params_tensor_set.empty()) {
        return used;
    }
    std::unordered_set<const ggml_tensor*> taken;
    for (ggml_tensor* leaf : ggml_ext_graph_leaves(gf)) {
        ggml_tensor* t = nullptr;
        if (params_tensor_set.count(leaf)) {
            t = leaf;
        } else if (leaf->view_src != nullptr && params_tensor_set.count(leaf->view_src)) {
            // A leaf may be a view into a weight. The weight itself is what has to be loaded, so
            // it is listed in place of the view, and only once if several views share it.
            t = leaf->view_src;
        }
        if (t != nullptr && taken.insert(t).second) {
            used.push_back(t);
        }
    }
    return used;
}

// Works out which weights the graph needs and has the weight manager make them ready. used gets
// all of them and to_prepare those handed to the manager, which are also the ones execute_graph
// has to release later. A graph that needs nothing prepared succeeds even without a manager.
bool GGMLRunner::prepare_execute_graph_weights(ggml_cgraph* gf, std::vector<ggml_tensor*>& used,
                                               std::vector<ggml_tensor*>& to_prepare, bool skip_resident) {
    used = collect_used_param_tensors(gf);
    to_prepare.clear();
    for (ggml_tensor* t : used) {
        if (t == nullptr) {
            continue;
        }
        // Weights that an earlier run left on the compute backend are skipped. With skip_resident
        // off everything is prepared, as the caller means to release everything afterwards.
        if (!skip_resident || !resident_params.count(t)) {
            to_prepare.push_back(t);
        }
    }
    auto wm = weight_manager.lock();
    if (!wm) {
        if (!to_prepare.empty()) {
            LOG_ERROR("%s weight manager is not set for graph params", get_desc().c_str());
            return false;
        }
        return true;
    }
    if (!wm->prepare_params(to_prepare)) {
        LOG_ERROR("%s prepare graph weights failed", get_desc().c_str());
        return false;
    }
    for (ggml_tensor* t : to_prepare) {
        // Keeps a list without repeats over several runs, so that runner_done can give back all
        // weights, whichever graph asked for them.
        if (prepared_params_set.insert(t).second) {
            prepared_params.push_back(t);
        }
    }
    return true;
}

// Releases only the copies on the compute backend. What the weight manager keeps on the params
// backend remains until runner_done.
void GGMLRunner::free_compute_backend_param_tensors(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return;
    }
    if (auto wm = weight_manager.lock()) {
        wm->release_compute_backend_params(tensors);
    }
}

static std::unordered_set<const ggml_tensor*> graph_tensor_set(ggml_cgraph* gf) {
    std::unordered_set<const ggml_tensor*> set;
    for (ggml_tensor* l : ggml_ext_graph_leaves(gf)) {
        set.insert(l);
    }
    int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n; i++) {
        set.insert(ggml_graph_node(gf, i));
    }
    return set;
}

// Uploads the registered inputs, which must happen after allocation because the tensors have no
// memory before. clear_after = false keeps the pointers for further graphs built from the same
// inputs.
void GGMLRunner::copy_data_to_backend_tensor(ggml_cgraph* gf, bool clear_after) {
    GGML_ASSERT(gf != nullptr);
    auto in_graph = graph_tensor_set(gf);
    for (auto& kv : backend_tensor_data_map) {
        ggml_tensor* t   = kv.first;
        const void* data = kv.second;
        // An input the builder registered but no node uses is not part of the graph and got no
        // memory, so it is skipped without a message.
        if (t == nullptr || data == nullptr || !in_graph.count(t)) {
            continue;
        }
        if (t->view_src == nullptr && t->buffer == nullptr) {
            LOG_WARN("%s skip backend tensor copy: tensor buffer not set, name='%s', ne=[%lld,%lld,%lld,%lld], type=%s",
                     get_desc().c_str(), t->name, (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                     (long long)t->ne[3], ggml_type_name(t->type));
            continue;
        }
        if (t->view_src != nullptr && t->view_src->buffer == nullptr) {
            LOG_WARN("%s graph exec skip tensor copy: name=%s op=%s reason=buffer_not_set data=%p view_src=%p "
                     "view_src_buffer=%p",
                     get_desc().c_str(), t->name[0] ? t->name : "<unnamed>", ggml_op_name(t->op), t->data,
                     (void*)t->view_src, (void*)nullptr);
            continue;
        }
        // Reads ggml_nbytes(t) bytes from the registered pointer, so the host data has to have the
        // type and the full size of the tensor.
        ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
    }
    if (clear_after) {
        backend_tensor_data_map.clear();
    }
}

// A view has no memory of its own, so the buffer of its source counts. ggml points view_src at the
// owning tensor even for a view of a view, so one step is enough.
static ggml_backend_buffer_t tensor_buffer_of(const ggml_tensor* t) {
    if (t == nullptr) {
        return nullptr;
    }
    if (t->view_src != nullptr) {
        return t->view_src->buffer;
    }
    return t->buffer;
}

// Whether a node of gf computes into a weight buffer (an adapter merged
// into its weight, a weight copied in place).
static bool graph_writes_weights(ggml_cgraph* gf) {
    const int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n; i++) {
        const ggml_tensor* node = ggml_graph_node(gf, i);
        // These ops only describe memory and write nothing. A view into a weight has the weight's
        // buffer, so counting them would report a write for almost any graph.
        if (node->op == GGML_OP_NONE || node->op == GGML_OP_VIEW || node->op == GGML_OP_RESHAPE ||
            node->op == GGML_OP_PERMUTE || node->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        ggml_backend_buffer_t buf = tensor_buffer_of(node);
        if (buf != nullptr && ggml_backend_buffer_get_usage(buf) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
            return true;
        }
    }
    return false;
}

// Copies a computed tensor to the host, and has to run before the compute buffer is freed. A
// missing tensor, another type than F32 or a missing buffer is logged and gives nullopt. The label
// only serves the messages.
template <>
std::optional<sd::Tensor<float>> GGMLRunner::read_graph_tensor<float>(ggml_tensor* t, const char* label) {
    if (t == nullptr) {
        LOG_ERROR("%s %s tensor is null", get_desc().c_str(), label);
        return std::nullopt;
    }
    if (t->type != GGML_TYPE_F32) {
        LOG_ERROR("%s %s tensor type mismatch: got %s", get_desc().c_str(), label, ggml_type_name(t->type));
        return std::nullopt;
    }
    if (tensor_buffer_of(t) == nullptr) {
        LOG_ERROR("%s %s tensor buffer missing: name=%s op=%s buffer=%p view_src=%p view_src_buffer=%p data=%p",
                  get_desc().c_str(), label, t->name[0] ? t->name : "<unnamed>", ggml_op_name(t->op),
                  (void*)t->buffer, (void*)t->view_src, t->view_src ? (void*)t->view_src->buffer : nullptr, t->data);
        return std::nullopt;
    }
    // ggml_n_dims leaves out trailing dimensions of size 1, so a result of [64, 64, 4, 1] is
    // returned with the shape {64, 64, 4}. Callers that need the full rank use
    // restore_trailing_singleton_dims.
    int nd = ggml_n_dims(t);
    std::vector<int64_t> shape(t->ne, t->ne + nd);
    std::vector<float> data((size_t)ggml_nelements(t));
    ggml_backend_tensor_get(t, data.data(), 0, ggml_nbytes(t));
    return sd::Tensor<float>(std::move(shape), std::move(data));
}

// Appends dimensions of size 1 until the shape has the given rank: {64, 64, 4} with rank 4 becomes
// {64, 64, 4, 1}. A higher rank is left alone. A missing or empty result comes back as an empty
// tensor, so failure has to be recognized by its lack of elements.
template <>
sd::Tensor<float> GGMLRunner::restore_trailing_singleton_dims<float>(std::optional<sd::Tensor<float>> result,
                                                                     size_t rank) {
    if (!result.has_value()) {
        return sd::Tensor<float>();
    }
    sd::Tensor<float> t = std::move(*result);
    if (t.numel() == 0) {
        return t;
    }
    std::vector<int64_t> shape = t.shape();
    while (shape.size() < rank) {
        shape.push_back(1);
    }
    if (shape.size() != t.shape().size()) {
        t.reshape_(shape);
    }
    return t;
}

// Prints the registered tensors that are part of this graph, while their memory still exists.
// Tensors without a buffer or not in F32 are skipped with a warning.
void GGMLRunner::print_debug_tensors(ggml_cgraph* gf) {
    auto in_graph = graph_tensor_set(gf);
    for (auto& d : debug_tensors) {
        ggml_tensor* t = d.tensor;
        if (t == nullptr || !in_graph.count(t)) {
            continue;
        }
        if (tensor_buffer_of(t) == nullptr) {
            LOG_WARN("%s skip debug tensor '%s': tensor buffer not set", get_desc().c_str(), d.label.c_str());
            continue;
        }
        if (t->type != GGML_TYPE_F32) {
            LOG_WARN("%s skip debug tensor '%s': only GGML_TYPE_F32 is supported, got %s", get_desc().c_str(),
                     d.label.c_str(), ggml_type_name(t->type));
            continue;
        }
        std::vector<float> data((size_t)ggml_nelements(t));
        if (ggml_is_contiguous(t)) {
            ggml_backend_tensor_get(t, data.data(), 0, ggml_nbytes(t));
        }
        int nd = ggml_n_dims(t);
        printf("%s: shape(", d.label.c_str());
        for (int i = 0; i < nd; i++) {
            printf("%s%lld", i == 0 ? "" : ", ", (long long)t->ne[i]);
        }
        printf(")\n");
        fflush(stdout);
        int64_t ne[4] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
        // Shows the first and last three indices of each dimension: for 10 these are 0, 1, 2, 7, 8
        // and 9, and up to 6 all of them. This keeps large tensors readable, with at most 6 * 6 *
        // 6 * 6 = 1296 values.
        auto shown    = [](int64_t i, int64_t n) { return i < 3 || i >= n - 3; };
        for (int64_t i3 = 0; i3 < ne[3]; i3++) {
            if (!shown(i3, ne[3])) continue;
            for (int64_t i2 = 0; i2 < ne[2]; i2++) {
                if (!shown(i2, ne[2])) continue;
                for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                    if (!shown(i1, ne[1])) continue;
                    for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                        if (!shown(i0, ne[0])) continue;
                        printf("  [%lld, %lld, %lld, %lld] = ", (long long)i3, (long long)i2, (long long)i1,
                               (long long)i0);
                        // Index of a dense tensor with i0 running fastest, matching ggml's order,
                        // while the label prints the indices from the outermost to the innermost.
                        printf("%f\n", data[(size_t)(((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)]);
                        fflush(stdout);
                    }
                }
            }
        }
    }
}

// Runs a finished graph: weights, memory, inputs, computation, cache tensors, output. The order is
// fixed, as inputs need allocated tensors, and cache and output have to be read before the buffer
// goes. no_return gives an empty tensor in place of the output, which is a success and differs
// from nullopt.
template <>
std::optional<sd::Tensor<float>> GGMLRunner::execute_graph<float>(ggml_cgraph* gf, int n_threads,
                                                                  bool free_compute_buffer_immediately,
                                                                  bool release_params_after, bool keep_inputs,
                                                                  bool no_return,
                                                                  const std::unordered_set<std::string>* cache_names) {
    std::vector<ggml_tensor*> used, to_prepare;
    // Weights that are to stay loaded may be skipped when they are resident. If everything is
    // released after the run, all of them are prepared again.
    if (!prepare_execute_graph_weights(gf, used, to_prepare, !release_params_after)) {
        return std::nullopt;
    }
    // Shared way out for failures after the weights are ready: they are released again, and the
    // compute buffer too if the caller wanted that. Resident weights from earlier runs are not in
    // to_prepare and stay.
    auto fail = [&]() -> std::optional<sd::Tensor<float>> {
        if (free_compute_buffer_immediately) {
            free_compute_buffer();
        }
        free_compute_backend_param_tensors(to_prepare);
        return std::nullopt;
    };

    // The scheduler is needed for several backends, or when the main one lacks an op of this graph
    // and the CPU has to step in. Once it exists it is used for later graphs as well, until
    // free_compute_buffer removes it.
    bool use_sched = sched != nullptr || !runtime_backends.empty();
    if (!use_sched && !ggml_ext_backend_is_cpu(runtime_backend)) {
        int n = ggml_graph_n_nodes(gf);
        for (int i = 0; i < n; i++) {
            if (!ggml_backend_supports_op(runtime_backend, ggml_graph_node(gf, i))) {
                use_sched = true;
                break;
            }
        }
    }
    if (use_sched) {
        // The scheduler has its own buffers, so the simple allocator's memory is given back first
        // and the two never hold memory at the same time.
        if (compute_allocr != nullptr) {
            ggml_gallocr_free(compute_allocr);
            compute_allocr = nullptr;
        }
        if (!ensure_sched(gf)) {
            LOG_ERROR("%s alloc compute buffer failed", get_desc().c_str());
            free_compute_backend_param_tensors(to_prepare);
            return std::nullopt;
        }
        ggml_backend_sched_reset(sched);
        // candidate lives across the loop: a node that reads no weight goes to the same backend as
        // the node before it. Chains of such nodes stay with the last weight used, which avoids
        // moving data between devices.
        ggml_backend_t candidate = runtime_backend;
        ggml_backend_dev_t runtime_dev = ggml_backend_get_device(runtime_backend);
        int n                    = ggml_graph_n_nodes(gf);
        for (int i = 0; i < n; i++) {
            ggml_tensor* node = ggml_graph_node(gf, i);
            // An assignment made by the layer split wins over the position of the weights, and it
            // also becomes the candidate for the nodes that follow.
            auto ls           = layer_split_node_backends.find(node);
            if (ls != layer_split_node_backends.end()) {
                candidate = ls->second;
            } else {
                for (int s = 0; s < GGML_MAX_SRC; s++) {
                    ggml_tensor* src = node->src[s];
                    if (src == nullptr) continue;
                    ggml_backend_buffer_t buf = tensor_buffer_of(src);
                    // Only weights in device memory say where a node should run. Weights in host
                    // memory are passed over, so they do not pull work away from the current
                    // device.
                    if (buf == nullptr || ggml_backend_buffer_get_usage(buf) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS ||
                        ggml_backend_buffer_is_host(buf)) {
                        continue;
                    }
                    ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buf));
                    if (dev == nullptr) continue;
                    // The weight's device is translated back into one of this runner's backends.
                    // If a node reads weights on several devices, the last source decides.
                    if (dev == runtime_dev) {
                        candidate = runtime_backend;
                    } else {
                        for (auto b : runtime_backends) {
                            if (ggml_backend_get_device(b) == dev) {
                                candidate = b;
                                break;
                            }
                        }
                    }
                }
            }
            switch (node->op) {
                case GGML_OP_NONE:
                case GGML_OP_RESHAPE:
                case GGML_OP_VIEW:
                case GGML_OP_PERMUTE:
                case GGML_OP_TRANSPOSE:
                    // These ops compute nothing and have to stay with the memory they refer to, so
                    // they are not pinned to a backend.
                    break;
                default:
                    // If the candidate cannot run the op, the node is left unassigned and the
                    // scheduler finds a backend for it, the CPU at the latest.
                    if (ggml_backend_supports_op(candidate, node)) {
                        ggml_backend_sched_set_tensor_backend(sched, node, candidate);
                    }
                    break;
            }
        }
        if (!ggml_backend_sched_alloc_graph(sched, gf)) {
            LOG_ERROR("%s sched alloc compute graph failed", get_desc().c_str());
            return fail();
        }
    } else {
        // The allocator is created and sized with the first graph and then kept, so repeated runs
        // such as sampling steps do not allocate again. If a later graph needs more,
        // ggml_gallocr_alloc_graph enlarges the buffer itself.
        if (compute_allocr == nullptr) {
            compute_allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(runtime_backend));
            if (!ggml_gallocr_reserve(compute_allocr, gf)) {
                LOG_ERROR("%s: failed to allocate the compute buffer\n", get_desc().c_str());
                free_compute_buffer();
                LOG_ERROR("%s alloc compute buffer failed", get_desc().c_str());
                free_compute_backend_param_tensors(to_prepare);
                return std::nullopt;
            }
            LOG_DEBUG("%s compute buffer size: %.2f MB(%s)", get_desc().c_str(),
                      ggml_gallocr_get_buffer_size(compute_allocr, 0) / 1024.0 / 1024.0,
                      ggml_ext_backend_is_cpu(runtime_backend) ? "RAM" : "VRAM");
        }
        if (!ggml_gallocr_alloc_graph(compute_allocr, gf)) {
            LOG_ERROR("%s alloc compute graph failed", get_desc().c_str());
            return fail();
        }
    }

    // Comes after both allocation branches, since the inputs have memory only now, and before the
    // computation that reads them.
    copy_data_to_backend_tensor(gf, !keep_inputs);

    if (ggml_ext_backend_is_cpu(runtime_backend)) {
        sd_backend_cpu_set_n_threads(runtime_backend, n_threads);
    }
    if (sched_cpu_backend != nullptr) {
        sd_backend_cpu_set_n_threads(sched_cpu_backend, n_threads);
    }

    ggml_status status;
    if (use_sched) {
        if (sd_get_backend_eval_callback() != nullptr && !eval_callback_warned) {
            LOG_WARN("%s: eval callback is not supported with the backend scheduler; ignoring", get_desc().c_str());
            eval_callback_warned = true;
        }
        // A cancel stops the CPU parts of a scheduled graph between nodes
        // too; other devices finish the part they run.
        std::vector<ggml_backend_t> cpu_backends;
        for (ggml_backend_t b : {runtime_backend, sched_cpu_backend}) {
            if (b != nullptr && ggml_ext_backend_is_cpu(b)) cpu_backends.push_back(b);
        }
        for (ggml_backend_t b : runtime_backends) {
            if (ggml_ext_backend_is_cpu(b)) cpu_backends.push_back(b);
        }
        // With no CPU backend in the list there is nothing that can be interrupted, so the flag
        // starts as false.
        bool all_bound = !cpu_backends.empty();
        // The call stands on the left of the && so that it is made for each backend even after one
        // of them has failed to bind.
        for (ggml_backend_t b : cpu_backends) all_bound = sd_backend_bind_abort(b, true) && all_bound;
        {
            // Long operations may cut their work short only when every CPU
            // part stops after the running node.
            const SDGraphNodeAbortMark mark(all_bound);
            status = ggml_backend_sched_graph_compute(sched, gf);
        }
        // The abort binding lasts for this computation only and is removed whatever the status is.
        for (ggml_backend_t b : cpu_backends) sd_backend_bind_abort(b, false);
    } else {
        const auto& hooks = ggml_runner_placement_hooks();
        status = hooks.single_backend_compute ? hooks.single_backend_compute(runtime_backend, gf)
                                              : sd_backend_graph_compute(runtime_backend, gf);
    }
    if (status == GGML_STATUS_ABORTED) {
        // Asked for by a cancel: the caller reports the cancel, and the
        // runner stays usable (the next call starts from a new context).
        LOG_INFO("%s compute cancelled", get_desc().c_str());
        return fail();
    }
    if (graph_writes_weights(gf)) {
        // Merged adapters and other in-graph writes into weights: packed
        // forms kept of weights are checked again on their next use.
        weight_pack_cache_weights_changed();
    }
    if (status != GGML_STATUS_SUCCESS) {
        LOG_ERROR("%s compute failed: %s", get_desc().c_str(), ggml_status_to_string(status));
        return fail();
    }
    // Device work may still be running when the call returns; everything that is read from here on
    // has to wait for it.
    if (use_sched) {
        ggml_backend_sched_synchronize(sched);
    }
    if (!debug_tensors.empty()) {
        print_debug_tensors(gf);
    }
    // Must come before the compute buffer is freed or used again, because the tensors to keep
    // still live in it.
    if (!copy_cache_tensors_to_cache_buffer(cache_names)) {
        return fail();
    }
    std::optional<sd::Tensor<float>> result;
    if (no_return) {
        result = sd::Tensor<float>();
    } else {
        // compute gave the last node of the model's graph this name, so the output is found even
        // though more nodes were added behind it.
        ggml_tensor* output = ggml_get_tensor(compute_ctx, final_result_name.c_str());
        result              = read_graph_tensor<float>(output, "output");
        if (!result.has_value()) {
            return fail();
        }
    }
    // These weights stay on the compute backend, and the next run with the same setting skips
    // them. runner_done clears the set and releases them.
    if (!release_params_after) {
        for (ggml_tensor* t : to_prepare) {
            resident_params.insert(t);
        }
    }
    if (free_compute_buffer_immediately) {
        free_compute_buffer();
    }
    if (release_params_after) {
        free_compute_backend_param_tensors(to_prepare);
    }
    return result;
}

// Builds a graph in a new compute context and runs it, whole or in parts. Each failure before
// execution frees the context and gives nullopt, and the runner can be used again, because the
// next call starts with a new context anyway.
template <>
std::optional<sd::Tensor<float>> GGMLRunner::compute<float>(std::function<ggml_cgraph*()> get_graph, int n_threads,
                                                            bool runner_done_after,
                                                            bool free_compute_buffer_immediately,
                                                            bool release_params_after, bool no_return) {
    // Calls runner_done on each way out of the function, early returns and exceptions included. By
    // then the result has been copied to the host, so freeing the buffers does not affect it.
    struct DoneGuard {
        GGMLRunner* r;
        bool on;
        ~DoneGuard() {
            if (on) {
                r->runner_done();
            }
        }
    } guard{this, runner_done_after};

    auto builder = get_graph;
    free_compute_ctx();
    if (!create_compute_ctx()) {
        return std::nullopt;
    }
    // The two constants have to exist before the builder runs, as ggml_ext_full and
    // ggml_ext_cast_f32 look them up by name. Their values come from members of the runner, so the
    // registered pointers stay valid until the upload.
    one_tensor = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, 1);
    ggml_set_name(one_tensor, GGML_RUNNER_ONE_TENSOR_NAME);
    set_input_data(one_tensor, one_data.data());
    zero_int_tensor = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, 1);
    ggml_set_name(zero_int_tensor, GGML_RUNNER_ZERO_INT_TENSOR_NAME);
    set_input_data(zero_int_tensor, zero_int_data.data());

    ggml_cgraph* gf = nullptr;
    try {
        GraphBuildScope scope;
        gf = builder ? builder() : nullptr;
    } catch (const GraphBuildError& e) {
        // Operands from the loaded files that do not fit: the call fails,
        // the process and this runner stay usable.
        LOG_ERROR("%s: cannot build the graph from the loaded tensors: %s", get_desc().c_str(), e.what());
        free_compute_ctx();
        return std::nullopt;
    }
    if (gf == nullptr) {
        free_compute_ctx();
        return std::nullopt;
    }
    const std::string lookup_misfit = ggml_ext_row_lookup_misfit(gf, backend_tensor_data_map);
    // An empty text means that the row lookups of the graph fit their tables. A misfit has to be
    // caught before the run, where a bad index could only abort or read past a table.
    if (!lookup_misfit.empty()) {
        LOG_ERROR("%s: %s", get_desc().c_str(), lookup_misfit.c_str());
        free_compute_ctx();
        return std::nullopt;
    }
    if (ggml_graph_n_nodes(gf) > 0) {
        // The last node is named as the output now, before debug and cache tensors are added: they
        // may append nodes, and the last one would then no longer be the model's result. A graph
        // without nodes gets no name, and reading its output fails later.
        ggml_set_name(ggml_graph_node(gf, -1), final_result_name.c_str());
    }
    for (auto& d : debug_tensors) {
        if (d.tensor != nullptr) {
            ggml_build_forward_expand(gf, d.tensor);
        }
    }
    // A tensor set aside for the cache need not lie on the way to the output. Expanding it here
    // makes sure that it is computed and has memory to copy from.
    for (auto& kv : cache_tensor_map) {
        if (kv.second != nullptr) {
            ggml_build_forward_expand(gf, kv.second);
        }
    }
    // Added even if no node reads them, so that the registered data has an allocated tensor to go
    // to.
    ggml_build_forward_expand(gf, one_tensor);
    ggml_build_forward_expand(gf, zero_int_tensor);
    builder = nullptr;

    if (params_tensor_set_dirty) {
        rebuild_params_tensor_set();
    }
    const auto& hooks = ggml_runner_placement_hooks();
    // Runs before the weights are prepared, so that the assignment can decide on which backend
    // each of them ends up. An unset hook is skipped, and false from the hook ends the call.
    if (hooks.assign_layer_split_backends && !hooks.assign_layer_split_backends(*this, gf)) {
        free_compute_ctx();
        return std::nullopt;
    }
    // Running the graph in pieces is for a single backend other than the CPU with a memory limit
    // set. With several backends the graph is spread over them instead.
    if (hooks.run_graph_cut && max_graph_vram_bytes != 0 && !ggml_ext_backend_is_cpu(runtime_backend) &&
        runtime_backends.empty()) {
        auto handled = hooks.run_graph_cut(*this, gf, n_threads, no_return);
        // An empty answer means that the hook did not take the graph on, and it is run in one
        // piece below. Otherwise its result is final, even if it stands for a failure.
        if (handled.has_value()) {
            return std::move(*handled);
        }
    }
    return execute_graph<float>(gf, n_threads, free_compute_buffer_immediately, release_params_after, false,
                                no_return, nullptr);
}

// ------------------------------------------------------------------ cache tensors

void GGMLRunner::free_cache() {
    cache_tensor_map.clear();
    if (cache_buffer != nullptr) {
        ggml_backend_buffer_free(cache_buffer);
        cache_buffer = nullptr;
    }
    if (cache_ctx != nullptr) {
        sd_ggml_context_free(cache_ctx);
        cache_ctx = nullptr;
    }
}

// Returns a value saved by an earlier run, or null if there is none under that name. The pointer
// is valid until the next run rebuilds the cache or free_cache is called, so it should be fetched
// anew for each graph.
ggml_tensor* GGMLRunner::get_cache_tensor(const std::string& name) {
    if (cache_ctx == nullptr) {
        return nullptr;
    }
    return ggml_get_tensor(cache_ctx, name.c_str());
}

// Marks a tensor of the graph being built to be kept after the run; the copy itself is made in
// copy_cache_tensors_to_cache_buffer. A view is first turned into a tensor of its own, so the
// cache holds just its part and not the layout of the source. A null tensor leaves an older value
// of that name in place.
void GGMLRunner::set_cache_tensor(const std::string& name, ggml_tensor* tensor) {
    if (tensor != nullptr && tensor->view_src != nullptr) {
        tensor = ggml_cont(compute_ctx, tensor);
    }
    cache_tensor_map[name] = tensor;
}

// Follows a tensor back to the one that owns the buffer holding the same
// bytes: a view's source, or a same-sized source of a no-op node.
static ggml_tensor* cache_source_of(ggml_tensor* t) {
    while (t != nullptr) {
        // Only a view that covers its whole source without gaps may be replaced by it, because
        // then both hold the same bytes in the same order. A partial view ends the walk.
        if (t->view_src != nullptr && ggml_nbytes(t) == ggml_nbytes(t->view_src) &&
            ggml_nelements(t) == ggml_nelements(t->view_src) && ggml_is_contiguous(t)) {
            t = t->view_src;
            continue;
        }
        break;
    }
    return t;
}

// Builds a new cache out of the old values and the tensors marked in this run, and then frees the
// old one. With cache_names only the listed names survive; null keeps all of them. False means an
// allocation failed or a tensor had no memory.
bool GGMLRunner::copy_cache_tensors_to_cache_buffer(const std::unordered_set<std::string>* cache_names) {
    // Nothing new and no filter: the present cache stays as it is, and the cost of copying
    // everything again is saved.
    if (cache_names == nullptr && cache_tensor_map.empty()) {
        return true;
    }
    // The old cache is set aside rather than freed, since values that are kept have to be copied
    // out of it. release_old runs only after that, or on a way out.
    ggml_context* old_ctx        = cache_ctx;
    ggml_backend_buffer_t old_buf = cache_buffer;
    cache_ctx                    = nullptr;
    cache_buffer                 = nullptr;
    auto release_old             = [&]() {
        if (old_buf != nullptr) ggml_backend_buffer_free(old_buf);
        if (old_ctx != nullptr) sd_ggml_context_free(old_ctx);
    };
    auto passes = [&](const std::string& n) { return cache_names == nullptr || cache_names->count(n) > 0; };
    std::map<std::string, ggml_tensor*> collected;
    if (old_ctx != nullptr) {
        for (ggml_tensor* t = ggml_get_first_tensor(old_ctx); t != nullptr; t = ggml_get_next_tensor(old_ctx, t)) {
            if (passes(t->name)) {
                collected[t->name] = t;
            }
        }
    }
    // Marked tensors come second and replace an old value of the same name, so the newest value
    // wins while names not marked in this run are carried over.
    for (auto& kv : cache_tensor_map) {
        if (kv.second != nullptr && passes(kv.first)) {
            collected[kv.first] = kv.second;
        }
    }
    // The marks have done their work; they point into the compute context and would dangle once it
    // is freed.
    cache_tensor_map.clear();
    if (collected.empty()) {
        release_old();
        return true;
    }
    const size_t ctx_size = ggml_tensor_overhead() * 32768;
    cache_ctx             = sd_ggml_context_new(ctx_size, true);
    if (cache_ctx == nullptr) {
        LOG_ERROR("%s: insufficient memory for the cache context (%.2f MB)", get_desc().c_str(),
                  static_cast<double>(ctx_size) / 1024.0 / 1024.0);
        release_old();
        return false;
    }
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;
    for (auto& kv : collected) {
        ggml_tensor* src = cache_source_of(kv.second);
        // Copies type and shape but no data. The memory for all of these tensors is allocated in
        // one buffer below, and the values follow after that.
        ggml_tensor* dst = ggml_dup_tensor(cache_ctx, src);
        ggml_set_name(dst, kv.first.c_str());
        pairs.emplace_back(src, dst);
    }
    // One buffer on the main backend for the whole cache. The old cache is still held at this
    // point, so for a moment both need memory. If this fails, the old values are given up as well
    // and the runner is left with an empty cache.
    cache_buffer = ggml_backend_alloc_ctx_tensors(cache_ctx, runtime_backend);
    if (cache_buffer == nullptr) {
        LOG_ERROR("%s: insufficient memory for the cache tensors", get_desc().c_str());
        sd_ggml_context_free(cache_ctx);
        cache_ctx = nullptr;
        release_old();
        return false;
    }
    for (auto& pr : pairs) {
        ggml_tensor* src = pr.first;
        ggml_tensor* dst = pr.second;
        if (tensor_buffer_of(src) == nullptr || tensor_buffer_of(dst) == nullptr) {
            ggml_tensor* s0 = src->src[0];
            LOG_ERROR("%s cache copy tensor buffer missing: name=%s op=%s src0=%p src0_name=%s src0_buffer=%p "
                      "src_buffer=%p src_view_src=%p src_view_src_buffer=%p dst_buffer=%p",
                      get_desc().c_str(), src->name[0] ? src->name : "<unnamed>", ggml_op_name(src->op), (void*)s0,
                      (s0 && s0->name[0]) ? s0->name : "<unnamed>", s0 ? (void*)s0->buffer : nullptr,
                      (void*)src->buffer, (void*)src->view_src, src->view_src ? (void*)src->view_src->buffer : nullptr,
                      (void*)dst->buffer);
            release_old();
            return false;
        }
        // A plain tensor is copied by the backend directly, which can stay on the device. Views
        // and tensors with gaps go through host memory instead, and an empty one is skipped.
        if (src->view_src == nullptr && ggml_is_contiguous(src) && src->buffer != nullptr) {
            ggml_backend_tensor_copy(src, dst);
        } else {
            size_t n = ggml_nbytes(src);
            if (n > 0) {
                std::vector<uint8_t> host(n, 0);
                ggml_backend_tensor_get(src, host.data(), 0, n);
                ggml_backend_tensor_set(dst, host.data(), 0, n);
            }
        }
    }
    // Waits for copies that may still be under way before release_old frees the buffers they read
    // from.
    ggml_backend_synchronize(runtime_backend);
    int count = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(cache_ctx); t != nullptr; t = ggml_get_next_tensor(cache_ctx, t)) {
        count++;
    }
    LOG_DEBUG("%s cache backend buffer size = % 6.2f MB(%s) (%i tensors)", get_desc().c_str(),
              ggml_backend_buffer_get_size(cache_buffer) / 1048576.0,
              ggml_ext_backend_is_cpu(runtime_backend) ? "RAM" : "VRAM", count);
    release_old();
    return true;
}
