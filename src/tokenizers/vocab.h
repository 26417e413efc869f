#pragma once
// Tokenizer data of the published text encoders, compiled into the library.
// Each accessor returns a fresh copy of one text.
#include <string>

std::string load_clip_merges();
std::string load_qwen2_merges();
std::string load_mistral_merges();
std::string load_mistral_vocab_json();
std::string load_gemma_merges();
std::string load_gemma_vocab_json();
std::string load_gemma2_merges();
std::string load_gemma2_vocab_json();
std::string load_gpt_oss_merges();
std::string load_gpt_oss_vocab_json();
// The published T5 and umT5 tokenizer documents.
std::string load_t5_tokenizer_json();
std::string load_umt5_tokenizer_json();
