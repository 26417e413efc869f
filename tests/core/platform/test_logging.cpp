/*
 * Checks the text and level that log_printf hands to a registered callback, the values the
 * callback registry stores, and the length of what sd_format returns. Fixture tests register
 * capture together with a Captured object, log a few lines and compare what was stored with exact
 * strings. The registry is shared by the whole process, so tests that change it put it back when
 * they are done. The tests outside the fixture cover the registry's values, logging with no
 * callback set, and formatting alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/util.h"

namespace {

// mu guards lines while several threads log; a test may read lines without it once the writing
// threads are joined.
struct Captured {
    std::mutex mu;
    std::vector<std::pair<sd_log_level_t, std::string>> lines;
};

void capture(sd_log_level_t level, const char* text, void* data) {
    auto* c = static_cast<Captured*>(data);
    std::lock_guard<std::mutex> lock(c->mu);
    // Builds a std::string from text, so the stored line does not depend on how long the logger's
    // buffer lives.
    c->lines.emplace_back(level, text);
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { sd_set_log_callback(capture, &captured); }
    // The registry holds a raw pointer to captured, so it is cleared before the fixture object is
    // destroyed.
    void TearDown() override { sd_set_log_callback(nullptr, nullptr); }
    Captured captured;
};

TEST(LoggingRegistry, InitialValues) {
    // Nothing in this binary installs preview or eval callbacks.
    EXPECT_EQ(sd_get_progress_callback(), nullptr);
    EXPECT_EQ(sd_get_progress_callback_data(), nullptr);
    EXPECT_EQ(sd_get_preview_callback(), nullptr);
    EXPECT_EQ(sd_get_preview_callback_data(), nullptr);
    EXPECT_EQ(sd_get_preview_mode(), PREVIEW_NONE);
    EXPECT_EQ(sd_get_preview_interval(), 1);
    EXPECT_TRUE(sd_should_preview_denoised());
    EXPECT_FALSE(sd_should_preview_noisy());
    EXPECT_EQ(sd_get_backend_eval_callback(), nullptr);
    EXPECT_EQ(sd_get_backend_eval_callback_data(), nullptr);
}

TEST(LoggingRegistry, PreviewSetterStoresAllSix) {
    int tag = 0;
    auto cb = [](int, int, sd_image_t*, bool, void*) {};
    // Each argument differs from the value InitialValues expects, so one that the setter failed to
    // store would show.
    sd_set_preview_callback(cb, PREVIEW_TAE, 3, false, true, &tag);
    EXPECT_NE(sd_get_preview_callback(), nullptr);
    EXPECT_EQ(sd_get_preview_mode(), PREVIEW_TAE);
    EXPECT_EQ(sd_get_preview_interval(), 3);
    EXPECT_FALSE(sd_should_preview_denoised());
    EXPECT_TRUE(sd_should_preview_noisy());
    EXPECT_EQ(sd_get_preview_callback_data(), &tag);
    // Restores the values InitialValues expects, so the two tests pass in either order.
    sd_set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
}

TEST(LoggingNoCallback, DropsSilently) {
    sd_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_printf(SD_LOG_LEVEL_ERROR, "x.cpp", 1, "nobody hears %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggingTest, BaseNameAndLinePadding) {
    // The expected names show the rule: the cut is after the last '/', and a backslash counts only
    // where there is no '/', so "a/b\c.x" keeps "b\c.x". The line number is padded on the right to
    // four characters: 7 takes three spaces before " - ", while 12345 is wider and takes none.
    struct Case {
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {"a/b/c.x", 7, "c.x:7    - msg\n"},
        {"a\\b\\c.x", 7, "c.x:7    - msg\n"},
        {"a\\b/c.x", 7, "c.x:7    - msg\n"},
        {"a/b\\c.x", 7, "b\\c.x:7    - msg\n"},
        {"plain.cpp", 12345, "plain.cpp:12345 - msg\n"},
        {"p.cpp", 1234, "p.cpp:1234 - msg\n"},
    };
    for (const auto& c : cases) {
        captured.lines.clear();
        log_printf(SD_LOG_LEVEL_INFO, c.file, c.line, "msg");
        ASSERT_EQ(captured.lines.size(), 1u);
        EXPECT_EQ(captured.lines[0].second, c.expected) << c.file;
    }
}

TEST_F(LoggingTest, NewlineRuleAndLevels) {
    // A newline is added only where the message does not already end in one: an empty message gets
    // it, "ends\n" is left alone, and one in the middle does not count.
    log_printf(SD_LOG_LEVEL_DEBUG, "f.c", 1, "%s", "");
    log_printf(SD_LOG_LEVEL_WARN, "f.c", 2, "ends\n");
    log_printf(SD_LOG_LEVEL_ERROR, "f.c", 3, "in\nside");
    ASSERT_EQ(captured.lines.size(), 3u);
    EXPECT_EQ(captured.lines[0].first, SD_LOG_LEVEL_DEBUG);
    EXPECT_EQ(captured.lines[0].second, "f.c:1    - \n");
    EXPECT_EQ(captured.lines[1].first, SD_LOG_LEVEL_WARN);
    EXPECT_EQ(captured.lines[1].second, "f.c:2    - ends\n");
    EXPECT_EQ(captured.lines[2].first, SD_LOG_LEVEL_ERROR);
    EXPECT_EQ(captured.lines[2].second, "f.c:3    - in\nside\n");
}

TEST_F(LoggingTest, LongMessagesAreCut) {
    std::string big(5000, 'z');
    log_printf(SD_LOG_LEVEL_INFO, "f.c", 1, "%s", big.c_str());
    ASSERT_EQ(captured.lines.size(), 1u);
    const std::string& line = captured.lines[0].second;
    // The one added to the size is the terminating zero, so text and terminator together fit in
    // 4096 bytes.
    EXPECT_LE(line.size() + 1, 4096u);
    // With a start position of 0, rfind can match only at the front, which makes this a prefix
    // test.
    EXPECT_EQ(line.rfind("f.c:1    - zzz", 0), 0u);
    EXPECT_EQ(line.back(), '\n');

    // A base name of 4096 bytes or more leaves only the cut prefix.
    captured.lines.clear();
    std::string huge_name(5000, 'n');
    log_printf(SD_LOG_LEVEL_INFO, huge_name.c_str(), 1, "dropped");
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].second.find("dropped"), std::string::npos);
    EXPECT_LE(captured.lines[0].second.size(), 4095u);
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
    const int threads = 8, per_thread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t] {
            // Length and letter both depend on t: thread 0 writes 100 times 'a', thread 7 writes
            // 359 times 'h'. Text mixed from two threads therefore cannot equal the expected line.
            std::string payload(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; i++) {
                log_printf(SD_LOG_LEVEL_INFO, "thr.cpp", t, "%d:%s", t, payload.c_str());
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    // 8 threads with 500 lines each give 4000; a lost or split line changes the count.
    ASSERT_EQ(captured.lines.size(), static_cast<size_t>(threads * per_thread));
    for (const auto& entry : captured.lines) {
        const std::string& line = entry.second;
        // Recover the thread id from the prefix and check the line is exactly
        // what that thread wrote.
        int t = std::stoi(line.substr(std::string("thr.cpp:").size()));
        std::string expected = sd_format("thr.cpp:%-4d - %d:%s\n", t, t, std::string(100 + t * 37, 'a' + t).c_str());
        ASSERT_EQ(line, expected);
    }
}

TEST(Format, ExactLength) {
    EXPECT_EQ(sd_format("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(sd_format("%s", ""), "");
    std::string big(10000, 'q');
    // 10000 letters and the '!' make 10001, so sd_format is not bound by the 4096-byte limit of a
    // log line.
    EXPECT_EQ(sd_format("%s!", big.c_str()).size(), 10001u);
}

}  // namespace
