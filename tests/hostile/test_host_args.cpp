// The example host's argument parsing and its early refusals: numbers that
// do not fit are refused with usage (exit 2) instead of being wrapped or
// saturated, a failing load names its cause (exit 1), and the size written
// is reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace {

struct HostRun {
    int exit_code;
    std::string output;  // stdout and stderr together
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

HostRun run_host(const std::vector<std::string>& args) {
    std::string cmd = quoted(QD_GENERATE_PATH);
    for (const std::string& a : args) {
        cmd += " " + quoted(a);
    }
    cmd += " 2>&1";
    HostRun r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.output.append(buf, n);
    }
    const int status = pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(HostArguments, OutOfRangeNumbersPrintUsage) {
    // A model path that does not exist: any argument that got past parsing
    // would reach the load and exit 1 instead.
    const std::string model = "/nonexistent.safetensors";
    const struct {
        const char* flag;
        const char* value;
    } cases[] = {
        {"--width", "4294967360"},  {"--width", "0"},         {"--width", "-64"},
        {"--height", "2147483648"}, {"--steps", "4294967297"}, {"--steps", "0"},
        {"--seed", "99999999999999999999"}, {"--seed", "-99999999999999999999"}, {"--seed", "12abc"},
        {"--threads", "4294967296"}, {"--threads", "-1"},      {"--width", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.value);
        const HostRun r = run_host({"--model", model, c.flag, c.value});
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_NE(r.output.find("usage:"), std::string::npos) << r.output;
    }
}

TEST(HostArguments, InRangeNumbersReachTheLoad) {
    const struct {
        const char* flag;
        const char* value;
    } cases[] = {{"--width", "2147483647"}, {"--seed", "-9223372036854775808"}, {"--seed", "9223372036854775807"},
                 {"--threads", "0"},        {"--steps", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.value);
        const HostRun r = run_host({"--model", "/nonexistent.safetensors", c.flag, c.value});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_EQ(r.output.find("usage:"), std::string::npos) << r.output;
        // The first load of the process reports its real cause.
        EXPECT_NE(r.output.find("not found"), std::string::npos) << r.output;
    }
}

// Sizes are rounded up to the model's multiple; the host says what it
// wrote. Runs the generated SD 1.x set for one step.
TEST(HostArguments, HostReportsTheSizeItWrote) {
    std::string error;
    const std::string model = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
    ASSERT_FALSE(model.empty()) << error;
    char dir_template[] = "/tmp/qd_host_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string out = std::string(dir_template) + "/rounded.png";
    const HostRun r = run_host({"--model", model, "--out", out, "--width", "100", "--height", "36", "--steps", "1",
                                "--threads", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("wrote " + out + " (128x64)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("100x36 was rounded up to 128x64"), std::string::npos) << r.output;
    std::remove(out.c_str());
    rmdir(dir_template);
}

}  // namespace
