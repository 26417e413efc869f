#pragma once
// ControlNet: a copy of the UNet's encoder half that turns a control image
// into one residual per UNet skip tensor plus one for the middle block.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "loading/model_version.h"

struct UNetConfig;

// Layout of a ControlNet. The version gives the defaults; the widths that a
// file states (base channels, embedding width, input and hint channels,
// vector-condition width) are then read from its tensors, so that a
// reduced-width ControlNet lays out like the UNet it was made for.
struct ControlNetConfig {
    SDVersion version = VERSION_SD1;
    int in_channels = 4;
    int hint_channels = 3;
    int num_res_blocks = 2;
    std::vector<int> attention_resolutions = {4, 2, 1};
    std::vector<int> channel_mult = {1, 2, 4, 4};
    std::vector<int> transformer_depth = {1, 1, 1, 1};
    int time_embed_dim = 1280;
    int num_heads = 8;
    int num_head_channels = -1;
    int context_dim = 768;
    bool use_linear_projection = false;
    int model_channels = 320;
    int adm_in_channels = 2816;

    static ControlNetConfig for_version(SDVersion version);
    // for_version, then the widths the tensors under prefix state (a probe
    // that is missing or has another rank changes nothing).
    static ControlNetConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                const std::string& prefix, SDVersion version);

    bool has_label_emb() const { return sd_version_is_sdxl(version) || version == VERSION_SVD; }
    // (down-sampling factor, channels) of every control in emission order,
    // the middle block's last.
    std::vector<std::pair<int, int64_t>> control_layout() const;
};

// Whether controls of the given layout fit the UNet; on a mismatch *why says
// how (count or the first control that differs).
bool control_layout_fits_unet(const ControlNetConfig& control, const UNetConfig& unet, std::string* why);

class ControlNetBlock : public GGMLBlock {
public:
    ControlNetConfig config;

    explicit ControlNetBlock(SDVersion version);
    explicit ControlNetBlock(ControlNetConfig config);
    ~ControlNetBlock() = default;

    // First element: the encoded control image (guided_hint when given,
    // else computed from hint); then the controls in emission order.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                      ggml_tensor* guided_hint, ggml_tensor* timesteps, ggml_tensor* context,
                                      ggml_tensor* y);

private:
    bool is_attention_level(int ds) const;
    std::shared_ptr<GGMLBlock> attention_layer(int64_t ch, int64_t depth) const;
};

class ControlNet : public GGMLRunner {
public:
    static constexpr const char* kGuidedHintName = "controlnet.guided_hint";

    SDVersion version;
    std::shared_ptr<ControlNetBlock> control_net;
    std::string prefix;
    std::vector<ggml_tensor*> controls;
    ggml_tensor* guided_hint = nullptr;
    std::vector<sd::Tensor<float>> control_hosts;
    bool guided_hint_cached = false;

    ControlNet(ggml_backend_t backend, ggml_backend_t params_backend,
               const OrderedMap<std::string, TensorStorage>& tensor_storage_map, SDVersion version,
               const std::string& prefix = "", std::shared_ptr<RunnerWeightManager> weight_manager = nullptr);
    ~ControlNet() override;

    std::string get_desc() override { return "control_net"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);

    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& hint,
                             const sd::Tensor<float>& timesteps, const sd::Tensor<float>& context,
                             const sd::Tensor<float>& y);
    // The controls ([W, H, C, N] each), or nothing when the graph failed.
    std::optional<std::vector<sd::Tensor<float>>> compute(int n_threads, const sd::Tensor<float>& x,
                                                          const sd::Tensor<float>& hint,
                                                          const sd::Tensor<float>& timesteps,
                                                          const sd::Tensor<float>& context,
                                                          const sd::Tensor<float>& y);
    // Forgets the encoded control image and the controls of the last call.
    void clear_control_state();
};
