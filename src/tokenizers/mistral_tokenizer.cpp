/*
 * Configures a BPE tokenizer and loads its vocabulary and merge ranks, from the caller's texts or
 * from the built-in data. Loading numbers no special tokens itself, so their ids have to come with
 * the vocabulary. Words are cut by the kMistral pattern.
 */
#include "tokenizers/mistral_tokenizer.h"

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

MistralTokenizer::MistralTokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    unk_token = "<unk>";
    bos_token = "<s>";
    eos_token = "</s>";
    pad_token = "<pad>";
    unk_token_id = 0;
    bos_token_id = 1;
    eos_token_id = 2;
    // This id is also the place of the pad text in the list below, counted from 0, as are the
    // three ids above.
    pad_token_id = 11;
    add_bos_token = true;
    add_eos_token = false;
    pad_left = false;
    normalize_before_split = false;
    ignore_merges = true;
    special_tokens = {
        "<unk>",          "<s>",          "</s>",         "[INST]",          "[/INST]",
        "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]",
        "[IMG]",          "<pad>",        "[IMG_BREAK]",  "[IMG_END]",       "[PREFIX]",
        "[MIDDLE]",       "[SUFFIX]",     "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "[TOOL_CONTENT]",
    };
    // The names above fill places 0 to 19, so starting at 20 makes the number in each name equal
    // its place, up to 999.
    for (int n = 20; n < 1000; ++n) {
        special_tokens.push_back("<SPECIAL_" + std::to_string(n) + ">");
    }
    // If either text is empty the built-in pair is loaded, so merges and vocabulary are not mixed
    // from two sources.
    if (!merges_utf8_str.empty() && !vocab_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_mistral_merges(), load_mistral_vocab_json());
    }
}

std::vector<std::string> MistralTokenizer::token_split(const std::string& text) const {
    return ::token_split(text, WordPattern::kMistral);
}

void MistralTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    vocab_size = static_cast<int>(load_vocab_json(vocab_utf8_str));
    LOG_DEBUG("vocab size: %d", vocab_size);
    build_byte_maps();
    const std::vector<std::u32string> lines = split_utf32(merges_utf8_str);
    LOG_DEBUG("merges size %zu", lines.size());
    set_merge_ranks(parse_merges(lines));
}
