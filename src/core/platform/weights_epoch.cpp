/*
 * Keeps an atomic write counter, which lets holders of derived data notice changed weights, and
 * one replaceable hook that is told of weights about to be freed.
 */
#include "core/platform/weights_epoch.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_epoch{1};
}  // namespace

void weight_pack_cache_weights_changed() {
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t weights_epoch() {
    return g_epoch.load(std::memory_order_acquire);
}

namespace {
std::atomic<void (*)(const void*, size_t)> g_released_hook{nullptr};
}  // namespace

void weights_released(const void* begin, size_t bytes) {
    // Loaded once, so the pointer tested is the one called.
    if (auto hook = g_released_hook.load(std::memory_order_acquire)) {
        hook(begin, bytes);
    }
}

void set_weights_released_hook(void (*hook)(const void* begin, size_t bytes)) {
    g_released_hook.store(hook, std::memory_order_release);
}
