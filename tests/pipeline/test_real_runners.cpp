// The pipeline over the engine's own UNet and KL autoencoder (small random
// networks from the shared fixtures) with a scripted CLIP tower behind the
// real CLIP conditioner: txt2img, img2img and reproducibility through
// generate_image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "ggml-cpu.h"
#include "pipeline/image_pipeline.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "loading/model_manager.h"
#include "pipeline/fakes.h"
#include "runtime/denoiser.h"
#include "runtime/rng_impl.h"

namespace {

// Hidden states that depend on the ids, so prompts differ.
class IdEncoder : public CLIPTextEncoder {
public:
    // 768 matches the width of the tensor that encode returns; the two must change together.
    int hidden_size() const override { return 768; }
    sd::Tensor<float> encode(int, const sd::Tensor<int>& ids, int, const float*, uint64_t, bool pooled,
                             int) override {
        // The pooled request gets a zero vector, so prompts differ only through the per-token
        // hidden states below.
        if (pooled) {
            return sd::Tensor<float>::zeros({1280});
        }
        sd::Tensor<float> h({768, 77, 1});
        for (int t = 0; t < 77; t++) {
            for (int k = 0; k < 768; k++) {
                // Each value lies between -0.5 and just under 0.5. For id 1 and k 0 it is 31 / 97
                // - 0.5 = -0.18; id 2 gives 62 / 97 - 0.5 = 0.14. Ids a multiple of 97 apart would
                // give the same row. The loop reads 77 ids, so the caller has to hand in a full
                // padded chunk.
                h.index({k, t, 0}) = static_cast<float>((ids.values()[t] * 31 + k * 7) % 97) / 97.0f - 0.5f;
            }
        }
        return h;
    }
};

// Owns everything one test needs: the CPU backend, the fixture files on disk, the model manager
// and the engine context whose sd pointer generate_image works on.
struct RealEngine {
    ggml_backend_t backend = nullptr;
    std::shared_ptr<ModelManager> mm;
    std::string unet_path, vae_path;
    RuviduZodizodudGGML* sd = nullptr;
    sd_ctx_t ctx{};

    RealEngine() {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        // Both networks are written to model files first, so the weights take the ordinary loading
        // path instead of being set by hand.
        unet_path = qd_test::write_fixture_model(std::string(QD_FIXTURES) + "/unet/tensors.txt", "pipeline_unet");
        vae_path = qd_test::write_fixture_model(std::string(QD_FIXTURES) + "/vae/tensors.txt", "pipeline_vae");
        mm = std::make_shared<ModelManager>();
        EXPECT_TRUE(mm->loader.init_from_file(unet_path, ""));
        EXPECT_TRUE(mm->loader.init_from_file(vae_path, ""));
        // Both runners read the same tensor map, each under its own name prefix, so both files
        // have to be in the loader before this point.
        auto unet = std::make_shared<UNetModelRunner>(backend, mm->loader.tensor_storage_map, "model.diffusion_model",
                                                      VERSION_SD1, mm);
        auto vae = std::make_shared<AutoEncoderKL>(backend, mm->loader.tensor_storage_map, "first_stage_model", false,
                                                   false, VERSION_SD1, mm);
        // The maps collect the runners' parameter tensors by name; the manager can only match them
        // to the stored weights once they are registered.
        std::map<std::string, ggml_tensor*> up, vp;
        unet->get_param_tensors(up, "model.diffusion_model");
        vae->get_param_tensors(vp);
        EXPECT_TRUE(mm->register_param_tensors("Diffusion model", up, ModelManager::Resident, backend, backend));
        EXPECT_TRUE(mm->register_param_tensors("VAE", vp, ModelManager::Resident, backend, backend));
        EXPECT_TRUE(mm->validate_registered_tensors());
        sd = new RuviduZodizodudGGML();
        sd->version = VERSION_SD1;
        sd->n_threads = 2;
        sd->rng = make_rng(CUDA_RNG);
        sd->sampler_rng = make_rng(CUDA_RNG);
        sd->denoiser = make_denoiser(EPS_PRED, VERSION_SD1);
        // The noise levels are derived from the scaled linear alpha table here because no
        // checkpoint supplies them.
        refresh_compvis_denoiser_sigmas(sd->denoiser.get(), scaled_linear_alphas_cumprod());
        sd->cond_stage_model = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
            VERSION_SD1, std::map<std::string, std::string>{}, std::make_shared<IdEncoder>(), nullptr);
        sd->diffusion_model = unet;
        sd->first_stage_model = vae;
        ctx.sd = sd;
    }
    // Deleting sd drops its shared pointers to the runners, which were built on the backend, so
    // the backend is freed only after that.
    ~RealEngine() {
        mm.reset();  // the manager goes before the runners that own the tensors
        delete sd;
        ggml_backend_free(backend);
        std::remove(unet_path.c_str());
        std::remove(vae_path.c_str());
    }
};

// Runs one request and returns a copy of the pixels, so the image buffers can be freed here. If
// the run does not give exactly one image, the result is empty and w and h stay untouched; the
// callers' size checks then stop the test.
std::vector<uint8_t> generate(RealEngine& e, const sd_img_gen_params_t& p, int* w = nullptr, int* h = nullptr) {
    sd_image_t* imgs = nullptr;
    int n = 0;
    EXPECT_TRUE(generate_image(&e.ctx, &p, &imgs, &n));
    std::vector<uint8_t> out;
    if (n == 1) {
        out.assign(imgs[0].data, imgs[0].data + static_cast<size_t>(imgs[0].width) * imgs[0].height * imgs[0].channel);
        if (w) *w = static_cast<int>(imgs[0].width);
        if (h) *h = static_cast<int>(imgs[0].height);
    }
    free_sd_images(imgs, n);
    return out;
}

TEST(PipelineWithEngineRunners, TextToImageIsReproducible) {
    RealEngine e;
    sd_img_gen_params_t p = basic_request(128, 64, 2, 11);
    int w = 0, h = 0;
    std::vector<uint8_t> a = generate(e, p, &w, &h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 64);
    ASSERT_EQ(a.size(), 128u * 64u * 3u);
    // The second run reuses the same engine, so equal bytes also show that nothing left behind by
    // the first run, such as generator state, changes the result.
    std::vector<uint8_t> b = generate(e, p);
    EXPECT_EQ(a, b);
    p.seed = 12;
    std::vector<uint8_t> c = generate(e, p);
    EXPECT_NE(a, c);
    // The seed goes back to 11 so that the prompt is the only difference from the first image.
    p.seed = 11;
    p.prompt = "another prompt";
    std::vector<uint8_t> d = generate(e, p);
    EXPECT_NE(a, d);
}

TEST(PipelineWithEngineRunners, ImageToImageEncodesTheInitImage) {
    RealEngine e;
    sd_img_gen_params_t p = basic_request(128, 64, 4, 3);
    p.strength = 0.5f;
    p.init_image = make_image(128, 64, 3, [](int x, int y, int c) { return static_cast<uint8_t>((x * 2 + y + c * 60) % 256); });
    std::vector<uint8_t> a = generate(e, p);
    ASSERT_EQ(a.size(), 128u * 64u * 3u);
    // Strength is the only change between the two runs, so different pixels show that it reaches
    // the sampler.
    p.strength = 0.9f;
    std::vector<uint8_t> b = generate(e, p);
    EXPECT_NE(a, b);
    // The request only borrows the init image; the test frees its pixels after the last run that
    // reads them.
    free(p.init_image.data);
}

}  // namespace
