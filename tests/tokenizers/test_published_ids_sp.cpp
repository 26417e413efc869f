// The SentencePiece-style tokenizers (T5, umT5, Gemma 3, Gemma 2 and the
// unigram stand-in) against the ids the published tokenizers give for every
// string of the corpus (tools/ref/ref_t5_tokenizers.py and
// tools/ref/ref_gemma_tokenizers.py write the fixtures).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/source_paths.h"
#include "reference_fixture.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using Ids = std::vector<int32_t>;

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string show(const Ids& ids) {
    std::ostringstream os;
    os << "[";
    for (size_t i = 0; i < ids.size(); ++i) os << (i ? "," : "") << ids[i];
    os << "]";
    return os.str();
}

// The stand-in with the space-run normaliser the reference uses in place of
// its own Unicode normaliser.
std::string standin_document() {
    nlohmann::json doc = nlohmann::json::parse(read_text_file(std::string(QD_VOCAB_DIR) + "/unigram_standin.json"));
    doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}};
    return doc.dump();
}

struct Family {
    const char* fixture;
    std::function<std::unique_ptr<Tokenizer>()> make;
};

const Family kFamilies[] = {
    {"t5", [] { return std::make_unique<T5UniGramTokenizer>(false); }},
    {"umt5", [] { return std::make_unique<T5UniGramTokenizer>(true); }},
    {"unigram_standin", [] { return std::make_unique<T5UniGramTokenizer>(false, standin_document()); }},
    {"gemma", [] { return std::make_unique<GemmaTokenizer>(); }},
    {"gemma2", [] { return std::make_unique<Gemma2Tokenizer>(); }},
};

class PublishedIds : public ::testing::TestWithParam<Family> {};

TEST_P(PublishedIds, EveryCorpusString) {
    const Family& f = GetParam();
    const ReferenceFixture fx = load_reference_fixture(f.fixture);
    ASSERT_GE(fx.cases.size(), 2700u) << f.fixture;
    std::unique_ptr<Tokenizer> tok = f.make();
    size_t same = 0, shown = 0;
    for (const ReferenceCase& c : fx.cases) {
        const Ids ids = tok->encode(c.text, nullptr);
        if (ids == c.ids) {
            ++same;
            continue;
        }
        if (shown++ < 8) {
            ADD_FAILURE() << f.fixture << " \"" << printable(c.text) << "\"\n  ours      " << show(ids)
                          << "\n  published " << show(c.ids);
        }
    }
    std::cout << f.fixture << ": " << same << " of " << fx.cases.size() << " corpus strings give the published ids\n";
    EXPECT_EQ(same, fx.cases.size()) << f.fixture << " (" << fx.reference << ")";
}

INSTANTIATE_TEST_SUITE_P(Sp, PublishedIds, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.fixture); });

// A sample of the corpus inside the published chat template (a user turn,
// then the model turn opened): the turn markers are added tokens between
// texts that are merged on their own.
TEST(GemmaPublishedIds, ChatTemplate) {
    const std::string dir = std::string(QD_FIXTURES) + "/tokenizers/";
    const nlohmann::json prompts = nlohmann::json::parse(read_text_file(dir + "prompts.json"));
    for (const Family& f : kFamilies) {
        if (std::string(f.fixture).compare(0, 5, "gemma") != 0) continue;
        const nlohmann::json doc = nlohmann::json::parse(read_text_file(dir + f.fixture + ".json"));
        ASSERT_GE(doc["template"].size(), 20u) << f.fixture;
        std::unique_ptr<Tokenizer> tok = f.make();
        for (const auto& c : doc["template"]) {
            const std::string text = "<start_of_turn>user\n" + prompts.at(c["prompt"].get<size_t>()).get<std::string>() +
                                     "<end_of_turn>\n<start_of_turn>model\n";
            EXPECT_EQ(tok->encode(text, nullptr), c["ids"].get<Ids>()) << f.fixture << " \"" << printable(text) << "\"";
        }
    }
}

}  // namespace
