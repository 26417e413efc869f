#pragma once
// ggml keeps the graph record private; its leading fields have been stable
// for a long time: size, n_nodes, n_leafs, then the node, gradient,
// gradient-accumulator and leaf arrays. This mirrors them for the few places
// that need the leaf list. Every user checks the mirror against the public
// accessors (ggml_graph_size, ggml_graph_n_nodes, ggml_graph_node) before
// trusting it, so a different layout is caught instead of read as garbage.
#include "ggml.h"

struct GgmlGraphLayout {
    int size;
    int n_nodes;
    int n_leafs;
    ggml_tensor** nodes;
    ggml_tensor** grads;
    ggml_tensor** grad_accs;
    ggml_tensor** leafs;
};
