/*
 * Turns prompt text into weighted pieces and cuts quoted passages into characters.
 * parse_prompt_attention takes tokens from next_token, appends a piece for text and remembers, on
 * one stack per bracket kind, which piece each open bracket starts at; a closing token then
 * multiplies everything from that piece on. Brackets still open at the end are applied in a
 * separate pass, after which equal neighbours merge. split_quotation_attention is a separate step
 * over finished pieces, built on split_quotation.
 */
#include "core/tensor/prompt_attention.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sd {

namespace {

// Weight takes in the colon, the number and the closing parenthesis at once, so it closes a round
// bracket by itself and no CloseParen follows it.
enum class Tok {
    EscOpenParen,    // "\("
    EscOther,        // "\)", "\[", "\]", "\\\\", "\" (kept as text)
    OpenParen,
    OpenSquare,
    Weight,          // ":<number>)"
    CloseParen,
    CloseSquare,
    Break,
    Text,            // plain text, ':' or 'B'
};

// Tells whether BREAK is followed by more of a word: "BREAKS" is plain text, "BREAK," holds a
// marker.
inline bool is_word(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// These characters end a run of plain text. 'B' is among them so that a BREAK inside a run is
// noticed; any other B becomes a one-letter piece that the merge in parse_prompt_attention joins
// up again.
inline bool is_special(char c) {
    return c == '\\' || c == '(' || c == ')' || c == '[' || c == ']' || c == ':' || c == 'B';
}

// Reads the token at pos (every position starts a token). Returns its
// length; for a weight token, the number text goes to weight_text.
size_t next_token(const std::string& s, size_t pos, Tok* tok, std::string* weight_text) {
    // pos must lie inside s. The returned length is at least 1 in every case, which is what lets
    // the caller's loop finish.
    const size_t n = s.size();
    const char c = s[pos];
    switch (c) {
        case '\\': {
            if (pos + 1 < n) {
                const char d = s[pos + 1];
                if (d == '(') {
                    *tok = Tok::EscOpenParen;
                    return 2;
                }
                if (d == ')' || d == '[' || d == ']' || d == '\\') {
                    *tok = Tok::EscOther;
                    return 2;
                }
            }
            *tok = Tok::EscOther;
            return 1;
        }
        case '(':
            *tok = Tok::OpenParen;
            return 1;
        case '[':
            *tok = Tok::OpenSquare;
            return 1;
        case ':': {
            size_t p = pos + 1;
            if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
            const size_t num_begin = p;
            while (p < n && (s[p] == '.' || (s[p] >= '0' && s[p] <= '9'))) ++p;
            // num_begin lies after the sign, so ":+)" is no weight, while weight_text does include
            // the sign. For ":1.3)" the text is "1.3" and the length 5. When the match fails, only
            // the colon is consumed and the rest is scanned again as ordinary tokens.
            if (p > num_begin && p < n && s[p] == ')') {
                *tok = Tok::Weight;
                *weight_text = s.substr(pos + 1, p - (pos + 1));
                return p + 1 - pos;
            }
            *tok = Tok::Text;
            return 1;
        }
        case ')':
            *tok = Tok::CloseParen;
            return 1;
        case ']':
            *tok = Tok::CloseSquare;
            return 1;
        case 'B': {
            // A fresh scan starts at pos, so a word boundary always precedes it.
            if (s.compare(pos, 5, "BREAK") == 0 && (pos + 5 == n || !is_word(static_cast<unsigned char>(s[pos + 5])))) {
                *tok = Tok::Break;
                return 5;
            }
            *tok = Tok::Text;
            return 1;
        }
        default: {
            size_t p = pos;
            while (p < n && !is_special(s[p])) ++p;
            *tok = Tok::Text;
            return p - pos;
        }
    }
}

// strtof over the whole number text's longest valid prefix; false when
// nothing converts or the value is outside the float range.
bool parse_weight(const std::string& text, float* out) {
    // strtof sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // The scanner lets through any mix of digits and dots: "." converts nothing and fails here,
    // while "1.2.3" yields 1.2.
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

// Weights stay within [-kMaxWeight, kMaxWeight]: a thousand nested
// brackets would otherwise reach infinity, and an infinite token weight
// turns the whole condition into NaN.
inline float bounded(float w) {
    // Round brackets reach the bound at the 49th level: 1.1^48 is about 97, and the next factor
    // would give about 107.
    return std::max(-kMaxWeight, std::min(kMaxWeight, w));
}

// Multiplies weights [from, end) by m; break markers are never weighted.
inline void scale_from(WeightedPieces& res, const std::vector<bool>& is_break, size_t from, float m) {
    // from equals res.size() for an empty pair such as "()", and then nothing is scaled.
    for (size_t i = from; i < res.size(); ++i) {
        if (!is_break[i]) {
            res[i].second = bounded(res[i].second * m);
        }
    }
}

const float kRound = 1.1f;
const float kSquare = 1.0f / 1.1f;

// Takes the length from the lead byte alone. A stray continuation byte or a sequence cut off by
// the end of the text counts as one byte, so a step is at least 1 and never passes the end.
size_t utf8_len(const std::string& s, size_t pos) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
    }
    if (pos + len > s.size()) {
        len = 1;
    }
    return len;
}

struct QuotePair {
    std::string open;
    std::string close;
};

// The two ASCII marks open and close with the same character, the curly ones do not;
// split_quotation treats the two cases differently.
const std::vector<QuotePair>& quote_pairs() {
    static const std::vector<QuotePair> pairs = {
        {"'", "'"},
        {"\"", "\""},
        {"\xE2\x80\x98", "\xE2\x80\x99"},
        {"\xE2\x80\x9C", "\xE2\x80\x9D"},
    };
    return pairs;
}

inline bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The mark in "don't" qualifies, the one in "'tis" does not, as no letter stands before it.
bool apostrophe_between_letters(const std::string& s, size_t pos) {
    return s[pos] == '\'' && pos > 0 && pos + 1 < s.size() && ascii_letter(s[pos - 1]) && ascii_letter(s[pos + 1]);
}

}  // namespace

// For "a (b:1.3) c" the bracket records index 1, "b" becomes piece 1, and the weight token scales
// from there, giving "a " at 1, "b" at 1.3 and " c" at 1.
WeightedPieces parse_prompt_attention(const std::string& text) {
    WeightedPieces res;
    std::vector<bool> is_break;  // one per piece of res
    std::vector<size_t> round_brackets;
    std::vector<size_t> square_brackets;
    std::string weight_text;
    size_t pos = 0;
    while (pos < text.size()) {
        Tok tok;
        const size_t len = next_token(text, pos, &tok, &weight_text);
        switch (tok) {
            case Tok::OpenParen:
                // What is stored is the index of the next piece, not a text position. The two
                // stacks are independent, so in "(a[b)c]" the ")" scales a and b, and the "]"
                // scales b and c.
                round_brackets.push_back(res.size());
                break;
            case Tok::OpenSquare:
                square_brackets.push_back(res.size());
                break;
            case Tok::Weight:
                if (!round_brackets.empty()) {
                    float w;
                    // A weight that does not convert closes the bracket like
                    // a plain ')' instead of failing the prompt.
                    if (!parse_weight(weight_text, &w)) {
                        w = kRound;
                    }
                    // The explicit weight replaces the 1.1 of its own bracket only. In "((x:1.5))"
                    // the outer bracket still multiplies, giving 1.65.
                    scale_from(res, is_break, round_brackets.back(), w);
                    round_brackets.pop_back();
                }
                break;
            case Tok::CloseParen:
                if (!round_brackets.empty()) {
                    scale_from(res, is_break, round_brackets.back(), kRound);
                    round_brackets.pop_back();
                } else {
                    // A closing mark with nothing to close stays in the prompt as text.
                    res.emplace_back(")", 1.0f);
                    is_break.push_back(false);
                }
                break;
            case Tok::CloseSquare:
                if (!square_brackets.empty()) {
                    scale_from(res, is_break, square_brackets.back(), kSquare);
                    square_brackets.pop_back();
                } else {
                    res.emplace_back("]", 1.0f);
                    is_break.push_back(false);
                }
                break;
            case Tok::EscOpenParen:
                // The backslash is dropped for this escape, whereas the other escapes keep theirs
                // through the substr below.
                res.emplace_back("(", 1.0f);
                is_break.push_back(false);
                break;
            case Tok::Break:
                res.emplace_back("BREAK", kBreakWeight);
                is_break.push_back(true);
                break;
            case Tok::EscOther:
            case Tok::Text:
                res.emplace_back(text.substr(pos, len), 1.0f);
                is_break.push_back(false);
                break;
        }
        pos += len;
    }

    // Unclosed brackets reach to the end. Each piece is multiplied once per
    // open position at or before it, round ones first; counting per piece
    // keeps this linear-ish even for thousands of unclosed brackets (once a
    // weight reaches the bound or 0 further factors cannot change it).
    if (!round_brackets.empty() || !square_brackets.empty()) {
        // Both stacks hold indices in rising order, so ri and si only move forward and count the
        // open brackets that cover piece i. In "(a (b" the first piece is scaled once to 1.1 and
        // the second twice to 1.21.
        size_t ri = 0, si = 0;
        for (size_t i = 0; i < res.size(); ++i) {
            while (ri < round_brackets.size() && round_brackets[ri] <= i) ++ri;
            while (si < square_brackets.size() && square_brackets[si] <= i) ++si;
            if (is_break[i]) {
                continue;
            }
            float& w = res[i].second;
            for (size_t k = 0; k < ri; ++k) {
                const float next = bounded(w * kRound);
                if (next == w) break;
                w = next;
            }
            for (size_t k = 0; k < si; ++k) {
                const float next = bounded(w * kSquare);
                if (next == w) break;
                w = next;
            }
        }
    }

    if (res.empty()) {
        res.emplace_back("", 1.0f);
    }

    // Neighbours of equal weight merge; a break marker never merges, so it
    // stays a piece of its own wherever it stands.
    WeightedPieces merged;
    merged.reserve(res.size());
    bool last_is_break = false;
    for (size_t i = 0; i < res.size(); ++i) {
        // The empty placeholder piece was added to res alone, so is_break can be one entry
        // shorter. The flag is needed because the weight cannot identify a marker: "(x:-1)" also
        // ends at -1.
        const bool brk = i < is_break.size() && is_break[i];
        if (!merged.empty() && !brk && !last_is_break && merged.back().second == res[i].second) {
            merged.back().first += res[i].first;
        } else {
            merged.push_back(std::move(res[i]));
        }
        last_is_break = brk;
    }
    return merged;
}

// The segments joined in order give back the whole text, and an empty text gives none. For a "hi"
// b the result is three segments, with the middle one quoted.
std::vector<QuotationSegment> split_quotation(const std::string& text) {
    std::vector<QuotationSegment> out;
    const auto& pairs = quote_pairs();
    size_t seg_start = 0;
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        bool matched = false;
        for (const auto& qp : pairs) {
            const size_t ol = qp.open.size();
            // An opening mark at the very end of the text has nothing after it to close it, so it
            // is not tried.
            if (text.compare(pos, ol, qp.open) != 0 || pos + ol >= n || apostrophe_between_letters(text, pos)) {
                continue;
            }
            // With identical marks a second one can only be the close, so the check for another
            // opening applies to distinct pairs.
            const bool distinct = qp.open != qp.close;
            size_t j = pos + ol;
            size_t close_at = std::string::npos;
            while (j < n) {
                if (distinct && text.compare(j, ol, qp.open) == 0) {
                    break;  // another opening mark first: not a passage
                }
                if (text.compare(j, qp.close.size(), qp.close) == 0 && !apostrophe_between_letters(text, j)) {
                    close_at = j;
                    break;
                }
                j += utf8_len(text, j);
            }
            // Without a close the mark stays ordinary text: once the other pairs have been tried
            // too, the scan moves on by one character.
            if (close_at == std::string::npos) {
                continue;
            }
            if (pos > seg_start) {
                out.push_back({text.substr(seg_start, pos - seg_start), false});
            }
            const size_t end = close_at + qp.close.size();
            out.push_back({text.substr(pos, end - pos), true});
            // Scanning resumes behind the closing mark, so passages never nest or overlap.
            pos = end;
            seg_start = end;
            matched = true;
            break;
        }
        if (!matched) {
            pos += utf8_len(text, pos);
        }
    }
    if (seg_start < n) {
        out.push_back({text.substr(seg_start), false});
    }
    return out;
}

// The quote marks become pieces of their own as well: "hi" in double quotes gives four. A BREAK
// marker contains no quote mark and passes through whole with its weight.
WeightedPieces split_quotation_attention(const WeightedPieces& pieces) {
    WeightedPieces out;
    for (const auto& piece : pieces) {
        if (piece.first.empty()) {
            continue;
        }
        for (auto& seg : split_quotation(piece.first)) {
            if (!seg.quoted) {
                out.emplace_back(std::move(seg.text), piece.second);
                continue;
            }
            size_t p = 0;
            while (p < seg.text.size()) {
                const size_t l = utf8_len(seg.text, p);
                out.emplace_back(seg.text.substr(p, l), piece.second);
                p += l;
            }
        }
    }
    return out;
}

}  // namespace sd
