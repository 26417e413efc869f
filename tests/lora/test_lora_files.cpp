// LoRA files as diffusers writes them, through the engine interface on the
// tiny Flux set: a file saved by FluxPipeline.save_lora_weights (alpha only
// in the metadata, a CLIP-L part, q/k/v of the single block's fused first
// linear layer without its MLP rows) against FluxPipeline after
// load_lora_weights (tools/ref/ref_lora_files.py, fixtures in
// tests/fixtures/lora_files/), merged and at run time, at two strengths, and
// the same adapter in the kohya form; the same for a small SD 2.x set as a
// single file (OpenCLIP text encoder) and as a diffusers folder against
// StableDiffusionPipeline; tensors that match no weight; and the
// text-encoder keys every pipeline's save_lora_weights writes landing on
// weights of that family's test model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/fixture_weights.h"
#include "common/flux_small_widths.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/source_paths.h"
#include "loading/model_loader.h"
#include "lora/lora_pipeline_util.h"
#include "model/adapter/lora.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "names/name_conversion.h"
#include "ruvidu-zodizodud.h"
#include "setup/engine_context.h"
#include "test_model/clip_text.h"
#include "test_model/flux.h"
#include "test_model/lora.h"
#include "test_model/sd3.h"
#include "test_model/sd2.h"
#include "test_model/sdxl.h"
#include "test_model/test_model.h"

namespace {

using qd_test::flux_set;
using qd_test::saved_tensors;
using qd_test::capture_log;
using qd_test::clear_log;
using qd_test::log_count;
using qd_test::log_text;
using qd_test::read_floats;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/lora_files/" + name; }

using qd_test::Ctx;
using qd_test::RunDiff;
using ModeCase = qd_test::LoraModeCase;
constexpr auto& kModes = qd_test::kLoraModes;

// The same adapter in the kohya form a Flux trainer writes: one pair per
// engine layer ("lora_unet_double_blocks_0_img_attn_qkv", ...), q, k and v
// (and in a single block the MLP input) fused; separate pairs of slices
// become one pair of their summed rank (downs stacked, ups block-diagonal,
// each slice's alpha / rank folded into its block, ".alpha" = the rank);
// the text encoder's pairs as "lora_te1_…" with their alpha.
std::vector<qd_test::LoraTensor> kohya_tensors(const nlohmann::json& meta) {
    const std::vector<qd_test::LoraTensor> saved = saved_tensors(meta, [](const std::string&) { return true; });
    std::map<std::string, const qd_test::LoraTensor*> by_name;
    for (const auto& t : saved) by_name[t.name] = &t;
    const std::map<std::string, float> alphas = meta["alphas"].get<std::map<std::string, float>>();
    struct Fused {
        std::string key;
        std::vector<std::string> slices;  // saved module per slice, "" for none
        std::vector<int64_t> rows;
    };
    const int64_t d = 256;
    const std::string db = "transformer.transformer_blocks.0.attn.", sb = "transformer.single_transformer_blocks.0.attn.";
    const std::vector<Fused> fused = {
        {"lora_unet_double_blocks_0_img_attn_qkv", {db + "to_q", db + "to_k", db + "to_v"}, {d, d, d}},
        {"lora_unet_double_blocks_0_txt_attn_qkv", {"", db + "add_k_proj", ""}, {d, d, d}},
        {"lora_unet_double_blocks_0_img_attn_proj", {db + "to_out.0"}, {d}},
        {"lora_unet_single_blocks_0_linear1", {sb + "to_q", sb + "to_k", sb + "to_v", ""}, {d, d, d, 4 * d}},
    };
    std::vector<qd_test::LoraTensor> out;
    for (const Fused& f : fused) {
        std::vector<const qd_test::LoraTensor*> downs, ups;
        std::vector<float> scales;
        int64_t rows = 0, offset = 0;
        for (int64_t r : f.rows) rows += r;
        for (const std::string& m : f.slices) {
            if (m.empty()) continue;
            downs.push_back(by_name.at(m + ".lora_A.weight"));
            ups.push_back(by_name.at(m + ".lora_B.weight"));
            scales.push_back(alphas.at(m) / (float)downs.back()->torch_shape[0]);
        }
        const int64_t rank = 4 * (int64_t)downs.size(), in = downs[0]->torch_shape[1];
        qd_test::LoraTensor down{f.key + ".lora_down.weight", {rank, in}, {}};
        for (const auto* t : downs) down.values.insert(down.values.end(), t->values.begin(), t->values.end());
        qd_test::LoraTensor up{f.key + ".lora_up.weight", {rows, rank}, std::vector<float>((size_t)(rows * rank), 0.f)};
        size_t k = 0;
        for (size_t s = 0; s < f.slices.size(); s++) {
            if (!f.slices[s].empty()) {
                for (int64_t r = 0; r < f.rows[s]; r++)
                    for (int64_t c = 0; c < 4; c++)
                        up.values[(size_t)((offset + r) * rank + 4 * (int64_t)k + c)] =
                            ups[k]->values[(size_t)(r * 4 + c)] * scales[k];
                k++;
            }
            offset += f.rows[s];
        }
        out.push_back(std::move(down));
        out.push_back(std::move(up));
        out.push_back({f.key + ".alpha", {}, {(float)rank}});
    }
    for (const auto& t : saved) {
        const std::string head = "text_encoder.";
        if (t.name.compare(0, head.size(), head) != 0 || t.name.find(".lora_A.") == std::string::npos) continue;
        const std::string module = t.name.substr(0, t.name.size() - 14);  // ".lora_A.weight"
        std::string key = "lora_te1_text_model_" + module.substr(head.size());
        std::replace(key.begin(), key.end(), '.', '_');
        out.push_back({key + ".lora_down.weight", t.torch_shape, t.values});
        const auto* up = by_name.at(module + ".lora_B.weight");
        out.push_back({key + ".lora_up.weight", up->torch_shape, up->values});
        out.push_back({key + ".alpha", {}, {alphas.at(module)}});
    }
    return out;
}

class FluxLoraFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("flux.json"));
        ASSERT_TRUE(in) << "missing " << fixture("flux.json");
        meta_ = nlohmann::json::parse(in);
        widths_ = new qd_test::FluxSmallWidths();
        std::string error;
        model_path_ = flux_set(&error);
        ASSERT_FALSE(model_path_.empty()) << error;
        const std::map<std::string, std::string> metadata = meta_["metadata"].get<std::map<std::string, std::string>>();
        auto all = [](const std::string&) { return true; };
        auto write = [&](const std::string& file, const std::vector<qd_test::LoraTensor>& tensors,
                         const std::map<std::string, std::string>& md) {
            const std::string path = qd_test::lora_temp_path(file);
            std::string err;
            EXPECT_TRUE(qd_test::write_lora_tensors(path, qd_test::LoraFileFormat::Safetensors, tensors, &err, md))
                << err;
            return path;
        };
        saved_ = write("saved.safetensors", saved_tensors(meta_, all), metadata);
        kohya_ = write("kohya.safetensors", kohya_tensors(meta_), {});
        // The same tensors without the config (alpha taken as the rank), and
        // without the text-encoder half: each must land far from the
        // reference, or the comparison could not see the faults mended here.
        no_config_ = write("no_config.safetensors", saved_tensors(meta_, all), {});
        no_text_ = write("no_text.safetensors", saved_tensors(meta_, [](const std::string& n) {
                             return n.compare(0, 13, "text_encoder.") != 0;
                         }), metadata);
        // Two tensors no weight of the model takes.
        std::vector<qd_test::LoraTensor> extra = saved_tensors(meta_, all);
        extra.push_back({"transformer.no_such_block.to_q.lora_A.weight", {4, 256},
                         qd_test::fixture_tensor("lora:x", {4, 256})});
        extra.push_back({"text_encoder_2.encoder.layers.0.self_attn.q_proj.lora_A.weight", {4, 64},
                         qd_test::fixture_tensor("lora:y", {4, 64})});
        extra_ = write("extra.safetensors", extra, metadata);
        sd_set_log_callback(capture_log, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_log_callback(nullptr, nullptr);
        delete widths_;
        widths_ = nullptr;
    }

    static Ctx make_ctx(lora_apply_kind_t mode) { return qd_test::open_lora_ctx(model_path_, mode); }

    // The reference case's request with the given LoRA (none when path is
    // empty); the image and the final latent.
    static bool generate(sd_ctx_t* ctx, qd_test::LatentRecorder& recorder, const std::string& path, float scale,
                         sd_image_t* out, sd::Tensor<float>* latent) {
        const nlohmann::json& c = meta_["plain"];
        const std::string prompt = c["prompt"].get<std::string>();
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = prompt.c_str();
        p.width = c["width"].get<int>();
        p.height = c["height"].get<int>();
        p.seed = c["seed"].get<int64_t>();
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.scheduler = FLUX_SCHEDULER;
        p.sample_params.sample_steps = c["steps"].get<int>();
        p.sample_params.guidance.txt_cfg = 1.0f;
        p.sample_params.guidance.distilled_guidance = c["guidance"].get<float>();
        sd_lora_t lora{false, scale, path.c_str()};
        if (!path.empty()) {
            p.loras = &lora;
            p.lora_count = 1;
        }
        return qd_test::generate_one_recorded(ctx, p, recorder, out, latent);
    }

    static nlohmann::json meta_;
    static qd_test::FluxSmallWidths* widths_;
    static std::string model_path_, saved_, kohya_, no_config_, no_text_, extra_;
};

nlohmann::json FluxLoraFiles::meta_;
qd_test::FluxSmallWidths* FluxLoraFiles::widths_ = nullptr;
std::string FluxLoraFiles::model_path_, FluxLoraFiles::saved_, FluxLoraFiles::kohya_, FluxLoraFiles::no_config_,
    FluxLoraFiles::no_text_, FluxLoraFiles::extra_;

TEST_F(FluxLoraFiles, SavedFileGivesThePipelineImageInBothModes) {
    const nlohmann::json& plain = meta_["plain"];
    const size_t numel = (size_t)3 * plain["width"].get<int>() * plain["height"].get<int>();
    const size_t latent_numel = (size_t)16 * (plain["width"].get<int>() / 8) * (plain["height"].get<int>() / 8);
    const std::vector<float> ref_plain = read_floats(fixture(plain["image_file"].get<std::string>()), numel);
    ASSERT_FALSE(ref_plain.empty());
    std::vector<std::vector<uint8_t>> by_mode[2];
    for (int mi = 0; mi < 2; mi++) {
        const ModeCase& m = kModes[mi];
        SCOPED_TRACE(m.name);
        clear_log();
        Ctx ctx = make_ctx(m.mode);
        ASSERT_NE(ctx, nullptr) << log_text();
        ASSERT_EQ(ctx->sd->apply_lora_immediately, m.mode == LORA_APPLY_IMMEDIATELY);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        auto run = [&](const std::string& path, float scale, const std::string& ref_image, const std::string& ref_latent,
                       const char* what) {
            RunDiff r;
            sd_image_t img{};
            sd::Tensor<float> latent;
            EXPECT_TRUE(generate(ctx.get(), *recorder, path, scale, &img, &latent)) << log_text();
            if (img.data == nullptr) return r;
            const std::vector<float> ref = read_floats(fixture(ref_image), numel);
            r.image = qd_test::image_diff(img, ref);
            r.latent = qd_test::latent_max_diff(latent, read_floats(fixture(ref_latent), latent_numel));
            r.bytes.assign(img.data, img.data + numel);
            free(img.data);
            std::printf("%s, %s: final latent max |diff| %.3g; pixels max |diff| %.3g, mean |diff| %.3g\n", m.name,
                        what, r.latent, r.image.max_abs, r.image.mean_abs);
            return r;
        };
        const RunDiff base = run("", 1.f, plain["image_file"], plain["latent_file"], "no LoRA vs reference without");
        EXPECT_LT(base.image.max_abs, 1.2e-2);
        sd_image_t base_image{(uint32_t)plain["width"].get<int>(), (uint32_t)plain["height"].get<int>(), 3,
                              const_cast<uint8_t*>(base.bytes.data())};
        for (const auto& c : meta_["cases"]) {
            const float scale = c["scale"].get<float>();
            SCOPED_TRACE(scale);
            const std::string image = c["image_file"], latent = c["latent_file"];
            clear_log();
            const RunDiff same = run(saved_, scale, image, latent, ("saved file at " + std::to_string(scale)).c_str());
            // within one level: rounding to bytes alone gives max 0.5/255
            EXPECT_LT(same.latent, 5e-3);
            EXPECT_LT(same.image.max_abs, 1.2e-2);
            EXPECT_LT(same.image.mean_abs, 2e-3);
            EXPECT_EQ(log_count("are not applied"), 0u) << log_text();
            EXPECT_EQ(log_count("skip incompatible"), 0u) << log_text();
            if (m.mode == LORA_APPLY_AT_RUNTIME) {
                // every tensor used: 16 of the transformer, 8 of CLIP-L
                EXPECT_EQ(log_count("(16 / 16) LoRA tensors have been applied"), 1u) << log_text();
                EXPECT_EQ(log_count("(8 / 8) LoRA tensors have been applied"), 1u) << log_text();
            }
            by_mode[mi].push_back(same.bytes);
            clear_log();
            const RunDiff kohya = run(kohya_, scale, image, latent, ("kohya form at " + std::to_string(scale)).c_str());
            EXPECT_LT(kohya.latent, 5e-3);
            EXPECT_LT(kohya.image.max_abs, 1.2e-2);
            EXPECT_LT(kohya.image.mean_abs, 2e-3);
            EXPECT_EQ(log_count("are not applied"), 0u) << log_text();
            if (m.mode == LORA_APPLY_AT_RUNTIME) {
                EXPECT_EQ(log_count("(12 / 12) LoRA tensors have been applied"), 2u) << log_text();
            }
            // Negative controls: the picture without the LoRA, and (once)
            // those of the file without its config (alpha taken as the rank)
            // and without its text-encoder half, all land far from the
            // reference: the comparison sees each fault mended here.
            const qd_test::ImageDiff none = qd_test::image_diff(base_image, read_floats(fixture(image), numel));
            std::printf("%s, no LoRA vs reference at %g: pixels max |diff| %.3g, mean |diff| %.3g\n", m.name, scale,
                        none.max_abs, none.mean_abs);
            EXPECT_GT(none.mean_abs, 3 * same.image.mean_abs + 1e-3);
            if (m.mode == LORA_APPLY_AT_RUNTIME && scale == 1.f) {
                for (const std::string& path : {no_config_, no_text_}) {
                    const RunDiff far = run(path, scale, image, latent, path == no_config_ ? "no config" : "no text part");
                    EXPECT_GT(far.image.max_abs, 3 * same.image.max_abs);
                    EXPECT_GT(far.image.mean_abs, 3 * same.image.mean_abs + 1e-3);
                    EXPECT_GT(far.latent, 10 * same.latent);
                }
            }
        }
    }
    // merged and at run time: the same pictures (the merged weights are F16)
    ASSERT_EQ(by_mode[0].size(), by_mode[1].size());
    for (size_t i = 0; i < by_mode[0].size(); i++) {
        int worst = 0;
        for (size_t k = 0; k < by_mode[0][i].size(); k++) {
            worst = std::max(worst, std::abs((int)by_mode[0][i][k] - (int)by_mode[1][i][k]));
        }
        std::printf("merged vs run time, case %zu: max byte diff %d\n", i, worst);
        EXPECT_LE(worst, 1);
    }
}

// Tensors no weight takes are a warning in both modes, naming how many and
// the first of them; the applied count holds what was applied.
TEST_F(FluxLoraFiles, TensorsMatchingNoWeightAreWarnedInBothModes) {
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(m.name);
        Ctx ctx = make_ctx(m.mode);
        ASSERT_NE(ctx, nullptr);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        clear_log();
        sd_image_t img{};
        sd::Tensor<float> latent;
        ASSERT_TRUE(generate(ctx.get(), *recorder, extra_, 1.f, &img, &latent)) << log_text();
        free(img.data);
        EXPECT_EQ(log_count("2 of the LoRA tensors in '" + extra_ + "' match no weight of the model and are not "
                            "applied: 'lora."),
                  1u)
            << log_text();
        if (m.mode == LORA_APPLY_AT_RUNTIME) {
            // the stray transformer tensor is loaded with the transformer's
            // and reported unused; the applied count stays 16
            EXPECT_EQ(log_count("unused lora tensor |lora.model.diffusion_model.no_such_block.to_q.weight.lora_down|"),
                      1u);
            EXPECT_EQ(log_count("Only (16 / 17) LoRA tensors have been applied"), 1u) << log_text();
        } else {
            EXPECT_EQ(log_count("(16 / 26) LoRA tensors have been applied"), 1u) << log_text();
        }
        // a second request with the same file warns again only at run time,
        // where the file is read anew
        clear_log();
        ASSERT_TRUE(generate(ctx.get(), *recorder, extra_, 1.f, &img, &latent));
        free(img.data);
        EXPECT_EQ(log_count("match no weight"), m.mode == LORA_APPLY_AT_RUNTIME ? 1u : 0u);
    }
}

// ---- names: the text-encoder keys save_lora_weights writes for each family
// (tools/ref/ref_lora_files.py, one-layer CLIP text models) land on weights
// of that family's test model.

std::set<std::string> weight_names(const std::string& path, SDVersion version) {
    ModelLoader loader;
    std::set<std::string> names;
    if (!loader.init_from_file_and_convert_name(path, "", version)) {
        ADD_FAILURE() << "cannot read " << path;
        return names;
    }
    for (const auto& e : loader.tensor_storage_map) names.insert(e.first);
    return names;
}

TEST(DiffusersTextEncoderKeys, LandOnEveryFamilysEncoders) {
    std::ifstream in(fixture("te_keys.txt"));
    ASSERT_TRUE(in) << "missing " << fixture("te_keys.txt");
    std::map<std::string, std::vector<std::string>> keys;
    std::string family, key;
    while (in >> family >> key) keys[family].push_back("lora." + key);
    std::string error;
    const std::string sd1 = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(sd1.empty()) << error;
    const std::string sdxl = qd_test::ensure_sdxl_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(sdxl.empty()) << error;
    const std::string sd3 = qd_test::ensure_sd3_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(sd3.empty()) << error;
    const std::string flux = flux_set(&error);
    ASSERT_FALSE(flux.empty()) << error;
    // SD 2.x in both its forms: the single file keeps q, k and v fused in
    // in_proj (the adapter's parts 0 to 2), a diffusers folder keeps them
    // apart (the first layer's names, which the keys adapt).
    const std::string te = "cond_stage_model.transformer.text_model.encoder.layers.0.";
    const std::set<std::string> sd2_single = {te + "self_attn.in_proj.weight", te + "self_attn.out_proj.weight",
                                              te + "mlp.fc1.weight", te + "mlp.fc2.weight"};
    const std::set<std::string> sd2_folder = {te + "self_attn.q_proj.weight", te + "self_attn.k_proj.weight",
                                              te + "self_attn.v_proj.weight", te + "self_attn.out_proj.weight",
                                              te + "mlp.fc1.weight", te + "mlp.fc2.weight"};
    const struct {
        const char* family;
        SDVersion version;
        std::set<std::string> names;
        size_t count;  // keys of the family's encoders
    } cases[] = {
        {"sd1", VERSION_SD1, weight_names(sd1, VERSION_SD1), 12},
        {"sd2", VERSION_SD2, sd2_single, 12},
        {"sd2", VERSION_SD2, sd2_folder, 12},
        {"sdxl", VERSION_SDXL, weight_names(sdxl, VERSION_SDXL), 24},
        {"sd3", VERSION_SD3, weight_names(sd3, VERSION_SD3), 24},
        {"flux", VERSION_FLUX, weight_names(flux, VERSION_FLUX), 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        std::vector<std::string> converted;
        for (const std::string& k : keys[c.family]) converted.push_back(convert_tensor_name(k, c.version));
        ASSERT_EQ(converted.size(), c.count);
        EXPECT_EQ(lora_names_without_target(converted, c.names), std::vector<std::string>{});
        // every key lands on a text encoder (none on the diffusion model)
        for (const std::string& n : converted) EXPECT_TRUE(is_cond_stage_model_name(n)) << n;
    }
}

}  // namespace

// ---- SD 2.x: a file saved by StableDiffusionPipeline.save_lora_weights
// (UNet and text encoder, alpha only in the metadata) and the same adapter
// in the kohya form, on a small SD 2.x set written as a single file with its
// OpenCLIP text encoder (q, k and v fused in in_proj) and as a diffusers
// folder (q, k and v apart), against StableDiffusionPipeline after
// load_lora_weights (tools/ref/ref_lora_files.py).

namespace {

using qd_test::sd2_clip_spec;

// The set as a diffusers folder: unet/ and vae/ under the names of the SD 1.x
// set's diffusers list (the UNet at its SD 2.x shapes), text_encoder/ in the
// transformers layout.
bool write_sd2_folder(const std::string& dir, std::string* error) {
    std::vector<qd_test::TestModelTensor> tensors;
    if (!qd_test::sd2_test_tensors(tensors, error)) return false;
    std::map<std::string, const qd_test::TestModelTensor*> by_name;
    for (const auto& t : tensors) by_name[t.name] = &t;
    std::map<std::string, std::vector<qd_test::TestModelTensor>> files;
    for (const auto& t : tensors) {
        if (t.name.compare(0, 29, "cond_stage_model.transformer.") == 0) {
            qd_test::TestModelTensor d = t;
            d.name = t.name.substr(29);
            files["text_encoder/model.safetensors"].push_back(std::move(d));
        }
    }
    std::vector<std::string> lines;
    if (!qd_test::read_list_lines(std::string(qd_test::test_model_fixtures_dir()) + "/e2e/diffusers_names.txt", lines,
                                  error)) {
        return false;
    }
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string component, diffusers_name, checkpoint_name, shape;
        if (!(fields >> component >> diffusers_name >> checkpoint_name >> shape)) continue;
        auto it = by_name.find(checkpoint_name);
        if (it == by_name.end()) {
            if (error) *error = "no tensor " + checkpoint_name;
            return false;
        }
        qd_test::TestModelTensor d = *it->second;
        d.name = diffusers_name;
        const std::vector<int64_t> listed = qd_test::parse_shape(shape);
        // the autoencoder's attention matrices are 2-D in diffusers
        if (component == "vae" && listed.size() < d.torch_shape.size()) d.torch_shape = listed;
        files[component + "/diffusion_pytorch_model.safetensors"].push_back(std::move(d));
    }
    return qd_test::write_folder_files(dir, files, error);
}

std::string sd2_model(bool single_file) {
    std::string error;
    const std::string path = single_file ? qd_test::ensure_sd2_open_clip_model(&error)
                                         : qd_test::ensure_cached_model("lora-sd2-diffusers", write_sd2_folder, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The SD 2.x adapter in the kohya form: "lora_unet_…" and "lora_te_…" pairs
// with the alpha peft gave each layer as ".alpha"; the text encoder's keys
// with "text_model" (as a trainer names transformers 4's CLIPTextModel) or
// without it (transformers 5's, "lora_te_encoder_layers_0_…").
std::vector<qd_test::LoraTensor> sd2_kohya_tensors(const nlohmann::json& meta, bool text_model = true) {
    const std::map<std::string, float> alphas = meta["alphas"].get<std::map<std::string, float>>();
    std::vector<qd_test::LoraTensor> out;
    for (qd_test::LoraTensor t : saved_tensors(meta, [](const std::string&) { return true; })) {
        const bool down = t.name.find(".lora_A.") != std::string::npos;
        const std::string module = t.name.substr(0, t.name.size() - 14);  // ".lora_A.weight"
        std::string key = module.compare(0, 5, "unet.") == 0
                              ? "lora_unet_" + module.substr(5)
                              : (text_model ? "lora_te_text_model_" : "lora_te_") + module.substr(13);
        std::replace(key.begin(), key.end(), '.', '_');
        t.name = key + (down ? ".lora_down.weight" : ".lora_up.weight");
        out.push_back(t);
        if (down) out.push_back({key + ".alpha", {}, {alphas.at(module)}});
    }
    return out;
}

struct Sd2Sizes {
    Sd2Sizes() { qd_test::sd2_install_clip_sizes(); }
    ~Sd2Sizes() { clip_sizes_testing::reset(); }
};

Ctx sd2_context(const std::string& model, lora_apply_kind_t mode) {
    Ctx ctx = qd_test::open_lora_ctx(model, mode, V_PRED);  // v-prediction, as the reference pipeline runs
    EXPECT_TRUE(ctx) << "cannot open " << model << ": " << log_text();
    if (ctx) {
        EXPECT_EQ(ctx->sd->version, VERSION_SD2);
    }
    return ctx;
}

// The reference case's request with the LoRA (none when empty); the image
// (freed by the caller) and the final latent.
bool sd2_generate(sd_ctx_t* ctx, qd_test::LatentRecorder& recorder, const nlohmann::json& c, const std::string& lora,
                  float scale, sd_image_t* out, sd::Tensor<float>* latent) {
    const std::string prompt = c["prompt"].get<std::string>(), negative = c["negative_prompt"].get<std::string>();
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = prompt.c_str();
    p.negative_prompt = negative.c_str();
    p.width = c["width"].get<int>();
    p.height = c["height"].get<int>();
    p.seed = c["seed"].get<int64_t>();
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = c["steps"].get<int>();
    p.sample_params.guidance.txt_cfg = c["cfg_scale"].get<float>();
    sd_lora_t entry{false, scale, lora.c_str()};
    if (!lora.empty()) {
        p.loras = &entry;
        p.lora_count = 1;
    }
    if (!qd_test::generate_one_recorded(ctx, p, recorder, out, latent)) {
        ADD_FAILURE() << "generation failed: " << log_text();
        return false;
    }
    return true;
}


// Keys in the underscore form of kohya and LyCORIS ("lora_unet_…",
// "lora_te1_…": a module path with its dots made "_") of every linear and
// convolution layer of each family, in both name families: the diffusers
// and transformers-5 module trees a trainer names its layers from
// (tests/fixtures/lora_trainer_forms/keys.txt, from
// tools/ref/ref_lora_trainer_forms.py keys), and the original-model names
// (kohya's SDXL and SD 3.x trainers, Flux's: the model's own layers, read
// here from the test model's weights, CLIP's with its "text_model." level).
// Read against the model's weights, each lands on a weight of the model;
// an original-model key on exactly the weight it was made from.
struct TrainerKeyFamily {
    const char* family;
    SDVersion version;
    std::string model;
    // engine prefix of each text encoder -> its kohya key head
    std::vector<std::pair<std::string, std::string>> encoders;
};

std::string flat(std::string s) {
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// The kohya key of every layer of the model's own (original) names, with
// the converted name it must become.
std::vector<std::pair<std::string, std::string>> original_keys(const TrainerKeyFamily& f,
                                                               const std::set<std::string>& weights) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::pair<std::string, std::string>> heads = {{"model.diffusion_model.", "lora_unet_"}};
    heads.insert(heads.end(), f.encoders.begin(), f.encoders.end());
    for (const std::string& w : weights) {
        if (!ends_with(w, ".weight") || w.find("in_proj") != std::string::npos) continue;
        for (const auto& h : heads) {
            if (!starts_with(w, h.first)) continue;
            const std::string module = w.substr(h.first.size(), w.size() - h.first.size() - 7);
            // layers only: norms and embedding tables are not what a trainer adapts
            if (module.find("norm") != std::string::npos || module.find("embedding") != std::string::npos ||
                ends_with(module, "pos_embed")) {
                continue;
            }
            keys.push_back({"lora." + h.second + flat(module) + ".lora_down.weight",
                            "lora." + h.first + module + ".weight.lora_down"});
        }
    }
    return keys;
}

TEST(TrainerKeys, EveryLayerOfEachFamilyInBothNameFamiliesLandsOnItsWeight) {
    std::ifstream in(std::string(QD_FIXTURES) + "/lora_trainer_forms/keys.txt");
    ASSERT_TRUE(in) << "missing lora_trainer_forms/keys.txt";
    std::map<std::string, std::vector<std::string>> listed;
    std::string family, key;
    while (in >> family >> key) listed[family].push_back("lora." + key);
    std::string error;
    const std::string sd1 = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    const std::string sdxl = qd_test::ensure_sdxl_published_model(qd_test::TestModelFormat::Safetensors, &error);
    const std::string sd3 = qd_test::ensure_sd3_test_model(qd_test::TestModelFormat::Safetensors, &error);
    const std::string flux = flux_set(&error);
    ASSERT_FALSE(sd1.empty() || sdxl.empty() || sd3.empty() || flux.empty()) << error;
    const std::string clip = "cond_stage_model.transformer.", clip2 = "cond_stage_model.1.transformer.",
                      clip_l = "text_encoders.clip_l.transformer.", clip_g = "text_encoders.clip_g.transformer.";
    Sd2Sizes sizes;
    const TrainerKeyFamily families[] = {
        {"sd1", VERSION_SD1, sd1, {{clip, "lora_te_"}}},
        // the single file: OpenCLIP's fused in_proj takes q, k and v
        {"sd2", VERSION_SD2, sd2_model(true), {{clip, "lora_te_"}}},
        {"sdxl", VERSION_SDXL, sdxl, {{clip, "lora_te1_"}, {clip2, "lora_te2_"}}},
        {"sd3", VERSION_SD3, sd3, {{clip_l, "lora_te1_"}, {clip_g, "lora_te2_"}}},
        {"flux", VERSION_FLUX, flux, {{clip_l, "lora_te1_"}}},
    };
    for (const TrainerKeyFamily& f : families) {
        SCOPED_TRACE(f.family);
        const std::set<std::string> weights = weight_names(f.model, f.version);
        const auto convert = lora_name_converter(weights);
        const std::vector<std::string>& keys = listed[f.family];
        ASSERT_GT(keys.size(), 30u);
        std::vector<std::string> converted;
        size_t diffusion = 0;
        for (const std::string& k : keys) {
            converted.push_back(convert(k, f.version));
            diffusion += is_diffusion_model_name(converted.back());
        }
        EXPECT_EQ(lora_names_without_target(converted, weights), std::vector<std::string>{});
        EXPECT_GT(diffusion, keys.size() / 2);
        const auto originals = original_keys(f, weights);
        EXPECT_GT(originals.size(), 20u);
        std::vector<std::string> plain;
        for (const auto& o : originals) {
            EXPECT_EQ(convert(o.first, f.version), o.second);
            plain.push_back(convert_tensor_name(o.first, f.version));
        }
        for (const std::string& k : keys) plain.push_back(convert_tensor_name(k, f.version));
        std::printf("%s: %zu trainer keys, %zu original-name keys; read without the model %zu adapt no weight\n",
                    f.family, keys.size(), originals.size(), lora_names_without_target(plain, weights).size());
    }
}

}  // namespace

TEST(Sd2LoraFiles, SavedAndKohyaFilesGiveThePipelineImageAsFileAndFolderInBothModes) {
    Sd2Sizes sizes;
    sd_set_log_callback(capture_log, nullptr);
    std::ifstream in(fixture("sd2.json"));
    ASSERT_TRUE(in) << "missing " << fixture("sd2.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    const std::string folder = sd2_model(false), oc = sd2_model(true);
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(oc.empty());
    const nlohmann::json& plain = meta["plain"];
    const size_t numel = (size_t)3 * plain["width"].get<int>() * plain["height"].get<int>();
    const size_t latent_numel = (size_t)4 * (plain["width"].get<int>() / 8) * (plain["height"].get<int>() / 8);
    std::string error;
    auto all = [](const std::string&) { return true; };
    const std::map<std::string, std::string> metadata = meta["metadata"].get<std::map<std::string, std::string>>();
    const std::string saved = qd_test::lora_temp_path("sd2_saved.safetensors"),
                      kohya = qd_test::lora_temp_path("sd2_kohya.safetensors"),
                      kohya_te5 = qd_test::lora_temp_path("sd2_kohya_te5.safetensors"),
                      no_config = qd_test::lora_temp_path("sd2_no_config.safetensors");
    ASSERT_TRUE(qd_test::write_lora_tensors(saved, qd_test::LoraFileFormat::Safetensors, saved_tensors(meta, all),
                                            &error, metadata))
        << error;
    ASSERT_TRUE(qd_test::write_lora_tensors(kohya, qd_test::LoraFileFormat::Safetensors, sd2_kohya_tensors(meta),
                                            &error))
        << error;
    ASSERT_TRUE(qd_test::write_lora_tensors(kohya_te5, qd_test::LoraFileFormat::Safetensors,
                                            sd2_kohya_tensors(meta, false), &error))
        << error;
    ASSERT_TRUE(qd_test::write_lora_tensors(no_config, qd_test::LoraFileFormat::Safetensors,
                                            saved_tensors(meta, all), &error))
        << error;
    // Every form and strength on the single file (whose fused encoder the
    // kohya q, k and v must find); on the folder the saved file at full
    // strength.
    const struct {
        const char* label;
        const std::string* model;
        lora_apply_kind_t mode;
        bool all;
    } runs[] = {
        {"OpenCLIP single file, merged", &oc, LORA_APPLY_IMMEDIATELY, true},
        {"OpenCLIP single file, at run time", &oc, LORA_APPLY_AT_RUNTIME, true},
        {"diffusers folder, merged", &folder, LORA_APPLY_IMMEDIATELY, false},
        {"diffusers folder, at run time", &folder, LORA_APPLY_AT_RUNTIME, false},
    };
    bool controls_done = false;
    std::vector<uint8_t> base_bytes;
    for (const auto& r : runs) {
        SCOPED_TRACE(r.label);
        Ctx ctx = sd2_context(*r.model, r.mode);
        ASSERT_TRUE(ctx);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        auto run = [&](const std::string& lora, float scale, const nlohmann::json& ref, const std::string& what) {
            RunDiff d;
            sd_image_t img{};
            sd::Tensor<float> latent;
            if (!sd2_generate(ctx.get(), *recorder, plain, lora, scale, &img, &latent)) return d;
            d.image = qd_test::image_diff(img, read_floats(fixture(ref["image_file"].get<std::string>()), numel));
            d.latent = qd_test::latent_max_diff(
                latent, read_floats(fixture(ref["latent_file"].get<std::string>()), latent_numel));
            d.bytes.assign(img.data, img.data + numel);
            free(img.data);
            std::printf("sd2, %s, %s: final latent max |diff| %.3g; pixels max |diff| %.3g, mean |diff| %.3g\n",
                        r.label, what.c_str(), d.latent, d.image.max_abs, d.image.mean_abs);
            return d;
        };
        // the pipeline without the LoRA, once per layout
        RunDiff base;
        if (r.mode == LORA_APPLY_IMMEDIATELY) {
            base = run("", 1.f, plain, "no LoRA vs reference without");
            EXPECT_LT(base.image.max_abs, 1.2e-2);
            base_bytes = base.bytes;
        }
        sd_image_t base_image{(uint32_t)plain["width"].get<int>(), (uint32_t)plain["height"].get<int>(), 3,
                              base_bytes.data()};
        for (const auto& c : meta["cases"]) {
            const float scale = c["scale"].get<float>();
            if (!r.all && scale != 1.f) continue;
            SCOPED_TRACE(scale);
            for (const std::string* lora : {&saved, &kohya, &kohya_te5}) {
                const bool is_saved = lora == &saved;
                if (!r.all && !is_saved) continue;
                clear_log();
                const char* what = is_saved         ? "saved file"
                                   : lora == &kohya ? "kohya form"
                                                    : "kohya form, text-encoder names of transformers 5";
                const RunDiff same = run(*lora, scale, c, std::string(what) + " at " + std::to_string(scale));
                EXPECT_LT(same.latent, 5e-3 * 3);  // the latent peaks near 3
                EXPECT_LT(same.image.max_abs, 1.2e-2);
                EXPECT_LT(same.image.mean_abs, 2e-3);
                EXPECT_EQ(log_count("are not applied"), 0u) << log_text();
                EXPECT_EQ(log_count("skip incompatible"), 0u) << log_text();
                if (r.mode == LORA_APPLY_AT_RUNTIME) {
                    // every tensor used, on the UNet and on the text encoder
                    EXPECT_EQ(log_count("Only ("), 0u) << log_text();
                }
                const qd_test::ImageDiff none =
                    qd_test::image_diff(base_image, read_floats(fixture(c["image_file"].get<std::string>()), numel));
                EXPECT_GT(none.mean_abs, 3 * same.image.mean_abs + 1e-3);
                if (!controls_done && is_saved) {
                    // alpha taken as the rank lands far from the reference
                    controls_done = true;
                    const RunDiff far = run(no_config, scale, c, "no config");
                    EXPECT_GT(far.image.max_abs, 3 * same.image.max_abs);
                    EXPECT_GT(far.latent, 10 * same.latent);
                }
            }
        }
    }
    sd_set_log_callback(nullptr, nullptr);
}

// ---- SD 2.x: LoKr files as LyCORIS writes them (lycoris.kohya's
// create_network with algo "lokr", apply_to, save_weights; UNet only,
// tools/ref/ref_lora_lokr.py): convolutions with a kernel larger than 1x1
// holding their second factor as a Tucker core lokr_t2 beside lokr_w2_a and
// lokr_w2_b, at factor -1 with decompose_both and at factor 4, and the plain
// pair and full-matrix forms; against the pipeline with the network that
// wrote each file applied in memory (LyCORIS does not read a Tucker LoKr
// file back), merged and at run time.

namespace {

// One form's file: every layer's alpha and factors, each factor holding its
// fixture values times the form's factor.
std::vector<qd_test::LoraTensor> sd2_lokr_tensors(const nlohmann::json& meta, const nlohmann::json& form) {
    const nlohmann::json& names = meta["layers"];
    const nlohmann::json& layers = form["layers"];
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = 0; i < names.size(); i++) {
        const std::string layer = names[i].get<std::string>();
        entries.push_back({layer + ".alpha", nlohmann::json::array(), "", layers[i][0]});
        for (const auto& factor : layers[i][1].items()) {
            const std::string name = layer + "." + factor.key();
            entries.push_back({name, factor.value(), name, form["factor"]});
        }
    }
    return qd_test::recorded_lora_tensors(entries);
}

double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, (double)(x < 0 ? -x : x));
    return m;
}

}  // namespace

TEST(Sd2LoraFiles, LyCORISLoKrFilesWithTuckerCoresGiveTheNetworksImageInBothModes) {
    Sd2Sizes sizes;
    sd_set_log_callback(capture_log, nullptr);
    std::ifstream in(fixture("sd2_lokr.json")), plain_in(fixture("sd2.json"));
    ASSERT_TRUE(in) << "missing " << fixture("sd2_lokr.json");
    ASSERT_TRUE(plain_in) << "missing " << fixture("sd2.json");
    const nlohmann::json meta = nlohmann::json::parse(in);
    const nlohmann::json plain = nlohmann::json::parse(plain_in)["plain"];
    const std::string model = sd2_model(true);
    ASSERT_FALSE(model.empty());
    const size_t numel = (size_t)3 * plain["width"].get<int>() * plain["height"].get<int>();
    const size_t latent_numel = (size_t)4 * (plain["width"].get<int>() / 8) * (plain["height"].get<int>() / 8);
    struct File {
        std::string name, path;
        size_t tensors = 0;
    };
    std::vector<File> files;
    for (const auto& form : meta["forms"]) {
        File f{form["name"].get<std::string>(), qd_test::lora_temp_path("sd2_lokr_" + form["name"].get<std::string>() +
                                                                       ".safetensors")};
        const std::vector<qd_test::LoraTensor> tensors = sd2_lokr_tensors(meta, form);
        f.tensors = tensors.size();
        size_t cores = 0;
        for (const auto& t : tensors) cores += t.name.find(".lokr_t2") != std::string::npos ? 1 : 0;
        // the Tucker forms hold a core for every convolution wider than 1x1
        EXPECT_EQ(cores, f.name.rfind("tucker", 0) == 0 ? 52u : 0u) << f.name;
        std::string error;
        ASSERT_TRUE(qd_test::write_lora_tensors(f.path, qd_test::LoraFileFormat::Safetensors, tensors, &error)) << error;
        files.push_back(f);
    }
    std::vector<std::vector<uint8_t>> by_mode[2];
    for (int mi = 0; mi < 2; mi++) {
        const ModeCase& m = kModes[mi];
        SCOPED_TRACE(m.name);
        Ctx ctx = sd2_context(model, m.mode);
        ASSERT_TRUE(ctx);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;
        auto run = [&](const std::string& lora, float scale, const nlohmann::json& ref, const std::string& what,
                       double* latent_bound) {
            RunDiff d;
            sd_image_t img{};
            sd::Tensor<float> latent;
            if (!sd2_generate(ctx.get(), *recorder, plain, lora, scale, &img, &latent)) return d;
            d.image = qd_test::image_diff(img, read_floats(fixture(ref["image_file"].get<std::string>()), numel));
            const std::vector<float> ref_latent = read_floats(fixture(ref["latent_file"].get<std::string>()), latent_numel);
            d.latent = qd_test::latent_max_diff(latent, ref_latent);
            *latent_bound = 5e-3 * std::max(1.0, max_abs(ref_latent));
            d.bytes.assign(img.data, img.data + numel);
            free(img.data);
            std::printf("sd2 LoKr, %s, %s: final latent max |diff| %.3g (bound %.3g); pixels max |diff| %.3g, mean "
                        "|diff| %.3g\n",
                        m.name, what.c_str(), d.latent, *latent_bound, d.image.max_abs, d.image.mean_abs);
            return d;
        };
        double bound = 0;
        const RunDiff base = run("", 1.f, plain, "no LoRA vs reference without", &bound);
        EXPECT_LT(base.image.max_abs, 1.2e-2);
        sd_image_t base_image{(uint32_t)plain["width"].get<int>(), (uint32_t)plain["height"].get<int>(), 3,
                              const_cast<uint8_t*>(base.bytes.data())};
        for (size_t fi = 0; fi < files.size(); fi++) {
            const File& f = files[fi];
            for (const auto& c : meta["forms"][fi]["cases"]) {
                const float scale = c["scale"].get<float>();
                SCOPED_TRACE(f.name + " at " + std::to_string(scale));
                clear_log();
                const RunDiff same = run(f.path, scale, c, f.name + " at " + std::to_string(scale), &bound);
                EXPECT_LT(same.latent, bound);
                EXPECT_LT(same.image.max_abs, 1.2e-2);
                EXPECT_LT(same.image.mean_abs, 2e-3);
                // every tensor of the file lands on a weight and is used
                for (const char* warning : {"match no weight", "are not applied", "skip incompatible",
                                            "unused lora tensor", "Only ("}) {
                    EXPECT_EQ(log_count(warning), 0u) << warning << "\n" << log_text();
                }
                const std::string all = std::to_string(f.tensors);
                EXPECT_EQ(log_count("(" + all + " / " + all + ") LoRA tensors have been applied"), 1u) << log_text();
                // the picture without the LoRA lands far from the reference
                const qd_test::ImageDiff none =
                    qd_test::image_diff(base_image, read_floats(fixture(c["image_file"].get<std::string>()), numel));
                std::printf("sd2 LoKr, %s, no LoRA vs reference of %s at %g: pixels max |diff| %.3g, mean |diff| "
                            "%.3g\n",
                            m.name, f.name.c_str(), scale, none.max_abs, none.mean_abs);
                EXPECT_GT(none.mean_abs, 3 * same.image.mean_abs + 1e-3);
                by_mode[mi].push_back(same.bytes);
            }
        }
    }
    // merged (F16 weights) and at run time: the same pictures within a level
    ASSERT_EQ(by_mode[0].size(), by_mode[1].size());
    for (size_t i = 0; i < by_mode[0].size(); i++) {
        int worst = 0;
        for (size_t k = 0; k < by_mode[0][i].size() && k < by_mode[1][i].size(); k++) {
            worst = std::max(worst, std::abs((int)by_mode[0][i][k] - (int)by_mode[1][i][k]));
        }
        std::printf("sd2 LoKr, merged vs run time, case %zu: max byte diff %d\n", i, worst);
        EXPECT_LE(worst, 1);
    }
    sd_set_log_callback(nullptr, nullptr);
}
