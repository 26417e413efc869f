/*
 * Checks the text helpers of the utility header: trimming, splitting, strict number and bool
 * parsing, key=value lists and UTF-8 conversion, along with type mapping, core counts and the
 * device listing. Most tests walk a table of inputs with the expected results. The parsers return
 * success and write through a reference, so their tests check both the return value and that a
 * refused input leaves the variable alone. Malformed key=value items are reported through the log
 * callback, which LogSink collects.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/util.h"

namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

struct LogSink {
    std::vector<std::string> lines;
    // Static, because the callback is a plain function pointer; the object comes back through
    // data.
    static void cb(sd_log_level_t, const char* text, void* data) {
        static_cast<LogSink*>(data)->lines.emplace_back(text);
    }
};

TEST(Strings, Predicates) {
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("ab", "abc"));
    EXPECT_FALSE(starts_with("abc", "b"));
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_TRUE(ends_with("abc", "bc"));
    EXPECT_FALSE(ends_with("bc", "abc"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_TRUE(contains("abc", "b"));
    EXPECT_FALSE(contains("abc", "d"));
    std::string s = "a.b.c";
    replace_all_chars(s, '.', '/');
    EXPECT_EQ(s, "a/b/c");
}

TEST(Strings, Trim) {
    EXPECT_EQ(trim(" \t\n\v\f\rx y\r\n"), "x y");
    EXPECT_EQ(ltrim("  x "), "x ");
    EXPECT_EQ(rtrim("  x "), "  x");
    EXPECT_EQ(trim(" \t "), "");
    // Bytes of 0x80 and above are never white space.
    EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

TEST(Strings, SplitAndJoin) {
    // The number of pieces is one more than the number of separators, so empty pieces are kept and
    // an empty string gives one empty piece.
    EXPECT_EQ(split_string("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_string("", ','), (std::vector<std::string>{""}));
    EXPECT_EQ(split_string(" a ", ','), (std::vector<std::string>{" a "}));
    EXPECT_EQ(path_join("dir", "f"), "dir/f");
    // A trailing backslash counts as a separator just as '/' does, while a leading slash of the
    // second part is kept, which gives "d//f".
    EXPECT_EQ(path_join("dir\\", "f"), "dir\\f");
    EXPECT_EQ(path_join("dir/", "f"), "dir/f");
    EXPECT_EQ(path_join("", "f"), "f");
    EXPECT_EQ(path_join("d", ""), "d");
    EXPECT_EQ(path_join("d", "/f"), "d//f");
}

TEST(Strings, RoundUp) {
    struct {
        // A multiple of 0 or less returns the value unchanged. -3 goes to 8 and not to 0: the C++
        // remainder of -3 by 8 is -3, and -3 + 8 - (-3) is 8.
        int v, m, want;
    } cases[] = {{13, 8, 16}, {16, 8, 16}, {13, 0, 13}, {13, -8, 13}, {0, 8, 0}, {-3, 8, 8}};
    for (auto c : cases) {
        EXPECT_EQ(round_up_to(c.v, c.m), c.want) << c.v << " " << c.m;
    }
}

TEST(Strings, ParseStrictInt) {
    struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {" 42 ", true, 42},     {"+7", true, 7},          {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX}, {"2147483648", false, 0}, {"-2147483649", false, 0},
        {"42x", false, 0},      {"", false, 0},           {"4 2", false, 0},
        {"0x10", false, 0},     {"   ", false, 0},        {"99999999999999999999", false, 0},
    };
    for (auto c : cases) {
        // -99 is not a value in the table, so it shows whether a refused text has touched out.
        int out = -99;
        EXPECT_EQ(parse_strict_int(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -99) << c.text;
    }
    int out = 5;
    // The string has four bytes with a zero after the '1'. A parser that stopped at the zero would
    // accept it as 1.
    EXPECT_FALSE(parse_strict_int(std::string("1\0 2", 4), out));
    EXPECT_EQ(out, 5);
}

TEST(Strings, ParseStrictFloat) {
    struct {
        const char* text;
        bool ok;
        float value;
    } cases[] = {
        {"1e3", true, 1000.0f}, {"1.5 ", true, 1.5f}, {" -0.25", true, -0.25f}, {"0x1p-2", true, 0.25f},
        {"1.5f", false, 0},     {"1e999", false, 0},  {"", false, 0},          {"abc", false, 0},
        {"1e-60", false, 0},
    };
    for (auto c : cases) {
        float out = -99.0f;
        EXPECT_EQ(parse_strict_float(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -99.0f) << c.text;
    }
    float out = 0;
    // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(parse_strict_float("inf", out));
    EXPECT_TRUE(std::isinf(out));
    EXPECT_TRUE(parse_strict_float("nan", out));
    EXPECT_TRUE(std::isnan(out));
}

TEST(Strings, ParseStrictBool) {
    struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {" YES ", true, true}, {"Off", true, false}, {"1", true, true},  {"true", true, true},
        {"on", true, true},    {"0", true, false},   {"FALSE", true, false}, {"no", true, false},
        {"2", false, false},   {"y", false, false},  {"", false, false},
    };
    for (auto c : cases) {
        // Starts as the opposite of the expected value, so a parser that returned true without
        // writing would be caught.
        bool out = !c.value;
        bool before = out;
        EXPECT_EQ(parse_strict_bool(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : before) << c.text;
    }
}

TEST(Strings, KeyValueArgs) {
    LogSink sink;
    sd_set_log_callback(LogSink::cb, &sink);
    // Items end at ',' or ';' and are split at their first '=', so "c=x=y" has the value "x=y";
    // spaces around key and value are removed.
    EXPECT_EQ(parse_key_value_args("a=1, b = 2 ;c=x=y", "model arg"), (KV{{"a", "1"}, {"b", "2"}, {"c", "x=y"}}));
    // Items that are empty after trimming are skipped without a log line, which the check on sink
    // confirms.
    EXPECT_EQ(parse_key_value_args(" , ;", "model arg"), KV{});
    EXPECT_TRUE(sink.lines.empty());
    // An empty key or value is still a valid pair, and a repeated key is kept twice in its
    // original order.
    EXPECT_EQ(parse_key_value_args("=5", nullptr), (KV{{"", "5"}}));
    EXPECT_EQ(parse_key_value_args("k=", nullptr), (KV{{"k", ""}}));
    EXPECT_EQ(parse_key_value_args("k=1,k=2", nullptr), (KV{{"k", "1"}, {"k", "2"}}));
    EXPECT_EQ(parse_key_value_args(static_cast<const char*>(nullptr), nullptr), KV{});
    EXPECT_EQ(parse_key_value_args(std::string("x=1;"), nullptr), (KV{{"x", "1"}}));

    // An item without '=' is dropped and logged once under the given label; a null label is
    // replaced by "key=value arg".
    EXPECT_EQ(parse_key_value_args("foo", "extra sample arg"), KV{});
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("ignoring malformed extra sample arg 'foo'"), std::string::npos);
    parse_key_value_args(" bar ", nullptr);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_NE(sink.lines[1].find("ignoring malformed key=value arg 'bar'"), std::string::npos);
    sd_set_log_callback(nullptr, nullptr);
}

TEST(Strings, Utf8RoundTrip) {
    // Sequences of 1, 2, 3, 4 and 3 bytes, 13 in all, become five code points. The last is U+FEFF,
    // which must survive and not be stripped as a byte order mark.
    std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbb\xbf";
    std::u32string u = utf8_to_utf32(text);
    EXPECT_EQ(u, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600, 0xFEFF}));
    EXPECT_EQ(utf32_to_utf8(u), text);
    EXPECT_EQ(unicode_value_to_utf32(0x41), U"A");
    EXPECT_EQ(utf32_to_utf8(std::u32string{0x10FFFF}), "\xf4\x8f\xbf\xbf");
}

TEST(Strings, Utf8Errors) {
    const char* bad[] = {
        "abc\xc3",              // truncated two-byte sequence
        "\x80",                 // stray continuation
        "\xc0\xaf",             // overlong
        "\xe0\x80\xaf",         // overlong
        "\xed\xa0\x80",         // surrogate
        "\xf4\x90\x80\x80",     // above U+10FFFF
        "\xf8\x88\x80\x80\x80", // five-byte form
    };
    for (const char* b : bad) {
        try {
            utf8_to_utf32(b);
            // Reached only if nothing was thrown. It does not end the test, so the remaining
            // inputs are still tried.
            ADD_FAILURE() << "accepted malformed input";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
        }
    }
    try {
        // One above 0x10FFFF, the highest code point, which the test before this one encodes
        // successfully.
        utf32_to_utf8(std::u32string{0x110000});
        ADD_FAILURE() << "encoded a value above U+10FFFF";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
}

TEST(Strings, TypeMapping) {
    EXPECT_EQ(sd_type_to_ggml_type(SD_TYPE_Q1_0), static_cast<ggml_type>(41));
    EXPECT_EQ(sd_type_to_ggml_type(SD_TYPE_F16), GGML_TYPE_F16);
    EXPECT_EQ(sd_type_to_ggml_type(SD_TYPE_COUNT), GGML_TYPE_COUNT);
    // A number that is no known type maps to GGML_TYPE_COUNT, the same answer as for
    // SD_TYPE_COUNT.
    EXPECT_EQ(sd_type_to_ggml_type(static_cast<sd_type_t>(63)), GGML_TYPE_COUNT);
    // Pins the size of the ggml enum, so a ggml with more or fewer types fails here and the
    // mapping gets looked at.
    EXPECT_EQ(static_cast<int>(GGML_TYPE_COUNT), 43);
}

TEST(Machine, PhysicalCores) {
    // Counts above 4 are halved, rounding down, so 5 gives 2; 1 to 4 are meant to stay as they
    // are, as 3 and 4 show; and 0, an unknown count, gives 4.
    EXPECT_EQ(sd_physical_cores_from_hardware_threads(16), 8);
    EXPECT_EQ(sd_physical_cores_from_hardware_threads(3), 3);
    EXPECT_EQ(sd_physical_cores_from_hardware_threads(4), 4);
    EXPECT_EQ(sd_physical_cores_from_hardware_threads(5), 2);
    EXPECT_EQ(sd_physical_cores_from_hardware_threads(0), 4);
    EXPECT_GE(sd_get_num_physical_cores(), 1);
}

TEST(Machine, DeviceListing) {
    char buf[8];
    std::string text(30, 'x');
    // Returns the full length, 30, even though the buffer takes only 7 characters and the
    // terminating zero. A caller can thus see that the text was cut, or ask for the size with a
    // null buffer.
    EXPECT_EQ(sd_copy_listing(text, buf, sizeof(buf)), 30u);
    EXPECT_EQ(std::string(buf), "xxxxxxx");
    EXPECT_EQ(sd_copy_listing(text, nullptr, 0), 30u);

    size_t n = sd_list_devices(nullptr, 0);
    ASSERT_GT(n, 0u);  // at least the CPU device
    // One more than the reported length, because that length leaves out the terminating zero.
    std::vector<char> full(n + 1);
    EXPECT_EQ(sd_list_devices(full.data(), full.size()), n);
    std::string listing(full.data());
    // The string was built up to the first zero byte, so equal sizes show that the listing is
    // complete and has no zero inside.
    EXPECT_EQ(listing.size(), n);
    EXPECT_NE(listing.find("CPU\t"), std::string::npos);
    EXPECT_EQ(listing.back(), '\n');
}

}  // namespace
