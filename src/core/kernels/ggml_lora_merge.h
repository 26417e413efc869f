#pragma once
// A low-rank weight difference added straight into the stored weight rows,
// as CPU operations: w[o][k] += scale * sum_r up[o][r] * down[r][k].
//
// Built from ggml's operations the merge forms the whole difference as an
// F32 tensor (a product, a transposed copy and a scaling, each a pass over
// weight-sized memory) and then adds it to the weight. Here one node packs
// the down factor into the F16-weight product's panels and a second one
// runs the product's micro-kernel over blocks of weight rows, adding each
// block of the difference to the rows while it is in the cache: the weight
// is read and written once and no weight-sized buffer exists.
//
// Rounding follows ggml's separate operations: the sum over the rank in
// F32, times scale, then added to the weight's value in F32 and rounded to
// the weight's type. Only the order of the sum over the rank differs, so
// the merged weights equal those of ggml's graph to the rounding of the
// weight type.
#include "ggml.h"

// Operation kinds reported by ggml_ext_op_kind for the two nodes.
constexpr int GGML_OP_LORA_MERGE_PACK = GGML_OP_COUNT + 40;
constexpr int GGML_OP_LORA_MERGE_ROWS = GGML_OP_COUNT + 41;

// Whether ggml_lora_merge_rows can write into w: F16 or F32, contiguous,
// its data placed in host memory in ggml's plain layout (a weight in a
// repacking buffer is not).
bool ggml_lora_merge_rows_writable(const ggml_tensor* w);

// Whether ggml_lora_merge_rows(ctx, w, down, up, scale) applies: w a
// writable 2-D block of K x N (ne0 x ne1) values (a whole weight or rows of
// one, viewed as rows of K), down and up contiguous F16 or F32, up holding
// N rows of R values and down R rows of K values for some R >= 1.
bool ggml_lora_merge_rows_supported(const ggml_tensor* w, const ggml_tensor* down, const ggml_tensor* up);

// Adds scale * (up x down) into w in place (see above); returns the node
// (a view of w) to expand into the graph.
ggml_tensor* ggml_lora_merge_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* down, ggml_tensor* up, float scale);

void ggml_compute_forward_lora_merge_pack(ggml_tensor* dst, int ith, int nth, void* userdata);
void ggml_compute_forward_lora_merge_rows(ggml_tensor* dst, int ith, int nth, void* userdata);
