#include "pipeline/fakes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/tensor/tensor_ops.h"
#include "ggml-cpu.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"

// Hashes the text with 32-bit FNV-1a and maps the last three decimal digits to -0.5 up to 0.499,
// so a hash ending in 750 gives 0.25. Equal texts give equal values, but different texts can
// collide.
float text_value(const std::string& text) {
    uint32_t h = 2166136261u;
    for (char c : text) {
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return static_cast<float>(h % 1000) / 1000.0f - 0.5f;
}

SDCondition FakeConditioner::get_learned_condition(int, const ConditionerParams& params) {
    // Recorded before the failure check, so a refused text still shows up in calls. A reference
    // count of -1 means no list was passed, while 0 means an empty one.
    calls.push_back({params.text, params.zero_embedding, params.width, params.height,
                     params.ref_images != nullptr ? static_cast<int>(params.ref_images->size()) : -1});
    for (const auto& f : fail_texts) {
        if (f == params.text) {
            return SDCondition();
        }
    }
    SDCondition c;
    // A constant fill lets the network recover this value as the mean of the context.
    c.context = sd::Tensor<float>::full({8, 77, 1}, params.zero_embedding ? 0.0f : text_value(params.text));
    c.pooled = pooled;
    return c;
}

static float mean(const sd::Tensor<float>& t) {
    double s = 0;
    for (float v : t.values()) {
        s += v;
    }
    return t.empty() ? 0.0f : static_cast<float>(s / t.numel());
}

sd::Tensor<float> FakeDiffusion::compute(int, const DiffusionParams& params) {
    // Taken before the push, so it is the zero-based number of this call, matching both on_call
    // and fail_at_call.
    const size_t index = calls.size();
    if (on_call) {
        on_call(index);
    }
    Call call;
    call.timestep = params.timesteps != nullptr ? (*params.timesteps)[0] : -1.0f;
    call.context_value = params.context != nullptr ? mean(*params.context) : 0.0f;
    call.concat_channels = params.c_concat != nullptr ? params.c_concat->shape()[2] : 0;
    call.x_channels = params.x->shape()[2];
    call.x_width = params.x->shape()[0];
    call.ref_latents = params.ref_latents != nullptr ? static_cast<int>(params.ref_latents->size()) : -1;
    // -1 marks a missing y; a present one is summed from 0.
    call.y_sum = params.y != nullptr ? 0.0f : -1.0f;
    if (params.y != nullptr) {
        for (float v : params.y->values()) {
            call.y_sum += v;
        }
    }
    calls.push_back(call);
    if (fail_at_call == static_cast<int>(index)) {
        return {};
    }
    // With x at 1, a context mean of 0.25 and a concat mean of 0.5, each output element is 0.1 +
    // 0.25 + 0.5 = 0.85.
    sd::Tensor<float> out = (*params.x) * 0.1f;
    out += call.context_value;
    if (params.c_concat != nullptr) {
        out += mean(*params.c_concat);
    }
    return out;
}

// Averages each 8x8 pixel block into one latent cell, with the mean of the three colours as fourth
// channel. Division rounds down: at width 20 the latent is 2 wide and columns 16 to 19 are
// ignored.
sd::Tensor<float> ScriptedVAE::encode(int, const sd::Tensor<float>& image, const sd_tiling_params_t&, bool, bool) {
    encode_calls++;
    const int64_t W = image.shape()[0], H = image.shape()[1], C = image.shape()[2];
    const int64_t w = W / 8, h = H / 8;
    sd::Tensor<float> out({w, h, 4, 1});
    for (int64_t y = 0; y < h; y++) {
        for (int64_t x = 0; x < w; x++) {
            float all = 0;
            for (int64_t c = 0; c < 3; c++) {
                float s = 0;
                for (int64_t dy = 0; dy < 8; dy++) {
                    for (int64_t dx = 0; dx < 8; dx++) {
                        // The clamp repeats the last channel when the image has fewer than three,
                        // so a grey mask fills all colours.
                        s += image.index({x * 8 + dx, y * 8 + dy, std::min<int64_t>(c, C - 1), 0});
                    }
                }
                s /= 64.0f;
                out.index({x, y, c, 0}) = s;
                all += s;
            }
            out.index({x, y, 3, 0}) = all / 3.0f;
        }
    }
    return out;
}

// Repeats each latent cell over 8x8 pixels and drops the fourth channel, so decoding an encoded
// image returns its block averages.
sd::Tensor<float> ScriptedVAE::decode(int, const sd::Tensor<float>& latent, const sd_tiling_params_t&, bool, bool, bool,
                                  bool) {
    decode_calls++;
    if (on_decode) {
        on_decode(decode_calls - 1);
    }
    const int64_t w = latent.shape()[0], h = latent.shape()[1];
    sd::Tensor<float> img({w * 8, h * 8, 3, 1});
    for (int64_t y = 0; y < h * 8; y++) {
        for (int64_t x = 0; x < w * 8; x++) {
            for (int64_t c = 0; c < 3; c++) {
                img.index({x, y, c, 0}) = latent.index({x / 8, y / 8, c, 0});
            }
        }
    }
    return img;
}

FakeEngine::FakeEngine(SDVersion version) {
    backend = ggml_backend_cpu_init();
    sd = new RuviduZodizodudGGML();
    sd->version = version;
    sd->n_threads = 1;
    sd->rng = make_rng(CUDA_RNG);
    sd->sampler_rng = make_rng(CUDA_RNG);
    sd->denoiser = make_denoiser(EPS_PRED, version);
    // Needs the denoiser made just above, whose sigmas it refreshes.
    refresh_compvis_denoiser_sigmas(sd->denoiser.get(), scaled_linear_alphas_cumprod());
    cond = std::make_shared<FakeConditioner>();
    unet = std::make_shared<FakeDiffusion>(backend);
    vae = std::make_shared<ScriptedVAE>(version, backend);
    sd->cond_stage_model = cond;
    sd->diffusion_model = unet;
    sd->first_stage_model = vae;
    ctx.sd = sd;
}

FakeEngine::~FakeEngine() {
    delete sd;
    ggml_backend_free(backend);
}

// The callbacks below capture nothing, so they find the receiving object here; the latest
// constructed Capture gets the messages.
static Capture* g_capture = nullptr;

Capture::Capture() {
    g_capture = this;
    sd_set_log_callback(
        [](sd_log_level_t level, const char* text, void*) {
            if (g_capture != nullptr) {
                g_capture->logs.emplace_back(level, text);
            }
        },
        nullptr);
    sd_set_progress_callback(
        [](int step, int steps, float, void*) {
            if (g_capture != nullptr) {
                // Stored before the hook runs, so on_progress already sees its own step in the
                // list.
                g_capture->progress.emplace_back(step, steps);
                if (g_capture->on_progress) {
                    g_capture->on_progress(step);
                }
            }
        },
        nullptr);
}

Capture::~Capture() {
    sd_set_log_callback(nullptr, nullptr);
    sd_set_progress_callback(nullptr, nullptr);
    g_capture = nullptr;
}

// The level must match exactly; a more severe message with the same text does not count.
bool Capture::has(const std::string& needle, sd_log_level_t level) const {
    for (const auto& l : logs) {
        if (l.first == level && l.second.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

sd_img_gen_params_t basic_request(int width, int height, int steps, int64_t seed) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = "a red cube";
    p.negative_prompt = "blurry";
    p.width = width;
    p.height = height;
    p.sample_params.sample_steps = steps;
    p.seed = seed;
    p.batch_count = 1;
    return p;
}

// Pixels are interleaved by row: at width 4 with 3 channels, x 1, y 2, channel 1 lands at (2 * 4 +
// 1) * 3 + 1 = 28. The buffer comes from malloc and belongs to the caller.
sd_image_t make_image(int w, int h, int c, std::function<uint8_t(int, int, int)> pixel) {
    sd_image_t img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.channel = static_cast<uint32_t>(c);
    img.data = static_cast<uint8_t*>(malloc(static_cast<size_t>(w) * h * c));
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int ch = 0; ch < c; ch++) {
                img.data[(static_cast<size_t>(y) * w + x) * c + ch] = pixel(x, y, ch);
            }
        }
    }
    return img;
}
