/*
 * Loads expected tokenizer results from JSON into plain structs that tests can compare against.
 * The loader parses two files from the fixture directory, a shared prompts.json and one named
 * after the family, and pairs them by position: entry i of the family file belongs to prompt i.
 * The family file has one of two shapes, a bare id list per prompt under "ids" or a case object
 * per prompt under "cases", and the first shape returns early without words or word ids.
 */
#pragma once
// Reference ids produced by tools/ref/ref_tokenizers.py from the published
// tokenizers (tests/fixtures/tokenizers).
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/source_paths.h"

struct ReferenceCase {
    std::string text;
    std::vector<int32_t> ids;
    std::vector<std::string> words;  // words of the published pre-tokenizer
};

struct ReferenceFixture {
    std::string reference;
    std::map<std::string, int32_t> added_tokens;  // what the reference cuts out before its word split
    std::vector<ReferenceCase> cases;
    std::map<std::string, std::vector<int32_t>> word_ids;  // model ids per word
};

// A file that cannot be opened gives an empty string, which the JSON parser in the loader then
// rejects with an exception.
inline std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline ReferenceFixture load_reference_fixture(const std::string& family) {
    const std::string dir = std::string(QD_FIXTURES) + "/tokenizers/";
    nlohmann::json prompts = nlohmann::json::parse(read_text_file(dir + "prompts.json"));
    nlohmann::json doc = nlohmann::json::parse(read_text_file(dir + family + ".json"));
    ReferenceFixture fx;
    fx.reference = doc["reference"].get<std::string>();
    if (doc.contains("added_tokens")) {
        fx.added_tokens = doc["added_tokens"].get<std::map<std::string, int32_t>>();
    }
    if (doc.contains("ids")) {
        // one id list per corpus string
        const auto& ids = doc["ids"];
        for (size_t i = 0; i < ids.size(); ++i) {
            ReferenceCase c;
            // at() throws when the family file has more entries than there are prompts; surplus
            // prompts are simply left out.
            c.text = prompts.at(i).get<std::string>();
            c.ids = ids[i].get<std::vector<int32_t>>();
            fx.cases.push_back(std::move(c));
        }
        return fx;
    }
    const auto& cases = doc["cases"];
    for (size_t i = 0; i < cases.size(); ++i) {
        ReferenceCase c;
        c.text = prompts.at(i).get<std::string>();
        c.ids = cases[i]["ids"].get<std::vector<int32_t>>();
        if (cases[i].contains("words")) c.words = cases[i]["words"].get<std::vector<std::string>>();
        fx.cases.push_back(std::move(c));
    }
    // A missing "word_ids" key reads as null here, which iterates as empty, so the map stays
    // empty.
    for (const auto& item : doc["word_ids"].items()) {
        fx.word_ids[item.key()] = item.value().get<std::vector<int32_t>>();
    }
    return fx;
}
