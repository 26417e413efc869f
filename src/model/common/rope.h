#pragma once
// Rotary position embedding: position ids per token, host tables of
// rotation entries, and the in-graph rotation of q and k.
#include <set>
#include <vector>

#include "ggml.h"

namespace Rope {

enum class EmbedNDLayout : int32_t {
    ROTATION_MATRIX = 0,
    COS_SIN         = 1,
};

enum class RefIndexMode : int32_t {
    FIXED    = 0,
    INCREASE = 1,
    DECREASE = 2,
};

template <typename T>
std::vector<T> linspace(T start, T end, int n) {
    std::vector<T> out;
    if (n <= 0) {
        return out;
    }
    if (n == 1) {
        out.push_back(start);
        return out;
    }
    T step = (end - start) / (T)(n - 1);
    out.reserve(n);
    for (int i = 0; i < n; i++) {
        out.push_back((T)i * step + start);
    }
    return out;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows);

std::vector<std::vector<float>> rope(const std::vector<float>& pos, int dim, float theta,
                                     const std::vector<int>& wrap = {});

std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, const std::vector<float>& thetas,
                            const std::vector<int>& axes_dim, const std::vector<std::vector<int>>& wrap_dims = {},
                            EmbedNDLayout layout = EmbedNDLayout::ROTATION_MATRIX);
std::vector<float> embed_nd(const std::vector<std::vector<float>>& ids, int bs, float theta,
                            const std::vector<int>& axes_dim, const std::vector<std::vector<int>>& wrap_dims = {},
                            EmbedNDLayout layout = EmbedNDLayout::ROTATION_MATRIX);

std::vector<std::vector<float>> gen_flux_img_ids(int h, int w, int patch_size, int bs, int axis_count = 3,
                                                 int index = 0, int h_offset = 0, int w_offset = 0,
                                                 bool centered = false);

// Position rows (t, y, x) of a video latent of T frames, H x W, patch sizes
// pt, ph, pw, first frame position t_start. The remaining parameters keep
// their defaults in every caller: one sample, spatial positions from 0, no
// centring.
std::vector<std::vector<float>> gen_vid_ids(int T, int H, int W, int pt, int ph, int pw, int t_start = 0,
                                            int bs = 1, int h_start = 0, int w_start = 0, bool centered = false);

std::vector<std::vector<float>> concat_ids(const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b, int bs);

std::vector<std::vector<float>> gen_refs_ids(int patch_size, int bs, int axis_count, int start_index,
                                             const std::vector<ggml_tensor*>& ref_latents, RefIndexMode mode,
                                             float index_scale = 1.f, bool centered = false, int reserved = 0);

std::vector<float> gen_flux_pe(int h, int w, int patch_size, int bs, int context_len, std::set<int> text_axes,
                               const std::vector<ggml_tensor*>& ref_latents, RefIndexMode mode, float index_scale,
                               int theta, bool wrap_height, bool wrap_width, const std::vector<int>& axes_dim,
                               bool text_on_spatial_axes = false);

ggml_tensor* apply_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved = true);

}  // namespace Rope
