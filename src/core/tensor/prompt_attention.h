#pragma once
// Prompt emphasis: "(text)" weights up by 1.1, "[text]" down by 1/1.1,
// "(text:1.3)" sets an explicit factor and "BREAK" forces a chunk break.
// The parser is a hand-written scanner (no regular expressions, no
// recursion), so any prompt text, of any length, parses without throwing.

#include <string>
#include <utility>
#include <vector>

namespace sd {

using WeightedPieces = std::vector<std::pair<std::string, float>>;

// Weights never leave [-kMaxWeight, kMaxWeight], however deep the brackets
// nest or however large an explicit factor is.
constexpr float kMaxWeight = 100.0f;
// The weight of a "BREAK" marker piece. Brackets never scale it: a BREAK
// breaks the chunk wherever it stands.
constexpr float kBreakWeight = -1.0f;

// Text pieces with one weight each; a "BREAK" marker is a piece of its own
// with weight kBreakWeight. Other neighbouring pieces of equal weight are
// merged; an empty prompt gives one empty piece of weight 1.
WeightedPieces parse_prompt_attention(const std::string& text);

// One segment of split_quotation: the text and whether it is a quoted
// passage (marks included).
struct QuotationSegment {
    std::string text;
    bool quoted;
};

// Cuts quoted passages ('...', "...", U+2018..U+2019, U+201C..U+201D) out of
// a text. An apostrophe between two ASCII letters is never a quote mark.
std::vector<QuotationSegment> split_quotation(const std::string& text);

// Quoted passages split into one piece per UTF-8 character, each keeping
// its piece's weight; empty pieces dropped; no merging.
WeightedPieces split_quotation_attention(const WeightedPieces& pieces);

}  // namespace sd
