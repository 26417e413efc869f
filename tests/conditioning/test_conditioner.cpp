// The condition record, token weighting and the CLIP conditioner over
// scripted text encoders: chunking, BREAK, weights, the SDXL vector
// condition, failures, and textual-inversion words read from small files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/platform/util.h"
#include "ggml.h"

namespace {

// Captures log messages while it lives. The callback gets this object's address as its data, so a
// Logs must stay where it was built, and two must not overlap: the later one takes the callback
// over.
struct Logs {
    std::vector<std::pair<sd_log_level_t, std::string>> lines;
    Logs() {
        sd_set_log_callback(
            [](sd_log_level_t level, const char* text, void* data) {
                static_cast<Logs*>(data)->lines.emplace_back(level, text);
            },
            this);
    }
    // Clears the callback, because its data pointer would otherwise outlive the object. An earlier
    // callback is not put back.
    ~Logs() { sd_set_log_callback(nullptr, nullptr); }
    // Needs both the exact level and the text as a substring, so the right message logged at the
    // wrong level does not count.
    bool has(const std::string& needle, sd_log_level_t level) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Hidden state (c, t) = 1 + ids[t] / 50000 + c / 10000, pooled = pooled_index + 1.
class ScriptedEncoder : public CLIPTextEncoder {
public:
    // The arguments of one encode call, kept by value so that tests can look at them after the
    // conditioner has let go of its buffers.
    struct Call {
        std::vector<int> ids;
        int custom_rows;
        std::vector<float> custom_data;
        uint64_t pooled_index;
        bool pooled;
        int clip_skip;
    };
    int width;
    std::vector<Call> calls;
    // Zero-based index of the call that fails. The default -1 matches no call, since the first one
    // already has index 0.
    int fail_at = -1;
    explicit ScriptedEncoder(int width) : width(width) {}
    int hidden_size() const override { return width; }
    sd::Tensor<float> encode(int, const sd::Tensor<int>& ids, int custom_rows, const float* data, uint64_t pooled_index,
                             bool pooled, int clip_skip) override {
        // Recorded before the failure check, so a failing call is counted in calls too.
        Call c{ids.values(), custom_rows, {}, pooled_index, pooled, clip_skip};
        if (data != nullptr) {
            c.custom_data.assign(data, data + static_cast<size_t>(custom_rows) * width);
        }
        calls.push_back(c);
        // The call was just appended, so size() - 1 is its own index: fail_at = 1 fails the second
        // call.
        if (fail_at == static_cast<int>(calls.size()) - 1) {
            // An empty tensor is how an encoder reports that its run failed.
            return {};
        }
        if (pooled) {
            // The pooled vector has 1280 values whatever width is.
            return sd::Tensor<float>::full({1280}, static_cast<float>(pooled_index + 1));
        }
        // One chunk of 77 tokens, features first as ggml orders them. The loop reads 77 ids, so a
        // shorter id tensor would be read past its end.
        sd::Tensor<float> h({width, 77, 1});
        for (int t = 0; t < 77; t++) {
            for (int k = 0; k < width; k++) {
                // Each value depends on both the token and the feature, so a wrong token or
                // shifted features show up in the context. The begin token 49406 gives 1 + 0.98812
                // = 1.98812 at feature 0. All values are positive, which keeps the mean well away
                // from zero when weights are rescaled.
                h.index({k, t, 0}) = 1.0f + ids.values()[t] / 50000.0f + k / 10000.0f;
            }
        }
        return h;
    }
};

// A conditioner wired to scripted encoders. The encoders are shared with it, so a test can set
// fail_at before a run and read calls afterwards. e2 stays null except for SDXL, and tests check
// it before use.
struct Rig {
    std::shared_ptr<ScriptedEncoder> e1, e2;
    std::shared_ptr<FrozenCLIPEmbedderWithCustomWords> cond;
    explicit Rig(SDVersion v, std::map<std::string, std::string> emb = {}) {
        const CLIPFamily f = clip_family_of(v);
        e1 = std::make_shared<ScriptedEncoder>(f == CLIPFamily::SD2 ? 1024 : 768);
        if (f == CLIPFamily::SDXL) {
            e2 = std::make_shared<ScriptedEncoder>(1280);
        }
        cond = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(v, emb, e1, e2);
    }
};

// Runs one prompt through the conditioner. The default clip_skip of -1 leaves the choice to the
// conditioner, which the tests expect to be 2 for SD2 and SDXL.
SDCondition condition(Rig& s, const std::string& text, int clip_skip = -1, int w = 512, int h = 512,
                      bool zero = false) {
    ConditionerParams p;
    p.text = text;
    p.clip_skip = clip_skip;
    p.width = w;
    p.height = h;
    p.zero_embedding = zero;
    return s.cond->get_learned_condition(1, p);
}

// ------------------------------------------------------------ record and weights

TEST(ApplyTokenWeights, Cases) {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<float> values;
        std::vector<float> weights;
        std::vector<float> expect;
    };
    const float inf = INFINITY;
    // First case traced: {1, 3} weighted by {2, 1} becomes {2, 3}. The mean went from 2 to 2.5, so
    // everything is scaled by 2 / 2.5 = 0.8, giving {1.6, 2.4}. With all weights 0 the new mean is
    // 0 and there is nothing to scale by, so the result stays zero.
    const Case cases[] = {
        {{1, 2}, {1.0f, 3.0f}, {2.0f, 1.0f}, {1.6f, 2.4f}},
        {{1, 2}, {0.0f, inf}, {1.0f, 1.0f}, {0.0f, inf}},          // all 1.0: untouched
        {{2, 2}, {1.0f, 2.0f, 3.0f, 4.0f}, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {{3}, {1.0f, 2.0f, 3.0f}, {3.0f}, {1.0f, 2.0f, 3.0f}},      // rescaled back to the mean
        {{2}, {-1.0f, 1.0f}, {3.0f}, {-3.0f, 3.0f}},                // mean 0: no rescale
        {{1, 2}, {inf, 1.0f}, {2.0f, 1.0f}, {inf, 1.0f}},           // infinite mean: weighted only
    };
    for (const Case& c : cases) {
        sd::Tensor<float> out = apply_token_weights(sd::Tensor<float>(c.shape, c.values), c.weights);
        ASSERT_EQ(out.values().size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); i++) {
            // The difference of two infinities is NaN, which fits no tolerance, so these values
            // are checked for being infinite, whatever their sign.
            if (std::isinf(c.expect[i])) {
                EXPECT_TRUE(std::isinf(out.values()[i]));
            } else {
                EXPECT_NEAR(out.values()[i], c.expect[i], 1e-6f) << i;
            }
        }
    }
    EXPECT_TRUE(apply_token_weights(sd::Tensor<float>(), {2.0f}).empty());
}

TEST(SDConditionRecord, EmptyAndMove) {
    SDCondition c;
    EXPECT_TRUE(c.empty());
    // An image embedding entry whose tensor holds nothing must not make the record count as
    // filled.
    c.image_embeds.push_back({3, sd::Tensor<float>()});
    EXPECT_TRUE(c.empty());
    c.ref_latents.push_back(sd::Tensor<float>::ones({2}));
    EXPECT_FALSE(c.empty());
    SDCondition copy = c;
    SDCondition moved = std::move(c);
    // Reading c after the move is deliberate: a moved-from record has to report itself empty,
    // while the copy taken earlier keeps its own values.
    EXPECT_TRUE(c.empty());
    EXPECT_FALSE(moved.empty());
    EXPECT_EQ(copy.ref_latents[0].values(), moved.ref_latents[0].values());
    SDCondition only_ids;
    only_ids.token_types = sd::Tensor<int>::ones({1});
    EXPECT_FALSE(only_ids.empty());
}

// The first 128 values are cosines and the last 128 sines of the size times a falling frequency.
// Size 0 therefore gives ones, then zeros, and the first frequency is 1, so entries 0 and 128 are
// the plain cosine and sine of 768.
TEST(SdxlSizeEmbedding, ZeroIsOnesThenZeros) {
    std::vector<float> e = sdxl_size_embedding(0.0f);
    ASSERT_EQ(e.size(), 256u);
    for (int i = 0; i < 128; i++) {
        EXPECT_EQ(e[i], 1.0f);
        EXPECT_EQ(e[128 + i], 0.0f);
    }
    std::vector<float> v = sdxl_size_embedding(768.0f);
    EXPECT_FLOAT_EQ(v[0], std::cos(768.0f));
    EXPECT_FLOAT_EQ(v[128], std::sin(768.0f));
}

// ------------------------------------------------------------ CLIP conditioner

TEST(ClipConditioner, EmptyPromptIsOneChunk) {
    // clip_skip_in is what the request says and clip_skip_used what the encoder must be handed.
    // Here 0 turns into 1 for SD1 and -1 into 2 for SD2, while an explicit 3 passes through
    // unchanged.
    struct Case {
        SDVersion version;
        int pad;
        int width;
        int clip_skip_in, clip_skip_used;
    };
    const Case cases[] = {
        {VERSION_SD1, 49407, 768, 0, 1},
        {VERSION_SD1, 49407, 768, 3, 3},
        {VERSION_SD2, 0, 1024, -1, 2},
    };
    for (const Case& c : cases) {
        Rig s(c.version);
        SDCondition cond = condition(s, "", c.clip_skip_in);
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{c.width, 77, 1}));
        EXPECT_TRUE(cond.pooled.empty());
        ASSERT_EQ(s.e1->calls.size(), 1u);
        const auto& ids = s.e1->calls[0].ids;
        EXPECT_EQ(ids[0], 49406);
        EXPECT_EQ(ids[1], 49407);
        // After the begin and end tokens the rest of the chunk is padding: SD1 repeats the end
        // token, SD2 uses 0.
        for (int i = 2; i < 77; i++) {
            EXPECT_EQ(ids[i], c.pad) << i;
        }
        EXPECT_EQ(s.e1->calls[0].clip_skip, c.clip_skip_used);
        // Without SDXL there is no pooled run, so the single recorded call is the hidden-state
        // one.
        EXPECT_FALSE(s.e1->calls[0].pooled);
    }
}

TEST(ClipConditioner, LongPromptsMakeMoreChunks) {
    struct Case {
        int words;
        size_t chunks;
    };
    // A chunk of 77 has room for 75 tokens between its begin and end tokens. 75 words fill one,
    // the 76th opens a second, and 151 = 75 + 75 + 1 needs three.
    for (const Case& c : {Case{75, 1}, Case{76, 2}, Case{150, 2}, Case{151, 3}}) {
        Rig s(VERSION_SD1);
        std::string text;
        for (int i = 0; i < c.words; i++) {
            text += "a ";
        }
        SDCondition cond = condition(s, text);
        EXPECT_EQ(s.e1->calls.size(), c.chunks) << c.words;
        // The encoder runs once per chunk and the results are joined along the token axis, so
        // three chunks give 3 * 77 = 231 tokens.
        EXPECT_EQ(cond.context.shape()[1], static_cast<int64_t>(77 * c.chunks));
        for (const auto& call : s.e1->calls) {
            EXPECT_EQ(call.ids[0], 49406);
            EXPECT_EQ(call.ids[76], 49407);
        }
    }
}

TEST(ClipConditioner, BreakStartsANewChunk) {
    Rig s(VERSION_SD1);
    // Tokenized without padding, so the word's own id can be read at index 1 instead of being
    // written into the test.
    auto plain = s.cond->tokenize("dog", 0, 0, false);
    ASSERT_EQ(plain.first.size(), 3u);  // begin, dog, end
    const int dog = plain.first[1];
    auto tokens = s.cond->tokenize("cat BREAK dog", 77, 77, true);
    ASSERT_EQ(tokens.first.size(), 154u);
    // Index 77 is the second chunk's begin token, so the first word after BREAK sits at 78. The
    // rest of the first chunk, after "cat" at index 1, must be end tokens.
    EXPECT_EQ(tokens.first[77 + 1], dog);
    for (int i = 2; i < 77; i++) {
        EXPECT_EQ(tokens.first[i], 49407) << i;
    }
}

TEST(ClipConditioner, BreakInsideBracketsStillBreaksTheChunk) {
    Rig s(VERSION_SD1);
    const int over = s.cond->tokenize("over", 0, 0, false).first[1];
    // BREAK stands at top level, in round brackets, in square brackets, and in brackets where one
    // of the two opened is left unclosed. All four must split at the same place.
    for (const std::string text : {"sunrise BREAK over", "(sunrise BREAK over)", "[sunrise BREAK over]",
                                   "((sunrise BREAK over:1.3)"}) {
        SCOPED_TRACE(text);
        auto tokens = s.cond->tokenize(text, 77, 77, true);
        ASSERT_EQ(tokens.first.size(), 154u);
        EXPECT_EQ(tokens.first[77 + 1], over);
        for (float w : tokens.second) {
            EXPECT_GT(w, 0.0f);  // no token carries the marker's weight
        }
    }
}

TEST(ClipConditioner, DeepBracketsGiveAFiniteContext) {
    // Tried with the brackets left open and with all of them closed. A factor applied per bracket
    // compounds: 1.1 to the power of 1000 is about 2.5e41, beyond a float's limit of about 3.4e38,
    // and an infinite weight would spoil the context.
    for (const std::string& close : {std::string(), std::string(1000, ')')}) {
        Rig s(VERSION_SD1);
        SDCondition cond = condition(s, std::string(1000, '(') + "cat" + close);
        ASSERT_FALSE(cond.context.empty());
        // Counted rather than asserted per value, so a broken context gives one failure instead of
        // tens of thousands. The printed size, 0 or 1000, tells which variant it was.
        size_t bad = 0;
        for (float v : cond.context.values()) {
            bad += std::isfinite(v) ? 0 : 1;
        }
        EXPECT_EQ(bad, 0u) << close.size();
    }
}

TEST(ClipConditioner, CancelStopsBetweenChunks) {
    std::string text;
    // 300 words make four chunks, so even stopping after three leaves one that must not be
    // encoded.
    for (int i = 0; i < 75 * 4; i++) {
        text += "a ";
    }
    for (size_t stop_after : {size_t(0), size_t(1), size_t(3)}) {
        Logs logs;
        Rig s(VERSION_SD1);
        ConditionerParams p;
        p.text = text;
        // Turns true once the encoder has run stop_after times. With 0 it is true from the start,
        // and no chunk may be encoded at all.
        p.cancelled = [&] { return s.e1->calls.size() >= stop_after; };
        SDCondition cond = s.cond->get_learned_condition(1, p);
        // Chunks finished before the cancel are dropped, not returned as a shorter context.
        EXPECT_TRUE(cond.context.empty()) << stop_after;
        EXPECT_EQ(s.e1->calls.size(), stop_after);
        EXPECT_TRUE(logs.has("prompt encoding cancelled", SD_LOG_LEVEL_ERROR)) << stop_after;
    }
}

TEST(ClipConditioner, WeightsChangeTheContextButKeepItsMean) {
    Rig a(VERSION_SD1), b(VERSION_SD1);
    SDCondition plain = condition(a, "a cat");
    SDCondition weighted = condition(b, "a (cat:1.5)");
    ASSERT_EQ(plain.context.shape(), weighted.context.shape());
    EXPECT_NE(plain.context.values(), weighted.context.values());
    // Summed in double, because adding up tens of thousands of floats in single precision could
    // drift past the 1e-5 tolerance.
    double m1 = 0, m2 = 0;
    for (size_t i = 0; i < plain.context.values().size(); i++) {
        m1 += plain.context.values()[i];
        m2 += weighted.context.values()[i];
    }
    EXPECT_NEAR(m1 / plain.context.numel(), m2 / weighted.context.numel(), 1e-5);
}

TEST(ClipConditioner, SdxlTwoEncodersAndSizeVector) {
    Rig s(VERSION_SDXL);
    SDCondition cond = condition(s, "a cat", -1, 1024, 768);
    // The context is 768 + 1280 = 2048 features wide, and the pooled vector holds 1280 values plus
    // six size embeddings of 256, which makes 2816.
    ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{2048, 77, 1}));
    ASSERT_EQ(cond.pooled.shape(), (std::vector<int64_t>{2816}));
    // begin, a, cat, end: the first end token sits at 3
    ASSERT_EQ(s.e2->calls.size(), 2u);
    // The second encoder runs twice, first for its hidden state and then for the pooled vector.
    // The failure test below relies on this order.
    const auto& hidden_call = s.e2->calls[0];
    const auto& pooled_call = s.e2->calls[1];
    EXPECT_FALSE(hidden_call.pooled);
    EXPECT_TRUE(pooled_call.pooled);
    EXPECT_EQ(pooled_call.pooled_index, 3u);
    EXPECT_EQ(hidden_call.clip_skip, 2);
    // The two encoders pad differently: the second gets 0 after the end token, the first repeats
    // the end token.
    for (int i = 4; i < 77; i++) {
        EXPECT_EQ(hidden_call.ids[i], 0) << i;
        EXPECT_EQ(s.e1->calls[0].ids[i], 49407) << i;
    }
    // the first encoder's features come first
    EXPECT_FLOAT_EQ(cond.context.index({0, 0, 0}), s.e1->encode(1, sd::Tensor<int>({77}, s.e1->calls[0].ids), 0,
                                                                 nullptr, 0, false, 2).index({0, 0, 0}));
    EXPECT_EQ(cond.pooled.values()[0], 4.0f);  // pooled_index + 1
    // Height comes before width: 768 and 1024, then two zeros, then height and width again.
    // Embedding b starts at 1280 + b * 256, so the last one ends at index 2815.
    const float order[6] = {768, 1024, 0, 0, 768, 1024};
    for (int b = 0; b < 6; b++) {
        std::vector<float> e = sdxl_size_embedding(order[b]);
        for (int k = 0; k < 256; k++) {
            EXPECT_EQ(cond.pooled.values()[1280 + b * 256 + k], e[k]) << b << " " << k;
        }
    }
}

TEST(ClipConditioner, SdxlZeroEmbeddingKeepsPooled) {
    Rig s(VERSION_SDXL);
    SDCondition cond = condition(s, "", -1, 1024, 1024, true);
    for (float v : cond.context.values()) {
        ASSERT_EQ(v, 0.0f);
    }
    // An empty prompt has its end token right after the begin token, so the pooled index is 1 and
    // the scripted value 2. Zeroing the context must leave this alone.
    EXPECT_EQ(cond.pooled.values()[0], 2.0f);  // end token at 1
}

TEST(ClipConditioner, EncoderFailureGivesEmptyConditionWithError) {
    struct Case {
        SDVersion version;
        // Call indices given to fail_at, with -1 for an encoder that works. On the second SDXL
        // encoder, 0 hits the hidden-state run and 1 the pooled run.
        int fail_e1, fail_e2;
        const char* message;
    };
    const Case cases[] = {
        {VERSION_SD1, 0, -1, "text encoder run failed for prompt chunk 1"},
        {VERSION_SDXL, -1, 0, "second text encoder run failed"},
        {VERSION_SDXL, -1, 1, "pooled text encoder run failed"},
    };
    for (const Case& c : cases) {
        Logs logs;
        Rig s(c.version);
        s.e1->fail_at = c.fail_e1;
        if (s.e2) {
            s.e2->fail_at = c.fail_e2;
        }
        SDCondition cond = condition(s, "a cat");
        EXPECT_TRUE(cond.empty()) << c.message;
        EXPECT_TRUE(logs.has(c.message, SD_LOG_LEVEL_ERROR)) << c.message;
    }
    Logs logs;
    // With no encoders at all the conditioner must log an error and return an empty condition
    // instead of using the null pointers.
    FrozenCLIPEmbedderWithCustomWords none(VERSION_SD1, {}, nullptr, nullptr);
    ConditionerParams p;
    p.text = "a cat";
    EXPECT_TRUE(none.get_learned_condition(1, p).empty());
    EXPECT_TRUE(logs.has("text encoder of this model is not loaded", SD_LOG_LEVEL_ERROR));
}

// ------------------------------------------------------------ textual inversion

// A safetensors file with one tensor of rows x width values (PyTorch order).
std::string write_embedding(const std::string& name, int rows, int width, bool f16, float base) {
    const std::string path = ::testing::TempDir() + "/" + name + ".safetensors";
    std::vector<uint8_t> data;
    for (int r = 0; r < rows; r++) {
        for (int k = 0; k < width; k++) {
            // The value tells row and feature apart: with base 0.5, row 1 and feature 10 hold 1.5
            // + 10 / 1024.
            const float v = base + r + k / 1024.0f;
            if (f16) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
                data.insert(data.end(), p, p + 2);
            } else {
                const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
                data.insert(data.end(), p, p + 4);
            }
        }
    }
    // The offsets count from the end of the header, so the only tensor spans 0 to the data size,
    // for example 2 * 768 * 4 = 6144 bytes for two rows of F32.
    std::string header = "{\"emb\":{\"dtype\":\"" + std::string(f16 ? "F16" : "F32") + "\",\"shape\":[" +
                         std::to_string(rows) + "," + std::to_string(width) + "],\"data_offsets\":[0," +
                         std::to_string(data.size()) + "]}}";
    // Trailing spaces are allowed after the JSON and bring the data to a multiple of 8 bytes. The
    // length written below has to be taken after this padding.
    while (header.size() % 8 != 0) {
        header += ' ';
    }
    std::ofstream out(path, std::ios::binary);
    // safetensors starts with the header length as 8 little-endian bytes. Writing n straight from
    // memory, like the values above, relies on a little-endian host.
    const uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

// Picks out the ids of embedding rows, in order and with repeats. The CLIP vocabulary ends with
// the end token 49407, so ids from 49408 on stand for added rows.
std::vector<int> custom_ids(const std::vector<int>& ids) {
    std::vector<int> out;
    for (int id : ids) {
        if (id >= 49408) {
            out.push_back(id);
        }
    }
    return out;
}

TEST(TextualInversion, WordsBecomeCustomRows) {
    Logs logs;
    const std::string two = write_embedding("two_rows", 2, 768, false, 0.5f);
    // Registered in mixed case but written in lower and upper case below, so the lookup has to
    // ignore case.
    Rig s(VERSION_SD1, {{"MyWord", two}});
    auto first = s.cond->tokenize("a myword cat", 77, 77, true);
    EXPECT_EQ(custom_ids(first.first), (std::vector<int>{49408, 49409}));
    EXPECT_EQ(s.cond->custom_row_count, 2);
    // in any letter case, read only once
    auto again = s.cond->tokenize("MYWORD", 77, 77, true);
    EXPECT_EQ(custom_ids(again.first), (std::vector<int>{49408, 49409}));
    EXPECT_EQ(s.cond->custom_row_count, 2);
    // The unchanged row count and this message together show that the second use took the rows
    // already held.
    EXPECT_TRUE(logs.has("embedding already read in: myword", SD_LOG_LEVEL_DEBUG));
    // the encoder gets the rows
    condition(s, "myword");
    // The rows lie one after another, so row 1 starts at index 768.
    const auto& call = s.e1->calls.back();
    EXPECT_EQ(call.custom_rows, 2);
    ASSERT_EQ(call.custom_data.size(), 2u * 768u);
    EXPECT_FLOAT_EQ(call.custom_data[0], 0.5f);
    EXPECT_FLOAT_EQ(call.custom_data[768 + 10], 1.5f + 10 / 1024.0f);
}

TEST(TextualInversion, TwoWordsTakeConsecutiveIds) {
    const std::string one = write_embedding("one_row", 1, 768, true, 2.0f);
    const std::string two = write_embedding("two_rows_b", 2, 768, false, 0.25f);
    Rig s(VERSION_SD1, {{"first", one}, {"second", two}});
    auto tokens = s.cond->tokenize("first and second", 77, 77, true);
    // Ids follow the running row count: the one-row word takes 49408, and the two-row word
    // continues with 49409 and 49410.
    EXPECT_EQ(custom_ids(tokens.first), (std::vector<int>{49408, 49409, 49410}));
    EXPECT_EQ(s.cond->custom_row_count, 3);
    // the 16-bit file arrives as 32-bit floats of the same values
    EXPECT_FLOAT_EQ(s.cond->custom_rows[5], ggml_fp16_to_fp32(ggml_fp32_to_fp16(2.0f + 5 / 1024.0f)));
}

TEST(TextualInversion, RefusedFilesGiveNoCustomIds) {
    struct Case {
        SDVersion version;
        std::string path;
        std::string message;
        sd_log_level_t level;
    };
    // A word of another family says at warning level which word, which file
    // and both widths.
    const std::string sd1_file = write_embedding("sd1_only", 1, 768, false, 1.0f);
    const std::string sd2_file = write_embedding("sd2_only", 2, 1024, false, 1.0f);
    // A readable file of the wrong width is a warning, a file that cannot be read an error. SDXL
    // names two widths because its two encoders take 768 and 1280.
    const Case cases[] = {
        {VERSION_SD2, sd1_file,
         "embedding 'word' (" + sd1_file + ") does not fit this model: tensor 'emb' is 768 wide, the text encoder "
         "takes 1024",
         SD_LOG_LEVEL_WARN},
        {VERSION_SDXL, sd2_file,
         "embedding 'word' (" + sd2_file + ") does not fit this model: tensor 'emb' is 1024 wide, the text encoder "
         "takes 768 or 1280",
         SD_LOG_LEVEL_WARN},
        {VERSION_SD1, ::testing::TempDir() + "/missing.safetensors", "embedding 'word' failed", SD_LOG_LEVEL_ERROR},
    };
    for (const Case& c : cases) {
        Logs logs;
        Rig s(c.version, {{"word", c.path}});
        auto tokens = s.cond->tokenize("a word", 77, 77, true);
        EXPECT_TRUE(custom_ids(tokens.first).empty()) << c.message;
        // A refused file must not leave rows behind, or the ids of words loaded later would be
        // shifted.
        EXPECT_EQ(s.cond->custom_row_count, 0);
        EXPECT_TRUE(logs.has(c.message, c.level)) << c.message;
    }
}

TEST(TextualInversion, SdxlKeepsBothTablesAligned) {
    const std::string l_only = write_embedding("l_only", 2, 768, false, 1.0f);
    Rig s(VERSION_SDXL, {{"word", l_only}});
    auto tokens = s.cond->tokenize("word", 77, 77, true);
    EXPECT_EQ(custom_ids(tokens.first), (std::vector<int>{49408, 49409}));
    EXPECT_EQ(s.cond->custom_row_count, 2);
    EXPECT_EQ(s.cond->custom_row_count_2, 2);
    // The file has nothing 1280 wide, yet the second table must also grow by two rows. One id
    // selects a row in both tables, so unequal counts would make later words point at different
    // rows in each.
    EXPECT_EQ(s.cond->custom_rows_2.size(), 2u * 1280u);
}

}  // namespace
