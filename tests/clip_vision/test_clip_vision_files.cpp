// The CLIP vision tower as context setup makes it, read from files: a
// separate vision file, GGUF and inside a model file give the same
// embedding; damaged files are refused with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clip_vision/clip_vision_fixture.h"
#include "common/error_log.h"
#include "setup/context_setup_families.h"
#include "core/graph/ggml_extend_backend.h"
#include "setup/engine_context.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "loading/model_manager.h"
#include "test_model/clip_vision.h"

namespace {

namespace fs = std::filesystem;

enum class Layout { Separate, GGUF, InModel, OpenClip };

const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Separate: return "separate";
        case Layout::GGUF: return "gguf";
        case Layout::OpenClip: return "open_clip";
        default: return "in_model";
    }
}

// Files whose names already carry the model's component prefix are opened
// without a role prefix.
bool opened_bare(Layout l) { return l == Layout::InModel || l == Layout::OpenClip; }

// The tower of the reference fixtures (hidden 64, 2 heads, 3 layers,
// projection 48, GELU) under the published names. A separate vision file
// holds the names bare (the context loads it under "clip_vision."); a model
// file holds them under that prefix beside the model's other tensors.
std::string write_tower(const std::string& tag, Layout layout,
                        const std::function<void(std::vector<qd_test::TestModelTensor>&)>& edit = nullptr) {
    qd_test::ClipVisionTestSpec spec;
    // The OpenCLIP form sits in a model file under the text encoder's
    // component prefix, as full CLIP models keep it.
    std::vector<qd_test::TestModelTensor> tensors =
        layout == Layout::OpenClip
            ? qd_test::clip_vision_open_clip_tensors(spec, "cond_stage_model.")
            : qd_test::clip_vision_published_tensors(spec, layout == Layout::InModel ? "clip_vision." : "");
    if (layout == Layout::InModel) {
        qd_test::TestModelTensor other;
        other.name        = "model.diffusion_model.head.norm.bias";
        other.torch_shape = {spec.hidden};
        other.value_name  = "vision_model.post_layernorm.bias";
        other.value_shape = {spec.hidden};
        tensors.push_back(other);
    }
    if (edit) edit(tensors);
    const bool gguf = layout == Layout::GGUF;
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "clip_vision_" + tag + (gguf ? ".gguf" : ".safetensors"),
        [&](const std::string& p, std::string* err) {
            return qd_test::write_tensor_file(
                p, gguf ? qd_test::TestModelFormat::GGUF : qd_test::TestModelFormat::Safetensors, tensors, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// An engine context with just what the vision step needs: CPU backends and
// a weight manager whose loader holds the file.
struct VisionContext {
    RuviduZodizodudGGML sd;
    sd_ctx_params_t params{};
    bool opened = false;

    VisionContext(const std::string& path, Layout layout, const char* params_backend = "") {
        sd_ctx_params_init(&params);
        sd.backend_manager = std::make_shared<SDBackendManager>();
        std::string error;
        EXPECT_TRUE(sd.backend_manager->init("", params_backend, "", &error)) << error;
        sd.model_manager = std::make_shared<ModelManager>();
        sd.version       = VERSION_WAN2;
        opened = sd.model_manager->loader.init_from_file_and_convert_name(
            path, opened_bare(layout) ? "" : "clip_vision.", VERSION_WAN2);
    }

    // The setup step, at the fixture's sizes unless published is set.
    bool create(bool published = false) {
        qd_test::ClipVisionTestSpec spec;
        if (!published) clip_sizes_testing::set_vision(OPEN_CLIP_VIT_H_14, qd_test::clip_vision_test_sizes(spec));
        sd::setup::FamilySetup family{sd, params, sd.model_manager->loader, sd.model_manager->loader.tensor_storage_map,
                                      ""};
        const bool ok = sd::setup::create_clip_vision(family);
        clip_sizes_testing::reset();
        return ok;
    }
};

TEST(ClipVisionFiles, SameEmbeddingFromEveryLayout) {
    const qd_test::ClipVisionReference ref = qd_test::read_clip_vision_reference("pooled");
    ASSERT_EQ(ref.values.size(), 96u);
    const sd::Tensor<float> pixels = qd_test::clip_vision_test_image(2);
    std::vector<float> first;
    // The OpenCLIP form holds the projection as x·P ([hidden, projection]):
    // read in that orientation it gives transformers' embedding.
    for (Layout layout : {Layout::Separate, Layout::GGUF, Layout::InModel, Layout::OpenClip}) {
        SCOPED_TRACE(layout_name(layout));
        VisionContext c(write_tower(std::string("whole_") + layout_name(layout), layout), layout);
        ASSERT_TRUE(c.opened);
        ASSERT_TRUE(c.create());
        ASSERT_NE(c.sd.clip_vision, nullptr);
        ASSERT_TRUE(c.sd.model_manager->validate_registered_tensors());
        const sd::Tensor<float> out = c.sd.clip_vision->compute(2, pixels, true, -1);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{48, 2}));
        if (first.empty()) {
            first = out.values();
            for (size_t i = 0; i < ref.values.size(); i++) {
                EXPECT_NEAR(first[i], ref.values[i], 1e-4 * ref.peak) << i;
            }
        } else {
            EXPECT_EQ(out.values(), first);
        }
    }
}

TEST(ClipVisionSetup, MadeOnceRegisteredAndSwitched) {
    struct Case {
        const char* name;
        const char* params_backend;
    };
    // Resident weights, and weights read from the file per use.
    const Case cases[] = {{"resident", ""}, {"from disk", "clip_vision=disk"}};
    const std::string path = write_tower("whole_separate", Layout::Separate);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        VisionContext c(path, Layout::Separate, k.params_backend);
        ASSERT_TRUE(c.opened);
        ASSERT_TRUE(c.create());
        FrozenCLIPVisionEmbedder* made = c.sd.clip_vision.get();
        ASSERT_NE(made, nullptr);
        // The IP-Adapter step asks again after a Wan family made the tower:
        // the tower and its registration stay as they are.
        ASSERT_TRUE(c.create());
        EXPECT_EQ(c.sd.clip_vision.get(), made);
        // Every weight of the tower is known to the weight manager under its
        // full name.
        std::map<std::string, ggml_tensor*> params;
        made->get_param_tensors(params, made->prefix);
        const std::set<std::string> known = c.sd.model_manager->tensor_names();
        for (const auto& p : params) {
            EXPECT_TRUE(known.count(p.first)) << p.first;
        }
        EXPECT_FALSE(made->flash_attn_enabled);
        sd::setup::set_clip_vision_flash_attention(c.sd, true);
        EXPECT_TRUE(made->flash_attn_enabled);
        // Unregistering by the fixed description removes exactly the tower.
        EXPECT_TRUE(c.sd.model_manager->unregister_param_tensors("CLIP vision"));
        EXPECT_TRUE(c.sd.model_manager->tensor_names().empty());
    }
    // Without a tower the switch has nothing to touch.
    RuviduZodizodudGGML none;
    sd::setup::set_clip_vision_flash_attention(none, true);
    EXPECT_EQ(none.clip_vision, nullptr);
    // Without a backend for the CLIP-vision module setup fails, saying so,
    // and no tower is left behind.
    {
        VisionContext c(path, Layout::Separate);
        ASSERT_TRUE(c.opened);
        c.sd.backend_manager.reset();
        qd_test::ErrorLog log;
        EXPECT_FALSE(c.create());
        EXPECT_EQ(c.sd.clip_vision, nullptr);
        EXPECT_TRUE(log.has("failed to initialize clip_vision backend"));
    }
}

TEST(ClipVisionFiles, DamagedFilesAreRefused) {
    // One layer's second MLP matrix left out: validation names it.
    const std::string missing_name = "vision_model.encoder.layers.1.mlp.fc2.weight";
    for (Layout layout : {Layout::Separate, Layout::GGUF}) {
        SCOPED_TRACE(layout_name(layout));
        const std::string path =
            write_tower(std::string("missing_fc2_") + layout_name(layout), layout, [&](auto& tensors) {
                for (auto it = tensors.begin(); it != tensors.end(); ++it) {
                    if (it->name == missing_name) {
                        tensors.erase(it);
                        break;
                    }
                }
            });
        qd_test::ErrorLog log;
        VisionContext c(path, layout);
        ASSERT_TRUE(c.opened);
        ASSERT_TRUE(c.create());
        EXPECT_FALSE(c.sd.model_manager->validate_registered_tensors());
        EXPECT_TRUE(log.has("cond_stage_model.transformer." + missing_name));
    }
    // Files cut short: their headers promise data that is not there.
    for (Layout layout : {Layout::Separate, Layout::GGUF}) {
        SCOPED_TRACE(layout_name(layout));
        const std::string whole = write_tower(std::string("whole_") + layout_name(layout), layout);
        const std::string cut = (fs::path(whole).parent_path() /
                                 (std::string("clip_vision_truncated_test") + fs::path(whole).extension().string()))
                                    .string();
        fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, fs::file_size(whole) / 2);
        {
            qd_test::ErrorLog log;
            VisionContext c(cut, layout);
            EXPECT_FALSE(c.opened);
            EXPECT_TRUE(log.has("exceeds the file size") || log.has("out of bounds")) << cut;
        }
        fs::remove(cut);
    }
    // A missing file.
    {
        qd_test::ErrorLog log;
        VisionContext c((fs::temp_directory_path() / "clip_vision_no_such_file.safetensors").string(),
                        Layout::Separate);
        EXPECT_FALSE(c.opened);
        EXPECT_TRUE(log.has("not found"));
    }
}

// Opt-in: the published ViT-H/14 tower at full size, weights and outputs
// written by tools/ref/ref_clip_vision_full.py into $QD_VIT_H_DIR (2.5 GB, so
// not part of the regular run).
TEST(ClipVisionFiles, FullSizeViTH) {
    const char* dir = std::getenv("QD_VIT_H_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "set QD_VIT_H_DIR to a directory written by tools/ref/ref_clip_vision_full.py";
    }
    const std::string base(dir);
    VisionContext c(base + "/clip_vision_h.safetensors", Layout::Separate);
    ASSERT_TRUE(c.opened);
    ASSERT_TRUE(c.create(true));
    ASSERT_TRUE(c.sd.model_manager->validate_registered_tensors());
    const sd::Tensor<float> pixels = qd_test::clip_vision_test_image(1);
    struct Case {
        const char* file;
        bool pooled;
        int clip_skip;
    };
    const Case cases[] = {{"pooled", true, -1}, {"hidden_skip2", false, 2}};
    const int64_t rows[] = {0, 1, 2, 3, 255, 256};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        const qd_test::ClipVisionReference ref =
            qd_test::read_clip_vision_reference_file(base + "/" + k.file + ".txt");
        ASSERT_FALSE(ref.values.empty());
        const sd::Tensor<float> out = c.sd.clip_vision->compute(2, pixels, k.pooled, k.clip_skip);
        double d = 0;
        if (k.pooled) {
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{1024, 1}));
            for (size_t i = 0; i < ref.values.size(); i++) {
                d = std::max(d, std::fabs(static_cast<double>(out.data()[i]) - ref.values[i]));
            }
        } else {
            ASSERT_EQ(out.shape(), (std::vector<int64_t>{1280, 257, 1}));
            for (size_t r = 0; r < 6; r++) {
                for (int64_t f = 0; f < 1280; f++) {
                    d = std::max(d, std::fabs(static_cast<double>(out.data()[rows[r] * 1280 + f]) -
                                              ref.values[r * 1280 + static_cast<size_t>(f)]));
                }
            }
        }
        std::printf("%s: max difference %g of peak %g\n", k.file, d, ref.peak);
        EXPECT_LT(d, 1e-4 * ref.peak);
    }
}

}  // namespace
