#pragma once
// Patch folds for transformers on latents: pad to whole patches, patchify /
// unpatchify for images and videos, and the space-to-depth pair of the tiny
// autoencoders.
#include <cstdint>

#include "core/ggml_extend.h"

namespace DiT {

ggml_tensor* pad_to_patch_size(GGMLRunnerContext* ctx, ggml_tensor* x, int ph, int pw);
ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool patch_last = true);
ggml_tensor* pad_and_patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int ph, int pw, bool patch_last = true);
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                        bool patch_last = true);
ggml_tensor* unpatchify_and_crop(ggml_context* ctx, ggml_tensor* x, int64_t H, int64_t W, int ph, int pw,
                                 bool patch_last = true);
ggml_tensor* patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N,
                         bool patch_last = true);
ggml_tensor* unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len, int pt,
                           int ph, int pw, bool patch_last = true);

}  // namespace DiT

ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
