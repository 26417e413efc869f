#pragma once
// A folder standing for "/" that holds the /proc and /sys files telling a
// process's memory bounds (sd::platform::ProcessMemory reads them under a
// root): a test writes the files of the situation it shows, the others stay
// missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qd_test {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kGiB = uint64_t(1) << 30;

// /proc/meminfo with the two lines that are read, among others.
inline std::string meminfo(uint64_t total, uint64_t available) {
    return "MemTotal:       " + std::to_string(total / 1024) + " kB\nMemFree:          123456 kB\n" +
           "MemAvailable:   " + std::to_string(available / 1024) + " kB\nBuffers:           4096 kB\n";
}

// mountinfo of a cgroup v2 system and of a v1 system (the memory controller
// on a hierarchy of its own, others beside it), mounted where systems
// usually mount them.
inline const char* kMountinfoV2 =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
inline const char* kMountinfoV1 =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n";

using Files = std::vector<std::pair<std::string, std::string>>;

class FakeProcTree {
public:
    FakeProcTree() {
        std::string pattern = testing::TempDir() + "qd_proc_tree_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
    }
    explicit FakeProcTree(const Files& files) : FakeProcTree() {
        for (const auto& f : files) write(f.first, f.second);
    }
    ~FakeProcTree() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    FakeProcTree(const FakeProcTree&) = delete;
    FakeProcTree& operator=(const FakeProcTree&) = delete;

    // path is absolute as the process would see it ("/proc/self/cgroup").
    void write(const std::string& path, const std::string& text) {
        const std::filesystem::path p = root_ + path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

}  // namespace qd_test
