#pragma once
// A command line run through the shell, for the tests of the programs and
// scripts: what it printed on both streams and how it ended (POSIX hosts).
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qd_test {

struct ShellRun {
    int exit_code = -1;  // -1 also when it ended by a signal
    std::string output;  // standard output and error together
};

inline ShellRun run_shell(const std::string& command) {
    ShellRun r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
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

}  // namespace qd_test
