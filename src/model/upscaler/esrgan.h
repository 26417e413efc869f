#pragma once
// The residual-in-residual dense-block super-resolution network (ESRGAN
// family) and its runner. The layout (scale and block count) is read from the
// checkpoint's tensor names.
#include <map>
#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/tensor/tensor.h"

struct ESRGANConfig {
    int scale       = 4;
    int num_block   = 23;
    int num_in_ch   = 3;
    int num_out_ch  = 3;
    int num_feat    = 64;
    int num_grow_ch = 32;

    // Scale and block count of the checkpoint whose tensors lie under prefix
    // (empty: at the top level). Never fails: a checkpoint without any of
    // the probed names keeps the defaults.
    static ESRGANConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                            const std::string& prefix);

    // The body blocks named in the file must be numbered 0 ... n-1 without
    // gaps, so that a name cannot make the network larger than the file:
    // false with the reason otherwise. No body block at all is fine.
    static bool check_body_indices(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                   const std::string& prefix, std::string* error);
};

// Five 3x3 convolutions, each seeing the input and every earlier output;
// returns conv5 * 0.2 + x.
class ResidualDenseBlock : public GGMLBlock {
public:
    ResidualDenseBlock(int num_feat, int num_grow_ch);
    ~ResidualDenseBlock() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class RRDB : public GGMLBlock {
public:
    RRDB(int num_feat, int num_grow_ch);
    ~RRDB() = default;
    // rdb3(rdb2(rdb1(x))); the residual is the network's business.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class RRDBNet : public GGMLBlock {
public:
    int scale;
    int num_block;
    int num_in_ch;
    int num_out_ch;
    int num_feat;
    int num_grow_ch;
    explicit RRDBNet(ESRGANConfig config);
    ~RRDBNet() = default;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ESRGAN : public GGMLRunner {
public:
    ESRGANConfig config;
    std::shared_ptr<RRDBNet> network;  // null when the checkpoint's layout was refused

    ESRGAN(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
           std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~ESRGAN() override = default;

    std::string get_desc() override { return "esrgan"; }
    // x [W, H, num_in_ch, N] -> [W*scale, H*scale, num_out_ch, N] with the
    // rank of x; empty on failure. The compute buffer is kept for the next
    // tile; the owner frees it.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x);
};
