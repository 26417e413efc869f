// IP-Adapter through the engine interface on the seeded random SD 1.x test
// set with a small CLIP vision tower: one whole request with an adapter
// image against diffusers' StableDiffusionPipeline with the adapter loaded
// by load_ip_adapter (tools/ref/ref_ip_adapter.py --generate), the adapter files
// in the layouts they are published in, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixture_model.h"
#include "common/fixture_weights.h"
#include "common/image_diff.h"
#include "common/latent_recorder.h"
#include "common/log_capture.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ip_adapter/ip_request.h"
#include "model/adapter/ip_adapter.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/clip_vision.h"
#include "test_model/ip_adapter.h"
#include "test_model/test_model.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/ip_adapter/" + name; }

std::string take_log() { return qd_test::InfoLog::take(); }

using Layout = qd_test::IPLayout;
using qd_test::ip_adapter_file;

// A copy of a file holding only its first bytes.
std::string truncated_copy(const std::string& path, const std::string& tag) {
    const std::string out = qd_test::test_model_cache_dir() + "/ip_adapter_truncated_" + tag;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 2 / 3));
    return out;
}

class IPAdapterGenerate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(fixture("generate.json"));
        ASSERT_TRUE(in) << "missing " << fixture("generate.json");
        case_ = nlohmann::json::parse(in)["case"];
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        ASSERT_FALSE(model_path_.empty()) << error;
        tower_path_ = qd_test::ip_tower_file(&error);
        ASSERT_FALSE(tower_path_.empty()) << error;
        log_ = new qd_test::InfoLog();
    }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void TearDown() override { close(); }

    static qd_test::ClipVisionTestSpec tower_spec() { return qd_test::ip_tower_spec(); }

    static qd_test::IPAdapterTestSpec simple_spec() {
        qd_test::IPAdapterTestSpec s;
        s.image_width = tower_spec().projection;
        return s;
    }

    static qd_test::IPAdapterTestSpec resampler_spec() {
        qd_test::IPAdapterTestSpec s;
        s.resampler = true;
        s.image_width = tower_spec().hidden;
        s.tokens = 8;
        return s;
    }

    // A context over the test set, the small tower and the adapter file;
    // null (with the log kept) when setup fails.
    sd_ctx_t* open(const std::string& adapter) {
        close();
        ctx_ = qd_test::open_ip_context(model_path_, tower_path_, adapter, false, 4);
        return ctx_;
    }
    void close() {
        if (ctx_ != nullptr) free_sd_ctx(ctx_);
        ctx_ = nullptr;
    }

    // One request of the reference case, with or without the adapter image.
    bool generate(bool with_image, sd_image_t* out) { return qd_test::generate_ip_case(ctx_, case_, with_image, out); }

    static nlohmann::json case_;
    static std::string model_path_;
    static std::string tower_path_;
    sd_ctx_t* ctx_ = nullptr;
    static qd_test::InfoLog* log_;
};

nlohmann::json IPAdapterGenerate::case_;
std::string IPAdapterGenerate::model_path_;
std::string IPAdapterGenerate::tower_path_;
qd_test::InfoLog* IPAdapterGenerate::log_ = nullptr;

// Largest and mean byte difference of two images of the same size, in
// levels.
std::pair<int, double> byte_diff(const sd_image_t& a, const sd_image_t& b) {
    int m = 0;
    double sum = 0;
    const size_t n = static_cast<size_t>(a.width) * a.height * a.channel;
    for (size_t i = 0; i < n; i++) {
        const int d = std::abs(int(a.data[i]) - int(b.data[i]));
        m = std::max(m, d);
        sum += d;
    }
    return {m, n > 0 ? sum / static_cast<double>(n) : 0.0};
}

// The whole guided run with the adapter image matches the pipeline; the same
// request without the image is far from it, and a later request with the
// image again gives the first result (no tokens left over in between).
TEST_F(IPAdapterGenerate, RunWithImageMatchesDiffusers) {
    ASSERT_NE(open(ip_adapter_file("simple", simple_spec(), Layout::Safetensors)), nullptr) << take_log();
    auto recorder = std::make_shared<qd_test::LatentRecorder>(ctx_->sd->first_stage_model);
    ctx_->sd->first_stage_model = recorder;
    const std::string image_file = fixture(case_["image_file"].get<std::string>());
    const std::string latent_file = fixture(case_["latent_file"].get<std::string>());

    take_log();
    sd_image_t img{};
    ASSERT_TRUE(generate(true, &img)) << take_log();
    EXPECT_NE(take_log().find("IP-Adapter: 4 image tokens, strength 0.80"), std::string::npos);
    ASSERT_EQ(recorder->latents.size(), 1u);
    const qd_test::IPRunDiff same = qd_test::ip_run_diff(recorder->latents[0], img, latent_file, image_file);
    std::printf("with image: final latent max |diff| %.3g (largest value %.3g); pixels max |diff| %.3g, mean "
                "|diff| %.3g\n",
                same.latent, same.peak, same.pixels.max_abs, same.pixels.mean_abs);
    qd_test::expect_ip_run_matches(same);

    sd_image_t plain{};
    ASSERT_TRUE(generate(false, &plain)) << take_log();
    EXPECT_EQ(take_log().find("IP-Adapter:"), std::string::npos);
    ASSERT_EQ(recorder->latents.size(), 2u);
    const double latent_far = qd_test::ip_run_diff(recorder->latents[1], plain, latent_file, image_file).latent;
    std::printf("without image: final latent max |diff| %.3g (the pipeline's gap: %.3g)\n", latent_far,
                case_["latent_gap_without_image"].get<double>());
    EXPECT_GT(latent_far, 10 * same.latent);
    free(plain.data);

    sd_image_t again{};
    ASSERT_TRUE(generate(true, &again)) << take_log();
    EXPECT_EQ(byte_diff(again, img).first, 0);
    free(again.data);
    free(img.data);
}

// The adapter in each published layout and form loads and conditions the
// request: the checkpoint gives the safetensors file's image, the resampler
// form brings its own token count.
TEST_F(IPAdapterGenerate, PublishedLayoutsLoad) {
    struct Case {
        const char* tag;
        qd_test::IPAdapterTestSpec spec;
        Layout layout;
        const char* message;
    };
    const Case cases[] = {
        {"simple", simple_spec(), Layout::Safetensors, "IP-Adapter: 4 image tokens"},
        {"simple", simple_spec(), Layout::Checkpoint, "IP-Adapter: 4 image tokens"},
        {"resampler", resampler_spec(), Layout::Checkpoint, "IP-Adapter: 8 image tokens"},
    };
    std::map<std::string, std::vector<uint8_t>> first_of_form;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + (c.layout == Layout::Checkpoint ? " checkpoint" : " safetensors"));
        ASSERT_NE(open(ip_adapter_file(c.tag, c.spec, c.layout)), nullptr) << take_log();
        ASSERT_NE(ctx_->sd->ip_adapter, nullptr);
        EXPECT_EQ(ctx_->sd->ip_adapter->use_resampler, c.spec.resampler);
        take_log();
        sd_image_t with{}, without{};
        ASSERT_TRUE(generate(true, &with)) << take_log();
        EXPECT_NE(take_log().find(c.message), std::string::npos);
        ASSERT_TRUE(generate(false, &without)) << take_log();
        EXPECT_GT(byte_diff(with, without).second, 0.5);
        const std::vector<uint8_t> bytes(with.data, with.data + static_cast<size_t>(with.width) * with.height * 3);
        auto it = first_of_form.find(c.tag);
        if (it == first_of_form.end()) {
            first_of_form[c.tag] = bytes;
        } else {
            EXPECT_EQ(bytes, it->second);
        }
        free(with.data);
        free(without.data);
    }
}

// Without the named layers' image branches (the pair, or one half of it).
qd_test::IPEdit without_branches(std::vector<std::string> names) {
    return [names](std::vector<qd_test::TestModelTensor>& t) {
        t.erase(std::remove_if(t.begin(), t.end(),
                               [&](const qd_test::TestModelTensor& x) {
                                   return std::find(names.begin(), names.end(), x.name) != names.end();
                               }),
                t.end());
    };
}

// Files that cannot serve as an adapter fail the context with a message; a
// good file opened afterwards gives the image it gave before them.
TEST_F(IPAdapterGenerate, DamagedFilesFailTheLoad) {
    const std::string good = ip_adapter_file("simple", simple_spec(), Layout::Safetensors);
    const std::string good_ckpt = ip_adapter_file("simple", simple_spec(), Layout::Checkpoint);
    ASSERT_NE(open(good), nullptr) << take_log();
    sd_image_t before{};
    ASSERT_TRUE(generate(true, &before)) << take_log();
    close();
    qd_test::IPAdapterTestSpec narrow = simple_spec();
    narrow.token_width = 64;
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"missing", qd_test::test_model_cache_dir() + "/no_such_ip_adapter.safetensors",
         "init ip-adapter model loader from file failed"},
        {"truncated safetensors", truncated_copy(good, "st.safetensors"),
         "init ip-adapter model loader from file failed"},
        {"truncated checkpoint", truncated_copy(good_ckpt, "ckpt.bin"),
         "init ip-adapter model loader from file failed"},
        {"width not whole tokens",
         ip_adapter_file("bad_width", simple_spec(), Layout::Safetensors,
                      [](std::vector<qd_test::TestModelTensor>& t) {
                          for (auto& x : t) {
                              if (x.name == "image_proj.proj.weight" || x.name == "image_proj.proj.bias") {
                                  x.torch_shape[0] = 3000;
                                  x.value_shape = x.torch_shape;
                              }
                          }
                      }),
         "is not a whole, positive number of 768-wide tokens"},
        {"tokens narrower than the UNet branches read",
         ip_adapter_file("narrow_tokens", narrow, Layout::Safetensors,
                      [](std::vector<qd_test::TestModelTensor>& t) {
                          for (auto& x : t) {
                              if (x.name.find("_ip.weight") != std::string::npos) {
                                  x.torch_shape[1] = 768;
                                  x.value_shape = x.torch_shape;
                              }
                          }
                      }),
         "reads 768-wide tokens, the image projection gives 64"},
        {"embedding wider than the tower gives", ip_adapter_file("wide_input", [] {
             qd_test::IPAdapterTestSpec s = simple_spec();
             s.image_width = 1024;
             return s;
         }(), Layout::Safetensors),
         "projects 1024-wide image embeddings, the CLIP vision tower gives 48"},
        // Each cross-attention layer needs both branches: one left out would
        // run without the image.
        {"one layer's branches missing",
         ip_adapter_file("partial_pair", simple_spec(), Layout::Safetensors,
                         without_branches({"ip_adapter.13.to_k_ip.weight", "ip_adapter.13.to_v_ip.weight"})),
         "lacks 'ip_adapter.13.to_k_ip.weight'"},
        {"the first of two gaps named, resampler checkpoint",
         ip_adapter_file("partial_two", resampler_spec(), Layout::Checkpoint,
                         without_branches({"ip_adapter.9.to_v_ip.weight", "ip_adapter.21.to_k_ip.weight",
                                           "ip_adapter.21.to_v_ip.weight"})),
         "lacks 'ip_adapter.9.to_v_ip.weight'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_log();
        EXPECT_EQ(open(c.path), nullptr);
        const std::string log = take_log();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    ASSERT_NE(open(good), nullptr) << take_log();
    sd_image_t after{};
    ASSERT_TRUE(generate(true, &after)) << take_log();
    EXPECT_EQ(byte_diff(after, before).first, 0);
    free(after.data);
    free(before.data);
}

}  // namespace
