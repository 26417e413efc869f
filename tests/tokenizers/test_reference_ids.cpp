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

}  // namespace
