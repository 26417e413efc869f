/*
 * Holds the process-wide callbacks and the helpers for logging, progress, text, parsing and
 * backend loading that the engine shares. Setters fill plain static variables; log_printf and the
 * progress functions read them directly, and other code goes through the getters. Log text is
 * formatted into a per-thread buffer before it reaches the callback, while progress goes either to
 * the callback or to a console bar. Nothing locks the registry, so it has to be filled before
 * worker threads start. Device listing first loads the ggml backend libraries, which happens once
 * per process.
 */
#include "core/platform/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/platform/backend_libraries.h"
#include "core/platform/platform.h"
#include "ggml-backend.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

// ---------------------------------------------------------------- callback registry
// Plain process-wide values: callbacks are installed before the work that
// uses them starts.

static sd_log_callback_t sd_log_cb = nullptr;
static void* sd_log_cb_data = nullptr;
static sd_progress_callback_t sd_progress_cb = nullptr;
static void* sd_progress_cb_data = nullptr;
static sd_preview_callback_t sd_preview_cb = nullptr;
static void* sd_preview_cb_data = nullptr;
static preview_t sd_preview_mode = PREVIEW_NONE;
static int sd_preview_interval = 1;
static bool sd_preview_denoised = true;
static bool sd_preview_noisy = false;
static sd_backend_eval_callback_t sd_backend_eval_cb = nullptr;
static void* sd_backend_eval_cb_data = nullptr;

// Function and data are two separate writes. Changing them while another thread logs could pair
// the new function with the old data.
void sd_set_log_callback(sd_log_callback_t cb, void* data) {
    sd_log_cb = cb;
    sd_log_cb_data = data;
}

void sd_set_progress_callback(sd_progress_callback_t cb, void* data) {
    sd_progress_cb = cb;
    sd_progress_cb_data = data;
}

void sd_set_preview_callback(sd_preview_callback_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                             void* data) {
    sd_preview_cb = cb;
    sd_preview_mode = mode;
    sd_preview_interval = interval;
    sd_preview_denoised = denoised;
    sd_preview_noisy = noisy;
    sd_preview_cb_data = data;
}

void sd_set_backend_eval_callback(sd_backend_eval_callback_t cb, void* data) {
    sd_backend_eval_cb = cb;
    sd_backend_eval_cb_data = data;
}

sd_progress_callback_t sd_get_progress_callback() { return sd_progress_cb; }
void* sd_get_progress_callback_data() { return sd_progress_cb_data; }
sd_preview_callback_t sd_get_preview_callback() { return sd_preview_cb; }
void* sd_get_preview_callback_data() { return sd_preview_cb_data; }
preview_t sd_get_preview_mode() { return sd_preview_mode; }
int sd_get_preview_interval() { return sd_preview_interval; }
bool sd_should_preview_denoised() { return sd_preview_denoised; }
bool sd_should_preview_noisy() { return sd_preview_noisy; }
sd_backend_eval_callback_t sd_get_backend_eval_callback() { return sd_backend_eval_cb; }
void* sd_get_backend_eval_callback_data() { return sd_backend_eval_cb_data; }

// ---------------------------------------------------------------- logging

static const char* source_base_name(const char* file) {
    const char* slash = std::strrchr(file, '/');
    if (slash != nullptr) {
        return slash + 1;
    }
    // Tried only when the path has no forward slash. The result points into file and is not a
    // copy, so it lives as long as file does.
    const char* backslash = std::strrchr(file, '\\');
    return backslash != nullptr ? backslash + 1 : file;
}

// Builds one line from source position and message, ends it with a newline and hands it to the log
// callback. Without a callback the finished line is dropped. Messages beyond the buffer are cut,
// not split.
void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...) {
    // One buffer per thread: loader workers log while the caller's thread does.
    static thread_local char log_buffer[4096];
    const size_t cap = sizeof(log_buffer);

    int prefix = std::snprintf(log_buffer, cap, "%s:%-4d - ", source_base_name(file), line);
    if (prefix < 0) {
        return;
    }
    if (static_cast<size_t>(prefix) < cap) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(log_buffer + prefix, cap - static_cast<size_t>(prefix), format, args);
        va_end(args);
    }
    size_t len = std::strlen(log_buffer);
    if (len == 0 || log_buffer[len - 1] != '\n') {
        // Newline and NUL need two places. With cap 4096, a text of up to 4094 characters is
        // extended; one of 4095 already fills the buffer.
        if (len + 1 < cap) {
            log_buffer[len] = '\n';
            log_buffer[len + 1] = '\0';
        } else {
            // A full line gives up its last character for the newline.
            log_buffer[cap - 2] = '\n';
            log_buffer[cap - 1] = '\0';
        }
    }
    sd_log_callback_t cb = sd_log_cb;
    if (cb != nullptr) {
        cb(level, log_buffer, sd_log_cb_data);
    }
}

// Formats twice: the first pass only measures, the second writes into a buffer of exactly that
// size, so the result has no length limit.
std::string sd_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list args2;
    // The measuring pass uses up args, so the writing pass needs its own copy. Each list must
    // reach va_end on every path, including the one that throws.
    va_copy(args2, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(args2);
        throw std::logic_error("sd_format: formatting error");
    }
    std::vector<char> buf(static_cast<size_t>(n) + 1, 0);
    std::vsnprintf(buf.data(), buf.size(), format, args2);
    va_end(args2);
    return std::string(buf.data(), static_cast<size_t>(n));
}

// ---------------------------------------------------------------- progress

void print_progress_line(int step, int steps, const std::string& rate, char fill, bool arrow) {
    // Nothing is drawn for step 0.
    if (step == 0) {
        return;
    }
    std::string bar = "  |";
    int pos = 0;
    // With steps at 0 or below, pos stays 0 and the division is avoided.
    if (steps >= 1) {
        // Scales the step to 50 cells, rounding down. Step 3 of 8 gives 18.75, so pos is 18: cells
        // 0 to 17 are filled, cell 18 holds the arrow and 31 stay blank. At the last step pos is
        // 50, which no cell equals, so the bar is full and has no arrow.
        pos = static_cast<int>(static_cast<float>(step) * 50.0f / static_cast<float>(steps));
    }
    for (int i = 0; i < 50; i++) {
        if (i < pos) {
            bar += fill;
        } else if (i == pos) {
            bar += (arrow && i != 49) ? '>' : fill;
        } else {
            bar += ' ';
        }
    }
    bar += "|";
    // The carriage return redraws over the previous bar, and the escape sequence clears what a
    // longer rate text left behind. Only the final step ends the line, so the finished bar stays
    // on screen.
    std::printf("\r%s %i/%i - %s\033[K%s", bar.c_str(), step, steps, rate.c_str(), step == steps ? "\n" : "");
    // Without a newline a buffered stdout could hold the bar back.
    std::fflush(stdout);
}

void pretty_progress(int step, int steps, float time) {
    sd_progress_callback_t cb = sd_progress_cb;
    // An installed callback replaces the console bar entirely and also receives step 0.
    if (cb != nullptr) {
        cb(step, steps, time, sd_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    std::string rate;
    // Fast steps read better as a rate: 0.25 s prints 4.00it/s, while 2.5 s prints 2.50s/it. A
    // time of 0 takes the other branch, so it is never a divisor.
    if (time > 0.0f && time < 1.0f) {
        rate = sd_format("%.2f%s", 1.0f / time, "it/s");
    } else {
        rate = sd_format("%.2f%s", time, "s/it");
    }
    print_progress_line(step, steps, rate, '=', true);
}

// Here time is the total elapsed for all bytes so far, unlike pretty_progress, where it is the
// time of one step.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float time) {
    sd_progress_callback_t cb = sd_progress_cb;
    if (cb != nullptr) {
        // Converts the total to seconds per step, which is what the callback expects: 10 s after 5
        // steps gives about 2. The small addend keeps step 0 from dividing by zero.
        cb(step, steps, time / (static_cast<float>(step) + 0.000001f), sd_progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    // 1048576 is 1024 * 1024, so the units are binary. 3221225472 bytes in 2 s give 1536, shown as
    // 1.50GB/s.
    double rate = time > 0 ? static_cast<double>(bytes) / static_cast<double>(time) / 1048576.0 : 0.0;
    std::string text = rate >= 1024.0 ? sd_format("%.2fGB/s", rate / 1024.0) : sd_format("%.2fMB/s", rate);
    print_progress_line(step, steps, text, '#', false);
}

// ---------------------------------------------------------------- strings and paths

bool starts_with(const std::string& str, const std::string& prefix) {
    return str.compare(0, prefix.size(), prefix) == 0 && str.size() >= prefix.size();
}

bool ends_with(const std::string& str, const std::string& suffix) {
    // Without this test the subtraction below would wrap around and compare would throw
    // std::out_of_range.
    if (suffix.size() > str.size()) {
        return false;
    }
    return str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& str, const std::string& part) { return str.find(part) != std::string::npos; }

void replace_all_chars(std::string& str, char from, char to) {
    for (char& c : str) {
        if (c == from) {
            c = to;
        }
    }
}

// A fixed ASCII set that does not depend on the locale, as isspace does. Bytes from 0x80 up never
// match, so trimming cannot cut into a UTF-8 sequence.
static bool is_c_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string ltrim(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_c_space(static_cast<unsigned char>(s[i]))) {
        i++;
    }
    return s.substr(i);
}

std::string rtrim(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && is_c_space(static_cast<unsigned char>(s[n - 1]))) {
        n--;
    }
    return s.substr(0, n);
}

std::string trim(const std::string& s) { return rtrim(ltrim(s)); }

// Empty pieces are kept, so n delimiters give n + 1 pieces: "a,,b" yields "a", "" and "b", and an
// empty string yields one empty piece.
std::vector<std::string> split_string(const std::string& str, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t pos = str.find(delimiter, start);
        if (pos == std::string::npos) {
            pieces.push_back(str.substr(start));
            break;
        }
        pieces.push_back(str.substr(start, pos - start));
        start = pos + 1;
    }
    return pieces;
}

std::string path_join(const std::string& p1, const std::string& p2) {
    if (p1.empty()) {
        return p2;
    }
    if (p2.empty()) {
        return p1;
    }
    // A backslash counts as a separator on every platform, so a Windows-style folder does not gain
    // a second one.
    char last = p1.back();
    if (last == '/' || last == '\\') {
        return p1 + p2;
    }
    return p1 + "/" + p2;
}

bool file_exists(const std::string& path) { return sd::platform::path_kind(path) == sd::platform::PathKind::file; }

bool is_directory(const std::string& path) {
    return sd::platform::path_kind(path) == sd::platform::PathKind::directory;
}

// For a non-negative value, gives the next multiple at or above it: 10 with 8 becomes (1 + 1) * 8
// = 16, and 16 stays 16. A multiple of 0 or less returns value unchanged, and is tested first
// because % by zero is undefined.
int round_up_to(int value, int multiple) {
    if (multiple <= 0 || value % multiple == 0) {
        return value;
    }
    return (value / multiple + 1) * multiple;
}

// ---------------------------------------------------------------- UTF-8 / UTF-32

std::u32string utf8_to_utf32(const std::string& utf8_str) {
    static const char* kError = "wstring_convert::from_bytes";
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound and out never
    // has to grow.
    out.reserve(utf8_str.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8_str.data());
    const size_t n = utf8_str.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c0 = s[i];
        char32_t cp;
        size_t len;
        if (c0 < 0x80) {
            cp = c0;
            len = 1;
        } else if (c0 >= 0xC2 && c0 <= 0xDF) {
            // C0 and C1 are refused as lead bytes because they could only spell values below 0x80.
            // That is why the overlong test below needs no case for two bytes.
            cp = c0 & 0x1F;
            len = 2;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            cp = c0 & 0x0F;
            len = 3;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            cp = c0 & 0x07;
            len = 4;
        } else {
            throw std::range_error(kError);
        }
        // The sequence is cut off by the end of the string. i is below n here, so the subtraction
        // cannot wrap.
        if (n - i < len) {
            throw std::range_error(kError);
        }
        for (size_t k = 1; k < len; k++) {
            unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) {
                throw std::range_error(kError);
            }
            // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 and
            // then to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            throw std::range_error(kError);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string& utf32_str) {
    std::string out;
    out.reserve(utf32_str.size());
    for (char32_t cp : utf32_str) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // The reverse of the decoder's three-byte case: 0x20AC splits into 0x2, 0x02 and 0x2C,
            // giving E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            throw std::range_error("wstring_convert::to_bytes");
        }
    }
    return out;
}

std::u32string unicode_value_to_utf32(int unicode_value) {
    // The value is not checked here. A negative one turns into a code point far above U+10FFFF,
    // which utf32_to_utf8 refuses by throwing.
    return std::u32string(1, static_cast<char32_t>(unicode_value));
}

// ---------------------------------------------------------------- strict parsing

static bool only_space(const char* p) {
    while (*p != '\0') {
        if (!is_c_space(static_cast<unsigned char>(*p))) {
            return false;
        }
        p++;
    }
    return true;
}

bool parse_strict_int(const std::string& text, int& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtol sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // end equal to s means no digits were found, as for empty text. Leading white space and a sign
    // are accepted by strtol itself.
    if (end == s || errno == ERANGE) {
        return false;
    }
    // long is 64-bit here: the 32-bit range is checked explicitly.
    if (v < INT_MIN || v > INT_MAX) {
        return false;
    }
    // Text after the number may only be white space (embedded NULs count as
    // text too).
    if (!only_space(end) || static_cast<size_t>(end - s) + std::strlen(end) != text.size()) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool parse_strict_float(const std::string& text, float& out) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtof also takes exponents, hexadecimal, "inf" and "nan", and its decimal point follows the
    // C locale. A caller that needs a finite number must test for it.
    float v = std::strtof(s, &end);
    if (end == s || errno == ERANGE) {
        return false;
    }
    // The length comparison catches embedded NULs: "7", NUL, "x" has size 3, but 1 character
    // parsed plus 0 up to the NUL makes 1, so it is refused.
    if (!only_space(end) || static_cast<size_t>(end - s) + std::strlen(end) != text.size()) {
        return false;
    }
    out = v;
    return true;
}

bool parse_strict_bool(const std::string& text, bool& out) {
    std::string t = trim(text);
    // Only ASCII letters are lowered, which is enough for the words compared below and independent
    // of the locale.
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
        out = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
        out = false;
        return true;
    }
    return false;
}

// Keeps the pairs in text order, duplicates included, so the caller decides which one wins. "a=1;
// b ;c=x=y" yields a with "1" and c with "x=y", and warns about "b".
std::vector<std::pair<std::string, std::string>> parse_key_value_args(const char* text, const char* label) {
    std::vector<std::pair<std::string, std::string>> result;
    if (text == nullptr || text[0] == '\0') {
        return result;
    }
    std::string s(text);
    size_t start = 0;
    // start may equal the size after a trailing separator; substr then gives an empty item, which
    // is skipped without a warning.
    while (start <= s.size()) {
        size_t pos = s.find_first_of(",;", start);
        size_t end = pos == std::string::npos ? s.size() : pos;
        std::string item = trim(s.substr(start, end - start));
        if (!item.empty()) {
            // Splitting at the first '=' lets a value contain further ones. A value, however,
            // cannot contain ',' or ';', as there is no quoting.
            size_t eq = item.find('=');
            if (eq == std::string::npos) {
                LOG_WARN("ignoring malformed %s '%s'", label != nullptr ? label : "key=value arg", item.c_str());
            } else {
                result.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
            }
        }
        if (pos == std::string::npos) {
            break;
        }
        start = pos + 1;
    }
    return result;
}

std::vector<std::pair<std::string, std::string>> parse_key_value_args(const std::string& text, const char* label) {
    // Goes through a C string, so text after an embedded NUL is not seen.
    return parse_key_value_args(text.c_str(), label);
}

ggml_type sd_type_to_ggml_type(sd_type_t type) {
    int v = static_cast<int>(type);
    if (v >= 0 && v <= 41) {
        return static_cast<ggml_type>(v);
    }
    return GGML_TYPE_COUNT;
}

// ---------------------------------------------------------------- machine

int32_t sd_physical_cores_from_hardware_threads(unsigned hw) {
    // hardware_concurrency may return 0 when the count cannot be told; 4 is the fallback.
    if (hw == 0) {
        return 4;
    }
    if (hw <= 4) {
        return static_cast<int32_t>(hw);
    }
    // Counts two hardware threads per core, rounding down: 16 gives 8. Counts up to 4 were
    // returned whole above, so small machines are not halved.
    return static_cast<int32_t>(hw / 2);
}

int32_t sd_get_num_physical_cores(void) {
    return sd_physical_cores_from_hardware_threads(std::thread::hardware_concurrency());
}

size_t sd_copy_listing(const std::string& text, char* buffer, size_t size) {
    if (buffer != nullptr && size != 0) {
        // The guard above rules out size 0, for which size - 1 would wrap. With "abcdef" and size
        // 4, "abc" and a NUL are written and 6 is returned; a result of size or more tells the
        // caller that the text was cut.
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

namespace {

// The folder of the shared library that holds ggml's backend registry; empty
// where it cannot be told.
std::string ggml_library_folder() {
#if defined(_WIN32)
    return std::string();
#else
    Dl_info info{};
    // dladdr finds the loaded module that contains a given address, here that of a ggml function.
    if (dladdr(reinterpret_cast<void*>(&ggml_backend_load_all), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    std::string path = info.dli_fname;
    size_t slash = path.find_last_of('/');
    // A name without a slash gives no folder, and the caller then falls back to ggml's default
    // search.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
#endif
}

}  // namespace

void sd_load_backend_libraries() {
    static std::once_flag once;
    // Concurrent first callers wait here until loading is finished, so none of them sees a
    // half-filled registry.
    std::call_once(once, [] {
        // Backends registered before loading are not candidates for removal; the loop below starts
        // at this index.
        size_t before = ggml_backend_reg_count();
        std::string folder = ggml_library_folder();
        if (folder.empty()) {
            // Where the folder is unknown ggml looks beside the executable.
            ggml_backend_load_all();
        } else {
            ggml_backend_load_all_from_path(folder.c_str());
        }
        // A backend built into ggml and also found as a library would list
        // its devices twice: the later copy goes.
        std::vector<ggml_backend_reg_t> extra;
        for (size_t i = before; i < ggml_backend_reg_count(); ++i) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            const char* name = ggml_backend_reg_name(reg);
            // Compares with everything registered earlier, so a repeat among the newly loaded
            // libraries is found as well. The break keeps a backend from being collected, and then
            // unloaded, twice.
            for (size_t j = 0; j < i; ++j) {
                const char* other = ggml_backend_reg_name(ggml_backend_reg_get(j));
                if (name != nullptr && other != nullptr && std::strcmp(name, other) == 0) {
                    extra.push_back(reg);
                    break;
                }
            }
        }
        // Unloading waits until the scan is over, because removing entries during it would shift
        // the indices being walked.
        for (ggml_backend_reg_t reg : extra) {
            ggml_backend_unload(reg);
        }
    });
}

size_t sd_list_devices(char* buffer, size_t size) {
    // Must come first: devices of backends that are separate libraries are registered only by this
    // call.
    sd_load_backend_libraries();
    std::string text;
    for (size_t i = 0; i < ggml_backend_dev_count(); i++) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name = ggml_backend_dev_name(dev);
        const char* desc = ggml_backend_dev_description(dev);
        // Appending a null pointer to a std::string is undefined, so a missing text becomes empty.
        // The tab is still written, which keeps two fields on every line.
        text += name != nullptr ? name : "";
        text += "\t";
        text += desc != nullptr ? desc : "";
        text += "\n";
    }
    return sd_copy_listing(text, buffer, size);
}
