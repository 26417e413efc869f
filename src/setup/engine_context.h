#pragma once
// The engine context behind an sd_ctx_t handle: everything one loaded model
// set owns (generators, backends, weight manager, conditioner, diffusion
// models, autoencoders, ControlNet, extensions, denoiser) and the cancel state
// that a running generation polls.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/platform/platform.h"
#include "loading/model_manager.h"
#include "loading/model_version.h"
#include "ruvidu-zodizodud.h"
#include "core/tensor/tensor.h"
#include "core/tensor/rng.h"

class SDBackendManager;
class Conditioner;
class FrozenCLIPVisionEmbedder;
class SiglipVisionRunner;
class DiffusionModelRunner;
class VAE;
class AudioVAERunner;
class ControlNet;
class GenerationExtension;
class LoraModel;
class GGMLLoraModel;
class ModelManager;
class Denoiser;
namespace IPAdapter {
class IPAdapterRunner;
}
namespace sd {
template <typename T>
class Tensor;
}
struct SDCondition;
struct RefImageParams;
class ModelLoader;
namespace sd {
namespace ggml_graph_cut {
struct MaxVramAssignment;
}
struct RunnerRegistrationTarget;
}  // namespace sd

// Members are destroyed in reverse declaration order, which is the release
// order the engine relies on: request state and the weight manager first,
// then the runners (ip_adapter back to cond_stage_model), then the
// generators, and the backend manager last, after every runner that
// computes on its backends.
class RuviduZodizodudGGML {
public:
    RuviduZodizodudGGML();
    ~RuviduZodizodudGGML();
    RuviduZodizodudGGML(const RuviduZodizodudGGML&) = delete;
    RuviduZodizodudGGML& operator=(const RuviduZodizodudGGML&) = delete;

    // Turns the settings into a ready context; false (with the reason
    // logged) when the model set cannot be set up. Called once, by new_sd_ctx.
    bool init(const sd_ctx_params_t* params);

    // The files this context reads: those its settings name, every file
    // of a model folder, and those later requests and loads name (LoRAs,
    // ControlNet, upscaler, identity embeddings). No writer of the process
    // replaces one of them while the context lives.
    sd::platform::InputFiles input_files;
    // Adds the files a request names to input_files.
    void add_request_inputs(const sd_lora_t* loras, uint32_t lora_count, const sd_hires_params_t& hires);

    // A new generator of the given kind, never shared with another caller:
    // std_default, cpu, and Philox for cuda and anything else.
    std::shared_ptr<RNG> get_rng(rng_type_t rng_type);

    bool load_control_net_from_file(const std::string& path);
    bool unload_control_net();
    // A ControlNet for this context's UNet from the loader's records (names
    // converted); null with *why set when the context has no UNet or the
    // records hold no ControlNet tensor under a name it knows (path is the
    // ControlNet file's, for the message).
    std::shared_ptr<ControlNet> create_control_net_runner(const ModelLoader& loader, const std::string& path,
                                                          std::string* why);
    // Whether the ControlNet's controls fit this context's UNet (count and
    // shapes); *why says how they do not.
    bool control_net_fits_unet(const ControlNet& control, std::string* why);

    // Backend lookups of the context: the module's runtime or params backend,
    // null (with the error logged) when the module has none.
    ggml_backend_t backend_for(SDBackendModule module);
    ggml_backend_t params_backend_for(SDBackendModule module);
    bool ensure_backend_pair(SDBackendModule module);
    // The diffusion or text-encoder module is split by rows over several devices.
    bool row_split_active();
    uint64_t max_graph_vram_bytes_for_module(SDBackendModule module);
    std::vector<uint64_t> layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& backends);

    // Hands one component's weights to the weight manager (see
    // core/runner_registration.h for the split choices).
    bool register_runner_params(const std::string& desc, const std::shared_ptr<Conditioner>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<DiffusionModelRunner>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<VAE>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<ControlNet>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<FrozenCLIPVisionEmbedder>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<SiglipVisionRunner>& component,
                                SDBackendModule module, uint64_t* counter);
    bool register_runner_params(const std::string& desc, const std::shared_ptr<IPAdapter::IPAdapterRunner>& component,
                                SDBackendModule module, uint64_t* counter);
    // An audio autoencoder runs on one backend: no layer split.
    bool register_runner_params(const std::string& desc, const std::shared_ptr<AudioVAERunner>& component,
                                SDBackendModule module, uint64_t* counter);

    // Registers a generation extension's weights under its name for the
    // PhotoMaker module (an empty map registers nothing).
    bool register_extension_params(const std::string& desc, std::map<std::string, ggml_tensor*> tensors,
                                   uint64_t* counter);

    // The request's LoRA list, applied before conditioning. False (with the
    // reason logged) when a LoRA the request names cannot be loaded: the
    // request must then fail instead of running without it.
    bool apply_loras(const sd_lora_t* loras, uint32_t count);
    // Run-time mode: one adapter stack per model part over the files that
    // have tensors for it. False when a required file could not be loaded
    // (everything is detached then).
    bool apply_loras_at_runtime(const std::vector<ModelManager::LoraSpec>& specs);
    // Loads every spec for one model part, keeping the tensors filter
    // accepts; files without such tensors are left out. *ok turns false when
    // a required file fails to load.
    std::vector<std::shared_ptr<GGMLLoraModel>> load_runtime_loras_for_module(
        const std::vector<ModelManager::LoraSpec>& specs, const std::set<std::string>& names,
        SDBackendModule module, const std::function<bool(const std::string&)>& filter, bool* ok);
    // One file for one model part on that part's backend, its names read
    // against the model's weights (names); empty on failure.
    std::shared_ptr<GGMLLoraModel> load_lora_model(const ModelManager::LoraSpec& spec, SDBackendModule module,
                                                   const std::function<bool(const std::string&)>& filter,
                                                   const std::set<std::string>& names);
    // Removes every run-time adapter from the runners.
    void detach_runtime_loras();
    // Logs what each run-time LoRA file contributed to the last request.
    void lora_stat();

    // Cancel state, one 32-bit value stored and read whole by the cancelling
    // and the generating thread. A request stores SD_CANCEL_RESET at its
    // start; sd_cancel_generation stores the other values.
    void set_cancel_mode(generation_cancel_mode_t mode) {
        cancel_mode_.store(static_cast<int32_t>(mode), std::memory_order_relaxed);
    }
    generation_cancel_mode_t cancel_mode() const {
        return static_cast<generation_cancel_mode_t>(cancel_mode_.load(std::memory_order_relaxed));
    }

    // One request's hold on the graphs it computes on its thread: a cancel
    // of everything stops a running graph between two nodes (finishing the
    // current latents lets it run), and the request's reusable CPU work
    // buffer goes when the request ends.
    class RequestGraphScope {
    public:
        explicit RequestGraphScope(RuviduZodizodudGGML* sd) : abort_(&RequestGraphScope::cancel_all, sd) {}
        ~RequestGraphScope() { sd_release_graph_work_buffer(); }
        RequestGraphScope(const RequestGraphScope&)            = delete;
        RequestGraphScope& operator=(const RequestGraphScope&) = delete;

    private:
        static bool cancel_all(void* sd) {
            return static_cast<const RuviduZodizodudGGML*>(sd)->cancel_mode() == SD_CANCEL_ALL;
        }
        SDGraphAbortScope abort_;
    };

    // Held through a pointer so that this header stays light; set up by init
    // and released last.
    std::shared_ptr<SDBackendManager> backend_manager;
    SDVersion version = VERSION_SD1;
    bool vae_load_failed = false;
    std::shared_ptr<RNG> rng;
    std::shared_ptr<RNG> sampler_rng;
    int n_threads = -1;
    float default_flow_shift = INFINITY;
    float flow_shift = INFINITY;

    std::shared_ptr<Conditioner> cond_stage_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    // The SigLIP tower of HunyuanVideo image to video, when the files hold one.
    std::shared_ptr<SiglipVisionRunner> siglip_vision;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model;
    std::shared_ptr<VAE> first_stage_model;
    std::shared_ptr<VAE> preview_vae;
    std::shared_ptr<AudioVAERunner> audio_vae;
    std::shared_ptr<ControlNet> control_net;
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;

    std::vector<std::shared_ptr<GenerationExtension>> extensions;
    std::vector<std::shared_ptr<LoraModel>> runtime_lora_models;
    bool apply_lora_immediately = false;
    bool has_motion_module = false;
    // Frames of the AnimateDiff clip the image pipeline is running for the
    // video pipeline; 0 outside such a request.
    int animatediff_frames = 0;
    bool use_mmap = false;
    bool stream_layers = false;
    bool eager_load = false;
    std::string backend_spec;
    std::string params_backend_spec;
    std::string split_mode_spec;
    bool auto_fit = false;
    bool control_net_conv_direct = false;
    uint64_t control_net_params_bytes = 0;
    std::shared_ptr<ModelManager> model_manager;
    std::shared_ptr<Denoiser> denoiser;
    std::vector<float> alphas_cumprod;

    // Parsed --max-vram budget (held through a pointer to keep this header light).
    std::shared_ptr<sd::ggml_graph_cut::MaxVramAssignment> max_vram;

    // The request's autoencoder tiling settings, copied in by the pipelines.
    sd_tiling_params_t vae_tiling_params{};

    // Image pipeline (image_pipeline.cpp, sampling_driver.cpp).
    // Circular padding of the current request as the tiler sees it.
    bool circular_x = false;
    bool circular_y = false;
    // IP-Adapter image tokens of the current request (the image's and the
    // zero image's projections; empty without an IP-Adapter image) and its
    // strength, read by every UNet run of the request.
    sd::Tensor<float> ip_adapter_cond_tokens;
    sd::Tensor<float> ip_adapter_uncond_tokens;
    float ip_adapter_strength = 1.0f;
    RefImageParams resolve_ref_image_params(const char* ref_image_args) const;
    sd::Tensor<float> encode_first_stage(const sd::Tensor<float>& image);
    // The CLIP vision tower's output for an image [W, H, C, N] in [0, 1]:
    // pooled and projected, or the hidden states at clip_skip. With zero set
    // (the unconditional input; the image is not read): a zero embedding
    // without a run when projected, otherwise the hidden states of the zero
    // pixel tensor (the picture that normalises to zeros). Empty (logged) on
    // failure.
    sd::Tensor<float> get_clip_vision_output(const sd::Tensor<float>& image, bool projected, int clip_skip, bool zero);
    sd::Tensor<float> decode_first_stage(const sd::Tensor<float>& latent, bool decode_video);
    sd::Tensor<float> generate_init_latent(int width, int height, int frames, bool video);
    int get_latent_channel() const;
    bool is_flow_denoiser() const;
    void preview_image(int step, const sd::Tensor<float>& latent, SDVersion model_version, preview_t mode,
                       sd_preview_callback_t callback, void* callback_data, bool noisy);
    // The ControlNet's controls for one model call (none without a control
    // image or a ControlNet); false (logged) when the ControlNet failed.
    bool compute_sample_controls(const sd::Tensor<float>& control_hint, const sd::Tensor<float>& x,
                                 const sd::Tensor<float>& timesteps, const SDCondition& cond,
                                 std::vector<sd::Tensor<float>>* controls);
    sd::Tensor<float> sample(const std::shared_ptr<DiffusionModelRunner>& diffusion_model,
                             bool apply_inverse_noise_scaling, const sd::Tensor<float>& init_latent,
                             sd::Tensor<float> noise, const SDCondition& cond, const SDCondition& uncond,
                             const SDCondition& img_cond, const sd::Tensor<float>& control_hint,
                             float control_strength, const sd_guidance_params_t& guidance, float eta,
                             int shifted_timestep, sample_method_t method, bool is_flow,
                             const char* extra_sample_args, const std::vector<float>& sigmas,
                             const std::vector<sd::Tensor<float>>& ref_latents,
                             const RefImageParams& ref_image_params, const sd::Tensor<float>& denoise_mask,
                             const sd::Tensor<float>& vace_context, float vace_strength, int audio_length,
                             float frame_rate, const sd_cache_params_t* cache_params,
                             const sd::Tensor<float>& video_positions);

private:
    bool init_model_loader(ModelLoader& loader, const sd_ctx_params_t* params, bool& tae_opened,
                           bool& audio_vae_opened, bool& control_net_opened);
    bool register_target(const sd::RunnerRegistrationTarget& target, SDBackendModule module, uint64_t* counter);
    void load_alphas_cumprod(ModelLoader& loader);
    // Trial run telling SD 2.x v-prediction checkpoints from eps ones: 1 v,
    // 0 eps, -1 when the diffusion model produced no prediction.
    int is_using_v_parameterization_for_sd2(bool is_inpaint);
    // prediction: the settings value as stored (0..7 valid).
    bool choose_prediction(int prediction, ModelLoader& loader);

    std::atomic<int32_t> cancel_mode_{SD_CANCEL_RESET};
};

// The opaque handle: one malloc'ed record holding the context pointer.
struct sd_ctx_t {
    RuviduZodizodudGGML* sd;
};
