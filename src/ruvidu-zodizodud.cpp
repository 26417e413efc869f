// Parameter records with their defaults and text dumps, the enum name tables
// with their parsers, and the build identification strings.
#include "ruvidu-zodizodud.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform/util.h"
#include "ggml.h"

#ifndef QD_BUILD_VERSION
// Fallback for builds that do not define the text themselves; sd_version then answers "unknown".
#define QD_BUILD_VERSION "unknown"
#endif
#ifndef QD_BUILD_COMMIT
#define QD_BUILD_COMMIT "unknown"
#endif

// ---------------------------------------------------------------- name tables

const char* const sample_method_to_str[SAMPLE_METHOD_COUNT] = {
    "euler",        "euler_a",        "heun",          "dpm2",     "dpm++2s_a",   "dpm++2m",        "dpm++2mv2",
    "ipndm",        "ipndm_v",        "lcm",           "ddim_trailing", "tcd",    "res_multistep",  "res_2s",
    "er_sde",       "euler_cfg_pp",   "euler_a_cfg_pp", "euler_ge", "dpm++2m_sde", "dpm++2m_sde_bt", "lms",
};

// Runs in the same order as sample_method_to_str: index i in both stands for the same enum value,
// so a new method goes into both tables at the same place. str_to_sample_method does not accept
// these spellings.
const char* const sampling_methods_str[SAMPLE_METHOD_COUNT] = {
    "Euler",
    "Euler A",
    "Heun",
    "DPM2",
    "DPM++ (2s)",
    "DPM++ (2M)",
    "modified DPM++ (2M)",
    "iPNDM",
    "iPNDM_v",
    "LCM",
    "DDIM \"trailing\"",
    "TCD",
    "Res Multistep",
    "Res 2s",
    "ER-SDE",
    "Euler CFG++",
    "Euler A CFG++",
    "Euler GE",
    "DPM++ (2M) SDE",
    "DPM++ (2M) SDE BT",
    "LMS",
};

// The index is the enum value, so the order has to follow scheduler_t. A list shorter than the
// count would still compile, with null pointers at its end that table_lookup would hand to strcmp.
const char* const scheduler_to_str[SCHEDULER_COUNT] = {
    "discrete", "karras", "exponential",  "ays",          "gits",  "sgm_uniform", "simple", "smoothstep",
    "kl_optimal", "lcm",  "bong_tangent", "ltx2", "logit_normal", "flux2",       "flux",   "beta",
};

const char* const rng_type_to_str[RNG_TYPE_COUNT] = {"std_default", "cuda", "cpu"};

const char* const prediction_to_str[PREDICTION_COUNT] = {
    "eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow",
};

const char* const preview_to_str[PREVIEW_COUNT] = {"none", "proj", "tae", "vae"};

const char* const lora_apply_mode_to_str[LORA_APPLY_MODE_COUNT] = {"auto", "immediately", "at_runtime"};

// These display texts are also the parse keys of str_to_sd_hires_upscaler, so changing a capital,
// space or bracket here changes what callers have to pass: "Latent (nearest)" is found, "latent"
// is not.
const char* const hires_upscaler_to_str[HIRES_UPSCALER_COUNT] = {
    "None",
    "Latent",
    "Latent (nearest)",
    "Latent (nearest-exact)",
    "Latent (antialiased)",
    "Latent (bicubic)",
    "Latent (bicubic antialiased)",
    "Lanczos",
    "Nearest",
    "Model",
};

namespace {

// Differs in case from the real entries "none" (preview) and "None" (upscaler), so a printed name
// still tells a stored choice from a value outside the table. It does not parse as a choice
// either: str_to_preview("NONE") gives PREVIEW_COUNT.
const char* const kNone = "NONE";

// Value -> name for a table indexed from 0; anything outside gives "NONE".
// The value is taken as int so that out-of-range enum values are compared
// as stored, negative ones included.
const char* table_name(const char* const* table, int count, int value) {
    // The count value is outside as well, which is why a field left on automatic prints as "NONE".
    if (value < 0 || value >= count) {
        return kNone;
    }
    return table[value];
}

// Whole-text, case-sensitive lookup; count when nothing matches.
int table_lookup(const char* const* table, int count, const char* str) {
    // strcmp must not be given a null pointer, so null is answered as "no match" before the loop.
    if (str == nullptr) {
        return count;
    }
    for (int i = 0; i < count; i++) {
        if (strcmp(table[i], str) == 0) {
            return i;
        }
    }
    return count;
}

// Passing null for a %s conversion is undefined, and the records leave unset texts null; the dumps
// print them as empty.
const char* str_or_empty(const char* s) {
    return s != nullptr ? s : "";
}

// The 32-bit value stored in an enum field, read without assuming that it is
// one of the enumerators (hosts may store anything there).
template <typename E>
int stored(const E& field) {
    // The copy below moves exactly four bytes, so an enum of another size would be read short or
    // overrun; this stops the build instead.
    static_assert(sizeof(E) == sizeof(int32_t), "enum fields are 32-bit");
    int32_t value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

const char* bool_str(bool b) {
    return b ? "true" : "false";
}

// Appends formatted text to a fixed-size buffer; text beyond the buffer is
// cut, the buffer stays NUL-terminated.
class TextBuffer {
public:
    // Uses malloc because release passes the block to callers who free() it. The capacity must be
    // at least 1, since the terminator is written straight away. A failed allocation is kept as
    // null and reported by ok().
    explicit TextBuffer(size_t capacity) : capacity_(capacity) {
        data_ = static_cast<char*>(malloc(capacity));
        if (data_ != nullptr) {
            data_[0] = '\0';
        }
    }
    // A copy would hold the same pointer, and both destructors would free it.
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { free(data_); }

    bool ok() const { return data_ != nullptr; }

    // The 2 and 3 are the positions of the format and of its first argument, counting the implicit
    // this as 1.
    void add(const char* format, ...) SD_PRINTF_LIKE(2, 3) {
        // Once only the terminator's byte is left, further calls do nothing, so a dump that is cut
        // stays cut at that point and later short lines cannot slip in behind the gap.
        if (data_ == nullptr || len_ + 1 >= capacity_) {
            return;
        }
        va_list args;
        va_start(args, format);
        int n = vsnprintf(data_ + len_, capacity_ - len_, format, args);
        va_end(args);
        // A negative result is a formatting error that may have left partial text behind; ending
        // the string at the old length drops it.
        if (n < 0) {
            data_[len_] = '\0';
            return;
        }
        // vsnprintf returns the length the whole text would have had, not what was stored. With
        // capacity 4096 and length 4090, a 20-character text stores 5 characters and the
        // terminator, the sum becomes 4110 and the clamp below brings it to 4095. Without the
        // clamp, the next call would compute a wrapped size.
        len_ += static_cast<size_t>(n);
        if (len_ > capacity_ - 1) {
            len_ = capacity_ - 1;
        }
    }

    // Hands the block to the caller, who must free() it. With data_ set to null the destructor
    // frees nothing, and a later add returns at once.
    char* release() {
        char* out = data_;
        data_ = nullptr;
        return out;
    }

private:
    char* data_ = nullptr;
    size_t capacity_;
    size_t len_ = 0;
};

}  // namespace

const char* sd_type_name(int value) {
    // Also catches SD_TYPE_COUNT, the default of wtype, so ggml is asked only about values below
    // the count.
    if (value < 0 || value >= SD_TYPE_COUNT) {
        return kNone;
    }
    // The plain cast relies on sd_type_t numbering its types as ggml_type does; str_to_sd_type
    // relies on the same in the other direction.
    return ggml_type_name(static_cast<ggml_type>(value));
}

// Searches ggml's own type names instead of a table kept here, so the accepted spellings are those
// that sd_type_name prints. Null and unknown text give SD_TYPE_COUNT.
sd_type_t str_to_sd_type(const char* str) {
    if (str == nullptr) {
        return SD_TYPE_COUNT;
    }
    for (int i = 0; i < SD_TYPE_COUNT; i++) {
        const char* name = ggml_type_name(static_cast<ggml_type>(i));
        // A type number may have no name; it is passed over, as strcmp cannot take null.
        if (name != nullptr && strcmp(name, str) == 0) {
            return static_cast<sd_type_t>(i);
        }
    }
    return SD_TYPE_COUNT;
}

const char* sd_rng_type_name(int value) {
    return table_name(rng_type_to_str, RNG_TYPE_COUNT, value);
}

// table_lookup's "not found" result is the count, which the cast turns into RNG_TYPE_COUNT. "cuda"
// gives 1, while "CUDA" gives the count because the comparison is case-sensitive.
rng_type_t str_to_rng_type(const char* str) {
    return static_cast<rng_type_t>(table_lookup(rng_type_to_str, RNG_TYPE_COUNT, str));
}

const char* sd_sample_method_name(int value) {
    return table_name(sample_method_to_str, SAMPLE_METHOD_COUNT, value);
}

// Unknown text gives the same value that stands for automatic choice, so a caller who wants to
// reject a misspelling has to compare the result with SAMPLE_METHOD_COUNT before storing it.
sample_method_t str_to_sample_method(const char* str) {
    return static_cast<sample_method_t>(table_lookup(sample_method_to_str, SAMPLE_METHOD_COUNT, str));
}

const char* sd_scheduler_name(int value) {
    return table_name(scheduler_to_str, SCHEDULER_COUNT, value);
}

scheduler_t str_to_scheduler(const char* str) {
    // "normal" is an accepted spelling of the discrete schedule.
    if (str != nullptr && strcmp(str, "normal") == 0) {
        // The alias works one way only: it is not in the table, so sd_scheduler_name never answers
        // "normal".
        return DISCRETE_SCHEDULER;
    }
    return static_cast<scheduler_t>(table_lookup(scheduler_to_str, SCHEDULER_COUNT, str));
}

const char* sd_prediction_name(int value) {
    return table_name(prediction_to_str, PREDICTION_COUNT, value);
}

// The whole text has to match, so "v" and "edm_v" cannot be mistaken for each other.
prediction_kind_t str_to_prediction(const char* str) {
    return static_cast<prediction_kind_t>(table_lookup(prediction_to_str, PREDICTION_COUNT, str));
}

const char* sd_preview_name(int value) {
    return table_name(preview_to_str, PREVIEW_COUNT, value);
}

preview_t str_to_preview(const char* str) {
    return static_cast<preview_t>(table_lookup(preview_to_str, PREVIEW_COUNT, str));
}

const char* sd_lora_apply_mode_name(int value) {
    return table_name(lora_apply_mode_to_str, LORA_APPLY_MODE_COUNT, value);
}

// Here the automatic choice is a real entry, "auto", and sd_ctx_params_init stores its enumerator,
// not the count. LORA_APPLY_MODE_COUNT from this function therefore means null or unknown text.
lora_apply_kind_t str_to_lora_apply_mode(const char* str) {
    return static_cast<lora_apply_kind_t>(table_lookup(lora_apply_mode_to_str, LORA_APPLY_MODE_COUNT, str));
}

const char* sd_hires_upscaler_name(int value) {
    return table_name(hires_upscaler_to_str, HIRES_UPSCALER_COUNT, value);
}

hires_upscaler_kind_t str_to_sd_hires_upscaler(const char* str) {
    return static_cast<hires_upscaler_kind_t>(table_lookup(hires_upscaler_to_str, HIRES_UPSCALER_COUNT, str));
}

// Uses a switch instead of a table, so the names do not depend on how the enumerators are
// numbered; a new format needs its own case or it prints as "NONE".
const char* sd_vae_format_name(int value) {
    switch (value) {
        case SD_VAE_FORMAT_AUTO:
            return "auto";
        case SD_VAE_FORMAT_FLUX:
            return "flux";
        case SD_VAE_FORMAT_SD3:
            return "sd3";
        case SD_VAE_FORMAT_FLUX2:
            return "flux2";
        case SD_VAE_FORMAT_WAN:
            return "wan";
        default:
            return kNone;
    }
}

// ---------------------------------------------------------------- defaults

void sd_ctx_params_init(sd_ctx_params_t* params) {
    // Sets paths to null, counts to 0 and switches to off, so only defaults other than zero need a
    // line below. The pointer is used unchecked and must not be null.
    memset(params, 0, sizeof(*params));
    params->n_threads = sd_get_num_physical_cores();
    // Zero is a real choice in this enum, as it is for the generators and the prediction
    // ("std_default", "eps"), so clearing alone would pick one; the count value marks the field as
    // not chosen.
    params->wtype = SD_TYPE_COUNT;
    params->rng_type = CUDA_RNG;
    params->sampler_rng_type = RNG_TYPE_COUNT;
    params->prediction = PREDICTION_COUNT;
    params->lora_apply_mode = LORA_APPLY_AUTO;
    params->vae_format = SD_VAE_FORMAT_AUTO;
}

void sd_sample_params_init(sd_sample_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->guidance.txt_cfg = 7.0f;
    // Infinity marks the value as unset; sd_sample_params_to_str then shows the text guidance,
    // 7.00 with these defaults.
    params->guidance.img_cfg = INFINITY;
    params->guidance.distilled_guidance = 3.5f;
    params->guidance.slg.layers = nullptr;
    params->guidance.slg.layer_count = 0;
    // The range is filled in although no layers are listed and the scale is 0, so a caller who
    // wants this guidance only has to supply the layers, their count and a scale.
    params->guidance.slg.layer_start = 0.01f;
    params->guidance.slg.layer_end = 0.2f;
    params->guidance.slg.scale = 0.0f;
    // Left at zero, these two fields would mean "discrete" and "euler", the first table entries,
    // instead of automatic.
    params->scheduler = SCHEDULER_COUNT;
    params->sample_method = SAMPLE_METHOD_COUNT;
    params->sample_steps = 20;
    // Zero is a usable eta, so unset needs a value that no request would ask for.
    params->eta = INFINITY;
    params->shifted_timestep = 0;
    params->custom_sigmas = nullptr;
    params->custom_sigmas_count = 0;
    params->flow_shift = INFINITY;
    params->extra_sample_args = nullptr;
}

void sd_cache_params_init(sd_cache_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->mode = SD_CACHE_DISABLED;
    // Stands for the mode's own value; the image dump shows it as 0.200 for easycache and 1.000
    // for ucache.
    params->threshold = INFINITY;
    params->start_percent = 0.15f;
    params->end_percent = 0.95f;
    params->decay = 1.0f;
    params->relative_threshold = true;
    params->reset_on_compute = true;
    params->fn_blocks = 8;
    params->bn_blocks = 0;
    params->cachedit_threshold = 0.08f;
    params->cachedit_warmup = 8;
    params->cachedit_aux_1 = -1;
    params->cachedit_aux_2 = -1;
    params->cachedit_aux_3 = 1;
    params->cachedit_aux_4 = 1;
    params->cachedit_step_list = nullptr;
    params->cachedit_aux_flag = true;
    // The same values as the member defaults of SpectrumState, whose setup overwrites those
    // members with these fields; keep both in step. In a long enough run they give real steps 0 to
    // 3, a forecast at 4, a real step at 5, a forecast at 6, a real step at 7 that brings the
    // spacing to 3, and then two forecasts, provided predict succeeds.
    params->spectrum_w = 0.4f;
    params->spectrum_m = 3;
    params->spectrum_lam = 1.0f;
    params->spectrum_window = 2;
    params->spectrum_flex = 0.5f;
    params->spectrum_warmup = 4;
    params->spectrum_stop_percent = 0.9f;
}

void sd_hires_params_init(sd_hires_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->enabled = false;
    params->upscaler = HIRES_UPSCALER_LATENT;
    params->model_path = nullptr;
    params->scale = 2.0f;
    // Zero in both fields means that no target size is given, which leaves the size to scale.
    params->target_width = 0;
    params->target_height = 0;
    params->steps = 0;
    params->denoising_strength = 0.7f;
    params->upscale_tile_size = 128;
    params->custom_sigmas = nullptr;
    params->custom_sigmas_count = 0;
}

// Shared by the image and video defaults. Clearing leaves tiling switched off; only the overlap
// starts above zero.
static void tiling_params_init(sd_tiling_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->target_overlap = 0.5f;
}

void sd_img_gen_params_init(sd_img_gen_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->clip_skip = -1;
    // Points to a literal, which must not be freed, whereas the record's other texts start as
    // null.
    params->ref_image_args = "";
    params->width = 512;
    params->height = 512;
    // Nested records are filled by their own init functions, which clear them first. These calls
    // therefore have to come after the outer memset and before any change to a nested field.
    sd_sample_params_init(&params->sample_params);
    params->strength = 0.75f;
    params->seed = -1;
    params->batch_count = 1;
    params->control_strength = 0.9f;
    params->ip_adapter_strength = 1.0f;
    params->photo_maker.style_strength = 20.0f;
    params->pulid.strength = 1.0f;
    tiling_params_init(&params->vae_tiling);
    sd_cache_params_init(&params->cache);
    sd_hires_params_init(&params->hires);
    params->qwen_image_layers = 3;
}

void sd_vid_gen_params_init(sd_vid_gen_params_t* params) {
    memset(params, 0, sizeof(*params));
    params->clip_skip = 0;
    params->width = 512;
    params->height = 512;
    sd_sample_params_init(&params->sample_params);
    sd_sample_params_init(&params->high_noise_sample_params);
    // Has to follow the init call above, which sets 20 steps. With -1 the change between the two
    // models is taken from high_noise_boundary instead of a step count.
    params->high_noise_sample_params.sample_steps = -1;
    params->high_noise_boundary = 0.875f;
    params->strength = 0.75f;
    params->seed = -1;
    params->video_frames = 6;
    params->fps = 16;
    params->vace_strength = 1.0f;
    tiling_params_init(&params->vae_tiling);
    sd_cache_params_init(&params->cache);
    sd_hires_params_init(&params->hires);
}

// ---------------------------------------------------------------- dumps

char* sd_ctx_params_to_str(const sd_ctx_params_t* p) {
    // Limits the whole dump: very long paths push out the lines at the end, vae_format first,
    // instead of failing.
    TextBuffer buf(8192);
    if (!buf.ok()) {
        return nullptr;
    }
    buf.add("model_path: %s\n", str_or_empty(p->model_path));
    buf.add("clip_l_path: %s\n", str_or_empty(p->clip_l_path));
    buf.add("clip_g_path: %s\n", str_or_empty(p->clip_g_path));
    buf.add("clip_vision_path: %s\n", str_or_empty(p->clip_vision_path));
    buf.add("t5xxl_path: %s\n", str_or_empty(p->t5xxl_path));
    buf.add("llm_path: %s\n", str_or_empty(p->llm_path));
    buf.add("llm_vision_path: %s\n", str_or_empty(p->llm_vision_path));
    buf.add("diffusion_model_path: %s\n", str_or_empty(p->diffusion_model_path));
    buf.add("high_noise_diffusion_model_path: %s\n", str_or_empty(p->high_noise_diffusion_model_path));
    buf.add("uncond_diffusion_model_path: %s\n", str_or_empty(p->uncond_diffusion_model_path));
    buf.add("embeddings_connectors_path: %s\n", str_or_empty(p->embeddings_connectors_path));
    buf.add("vae_path: %s\n", str_or_empty(p->vae_path));
    buf.add("audio_vae_path: %s\n", str_or_empty(p->audio_vae_path));
    buf.add("taesd_path: %s\n", str_or_empty(p->taesd_path));
    buf.add("control_net_path: %s\n", str_or_empty(p->control_net_path));
    buf.add("photo_maker_path: %s\n", str_or_empty(p->photo_maker_path));
    buf.add("pulid_weights_path: %s\n", str_or_empty(p->pulid_weights_path));
    buf.add("tensor_type_rules: %s\n", str_or_empty(p->tensor_type_rules));
    buf.add("n_threads: %d\n", p->n_threads);
    // Enum fields go through stored() so that a value no enumerator names still prints, as "NONE";
    // an untouched wtype prints that too.
    buf.add("wtype: %s\n", sd_type_name(stored(p->wtype)));
    buf.add("rng_type: %s\n", sd_rng_type_name(stored(p->rng_type)));
    buf.add("sampler_rng_type: %s\n", sd_rng_type_name(stored(p->sampler_rng_type)));
    buf.add("prediction: %s\n", sd_prediction_name(stored(p->prediction)));
    buf.add("max_vram: %s\n", str_or_empty(p->max_vram));
    buf.add("stream_layers: %s\n", bool_str(p->stream_layers));
    buf.add("eager_load: %s\n", bool_str(p->eager_load));
    buf.add("backend: %s\n", str_or_empty(p->backend));
    buf.add("params_backend: %s\n", str_or_empty(p->params_backend));
    buf.add("split_mode: %s\n", str_or_empty(p->split_mode));
    buf.add("model_args: %s\n", str_or_empty(p->model_args));
    buf.add("auto_fit: %s\n", bool_str(p->auto_fit));
    buf.add("flash_attn: %s\n", bool_str(p->flash_attn));
    buf.add("diffusion_flash_attn: %s\n", bool_str(p->diffusion_flash_attn));
    buf.add("vae_format: %s\n", sd_vae_format_name(stored(p->vae_format)));
    return buf.release();
}

char* sd_sample_params_to_str(const sd_sample_params_t* p) {
    TextBuffer buf(4096);
    if (!buf.ok()) {
        return nullptr;
    }
    // The dump's fixed form prints an unset image guidance as the text
    // guidance; the value a request really uses (1 when unset) is logged
    // when the request is resolved.
    float img_cfg = std::isfinite(p->guidance.img_cfg) ? p->guidance.img_cfg : p->guidance.txt_cfg;
    // Ends without a newline because sd_img_gen_params_to_str puts this text inside one of its own
    // lines. Only img_cfg is replaced when unset; an unset eta or flow_shift prints as infinity.
    buf.add(
        "(txt_cfg: %.2f, img_cfg: %.2f, distilled_guidance: %.2f, slg.layer_count: %zu, slg.layer_start: %.2f, "
        "slg.layer_end: %.2f, slg.scale: %.2f, scheduler: %s, sample_method: %s, sample_steps: %d, eta: %.2f, "
        "shifted_timestep: %d, flow_shift: %.2f, extra_sample_args: %s)",
        p->guidance.txt_cfg, img_cfg, p->guidance.distilled_guidance, p->guidance.slg.layer_count,
        p->guidance.slg.layer_start, p->guidance.slg.layer_end, p->guidance.slg.scale, sd_scheduler_name(stored(p->scheduler)),
        sd_sample_method_name(stored(p->sample_method)), p->sample_steps, p->eta, p->shifted_timestep, p->flow_shift,
        str_or_empty(p->extra_sample_args));
    return buf.release();
}

char* sd_img_gen_params_to_str(const sd_img_gen_params_t* p) {
    TextBuffer buf(4096);
    if (!buf.ok()) {
        return nullptr;
    }
    // Made after the buffer check, so the early return has nothing to free. If this allocation
    // fails, the result is null and the line is printed empty while the rest of the dump goes on.
    char* sample_text = sd_sample_params_to_str(&p->sample_params);
    buf.add("prompt: %s\n", str_or_empty(p->prompt));
    buf.add("negative_prompt: %s\n", str_or_empty(p->negative_prompt));
    buf.add("clip_skip: %d\n", p->clip_skip);
    buf.add("width: %d\n", p->width);
    buf.add("height: %d\n", p->height);
    buf.add("sample_params: %s\n", str_or_empty(sample_text));
    buf.add("strength: %.2f\n", p->strength);
    // int64_t is long on some platforms and long long on others; the cast makes the argument fit
    // %lld on both.
    buf.add("seed: %lld\n", static_cast<long long>(p->seed));
    buf.add("batch_count: %d\n", p->batch_count);
    buf.add("qwen_image_layers: %d\n", p->qwen_image_layers);
    buf.add("ref_images_count: %d\n", p->ref_images_count);
    buf.add("ref_image_args: %s\n", str_or_empty(p->ref_image_args));
    buf.add("control_strength: %.2f\n", p->control_strength);
    buf.add("photo maker: {style_strength = %.2f, id_images_count = %d, id_embed_path = %s}\n",
            p->photo_maker.style_strength, p->photo_maker.id_images_count,
            str_or_empty(p->photo_maker.id_embed_path));
    buf.add("VAE tiling: %s (temporal=%s, extra_tiling_args=%s)\n", bool_str(p->vae_tiling.enabled),
            bool_str(p->vae_tiling.temporal), str_or_empty(p->vae_tiling.extra_tiling_args));
    buf.add("circular_x: %s\n", bool_str(p->circular_x));
    buf.add("circular_y: %s\n", bool_str(p->circular_y));
    buf.add(
        "hires: {enabled=%s, upscaler=%s, model_path=%s, scale=%.2f, target=%dx%d, steps=%d, "
        "denoising_strength=%.2f}\n",
        bool_str(p->hires.enabled), sd_hires_upscaler_name(stored(p->hires.upscaler)), str_or_empty(p->hires.model_path),
        p->hires.scale, p->hires.target_width, p->hires.target_height, p->hires.steps,
        p->hires.denoising_strength);

    const char* cache_name = "disabled";
    // Stays infinite unless one of the two modes below supplies its own value.
    float unset_threshold = INFINITY;
    int cache_mode = stored(p->cache.mode);
    if (cache_mode == SD_CACHE_EASYCACHE) {
        cache_name = "easycache";
        unset_threshold = 0.2f;
    } else if (cache_mode == SD_CACHE_UCACHE) {
        cache_name = "ucache";
        unset_threshold = 1.0f;
    }
    // Shows the threshold as resolved: for easycache, unset gives 0.200, 0.35 stays 0.350 and -1
    // gives 0.000. The negated test below also sends NaN and negative infinity to 0.
    float threshold = p->cache.threshold;
    if (std::isinf(threshold) && threshold > 0) {
        threshold = unset_threshold;
    } else if (!(threshold > 0)) {
        threshold = 0.0f;
    }
    buf.add("cache: %s (threshold=%.3f, start=%.2f, end=%.2f)\n", cache_name, threshold, p->cache.start_percent,
            p->cache.end_percent);
    // add has already copied the characters into buf, so the nested dump can go; free accepts the
    // null of a failed one.
    free(sample_text);
    return buf.release();
}

// ---------------------------------------------------------------- build strings

const char* sd_version(void) {
    // A literal built into the program, unlike the dumps above: callers must not free it.
    return QD_BUILD_VERSION;
}

const char* sd_commit(void) {
    return QD_BUILD_COMMIT;
}
