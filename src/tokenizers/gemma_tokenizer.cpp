#include "tokenizers/gemma_tokenizer.h"

#include <cstdio>

#include "core/platform/util.h"
#include "tokenizers/vocab.h"

namespace {

const char* const kHtmlTags[] = {
    "<table>", "<caption>", "<thead>", "<tbody>", "<tfoot>", "<tr>", "<th>", "<td>",
    "</table>", "</caption>", "</thead>", "</tbody>", "</tfoot>", "</tr>", "</th>", "</td>",
    "<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>", "<blockquote>",
    "</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>", "</blockquote>",
    "<strong>", "<em>", "<b>", "<i>", "<u>", "<s>", "<sub>", "<sup>", "<code>",
    "</strong>", "</em>", "</b>", "</i>", "</u>", "</s>", "</sub>", "</sup>", "</code>",
    // the following are Gemma 3 only
    "<a>", "<html>", "<body>", "<img>", "<span>", "<bbox>", "<ul>", "<li>", "<div>", "<iframe>", "<footer>",
    "</a>", "</html>", "</body>", "</img>", "</span>", "</bbox>", "</ul>", "</li>", "</div>", "</iframe>",
    "</footer>",
};
constexpr size_t kGemma2HtmlTags = 48;
static_assert(sizeof(kHtmlTags) / sizeof(kHtmlTags[0]) == 70, "70 HTML tags");

const std::string kMetaSpace = "\xE2\x96\x81";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Groups shared by both lists up to the byte tokens; group 2 and the number of
// HTML tags differ.
std::vector<std::string> first_part(const BPETokenizer& t, const std::vector<std::string>& group2, size_t html_tags) {
    std::vector<std::string> list = {t.pad_token, t.eos_token, t.bos_token, t.unk_token};
    list.insert(list.end(), group2.begin(), group2.end());
    for (int n = 0; n <= 98; ++n) list.push_back("<unused" + std::to_string(n) + ">");
    list.push_back("<start_of_turn>");
    list.push_back("<end_of_turn>");
    for (int k = 1; k <= 31; ++k) list.push_back(std::string(static_cast<size_t>(k), '\n'));
    for (int k = 2; k <= 31; ++k) list.push_back(repeat(kMetaSpace, k));
    for (size_t i = 0; i < html_tags; ++i) list.push_back(kHtmlTags[i]);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", b);
        list.push_back(name);
    }
    return list;
}

std::vector<std::string> with_tab_runs(std::vector<std::string> second) {
    for (int i = 0; i <= 30; ++i) {
        second.insert(second.begin() + i, std::string(static_cast<size_t>(i + 1), '\t'));
    }
    return second;
}

void set_common(BPETokenizer& t) {
    t.unk_token = "<unk>";
    t.bos_token = "<bos>";
    t.eos_token = "<eos>";
    t.pad_token = "<pad>";
    t.unk_token_id = 3;
    t.bos_token_id = 2;
    t.eos_token_id = 1;
    t.pad_token_id = 0;
    t.add_bos_token = true;
    t.add_eos_token = false;
    t.normalize_before_split = false;
    t.byte_level = false;
    t.byte_fallback = true;
}

std::string meta_space_normalize(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(' ', pos)) != std::string::npos) {
        out.replace(pos, 1, kMetaSpace);
        pos += kMetaSpace.size();
    }
    return out;
}

}  // namespace

GemmaTokenizer::GemmaTokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    set_common(*this);
    pad_left = true;
    std::vector<std::string> list = first_part(*this, {"<mask>", "[multimodal]"}, 70);
    std::vector<std::string> second = with_tab_runs({"<start_of_image>", "<end_of_image>"});
    for (int n = 99; n <= 6241; ++n) second.push_back("<unused" + std::to_string(n) + ">");
    second.push_back("<image_soft_token>");
    list.insert(list.end(), second.begin(), second.end());
    special_tokens = std::move(list);
    if (!merges_utf8_str.empty() && !vocab_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
    }
}

void GemmaTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    vocab_size = static_cast<int>(load_vocab_json(vocab_utf8_str));
    LOG_DEBUG("vocab size: %d", vocab_size);
    const auto merges = parse_merges(split_utf32(merges_utf8_str));
    LOG_DEBUG("merges size %zu", merges.size());
    set_merge_ranks(merges);
}

std::string GemmaTokenizer::normalize(const std::string& text) const { return meta_space_normalize(text); }

Gemma2Tokenizer::Gemma2Tokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    set_common(*this);
    pad_left = false;
    std::vector<std::string> list = first_part(*this, {"<mask>", "<2mass>", "[@BOS@]"}, kGemma2HtmlTags);
    std::vector<std::string> second = with_tab_runs({"[toxicity=0]"});
    second.push_back("<unused99>");
    list.insert(list.end(), second.begin(), second.end());
    special_tokens = std::move(list);
    if (!merges_utf8_str.empty() && !vocab_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_gemma2_merges(), load_gemma2_vocab_json());
    }
}

void Gemma2Tokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    vocab_size = static_cast<int>(load_vocab_json(vocab_utf8_str));
    LOG_DEBUG("vocab size: %d", vocab_size);
    const auto merges = parse_merges(split_utf32(merges_utf8_str));
    LOG_DEBUG("merges size %zu", merges.size());
    set_merge_ranks(merges);
}

std::string Gemma2Tokenizer::normalize(const std::string& text) const { return meta_space_normalize(text); }
