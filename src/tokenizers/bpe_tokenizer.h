#pragma once
// Byte-pair encoding over byte-level or character-level vocabularies.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizers/tokenize_util.h"
#include "tokenizers/tokenizer.h"

// Hash of a merge rule (left piece, right piece).
struct MergePairHash {
    size_t operator()(const std::pair<std::u32string, std::u32string>& p) const {
        const size_t a = std::hash<std::u32string>()(p.first);
        const size_t b = std::hash<std::u32string>()(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

class BPETokenizer : public Tokenizer {
public:
    std::map<int, std::u32string> byte_to_unicode;
    std::map<std::u32string, int> unicode_to_byte;
    std::map<std::u32string, int> token_to_id;
    std::map<int, std::u32string> id_to_token;
    // Only looked up, never walked in order: a hash table builds several
    // hundred thousand rules much faster than a sorted tree.
    std::unordered_map<std::pair<std::u32string, std::u32string>, int, MergePairHash> merge_ranks;
    int vocab_size = 0;
    int merge_count = 0;
    bool byte_level = true;
    bool byte_fallback = false;
    // A word that is a vocabulary token as a whole gives that token without
    // merging (the published Mistral and GPT-OSS models do this).
    bool ignore_merges = false;

    // GPT-2's byte-to-character table: 188 printable bytes first, then the
    // other 68 mapped from U+0100 upwards, each group in byte order.
    static std::vector<std::pair<int, std::u32string>> bytes_to_unicode();
    // Lines of a text cut at a delimiter; text after the last delimiter is dropped.
    static std::vector<std::u32string> split_utf32(const std::string& text, char32_t delimiter = U'\n');

    std::vector<std::u32string> bpe(const std::u32string& word) const;

    std::string decode_token(int32_t id) const override;
    std::vector<int32_t> encode(const std::string& text, on_new_token_cb_t word_callback) override;
    std::vector<std::string> token_split(const std::string& text) const override;

protected:
    // The special-token cuts of encode; rebuilt when special_tokens changed.
    std::vector<std::string> split_special(const std::string& text) const;

    // Shared loader pieces.
    void build_byte_maps();
    // Merge rules of a merges text, each line cut at its first space.
    static std::vector<std::pair<std::u32string, std::u32string>> parse_merges(const std::vector<std::u32string>& lines);
    void set_merge_ranks(const std::vector<std::pair<std::u32string, std::u32string>>& merges);
    // Reads a vocabulary JSON document into token_to_id / id_to_token and
    // returns its number of entries; aborts on a document that does not parse.
    size_t load_vocab_json(const std::string& vocab_json);

private:
    mutable std::shared_ptr<const SpecialTokenSplitter> special_splitter_;
};
