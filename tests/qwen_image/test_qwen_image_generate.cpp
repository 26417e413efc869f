// Whole Qwen Image generations on the tiny set (transformer, Qwen 2.5-VL
// text encoder and WAN autoencoder written at test time): the final latent
// and pixels against diffusers' QwenImagePipeline with the engine's noise and
// sigmas (tools/ref/ref_qwen_image_pipeline.py), the layouts users have loading
// to identical outputs, the exported single-call path, and files that must
// fail the load with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/source_paths.h"
#include "common/stb_image_reader.h"

#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/pipeline_match.h"
#include "conditioning/llm_embedder.h"
#include "setup/engine_context.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "model/vae/vae.h"
#include "qwen_image/qwen_tiny_set.h"
#include "qwen_image/qwen_tiny_sizes.h"
#include "quendar_sd.h"
#include "ruvidu-zodizodud.h"
#include "runtime/denoiser.h"
#include "test_model/llm.h"
#include "test_model/llm_vision.h"
#include "test_model/qwen_image.h"
#include "test_model/test_model.h"
#include "test_model/wan_vae.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/qwen_image/" + name; }

// Guards g_log, which the log callback appends to and the tests drain, possibly from different
// threads.
std::mutex g_log_mutex;
std::string g_log;
// Messages below warning level are dropped, so a test can find only warnings and errors in the
// captured text.
void capture_log(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_LEVEL_WARN && text != nullptr) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log += text;
    }
}
// The swap empties the buffer under the lock, so each call returns just the text logged since the
// previous one.
std::string take_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string s;
    s.swap(g_log);
    return s;
}

std::vector<qd_test::TestModelTensor> transformer(const std::string& prefix) {
    return qd_test::qwen_tiny_transformer(prefix);
}

std::vector<qd_test::TestModelTensor> text_encoder_and_vae(bool layered = false) {
    return qd_test::qwen_tiny_text_encoder_and_vae(layered);
}

// Test sets written once into the model cache.
const auto cached = qd_test::cached_tensor_file;

std::string single_file() { return qd_test::qwen_tiny_single_file(); }

// Holds no transformer tensors, so it has to be loaded together with a separate diffusion model
// file.
std::string components_file() {
    return cached("qwen_image_tiny_te_vae96.safetensors", qd_test::TestModelFormat::Safetensors,
                  text_encoder_and_vae());
}

// The tensor names carry no prefix here. Every format other than GGUF maps to the safetensors file
// name, so adding another format needs a name of its own or the two would share one cache entry.
std::string transformer_file(qd_test::TestModelFormat format) {
    return cached(format == qd_test::TestModelFormat::GGUF ? "qwen_image_tiny_transformer.gguf"
                                                           : "qwen_image_tiny_transformer.safetensors",
                  format, transformer(""));
}

// Keeps the latent the pipeline hands to the decoder (the final latent, in
// the transformer's latent space) and decodes with the real autoencoder.
class RecordingVAE : public VAE {
public:
    std::shared_ptr<VAE> inner;
    // Overwritten by each conversion, so after a generation it holds the latent of the latest one.
    // Read or copy it before running another request.
    sd::Tensor<float> last_latent;
    // The base class is initialised before the member inner, so v is still set when its version,
    // backend and prefix are read; only afterwards is it moved from.
    explicit RecordingVAE(std::shared_ptr<VAE> v)
        : VAE(v->version, v->runtime_backend, v->prefix, nullptr), inner(std::move(v)) {}
    // The overrides from here on forward to inner. A virtual method of VAE that is not overridden
    // would run on this wrapper's own state instead of on the real autoencoder, so a new one needs
    // its forwarder here.
    std::string get_desc() override { return inner->get_desc(); }
    sd::Tensor<float> _compute(int n, const sd::Tensor<float>& x, bool d) override { return inner->_compute(n, x, d); }
    int get_encoder_output_channels(int c) override { return inner->get_encoder_output_channels(c); }
    sd::Tensor<float> encode(int n, const sd::Tensor<float>& image, const sd_tiling_params_t& t, bool cx,
                             bool cy) override {
        return inner->encode(n, image, t, cx, cy);
    }
    sd::Tensor<float> decode(int n, const sd::Tensor<float>& latent, const sd_tiling_params_t& t, bool video, bool cx,
                             bool cy, bool silent) override {
        return inner->decode(n, latent, t, video, cx, cy, silent);
    }
    sd::Tensor<float> vae_output_to_latents(const sd::Tensor<float>& o, RNG& rng) override {
        return inner->vae_output_to_latents(o, rng);
    }
    sd::Tensor<float> diffusion_to_vae_latents(const sd::Tensor<float>& latent) override {
        // Copied before the conversion, because the reference latent is compared in the space the
        // transformer works in.
        last_latent = latent;
        return inner->diffusion_to_vae_latents(latent);
    }
    sd::Tensor<float> vae_to_diffusion_latents(const sd::Tensor<float>& l) override {
        return inner->vae_to_diffusion_latents(l);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t) override { inner->get_param_tensors(t); }
    void set_temporal_tiling_enabled(bool e) override { inner->set_temporal_tiling_enabled(e); }
};

// Loads an engine context and puts the recorder in place of its autoencoder. The log callback is
// global and the destructor clears it, so two of these should not be alive together: destroying
// one would stop the capture for the other.
struct Context {
    // Being a member, it is constructed before the constructor body creates the engine context and
    // destroyed after the destructor body has freed it.
    qd_test::QwenImageTinySizes tiny;
    sd_ctx_t* ctx = nullptr;
    std::shared_ptr<RecordingVAE> recorder;
    std::string log;
    Context(const std::string& model, const std::string& diffusion_model) {
        sd_set_log_callback(capture_log, nullptr);
        // Discards text left by an earlier test, so that log holds the messages of this load
        // alone.
        take_log();
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        // An empty string means that the path is not given and is passed as null. The pointers
        // refer to the caller's strings, which live until the constructor returns.
        cp.model_path           = model.empty() ? nullptr : model.c_str();
        cp.diffusion_model_path = diffusion_model.empty() ? nullptr : diffusion_model.c_str();
        cp.n_threads            = 2;
        ctx                     = new_sd_ctx(&cp);
        // Drained right after the load. Messages from a later generation are therefore not in log,
        // and the tests fetch them with take_log.
        log                     = take_log();
        // A null context is an expected outcome for the bad files, and recorder then stays null as
        // well.
        if (ctx != nullptr) {
            // The recorder takes shared ownership of the original autoencoder first, so replacing
            // the engine's pointer on the next line does not destroy it.
            recorder = std::make_shared<RecordingVAE>(ctx->sd->first_stage_model);
            ctx->sd->first_stage_model = recorder;
        }
    }
    ~Context() {
        // The context goes before the callback is cleared, so warnings logged while freeing still
        // reach capture_log. The recorder member is released only after this body.
        if (ctx) free_sd_ctx(ctx);
        sd_set_log_callback(nullptr, nullptr);
    }
};

nlohmann::json meta() {
    std::ifstream in(fixture("pipeline/meta.json"));
    EXPECT_TRUE(in.good()) << "missing " << fixture("pipeline/meta.json");
    // A missing file yields an empty object, so a caller can stop at its own check for a key.
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

// Returns true only for exactly one image. The caller then owns out->data and must release it with
// std::free.
bool generate(sd_ctx_t* ctx, const nlohmann::json& m, sd_image_t* out) {
    // Kept as a named local so that the text outlives the generate_image call using the request
    // built from it.
    const std::string prompt = m["prompt"].get<std::string>();
    sd_img_gen_params_t p = qd_test::stored_reference_request(m, prompt);
    sd_image_t* images = nullptr;
    int count          = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) return false;
    *out = images[0];
    // Frees just the array of image structs; the pixel buffer has passed to out.
    std::free(images);
    return true;
}

// Largest absolute value: {-3, 2} gives 3, and an empty vector gives 0.
double peak(const std::vector<float>& v) {
    double m = 0;
    for (float f : v) m = std::max(m, (double)std::fabs(f));
    return m;
}

// One generation through the single file against the pipeline: the same
// sigma list, the final latent and the decoded pixels.
TEST(QwenImageGenerate, MatchesPipeline) {
    const nlohmann::json m = meta();
    ASSERT_TRUE(m.contains("sigmas"));
    Context c(single_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log;
    EXPECT_EQ(c.ctx->sd->version, VERSION_QWEN_IMAGE);
    ASSERT_EQ(c.ctx->sd->diffusion_model->get_desc(), "qwen_image");

    const std::vector<float> want_sigmas = m["sigmas"].get<std::vector<float>>();
    // The schedule is compared before anything is generated, so a wrong sigma list shows up as
    // such and not merely as a latent that is off.
    const std::vector<float> sigmas =
        c.ctx->sd->denoiser->get_sigmas(m["steps"].get<uint32_t>(), 0, DISCRETE_SCHEDULER, VERSION_QWEN_IMAGE, nullptr);
    ASSERT_EQ(sigmas.size(), want_sigmas.size());
    for (size_t i = 0; i < sigmas.size(); i++) EXPECT_NEAR(sigmas[i], want_sigmas[i], 1e-6) << i;

    sd_image_t img{};
    ASSERT_TRUE(generate(c.ctx, m, &img)) << take_log();
    const std::vector<float> ref_latent = qd_test::read_f32_file(fixture("pipeline/latent.bin"));
    const std::vector<float> ref_image  = qd_test::read_f32_file(fixture("pipeline/image.bin"));
    // The loop below indexes both latents by the reference's length, so the sizes have to agree
    // first.
    ASSERT_EQ((int64_t)ref_latent.size(), c.recorder->last_latent.numel());
    double dl = 0;
    for (size_t i = 0; i < ref_latent.size(); i++) {
        dl = std::max(dl, (double)std::fabs(c.recorder->last_latent.data()[i] - ref_latent[i]));
    }
    // The peak is printed for scale only; the limit on the next line is absolute.
    std::fprintf(stderr, "final latent: max diff %.3g, reference peak %.3g\n", dl, peak(ref_latent));
    EXPECT_LE(dl, 5e-3);

    // The cast makes the product size_t arithmetic, and the match keeps the planar indexing below
    // inside ref_image.
    ASSERT_EQ((size_t)img.width * img.height * img.channel, ref_image.size());
    const size_t plane = (size_t)img.width * img.height;
    double dp = 0;
    for (size_t ch = 0; ch < img.channel; ch++) {
        for (size_t p = 0; p < plane; p++) {
            // The engine's pixels are interleaved bytes while the reference is planar floats. With
            // 3 channels, pixel 5 of channel 1 is img.data[16] on one side and ref_image[plane +
            // 5] on the other. Dividing by 255 brings the bytes to the reference's scale.
            dp = std::max(dp, std::fabs(img.data[p * img.channel + ch] / 255.0 - ref_image[ch * plane + p]));
        }
    }
    std::fprintf(stderr, "pixels: max diff %.3g\n", dp);
    // One byte step is 1/255, about 0.0039, so a difference of three steps (0.0118) passes and one
    // of four (0.0157) does not.
    EXPECT_LE(dp, 1.2e-2);
    std::free(img.data);
}

}  // namespace

namespace {

// Holds copies of the pixels and the latent, so a result can still be compared after the context
// that made it is gone.
struct GenerationRun {
    bool ok = false;
    std::vector<uint8_t> pixels;
    std::vector<float> latent;
};

GenerationRun run_request(Context& c, const nlohmann::json& m) {
    GenerationRun r;
    sd_image_t img{};
    r.ok = generate(c.ctx, m, &img);
    if (!r.ok) return r;
    // The pixels are copied before the buffer from generate is freed below.
    r.pixels.assign(img.data, img.data + (size_t)img.width * img.height * img.channel);
    r.latent = c.recorder->last_latent.values();
    std::free(img.data);
    return r;
}

// The single file, a separate transformer file under the diffusers names
// beside the text encoder and autoencoder, and the same transformer as GGUF
// give the same latent and the same pixels.
TEST(QwenImageGenerate, LayoutsGiveIdenticalOutputs) {
    nlohmann::json m = meta();
    // One step is enough, because the layouts are compared with one another and not with the
    // stored pipeline output, which belongs to the step count in the metadata.
    m["steps"] = 1;
    struct Case {
        const char* what;
        std::string model, diffusion_model;
    };
    const Case cases[] = {
        {"single file", single_file(), ""},
        {"diffusers transformer file", components_file(), transformer_file(qd_test::TestModelFormat::Safetensors)},
        {"GGUF transformer file", components_file(), transformer_file(qd_test::TestModelFormat::GGUF)},
    };
    GenerationRun first;
    for (const Case& cs : cases) {
        // Each context is destroyed at the end of its pass, before the next layout loads.
        Context c(cs.model, cs.diffusion_model);
        ASSERT_NE(c.ctx, nullptr) << cs.what << ": " << c.log;
        EXPECT_EQ(c.ctx->sd->version, VERSION_QWEN_IMAGE) << cs.what;
        GenerationRun r = run_request(c, m);
        ASSERT_TRUE(r.ok) << cs.what << ": " << take_log();
        // The first row sets the baseline, so the later rows are measured against the single file.
        if (first.pixels.empty()) {
            first = r;
            continue;
        }
        // The latent is compared as well as the pixels, since rounding to bytes could hide a small
        // difference between two latents.
        EXPECT_EQ(r.latent, first.latent) << cs.what;
        EXPECT_EQ(r.pixels, first.pixels) << cs.what;
    }
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector, which
// the callers have to check for.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is closed when the function returns, so the file is complete before the caller opens
// the path.
std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    return path;
}

// Files that cannot make a Qwen Image network fail the load with a
// message and no context: the single file cut short, and a transformer
// whose block number is crafted far beyond its tensors.
TEST(QwenImageGenerate, BadFilesFailTheLoad) {
    const std::vector<uint8_t> whole = file_bytes(single_file());
    // Also stops the test when the file could not be read, since cutting an empty vector in half
    // would prove nothing.
    ASSERT_GT(whole.size(), 4096u);
    // A safetensors file starts with a header that describes the tensor data after it, so dropping
    // the second half leaves a description of data that is no longer there.
    const std::string truncated =
        write_bytes("qwen_truncated.safetensors", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
    std::vector<qd_test::TestModelTensor> crafted_tensors = transformer("");
    // Repeating an existing tensor gives the extra entry a valid type, shape and data, so only the
    // name set next is out of the ordinary.
    crafted_tensors.push_back(crafted_tensors.back());
    // Block numbers start at 0, so a network sized by the highest number found would need 40001
    // blocks although the file holds tensors for only a few.
    crafted_tensors.back().name = "transformer_blocks.40000.img_mod.1.bias";
    const std::string crafted = ::testing::TempDir() + "qwen_crafted_block.safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_tensor_file(crafted, qd_test::TestModelFormat::Safetensors, crafted_tensors, &error))
        << error;
    struct Case {
        const char* what;
        std::string model, diffusion_model;
        // Has to appear in the warnings and errors captured during the load, so rewording the
        // loader's message means updating it here.
        const char* message_part;
    };
    const Case cases[] = {
        {"truncated single file", truncated, "", "truncated"},
        {"crafted block number", components_file(), crafted, "exceeds the"},
    };
    // In the second row the text encoder and autoencoder come from the good components file, which
    // leaves the crafted transformer as the one cause of failure.
    for (const Case& cs : cases) {
        Context c(cs.model, cs.diffusion_model);
        EXPECT_EQ(c.ctx, nullptr) << cs.what;
        EXPECT_NE(c.log.find(cs.message_part), std::string::npos) << cs.what << ": " << c.log;
    }
    std::remove(truncated.c_str());
    std::remove(crafted.c_str());
}

}  // namespace

namespace {

// The exported single call on the single file writes the image that the
// engine interface gives for the same request (its defaults: Euler, the
// default schedule, cfg 7 with the empty negative prompt).
TEST(QwenImageGenerate, ExportedCallWritesTheEngineImage) {
    qd_test::QwenImageTinySizes tiny;
    const std::string model = single_file();
    const char* prompt      = "a red cube on a wooden table";
    const std::string png   = ::testing::TempDir() + "qwen_exported.png";
    // Zero means success for the exported calls; on failure the reason is read from
    // qd_sd_last_error.
    ASSERT_EQ(qd_sd_load(model.c_str(), nullptr, nullptr, 2), 0) << qd_sd_last_error();
    // The trailing numbers are width, height, steps and seed. They must stay equal to the fields
    // set on the direct request below, or the two images will differ for no real reason.
    const int rc = qd_sd_generate(prompt, nullptr, png.c_str(), 64, 64, 2, 7);
    // Unloading comes before the check on rc, so a failed generation releases the model too, and
    // the direct run below does not hold a second copy beside it.
    qd_sd_unload();
    ASSERT_EQ(rc, 0) << qd_sd_last_error();
    const std::vector<uint8_t> file = file_bytes(png);
    int w = 0, h = 0, n = 0;
    // The final 0 asks stb_image to keep the file's own channel count, so the check on n shows
    // that the PNG itself is RGB and was not converted while reading.
    unsigned char* pixels = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &n, 0);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    ASSERT_EQ(n, 3);
    std::vector<uint8_t> exported(pixels, pixels + 64 * 64 * 3);
    stbi_image_free(pixels);
    std::remove(png.c_str());

    Context c(model, "");
    ASSERT_NE(c.ctx, nullptr) << c.log;
    sd_img_gen_params_t p;
    // Fields not assigned below keep these initial values, guidance included, and so stand for the
    // defaults the exported call is expected to use.
    sd_img_gen_params_init(&p);
    p.prompt                        = prompt;
    p.negative_prompt               = "";
    p.width                         = 64;
    p.height                        = 64;
    p.seed                          = 7;
    // The sampling method is set first because the default scheduler is looked up for that method.
    p.sample_params.sample_method   = sd_get_default_sample_method(c.ctx);
    p.sample_params.scheduler       = sd_get_default_scheduler(c.ctx, p.sample_params.sample_method);
    p.sample_params.sample_steps    = 2;
    sd_image_t* images = nullptr;
    int count          = 0;
    ASSERT_TRUE(generate_image(c.ctx, &p, &images, &count)) << take_log();
    ASSERT_EQ(count, 1);
    // Copied out before the images are released. PNG is lossless, which is why the two results can
    // be compared byte for byte.
    std::vector<uint8_t> direct(images[0].data, images[0].data + 64 * 64 * 3);
    free_sd_images(images, count);
    EXPECT_EQ(exported, direct);
}

}  // namespace

namespace {

std::string layered_file() {
    qd_test::QwenImageTestSpec spec = qd_test::qwen_image_tiny_spec(1);
    // The transformer spec and the text encoder and autoencoder set each have their own layered
    // switch. Both are turned on here so that the parts in the file belong together.
    spec.layered = true;
    std::vector<qd_test::TestModelTensor> t = qd_test::qwen_image_test_tensors(spec, "model.diffusion_model.");
    std::vector<qd_test::TestModelTensor> rest = text_encoder_and_vae(true);
    t.insert(t.end(), rest.begin(), rest.end());
    return cached("qwen_image_layered_tiny_vae96.safetensors", qd_test::TestModelFormat::Safetensors, t);
}

// A Layered request returns one RGBA image per layer: the requested layers
// and the composite.
TEST(QwenImageGenerate, LayeredReturnsOneImagePerLayer) {
    Context c(layered_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log;
    EXPECT_EQ(c.ctx->sd->version, VERSION_QWEN_IMAGE_LAYERED);
    // Both requests run on the same context, so the second also shows that the layer count can
    // change between generations.
    for (int layers : {1, 2}) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                         = "a red cube";
        p.negative_prompt                = "";
        p.width                          = 32;
        p.height                         = 32;
        p.seed                           = 3;
        p.qwen_image_layers              = layers;
        p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps     = 1;
        // At a guidance scale of 1 the classifier-free formula reduces to the conditioned
        // prediction, so the empty negative prompt does not affect the result.
        p.sample_params.guidance.txt_cfg = 1.0f;
        sd_image_t* images = nullptr;
        int count          = 0;
        ASSERT_TRUE(generate_image(c.ctx, &p, &images, &count)) << take_log();
        // One layer gives 2 images and two layers give 3, so images[0] and images[1] both exist
        // for the comparison further down.
        ASSERT_EQ(count, layers + 1);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(images[i].width, 32u);
            EXPECT_EQ(images[i].height, 32u);
            EXPECT_EQ(images[i].channel, 4u);
        }
        // The layers are decoded from different latents, not copies.
        EXPECT_FALSE(std::equal(images[0].data, images[0].data + 32 * 32 * 4, images[1].data));
        free_sd_images(images, count);
    }
}

}  // namespace

namespace {

// The single file whose text encoder carries its Qwen 2.5-VL vision tower
// ("visual.*", 8 blocks, 64 wide: the text model's width).
std::string edit_file() {
    std::vector<qd_test::TestModelTensor> t = transformer("model.diffusion_model.");
    std::vector<qd_test::TestModelTensor> rest = text_encoder_and_vae();
    t.insert(t.end(), rest.begin(), rest.end());
    qd_test::LLMVisionTestSpec tower;
    tower.arch = "qwen2.5vl";
    // The tower's tensors go under the text encoder's prefix, which makes them load as part of
    // that encoder and not as a separate model.
    std::vector<qd_test::TestModelTensor> visual =
        qd_test::llm_vision_test_tensors(tower, "text_encoders.llm.", "text_encoders.llm.");
    t.insert(t.end(), visual.begin(), visual.end());
    return cached("qwen_image_edit_tiny_vae96.safetensors", qd_test::TestModelFormat::Safetensors, t);
}

// An RGB picture whose pixels depend on `seed`.
std::vector<uint8_t> picture_bytes(uint32_t w, uint32_t h, uint32_t seed) {
    // The same size and seed have to give the same bytes, because the reference test treats two
    // pictures built with equal arguments as the same picture.
    return qd_test::seeded_picture(w, h, seed, 12345u);
}

// All pictures in refs share one size, and each must hold ref_w * ref_h * 3 bytes: 40 by 24 pixels
// is 2880. The vectors are not const because sd_image_t takes a mutable data pointer.
std::vector<uint8_t> run_with_references(Context& c, std::vector<std::vector<uint8_t>>& refs, uint32_t ref_w,
                                         uint32_t ref_h, const char* ref_args) {
    std::vector<sd_image_t> images;
    // Each entry points into the caller's vector without copying, so refs must not be changed or
    // freed before the generation returns.
    for (auto& r : refs) images.push_back(sd_image_t{ref_w, ref_h, 3, r.data()});
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                         = "make the cube blue";
    p.negative_prompt                = "";
    p.width                          = 32;
    p.height                         = 32;
    // Prompt, size, seed and steps are fixed, so two runs on one context differ only in their
    // references and ref_args.
    p.seed                           = 11;
    // With no references the request gets a null pointer and a count of 0, which makes it a plain
    // text-to-image request.
    p.ref_images                     = images.empty() ? nullptr : images.data();
    p.ref_images_count               = static_cast<int32_t>(images.size());
    p.ref_image_args                 = ref_args;
    p.sample_params.sample_method    = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps     = 1;
    p.sample_params.guidance.txt_cfg = 1.0f;
    return qd_test::single_image_bytes(c.ctx, p);
}

// With the tower in the text encoder's file, reference images reach the
// conditioner through generate_image: with the latents kept from the
// transformer ("pass_to_dit=false") the picture alone changes the result,
// the same picture gives the same bytes, and withholding it from the
// tower too gives the plain text-to-image result.
TEST(QwenImageGenerate, ReferenceImagesReachTheVisionTower) {
    Context c(edit_file(), "");
    ASSERT_NE(c.ctx, nullptr) << c.log;
    EXPECT_EQ(c.ctx->sd->version, VERSION_QWEN_IMAGE);
    EXPECT_EQ(c.log.find("vision disabled"), std::string::npos) << c.log;
    // The cast gives null if the engine chose another kind of conditioner, and the next line stops
    // the test before llm is reached.
    auto* embedder = dynamic_cast<LLMEmbedder*>(c.ctx->sd->cond_stage_model.get());
    ASSERT_NE(embedder, nullptr);
    ASSERT_TRUE(embedder->llm->enable_vision);

    std::vector<std::vector<uint8_t>> a = {picture_bytes(40, 24, 1)};
    // A separate copy puts the same pixels at another address, so equal output has to come from
    // the content and not from a reused buffer.
    std::vector<std::vector<uint8_t>> a_again = a;
    std::vector<std::vector<uint8_t>> b = {picture_bytes(40, 24, 2)};
    // Holds the picture of a followed by that of b, so it differs from the baseline only by the
    // added second picture.
    std::vector<std::vector<uint8_t>> two = {picture_bytes(40, 24, 1), picture_bytes(40, 24, 2)};
    std::vector<std::vector<uint8_t>> none;

    const std::vector<uint8_t> tower_a = run_with_references(c, a, 40, 24, "pass_to_dit=false");
    // The baseline must be a full image of 3072 bytes; otherwise the comparisons below could pass
    // on output that was never generated.
    ASSERT_EQ(tower_a.size(), 32u * 32u * 3u) << take_log();
    struct Row {
        const char* what;
        // Points to the vectors declared above, which therefore have to outlive the rows.
        std::vector<std::vector<uint8_t>>* refs;
        const char* args;
        bool same_as_tower_a;
    };
    const std::vector<Row> rows = {
        {"the same picture again", &a_again, "pass_to_dit=false", true},
        {"another picture", &b, "pass_to_dit=false", false},
        {"two pictures", &two, "pass_to_dit=false", false},
        {"the picture withheld from the tower", &a, "pass_to_vlm=false,pass_to_dit=false", false},
        {"the picture to tower and transformer", &a, "", false},
    };
    for (const Row& r : rows) {
        const std::vector<uint8_t> got = run_with_references(c, *r.refs, 40, 24, r.args);
        // Checked before the contents, because a failed run with a different length would
        // otherwise count as the expected difference.
        ASSERT_EQ(got.size(), tower_a.size()) << r.what << ": " << take_log();
        // Compares the outcome with the expectation, so a row marked false fails when the bytes
        // are identical, that is, when its change had no effect on the image.
        EXPECT_EQ(got == tower_a, r.same_as_tower_a) << r.what;
    }
    // Nothing reaches the tower or the transformer: the text-only result.
    EXPECT_EQ(run_with_references(c, a, 40, 24, "pass_to_vlm=false,pass_to_dit=false"),
              run_with_references(c, none, 40, 24, ""));
}

}  // namespace
