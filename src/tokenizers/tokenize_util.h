#pragma once
// Text helpers shared by the tokenizers: code point classes, a lenient UTF-8
// decoder, the special-token splitter and the hand-written word pre-split.
#include <cstdint>
#include <string>
#include <vector>

bool is_number(uint32_t cp);
bool is_letter(uint32_t cp);
bool is_space(uint32_t cp);

// Bytewise tolower in the C locale: only A to Z change.
std::string str_to_lower(const std::string& text);

// Lenient decoding: stray continuation bytes and invalid lead bytes are
// skipped, an unfinished sequence at the end ends the list.
std::vector<uint32_t> utf8_to_codepoints(const std::string& text);
std::string codepoint_to_utf8(uint32_t cp);

bool starts_with(const std::vector<uint32_t>& text, const std::vector<uint32_t>& prefix, size_t offset);

// Cuts text at every occurrence of a special token; each occurrence is a
// segment of its own, and the segments put together give back the text.
std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& special_tokens);

// Word pre-split of the byte-level BPE tokenizers (no regular expressions).
std::vector<std::string> token_split(const std::string& text);
