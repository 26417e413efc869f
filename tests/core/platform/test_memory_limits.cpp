// The memory this process may use and may still take: cgroup v2 and v1
// limits of the process's group and its ancestors, as a container mounts
// them, beside physical memory and the address-space limit; files that are
// missing or garbled never fail and leave physical memory. And the same in
// a real limited group where the machine lets a test make one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fake_proc_tree.h"
#include "common/sanitizers.h"
#include "core/platform/memory_limits.h"

using qd_test::FakeProcTree;
using qd_test::Files;
using qd_test::kGiB;
using qd_test::kMiB;
using sd::platform::MemoryLimitSource;
using sd::platform::ProcessMemory;

namespace {

// Physical memory of every fake tree, and what the system has available.
const uint64_t kPhysical  = 16 * kGiB;
// Less than kPhysical, so a result shows whether it came from the total or from the available
// memory.
const uint64_t kAvailable = 12 * kGiB;

// Gives a number the form the fake limit and usage files hold: decimal digits and a newline.
std::string bytes(uint64_t v) { return std::to_string(v) + "\n"; }

// Takes the list by value and puts /proc/meminfo in front of it. The case that needs another
// amount of available memory writes its own meminfo instead.
Files with_meminfo(Files files) {
    files.insert(files.begin(), {"/proc/meminfo", qd_test::meminfo(kPhysical, kAvailable)});
    return files;
}

uint64_t machine_physical() {
    // Both factors are widened before the multiplication, so the product cannot overflow where
    // long has 32 bits.
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// One fake tree and the answers expected from it: limit and source are what ProcessMemory::limit()
// must give, available what available() must give.
struct LimitCase {
    const char* name;
    Files files;
    uint64_t limit;
    MemoryLimitSource source;
    uint64_t available;
};

// The expected free memory is the smallest of the system's available memory and, for each limited
// group on the path, its limit less its usage. With 3 GiB less 1 GiB in the own group and 4096 MiB
// less 3584 MiB in the parent, the parent's 512 MiB is the answer, although the own group has the
// smaller limit.
std::vector<LimitCase> limit_cases() {
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/memory";
    // Both paths are two levels deep, so a case can put the limit on the group itself or on its
    // parent.
    const std::string job = "/user.slice/job.scope", batch = "/batch/job7";
    // The named systemd hierarchy has another path, /init, so the cases built on this text need
    // the path taken from the memory line.
    const std::string v1_self = "12:memory:" + batch + "\n3:cpu,cpuacct:" + batch + "\n1:name=systemd:/init\n";
    // The value 9223372036854771712 is 2^63 less 4096, far above the 16 GiB of physical memory, so
    // it never becomes the limit. A group limit must be smaller than physical memory to be
    // reported as cgroup; an equal one still gives physical. In the container cases the mount's
    // root field is cut from the group path: /docker/c0ffee/worker under a mount of /docker/c0ffee
    // is found at /sys/fs/cgroup/memory/worker. In a mount point, \040 is the octal escape for a
    // space.
    return {
        {"v2 limit of the own group, its usage taken off",
         with_meminfo({{"/proc/self/cgroup", "0::" + job + "\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + job + "/memory.max", bytes(3 * kGiB)},
                       {v2 + job + "/memory.current", bytes(1 * kGiB)},
                       {v2 + "/user.slice/memory.max", "max\n"}}),
         3 * kGiB, MemoryLimitSource::cgroup, 2 * kGiB},
        {"v2 max everywhere is no limit",
         with_meminfo({{"/proc/self/cgroup", "0::" + job + "\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + job + "/memory.max", "max\n"},
                       {v2 + job + "/memory.current", bytes(1 * kGiB)},
                       {v2 + "/user.slice/memory.max", "max\n"}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"v2 limit on the parent only binds the child",
         with_meminfo({{"/proc/self/cgroup", "0::" + job + "\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + job + "/memory.max", "max\n"},
                       {v2 + job + "/memory.current", bytes(256 * kMiB)},
                       {v2 + "/user.slice/memory.max", bytes(2 * kGiB)},
                       {v2 + "/user.slice/memory.current", bytes(1536 * kMiB)}}),
         2 * kGiB, MemoryLimitSource::cgroup, 512 * kMiB},
        {"v2 smaller limit below a larger one: the smaller wins, the larger's usage still counts",
         with_meminfo({{"/proc/self/cgroup", "0::" + job + "\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + job + "/memory.max", bytes(3 * kGiB)},
                       {v2 + job + "/memory.current", bytes(1 * kGiB)},
                       {v2 + "/user.slice/memory.max", bytes(4 * kGiB)},
                       {v2 + "/user.slice/memory.current", bytes(3584 * kMiB)}}),
         3 * kGiB, MemoryLimitSource::cgroup, 512 * kMiB},
        {"v1 limit of the memory controller's group",
         with_meminfo({{"/proc/self/cgroup", v1_self},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV1},
                       {v1 + batch + "/memory.limit_in_bytes", bytes(3 * kGiB)},
                       {v1 + batch + "/memory.usage_in_bytes", bytes(2560 * kMiB)},
                       {v1 + "/batch/memory.limit_in_bytes", "9223372036854771712\n"},
                       {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"},
                       // the cpu hierarchy has no memory files to mistake
                       {"/sys/fs/cgroup/cpu,cpuacct" + batch + "/memory.limit_in_bytes", bytes(kGiB)}}),
         3 * kGiB, MemoryLimitSource::cgroup, 512 * kMiB},
        {"v1 unlimited is the huge page-rounded value",
         with_meminfo({{"/proc/self/cgroup", v1_self},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV1},
                       {v1 + batch + "/memory.limit_in_bytes", "9223372036854771712\n"},
                       {v1 + batch + "/memory.usage_in_bytes", bytes(2560 * kMiB)},
                       {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"usage above the limit leaves nothing, never less",
         with_meminfo({{"/proc/self/cgroup", v1_self},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV1},
                       {v1 + batch + "/memory.limit_in_bytes", bytes(3 * kGiB)},
                       {v1 + batch + "/memory.usage_in_bytes", bytes(3 * kGiB + 4096)}}),
         3 * kGiB, MemoryLimitSource::cgroup, 0},
        {"the system's available memory caps the group's free memory",
         {{"/proc/meminfo", qd_test::meminfo(kPhysical, 3 * kGiB)},
          {"/proc/self/cgroup", "0::" + job + "\n"},
          {"/proc/self/mountinfo", qd_test::kMountinfoV2},
          {v2 + job + "/memory.max", bytes(8 * kGiB)},
          {v2 + job + "/memory.current", bytes(1 * kGiB)}},
         8 * kGiB, MemoryLimitSource::cgroup, 3 * kGiB},
        {"a limit as large as the machine is still physical memory",
         with_meminfo({{"/proc/self/cgroup", "0::" + job + "\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + job + "/memory.max", bytes(kPhysical)}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"container: the mount root is the container's group, the process in it",
         with_meminfo({{"/proc/self/cgroup", "12:memory:/docker/c0ffee\n"},
                       {"/proc/self/mountinfo",
                        "1208 1200 0:36 /docker/c0ffee /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime "
                        "master:12 - cgroup cgroup rw,memory\n"},
                       {v1 + "/memory.limit_in_bytes", bytes(1 * kGiB)},
                       {v1 + "/memory.usage_in_bytes", bytes(100 * kMiB)}}),
         1 * kGiB, MemoryLimitSource::cgroup, 924 * kMiB},
        {"container: a group below the container's, the container's limit binds",
         with_meminfo({{"/proc/self/cgroup", "12:memory:/docker/c0ffee/worker\n"},
                       {"/proc/self/mountinfo",
                        "1208 1200 0:36 /docker/c0ffee /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n"},
                       {v1 + "/worker/memory.limit_in_bytes", "9223372036854771712\n"},
                       {v1 + "/worker/memory.usage_in_bytes", bytes(50 * kMiB)},
                       {v1 + "/memory.limit_in_bytes", bytes(1 * kGiB)},
                       {v1 + "/memory.usage_in_bytes", bytes(100 * kMiB)}}),
         1 * kGiB, MemoryLimitSource::cgroup, 924 * kMiB},
        {"container with a group namespace: /proc/self/cgroup shows / for the container's group",
         with_meminfo({{"/proc/self/cgroup", "0::/\n"},
                       {"/proc/self/mountinfo",
                        "1300 1290 0:26 /kubepods/pod7/c1 /sys/fs/cgroup ro,relatime - cgroup2 cgroup2 rw\n"},
                       {v2 + "/memory.max", bytes(2 * kGiB)},
                       {v2 + "/memory.current", bytes(kGiB)}}),
         2 * kGiB, MemoryLimitSource::cgroup, kGiB},
        {"hybrid system: the v2 group has no memory files, the v1 group's limit binds",
         with_meminfo({{"/proc/self/cgroup", "0::" + batch + "\n" + v1_self},
                       {"/proc/self/mountinfo",
                        std::string(qd_test::kMountinfoV1) +
                            "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
                       {"/sys/fs/cgroup/unified" + batch + "/cgroup.procs", "1\n"},
                       {v1 + batch + "/memory.limit_in_bytes", bytes(3 * kGiB)}}),
         3 * kGiB, MemoryLimitSource::cgroup, 3 * kGiB},
        {"escaped white space in the mount point",
         with_meminfo({{"/proc/self/cgroup", "0::/job\n"},
                       {"/proc/self/mountinfo", "30 23 0:26 / /run/my\\040groups rw - cgroup2 none rw\n"},
                       {"/run/my groups/job/memory.max", bytes(kGiB)}}),
         kGiB, MemoryLimitSource::cgroup, kGiB},
        {"no cgroup files at all",
         with_meminfo({}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"garbled limits: words, units, signs, nothing",
         with_meminfo({{"/proc/self/cgroup", "0::/a/b/c\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + "/a/b/c/memory.max", "lots\n"},
                       {v2 + "/a/b/memory.max", "3G\n"},
                       {v2 + "/a/memory.max", "-5\n"},
                       {v2 + "/memory.max", ""}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"garbled /proc/self/cgroup",
         with_meminfo({{"/proc/self/cgroup", "nonsense\n::\n0:\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + "/memory.max", bytes(kGiB)}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"garbled mountinfo: lines cut short, no separator",
         with_meminfo({{"/proc/self/cgroup", "0::/job\n"},
                       {"/proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2\n"
                                                "31 23 0:27 / /sys/fs/cgroup rw shared:4 cgroup2 cgroup2 rw\n30 23\n"},
                       {v2 + "/job/memory.max", bytes(kGiB)}}),
         kPhysical, MemoryLimitSource::physical, kAvailable},
        {"a group whose usage file is missing counts its whole limit as free",
         with_meminfo({{"/proc/self/cgroup", "0::/job\n"},
                       {"/proc/self/mountinfo", qd_test::kMountinfoV2},
                       {v2 + "/job/memory.max", bytes(kGiB)},
                       {v2 + "/job/memory.current", "garbled\n"}}),
         kGiB, MemoryLimitSource::cgroup, kGiB},
    };
}

// Runs body (which fills the numbers it reports and returns its exit code)
// in a forked child; the numbers, or a failure naming how the child ended.
template <typename Body>
testing::AssertionResult in_child(Body body, std::vector<uint64_t>& got) {
    // fds[0] is the end to read from and fds[1] the end to write to; the child keeps only the
    // second, the parent only the first.
    int fds[2];
    if (pipe(fds) != 0) return testing::AssertionFailure() << "no pipe";
    // Empties the stdio buffers first, so the child does not start with a copy of pending text
    // that it could print a second time.
    std::fflush(nullptr);
    // The child works on a copy of the test's memory and has its own limits and group membership,
    // so what body changes there does not reach the test process.
    const pid_t pid = fork();
    if (pid < 0) return testing::AssertionFailure() << "no fork";
    if (pid == 0) {
        close(fds[0]);
        std::vector<uint64_t> out;
        int code               = body(out);
        // Signed, because write returns a signed count, with -1 for an error.
        const ssize_t n        = static_cast<ssize_t>(out.size() * sizeof(uint64_t));
        // Code 3 marks a failed or short write, apart from the 2 that the bodies below return when
        // their setup fails. Numbers are sent only after a body that returned 0.
        if (code == 0 && write(fds[1], out.data(), static_cast<size_t>(n)) != n) code = 3;
        // Ends the child here instead of letting it return into the test, where it would run the
        // remaining checks and destructors a second time; ~RealGroup, for one, would try to remove
        // the group from inside the child.
        _exit(code);
    }
    // The read loop below ends when no write end is open any more. Were the parent's own copy left
    // open, the last read would wait forever.
    close(fds[1]);
    got.clear();
    // Numbers arrive as raw 8-byte values in the order body stored them. A child that sent none
    // gives end of file at once and leaves got empty.
    uint64_t v;
    while (read(fds[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) got.push_back(v);
    close(fds[0]);
    int status = 0;
    // Collects the child after the pipe is drained. Once this returns the child is gone, which
    // RealGroup relies on, since a group that still holds a process cannot be removed.
    waitpid(pid, &status, 0);
    // A child killed by a signal fails the first test, one with a nonzero code the second. The
    // message shows the raw wait status, in which exit code 2 appears as 512 on Linux.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return testing::AssertionFailure() << "child status " << status;
    }
    return testing::AssertionSuccess();
}

}  // namespace

TEST(MemoryLimits, LimitAndFreeMemoryFromTheFileTree) {
    struct rlimit as;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    // The trees are fake but this limit would be real, and it could be smaller than the limits the
    // table expects.
    if (as.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the test process has an address-space limit of its own";
    for (const LimitCase& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        FakeProcTree tree(c.files);
        ASSERT_FALSE(tree.root().empty());
        const ProcessMemory memory(tree.root());
        const sd::platform::MemoryLimit limit = memory.limit();
        EXPECT_EQ(limit.bytes, c.limit);
        // Compares the names rather than the enum values, so a mismatch prints as readable words.
        EXPECT_STREQ(sd::platform::memory_limit_source_name(limit.source),
                     sd::platform::memory_limit_source_name(c.source));
        EXPECT_EQ(memory.available(), c.available);
    }
}

// Without a readable /proc/meminfo physical memory comes from the system,
// and nothing else fails.
TEST(MemoryLimits, WithoutMeminfoPhysicalMemoryComesFromTheSystem) {
    // Three unusable states: no file, a word in place of the number, and a number without its
    // unit. The cast gives all three elements the type const char*, without which the list has no
    // common type to deduce.
    for (const char* meminfo : {static_cast<const char*>(nullptr), "MemTotal: many\n", "MemTotal: 12\n"}) {
        SCOPED_TRACE(meminfo ? meminfo : "(missing)");
        FakeProcTree tree;
        if (meminfo) tree.write("/proc/meminfo", meminfo);
        const ProcessMemory memory(tree.root());
        EXPECT_EQ(memory.limit().bytes, machine_physical());
        EXPECT_EQ(memory.limit().source, MemoryLimitSource::physical);
        // With no figure for available memory and no group limit in the tree, all physical memory
        // counts as available.
        EXPECT_EQ(memory.available(), machine_physical());
    }
}

// The address-space limit is the process's own, in a child that sets it:
// it binds when it is the smallest, its free part is the limit less the
// address space in use, and a smaller group limit still wins over it.
TEST(MemoryLimits, AddressSpaceLimitInAChild) {
#if QD_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#endif
    const std::string job = "/job";
    // The fake status file gives a VmSize of 524288 kB, which is 512 MiB, so 6 GiB less 512 MiB is
    // free in the first case. VmPeak is larger and must not be used. In the second case the group
    // has no usage file, so its whole 2 GiB is free, and that is less than the address space
    // leaves.
    struct Case {
        const char* name;
        uint64_t group_limit;  // 0: none
        uint64_t limit;
        MemoryLimitSource source;
        uint64_t available;
    } cases[] = {
        {"address space alone", 0, 6 * kGiB, MemoryLimitSource::address_space, 6 * kGiB - 512 * kMiB},
        {"a smaller group limit", 2 * kGiB, 2 * kGiB, MemoryLimitSource::cgroup, 2 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake tree also fixes physical memory at 16 GiB, so the 6 GiB limit is the smaller
        // one whatever machine the test runs on.
        FakeProcTree tree(with_meminfo({{"/proc/self/status", "Name:\ttest\nVmPeak:\t  600000 kB\nVmSize:\t  524288 kB\n"},
                                        {"/proc/self/cgroup", "0::" + job + "\n"},
                                        {"/proc/self/mountinfo", qd_test::kMountinfoV2}}));
        // A group_limit of 0 writes no memory.max, and the group then sets no limit.
        if (c.group_limit) tree.write("/sys/fs/cgroup" + job + "/memory.max", bytes(c.group_limit));
        std::vector<uint64_t> got;
        ASSERT_TRUE(in_child(
            [&](std::vector<uint64_t>& out) {
                struct rlimit as;
                // Reads the current pair first so that only the soft limit changes and the hard
                // limit is passed back as it was.
                getrlimit(RLIMIT_AS, &as);
                as.rlim_cur = static_cast<rlim_t>(6 * kGiB);
                // The limit takes effect in the child alone. Set in the test process, it would
                // stay for later tests and make the file-tree test skip.
                if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
                const ProcessMemory memory(tree.root());
                // The order here is the order of got[0] to got[2] below; the enum travels as a
                // number because the pipe carries only uint64_t.
                out = {memory.limit().bytes, static_cast<uint64_t>(memory.limit().source), memory.available()};
                return 0;
            },
            got));
        // Must hold before got is indexed.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], c.limit);
        EXPECT_EQ(got[1], static_cast<uint64_t>(c.source));
        EXPECT_EQ(got[2], c.available);
    }
}

namespace {

// A child memory group of this process's own v1 group, removed again.
class RealGroup {
public:
    // Empty reason: made.
    explicit RealGroup(uint64_t limit) {
        // Each obstacle is stored as a reason and not raised as a failure, so the test can skip on
        // machines that do not allow it.
        if (geteuid() != 0) {
            reason_ = "not root: cannot make a memory group";
            return;
        }
        std::ifstream in("/proc/self/cgroup");
        std::string line, own;
        while (std::getline(in, line)) {
            // For "12:memory:/batch/job7" the colons are at 2 and 9, so the six characters between
            // them are "memory" and own becomes "/batch/job7". In a line without a colon c1 is
            // npos, c1 + 1 wraps to 0, and c2 is npos as well, so the line is passed over.
            const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
            if (c2 != std::string::npos && line.substr(c1 + 1, c2 - c1 - 1) == "memory") own = line.substr(c2 + 1);
        }
        const std::string mount = "/sys/fs/cgroup/memory";
        struct stat st;
        // own stays empty when there is no memory line. The path can also name a directory that
        // this mount does not show, so it is checked before use.
        if (own.empty() || stat((mount + own).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            reason_ = "no cgroup v1 memory controller at " + mount;
            return;
        }
        // A root group of "/" adds nothing, which avoids a double slash. The process id keeps test
        // processes that run at the same time from choosing the same name.
        dir_ = mount + (own == "/" ? "" : own) + "/qd-test-" + std::to_string(getpid());
        if (mkdir(dir_.c_str(), 0755) != 0) {
            reason_ = "cannot make " + dir_ + ": " + std::strerror(errno);
            // dir_ is cleared so that the destructor does not remove a directory this object did
            // not make. The reason is built first because it quotes dir_.
            dir_.clear();
            return;
        }
        // The temporary stream closes at the end of this statement, so the value has been written
        // before check opens the file.
        std::ofstream(dir_ + "/memory.limit_in_bytes") << limit;
        std::ifstream check(dir_ + "/memory.limit_in_bytes");
        uint64_t set = 0;
        // Reads the limit back, since the write itself is not checked. 768 MiB is a whole number
        // of pages, so rounding to pages leaves it unchanged. On a mismatch dir_ stays set and the
        // destructor still removes the group.
        if (!(check >> set) || set != limit) {
            reason_ = "the group did not take its limit";
        }
    }
    ~RealGroup() {
        // A plain rmdir is enough: the control files in a cgroup directory belong to the kernel
        // and do not keep it from being removed.
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    const std::string& reason() const { return reason_; }
    const std::string& dir() const { return dir_; }

private:
    // reason_ is empty when the group is ready to use; dir_ is empty when there is nothing to
    // remove.
    std::string reason_, dir_;
};

}  // namespace

// A forked child moved into a group limited to 768 MiB sees that limit
// from the real /proc and /sys, and its free memory under it goes down by
// what it then touches.
TEST(MemoryLimits, RealLimitedGroup) {
    const uint64_t group_limit = 768 * kMiB;
    RealGroup group(group_limit);
    if (!group.reason().empty()) GTEST_SKIP() << group.reason();
    // Taken in the parent, outside the new group. The machine or an outer group may already allow
    // less than 768 MiB, and then that smaller limit is the one to expect.
    const uint64_t outside = ProcessMemory().limit().bytes;

    std::vector<uint64_t> got;
    ASSERT_TRUE(in_child(
        [&](std::vector<uint64_t>& out) {
            {
                std::ofstream procs(group.dir() + "/cgroup.procs");
                // getpid() runs in the child, so it is the child that moves. std::endl flushes, so
                // a refused write is already visible in the stream state on the next line.
                procs << getpid() << std::endl;
                if (!procs) return 2;
            }
            // Made only after the move, so that what it reads about the process's group concerns
            // the new one.
            const ProcessMemory memory;
            const uint64_t before = memory.available();
            const size_t touched  = 256 * kMiB;
            // Filling with 1 writes to the pages. Memory that is merely reserved is not charged to
            // the group, so an allocation alone would not lower the free amount.
            std::vector<char> block(touched, 1);
            const uint64_t after = memory.available();
            // block[touched / 2] is 1, so the added term is 0; reading it after the measurement
            // keeps the block in use until then.
            out = {memory.limit().bytes, static_cast<uint64_t>(memory.limit().source), before,
                   after + static_cast<uint64_t>(block[touched / 2] - 1)};
            return 0;
        },
        got));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::min(group_limit, outside));
    // With an outside limit of 768 MiB or less, the source may be something other than the new
    // group, so it is checked only when the group's limit is the smallest.
    if (group_limit < outside) {
        EXPECT_EQ(got[1], static_cast<uint64_t>(MemoryLimitSource::cgroup));
    }
    EXPECT_LE(got[2], group_limit);
    // The child is about to touch 256 MiB, so more than that must be free beforehand.
    EXPECT_GT(got[2], 256 * kMiB) << "the child had used little before";
    // Asks for a drop of at least 200 of the 256 MiB, which leaves 56 MiB for other changes in
    // usage. Adding on the left avoids an unsigned subtraction that would wrap if free memory had
    // grown.
    EXPECT_LE(got[3] + 200 * kMiB, got[2]) << "touched memory counts against the group";
}
