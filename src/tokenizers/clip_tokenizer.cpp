/*
 * Supplies the CLIP settings, vocabulary, normalisation and word cutting to the encode() inherited
 * from BPETokenizer. The constructor sets the suffix, builds the tables from a merge list, then
 * registers the two special tokens. During encoding, normalize() runs over the whole text first,
 * so token_split() sees lower-case text with single spaces.
 */
#include "tokenizers/clip_tokenizer.h"

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

namespace {

bool white_space(uint32_t cp) { return unicode_class(cp) == UnicodeClass::kWhiteSpace; }
// A range test on the enum, so it holds only while the letter classes stand together from kLu to
// kLo.
bool letter(uint32_t cp) {
    const UnicodeClass c = unicode_class(cp);
    return c >= UnicodeClass::kLu && c <= UnicodeClass::kLo;
}
bool number(uint32_t cp) { return unicode_class(cp) == UnicodeClass::kNumber; }

}  // namespace

CLIPTokenizer::CLIPTokenizer(int pad_token_id, const std::string& merges_utf8_str) {
    unk_token = "<|endoftext|>";
    bos_token = "<|startoftext|>";
    eos_token = "<|endoftext|>";
    pad_token = "<|endoftext|>";
    unk_token_id = 49407;
    bos_token_id = 49406;
    eos_token_id = 49407;
    this->pad_token_id = pad_token_id;
    // Must be set before load_from_merges(), which builds the word-ending half of the vocabulary
    // from it.
    end_of_word_suffix = "</w>";
    add_bos_token = true;
    add_eos_token = true;
    pad_left = false;
    normalize_before_split = true;
    if (merges_utf8_str.empty()) {
        load_from_merges(load_clip_merges());
    } else {
        load_from_merges(merges_utf8_str);
    }
    add_special_token("<|startoftext|>");
    add_special_token("<|endoftext|>");
}

void CLIPTokenizer::load_from_merges(const std::string& merges_utf8_str) {
    const auto byte_unicode_pairs = bytes_to_unicode();
    build_byte_maps();
    std::vector<std::u32string> merges_lines = split_utf32(merges_utf8_str);
    {
        const auto& merges = merges_lines;
        // The count includes the header line, so 48894 rules remain after the erase below. The ids
        // of the two special tokens depend on it.
        GGML_ASSERT(merges.size() == 48895);
    }
    merges_lines.erase(merges_lines.begin());  // "#version:" header
    const auto merges = parse_merges(merges_lines);

    // A token's id is its position here: 256 byte characters, the same 256 with the suffix, one
    // token per rule, then the two special tokens. Rule r gets id 512 + r, and 512 + 48894 = 49406
    // is <|startoftext|>, matching the ids set in the constructor.
    std::vector<std::u32string> vocab;
    vocab.reserve(49408);
    for (const auto& pair : byte_unicode_pairs) vocab.push_back(pair.second);
    const std::u32string suffix = utf8_to_utf32(end_of_word_suffix);
    for (const auto& pair : byte_unicode_pairs) vocab.push_back(pair.second + suffix);
    for (const auto& m : merges) vocab.push_back(m.first + m.second);
    vocab.push_back(utf8_to_utf32("<|startoftext|>"));
    vocab.push_back(utf8_to_utf32("<|endoftext|>"));
    LOG_DEBUG("vocab size: %zu", vocab.size());

    for (size_t i = 0; i < vocab.size(); ++i) {
        token_to_id[vocab[i]] = static_cast<int>(i);
        id_to_token[static_cast<int>(i)] = vocab[i];
    }
    vocab_size = static_cast<int>(vocab.size());
    set_merge_ranks(merges);
}

std::string CLIPTokenizer::normalize(const std::string& text) const {
    // NFC, runs of white space become one space (the ends are stripped),
    // then every code point is lower-cased.
    const std::vector<uint32_t> cps = nfc_codepoints(utf8_to_codepoints(text));
    std::vector<uint32_t> squeezed;
    squeezed.reserve(cps.size());
    bool in_space = false;
    for (uint32_t c : cps) {
        if (white_space(c)) {
            in_space = true;
            continue;
        }
        // A space is written only when a later character follows, which strips both ends: "  A  b
        // " becomes "a b".
        if (in_space && !squeezed.empty()) squeezed.push_back(' ');
        in_space = false;
        squeezed.push_back(c);
    }
    return unicode_to_lower(codepoints_to_utf8(squeezed.data(), squeezed.size()));
}

std::vector<std::string> CLIPTokenizer::token_split(const std::string& text) const {
    // 's|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+ on the
    // normalised (lower-case) text; the first alternative that matches at a
    // position wins, white space between the matches is dropped.
    static const char* const kContractions[] = {"s", "t", "re", "ve", "m", "ll", "d"};
    const std::vector<uint32_t> cps = utf8_to_codepoints(text);
    const size_t n = cps.size();
    std::vector<std::string> words;
    size_t p = 0;
    while (p < n) {
        const uint32_t c = cps[p];
        if (white_space(c)) {
            ++p;
            continue;
        }
        size_t e = p + 1;
        bool contraction = false;
        if (c == '\'') {
            for (const char* k : kContractions) {
                const size_t len = std::char_traits<char>::length(k);
                // Goes on instead of stopping, because a later entry can be shorter: in a final
                // 'd, "re" does not fit but "d" does.
                if (p + 1 + len > n) continue;
                bool eq = true;
                for (size_t i = 0; i < len && eq; ++i) eq = cps[p + 1 + i] == static_cast<unsigned char>(k[i]);
                if (eq) {
                    e = p + 1 + len;
                    contraction = true;
                    break;
                }
            }
        }
        // Letters and other symbols extend to the end of their run, while a number keeps e = p +
        // 1, so "42" gives two words. An apostrophe inside a symbol run is not tried as a
        // contraction: "!'s" gives "!'" and "s".
        if (!contraction) {
            if (letter(c)) {
                while (e < n && letter(cps[e])) ++e;
            } else if (!number(c)) {
                while (e < n && !white_space(cps[e]) && !letter(cps[e]) && !number(cps[e])) ++e;
            }
        }
        words.push_back(codepoints_to_utf8(cps.data() + p, e - p));
        p = e;
    }
    return words;
}
