/*
 * Turns UTF-8 text into code points and back, classifies, lowercases and NFC-normalises them, and
 * cuts prompts into special tokens and words for the tokenizers. The generated rows are compiled
 * in as constant arrays; class_table and normalization_data build faster lookups from them on
 * first use and then share them read-only. For word splitting, WordMatcher decodes the text,
 * stores one class per code point and repeatedly asks the chosen pattern where the word at the
 * current position ends. SpecialTokenSplitter works on raw bytes instead, walking a trie of the
 * listed tokens.
 */
#include "tokenizers/tokenize_util.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <unordered_map>

#include "tokenizers/unicode_tables.inc"

namespace {

// Both ends are inclusive. The binary search in is_letter needs the rows sorted and free of
// overlaps.
struct CodepointRange {
    uint32_t first;
    uint32_t last;
};

// Code points of general category Lu, Ll, Lt, Lm or Lo, as sorted inclusive
// ranges; generated at build time from the Unicode character database.
const CodepointRange kLetterRanges[] = {
#include "tokenizers/unicode_letters.inc"
};

// Both ends are inclusive. cls holds the numeric value of a UnicodeClass, which unicode_class and
// WordMatcher cast back, so the generated rows and the enum must agree.
struct ClassRange {
    uint32_t first;
    uint32_t last;
    uint8_t cls;
};
const ClassRange kClassRanges[] = {QD_UNICODE_CLASS_ROWS};

// Canonical combining class of a mark. Code points without a row count as class 0, that is, as
// starters.
struct CccRow {
    uint32_t cp;
    uint8_t ccc;
};
const CccRow kCccRows[] = {QD_UNICODE_CCC_ROWS};

// The generated rows of the two tables with an array member are flat lists
// ({cp, a, b, c, d}), which fill the array by brace elision; clang's
// -Wmissing-braces would flag each of their thousands of rows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-braces"
struct DecompositionRow {
    // The row must hold the complete decomposition, because nfc_codepoints does not look up the
    // results again. Entries the row leaves out are zero-initialised, and the first zero ends the
    // sequence.
    uint32_t cp;
    uint32_t to[4];
};
const DecompositionRow kDecompositionRows[] = {QD_UNICODE_DECOMPOSITION_ROWS};

// The order of the pair matters: first is the starter, second the character that follows it.
struct CompositionRow {
    uint32_t first;
    uint32_t second;
    uint32_t composite;
};
const CompositionRow kCompositionRows[] = {QD_UNICODE_COMPOSITION_ROWS};

// A lowercase form may take two code points; a zero second entry means there is just one.
struct LowerRow {
    uint32_t cp;
    uint32_t to[2];
};
const LowerRow kLowerRows[] = {QD_UNICODE_LOWER_ROWS};
#pragma GCC diagnostic pop

// One past the last Unicode code point. The four-byte branch of utf8_to_codepoints can yield
// values up to 0x1FFFFF, so table lookups have to compare against this limit first.
constexpr uint32_t kCodepointLimit = 0x110000;

// One class byte per code point: looked up for every character of every
// prompt, so a flat table (1.1 MB, filled once) beats a range search.
const std::vector<uint8_t>& class_table() {
    // A function-local static is initialised once, on the first call, even when several threads
    // arrive together; later calls just return the reference.
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(kCodepointLimit, 0);
        for (const ClassRange& r : kClassRanges) {
            // The + 1 turns the inclusive end into the exclusive one std::fill expects; a range
            // ending at 0x10FFFF therefore stops exactly at the end of the table.
            std::fill(t.begin() + r.first, t.begin() + r.last + 1, r.cls);
        }
        return t;
    }();
    return table;
}

// Hash lookups over the constant rows. The two pointer maps refer straight into the static arrays
// instead of copying, so those arrays must outlive this object, as they do with static storage.
struct NormalizationData {
    std::unordered_map<uint32_t, uint8_t> ccc;
    std::unordered_map<uint32_t, const uint32_t*> decomposition;  // zero-padded, up to four
    std::unordered_map<uint64_t, uint32_t> composition;
    std::unordered_map<uint32_t, const uint32_t*> lower;  // zero-padded, up to two
};

const NormalizationData& normalization_data() {
    static const NormalizationData data = [] {
        NormalizationData d;
        for (const CccRow& r : kCccRows) d.ccc.emplace(r.cp, r.ccc);
        for (const DecompositionRow& r : kDecompositionRows) d.decomposition.emplace(r.cp, r.to);
        for (const CompositionRow& r : kCompositionRows) {
            // Both code points are packed into one key, the starter in the upper half: e (0x65)
            // with U+0301 gives 0x0000006500000301. The cast must come before the shift, since
            // shifting a 32-bit value by 32 is undefined.
            d.composition.emplace((static_cast<uint64_t>(r.first) << 32) | r.second, r.composite);
        }
        for (const LowerRow& r : kLowerRows) d.lower.emplace(r.cp, r.to);
        return d;
    }();
    return data;
}

// Hangul syllables are composed and decomposed arithmetically.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// kNCount is 21 * 28 = 588 syllables per leading consonant and kSCount is 19 * 588 = 11172, so the
// syllables run from U+AC00 to U+D7A3.
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

// There are no combining marks below U+0300, so common Latin text skips the hash lookup.
uint8_t combining_class(const NormalizationData& d, uint32_t cp) {
    if (cp < 0x300) return 0;
    auto it = d.ccc.find(cp);
    return it == d.ccc.end() ? 0 : it->second;
}

bool is_newline(uint32_t cp) { return cp == 0x0A || cp == 0x0D; }

}  // namespace

// ASCII digits only; the word patterns use the class table for numbers instead.
bool is_number(uint32_t cp) { return cp >= '0' && cp <= '9'; }

bool is_letter(uint32_t cp) {
    // The ranges are sorted and disjoint: the first range whose end is not
    // below cp is the only one that can hold it.
    auto it = std::lower_bound(std::begin(kLetterRanges), std::end(kLetterRanges), cp,
                               [](const CodepointRange& r, uint32_t v) { return r.last < v; });
    // A code point in a gap makes the search return the next range, which starts above it, so the
    // lower end still has to be checked.
    return it != std::end(kLetterRanges) && it->first <= cp;
}

// A fixed list, independent of the class table that WordMatcher consults. U+200B, right after the
// 0x2000 block, is not included.
bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Changes ASCII capitals only, whatever the locale. Bytes from 0x80 up stay as they are, so
// multi-byte UTF-8 sequences survive and the length does not change.
std::string str_to_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            c = static_cast<char>(u - 'A' + 'a');
        }
    }
    return out;
}

// The lead byte alone decides how many bytes a character takes; each following byte contributes
// its low six bits. For E2 82 AC this gives 0x2000 | 0x80 | 0x2C = U+20AC. A sequence cut off by
// the end of the text stops the loop and adds nothing.
std::vector<uint32_t> utf8_to_codepoints(const std::string& text) {
    std::vector<uint32_t> out;
    // No character takes less than one byte, so the byte count is an upper bound and the vector
    // never reallocates.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint32_t c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if (c >= 0xC0 && c <= 0xDF) {
            if (i + 1 >= n) break;
            out.push_back(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 2 >= n) break;
            out.push_back(((c & 0x0F) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF7) {
            if (i + 3 >= n) break;
            out.push_back(((c & 0x07) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                          (s[i + 3] & 0x3F));
            i += 4;
        } else {
            i += 1;  // stray continuation byte or invalid lead byte
        }
    }
    return out;
}

// Inverse of the decoder: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. There is no
// range check, so values above 0x10FFFF that the decoder produced return to a four-byte form.
std::string codepoint_to_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

bool starts_with(const std::vector<uint32_t>& text, const std::vector<uint32_t>& prefix, size_t offset) {
    // The offset is tested first because the unsigned subtraction would wrap around for an offset
    // past the end. An empty prefix matches at any offset up to and including text.size().
    if (offset > text.size() || text.size() - offset < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin() + static_cast<std::ptrdiff_t>(offset));
}

UnicodeClass unicode_class(uint32_t cp) {
    return cp < kCodepointLimit ? static_cast<UnicodeClass>(class_table()[cp]) : UnicodeClass::kOther;
}

std::vector<uint32_t> nfc_codepoints(const std::vector<uint32_t>& cps) {
    // Nothing below U+0300 changes under NFC.
    if (std::all_of(cps.begin(), cps.end(), [](uint32_t c) { return c < 0x300; })) return cps;
    const NormalizationData& d = normalization_data();

    // 1. full canonical decomposition
    std::vector<uint32_t> dec;
    dec.reserve(cps.size() + 8);
    for (uint32_t c : cps) {
        // Example: U+D55C has s = 10588, so the leading index is 10588 / 588 = 18 (U+1112), the
        // vowel index 4 / 28 = 0 (U+1161) and the trailing index 10588 % 28 = 4 (U+11AB). A
        // trailing index of 0 means there is no final consonant, and nothing is pushed.
        if (c >= kSBase && c < kSBase + kSCount) {
            const uint32_t s = c - kSBase;
            dec.push_back(kLBase + s / kNCount);
            dec.push_back(kVBase + (s % kNCount) / kTCount);
            if (s % kTCount != 0) dec.push_back(kTBase + s % kTCount);
            continue;
        }
        // Code points below U+00C0 have no canonical decomposition, so they avoid the hash lookup.
        auto it = c < 0xC0 ? d.decomposition.end() : d.decomposition.find(c);
        if (it == d.decomposition.end()) {
            dec.push_back(c);
        } else {
            for (int k = 0; k < 4 && it->second[k] != 0; ++k) dec.push_back(it->second[k]);
        }
    }
    // 2. canonical order: marks between two starters sorted stably by class
    std::vector<uint8_t> cls(dec.size());
    // cls runs parallel to dec; the reordering below must move both together, because the
    // composition step reads classes and characters by the same index.
    for (size_t i = 0; i < dec.size(); ++i) cls[i] = combining_class(d, dec[i]);
    for (size_t i = 0; i < dec.size();) {
        if (cls[i] == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < dec.size() && cls[j] != 0) ++j;
        if (j - i > 1) {
            std::vector<std::pair<uint8_t, uint32_t>> run;
            for (size_t k = i; k < j; ++k) run.emplace_back(cls[k], dec[k]);
            // Stability matters: marks of equal class must keep their order, since that order is
            // significant. Marks of different class are swapped, so a, U+0301 (230), U+0323 (220)
            // becomes a, U+0323, U+0301.
            std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t k = i; k < j; ++k) {
                cls[k] = run[k - i].first;
                dec[k] = run[k - i].second;
            }
        }
        i = j;
    }
    // 3. canonical composition
    std::vector<uint32_t> out;
    out.reserve(dec.size());
    // Index into out of the starter that later characters may merge with; SIZE_MAX until one is
    // seen, so marks at the very start are copied unchanged.
    size_t starter = SIZE_MAX;
    int last_class = -1;  // class of the last character kept after the starter, -1 when none
    for (size_t i = 0; i < dec.size(); ++i) {
        const uint32_t c = dec[i];
        const int cc = cls[i];
        // A character can merge if nothing was kept after the starter, or if the last kept mark
        // has a lower class. An equal or higher class blocks it, and since a starter has class 0,
        // any kept mark blocks a following starter. Comparing with the last mark is enough because
        // the run is sorted.
        if (starter != SIZE_MAX && (last_class == -1 || (last_class != 0 && last_class < cc))) {
            const uint32_t s = out[starter];
            uint32_t composite = 0;
            if (s >= kLBase && s < kLBase + kLCount && c >= kVBase && c < kVBase + kVCount) {
                // Leading consonant plus vowel gives a syllable without a final; the branch below
                // adds the final. That one demands c > kTBase, because kTBase itself stands for
                // "no final consonant".
                composite = kSBase + ((s - kLBase) * kVCount + (c - kVBase)) * kTCount;
            } else if (s >= kSBase && s < kSBase + kSCount && (s - kSBase) % kTCount == 0 && c > kTBase &&
                       c < kTBase + kTCount) {
                composite = s + (c - kTBase);
            } else {
                auto it = d.composition.find((static_cast<uint64_t>(s) << 32) | c);
                if (it != d.composition.end()) composite = it->second;
            }
            if (composite != 0) {
                // The merged character is not appended and last_class stays as it was, so the next
                // mark is judged as though this one had never been there. With a, U+0323, U+0301
                // the starter becomes U+1EA1 and U+0301 is then tried against that.
                out[starter] = composite;
                continue;
            }
        }
        if (cc == 0) {
            // Taken before the push_back below, so it is the index the character is about to get.
            starter = out.size();
            last_class = -1;
        } else {
            last_class = cc;
        }
        out.push_back(c);
    }
    return out;
}

// Taking a pointer and a count lets WordMatcher encode a slice of its code points without copying
// it. With a count of 0 the pointer is not read.
std::string codepoints_to_utf8(const uint32_t* cps, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t c = cps[k];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += codepoint_to_utf8(c);
        }
    }
    return out;
}

std::string nfc_normalize(const std::string& text) {
    bool ascii = true;
    for (unsigned char b : text) ascii = ascii && b < 0x80;
    // ASCII text is already in NFC and is returned without decoding. Other text is rebuilt from
    // its code points, so bytes the decoder skips do not reappear.
    if (ascii) return text;
    const std::vector<uint32_t> cps = nfc_codepoints(utf8_to_codepoints(text));
    return codepoints_to_utf8(cps.data(), cps.size());
}

// Maps each code point by itself, without regard to its neighbours or the language. The result can
// differ from the input in byte length.
std::string unicode_to_lower(const std::string& text) {
    const NormalizationData& d = normalization_data();
    std::string out;
    out.reserve(text.size());
    for (uint32_t c : utf8_to_codepoints(text)) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            continue;
        }
        auto it = d.lower.find(c);
        if (it == d.lower.end()) {
            out += codepoint_to_utf8(c);
        } else {
            out += codepoint_to_utf8(it->second[0]);
            if (it->second[1] != 0) out += codepoint_to_utf8(it->second[1]);
        }
    }
    return out;
}

// Builds a byte trie with node 0 as the root. A node's token is the index of the token ending
// there, or negative when none does; first_byte_ lets split skip positions where no token can
// start.
SpecialTokenSplitter::SpecialTokenSplitter(const std::vector<std::string>& tokens) : tokens_(tokens), nodes_(1) {
    for (size_t t = 0; t < tokens_.size(); ++t) {
        const std::string& token = tokens_[t];
        if (token.empty()) continue;  // an empty token would match everywhere and cut nothing
        first_byte_[static_cast<unsigned char>(token[0])] = true;
        int node = 0;
        for (unsigned char b : token) {
            auto it = nodes_[node].next.find(b);
            if (it == nodes_[node].next.end()) {
                // Nodes refer to each other by index, because growing nodes_ may move them all.
                // For the same reason the parent is looked up afresh after the new node has been
                // added.
                nodes_.emplace_back();
                it = nodes_[node].next.emplace(b, static_cast<int>(nodes_.size() - 1)).first;
            }
            node = it->second;
        }
        // For a token listed twice the first index stays, in line with the list order that split
        // uses as priority.
        if (nodes_[node].token < 0) nodes_[node].token = static_cast<int>(t);
    }
}

// Takes the leftmost match and, among tokens starting there, the one listed first, not the
// longest. With the list "<a>", "<a>b" the text "x<a>b" gives "x", "<a>", "b"; with the list
// reversed it gives "x", "<a>b". Joined, the parts equal the text; is_token, if given, has one
// flag per part. Empty text gives no parts.
std::vector<std::string> SpecialTokenSplitter::split(const std::string& text, std::vector<bool>* is_token) const {
    std::vector<std::string> out;
    if (is_token) is_token->clear();
    size_t pos = 0;
    size_t scan = 0;
    const size_t n = text.size();
    while (scan < n) {
        // the token listed first among those starting at this position
        int best = -1;
        if (first_byte_[static_cast<unsigned char>(text[scan])]) {
            int node = 0;
            // The walk goes on after a match, since a longer token may stand earlier in the list.
            for (size_t k = scan; k < n; ++k) {
                auto it = nodes_[node].next.find(static_cast<unsigned char>(text[k]));
                if (it == nodes_[node].next.end()) break;
                node = it->second;
                const int t = nodes_[node].token;
                if (t >= 0 && (best < 0 || t < best)) best = t;
            }
        }
        if (best < 0) {
            ++scan;
            continue;
        }
        // pos marks the start of the plain text not yet emitted. The test prevents empty parts
        // between adjacent tokens.
        if (scan > pos) {
            out.push_back(text.substr(pos, scan - pos));
            if (is_token) is_token->push_back(false);
        }
        out.push_back(tokens_[static_cast<size_t>(best)]);
        if (is_token) is_token->push_back(true);
        // Tokens in the trie are not empty, so this always moves forward and matches never
        // overlap.
        pos = scan = scan + tokens_[static_cast<size_t>(best)].size();
    }
    if (pos < n) {
        out.push_back(text.substr(pos));
        if (is_token) is_token->push_back(false);
    }
    return out;
}

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    // Builds the trie anew on each call; a SpecialTokenSplitter kept by the caller avoids that
    // when many texts share one list.
    return SpecialTokenSplitter(special_tokens).split(text);
}

namespace {

// One pre-split pass over the code points of a text segment. Each match
// function returns the end of the alternative's match at p, or p when it
// does not match there; the alternatives are tried in the order of the
// published pattern, the first that matches makes the word.
class WordMatcher {
public:
    // Classes are looked up once per position, as the alternatives test the same characters
    // repeatedly. The single-character tests below do not check bounds, so their callers must keep
    // i below n_.
    explicit WordMatcher(const std::string& text) : cps_(utf8_to_codepoints(text)), n_(cps_.size()) {
        const std::vector<uint8_t>& table = class_table();
        cls_.resize(n_);
        for (size_t i = 0; i < n_; ++i) {
            cls_[i] = cps_[i] < kCodepointLimit ? static_cast<UnicodeClass>(table[cps_[i]]) : UnicodeClass::kOther;
        }
    }

    std::vector<std::string> split(WordPattern pattern) const {
        std::vector<std::string> words;
        size_t p = 0;
        while (p < n_) {
            size_t e = p;
            switch (pattern) {
                case WordPattern::kQwen2: e = qwen2(p); break;
                case WordPattern::kMistral: e = mistral(p, false); break;
                case WordPattern::kGptOss: e = mistral(p, true); break;
            }
            if (e == p) e = p + 1;  // not reached: the last alternatives cover every character
            // Words are adjacent slices, so joined together they give back the whole decoded text,
            // spaces included.
            words.push_back(codepoints_to_utf8(cps_.data() + p, e - p));
            p = e;
        }
        return words;
    }

private:
    // Must stay declared before n_: members are initialised in declaration order, and n_ is taken
    // from the size of cps_.
    std::vector<uint32_t> cps_;
    std::vector<UnicodeClass> cls_;
    size_t n_;

    // A range test on the enum values, so the letter classes must stay contiguous from kLu to kLo,
    // with no other class between them.
    bool letter(size_t i) const { return cls_[i] >= UnicodeClass::kLu && cls_[i] <= UnicodeClass::kLo; }
    bool number(size_t i) const { return cls_[i] == UnicodeClass::kNumber; }
    bool space(size_t i) const { return cls_[i] == UnicodeClass::kWhiteSpace; }
    bool newline(size_t i) const { return is_newline(cps_[i]); }
    // [^\r\n\p{L}\p{N}]
    bool prefix(size_t i) const { return !newline(i) && !letter(i) && !number(i); }
    // [^\s\p{L}\p{N}]
    bool symbol(size_t i) const { return !space(i) && !letter(i) && !number(i); }
    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
    bool upper(size_t i) const {
        // Lm, Lo and marks count as both upper and lower. The two runs of a mixed-case word can
        // therefore overlap, which is why upper_star_lower_plus has to step back.
        const UnicodeClass c = cls_[i];
        return c == UnicodeClass::kLu || c == UnicodeClass::kLt || c == UnicodeClass::kLm || c == UnicodeClass::kLo ||
               c == UnicodeClass::kMark;
    }
    // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
    bool lower(size_t i) const {
        const UnicodeClass c = cls_[i];
        return c == UnicodeClass::kLl || c == UnicodeClass::kLm || c == UnicodeClass::kLo || c == UnicodeClass::kMark;
    }

    template <class Pred>
    size_t run(size_t i, Pred pred) const {
        while (i < n_ && (this->*pred)(i)) ++i;
        // Equals the starting i when nothing matches there, including when i is already n_.
        return i;
    }

    // (?i:'s|'t|'re|'ve|'m|'ll|'d): case-insensitive as the engine folds case,
    // which takes the long s (U+017F) for an s.
    size_t contraction(size_t p) const {
        // The length test comes first, so p may be n_, as happens when mistral calls this at the
        // end of a word.
        if (p + 1 >= n_ || cps_[p] != '\'') return p;
        auto fold = [](uint32_t c) -> uint32_t {
            if (c == 0x17F) return 's';
            return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        };
        const uint32_t a = fold(cps_[p + 1]);
        // What follows is not examined: at the start of "'dog" the match is "'d", and "og" is left
        // for the next word.
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
        if (p + 2 < n_) {
            const uint32_t b = fold(cps_[p + 2]);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
        }
        return p;
    }

    // \s*[\r\n]+|\s+(?!\S)|\s+
    size_t whitespace(size_t p) const {
        if (!space(p)) return p;
        // Three spaces before a letter give a word of two, and the third leads the next word. In "
        // \n x" the first word ends after the line break. A single space is returned whole; this
        // is reached when no earlier alternative could attach it, as with " 5", which gives " "
        // and "5".
        const size_t e = run(p, &WordMatcher::space);
        for (size_t k = e; k > p; --k) {
            if (newline(k - 1)) return k;  // up to the last line break of the run
        }
        if (e == n_) return e;
        return e - p >= 2 ? e - 1 : e;  // the last space goes with the next word
    }

    //  ?[^\s\p{L}\p{N}]+ followed by the run of tail characters
    size_t symbols(size_t p, bool slash_tail) const {
        size_t q = p;
        // At most one leading space, and only U+0020, joins the symbols. Line breaks after them
        // are included too, so " !!\n" is one word. A slash is itself a symbol, so slash_tail
        // matters only for one after a line break: "!\n/" stays together with it and is cut before
        // the slash without it.
        if (cps_[q] == ' ' && q + 1 < n_ && symbol(q + 1)) ++q;
        if (!symbol(q)) return p;
        size_t e = run(q, &WordMatcher::symbol);
        while (e < n_ && (newline(e) || (slash_tail && cps_[e] == '/'))) ++e;
        return e;
    }

    size_t qwen2(size_t p) const {
        // Contractions go first, because the next alternative would otherwise take the apostrophe
        // as its prefix character. "it's" gives "it" and "'s".
        size_t e = contraction(p);
        if (e > p) return e;
        // [^\r\n\p{L}\p{N}]?\p{L}+
        if (letter(p)) return run(p, &WordMatcher::letter);
        // The prefix character may be a space, which is how " world" becomes one word.
        if (prefix(p) && p + 1 < n_ && letter(p + 1)) return run(p + 1, &WordMatcher::letter);
        // One number character per word: "2024" gives four words.
        if (number(p)) return p + 1;
        e = symbols(p, false);
        if (e > p) return e;
        return whitespace(p);
    }

    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ from q, with
    // the backtracking of the greedy first run: the last position of that
    // run (or just after it) that can start the second one.
    size_t upper_star_lower_plus(size_t q) const {
        // k - 1 starts just after the upper run and moves back to q. "HELLOworld" matches at the
        // first try, while text made up of Lo letters succeeds one step back, on its last letter.
        // "HELLO" has no lower character, so q is returned, meaning no match.
        const size_t u = run(q, &WordMatcher::upper);
        for (size_t k = u + 1; k > q; --k) {
            if (k - 1 < n_ && lower(k - 1)) return run(k - 1, &WordMatcher::lower);
        }
        return q;
    }

    // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* from q
    size_t upper_plus_lower_star(size_t q) const {
        // q can equal n_ when the prefix character is the last one in the text, so the bound is
        // checked before the class is read.
        if (q >= n_ || !upper(q)) return q;
        return run(run(q, &WordMatcher::upper), &WordMatcher::lower);
    }

    size_t mistral(size_t p, bool gpt_oss) const {
        // the two letter alternatives, each first with the optional prefix
        // character, then without it
        const bool has_prefix = prefix(p);
        // Both forms of the first alternative must fail before the second is tried. "helloWorld"
        // splits into "hello" and "World"; " HELLO" fails the first alternative with and without
        // its space and matches the second as one word.
        for (int alt = 0; alt < 2; ++alt) {
            for (int with_prefix = has_prefix ? 1 : 0; with_prefix >= 0; --with_prefix) {
                const size_t q = p + static_cast<size_t>(with_prefix);
                const size_t e = alt == 0 ? upper_star_lower_plus(q) : upper_plus_lower_star(q);
                // With gpt_oss a contraction stays attached, so "don't" is one word. Otherwise it
                // is cut into "don" and "'t", the apostrophe serving as the prefix character of
                // the next word.
                if (e > q) return gpt_oss ? contraction(e) : e;
            }
        }
        if (number(p)) {
            // With gpt_oss up to three number characters form a word, so "2024" gives "202" and
            // "4"; otherwise each is a word of its own.
            size_t e = p + 1;
            if (gpt_oss) {
                while (e < n_ && e < p + 3 && number(e)) ++e;
            }
            return e;
        }
        const size_t e = symbols(p, true);
        if (e > p) return e;
        return whitespace(p);
    }
};

}  // namespace

std::vector<std::string> token_split(const std::string& text, WordPattern pattern) {
    return WordMatcher(text).split(pattern);
}

// Callers that name no pattern get the Qwen2 one.
std::vector<std::string> token_split(const std::string& text) { return token_split(text, WordPattern::kQwen2); }
