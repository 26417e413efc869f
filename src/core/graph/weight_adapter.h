#pragma once
// Run-time weight adapters (LoRA and friends) as seen by the layers: a layer
// either asks for a patched weight or lets the adapter run the whole
// operation with the adapter's contribution added.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"

class WeightAdapter {
public:
    enum class op_type_t : int32_t {
        OP_LINEAR = 0,
        OP_CONV2D = 1,
    };

    struct ForwardParams {
        struct linear_params_t {
            bool force_prec_f32 = false;
            float scale         = 1.f;
        };
        // Index 0 of each pair is the width axis.
        struct conv2d_params_t {
            int s0          = 1;
            int s1          = 1;
            int p0          = 0;
            int p1          = 0;
            int d0          = 1;
            int d1          = 1;
            bool direct     = false;
            bool circular_x = false;
            bool circular_y = false;
            float scale     = 1.f;
            bool panels     = false;
        };

        op_type_t op_type = op_type_t::OP_LINEAR;
        linear_params_t linear_params;
        conv2d_params_t conv2d_params;
    };

    virtual ~WeightAdapter() = default;

    // The weight with every adapter's difference for name added (may change
    // the type to F32); the weight itself when no adapter has one.
    virtual ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                                      const std::string& name) = 0;
    // The operation described by params with the adapters applied.
    virtual ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                           ggml_tensor* w, ggml_tensor* b, const std::string& prefix,
                                           ForwardParams params) = 0;
    // out plus every adapter's low-rank contribution computed from x (linear
    // layers whose weight cannot be patched).
    virtual ggml_tensor* add_lora_to_output(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x,
                                            ggml_tensor* w, ggml_tensor* out, const std::string& prefix,
                                            ForwardParams params) = 0;
    // Extra graph nodes a runner reserves while this adapter is attached.
    virtual size_t get_extra_graph_size() = 0;
};
