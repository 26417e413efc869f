/*
 * Enlarges a sampled LTX latent by running a separate upsampler network over its video part. The
 * entry function checks its input, splits off packed audio channels, converts the video to the
 * autoencoder's raw statistics, runs the upsampler, converts the result back and packs the
 * untouched audio on again. A failed stage hands back an empty tensor, and the entry function
 * returns empty in turn without running the stages after it. The upsampler's weights belong to a
 * manager local to the call, while the autoencoder, thread count, backends and memory limit come
 * from the shared context.
 */
#include "pipeline/ltx_latent_upscale.h"

#include <map>
#include <memory>
#include <string>

#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "model/diffusion/ltxav/ltxav_latents.h"
#include "model/vae/ltx_upsampler.h"
#include "model/vae/ltx_video_vae.h"
#include "loading/model_manager.h"

namespace {

// The latent statistics of the context's autoencoder; the upsampler was
// trained on the autoencoder's raw latents, not the diffusion model's
// normalised ones.
sd::Tensor<float> convert_statistics(RuviduZodizodudGGML* sd, const sd::Tensor<float>& video, bool normalize) {
    // The cast gives null both when no first stage is loaded and when it is another kind of
    // autoencoder, so the one test below covers both cases.
    auto* vae = dynamic_cast<LTXVideoVAE*>(sd->first_stage_model.get());
    const char* stage = normalize ? "after spatial upscale" : "before spatial upscale";
    const char* what  = normalize ? "normalization" : "un-normalization";
    if (vae == nullptr) {
        LOG_ERROR("LTX latent %s requires LTX video VAE", what);
        LOG_ERROR("LTX latent %s failed %s", what, stage);
        return {};
    }
    sd::Tensor<float> out = vae->apply_latent_statistics(sd->n_threads, video, normalize);
    if (out.empty()) {
        LOG_ERROR("LTX latent %s failed %s", what, stage);
    }
    return out;
}

// The upsampler of the file on the context's upscaler backends, run once.
sd::Tensor<float> run_upsampler(RuviduZodizodudGGML* sd, const std::string& path, const sd::Tensor<float>& raw) {
    ggml_backend_t runtime = sd->backend_for(SD_BACKEND_MODULE_UPSCALER);
    ggml_backend_t params  = sd->params_backend_for(SD_BACKEND_MODULE_UPSCALER);
    auto manager           = std::make_shared<ModelManager>();
    manager->n_threads     = sd->n_threads;
    manager->enable_mmap   = sd->use_mmap;
    manager->loader.set_n_threads(sd->n_threads);
    // A diffusers folder of the upscale pipeline keeps the upsampler in
    // latent_upsampler/ (the component folder itself may be named too); its
    // names are the checkpoint's.
    std::string file = path;
    if (is_directory(path)) {
        file = diffusers_component_file(path, "latent_upsampler", "diffusion_pytorch_model");
        if (file.empty()) file = diffusers_component_file(path, ".", "diffusion_pytorch_model");
        if (file.empty()) {
            LOG_ERROR("'%s' holds no latent_upsampler/diffusion_pytorch_model.safetensors", path.c_str());
        }
    }
    // A folder without the file arrives here with an empty name. The short circuit then keeps the
    // loader from being called, and this general message follows the specific one above.
    if (file.empty() || !manager->loader.init_from_file(file, "")) {
        LOG_ERROR("init LTX latent upsampler model loader from file failed: '%s'", path.c_str());
        return {};
    }
    const auto& tensors = manager->loader.tensor_storage_map;
    // The network's layout is worked out from the file's tensor table, not from the request. An
    // empty text from error() means the layout is supported, and this is settled before a runner
    // is built for it.
    const LTXVUpsampler::LatentUpsamplerConfig config =
        LTXVUpsampler::LatentUpsamplerConfig::detect_from_weights(tensors, "");
    const std::string why = config.error();
    if (!why.empty()) {
        LOG_ERROR("unsupported LTX latent upsampler config: dims=%d spatial=%d temporal=%d rational=%d scale=%.3f "
                  "temporal_factor=%d",
                  config.dims, config.spatial_upsample ? 1 : 0, config.temporal_upsample ? 1 : 0,
                  config.rational_resampler ? 1 : 0, config.spatial_scale, config.temporal_up_factor);
        LOG_ERROR("%s", why.c_str());
        LOG_ERROR("init LTX latent upsampler from metadata failed");
        return {};
    }
    // The runner goes before the manager: it hands its tensors back to the
    // manager when it is destroyed.
    auto runner = std::make_unique<LTXVUpsampler::LatentUpsamplerRunner>(runtime, tensors, "", manager);
    // The runner object can exist without its network, so this is tested before its parameter
    // tensors are asked for.
    if (runner->upsampler == nullptr) {
        LOG_ERROR("init LTX latent upsampler from metadata failed");
        return {};
    }
    runner->set_max_graph_vram_bytes(sd->max_graph_vram_bytes_for_module(SD_BACKEND_MODULE_UPSCALER));
    std::map<std::string, ggml_tensor*> weights;
    runner->get_param_tensors(weights);
    // Registration ties the runner's tensors to the manager and names the backends for running and
    // for holding them, so it has to come before compute. Validation is reached only when
    // registration succeeded.
    if (!manager->register_param_tensors("LTX latent upsampler", weights, ModelManager::Resident, runtime, params) ||
        !manager->validate_registered_tensors()) {
        LOG_ERROR("register LTX latent upsampler tensors with model manager failed");
        return {};
    }
    sd::Tensor<float> up = runner->compute(sd->n_threads, raw);
    // This makes the required order explicit on the main path. On the early returns above, the
    // declaration order does the same: the runner is declared after the manager and so is
    // destroyed first.
    runner.reset();
    if (up.empty()) {
        LOG_ERROR("LTX latent spatial upscale failed");
    }
    return up;
}

}  // namespace

sd::Tensor<float> upscale_ltx_spatial_video_latent(sd_ctx_t* ctx, const char* model_path,
                                                   const sd::Tensor<float>& latent, int audio_length) {
    if (ctx == nullptr || ctx->sd == nullptr || latent.empty()) {
        return {};
    }
    RuviduZodizodudGGML* sd = ctx->sd;
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    // run_upsampler fetches both backends of this module without testing them, so they are secured
    // here, before the statistics conversion does any work.
    if (!sd->ensure_backend_pair(SD_BACKEND_MODULE_UPSCALER)) {
        return {};
    }
    // A fifth dimension is accepted only as a batch of one; [W, H, T, C, 2] is refused.
    if (latent.dim() < 4 || latent.dim() > 5 || (latent.dim() == 5 && latent.shape()[4] != 1)) {
        LOG_ERROR("LTX latent spatial upscale expects one [W, H, T, C] latent, got %lld dimensions",
                  static_cast<long long>(latent.dim()));
        return {};
    }
    const int64_t video_channels = sd->get_latent_channel();
    sd::Tensor<float> video = latent;
    sd::Tensor<float> audio;
    // Channels past the video's own are packed audio. With 128 video channels and 136 on axis 3,
    // the slice keeps 0 to 127 and the audio is unpacked from the whole latent. Without extra
    // channels the audio stays empty, which the last step reads as nothing to pack.
    if (latent.shape()[3] > video_channels) {
        video = sd::ops::slice(latent, 3, 0, video_channels);
        // Sound the request asked for must not disappear with a successful
        // upscale: a packed latent whose audio cannot be read back fails.
        audio = LTXV::unpack_ltxav_audio_latent(latent, audio_length, static_cast<int>(video_channels));
        if (audio.empty()) {
            LOG_ERROR("LTX latent spatial upscale cannot unpack the audio latent of %d frames from %lld channels",
                      audio_length, static_cast<long long>(latent.shape()[3]));
            return {};
        }
    }
    const auto& vs = video.shape();
    LOG_INFO("LTX latent spatial upscale: latent %lldx%lldx%lldx%lld -> model output", static_cast<long long>(vs[0]),
             static_cast<long long>(vs[1]), static_cast<long long>(vs[2]), static_cast<long long>(vs[3]));
    const sd::Tensor<float> raw = convert_statistics(sd, video, false);
    if (raw.empty()) {
        return {};
    }
    const sd::Tensor<float> up = run_upsampler(sd, model_path, raw);
    if (up.empty()) {
        return {};
    }
    sd::Tensor<float> normalized = convert_statistics(sd, up, true);
    // An empty audio tensor can only mean that none was packed, because a failed unpack has
    // already returned. An empty normalized tensor goes back as the failure signal.
    if (normalized.empty() || audio.empty()) {
        return normalized;
    }
    return LTXV::pack_ltxav_audio_and_video_latents(normalized, audio);
}
