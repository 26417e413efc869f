/*
 * Gives graph-cut tests a network whose numbers are reproducible: weights and input come from sine
 * and cosine formulas, so two instances of the same size hold equal values. ToyNet allocates its
 * weights once, in the constructor, while build() replaces the input and the graph on each call,
 * so a graph pointer is good only until the next build() or free_graph(). compute_whole() runs the
 * uncut graph, and max_abs_diff() can measure another run against that result. The fixture creates
 * a CPU backend before a test and frees it afterwards.
 */
#pragma once
// A small block-structured network for graph-cut tests: a prelude, n blocks
// with their own weights and a final projection, with cut marks on the
// prelude and block outputs. Weights live in their own context and buffer;
// each build() makes a fresh compute graph over them.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

struct ToyNet {
    int dim      = 16;
    int tokens   = 4;
    int n_blocks = 3;
    bool mark    = true;
    bool skip    = true;  // last block also reads the prelude output
    ggml_context* params_ctx      = nullptr;
    ggml_backend_buffer_t weights = nullptr;
    ggml_tensor* w_in             = nullptr;
    std::vector<ggml_tensor*> w;
    std::vector<ggml_tensor*> b;
    ggml_tensor* w_out = nullptr;
    sd::ggml_graph_cut::ParamTensorSet params;

    ggml_context* ctx = nullptr;
    ggml_tensor* x    = nullptr;
    ggml_tensor* out  = nullptr;
    ggml_backend_buffer_t input_buffer = nullptr;
    ggml_context* input_ctx            = nullptr;

    ToyNet(int blocks, ggml_backend_t weights_backend, int d = 16) : dim(d), n_blocks(blocks) {
        // The last field turns on no_alloc, so this context holds only tensor headers and the data
        // goes into the weights buffer. Two tensors per block plus w_in and w_out are needed: 3
        // blocks use 8 of the 10 slots.
        ggml_init_params p{ggml_tensor_overhead() * (2 * blocks + 4), nullptr, true};
        params_ctx = ggml_init(p);
        w_in       = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim);
        ggml_set_name(w_in, "prelude.proj.weight");
        for (int i = 0; i < blocks; ++i) {
            w.push_back(ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim));
            ggml_format_name(w.back(), "transformer_blocks.%d.weight", i);
            b.push_back(ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, dim));
            ggml_format_name(b.back(), "transformer_blocks.%d.bias", i);
        }
        w_out = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim);
        ggml_set_name(w_out, "final_layer.weight");
        weights = ggml_backend_alloc_ctx_tensors(params_ctx, weights_backend);
        int k   = 0;
        // Tensors are visited in creation order, so k is 0 for w_in, 1 and 2 for the first block's
        // weight and bias, and 7 for w_out with 3 blocks. It shifts the phase, which keeps tensors
        // of equal shape from holding equal values.
        for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t; t = ggml_get_next_tensor(params_ctx, t)) {
            std::vector<float> v(ggml_nelements(t));
            for (size_t j = 0; j < v.size(); ++j) {
                v[j] = 0.25f * std::sin(0.37f * static_cast<float>(j + 1) + 1.3f * static_cast<float>(k));
            }
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            params.insert(t);
            ++k;
        }
    }
    // The backends passed in stay with the caller; only buffers and contexts are released here.
    ~ToyNet() {
        free_graph();
        ggml_backend_buffer_free(weights);
        ggml_free(params_ctx);
    }

    // Each pointer is cleared after its release, so repeated calls do nothing more. x and out are
    // not cleared and must not be read again before the next build().
    void free_graph() {
        if (ctx) {
            ggml_free(ctx);
            ctx = nullptr;
        }
        if (input_buffer) {
            ggml_backend_buffer_free(input_buffer);
            input_buffer = nullptr;
        }
        if (input_ctx) {
            ggml_free(input_ctx);
            input_ctx = nullptr;
        }
    }

    // Builds a fresh graph; the input lives in its own buffer on `backend`.
    ggml_cgraph* build(ggml_backend_t backend) {
        free_graph();
        ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
        input_ctx = ggml_init(ip);
        x         = ggml_new_tensor_2d(input_ctx, GGML_TYPE_F32, dim, tokens);
        ggml_set_name(x, "x");
        // The input gets its memory before the graph exists, so a graph allocator finds it already
        // placed and does not reuse its space for intermediate results.
        input_buffer = ggml_backend_alloc_ctx_tensors(input_ctx, backend);
        std::vector<float> xs(ggml_nelements(x));
        for (size_t j = 0; j < xs.size(); ++j) {
            xs[j] = std::cos(0.11f * static_cast<float>(j));
        }
        ggml_backend_tensor_set(x, xs.data(), 0, ggml_nbytes(x));

        ggml_init_params p{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
        ctx             = ggml_init(p);
        ggml_tensor* h0 = ggml_mul_mat(ctx, w_in, x);
        if (mark) {
            sd::ggml_graph_cut::mark_graph_cut(h0, "toy.prelude", "h");
        }
        ggml_tensor* h = h0;
        for (int i = 0; i < n_blocks; ++i) {
            // The product has shape dim x tokens; the bias has only dim elements and is broadcast
            // over the tokens.
            ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, w[i], h), b[i]);
            y              = ggml_tanh(ctx, y);
            h              = ggml_add(ctx, h, y);
            // This gives the last block a second, distant source: with 3 blocks, h0 has to stay
            // available while blocks 0 and 1 run, not just the output of the block before.
            if (skip && i == n_blocks - 1) {
                h = ggml_add(ctx, h, ggml_scale(ctx, h0, 0.5f));
            }
            if (mark) {
                sd::ggml_graph_cut::mark_graph_cut(h, "toy.blocks." + std::to_string(i), "h");
            }
        }
        out = ggml_scale(ctx, ggml_mul_mat(ctx, w_out, h), 0.5f);
        ggml_set_name(out, sd::ggml_graph_cut::kFinalResultName);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        return gf;
    }

    // Whole-graph reference result on `backend`.
    std::vector<float> compute_whole(ggml_backend_t backend) {
        ggml_cgraph* gf       = build(backend);
        ggml_gallocr_t allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        std::vector<float> result;
        // If allocation fails the compute is skipped, and either failure leaves the result empty,
        // which is how callers recognise it.
        if (ggml_gallocr_alloc_graph(allocr, gf) && ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS) {
            result.resize(ggml_nelements(out));
            // The output's memory belongs to allocr, so it has to be copied out before the
            // allocator is freed.
            ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
        }
        ggml_gallocr_free(allocr);
        return result;
    }
};

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Infinity exceeds every finite tolerance, so results of different length fail a comparison.
    // Two empty vectors give 0.
    if (a.size() != b.size()) {
        return INFINITY;
    }
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::fmax(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

// Segment names of a plan, in order.
inline std::vector<std::string> segment_names(const sd::ggml_graph_cut::Plan& plan) {
    std::vector<std::string> n;
    for (const auto& s : plan.segments) {
        n.push_back(s.name);
    }
    return n;
}

// Test fixture holding one CPU backend.
class CpuBackendTest : public ::testing::Test {
protected:
    void SetUp() override { cpu = sd_backend_cpu_init(); }
    // Locals of a test body are destroyed before this runs, so a ToyNet declared there frees its
    // buffers while the backend still exists.
    void TearDown() override { ggml_backend_free(cpu); }
    ggml_backend_t cpu = nullptr;
};
