#include "core/kernels/weight_pack_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/kernels/custom_op_params.h"
#include "core/kernels/gemm/gemm_f16w_shared.h"
#include "core/platform/memory_limits.h"
#include "core/platform/util.h"
#include "ggml-backend.h"

#ifdef _WIN32
#include <malloc.h>
#endif

using gemm_f16w_shared::chunk_counter;
using gemm_f16w_shared::kCounterFloats;

namespace {

// Kept forms are a speed-up, never a need: on a small machine, or in a
// process held to less than the machine (a control group, an address-space
// limit), they must not take the memory the weights and graphs themselves
// want.
size_t default_bound_of(const sd::platform::MemoryLimit& limit) {
    size_t budget = size_t(4) << 30;
    if (limit.bytes > 0) {
        budget = std::min<size_t>(budget, static_cast<size_t>(limit.bytes / 4));
    }
    return budget;
}

// QD_WEIGHT_PACK_CACHE_MIB, when it is set to a number of MiB.
bool environment_budget(size_t& bytes) {
    const char* e = std::getenv("QD_WEIGHT_PACK_CACHE_MIB");
    if (e == nullptr) {
        return false;
    }
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(e, &end, 10);
    if (end == e) {
        return false;
    }
    bytes = static_cast<size_t>(mib) << 20;
    return true;
}

float* alloc_aligned(size_t bytes) {
#ifdef _WIN32
    return static_cast<float*>(_aligned_malloc(bytes, 64));
#else
    return static_cast<float*>(std::aligned_alloc(64, bytes));
#endif
}

struct FreeAligned {
#ifdef _WIN32
    void operator()(float* p) const { _aligned_free(p); }
#else
    void operator()(float* p) const { std::free(p); }
#endif
};

// What a pack is of: the weight's place and shape and the packing.
struct Key {
    const void* data;
    ggml_type type;
    int64_t ne[4];
    size_t nb[4];
    ggml_custom_op_t fun;
    void* userdata;
    int64_t floats;

    bool operator==(const Key& o) const {
        return data == o.data && type == o.type && std::equal(ne, ne + 4, o.ne) && std::equal(nb, nb + 4, o.nb) &&
               fun == o.fun && userdata == o.userdata && floats == o.floats;
    }
};

struct Entry {
    Key key;
    std::unique_ptr<float, FreeAligned> data;
    size_t bytes = 0;
    // Guarded by the cache's mutex: the pack holds the weight as of this
    // epoch and fingerprint when valid; while a computation packs it, owner
    // is that computation's node and done counts its threads finished.
    bool valid          = false;
    uint64_t valid_epoch = 0, valid_print = 0;
    const void* valid_data = nullptr;
    const ggml_tensor* owner = nullptr;
    uint64_t owner_epoch = 0, owner_print = 0;
    int done = 0;
};

// The bound of the process, found once (the cache is made once), logged so
// that a run in a container or under a limit says what it was held to.
size_t default_budget() {
    size_t budget = 0;
    if (environment_budget(budget)) {
        LOG_DEBUG("weight pack cache: keeping at most %.2f MB of packed weights (QD_WEIGHT_PACK_CACHE_MIB)",
                  budget / 1048576.0);
        return budget;
    }
    const sd::platform::MemoryLimit limit = sd::platform::process_memory().limit();
    budget                                = default_bound_of(limit);
    LOG_DEBUG("weight pack cache: keeping at most %.2f MB of packed weights (a quarter of the %s limit of %.2f MB, "
              "at most 4096.00 MB)",
              budget / 1048576.0, sd::platform::memory_limit_source_name(limit.source), limit.bytes / 1048576.0);
    return budget;
}

struct Cache {
    std::mutex mu;
    std::vector<std::unique_ptr<Entry>> entries;
    size_t bytes  = 0;
    size_t budget = default_budget();
};

Cache& cache() {
    static Cache* c = new Cache();  // lives until exit: graphs may outlive static destructors
    return *c;
}

// Weight buffers freed by code that does not link this library (the weight
// manager) release their packs through the hook.
const bool g_hooked = (set_weights_released_hook(&weight_pack_cache_release), true);

std::atomic<int64_t> g_packs{0};

// 64 words spread evenly over the weight's bytes, mixed.
uint64_t fingerprint(const ggml_tensor* w) {
    const size_t n   = ggml_nbytes(w) / 8;
    const auto* base = static_cast<const unsigned char*>(w->data);
    uint64_t h       = 0x9e3779b97f4a7c15ull ^ n;
    if (n == 0) {
        return h;
    }
    for (size_t i = 0; i < 64; i++) {
        uint64_t v;
        std::memcpy(&v, base + 8 * (i * (n - 1) / 63), 8);
        h = (h ^ v) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    return h;
}

Key key_of(const ggml_tensor* w, ggml_custom_op_t fun, void* userdata, int64_t floats) {
    Key k{};
    k.data = w->data;
    k.type = w->type;
    for (int i = 0; i < 4; i++) {
        k.ne[i] = w->ne[i];
        k.nb[i] = w->nb[i];
    }
    k.fun      = fun;
    k.userdata = userdata;
    k.floats   = floats;
    return k;
}

Entry* find_or_add(const Key& k) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    for (const auto& e : c.entries) {
        if (e->key == k) {
            return e.get();
        }
    }
    const size_t bytes = (static_cast<size_t>(k.floats) * sizeof(float) + 63) / 64 * 64;
    if (c.bytes + bytes > c.budget) {
        return nullptr;
    }
    auto* p = alloc_aligned(bytes);
    if (p == nullptr) {
        return nullptr;
    }
    auto e = std::make_unique<Entry>();
    e->key = k;
    e->data.reset(p);
    e->bytes = bytes;
    c.bytes += bytes;
    c.entries.push_back(std::move(e));
    return c.entries.back().get();
}

bool is_cached_node(const ggml_tensor* t) {
    if (t->op != GGML_OP_CUSTOM) {
        return false;
    }
    const CustomOpParams p = custom_op_params(t);
    return p.fun == &ggml_compute_forward_weight_pack_cached;
}

}  // namespace

size_t weight_pack_cache_default_budget(const sd::platform::MemoryLimit& limit) {
    size_t budget = 0;
    return environment_budget(budget) ? budget : default_bound_of(limit);
}

bool weight_pack_cacheable(const ggml_tensor* w) {
    if (w->op != GGML_OP_NONE || w->view_src != nullptr || w->data == nullptr || w->buffer == nullptr) {
        return false;
    }
    return ggml_backend_buffer_get_usage(w->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS &&
           ggml_backend_buffer_is_host(w->buffer);
}

ggml_tensor* weight_pack_node(ggml_context* ctx, ggml_tensor* w, int64_t floats, ggml_custom_op_t fun,
                              void* userdata) {
    ggml_tensor* src[] = {w};
    Entry* e = weight_pack_cacheable(w) ? find_or_add(key_of(w, fun, userdata, floats)) : nullptr;
    if (e == nullptr) {
        return ggml_custom_4d(ctx, GGML_TYPE_F32, floats, 1, 1, 1, src, 1, fun, GGML_N_TASKS_MAX, userdata);
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, kCounterFloats, 1, 1, 1, src, 1, ggml_compute_forward_weight_pack_cached,
                          GGML_N_TASKS_MAX, e);
}

const float* weight_pack_data(const ggml_tensor* packed) {
    if (!is_cached_node(packed)) {
        return static_cast<const float*>(packed->data);
    }
    const CustomOpParams p = custom_op_params(packed);
    return static_cast<const Entry*>(p.userdata)->data.get();
}

ggml_custom_op_t weight_pack_fun(const ggml_tensor* packed) {
    if (!is_cached_node(packed)) {
        return nullptr;
    }
    const CustomOpParams p = custom_op_params(packed);
    return static_cast<const Entry*>(p.userdata)->key.fun;
}

void ggml_compute_forward_weight_pack_cached(ggml_tensor* dst, int ith, int nth, void* userdata) {
    auto* e        = static_cast<Entry*>(userdata);
    const ggml_tensor* w = dst->src[0];
    if (ith == 0) {
        // The consumer's chunk counter is this node's own (one per graph).
        new (chunk_counter(dst)) std::atomic<int64_t>(0);
    }
    const uint64_t epoch = weights_epoch();
    const uint64_t print = fingerprint(w);
    Cache& c             = cache();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(c.mu);
            if (e->valid && e->valid_epoch == epoch && e->valid_print == print && e->valid_data == w->data) {
                return;
            }
            if (e->owner == nullptr) {
                e->valid       = false;
                e->owner       = dst;
                e->owner_epoch = epoch;
                e->owner_print = print;
                e->done        = 0;
            }
            if (e->owner == dst) {
                break;
            }
        }
        // Another computation is packing this weight: its pack serves us.
        std::this_thread::yield();
    }
    // The packing kernel writes into the kept memory as if it were its node.
    ggml_tensor shadow = *dst;
    shadow.data        = e->data.get();
    shadow.ne[0]       = e->key.floats;
    shadow.nb[1] = shadow.nb[2] = shadow.nb[3] = shadow.nb[0] * static_cast<size_t>(e->key.floats);
    e->key.fun(&shadow, ith, nth, e->key.userdata);
    std::lock_guard<std::mutex> lock(c.mu);
    if (++e->done == nth) {
        e->valid       = true;
        e->valid_epoch = e->owner_epoch;
        e->valid_print = e->owner_print;
        e->valid_data  = w->data;
        e->owner       = nullptr;
        g_packs.fetch_add(1, std::memory_order_relaxed);
    }
}

void weight_pack_cache_release(const void* begin, size_t bytes) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    const auto* b = static_cast<const char*>(begin);
    auto& v       = c.entries;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::unique_ptr<Entry>& e) {
                               const auto* d = static_cast<const char*>(e->key.data);
                               if (d < b || d >= b + bytes) {
                                   return false;
                               }
                               c.bytes -= e->bytes;
                               return true;
                           }),
            v.end());
}

void weight_pack_cache_set_budget(size_t bytes) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.budget = bytes;
}

size_t weight_pack_cache_budget() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.budget;
}

size_t weight_pack_cache_bytes() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.bytes;
}

int64_t weight_pack_cache_packs_made() {
    return g_packs.load(std::memory_order_relaxed);
}
