/*
 * Checks how a language model's configuration is derived from tensor names and shapes: defaults of
 * the architecture first, then the sizes found in the tensors under the prefix. No weights are
 * allocated; Dir only collects names with dimensions, and its map goes to detect_from_weights
 * together with the prefix P and an architecture. Trouble is reported through the optional error
 * string, which stays empty on success. Dimensions are written in ggml order, fastest first, so an
 * embedding table is {hidden, vocab} and a projection is {input, output}.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/te/llm.h"

namespace {

using LLM::LLMArch;
using LLM::LLMConfig;

TensorStorage storage(const std::string& name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.n_dims = static_cast<int32_t>(ne.size());
    // Only the given dimensions are written; the others keep the values a new TensorStorage has.
    for (size_t i = 0; i < ne.size(); i++) ts.ne[i] = ne[i];
    return ts;
}

struct Dir {
    OrderedMap<std::string, TensorStorage> map;
    // Returns the object itself so that calls can be chained. Adding a name twice replaces the
    // earlier shape.
    Dir& add(const std::string& name, std::vector<int64_t> ne) {
        map[name] = storage(name, std::move(ne));
        return *this;
    }
};

const std::string P = "text_encoders.llm";

// One text stack under P: embeddings [hidden, vocab] and one tensor per layer.
Dir stack(int64_t layers, int64_t hidden = 64, int64_t vocab = 1000) {
    Dir d;
    d.add(P + ".model.embed_tokens.weight", {hidden, vocab});
    // One tensor is enough for a layer to count. The directory then holds layers + 1 tensors, a
    // number that matters for the index limit tested in BadLayerIndicesFailTheLoad.
    for (int64_t i = 0; i < layers; i++) {
        d.add(P + ".model.layers." + std::to_string(i) + ".input_layernorm.weight", {hidden});
    }
    return d;
}

TEST(LLMConfig, ArchitectureTableWithNothingUnderThePrefix) {
    struct Row {
        LLMArch arch;
        int64_t hidden, inter;
        int heads, kv, head_dim;
        bool attn_bias, o_bias, qk_norm, plus_one, scale_emb;
        int64_t vocab, max_pos;
        float eps;
        LLM::MLPActivation act;
        std::vector<int32_t> windows;
        int64_t experts, per_tok;
    };
    using A = LLM::MLPActivation;
    // These are the values used when no tensor says otherwise. Some depend on depth once layers
    // are present: QWEN3 has 32 heads here but 16 with 28 layers, as HeadCountRulesByDepth shows.
    const std::vector<Row> rows = {
        {LLM::QWEN2_5_VL, 3584, 18944, 28, 4, 128, true, false, false, false, false, 152064, 128000, 1e-6f, A::SILU, {}, 0, 0},
        {LLM::QWEN3, 3584, 18944, 32, 8, 128, false, false, true, false, false, 152064, 128000, 1e-6f, A::SILU, {}, 0, 0},
        {LLM::QWEN3_VL, 3584, 18944, 32, 8, 128, false, false, true, false, false, 152064, 262144, 1e-6f, A::SILU, {}, 0, 0},
        {LLM::MISTRAL_SMALL_3_2, 3584, 18944, 32, 8, 128, false, false, false, false, false, 152064, 128000, 1e-5f, A::SILU, {}, 0, 0},
        {LLM::MINISTRAL_3_3B, 3584, 18944, 32, 8, 128, false, false, false, false, false, 152064, 128000, 1e-5f, A::SILU, {}, 0, 0},
        {LLM::GEMMA3_12B, 3584, 18944, 16, 8, 256, false, false, true, false, true, 152064, 131072, 1e-6f, A::GELU, {1024, 1024, 1024, 1024, 1024, 0}, 0, 0},
        {LLM::GEMMA2_2B, 2304, 9216, 8, 4, 256, false, false, false, true, true, 256000, 8192, 1e-6f, A::GELU, {}, 0, 0},
        {LLM::GPT_OSS_20B, 2880, 2880, 64, 8, 64, true, true, false, false, false, 201088, 131072, 1e-5f, A::SILU, {128, 0}, 32, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(LLM::llm_arch_to_str[r.arch]);
        std::string error;
        LLMConfig c = LLMConfig::detect_from_weights(Dir().map, P, r.arch, &error);
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(c.arch, r.arch);
        EXPECT_EQ(c.num_layers, 0);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.intermediate_size, r.inter);
        EXPECT_EQ(c.num_heads, r.heads);
        EXPECT_EQ(c.num_kv_heads, r.kv);
        EXPECT_EQ(c.head_dim, r.head_dim);
        EXPECT_EQ(c.attn_bias, r.attn_bias);
        EXPECT_EQ(c.o_proj_bias, r.o_bias);
        EXPECT_EQ(c.qk_norm, r.qk_norm);
        EXPECT_EQ(c.norm_plus_one, r.plus_one);
        EXPECT_EQ(c.scale_embeddings, r.scale_emb);
        EXPECT_EQ(c.vocab_size, r.vocab);
        EXPECT_EQ(c.max_position_embeddings, r.max_pos);
        EXPECT_FLOAT_EQ(c.rms_norm_eps, r.eps);
        EXPECT_EQ(c.mlp_activation, r.act);
        EXPECT_EQ(c.sliding_windows, r.windows);
        EXPECT_EQ(c.num_experts, r.experts);
        EXPECT_EQ(c.num_experts_per_tok, r.per_tok);
        EXPECT_TRUE(c.final_norm);
        EXPECT_FALSE(c.has_vision);
        // The kind of vision tower follows from the architecture alone and is set even though
        // has_vision is false.
        EXPECT_EQ(c.vision.arch, r.arch == LLM::QWEN3_VL ? LLM::LLMVisionArch::QWEN3_VL : LLM::LLMVisionArch::QWEN2_5_VL);
    }
}

TEST(LLMConfig, SizesFromTheWeights) {
    // Sparse layer numbers: the largest decides; widths from the tables.
    Dir d = stack(3, 64, 151936);
    // The six projections also raise the tensor count. Without them the map would hold 7 tensors
    // for the 8 layers expected below, the kind of mismatch that the bad index test wants refused.
    for (int i = 0; i < 3; i++) {
        d.add(P + ".model.layers." + std::to_string(i) + ".self_attn.q_proj.weight", {64, 64});
        d.add(P + ".model.layers." + std::to_string(i) + ".self_attn.k_proj.weight", {64, 64});
    }
    // Index 7 makes 7 + 1 = 8 layers although only the layers 0, 1, 2 and 7 have tensors. Its
    // input width of 96 agrees with the output width of the gate projection on the next line.
    d.add(P + ".model.layers.7.mlp.down_proj.weight", {96, 64});
    d.add(P + ".model.layers.0.mlp.gate_proj.weight", {64, 96});
    // Outside the prefix, so it must not count; if it did, the result would be 41 layers.
    d.add("other.model.layers.40.input_layernorm.weight", {64});
    std::string error;
    LLMConfig c = LLMConfig::detect_from_weights(d.map, P, LLM::QWEN2_5_VL, &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(c.num_layers, 8);
    EXPECT_EQ(c.hidden_size, 64);
    EXPECT_EQ(c.vocab_size, 151936);
    EXPECT_EQ(c.intermediate_size, 96);

    // Fused expert weights give half the fused width, separate ones the width.
    Dir fused = stack(2);
    // Gate and up projections share the second dimension here: 64 / 2 = 32. The separate gate
    // tensor below has 32 there already and is taken as it is.
    fused.add(P + ".model.layers.0.mlp.experts.gate_up_proj.weight", {64, 64, 32});
    EXPECT_EQ(LLMConfig::detect_from_weights(fused.map, P, LLM::GPT_OSS_20B).intermediate_size, 32);
    Dir split = stack(2);
    split.add(P + ".model.layers.0.mlp.experts.gate_proj.weight", {64, 32, 32});
    EXPECT_EQ(LLMConfig::detect_from_weights(split.map, P, LLM::GPT_OSS_20B).intermediate_size, 32);
}

TEST(LLMConfig, HeadCountRulesByDepth) {
    struct Row {
        LLMArch arch;
        int64_t layers, hidden;
        int heads;
        bool final_norm;
    };
    // With 28 layers the two Qwen 3 kinds drop from 32 heads to 16, while QWEN2_5_VL keeps its 28.
    // Depth 50 alone changes nothing for QWEN3_VL: only together with a hidden size of 5120 does
    // it give 64 heads and no final norm.
    const std::vector<Row> rows = {
        {LLM::QWEN3, 28, 64, 16, true},    {LLM::QWEN3, 36, 64, 32, true},     {LLM::QWEN3_VL, 28, 64, 16, true},
        {LLM::QWEN3_VL, 50, 5120, 64, false}, {LLM::QWEN3_VL, 50, 64, 32, true}, {LLM::QWEN2_5_VL, 28, 64, 28, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(LLM::llm_arch_to_str[r.arch]) + " " + std::to_string(r.layers));
        Dir d;
        d.add(P + ".model.embed_tokens.weight", {r.hidden, 16});
        // The rest of the name is arbitrary, since the layer number alone is what counts.
        for (int64_t i = 0; i < r.layers; i++) d.add(P + ".model.layers." + std::to_string(i) + ".x.weight", {1});
        LLMConfig c = LLMConfig::detect_from_weights(d.map, P, r.arch);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.num_heads, r.heads);
        EXPECT_EQ(c.final_norm, r.final_norm);
    }
}

TEST(LLMConfig, VisionTensors) {
    struct Row {
        LLMArch arch;
        int blocks;
        std::vector<int32_t> deepstack;
    };
    // The deepstack layers depend on both the architecture and the tower's depth: QWEN3_VL has a
    // set for 24 and one for 27 blocks, none for 4, and QWEN2_5_VL has none even with 24.
    const std::vector<Row> rows = {
        {LLM::QWEN3_VL, 24, {5, 11, 17}}, {LLM::QWEN3_VL, 27, {8, 16, 24}}, {LLM::QWEN3_VL, 4, {}},
        {LLM::QWEN2_5_VL, 24, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.blocks);
        Dir d = stack(1);
        // Two patch projections instead of one mark the split patch embedding. The shape reads
        // patch width, patch height, channels and tower width.
        d.add(P + ".visual.patch_embed.proj.0.weight", {14, 14, 3, 1152});
        d.add(P + ".visual.patch_embed.proj.1.weight", {14, 14, 3, 1152});
        // Only the last block needs a tensor: index 23 gives 24 blocks. A q_proj of its own,
        // rather than one fused tensor, marks the split query, key and value.
        d.add(P + ".visual.blocks." + std::to_string(r.blocks - 1) + ".attn.q_proj.weight", {1152, 1152});
        d.add(P + ".visual.blocks.0.mlp.linear_fc1.weight", {1152, 4304});
        // The output width is the second dimension, 2560; the input is 4 x 1152 = 4608.
        d.add(P + ".visual.merger.linear_fc2.weight", {4608, 2560});
        LLMConfig c = LLMConfig::detect_from_weights(d.map, P, r.arch);
        EXPECT_TRUE(c.has_vision);
        EXPECT_TRUE(c.vision_split_qkv);
        EXPECT_TRUE(c.vision.split_patch_embed);
        EXPECT_EQ(c.vision.patch_size, 14);
        EXPECT_EQ(c.vision.in_channels, 3);
        EXPECT_EQ(c.vision.hidden_size, 1152);
        EXPECT_EQ(c.vision.num_layers, r.blocks);
        EXPECT_EQ(c.vision.intermediate_size, 4304);
        EXPECT_EQ(c.vision.out_hidden_size, 2560);
        EXPECT_EQ(c.vision.deepstack_layers, r.deepstack);
        EXPECT_EQ(c.num_layers, 1);  // vision blocks never count as text layers
    }
}

TEST(LLMConfig, BadLayerIndicesFailTheLoad) {
    // In order: not a number, negative, too large for 32 bits, and a plain number that would mean
    // 501 layers in a directory of 4 tensors.
    const std::vector<std::string> bad = {
        ".model.layers.x1.input_layernorm.weight",
        ".model.layers.-3.input_layernorm.weight",
        ".model.layers.99999999999.input_layernorm.weight",
        ".model.layers.500.input_layernorm.weight",  // more layers than tensors
    };
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        Dir d = stack(2);
        d.add(P + name, {64});
        std::string error;
        // The returned configuration is dropped on purpose; the error string is the only sign of
        // failure looked at.
        LLMConfig::detect_from_weights(d.map, P, LLM::QWEN3, &error);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
