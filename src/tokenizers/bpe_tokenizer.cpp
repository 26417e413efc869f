/*
 * Turns text into token ids by byte-pair merging. The loaders run first: build_byte_maps(),
 * load_vocab_json() and set_merge_ranks() fill the tables that encoding reads. encode() cuts the
 * text at special tokens, cuts the rest into words with token_split(), and passes a word it does
 * not remember to merge_word(), which gets the pieces from bpe() and looks up their ids. The ids
 * of merged words are remembered behind a mutex and dropped when table_fingerprint() changes.
 */
#include "tokenizers/bpe_tokenizer.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"

// The order counts as well as the content, because CLIPTokenizer::load_from_merges() numbers its
// vocabulary by position in this list. Byte 33 comes first, and byte 0, the first remapped one,
// sits at index 188.
std::vector<std::pair<int, std::u32string>> BPETokenizer::bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> pairs;
    pairs.reserve(256);
    bool printable[256] = {};
    auto add_range = [&](int a, int b) {
        for (int x = a; x <= b; ++x) {
            printable[x] = true;
            pairs.emplace_back(x, std::u32string(1, static_cast<char32_t>(x)));
        }
    };
    add_range(33, 126);
    add_range(161, 172);
    add_range(174, 255);
    // Bytes outside the three ranges take consecutive code points from 256, so none of them stays
    // a space or control character. Bytes 0 to 32 are all outside, so the space becomes 256 + 32 =
    // U+0120; byte 173 is the last and becomes U+0143.
    int next = 256;
    for (int x = 0; x < 256; ++x) {
        if (!printable[x]) {
            pairs.emplace_back(x, std::u32string(1, static_cast<char32_t>(next++)));
        }
    }
    return pairs;
}

std::vector<std::u32string> BPETokenizer::split_utf32(const std::string& text, char32_t delimiter) {
    const std::u32string s = utf8_to_utf32(text);
    std::vector<std::u32string> out;
    size_t pos = 0;
    // One string comes out per delimiter found: two in a row yield an empty string, and a text
    // without a delimiter yields an empty list.
    while (true) {
        size_t at = s.find(delimiter, pos);
        if (at == std::u32string::npos) break;
        out.push_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
    return out;
}

void BPETokenizer::build_byte_maps() {
    byte_to_unicode.clear();
    unicode_to_byte.clear();
    for (const auto& [byte, ch] : bytes_to_unicode()) {
        byte_to_unicode[byte] = ch;
        unicode_to_byte[ch] = byte;
    }
}

std::vector<std::pair<std::u32string, std::u32string>> BPETokenizer::parse_merges(
    const std::vector<std::u32string>& lines) {
    std::vector<std::pair<std::u32string, std::u32string>> merges;
    merges.reserve(lines.size());
    for (const std::u32string& line : lines) {
        size_t sp = line.find(U' ');
        if (sp == std::u32string::npos) {
            merges.emplace_back(line, line);
        } else {
            merges.emplace_back(line.substr(0, sp), line.substr(sp + 1));
        }
    }
    return merges;
}

// The rank is the position in the list, and bpe() applies the lowest rank first. Existing rules
// are not cleared, so a second call adds to them, while merge_count is the length of the latest
// list, repeats included.
void BPETokenizer::set_merge_ranks(const std::vector<std::pair<std::u32string, std::u32string>>& merges) {
    // Rules are assigned in line order, so a repeated pair keeps its later rank.
    merge_ranks.reserve(merge_ranks.size() + merges.size());
    for (size_t i = 0; i < merges.size(); ++i) merge_ranks[merges[i]] = static_cast<int>(i);
    merge_count = static_cast<int>(merges.size());
}

namespace {

// Collects the members of a flat JSON object whose values are numbers or
// booleans (what a vocabulary is) without building a document tree: the tree
// of a 262k-entry vocabulary costs seconds of allocation and map inserts.
// Anything else stops the scan so the caller can take the general path.
struct FlatVocabScan {
    using json = nlohmann::json;
    std::vector<std::pair<std::string, int>> members;  // document order
    std::string pending_key;
    int depth = 0;
    bool expecting_value = false;

    // Accepts a number only directly inside the outer object and after a key. Returning false ends
    // the scan and makes sax_parse() return false.
    bool value(int v) {
        if (depth != 1 || !expecting_value) return false;
        members.emplace_back(std::move(pending_key), v);
        expecting_value = false;
        return true;
    }
    // The conversions of json::get<int>().
    bool null() { return false; }
    bool boolean(bool v) { return value(static_cast<int>(v)); }
    bool number_integer(json::number_integer_t v) { return value(static_cast<int>(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(static_cast<int>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return value(static_cast<int>(v)); }
    bool string(json::string_t&) { return false; }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return ++depth == 1; }
    bool end_object() {
        --depth;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    // The parser reports name and number in separate calls, so the name waits here. Repeated names
    // stay separate members until load_vocab_json() settles them.
    bool key(json::string_t& k) {
        pending_key = std::move(k);
        expecting_value = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

size_t BPETokenizer::load_vocab_json(const std::string& vocab_json) {
    FlatVocabScan scan;
    // The maps are written only after a complete scan, so one that stopped early leaves nothing
    // behind for the general path to undo. An empty object has no members and takes the general
    // path too.
    if (nlohmann::json::sax_parse(vocab_json, &scan) && scan.depth == 0 && !scan.members.empty()) {
        // The same maps as reading the document tree: a repeated name keeps
        // its last value, and members are taken in ascending byte order of
        // their names (which is also the order of the UTF-32 keys), so an id
        // shared by several names maps back to the greatest of them.
        std::vector<std::pair<std::string, int>>& members = scan.members;
        // The sort must be stable. For {"a":1,"b":2,"a":3} it gives a1, a3, b2; skipping an entry
        // that is followed by its own name leaves a with 3, and the count is 2.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t unique = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;  // a later value follows
            std::u32string key = utf8_to_utf32(members[i].first);
            const int id = members[i].second;
            id_to_token[id] = key;
            token_to_id.insert_or_assign(token_to_id.end(), std::move(key), id);
            ++unique;
        }
        return unique;
    }
    // Parsing without exceptions marks bad input as discarded, which aborts below. Well-formed
    // input with a string as a value gets past that check, and get<int>() throws.
    nlohmann::json doc = nlohmann::json::parse(vocab_json, nullptr, false);
    if (doc.is_discarded()) {
        GGML_ABORT("invalid vocab json str");
    }
    // An object yields its members in ascending byte order of their names,
    // which is also the order of the UTF-32 keys: append at the end.
    for (const auto& item : doc.items()) {
        std::u32string key = utf8_to_utf32(item.key());
        int id = item.value().get<int>();
        id_to_token[id] = key;
        token_to_id.insert_or_assign(token_to_id.end(), std::move(key), id);
    }
    return doc.size();
}

// Splits a word into code points and joins adjacent pairs by rank until no rule applies. The word
// must not be empty, or at() throws; merge_word() returns before the call in that case. A
// resulting piece may be absent from the vocabulary.
std::vector<std::u32string> BPETokenizer::bpe(const std::u32string& word) const {
    std::vector<std::u32string> pieces;
    pieces.reserve(word.size());
    for (size_t i = 0; i + 1 < word.size(); ++i) {
        pieces.emplace_back(1, word[i]);
    }
    // The last code point carries the end-of-word suffix. An empty word has
    // no last code point.
    pieces.push_back(std::u32string(1, word.at(word.size() - 1)) + utf8_to_utf32(end_of_word_suffix));
    if (pieces.size() < 2) {
        return pieces;
    }
    while (true) {
        // Lowest-ranked adjacent pair. Different pairs never share a rank, so
        // the minimum is unique.
        int best_rank = INT_MAX;
        const std::pair<std::u32string, std::u32string>* best = nullptr;
        std::pair<std::u32string, std::u32string> probe;
        for (size_t i = 1; i < pieces.size(); ++i) {
            probe.first = pieces[i - 1];
            probe.second = pieces[i];
            auto it = merge_ranks.find(probe);
            if (it != merge_ranks.end() && (best == nullptr || it->second < best_rank)) {
                best_rank = it->second;
                // Points at the key stored in merge_ranks, not at the pieces, so left and right
                // stay intact while the pass below moves pieces out.
                best = &it->first;
            }
        }
        if (best == nullptr) break;
        const std::u32string& left = best->first;
        const std::u32string& right = best->second;
        std::vector<std::u32string> merged;
        merged.reserve(pieces.size());
        // One pass joins the chosen pair wherever it occurs, left to right and without overlap.
        // With the rule (a, b), a b a b becomes ab ab; with (a, a), a a a becomes aa a, since i
        // jumps past both joined pieces.
        size_t i = 0;
        while (i < pieces.size()) {
            size_t j = i;
            while (j < pieces.size() && pieces[j] != left) ++j;
            for (size_t k = i; k < j; ++k) merged.push_back(std::move(pieces[k]));
            if (j == pieces.size()) break;
            if (j + 1 < pieces.size() && pieces[j + 1] == right) {
                merged.push_back(left + right);
                i = j + 2;
            } else {
                merged.push_back(std::move(pieces[j]));
                i = j + 1;
            }
        }
        pieces = std::move(merged);
        if (pieces.size() == 1) break;
    }
    return pieces;
}

std::string BPETokenizer::decode_token(int32_t id) const { return utf32_to_utf8(id_to_token.at(id)); }

std::vector<std::string> BPETokenizer::token_split(const std::string& text) const { return ::token_split(text); }

std::vector<std::string> BPETokenizer::split_special(const std::string& text, std::vector<bool>* is_token) const {
    const bool same = special_splitter_ && special_data_ == special_tokens.data() &&
                      special_count_ == special_tokens.size() &&
                      (special_tokens.empty() ||
                       (special_first_ == special_tokens.front() && special_last_ == special_tokens.back()));
    if (!same) {
        special_splitter_ = std::make_shared<const SpecialTokenSplitter>(special_tokens);
        special_data_ = special_tokens.data();
        special_count_ = special_tokens.size();
        special_first_ = special_tokens.empty() ? std::string() : special_tokens.front();
        special_last_ = special_tokens.empty() ? std::string() : special_tokens.back();
    }
    return special_splitter_->split(text, is_token);
}

// Mixes sizes and settings instead of contents, which keeps it cheap enough for each encode(). A
// table edit that keeps the sizes leaves the value unchanged, so forget_merged_words() has to
// follow such an edit.
uint64_t BPETokenizer::table_fingerprint() const {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    mix(token_to_id.size());
    mix(id_to_token.size());
    mix(merge_ranks.size());
    mix(static_cast<uint64_t>(byte_level) | static_cast<uint64_t>(byte_fallback) << 1 |
        static_cast<uint64_t>(ignore_merges) << 2);
    mix(static_cast<uint32_t>(unk_token_id));
    mix(std::hash<std::string>()(end_of_word_suffix));
    return h;
}

BPETokenizer::MergedWord BPETokenizer::merge_word(const std::string& word) const {
    MergedWord out;
    auto note = [&out](const std::string& piece) { out.pieces += "\"" + piece + "\", "; };
    std::u32string utf32_word;
    // In byte mode each byte becomes one character of the byte table, so a space enters as U+0120.
    // at() throws if build_byte_maps() has not filled the table.
    if (byte_level) {
        utf32_word.reserve(word.size());
        for (unsigned char b : word) utf32_word += byte_to_unicode.at(b);
    } else {
        utf32_word = utf8_to_utf32(word);
    }
    if (utf32_word.empty()) return out;  // a normalisation may leave nothing to merge
    if (ignore_merges) {
        auto whole = token_to_id.find(utf32_word);
        if (whole != token_to_id.end()) {
            out.ids.push_back(whole->second);
            note(utf32_to_utf8(utf32_word));
            return out;
        }
    }
    for (const std::u32string& piece : bpe(utf32_word)) {
        auto it = token_to_id.find(piece);
        if (it != token_to_id.end()) {
            out.ids.push_back(it->second);
            note(utf32_to_utf8(piece));
        } else if (byte_fallback) {
            // The piece is spelled out in its UTF-8 bytes: an é without a token gives <0xC3> and
            // <0xA9>. Each name is six characters plus the terminator, which fits the buffer.
            for (unsigned char b : utf32_to_utf8(piece)) {
                char name[8];
                snprintf(name, sizeof(name), "<0x%02X>", b);
                auto bt = token_to_id.find(utf8_to_utf32(name));
                out.ids.push_back(bt != token_to_id.end() ? bt->second : unk_token_id);
                note(name);
            }
        } else {
            out.ids.push_back(unk_token_id);
            note(utf32_to_utf8(piece));
        }
    }
    return out;
}

void BPETokenizer::forget_merged_words() {
    std::lock_guard<std::mutex> lock(word_memory_.mutex);
    word_memory_.words.clear();
}

// Returns the ids in text order, without adding begin or end tokens. word_callback sees special
// tokens and words first; when it returns true, the normal handling of that piece is skipped.
std::vector<int32_t> BPETokenizer::encode(const std::string& text, on_new_token_cb_t word_callback) {
    // Enough for the words of many long prompts; a full memory starts over.
    constexpr size_t kMemoryLimit = 1 << 16;
    std::vector<int32_t> ids;
    std::string list = "[";
    // Normalising here covers the whole text, special tokens included. Otherwise each word is
    // normalised later, after word_callback has seen it in its raw form.
    const std::string source = normalize_before_split ? normalize(text) : text;
    {
        const uint64_t tables = table_fingerprint();
        std::lock_guard<std::mutex> lock(word_memory_.mutex);
        if (word_memory_.tables != tables) {
            word_memory_.words.clear();
            word_memory_.tables = tables;
        }
    }

    std::vector<bool> is_token;
    std::vector<std::string> segments = split_special(source, &is_token);
    for (size_t s = 0; s < segments.size(); ++s) {
        std::string& segment = segments[s];
        if (is_token[s]) {
            if (!(word_callback && word_callback(segment, ids))) {
                ids.push_back(token_to_id[utf8_to_utf32(segment)]);
            }
            list += "\"" + segment + "\", ";
            continue;
        }
        for (std::string word : token_split(segment)) {
            if (word_callback && word_callback(word, ids)) {
                list += "\"" + word + "\", ";
                continue;
            }
            if (!normalize_before_split) {
                word = normalize(word);
            }
            {
                // The ids are copied while the lock is held, because another thread may clear the
                // map. The key is the normalised word, so spellings that normalise alike share an
                // entry.
                std::lock_guard<std::mutex> lock(word_memory_.mutex);
                auto known = word_memory_.words.find(word);
                if (known != word_memory_.words.end()) {
                    ids.insert(ids.end(), known->second.ids.begin(), known->second.ids.end());
                    list += known->second.pieces;
                    continue;
                }
            }
            MergedWord merged = merge_word(word);
            ids.insert(ids.end(), merged.ids.begin(), merged.ids.end());
            list += merged.pieces;
            std::lock_guard<std::mutex> lock(word_memory_.mutex);
            // The lock was free during merging, so another thread may have stored the same word
            // meanwhile; emplace() then keeps the entry already there.
            if (word_memory_.words.size() >= kMemoryLimit) word_memory_.words.clear();
            word_memory_.words.emplace(std::move(word), std::move(merged));
        }
    }

    list += "]";
    LOG_DEBUG("split prompt \"%s\" to %zu tokens %s", text.c_str(), ids.size(), list.c_str());
    return ids;
}
