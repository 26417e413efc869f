// LoRA files as each image family's diffusers pipeline writes them with its
// own save_lora_weights (peft's lora_A / lora_B under the pipeline's
// component names, alpha only in the file's adapter config), on the
// families' tiny sets: one whole request per family, mode and strength
// against the pipeline after load_lora_weights of the same file
// (tools/ref/ref_lora_pipelines_image.py, fixtures in
// tests/fixtures/lora_pipelines/). Each file covers attention, feed-forward
// and some modulation and embedder layers, and the text encoders where the
// pipeline saves them; every tensor must land on a weight of the model.
// Chroma's file with a part for its T5 encoder is checked against the
// pipeline with that part loaded by transformers' load_adapter (the
// pipeline's load_lora_weights refuses a T5 text-encoder part).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/fixture_model.h"
#include "common/flux_llm_sets.h"
#include "common/flux_small_widths.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/source_paths.h"
#include "lora/lora_pipeline_util.h"
#include "model/adapter/lora.h"
#include "model/te/clip.h"
#include "names/name_conversion.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "setup/engine_context.h"
#include "test_model/flux.h"
#include "test_model/lora.h"
#include "test_model/sd2.h"
#include "test_model/sd3.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"
#include "test_model/z_image.h"

namespace {

using qd_test::Ctx;
using qd_test::RunDiff;
using ModeCase = qd_test::LoraModeCase;
constexpr auto& kModes = qd_test::kLoraModes;
using qd_test::capture_log;
using qd_test::clear_log;
using qd_test::log_count;
using qd_test::log_text;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/lora_pipelines/" + name; }

std::string cached(const std::string& path, const std::string& error) {
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

std::string sd1_model() {
    std::string error;
    return cached(qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error), error);
}

// The published single-file layout: CLIP-G in the OpenCLIP form, its q, k
// and v fused in one in_proj per layer (parts 0 to 2 of the adapter).
std::string sdxl_model() {
    std::string error;
    return cached(qd_test::ensure_sdxl_published_model(qd_test::TestModelFormat::Safetensors, &error), error);
}

// The single-file layout: the OpenCLIP text encoder with q, k and v fused
// in one in_proj per layer.
std::string sd2_model() {
    std::string error;
    return cached(qd_test::ensure_sd2_open_clip_model(&error), error);
}

std::string sd3_model() {
    std::string error;
    return cached(qd_test::ensure_sd3_test_model(qd_test::TestModelFormat::Safetensors, &error), error);
}

std::string flux_model() {
    std::string error;
    return cached(qd_test::flux_set(&error), error);
}

std::string chroma_model() {
    std::string error;
    return cached(qd_test::flux_family_set("chroma-set.safetensors", qd_test::one_block_chroma_spec(), &error), error);
}

// The Z-Image set with as many key/value heads as query heads, as the
// published model has: a saved LoRA adapts every head's key and value.
std::string z_image_model() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "z_image-tiny-full-kv.safetensors",
        [](const std::string& p, std::string* e) {
            qd_test::ZImageTestSpec spec;
            spec.kv_heads = spec.heads;
            std::vector<qd_test::TestModelTensor> tensors;
            return qd_test::z_image_set_tensors(spec, qd_test::test_model_fixtures_dir(), tensors, e) &&
                   qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
        },
        &error);
    return cached(path, error);
}

std::string klein_model() { return qd_test::set_file(qd_test::klein_set()); }
std::string flux2_model() { return qd_test::set_file(qd_test::flux2_set()); }

void sd3_sizes() { clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes()); }

// Holds a family's small encoder widths while its contexts are made.
struct Sizes {
    explicit Sizes(void (*install)()) {
        if (install != nullptr) install();
    }
    ~Sizes() {
        clip_sizes_testing::reset();
        flux_sizes_testing::reset();
    }
    Sizes(const Sizes&) = delete;
    Sizes& operator=(const Sizes&) = delete;
};

// The tensors of CLIP-L's last layer on the SDXL set (its third).
const char* const kSdxlLastClipL = "lora.cond_stage_model.transformer.text_model.encoder.layers.2.";

struct Family {
    const char* name;  // <name>.json of the fixtures
    SDVersion version;
    std::string (*model)();
    void (*sizes)();  // small encoder widths of the set, or null
    // Engine-name prefix of the file's tensors on a layer the family never
    // runs (nor does the pipeline's run read it), or null.
    const char* never_run = nullptr;
    // Engine-name prefix of the file's text-encoder tensors that the run-time
    // mode applies through the conditioner's weight adapter, or null.
    const char* conditioner_part = nullptr;
};

const Family kFamilies[] = {
    {"sd1", VERSION_SD1, sd1_model, nullptr},
    // SDXL reads CLIP-L's next-to-last layer: the last of the set's three
    // never runs.
    {"sdxl", VERSION_SDXL, sdxl_model, qd_test::sdxl_install_clip_sizes, kSdxlLastClipL},
    {"sd3", VERSION_SD3, sd3_model, sd3_sizes},
    {"flux", VERSION_FLUX, flux_model, qd_test::set_flux_small_widths},
    {"chroma", VERSION_FLUX, chroma_model, qd_test::set_flux_small_widths},
    // The same transformer part and one for the T5 encoder, saved under
    // "text_encoder." (which is CLIP-L's name on Flux).
    {"chroma_t5", VERSION_FLUX, chroma_model, qd_test::set_flux_small_widths, nullptr,
     "lora.text_encoders.t5xxl."},
    {"z_image", VERSION_Z_IMAGE, z_image_model, nullptr},
    {"klein", VERSION_FLUX2_KLEIN, klein_model, nullptr},
    {"flux2", VERSION_FLUX2, flux2_model, nullptr},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// The warning about tensors of a layer the model never runs.
constexpr const char* kUnrunLayer = "adapt the last layer of a text encoder";

// The reference's request, with the LoRA at scale (none when path is empty).
bool generate(sd_ctx_t* ctx, qd_test::LatentRecorder& recorder, const nlohmann::json& r, const std::string& path,
              float scale, sd_image_t* out, sd::Tensor<float>* latent) {
    const std::string prompt = r["prompt"].get<std::string>(), negative = r["negative_prompt"].get<std::string>();
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = r["width"].get<int>();
    p.height = r["height"].get<int>();
    p.seed = r["seed"].get<int64_t>();
    const std::string sampler = r["sampler"].get<std::string>(), scheduler = r["scheduler"].get<std::string>();
    p.sample_params.sample_method = sampler == "euler_a" ? EULER_A_SAMPLE_METHOD : EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = scheduler == "flux" ? FLUX_SCHEDULER : DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = r["steps"].get<int>();
    p.sample_params.eta = r.value("eta", 0.f);
    p.sample_params.guidance.txt_cfg = r["cfg"].get<float>();
    if (r.contains("guidance")) p.sample_params.guidance.distilled_guidance = r["guidance"].get<float>();
    sd_lora_t lora{false, scale, path.c_str()};
    if (!path.empty()) {
        p.loras = &lora;
        p.lora_count = 1;
    }
    return qd_test::generate_one_recorded(ctx, p, recorder, out, latent);
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 1e9;
    double m = 0;
    for (size_t i = 0; i < a.size(); i++) m = std::max(m, (double)std::fabs(a[i] - b[i]));
    return m;
}

double peak_of(const std::vector<float>& v) {
    double peak = 0;
    for (float x : v) peak = std::max(peak, (double)std::fabs(x));
    return peak;
}

// At run time the tensors of the file under prefix are held by LoRA models
// of the conditioner's weight adapter (models holding only text-encoder
// names: the stack of each other part takes none), and its run applied
// every one of them.
void expect_applied_by_conditioner(sd_ctx_t* ctx, const nlohmann::json& meta, const std::string& prefix) {
    size_t in_file = 0;
    for (const auto& t : meta["tensors"]) {
        in_file += starts_with(convert_tensor_name("lora." + t[0].get<std::string>(), ctx->sd->version), prefix);
    }
    EXPECT_GT(in_file, 0u) << "no tensor of the file goes to " << prefix;
    size_t held = 0, applied = 0;
    for (const auto& model : ctx->sd->runtime_lora_models) {
        const auto* m = dynamic_cast<const GGMLLoraModel*>(model.get());
        ASSERT_NE(m, nullptr);
        size_t mine = 0;
        for (const auto& kv : m->lora_tensors) {
            if (!starts_with(kv.first, prefix)) continue;
            mine++;
            applied += m->applied_lora_tensors.count(kv.first);
        }
        if (mine == 0) continue;
        held += mine;
        for (const auto& kv : m->lora_tensors) {
            EXPECT_TRUE(is_cond_stage_model_name(kv.first)) << kv.first << " beside " << prefix;
        }
    }
    EXPECT_EQ(held, in_file) << prefix;
    EXPECT_EQ(applied, in_file) << prefix;
}

// A LoRA file against the reference runs of meta["cases"] (fixtures under
// dir), merged at load and at run time, at each strength: the reference's
// final latent and pixels within the bounds of the other LoRA tests, every
// tensor applied; the request without the LoRA lands far from the
// reference, so the comparison sees the adapter. unrun: the engine-name
// prefix of the file's tensors on a layer the family never runs (said once
// per request, the same way in both modes, and not again as unused tensors
// after the run), or null. after_case runs after each request.
void expect_reference_runs(const char* label, const std::string& model, void (*sizes)(), SDVersion version,
                           const nlohmann::json& meta, const std::string& dir, const std::string& lora,
                           const char* unrun, const std::function<void(sd_ctx_t*, const ModeCase&)>& after_case) {
    const nlohmann::json& request = meta["request"];
    const bool cpu_rng = request["rng"].get<std::string>() == "cpu";
    // a reference pipeline of a family that does not tell its prediction
    // from its weights (SD 2.x) names it
    const prediction_kind_t prediction = request.value("prediction", "") == "v" ? V_PRED : PREDICTION_COUNT;
    std::vector<float> plain_latent;
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        clear_log();
        Ctx ctx;
        {
            Sizes holder(sizes);
            ctx = qd_test::open_lora_ctx(model, m.mode, prediction, cpu_rng);
        }
        ASSERT_NE(ctx, nullptr) << log_text();
        ASSERT_EQ(ctx->sd->version, version);
        ASSERT_EQ(ctx->sd->apply_lora_immediately, m.mode == LORA_APPLY_IMMEDIATELY);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        if (plain_latent.empty()) {
            sd_image_t img{};
            sd::Tensor<float> latent;
            ASSERT_TRUE(generate(ctx.get(), *recorder, request, "", 1.f, &img, &latent)) << log_text();
            free(img.data);
            plain_latent.assign(latent.data(), latent.data() + latent.numel());
        }
        for (const auto& c : meta["cases"]) {
            const float scale = c["scale"].get<float>();
            SCOPED_TRACE(scale);
            const std::vector<float> ref_latent = qd_test::read_f32_file(dir + c["latent_file"].get<std::string>());
            const std::vector<float> ref_image = qd_test::read_f32_file(dir + c["image_file"].get<std::string>());
            ASSERT_FALSE(ref_latent.empty());
            ASSERT_FALSE(ref_image.empty());
            clear_log();
            sd_image_t img{};
            sd::Tensor<float> latent;
            ASSERT_TRUE(generate(ctx.get(), *recorder, request, lora, scale, &img, &latent)) << log_text();
            RunDiff d;
            d.image = qd_test::image_diff(img, ref_image);
            d.latent = qd_test::latent_max_diff(latent, ref_latent);
            free(img.data);
            const double peak = peak_of(ref_latent);
            const double far = max_diff(plain_latent, ref_latent);
            std::printf("%s, %s, scale %g: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| "
                        "%.3g, mean %.3g; without the LoRA the latent is off by %.3g\n",
                        label, m.name, scale, d.latent, peak, d.image.max_abs, d.image.mean_abs, far);
            EXPECT_LT(d.latent, 5e-3 * std::max(1.0, peak));
            EXPECT_LT(d.image.max_abs, 1.2e-2);
            EXPECT_LT(d.image.mean_abs, 2e-3);
            EXPECT_GT(far, 10 * d.latent + 1e-2);
            // every tensor lands on a weight and is used there
            EXPECT_EQ(log_count("are not applied"), 0u) << log_text();
            EXPECT_EQ(log_count("were used by no difference"), 0u) << log_text();
            EXPECT_EQ(log_count("skip incompatible"), 0u) << log_text();
            EXPECT_EQ(log_count("unused lora tensor |"), 0u) << log_text();
            EXPECT_EQ(log_count(kUnrunLayer), unrun != nullptr ? 1u : 0u) << log_text();
            if (unrun != nullptr) EXPECT_EQ(log_count(unrun), 1u) << log_text();
            if (after_case) after_case(ctx.get(), m);
        }
    }
}

// A suite of whole runs whose log is captured for the checks.
template <typename Param>
class LoggedLoraRuns : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() { sd_set_log_callback(capture_log, nullptr); }
    static void TearDownTestSuite() { sd_set_log_callback(nullptr, nullptr); }
};

class LoraPipelineFiles : public LoggedLoraRuns<Family> {};

// The file the pipeline saved, against the pipeline after its own
// load_lora_weights.
TEST_P(LoraPipelineFiles, SavedFileGivesThePipelineImageInBothModes) {
    const Family& f = GetParam();
    std::ifstream in(fixture(std::string(f.name) + ".json"));
    ASSERT_TRUE(in) << "missing " << fixture(std::string(f.name) + ".json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    const std::string model = f.model();
    ASSERT_FALSE(model.empty());
    const std::string lora = qd_test::lora_temp_path(std::string(f.name) + "_saved.safetensors");
    std::string error;
    ASSERT_TRUE(qd_test::write_lora_tensors(lora, qd_test::LoraFileFormat::Safetensors,
                                            qd_test::saved_tensors(meta, [](const std::string&) { return true; }),
                                            &error, meta["metadata"].get<std::map<std::string, std::string>>()))
        << error;
    expect_reference_runs(f.name, model, f.sizes, f.version, meta, fixture(""), lora, f.never_run,
                          [&](sd_ctx_t* ctx, const ModeCase& m) {
                              if (f.conditioner_part != nullptr && m.mode == LORA_APPLY_AT_RUNTIME) {
                                  expect_applied_by_conditioner(ctx, meta, f.conditioner_part);
                              }
                          });
}

INSTANTIATE_TEST_SUITE_P(ImageFamilies, LoraPipelineFiles, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

// Files as the training tools write them (tools/ref/ref_lora_trainer_forms.py,
// fixtures in tests/fixtures/lora_trainer_forms/): LyCORIS's own file of
// its default preset on the SDXL set's diffusers UNet (every transformer,
// resnet, sampler, conv_in / conv_out and both time embedders) and both
// text encoders as transformers 5 names them ("lora_te1_encoder_layers_…"
// without "text_model", "lora_te2_text_model_…"), against LyCORIS applying
// the file to the pipeline; the same factors under the original-model
// names kohya's SDXL trainer writes ("lora_unet_input_blocks_4_1_…",
// "lora_unet_time_embed_0", "lora_unet_label_emb_0_0",
// "lora_te1_text_model_…") against the same runs, for LoRA (LoCon on the
// convolutions) and (in the original names) LoHa; LyCORIS's file of the same
// preset on the SD 2.x set's UNet and its one text encoder
// ("lora_te_encoder_layers_…", whose q, k and v land on the single file's
// fused in_proj); kohya's SD 3.x trainer form against the factors merged
// into the original weights.
struct TrainerForm {
    const char* family;  // <family>_<algorithm>.json of the fixtures
    const char* form;    // its "forms" entry
    SDVersion version;
    std::string (*model)();
    void (*sizes)();
    const char* unrun = nullptr;  // as Family::never_run
};

const TrainerForm kTrainerForms[] = {
    {"sdxl_lora", "lycoris", VERSION_SDXL, sdxl_model, qd_test::sdxl_install_clip_sizes, kSdxlLastClipL},
    {"sdxl_lora", "original", VERSION_SDXL, sdxl_model, qd_test::sdxl_install_clip_sizes, kSdxlLastClipL},
    // LoHa in the diffusers names read before; in the original names it
    // needed the embedders' names (a LoHa run takes three times as long)
    {"sdxl_loha", "original", VERSION_SDXL, sdxl_model, qd_test::sdxl_install_clip_sizes, kSdxlLastClipL},
    {"sd2_lora", "lycoris", VERSION_SD2, sd2_model, qd_test::sd2_install_clip_sizes},
    {"sd3_lora", "trainer", VERSION_SD3, sd3_model, sd3_sizes},
};

void PrintTo(const TrainerForm& f, std::ostream* os) { *os << f.family << "_" << f.form; }

// The tensors of one form of the recorded file: meta["modules"] has a row
// [name in each form of meta["forms"], {factor: shape}, alpha] per module,
// whose factors ("lora_down.weight", "hada_w1_a", ...) hold
// fixture_tensor("lora:" + its name in the first form + "." + factor), those
// of meta["scaled"] times meta["b_factor"].
std::vector<qd_test::LoraTensor> module_table_tensors(const nlohmann::json& meta, const std::string& form) {
    const std::vector<std::string> forms = meta["forms"].get<std::vector<std::string>>();
    const size_t at = (size_t)(std::find(forms.begin(), forms.end(), form) - forms.begin());
    EXPECT_LT(at, forms.size()) << "no form " << form;
    const std::vector<std::string> scaled = meta["scaled"].get<std::vector<std::string>>();
    const float b = meta["b_factor"].get<float>();
    std::vector<qd_test::LoraTensor> out;
    for (const auto& row : meta["modules"]) {
        const std::string source = row[0].get<std::string>(), name = row[at].get<std::string>();
        for (const auto& factor : row[forms.size()].items()) {
            const std::vector<int64_t> shape = factor.value().get<std::vector<int64_t>>();
            std::vector<float> v = qd_test::fixture_tensor("lora:" + source + "." + factor.key(), shape);
            if (std::find(scaled.begin(), scaled.end(), factor.key()) != scaled.end()) {
                for (float& x : v) x *= b;
            }
            out.push_back({name + "." + factor.key(), shape, v});
        }
        out.push_back({name + ".alpha", {}, {row[forms.size() + 1].get<float>()}});
    }
    return out;
}

class LoraTrainerForms : public LoggedLoraRuns<TrainerForm> {};

TEST_P(LoraTrainerForms, FileGivesTheTrainersImageInBothModes) {
    const TrainerForm& f = GetParam();
    const std::string dir = std::string(QD_FIXTURES) + "/lora_trainer_forms/";
    std::ifstream in(dir + f.family + ".json");
    ASSERT_TRUE(in) << "missing " << dir << f.family << ".json";
    const nlohmann::json meta = nlohmann::json::parse(in);
    const std::string model = f.model();
    ASSERT_FALSE(model.empty());
    const std::string lora = qd_test::lora_temp_path(std::string(f.family) + "_" + f.form + ".safetensors");
    std::string error;
    ASSERT_TRUE(qd_test::write_lora_tensors(lora, qd_test::LoraFileFormat::Safetensors,
                                            module_table_tensors(meta, f.form), &error))
        << error;
    const std::string label = std::string(f.family) + " " + f.form;
    expect_reference_runs(label.c_str(), model, f.sizes, f.version, meta, dir, lora, f.unrun, nullptr);
}

INSTANTIATE_TEST_SUITE_P(TrainerForms, LoraTrainerForms, ::testing::ValuesIn(kTrainerForms),
                         [](const ::testing::TestParamInfo<TrainerForm>& i) {
                             return std::string(i.param.family) + "_" + i.param.form;
                         });

}  // namespace
