#pragma once
// What ggml keeps in op_params of a GGML_OP_CUSTOM node: the operation's
// function, its task count and its user data. Code that recognises its own
// custom nodes in a graph reads them back through custom_op_params.
#include <cstring>

#include "ggml.h"

struct CustomOpParams {
    ggml_custom_op_t fun;
    int n_tasks;
    void* userdata;
};
static_assert(sizeof(CustomOpParams) <= GGML_MAX_OP_PARAMS, "custom op params do not fit");

inline CustomOpParams custom_op_params(const ggml_tensor* t) {
    CustomOpParams p;
    std::memcpy(&p, t->op_params, sizeof(p));
    return p;
}
