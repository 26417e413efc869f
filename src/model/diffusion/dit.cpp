/*
 * Folds latents into transformer tokens and back, and reads block numbers and formats errors for
 * model detection. An image is padded to whole patches, patchify turns each patch into one token,
 * and unpatchify inverts it if given the same patch sizes and patch_last; the 3D pair adds frames
 * as a third patched axis. Sizes are listed fastest dimension first, so an image is [W, H, C, N]
 * and its tokens are [C * ph * pw, h * w, N]. The pair outside the namespace keeps a spatial grid
 * and moves pixels into channels instead.
 */
#include "model/diffusion/dit.h"

#include <cstdio>
#include <cstdlib>

namespace DiT {

// fmt must use %lld for its numbers, since all three arrive as long long; arguments it does not
// mention are ignored. The formatted part is cut at 255 characters, the tag is not.
std::string config_error(const char* tag, const char* fmt, long long a, long long b, long long c) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, a, b, c);
    return std::string(tag) + ": " + buf;
}

int64_t block_index(const std::string& name, const std::string& marker, int64_t limit, bool* out_of_range) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t from = at + marker.size();
    const size_t dot  = name.find('.', from);
    if (dot == std::string::npos) {
        return -1;
    }
    // strtoll rather than atoi: a huge index is reported, never wrapped.
    const long long v = strtoll(name.substr(from, dot - from).c_str(), nullptr, 10);
    if (v < 0 || v >= limit) {
        // The flag is only ever set, never cleared, so one flag can collect the result of a whole
        // loop over names. Negative numbers set it too.
        if (out_of_range != nullptr) *out_of_range = true;
        return -1;
    }
    return v;
}

ggml_tensor* pad_to_patch_size(GGMLRunnerContext* ctx, ggml_tensor* x, int ph, int pw) {
    ggml_context* g = ctx->ggml_ctx;
    int64_t H = x->ne[1], W = x->ne[0];
    // The outer modulo keeps a side that already fits at zero: for ph = 2, H = 65 gives 1 and H =
    // 64 gives (2 - 0) % 2 = 0. Padding goes to the right and bottom only, which is why a crop can
    // start at 0.
    int pad_h = (int)((ph - H % ph) % ph);
    int pad_w = (int)((pw - W % pw) % pw);
    const bool cx = ctx->circular_x_enabled;
    const bool cy = ctx->circular_y_enabled;
    if (cx && cy) {
        return ggml_pad_ext_circular(g, x, 0, pad_w, 0, pad_h, 0, 0, 0, 0);
    }
    if (cy) {
        if (pad_h != 0) {
            x = ggml_pad_ext_circular(g, x, 0, 0, 0, pad_h, 0, 0, 0, 0);
        }
        if (pad_w != 0) {
            x = ggml_pad_ext(g, x, 0, pad_w, 0, 0, 0, 0, 0, 0);
        }
        return x;
    }
    if (cx) {
        if (pad_w != 0) {
            x = ggml_pad_ext_circular(g, x, 0, pad_w, 0, 0, 0, 0, 0, 0);
        }
        if (pad_h != 0) {
            x = ggml_pad_ext(g, x, 0, 0, 0, pad_h, 0, 0, 0, 0);
        }
        return x;
    }
    if (pad_h != 0 || pad_w != 0) {
        return ggml_pad_ext(g, x, 0, pad_w, 0, pad_h, 0, 0, 0, 0);
    }
    return x;
}

// Takes pw before ph, the reverse of pad_to_patch_size and unpatchify; with non-square patches a
// swap would scramble pixels or trip the assert.
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool patch_last) {
    int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    int64_t h = H / ph, w = W / pw;
    GGML_ASSERT(h * ph == H && w * pw == W);
    // Swapping the patch column axis with the pixel row axis makes the ph rows of one patch
    // adjacent: [pw, w, ph, ...] becomes [pw, ph, w, ...].
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, pw, w, ph, h * C * N), 0, 2, 1, 3));
    t              = ggml_reshape_4d(ctx, t, (int64_t)pw * ph, h * w, C, N);
    if (patch_last) {
        t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    } else {
        // ggml_permute names the destination of each source axis, so 1, 2, 0, 3 turns [patch,
        // tokens, C, N] into [C, patch, tokens, N], with channels varying fastest inside a token.
        t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3));
    }
    return ggml_reshape_3d(ctx, t, C * pw * ph, h * w, N);
}

ggml_tensor* pad_and_patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int ph, int pw, bool patch_last) {
    x = pad_to_patch_size(ctx, x, ph, pw);
    return patchify(ctx->ggml_ctx, x, pw, ph, patch_last);
}

ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw, bool patch_last) {
    int64_t N = x->ne[2];
    int64_t C = x->ne[0] / ph / pw;
    GGML_ASSERT(C * ph * pw == x->ne[0]);
    ggml_tensor* t;
    if (patch_last) {
        t = ggml_reshape_4d(ctx, x, (int64_t)ph * pw, C, h * w, N);
        t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    } else {
        t = ggml_reshape_4d(ctx, x, C, (int64_t)ph * pw, h * w, N);
        t = ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));
    }
    t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, pw, ph, w, h * C * N), 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, t, w * pw, h * ph, C, N);
}

ggml_tensor* unpatchify_and_crop(ggml_context* ctx, ggml_tensor* x, int64_t H, int64_t W, int ph, int pw,
                                 bool patch_last) {
    // Rounds up to the grid the padded image had: H = 65 with ph = 2 gives (65 + 1) / 2 = 33 rows,
    // and the slice below drops the extra line.
    int64_t h      = (H + (ph - H % ph) % ph) / ph;
    int64_t w      = (W + (pw - W % pw) % pw) / pw;
    ggml_tensor* y = unpatchify(ctx, x, h, w, ph, pw, patch_last);
    y              = ggml_ext_slice(ctx, y, 1, 0, H, true);
    y              = ggml_ext_slice(ctx, y, 0, 0, W, true);
    return y;
}

// Channels and batch share the last dimension of x, so N must be passed to separate them. Tokens
// run along width first, then height, then time.
ggml_tensor* patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N, bool patch_last) {
    int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    int64_t C = x->ne[3] / N;
    GGML_ASSERT(C * N == x->ne[3]);
    int64_t t_len = T / pt, h_len = H / ph, w_len = W / pw;
    GGML_ASSERT(t_len * pt == T && h_len * ph == H && w_len * pw == W);
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, W, H, pt, N * C * t_len), 0, 2, 1, 3));
    t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, W, pt, ph, N * C * t_len * h_len), 0, 2, 1, 3));
    t = ggml_cont(ctx, ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, t, pw, w_len, (int64_t)pt * ph,
                                                                    N * C * t_len * h_len),
                                              0, 2, 1, 3));
    const int64_t P      = (int64_t)pt * ph * pw;
    const int64_t tokens = t_len * h_len * w_len;
    t = ggml_reshape_4d(ctx, t, P, tokens, C, N);
    if (patch_last) {
        t = ggml_ext_torch_permute(ctx, t, 0, 2, 1, 3);
    } else {
        // ggml_ext_torch_permute lists the source axis for each result axis, the inverse
        // convention of ggml_permute, so 2, 0, 1, 3 here gives the same [C, patch, tokens, N] as
        // 1, 2, 0, 3 in the 2D fold.
        t = ggml_ext_torch_permute(ctx, t, 2, 0, 1, 3);
    }
    t = ggml_cont(ctx, t);
    return ggml_reshape_4d(ctx, t, C * P, tokens, N, 1);
}

ggml_tensor* unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len, int pt,
                           int ph, int pw, bool patch_last) {
    const int64_t P      = (int64_t)pt * ph * pw;
    const int64_t tokens = x->ne[1];
    const int64_t N      = x->ne[2];
    int64_t C            = x->ne[0] / pt / ph / pw;
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    ggml_tensor* t;
    if (patch_last) {
        t = ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, x, P, C, tokens, N), 0, 2, 1, 3);
    } else {
        t = ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, x, C, P, tokens, N), 1, 2, 0, 3);
    }
    t = ggml_cont(ctx, t);  // [P, tokens, C, N]
    // Undoes the splits of patchify_3d in reverse order: columns first, then rows, then frames.
    t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, pw, (int64_t)pt * ph, w_len, t_len * h_len * C * N),
                                    0, 2, 1, 3));
    const int64_t W = w_len * pw, H = h_len * ph;
    t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, W, ph, pt, t_len * h_len * C * N), 0, 2, 1, 3));
    t = ggml_cont(ctx, ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, t, W, pt, H, t_len * C * N), 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, t, W, H, t_len * pt, C * N);
}

}  // namespace DiT

ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t /*b*/) {
    if (p == 1) {
        return x;
    }
    int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    ggml_tensor* t = ggml_permute(ctx, ggml_reshape_4d(ctx, x, W, p, H / p, C * N), 0, 2, 1, 3);
    t              = ggml_ext_cont(ctx, t);
    t              = ggml_permute(ctx, ggml_reshape_4d(ctx, t, p, W / p, H / p, p * C * N), 2, 0, 1, 3);
    t              = ggml_ext_cont(ctx, t);
    // Output channel is c * p * p + dy * p + dx: with p = 2, the pixel at dy = 1, dx = 0 of
    // channel 1 lands in channel 6.
    return ggml_reshape_4d(ctx, t, W / p, H / p, p * p * C, N);
}

ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b) {
    if (p == 1) {
        return x;
    }
    int64_t w = x->ne[0], h = x->ne[1], K = x->ne[2], N = x->ne[3];
    // b cancels out in the result as long as it divides K / (p * p): K = 16, p = 2, b = 2 gives f
    // = 2 and b * f = 4 channels.
    int64_t f = K / b / p / p;
    ggml_tensor* t = ggml_permute(ctx, ggml_reshape_4d(ctx, x, w, h, p, p * f * b * N), 1, 2, 0, 3);
    t              = ggml_ext_cont(ctx, t);
    t              = ggml_permute(ctx, ggml_reshape_4d(ctx, t, p * w, h, p, b * N * f), 0, 2, 1, 3);
    t              = ggml_ext_cont(ctx, t);
    return ggml_reshape_4d(ctx, t, p * w, p * h, b * f, N);
}
