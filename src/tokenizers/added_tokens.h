#pragma once
// Added tokens of a published tokenizer: texts that are cut out of a prompt
// whole, before any normalisation, and stand for one id each.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class AddedTokenMatcher {
public:
    struct Segment {
        size_t begin;
        size_t end;
        int32_t token;  // index into the token list, -1 for text between tokens
    };

    AddedTokenMatcher() = default;
    explicit AddedTokenMatcher(const std::vector<std::string>& tokens) { build(tokens); }

    // Empty texts are never matched.
    void build(const std::vector<std::string>& tokens);
    size_t size() const { return count_; }

    // Cuts text into token occurrences and the text between them. At every
    // position the earliest occurrence wins, and of those starting there the
    // longest (one entry per distinct text: a repeated text keeps its first
    // index).
    std::vector<Segment> split(const std::string& text) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
        int32_t token = -1;
    };
    int32_t child(int32_t node, unsigned char byte) const;

    std::vector<Node> nodes_;
    int32_t root_[256] = {};  // children of the root, 0 meaning none
    size_t count_ = 0;
};
