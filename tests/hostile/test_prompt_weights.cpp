// Prompt weights under hostile bracket nesting: weights stay finite and
// bounded, and a BREAK marker keeps its own weight wherever it stands.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/tensor/prompt_attention.h"

namespace {

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

// The weight of the first piece whose text contains `word`; NaN when none.
float weight_of(const sd::WeightedPieces& pieces, const std::string& word) {
    for (const auto& p : pieces) {
        if (p.first.find(word) != std::string::npos) {
            return p.second;
        }
    }
    return NAN;
}

TEST(PromptWeights, DeepNestingStaysBounded) {
    const float up = 1.1f;
    const std::string huge(37, '9');  // about 1e37: a float, far past the bound
    struct Case {
        std::string prompt;
        float cat_weight;
    };
    const Case cases[] = {
        {repeat("(", 1000) + "cat", sd::kMaxWeight},                       // unclosed
        {repeat("(", 1000) + "cat" + repeat(")", 1000), sd::kMaxWeight},  // balanced
        {repeat("(", 1000) + "cat:" + huge + ")", sd::kMaxWeight},  // explicit huge factor, then unclosed
        {"(cat:" + huge + ")", sd::kMaxWeight},
        {"(cat:-" + huge + ")", -sd::kMaxWeight},
        {"[" + repeat("(", 1000) + "cat" + repeat(")", 1000) + "]", sd::kMaxWeight / up},
        {repeat("(", 3) + "cat" + repeat(")", 3), up * up * up},  // far from the bound: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt.substr(0, 40));
        const sd::WeightedPieces pieces = sd::parse_prompt_attention(c.prompt);
        for (const auto& p : pieces) {
            EXPECT_TRUE(std::isfinite(p.second)) << p.first;
            EXPECT_LE(std::fabs(p.second), sd::kMaxWeight) << p.first;
        }
        EXPECT_FLOAT_EQ(weight_of(pieces, "cat"), c.cat_weight);
    }
}

TEST(PromptWeights, BreakIsNeverWeighted) {
    const float up = 1.1f;
    struct Case {
        std::string prompt;
        sd::WeightedPieces expect;
    };
    const Case cases[] = {
        {"(sunrise BREAK over hills)",
         {{"sunrise ", up}, {"BREAK", sd::kBreakWeight}, {" over hills", up}}},
        {"[sunrise BREAK over hills]",
         {{"sunrise ", 1.0f / up}, {"BREAK", sd::kBreakWeight}, {" over hills", 1.0f / up}}},
        {"(a BREAK b:2.5)", {{"a ", 2.5f}, {"BREAK", sd::kBreakWeight}, {" b", 2.5f}}},
        {"(BREAK:-1)", {{"BREAK", sd::kBreakWeight}}},
        {"((x BREAK", {{"x ", up * up}, {"BREAK", sd::kBreakWeight}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(sd::parse_prompt_attention(c.prompt), c.expect);
    }
}

// An explicit weight equal to the marker's never turns text into a break,
// and a break marker next to text of the same weight stays its own piece.
TEST(PromptWeights, BreakMarkersDoNotMergeWithText) {
    const sd::WeightedPieces pieces = sd::parse_prompt_attention("(x:-1)BREAK (y:-1)");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], (std::pair<std::string, float>{"x", -1.0f}));
    EXPECT_EQ(pieces[1], (std::pair<std::string, float>{"BREAK", sd::kBreakWeight}));
    EXPECT_EQ(pieces[2], (std::pair<std::string, float>{" ", 1.0f}));
    EXPECT_EQ(pieces[3], (std::pair<std::string, float>{"y", -1.0f}));
}

}  // namespace
