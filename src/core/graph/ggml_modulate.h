#pragma once
// Adaptive-norm modulation shared by the transformer families.
#include "ggml.h"

// x·(1 + scale) + shift, scale and shift broadcast over x (shift may be
// null). 1 + scale is formed on the small modulation tensor, so the
// activations go through one product and one sum instead of a product and
// two sums.
ggml_tensor* ggml_ext_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
