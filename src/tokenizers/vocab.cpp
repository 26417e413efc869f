#include "tokenizers/vocab.h"

#include <cstddef>

// The arrays are emitted by the generated vocab_data.cpp: each one holds the
// text followed by a terminating zero byte; the matching *_end symbol marks
// the position of that zero byte.
#define QD_DECLARE_TEXT(name)      \
    extern "C" const char name[];  \
    extern "C" const char name##_end[];

QD_DECLARE_TEXT(clip_merges_utf8_c_str)
QD_DECLARE_TEXT(qwen2_merges_utf8_c_str)
QD_DECLARE_TEXT(mistral_merges_utf8_c_str)
QD_DECLARE_TEXT(mistral_vocab_json_utf8_c_str)
QD_DECLARE_TEXT(gemma_merges_utf8_c_str)
QD_DECLARE_TEXT(gemma_vocab_json_utf8_c_str)
QD_DECLARE_TEXT(gemma2_merges_utf8_c_str)
QD_DECLARE_TEXT(gemma2_vocab_json_utf8_c_str)
QD_DECLARE_TEXT(gpt_oss_merges_utf8_c_str)
QD_DECLARE_TEXT(gpt_oss_vocab_json_utf8_c_str)
QD_DECLARE_TEXT(t5_tokenizer_json_str)
QD_DECLARE_TEXT(umt5_tokenizer_json_str)

namespace {
std::string copy_text(const char* begin, const char* end) {
    return std::string(begin, static_cast<size_t>(end - begin));
}
}  // namespace

#define QD_ACCESSOR(fn, name) \
    std::string fn() { return copy_text(name, name##_end); }

QD_ACCESSOR(load_clip_merges, clip_merges_utf8_c_str)
QD_ACCESSOR(load_qwen2_merges, qwen2_merges_utf8_c_str)
QD_ACCESSOR(load_mistral_merges, mistral_merges_utf8_c_str)
QD_ACCESSOR(load_mistral_vocab_json, mistral_vocab_json_utf8_c_str)
QD_ACCESSOR(load_gemma_merges, gemma_merges_utf8_c_str)
QD_ACCESSOR(load_gemma_vocab_json, gemma_vocab_json_utf8_c_str)
QD_ACCESSOR(load_gemma2_merges, gemma2_merges_utf8_c_str)
QD_ACCESSOR(load_gemma2_vocab_json, gemma2_vocab_json_utf8_c_str)
QD_ACCESSOR(load_gpt_oss_merges, gpt_oss_merges_utf8_c_str)
QD_ACCESSOR(load_gpt_oss_vocab_json, gpt_oss_vocab_json_utf8_c_str)
QD_ACCESSOR(load_t5_tokenizer_json, t5_tokenizer_json_str)
QD_ACCESSOR(load_umt5_tokenizer_json, umt5_tokenizer_json_str)
