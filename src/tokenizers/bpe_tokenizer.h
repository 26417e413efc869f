#pragma once
// Byte-pair encoding over byte-level or character-level vocabularies.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
    // Drops the remembered ids of the words merged so far.
    void forget_merged_words();
    std::vector<std::string> token_split(const std::string& text) const override;

protected:
    // The special-token cuts of encode; rebuilt when special_tokens changed.
    std::vector<std::string> split_special(const std::string& text, std::vector<bool>* is_token = nullptr) const;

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
    // What the splitter was built from, checked on every encode without
    // comparing the whole list (Gemma's holds thousands of entries): its
    // storage, length, first and last entries. A list that grows or is
    // replaced is seen; an edit of a middle entry alone is not.
    mutable const std::string* special_data_ = nullptr;
    mutable size_t special_count_ = 0;
    mutable std::string special_first_;
    mutable std::string special_last_;

    // Ids (and the pieces, for the debug line) of each word already merged:
    // prompts repeat their words, and merging is most of the cost of a new
    // one. A copy of the tokenizer starts with an empty memory; the memory
    // forgets everything when it is full or when the tables it was filled
    // from changed size.
    struct MergedWord {
        std::vector<int32_t> ids;
        std::string pieces;  // "piece", for each id
    };
    struct WordMemory {
        std::mutex mutex;
        std::unordered_map<std::string, MergedWord> words;
        uint64_t tables = 0;
        WordMemory() = default;
        WordMemory(const WordMemory&) {}
        WordMemory& operator=(const WordMemory&) {
            std::lock_guard<std::mutex> lock(mutex);
            words.clear();
            return *this;
        }
    };
    WordMemory word_memory_;
    uint64_t table_fingerprint() const;
    MergedWord merge_word(const std::string& word) const;
};
