/*
 * Runs a ControlNet: a copy of the UNet's encoder and middle block that also sees a control image
 * and yields one residual tensor per encoder output. The configuration starts from the model
 * version's values and is corrected by tensor shapes, then control_layout_fits_unet can compare it
 * with the UNet. ControlNetBlock's constructor and forward walk the levels with the same counters,
 * so their block names must stay in step. The ControlNet runner builds the graph, keeps the
 * encoded control image in its cache between calls, and copies the controls to host tensors before
 * the graph's memory is released.
 */
#include "model/diffusion/unet/control.h"

#include <algorithm>

#include "core/platform/util.h"
#include "model/diffusion/unet/unet.h"

namespace {

// The stem ends in its own dot: ("input_blocks.", 4, 1) gives "input_blocks.4.1".
std::string block_name(const char* stem, int i, int j) {
    return stem + std::to_string(i) + "." + std::to_string(j);
}

// Brings a list of any integer type to the int64_t list that unet_encoder_layout takes.
template <typename T>
std::vector<int64_t> widen(const std::vector<T>& v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// Spatial extent after the hint encoder's three stride-2 convolutions.
int64_t hint_encoded_extent(int64_t n) {
    for (int i = 0; i < 3; i++) {
        // Kernel 3, padding 1 on both sides and stride 2 halve the extent, rounding up: 512
        // becomes 256, 128, 64, and 505 becomes 253, 127, 64. The strides and padding have to
        // agree with the hint table in ControlNetBlock's constructor.
        n = (n + 2 - 3) / 2 + 1;
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------- layout

ControlNetConfig ControlNetConfig::for_version(SDVersion version) {
    ControlNetConfig c;
    c.version = version;
    // A version named in none of the branches keeps the struct's defaults. Setting num_heads to -1
    // goes with a num_head_channels of 64: attention_layer then derives the head count from the
    // width.
    if (sd_version_is_sd2(version)) {
        c.context_dim = 1024;
        c.num_heads = -1;
        c.num_head_channels = 64;
    } else if (sd_version_is_sdxl(version)) {
        c.context_dim = 2048;
        // These are downsampling factors, not level numbers. Factor 1 is missing, so the first
        // level gets no attention and its depth of 1 builds nothing, while the last depth, 10,
        // also serves the middle block.
        c.attention_resolutions = {4, 2};
        c.channel_mult = {1, 2, 4};
        c.transformer_depth = {1, 2, 10};
        c.num_heads = -1;
        c.num_head_channels = 64;
    } else if (version == VERSION_SVD) {
        c.in_channels = 8;
        c.context_dim = 1024;
        c.adm_in_channels = 768;
        c.num_heads = -1;
        c.num_head_channels = 64;
    }
    return c;
}

ControlNetConfig ControlNetConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                       const std::string& prefix, SDVersion version) {
    ControlNetConfig c = for_version(version);
    // Finds a tensor by its name below the prefix. A tensor with another number of dimensions
    // counts as absent, so the version's value stays in place.
    auto probe = [&](const char* name, int n_dims) -> const TensorStorage* {
        std::string full = prefix.empty() ? std::string(name) : prefix + "." + name;
        auto it = tensor_storage_map.find(full);
        if (it == tensor_storage_map.end() || it->second.n_dims != n_dims) {
            return nullptr;
        }
        return &it->second;
    };
    if (const TensorStorage* t = probe("input_blocks.0.0.weight", 4)) {
        // A convolution weight is stored as [kernel, kernel, in, out], hence ne[2] for the input
        // and ne[3] for the output channels. The time embedding is first assumed to be four times
        // as wide: 320 gives 1280.
        c.in_channels = static_cast<int>(t->ne[2]);
        c.model_channels = static_cast<int>(t->ne[3]);
        c.time_embed_dim = 4 * static_cast<int>(t->ne[3]);
    }
    // Comes after the convolution on purpose: this matrix states both widths directly and replaces
    // the values derived above.
    if (const TensorStorage* t = probe("time_embed.0.weight", 2)) {
        c.model_channels = static_cast<int>(t->ne[0]);
        c.time_embed_dim = static_cast<int>(t->ne[1]);
    }
    if (c.has_label_emb()) {
        if (const TensorStorage* t = probe("label_emb.0.0.weight", 2)) {
            c.adm_in_channels = static_cast<int>(t->ne[0]);
        }
    }
    if (const TensorStorage* t = probe("input_hint_block.0.weight", 4)) {
        c.hint_channels = static_cast<int>(t->ne[2]);
    }
    // Transformer depth per level: the blocks of the level's first attention
    // layer; a level without attention layers in the file keeps its value,
    // except that the last entry, which also serves the middle block, is then
    // taken from the middle block.
    auto count_blocks = [&](const std::string& layer) {
        // Blocks are numbered without gaps from 0, so the first missing norm1 gives the count; 0
        // means the layer has no transformer blocks.
        int n = 0;
        while (true) {
            std::string name = layer + ".transformer_blocks." + std::to_string(n) + ".norm1.weight";
            if (tensor_storage_map.find(prefix.empty() ? name : prefix + "." + name) == tensor_storage_map.end()) {
                return n;
            }
            n++;
        }
    };
    const int L = static_cast<int>(c.channel_mult.size());
    // k is the number of the level's first residual block. Number 0 is the input convolution, and
    // each level takes num_res_blocks numbers plus one for its downsampler, so with two residual
    // blocks the levels start at 1, 4, 7 and 10.
    for (int l = 0, k = 1; l < L; k += c.num_res_blocks + 1, l++) {
        const int n = count_blocks("input_blocks." + std::to_string(k) + ".1");
        if (n > 0) {
            c.transformer_depth[static_cast<size_t>(l)] = n;
        } else if (l == L - 1) {
            const int m = count_blocks("middle_block.1");
            if (m > 0) {
                // The constructor takes the middle block's depth from transformer_depth.back(), so
                // the list must have as many entries as channel_mult for this value to reach it.
                c.transformer_depth[static_cast<size_t>(l)] = m;
            }
        }
    }
    // Context width: the first cross-attention key of the network's own
    // blocks (the loader may hold other models' tensors beside these).
    const std::string head = prefix.empty() ? "" : prefix + ".";
    for (const auto& e : tensor_storage_map) {
        // attn2 is the cross-attention, whose key matrix has the text width as its input side,
        // ne[0]. The key of attn1 would give the layer's own width instead.
        if ((starts_with(e.first, head + "input_blocks.") || starts_with(e.first, head + "middle_block.")) &&
            ends_with(e.first, "attn2.to_k.weight") && e.second.n_dims == 2) {
            c.context_dim = static_cast<int>(e.second.ne[0]);
            break;
        }
    }
    LOG_DEBUG("control_net: in_channels = %d, hint_channels = %d, model_channels = %d, time_embed_dim = %d, "
              "context_dim = %d",
              c.in_channels, c.hint_channels, c.model_channels, c.time_embed_dim, c.context_dim);
    return c;
}

std::vector<std::pair<int, int64_t>> ControlNetConfig::control_layout() const {
    // In each pair the first number is the downsampling factor and the second the channel count.
    return unet_encoder_layout(model_channels, widen(channel_mult), num_res_blocks);
}

// Checks the count of controls first, then each pair in order, then the condition widths, and
// reports the first difference. The count must come first, since the loop indexes both lists by
// one counter. why may be null when the caller only needs the answer.
bool control_layout_fits_unet(const ControlNetConfig& control, const UNetConfig& unet, std::string* why) {
    const auto have = control.control_layout();
    const auto want = unet_control_layout(unet);
    if (have.size() != want.size()) {
        if (why != nullptr) {
            *why = "the ControlNet gives " + std::to_string(have.size()) + " controls, the UNet takes " +
                   std::to_string(want.size());
        }
        return false;
    }
    for (size_t i = 0; i < have.size(); i++) {
        if (have[i] != want[i]) {
            if (why != nullptr) {
                *why = "control " + std::to_string(i) + " has " + std::to_string(have[i].second) +
                       " channels at 1/" + std::to_string(have[i].first) + " size, the UNet takes " +
                       std::to_string(want[i].second) + " at 1/" + std::to_string(want[i].first);
            }
            return false;
        }
    }
    // The ControlNet reads the UNet's text context and, for the families
    // with a vector condition, its vector.
    struct Width {
        const char* record;
        int64_t control_takes, unet_takes;
    };
    // Without a label embedding both sides of the vector entry are set to 0, so it compares equal
    // whatever width the UNet itself takes.
    const Width widths[] = {
        {"text context", control.context_dim, unet.context_dim},
        {"vector condition", control.has_label_emb() ? control.adm_in_channels : 0,
         control.has_label_emb() ? unet.adm_in_channels : 0},
    };
    for (const Width& w : widths) {
        if (w.control_takes != w.unet_takes) {
            if (why != nullptr) {
                *why = std::string("the ControlNet takes a ") + w.record + " of width " +
                       std::to_string(w.control_takes) + ", the UNet's text encoders give width " +
                       std::to_string(w.unet_takes);
            }
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- network

bool ControlNetBlock::is_attention_level(int ds) const {
    // ds is the downsampling factor reached so far (1, 2, 4, ...), not the index of the level.
    return std::find(config.attention_resolutions.begin(), config.attention_resolutions.end(), ds) !=
           config.attention_resolutions.end();
}

std::shared_ptr<GGMLBlock> ControlNetBlock::attention_layer(int64_t ch, int64_t depth) const {
    int64_t n_head, d_head;
    // Either the head count or the head width is fixed and the other follows from ch: 8 heads on
    // 320 channels are 40 wide, while a head width of 64 on 640 channels gives 10 heads. At least
    // one of the two settings must be a real value, and ch should divide evenly by it.
    if (config.num_head_channels == -1) {
        n_head = config.num_heads;
        d_head = ch / config.num_heads;
    } else {
        d_head = config.num_head_channels;
        n_head = ch / config.num_head_channels;
    }
    return std::make_shared<SpatialTransformer>(ch, n_head, d_head, depth, config.context_dim,
                                                config.use_linear_projection);
}

ControlNetBlock::ControlNetBlock(SDVersion version) : ControlNetBlock(ControlNetConfig::for_version(version)) {}

ControlNetBlock::ControlNetBlock(ControlNetConfig cfg) : config(std::move(cfg)) {
    const int64_t mc = config.model_channels;
    const int64_t ted = config.time_embed_dim;
    auto conv = [](int64_t in, int64_t out, int k, int stride) {
        // Padding 1 for kernel 3 and 0 for kernel 1, so a stride of 1 keeps the spatial extent.
        const int pad = k == 3 ? 1 : 0;
        return std::make_shared<Conv2d>(in, out, std::make_pair(k, k), std::make_pair(stride, stride),
                                        std::make_pair(pad, pad));
    };
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted, true);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted, true);
    if (config.has_label_emb()) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(config.adm_in_channels, ted, true);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted, true);
    }
    blocks["input_blocks.0.0"] = conv(config.in_channels, mc, 3, 1);
    blocks["zero_convs.0.0"] = conv(mc, mc, 1, 1);

    struct HintConv {
        int64_t in, out;
        int stride;
    };
    // The three stride-2 entries bring the image down to the latent's size, and the last one ends
    // in mc channels because forward adds the result to the output of input_blocks.0.0.
    const HintConv hint[] = {{config.hint_channels, 16, 1}, {16, 16, 1}, {16, 32, 2}, {32, 32, 1},
                             {32, 96, 2},                   {96, 96, 1}, {96, 256, 2}, {256, mc, 1}};
    for (int i = 0; i < 8; i++) {
        // Only even numbers carry weights; the odd ones between them stand for the SiLU steps that
        // forward applies itself.
        blocks["input_hint_block." + std::to_string(2 * i)] = conv(hint[i].in, hint[i].out, 3, hint[i].stride);
    }

    int64_t ch = mc;
    int ds = 1;
    // k numbers residual blocks and downsamplers in one sequence, as the weights do. Three levels
    // with two residual blocks each give 1, 2, then 3 as downsampler, 4, 5, then 6 as downsampler,
    // and 7, 8.
    int k = 0;
    const int L = static_cast<int>(config.channel_mult.size());
    for (int l = 0; l < L; l++) {
        for (int r = 0; r < config.num_res_blocks; r++) {
            k++;
            const int64_t out = config.channel_mult[l] * mc;
            // ch is the width coming in from the previous block, so the first residual block of a
            // level makes the change to the new width.
            blocks[block_name("input_blocks.", k, 0)] = std::make_shared<ResBlock>(ch, ted, out);
            ch = out;
            if (is_attention_level(ds)) {
                blocks[block_name("input_blocks.", k, 1)] = attention_layer(ch, config.transformer_depth[l]);
            }
            blocks[block_name("zero_convs.", k, 0)] = conv(ch, ch, 1, 1);
        }
        // The last level has no downsampler; the middle block continues at its resolution.
        if (l != L - 1) {
            k++;
            blocks[block_name("input_blocks.", k, 0)] =
                std::make_shared<DownSampleBlock>(static_cast<int>(ch), static_cast<int>(ch), false);
            blocks[block_name("zero_convs.", k, 0)] = conv(ch, ch, 1, 1);
            ds *= 2;
        }
    }
    blocks["middle_block.0"] = std::make_shared<ResBlock>(ch, ted, ch);
    blocks["middle_block.1"] = attention_layer(ch, config.transformer_depth.back());
    blocks["middle_block.2"] = std::make_shared<ResBlock>(ch, ted, ch);
    blocks["middle_block_out.0"] = conv(ch, ch, 1, 1);
}

std::vector<ggml_tensor*> ControlNetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                                   ggml_tensor* guided_hint, ggml_tensor* timesteps,
                                                   ggml_tensor* context, ggml_tensor* y) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t N = x->ne[3];
    // A condition given once serves the whole batch. The new tensor is only a shape for
    // ggml_repeat, which requires N to be a multiple of the batch the condition came with.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(g, context, ggml_new_tensor_3d(g, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(g, y, ggml_new_tensor_2d(g, GGML_TYPE_F32, y->ne[0], N));
    }

    // The code is model_channels wide because time_embed.0 takes that width.
    ggml_tensor* emb = ggml_ext_timestep_embedding(g, timesteps, config.model_channels, 10000, 1.0f);
    emb = child<Linear>("time_embed.0")->forward(ctx, emb);
    emb = ggml_silu_inplace(g, emb);
    emb = child<Linear>("time_embed.2")->forward(ctx, emb);
    // The vector condition is used only when the network has the embedding for it and the caller
    // passed one; otherwise the blocks see the timestep alone.
    if (y != nullptr && config.has_label_emb()) {
        ggml_tensor* l = child<Linear>("label_emb.0.0")->forward(ctx, y);
        l = ggml_silu_inplace(g, l);
        l = child<Linear>("label_emb.0.2")->forward(ctx, l);
        emb = ggml_add(g, emb, l);
    }

    // With an already encoded hint the encoder is skipped and hint may be null. One of the two has
    // to be given.
    if (guided_hint == nullptr) {
        ggml_tensor* h = hint;
        for (int i = 0; i < 8; i++) {
            h = child<Conv2d>("input_hint_block." + std::to_string(2 * i))->forward(ctx, h);
            // No activation after the last convolution: its output goes into the addition as it
            // is.
            if (i < 7) {
                h = ggml_silu_inplace(g, h);
            }
        }
        guided_hint = h;
    }
    // Entry 0 is always the encoded hint, not a control; build_graph stores it in the cache and
    // starts reading controls at 1.
    std::vector<ggml_tensor*> outs = {guided_hint};

    ggml_tensor* h = child<Conv2d>("input_blocks.0.0")->forward(ctx, x);
    h = ggml_add(g, h, guided_hint);
    // The 1x1 convolution's result only leaves as a control, while h itself goes on unprojected to
    // the next block. The same holds at each level below.
    outs.push_back(child<Conv2d>("zero_convs.0.0")->forward(ctx, h));

    int ds = 1;
    int k = 0;
    const int L = static_cast<int>(config.channel_mult.size());
    for (int l = 0; l < L; l++) {
        for (int r = 0; r < config.num_res_blocks; r++) {
            k++;
            h = child<ResBlock>(block_name("input_blocks.", k, 0))->forward(ctx, h, emb);
            if (is_attention_level(ds)) {
                h = child<SpatialTransformer>(block_name("input_blocks.", k, 1))->forward(ctx, h, context);
            }
            outs.push_back(child<Conv2d>(block_name("zero_convs.", k, 0))->forward(ctx, h));
        }
        if (l != L - 1) {
            k++;
            // The downsampler gives a control too, so three levels with two residual blocks yield
            // 1 + 6 + 2 controls, plus one from the middle block: 10.
            h = child<DownSampleBlock>(block_name("input_blocks.", k, 0))->forward(ctx, h);
            outs.push_back(child<Conv2d>(block_name("zero_convs.", k, 0))->forward(ctx, h));
            ds *= 2;
        }
    }
    h = child<ResBlock>("middle_block.0")->forward(ctx, h, emb);
    h = child<SpatialTransformer>("middle_block.1")->forward(ctx, h, context);
    h = child<ResBlock>("middle_block.2")->forward(ctx, h, emb);
    outs.push_back(child<Conv2d>("middle_block_out.0")->forward(ctx, h));
    return outs;
}

// ---------------------------------------------------------------- runner

ControlNet::ControlNet(ggml_backend_t backend, ggml_backend_t /*params_backend*/,
                       const OrderedMap<std::string, TensorStorage>& tensor_storage_map, SDVersion version,
                       const std::string& prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : GGMLRunner(backend, std::move(weight_manager)), version(version), prefix(prefix) {
    control_net =
        std::make_shared<ControlNetBlock>(ControlNetConfig::detect_from_weights(tensor_storage_map, prefix, version));
    // The configuration has to be read from the weights first, because the block's layers are
    // created with the widths found there.
    control_net->init(params_ctx, tensor_storage_map, prefix);
}

ControlNet::~ControlNet() { clear_control_state(); }

void ControlNet::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    // Uses the prefix passed in, not the one stored at construction.
    control_net->get_param_tensors(tensors, p);
}

ggml_cgraph* ControlNet::build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
                                     const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                                     const sd::Tensor<float>& y) {
    uint64_t size = 327680;
    if (weight_adapter) {
        // A weight adapter adds its own operations to the graph, so the node budget grows with it.
        size += weight_adapter->get_extra_graph_size();
    }
    ggml_cgraph* gf = new_graph_custom(size);
    // The old pointers refer to tensors of the previous graph and must not outlive it.
    controls.clear();
    guided_hint = nullptr;

    ggml_tensor* cached = nullptr;
    // While the cached encoding exists, hint is neither checked nor read, so a changed control
    // image or size needs clear_control_state() first. If the cache has lost the tensor, the flag
    // is dropped and the hint is encoded again.
    if (guided_hint_cached) {
        cached = get_cache_tensor(kGuidedHintName);
        if (cached == nullptr) {
            guided_hint_cached = false;
        }
    }
    if (cached == nullptr) {
        // A control image of another size than the latent's image size would
        // meet the latent's features in a mismatched addition.
        const int64_t W = x.dim() > 0 ? x.shape()[0] : 0;
        const int64_t H = x.dim() > 1 ? x.shape()[1] : 0;
        // For a 64x64 latent, an image side from 505 to 512 passes, as each of these encodes to
        // 64. A latent without dimensions gives 0, which no image side encodes to, so it is
        // refused as well.
        if (hint.dim() < 3 || hint_encoded_extent(hint.shape()[0]) != W ||
            hint_encoded_extent(hint.shape()[1]) != H) {
            LOG_ERROR("control_net: the control image does not match the latent (%lldx%lld)", (long long)W,
                      (long long)H);
            return nullptr;
        }
        // Checked here so that a wrong channel count ends in a message instead of a failed
        // convolution while the graph is built.
        if (hint.shape()[2] != control_net->config.hint_channels) {
            LOG_ERROR("control_net: the control image has %lld channels, the ControlNet's hint encoder takes %d",
                      (long long)hint.shape()[2], control_net->config.hint_channels);
            return nullptr;
        }
    }
    ggml_tensor* x_t = make_input(x);
    ggml_tensor* t_t = make_input(timesteps);
    // Empty conditions become null, which the network's forward tests for before repeating or
    // embedding them.
    ggml_tensor* ctx_t = context.empty() ? nullptr : make_input(context);
    ggml_tensor* y_t = y.empty() ? nullptr : make_input(y);
    ggml_tensor* hint_t = cached == nullptr ? make_input(hint) : nullptr;

    GGMLRunnerContext rctx = get_context();
    std::vector<ggml_tensor*> outs = control_net->forward(&rctx, x_t, hint_t, cached, t_t, ctx_t, y_t);
    if (cached == nullptr) {
        guided_hint = outs[0];
        // Marked as an output so that the graph allocator does not hand its memory to later
        // operations before it is kept. A cached hint skips this part, being an input from an
        // earlier run.
        ggml_set_output(guided_hint);
        set_cache_tensor(kGuidedHintName, guided_hint);
        ggml_build_forward_expand(gf, guided_hint);
    }
    // Starts at 1 to leave out the encoded hint. The order of controls is the order forward
    // produced, which the UNet's layout check relies on.
    for (size_t i = 1; i < outs.size(); i++) {
        ggml_set_output(outs[i]);
        ggml_build_forward_expand(gf, outs[i]);
        controls.push_back(outs[i]);
    }
    return gf;
}

std::optional<std::vector<sd::Tensor<float>>> ControlNet::compute(int n_threads, const sd::Tensor<float>& x,
                                                                  const sd::Tensor<float>& hint,
                                                                  const sd::Tensor<float>& timesteps,
                                                                  const sd::Tensor<float>& context,
                                                                  const sd::Tensor<float>& y) {
    // The controls are read back before the compute buffer and the staged
    // weights are released, which happens after every call.
    auto done = GGMLRunner::compute<float>([&]() { return build_graph(x, hint, timesteps, context, y); }, n_threads,
                                           false, false, false, true);
    if (!done.has_value()) {
        // The cleanup runs on failure as well; control_hosts then still holds the result of the
        // last successful call.
        runner_done();
        return std::nullopt;
    }
    // Set only after a successful run, since before that the cached tensor has no computed
    // content.
    guided_hint_cached = get_cache_tensor(kGuidedHintName) != nullptr;
    std::vector<sd::Tensor<float>> hosts;
    hosts.reserve(controls.size());
    for (ggml_tensor* c : controls) {
        std::optional<sd::Tensor<float>> host = read_graph_tensor<float>(c, "control");
        GGML_ASSERT(host.has_value() && !host->empty());
        std::vector<int64_t> shape = host->shape();
        // Trailing dimensions of 1 may be missing from the shape read back; filling them up turns
        // [64, 64, 320] into [64, 64, 320, 1], so consumers can count on at least four dimensions.
        while (shape.size() < 4) {
            shape.push_back(1);
        }
        host->reshape_(shape);
        hosts.push_back(std::move(*host));
    }
    runner_done();
    // Assigned once all controls have been read, so the member holds a complete set; the caller
    // receives a copy.
    control_hosts = std::move(hosts);
    return control_hosts;
}

// Forgets everything tied to the current control image: the flag, the pointers into the last
// graph, the host copies and the cached encoding. The next build_graph then encodes its hint anew.
// The destructor uses it too.
void ControlNet::clear_control_state() {
    guided_hint_cached = false;
    guided_hint = nullptr;
    controls.clear();
    control_hosts.clear();
    free_cache();
}
