#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/fixture_model.h"
#include "common/memory_runner.h"
#include "common/reference_prediction.h"
#include "model/diffusion/ltxav.h"
#include "test_model/ltxav.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

using Runner = LTXV::LTXAVRunner;
using Memory = qd_test::MemoryRunner<Runner>;

std::unique_ptr<Runner> make_runner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& dir,
                                    std::shared_ptr<qd_test::ResidentWeights> weights) {
    return std::make_unique<Runner>(backend, dir, kPrefix, weights);
}

qd_test::LTXAVTestSpec plain_spec() { return {}; }

qd_test::LTXAVTestSpec prompt_spec() {
    qd_test::LTXAVTestSpec s;
    s.prompt_modulation = true;
    return s;
}

qd_test::ReferencePrediction read_reference(const std::string& name) {
    return qd_test::read_reference_prediction(std::string(QD_FIXTURES) + "/ltx/" + name + ".txt");
}

sd::Tensor<float> as_tensor(const qd_test::ReferencePrediction& r) { return sd::Tensor<float>(r.shape, r.values); }

// One call: the packed latent of the fixture streams, the text context of
// both streams side by side (16 + 8 wide) and the times as sigmas.
struct Inputs {
    sd::Tensor<float> video, audio, x, t, audio_t, context, positions;
    LTXAVDiffusionExtra extra;
    DiffusionParams params;
    Inputs(int64_t W, int64_t H, int64_t T, int64_t frames, int64_t text, float sigma, float fps = 24.f) {
        video   = qd_test::fixture_input("ltx.x", {W, H, T, 128});
        t       = sd::Tensor<float>({1}, {sigma});
        context = qd_test::fixture_input("ltx.context", {24, text, 1});
        if (frames > 0) {
            audio              = qd_test::fixture_input("ltx.audio", {16, frames, 8, 1});
            extra.audio_length = (int)frames;
        }
        x                = LTXV::pack_av_latents(video, audio);
        extra.frame_rate = fps;
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        sync();
    }
    void sync() { params.extra = extra; }
};

// Each set against diffusers' LTX2VideoTransformer3DModel on the same weights
// and inputs, within 1e-3 of the largest reference magnitude in F32 and 1e-2
// with flash attention: both streams, a video-only call (the reference with
// the audio<->video exchange switched off), one time per video token with
// the first latent frame clean, and the prompt-modulated blocks.
TEST(LTXAVRunner, MatchesReference) {
    struct Case {
        const char* fixture;
        bool prompt;
        int64_t W, H, T, frames, text;
        float sigma, fps;
        bool per_token;
    };
    const Case cases[] = {
        {"plain_av", false, 3, 2, 3, 5, 7, 0.7f, 24.f, false},
        {"plain_video_only", false, 2, 3, 2, 0, 6, 0.45f, 24.f, false},
        {"plain_per_token", false, 3, 2, 2, 4, 5, 0.6f, 25.f, true},
        {"prompt_av", true, 2, 2, 2, 4, 9, 0.35f, 30.f, false},
    };
    Memory plain(qd_test::ltxav_test_tensors(plain_spec(), kPrefix + "."), kPrefix, make_runner);
    Memory prompt(qd_test::ltxav_test_tensors(prompt_spec(), kPrefix + "."), kPrefix, make_runner);
    ASSERT_TRUE(plain.runner->ok() && prompt.runner->ok());
    for (const Case& c : cases) {
        Runner* runner = (c.prompt ? prompt : plain).runner.get();
        const auto video_ref = read_reference(std::string(c.fixture) + "_video");
        sd::Tensor<float> expected = as_tensor(video_ref);
        double peak                = video_ref.peak;
        if (c.frames > 0) {
            const auto audio_ref = read_reference(std::string(c.fixture) + "_audio");
            expected = LTXV::pack_av_latents(expected, as_tensor(audio_ref).reshape({16, c.frames, 8, 1}));
            peak     = std::max(peak, audio_ref.peak);
        }
        for (bool flash : {false, true}) {
            runner->set_flash_attention_enabled(flash);
            Inputs in(c.W, c.H, c.T, c.frames, c.text, c.sigma, c.fps);
            if (c.per_token) {
                std::vector<float> tv((size_t)(c.W * c.H * c.T), c.sigma);
                std::fill(tv.begin(), tv.begin() + c.W * c.H, 0.f);
                in.t       = sd::Tensor<float>({(int64_t)tv.size()}, tv);
                in.audio_t = sd::Tensor<float>({1}, {c.sigma});
                in.extra.audio_timesteps = &in.audio_t;
                in.sync();
            }
            const sd::Tensor<float> out = runner->compute(2, in.params);
            ASSERT_EQ(out.shape(), expected.shape()) << c.fixture;
            EXPECT_LE(qd_test::max_abs_diff(out, std::vector<float>(expected.data(), expected.data() + expected.numel())),
                      (flash ? 1e-2 : 1e-3) * peak)
                << c.fixture << " flash " << flash;
        }
    }
}

}  // namespace
