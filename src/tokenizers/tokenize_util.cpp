#include "tokenizers/tokenize_util.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace {

struct CodepointRange {
    uint32_t first;
    uint32_t last;
};

// Code points of general category Lu, Ll, Lt, Lm or Lo, as sorted inclusive
// ranges; generated at build time from the Unicode character database.
const CodepointRange kLetterRanges[] = {
#include "tokenizers/unicode_letters.inc"
};

bool is_newline(uint32_t cp) { return cp == 0x0A || cp == 0x0D; }

bool is_c_space(uint32_t cp) { return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D); }

}  // namespace

bool is_number(uint32_t cp) { return cp >= '0' && cp <= '9'; }

bool is_letter(uint32_t cp) {
    // The ranges are sorted and disjoint: the first range whose end is not
    // below cp is the only one that can hold it.
    auto it = std::lower_bound(std::begin(kLetterRanges), std::end(kLetterRanges), cp,
                               [](const CodepointRange& r, uint32_t v) { return r.last < v; });
    return it != std::end(kLetterRanges) && it->first <= cp;
}

bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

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

std::vector<uint32_t> utf8_to_codepoints(const std::string& text) {
    std::vector<uint32_t> out;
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
    if (offset > text.size() || text.size() - offset < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t best_start = std::string::npos;
        const std::string* best = nullptr;
        for (const std::string& token : special_tokens) {
            if (token.empty()) {
                continue;  // an empty token would match everywhere and cut nothing
            }
            size_t at = text.find(token, pos);
            if (at != std::string::npos && (best == nullptr || at < best_start)) {
                best_start = at;
                best = &token;
            }
        }
        size_t end = best ? best_start : text.size();
        if (end > pos) {
            out.push_back(text.substr(pos, end - pos));
        }
        if (!best) {
            break;
        }
        out.push_back(*best);
        pos = best_start + best->size();
    }
    return out;
}

std::vector<std::string> token_split(const std::string& text) {
    const std::vector<uint32_t> cps = utf8_to_codepoints(text);
    const size_t n = cps.size();
    std::vector<std::string> words;
    auto encode_range = [&](size_t from, size_t to) {
        std::string w;
        for (size_t k = from; k < to; ++k) w += codepoint_to_utf8(cps[k]);
        return w;
    };
    auto not_word_char = [&](uint32_t cp) { return !is_letter(cp) && !is_number(cp) && !is_c_space(cp); };

    size_t p = 0;
    while (p < n) {
        const uint32_t c = cps[p];

        // 1. contractions, case-insensitive, emitted in lower case
        if (c == '\'' && p + 1 < n) {
            std::string x = str_to_lower(codepoint_to_utf8(cps[p + 1]));
            if (x == "s" || x == "t" || x == "m" || x == "d") {
                words.push_back("'" + x);
                p += 2;
                continue;
            }
            if (p + 2 < n) {
                std::string y = x + str_to_lower(codepoint_to_utf8(cps[p + 2]));
                if (y == "re" || y == "ve" || y == "ll") {
                    words.push_back("'" + y);
                    p += 3;
                    continue;
                }
            }
        } else if (is_number(c)) {
            // 2. a single digit
            words.push_back(codepoint_to_utf8(c));
            p += 1;
            continue;
        }

        // 3. a run of letters
        if (is_letter(c)) {
            size_t e = p;
            while (e < n && is_letter(cps[e])) ++e;
            words.push_back(encode_range(p, e));
            p = e;
            continue;
        }

        // 4. one leading non-newline code point joined to the following letters
        if (!is_newline(c) && p + 1 < n && is_letter(cps[p + 1])) {
            size_t e = p + 1;
            while (e < n && is_letter(cps[e])) ++e;
            words.push_back(encode_range(p, e));
            p = e;
            continue;
        }

        // 5. a space before symbols, with the line feeds that follow them
        if (c == ' ' && p + 1 < n && not_word_char(cps[p + 1])) {
            size_t e = p + 2;
            while (e < n && not_word_char(cps[e])) ++e;
            while (e < n && is_newline(cps[e])) ++e;
            words.push_back(encode_range(p, e));
            p = e;
            continue;
        }

        // 6. whitespace; after a line feed the run stops at the next
        // non-newline space, which starts the next word
        if (is_c_space(c)) {
            size_t e = p;
            bool seen_newline = false;
            while (e < n && is_space(cps[e])) {
                if (seen_newline && !is_newline(cps[e])) break;
                if (is_newline(cps[e])) seen_newline = true;
                ++e;
            }
            words.push_back(encode_range(p, e));
            p = e;
            continue;
        }

        // 7. symbols, with the line feeds that follow them
        size_t e = p + 1;
        while (e < n && not_word_char(cps[e])) ++e;
        while (e < n && is_newline(cps[e])) ++e;
        words.push_back(encode_range(p, e));
        p = e;
    }
    return words;
}
