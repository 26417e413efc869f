// Compares the tokenizers with the ids of the published reference tokenizers
// over the prompt corpus in tests/fixtures/tokenizers.
//
// The byte-level families (CLIP, Qwen2, Mistral, GPT-OSS) must give the
// published ids of every corpus string (tools/ref/ref_tokenizers.py writes
// the fixtures).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "reference_fixture.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/tokenize_util.h"
#include "core/platform/util.h"

namespace {

template <class T>
T& shared_tokenizer() {
    static T tokenizer;
    return tokenizer;
}

std::string show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += static_cast<char>(c);
    }
    return out;
}

std::string show_ids(const std::vector<int32_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Control tokens on which the two sides part by design: one of ours that the
// published file does not have with the same id, or one of the published file
// that we do not have with its id. A string holding one of them is kept out of
// the strict comparison.
std::vector<std::string> parted_control_tokens(BPETokenizer& tok, const ReferenceFixture& fx) {
    std::set<std::string> parted;
    for (const std::string& s : tok.special_tokens) {
        auto it = fx.added_tokens.find(s);
        auto ours = tok.token_to_id.find(utf8_to_utf32(s));
        if (it == fx.added_tokens.end() || ours == tok.token_to_id.end() || ours->second != it->second) parted.insert(s);
    }
    for (const auto& [text, id] : fx.added_tokens) {
        auto ours = tok.token_to_id.find(utf8_to_utf32(text));
        if (!tok.is_special_token(text) || ours == tok.token_to_id.end() || ours->second != id) parted.insert(text);
    }
    return {parted.begin(), parted.end()};
}

struct ByteLevelFamily {
    const char* family;
    std::function<BPETokenizer&()> tokenizer;
    // CLIP recognises a typed special token in any letter case, the
    // published tokenizer only as written
    bool special_tokens_in_any_case;
};

void PrintTo(const ByteLevelFamily& f, std::ostream* os) { *os << f.family; }

class ByteLevelPublishedIds : public ::testing::TestWithParam<ByteLevelFamily> {};

// Every corpus string gives exactly the ids of the published tokenizer,
// except the strings that hold a control token kept different by design.
TEST_P(ByteLevelPublishedIds, EveryCorpusString) {
    const ByteLevelFamily& f = GetParam();
    BPETokenizer& tok = f.tokenizer();
    const ReferenceFixture fx = load_reference_fixture(f.family);
    ASSERT_GE(fx.cases.size(), 2000u);
    ASSERT_FALSE(fx.added_tokens.empty());
    const std::vector<std::string> parted = f.special_tokens_in_any_case ? std::vector<std::string>{}
                                                                         : parted_control_tokens(tok, fx);
    size_t equal = 0, kept = 0;
    std::vector<std::string> report;
    for (const ReferenceCase& c : fx.cases) {
        bool keep = false;
        for (const std::string& s : parted) keep = keep || c.text.find(s) != std::string::npos;
        if (f.special_tokens_in_any_case) {
            const std::string norm = tok.normalize(c.text);
            for (const std::string& s : tok.special_tokens) keep = keep || count_of(norm, s) != count_of(c.text, s);
        }
        if (keep) {
            ++kept;
            continue;
        }
        const std::vector<int32_t> ids = tok.encode(c.text, nullptr);
        if (ids == c.ids) {
            ++equal;
        } else if (report.size() < 12) {
            report.push_back("'" + show(c.text) + "'\n    ours      " + show_ids(ids) + "\n    published " +
                             show_ids(c.ids));
        }
    }
    std::cout << f.family << ": " << equal << " of " << fx.cases.size() - kept << " strings give the published ids ("
              << kept << " strings with a control token kept different left out)\n";
    for (const std::string& r : report) ADD_FAILURE() << f.family << " differs on " << r;
    EXPECT_EQ(equal + kept, fx.cases.size());
    // the kept differences stay a small part of the corpus
    EXPECT_LT(kept, fx.cases.size() / 20);
}

INSTANTIATE_TEST_SUITE_P(
    Bpe, ByteLevelPublishedIds,
    ::testing::Values(ByteLevelFamily{"clip", [] () -> BPETokenizer& { return shared_tokenizer<CLIPTokenizer>(); }, true},
                      ByteLevelFamily{"qwen2", [] () -> BPETokenizer& { return shared_tokenizer<Qwen2Tokenizer>(); }, false},
                      ByteLevelFamily{"mistral", [] () -> BPETokenizer& { return shared_tokenizer<MistralTokenizer>(); }, false},
                      ByteLevelFamily{"gpt_oss", [] () -> BPETokenizer& { return shared_tokenizer<GPTOSSTokenizer>(); }, false}),
    [](const ::testing::TestParamInfo<ByteLevelFamily>& info) { return std::string(info.param.family); });

}  // namespace
