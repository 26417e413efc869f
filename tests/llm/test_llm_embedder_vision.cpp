/*
 * Checks how the embedder turns reference images and media items into spliced prompt tokens, using
 * tiny models written to disk and run on the CPU. The first tests need no model: they feed tables
 * of numbers to the resize, label and token-type functions. The others build a VisionEmbedder,
 * pass images through ConditionerParams, then inspect the blocks and splice indices, the finished
 * condition, or both. One test also compares the condition with the text runner fed stored tower
 * outputs directly. Refused inputs are recognised by an empty condition plus a logged error, so
 * those tests capture the log around the call.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/log_capture.h"
#include "conditioning/llm_embedder.h"
#include "llm/llm_fixture.h"
#include "llm/llm_vision_fixture.h"

namespace {

// Has no trailing dot; the dot is added where the prefix is joined to tensor names.
const std::string kPrefix = "text_encoders.llm";
using qd_test::cpu;

// A conditioner over a tiny text model with its full token table and a
// tiny vision tower (fused qkv, 3-D kernel), vision on, loaded from a file
// written at test time.
struct VisionEmbedder {
    std::shared_ptr<ModelManager> mm = std::make_shared<ModelManager>();
    std::unique_ptr<LLMEmbedder> e;

    // Order matters: the file must exist before the loader opens it, names must be converted
    // before the embedder reads the storage map, and the embedder must exist before its parameter
    // tensors can be registered with the manager.
    VisionEmbedder(SDVersion version, const qd_test::LLMVisionTestSpec& v) {
        qd_test::LLMTestSpec spec = qd_test::vision_text_spec(v);
        // Prompts go through the embedder's own tokenizer, so the embedding table needs rows up to
        // the high ids of the special tokens, however small the rest of the model is.
        spec.vocab = v.arch == "qwen3vl" ? 151936 : 152064;
        std::string error;
        // The vision spec's tag is part of the name, which keeps the files of different towers
        // apart in the cache.
        const std::string path = qd_test::ensure_cached_model(
            "llm-vision-fullvocab-" + qd_test::vision_spec_tag(v) + ".safetensors",
            [&](const std::string& p, std::string* err) {
                std::vector<qd_test::TestModelTensor> tensors = qd_test::llm_test_tensors(spec, "");
                std::vector<qd_test::TestModelTensor> tower =
                    qd_test::llm_vision_test_tensors(v, "", kPrefix + ".");
                tensors.insert(tensors.end(), tower.begin(), tower.end());
                return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, err);
            },
            &error);
        // EXPECT and not ASSERT: a fatal assertion returns from its function, which GoogleTest
        // does not allow in a constructor. A failure is recorded and construction carries on.
        EXPECT_FALSE(path.empty()) << error;
        EXPECT_TRUE(mm->loader.init_from_file(path, kPrefix + "."));
        mm->loader.convert_tensors_name();
        e = std::make_unique<LLMEmbedder>(cpu(), mm->loader.tensor_storage_map, version, true, mm);
        EXPECT_TRUE(e->llm->enable_vision);
        std::map<std::string, ggml_tensor*> params;
        e->get_param_tensors(params);
        // Validation runs only if registration succeeded, because of the short circuit.
        EXPECT_TRUE(mm->register_param_tensors("LLM", params, ModelManager::Resident, cpu(), cpu()) &&
                    mm->validate_registered_tensors());
    }
    ~VisionEmbedder() {
        // Members would otherwise be destroyed in reverse order of declaration, e before mm. The
        // manager has e's tensors registered, so this struct's reference to it is dropped first.
        mm.reset();
        e.reset();
    }
};

qd_test::LLMVisionTestSpec qwen25_tower() {
    qd_test::LLMVisionTestSpec v;
    v.arch   = "qwen2.5vl";
    v.layers = 8;
    return v;
}

qd_test::LLMVisionTestSpec qwen3_tower() {
    qd_test::LLMVisionTestSpec v;
    v.arch   = "qwen3vl";
    v.layers = 24;
    return v;
}

// Reference image k [W, H, 3, 1] in [0, 1] (the stream the reference script uses).
sd::Tensor<float> reference_image(int k, int64_t w, int64_t h) {
    // k is part of the stream's name, so image 0 and image 1 draw from differently named inputs.
    sd::Tensor<float> t = qd_test::fixture_input("llm_vision.ref" + std::to_string(k), {w, h, 3, 1});
    // Maps [-1, 1] onto [0, 1]: -1 becomes 0, 0 becomes 0.5 and 1 stays 1.
    for (float& x : t.values()) x = (x + 1.0f) * 0.5f;
    return t;
}

// A flat picture for tests that look at sizes and positions and not at pixel values. Width comes
// first here, while the resize table above all puts height first.
sd::Tensor<float> grey(int64_t w, int64_t h, float value) {
    return sd::Tensor<float>({w, h, 3, 1}, std::vector<float>(static_cast<size_t>(w * h * 3), value));
}

// ------------------------------------------------------------------ sizing

TEST(LLMEmbedderVision, ResizeImageDims) {
    struct Row {
        int64_t h, w;            // source
        int64_t h0, w0;          // initial target
        // The unit depends on the mode: pixels of area for AREA, pixels of one side for
        // LONGEST_SIDE. So 313600 is 560 x 560 and 147456 is 384 x 384; a 100 x 100 source scaled
        // to a side of 384 is 13.7 groups of 28, ceiled to 14, giving 392.
        int64_t min_value, max_value;
        RefImageResizeMode mode;
        int64_t want_h, want_w;
    };
    const std::vector<Row> rows = {
        // area over the maximum: scaled down, floored to multiples of 28
        {1024, 1024, 1036, 1036, 147456, 313600, RefImageResizeMode::AREA, 560, 560},
        // area under the minimum: scaled up, ceiled
        {100, 100, 112, 112, 147456, 313600, RefImageResizeMode::AREA, 392, 392},
        // longest side over the maximum
        {768, 1024, 756, 1036, 384, 560, RefImageResizeMode::LONGEST_SIDE, 420, 560},
        // a fixed target scales to it from above or below, rounding
        {768, 1024, 756, 1036, 768, 768, RefImageResizeMode::LONGEST_SIDE, 588, 756},
        {192, 256, 196, 252, 768, 768, RefImageResizeMode::LONGEST_SIDE, 588, 756},
        // mode 0 keeps the initial size
        {1024, 1024, 1036, 1036, 147456, 313600, RefImageResizeMode::NONE, 1036, 1036},
        // inside the limits: unchanged
        {500, 500, 504, 504, 147456, 313600, RefImageResizeMode::AREA, 504, 504},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.h) + "x" + std::to_string(r.w));
        // h and w are both input and output: they enter as the initial target and are overwritten
        // when the limits call for another size. For the fixed target 768, 768 x 1024 scales by
        // 0.75 to 576 x 768, which rounds to 21 and 27 groups of 28, or 588 x 756.
        int64_t h = r.h0, w = r.w0;
        EXPECT_TRUE(LLMEmbedder::resize_image_dims(r.h, r.w, h, w, 28, r.min_value, r.max_value, r.mode));
        EXPECT_EQ(h, r.want_h);
        EXPECT_EQ(w, r.want_w);
    }
    // An empty source has nothing to scale: refused, targets untouched.
    for (const auto& src : {std::pair<int64_t, int64_t>{0, 100}, {100, 0}}) {
        int64_t h = 28, w = 28;
        EXPECT_FALSE(LLMEmbedder::resize_image_dims(src.first, src.second, h, w, 28, 147456, 313600,
                                                    RefImageResizeMode::AREA));
        EXPECT_EQ(h, 28);
        EXPECT_EQ(w, 28);
    }
}

// Video frames are labelled in pairs with the mean of their times, and an odd last frame keeps its
// own: 0.0 and 0.4 give 0.2, then 0.8 stands alone. In the row with four frames and two times, the
// second label fits the half-second default: (1.0 + 1.5) / 2 = 1.25, printed as 1.2.
TEST(LLMEmbedderVision, MiniMaxVideoLabelsAndTokenTypes) {
    struct LabelRow {
        size_t frames;
        std::vector<float> times;
        std::vector<std::string> want;
    };
    const std::vector<LabelRow> labels = {
        {3, {0.0f, 0.4f, 0.8f}, {"<0.2 seconds>", "<0.8 seconds>"}},
        // without times 0.5 s a frame: 0.25 and 1.0 before printing
        {3, {}, {"<0.2 seconds>", "<1.0 seconds>"}},
        {4, {0.0f, 1.0f}, {"<0.5 seconds>", "<1.2 seconds>"}},
        {1, {}, {"<0.0 seconds>"}},
    };
    for (const LabelRow& r : labels) {
        EXPECT_EQ(minimax_video_block_labels(r.frames, r.times), r.want);
    }
    struct TypeRow {
        std::vector<std::pair<int, int64_t>> blocks;  // (splice index, tokens)
        int64_t n_tokens;
        std::vector<int> want;
    };
    // A block zeroes its own tokens and one neighbour on either side, where the vision markers
    // sit: index 3 with 4 tokens clears 2 to 7. The second and third rows put a block at the very
    // start and end, where the missing neighbour must be clipped and not written out of range.
    const std::vector<TypeRow> types = {
        {{{3, 4}, {12, 2}}, 16, {1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1}},
        {{{0, 2}}, 4, {0, 0, 0, 1}},
        {{{2, 2}}, 4, {1, 0, 0, 0}},
        {{}, 3, {1, 1, 1}},
    };
    for (const TypeRow& r : types) {
        LLM::HostEmbeds embeds;
        for (const auto& b : r.blocks) embeds.emplace_back(b.first, sd::Tensor<float>({8, b.second}));
        sd::Tensor<int> t = minimax_token_types(embeds, r.n_tokens);
        EXPECT_EQ(t.values(), r.want);
    }
}

// ------------------------------------------------------------------ reference images end to end

TEST(LLMEmbedderVision, QwenImageReferenceImagesMatchTheRunnerFedTheReferenceTower) {
    VisionEmbedder ve(VERSION_QWEN_IMAGE, qwen25_tower());
    LLMEmbedder& e = *ve.e;
    // At 28 pixels a token these give 3 x 2 = 6 and 2 x 2 = 4 tokens. Resizing is turned off below
    // so that the sizes stay those of the stored reference outputs.
    const std::vector<sd::Tensor<float>> refs = {reference_image(0, 84, 56), reference_image(1, 56, 56)};
    ConditionerParams params;
    params.text                            = "a red cube";
    params.ref_images                      = &refs;
    params.ref_image_params.vlm_resize_mode = RefImageResizeMode::NONE;
    SDCondition cond = e.get_learned_condition(2, params);
    ASSERT_FALSE(cond.context.empty());

    // The same prompt built by hand: the reference tower's tokens at 70 and
    // 70 + 6 + 7, the runner fed them directly.
    const qd_test::VisionReference r0 = qd_test::read_vision_reference("qwen25vl_ref0_84x56");
    const qd_test::VisionReference r1 = qd_test::read_vision_reference("qwen25vl_ref1_56x56");
    ASSERT_EQ(r0.tokens, 6);
    ASSERT_EQ(r1.tokens, 4);
    LLMVisionPrompt vision;
    std::string error;
    ASSERT_TRUE(e.build_reference_blocks(2, params, "", &vision, &error)) << error;
    ASSERT_EQ(vision.image_embeds.size(), 2u);
    EXPECT_EQ(vision.image_embeds[0].first, 70);
    EXPECT_EQ(vision.image_embeds[1].first, 83);
    LLMPromptPlan plan;
    ASSERT_TRUE(e.plan_prompt(params, true, vision.blocks, &plan, &error)) << error;
    LLMTokens t = e.tokenize(plan.text, plan.attn_range, 0, 100000000, false);
    const int32_t pad = e.tokenizer->encode("<|image_pad|>", nullptr)[0];
    for (int i = 70; i < 76; i++) EXPECT_EQ(t.ids[static_cast<size_t>(i)], pad) << i;
    for (int i = 83; i < 87; i++) EXPECT_EQ(t.ids[static_cast<size_t>(i)], pad) << i;
    // The tokens just outside the first run must differ from the pad, which proves the run is
    // exactly 6 long and not merely at least 6.
    EXPECT_NE(t.ids[69], pad);
    EXPECT_NE(t.ids[76], pad);

    LLM::HostEmbeds fed = {{70, sd::Tensor<float>({64, 6}, r0.outputs[0])},
                           {83, sd::Tensor<float>({64, 4}, r1.outputs[0])}};
    const int64_t T = static_cast<int64_t>(t.ids.size());
    std::vector<float> mask(static_cast<size_t>(T * T));
    for (int64_t i = 0; i < T; i++) {
        for (int64_t j = 0; j < T; j++) {
            // Row i may attend to columns up to i. A quarter of -FLT_MAX is used because the
            // padding term below can be added to the same cell: the sum, -FLT_MAX / 2, is still
            // finite, while two full -FLT_MAX would overflow to minus infinity.
            float v = j > i ? -FLT_MAX / 4 : 0.0f;
            if (!t.mask.empty() && t.mask[static_cast<size_t>(j)] == 0.0f) v += -FLT_MAX / 4;
            mask[static_cast<size_t>(i * T + j)] = v;
        }
    }
    sd::Tensor<float> direct = e.llm->compute(2, sd::Tensor<int>({T}, std::vector<int>(t.ids.begin(), t.ids.end())),
                                              sd::Tensor<float>({T, T}, mask), fed, {});
    ASSERT_FALSE(direct.empty());
    // The condition leaves out the first 64 tokens of the prompt, while the direct run returns all
    // T.
    ASSERT_EQ(cond.context.shape()[1], T - 64);
    ASSERT_EQ(direct.shape(), (std::vector<int64_t>{64, T}));
    double peak = 0, diff = 0;
    for (int64_t i = 0; i < (T - 64) * 64; i++) {
        // Skips those 64 tokens, at 64 values per token, to line up with the start of the
        // condition.
        const float want = direct.data()[64 * 64 + i];
        peak             = std::max(peak, static_cast<double>(std::fabs(want)));
        diff             = std::max(diff, static_cast<double>(std::fabs(cond.context.data()[i] - want)));
    }
    // Without this, two all-zero outputs would pass the relative bound below.
    EXPECT_GT(peak, 0.0);
    EXPECT_LE(diff, 1e-4 * peak);
}

// The second index is the first plus the first image's tokens plus 7 tokens between the two runs:
// 70 + 100 + 7 = 177. For the other tower a token covers 32 pixels, so 56 has to round up to 64,
// giving 2 x 2 tokens and 70 + 4 + 7 = 81.
TEST(LLMEmbedderVision, SpliceIndicesFollowEachVersionsBlocks) {
    struct Row {
        SDVersion version;
        std::vector<std::pair<int64_t, int64_t>> sizes;  // W x H of each image (mode none)
        std::vector<int> want;                          // splice indices
    };
    const std::vector<Row> rows = {
        // 280 x 280 -> 100 tokens, 224 x 224 -> 64 tokens
        {VERSION_QWEN_IMAGE, {{280, 280}, {224, 224}}, {70, 177}},
        {VERSION_MAGE_FLOW, {{56, 56}, {56, 56}}, {70, 81}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.version));
        qd_test::LLMVisionTestSpec v = r.version == VERSION_MAGE_FLOW ? qwen3_tower() : qwen25_tower();
        VisionEmbedder ve(r.version, v);
        std::vector<sd::Tensor<float>> refs;
        for (const auto& s : r.sizes) refs.push_back(grey(s.first, s.second, 0.5f));
        ConditionerParams params;
        params.text                             = "x";
        params.ref_images                       = &refs;
        params.ref_image_params.vlm_resize_mode = RefImageResizeMode::NONE;
        LLMVisionPrompt vision;
        std::string error;
        ASSERT_TRUE(ve.e->build_reference_blocks(2, params, "", &vision, &error)) << error;
        ASSERT_EQ(vision.image_embeds.size(), r.want.size());
        for (size_t k = 0; k < r.want.size(); k++) EXPECT_EQ(vision.image_embeds[k].first, r.want[k]);
        const std::string label = r.version == VERSION_MAGE_FLOW ? "Image 2: " : "Picture 2: ";
        EXPECT_NE(vision.blocks.find(label), std::string::npos);
    }
}

// One embedder serves every row, so a refused request must also leave it able to handle the next.
// In the last row 2000 x 1400 becomes 71 x 50 groups: that is 3550 merged tokens but 14200
// patches, and it is the patch count that exceeds the limit.
TEST(LLMEmbedderVision, ImagesTheTowerCannotTakeFailTheRequest) {
    VisionEmbedder ve(VERSION_QWEN_IMAGE, qwen25_tower());
    struct Row {
        sd::Tensor<float> image;
        RefImageResizeMode mode;
        const char* message;
    };
    const std::vector<Row> rows = {
        {sd::Tensor<float>(), RefImageResizeMode::AREA, "is empty or not one picture"},
        {sd::Tensor<float>({0, 10, 3, 1}), RefImageResizeMode::AREA, "is empty or not one picture"},
        {grey(10, 10, 0.5f), RefImageResizeMode::NONE, "smaller than one 28-pixel patch group"},
        {grey(2000, 1400, 0.5f), RefImageResizeMode::NONE, "more than the 8192"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        const std::vector<sd::Tensor<float>> refs = {r.image};
        ConditionerParams params;
        params.text                             = "x";
        params.ref_images                       = &refs;
        params.ref_image_params.vlm_resize_mode = r.mode;
        // Created anew for each row and before the call, so a message from an earlier row cannot
        // satisfy this one.
        LogCapture logs;
        EXPECT_TRUE(ve.e->get_learned_condition(2, params).empty());
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
    }
}

// ------------------------------------------------------------------ MiniMax-H3 media

TEST(LLMEmbedderVision, MiniMaxMediaBlocks) {
    VisionEmbedder ve(VERSION_MINIMAX_H3, qwen3_tower());
    std::vector<MiniMaxH3PresentationItem> items(3);
    // Kind 2 is audio, 0 a picture and 1 a video, as the expected labels show. The audio item has
    // no frames: it adds a label to the text but no embedding.
    items[0].kind   = 2;
    items[1].kind   = 0;
    items[1].frames = {grey(64, 64, 0.3f)};
    items[2].kind   = 1;
    // Three frames make two blocks: the first pair, then the last frame alone. The 96-wide second
    // frame has to be brought to the size of the first.
    items[2].frames = {grey(64, 64, 0.2f), grey(96, 64, 0.4f), grey(64, 64, 0.6f)};
    items[2].frame_times = {0.0f, 0.4f, 0.8f};
    ConditionerParams params;
    params.text        = "a walk";
    params.media_items = &items;
    LLMVisionPrompt vision;
    std::string error;
    ASSERT_TRUE(ve.e->build_minimax_media(2, params, &vision, &error)) << error;
    EXPECT_EQ(vision.blocks.find("<Audio 1>: <Picture 1>: <|vision_start|>"), 0u);
    EXPECT_NE(vision.blocks.find("<Video 1>: <0.2 seconds><|vision_start|>"), std::string::npos);
    // The second block follows the first directly with its own time; the video's label is not
    // repeated.
    EXPECT_NE(vision.blocks.find("<|vision_end|><0.8 seconds><|vision_start|>"), std::string::npos);
    // One picture and two video blocks, each 2 x 2 merged tokens (the last
    // frame of a block is resized to the first's 64 x 64).
    ASSERT_EQ(vision.image_embeds.size(), 3u);
    // The outer index here is the tower level, not the image; each level holds one entry per
    // image, at the same splice index as the main embedding. That both counts are 3 is a
    // coincidence of this input.
    ASSERT_EQ(vision.deepstack_embeds.size(), 3u);
    ASSERT_EQ(vision.grids.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(vision.image_embeds[i].second.shape(), (std::vector<int64_t>{64, 4}));
        EXPECT_EQ(vision.grids[i].index, vision.image_embeds[i].first);
        // size counts merged tokens while patch_h and patch_w count patches before merging: 4 x 4
        // patches in groups of 2 x 2 make 4 tokens.
        EXPECT_EQ(vision.grids[i].size, 4);
        EXPECT_EQ(vision.grids[i].patch_h, 4);
        EXPECT_EQ(vision.grids[i].patch_w, 4);
        for (const auto& list : vision.deepstack_embeds) EXPECT_EQ(list[i].first, vision.image_embeds[i].first);
    }
    SDCondition cond = ve.e->get_learned_condition(2, params);
    ASSERT_FALSE(cond.context.empty());
    const int64_t L = cond.context.shape()[1];
    // Equality holds only if splice indices and the condition's tokens count from the same start,
    // so trimming leading tokens from this condition would break it.
    ASSERT_EQ(cond.token_types.values(), minimax_token_types(vision.image_embeds, L).values());
    int zeros = 0;
    for (int v : cond.token_types.values()) zeros += v == 0 ? 1 : 0;
    // Three blocks, each with 4 image tokens and its 2 vision markers, make 18 zeros.
    EXPECT_EQ(zeros, 3 * (4 + 2));
}

// A picture item needs exactly one frame and a video at least one. Some expected messages are the
// text of the failed check itself, so rewording those conditions in the embedder breaks this test.
// The fifth row puts the bad frame second, which shows that checking does not stop at the first
// frame.
TEST(LLMEmbedderVision, MalformedMediaItemsFailTheRequest) {
    VisionEmbedder ve(VERSION_MINIMAX_H3, qwen3_tower());
    struct Row {
        int kind;
        std::vector<sd::Tensor<float>> frames;
        const char* message;
    };
    const std::vector<Row> rows = {
        {0, {}, "item.frames.size() == 1"},
        {0, {grey(64, 64, 0.5f), grey(64, 64, 0.5f)}, "item.frames.size() == 1"},
        {1, {}, "!item.frames.empty()"},
        {0, {sd::Tensor<float>()}, "is empty or not one picture"},
        {1, {grey(64, 64, 0.5f), sd::Tensor<float>({64, 64, 3, 2})}, "not one picture"},
        {0, {sd::Tensor<float>({64, 64, 4, 1})}, "4 channels"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        std::vector<MiniMaxH3PresentationItem> items(1);
        items[0].kind   = r.kind;
        items[0].frames = r.frames;
        ConditionerParams params;
        params.text        = "x";
        params.media_items = &items;
        LogCapture logs;
        EXPECT_TRUE(ve.e->get_learned_condition(2, params).empty());
        EXPECT_TRUE(logs.has(SD_LOG_LEVEL_ERROR, r.message));
    }
}

}  // namespace
