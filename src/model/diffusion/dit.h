#pragma once
// Patch folds for transformers on latents: pad to whole patches, patchify /
// unpatchify for images and videos, and the space-to-depth pair of the tiny
// autoencoders.
#include <cstdint>
#include <string>

#include "core/graph/ggml_extend.h"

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

// Block-count probe of the transformer families: the number after the first
// occurrence of marker in name ("x.layers.7.w" with "layers." gives 7), or -1
// when the marker is absent or not followed by a dotted piece. A piece that
// is no number reads as 0; an index of limit or more is not trusted (a
// damaged name) and gives -1 with *out_of_range set.
int64_t block_index(const std::string& name, const std::string& marker, int64_t limit, bool* out_of_range);

// Block stacks deeper than this are not a checkpoint but a damaged name.
constexpr int64_t kMaxBlockIndex = 4096;

// A configuration the weights do not make: "tag: " and fmt with up to three
// integers, for the load's error message.
std::string config_error(const char* tag, const char* fmt, long long a, long long b = 0, long long c = 0);

}  // namespace DiT

ggml_tensor* patchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t p, int64_t b = 1);
