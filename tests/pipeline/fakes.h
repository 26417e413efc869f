#pragma once
// Scripted stand-ins for the conditioner, the diffusion network and the
// autoencoder, and a context assembled from them, so that the pipeline runs
// end to end without weights.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "setup/engine_context.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"

// Conditions whose context is filled with a value derived from the text, so
// that prompt and negative prompt lead to different predictions.
class FakeConditioner : public Conditioner {
public:
    struct Call {
        std::string text;
        bool zero_embedding;
        int width, height;
        int ref_images;  // -1: no list handed over
    };
    std::vector<Call> calls;
    std::vector<std::string> fail_texts;  // texts whose encoding fails
    sd::Tensor<float> pooled;             // handed out with every condition when set
    int runner_done_calls = 0;

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_done() override { runner_done_calls++; }
};

float text_value(const std::string& text);

// eps = 0.1 * x + mean(context) [+ mean(c_concat channels)], records each call.
class FakeDiffusion : public DiffusionModelRunner {
public:
    struct Call {
        float timestep;
        float context_value;
        int64_t concat_channels;
        int64_t x_channels;
        int64_t x_width;
        int ref_latents;  // -1: no list handed over
        float y_sum;      // sum of the pooled input, -1 without one
    };
    std::vector<Call> calls;
    std::function<void(size_t)> on_call;  // called before each run with the call index
    int fail_at_call = -1;

    explicit FakeDiffusion(ggml_backend_t backend) : DiffusionModelRunner(backend, "model.diffusion_model", nullptr) {}
    std::string get_desc() override { return "fake_unet"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
};

// Encode: 8x8 average pooling into 4 channels (the fourth the mean of the
// colours), scaled into latent space. Decode: nearest upsampling of the
// first three channels.
class ScriptedVAE : public VAE {
public:
    int encode_calls = 0;
    int decode_calls = 0;
    std::function<void(int)> on_decode;  // called after each decode with its index
    explicit ScriptedVAE(SDVersion v, ggml_backend_t backend) : VAE(v, backend, "first_stage_model", nullptr) {}
    std::string get_desc() override { return "fake_vae"; }
    sd::Tensor<float> _compute(int, const sd::Tensor<float>&, bool) override { return {}; }
    int get_encoder_output_channels(int c) override { return c; }
    sd::Tensor<float> encode(int n_threads, const sd::Tensor<float>& image, const sd_tiling_params_t& tiling,
                             bool circular_x, bool circular_y) override;
    sd::Tensor<float> decode(int n_threads, const sd::Tensor<float>& latent, const sd_tiling_params_t& tiling,
                             bool decode_video, bool circular_x, bool circular_y, bool silent) override;
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& out, RNG&) override { return out; }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& l) override { return l * 2.0f; }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& l) override { return l * 0.5f; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
};

// An engine context built by hand from the fakes.
struct FakeEngine {
    ggml_backend_t backend = nullptr;
    RuviduZodizodudGGML* sd = nullptr;
    sd_ctx_t ctx{};
    std::shared_ptr<FakeConditioner> cond;
    std::shared_ptr<FakeDiffusion> unet;
    std::shared_ptr<ScriptedVAE> vae;

    explicit FakeEngine(SDVersion version = VERSION_SD1);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;
};

// Log lines and progress reports of the running test.
struct Capture {
    std::vector<std::pair<sd_log_level_t, std::string>> logs;
    std::vector<std::pair<int, int>> progress;
    std::function<void(int)> on_progress;
    Capture();
    ~Capture();
    bool has(const std::string& needle, sd_log_level_t level) const;
};

sd_img_gen_params_t basic_request(int width, int height, int steps, int64_t seed);
sd_image_t make_image(int w, int h, int c, std::function<uint8_t(int x, int y, int ch)> pixel);
