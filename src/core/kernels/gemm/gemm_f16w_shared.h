#pragma once
// Pieces the CPU operations on the F16-weight product's micro-kernel share:
// the variant a node was built for, per-thread scratch, panel padding and
// the chunk counter that follows a packed operand.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/platform/graph_abort.h"
#include "core/kernels/gemm/gemm_f16w_tiles.h"
#include "ggml.h"

namespace gemm_f16w_shared {

// The nodes carry the micro-kernel variant chosen when the graph was built
// (the packed layouts depend on it) in their userdata.
inline void* isa_userdata(GemmF16wIsa isa) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(isa) + 1);
}

inline GemmF16wIsa userdata_isa(void* p) {
    return static_cast<GemmF16wIsa>(reinterpret_cast<intptr_t>(p) - 1);
}

// Per-thread scratch (ggml's CPU threads live as long as the backend); one
// node's use ends before the next node starts.
inline float* scratch(size_t floats) {
    thread_local std::vector<float> buf;
    if (buf.size() < floats) {
        buf.resize(floats);
    }
    return buf.data();
}

inline int64_t padded_rows(int64_t M, int mr) {
    return (M + mr - 1) / mr * mr;
}

// A packed operand is followed by the product's chunk counter (one cache
// line, so the counter shares no line with the packed rows).
constexpr int64_t kCounterFloats = 16;

inline std::atomic<int64_t>* chunk_counter(const ggml_tensor* packed) {
    static_assert(sizeof(std::atomic<int64_t>) <= kCounterFloats * sizeof(float), "counter fits its slot");
    return reinterpret_cast<std::atomic<int64_t>*>(static_cast<float*>(packed->data) + ggml_nelements(packed) -
                                                   kCounterFloats);
}

// Runs body(m0, m1, n0, n1, widths) for the chunks of c over M weight rows
// and N activation rows (widths: the activation groups from n0), thread ith
// of nth. Each thread starts with its own chunk and then takes the next one
// not yet taken from `next`: a thread the system holds back (other
// processes, slower cores) does not leave the others waiting at the end of
// the node.
template <typename Body>
void for_each_chunk(const GemmF16wChunks& c, int64_t M, int64_t N, int nr, std::atomic<int64_t>* next, int ith,
                    int nth, Body&& body) {
    int widths[512];
    // The chunks before the tail of activation rows, then the tail's.
    const int64_t before = c.mchunks * ((c.tail + c.nc - 1) / c.nc);
    const int64_t chunks = before + (c.tail < N ? c.mchunks * ((N - c.tail + c.nt - 1) / c.nt) : 0);
    for (int64_t i = ith; i < chunks; i = nth + next->fetch_add(1, std::memory_order_relaxed)) {
        // A product over a large image runs for seconds: a cancel is taken
        // between chunks (the graph stops after this node).
        if (sd_graph_node_stop_items(ith, next, chunks)) {
            break;
        }
        const bool tail  = i >= before;
        const int64_t j  = tail ? i - before : i;
        const int64_t m0 = (j % c.mchunks) * c.mc;
        const int64_t n0 = tail ? c.tail + (j / c.mchunks) * c.nt : (j / c.mchunks) * c.nc;
        const int64_t m1 = std::min(M, m0 + c.mc);
        const int64_t n1 = tail ? std::min(N, n0 + c.nt) : std::min(c.tail, n0 + c.nc);
        int groups = 0;
        for (int64_t n = n0; n < n1; groups++) {
            widths[groups] = gemm_f16w_group_width(n1 - n, nr);
            n += widths[groups];
        }
        body(m0, m1, n0, n1, static_cast<const int*>(widths), groups);
    }
}

}  // namespace gemm_f16w_shared
