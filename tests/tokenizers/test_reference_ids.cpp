// Compares the tokenizers with the ids of the published reference tokenizers
// over the prompt corpus in tests/fixtures/tokenizers.
//
// Two levels are checked:
//  - model level, strictly: every word the published pre-tokenizer produced is
//    merged on its own and must give the reference model's ids;
//  - whole prompts: where our word split gives the same words as the
//    published pre-tokenizer, the ids of the whole prompt must be the
//    reference ids. Prompts whose words differ follow this system's own
//    split rules and are only reported.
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
        else out += static_cast<char>(c);
    }
    return out;
}

using WordSplit = std::function<std::vector<std::string>(BPETokenizer&, const std::string&)>;

void check_family(const char* family, BPETokenizer& tok, const WordSplit& our_words) {
    const ReferenceFixture fx = load_reference_fixture(family);
    ASSERT_GE(fx.cases.size(), 300u);
    size_t words_checked = 0, same_split = 0, other_split = 0, other_split_same_ids = 0;
    for (const ReferenceCase& c : fx.cases) {
        for (const std::string& w : c.words) {
            auto it = fx.word_ids.find(w);
            ASSERT_NE(it, fx.word_ids.end()) << w;
            EXPECT_EQ(model_ids(tok, w), it->second) << family << " word '" << show(w) << "'";
            ++words_checked;
        }
        const std::vector<int32_t> ids = tok.encode(c.text, nullptr);
        const std::vector<std::string> ours = our_words ? our_words(tok, c.text) : std::vector<std::string>{};
        if (our_words && ours == c.words) {
            ++same_split;
            EXPECT_EQ(ids, c.ids) << family << " prompt '" << show(c.text) << "'";
        } else {
            ++other_split;
            if (ids == c.ids) {
                ++other_split_same_ids;
            } else if (std::getenv("QD_SHOW_DIFFS")) {
                // first word where the splits part
                size_t k = 0;
                while (k < ours.size() && k < c.words.size() && ours[k] == c.words[k]) ++k;
                std::cout << family << " differs: '" << show(c.text) << "' ours '"
                          << (k < ours.size() ? show(ours[k]) : "") << "' reference '"
                          << (k < c.words.size() ? show(c.words[k]) : "") << "'\n";
            }
        }
    }
    if (our_words) {
        std::cout << family << ": " << words_checked << " words checked at model level; " << same_split
                  << " prompts with the reference word split match exactly; " << other_split
                  << " prompts split differently (" << other_split_same_ids << " of them still give the same ids)\n";
    } else {
        std::cout << family << ": " << words_checked << " texts checked at model level; " << other_split_same_ids
                  << " of " << fx.cases.size() << " prompts give the reference ids\n";
    }
    EXPECT_GT(words_checked, 0u);
}

std::vector<std::string> default_split(BPETokenizer&, const std::string& text) { return token_split(text); }

TEST(ReferenceIds, Clip) {
    check_family("clip", shared_tokenizer<CLIPTokenizer>(),
                 [](BPETokenizer& t, const std::string& text) { return t.token_split(t.normalize(text)); });
}

TEST(ReferenceIds, Qwen2) { check_family("qwen2", shared_tokenizer<Qwen2Tokenizer>(), default_split); }

TEST(ReferenceIds, Mistral) { check_family("mistral", shared_tokenizer<MistralTokenizer>(), default_split); }

TEST(ReferenceIds, GptOss) { check_family("gpt_oss", shared_tokenizer<GPTOSSTokenizer>(), default_split); }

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
