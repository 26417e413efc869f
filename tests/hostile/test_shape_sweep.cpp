// A fixed sample of the shape-mutation sweep (tests/hostile/shape_sweep.h)
// on every family's tiny test set: per family the network tensor whose
// input width another component of the set gives (the text encoder's, the
// pooled, the vision tower's or the latent width; the image's channels for
// the upscaler) one wider, and the first tensor of its autoencoder's
// decoder one shorter. Every changed set must end in a refused load or a
// failed request with a message (never a signal, a hang, a silent failure
// or an image). The whole sweep is tools/shape_sweep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hostile/shape_sweep.h"

namespace fs = std::filesystem;

namespace {

struct SampleCase {
    const char* family;
    const char* width_tensor;  // name ending of the tensor taking another component's width
};

const SampleCase kSamples[] = {
    {"sd1", "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight"},
    {"sd2", "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight"},
    {"sdxl", "diffusion_model.label_emb.0.0.weight"},
    {"sd3", "diffusion_model.context_embedder.weight"},
    {"flux", "diffusion_model.txt_in.weight"},
    {"chroma", "distilled_guidance_layer.in_proj.weight"},
    {"minit2i", "txt_embedder.weight"},
    {"z_image", "diffusion_model.cap_embedder.1.weight"},
    {"qwen_image", "diffusion_model.txt_in.weight"},
    {"mage", "diffusion_model.txt_in.weight"},
    {"boogu", "caption_embedder.1.weight"},
    {"anima", "net.blocks.0.cross_attn.k_proj.weight"},
    {"ernie_image", "diffusion_model.text_proj.weight"},
    {"hidream_o1", "language_model.layers.0.self_attn.k_proj.weight"},
    {"ideogram4", "diffusion_model.llm_cond_proj.weight"},
    {"krea2", "txtfusion.layerwise_blocks.0.attn.wq.weight"},
    {"lens", "diffusion_model.txt_in.weight"},
    {"pid", "net.y_embedder.proj.weight"},
    {"wan", "diffusion_model.text_embedding.0.weight"},
    {"wan_i2v", "diffusion_model.img_emb.proj.1.weight"},  // the vision tower's width
    {"hunyuan_video", "txt_in.input_embedder.weight"},
    {"lingbot_video", "text_embedder.linear_1.weight"},
    {"ltx", "video_aggregate_embed.weight"},
    {"minimax_h3", "diffusion_model.condition_proj.weight"},
    {"tae", "decoder.layers.0.weight"},  // the UNet's latent channels
    {"esrgan", "conv_first.weight"},     // the image's channels
};

// Changes that once loaded: the WAN autoencoder's norm scales took any
// stored shape (a wrong one failed the request at graph build, or passed
// unseen in the encoder a still image does not run).
struct ExtraCase {
    const char* family;
    const char* tensor;
    const char* change;
};

const ExtraCase kExtras[] = {
    {"qwen_image", "decoder.head.0.gamma", "axis 2 larger"},
    {"qwen_image", "encoder.downsamples.0.residual.0.gamma", "outermost axis dropped"},
};

// The first tensor of the autoencoder's decoder; empty for a pixel-space
// family or one whose set carries no autoencoder.
std::string first_decoder_tensor(const std::vector<qd_test::TestModelTensor>& set) {
    for (const auto& t : set) {
        if (t.name.rfind("first_stage_model.", 0) == 0 && t.name.find(".decoder.") != std::string::npos) {
            return t.name;
        }
    }
    return "";
}

std::vector<qd_sweep::Case> pick(const std::vector<qd_test::TestModelTensor>& set, const std::string& name,
                                 const std::string& change) {
    std::vector<qd_sweep::Case> kept;
    for (const qd_sweep::Case& c : qd_sweep::cases(set, 1, {name})) {
        if (c.change == change) kept.push_back(c);
    }
    return kept;
}

TEST(ShapeSweep, SampleCasesFailWithAMessage) {
    // Every family the sweep knows has its sample.
    std::set<std::string> sampled;
    for (const SampleCase& s : kSamples) sampled.insert(s.family);
    for (const qd_sweep::Family& f : qd_sweep::families()) EXPECT_EQ(sampled.count(f.name), 1u) << f.name;

    // The sets stay alive while the children run; the cases of all
    // families share one pool of children.
    std::vector<std::vector<qd_test::TestModelTensor>> sets(std::size(kSamples));
    std::vector<qd_sweep::Job> jobs;
    for (size_t k = 0; k < std::size(kSamples); k++) {
        const SampleCase& s = kSamples[k];
        SCOPED_TRACE(s.family);
        const qd_sweep::Family* family = qd_sweep::find_family(s.family);
        ASSERT_NE(family, nullptr);
        std::string error;
        ASSERT_TRUE(family->tensors(sets[k], &error)) << error;
        std::vector<qd_sweep::Case> cases = pick(sets[k], s.width_tensor, "axis 1 larger");
        ASSERT_EQ(cases.size(), 1u) << s.width_tensor;
        const std::string decoder = first_decoder_tensor(sets[k]);
        if (!decoder.empty()) {
            const std::vector<qd_sweep::Case> more = pick(sets[k], decoder, "axis 0 smaller");
            ASSERT_EQ(more.size(), 1u) << decoder;
            cases.push_back(more[0]);
        }
        for (const ExtraCase& e : kExtras) {
            if (std::string(e.family) != s.family) continue;
            const std::vector<qd_sweep::Case> more = pick(sets[k], e.tensor, e.change);
            ASSERT_EQ(more.size(), 1u) << e.tensor;
            cases.push_back(more[0]);
        }
        for (const qd_sweep::Case& c : cases) jobs.push_back({family, &sets[k], c});
    }
    const fs::path dir = fs::temp_directory_path() / ("qd_shape_sweep_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<qd_sweep::Result> results = qd_sweep::run(jobs, dir.string(), 3, 120, {});
    for (size_t i = 0; i < jobs.size(); i++) {
        const qd_sweep::Result& r = results[i];
        const std::string what    = jobs[i].family->name + ": " + qd_sweep::describe(*jobs[i].set, jobs[i].change);
        const bool refused = r.outcome == qd_sweep::Outcome::RefusedLoad || r.outcome == qd_sweep::Outcome::FailedRequest;
        EXPECT_TRUE(refused) << what << ": " << qd_sweep::outcome_name(r.outcome)
                             << (r.signal ? " " + std::to_string(r.signal) : "") << ": " << r.message;
        if (refused) {
            EXPECT_FALSE(r.message.empty()) << what;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
