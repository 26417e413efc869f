// What the sampling driver hands a WAN 2.2 TI2V network: one timestep per
// latent frame, 0 on the frames the denoise mask keeps, and an input whose
// kept frames are the clean latent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../pipeline/fakes.h"

namespace {

// Records the timesteps and the first value of every frame of each input.
class RecordingWan : public DiffusionModelRunner {
public:
    std::string desc;
    std::vector<std::vector<float>> timesteps;
    // Grows in step with timesteps, one entry per compute() call, so the same call index picks
    // matching records from both.
    std::vector<std::vector<float>> frame_values;

    RecordingWan(ggml_backend_t backend, std::string desc)
        : DiffusionModelRunner(backend, "model.diffusion_model", nullptr), desc(std::move(desc)) {}
    std::string get_desc() override { return desc; }
    // Adds no names, so the fake network asks for no weights.
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}
    sd::Tensor<float> compute(int, const DiffusionParams& p) override {
        // Copied out of the parameters because the checks read the values only after sample() has
        // returned.
        timesteps.emplace_back(p.timesteps->data(), p.timesteps->data() + p.timesteps->numel());
        const auto& s = p.x->shape();
        std::vector<float> firsts;
        // Width varies fastest, then height, then frame, so t * s[0] * s[1] is the first value of
        // frame t in channel 0; for the 2x2 latent used below the offsets are 0, 4 and 8.
        for (int64_t t = 0; t < s[2]; t++) firsts.push_back(p.x->data()[t * s[0] * s[1]]);
        frame_values.push_back(firsts);
        return sd::Tensor<float>::zeros(s);
    }
};

TEST(WanSampling, PerFrameTimestepsFollowTheMask) {
    struct Case {
        const char* desc;
        SDVersion version;
        std::vector<float> mask;  // per latent frame; empty: no mask
        size_t timestep_count;
        std::vector<bool> zero;   // frames whose timestep is 0
        bool blended;             // whether kept frames see the clean latent
    };
    const Case cases[] = {
        {"Wan2.2-TI2V-5B", VERSION_WAN2_2_TI2V, {0.f, 1.f, 1.f}, 3, {true, false, false}, true},
        {"Wan2.2-TI2V-5B", VERSION_WAN2_2_TI2V, {0.f, 1.f, 0.f}, 3, {true, false, true}, true},
        {"Wan2.2-TI2V-5B", VERSION_WAN2_2_TI2V, {}, 3, {false, false, false}, false},
        {"Wan2.1-T2V-1.3B", VERSION_WAN2, {}, 1, {false}, false},
    };
    for (const Case& c : cases) {
        FakeEngine e(c.version);
        auto net = std::make_shared<RecordingWan>(e.backend, c.desc);
        // The test keeps its own shared pointer, through which it reads the records after the run.
        e.sd->diffusion_model = net;
        // The clean latent is 0.25 everywhere and the noise 3, so an input value of exactly 0.25
        // marks a frame where the clean latent was put back.
        sd::Tensor<float> init = sd::Tensor<float>::full({2, 2, 3, 4, 1}, 0.25f);
        sd::Tensor<float> mask;
        if (!c.mask.empty()) {
            mask = sd::Tensor<float>::ones({2, 2, 3, 1, 1});
            for (int64_t t = 0; t < 3; t++) {
                // The mask has one channel and 2 x 2 values per frame, so frame t fills entries 4t
                // to 4t + 3; frame 2 is 8 to 11.
                for (int64_t i = 0; i < 4; i++) mask.data()[t * 4 + i] = c.mask[(size_t)t];
            }
        }
        SDCondition cond;
        cond.context = sd::Tensor<float>::ones({8, 2, 1});
        sd_guidance_params_t guidance{};
        guidance.txt_cfg = 1.f;
        // Three sigmas make two Euler steps, from 14 to 1 and from 1 to 0, so the mask is also
        // checked on an input that has already been through a step.
        const std::vector<float> sigmas = {14.f, 1.f, 0.f};
        sd::Tensor<float> noise = sd::Tensor<float>::full(init.shape(), 3.f);
        const sd::Tensor<float> out = e.sd->sample(
            net, true, init, noise, cond, SDCondition(), SDCondition(), sd::Tensor<float>(), 0.f, guidance, 0.f, 0,
            EULER_SAMPLE_METHOD, false, nullptr, sigmas, {}, RefImageParams(), mask, sd::Tensor<float>(), 1.f, 0,
            16.f, nullptr, sd::Tensor<float>());
        ASSERT_FALSE(out.empty()) << c.desc;
        // Without a recorded call the loop below would check nothing and the test would pass.
        ASSERT_FALSE(net->timesteps.empty()) << c.desc;
        for (size_t call = 0; call < net->timesteps.size(); call++) {
            const auto& ts = net->timesteps[call];
            // Must stop the test on a mismatch, since the next loop indexes c.zero by timestep.
            ASSERT_EQ(ts.size(), c.timestep_count) << c.desc;
            for (size_t f = 0; f < ts.size(); f++) {
                EXPECT_EQ(ts[f] == 0.f, (bool)c.zero[f]) << c.desc << " call " << call << " frame " << f;
            }
            // Runs over latent frames rather than timesteps: the Wan2.1 case has one timestep but
            // still three frames to check.
            for (size_t f = 0; f < net->frame_values[call].size(); f++) {
                const bool kept = !c.mask.empty() && c.mask[f] == 0.f;
                const float v   = net->frame_values[call][f];
                if (c.blended && kept) {
                    EXPECT_FLOAT_EQ(v, 0.25f) << c.desc << " frame " << f;
                } else {
                    EXPECT_NE(v, 0.25f) << c.desc << " frame " << f;
                }
            }
        }
    }
}

}  // namespace
