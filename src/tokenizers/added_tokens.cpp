/*
 * Builds a byte trie from a token list and walks it to cut text into token and plain segments.
 * build must finish before split runs on the same object, since both use the trie; before any
 * build, split yields only plain text.
 */
#include "tokenizers/added_tokens.h"

#include <algorithm>

void AddedTokenMatcher::build(const std::vector<std::string>& tokens) {
    // Node 0 is the root and nobody's child, so a child index of 0 can mean "none".
    nodes_.assign(1, Node());
    std::fill(std::begin(root_), std::end(root_), 0);
    count_ = tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t.empty()) continue;
        int32_t node = 0;
        for (size_t k = 0; k < t.size(); ++k) {
            const unsigned char b = static_cast<unsigned char>(t[k]);
            int32_t next = child(node, b);
            if (next == 0) {
                next = static_cast<int32_t>(nodes_.size());
                nodes_.emplace_back();
                if (node == 0) {
                    root_[b] = next;
                } else {
                    // Taken after emplace_back, which may move the nodes and leave an earlier
                    // reference dangling.
                    auto& list = nodes_[static_cast<size_t>(node)].next;
                    list.insert(std::lower_bound(list.begin(), list.end(), std::make_pair(b, int32_t(0))),
                                std::make_pair(b, next));
                }
            }
            node = next;
        }
        // A repeated text ends on the same node, and the check keeps its first index.
        if (nodes_[static_cast<size_t>(node)].token < 0) nodes_[static_cast<size_t>(node)].token = static_cast<int32_t>(i);
    }
}

int32_t AddedTokenMatcher::child(int32_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    const auto& list = nodes_[static_cast<size_t>(node)].next;
    // Real indexes start at 1, so (byte, 0) sorts just before that byte's entry.
    auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(byte, int32_t(0)));
    return it != list.end() && it->first == byte ? it->second : 0;
}

std::vector<AddedTokenMatcher::Segment> AddedTokenMatcher::split(const std::string& text) const {
    std::vector<Segment> out;
    size_t plain = 0;  // start of the text not yet emitted
    size_t pos = 0;
    while (pos < text.size()) {
        int32_t node = root_[static_cast<unsigned char>(text[pos])];
        int32_t best = -1;
        size_t best_end = pos;
        for (size_t k = pos + 1; node != 0; ++k) {
            if (nodes_[static_cast<size_t>(node)].token >= 0) {
                best = nodes_[static_cast<size_t>(node)].token;
                best_end = k;
            }
            // Tested after the token check, so a token ending the text still counts.
            if (k >= text.size()) break;
            node = child(node, static_cast<unsigned char>(text[k]));
        }
        if (best < 0) {
            ++pos;
            continue;
        }
        // With the single token "<a>", "x<a>y" gives {0,1,-1}, {1,4,0}, then {4,5,-1} after the
        // loop.
        if (plain < pos) out.push_back({plain, pos, -1});
        out.push_back({pos, best_end, best});
        pos = plain = best_end;
    }
    if (plain < text.size()) out.push_back({plain, text.size(), -1});
    return out;
}
