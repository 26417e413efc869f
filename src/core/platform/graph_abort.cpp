/*
 * Keeps the calling thread's chain of abort scopes, linked through outer_, and its count of node
 * marks, so other threads see neither.
 */
#include "core/platform/graph_abort.h"

namespace {

thread_local const SDGraphAbortScope* t_abort_scope = nullptr;
thread_local int t_node_abort_marks                  = 0;

}  // namespace

SDGraphAbortScope::SDGraphAbortScope(Callback should_abort, void* data)
    : should_abort_(should_abort), data_(data), outer_(t_abort_scope) {
    t_abort_scope = this;
}

SDGraphAbortScope::~SDGraphAbortScope() {
    // Scopes must end in reverse order on the thread that made them, or this would reinstate a
    // dead one.
    t_abort_scope = outer_;
}

bool sd_graph_abort_requested() {
    return t_abort_scope != nullptr && t_abort_scope->should_abort();
}

bool sd_graph_abort_scope_active() {
    return t_abort_scope != nullptr;
}

SDGraphNodeAbortMark::SDGraphNodeAbortMark(bool mark) : mark_(mark) {
    if (mark_) {
        t_node_abort_marks++;
    }
}

SDGraphNodeAbortMark::~SDGraphNodeAbortMark() {
    if (mark_) {
        t_node_abort_marks--;
    }
}

bool sd_graph_node_abort_requested() {
    // Without a mark the callback is not run.
    return t_node_abort_marks > 0 && sd_graph_abort_requested();
}
