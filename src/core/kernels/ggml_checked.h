#pragma once
// Checked graph building.
//
// Tensor sizes reach the graph from model files, and ggml answers operands
// that do not fit together (a product of mismatched widths, a reshape to
// another element count, a convolution over another channel count...) by
// stopping the whole process. The engine runs inside someone else's
// process, so while a runner builds a graph (a GraphBuildScope is open on
// the thread) every shape-sensitive operation checks its operands first and
// a misfit throws GraphBuildError, naming the operation and both operands;
// the runner turns that into a failed call. Outside a build a misfit still
// stops the process as ggml does: there it is a broken invariant of this
// code, not a file's fault.
//
// The checks are wired in by name: after this header, the operations below
// and GGML_ASSERT resolve to the checked forms in every source that includes
// it (through ggml_extend.h), direct ggml calls in the networks included.
#include <map>
#include <stdexcept>
#include <string>

#include "ggml.h"

// A graph that cannot be built from the loaded tensors.
class GraphBuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Marks the current thread as building a graph for its lifetime; nests.
class GraphBuildScope {
public:
    GraphBuildScope();
    ~GraphBuildScope();
    GraphBuildScope(const GraphBuildScope&)            = delete;
    GraphBuildScope& operator=(const GraphBuildScope&) = delete;
};

// True while a GraphBuildScope is open on this thread.
bool ggml_ext_graph_building();

// Throws GraphBuildError with the formatted text inside a build; outside one
// logs it and stops the process as GGML_ASSERT does.
[[noreturn]] void ggml_ext_graph_fail(const char* file, int line, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// "name [ne0, ne1, ...] type" of a tensor, for messages.
std::string ggml_ext_shape_text(const ggml_tensor* t);

// The operand conditions ggml asserts, as predicates: empty when the
// operation can be built, else the reason.
std::string ggml_ext_mul_mat_misfit(const ggml_tensor* a, const ggml_tensor* b);
std::string ggml_ext_broadcast_misfit(const char* op, const ggml_tensor* a, const ggml_tensor* b);
std::string ggml_ext_concat_misfit(const ggml_tensor* a, const ggml_tensor* b, int dim);
std::string ggml_ext_reshape_misfit(const ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
std::string ggml_ext_view_misfit(const ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                 size_t nb2, size_t nb3, size_t offset);

// Row lookups whose indices are inputs of the call (host values in
// `inputs`): why an index lies outside its table (empty when none does).
// The backend would stop the process on such an index while computing; a
// token id past a text encoder's smaller vocabulary is the usual cause.
std::string ggml_ext_row_lookup_misfit(ggml_cgraph* gf, const std::map<ggml_tensor*, const void*>& inputs);

ggml_tensor* ggml_checked_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_mul_mat_id(ggml_context* ctx, ggml_tensor* as, ggml_tensor* b, ggml_tensor* ids);
ggml_tensor* ggml_checked_add(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_add_inplace(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_sub(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_mul(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_mul_inplace(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_div(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_repeat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_repeat_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                    int64_t ne3);
ggml_tensor* ggml_checked_concat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int dim);
ggml_tensor* ggml_checked_reshape(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_reshape_1d(ggml_context* ctx, ggml_tensor* a, int64_t ne0);
ggml_tensor* ggml_checked_reshape_2d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1);
ggml_tensor* ggml_checked_reshape_3d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2);
ggml_tensor* ggml_checked_reshape_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                     int64_t ne3);
ggml_tensor* ggml_checked_cont_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3);
ggml_tensor* ggml_checked_view_1d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, size_t offset);
ggml_tensor* ggml_checked_view_2d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, size_t nb1,
                                  size_t offset);
ggml_tensor* ggml_checked_view_3d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  size_t nb1, size_t nb2, size_t offset);
ggml_tensor* ggml_checked_view_4d(ggml_context* ctx, ggml_tensor* a, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);
ggml_tensor* ggml_checked_cpy(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_get_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* ggml_checked_im2col(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0, int p1,
                                 int d0, int d1, bool is_2D, ggml_type dst_type);
ggml_tensor* ggml_checked_conv_2d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0, int p1,
                                  int d0, int d1);
ggml_tensor* ggml_checked_conv_2d_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int p0,
                                         int p1, int d0, int d1);
ggml_tensor* ggml_checked_conv_2d_dw_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1,
                                            int p0, int p1, int d0, int d1);
ggml_tensor* ggml_checked_im2col_3d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t IC, int s0, int s1,
                                    int s2, int p0, int p1, int p2, int d0, int d1, int d2, ggml_type dst_type);
ggml_tensor* ggml_checked_conv_3d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t IC, int s0, int s1,
                                  int s2, int p0, int p1, int p2, int d0, int d1, int d2);
ggml_tensor* ggml_checked_conv_3d_direct(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int s0, int s1, int s2,
                                         int p0, int p1, int p2, int d0, int d1, int d2, int n_channels, int n_batch,
                                         int n_channels_out);
ggml_tensor* ggml_checked_soft_max_ext(ggml_context* ctx, ggml_tensor* a, ggml_tensor* mask, float scale,
                                       float max_bias);
ggml_tensor* ggml_checked_flash_attn_ext(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                         ggml_tensor* mask, float scale, float max_bias, float logit_softcap);
ggml_tensor* ggml_checked_rope_ext(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* c, int n_dims,
                                   int mode, int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                   float attn_factor, float beta_fast, float beta_slow);
ggml_tensor* ggml_checked_swiglu_split(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

#ifndef QD_GGML_CHECKED_IMPL
#define ggml_mul_mat ggml_checked_mul_mat
#define ggml_mul_mat_id ggml_checked_mul_mat_id
#define ggml_add ggml_checked_add
#define ggml_add_inplace ggml_checked_add_inplace
#define ggml_sub ggml_checked_sub
#define ggml_mul ggml_checked_mul
#define ggml_mul_inplace ggml_checked_mul_inplace
#define ggml_div ggml_checked_div
#define ggml_repeat ggml_checked_repeat
#define ggml_repeat_4d ggml_checked_repeat_4d
#define ggml_concat ggml_checked_concat
#define ggml_reshape ggml_checked_reshape
#define ggml_reshape_1d ggml_checked_reshape_1d
#define ggml_reshape_2d ggml_checked_reshape_2d
#define ggml_reshape_3d ggml_checked_reshape_3d
#define ggml_reshape_4d ggml_checked_reshape_4d
#define ggml_cont_4d ggml_checked_cont_4d
#define ggml_view_1d ggml_checked_view_1d
#define ggml_view_2d ggml_checked_view_2d
#define ggml_view_3d ggml_checked_view_3d
#define ggml_view_4d ggml_checked_view_4d
#define ggml_cpy ggml_checked_cpy
#define ggml_get_rows ggml_checked_get_rows
#define ggml_im2col ggml_checked_im2col
#define ggml_conv_2d ggml_checked_conv_2d
#define ggml_conv_2d_direct ggml_checked_conv_2d_direct
#define ggml_conv_2d_dw_direct ggml_checked_conv_2d_dw_direct
#define ggml_im2col_3d ggml_checked_im2col_3d
#define ggml_conv_3d ggml_checked_conv_3d
#define ggml_conv_3d_direct ggml_checked_conv_3d_direct
#define ggml_soft_max_ext ggml_checked_soft_max_ext
#define ggml_flash_attn_ext ggml_checked_flash_attn_ext
#define ggml_rope_ext ggml_checked_rope_ext
#define ggml_swiglu_split ggml_checked_swiglu_split

#undef GGML_ASSERT
#define GGML_ASSERT(x)                                                          \
    do {                                                                        \
        if (!(x)) {                                                             \
            ggml_ext_graph_fail(__FILE__, __LINE__, "GGML_ASSERT(%s) failed", #x); \
        }                                                                       \
    } while (0)
#endif
