#pragma once
// The abort scope of the graphs a thread computes: what a cancel reaches
// while a graph runs, between its nodes and inside long operations.

#include <atomic>

// While a scope lives on a thread, every graph that thread computes on a CPU
// backend asks should_abort(data) after each node and stops with
// GGML_STATUS_ABORTED when it answers true; long operations of ours ask it
// between their work items on that thread. Scopes nest; the innermost
// decides.
class SDGraphAbortScope {
public:
    using Callback = bool (*)(void* data);
    SDGraphAbortScope(Callback should_abort, void* data);
    ~SDGraphAbortScope();
    SDGraphAbortScope(const SDGraphAbortScope&)            = delete;
    SDGraphAbortScope& operator=(const SDGraphAbortScope&) = delete;

    bool should_abort() const { return should_abort_ != nullptr && should_abort_(data_); }

private:
    Callback should_abort_;
    void* data_;
    const SDGraphAbortScope* outer_;
};

// The calling thread's innermost scope asks to stop (false without one).
bool sd_graph_abort_requested();
// The calling thread has a scope (its graphs need the per-node question).
bool sd_graph_abort_scope_active();

// Marks, on the thread computing a graph, that the graph stops after the
// running node when the scope asks: only then may a long operation cut its
// own work short (its output is never read). Marks nest.
class SDGraphNodeAbortMark {
public:
    explicit SDGraphNodeAbortMark(bool mark);
    ~SDGraphNodeAbortMark();
    SDGraphNodeAbortMark(const SDGraphNodeAbortMark&)            = delete;
    SDGraphNodeAbortMark& operator=(const SDGraphNodeAbortMark&) = delete;

private:
    bool mark_;
};

// Asked by a long operation on the thread computing the graph (work item
// or thread 0): the graph is marked and its scope asks to stop.
bool sd_graph_node_abort_requested();

// For the work-item loops of long operations whose threads take items from
// a shared counter: on thread 0 (the thread that computes the graph and
// holds its scope) a stop hands out the items left as done, so that every
// thread ends after the item in hand; true when thread 0 is to stop.
template <typename Counter, typename Count>
bool sd_graph_node_stop_items(int ith, Counter* next, Count items) {
    if (ith != 0 || !sd_graph_node_abort_requested()) {
        return false;
    }
    next->store(items, std::memory_order_relaxed);
    return true;
}
