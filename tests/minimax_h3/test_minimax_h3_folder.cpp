// MiniMax H3 as a diffusers folder, read by the loader alone: after loading
// and renaming, every weight of the folder has the name, the extents and the
// values it has in the single files of the same sets (transformer, video
// autoencoder, audio autoencoder), the rotary frequencies are the ones the
// configuration gives, and the audio autoencoder is announced.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"
#include "loading/model_loader.h"
#include "test_model/minimax_h3_folder.h"
#include "test_model/minimax_h3_video_vae.h"

namespace {

qd_test::MiniMaxH3TestSpec spec() {
    qd_test::MiniMaxH3TestSpec s;
    s.text_dim = 64;
    return s;
}

qd_test::MiniMaxH3AudioSizes audio() { return qd_test::minimax_h3_narrow_audio_sizes(); }

// Every record of the loader as F32 values, read in one pass.
struct Values {
    ggml_context* ctx = nullptr;
    std::map<std::string, ggml_tensor*> tensors;
    explicit Values(ModelLoader& loader) {
        size_t bytes = 0;
        for (auto& e : loader.tensor_storage_map) bytes += e.second.nelements() * sizeof(float) + ggml_tensor_overhead() + GGML_MEM_ALIGN;
        ctx = ggml_init({bytes + 1024, nullptr, false});
        for (auto& e : loader.tensor_storage_map) {
            tensors[e.first] = ggml_new_tensor(ctx, GGML_TYPE_F32, std::max(e.second.n_dims, 1), e.second.ne);
        }
        ok = loader.load_tensors(tensors, {}, false);
    }
    ~Values() { ggml_free(ctx); }
    std::vector<float> of(const std::string& name) const {
        const ggml_tensor* t = tensors.at(name);
        return std::vector<float>((const float*)t->data, (const float*)t->data + ggml_nelements(t));
    }
    bool ok = false;
};

TEST(MiniMaxH3FolderLoader, HoldsTheSingleFilesWeights) {
    const std::string tag    = std::to_string(getpid());
    const std::string folder = ::testing::TempDir() + "qd_minimax_h3_loader_folder_" + tag;
    const std::string file   = ::testing::TempDir() + "qd_minimax_h3_loader_file_" + tag + ".safetensors";
    std::string error;
    ASSERT_TRUE(qd_test::write_minimax_h3_folder(folder, spec(), qd_test::minimax_h3_vae_test_sizes(), audio(), {},
                                                 &error))
        << error;
    std::vector<qd_test::TestModelTensor> single = qd_test::minimax_h3_test_tensors(spec(), "model.diffusion_model.");
    for (auto& t : qd_test::minimax_h3_video_vae_test_tensors(qd_test::minimax_h3_vae_test_sizes(), "first_stage_model.")) {
        single.push_back(t);
    }
    for (auto& t : qd_test::minimax_h3_audio_vae_test_tensors(audio())) single.push_back(t);
    ASSERT_TRUE(qd_test::write_tensor_file(file, qd_test::TestModelFormat::Safetensors, single, &error)) << error;

    ModelLoader from_folder, from_file;
    ASSERT_TRUE(from_folder.init_from_file(folder) && from_folder.convert_tensors_name());
    ASSERT_TRUE(from_file.init_from_file(file) && from_file.convert_tensors_name());
    EXPECT_TRUE(from_folder.folder_audio_vae);
    EXPECT_FALSE(from_file.folder_audio_vae);
    EXPECT_EQ(from_folder.tensor_storage_map.size(), from_file.tensor_storage_map.size());

    const Values folder_values(from_folder), file_values(from_file);
    ASSERT_TRUE(folder_values.ok && file_values.ok);
    int compared = 0;
    for (auto& entry : from_file.tensor_storage_map) {
        const std::string& name = entry.first;
        SCOPED_TRACE(name);
        auto it = from_folder.tensor_storage_map.find(name);
        ASSERT_NE(it, from_folder.tensor_storage_map.end());
        ASSERT_EQ(it->second.n_dims, entry.second.n_dims);
        for (int i = 0; i < 4; i++) ASSERT_EQ(it->second.ne[i], entry.second.ne[i]);
        const std::vector<float> got = folder_values.of(name), want = file_values.of(name);
        ASSERT_EQ(got.size(), want.size());
        if (name == "model.diffusion_model.rope.inv_freq") {
            // From the configuration's theta (10000), as the class computes them.
            const size_t F = got.size();
            for (size_t i = 0; i < F; i++) {
                EXPECT_NEAR(got[i], std::pow(10000.0, -double(2 * i) / double(2 * F)), 1e-6 * std::fabs(got[i]));
            }
            continue;
        }
        if (name == "first_stage_model.decoder.mask_token") {
            for (float v : got) EXPECT_EQ(v, 0.0f);  // the class has none; never read
            continue;
        }
        // Weight-norm pairs fold back to the values up to rounding; the rest is
        // the same bytes in another order.
        const bool folded = (name.rfind("encoder.", 0) == 0 || name.rfind("decoder.", 0) == 0) &&
                            entry.second.n_dims == 3;
        double worst = 0, peak = 0;
        for (size_t i = 0; i < got.size(); i++) {
            worst = std::max(worst, (double)std::fabs(got[i] - want[i]));
            peak  = std::max(peak, (double)std::fabs(want[i]));
        }
        EXPECT_LE(worst, folded ? 1e-6 * peak : 0.0);
        compared++;
    }
    EXPECT_GT(compared, 1000);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(file);
}

}  // namespace
