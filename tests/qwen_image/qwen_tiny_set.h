#pragma once
// The tiny Qwen Image set the whole-generation tests run (two-block
// transformer, Qwen 2.5-VL text encoder and the WAN autoencoder at its
// published widths, written at test time) and the request of the pipeline
// reference (tools/ref/ref_qwen_image_pipeline.py, tests/fixtures/qwen_image/
// pipeline/meta.json).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "ruvidu-zodizodud.h"
#include "test_model/llm.h"
#include "test_model/qwen_image.h"
#include "test_model/test_model.h"
#include "test_model/wan_vae.h"

namespace qd_test {

// Transformer names as the single file holds them (under the prefix) or as
// a separate transformer file holds them (the diffusers names, no prefix).
inline std::vector<TestModelTensor> qwen_tiny_transformer(const std::string& prefix) {
    return qwen_image_test_tensors(qwen_image_tiny_spec(2), prefix);
}

// The autoencoder at its published widths; the Layered variant's has four
// image channels (RGBA) in its first and last convolution.
inline std::vector<TestModelTensor> qwen_tiny_text_encoder_and_vae(bool layered = false) {
    LLMTestSpec llm;
    llm.arch  = "qwen2.5vl";
    llm.vocab = 152064;
    std::vector<TestModelTensor> t = llm_test_tensors(llm, "text_encoders.llm.");
    std::vector<TestModelTensor> vae;
    std::string error;
    EXPECT_TRUE(wan_vae_tensors(std::string(QD_FIXTURES) + "/wan_vae/wan21_full/tensors.txt", WanVaeLayout::Single,
                                true, vae, &error))
        << error;
    if (layered) {
        for (auto& v : vae) {
            const bool first = v.name == "first_stage_model.encoder.conv1.weight";
            const bool last  = v.name.rfind("first_stage_model.decoder.head.2.", 0) == 0;
            if (first) v.torch_shape[1] = 4;
            if (last) v.torch_shape[0] = 4;
            v.value_shape = v.torch_shape;
        }
    }
    t.insert(t.end(), vae.begin(), vae.end());
    return t;
}

// The whole set as one file, written once into the model cache.
inline std::string qwen_tiny_single_file() {
    std::vector<TestModelTensor> t = qwen_tiny_transformer("model.diffusion_model.");
    std::vector<TestModelTensor> rest = qwen_tiny_text_encoder_and_vae();
    t.insert(t.end(), rest.begin(), rest.end());
    return cached_tensor_file("qwen_image_tiny_vae96.safetensors", TestModelFormat::Safetensors, t);
}

}  // namespace qd_test
