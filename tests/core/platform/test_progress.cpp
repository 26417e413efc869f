/*
 * Checks the two progress functions, which report either to a registered callback or, without one,
 * as a bar on standard output. Console tests capture that output and compare it with the exact
 * text, carriage return and erase sequence included. The callback is global to the process, so the
 * test that sets it clears it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/platform/util.h"

namespace {

struct Report {
    int step, steps;
    float time;
};

void record(int step, int steps, float time, void* data) {
    static_cast<std::vector<Report>*>(data)->push_back({step, steps, time});
}

std::string bar_of(int step, int steps, float time) {
    testing::internal::CaptureStdout();
    pretty_progress(step, steps, time);
    return testing::internal::GetCapturedStdout();
}

TEST(Progress, CallbackReceivesStepsAndTimes) {
    std::vector<Report> reports;
    sd_set_progress_callback(record, &reports);
    testing::internal::CaptureStdout();
    pretty_progress(0, 20, 0.0f);
    // Three steps in 2 seconds reach the callback as seconds per step; the tiny term in the
    // divisor keeps step 0 from dividing by zero.
    pretty_bytes_progress(3, 10, 3221225472ull, 2.0f);
    std::string out = testing::internal::GetCapturedStdout();
    // Cleared before the assertions, so an early return cannot leave a pointer to the local vector
    // behind.
    sd_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(out, "");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].step, 0);
    EXPECT_EQ(reports[0].steps, 20);
    EXPECT_EQ(reports[0].time, 0.0f);
    EXPECT_EQ(reports[1].time, 2.0f / (3.0f + 0.000001f));
}

TEST(Progress, ConsoleBar) {
    EXPECT_EQ(bar_of(0, 20, 0.0f), "");

    // 5 of 20 on 50 cells is 12.5, so 12 are filled, one holds the arrow and 37 are blank. At 0.25
    // seconds a step, the rate shows as 4.00it/s.
    std::string expected5 = "\r  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "| 5/20 - 4.00it/s\033[K";
    EXPECT_EQ(bar_of(5, 20, 0.25f), expected5);

    std::string expected20 = "\r  |" + std::string(50, '=') + "| 20/20 - 2.50s/it\033[K\n";
    EXPECT_EQ(bar_of(20, 20, 2.5f), expected20);

    // From one second a step upwards the unit is s/it; a time of 0 also uses it, as its inverse
    // has no value.
    EXPECT_NE(bar_of(3, 20, 1.0f).find("1.00s/it"), std::string::npos);
    EXPECT_NE(bar_of(3, 20, 0.0f).find("0.00s/it"), std::string::npos);

    // A total below 1: the first cell only (the arrow there).
    EXPECT_EQ(bar_of(1, 0, 2.0f), "\r  |>" + std::string(49, ' ') + "| 1/0 - 2.00s/it\033[K");
    // A step above the total: 50 fill cells and no newline.
    EXPECT_EQ(bar_of(30, 20, 2.0f), "\r  |" + std::string(50, '=') + "| 30/20 - 2.00s/it\033[K");
}

TEST(Progress, BytesBar) {
    testing::internal::CaptureStdout();
    pretty_bytes_progress(3, 10, 3221225472ull, 2.0f);
    std::string out = testing::internal::GetCapturedStdout();
    // 3 of 10 is cell 15, and that cell is filled too, which makes 16. 3221225472 bytes are 3 GiB,
    // and over 2 seconds that gives 1.50.
    EXPECT_EQ(out, "\r  |" + std::string(16, '#') + std::string(34, ' ') + "| 3/10 - 1.50GB/s\033[K");

    testing::internal::CaptureStdout();
    pretty_bytes_progress(1, 10, 1048576ull, 2.0f);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("0.50MB/s"), std::string::npos);
    EXPECT_EQ(out.find('>'), std::string::npos);

    testing::internal::CaptureStdout();
    // A time of 0 must print a rate of 0, not infinity.
    pretty_bytes_progress(1, 10, 1048576ull, 0.0f);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("0.00MB/s"), std::string::npos);
}

}  // namespace
