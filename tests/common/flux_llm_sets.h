#pragma once
// The tiny sets of the Flux-family versions a language model conditions
// (transformer, a tiny text encoder deep enough for the layers the version
// reads, and the version's autoencoder), written once into the model cache;
// shared by the tests that run whole requests on them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loading/model_version.h"
#include "test_model/ernie_image.h"
#include "test_model/flux.h"
#include "test_model/llm.h"
#include "test_model/test_model.h"

namespace qd_test {

// One version's tiny set: the transformer, the encoder and what the engine
// must detect from them.
struct LlmSet {
    const char* name;
    SDVersion version;
    FluxTestSpec flux;
    LLMTestSpec llm;
    size_t steps = 4;  // of the stored pipeline run
};

// The Flux.2 layout (no biases, shared modulation) on 128 latent channels,
// reading three stacked hidden states of the encoder.
inline LlmSet flux2_layout(const char* name, SDVersion version, const char* arch, int64_t layers, int64_t vocab) {
    LlmSet s{name, version, {}, {}};
    s.flux.flux2        = true;
    s.flux.vec_dim      = 0;
    s.flux.in_channels  = 128;
    s.flux.out_channels = 128;
    s.llm.arch          = arch;
    s.llm.layers        = layers;
    s.llm.vocab         = vocab;
    s.flux.context_dim  = 3 * s.llm.hidden;
    return s;
}

inline LlmSet klein_set() {
    // The version reads states 9, 18 and 27 over 512 padded tokens: 28
    // layers hold them, and at that depth the engine gives Qwen 3 16 heads
    // (the published 36-layer encoder has 32), less than half the
    // encoder's work for the same code path.
    LlmSet s = flux2_layout("klein", VERSION_FLUX2_KLEIN, "qwen3", 28, 151936);
    s.llm.heads     = 16;
    s.flux.guidance = false;
    return s;
}

inline LlmSet flux2_set() {
    // Mistral Small 3.2 cut to 31 layers (the version reads 10, 20, 30);
    // 48 single blocks, the published depth by which Flux.2 is told from
    // klein.
    LlmSet s = flux2_layout("flux2", VERSION_FLUX2, "mistral_small3.2", 31, 131072);
    s.flux.double_blocks = 1;
    s.flux.single_blocks = 48;
    s.steps              = 3;
    return s;
}

// The set in the model cache ("flux-llm-<name>" and the format's ending);
// empty, with the writer's message as a test failure, when it cannot be
// written.
inline std::string set_file(const LlmSet& s, TestModelFormat format = TestModelFormat::Safetensors) {
    const char* ending = format == TestModelFormat::GGUF        ? ".gguf"
                         : format == TestModelFormat::Diffusers ? "-diffusers"
                                                                : ".safetensors";
    std::string error;
    const std::string path = ensure_cached_model(
        std::string("flux-llm-") + s.name + ending,
        [&](const std::string& p, std::string* e) {
            std::vector<TestModelTensor> t;
            if (!flux_llm_set_tensors(s.flux, s.llm, test_model_fixtures_dir(), t, e)) return false;
            if (format == TestModelFormat::Diffusers) t = flux_llm_diffusers_names(s.flux, t);
            return write_llm_family_set(p, format, t, test_model_fixtures_dir(), e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

}  // namespace qd_test
