/*
 * Checks how a TensorStorage record reports its size, prints itself and is filtered by name.
 * Records are built either by the default constructor or from a type, an extent array, a rank and
 * an offset, then queried directly, so no model file is read. The name filter is tested separately
 * with a table of names and expected answers.
 */
#include <gtest/gtest.h>

#include "core/tensor/tensor_storage.h"

namespace {

TEST(TensorStorage, DefaultsAreTheEmptyRecord) {
    TensorStorage ts;
    EXPECT_EQ(ts.type, GGML_TYPE_F32);
    EXPECT_EQ(ts.requested_type, GGML_TYPE_COUNT);
    EXPECT_EQ(ts.n_dims, 0);
    EXPECT_EQ(ts.zip_entry_index, -1);
    for (int64_t e : ts.ne) {
        EXPECT_EQ(e, 1);
    }
    // Five extents of 1 make one element, and one F32 element takes 4 bytes, so the default record
    // is not zero-sized.
    EXPECT_EQ(ts.nbytes(), 4u);
}

TEST(TensorStorage, NbytesUsesTypeSizeAndBlockSize) {
    struct Case {
        ggml_type type;
        int64_t ne0, ne1;
        uint64_t expected;
    };
    // Block types are counted in blocks of 32 elements: Q8_0 with 64 x 2 has 2 blocks per row and
    // 2 rows at 34 bytes, which gives 136. An extent of 0 must give 0 bytes.
    const Case cases[] = {
        {GGML_TYPE_Q4_0, 4096, 320, 4096ull * 320 * 18 / 32},  // 737280
        {GGML_TYPE_F16, 3, 5, 30},
        {GGML_TYPE_F32, 0, 7, 0},
        {GGML_TYPE_Q8_0, 64, 2, 2 * 2 * 34},
    };
    for (const Case& c : cases) {
        int64_t ne[2] = {c.ne0, c.ne1};
        TensorStorage ts("t", c.type, ne, 2, 0);
        EXPECT_EQ(ts.nbytes(), c.expected) << ggml_type_name(c.type);
    }
    int64_t ne[2] = {4096, 320};
    EXPECT_EQ(TensorStorage("q", GGML_TYPE_Q4_0, ne, 2, 0).nbytes(), 737280u);
}

TEST(TensorStorage, ToStringShowsSourceFormatLabels) {
    int64_t ne[2] = {3, 2};
    TensorStorage ts("w", GGML_TYPE_F16, ne, 2, 0);
    EXPECT_EQ(ts.to_string(), "w | f16 | 2 [3, 2, 1, 1, 1]");
    // The type is still F16 here, so the flag has to win over the type's own name in the label.
    ts.is_f8_e4m3 = true;
    EXPECT_EQ(ts.to_string(), "w | f8_e4m3 | 2 [3, 2, 1, 1, 1]");
    ts.is_f8_e4m3 = false;
    ts.is_f8_e5m2 = true;
    EXPECT_EQ(ts.to_string(), "w | f8_e5m2 | 2 [3, 2, 1, 1, 1]");
    ts.is_f8_e5m2 = false;
    ts.type = GGML_TYPE_F32;
    ts.is_f64 = true;
    EXPECT_EQ(ts.to_string(), "w | f64 | 2 [3, 2, 1, 1, 1]");
    ts.is_f64 = false;
    ts.type = GGML_TYPE_I32;
    ts.is_i64 = true;
    EXPECT_EQ(ts.to_string(), "w | i64 | 2 [3, 2, 1, 1, 1]");
}

TEST(TensorStorage, UnusedTensorNamesArePrefixMatches) {
    // Only the start of the name counts, with no need for a dot after the prefix: "betas_extra"
    // matches and "model.betas" does not. The lm_head pair shows that a name shorter than its
    // prefix is kept.
    const std::pair<const char*, bool> cases[] = {
        {"betas", true},
        {"betas.0", true},
        {"betas_extra", true},
        {"first_stage_model.betas", false},
        {"model.betas", false},
        {"text_encoders.llm.lm_head.weight", true},
        {"text_encoders.llm.lm_head", false},
        {"model_ema.decay", true},
        {"model_ema.diffusion_modelinput_blocks", true},
        {"cond_stage_model.transformer.text_model.embeddings.position_ids", true},
        {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", false},
        {"Betas", false},
        {"", false},
        {"ztsnr", true},
        {"edm_vpred.sigma_min", true},
        {"denoiser.sigmas", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_unused_tensor(c.first), c.second) << c.first;
    }
}

}  // namespace
