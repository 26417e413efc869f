#pragma once
// Logging, progress, strings, paths and strict parsing shared by the whole
// engine.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "core/platform/sd_base.h"

// ---------------------------------------------------------------- logging

#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
// MinGW's plain "printf" format is the Microsoft runtime's, which knows no
// %zu or %lld; the C++ library there formats through MinGW's own printf
// family, which does, so the checks follow that one.
#define SD_PRINTF_LIKE(fmt_idx, arg_idx) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_idx, arg_idx)))
#elif defined(__GNUC__)
#define SD_PRINTF_LIKE(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define SD_PRINTF_LIKE(fmt_idx, arg_idx)
#endif

void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...)
    SD_PRINTF_LIKE(4, 5);

#define LOG_DEBUG(format, ...) log_printf(SD_LOG_LEVEL_DEBUG, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_INFO(format, ...) log_printf(SD_LOG_LEVEL_INFO, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_WARN(format, ...) log_printf(SD_LOG_LEVEL_WARN, __FILE__, __LINE__, format, ##__VA_ARGS__)
#define LOG_ERROR(format, ...) log_printf(SD_LOG_LEVEL_ERROR, __FILE__, __LINE__, format, ##__VA_ARGS__)

// printf-style formatting into a std::string; throws std::logic_error on a
// formatting error.
std::string sd_format(const char* format, ...) SD_PRINTF_LIKE(1, 2);

// Getters of the process-wide callback registry.
sd_progress_callback_t sd_get_progress_callback();
void* sd_get_progress_callback_data();
sd_preview_callback_t sd_get_preview_callback();
void* sd_get_preview_callback_data();
preview_t sd_get_preview_mode();
int sd_get_preview_interval();
bool sd_should_preview_denoised();
bool sd_should_preview_noisy();
sd_backend_eval_callback_t sd_get_backend_eval_callback();
void* sd_get_backend_eval_callback_data();

// ---------------------------------------------------------------- progress

void pretty_progress(int step, int steps, float time);
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float time);
void print_progress_line(int step, int steps, const std::string& rate, char fill, bool arrow);

// ---------------------------------------------------------------- strings and paths

bool starts_with(const std::string& str, const std::string& prefix);
bool ends_with(const std::string& str, const std::string& suffix);
bool contains(const std::string& str, const std::string& part);
void replace_all_chars(std::string& str, char from, char to);
std::string ltrim(const std::string& s);
std::string rtrim(const std::string& s);
std::string trim(const std::string& s);
std::vector<std::string> split_string(const std::string& str, char delimiter);
std::string path_join(const std::string& p1, const std::string& p2);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
int round_up_to(int value, int multiple);

// UTF-8 <-> UTF-32. Malformed input throws std::range_error
// ("wstring_convert::from_bytes" / "wstring_convert::to_bytes").
std::u32string utf8_to_utf32(const std::string& utf8_str);
std::string utf32_to_utf8(const std::u32string& utf32_str);
std::u32string unicode_value_to_utf32(int unicode_value);

// Strict parsing of a whole string; on refusal the output keeps its value.
bool parse_strict_int(const std::string& text, int& out);
bool parse_strict_float(const std::string& text, float& out);
bool parse_strict_bool(const std::string& text, bool& out);

// "key=value" items separated by ',' or ';'. label names the option in the
// warning for a malformed item (null: "key=value arg").
std::vector<std::pair<std::string, std::string>> parse_key_value_args(const char* text, const char* label);
std::vector<std::pair<std::string, std::string>> parse_key_value_args(const std::string& text, const char* label);

// sd_type_t -> ggml type; anything above 41 gives GGML_TYPE_COUNT.
ggml_type sd_type_to_ggml_type(sd_type_t type);

// The default thread count from the number of hardware threads (0: unknown).
int32_t sd_physical_cores_from_hardware_threads(unsigned hw);
// Copies at most size - 1 bytes of text and a NUL into buffer (when given) and
// returns the full length of text.
size_t sd_copy_listing(const std::string& text, char* buffer, size_t size);
