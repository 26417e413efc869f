#pragma once
// Mage Flow: the Qwen Image network at a smaller, fixed size on 128-channel
// latents without patching, with sinusoidal timestep features computed on
// the host in bfloat16 steps and its own rotary positions (all text at 0,
// the image centred at floor(n/2) - n, reference k at index k + 1).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image.h"

namespace MageFlow {

// The published sizes of the network (about 4B parameters). Only tests
// replace them (mage_flow_sizes_testing.h) to run it small.
struct MageFlowSizes {
    int num_layers              = 12;
    int64_t num_attention_heads = 24;
    int64_t attention_head_dim  = 128;
    int64_t joint_attention_dim = 2560;
    int64_t latent_channels     = 128;
};
const MageFlowSizes& mage_flow_sizes();

// The Qwen Image configuration with the Mage Flow values.
Qwen::QwenImageConfig mage_flow_config();

constexpr int TIMESTEP_DIM = 256;

// The 128 frequencies exp(-ln(10000) j / 128), each rounded to bfloat16.
std::vector<float> timestep_frequencies();

// 256 features per timestep t: with h = t / 1000 in bfloat16 and angles
// (freqs[j] h) 1000, the cosines then the sines, each rounded to bfloat16.
std::vector<float> timestep_features(const std::vector<float>& timesteps, const std::vector<float>& freqs);

// Position rows of one sample: text, image, then each reference (W, H).
std::vector<std::vector<float>> mage_flow_positions(int64_t W, int64_t H, int64_t n_txt,
                                                    const std::vector<std::pair<int64_t, int64_t>>& refs);

// The network's timestep block: its features come from the host
// (`timesteps_proj`, filled by the runner for every graph) instead of the
// graph's own sinusoidal code.
class MageFlowTimestepProjEmbeddings : public Qwen::QwenTimestepProjEmbeddings {
public:
    std::vector<float> freqs;
    std::vector<float> timesteps_proj;
    explicit MageFlowTimestepProjEmbeddings(int64_t embedding_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps, ggml_tensor* addition_t_cond) override;
};

class MageFlowRunner : public DiffusionModelRunner {
public:
    Qwen::QwenImageConfig config;
    std::shared_ptr<MageFlowTimestepProjEmbeddings> time_embed;
    std::shared_ptr<Qwen::QwenImageModel> model;
    std::vector<float> pe_table;

    MageFlowRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                   std::string prefix, std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~MageFlowRunner() override = default;

    std::string get_desc() override { return "mage_flow"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const std::vector<sd::Tensor<float>>& refs);
};

}  // namespace MageFlow
