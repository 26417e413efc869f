/*
 * Exercises the two conditioners that use a T5 encoder alone: one with chunks, prompt weights and
 * a mask of 0 and minus infinity, the other with a single 256-token window and a mask of 1 and 0.
 * The tests follow a prompt from token ids and mask through the encoder to the returned context,
 * whose mask travels in the pooled field. A small helper owns the CPU backend, the weight holder
 * and the parameter buffers, and it must be declared before the conditioner so that it is
 * destroyed after it. Creating it also empties the shared log list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "conditioning/t5_conditioner.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "nlohmann/json.hpp"
#include "test_model/t5.h"

namespace {

// Negated, this is the value of a closed mask position; 0 marks an open one.
const float kInf = std::numeric_limits<float>::infinity();

// Warnings and errors of the engine, kept for the test to read.
std::vector<std::string> g_log;
void keep_log(sd_log_level_t level, const char* text, void*) {
    // Keeping only warnings and worse lets a test treat an empty list as proof that construction
    // raised no complaint.
    if (level >= SD_LOG_LEVEL_WARN) g_log.push_back(text);
}
bool logged(const std::string& part) {
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

struct Backend {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::vector<ggml_backend_buffer_t> buffers;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    Backend() {
        ggml_backend_cpu_set_n_threads(backend, 2);
        g_log.clear();
        sd_set_log_callback(keep_log, nullptr);
    }
    // Frees the buffers before their backend. A conditioner declared after this object is already
    // gone by then, so no tensor is left pointing into freed memory.
    ~Backend() {
        for (auto b : buffers) ggml_backend_buffer_free(b);
        ggml_backend_free(backend);
    }
    // Allocates and fills the parameters of a runner from the test set.
    void load(GGMLRunner& runner, Conditioner& cond, const std::vector<qd_test::TestModelTensor>& tensors) {
        buffers.push_back(ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend));
        std::map<std::string, ggml_tensor*> params;
        cond.get_param_tensors(params);
        qd_test::fill_from_set(params, tensors);
    }
};

// The vocab argument sets the size of the embedding table in the spec. Tests that run ordinary
// prompts leave it at 0; a small number such as 50 provokes ids that the table does not cover.
std::vector<qd_test::TestModelTensor> t5_set(bool umt5, int64_t vocab = 0) {
    qd_test::T5TestSpec spec;
    spec.umt5 = umt5;
    spec.vocab = vocab;
    return qd_test::t5_test_tensors(spec, std::string(kT5Prefix) + ".");
}

// Gives n words with single spaces between them and none at the ends: 3 gives "cat cat cat" and 0
// gives an empty string. The chunk tests rely on each word becoming one id.
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += i ? " cat" : "cat";
    return s;
}

ConditionerParams prompt(const std::string& text, bool zero = false) {
    ConditionerParams p;
    p.text = text;
    p.zero_embedding = zero;
    return p;
}

// Returns the largest single deviation, not a sum, so the limit a caller sets does not depend on
// n.
float max_abs_diff(const float* a, const float* b, size_t n) {
    float m = 0;
    for (size_t i = 0; i < n; i++) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Compares two masks: the one from tokenize, which closes all padding, and the returned one, where
// mask_pad padding positions have been opened again.
TEST(T5Conditioner, MasksAndChunks) {
    struct Case {
        const char* what;
        bool umt5, use_mask;
        int mask_pad;
        int words;            // prompt "a a a ..." of this many words
        int64_t chunks;       // of 512 tokens
        int64_t opened;       // padding positions the returned mask opens
    };
    // With 5 words a chunk has 5 ids, an end token and 506 padding positions, so a mask_pad of 600
    // can open 506 at most. A chunk holds 511 ids plus the end token: 511 words leave no padding
    // to open, while the 512th word starts a second chunk.
    const Case cases[] = {
        {"Wan, empty prompt", true, true, 0, 0, 1, 0},
        {"Chroma, short prompt", false, false, 1, 5, 1, 1},
        {"Chroma, mask_pad beyond the padding", false, false, 600, 5, 1, 506},
        {"negative mask_pad opens nothing", false, false, -3, 5, 1, 0},
        {"511 ids fit one chunk", false, false, 1, 511, 1, 0},
        {"512 ids make two chunks", false, false, 1, 512, 2, 1},
    };
    for (const Case& c : cases) {
        Backend b;
        const auto set = t5_set(c.umt5);
        T5CLIPEmbedder cond(b.backend, qd_test::directory_of(set), c.use_mask, c.mask_pad, c.umt5, b.weights);
        ASSERT_TRUE(cond.t5) << c.what;
        b.load(*cond.t5, cond, set);
        const std::string text = words(c.words);
        const auto tokens = cond.tokenize(text, 512, 512);
        const std::vector<int>& ids = std::get<0>(tokens);
        const std::vector<float>& mask = std::get<2>(tokens);
        ASSERT_EQ(ids.size(), static_cast<size_t>(512 * c.chunks)) << c.what;
        // One id per word (an empty prompt has no piece to encode at all).
        const int64_t real = c.words == 0 ? 0 : static_cast<int64_t>(cond.t5_tokenizer.encode(text, nullptr).size());
        // The expected chunk and padding counts in the table hold only if a word is exactly one
        // id, so this stops the test if the vocabulary splits it differently.
        ASSERT_EQ(real, c.words) << c.what;
        // The end token follows the ids of each chunk; padding is PAD 0.
        const int64_t last_chunk_real = c.chunks == 1 ? real : real - 511 * (c.chunks - 1);
        EXPECT_EQ(ids[static_cast<size_t>(512 * (c.chunks - 1) + last_chunk_real)], 1) << c.what;

        const SDCondition cond_out = cond.get_learned_condition(2, prompt(text));
        ASSERT_EQ(cond_out.context.shape(), (std::vector<int64_t>{64, 512 * c.chunks, 1})) << c.what;
        ASSERT_EQ(cond_out.pooled.shape(), (std::vector<int64_t>{512 * c.chunks})) << c.what;
        int64_t open = 0, opened = 0;
        bool first_open_run = true;
        for (int64_t i = 0; i < 512 * c.chunks; i++) {
            const float m = cond_out.pooled.data()[i];
            EXPECT_TRUE(m == 0.0f || m == -kInf) << c.what << " position " << i;
            if (m == 0.0f) open++;
            // Open in the returned mask but closed in the tokenizer's mask means that mask_pad
            // opened it.
            if (m == 0.0f && mask[static_cast<size_t>(i)] != 0.0f) {
                opened++;
                EXPECT_TRUE(first_open_run) << c.what << ": opened positions are the first padding ones";
            } else if (mask[static_cast<size_t>(i)] != 0.0f) {
                // A padding position that stayed closed ends the run, so one opened after it fails
                // the check above. Real tokens leave the flag alone.
                first_open_run = false;
            }
        }
        EXPECT_EQ(opened, c.opened) << c.what;
        EXPECT_GT(open, 0) << c.what;

        // The encoder of the first chunk saw the mask exactly when use_mask.
        sd::Tensor<float> encoder_mask;
        // Without use_mask the tensor stays empty and the direct run is unmasked, whatever mask
        // the conditioner returns.
        if (c.use_mask) encoder_mask = sd::Tensor<float>({512}, std::vector<float>(mask.begin(), mask.begin() + 512));
        const sd::Tensor<float> direct =
            cond.t5->compute(2, sd::Tensor<int>({512}, std::vector<int>(ids.begin(), ids.begin() + 512)), encoder_mask);
        // 64 * 512 values are the first 512 rows, so with two chunks only the first is compared
        // with the direct run.
        EXPECT_LT(max_abs_diff(direct.data(), cond_out.context.data(), 64 * 512), 1e-6f) << c.what;
    }
}

// Reads the file in binary so that line endings reach the parser unchanged. A file that cannot be
// opened leaves an empty string, on which the parser throws, and the test fails.
nlohmann::json read_json(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
}

// The ids the published pipelines give the T5 (Chroma) and umT5 (Wan)
// encoders for a sample of the tokenizer corpus: the prompt's ids, the end
// token, PAD up to 512; the mask opens exactly the real positions.
TEST(T5Conditioner, PublishedPromptIds) {
    const std::string dir = std::string(QD_FIXTURES) + "/tokenizers/";
    const nlohmann::json prompts = read_json(dir + "prompts.json");
    for (const bool umt5 : {false, true}) {
        const char* family = umt5 ? "umt5" : "t5";
        const nlohmann::json doc = read_json(dir + family + ".json");
        // Guards against a shortened fixture, which would otherwise let the loop pass after
        // checking little or nothing.
        ASSERT_GE(doc["conditioner"].size(), 20u) << family;
        Backend b;
        const auto set = t5_set(umt5);
        // Only tokenization is tested, so the encoder's parameters are neither allocated nor
        // filled. The family flag doubles as use_mask.
        T5CLIPEmbedder cond(b.backend, qd_test::directory_of(set), umt5, 0, umt5, b.weights);
        ASSERT_TRUE(cond.t5) << family;
        size_t same = 0;
        for (const auto& c : doc["conditioner"]) {
            // The fixture stores an index into prompts.json instead of the text; at() throws if
            // that index is out of range.
            const std::string text = prompts.at(c["prompt"].get<size_t>()).get<std::string>();
            const std::vector<int> want = c["ids"].get<std::vector<int>>();
            const auto tokens = cond.tokenize(text, 512, 512);
            const std::vector<int>& ids = std::get<0>(tokens);
            const std::vector<float>& mask = std::get<2>(tokens);
            EXPECT_EQ(ids, want) << family << " prompt " << c["prompt"];
            // Open positions are exactly 0.0f, so counting them gives the number of real tokens to
            // compare with the fixture.
            const size_t open = static_cast<size_t>(std::count(mask.begin(), mask.end(), 0.0f));
            EXPECT_EQ(open, c["real"].get<size_t>()) << family << " prompt " << c["prompt"];
            // Adds 1 for a match. The checks above are non-fatal, so the loop goes on and the
            // summary covers the whole sample.
            same += ids == want;
        }
        std::cout << family << ": " << same << " of " << doc["conditioner"].size()
                  << " sample prompts give the published encoder ids\n";
    }
}

TEST(T5Conditioner, ModelArguments) {
    struct Case {
        const char* args;
        bool use_mask;
        int mask_pad;
        const char* warning;  // empty: none
    };
    // The constructor receives false and 1 as defaults, and a value that cannot be parsed leaves
    // its default in place with a warning. A repeated key takes its last value, so 2 followed by 7
    // gives 7, and an unknown key passes without a warning.
    const Case cases[] = {
        {"", false, 1, ""},
        {"chroma_use_t5_mask=true,chroma_t5_mask_pad=3", true, 3, ""},
        {"chroma_t5_mask_pad=three", false, 1, "ignoring invalid Chroma T5 model arg 'chroma_t5_mask_pad=three'"},
        {"chroma_use_t5_mask=maybe", false, 1, "ignoring invalid Chroma T5 model arg 'chroma_use_t5_mask=maybe'"},
        {"chroma_t5_mask_pad=2,chroma_t5_mask_pad=7,other=1", false, 7, ""},
    };
    for (const Case& c : cases) {
        Backend b;
        T5CLIPEmbedder cond(b.backend, qd_test::directory_of(t5_set(false)), false, 1, false, b.weights, c.args);
        EXPECT_EQ(cond.use_mask, c.use_mask) << c.args;
        EXPECT_EQ(cond.mask_pad, c.mask_pad) << c.args;
        if (*c.warning) {
            EXPECT_TRUE(logged(c.warning)) << c.args;
        } else {
            // The list was emptied when this case's Backend was created, so an entry here belongs
            // to this construction.
            EXPECT_TRUE(g_log.empty()) << c.args << ": " << (g_log.empty() ? "" : g_log[0]);
        }
    }
}

// Unlike the Flux conditioner, which clears the whole context, this one clears only rows that the
// tokenizer marks as padding; rows of real tokens keep their exact values, prompt weight included.
TEST(T5Conditioner, ZeroEmbeddingClearsPaddingRows) {
    Backend b;
    const auto set = t5_set(false);
    T5CLIPEmbedder cond(b.backend, qd_test::directory_of(set), false, 1, false, b.weights);
    b.load(*cond.t5, cond, set);
    const SDCondition plain = cond.get_learned_condition(2, prompt("a (red:1.4) cat"));
    const SDCondition zero = cond.get_learned_condition(2, prompt("a (red:1.4) cat", true));
    const auto mask = std::get<2>(cond.tokenize("a (red:1.4) cat", 512, 512));
    for (int64_t t = 0; t < 512; t++) {
        for (int64_t c = 0; c < 64; c++) {
            const float z = zero.context.data()[t * 64 + c];
            // This is the tokenizer's mask, not the returned one, so the padding row that mask_pad
            // = 1 opens is expected to be cleared as well.
            if (mask[static_cast<size_t>(t)] < 0) {
                ASSERT_EQ(z, 0.0f) << t;
            } else {
                ASSERT_EQ(z, plain.context.data()[t * 64 + c]) << t;
            }
        }
    }
}

TEST(T5Conditioner, AbsentOrBrokenEncoder) {
    {
        Backend b;
        OrderedMap<std::string, TensorStorage> none;
        // An empty tensor directory means no encoder, yet the result is not an empty condition: it
        // is a zero context of 256 rows with a matching mask.
        T5CLIPEmbedder cond(b.backend, none, true, 0, true, b.weights);
        EXPECT_TRUE(logged("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"));
        const SDCondition out = cond.get_learned_condition(1, prompt("a cat"));
        ASSERT_EQ(out.context.shape(), (std::vector<int64_t>{4096, 256}));
        for (float v : out.context.values()) ASSERT_EQ(v, 0.0f);
        ASSERT_EQ(out.pooled.shape(), (std::vector<int64_t>{256}));
        // one position open, the rest closed
        EXPECT_EQ(out.pooled.data()[0], 0.0f);
        for (int i = 1; i < 256; i++) ASSERT_EQ(out.pooled.data()[i], -kInf) << i;
    }
    {
        // Ids beyond a short table: the run fails and no condition is made.
        Backend b;
        const auto set = t5_set(false, 50);
        T5CLIPEmbedder cond(b.backend, qd_test::directory_of(set), false, 1, false, b.weights);
        b.load(*cond.t5, cond, set);
        EXPECT_TRUE(cond.get_learned_condition(1, prompt("a photo of a cat")).empty());
        EXPECT_TRUE(logged("outside the embedding table"));
    }
    {
        Backend b;
        T5CLIPEmbedder cond(b.backend, qd_test::directory_of(t5_set(false)), false, 1, false, b.weights);
        // The status is overwritten after construction, so the refusal has to come from the call
        // that makes the condition. No weights are loaded in this block, as no encoder output is
        // expected.
        cond.t5_tokenizer.status = 5;
        EXPECT_TRUE(cond.get_learned_condition(1, prompt("a cat")).empty());
        EXPECT_TRUE(logged("T5 vocabulary is unusable"));
    }
}

// Covers a window of fixed length: a long prompt is cut at 256 ids instead of being split into
// chunks, and weight syntax is encoded as plain text.
TEST(MiniT2IConditioner, CutPadAndMask) {
    Backend b;
    const auto set = t5_set(false);
    MiniT2IConditioner cond(b.backend, qd_test::directory_of(set), b.weights);
    ASSERT_TRUE(cond.t5);
    b.load(*cond.t5, cond, set);
    struct Case {
        const char* what;
        std::string text;
        int64_t real;  // mask positions at 1.0
    };
    // A real count of -1 means that the number is not fixed in the table but taken from encoding
    // the text as it stands.
    const std::vector<Case> cases = {
        {"empty prompt keeps one position open", "", 1},
        {"weighted span taken literally", "(red:1.3)", -1},
        {"long prompt cut to 256", words(300), 256},
    };
    for (const Case& c : cases) {
        const auto tokens = cond.tokenize(c.text);
        ASSERT_EQ(tokens.first.size(), 256u) << c.what;
        // The reference ids come from encoding the raw text, brackets and number included. An
        // empty prompt skips the encoder and gives an empty list.
        const std::vector<int32_t> literal =
            c.text.empty() ? std::vector<int32_t>() : cond.t5_tokenizer.encode(c.text, nullptr);
        const int64_t real = c.real >= 0 ? c.real : static_cast<int64_t>(literal.size());
        // Matching ids show that "(red:1.3)" was not parsed as a weighted span, which would have
        // dropped the brackets and the number.
        if (c.real < 0) {
            EXPECT_EQ(std::vector<int>(tokens.first.begin(), tokens.first.begin() + real),
                      std::vector<int>(literal.begin(), literal.end()))
                << c.what;
        }
        for (int64_t i = 0; i < 256; i++) {
            EXPECT_EQ(tokens.second[static_cast<size_t>(i)], i < real ? 1.0f : 0.0f) << c.what << " " << i;
            // Padding begins right after the last prompt id, so no end token is expected there.
            // For the empty prompt position 0 holds id 0 even though its mask is 1, and for 300
            // words this condition never becomes true.
            if (i >= static_cast<int64_t>(literal.size())) {
                EXPECT_EQ(tokens.first[static_cast<size_t>(i)], 0) << c.what;
            }
        }
        const SDCondition out = cond.get_learned_condition(2, prompt(c.text));
        ASSERT_EQ(out.context.shape(), (std::vector<int64_t>{64, 256, 1})) << c.what;
        // The tokenizer's mask is returned unchanged; there is no mask_pad step as in the other
        // conditioner.
        EXPECT_EQ(out.pooled.values(), tokens.second) << c.what;
        for (float v : out.context.values()) ASSERT_TRUE(std::isfinite(v)) << c.what;
    }
}

// With no encoder the fallback is a zero context 1024 wide, where the other T5 conditioner uses
// 4096. Its mask keeps one position open, written as 1 here and not as 0.
TEST(MiniT2IConditioner, WithoutEncoder) {
    Backend b;
    OrderedMap<std::string, TensorStorage> none;
    MiniT2IConditioner cond(b.backend, none, b.weights);
    EXPECT_TRUE(logged("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!"));
    const SDCondition out = cond.get_learned_condition(1, prompt("a cat"));
    ASSERT_EQ(out.context.shape(), (std::vector<int64_t>{1024, 256}));
    for (float v : out.context.values()) ASSERT_EQ(v, 0.0f);
    ASSERT_EQ(out.pooled.shape(), (std::vector<int64_t>{256}));
    EXPECT_EQ(out.pooled.data()[0], 1.0f);
    for (int i = 1; i < 256; i++) ASSERT_EQ(out.pooled.data()[i], 0.0f);
}

}  // namespace
