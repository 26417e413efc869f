// The pixel-space member of the Flux family: a strided convolution makes one
// token per pixel patch for the ordinary Flux network, and a small per-pixel
// head turns each token back into the pixels of its patch.
#include <algorithm>
#include <cmath>

#include "model/diffusion/dit.h"
#include "model/diffusion/flux/flux.h"

namespace Flux {

std::vector<float> pixel_feature_table(int patch_size, int max_freqs) {
    const int P = patch_size, F = max_freqs;
    std::vector<float> table((size_t)P * P * F * F);
    const float pi = 3.1415927f;
    // A one-pixel patch has its only pixel at position 0 (no 0/0).
    auto pos = [&](int j) { return P > 1 ? (float)j / (float)(P - 1) : 0.f; };
    for (int r = 0; r < P; r++) {
        for (int c = 0; c < P; c++) {
            const size_t q = (size_t)r * P + c;
            for (int a = 0; a < F; a++) {
                for (int b = 0; b < F; b++) {
                    const float w = 1.f / (1.f + (float)a * (float)b);
                    table[q * F * F + (size_t)a * F + b] =
                        std::cos(pi * (float)a * pos(c)) * std::cos(pi * (float)b * pos(r)) * w;
                }
            }
        }
    }
    return table;
}

NerfEmbedder::NerfEmbedder(int64_t in_features, int64_t hidden) {
    blocks["embedder.0"] = std::make_shared<Linear>(in_features, hidden, true);
}

ggml_tensor* NerfEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return child<Linear>("embedder.0")->forward(ctx, x);
}

NerfGLUBlock::NerfGLUBlock(int64_t hidden_size, int64_t hx, int64_t mlp_ratio) : mlp_ratio(mlp_ratio) {
    blocks["param_generator"] = std::make_shared<Linear>(hidden_size, 3 * hx * hx * mlp_ratio, true);
    blocks["norm"]            = std::make_shared<RMSNorm>(hx, 1e-6f);
}

ggml_tensor* NerfGLUBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* s) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t hx = x->ne[0];
    const int64_t hr = hx * mlp_ratio;
    const int64_t B  = s->ne[1];
    ggml_tensor* p   = child<Linear>("param_generator")->forward(ctx, s);  // [3·hx·hr, B]
    auto chunks      = ggml_ext_chunk(g, p, 3, 0, true);
    // The generated weights only give directions: every column is
    // L2-normalised, so the patch token sets the shape of the MLP, not its gain.
    auto weights = [&](ggml_tensor* w, int64_t ne0, int64_t ne1) {
        w = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, w, ne0, ne1, B), 1, 0, 2, 3));
        return ggml_l2_norm(g, w, 1e-12f);
    };
    ggml_tensor* w1 = weights(chunks[0], hr, hx);  // [hx, hr, B]
    ggml_tensor* w2 = weights(chunks[1], hr, hx);
    ggml_tensor* w3 = weights(chunks[2], hx, hr);  // [hr, hx, B]
    ggml_tensor* xn = child<RMSNorm>("norm")->forward(ctx, x);
    ggml_tensor* h  = ggml_silu_inplace(g, ggml_mul_mat(g, w1, xn));  // [hr, P, B]
    h               = ggml_mul_inplace(g, h, ggml_mul_mat(g, w2, xn));
    ggml_tensor* y  = ggml_mul_mat(g, w3, h);  // [hx, P, B]
    return ggml_add_inplace(g, y, x);
}

NerfFinalLayerConv::NerfFinalLayerConv(int64_t hidden, int64_t out_channels) {
    blocks["norm"] = std::make_shared<RMSNorm>(hidden, 1e-6f);
    blocks["conv"] = std::make_shared<Conv2d>(hidden, out_channels, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                              std::pair<int, int>{1, 1});
}

ggml_tensor* NerfFinalLayerConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));  // [D, W, H, 1]
    x = child<RMSNorm>("norm")->forward(ctx, x);
    x = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3));  // [W, H, D, 1]
    return child<Conv2d>("conv")->forward(ctx, x);
}

ggml_tensor* FluxRunner::build_pixel_path(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* context,
                                          ggml_tensor* timesteps, ggml_tensor* y, ggml_tensor* guidance,
                                          ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                          const std::vector<int>& skip_layers) {
    ggml_context* g = compute_ctx;
    const FluxConfig& c = config;
    const int P        = c.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    const int64_t F2 = (int64_t)c.nerf_max_freqs * c.nerf_max_freqs;
    GGML_ASSERT(x->ne[3] == 1);

    ggml_tensor* x_pad = DiT::pad_to_patch_size(rctx, x, P, P);
    const int64_t Wp = x_pad->ne[0], Hp = x_pad->ne[1];
    const int64_t h = Hp / P, w = Wp / P, L = h * w;

    // The half-kernel convolution runs on a half-size copy. Halving the
    // padded image (not the unpadded one) keeps its grid equal to the token
    // grid of the rotary table and of the pixel head for every image size.
    ggml_tensor* conv_in = x_pad;
    if (c.fake_patch_size_x2) {
        conv_in = ggml_interpolate(g, x_pad, Wp / 2, Hp / 2, C, 1, GGML_SCALE_MODE_BILINEAR);
    }
    ggml_tensor* img = network->child<Conv2d>("img_in_patch")->forward(rctx, conv_in);  // [w, h, hidden, 1]
    GGML_ASSERT(img->ne[0] == w && img->ne[1] == h);
    img = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, img, L, img->ne[2], 1), 1, 0, 2, 3));  // [hidden, L, 1]

    ggml_tensor* hidden =
        network->forward_orig(rctx, img, context, timesteps, y, guidance, pe, mod_index_arange, skip_layers);
    hidden = ggml_reshape_2d(g, hidden, hidden->ne[0], L);  // one conditioning vector per patch

    ggml_tensor* pixels = DiT::patchify(g, x_pad, P, P, true);  // [C·P², L, 1]
    pixels = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, pixels, (int64_t)P * P, C, L), 1, 0, 2, 3));  // [C, P², L]

    pixel_features = pixel_feature_table(P, c.nerf_max_freqs);
    ggml_tensor* table = ggml_new_tensor_2d(g, GGML_TYPE_F32, F2, (int64_t)P * P);
    set_input_data(table, pixel_features.data());
    table = ggml_repeat(g, ggml_reshape_4d(g, table, F2, (int64_t)P * P, 1, 1),
                        ggml_new_tensor_4d(g, GGML_TYPE_F32, F2, (int64_t)P * P, L, 1));
    ggml_tensor* z = ggml_concat(g, pixels, ggml_reshape_3d(g, table, F2, (int64_t)P * P, L), 0);
    z = network->child<NerfEmbedder>("nerf_image_embedder")->forward(rctx, z);  // [D, P², L]
    for (int i = 0; i < c.nerf_depth; i++) {
        z = network->child<NerfGLUBlock>("nerf_blocks." + std::to_string(i))->forward(rctx, z, hidden);
    }
    const int64_t D = z->ne[0];
    z = ggml_cont(g, ggml_permute(g, z, 1, 0, 2, 3));  // [P², D, L]
    z = DiT::unpatchify(g, ggml_reshape_3d(g, z, (int64_t)P * P * D, L, 1), h, w, P, P, true);  // [Wp, Hp, D, 1]
    ggml_tensor* out = network->child<NerfFinalLayerConv>("nerf_final_layer_conv")->forward(rctx, z);

    if (c.use_x0) {
        // The head predicts the clean image; the sampler wants a velocity,
        // (x - x0) / t. At t = 0 that division would make inf or NaN, so the
        // time is kept at least 1e-12: the sampler multiplies the velocity
        // by its (zero) step there, and any finite value gives the same step.
        ggml_tensor* t = ggml_clamp(g, timesteps, 1e-12f, INFINITY);
        out = ggml_div(g, ggml_sub(g, x_pad, out), ggml_reshape_4d(g, t, 1, 1, 1, t->ne[0]));
    }
    // The sampler adds the prediction to the image it handed in: crop the
    // padding away so both have the same size.
    out = ggml_ext_slice(g, out, 1, 0, H, true);
    out = ggml_ext_slice(g, out, 0, 0, W, true);
    return out;
}

}  // namespace Flux
