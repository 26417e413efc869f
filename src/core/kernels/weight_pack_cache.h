#pragma once
// Packed weights kept with the weights.
//
// The products and convolutions on our micro-kernels read their weight in a
// layout of their own (panels, pairs, Winograd-transformed kernels). Packing
// it on every evaluation costs a pass over every weight, written out again,
// each sampling step; here a weight's packed form is made on its first use
// and kept in memory of its own, and later evaluations skip the packing.
//
// Only weights proper are kept: leaf tensors (no operation computes them) in
// a host buffer marked as holding weights (the weight manager's buffers, and
// the buffer over a file mapping whose tensors are used in place), resident
// when the graph is built (a weight the manager loads for the computation is
// packed per call the first time and kept from the next graph on). A weight computed in the graph
// (an adapter's difference added at run time, a cast) is packed per call as
// before. A kept pack serves an evaluation only while all of these hold:
// - the weight tensor is at the same address (when the graph is built and
//   when it runs) with the same type, extents and strides, and the pack has
//   the same layout (packing function and its variant);
// - no weight has been written since it was packed: every engine path that
//   writes weights (the loader, a graph computation that writes into a
//   weight buffer, adapters merged into weights) calls
//   weight_pack_cache_weights_changed(), and code writing weights directly
//   must do so too;
// - a fingerprint of 64 values spread over the weight is unchanged (a second
//   guard: a whole-tensor rewrite that skipped the notification is caught).
// Otherwise the pack is made again in place on the next use.
//
// The memory kept is bounded (weight_pack_cache_set_budget); past the bound
// further weights are packed per call.
#include <cstddef>
#include <cstdint>

#include "core/platform/weights_epoch.h"
#include "ggml.h"

namespace sd::platform {
struct MemoryLimit;
}

// A node computing the packed form of weight w by fun (a ggml custom kernel
// writing `floats` F32 values, the last gemm_f16w_shared::kCounterFloats of
// them the consumer's chunk counter, into dst->data from dst->src[0] == w)
// with userdata. Where w is a kept weight this node's own output is only the
// counter and the packed values live in the cache; either way the consumer
// reads them through weight_pack_data and its counter through
// gemm_f16w_shared::chunk_counter of this node.
ggml_tensor* weight_pack_node(ggml_context* ctx, ggml_tensor* w, int64_t floats, ggml_custom_op_t fun,
                              void* userdata);

// The packed values of a node made by weight_pack_node (or of any other
// packing node: its own data).
const float* weight_pack_data(const ggml_tensor* packed);

// The packing kernel of a node made by weight_pack_node (ggml_ext_op_kind
// reports a kept-pack node as the packing it stands for), null for another
// node.
ggml_custom_op_t weight_pack_fun(const ggml_tensor* packed);

// Whether w qualifies to be kept (a leaf in a host weight buffer).
bool weight_pack_cacheable(const ggml_tensor* w);

// The kept packs of weights in [begin, begin + bytes) are freed, for a
// weight buffer about to be freed. No graph built over those weights may be
// computed afterwards.
void weight_pack_cache_release(const void* begin, size_t bytes);

// Bytes kept at most (default: weight_pack_cache_default_budget of this
// process's memory limit, found once); 0 keeps none. Applies to weights
// first seen from now on.
void weight_pack_cache_set_budget(size_t bytes);
size_t weight_pack_cache_budget();

// The default bound for a process that may use `limit`: 4 GiB or a quarter
// of the limit (the smallest of physical memory, the control group's limit
// and the address-space limit), whichever is less; QD_WEIGHT_PACK_CACHE_MIB
// from the environment, a number of MiB, replaces it.
size_t weight_pack_cache_default_budget(const sd::platform::MemoryLimit& limit);

// Bytes kept now, and packs made so far (first uses and re-packs after a
// change): for tests and benches.
size_t weight_pack_cache_bytes();
int64_t weight_pack_cache_packs_made();

// The node's kernel.
void ggml_compute_forward_weight_pack_cached(ggml_tensor* dst, int ith, int nth, void* userdata);
