#include "tokenizers/clip_tokenizer.h"

#include "core/platform/util.h"
#include "tokenizers/vocab.h"

namespace {

// Character classes of the "C" locale.
bool c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool c_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool c_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char c_lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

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
        GGML_ASSERT(merges.size() == 48895);
    }
    merges_lines.erase(merges_lines.begin());  // "#version:" header
    const auto merges = parse_merges(merges_lines);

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
    // Runs of whitespace become one space, the ends are stripped, ASCII
    // letters are lower-cased; other bytes stay as they are.
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    for (unsigned char c : text) {
        if (c_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out.push_back(' ');
        in_space = false;
        out.push_back(c_lower(c));
    }
    return out;
}

std::vector<std::string> CLIPTokenizer::token_split(const std::string& text) const {
    // 's|'t|'re|'ve|'m|'ll|'d|[[:alpha:]]+|[[:digit:]]|[^[:space:][:alpha:][:digit:]]+
    // matched case-insensitively on bytes with "C" locale classes; the first
    // alternative that matches at a position wins, whitespace is dropped.
    static const char* const kContractions[] = {"s", "t", "re", "ve", "m", "ll", "d"};
    std::vector<std::string> words;
    const size_t n = text.size();
    size_t p = 0;
    while (p < n) {
        const unsigned char c = static_cast<unsigned char>(text[p]);
        if (c_space(c)) {
            ++p;
            continue;
        }
        if (c == '\'') {
            bool matched = false;
            for (const char* k : kContractions) {
                size_t len = std::char_traits<char>::length(k);
                if (p + 1 + len > n) continue;
                bool eq = true;
                for (size_t i = 0; i < len; ++i) {
                    if (c_lower(static_cast<unsigned char>(text[p + 1 + i])) != k[i]) {
                        eq = false;
                        break;
                    }
                }
                if (eq) {
                    words.push_back(text.substr(p, 1 + len));
                    p += 1 + len;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        size_t e = p + 1;
        if (c_alpha(c)) {
            while (e < n && c_alpha(static_cast<unsigned char>(text[e]))) ++e;
        } else if (!c_digit(c)) {
            while (e < n) {
                unsigned char d = static_cast<unsigned char>(text[e]);
                if (c_space(d) || c_alpha(d) || c_digit(d)) break;
                ++e;
            }
        }
        words.push_back(text.substr(p, e - p));
        p = e;
    }
    return words;
}
