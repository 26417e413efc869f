// Every IP-Adapter form the engine reads, on the SD 1.x and the SDXL test
// sets: the simple projection of the pooled embedding, the plus form's
// perceiver resampler over the hidden states, and a second resampler
// geometry as the plus-face files use it; each from a checkpoint (in
// torch.save's zip form, and for an SD 1.x basic and plus run also in its
// legacy serialisation) and from a safetensors file, unguided and guided, at
// two adapter scales. Whole
// requests against the family's diffusers pipeline with the adapter loaded
// by load_ip_adapter (tools/ref/ref_ip_adapter.py --generate-forms). A guided
// resampler run reads, for its unconditional pass, the tower's hidden
// states of the zero pixel tensor, as the pipeline does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/source_paths.h"
#include "ip_adapter/ip_request.h"
#include "model/adapter/ip_adapter.h"
#include "setup/engine_context.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/ip_adapter/" + name; }

nlohmann::json read_forms() {
    std::ifstream in(fixture("forms.json"));
    EXPECT_TRUE(in) << "missing " << fixture("forms.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json();
}

// The test set of a family ("sd1" or "sdxl"), written on first use.
std::string family_model(const std::string& family) {
    std::string error;
    const std::string path = family == "sdxl"
                                 ? qd_test::ensure_sdxl_test_model(qd_test::TestModelFormat::Safetensors, &error)
                                 : qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The adapter of a form as the reference script builds it: the simple form
// (4 tokens over the tower's projection) or a resampler of the recorded
// width, feed-forward and tokens with 4 layers, over the hidden states.
qd_test::IPAdapterTestSpec form_spec(const nlohmann::json& form, bool sdxl) {
    qd_test::IPAdapterTestSpec s;
    s.sdxl = sdxl;
    s.token_width = sdxl ? 2048 : 768;
    s.resampler = !form.is_null();
    s.image_width = s.resampler ? qd_test::ip_tower_spec().hidden : qd_test::ip_tower_spec().projection;
    if (s.resampler) {
        s.dim = form["dim"].get<int64_t>();
        s.ff_inner = form["ff_inner"].get<int64_t>();
        s.tokens = form["tokens"].get<int64_t>();
        s.depth = 4;
    }
    return s;
}

// Each case's final latent and image match the pipeline's within the bounds
// of the other whole-run tests; the pipeline's runs without the image, and
// for a guided resampler case with zero unconditional hidden states, are
// each more than ten times as far.
TEST(IPAdapterForms, RunsMatchDiffusers) {
    const nlohmann::json forms = read_forms();
    ASSERT_TRUE(forms.contains("cases"));
    ASSERT_GE(forms["cases"].size(), 14u);
    qd_test::InfoLog log;
    std::string error;
    const std::string tower = qd_test::ip_tower_file(&error);
    ASSERT_FALSE(tower.empty()) << error;
    for (const nlohmann::json& c : forms["cases"]) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::string family = c["family"].get<std::string>(), form = c["form"].get<std::string>();
        const bool sdxl = family == "sdxl";
        const qd_test::IPAdapterTestSpec spec = form_spec(forms["forms"][form], sdxl);
        // Each file kind, and the format the loader must name for it.
        const std::map<std::string, std::pair<qd_test::IPLayout, std::string>> kinds = {
            {"bin", {qd_test::IPLayout::Checkpoint, "torch zip"}},
            {"legacy", {qd_test::IPLayout::LegacyCheckpoint, "torch legacy"}},
            {"safetensors", {qd_test::IPLayout::Safetensors, "safetensors"}}};
        const std::string kind = c["file"].get<std::string>();
        ASSERT_EQ(kinds.count(kind), 1u) << kind;
        const std::string adapter =
            qd_test::ip_adapter_file(family + "_form_" + form, spec, kinds.at(kind).first);
        std::unique_ptr<sd_ctx_t, void (*)(sd_ctx_t*)> ctx(
            qd_test::open_ip_context(family_model(family), tower, adapter, sdxl, 4), free_sd_ctx);
        ASSERT_NE(ctx, nullptr) << qd_test::InfoLog::take();
        ASSERT_NE(ctx->sd->ip_adapter, nullptr);
        const std::string opened = qd_test::InfoLog::take();
        EXPECT_NE(opened.find("load " + adapter + " using " + kinds.at(kind).second + " format"), std::string::npos)
            << opened;
        EXPECT_EQ(ctx->sd->ip_adapter->use_resampler, spec.resampler);
        auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx->sd->first_stage_model);
        ctx->sd->first_stage_model = recorder;

        sd_image_t img{};
        ASSERT_TRUE(qd_test::generate_ip_case(ctx.get(), c, true, &img)) << qd_test::InfoLog::take();
        char message[96];
        std::snprintf(message, sizeof(message), "IP-Adapter: %lld image tokens, strength %.2f",
                      static_cast<long long>(spec.tokens), c["ip_adapter_strength"].get<float>());
        const std::string logged = qd_test::InfoLog::take();
        EXPECT_NE(logged.find(message), std::string::npos) << logged;
        ASSERT_EQ(recorder->latents.size(), 1u);
        const qd_test::IPRunDiff d = qd_test::ip_run_diff(recorder->latents[0], img,
                                                          fixture(c["latent_file"].get<std::string>()),
                                                          fixture(c["image_file"].get<std::string>()));
        free(img.data);
        const double gap_plain = c["latent_gap_without_image"].get<double>();
        const double gap_zero = c.value("latent_gap_zero_uncond", 0.0);
        std::printf("%-22s %-11s final latent max |diff| %.3g (largest value %.3g; the pipeline's gap without "
                    "the image %.3g, with zero unconditional states %.3g); pixels max |diff| %.3g, mean %.3g\n",
                    name.c_str(), kind.c_str(), d.latent, d.peak, gap_plain, gap_zero,
                    d.pixels.max_abs, d.pixels.mean_abs);
        qd_test::expect_ip_run_matches(d);
        EXPECT_GT(gap_plain, 10 * d.latent);
        if (spec.resampler && c["cfg_scale"].get<double>() > 1.0) {
            EXPECT_GT(gap_zero, 10 * d.latent);
        }
    }
}

// An SD 1.x adapter on the SDXL set numbers only the first 16 of its 70
// cross-attention layers: refused, naming the first layer it lacks.
TEST(IPAdapterForms, AdapterOfAnotherUNetRefused) {
    qd_test::InfoLog log;
    std::string error;
    const std::string tower = qd_test::ip_tower_file(&error);
    ASSERT_FALSE(tower.empty()) << error;
    qd_test::IPAdapterTestSpec sd1;
    sd1.image_width = qd_test::ip_tower_spec().projection;
    sd1.token_width = 2048;
    const std::string adapter = qd_test::ip_adapter_file("sd1_layers_2048", sd1, qd_test::IPLayout::Safetensors);
    qd_test::InfoLog::take();
    sd_ctx_t* ctx = qd_test::open_ip_context(family_model("sdxl"), tower, adapter, true, 2);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) free_sd_ctx(ctx);
    const std::string logged = qd_test::InfoLog::take();
    EXPECT_NE(logged.find("lacks 'ip_adapter.33.to_k_ip.weight'"), std::string::npos) << logged;
}

}  // namespace
