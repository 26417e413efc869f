/*
 * Builds a BPE tokenizer from a merges list alone: no vocabulary is read, because each id follows
 * from a position in a list that load_from_merges puts together. The constructor therefore fills
 * special_tokens before it loads. Words are cut by the kQwen2 pattern.
 */
#include "tokenizers/qwen2_tokenizer.h"

#include "core/platform/util.h"
#include "tokenizers/tokenize_util.h"
#include "tokenizers/vocab.h"

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges_utf8_str) {
    unk_token = "<|endoftext|>";
    eos_token = "<|endoftext|>";
    pad_token = "<|endoftext|>";
    unk_token_id = 151643;
    bos_token_id = 0;
    eos_token_id = 151643;
    pad_token_id = 151643;
    add_bos_token = false;
    add_eos_token = false;
    pad_left = false;
    normalize_before_split = false;
    special_tokens = {
        "<|endoftext|>",   "<|im_start|>",   "<|im_end|>",       "<|object_ref_start|>", "<|object_ref_end|>",
        "<|box_start|>",   "<|box_end|>",    "<|quad_start|>",   "<|quad_end|>",         "<|vision_start|>",
        "<|vision_end|>",  "<|vision_pad|>", "<|image_pad|>",    "<|video_pad|>",        "<tool_call>",
        "</tool_call>",    "<|fim_prefix|>", "<|fim_middle|>",   "<|fim_suffix|>",       "<|fim_pad|>",
        "<|repo_name|>",   "<|file_sep|>",   "<tool_response>",  "</tool_response>",     "<think>",
        "</think>",        "<|boi_token|>",  "<|bor_token|>",    "<|eor_token|>",        "<|bot_token|>",
        "<|tms_token|>",
    };
    if (merges_utf8_str.empty()) {
        load_from_merges(load_qwen2_merges());
    } else {
        load_from_merges(merges_utf8_str);
    }
}

std::vector<std::string> Qwen2Tokenizer::token_split(const std::string& text) const {
    // Composing first lets the pattern see one character where the input has a letter and a
    // combining mark: e followed by U+0301 is cut as U+00E9.
    return ::token_split(nfc_normalize(text), WordPattern::kQwen2);
}

void Qwen2Tokenizer::load_from_merges(const std::string& merges_utf8_str) {
    const auto byte_unicode_pairs = bytes_to_unicode();
    build_byte_maps();
    const std::vector<std::u32string> lines = split_utf32(merges_utf8_str);
    LOG_DEBUG("merges size %zu", lines.size());
    const auto merges = parse_merges(lines);

    // Ids are positions here: 256 byte symbols, one joined text per merge, then the special
    // tokens. For the first special token to land on 151643, there must be 151643 - 256 = 151387
    // merges; reordering any part shifts ids.
    std::vector<std::u32string> vocab;
    vocab.reserve(256 + merges.size() + special_tokens.size());
    for (const auto& pair : byte_unicode_pairs) vocab.push_back(pair.second);
    for (const auto& m : merges) vocab.push_back(m.first + m.second);
    for (const std::string& s : special_tokens) vocab.push_back(utf8_to_utf32(s));

    // If two entries share a text, token_to_id keeps the later position, while id_to_token keeps
    // both.
    for (size_t i = 0; i < vocab.size(); ++i) {
        token_to_id[vocab[i]] = static_cast<int>(i);
        id_to_token[static_cast<int>(i)] = vocab[i];
    }
    vocab_size = static_cast<int>(vocab.size());
    LOG_DEBUG("vocab size: %d", vocab_size);
    set_merge_ranks(merges);
}
