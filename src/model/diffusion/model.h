#pragma once
// Base of every denoising network runner and the per-call parameter record
// with its per-family alternatives.
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/platform/util.h"
#include "model/common/rope.h"

// How reference images are sized for the vision encoder.
enum class RefImageResizeMode : int32_t { NONE = 0, LONGEST_SIDE = 1, AREA = 2 };

// "none", "longest_side" or "area"; false (and *mode untouched) for any
// other name.
inline bool parse_ref_image_resize_mode(const std::string& name, RefImageResizeMode* mode) {
    static const std::pair<const char*, RefImageResizeMode> names[] = {
        {"none", RefImageResizeMode::NONE},
        {"longest_side", RefImageResizeMode::LONGEST_SIDE},
        {"area", RefImageResizeMode::AREA},
    };
    for (const auto& n : names) {
        if (name == n.first) {
            *mode = n.second;
            return true;
        }
    }
    return false;
}

// The request's reference-image settings as the diffusion runners see them.
struct RefImageParams {
    bool pass_to_vlm             = true;
    bool pass_to_dit             = true;
    Rope::RefIndexMode ref_index_mode = Rope::RefIndexMode::FIXED;
    bool force_ref_timestep_zero = false;
    bool resize_before_vae       = false;
    int vae_input_max_pixels     = 0;
    RefImageResizeMode vlm_resize_mode = RefImageResizeMode::AREA;
    int vlm_max_size             = 0;
    int vlm_min_size             = 0;
    int vlm_size                 = 0;
    // References are resized to the output size rather than to the pixel
    // budget before encoding; only presets set it.
    bool resize_to_output_size   = false;
};

struct MiniMaxH3ReferenceBlock;

struct UNetDiffusionExtra {
    int num_video_frames                          = -1;
    const std::vector<sd::Tensor<float>>* controls = nullptr;
    float control_strength                        = 1.f;
    const sd::Tensor<float>* ip_adapter_tokens    = nullptr;
    float ip_adapter_scale                        = 1.f;
};

struct MMDiTDiffusionExtra {
    const std::vector<int>* skip_layers = nullptr;
};

struct FluxDiffusionExtra {
    const sd::Tensor<float>* guidance           = nullptr;
    const std::vector<int>* skip_layers         = nullptr;
    const sd::Tensor<float>* pulid_id_embedding = nullptr;
    float pulid_weight                          = 1.f;
};

struct AnimaDiffusionExtra {
    const sd::Tensor<int>* t5_ids       = nullptr;
    const sd::Tensor<float>* t5_weights = nullptr;
};

struct WanDiffusionExtra {
    const sd::Tensor<float>* vace_context = nullptr;
    float vace_strength                   = 1.f;
};

struct HiDreamO1DiffusionExtra {
    const sd::Tensor<int>* input_ids                                  = nullptr;
    const sd::Tensor<int>* input_pos                                  = nullptr;
    const sd::Tensor<int>* token_types                                = nullptr;
    const sd::Tensor<int>* extra_ids                                  = nullptr;
    const std::vector<std::pair<int, sd::Tensor<float>>>* images       = nullptr;
    // The condition's own resized references: the only ones its positions
    // and token types cover.
    const std::vector<sd::Tensor<float>>* refs                         = nullptr;
};

struct LTXAVDiffusionExtra {
    const sd::Tensor<float>* audio_latent    = nullptr;  // replaces the packed audio when set; null from sampling
    const sd::Tensor<float>* audio_timesteps = nullptr;  // null or empty: the video timesteps serve both streams
    int audio_length                         = 0;        // audio latent frames packed behind the video channels
    float frame_rate                         = 24.f;     // 0, negative or NaN mean 24
    const sd::Tensor<float>* video_positions = nullptr;  // [2, 3, N] start/end per axis and token, or null
};

struct MiniMaxH3DiffusionExtra {
    const sd::Tensor<int>* token_types                             = nullptr;  // one per context token: 0 video, 1 text, 2 audio
    const sd::Tensor<int>* keyframe_at_end                         = nullptr;  // one flag per condition video
    const std::vector<sd::Tensor<float>>* condition_audios         = nullptr;  // each [frames, 2, audio channels]
    const std::vector<MiniMaxH3ReferenceBlock>* reference_blocks   = nullptr;
    int audio_frames                                               = 0;
    float video_shift                                              = 12.0f;  // the schedule the sampler's sigmas follow
    float audio_shift                                              = 3.0f;
};

struct MiniT2IDiffusionExtra {
    const sd::Tensor<float>* mask = nullptr;
};

struct HunyuanVideoDiffusionExtra {
    const sd::Tensor<float>* guidance      = nullptr;
    const sd::Tensor<float>* byt5_states   = nullptr;  // glyph-text encoder states [1472, L]
    const sd::Tensor<float>* vision_states = nullptr;  // image features [vision width, L]
    const sd::Tensor<float>* timestep_r    = nullptr;  // second time of the step, as a sigma
};

using DiffusionExtra = std::variant<std::monostate, UNetDiffusionExtra, MMDiTDiffusionExtra, FluxDiffusionExtra,
                                    AnimaDiffusionExtra, WanDiffusionExtra, HiDreamO1DiffusionExtra,
                                    LTXAVDiffusionExtra, MiniMaxH3DiffusionExtra, MiniT2IDiffusionExtra,
                                    HunyuanVideoDiffusionExtra>;

struct DiffusionParams {
    const sd::Tensor<float>* x                          = nullptr;
    const sd::Tensor<float>* timesteps                  = nullptr;
    const sd::Tensor<float>* context                    = nullptr;
    const sd::Tensor<float>* c_concat                   = nullptr;
    const sd::Tensor<float>* y                          = nullptr;
    const std::vector<sd::Tensor<float>>* ref_latents   = nullptr;
    RefImageParams ref_image_params;
    DiffusionExtra extra;
};

// The family alternative of a call; stops with "extra != nullptr" when the
// call carries another one.
template <typename T>
const T& diffusion_extra(const DiffusionParams& params) {
    const T* extra = std::get_if<T>(&params.extra);
    GGML_ASSERT(extra != nullptr);
    return *extra;
}

// Entry checks every runner call shares: a latent and a time, and a network
// built from the weights. Each failure logs "<tag>: ..." and gives false.
bool check_network_call(const char* tag, const DiffusionParams& params, bool network_ok,
                        const std::string& network_error);

// Entry checks of the single-image transformer runners, made before any
// graph is built: a latent and a time, a network built from the weights, and
// a latent of one image with `channels` channels. Each failure logs
// "<tag>: ..." and gives false.
bool check_single_image_call(const char* tag, const DiffusionParams& params, bool network_ok,
                             const std::string& network_error, int64_t channels);

// A text condition that is one sequence of `width`-wide rows (`rows` names
// them in the message); a missing one or one of another width (another text
// encoder) logs "<tag>: ..." and gives false.
bool check_text_sequence(const char* tag, const sd::Tensor<float>& context, int64_t width, const char* rows);

// The reference latents a call hands the network: none unless the request
// passes them to it (pass_to_dit). Each must be one image of `channels`
// channels ([W, H, C] or [W, H, C, 1]); otherwise "<tag>: a reference latent
// must be one image of C channels" is logged and *ok set to false.
const std::vector<sd::Tensor<float>>& network_reference_latents(const char* tag, const DiffusionParams& params,
                                                                int64_t channels, bool* ok);

// The block number at the start of text (up to the next '.'), as tensor
// names carry it after "blocks."; false unless it is a plain decimal number
// of at most nine digits, so a crafted name can neither overflow nor wrap.
bool parse_block_number(const std::string& text, int& out);

// The network a runner builds from a configuration detected in its weights:
// none when detection found the weights unusable (the reason is logged), so
// the runner stays empty and every compute fails instead of asserting.
template <class Network, class Config>
std::shared_ptr<Network> build_detected_network(const Config& config, ggml_context* params_ctx,
                                                const OrderedMap<std::string, TensorStorage>& tensor_storage_map,
                                                const std::string& prefix) {
    if (!config.error.empty()) {
        LOG_ERROR("%s", config.error.c_str());
        return nullptr;
    }
    auto network = std::make_shared<Network>(config);
    network->init(params_ctx, tensor_storage_map, prefix);
    return network;
}

class DiffusionModelRunner : public GGMLRunner {
public:
    std::string prefix;

    DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                         std::shared_ptr<RunnerWeightManager> weight_manager);
    ~DiffusionModelRunner() override = default;

    virtual sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) = 0;
    // Why a request of width x height pixels cannot be generated (empty when
    // it can); asked before sampling, so a request the network would refuse
    // at every step fails at once with the reason.
    virtual std::string unfit_image_size(int64_t /*width*/, int64_t /*height*/) const { return {}; }
    // Widths the network takes from the conditioner: the per-token text
    // context and the pooled vector (0: not taken, or taken at any width).
    virtual int64_t context_width() const { return 0; }
    virtual int64_t pooled_width() const { return 0; }
    // Channels of the latent the network predicts, as its weights give them
    // (0: not read from the weights); checked against the autoencoder's.
    virtual int64_t latent_channels() const { return 0; }

    using GGMLRunner::compute;
};
