/*
 * Enlarges images by 1, 2 or 4 with an RRDB convolution network built as a ggml graph. The block
 * count and scale come from the tensor names, and the ESRGAN constructor checks the block
 * numbering before it derives them and builds the network. A refused file leaves network null, and
 * compute then yields an empty tensor. In the graph, first features run through the body blocks,
 * are added back to the body's result, and are upsampled in steps of two before the last
 * convolutions.
 */
#include "model/upscaler/esrgan.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/graph/ggml_graph_cut.h"
#include "core/kernels/ggml_transpose_cont.h"
#include "core/platform/util.h"

namespace {

// Stride 1 and padding 1 keep width and height unchanged, which the concatenations and residual
// sums below depend on.
std::shared_ptr<Conv2d> conv3x3(int in, int out) {
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1}, true);
}

// Takes a prefix without a trailing dot, as has_tensor does: "up" gives "up.body.", an empty one
// "body.".
std::string body_prefix(const std::string& prefix) { return prefix.empty() ? "body." : prefix + ".body."; }

bool has_tensor(const OrderedMap<std::string, TensorStorage>& map, const std::string& prefix, const std::string& name) {
    return map.find(prefix.empty() ? name : prefix + "." + name) != map.end();
}

// The block index of a name under the body prefix: the leading decimal
// digits of the text before the next "." (as std::stoi reads them); false
// when there is no further ".", no digit, or the value overflows an int.
bool body_index(const std::string& name, const std::string& head, int& index) {
    if (name.compare(0, head.size(), head) != 0) {
        return false;
    }
    const size_t dot = name.find('.', head.size());
    if (dot == std::string::npos) {
        return false;
    }
    const std::string text = name.substr(head.size(), dot - head.size());
    const char* begin      = text.c_str();
    char* end              = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno                  = 0;
    const long v           = std::strtol(begin, &end, 10);
    // ERANGE covers platforms with a 32-bit long; the explicit bounds cover those where long is
    // wider than int. A signed text such as "-1" gets through here and is turned down by
    // check_body_indices.
    if (end == begin || errno == ERANGE || v > 2147483647L || v < -2147483647L - 1) {
        return false;
    }
    index = static_cast<int>(v);
    return true;
}

}  // namespace

// The block count is the highest index plus one, so it is right only for numbering without gaps;
// check_body_indices has to pass first. The channel counts are not read from the weights and keep
// their defaults.
ESRGANConfig ESRGANConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                               const std::string& prefix) {
    ESRGANConfig config;
    const std::string head = body_prefix(prefix);
    int blocks             = 0;
    for (const auto& e : tensor_storage_map) {
        int index = 0;
        if (body_index(e.first, head, index) && index + 1 > blocks) {
            blocks = index + 1;
        }
    }
    const bool up2 = has_tensor(tensor_storage_map, prefix, "conv_up2.weight");
    const bool up1 = has_tensor(tensor_storage_map, prefix, "conv_up1.weight");
    if (blocks >= 1) {
        config.num_block = blocks;
        // conv_up2 exists only in 4x networks, so it is tested first; conv_up1 alone means 2x, and
        // neither means that the size stays.
        config.scale     = up2 ? 4 : (up1 ? 2 : 1);
    } else {
        // Without body blocks num_block keeps its default and the scale is still taken from the
        // other layers. If none of the known names is present, the defaults are returned as they
        // are.
        const bool any = has_tensor(tensor_storage_map, prefix, "conv_first.weight") ||
                         has_tensor(tensor_storage_map, prefix, "conv_hr.weight") ||
                         has_tensor(tensor_storage_map, prefix, "conv_last.weight");
        if (up2) {
            config.scale = 4;
        } else if (up1) {
            config.scale = 2;
        } else if (any) {
            config.scale = 1;
        } else {
            return config;
        }
    }
    LOG_DEBUG("esrgan: scale = %d, num_block = %d, num_in_ch = %d, num_out_ch = %d, num_feat = %d, num_grow_ch = %d",
              config.scale, config.num_block, config.num_in_ch, config.num_out_ch, config.num_feat,
              config.num_grow_ch);
    return config;
}

// Accepts a file without body blocks. On failure the reason goes to error, which may be null; on
// success error is left untouched.
bool ESRGANConfig::check_body_indices(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                      const std::string& prefix, std::string* error) {
    const std::string head = body_prefix(prefix);
    std::set<int> seen;
    int largest = -1;
    for (const auto& e : tensor_storage_map) {
        int index = 0;
        if (body_index(e.first, head, index)) {
            if (index < 0) {
                if (error) *error = "esrgan body block index below 0 in '" + e.first + "'";
                return false;
            }
            seen.insert(index);
            largest = index > largest ? index : largest;
        }
    }
    // A block has several tensors, hence the set of distinct indices. None is negative here, so
    // they run from 0 to largest exactly when there are largest + 1 of them: 0, 1, 3 gives 4
    // against 3 and is refused.
    if (largest >= 0 && static_cast<size_t>(largest) + 1 != seen.size()) {
        if (error) {
            *error = "esrgan body blocks are not numbered 0 to " + std::to_string(largest) + " without gaps (" +
                     std::to_string(seen.size()) + " distinct blocks in the file)";
        }
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ blocks

ResidualDenseBlock::ResidualDenseBlock(int num_feat, int num_grow_ch) {
    for (int i = 0; i < 4; i++) {
        blocks["conv" + std::to_string(i + 1)] = conv3x3(num_feat + i * num_grow_ch, num_grow_ch);
    }
    blocks["conv5"] = conv3x3(num_feat + 4 * num_grow_ch, num_feat);
}

ggml_tensor* ResidualDenseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* c  = x;
    for (int i = 1; i <= 4; i++) {
        ggml_tensor* xi = child<Conv2d>("conv" + std::to_string(i))->forward(ctx, c);
        xi              = ggml_leaky_relu(g, xi, 0.2f, true);
        // Axis 2 is the channel axis. The order, input first and then the outputs by number, is
        // what the weights of the next convolution expect.
        c               = ggml_concat(g, c, xi, 2);
    }
    ggml_tensor* x5 = child<Conv2d>("conv5")->forward(ctx, c);
    x5              = ggml_ext_cont(g, x5);
    // conv5 has no activation; its output is damped to a fifth before the input is added, so the
    // block learns a small correction to x.
    return ggml_add(g, ggml_scale(g, x5, 0.2f), x);
}

RRDB::RRDB(int num_feat, int num_grow_ch) {
    blocks["rdb1"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
    blocks["rdb2"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
    blocks["rdb3"] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
}

// Only chains the three dense blocks. The outer residual of the RRDB, scale 0.2 plus input, is
// applied by RRDBNet::forward, so using this block elsewhere means adding it there.
ggml_tensor* RRDB::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<ResidualDenseBlock>("rdb1")->forward(ctx, x);
    x = child<ResidualDenseBlock>("rdb2")->forward(ctx, x);
    return child<ResidualDenseBlock>("rdb3")->forward(ctx, x);
}

RRDBNet::RRDBNet(ESRGANConfig c)
    : scale(c.scale),
      num_block(c.num_block),
      num_in_ch(c.num_in_ch),
      num_out_ch(c.num_out_ch),
      num_feat(c.num_feat),
      num_grow_ch(c.num_grow_ch) {
    blocks["conv_first"] = conv3x3(num_in_ch, num_feat);
    for (int i = 0; i < num_block; i++) {
        blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(num_feat, num_grow_ch);
    }
    blocks["conv_body"] = conv3x3(num_feat, num_feat);
    // A scale of 4 creates both upsampling layers, a scale of 2 only the first. forward tests the
    // same conditions, and the two must stay in step.
    if (scale > 1) {
        blocks["conv_up1"] = conv3x3(num_feat, num_feat);
    }
    if (scale == 4) {
        blocks["conv_up2"] = conv3x3(num_feat, num_feat);
    }
    blocks["conv_hr"]   = conv3x3(num_feat, num_feat);
    blocks["conv_last"] = conv3x3(num_feat, num_out_ch);
}

ggml_tensor* RRDBNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    namespace cut   = sd::ggml_graph_cut;
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* feat = child<Conv2d>("conv_first")->forward(ctx, x);
    cut::mark_graph_cut(feat, "esrgan.prelude", "feat");
    ggml_tensor* body = feat;
    for (int i = 0; i < num_block; i++) {
        ggml_tensor* t = child<RRDB>("body." + std::to_string(i))->forward(ctx, body);
        // The outer residual of the RRDB, which RRDB::forward leaves out.
        body           = ggml_add(g, ggml_ext_scale(g, t, 0.2f), body);
        cut::mark_graph_cut(body, "esrgan.body." + std::to_string(i), "feat");
    }
    // The long skip: feat is still the output of conv_first, because the loop works on body.
    feat = ggml_add(g, feat, child<Conv2d>("conv_body")->forward(ctx, body));
    cut::mark_graph_cut(feat, "esrgan.body.out", "feat");
    if (scale > 1) {
        // Nearest-neighbour doubling comes first and the convolution then smooths the enlarged
        // features. A 128 x 128 input becomes 256 here and 512 after the second step.
        feat = child<Conv2d>("conv_up1")->forward(ctx, ggml_ext_upscale_nearest2(g, feat));
        feat = ggml_leaky_relu(g, feat, 0.2f, true);
        cut::mark_graph_cut(feat, "esrgan.up1", "feat");
    }
    if (scale == 4) {
        feat = child<Conv2d>("conv_up2")->forward(ctx, ggml_ext_upscale_nearest2(g, feat));
        feat = ggml_leaky_relu(g, feat, 0.2f, true);
        cut::mark_graph_cut(feat, "esrgan.up2", "feat");
    }
    ggml_tensor* hr  = ggml_leaky_relu(g, child<Conv2d>("conv_hr")->forward(ctx, feat), 0.2f, true);
    // No activation or clamp follows, so output values can lie outside the range of the input.
    ggml_tensor* out = child<Conv2d>("conv_last")->forward(ctx, hr);
    cut::mark_graph_cut(out, "esrgan.final", "out");
    return out;
}

// ------------------------------------------------------------------ runner

ESRGAN::ESRGAN(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
               std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)) {
    std::string error;
    // Must precede detection: a stray high index would otherwise set the number of blocks to
    // build.
    if (!ESRGANConfig::check_body_indices(tensor_storage_map, "", &error)) {
        LOG_ERROR("%s", error.c_str());
        return;
    }
    config  = ESRGANConfig::detect_from_weights(tensor_storage_map, "");
    network = std::make_shared<RRDBNet>(config);
    network->init(params_ctx, tensor_storage_map, "");
}

sd::Tensor<float> ESRGAN::compute(int n_threads, const sd::Tensor<float>& x) {
    auto get_graph = [&]() -> ggml_cgraph* {
        // A null graph makes the run fail, which reaches the caller as an empty tensor.
        if (!network) {
            return nullptr;
        }
        // The node limit has to cover deep networks: a dense block adds at least 15 nodes (5
        // convolutions, 4 activations, 4 concatenations, a scale and an add), so 23 body blocks
        // exceed 1000 before counting what a convolution expands to.
        ggml_cgraph* gf        = new_graph_custom(65536);
        ggml_tensor* x_t       = make_input(x);
        GGMLRunnerContext rctx = get_context();
        ggml_tensor* out       = network->forward(&rctx, x_t);
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    auto result = GGMLRunner::compute<float>(get_graph, n_threads, false, false, false, false);
    if (!result) {
        return {};
    }
    // Gives the result as many dimensions as the input, restoring a trailing batch size of 1 that
    // ggml does not keep.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}
