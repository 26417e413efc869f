/*
 * Runs one prediction of the Mage Flow network as a ggml graph. compute checks the call and hands
 * a callback to the base runner; the callback uses build_graph, which prepares the rotary table
 * and the timestep features on the host and then calls the model. Runner and model share one
 * time_embed object: build_graph fills its timesteps_proj and the model reads it, so the features
 * must be in place before the model's forward. The network sizes are copied into config when a
 * runner is constructed.
 */
#include "model/diffusion/mage_flow/mage_flow.h"

#include <cmath>

#include "core/platform/util.h"
#include "ggml.h"
#include "model/common/rope.h"
#include "model/diffusion/mage_flow/mage_flow_sizes_testing.h"

namespace {

MageFlow::MageFlowSizes sizes_override;
bool sizes_overridden = false;

// The round trip leaves an F32 value with 8 significant bits. Just below 1 the steps are 1/256
// wide, so 0.999 (255.74 steps) becomes 1.
float to_bf16(float v) { return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v)); }

}  // namespace

namespace mage_flow_sizes_testing {

// Takes effect for runners constructed afterwards, because a runner copies the sizes into its own
// config.
void set_sizes(const MageFlow::MageFlowSizes& sizes) {
    sizes_override   = sizes;
    sizes_overridden = true;
}

void reset() {
    sizes_override   = MageFlow::MageFlowSizes{};
    sizes_overridden = false;
}

}  // namespace mage_flow_sizes_testing

namespace MageFlow {

const MageFlowSizes& mage_flow_sizes() {
    static const MageFlowSizes published;
    return sizes_overridden ? sizes_override : published;
}

Qwen::QwenImageConfig mage_flow_config() {
    const MageFlowSizes& s = mage_flow_sizes();
    Qwen::QwenImageConfig c;
    // A patch of 1 makes each latent position its own token, so the channel counts need no patch
    // factor.
    c.patch_size          = 1;
    c.in_channels         = s.latent_channels;
    c.out_channels        = s.latent_channels;
    c.num_layers          = s.num_layers;
    c.attention_head_dim  = s.attention_head_dim;
    c.num_attention_heads = s.num_attention_heads;
    c.joint_attention_dim = s.joint_attention_dim;
    c.theta               = 10000;
    // The rotary widths of index, row and column add up to axes_dim_sum, 16 + 56 + 56 = 128, which
    // is also the default head width.
    c.axes_dim            = {16, 56, 56};
    c.axes_dim_sum        = 128;
    c.zero_cond_t           = false;
    // Has to stay off: the timestep block asserts that no additional condition arrives.
    c.use_additional_t_cond = false;
    return c;
}

// Index 0 gives 1 and index 64 gives exp(-4.605), about 0.01, before rounding. Changing the order
// of the products can change the last bits and with them the rounded value.
std::vector<float> timestep_frequencies() {
    std::vector<float> f(TIMESTEP_DIM / 2);
    for (int j = 0; j < TIMESTEP_DIM / 2; j++) {
        // -ln(10000) and 1/128 in single precision, multiplied in this order.
        f[j] = to_bf16(std::exp((static_cast<float>(j) * -9.2103405f) * 0.0078125f));
    }
    return f;
}

std::vector<float> timestep_features(const std::vector<float>& timesteps, const std::vector<float>& freqs) {
    const size_t half = freqs.size();
    std::vector<float> out(timesteps.size() * 2 * half);
    for (size_t i = 0; i < timesteps.size(); i++) {
        // Rounding the time first makes close times coincide: 999 and 1000 both give h = 1 and so
        // the same features.
        const float h = to_bf16(timesteps[i] / 1000.f);
        for (size_t j = 0; j < half; j++) {
            const float a             = (freqs[j] * h) * 1000.f;
            out[2 * half * i + j]        = to_bf16(std::cos(a));
            out[2 * half * i + half + j] = to_bf16(std::sin(a));
        }
    }
    return out;
}

// The row order has to match the token order in the network: text, image, then the references as
// listed. A side of 5 yields offsets -3 to 1, a side of 4 yields -2 to 1.
std::vector<std::vector<float>> mage_flow_positions(int64_t W, int64_t H, int64_t n_txt,
                                                    const std::vector<std::pair<int64_t, int64_t>>& refs) {
    std::vector<std::vector<float>> ids(static_cast<size_t>(n_txt), std::vector<float>(3, 0.f));
    // Rows start at floor(n/2) - n: for odd sides one lower than centring
    // with the floor.
    auto grid = [&](float index, int64_t w, int64_t h) {
        for (int64_t r = 0; r < h; r++) {
            for (int64_t c = 0; c < w; c++) {
                ids.push_back({index, static_cast<float>(r - (h - h / 2)), static_cast<float>(c - (w - w / 2))});
            }
        }
    };
    grid(0.f, W, H);
    for (size_t k = 0; k < refs.size(); k++) grid(static_cast<float>(k + 1), refs[k].first, refs[k].second);
    return ids;
}

MageFlowTimestepProjEmbeddings::MageFlowTimestepProjEmbeddings(int64_t embedding_dim)
    : Qwen::QwenTimestepProjEmbeddings(embedding_dim, false), freqs(timestep_frequencies()) {}

ggml_tensor* MageFlowTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                     ggml_tensor* addition_t_cond) {
    // The runner checks both before building the graph; here they are
    // invariants of its own graph.
    GGML_ASSERT(addition_t_cond == nullptr);
    // The graph's timesteps tensor gives just the row count here; its values were already turned
    // into features on the host. Features left from a call with another count trip the assertion
    // below.
    const int64_t n = ggml_nelements(timesteps);
    GGML_ASSERT(timesteps_proj.size() == static_cast<size_t>(TIMESTEP_DIM * n));
    ggml_tensor* p = ggml_new_tensor_2d(ctx->ggml_ctx, GGML_TYPE_F32, TIMESTEP_DIM, n);
    if (ctx->set_input_data && !timesteps_proj.empty()) ctx->set_input_data(p, timesteps_proj.data());
    return child<Qwen::TimestepEmbedding>("timestep_embedder")->forward(ctx, p);
}

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                               std::string prefix, std::shared_ptr<RunnerWeightManager> weight_manager)
    : DiffusionModelRunner(backend, prefix, std::move(weight_manager)), config(mage_flow_config()) {
    // time_embed must exist before the model, which takes it as its timestep block; keeping the
    // pointer lets build_graph reach the same object.
    time_embed = std::make_shared<MageFlowTimestepProjEmbeddings>(config.inner_dim());
    model      = std::make_shared<Qwen::QwenImageModel>(config, time_embed);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void MageFlowRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model->get_param_tensors(tensors, p);
}

ggml_cgraph* MageFlowRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps,
                                         const sd::Tensor<float>& context_tensor,
                                         const std::vector<sd::Tensor<float>>& refs) {
    // A weight adapter adds its own nodes, so the graph limit grows with it.
    ggml_cgraph* gf      = new_graph_custom(20480 + (weight_adapter ? weight_adapter->get_extra_graph_size() : 0));
    ggml_tensor* x       = make_input(x_tensor);
    ggml_tensor* t       = make_input(timesteps);
    ggml_tensor* context = make_input(context_tensor);
    std::vector<ggml_tensor*> ref_inputs;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes;
    for (const auto& r : refs) {
        ref_inputs.push_back(make_input(r));
        ref_sizes.push_back({ref_inputs.back()->ne[0], ref_inputs.back()->ne[1]});
    }
    const std::vector<std::vector<float>> ids = mage_flow_positions(x->ne[0], x->ne[1], context->ne[1], ref_sizes);
    // pe_table is a member, so the host data outlives this function.
    pe_table = Rope::embed_nd(ids, 1, std::vector<float>(config.axes_dim.size(), static_cast<float>(config.theta)),
                              config.axes_dim, {}, Rope::EmbedNDLayout::ROTATION_MATRIX);
    const int64_t half = config.axes_dim_sum / 2;
    // A position owns 64 matrices of 2 x 2, 256 values, so the last axis is the position count:
    // 6656 values give 6656 / 64 / 4 = 26.
    ggml_tensor* pe    = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, half,
                                            static_cast<int64_t>(pe_table.size()) / half / 4);
    set_input_data(pe, pe_table.data());

    std::vector<float> ts(timesteps.data(), timesteps.data() + timesteps.numel());
    // Has to run before model->forward, where the timestep block asserts that the feature count
    // fits the timesteps.
    time_embed->timesteps_proj = timestep_features(ts, time_embed->freqs);

    GGMLRunnerContext rctx = get_context();
    ggml_tensor* out       = model->forward(&rctx, x, t, nullptr, context, pe, ref_inputs, nullptr);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> MageFlowRunner::compute(int n_threads, const DiffusionParams& params) {
    // Calls the graph cannot serve fail here with a message instead of an
    // assertion inside the graph build.
    if (params.x == nullptr || params.timesteps == nullptr || params.x->empty() || params.timesteps->empty()) {
        LOG_ERROR("mage_flow: a call needs a latent and a time");
        return {};
    }
    if (params.context == nullptr || params.context->empty()) {
        LOG_ERROR("mage_flow: a call needs the text context");
        return {};
    }
    const sd::Tensor<float>& x = *params.x;
    if (x.dim() < 3 || x.dim() > 4) {
        LOG_ERROR("mage_flow: a latent has 3 or 4 axes, got %d", static_cast<int>(x.dim()));
        return {};
    }
    if (x.dim() == 4 && x.shape()[3] != 1) {
        LOG_ERROR("mage_flow: a call takes one sample, got %lld", static_cast<long long>(x.shape()[3]));
        return {};
    }
    if (x.shape()[2] != config.in_channels) {
        LOG_ERROR("mage_flow: the latent has %lld channels, the model takes %lld",
                  static_cast<long long>(x.shape()[2]), static_cast<long long>(config.in_channels));
        return {};
    }
    if (params.context->shape()[0] != config.joint_attention_dim) {
        LOG_ERROR("mage_flow: the text condition is %lld wide, the model takes %lld",
                  static_cast<long long>(params.context->shape()[0]),
                  static_cast<long long>(config.joint_attention_dim));
        return {};
    }
    // One feature row per timestep, and the graph's timesteps input has as
    // many elements as the host tensor: the sizes agree by construction
    // once there is exactly one timestep per sample.
    if (params.timesteps->numel() != 1) {
        LOG_ERROR("mage_flow: a call takes one timestep, got %lld",
                  static_cast<long long>(params.timesteps->numel()));
        return {};
    }
    bool refs_ok = false;
    // Success is read from refs_ok and not from the list itself.
    const std::vector<sd::Tensor<float>>& refs =
        network_reference_latents("mage_flow", params, config.in_channels, &refs_ok);
    if (!refs_ok) {
        return {};
    }
    auto result = GGMLRunner::compute<float>(
        [&]() { return build_graph(x, *params.timesteps, *params.context, refs); }, n_threads, false);
    // Gives the result the rank of the input, so a latent with a trailing axis of 1 gets it back.
    return restore_trailing_singleton_dims<float>(std::move(result), x.dim());
}

}  // namespace MageFlow
