#include "tokenizers/t5_unigram_tokenizer.h"

#include <algorithm>
#include <cfloat>

#include <nlohmann/json.hpp>

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

// darts.h still declares locals 'register', which C++17 refuses.
#define register
#include <darts.h>
#undef register

MetaspacePreTokenizer::MetaspacePreTokenizer(const std::string& replacement, bool add_prefix_space)
    : replacement(replacement), add_prefix_space(add_prefix_space) {}

std::string MetaspacePreTokenizer::tokenize(const std::string& text) const {
    std::string out = add_prefix_space ? replacement : std::string();
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t sp = text.find(' ', pos);
        size_t end = sp == std::string::npos ? text.size() : sp;
        if (!first) out += replacement;
        out.append(text, pos, end - pos);
        first = false;
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return out;
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5, const std::string& document)
    : min_score(FLT_MAX), max_score(FLT_MIN) {
    unk_token = "<unk>";
    eos_token = "</s>";
    pad_token = "<pad>";
    eos_token_id = 1;
    pad_token_id = 0;
    if (is_umt5) {
        unk_token_id = 3;
        bos_token = "<s>";
        bos_token_id = 2;
    } else {
        unk_token_id = 2;
        bos_token_id = 0;
    }
    add_bos_token = false;
    add_eos_token = true;
    pad_left = false;
    special_tokens = {"<pad>", "</s>", "<unk>"};
    if (is_umt5) special_tokens.push_back("<s>");

    if (!document.empty()) {
        InitializePieces(document);
    } else {
        const std::string text = is_umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json();
        if (text.empty()) {
            LOG_ERROR("%s tokenizer data is not part of this build", is_umt5 ? "umt5" : "t5");
        }
        InitializePieces(text);
    }
    for (const auto& p : pieces) {
        min_score = std::min(min_score, p.second);
        max_score = std::max(max_score, p.second);
    }
    std::vector<std::pair<std::string, int>> pieces_with_ids;
    pieces_with_ids.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        pieces_with_ids.emplace_back(pieces[i].first, static_cast<int>(i));
    }
    BuildTrie(&pieces_with_ids);
}

T5UniGramTokenizer::~T5UniGramTokenizer() = default;

void T5UniGramTokenizer::InitializePieces(const std::string& document) {
    using json = nlohmann::json;
    json root = json::parse(document, nullptr, false);
    if (root.is_discarded() || !root.is_object() || !root.contains("model")) {
        status = 5;
        return;
    }
    const json model = root["model"];
    if (!model.is_object() || !model.contains("vocab")) {
        status = 5;
        return;
    }
    if (model.contains("unk_id")) {
        unk_token_id = model["unk_id"].get<int>();
    }
    static const json null_value;
    const json& pre = root.contains("pre_tokenizer") ? root["pre_tokenizer"] : null_value;
    const json& rep = pre.is_object() && pre.contains("replacement") ? pre["replacement"] : null_value;
    const json& aps = pre.is_object() && pre.contains("add_prefix_space") ? pre["add_prefix_space"] : null_value;
    replacement = rep.get<std::string>();
    add_prefix_space = aps.get<bool>();
    pre_tokenizer = MetaspacePreTokenizer(replacement, add_prefix_space);

    const json& vocab = model["vocab"];
    if (vocab.is_null()) return;
    if (!vocab.is_array() && !vocab.is_object()) {
        status = 5;
        return;
    }
    for (const json& entry : vocab) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float()) {
            status = 5;
            return;
        }
        std::string text = entry[0].get<std::string>();
        if (text.empty()) text = "<empty_token>";
        pieces.emplace_back(std::move(text), static_cast<float>(entry[1].get<double>()));
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces_with_ids) {
    if (status != 0) return;
    if (pieces_with_ids->empty()) {
        status = 1;
        return;
    }
    std::sort(pieces_with_ids->begin(), pieces_with_ids->end());
    // The double array takes each key once; an equal later text (only
    // possible for repeated pieces) keeps the lower id.
    std::vector<const char*> keys;
    std::vector<int> values;
    keys.reserve(pieces_with_ids->size());
    values.reserve(pieces_with_ids->size());
    for (size_t i = 0; i < pieces_with_ids->size(); ++i) {
        const auto& p = (*pieces_with_ids)[i];
        if (i > 0 && p.first == (*pieces_with_ids)[i - 1].first) continue;
        keys.push_back(p.first.c_str());
        values.push_back(p.second);
    }
    auto t = std::make_unique<Trie>();
    if (t->build(keys.size(), keys.data(), nullptr, values.data()) != 0) {
        status = 2;
        return;
    }
    trie = std::move(t);

    std::vector<Trie::result_pair_type> results(1024);
    trie_results_size = 0;
    for (const auto& p : *pieces_with_ids) {
        size_t n = trie->commonPrefixSearch(p.first.c_str(), results.data(), results.size(), p.first.size());
        trie_results_size = std::max(trie_results_size, static_cast<int>(n));
    }
    if (trie_results_size == 0) status = 2;
}

std::string T5UniGramTokenizer::decode_token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return "";
    const std::string& text = pieces[static_cast<size_t>(id)].first;
    return text == "<empty_token>" ? std::string() : text;
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && i > 0 && text[i - 1] == ' ') continue;
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::string> T5UniGramTokenizer::token_split(const std::string& text) const { return {text}; }

int T5UniGramTokenizer::OneCharLen(const char* src) const {
    static const int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLen[(*reinterpret_cast<const unsigned char*>(src) & 0xFF) >> 4];
}

std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& s) const {
    std::vector<std::pair<std::string, int>> out;
    const size_t n = s.size();
    if (status != 0 || n == 0 || !trie) return out;

    struct Node {
        int id = -1;
        float best_path_score = 0.0f;
        int starts_at = -1;
    };
    std::vector<Node> nodes(n + 1);
    const float unk_score = min_score - unk_penalty;
    auto offer = [&](size_t end, int id, float score, size_t start) {
        Node& node = nodes[end];
        if (node.starts_at == -1 || score > node.best_path_score) {
            node.id = id;
            node.best_path_score = score;
            node.starts_at = static_cast<int>(start);
        }
    };

    size_t start = 0;
    while (start < n) {
        const float base = nodes[start].best_path_score;
        const size_t len = std::min<size_t>(static_cast<size_t>(OneCharLen(s.data() + start)), n - start);
        bool has_single = false;
        size_t node_pos = 0;
        for (size_t key_pos = start; key_pos < n;) {
            const int v = trie->traverse(s.data(), node_pos, key_pos, key_pos + 1);
            if (v == -2) break;
            // traverse consumed one byte: key_pos now points after it
            const size_t end = key_pos;
            if (v >= 0) {
                offer(end, v, base + GetScoreInlined(v), start);
                if (end - start == len) has_single = true;
            }
        }
        if (!has_single) {
            offer(start + len, unk_token_id, base + unk_score, start);
        }
        start += len;
    }

    size_t end = n;
    while (true) {
        const Node& node = nodes[end];
        const size_t begin = static_cast<size_t>(node.starts_at);
        out.emplace_back(s.substr(begin, end - begin), node.id);
        if (begin == 0) break;
        end = begin;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<int32_t> T5UniGramTokenizer::encode(const std::string& text, on_new_token_cb_t word_callback) {
    std::vector<int32_t> ids;
    std::vector<std::string> noted;
    const std::string normalized = normalize(text);
    std::vector<std::string> parts = split_with_special_tokens(normalized, special_tokens);
    if (parts.empty()) parts.push_back(normalized);

    for (std::string& part : parts) {
        if (is_special_token(part)) {
            if (word_callback && word_callback(part, ids)) {
                noted.push_back(part);
                continue;
            }
            if (part == unk_token) {
                ids.push_back(unk_token_id);
                noted.push_back(part);
            } else if (part == eos_token) {
                ids.push_back(eos_token_id);
                noted.push_back(part);
            } else if (part == pad_token) {
                ids.push_back(pad_token_id);
                noted.push_back(part);
            }
            continue;
        }
        for (const auto& piece : EncodeOptimized(pre_tokenizer.tokenize(part))) {
            ids.push_back(piece.second);
            noted.push_back(piece.first);
        }
    }

    std::string list = "[";
    for (const std::string& s : noted) list += "\"" + s + "\", ";
    list += "]";
    LOG_DEBUG("split prompt \"%s\" to tokens %s", text.c_str(), list.c_str());
    return ids;
}
