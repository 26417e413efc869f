#pragma once
// A count of writes into weights, for what is derived from weights and kept
// (packed weights): it must be made again once the count has moved.
#include <cstddef>
#include <cstdint>

// Weights were written (loaded, adapters merged, copied into): forms kept of
// them are checked again on their next use.
void weight_pack_cache_weights_changed();

// The count so far.
uint64_t weights_epoch();

// Weights in [begin, begin + bytes) are about to be freed: what was kept of
// them is released through the function set by set_weights_released_hook
// (the packed-weight cache sets it where it is linked).
void weights_released(const void* begin, size_t bytes);
void set_weights_released_hook(void (*hook)(const void* begin, size_t bytes));
