/*
 * Lets tests observe which weights a GGMLRunner asks its manager to place, and run the same
 * network with weights left alone or moved between backends. ToyRunner creates and fills its own
 * weights, passes the manager to its base class, and run() builds the graph inside a callback
 * given to compute(). RecordingManager only logs assignments, while MovingManager also reallocates
 * the tensors on the requested backend. max_diff() compares the outputs of two runs.
 */
#pragma once
// A recording weight manager and a small marked network as a runner, for the
// runner-side graph-cut and layer-split tests.
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"

namespace toy {

namespace gc = sd::ggml_graph_cut;

// Leaves every tensor where it is, so the release methods have nothing to undo.
class RecordingManager : public RunnerWeightManager {
public:
    // One entry per assignment call, in call order, with the requested tensors and their target.
    // The tensors are pointers, so their buffers may change after the entry was made.
    std::vector<std::pair<std::vector<ggml_tensor*>, ggml_backend_t>> assigned;
    size_t prepare_calls = 0;
    // Set to false to make an assignment report failure; the call is still logged first.
    bool assign_result   = true;
    bool assign_compute_backend(const std::vector<ggml_tensor*>& t, ggml_backend_t b) override {
        assigned.emplace_back(t, b);
        return assign_result;
    }
    bool prepare_params(const std::vector<ggml_tensor*>& t) override {
        // Calls with an empty list are not counted, so the number reflects only requests that name
        // weights.
        prepare_calls += t.empty() ? 0 : 1;
        return true;
    }
    void release_compute_backend_params(const std::vector<ggml_tensor*>&) override {}
    void release_params_backend_params(const std::vector<ggml_tensor*>&) override {}
};

// A manager that really moves weights to the backend they are assigned to,
// as the weight manager does for a layer split across devices.
class MovingManager : public RecordingManager {
public:
    // Owned here and freed only in the destructor. Moved tensors point into these buffers, so the
    // manager must outlive their last use.
    std::vector<ggml_backend_buffer_t> buffers;
    ~MovingManager() override {
        for (auto b : buffers) {
            ggml_backend_buffer_free(b);
        }
    }
    bool assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) override {
        // Called for the log alone; its return value is dropped, so assign_result has no effect in
        // this class.
        RecordingManager::assign_compute_backend(tensors, backend);
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
        std::vector<ggml_tensor*> moving;
        size_t size = 0;
        for (ggml_tensor* t : tensors) {
            // A tensor already in a buffer of the target type stays put, so assigning the same
            // list twice to one backend allocates nothing the second time.
            if (t->buffer && ggml_backend_buffer_get_type(t->buffer) == buft) {
                continue;
            }
            moving.push_back(t);
            // The linear allocator places each tensor at an aligned offset, so sizes are rounded
            // up before summing: 100 bytes at an alignment of 32 count as 128. Unrounded sums
            // could leave the buffer too small.
            size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), ggml_backend_buft_get_alignment(buft));
        }
        if (moving.empty()) {
            return true;
        }
        ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, size);
        if (!buf) {
            return false;
        }
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        buffers.push_back(buf);
        ggml_tallocr talloc = ggml_tallocr_new(buf);
        for (ggml_tensor* t : moving) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            // The data must be read while the tensor still points to its old buffer. Both pointers
            // are then cleared because the allocator accepts only a tensor without a place.
            ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
            t->buffer = nullptr;
            t->data   = nullptr;
            if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) {
                return false;
            }
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
        return true;
    }
};

// prelude projection, n residual blocks, final projection; cut marks on the
// prelude and on every block output
class ToyRunner : public GGMLRunner {
public:
    // Holds blocks + 2 matrices: index 0 is the prelude, i + 1 belongs to block i, and the last is
    // the final projection. The tensor names follow this index, so block 0 uses "blocks.1.weight".
    std::vector<ggml_tensor*> weights;
    ggml_backend_buffer_t buffer = nullptr;
    int dim = 16, blocks = 3;
    bool mark = true;
    bool mark_views = false;  // mark a view of each block output (as a reshape in a network makes)

    ToyRunner(ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> wm, int n) : GGMLRunner(backend, wm), blocks(n) {
        for (int i = 0; i < n + 2; ++i) {
            ggml_tensor* w = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim);
            ggml_format_name(w, "blocks.%d.weight", i);
            weights.push_back(w);
        }
        buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (size_t k = 0; k < weights.size(); ++k) {
            std::vector<float> v(dim * dim);
            for (size_t j = 0; j < v.size(); ++j) {
                v[j] = 0.2f * std::sin(0.31f * (j + 1) + 0.7f * k);
            }
            ggml_backend_tensor_set(weights[k], v.data(), 0, ggml_nbytes(weights[k]));
        }
    }
    // Frees the original buffer even if a manager has since moved the tensors; the moved data
    // belongs to that manager.
    ~ToyRunner() override { ggml_backend_buffer_free(buffer); }
    std::string get_desc() override { return "toy"; }

    std::optional<sd::Tensor<float>> run() {
        std::vector<float> xs(dim * 4);
        for (size_t j = 0; j < xs.size(); ++j) {
            xs[j] = std::cos(0.13f * j);
        }
        sd::Tensor<float> x({dim, 4}, xs);
        return compute<float>(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(1024);
                ggml_tensor* h  = ggml_mul_mat(compute_ctx, weights[0], make_input(x));
                if (mark) {
                    gc::mark_graph_cut(h, "toy.prelude", "h");
                }
                for (int i = 0; i < blocks; ++i) {
                    h = ggml_add(compute_ctx, h, ggml_tanh(compute_ctx, ggml_mul_mat(compute_ctx, weights[i + 1], h)));
                    if (mark_views) {
                        // The shape is already dim x 4, so no value changes; the step only makes
                        // the marked tensor a view of the sum.
                        h = ggml_reshape_2d(compute_ctx, h, dim, 4);
                    }
                    if (mark) {
                        gc::mark_graph_cut(h, "toy.blocks." + std::to_string(i), "h");
                    }
                }
                // The final projection carries no mark, so 3 blocks give 4 marks: the prelude and
                // one per block.
                ggml_build_forward_expand(gf, ggml_mul_mat(compute_ctx, weights[blocks + 1], h));
                return gf;
            },
            1);
    }
};

inline float max_diff(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    if (a.values().size() != b.values().size()) {
        return INFINITY;
    }
    float m = 0;
    for (size_t i = 0; i < a.values().size(); ++i) {
        m = std::fmax(m, std::fabs(a.values()[i] - b.values()[i]));
    }
    return m;
}

}  // namespace toy
