// Compares the tokenizers with the ids of the published reference tokenizers
// over the prompt corpus in tests/fixtures/tokenizers.
//
// The byte-level families (CLIP, Qwen2, Mistral, GPT-OSS) must give the
// published ids of every corpus string. The Gemma fixtures also hold the
// words of their pre-tokenizer: every such word merged on its own must give
// the reference model's ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <set>

#include "reference_fixture.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenize_util.h"
#include "core/platform/util.h"

namespace {

template <class T>
T& shared_tokenizer() {
    static T tokenizer;
    return tokenizer;
}

// Steps of the BPE encode for one word that is already split and normalised.
std::vector<int32_t> model_ids(BPETokenizer& tok, const std::string& word) {
    std::u32string w;
    if (tok.byte_level) {
        for (unsigned char b : word) w += tok.byte_to_unicode.at(b);
    } else {
        w = utf8_to_utf32(word);
    }
    std::vector<int32_t> ids;
    for (const std::u32string& piece : tok.bpe(w)) {
        auto it = tok.token_to_id.find(piece);
        if (it != tok.token_to_id.end()) {
            ids.push_back(it->second);
        } else if (tok.byte_fallback) {
            for (unsigned char b : utf32_to_utf8(piece)) {
                char name[8];
                snprintf(name, sizeof(name), "<0x%02X>", b);
                auto bt = tok.token_to_id.find(utf8_to_utf32(name));
                ids.push_back(bt != tok.token_to_id.end() ? bt->second : tok.unk_token_id);
            }
        } else {
            ids.push_back(tok.unk_token_id);
        }
    }
    return ids;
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

class PublishedIds : public ::testing::TestWithParam<ByteLevelFamily> {};

// Every corpus string gives exactly the ids of the published tokenizer,
// except the strings that hold a control token kept different by design.
TEST_P(PublishedIds, EveryCorpusString) {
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
    ByteLevel, PublishedIds,
    ::testing::Values(ByteLevelFamily{"clip", [] () -> BPETokenizer& { return shared_tokenizer<CLIPTokenizer>(); }, true},
                      ByteLevelFamily{"qwen2", [] () -> BPETokenizer& { return shared_tokenizer<Qwen2Tokenizer>(); }, false},
                      ByteLevelFamily{"mistral", [] () -> BPETokenizer& { return shared_tokenizer<MistralTokenizer>(); }, false},
                      ByteLevelFamily{"gpt_oss", [] () -> BPETokenizer& { return shared_tokenizer<GPTOSSTokenizer>(); }, false}),
    [](const ::testing::TestParamInfo<ByteLevelFamily>& info) { return std::string(info.param.family); });

void check_family(const char* family, BPETokenizer& tok, const std::function<std::vector<std::string>(BPETokenizer&, const std::string&)>& our_words) {
    const ReferenceFixture fx = load_reference_fixture(family);
    ASSERT_GE(fx.cases.size(), 300u);
    size_t words_checked = 0, other_split_same_ids = 0;
    for (const ReferenceCase& c : fx.cases) {
        for (const std::string& w : c.words) {
            auto it = fx.word_ids.find(w);
            ASSERT_NE(it, fx.word_ids.end()) << w;
            EXPECT_EQ(model_ids(tok, w), it->second) << family << " word '" << show(w) << "'";
            ++words_checked;
        }
        if (!our_words && tok.encode(c.text, nullptr) == c.ids) ++other_split_same_ids;
    }
    std::cout << family << ": " << words_checked << " texts checked at model level; " << other_split_same_ids
              << " of " << fx.cases.size() << " prompts give the reference ids\n";
    EXPECT_GT(words_checked, 0u);
}

// The published Gemma tokenizers merge the whole normalised prompt at once,
// this system merges word by word. Where no reference piece crosses one of
// our word boundaries, no merge across it ever happened, so both must give
// the same ids; prompts with a crossing piece are only reported.
void check_gemma(const char* family, BPETokenizer& tok) {
    check_family(family, tok, nullptr);
    const ReferenceFixture fx = load_reference_fixture(family);
    size_t within = 0, crossing = 0;
    for (const ReferenceCase& c : fx.cases) {
        if (c.words.empty()) continue;  // line feeds, tabs or runs of spaces: special-token splits differ
        std::set<size_t> piece_ends;
        std::string joined;
        for (int32_t id : c.ids) {
            const std::string piece = tok.decode_token(id);
            unsigned byte = 0;
            if (piece.size() == 6 && sscanf(piece.c_str(), "<0x%2X>", &byte) == 1) {
                joined.push_back(static_cast<char>(byte));
            } else {
                joined += piece;
            }
            piece_ends.insert(joined.size());
        }
        ASSERT_EQ(joined, c.words[0]) << family;
        // (upper-case contractions are lower-cased by the word split: such a
        // prompt no longer has the reference text and counts as crossing)
        bool inside = true;
        std::string ours;
        for (const std::string& w : tok.token_split(c.text)) {
            ours += tok.normalize(w);
            if (!piece_ends.count(ours.size())) inside = false;
        }
        inside = inside && ours == c.words[0];
        if (inside) {
            ++within;
            EXPECT_EQ(tok.encode(c.text, nullptr), c.ids) << family << " prompt '" << show(c.text) << "'";
        } else {
            ++crossing;
        }
    }
    std::cout << family << ": " << within << " prompts without a reference piece across our word boundaries match exactly; "
              << crossing << " prompts have such a piece\n";
    EXPECT_GT(within, 0u);
}

TEST(ReferenceIds, Gemma) { check_gemma("gemma", shared_tokenizer<GemmaTokenizer>()); }

TEST(ReferenceIds, Gemma2) { check_gemma("gemma2", shared_tokenizer<Gemma2Tokenizer>()); }

// The reference is the published unigram model with this system's
// normalisation and Metaspace settings. Two rules of this tokenizer differ
// from it on purpose: every unknown character is one UNK id (the reference
// fuses a run of unknown characters into one), and a prompt that starts with
// a space gets a second replacement character (the reference prepends one
// only when the text does not already start with it); a trailing space is
// dropped (the reference keeps one replacement character for it).
TEST(ReferenceIds, UnigramStandIn) {
    const std::string doc = read_text_file(std::string(QD_VOCAB_DIR) + "/unigram_standin.json");
    ASSERT_FALSE(doc.empty()) << "run tools/setup/fetch-vocab.sh";
    T5UniGramTokenizer tok(false, doc);
    ASSERT_EQ(tok.status, 0);
    const ReferenceFixture fx = load_reference_fixture("unigram_standin");
    ASSERT_GE(fx.cases.size(), 300u);
    size_t identical = 0, compared = 0, unk_runs = 0;
    for (const ReferenceCase& c : fx.cases) {
        const std::vector<int32_t> ids = tok.encode(c.text, nullptr);
        if (ids == c.ids) ++identical;
        const std::string norm = tok.normalize(c.text);
        if (!norm.empty() && (norm.front() == ' ' || norm.back() == ' ')) continue;
        std::vector<int32_t> fused;
        for (int32_t id : ids) {
            if (id == tok.unk_token_id && !fused.empty() && fused.back() == tok.unk_token_id) {
                ++unk_runs;
                continue;
            }
            fused.push_back(id);
        }
        ++compared;
        EXPECT_EQ(fused, c.ids) << "prompt '" << show(c.text) << "'";
    }
    std::cout << "unigram stand-in: " << identical << " of " << fx.cases.size() << " prompts identical, "
              << compared << " equal once runs of UNK ids are fused (" << unk_runs << " ids fused)\n";
    EXPECT_GT(unk_runs, 0u);
}

// The published T5 and umT5 documents against the tokenizers package over
// the corpus. "part" are the ids of the same vocabulary with this system's
// normalisation and Metaspace settings; they must be met exactly, apart from
// the rules this tokenizer keeps on purpose (one UNK id per unknown
// character, a second replacement character for a leading space, none for a
// trailing one). "ids" are the document's own pipeline: the T5 document
// adds a character-map normaliser that this tokenizer does not apply, so
// those prompts are only counted.
void check_t5_family(const std::string& family, bool umt5) {
    const std::string dir = std::string(QD_FIXTURES) + "/tokenizers/";
    const nlohmann::json prompts = nlohmann::json::parse(read_text_file(dir + "prompts.json"));
    const nlohmann::json doc = nlohmann::json::parse(read_text_file(dir + family + ".json"));
    const auto& cases = doc.at("cases");
    ASSERT_EQ(cases.size(), prompts.size());
    ASSERT_GE(cases.size(), 300u);
    T5UniGramTokenizer tok(umt5);
    ASSERT_EQ(tok.status, 0);
    size_t published = 0, compared = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string text = prompts.at(i).get<std::string>();
        const std::vector<int32_t> ids = tok.encode(text, nullptr);
        if (ids == cases[i].at("ids").get<std::vector<int32_t>>()) ++published;
        const std::string norm = tok.normalize(text);
        if (!norm.empty() && (norm.front() == ' ' || norm.back() == ' ')) continue;
        std::vector<int32_t> fused;
        for (int32_t id : ids) {
            if (id == tok.unk_token_id && !fused.empty() && fused.back() == tok.unk_token_id) continue;
            fused.push_back(id);
        }
        ++compared;
        EXPECT_EQ(fused, cases[i].at("part").get<std::vector<int32_t>>()) << family << " prompt '" << show(text) << "'";
    }
    std::cout << family << ": " << compared << " prompts equal the reference with this system's settings; "
              << published << " of " << cases.size() << " equal the published pipeline\n";
    EXPECT_GT(compared, cases.size() / 2);
}

TEST(ReferenceIds, T5) { check_t5_family("t5", false); }

TEST(ReferenceIds, UmT5) { check_t5_family("umt5", true); }

}  // namespace
