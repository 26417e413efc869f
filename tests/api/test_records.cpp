// Parameter records: layout, defaults of every *_params_init, and the text
// dumps (golden files for fresh records, tables for the rules).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/source_paths.h"
#include "ruvidu-zodizodud.h"

namespace {

// Natural alignment and the field order are what hosts rely on.
static_assert(offsetof(sd_skip_layer_params_t, layer_count) == 8, "");
// The expected offsets assume 8-byte pointers, so a 32-bit build stops here at compile time. The
// trailing floats end short of a multiple of eight, and pointer alignment rounds the size up to
// 32.
static_assert(sizeof(sd_skip_layer_params_t) == 32, "");
// Three floats take 12 bytes, and slg starts with a pointer, so four bytes of padding bring it to
// 16.
static_assert(offsetof(sd_guidance_params_t, slg) == 16, "");
// 16 + 32 = 48: scheduler directly follows the whole guidance record, so growing the skip-layer
// record moves every later offset too.
static_assert(offsetof(sd_sample_params_t, scheduler) == 48, "");
// Five 4-byte values from offset 48 end at 68, and the pointer is then aligned up to 72.
static_assert(offsetof(sd_sample_params_t, custom_sigmas) == 72, "");
static_assert(offsetof(sd_sample_params_t, extra_sample_args) == 88, "");
static_assert(sizeof(sd_sample_params_t) == 96, "");
// Written as slots times eight: 18 pointer-sized slots come before the count. Inserting a path
// anywhere among them breaks this line.
static_assert(offsetof(sd_ctx_params_t, embedding_count) == 18 * 8, "");
static_assert(offsetof(sd_ctx_params_t, n_threads) == 22 * 8, "");
// The 24 bytes hold six 4-byte values starting with n_threads.
static_assert(offsetof(sd_ctx_params_t, use_mmap) == 22 * 8 + 24, "");
static_assert(offsetof(sd_ctx_params_t, vae_format) == 22 * 8 + 32, "");
static_assert(offsetof(sd_lora_t, multiplier) == 4 && offsetof(sd_lora_t, path) == 8, "");
static_assert(sizeof(sd_audio_t) == 24 && offsetof(sd_audio_t, data) == 16, "");
// Four 8-byte slots and the 4-byte clip_skip make 36, padded to 40 because an image holds a
// pointer.
static_assert(offsetof(sd_img_gen_params_t, init_image) == 40, "");
static_assert(offsetof(sd_hires_params_t, model_path) == 8, "");
// A pointer and a float make 12 bytes, and tail padding fills the rest.
static_assert(sizeof(sd_pulid_params_t) == 16, "");

// Stores a raw 32-bit value in an enum field, as a C host may.
template <typename E>
void set_stored(E& field, int32_t value) {
    // Without this check, an enum of another width would make the copy below overrun the field or
    // leave part of it unset.
    static_assert(sizeof(E) == sizeof(int32_t), "");
    // Copying bytes avoids a cast to the enum type, so numbers that match no enumerator, such as
    // -1 or 10, reach the dump functions unchanged.
    memcpy(&field, &value, sizeof(value));
}

using CText = std::unique_ptr<char, decltype(&free)>;

// Takes over a heap string returned by a *_to_str call and frees it with free, not delete. Used as
// a temporary, the text lives until the end of the full expression, so callers copy it into a
// std::string within that same statement.
CText owned(char* p) {
    return CText(p, &free);
}

// Binary mode keeps line endings as stored, so golden comparisons are byte for byte. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value; a missing fixture is
// reported by name, then yields empty text.
std::string read_fixture(const char* name) {
    std::ifstream in(std::string(QD_FIXTURES) + "/api/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The record is filled with a nonzero pattern first, so a field that the init function forgets
// shows up as garbage instead of passing by chance as zero or null.
TEST(Records, ContextDefaults) {
    sd_ctx_params_t p;
    memset(&p, 0x5a, sizeof(p));
    sd_ctx_params_init(&p);
    EXPECT_EQ(p.model_path, nullptr);
    EXPECT_EQ(p.motion_module_path, nullptr);
    EXPECT_EQ(p.embeddings, nullptr);
    EXPECT_EQ(p.embedding_count, 0u);
    EXPECT_EQ(p.model_args, nullptr);
    // This default varies by machine, so it is compared with the library's own query and not with
    // a constant.
    EXPECT_EQ(p.n_threads, sd_get_num_physical_cores());
    EXPECT_EQ(p.wtype, SD_TYPE_COUNT);
    EXPECT_EQ(p.rng_type, CUDA_RNG);
    EXPECT_EQ(p.sampler_rng_type, RNG_TYPE_COUNT);
    EXPECT_EQ(p.prediction, PREDICTION_COUNT);
    EXPECT_EQ(p.lora_apply_mode, LORA_APPLY_AUTO);
    EXPECT_EQ(p.vae_format, SD_VAE_FORMAT_AUTO);
    // The switches are listed by hand, so a new one is covered only once it is added here. A
    // failure reports just b, not which field was wrong.
    for (bool b : {p.use_mmap, p.flash_attn, p.diffusion_flash_attn, p.tae_preview_only, p.diffusion_conv_direct,
                   p.vae_conv_direct, p.force_sdxl_vae_conv_scale, p.stream_layers, p.eager_load, p.auto_fit}) {
        EXPECT_FALSE(b);
    }
}

// Shared by the standalone record and the copies nested in image and video requests. The step
// count is a parameter because the high-noise video record defaults to -1 where the others use 20.
void expect_sample_defaults(const sd_sample_params_t& s, int steps) {
    EXPECT_FLOAT_EQ(s.guidance.txt_cfg, 7.0f);
    // Positive infinity serves as the unset marker: the dump prints txt_cfg in its place. The sign
    // is checked as well, since isinf alone would accept negative infinity.
    EXPECT_TRUE(std::isinf(s.guidance.img_cfg) && s.guidance.img_cfg > 0);
    EXPECT_FLOAT_EQ(s.guidance.distilled_guidance, 3.5f);
    EXPECT_EQ(s.guidance.slg.layers, nullptr);
    EXPECT_EQ(s.guidance.slg.layer_count, 0u);
    EXPECT_FLOAT_EQ(s.guidance.slg.layer_start, 0.01f);
    EXPECT_FLOAT_EQ(s.guidance.slg.layer_end, 0.2f);
    EXPECT_FLOAT_EQ(s.guidance.slg.scale, 0.0f);
    EXPECT_EQ(s.scheduler, SCHEDULER_COUNT);
    EXPECT_EQ(s.sample_method, SAMPLE_METHOD_COUNT);
    EXPECT_EQ(s.sample_steps, steps);
    EXPECT_TRUE(std::isinf(s.eta) && s.eta > 0);
    EXPECT_EQ(s.shifted_timestep, 0);
    EXPECT_EQ(s.custom_sigmas, nullptr);
    EXPECT_EQ(s.custom_sigmas_count, 0);
    EXPECT_TRUE(std::isinf(s.flow_shift) && s.flow_shift > 0);
    EXPECT_EQ(s.extra_sample_args, nullptr);
}

void expect_cache_defaults(const sd_cache_params_t& c) {
    EXPECT_EQ(c.mode, SD_CACHE_DISABLED);
    // The infinite default lets the dump choose a threshold per mode: 0.200 for mode 1 and 1.000
    // for mode 2.
    EXPECT_TRUE(std::isinf(c.threshold) && c.threshold > 0);
    EXPECT_FLOAT_EQ(c.start_percent, 0.15f);
    EXPECT_FLOAT_EQ(c.end_percent, 0.95f);
    EXPECT_FLOAT_EQ(c.decay, 1.0f);
    EXPECT_TRUE(c.relative_threshold);
    EXPECT_TRUE(c.reset_on_compute);
    EXPECT_EQ(c.fn_blocks, 8);
    EXPECT_EQ(c.bn_blocks, 0);
    EXPECT_FLOAT_EQ(c.cachedit_threshold, 0.08f);
    EXPECT_EQ(c.cachedit_warmup, 8);
    EXPECT_EQ(c.cachedit_aux_1, -1);
    EXPECT_EQ(c.cachedit_aux_2, -1);
    EXPECT_EQ(c.cachedit_aux_3, 1);
    EXPECT_EQ(c.cachedit_aux_4, 1);
    EXPECT_EQ(c.cachedit_step_list, nullptr);
    EXPECT_TRUE(c.cachedit_aux_flag);
    EXPECT_FLOAT_EQ(c.spectrum_w, 0.4f);
    EXPECT_EQ(c.spectrum_m, 3);
    EXPECT_FLOAT_EQ(c.spectrum_lam, 1.0f);
    EXPECT_EQ(c.spectrum_window, 2);
    EXPECT_FLOAT_EQ(c.spectrum_flex, 0.5f);
    EXPECT_EQ(c.spectrum_warmup, 4);
    EXPECT_FLOAT_EQ(c.spectrum_stop_percent, 0.9f);
}

void expect_hires_defaults(const sd_hires_params_t& h) {
    EXPECT_FALSE(h.enabled);
    EXPECT_EQ(h.upscaler, HIRES_UPSCALER_LATENT);
    EXPECT_EQ(h.model_path, nullptr);
    EXPECT_FLOAT_EQ(h.scale, 2.0f);
    EXPECT_EQ(h.target_width, 0);
    EXPECT_EQ(h.target_height, 0);
    EXPECT_EQ(h.steps, 0);
    EXPECT_FLOAT_EQ(h.denoising_strength, 0.7f);
    EXPECT_EQ(h.upscale_tile_size, 128);
    EXPECT_EQ(h.custom_sigmas, nullptr);
    EXPECT_EQ(h.custom_sigmas_count, 0);
}

// Tiling is checked only as part of the image and video requests, which must both start from these
// same values.
void expect_tiling_defaults(const sd_tiling_params_t& t) {
    EXPECT_FALSE(t.enabled);
    EXPECT_FALSE(t.temporal);
    EXPECT_EQ(t.tile_size_x, 0);
    EXPECT_EQ(t.tile_size_y, 0);
    EXPECT_FLOAT_EQ(t.target_overlap, 0.5f);
    EXPECT_FLOAT_EQ(t.relative_size_x, 0.0f);
    EXPECT_FLOAT_EQ(t.relative_size_y, 0.0f);
    EXPECT_EQ(t.extra_tiling_args, nullptr);
}

// All four fields must be clear, so a stale data pointer behind zero dimensions still counts as
// not empty.
bool image_empty(const sd_image_t& im) {
    return im.width == 0 && im.height == 0 && im.channel == 0 && im.data == nullptr;
}

TEST(Records, SubRecordDefaults) {
    sd_sample_params_t s;
    // Bytes of 0x7f make each float about 3.4e38, which is large but finite, so a skipped field
    // cannot pass the infinity checks.
    memset(&s, 0x7f, sizeof(s));
    sd_sample_params_init(&s);
    expect_sample_defaults(s, 20);

    sd_cache_params_t c;
    memset(&c, 0x7f, sizeof(c));
    sd_cache_params_init(&c);
    expect_cache_defaults(c);

    sd_hires_params_t h;
    memset(&h, 0x7f, sizeof(h));
    sd_hires_params_init(&h);
    expect_hires_defaults(h);
}

TEST(Records, ImageRequestDefaults) {
    sd_img_gen_params_t p;
    memset(&p, 0x33, sizeof(p));
    sd_img_gen_params_init(&p);
    EXPECT_EQ(p.loras, nullptr);
    EXPECT_EQ(p.lora_count, 0u);
    EXPECT_EQ(p.prompt, nullptr);
    EXPECT_EQ(p.negative_prompt, nullptr);
    // The image request starts at -1 while the video request starts at 0, so the two values are
    // not interchangeable.
    EXPECT_EQ(p.clip_skip, -1);
    EXPECT_TRUE(image_empty(p.init_image));
    EXPECT_TRUE(image_empty(p.mask_image));
    EXPECT_TRUE(image_empty(p.control_image));
    EXPECT_TRUE(image_empty(p.ip_adapter_image));
    EXPECT_EQ(p.ref_images, nullptr);
    EXPECT_EQ(p.ref_images_count, 0);
    // Unlike prompt, this string defaults to an empty string and not to null. ASSERT ends the test
    // on null before the content is compared.
    ASSERT_NE(p.ref_image_args, nullptr);
    EXPECT_STREQ(p.ref_image_args, "");
    EXPECT_EQ(p.width, 512);
    EXPECT_EQ(p.height, 512);
    expect_sample_defaults(p.sample_params, 20);
    EXPECT_FLOAT_EQ(p.strength, 0.75f);
    EXPECT_EQ(p.seed, -1);
    EXPECT_EQ(p.batch_count, 1);
    EXPECT_FLOAT_EQ(p.control_strength, 0.9f);
    EXPECT_FLOAT_EQ(p.ip_adapter_strength, 1.0f);
    EXPECT_EQ(p.photo_maker.id_images, nullptr);
    EXPECT_EQ(p.photo_maker.id_images_count, 0);
    EXPECT_EQ(p.photo_maker.id_embed_path, nullptr);
    EXPECT_FLOAT_EQ(p.photo_maker.style_strength, 20.0f);
    EXPECT_EQ(p.pulid.id_embed_path, nullptr);
    EXPECT_FLOAT_EQ(p.pulid.strength, 1.0f);
    expect_tiling_defaults(p.vae_tiling);
    expect_cache_defaults(p.cache);
    expect_hires_defaults(p.hires);
    EXPECT_EQ(p.qwen_image_layers, 3);
    EXPECT_FALSE(p.circular_x);
    EXPECT_FALSE(p.circular_y);
}

TEST(Records, VideoRequestDefaults) {
    sd_vid_gen_params_t p;
    memset(&p, 0x33, sizeof(p));
    sd_vid_gen_params_init(&p);
    EXPECT_EQ(p.loras, nullptr);
    EXPECT_EQ(p.prompt, nullptr);
    EXPECT_EQ(p.clip_skip, 0);
    EXPECT_TRUE(image_empty(p.init_image));
    EXPECT_TRUE(image_empty(p.end_image));
    EXPECT_EQ(p.ref_images, nullptr);
    EXPECT_EQ(p.ref_videos, nullptr);
    EXPECT_EQ(p.ref_videos_count, 0);
    EXPECT_EQ(p.ref_audios, nullptr);
    EXPECT_EQ(p.ref_audios_count, 0);
    EXPECT_EQ(p.control_frames, nullptr);
    EXPECT_EQ(p.control_frames_count, 0);
    EXPECT_EQ(p.width, 512);
    EXPECT_EQ(p.height, 512);
    expect_sample_defaults(p.sample_params, 20);
    // The second sampling record shares every default with the first except its step count.
    expect_sample_defaults(p.high_noise_sample_params, -1);
    EXPECT_FLOAT_EQ(p.high_noise_boundary, 0.875f);
    EXPECT_FLOAT_EQ(p.strength, 0.75f);
    EXPECT_EQ(p.seed, -1);
    EXPECT_EQ(p.video_frames, 6);
    EXPECT_EQ(p.fps, 16);
    EXPECT_FLOAT_EQ(p.vace_strength, 1.0f);
    expect_tiling_defaults(p.vae_tiling);
    expect_cache_defaults(p.cache);
    expect_hires_defaults(p.hires);
    EXPECT_FALSE(p.circular_x);
    EXPECT_FALSE(p.circular_y);
}

// Compares the complete text, so adding, reordering or reformatting a printed field means updating
// the matching fixture as well.
TEST(Dumps, FreshRecordsMatchGoldenText) {
    sd_ctx_params_t ctx;
    sd_ctx_params_init(&ctx);
    ctx.n_threads = 4;  // the default depends on the machine
    EXPECT_EQ(std::string(owned(sd_ctx_params_to_str(&ctx)).get()), read_fixture("ctx_params_fresh.txt"));

    sd_sample_params_t s;
    sd_sample_params_init(&s);
    EXPECT_EQ(std::string(owned(sd_sample_params_to_str(&s)).get()), read_fixture("sample_params_fresh.txt"));

    sd_img_gen_params_t img;
    sd_img_gen_params_init(&img);
    EXPECT_EQ(std::string(owned(sd_img_gen_params_to_str(&img)).get()), read_fixture("img_gen_params_fresh.txt"));
}

// Returns the whole line that begins with key, without its newline. Searching for a newline plus
// key anchors the match, so "rng_type:" does not hit the tail of "sampler_rng_type:". An absent
// key gives a marker text that makes the caller's comparison fail readably.
std::string line_of(const std::string& text, const std::string& key) {
    size_t pos = text.find("\n" + key);
    if (pos == std::string::npos) {
        // The first line has no newline before it, so it needs its own test; model_path in the
        // context dump is found this way.
        if (text.compare(0, key.size(), key) != 0) {
            return "<missing " + key + ">";
        }
        pos = 0;
    } else {
        // Steps over the newline that was part of the match.
        pos += 1;
    }
    // A last line without a closing newline runs to the end of the text.
    size_t end = text.find('\n', pos);
    return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

TEST(Dumps, ContextValuesAndUnprintedFields) {
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path = "m.gguf";
    p.wtype = SD_TYPE_Q8_0;
    // A stored number outside the enum must print as NONE.
    set_stored(p.rng_type, -1);
    p.sampler_rng_type = CPU_RNG;
    p.prediction = FLUX_FLOW_PRED;
    p.vae_format = SD_VAE_FORMAT_WAN;
    p.stream_layers = true;
    p.rpc_servers = "host:50052";
    p.ip_adapter_path = "ipa.bin";
    std::string text = owned(sd_ctx_params_to_str(&p)).get();
    EXPECT_EQ(line_of(text, "model_path:"), "model_path: m.gguf");
    EXPECT_EQ(line_of(text, "wtype:"), "wtype: q8_0");
    EXPECT_EQ(line_of(text, "rng_type:"), "rng_type: NONE");
    EXPECT_EQ(line_of(text, "sampler_rng_type:"), "sampler_rng_type: cpu");
    EXPECT_EQ(line_of(text, "prediction:"), "prediction: flux_flow");
    EXPECT_EQ(line_of(text, "vae_format:"), "vae_format: wan");
    EXPECT_EQ(line_of(text, "stream_layers:"), "stream_layers: true");
    // These two values are set but must not appear anywhere in the dump, so the entire text is
    // searched instead of a single line.
    EXPECT_EQ(text.find("host:50052"), std::string::npos);
    EXPECT_EQ(text.find("ipa.bin"), std::string::npos);
}

TEST(Dumps, ContextDumpIsCutAtItsBuffer) {
    // The record keeps only a pointer to these characters, so the string has to outlive the dump
    // call.
    std::string long_path(10000, 'p');
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path = long_path.c_str();
    std::string text = owned(sd_ctx_params_to_str(&p)).get();
    // An 8192-byte buffer leaves 8191 characters plus the terminator. The 12-character label is
    // kept, so 8179 of the 10000 path characters fit.
    EXPECT_EQ(text.size(), 8191u);
    EXPECT_EQ(text.compare(0, 12, "model_path: "), 0);
}

TEST(Dumps, SampleImgCfgFallsBackToTxtCfgWhenNotFinite) {
    const struct {
        float img_cfg;
        const char* expected;
    } cases[] = {{INFINITY, "img_cfg: 5.50,"}, {-INFINITY, "img_cfg: 5.50,"}, {NAN, "img_cfg: 5.50,"},
                 {1.25f, "img_cfg: 1.25,"}};
    for (const auto& c : cases) {
        sd_sample_params_t s;
        sd_sample_params_init(&s);
        // Differs from the default 7.0, which shows that the fallback reads the record's current
        // txt_cfg and not a constant.
        s.guidance.txt_cfg = 5.5f;
        s.guidance.img_cfg = c.img_cfg;
        std::string text = owned(sd_sample_params_to_str(&s)).get();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST(Dumps, SampleValues) {
    sd_sample_params_t s;
    sd_sample_params_init(&s);
    int layers[] = {7, 8, 9};
    s.guidance.slg.layers = layers;
    s.guidance.slg.layer_count = 3;
    s.scheduler = KARRAS_SCHEDULER;
    set_stored(s.sample_method, -3);
    s.eta = 0.5f;
    s.extra_sample_args = "a=1";
    std::string text = owned(sd_sample_params_to_str(&s)).get();
    EXPECT_NE(text.find("slg.layer_count: 3,"), std::string::npos);
    EXPECT_NE(text.find("scheduler: karras,"), std::string::npos);
    EXPECT_NE(text.find("sample_method: NONE,"), std::string::npos);
    EXPECT_NE(text.find("eta: 0.50,"), std::string::npos);
    // The closing parenthesis pins this field as the last one in the dump.
    EXPECT_NE(text.find("extra_sample_args: a=1)"), std::string::npos);
    // The sample dump must stay on one line, because the image dump shows these values on its
    // single sample_params line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Dumps, CacheLineByModeAndThreshold) {
    // Positive infinity becomes the mode's own default for modes 1 and 2 and stays inf otherwise.
    // Negative values and NaN then print as zero, so mode 1 with -2.0 gives 0.000, and so does
    // mode 6 with negative infinity. Modes 3 to 6 are labelled disabled, yet their threshold is
    // still printed.
    const struct {
        int mode;
        float threshold;
        const char* expected;
    } cases[] = {
        {0, INFINITY, "cache: disabled (threshold=inf, start=0.15, end=0.95)"},
        {0, 0.5f, "cache: disabled (threshold=0.500, start=0.15, end=0.95)"},
        {1, INFINITY, "cache: easycache (threshold=0.200, start=0.15, end=0.95)"},
        {1, 0.05f, "cache: easycache (threshold=0.050, start=0.15, end=0.95)"},
        {1, -2.0f, "cache: easycache (threshold=0.000, start=0.15, end=0.95)"},
        {1, 0.0f, "cache: easycache (threshold=0.000, start=0.15, end=0.95)"},
        {2, INFINITY, "cache: ucache (threshold=1.000, start=0.15, end=0.95)"},
        {2, 0.25f, "cache: ucache (threshold=0.250, start=0.15, end=0.95)"},
        {2, NAN, "cache: ucache (threshold=0.000, start=0.15, end=0.95)"},
        {3, INFINITY, "cache: disabled (threshold=inf, start=0.15, end=0.95)"},
        {4, 0.3f, "cache: disabled (threshold=0.300, start=0.15, end=0.95)"},
        {5, INFINITY, "cache: disabled (threshold=inf, start=0.15, end=0.95)"},
        {6, -INFINITY, "cache: disabled (threshold=0.000, start=0.15, end=0.95)"},
    };
    for (const auto& c : cases) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        set_stored(p.cache.mode, c.mode);
        p.cache.threshold = c.threshold;
        std::string text = owned(sd_img_gen_params_to_str(&p)).get();
        std::string expected = std::string(c.expected) + "\n";
        // Sizes are unsigned, so a shorter text would wrap the subtraction below and make substr
        // throw; ASSERT leaves the test first.
        ASSERT_GE(text.size(), expected.size());
        // Comparing the tail also pins the cache line as the last one, closed by a newline.
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << c.mode << " " << c.threshold;
    }
}

TEST(Dumps, ImageRequestValues) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = "a cat";
    p.negative_prompt = nullptr;
    // Too large for 32 bits, so a dump that narrowed the seed would print another number.
    p.seed = 1234567890123LL;
    // Null replaces the empty-string default here, and both null strings in this test must print
    // as nothing after their label.
    p.ref_image_args = nullptr;
    p.hires.enabled = true;
    // No upscaler has this number, so the hires line must show NONE, as with the other enums.
    set_stored(p.hires.upscaler, 10);
    p.hires.target_width = 1024;
    p.hires.target_height = 768;
    p.vae_tiling.enabled = true;
    p.vae_tiling.extra_tiling_args = "x=1";
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    std::string text = owned(sd_img_gen_params_to_str(&p)).get();
    EXPECT_EQ(line_of(text, "prompt:"), "prompt: a cat");
    EXPECT_EQ(line_of(text, "negative_prompt:"), "negative_prompt: ");
    EXPECT_EQ(line_of(text, "seed:"), "seed: 1234567890123");
    EXPECT_EQ(line_of(text, "ref_image_args:"), "ref_image_args: ");
    EXPECT_EQ(line_of(text, "hires:"),
              "hires: {enabled=true, upscaler=NONE, model_path=, scale=2.00, target=1024x768, steps=0, "
              "denoising_strength=0.70}");
    EXPECT_EQ(line_of(text, "VAE tiling:"), "VAE tiling: true (temporal=false, extra_tiling_args=x=1)");
    // Only part of the line is matched, since the sample dump's full layout is covered by its own
    // golden file.
    EXPECT_NE(line_of(text, "sample_params:").find("sample_method: euler,"), std::string::npos);
}

}  // namespace
