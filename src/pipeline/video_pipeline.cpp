/*
 * Runs a video request from the caller's parameters to frames and optional sound. generate_video
 * clears the outputs, turns exceptions into false and releases partial results;
 * generate_video_impl sends SD1 models with a motion module to the image path and passes other
 * requests as one VideoRequestState through a fixed chain of stages, stopping at the first that
 * returns false. The model's version or description decides how given images enter: as extra
 * channels, as latent frames held by a denoise mask, as appended keyframes or as encoded
 * references. Size, frame count and audio length can change on the way, so later stages read them
 * from the state.
 */
#include "pipeline/video_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/image.h"
#include "core/tensor/tensor_ops.h"
#include "core/platform/util.h"
#include "extensions/generation_extension.h"
#include "ggml.h"
#include "pipeline/ltx_latent_upscale.h"
#include "model/diffusion/ltxav/ltxav_latents.h"
#include "model/diffusion/unet/control.h"
#include "model/te/clip.h"
#include "model/te/siglip_vision.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "loading/model_manager.h"
#include "loading/model_version.h"
#include "pipeline/request_limits.h"
#include "runtime/denoiser.h"
#include "pipeline/video_minimax_h3.h"

namespace {

float elapsed_s(int64_t t0_ms) {
    return static_cast<float>(ggml_time_ms() - t0_ms) / 1000.0f;
}

// The range check guards the table lookup, so a value outside the table is logged as "unknown".
const char* version_name(SDVersion v) {
    const int i = static_cast<int>(v);
    return i >= 0 && i < VERSION_COUNT ? model_version_to_str[i] : "unknown";
}

// Part of the version gate in check_video_request. The latent preparation tells the Wan variants
// apart by the model's description string, so a new variant may need an entry there too.
bool is_wan_version(SDVersion v) {
    return v == VERSION_WAN2 || v == VERSION_WAN2_2_I2V || v == VERSION_WAN2_2_TI2V;
}

// A start, end or control image as a three-plane [W, H, 3, 1] tensor of
// the request size with values in [0, 1]: grey planes are repeated and
// alpha planes dropped, since the first-stage encoders take colour video.
sd::Tensor<float> three_plane_image(const sd_image_t& image, int W, int H) {
    // Null data gives an empty tensor, the same result as a failed conversion. Callers for which
    // an image is optional test the pointer first, so that empty then means failure.
    if (image.data == nullptr) {
        return {};
    }
    return ensure_image_tensor_channels(sd::sd_image_to_tensor(image, W, H, true), 3);
}

// The one-frame video [W, H, 1, C, 1] of an image [W, H, C, 1].
sd::Tensor<float> one_frame_video(const sd::Tensor<float>& image) {
    const auto& s = image.shape();
    return image.reshape({s[0], s[1], 1, s[2], 1});
}

// Writes image [W, H, 3, 1] as frame f of video [W, H, F, 3, 1].
void set_frame(sd::Tensor<float>& video, int64_t f, const sd::Tensor<float>& image) {
    sd::ops::slice_assign(&video, 2, f, f + 1, one_frame_video(image));
}

// Returns empty when the encoder is missing or the preprocessing yields nothing; the caller turns
// that into a failed request.
sd::Tensor<float> clip_image_tokens(RuviduZodizodudGGML* sd, const sd::Tensor<float>& image) {
    if (sd->clip_vision == nullptr) {
        LOG_ERROR("this model needs the CLIP vision encoder, and none is loaded");
        return {};
    }
    const sd::Tensor<float> pixels = sd::clip_preprocess(image, 224, 224);
    if (pixels.empty()) {
        return {};
    }
    // The image-to-video networks were trained on the penultimate layer's
    // hidden states (the last layer is never run by their image encoder):
    // clip skip 2, not the "every layer" a non-positive skip means.
    return sd->clip_vision->compute(sd->n_threads, pixels, false, 2);
}

// Polled between stages. Only SD_CANCEL_ALL ends the request here; other modes let it go on. The
// caller still has to return false itself.
bool cancelled(RuviduZodizodudGGML* sd, const char* message) {
    if (sd->cancel_mode() == SD_CANCEL_ALL) {
        LOG_ERROR("%s", message);
        return true;
    }
    return false;
}

// The audio of an audio-video latent through the context's audio
// autoencoder; null (silent video) without one or when the decode fails.
sd_audio_t* decode_audio_latent(RuviduZodizodudGGML* sd, const sd::Tensor<float>& latent) {
    // The returned struct and its sample buffer belong to the caller, which keeps them in
    // VideoRequestState::audio until they are handed out or released with free_sd_audio.
    if (sd->audio_vae == nullptr || latent.empty()) {
        return nullptr;
    }
    const int64_t t = ggml_time_ms();
    const auto& ls  = latent.shape();
    LOG_DEBUG("decode audio latent %lldx%lldx%lldx%lld", (long long)ls[0], (long long)ls[1], (long long)ls[2],
              (long long)(ls.size() > 3 ? ls[3] : 1));
    const sd::Tensor<float> wave = sd->audio_vae->decode(sd->n_threads, latent);
    if (wave.empty()) {
        LOG_WARN("audio latent decode failed; continuing with silent video output");
        return nullptr;
    }
    const int64_t samples  = wave.shape()[0];
    const int64_t channels = wave.dim() > 1 ? wave.shape()[1] : 1;
    // The copy below reads samples x channels values by index, so a result with another number of
    // values, such as one with a larger batch, is refused first.
    if (samples < 1 || channels < 1 || wave.numel() != samples * channels) {
        LOG_WARN("audio latent decode failed; continuing with silent video output");
        return nullptr;
    }
    auto* audio = static_cast<sd_audio_t*>(calloc(1, sizeof(sd_audio_t)));
    float* data = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(samples * channels)));
    // Either allocation may have failed; free accepts null, so one path covers both cases.
    if (audio == nullptr || data == nullptr) {
        free(audio);
        free(data);
        return nullptr;
    }
    // Channels innermost: sample i of channel c at i * channels + c.
    for (int64_t c = 0; c < channels; c++) {
        // The decoder's output is planar. With 48000 samples per channel, sample 5 of channel 1 is
        // read at 48005 and written at 5 x 2 + 1 = 11 for stereo.
        for (int64_t i = 0; i < samples; i++) data[i * channels + c] = wave.data()[c * samples + i];
    }
    audio->sample_rate  = static_cast<uint32_t>(sd->audio_vae->output_sample_rate());
    audio->channels     = static_cast<uint32_t>(channels);
    audio->sample_count = static_cast<uint64_t>(samples);
    audio->data         = data;
    LOG_INFO("decoding audio latent completed, taking %.2fs", elapsed_s(t));
    return audio;
}

// The LTX audio-video latent: the video latent with its optional start
// condition (written in place) and end keyframe (appended, with its own
// positions), and the zero audio latent of the clip's length, packed into
// one tensor with its denoise mask.
bool prepare_ltxav_latents(RuviduZodizodudGGML* sd, const sd_vid_gen_params_t* params, const GenerationRequest& request,
                           const sd::Tensor<float>& start, const sd::Tensor<float>& end, ImageGenerationLatents& out) {
    // Both are raised to at least 1, so the division below is defined and the audio length is at
    // least 1.
    const int F = std::max(1, request.frames), fps = std::max(1, request.fps);
    // 97 frames at 24 fps last 4.04 s, and 4.04 x 25 = 101.04 rounds up to 102 audio frames.
    // ltxav_upscale_and_refine uses the same formula to decide whether to resize the audio, so the
    // two must agree.
    const int L = static_cast<int>(std::ceil(static_cast<float>(F) / static_cast<float>(fps) * 25.f));
    out.audio_latent_length = L;
    if (L > 0) {
        out.audio_latent = sd::Tensor<float>::zeros({16, L, 8, 1});
    }
    if (params->control_frames_count > 0) {
        LOG_ERROR("LTXAV control_frames are not implemented");
        return false;
    }
    out.init_latent = sd->generate_init_latent(request.width, request.height, F, true);
    if (!start.empty() || !end.empty()) {
        LOG_INFO("%s", !start.empty() && !end.empty() ? "FLF2V" : !start.empty() ? "IMG2VID" : "END2VID");
        const int64_t t       = ggml_time_ms();
        // The mask value given to conditioned frames: strength 1 gives 0, strength 0.8 gives 0.2,
        // and strengths outside 0 to 1 are clamped first.
        const float m         = 1.f - std::min(std::max(request.strength, 0.f), 1.f);
        out.denoise_mask      = LTXV::make_ltxav_video_denoise_mask(out.init_latent);
        auto encode           = [&](const sd::Tensor<float>& image, const char* name) {
            sd::Tensor<float> c = sd->encode_first_stage(one_frame_video(image));
            if (c.empty()) {
                LOG_ERROR("failed to encode LTXAV %s image", name);
            }
            return c;
        };
        if (!start.empty()) {
            const sd::Tensor<float> c = encode(start, "init");
            // Writes into init_latent and denoise_mask together at latent frame 0, so the mask has
            // to be made before this call.
            if (c.empty() || !LTXV::apply_ltxav_condition_by_latent_index(out.init_latent, out.denoise_mask, c, 0,
                                                                          "init", m)) {
                return false;
            }
        }
        if (!end.empty()) {
            sd::Tensor<float> c = encode(end, "end");
            if (c.empty()) {
                return false;
            }
            // A single-frame clip has no separate end to append to, so the end image goes to
            // latent index 0, as a start image does.
            if (F == 1) {
                if (!LTXV::apply_ltxav_condition_by_latent_index(out.init_latent, out.denoise_mask, c, 0, "end", m)) {
                    return false;
                }
            } else {
                const auto& is = out.init_latent.shape();
                const auto& cs = c.shape();
                // The keyframe is joined along the frame axis, so width, height and channels must
                // match the clip's latent.
                if (cs.size() < 4 || cs[2] <= 0 || cs[0] != is[0] || cs[1] != is[1] || cs[3] != is[3]) {
                    LOG_ERROR("invalid LTXAV %s keyframe latent shape", "end");
                    return false;
                }
                // T is copied out before the concat lengthens the frame axis, so it stays the
                // clip's own length in the lines below.
                const int64_t K = cs[2], T = is[2];
                c               = c.reshape({cs[0], cs[1], K, cs[3], 1});
                // These two counts let later steps find the appended frames: the refine pass
                // overwrites them at index T, and decode_video_audio cuts the latent back to T
                // frames.
                out.keyframe_latent_frames = K;
                out.base_latent_frames     = T;
                out.init_latent            = sd::ops::concat(out.init_latent, c, 2);
                // The mask must grow by the same K frames as the latent, or the two would no
                // longer line up when packed.
                out.denoise_mask =
                    sd::ops::concat(out.denoise_mask, sd::Tensor<float>::full({cs[0], cs[1], K, 1, 1}, m), 2);
                // The keyframe sits after the clip in the tensor, yet it belongs to the last pixel
                // frame, so F - 1 is passed as its place in time.
                out.video_positions = LTXV::build_ltxv_video_positions(is[0], is[1], T, K, F - 1, fps,
                                                                       request.vae_scale_factor);
                if (out.video_positions.empty()) {
                    return false;
                }
            }
        }
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t));
    }
    if (!out.audio_latent.empty()) {
        if (!out.denoise_mask.empty()) {
            // The mask is packed first because it needs the unpacked video latent, which the
            // packing below replaces.
            out.denoise_mask =
                LTXV::pack_ltxav_audio_and_video_denoise_mask(out.denoise_mask, out.init_latent, out.audio_latent);
            if (out.denoise_mask.empty()) {
                return false;
            }
        }
        out.init_latent = LTXV::pack_ltxav_audio_and_video_latents(out.init_latent, out.audio_latent);
        if (out.init_latent.empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Fits a frame count and rate to what the model can produce. Values below 1 are raised to 1 first,
// and requested keeps the count before rounding so that the caller can report a change.
VideoFrameAlignment align_video_frames(SDVersion version, int video_frames, int fps) {
    VideoFrameAlignment a;
    a.requested = std::max(1, video_frames);
    a.fps       = std::max(1, fps);
    const int n = a.requested;
    switch (version) {
        case VERSION_LTXAV:
            // Rounds down to 8k + 1: for 100, 99 / 8 = 12 in integers, giving 97.
            a.frames = (n - 1) / 8 * 8 + 1;
            break;
        case VERSION_MINIMAX_H3: {
            int m = std::max(n, 5);
            // Rounds up to 17k + 5: 100 % 17 = 15, and 5 - 15 = -10 becomes 7, giving 107. Adding
            // 17 is needed because the remainder of a negative number is not positive in C++.
            m += ((5 - m % 17) % 17 + 17) % 17;
            a.frames = m;
            if (a.fps != 24) {
                a.fps_overridden = true;
                a.fps            = 24;
            }
            break;
        }
        // Rounds down to 4k + 1 for versions with a frame axis, so 100 becomes 97 and 81 stays 81;
        // other versions keep the count.
        default:
            // the video transformers' autoencoders compress time 4x
            a.frames = sd_version_has_frame_axis(version) ? (n - 1) / 4 * 4 + 1 : n;
            break;
    }
    return a;
}

// Encodes the given images and builds what sampling starts from, or returns nullopt after a
// failure. Version tests come before the description tests, and the first match wins. LTXAV and
// MiniMax-H3 return early with latents that already hold the audio; the other routes meet at the
// end, where a missing init_latent is generated. request is changed when a VACE reference adds a
// frame.
std::optional<ImageGenerationLatents> prepare_video_generation_latents(sd_ctx_t* ctx,
                                                                       const sd_vid_gen_params_t* params,
                                                                       GenerationRequest& request) {
    RuviduZodizodudGGML* sd = ctx->sd;
    const int64_t t0        = ggml_time_ms();
    // Copies taken at entry: F keeps the clip's own count even when the VACE branch raises
    // request.frames further down.
    const int W = request.width, H = request.height, F = request.frames;
    const int s = request.vae_scale_factor;
    ImageGenerationLatents out;

    sd::Tensor<float> start, end;
    // The pointer test separates "no image given" from "conversion failed"; below this point an
    // empty start or end means that none was given.
    if (params->init_image.data != nullptr) {
        start = three_plane_image(params->init_image, W, H);
        if (start.empty()) {
            LOG_ERROR("failed to convert the start image");
            return std::nullopt;
        }
    }
    if (params->end_image.data != nullptr) {
        end = three_plane_image(params->end_image, W, H);
        if (end.empty()) {
            LOG_ERROR("failed to convert the end image");
            return std::nullopt;
        }
    }
    // An empty description matches none of the branches that compare it, so the plain generated
    // latent is used unless a version branch applies.
    const std::string desc = sd->diffusion_model != nullptr ? sd->diffusion_model->get_desc() : std::string();

    if (sd->version == VERSION_LTXAV) {
        if (!prepare_ltxav_latents(sd, params, request, start, end, out)) {
            return std::nullopt;
        }
        return out;
    }

    if (sd->version == VERSION_MINIMAX_H3) {
        minimax_h3_video::Encoders enc;
        enc.video = [sd](const sd::Tensor<float>& pixels) { return sd->encode_first_stage(pixels); };
        // Without an audio autoencoder enc.audio stays unset. That stops a request with reference
        // sound in encode_clip, while other requests go through.
        if (sd->audio_vae != nullptr) {
            enc.audio = [sd](const sd::Tensor<float>& wave) { return sd->audio_vae->encode(sd->n_threads, wave); };
            enc.audio_sample_rate = sd->audio_vae->input_sample_rate();
        }
        // Initialised by position, so the values must follow the field order of Request: width,
        // height, frames, fps, seed.
        const minimax_h3_video::Request rq{W, H, F, request.fps, request.seed};
        if (!minimax_h3_video::prepare_latents(*params, start, end, rq, enc, &out)) {
            return std::nullopt;
        }
        // Comes after prepare_latents, which fills out.audio_latent. Keyframes travel as reference
        // latents here, so nothing is written into the video latent and no denoise mask is set.
        out.init_latent = LTXV::pack_ltxav_audio_and_video_latents(sd->generate_init_latent(W, H, F, true),
                                                                   out.audio_latent);
        if (out.init_latent.empty()) {
            return std::nullopt;
        }
        return out;
    }

    if (sd->version == VERSION_HUNYUAN_VIDEO && (!start.empty() || !end.empty())) {
        // The network takes the encoded start / end frames at their latent
        // frames (zeros elsewhere) and a mask of the given frames as extra
        // input channels.
        LOG_INFO("Hunyuan Video IMG2VID");
        const int64_t t       = ggml_time_ms();
        sd::Tensor<float> lat = sd->generate_init_latent(W, H, F, true);
        const auto ls         = lat.shape();
        const int64_t T       = ls[2];
        // Encodes one image, brings it to five axes, and copies its first latent frame into lat at
        // the given index.
        auto write_frame      = [&](const sd::Tensor<float>& image, int64_t index, const char* name) {
            sd::Tensor<float> z = sd->encode_first_stage(one_frame_video(image));
            if (z.empty()) {
                LOG_ERROR("failed to encode Hunyuan Video %s conditioning frame", name);
                return false;
            }
            const auto zs = z.shape();
            if (z.dim() == 4) z = z.reshape({zs[0], zs[1], zs[2], zs[3], 1});
            // slice_assign needs equal width, height and channels, so a mismatch is reported here
            // instead of surfacing in the tensor operation.
            if (z.dim() != 5 || z.shape()[0] != ls[0] || z.shape()[1] != ls[1] || z.shape()[3] != ls[3]) {
                LOG_ERROR("invalid Hunyuan Video %s conditioning latent shape", name);
                return false;
            }
            sd::ops::slice_assign(&lat, 2, index, index + 1, sd::ops::slice(z, 2, 0, 1));
            return true;
        };
        if ((!start.empty() && !write_frame(start, 0, "start")) || (!end.empty() && !write_frame(end, T - 1, "end"))) {
            return std::nullopt;
        }
        // One mask channel, set to 1 on the latent frames that hold a given image. With T = 25 and
        // both images given, these are frames 0 and 24.
        sd::Tensor<float> mask = sd::Tensor<float>::zeros({ls[0], ls[1], T, 1, 1});
        if (!start.empty()) sd::ops::fill_slice(&mask, 2, 0, 1, 1.0f);
        if (!end.empty()) sd::ops::fill_slice(&mask, 2, T - 1, T, 1.0f);
        // The latent channels come first and the mask last, the reverse of the Wan order further
        // down.
        out.concat_latent = sd::ops::concat(lat, mask, 3);
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t));
        // The image features of the start frame (every SigLIP patch token)
        // reach the network as the condition's pooled tensor; without a
        // tower the network runs on the condition channels alone.
        if (sd->siglip_vision == nullptr) {
            LOG_WARN("no SigLIP vision tower is loaded: the start frame enters as condition channels only");
        } else if (!start.empty()) {
            const sd::Tensor<float> pixels = sd->siglip_vision->preprocess(start);
            // An empty preprocessing result is passed along, so the check below covers both steps.
            out.clip_vision_output = pixels.empty() ? pixels : sd->siglip_vision->compute(sd->n_threads, pixels);
            if (out.clip_vision_output.empty()) {
                LOG_ERROR("failed to compute the SigLIP features of the start image");
                return std::nullopt;
            }
        }
    } else if (desc == "Wan2.1-I2V-14B" || desc == "Wan2.2-I2V-14B" || desc == "Wan2.1-I2V-1.3B" ||
        desc == "Wan2.1-FLF2V-14B") {
        LOG_INFO("IMG2VID");
        // Wan2.2-I2V-14B takes no image tokens, so it runs without a CLIP vision encoder; the
        // other three descriptions need one even when no image is given.
        if (desc != "Wan2.2-I2V-14B") {
            // Without an image the network still takes image tokens: those of
            // nothing, zeros of the encoder's output size.
            auto tokens = [&](const sd::Tensor<float>& image, const char* what) -> std::optional<sd::Tensor<float>> {
                if (!image.empty()) {
                    sd::Tensor<float> t = clip_image_tokens(sd, image);
                    if (t.empty()) {
                        LOG_ERROR("failed to compute clip vision output for %s image", what);
                        return std::nullopt;
                    }
                    return t;
                }
                // The grey picture is encoded just to learn the shape of the token tensor; its
                // values are dropped and zeros of that shape returned. A missing image therefore
                // still costs one encoder run.
                sd::Tensor<float> grey = sd::Tensor<float>::full({W, H, 3, 1}, 0.5f);
                sd::Tensor<float> t    = clip_image_tokens(sd, grey);
                if (t.empty()) {
                    LOG_ERROR("failed to compute clip vision output for %s image", what);
                    return std::nullopt;
                }
                return sd::Tensor<float>::zeros(t.shape());
            };
            auto first = tokens(start, "init");
            if (!first) {
                return std::nullopt;
            }
            out.clip_vision_output = std::move(*first);
            if (desc == "Wan2.1-FLF2V-14B") {
                auto last = tokens(end, "end");
                if (!last) {
                    return std::nullopt;
                }
                // Joined along the token axis with the start image's tokens first. A missing end
                // image contributes zeros, so the token count stays the same.
                out.clip_vision_output = sd::ops::concat(out.clip_vision_output, *last, 1);
            }
            LOG_INFO("get_clip_vision_output completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        }
        const int64_t t1      = ggml_time_ms();
        // The whole clip is encoded in one go, with mid-grey in every frame that has no given
        // image.
        sd::Tensor<float> vid = sd::Tensor<float>::full({W, H, F, 3, 1}, 0.5f);
        if (!start.empty()) {
            set_frame(vid, 0, start);
        }
        if (!end.empty()) {
            set_frame(vid, F - 1, end);
        }
        sd::Tensor<float> lat = sd->encode_first_stage(vid);
        if (lat.empty()) {
            LOG_ERROR("failed to encode video conditioning frames");
            return std::nullopt;
        }
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t1));
        const auto& ls         = lat.shape();
        const int64_t T        = ls[2];
        // Four mask channels per latent frame, one for each of the four pixel frames it covers.
        // Frame 0 covers a single pixel frame, so a start image sets all four of its channels.
        sd::Tensor<float> mask = sd::Tensor<float>::zeros({ls[0], ls[1], T, 4, 1});
        if (!start.empty()) {
            sd::ops::fill_slice(&mask, 2, 0, 1, 1.0f);
        }
        if (!end.empty()) {
            // Marks just the fourth channel of the last latent frame. With F = 81 and T = 21,
            // latent frame 20 covers pixel frames 77 to 80, and the given end image is frame 80.
            sd::Tensor<float> last = sd::ops::slice(mask, 2, T - 1, T);
            sd::ops::fill_slice(&last, 3, 3, 4, 1.0f);
            sd::ops::slice_assign(&mask, 2, T - 1, T, last);
        }
        // The mask's four channels go in front of the latent's, and lat is given a batch axis so
        // that both have five axes.
        out.concat_latent = sd::ops::concat(mask, lat.reshape({ls[0], ls[1], T, ls[3], 1}), 3);
    } else if (sd->version == VERSION_LINGBOT_VIDEO && !start.empty()) {
        // The start frame is kept clean at latent frame 0 (the sampler blends
        // it back in through the mask) and goes to the text encoder as a
        // reference image; an end frame is not used.
        LOG_INFO("LingBot Video IMG2VID");
        const int64_t t = ggml_time_ms();
        sd::Tensor<float> z = sd->encode_first_stage(one_frame_video(start));
        if (z.empty()) {
            LOG_ERROR("failed to encode init video frame");
            return std::nullopt;
        }
        out.init_latent = sd->generate_init_latent(W, H, F, true);
        const auto& is  = out.init_latent.shape();
        const int64_t T = is[2];
        const auto zs   = z.shape();
        // The cap keeps the copy inside the clip should the encoder return more latent frames than
        // the clip has.
        const int64_t k = std::min<int64_t>(zs[2], T);
        z               = z.reshape({zs[0], zs[1], zs[2], zs[3], 1});
        sd::ops::slice_assign(&out.init_latent, 2, 0, k, sd::ops::slice(z, 2, 0, k));
        // One leaves a latent frame to the sampler and zero keeps it as written, so the mask is
        // all ones except for the k frames just filled.
        out.denoise_mask = sd::Tensor<float>::ones({is[0], is[1], T, 1, 1});
        sd::ops::fill_slice(&out.denoise_mask, 2, 0, k, 0.0f);
        out.ref_images.push_back(start);
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t));
    } else if (desc == "Wan2.2-TI2V-5B" && !start.empty()) {
        // Works like the LingBot branch through a latent and mask, but the start image is not
        // added to ref_images. An end image has effect here only along with a start image, since
        // the branch is entered for a start image alone or with an end.
        LOG_INFO("IMG2VID");
        const int64_t t = ggml_time_ms();
        sd::Tensor<float> z = sd->encode_first_stage(one_frame_video(start));
        if (z.empty()) {
            LOG_ERROR("failed to encode init video frame");
            return std::nullopt;
        }
        out.init_latent     = sd->generate_init_latent(W, H, F, true);
        const auto& is      = out.init_latent.shape();
        const int64_t T     = is[2];
        const int64_t k     = std::min<int64_t>(z.shape()[2], T);
        const auto zs       = z.shape();
        z                   = z.reshape({zs[0], zs[1], zs[2], zs[3], 1});
        sd::ops::slice_assign(&out.init_latent, 2, 0, k, sd::ops::slice(z, 2, 0, k));
        out.denoise_mask = sd::Tensor<float>::ones({is[0], is[1], T, 1, 1});
        sd::ops::fill_slice(&out.denoise_mask, 2, 0, k, 0.0f);
        if (!end.empty()) {
            sd::Tensor<float> ze = sd->encode_first_stage(one_frame_video(end));
            if (ze.empty()) {
                LOG_ERROR("failed to encode end video frame");
                return std::nullopt;
            }
            const auto es = ze.shape();
            ze            = ze.reshape({es[0], es[1], es[2], es[3], 1});
            // Only the first latent frame of the encoded end image is used, and the mask is
            // cleared at the same place so that the sampler keeps it.
            sd::ops::slice_assign(&out.init_latent, 2, T - 1, T, sd::ops::slice(ze, 2, 0, 1));
            sd::ops::fill_slice(&out.denoise_mask, 2, T - 1, T, 0.0f);
        }
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t));
    } else if (desc == "Wan2.1-VACE-1.3B" || desc == "Wan2.x-VACE-14B") {
        LOG_INFO("VACE");
        const int64_t t = ggml_time_ms();
        // For VACE the start image is a reference placed before the clip, not the clip's first
        // frame; ref stays empty without one.
        sd::Tensor<float> ref;
        if (!start.empty()) {
            sd::Tensor<float> r = sd->encode_first_stage(one_frame_video(start));
            if (r.empty()) {
                LOG_ERROR("failed to encode VACE reference image");
                return std::nullopt;
            }
            const auto rs = r.shape();
            r             = r.reshape({rs[0], rs[1], rs[2], rs[3], 1});
            // The context built below stacks two latents, inactive and reactive, along the
            // channels. The zeros pad the reference to the same width: 16 latent channels would
            // give 32 on both sides, as the concat along frames needs.
            ref           = sd::ops::concat(r, sd::Tensor<float>::zeros(r.shape()), 3);
        }
        sd::Tensor<float> vid = sd::Tensor<float>::full({W, H, F, 3, 1}, 0.5f);
        // A null array counts as no control frames, and frames past the clip's length are ignored.
        // Clip frames beyond n_control keep the grey fill.
        const int n_control   = params->control_frames == nullptr ? 0 : std::min(params->control_frames_count, F);
        for (int i = 0; i < n_control; i++) {
            sd::Tensor<float> frame = three_plane_image(params->control_frames[i], W, H);
            if (frame.empty()) {
                LOG_ERROR("failed to encode VACE inactive context");
                return std::nullopt;
            }
            set_frame(vid, i, frame);
        }
        // Every control pixel is to be regenerated (mask 1): the inactive
        // part is grey and the reactive part the control video itself.
        const sd::Tensor<float> inactive = sd::Tensor<float>::full(vid.shape(), 0.5f);
        const sd::Tensor<float>& reactive = vid;
        sd::Tensor<float> zi = sd->encode_first_stage(inactive);
        if (zi.empty()) {
            LOG_ERROR("failed to encode VACE inactive context");
            return std::nullopt;
        }
        sd::Tensor<float> zr = sd->encode_first_stage(reactive);
        if (zr.empty()) {
            LOG_ERROR("failed to encode VACE reactive context");
            return std::nullopt;
        }
        const auto zs    = zi.shape();
        const int64_t Ti = zs[2], Wl = zs[0], Hl = zs[1];
        zi               = zi.reshape({Wl, Hl, Ti, zs[3], 1});
        zr               = zr.reshape({Wl, Hl, Ti, zr.shape()[3], 1});
        // Inactive channels first, then reactive; the reference above follows the same layout with
        // its zeros in the second half.
        sd::Tensor<float> cx = sd::ops::concat(zi, zr, 3);
        // The pixel mask folded into s x s channels per latent cell: channel
        // (x mod s) + s (y mod s) of cell (x div s, y div s).
        sd::Tensor<float> mk = sd::Tensor<float>::ones({(int64_t)s, Wl, (int64_t)s, Hl, Ti})
                                   .permute({1, 3, 4, 0, 2})
                                   .reshape({Wl, Hl, Ti, (int64_t)s * s});
        if (!ref.empty()) {
            // The reference goes in front of the clip, with mask 0, in one extra latent frame. The
            // mask piece has a frame length of 1, so the encoded image must be one latent frame
            // long.
            cx = sd::ops::concat(ref, cx, 2);
            mk = sd::ops::concat(sd::Tensor<float>::zeros({Wl, Hl, 1, (int64_t)s * s}), mk, 2);
            // Raises the frame count so that the starting latent has room for the reference: F =
            // 81 gives Ti = 21, and 4 x 21 + 1 = 85 frames need 22 latent frames.
            // decode_video_frames drops the extra one again.
            request.frames            = 4 * static_cast<int>(Ti) + 1;
            out.vace_ref_latent_frames = 1;
        }
        // Adds the batch axis that cx already has, which the concat along channels needs.
        mk              = mk.unsqueeze(4);
        out.vace_context = sd::ops::concat(cx, mk, 3);
        LOG_INFO("encode_first_stage completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t));
    }

    if (out.init_latent.empty()) {
        // Uses request.frames and not F, because a VACE reference may have raised it; with F the
        // latent would be one frame shorter than vace_context.
        out.init_latent = sd->generate_init_latent(W, H, request.frames, true);
    }
    return out;
}

namespace {

// An AnimateDiff clip is one image request whose latent carries the frames
// in its batch axis: the motion modules mix them, and each is decoded as an
// image.
bool generate_animatediff_video(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** out_frames,
                                int* out_count) {
    // This path skips the video stages altogether: no frame alignment takes place, and the sound
    // output stays null as generate_video set it.
    RuviduZodizodudGGML* sd = ctx->sd;
    LOG_INFO("AnimateDiff dispatch: %d frames, %dx%d", params->video_frames, params->width, params->height);
    int frames = params->video_frames;
    if (frames < 1) {
        LOG_ERROR("AnimateDiff: --video-frames must be >= 1");
        return false;
    }
    if (frames > 32) {
        LOG_WARN("AnimateDiff motion modules have a 32-frame positional-encoding context; capping to 32");
        frames = 32;
    }
    sd_img_gen_params_t image;
    // Defaults go in first, so every field not copied below keeps its default value.
    sd_img_gen_params_init(&image);
    image.loras             = params->loras;
    image.lora_count        = params->lora_count;
    image.prompt            = params->prompt;
    image.negative_prompt   = params->negative_prompt;
    image.clip_skip         = params->clip_skip;
    image.init_image        = params->init_image;
    image.width             = params->width;
    image.height            = params->height;
    image.sample_params     = params->sample_params;
    image.strength          = params->strength;
    image.seed              = params->seed;
    image.vae_tiling        = params->vae_tiling;
    image.cache             = params->cache;
    image.hires             = params->hires;
    image.circular_x        = params->circular_x;
    image.circular_y        = params->circular_y;
    // One image, not one per frame: the frame count travels through the context in
    // animatediff_frames.
    image.batch_count       = 1;
    image.control_strength  = 1.0f;
    image.qwen_image_layers = 0;
    // The count goes back to 0 however the image request ends.
    struct FrameCount {
        RuviduZodizodudGGML* sd;
        ~FrameCount() { sd->animatediff_frames = 0; }
    } reset{sd};
    // Set after the guard exists and before generate_image, so the count is in place for this call
    // and is cleared even if the call throws.
    sd->animatediff_frames = frames;
    return generate_image(ctx, &image, out_frames, out_count);
}

// The LTX two-stage run after the first sampling pass: the latent enlarged by
// the upsampler file, the audio adapted to the new clip length, the start and
// end images written again at the new size, and a shorter refine pass over
// the hires schedule. x is the sampled latent in, the refined latent out;
// request and latents follow the new size, frame count and audio length.
bool ltxav_upscale_and_refine(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, GenerationRequest& request,
                              const SamplePlan& plan, ImageGenerationLatents& latents, const SDCondition& cond,
                              const SDCondition& uncond, sd::Tensor<float>& x) {
    RuviduZodizodudGGML* sd = ctx->sd;
    if (cancelled(sd, "cancelling generation before latent upscale")) {
        return false;
    }
    int64_t t                 = ggml_time_ms();
    // Read before x is replaced, since the check on an appended keyframe below compares the
    // lengths from before and after.
    const int64_t frames_in   = x.shape()[2];
    sd::Tensor<float> upscaled = upscale_ltx_spatial_video_latent(ctx, request.hires.model_path, x,
                                                                  latents.audio_latent_length);
    if (upscaled.empty()) {
        return false;
    }
    LOG_INFO("LTX latent spatial upscale completed, taking %.2fs", elapsed_s(t));
    x = std::move(upscaled);

    const int s     = request.vae_scale_factor;
    // T counts all latent frames, including the K appended ones; the clip itself has T - K.
    const int64_t T = x.shape()[2];
    const int64_t K = latents.keyframe_latent_frames;
    // The appended end keyframe sits after the clip's frames; a frame-count
    // change would mix it into them, and its frames are not clip frames.
    if (K > 0 && T != frames_in) {
        LOG_ERROR("the LTX latent upsampler changed the latent frames from %lld to %lld; a clip with an end image "
                  "needs a spatial upsampler",
                  static_cast<long long>(frames_in), static_cast<long long>(T));
        return false;
    }
    // From here on the request describes the enlarged clip: with s = 32, a latent 40 cells wide
    // means 1280 pixels. Later stages and log lines read these values.
    request.width    = static_cast<int>(x.shape()[0]) * s;
    request.height   = static_cast<int>(x.shape()[1]) * s;
    // The inverse of 8k + 1: 13 clip latent frames give 8 x 13 - 7 = 97. When T does not exceed K
    // the result is negative, which the next check refuses.
    const int frames = static_cast<int>(8 * (T - K) - 7);
    if (frames < 1 || request.fps < 1) {
        LOG_ERROR("the LTX latent upsampler returned %lld latent frames: no clip", static_cast<long long>(T));
        return false;
    }
    if (frames != request.frames) {
        LOG_INFO("LTX latent upsampler output latent frames %d, frames %d -> %d", static_cast<int>(T), request.frames,
                 frames);
        request.frames = frames;
    }

    const int channels = sd->get_latent_channel();
    // The video part and the audio part of x.
    auto split = [&](sd::Tensor<float>& video, sd::Tensor<float>& audio) {
        // More channels than the video has means that audio planes are packed in. Unpacking relies
        // on latents.audio_latent_length still being the length x was packed with. Without such
        // planes the stored audio latent is returned, which may be empty.
        if (x.shape()[3] > channels) {
            video = sd::ops::slice(x, 3, 0, channels);
            audio = LTXV::unpack_ltxav_audio_latent(x, latents.audio_latent_length, channels);
            return !audio.empty();
        }
        video = x;
        audio = latents.audio_latent;
        return true;
    };
    const int L = latents.audio_latent_length;
    if (L > 0) {
        const int target =
            static_cast<int>(std::ceil(static_cast<float>(frames) / static_cast<float>(request.fps) * 25.f));
        // The audio changes when the frame count did: going from 97 to 193 frames at 24 fps moves
        // the target from 102 to 202. With an unchanged count the packed latent is left alone.
        if (target != L) {
            sd::Tensor<float> video, audio, resized;
            if (split(video, audio)) {
                resized = LTXV::resize_ltxav_audio_latent(audio, target);
            }
            if (resized.empty()) {
                LOG_ERROR("failed to resize LTX audio latent for latent upscale: %d -> %d", L, target);
                return false;
            }
            x = LTXV::pack_ltxav_audio_and_video_latents(video, resized);
            if (x.empty()) {
                return false;
            }
            // The stored latent and length are updated only after x has been packed again, because
            // the split above needs the old length and later unpacking needs the new one.
            latents.audio_latent        = resized;
            latents.audio_latent_length = target;
            LOG_INFO("LTX audio latent length adjusted for latent upscale: %d -> %d", L, target);
        }
    }
    const sd_hires_params_t& hires = request.hires;
    // The upsampler alone decides the output size, so another target is reported and does not fail
    // the request.
    if ((hires.target_width > 0 || hires.target_height > 0) &&
        (hires.target_width != request.width || hires.target_height != request.height)) {
        LOG_WARN("LTX latent spatial upsampler output is %dx%d; ignoring hires target %dx%d", request.width,
                 request.height, hires.target_width, hires.target_height);
    }
    if (cancelled(sd, "cancelling generation before latent upscale refine")) {
        return false;
    }

    sd::Tensor<float> refine_mask, refine_positions;
    // The images are converted again from the request at the new size; the tensors made for the
    // first pass have the old one. Without images both tensors stay empty, and the refine pass
    // runs unmasked.
    if (params->init_image.data != nullptr || params->end_image.data != nullptr) {
        sd::Tensor<float> video, audio;
        if (!split(video, audio)) {
            LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
            return false;
        }
        // Taken from the video part of x, so that the encoded images match its latent width and
        // height.
        const int Wp           = static_cast<int>(video.shape()[0]) * s;
        const int Hp           = static_cast<int>(video.shape()[1]) * s;
        sd::Tensor<float> mask = LTXV::make_ltxav_video_denoise_mask(video);
        auto encode            = [&](const sd_image_t& image, const char* name) {
            const sd::Tensor<float> pixels = three_plane_image(image, Wp, Hp);
            // An empty conversion skips the encoder and falls into the same error report as a
            // failed encode.
            sd::Tensor<float> c = pixels.empty() ? pixels : sd->encode_first_stage(one_frame_video(pixels));
            if (c.empty()) {
                LOG_ERROR("failed to encode LTXAV %s image", name);
            }
            return c;
        };
        if (params->init_image.data != nullptr) {
            const sd::Tensor<float> c = encode(params->init_image, "init");
            // The 0.f holds the image fully in the refine pass, whatever strength was requested;
            // the first pass used 1 - strength here.
            if (c.empty() || !LTXV::apply_ltxav_condition_by_latent_index(video, mask, c, 0, "init", 0.f)) {
                return false;
            }
        }
        if (params->end_image.data != nullptr) {
            const sd::Tensor<float> c = encode(params->end_image, "end");
            if (c.empty()) {
                return false;
            }
            if (request.frames == 1) {
                if (!LTXV::apply_ltxav_condition_by_latent_index(video, mask, c, 0, "end", 0.f)) {
                    return false;
                }
            } else {
                // The first latent frame after the clip, where the first pass appended the
                // keyframe. Both counts are set only there, so without them there is no place to
                // write to.
                const int64_t target_frames = latents.base_latent_frames;
                if (K <= 0 || target_frames <= 0) {
                    LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                    return false;
                }
                // Overwrites the appended frames in place. x still carries them from the first
                // pass, so appending again would duplicate the keyframe.
                if (!LTXV::apply_ltxav_condition_by_latent_index(video, mask, c, target_frames, "end", 0.f)) {
                    return false;
                }
                // Positions depend on the latent's width and height, so those of the first pass do
                // not fit the enlarged latent.
                refine_positions = LTXV::build_ltxv_video_positions(video.shape()[0], video.shape()[1], target_frames,
                                                                    c.shape()[2], request.frames - 1, request.fps, s);
                if (refine_positions.empty()) {
                    return false;
                }
            }
        }
        // x is rebuilt because the images were written into the separate video tensor. The mask
        // gets the same layout, with or without audio.
        if (!audio.empty()) {
            x           = LTXV::pack_ltxav_audio_and_video_latents(video, audio);
            refine_mask = LTXV::pack_ltxav_audio_and_video_denoise_mask(mask, video, audio);
        } else {
            x           = video;
            refine_mask = mask;
        }
        if (x.empty() || refine_mask.empty()) {
            return false;
        }
        LOG_INFO("LTXV refine image conditioning applied at %dx%d", Wp, Hp);
    }

    // Drawn once x has its final shape, which resizing the audio or writing the images may have
    // changed. It continues the sequence of the seeded generator, so the result depends on the
    // draws made before it.
    sd::Tensor<float> noise = sd::Tensor<float>::randn(x.shape(), sd->rng);
    int scheduler_steps     = 0;
    // Counts latent cells over all frames, the appended keyframe included: 1280 x 768 with s = 32
    // and T = 13 gives 40 x 24 x 13 = 12480.
    const int tokens        = (request.width / s) * (request.height / s) * static_cast<int>(T);
    const std::vector<float> sigmas = make_hires_sigma_schedule(ctx, hires, params->sample_params, plan.sample_method,
                                                                plan.sample_steps, tokens, &scheduler_steps);
    // One step runs from one sigma to the next, so fewer than two values leave nothing to sample.
    if (sigmas.size() < 2) {
        LOG_ERROR("no sigma schedule for the LTX latent upscale refine");
        return false;
    }
    const float eta = resolve_eta(sd->version, plan.sample_method, params->sample_params.eta);
    LOG_DEBUG("sample(latent upscale) %dx%dx%d", request.width / s, request.height / s, static_cast<int>(T));
    LOG_INFO("LTX latent spatial upscale refine: scheduler_steps=%d, denoising_strength=%.2f, sampler=%s, "
             "sigma_sched_size=%zu%s",
             scheduler_steps, hires.denoising_strength, method_display_name(plan.sample_method), sigmas.size(),
             hires.custom_sigmas_count > 0 && hires.custom_sigmas != nullptr ? ", custom_sigmas=true" : "");
    const SDCondition empty_cond;
    t = ggml_time_ms();
    // Reuses the conditions of the first pass, so the text encoder does not run again. The mask
    // and positions are the ones rebuilt above, since the first pass's have the old size.
    x = sd->sample(sd->diffusion_model, true, x, std::move(noise), cond, request.use_uncond ? uncond : empty_cond,
                   empty_cond, sd::Tensor<float>(), 0.f, params->sample_params.guidance, eta,
                   params->sample_params.shifted_timestep, plan.sample_method, sd->is_flow_denoiser(),
                   plan.extra_sample_args, sigmas, {}, RefImageParams(), refine_mask, sd::Tensor<float>(),
                   request.vace_strength, latents.audio_latent_length, static_cast<float>(request.fps), request.cache,
                   refine_positions);
    if (x.empty()) {
        LOG_ERROR("sampling(latent upscale) failed after %.2fs", elapsed_s(t));
        return false;
    }
    LOG_INFO("sampling(latent upscale) completed, taking %.2fs", elapsed_s(t));
    return true;
}

// One video request as it passes through the stages of generate_video_impl;
// each stage reads what the earlier ones left here and adds its own part. All
// of it is released together when the request ends.
struct VideoRequestState {
    // Reads c->sd at once, so the context must not be null; generate_video has checked that.
    VideoRequestState(sd_ctx_t* c, const sd_vid_gen_params_t* p) : ctx(c), params(p), sd(c->sd) {}

    sd_ctx_t* ctx;
    const sd_vid_gen_params_t* params;
    RuviduZodizodudGGML* sd;
    int64_t t0 = 0;
    GenerationRequest request;
    SamplePlan plan;
    // Later stages dereference this without a test, which holds because the chain stops when
    // prepare_video_latents finds it empty.
    std::optional<ImageGenerationLatents> latents;
    SDCondition cond, uncond;
    // The sampled latent; after the sound is split off, its video part.
    sd::Tensor<float> x;
    sd::Tensor<float> audio_latent;
    // Owns the decoded sound until write_out_video releases it, so a failure or cancel during
    // frame decoding frees it automatically.
    std::unique_ptr<sd_audio_t, void (*)(sd_audio_t*)> audio{nullptr, free_sd_audio};
    sd::Tensor<float> decoded;
};

// Refuses a request the loaded model or the context cannot run, before
// anything of the context changes.
bool check_video_request(const VideoRequestState& s) {
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_vid_gen_params_t* params = s.params;
    const bool hunyuan_or_lingbot = sd->version == VERSION_HUNYUAN_VIDEO || sd->version == VERSION_LINGBOT_VIDEO;
    // A version missing from this list is refused, even if the latent preparation has a branch for
    // it.
    if (!is_wan_version(sd->version) && !hunyuan_or_lingbot && sd->version != VERSION_LTXAV &&
        sd->version != VERSION_MINIMAX_H3) {
        LOG_ERROR("video generation for '%s' models is not available in this build", version_name(sd->version));
        return false;
    }
    // HunyuanVideo takes start and end frames, LingBot Video a start frame.
    // Their networks have no input for control frames or reference images
    // (nor LingBot Video for an end frame): such a request is refused rather
    // than run without the images it names.
    if (hunyuan_or_lingbot && ((params->end_image.data != nullptr && sd->version == VERSION_LINGBOT_VIDEO) ||
                               params->control_frames_count > 0 || params->ref_images_count > 0)) {
        LOG_ERROR("image-conditioned video for '%s' models is not available in this build", version_name(sd->version));
        return false;
    }
    // The later stages use these components without testing them again, so a missing one has to
    // stop the request here.
    if (sd->diffusion_model == nullptr || sd->cond_stage_model == nullptr || sd->rng == nullptr ||
        sd->sampler_rng == nullptr || sd->denoiser == nullptr || sd->first_stage_model == nullptr) {
        LOG_ERROR("the context is not ready for video generation");
        return false;
    }
    const bool custom_sigmas =
        params->sample_params.custom_sigmas != nullptr && params->sample_params.custom_sigmas_count > 0;
    // An empty string means that the request is within limits; otherwise it is the message to log.
    const std::string refused =
        sd::limits::image_request_error(params->width, params->height, params->sample_params.sample_steps,
                                        params->prompt, params->negative_prompt, custom_sigmas);
    if (!refused.empty()) {
        LOG_ERROR("%s", refused.c_str());
        return false;
    }
    // With custom sigmas the list's length splits into the two experts'
    // shares (the sample plan), so the high-noise count is not a cost then.
    if (!custom_sigmas && params->high_noise_sample_params.sample_steps > sd::limits::kMaxSampleSteps) {
        LOG_ERROR("high-noise steps must be at most %d", sd::limits::kMaxSampleSteps);
        return false;
    }
    if (!request_schedules_fit(params->sample_params, params->hires)) {
        return false;
    }
    if (params->video_frames > sd::limits::kMaxSampleSteps * 64) {
        LOG_ERROR("at most %d video frames", sd::limits::kMaxSampleSteps * 64);
        return false;
    }
    if (sd->model_manager != nullptr && !sd->model_manager->loader.mapped_files_intact()) {
        LOG_ERROR("a model file changed on disk since the load; unload and load it again");
        return false;
    }
    return true;
}

// The request record: size, frames and fps aligned to the model, and the
// latent upscale it asks for checked against what the model can do.
bool fill_video_request(VideoRequestState& s) {
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_vid_gen_params_t* params = s.params;
    GenerationRequest& request        = s.request;
    // std::string cannot be built from a null pointer, so an absent prompt becomes an empty one.
    request.prompt          = params->prompt != nullptr ? params->prompt : "";
    request.negative_prompt = params->negative_prompt != nullptr ? params->negative_prompt : "";
    request.width           = params->width;
    request.height          = params->height;
    request.clip_skip       = params->clip_skip;
    request.seed            = params->seed;
    request.strength        = params->strength;
    request.vace_strength   = params->vace_strength;
    // Points into the caller's parameters, which therefore have to outlive the request.
    request.cache           = &params->cache;
    request.guidance        = params->sample_params.guidance;
    request.high_noise_guidance = params->high_noise_sample_params.guidance;
    request.hires           = params->hires;
    // sample_video_latent passes this field to the high-noise run; the main run takes the caller's
    // own shifted_timestep.
    request.shifted_timestep = 0;
    request.eta             = params->sample_params.eta;
    const VideoFrameAlignment aligned = align_video_frames(sd->version, params->video_frames, params->fps);
    request.requested_frames = aligned.requested;
    request.frames           = aligned.frames;
    request.fps              = aligned.fps;
    request.vae_scale_factor = sd->first_stage_model->get_scale_factor();
    request.latent_multiple  = latent_multiple_of(sd->version);
    if (aligned.fps_overridden) {
        LOG_WARN("MiniMax-H3 uses 24 fps; overriding requested fps %d", std::max(1, params->fps));
    }
    request.resolve(s.ctx);
    // Compared after resolve, so the warning gives the count that will be used, for example 97 for
    // a request of 100 with LTXAV.
    if (request.frames != aligned.requested) {
        LOG_WARN("align video frames from %d to %d for %s", aligned.requested, request.frames,
                 version_name(sd->version));
    }
    // Checked here so that an impossible upscale fails before LoRAs are applied or a first
    // sampling pass is spent.
    if (request.hires.enabled) {
        if (sd->version != VERSION_LTXAV) {
            LOG_ERROR("LTX latent spatial upscale is only supported for LTX video models");
            return false;
        }
        if (request.hires.upscaler != HIRES_UPSCALER_MODEL) {
            LOG_ERROR("LTX latent spatial upscale currently requires hires upscaler MODEL");
            return false;
        }
        if (request.hires.model_path == nullptr || request.hires.model_path[0] == '\0') {
            LOG_ERROR("LTX latent spatial upscale is enabled but hires model path was not provided");
            return false;
        }
    }
    return true;
}

// Makes the request consistent with the loaded model and readies the
// context for it: circular padding, seeds, flow shift, the LoRAs it names,
// and no condition left over from an earlier request.
bool resolve_video_request(VideoRequestState& s) {
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_vid_gen_params_t* params = s.params;
    // A cancel left over from an earlier request would otherwise end this one at its first check.
    sd->set_cancel_mode(SD_CANCEL_RESET);
    s.t0                  = ggml_time_ms();
    sd->vae_tiling_params = params->vae_tiling;
    // Changes the context itself; the CircularRestore in generate_video_impl is created before
    // this runs and puts the old pair back.
    set_request_circular_padding(s.sd, s.params->circular_x, s.params->circular_y);
    if (!fill_video_request(s)) {
        return false;
    }

    // Uses the seed from the request record, after its resolve call, and not the raw parameter.
    // Sampling noise is later drawn from rng in a fixed order, so an added draw would change the
    // output for a given seed.
    sd->rng->manual_seed(static_cast<uint64_t>(s.request.seed));
    sd->sampler_rng->manual_seed(static_cast<uint64_t>(s.request.seed));
    set_request_flow_shift(sd, params->sample_params.flow_shift);
    if (!sd->apply_loras(params->loras, params->lora_count)) {
        return false;
    }
    // Video requests carry no IP-Adapter image: an earlier image request's
    // tokens must not reach these model runs.
    sd->ip_adapter_cond_tokens = {};
    sd->ip_adapter_uncond_tokens = {};
    sd->ip_adapter_strength = 1.0f;
    // Extensions may hold state from an earlier request; null entries in the list are skipped.
    for (auto& ext : sd->extensions) {
        if (ext != nullptr) {
            ext->reset_runtime_condition();
        }
    }
    return true;
}

// The samplers of the two experts (when there is a high-noise one), their
// settings and the sigma schedule of the request.
bool plan_video_sampling(VideoRequestState& s) {
    const sd_vid_gen_params_t* params = s.params;
    SamplePlan& plan                  = s.plan;
    plan.sample_method     = params->sample_params.sample_method;
    plan.extra_sample_args = params->sample_params.extra_sample_args;
    plan.eta               = params->sample_params.eta;
    plan.sample_steps      = params->sample_params.sample_steps;
    // Filled only when a second expert is loaded. sample_video_latent needs both that model and a
    // positive step count before it splits the schedule.
    if (s.sd->high_noise_diffusion_model != nullptr) {
        plan.high_noise_sample_method     = params->high_noise_sample_params.sample_method;
        plan.high_noise_extra_sample_args = params->high_noise_sample_params.extra_sample_args;
        plan.high_noise_eta               = params->high_noise_sample_params.eta;
        plan.high_noise_sample_steps      = params->high_noise_sample_params.sample_steps;
    }
    plan.high_noise_boundary = params->high_noise_boundary;
    plan.resolve(s.ctx, s.request, params->sample_params);
    // Also protects sample_video_latent, which computes sigmas.size() - 1 and would wrap around on
    // an empty schedule.
    if (plan.sigmas.empty()) {
        LOG_ERROR("no sigma schedule for the request");
        return false;
    }
    return true;
}

// The starting latent with its masks, the encoded frames and the audio latent.
bool prepare_video_latents(VideoRequestState& s) {
    // s.request goes in by reference and may come back with a larger frame count, so this has to
    // precede any stage that reads request.frames for sampling.
    s.latents = prepare_video_generation_latents(s.ctx, s.params, s.request);
    return s.latents.has_value();
}

// Conditions, once for every sampling run.
bool prepare_video_conditions(VideoRequestState& s) {
    RuviduZodizodudGGML* sd               = s.sd;
    const GenerationRequest& request      = s.request;
    const ImageGenerationLatents& latents = *s.latents;
    struct Done {
        Conditioner* c;
        // Runs on every way out of the function, so the conditioner is told it is done after a
        // failed or throwing encode as well.
        ~Done() { c->runner_done(); }
    } done{sd->cond_stage_model.get()};
    const int64_t t = ggml_time_ms();
    ConditionerParams cp;
    cp.text           = request.prompt;
    cp.clip_skip      = request.clip_skip;
    cp.zero_embedding = true;
    // These are pointers into s.latents, so the latents must be prepared first and stay alive
    // while the encoder runs.
    cp.ref_images     = &latents.ref_images;
    cp.media_items    = &latents.media_items;
    s.cond            = sd->cond_stage_model->get_learned_condition(sd->n_threads, cp);
    if (s.cond.context.empty()) {
        LOG_ERROR("failed to encode the prompt");
        return false;
    }
    // The negative prompt is encoded if either expert uses guidance. cp is reused with just the
    // text changed, so both encodes see the same reference images and media items.
    if (request.use_uncond || request.high_noise_use_uncond) {
        cp.text  = request.negative_prompt;
        s.uncond = sd->cond_stage_model->get_learned_condition(sd->n_threads, cp);
        if (s.uncond.context.empty()) {
            LOG_ERROR("failed to encode the negative prompt");
            return false;
        }
    }
    // Both conditions get the same image tensors, which leaves the text as the difference between
    // the two.
    for (SDCondition* c : {&s.cond, &s.uncond}) {
        c->c_concat = latents.concat_latent;
        // Replaces any pooled value the text encoder returned, with an empty tensor when no image
        // features were computed.
        c->pooled   = latents.clip_vision_output;
        if (sd->version == VERSION_MINIMAX_H3) {
            minimax_h3_video::attach_to_condition(latents, c);
        }
    }
    LOG_INFO("get_learned_condition completed, taking %.2fs", elapsed_s(t));
    return true;
}

// The high-noise expert's share of the schedule (when there is one), the
// main run over the rest, then the LTX latent upscale and refine when asked.
bool sample_video_latent(VideoRequestState& s) {
    sd_ctx_t* ctx                     = s.ctx;
    RuviduZodizodudGGML* sd           = s.sd;
    const sd_vid_gen_params_t* params = s.params;
    GenerationRequest& request        = s.request;
    const SamplePlan& plan            = s.plan;
    ImageGenerationLatents& latents   = *s.latents;
    const SDCondition& cond           = s.cond;
    const SDCondition& uncond         = s.uncond;
    sd::Tensor<float>& x              = s.x;
    const SDCondition empty_cond;

    const bool upscale = request.hires.enabled;
    if (upscale) {
        LOG_INFO("generate_video %dx%dx%d -> LTX latent spatial upscale", request.width, request.height,
                 request.frames);
    } else {
        LOG_INFO("generate_video %dx%dx%d", request.width, request.height, request.frames);
    }
    const int64_t t_gen = ggml_time_ms();
    const auto& ls      = latents.init_latent.shape();
    const int Wl = static_cast<int>(ls[0]), Hl = static_cast<int>(ls[1]), T = static_cast<int>(ls[2]);
    // A copy, so latents.init_latent keeps the starting values while x is replaced by each
    // sampling result.
    x                       = latents.init_latent;
    sd::Tensor<float> noise = sd::Tensor<float>::randn(x.shape(), sd->rng);
    const bool is_flow      = sd->is_flow_denoiser();
    std::vector<float> sigmas = plan.sigmas;
    const int k = plan.high_noise_sample_steps;
    // Both are needed: a second expert with no steps assigned is skipped, and the main model then
    // runs the full schedule.
    if (sd->high_noise_diffusion_model != nullptr && k > 0) {
        if (cancelled(sd, "cancelling generation before high-noise sampling")) {
            return false;
        }
        LOG_DEBUG("sample(high noise) %dx%dx%d", Wl, Hl, T);
        // The min keeps at least one sigma for the main run. With 9 sigmas and k = 3, the
        // high-noise part gets values 0 to 3 and the main part 3 to 8, so 3 and 5 steps.
        const size_t split = std::min(static_cast<size_t>(k), sigmas.size() - 1);
        // The + 1 includes the boundary sigma, and the erase below keeps it too, so the main run
        // starts at the noise level where this one ends.
        std::vector<float> high(sigmas.begin(), sigmas.begin() + static_cast<std::ptrdiff_t>(split) + 1);
        sigmas.erase(sigmas.begin(), sigmas.begin() + static_cast<std::ptrdiff_t>(split));
        const int64_t t = ggml_time_ms();
        x = sd->sample(sd->high_noise_diffusion_model, false, x, std::move(noise), cond,
                       request.high_noise_use_uncond ? uncond : empty_cond, empty_cond, sd::Tensor<float>(), 0.f,
                       request.high_noise_guidance, plan.high_noise_eta, request.shifted_timestep,
                       plan.high_noise_sample_method, is_flow, plan.high_noise_extra_sample_args, high, {},
                       RefImageParams(), latents.denoise_mask, latents.vace_context, request.vace_strength,
                       latents.audio_latent_length, static_cast<float>(request.fps), request.cache,
                       latents.video_positions);
        if (x.empty()) {
            LOG_ERROR("sampling(high noise) failed after %.2fs", elapsed_s(t));
            return false;
        }
        // The main run continues from a partly denoised latent and must not receive fresh noise.
        // The tensor was moved from above, so it is set to empty explicitly.
        noise = sd::Tensor<float>();
        LOG_INFO("sampling(high noise) completed, taking %.2fs", elapsed_s(t));
    }
    if (cancelled(sd, "cancelling generation before sampling")) {
        return false;
    }
    LOG_DEBUG("sample %dx%dx%d", Wl, Hl, T);
    {
        const int64_t t = ggml_time_ms();
        // Without a high-noise run, noise still holds the values drawn above; after one it is
        // empty. sigmas is then the remaining part of the schedule.
        x = sd->sample(sd->diffusion_model, true, x, std::move(noise), cond, request.use_uncond ? uncond : empty_cond,
                       empty_cond, sd::Tensor<float>(), 0.f, params->sample_params.guidance, plan.eta,
                       params->sample_params.shifted_timestep, plan.sample_method, is_flow, plan.extra_sample_args,
                       sigmas, {}, RefImageParams(), latents.denoise_mask, latents.vace_context,
                       request.vace_strength, latents.audio_latent_length, static_cast<float>(request.fps),
                       request.cache, latents.video_positions);
        if (x.empty()) {
            LOG_ERROR("sampling failed after %.2fs", elapsed_s(t));
            return false;
        }
        LOG_INFO("sampling completed, taking %.2fs", elapsed_s(t));
    }
    // Replaces x and updates request and latents in place, so the decoding stages see the enlarged
    // clip and its new audio length.
    if (upscale && !ltxav_upscale_and_refine(ctx, params, request, plan, latents, cond, uncond, x)) {
        return false;
    }
    LOG_INFO("generating latent video completed, taking %.2fs", elapsed_s(t_gen));
    return true;
}

// The sound split off the sampled latent and decoded first, when the caller
// wants it; a cancel here drops both sound and frames. The latent keeps only
// the video frames of the clip.
bool decode_video_audio(VideoRequestState& s, bool wanted) {
    RuviduZodizodudGGML* sd               = s.sd;
    const ImageGenerationLatents& latents = *s.latents;
    sd::Tensor<float>& x                  = s.x;
    sd::Tensor<float>& audio_out          = s.audio_latent;
    if (sd->version == VERSION_LTXAV && !x.empty()) {
        const int channels = sd->get_latent_channel();
        if (latents.audio_latent_length > 0) {
            // Has to happen before the frames are cut below: the audio planes span the whole frame
            // axis, so slicing first would remove part of the sound.
            audio_out = LTXV::unpack_ltxav_audio_latent(x, latents.audio_latent_length, channels);
        }
        // The appended keyframe frames and the audio planes are not video.
        if (latents.keyframe_latent_frames > 0) {
            // Keeps the first base_latent_frames, which drops the end keyframe appended behind the
            // clip.
            x = sd::ops::slice(x, 2, 0, latents.base_latent_frames);
        }
        if (x.shape()[3] > channels) {
            x = sd::ops::slice(x, 3, 0, channels);
        }
    }
    if (sd->version == VERSION_MINIMAX_H3 && !x.empty()) {
        sd::Tensor<float> video;
        // split_sampled_latent clears its outputs before it reads the input, so the video goes to
        // a separate tensor and not straight back into x.
        minimax_h3_video::split_sampled_latent(x, latents.audio_latent_length, &video, &audio_out);
        x = std::move(video);
    }
    if (!audio_out.empty()) {
        if (sd->audio_vae != nullptr) {
            if (cancelled(sd, "cancelling generation before audio decode")) {
                return false;
            }
            if (wanted) {
                // A null result is not an error: the request goes on and returns a silent video.
                // When the caller passed no place for the sound, the decode is skipped but the
                // latent has still been split.
                s.audio.reset(decode_audio_latent(sd, audio_out));
            }
        } else if (sd->version == VERSION_MINIMAX_H3) {
            // The family always samples a sound track; without its decoder
            // the request still gives the frames.
            LOG_WARN("no audio autoencoder is loaded; the MiniMax-H3 video is returned without sound");
        }
    }
    return true;
}

// The clip's frames decoded to pixels, without the reference frames that
// led the latent.
bool decode_video_frames(VideoRequestState& s) {
    RuviduZodizodudGGML* sd = s.sd;
    sd::Tensor<float>& x    = s.x;
    if (s.latents->vace_ref_latent_frames > 0) {
        const int64_t lead = s.latents->vace_ref_latent_frames;
        // Cuts the VACE reference from the front: 22 latent frames become 21, which decode to the
        // 81 frames of an 81-frame request.
        x = sd::ops::slice(x, 2, lead, x.shape()[2]);
    }
    if (cancelled(sd, "cancelling generation before video decode")) {
        return false;
    }
    if (x.empty()) {
        LOG_ERROR("no latent video to decode");
        return false;
    }
    if (cancelled(sd, "cancelling video decode")) {
        return false;
    }
    const int64_t t_dec = ggml_time_ms();
    s.decoded = sd->decode_first_stage(x, true);
    LOG_INFO("decode_first_stage completed, taking %.2fs", elapsed_s(t_dec));
    // A cancel that came while the decode ran (its graphs stop between
    // nodes) fails the request, whatever the decode returned.
    if (cancelled(sd, "cancelling video decode")) {
        return false;
    }
    // write_out_video reads the frame count from the third axis, so a result with fewer axes
    // cannot be used.
    if (s.decoded.empty() || s.decoded.dim() < 3) {
        LOG_ERROR("decode_first_stage failed for video");
        return false;
    }
    return true;
}

// The frames (at most the requested count) and the sound handed to the
// caller, who owns them from here on.
bool write_out_video(VideoRequestState& s, sd_image_t** out_frames, int* out_count, sd_audio_t** out_audio) {
    RuviduZodizodudGGML* sd = s.sd;
    int count = static_cast<int>(s.decoded.shape()[2]);
    // request.frames is an upper limit and not a promise. After a VACE reference it may be 85
    // while 81 frames were decoded, and the decoded count is then used.
    if (s.request.frames > 0 && s.request.frames < count) {
        count = s.request.frames;
    }
    // calloc leaves every entry zeroed until its image is stored. If it fails, the sound is still
    // held by s.audio and released with the state.
    sd_image_t* frames = static_cast<sd_image_t*>(calloc(static_cast<size_t>(count), sizeof(sd_image_t)));
    if (frames == nullptr) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        frames[i] = sd::tensor_to_sd_image(s.decoded, i);
    }
    if (!sd->runtime_lora_models.empty()) {
        sd->lora_stat();
    }
    LOG_INFO("generate_video completed in %.2fs", elapsed_s(s.t0));
    if (out_count != nullptr) {
        *out_count = count;
    }
    if (out_frames != nullptr) {
        *out_frames = frames;
    } else {
        // Nobody receives the frames, so they are released here; the request still counts as
        // successful.
        free_sd_images(frames, count);
    }
    // release gives up ownership without freeing. Without a receiver the sound stays in s.audio
    // and is freed with the state.
    if (out_audio != nullptr) {
        *out_audio = s.audio.release();
    }
    return true;
}

// Picks the AnimateDiff path or the staged video path. Outputs are written in the last stage of
// the latter, so an earlier failure there leaves them untouched.
bool generate_video_impl(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** out_frames,
                         int* out_count, sd_audio_t** out_audio) {
    RuviduZodizodudGGML* sd = ctx->sd;
    // Tested first because check_video_request refuses SD1 versions, which are not in its list.
    if (sd->has_motion_module && (sd->version == VERSION_SD1 || sd->version == VERSION_SD1_INPAINT ||
                                  sd->version == VERSION_SD1_PIX2PIX)) {
        return generate_animatediff_video(ctx, params, out_frames, out_count);
    }
    VideoRequestState s(ctx, params);
    if (!check_video_request(s)) {
        return false;
    }
    // From here on every way out gives the context back the circular pair it
    // had before the request.
    CircularRestore restore{sd, sd->circular_x, sd->circular_y};
    // The && chain fixes the order and stops at the first failure. Seeds are set before noise is
    // drawn, latents exist before the conditions that point at them, and the sound is split off
    // before the frames are decoded, since that step also trims the latent to the video.
    return resolve_video_request(s) && plan_video_sampling(s) && prepare_video_latents(s) &&
           prepare_video_conditions(s) && sample_video_latent(s) && decode_video_audio(s, out_audio != nullptr) &&
           decode_video_frames(s) && write_out_video(s, out_frames, out_count, out_audio);
}

}  // namespace

// Public entry point. On success the caller owns the frames and the sound; on failure the outputs
// it passed are null and the count is 0. Any of the three output pointers may be null.
bool generate_video(sd_ctx_t* ctx, const sd_vid_gen_params_t* params, sd_image_t** frames, int* frame_count,
                    sd_audio_t** audio) {
    if (frames != nullptr) {
        *frames = nullptr;
    }
    if (frame_count != nullptr) {
        *frame_count = 0;
    }
    if (audio != nullptr) {
        *audio = nullptr;
    }
    // Tested after the outputs were cleared, so even a call with a null context leaves them in a
    // defined state.
    if (ctx == nullptr || ctx->sd == nullptr || params == nullptr) {
        return false;
    }
    // Host tensor operations report misuse by throwing; nothing may cross
    // the engine interface.
    RuviduZodizodudGGML::RequestGraphScope graphs(ctx->sd);
    bool ok = false;
    // std::bad_alloc derives from std::exception, so its handler has to come first to be reached.
    // The last one takes anything thrown that is not a std::exception.
    try {
        ctx->sd->add_request_inputs(params->loras, params->lora_count, params->hires);
        ok = generate_video_impl(ctx, params, frames, frame_count, audio);
    } catch (const std::bad_alloc& e) {
        LOG_ERROR("generate_video: insufficient memory (%s)", e.what());
        ok = false;
    } catch (const std::exception& e) {
        LOG_ERROR("generate_video: %s", e.what());
        ok = false;
    } catch (...) {
        LOG_ERROR("generate_video: unexpected failure");
        ok = false;
    }
    // An exception may arrive after outputs were written, so whatever they hold is released and
    // reset; the caller then has nothing to free after a false return.
    if (!ok) {
        if (frames != nullptr && *frames != nullptr && frame_count != nullptr) {
            free_sd_images(*frames, *frame_count);
        }
        if (frames != nullptr) {
            *frames = nullptr;
        }
        if (frame_count != nullptr) {
            *frame_count = 0;
        }
        if (audio != nullptr && *audio != nullptr) {
            free_sd_audio(*audio);
            *audio = nullptr;
        }
    }
    return ok;
}
