/*
 * Turns token positions into rotation tables on the host and rotates query and key heads with them
 * inside a ggml graph. The id generators emit one row of axis coordinates per token, concat_ids
 * joins such lists within each sample, and embed_nd runs rope once per axis and lays the axes side
 * by side in a token's row. gen_flux_pe chains these steps for text, image and reference tokens;
 * apply_rope consumes a finished table. Nothing is stored between calls, so the token order of the
 * ids is what ties table rows to tokens.
 */
#include "model/common/rope.h"

#include <algorithm>
#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/kernels/ggml_rope_rows.h"
#include "core/kernels/graph_backend.h"

namespace Rope {

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

std::vector<std::vector<float>> rope(const std::vector<float>& pos, int dim, float theta,
                                     const std::vector<int>& wrap) {
    int half = dim / 2;
    std::vector<float> omega;
    if (half > 0) {
        // Exponents run from 0 to (dim - 2) / dim: dim 8 with theta 10000 gives 0, 0.25, 0.5, 0.75
        // and so frequencies of about 1, 0.1, 0.01, 0.001.
        std::vector<float> s = linspace<float>(0.f, (float)((dim - 2.0) / dim), half);
        for (float sj : s) {
            omega.push_back(1.0f / powf(theta, sj));
        }
    }
    const float two_pi = 6.2831855f;
    std::vector<std::vector<float>> out(pos.size());
    for (size_t i = 0; i < pos.size(); i++) {
        int w = 0;
        if (!wrap.empty()) {
            // A list shorter than pos repeats from its start; an entry of 0 leaves that token
            // unwrapped.
            w = wrap[i % wrap.size()];
        }
        std::vector<float>& row = out[i];
        row.reserve((size_t)half * 4);
        for (int j = 0; j < half; j++) {
            float a;
            if (w > 0) {
                // The frequency is rounded to a whole number of turns over w positions, so pos and
                // pos + w get the same rotation. With w = 64, frequency 1 makes 10.19 turns and is
                // rounded to 10; frequency 0.01 makes 0.1 and is rounded to 0, which leaves its
                // pair unrotated.
                a = (roundf(omega[j] * (float)w / two_pi) * (pos[i] * two_pi)) / (float)w;
            } else {
                a = pos[i] * omega[j];
            }
            float c = cosf(a), sn = sinf(a);
            // One 2 x 2 rotation, row by row. embed_nd reads entries 0 and 2 as cosine and sine,
            // and apply_rope splits the matrix into columns, so both depend on this order.
            row.push_back(c);
            row.push_back(-sn);
            row.push_back(sn);
            row.push_back(c);
        }
    }
    return out;
}

std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, const std::vector<float>& thetas,
                            const std::vector<int>& axes_dim, const std::vector<std::vector<int>>& wrap_dims,
                            EmbedNDLayout layout) {
    if (ids.empty() || bs <= 0) {
        return {};
    }
    size_t n_axes  = ids[0].size();
    size_t N       = ids.size();
    size_t pos_len = N / (size_t)bs;
    size_t E       = 0;
    // E counts the pairs of every axis in axes_dim, even of axes the ids lack; the floats of such
    // an axis keep the zero fill of rows.
    for (int d : axes_dim) {
        E += (size_t)(d / 2);
    }
    std::vector<std::vector<float>> tables;
    std::vector<size_t> offsets;
    size_t off = 0;
    for (size_t k = 0; k < n_axes && k < axes_dim.size(); k++) {
        std::vector<float> vals(N);
        for (size_t r = 0; r < N; r++) {
            vals[r] = ids[r][k];
        }
        // A theta list shorter than the axes reuses its last entry, and an empty one falls back to
        // 10000.
        float theta_k = thetas.empty() ? 10000.f : thetas[std::min(k, thetas.size() - 1)];
        std::vector<int> wrap_k;
        if (wrap_dims.size() > k) {
            wrap_k = wrap_dims[k];
        }
        tables.push_back(flatten(rope(vals, axes_dim[k], theta_k, wrap_k)));
        // Axes of 16, 56 and 56 start at floats 0, 32 and 144 of a 256-float row.
        offsets.push_back(off);
        off += 4 * (size_t)(axes_dim[k] / 2);
    }
    const size_t row_len = 4 * E;
    std::vector<float> rows(N * row_len, 0.f);
    for (size_t b = 0; b < (size_t)bs; b++) {
        for (size_t i = 0; i < pos_len; i++) {
            size_t r = b * pos_len + i;
            for (size_t k = 0; k < tables.size(); k++) {
                size_t len = 4 * (size_t)(axes_dim[k] / 2);
                std::copy(tables[k].begin() + i * len, tables[k].begin() + (i + 1) * len,
                          rows.begin() + r * row_len + offsets[k]);
            }
        }
    }
    if (layout != EmbedNDLayout::COS_SIN) {
        return rows;
    }
    // All cosines come first, then all sines, with 2 E values a token in each block. Each value is
    // written twice so that both components of a pair find their factor at their own index.
    std::vector<float> out(N * 2 * E * 2);
    float* cos_block = out.data();
    float* sin_block = out.data() + N * 2 * E;
    for (size_t r = 0; r < N; r++) {
        for (size_t j = 0; j < E; j++) {
            float c = rows[r * row_len + 4 * j];
            float s = rows[r * row_len + 4 * j + 2];
            cos_block[r * 2 * E + 2 * j]     = c;
            cos_block[r * 2 * E + 2 * j + 1] = c;
            sin_block[r * 2 * E + 2 * j]     = s;
            sin_block[r * 2 * E + 2 * j + 1] = s;
        }
    }
    return out;
}

std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, float theta,
                            const std::vector<int>& axes_dim, const std::vector<std::vector<int>>& wrap_dims,
                            EmbedNDLayout layout) {
    std::vector<float> thetas(axes_dim.size(), theta);
    return embed_nd(ids, bs, thetas, axes_dim, wrap_dims, layout);
}

std::vector<std::vector<float>> gen_flux_img_ids(int h, int w, int patch_size, int bs, int axis_count, int index,
                                                 int h_offset, int w_offset, bool centered) {
    // Rounds to the nearest patch count, where gen_vid_ids rounds up: with patch_size 4, 65 gives
    // 16 and 66 gives 17. gen_flux_pe repeats this formula for its wrap lengths, so the two have
    // to change together.
    int h_len   = (h + patch_size / 2) / patch_size;
    int w_len   = (w + patch_size / 2) / patch_size;
    // A centred length of 16 runs from -8 to 7, one of 17 from -8 to 8.
    int h_start = centered ? h_offset - h_len / 2 : h_offset;
    int w_start = centered ? w_offset - w_len / 2 : w_offset;
    // End minus start equals h_len - 1, which makes the step exactly 1; a single row takes just
    // the start.
    std::vector<float> hs = linspace<float>((float)h_start, (float)(h_start + h_len - 1), h_len);
    std::vector<float> ws = linspace<float>((float)w_start, (float)(w_start + w_len - 1), w_len);
    std::vector<std::vector<float>> one;
    one.reserve((size_t)h_len * w_len);
    for (int y = 0; y < h_len; y++) {
        for (int x = 0; x < w_len; x++) {
            std::vector<float> row((size_t)axis_count, 0.f);
            // Axis 0 carries the image index, axis 1 the row and axis 2 the column. Further axes
            // stay 0, and a smaller axis_count drops the later coordinates.
            if (axis_count > 0) row[0] = (float)index;
            if (axis_count > 1) row[1] = hs[y];
            if (axis_count > 2) row[2] = ws[x];
            one.push_back(std::move(row));
        }
    }
    std::vector<std::vector<float>> out;
    out.reserve(one.size() * (size_t)std::max(bs, 0));
    for (int b = 0; b < bs; b++) {
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<std::vector<float>> gen_vid_ids(int T, int H, int W, int pt, int ph, int pw, int t_start, int bs,
                                            int h_start, int w_start, bool centered) {
    // One row per token of the latent padded to whole patches.
    int t_len = (T + pt - 1) / pt;
    int h_len = (H + ph - 1) / ph;
    int w_len = (W + pw - 1) / pw;
    // Only height and width are centred; time still begins at t_start.
    if (centered) {
        h_start -= h_len / 2;
        w_start -= w_len / 2;
    }
    std::vector<std::vector<float>> one;
    for (int t = t_start; t < t_start + t_len; t++) {
        for (int y = 0; y < h_len; y++) {
            for (int x = 0; x < w_len; x++) {
                one.push_back({(float)t, (float)(h_start + y), (float)(w_start + x)});
            }
        }
    }
    std::vector<std::vector<float>> out;
    for (int b = 0; b < bs; b++) {
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<std::vector<float>> concat_ids(const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b, int bs) {
    // bs is a divisor and must be at least 1. The join goes sample by sample: with bs = 2, rows a0
    // a1 and b0 b1 become a0 b0 a1 b1, so a sample's tokens stay together. Either list may be
    // empty, and rows beyond a multiple of bs are dropped.
    size_t na = a.size() / (size_t)bs;
    size_t nb = b.size() / (size_t)bs;
    std::vector<std::vector<float>> out;
    out.reserve(a.size() + b.size());
    for (size_t s = 0; s < (size_t)bs; s++) {
        out.insert(out.end(), a.begin() + s * na, a.begin() + s * na + na);
        out.insert(out.end(), b.begin() + s * nb, b.begin() + s * nb + nb);
    }
    return out;
}

namespace {

struct RefPlacement {
    int index;
    int h_offset;
    int w_offset;
};

// Places the references in order; offsets and maxima count latent pixels.
std::vector<RefPlacement> place_refs(const std::vector<ggml_tensor*>& ref_latents, RefIndexMode mode,
                                     int start_index, float index_scale) {
    std::vector<RefPlacement> out;
    int64_t h_max = 0, w_max = 0;
    int index     = start_index;
    for (ggml_tensor* ref : ref_latents) {
        int64_t rh = ref->ne[1], rw = ref->ne[0];
        RefPlacement p{0, 0, 0};
        int cur = index;
        if (mode == RefIndexMode::FIXED) {
            // Goes to the right when the resulting width is less than the height that going below
            // would give, and below otherwise, ties included. Three 64 x 64 references land at (h,
            // w) = (0, 0), (64, 0) and (0, 64), which keeps the canvas near square.
            if (rw + w_max < rh + h_max) {
                p.h_offset = 0;
                p.w_offset = (int)w_max;
            } else {
                p.h_offset = (int)h_max;
                p.w_offset = 0;
            }
            h_max = std::max(h_max, (int64_t)p.h_offset + rh);
            w_max = std::max(w_max, (int64_t)p.w_offset + rw);
        } else if (mode == RefIndexMode::INCREASE) {
            cur = index;
            index++;
        } else {
            // Stepping before the read gives the first reference start_index - 1, whereas the
            // increasing mode begins at start_index itself.
            index--;
            cur = index;
        }
        // The cast truncates toward zero, so a scale below 1 can give neighbours the same index: 2
        // and 3 at 0.5 both become 1.
        p.index = (int)((float)cur * index_scale);
        out.push_back(p);
    }
    return out;
}

}  // namespace

std::vector<std::vector<float>> gen_refs_ids(int patch_size, int bs, int axis_count, int start_index,
                                             const std::vector<ggml_tensor*>& ref_latents, RefIndexMode mode,
                                             float index_scale, bool centered, int /*reserved*/) {
    std::vector<std::vector<float>> ids;
    auto placements = place_refs(ref_latents, mode, start_index, index_scale);
    // Fixed placement yields top-left offsets; centring would shift each reference by half its own
    // size and undo the packing.
    bool center     = mode == RefIndexMode::FIXED ? false : centered;
    for (size_t i = 0; i < ref_latents.size(); i++) {
        ggml_tensor* ref = ref_latents[i];
        auto rows = gen_flux_img_ids((int)ref->ne[1], (int)ref->ne[0], patch_size, bs, axis_count,
                                     placements[i].index, placements[i].h_offset, placements[i].w_offset, center);
        ids = concat_ids(ids, rows, bs);
    }
    return ids;
}

std::vector<float> gen_flux_pe(int h, int w, int patch_size, int bs, int context_len, std::set<int> text_axes,
                               const std::vector<ggml_tensor*>& ref_latents, RefIndexMode mode, float index_scale,
                               int theta, bool wrap_height, bool wrap_width, const std::vector<int>& axes_dim,
                               bool text_on_spatial_axes) {
    int n_axes = (int)axes_dim.size();
    std::vector<std::vector<float>> txt;
    txt.reserve((size_t)bs * context_len);
    for (int b = 0; b < bs; b++) {
        for (int j = 0; j < context_len; j++) {
            std::vector<float> row((size_t)n_axes, 0.f);
            float v = (float)(j % std::max(context_len, 1));
            // In this mode text runs along the diagonal of axes 1 and 2, and off starts the image
            // just past it: 512 text tokens take 0 to 511 and the image begins at (512, 512).
            if (text_on_spatial_axes) {
                if (n_axes > 1) row[1] = v;
                if (n_axes > 2) row[2] = v;
            } else {
                for (int a : text_axes) {
                    // Axis numbers outside the row are ignored instead of being written out of
                    // bounds.
                    if (a >= 0 && a < n_axes) row[a] = v;
                }
            }
            txt.push_back(std::move(row));
        }
    }
    int image_index = text_on_spatial_axes ? 1 : 0;
    int off         = text_on_spatial_axes ? context_len : 0;
    auto img        = gen_flux_img_ids(h, w, patch_size, bs, n_axes, image_index, off, off, false);
    auto ids        = concat_ids(txt, img, bs);

    // References count on from the image's index: 1 after 0, or 2 after 1 when text sits on the
    // spatial axes.
    int start_index = text_on_spatial_axes ? 2 : 1;
    auto placements = place_refs(ref_latents, mode, start_index, index_scale);
    for (size_t i = 0; i < ref_latents.size(); i++) {
        ggml_tensor* ref = ref_latents[i];
        auto rows = gen_flux_img_ids((int)ref->ne[1], (int)ref->ne[0], patch_size, bs, n_axes, placements[i].index,
                                     placements[i].h_offset + off, placements[i].w_offset + off, false);
        ids = concat_ids(ids, rows, bs);
    }

    std::vector<std::vector<int>> wrap_dims;
    int h_len = (h + patch_size / 2) / patch_size;
    int w_len = (w + patch_size / 2) / patch_size;
    // Axes 1 and 2 are indexed below, hence the need for at least three axes.
    if ((wrap_height || wrap_width) && bs > 0 && n_axes >= 3 && h_len >= 1 && w_len >= 1) {
        // Lengths for one sample are enough, because rope repeats the list over the batch.
        size_t per_sample = ids.size() / (size_t)bs;
        wrap_dims.assign((size_t)n_axes, std::vector<int>(per_sample, 0));
        // Text entries keep 0 and are not wrapped. The walk must follow the order in which ids was
        // joined, image first and then the references, or tokens would get another image's period.
        size_t pos = (size_t)context_len;
        for (int t = 0; t < h_len * w_len; t++, pos++) {
            if (wrap_height) wrap_dims[1][pos] = h_len;
            if (wrap_width) wrap_dims[2][pos] = w_len;
        }
        for (ggml_tensor* ref : ref_latents) {
            int rh_len = ((int)ref->ne[1] + patch_size / 2) / patch_size;
            int rw_len = ((int)ref->ne[0] + patch_size / 2) / patch_size;
            for (int t = 0; t < rh_len * rw_len && pos < per_sample; t++, pos++) {
                // A reference wraps at its own size, not at that of the main image.
                if (wrap_height) wrap_dims[1][pos] = rh_len;
                if (wrap_width) wrap_dims[2][pos] = rw_len;
            }
        }
    }
    return embed_nd(ids, bs, (float)theta, axes_dim, wrap_dims, EmbedNDLayout::ROTATION_MATRIX);
}

ggml_tensor* apply_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    // On the CPU one pass over the rows replaces the permuted copies,
    // repeats and broadcast products below (same values).
    if (ggml_ext_context_on_cpu(ctx) && ggml_rope_rows_supported(x, pe)) {
        return ggml_rope_rows(ctx, x, pe, interleaved);
    }
    int64_t d_head = x->ne[0];
    int64_t n_head = x->ne[1];
    int64_t L      = x->ne[2];
    int64_t N      = x->ne[3];
    // The copy makes the permuted data contiguous, which the reshapes below require.
    x              = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [d_head, L, n_head, N]
    // Both branches move the two components of a pair to the last axis: neighbours 2i and 2i + 1
    // when interleaved, otherwise i and i + d_head / 2.
    if (interleaved) {
        x = ggml_permute(ctx, ggml_reshape_4d(ctx, x, 2, d_head / 2, L, n_head * N), 3, 0, 1, 2);
    } else {
        x = ggml_ext_torch_permute(ctx, ggml_reshape_4d(ctx, x, d_head / 2, 2, L, n_head * N), 0, 2, 3, 1);
    }
    x = ggml_cont(ctx, x);  // [d_head/2, L, n_head*N, 2]
    ggml_tensor* x0 = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* x1 = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], x->ne[2], x->nb[1], x->nb[2], x->nb[3]);
    x0 = ggml_reshape_4d(ctx, x0, 1, d_head / 2, L, n_head * N);
    x1 = ggml_reshape_4d(ctx, x1, 1, d_head / 2, L, n_head * N);
    // Only the shape of this tensor matters, as the target of the two repeats.
    ggml_tensor* shape2 = ggml_new_tensor_4d(ctx, x->type, 2, d_head / 2, L, n_head * N);
    x0 = ggml_repeat(ctx, x0, shape2);
    x1 = ggml_repeat(ctx, x1, shape2);
    // Moves the matrix column to the last axis, so c0 holds (cos, sin) and c1 holds (-sin, cos).
    // The table has no head axis; the products broadcast it over all n_head * N entries.
    ggml_tensor* m  = ggml_cont(ctx, ggml_permute(ctx, pe, 3, 0, 1, 2));  // [2, d_head/2, L, 2]
    ggml_tensor* c0 = ggml_view_3d(ctx, m, m->ne[0], m->ne[1], m->ne[2], m->nb[1], m->nb[2], 0);
    ggml_tensor* c1 = ggml_view_3d(ctx, m, m->ne[0], m->ne[1], m->ne[2], m->nb[1], m->nb[2], m->nb[3]);
    // Matrix times pair, column by column: x0 (cos, sin) + x1 (-sin, cos), so a quarter turn takes
    // (1, 0) to (0, 1). The in-place add reuses the first product, which nothing else reads.
    ggml_tensor* out = ggml_add_inplace(ctx, ggml_mul(ctx, x0, c0), ggml_mul(ctx, x1, c1));
    if (!interleaved) {
        // Puts the component axis outside the pair axis again, so the reshape restores the two
        // halves in the input's order.
        out = ggml_cont(ctx, ggml_permute(ctx, out, 1, 0, 2, 3));
    }
    // Heads and samples stay folded into one axis, and tokens now come before heads, the reverse
    // of the input's order.
    return ggml_reshape_3d(ctx, out, d_head, L, n_head * N);
}

}  // namespace Rope
