/*
 * Turns text into ids with a unigram model, which picks the split of a word whose piece scores add
 * up highest. The constructor reads a JSON document into normaliser steps, pre-tokenizer settings,
 * added tokens and scored pieces, finds the score range, then builds a trie over the pieces.
 * encode cuts out the added tokens, normalises each text between them, splits it into words and
 * searches each word in EncodeOptimized. A load failure is kept in status, and a nonzero status
 * makes that search return nothing.
 */
#include "tokenizers/t5_unigram_tokenizer.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

// darts.h still declares locals 'register', which C++17 refuses.
#define register
#include <darts.h>
#undef register

namespace {

// One UTF-8 character at text[pos]: its code point and length. A malformed
// sequence is one byte standing for itself (code point -1).
std::pair<int32_t, size_t> next_char(const std::string& text, size_t pos) {
    // The caller must keep pos below text.size(). The returned length is at least 1 even for
    // malformed input, so loops that add it always advance.
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    // The high bits of the first byte give the length; 0 marks a byte that cannot start a
    // character, such as a continuation byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > text.size()) return {-1, 1};
    if (len == 1) return {b, 1};
    // The mask drops the length bits. For E2 96 81, len is 3 and the mask 0x0F leaves 2; adding
    // six bits from each later byte gives 0x2581.
    int32_t cp = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[pos + k]);
        if ((c & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// White_Space: what the Strip step removes.
bool is_white_space(int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

struct GraphemeRange {
    uint32_t first, last;
    char cls;  // 'E' joins the previous code point, 'P' the next one, 'C' stands alone
};
// The ranges must be sorted by first and must not overlap, because grapheme_class searches them by
// halving.
const GraphemeRange kGraphemeRanges[] = {
#include "tokenizers/unicode_graphemes.inc"
};

// Finds the first range that starts after cp; only the range before it can contain cp. A character
// in no range gets 0, and a malformed byte counts as 'C', so it joins no neighbour.
char grapheme_class(int32_t cp) {
    if (cp < 0) return 'C';
    const auto* end = std::end(kGraphemeRanges);
    const auto* it = std::upper_bound(std::begin(kGraphemeRanges), end, static_cast<uint32_t>(cp),
                                      [](uint32_t v, const GraphemeRange& r) { return v < r.first; });
    if (it == std::begin(kGraphemeRanges)) return 0;
    --it;
    return static_cast<uint32_t>(cp) <= it->last ? it->cls : 0;
}

// Decodes up to the first '=' or the end. Any character outside the alphabet, line breaks
// included, sets ok to false and gives an empty result.
std::string base64_decode(const std::string& in, bool* ok) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    *ok = true;
    for (char c : in) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) {
            *ok = false;
            return {};
        }
        // After 'T' (19) and 'W' (22), acc holds 12 bits: the top 8 are 0x4D, 'M', and 4 wait for
        // the next character. Bits pushed out at the top were already written.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// The flag can only express Always or Never; First has to be assigned to prepend afterwards.
MetaspacePreTokenizer::MetaspacePreTokenizer(const std::string& replacement, bool add_prefix_space)
    : replacement(replacement),
      add_prefix_space(add_prefix_space),
      prepend(add_prefix_space ? Prepend::Always : Prepend::Never) {}

std::string MetaspacePreTokenizer::tokenize(const std::string& text, bool at_prompt_start) const {
    std::string out;
    out.reserve(text.size() + replacement.size());
    for (char c : text) {
        if (c == ' ') {
            out += replacement;
        } else {
            out.push_back(c);
        }
    }
    const bool want = prepend == Prepend::Always || (prepend == Prepend::First && at_prompt_start);
    // The mark is not doubled: under Always, "a" and " a" give the same text. Empty text stays
    // empty, so it yields no word.
    if (want && !out.empty() && out.compare(0, replacement.size(), replacement) != 0) out.insert(0, replacement);
    return out;
}

// Cuts before each mark, so a mark opens its word: with "_" as the mark, "_a_b" gives "_a" and
// "_b", and "__a" gives "_" and "_a".
std::vector<std::string> MetaspacePreTokenizer::words(const std::string& text, bool at_prompt_start) const {
    std::string s = tokenize(text, at_prompt_start);
    std::vector<std::string> out;
    // An empty replacement must leave here, since find would match it at every position and the
    // loop below would not advance.
    if (!split || replacement.empty()) {
        if (!s.empty()) out.push_back(std::move(s));
        return out;
    }
    size_t begin = 0;
    size_t pos = s.find(replacement, replacement.size() <= s.size() && s.compare(0, replacement.size(), replacement) == 0
                                          ? replacement.size()
                                          : 0);
    while (pos != std::string::npos) {
        if (pos > begin) out.push_back(s.substr(begin, pos - begin));
        begin = pos;
        pos = s.find(replacement, pos + replacement.size());
    }
    if (begin < s.size()) out.push_back(s.substr(begin));
    return out;
}

// Reads a 4-byte little-endian trie size, the trie units, then the replacement texts. An empty
// blob is accepted and maps nothing; one of 1 to 3 bytes is refused. Both tables are cleared
// first, so after a refusal transform matches nothing.
bool PrecompiledCharsMap::load(const std::string& blob) {
    units_.clear();
    replacements_.clear();
    if (blob.size() < 4) return blob.empty();
    const auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(blob[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(blob[at + 3])) << 24;
    };
    const size_t trie_bytes = u32(0);
    // The size check above keeps blob.size() - 4 from wrapping below zero.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return false;
    std::vector<uint32_t> units(trie_bytes / 4);
    for (size_t i = 0; i < units.size(); ++i) units[i] = u32(4 + 4 * i);
    units_ = std::move(units);
    replacements_ = blob.substr(4 + trie_bytes);
    return true;
}

// Walks the trie one byte at a time and stops at the first value, so the shortest matching key
// decides, even if it covers fewer than len bytes. The view in out points into replacements_ and
// holds only until the next load.
bool PrecompiledCharsMap::transform(const char* text, size_t len, std::string_view* out) const {
    // Unit layout: bit 8 marks a node with a value below it, bits 0-7 (with
    // bit 31) the label, bits 10-31 the offset to the children (shifted by 8
    // more when bit 9 is set); a value unit holds the value in bits 0-30.
    const auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Bit 31 stays in the label so that a unit with that bit set can never equal a text byte.
    const auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    if (units_.empty()) return false;
    size_t node = offset(units_[0]);
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        node ^= c;
        if (node >= units_.size()) return false;
        const uint32_t unit = units_[node];
        if (label(unit) != c) return false;
        node ^= offset(unit);
        if (node >= units_.size()) return false;
        if ((unit >> 8) & 1u) {
            // The value is a position in replacements_, where the text runs to the next zero byte.
            // If that byte comes at once, the replacement is empty and the character is deleted.
            const uint32_t at = units_[node] & ((1u << 31) - 1);
            if (at >= replacements_.size()) return false;
            const size_t zero = replacements_.find('\0', at);
            *out = std::string_view(replacements_).substr(at, zero == std::string::npos ? std::string::npos : zero - at);
            return true;
        }
    }
    return false;
}

// Looks up whole clusters first and single characters second, and copies whatever has no entry.
// With an empty trie the text comes back unchanged.
std::string PrecompiledCharsMap::normalize(const std::string& text) const {
    if (units_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        // One extended grapheme cluster: prepended characters, a base, then
        // the marks and joiners that extend it; CR LF is one cluster, other
        // controls stand alone.
        auto [cp, len] = next_char(text, pos);
        size_t end = pos + len;
        char cls = grapheme_class(cp);
        // cls ends as the class of the last character taken. A control after a prepended character
        // is left out and starts its own cluster.
        while (cls == 'P' && end < text.size()) {
            auto [ncp, nlen] = next_char(text, end);
            const char ncls = grapheme_class(ncp);
            if (ncls == 'C') break;
            end += nlen;
            cls = ncls;
        }
        if (cp == '\r' && end < text.size() && text[end] == '\n') {
            ++end;
        } else if (cls != 'C') {
            while (end < text.size()) {
                auto [ncp, nlen] = next_char(text, end);
                if (grapheme_class(ncp) != 'E') break;
                end += nlen;
            }
        }
        // Only clusters under 6 bytes are looked up whole: e with U+0301 is 3 bytes and qualifies.
        // Longer ones, and those without an entry, go character by character below.
        if (end - pos < 6) {
            std::string_view rep;
            if (transform(text.data() + pos, end - pos, &rep)) {
                out += rep;
                pos = end;
                continue;
            }
        }
        while (pos < end) {
            const size_t clen = next_char(text, pos).second;
            std::string_view rep;
            if (transform(text.data() + pos, clen, &rep)) {
                out += rep;
            } else {
                out.append(text, pos, clen);
            }
            pos += clen;
        }
    }
    return out;
}

// The defaults come first because the document may override unk_token_id. The score range has to
// be known before any encoding, since the score of an unknown character is derived from min_score.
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
        // Empty data still goes to InitializePieces, where parsing fails and sets status to 5; the
        // object exists but finds no pieces.
        if (text.empty()) {
            LOG_ERROR("%s tokenizer data is not part of this build", is_umt5 ? "umt5" : "t5");
        }
        InitializePieces(text);
    }
    // The document's added tokens are cut out of a prompt like the base list.
    for (const auto& [text, id] : added_tokens) {
        if (std::find(special_tokens.begin(), special_tokens.end(), text) == special_tokens.end()) {
            special_tokens.push_back(text);
        }
        added_ids_.emplace(text, id);
    }
    for (const auto& p : pieces) {
        min_score = std::min(min_score, p.second);
        max_score = std::max(max_score, p.second);
    }
    std::vector<std::pair<std::string, int>> pieces_with_ids;
    pieces_with_ids.reserve(pieces.size());
    // The index is the piece's id, so a skipped piece still uses up its number.
    for (size_t i = 0; i < pieces.size(); ++i) {
        // An empty piece can never be matched; its stand-in text must not be.
        if (pieces[i].first == "<empty_token>") continue;
        pieces_with_ids.emplace_back(pieces[i].first, static_cast<int>(i));
    }
    BuildTrie(&pieces_with_ids);
}

T5UniGramTokenizer::~T5UniGramTokenizer() = default;

namespace {

// The normaliser steps this tokenizer applies; anything else is reported once
// and left out.
void read_normalizer(const nlohmann::json& n, std::vector<UnigramNormalizerStep>& steps) {
    using Kind = UnigramNormalizerStep::Kind;
    if (!n.is_object()) return;
    const std::string type = n.value("type", std::string());
    // Nested sequences are flattened into one list in document order, which is the order normalize
    // applies.
    if (type == "Sequence" && n.contains("normalizers") && n["normalizers"].is_array()) {
        for (const auto& child : n["normalizers"]) read_normalizer(child, steps);
        return;
    }
    UnigramNormalizerStep step{};
    // A map that fails to decode or load falls through to the warning at the end, like an unknown
    // type.
    if (type == "Precompiled" && n.contains("precompiled_charsmap") && n["precompiled_charsmap"].is_string()) {
        bool ok = false;
        const std::string blob = base64_decode(n["precompiled_charsmap"].get<std::string>(), &ok);
        auto map = std::make_shared<PrecompiledCharsMap>();
        if (ok && map->load(blob)) {
            step.kind = Kind::Precompiled;
            step.charsmap = std::move(map);
            steps.push_back(std::move(step));
            return;
        }
    } else if (type == "Strip") {
        step.kind = Kind::Strip;
        step.strip_left = n.value("strip_left", false);
        step.strip_right = n.value("strip_right", false);
        steps.push_back(std::move(step));
        return;
    } else if (type == "Replace" && n.contains("pattern") && n["pattern"].is_object() && n.contains("content") &&
               n["content"].is_string()) {
        const auto& pat = n["pattern"];
        step.content = n["content"].get<std::string>();
        // An empty pattern is refused because the replace loop in apply_step would find it without
        // ever moving forward.
        if (pat.contains("String") && pat["String"].is_string() && !pat["String"].get<std::string>().empty()) {
            step.kind = Kind::Replace;
            step.pattern = pat["String"].get<std::string>();
            steps.push_back(std::move(step));
            return;
        }
        // A run of one character: "c{n,}".
        if (pat.contains("Regex") && pat["Regex"].is_string()) {
            const std::string re = pat["Regex"].get<std::string>();
            unsigned long n_min = 0;
            char tail = 0;
            // For " {2,}" sscanf reads from the digit on and gets n_min 2 and tail ','. Characters
            // with a meaning of their own in a regex are refused as the repeated one, since they
            // would not stand for themselves. A minimum of 0 is refused too.
            if (re.size() >= 5 && re[1] == '{' && re.back() == '}' && re[re.size() - 2] == ',' &&
                std::string("\\^$.|?*+()[]{}").find(re[0]) == std::string::npos &&
                sscanf(re.c_str() + 2, "%lu%c", &n_min, &tail) == 2 && tail == ',' && n_min > 0) {
                step.kind = Kind::ReplaceRun;
                step.pattern = re.substr(0, 1);
                step.min_run = n_min;
                steps.push_back(std::move(step));
                return;
            }
        }
    }
    LOG_WARN("tokenizer normaliser step '%s' is not supported and is left out", type.c_str());
}

std::string apply_step(const UnigramNormalizerStep& step, const std::string& text) {
    using Kind = UnigramNormalizerStep::Kind;
    switch (step.kind) {
        case Kind::Precompiled:
            return step.charsmap->normalize(text);
        case Kind::Strip: {
            size_t begin = 0, end = text.size();
            if (step.strip_left) {
                while (begin < end) {
                    auto [cp, len] = next_char(text, begin);
                    if (!is_white_space(cp)) break;
                    begin += len;
                }
            }
            if (step.strip_right) {
                while (end > begin) {
                    // Steps back over continuation bytes to the start of the last character, so a
                    // trailing U+3000 (E3 80 80) is removed as one unit.
                    size_t start = end - 1;
                    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                    auto [cp, len] = next_char(text, start);
                    // The decoded character must end exactly at end; a malformed tail does not,
                    // and stops the stripping.
                    if (start + len != end || !is_white_space(cp)) break;
                    end = start;
                }
            }
            return text.substr(begin, end - begin);
        }
        case Kind::Replace: {
            std::string out;
            size_t pos = 0;
            // The search runs on the input and resumes after each match, so inserted content is
            // not searched again.
            for (size_t at; (at = text.find(step.pattern, pos)) != std::string::npos; pos = at + step.pattern.size()) {
                out.append(text, pos, at - pos);
                out += step.content;
            }
            out.append(text, pos, std::string::npos);
            return out;
        }
        case Kind::ReplaceRun: {
            std::string out;
            const char c = step.pattern[0];
            for (size_t i = 0; i < text.size();) {
                size_t j = i;
                while (j < text.size() && text[j] == c) ++j;
                if (j == i) {
                    out.push_back(text[i++]);
                    continue;
                }
                // Only runs of at least min_run are replaced, each by one content: with min_run 2,
                // "a  b c" changes at the double space and keeps the single one.
                if (j - i >= step.min_run) {
                    out += step.content;
                } else {
                    out.append(text, i, j - i);
                }
                i = j;
            }
            return out;
        }
    }
    return text;
}

}  // namespace

// Fills the fields from the parsed document and sets status to 5 when the model or its vocabulary
// has the wrong shape. Pieces read before a bad entry stay in the list, but BuildTrie then refuses
// to run.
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
    // The document's id replaces the default of 2 or 3 set in the constructor.
    if (model.contains("unk_id")) {
        unk_token_id = model["unk_id"].get<int>();
    }
    if (model.contains("byte_fallback") && model["byte_fallback"].is_boolean()) {
        byte_fallback = model["byte_fallback"].get<bool>();
    }
    static const json null_value;
    const json& pre = root.contains("pre_tokenizer") ? root["pre_tokenizer"] : null_value;
    const json& rep = pre.is_object() && pre.contains("replacement") ? pre["replacement"] : null_value;
    replacement = rep.get<std::string>();
    MetaspacePreTokenizer::Prepend prepend = MetaspacePreTokenizer::Prepend::Always;
    if (pre.is_object() && pre.contains("prepend_scheme")) {
        // The newer form names the scheme instead of the flag.
        const std::string scheme = pre["prepend_scheme"].get<std::string>();
        // A scheme name other than "never" or "first" means Always.
        prepend = scheme == "never" ? MetaspacePreTokenizer::Prepend::Never
                  : scheme == "first" ? MetaspacePreTokenizer::Prepend::First
                                      : MetaspacePreTokenizer::Prepend::Always;
        add_prefix_space = prepend != MetaspacePreTokenizer::Prepend::Never;
    } else {
        const json& aps = pre.is_object() && pre.contains("add_prefix_space") ? pre["add_prefix_space"] : null_value;
        add_prefix_space = aps.get<bool>();
        prepend = add_prefix_space ? MetaspacePreTokenizer::Prepend::Always : MetaspacePreTokenizer::Prepend::Never;
    }
    pre_tokenizer = MetaspacePreTokenizer(replacement, add_prefix_space);
    // The constructor derives prepend from the flag, which would turn First into Always, so the
    // scheme is set again.
    pre_tokenizer.prepend = prepend;
    if (pre.is_object() && pre.contains("split") && pre["split"].is_boolean()) {
        pre_tokenizer.split = pre["split"].get<bool>();
    }

    if (root.contains("normalizer") && !root["normalizer"].is_null()) {
        has_normalizer = true;
        read_normalizer(root["normalizer"], normalizer);
    }
    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
        for (const json& t : root["added_tokens"]) {
            if (!t.is_object() || !t.contains("content") || !t["content"].is_string() || !t.contains("id") ||
                !t["id"].is_number_integer()) {
                continue;
            }
            const std::string content = t["content"].get<std::string>();
            if (!content.empty()) added_tokens.emplace_back(content, t["id"].get<int32_t>());
        }
    }

    const json& vocab = model["vocab"];
    // A null vocabulary leaves no pieces and no error here; BuildTrie then sets status to 1.
    if (vocab.is_null()) return;
    if (!vocab.is_array() && !vocab.is_object()) {
        status = 5;
        return;
    }
    for (const json& entry : vocab) {
        // Each entry is a text and a score, and the score must be written as a float: ["a", -3.0]
        // passes, ["a", -3] is refused.
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_float()) {
            status = 5;
            return;
        }
        std::string text = entry[0].get<std::string>();
        if (text.empty()) text = "<empty_token>";
        pieces.emplace_back(std::move(text), entry[1].get<double>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces_with_ids) {
    if (status != 0) return;
    if (pieces_with_ids->empty()) {
        status = 1;
        return;
    }
    // The double array needs its keys in order. Pairs sort by text, then id, so the last of
    // several equal texts has the highest id, and the loop below keeps that one.
    std::sort(pieces_with_ids->begin(), pieces_with_ids->end());
    // The double array takes each key once; of repeated pieces the later id
    // stands for the text, as in the published tokenizer's piece map.
    std::vector<const char*> keys;
    std::vector<int> values;
    keys.reserve(pieces_with_ids->size());
    values.reserve(pieces_with_ids->size());
    for (size_t i = 0; i < pieces_with_ids->size(); ++i) {
        const auto& p = (*pieces_with_ids)[i];
        if (i + 1 < pieces_with_ids->size() && p.first == (*pieces_with_ids)[i + 1].first) continue;
        // The keys are pointers into the strings of pieces_with_ids, so that list must not change
        // until the build is done.
        keys.push_back(p.first.c_str());
        values.push_back(p.second);
    }
    auto t = std::make_unique<Trie>();
    if (t->build(keys.size(), keys.data(), nullptr, values.data()) != 0) {
        status = 2;
        return;
    }
    // Assigned only after a successful build, so a failed one leaves trie as it was.
    trie = std::move(t);

    std::vector<Trie::result_pair_type> results(1024);
    trie_results_size = 0;
    for (const auto& p : *pieces_with_ids) {
        // Counts the pieces that are prefixes of this one, itself included: with "a", "ab" and
        // "abc", the last gives 3. The largest count is kept, and 0 means that no piece can be
        // found.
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
    std::string out = text;
    for (const UnigramNormalizerStep& step : normalizer) out = apply_step(step, out);
    return out;
}

// Gives the text back whole; encode cuts words with pre_tokenizer instead.
std::vector<std::string> T5UniGramTokenizer::token_split(const std::string& text) const { return {text}; }

// The high four bits of the first byte pick the length: 0xE2 gives index 14 and length 3. A stray
// continuation byte counts as 1, so a scan still advances.
int T5UniGramTokenizer::OneCharLen(const char* src) const {
    static const int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLen[(*reinterpret_cast<const unsigned char*>(src) & 0xFF) >> 4];
}

// Returns the id of the piece equal to the whole text, or -1 when there is none, the trie is not
// built or the text is empty.
int32_t T5UniGramTokenizer::piece_id(const std::string& text) const {
    if (!trie || text.empty()) return -1;
    Trie::result_pair_type r{};
    trie->exactMatchSearch(text.c_str(), r, text.size());
    return r.value;
}

void T5UniGramTokenizer::append_unknown(const std::string& text, std::vector<std::pair<std::string, int>>& out) const {
    // A fused run that happens to be a piece keeps that piece's id.
    const int32_t id = piece_id(text);
    if (id >= 0) {
        out.emplace_back(text, id);
        return;
    }
    // Byte tokens are used for all bytes or none: C3 A9 becomes "<0xC3>" and "<0xA9>", but if
    // either is no piece, the whole text becomes one unknown token.
    if (byte_fallback) {
        std::vector<std::pair<std::string, int>> bytes;
        for (unsigned char b : text) {
            char name[8];
            snprintf(name, sizeof(name), "<0x%02X>", b);
            const int32_t bid = piece_id(name);
            if (bid < 0) break;
            bytes.emplace_back(name, bid);
        }
        if (bytes.size() == text.size()) {
            out.insert(out.end(), bytes.begin(), bytes.end());
            return;
        }
    }
    out.emplace_back(text, unk_token_id);
}

// Finds the best split in one forward pass. nodes[i] holds the best known way to cover the first i
// bytes: its last piece, where that piece starts and the total score; starts_at is -1 until the
// position is reached. With "a" at -2, "b" at -3 and "ab" at -4, nodes[2] first gets -4 from "ab";
// "a" then "b" offers -5 and loses.
std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(const std::string& s) const {
    std::vector<std::pair<std::string, int>> out;
    const size_t n = s.size();
    if (status != 0 || n == 0 || !trie) return out;

    struct Node {
        int id = -1;
        double best_path_score = 0.0;
        int starts_at = -1;
    };
    std::vector<Node> nodes(n + 1);
    // An unknown character is scored unk_penalty below the lowest piece score.
    const double unk_score = min_score - unk_penalty;
    auto offer = [&](size_t end, int id, double score, size_t start) {
        Node& node = nodes[end];
        // Only a strictly better score replaces an earlier one. Starts are tried from left to
        // right, so on a tie the longer last piece stays.
        if (node.starts_at == -1 || score > node.best_path_score) {
            node.id = id;
            node.best_path_score = score;
            node.starts_at = static_cast<int>(start);
        }
    };

    size_t start = 0;
    while (start < n) {
        const double base = nodes[start].best_path_score;
        // Capped at the bytes left, so a character cut off at the end does not run past the text.
        const size_t len = std::min<size_t>(static_cast<size_t>(OneCharLen(s.data() + start)), n - start);
        bool has_single = false;
        size_t node_pos = 0;
        for (size_t key_pos = start; key_pos < n;) {
            // traverse moves node_pos and key_pos itself, so each step costs one byte. It returns
            // -2 when no piece continues this way, -1 when the path ends on no piece yet, and an
            // id otherwise.
            const int v = trie->traverse(s.data(), node_pos, key_pos, key_pos + 1);
            if (v == -2) break;
            // traverse consumed one byte: key_pos now points after it
            const size_t end = key_pos;
            if (v >= 0) {
                offer(end, v, base + GetScoreInlined(v), start);
                if (end - start == len) has_single = true;
            }
        }
        // Without a piece for exactly this character, the unknown token bridges it. So each
        // character boundary up to n is reached, and the walk back below finds a valid starts_at
        // at every step.
        if (!has_single) {
            offer(start + len, unk_token_id, base + unk_score, start);
        }
        start += len;
    }

    // Back from the end; consecutive unknown pieces become one.
    std::vector<std::pair<size_t, size_t>> spans;  // (begin, end) of every piece, last first
    for (size_t end = n; end > 0;) {
        const size_t begin = static_cast<size_t>(nodes[end].starts_at);
        spans.emplace_back(begin, end);
        end = begin;
    }
    // spans runs from last to first, so counting down restores text order.
    for (size_t i = spans.size(); i-- > 0;) {
        const auto [begin, end] = spans[i];
        if (nodes[end].id != unk_token_id) {
            out.emplace_back(s.substr(begin, end - begin), nodes[end].id);
            continue;
        }
        size_t run_end = end;
        while (i > 0 && nodes[spans[i - 1].second].id == unk_token_id) run_end = spans[--i].second;
        // The whole run is passed on as one text, so it yields one unknown token unless it is a
        // piece or has byte tokens.
        append_unknown(s.substr(begin, run_end - begin), out);
    }
    return out;
}

// The document's added tokens win over the vocabulary, and the configured names come last, so
// those still resolve when no trie was built. -1 means the text has no id.
int32_t T5UniGramTokenizer::special_token_id(const std::string& text) const {
    auto it = added_ids_.find(text);
    if (it != added_ids_.end()) return it->second;
    const int32_t id = piece_id(text);
    if (id >= 0) return id;
    if (text == unk_token) return unk_token_id;
    if (text == eos_token) return eos_token_id;
    if (text == pad_token) return pad_token_id;
    if (!bos_token.empty() && text == bos_token) return bos_token_id;
    return -1;
}

std::vector<int32_t> T5UniGramTokenizer::encode(const std::string& text, on_new_token_cb_t word_callback) {
    std::vector<int32_t> ids;
    std::vector<std::string> noted;
    // The matcher is rebuilt only when special_tokens differs from the list it was built from, so
    // a change to that list takes effect at the next call.
    if (matcher_tokens_ != special_tokens) {
        matcher_tokens_ = special_tokens;
        matcher_.build(special_tokens);
    }

    for (const AddedTokenMatcher::Segment& seg : matcher_.split(text)) {
        std::string part = text.substr(seg.begin, seg.end - seg.begin);
        if (seg.token >= 0) {
            // A callback that returns true takes the token over, and no id is looked up for it
            // here.
            if (word_callback && word_callback(part, ids)) {
                noted.push_back(part);
                continue;
            }
            const int32_t id = special_token_id(part);
            // An added token without an id is dropped from the result.
            if (id >= 0) {
                ids.push_back(id);
                noted.push_back(part);
            }
            continue;
        }
        // Each text between added tokens is normalised and pre-tokenized on
        // its own, and each of its words searched on its own.
        for (const std::string& word : pre_tokenizer.words(normalize(part), seg.begin == 0)) {
            for (const auto& piece : EncodeOptimized(word)) {
                ids.push_back(piece.second);
                noted.push_back(piece.first);
            }
        }
    }

    // noted and this list serve only the log line. The ids are returned without a begin or end
    // token being added here.
    std::string list = "[";
    for (const std::string& s : noted) list += "\"" + s + "\", ";
    list += "]";
    LOG_DEBUG("split prompt \"%s\" to tokens %s", text.c_str(), list.c_str());
    return ids;
}
