#pragma once
// The tiny LTX audio-video set the whole-generation tests run (the Gemma 3
// text encoder, the text projection, the audio-video transformer and the
// video autoencoder in one file, the audio autoencoder in a second) and the
// request of the runs compared with tools/ref/ref_ltxav_generate.py.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pipeline_match.h"
#include "conditioning/conditioner.h"
#include "ruvidu-zodizodud.h"
#include "test_model/audio_vae.h"
#include "test_model/llm.h"
#include "test_model/ltx_video_vae.h"
#include "test_model/ltxav.h"
#include "test_model/test_model.h"

namespace ltxav_tiny {

using Ctx     = qd_test::ContextPtr;
using Tensors = std::vector<qd_test::TestModelTensor>;

inline qd_test::TestModelTensor projection_tensor(const std::string& name, std::vector<int64_t> shape) {
    qd_test::TestModelTensor t;
    t.name        = "text_embedding_projection." + name;
    t.torch_shape = shape;
    t.value_name  = t.name;
    t.value_shape = std::move(shape);
    return t;
}

// The dual projection of the 448 stacked Gemma features to 16 + 8.
inline Tensors projection_tensors() {
    return {projection_tensor("video_aggregate_embed.weight", {16, 448}),
            projection_tensor("video_aggregate_embed.bias", {16}),
            projection_tensor("audio_aggregate_embed.weight", {8, 448}),
            projection_tensor("audio_aggregate_embed.bias", {8})};
}

// Transformer (video 16, audio 8 wide, text contexts 16 + 8), the tiny Gemma
// 3 (hidden 64, 6 layers: 7 states, 448 stacked features) and the dual
// projection to 16 + 8 features.
inline std::string write_set(const std::string& name, const qd_test::LTXAVTestSpec& spec,
                      const std::function<void(Tensors&)>& edit, bool full_vocab = false,
                      qd_test::TestModelFormat format = qd_test::TestModelFormat::Safetensors) {
    Tensors t = qd_test::ltxav_test_tensors(spec, "model.diffusion_model.");
    qd_test::LLMTestSpec llm;
    llm.arch   = "gemma3_12b";
    llm.layers = 6;
    // Real prompts are tokenized with the whole Gemma vocabulary.
    if (full_vocab) llm.vocab = 262208;
    const auto te = qd_test::llm_test_tensors(llm, "text_encoders.llm.");
    t.insert(t.end(), te.begin(), te.end());
    const Tensors projection = projection_tensors();
    t.insert(t.end(), projection.begin(), projection.end());
    const auto vae = qd_test::ltx_video_vae_test_tensors("first_stage_model.", false);
    t.insert(t.end(), vae.begin(), vae.end());
    edit(t);
    // GGUF holds four axes: a 3-D kernel (out, in, kt, kh, kw) is stored as
    // (out * in, kt, kh, kw), the same values in the same order.
    for (auto& x : t) {
        if (format == qd_test::TestModelFormat::GGUF && x.torch_shape.size() == 5) {
            x.value_name  = x.value_name.empty() ? x.name : x.value_name;
            x.value_shape = x.value_shape.empty() ? x.torch_shape : x.value_shape;
            x.torch_shape = {x.torch_shape[0] * x.torch_shape[1], x.torch_shape[2], x.torch_shape[3],
                             x.torch_shape[4]};
        }
    }
    return qd_test::cached_tensor_file(name, format, t);
}

// A two-thread context on the "cpu" generators, applying LoRAs in the given
// mode (the default one when not given).
inline Ctx load(const std::string& path, const std::string& audio_vae = "", int lora_apply_mode = -1) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    if (lora_apply_mode >= 0) cp.lora_apply_mode = static_cast<lora_apply_kind_t>(lora_apply_mode);
    cp.model_path       = path.c_str();
    cp.audio_vae_path   = audio_vae.empty() ? nullptr : audio_vae.c_str();
    cp.n_threads        = 2;
    cp.rng_type         = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    return Ctx(new_sd_ctx(&cp));
}

inline std::string write_audio_vae() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "ltxav_audio_vae_tiny.safetensors",
        [&](const std::string& p, std::string* e) {
            return qd_test::write_ltx_audio_vae(p, qd_test::TestModelFormat::Safetensors, qd_test::LtxAudioVaeSizes(),
                                                e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

inline qd_test::LTXAVTestSpec connector_spec() {
    qd_test::LTXAVTestSpec s;
    s.connector_layers = 1;
    s.registers        = 8;
    return s;
}

// Stands in front of the context's text conditioning and encodes each
// prompt once per test process: several tests run more than one request
// with one prompt, and the 1024-token Gemma run is what would take their time.
// The first condition of a prompt is the real one.
class OncePerPromptConditioner : public Conditioner {
public:
    explicit OncePerPromptConditioner(std::shared_ptr<Conditioner> inner) : inner_(std::move(inner)) {}
    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override {
        static std::map<std::string, SDCondition> done;
        auto it = done.find(params.text);
        if (it == done.end()) it = done.emplace(params.text, inner_->get_learned_condition(n_threads, params)).first;
        return it->second;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        inner_->get_param_tensors(tensors);
    }
    void set_max_graph_vram_bytes(uint64_t bytes) override { inner_->set_max_graph_vram_bytes(bytes); }
    void set_flash_attention_enabled(bool enabled) override { inner_->set_flash_attention_enabled(enabled); }
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override {
        inner_->set_weight_adapter(adapter);
    }
    void runner_done() override { inner_->runner_done(); }

private:
    std::shared_ptr<Conditioner> inner_;
};

// The request of the runs compared with tools/ref/ref_ltxav_generate.py: the
// empty prompt, 9 frames of 64 x 64 at 24 fps, seed 42, Euler over the
// reference's sigmas, no guidance, image conditions at strength 1.
inline sd_vid_gen_params_t reference_request() {
    static const float sigmas[] = {1.0f, 0.9375f, 0.8333333f, 0.625f, 0.0f};
    sd_vid_gen_params_t p;
    sd_vid_gen_params_init(&p);
    p.prompt                            = "";
    p.width                             = 64;
    p.height                            = 64;
    p.seed                              = 42;
    p.video_frames                      = 9;
    p.fps                               = 24;
    p.strength                          = 1.f;
    p.sample_params.sample_method       = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps        = 4;
    p.sample_params.custom_sigmas       = sigmas;
    p.sample_params.custom_sigmas_count = 5;
    p.sample_params.guidance.txt_cfg    = 1.f;
    return p;
}

}  // namespace ltxav_tiny
