/*
 * Sets up a byte-level BPE tokenizer: the constructor fills the base class's token names, ids and
 * flags, then load_from_merges reads the vocabulary, appends the special tokens and ranks the
 * merges. The special token list has to be filled before that call, because the call numbers it.
 * Words are cut by the kGptOss pattern.
 */
#include "tokenizers/gpt_oss_tokenizer.h"

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

GPTOSSTokenizer::GPTOSSTokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    unk_token = "<|endoftext|>";
    bos_token = "<|startoftext|>";
    eos_token = "<|endoftext|>";
    pad_token = "<|endoftext|>";
    unk_token_id = 199999;
    bos_token_id = 199998;
    eos_token_id = 199999;
    pad_token_id = 199999;
    add_bos_token = false;
    add_eos_token = false;
    pad_left = false;
    normalize_before_split = false;
    ignore_merges = true;
    byte_level = true;
    byte_fallback = false;
    special_tokens = {
        "<|startoftext|>",     "<|endoftext|>",       "<|reserved_200000|>", "<|reserved_200001|>",
        "<|return|>",          "<|constrain|>",       "<|reserved_200004|>", "<|channel|>",
        "<|start|>",           "<|end|>",             "<|message|>",         "<|reserved_200009|>",
        "<|reserved_200010|>", "<|reserved_200011|>", "<|call|>",            "<|reserved_200013|>",
        "<|reserved_200014|>", "<|reserved_200015|>", "<|reserved_200016|>", "<|reserved_200017|>",
        "<|endofprompt|>",
    };
    // The merges text alone picks the source, so a caller with its own merges must pass the
    // matching vocabulary as well.
    if (!merges_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_gpt_oss_merges(), load_gpt_oss_vocab_json());
    }
}

std::vector<std::string> GPTOSSTokenizer::token_split(const std::string& text) const {
    return ::token_split(text, WordPattern::kGptOss);
}

void GPTOSSTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    build_byte_maps();
    load_vocab_json(vocab_utf8_str);
    vocab_size = static_cast<int>(token_to_id.size());
    // Special tokens take the ids after the vocabulary, in list order. With 199998 entries loaded,
    // the first gets 199998 and the second 199999, the values bos_token_id and eos_token_id hold,
    // so the list must keep its order.
    for (const std::string& s : special_tokens) {
        const std::u32string text = utf8_to_utf32(s);
        token_to_id[text] = vocab_size;
        id_to_token[vocab_size] = text;
        vocab_size += 1;
    }
    vocab_size = static_cast<int>(token_to_id.size());
    LOG_DEBUG("vocab size: %d", vocab_size);
    const auto merges = parse_merges(split_utf32(merges_utf8_str));
    LOG_DEBUG("merges size %zu", merges.size());
    set_merge_ranks(merges);
}
