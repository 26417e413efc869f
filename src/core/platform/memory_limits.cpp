#include "core/platform/memory_limits.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace sd::platform {

const char* memory_limit_source_name(MemoryLimitSource source) {
    switch (source) {
        case MemoryLimitSource::cgroup:
            return "cgroup";
        case MemoryLimitSource::address_space:
            return "address space";
        case MemoryLimitSource::job_object:
            return "job object";
        case MemoryLimitSource::physical:
            break;
    }
    return "physical memory";
}

MemoryLimit ProcessMemory::limit() const {
    MemoryLimit best;
    for (const Bound& b : bounds_) {
        // a later bound wins only when it is smaller: a group limited to all
        // of the machine is still "physical memory"
        if (best.bytes == 0 || b.limit < best.bytes) {
            best.bytes  = b.limit;
            best.source = b.source;
        }
    }
    return best;
}

uint64_t ProcessMemory::available() const {
    uint64_t best = 0;
    for (size_t i = 0; i < bounds_.size(); i++) {
        const uint64_t room = room_under(bounds_[i]);
        best                = i == 0 ? room : std::min(best, room);
    }
    return best;
}

const ProcessMemory& process_memory() {
    static const ProcessMemory* memory = new ProcessMemory();  // kept until exit, like the answer
    return *memory;
}

namespace {

uint64_t headroom(uint64_t limit, uint64_t used) { return used >= limit ? 0 : limit - used; }

}  // namespace

#ifndef _WIN32

namespace {

bool read_text(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A decimal number with nothing but white space around it.
bool parse_u64(const std::string& text, uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    const size_t start = i;
    uint64_t v         = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    if (i == start) {
        return false;
    }
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i != text.size()) {
        return false;
    }
    out = v;
    return true;
}

bool read_u64(const std::string& path, uint64_t& out) {
    std::string text;
    return read_text(path, text) && parse_u64(text, out);
}

// The value in bytes of a "Key:   N kB" line of /proc/meminfo or
// /proc/self/status.
bool read_kib_field(const std::string& path, const std::string& key, uint64_t& out) {
    std::string text;
    if (!read_text(path, text)) {
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        const size_t unit = value.find("kB");
        if (unit == std::string::npos) {
            return false;
        }
        uint64_t kib = 0;
        if (!parse_u64(value.substr(0, unit), kib) || kib > UINT64_MAX / 1024) {
            return false;
        }
        out = kib * 1024;
        return true;
    }
    return false;
}

std::vector<std::string> split_on(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// mountinfo writes white space and backslashes in paths as \ooo.
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// One mounted cgroup hierarchy.
struct CgroupMount {
    bool v2 = false;
    std::string root;         // the group the mount shows at its mount point
    std::string mount_point;
};

std::vector<CgroupMount> memory_cgroup_mounts(const std::string& mountinfo) {
    std::vector<CgroupMount> mounts;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> f((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
        // id parent dev root mount-point options [optional fields] - type source super-options
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) {
            continue;
        }
        const std::string& type = *(dash + 1);
        CgroupMount m;
        if (type == "cgroup2") {
            m.v2 = true;
        } else if (type == "cgroup") {
            const std::vector<std::string> opts = split_on(*(dash + 3), ',');
            if (std::find(opts.begin(), opts.end(), "memory") == opts.end()) {
                continue;
            }
        } else {
            continue;
        }
        m.root        = unescape_octal(f[3]);
        m.mount_point = unescape_octal(f[4]);
        mounts.push_back(m);
    }
    return mounts;
}

bool path_within(const std::string& path, const std::string& base) {
    if (base == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, base.size(), base) == 0 && (path.size() == base.size() || path[base.size()] == '/');
}

// The process's group as a path below the mount's root ("/" is the root).
std::string group_below_mount(const std::string& group, const CgroupMount& m) {
    if (m.root == "/" || !path_within(group, m.root)) {
        // Below the mount root, or shown relative to it already (a group
        // namespace makes /proc/self/cgroup start at the container's group).
        return group.empty() ? "/" : group;
    }
    const std::string rest = group.substr(m.root.size());
    return rest.empty() ? "/" : rest;
}

std::string parent_group(const std::string& group) {
    const size_t at = group.find_last_of('/');
    return at == 0 || at == std::string::npos ? "/" : group.substr(0, at);
}

}  // namespace

ProcessMemory::ProcessMemory(const std::string& root) : root_(root) {
    uint64_t physical = 0;
    if (!read_kib_field(root_ + "/proc/meminfo", "MemTotal", physical) || physical == 0) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page  = sysconf(_SC_PAGESIZE);
        physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    }
    if (physical > 0) {
        bounds_.push_back({MemoryLimitSource::physical, physical, ""});
    }

    // The memory controller's groups: v2 (the "0::" line) and v1 (the line
    // naming the memory controller); on a hybrid system only the v1 groups
    // have the files. The process's own group and every ancestor up to the
    // mount's root bind.
    std::string self_cgroup, mountinfo;
    if (read_text(root_ + "/proc/self/cgroup", self_cgroup) && read_text(root_ + "/proc/self/mountinfo", mountinfo)) {
        const std::vector<CgroupMount> mounts = memory_cgroup_mounts(mountinfo);
        std::istringstream lines(self_cgroup);
        std::string line;
        while (std::getline(lines, line)) {
            // hierarchy-id:controllers:path (the path may hold ':')
            const size_t c1 = line.find(':');
            const size_t c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
            if (c2 == std::string::npos) {
                continue;
            }
            const std::string id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
            const std::string group = line.substr(c2 + 1);
            bool v2                 = false;
            if (id == "0" && controllers.empty()) {
                v2 = true;
            } else {
                const std::vector<std::string> names = split_on(controllers, ',');
                if (std::find(names.begin(), names.end(), "memory") == names.end()) {
                    continue;
                }
            }
            // The mount showing the most of the group's path; a mount whose
            // root does not hold the path shows it relative to its root.
            const CgroupMount* mount = nullptr;
            for (const CgroupMount& m : mounts) {
                if (m.v2 != v2) {
                    continue;
                }
                const bool within = path_within(group, m.root);
                if (!mount || (within && (!path_within(group, mount->root) || m.root.size() > mount->root.size()))) {
                    mount = &m;
                }
            }
            if (!mount) {
                continue;
            }
            const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
            const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
            std::string level      = group_below_mount(group, *mount);
            for (;;) {
                const std::string dir = root_ + mount->mount_point + (level == "/" ? "" : level);
                uint64_t bytes        = 0;
                // v2 writes "max" for no limit; v1 a number near 2^63
                if (read_u64(dir + limit_file, bytes) && bytes > 0 && bytes < (uint64_t(1) << 62)) {
                    bounds_.push_back({MemoryLimitSource::cgroup, bytes, dir + usage_file});
                }
                if (level == "/") {
                    break;
                }
                level = parent_group(level);
            }
        }
    }

    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && as.rlim_cur > 0) {
        bounds_.push_back({MemoryLimitSource::address_space, static_cast<uint64_t>(as.rlim_cur), ""});
    }
}

uint64_t ProcessMemory::room_under(const Bound& b) const {
    uint64_t used = 0;
    switch (b.source) {
        case MemoryLimitSource::physical:
            if (read_kib_field(root_ + "/proc/meminfo", "MemAvailable", used)) {
                return std::min(used, b.limit);
            }
            break;
        case MemoryLimitSource::cgroup:
            if (read_u64(b.usage_path, used)) {
                return headroom(b.limit, used);
            }
            break;
        case MemoryLimitSource::address_space:
            if (read_kib_field(root_ + "/proc/self/status", "VmSize", used)) {
                return headroom(b.limit, used);
            }
            break;
        case MemoryLimitSource::job_object:
            break;
    }
    // usage unknown: the whole limit
    return b.limit;
}

#else  // _WIN32

namespace {

// The memory this process has committed, which its job's limits count.
uint64_t committed_bytes() {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    pmc.cb = sizeof(pmc);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                                 sizeof(pmc))) {
        return 0;
    }
    return static_cast<uint64_t>(pmc.PrivateUsage);
}

}  // namespace

ProcessMemory::ProcessMemory(const std::string& root) : root_(root) {
    MEMORYSTATUSEX st{};
    st.dwLength = sizeof(st);
    if (GlobalMemoryStatusEx(&st) && st.ullTotalPhys > 0) {
        bounds_.push_back({MemoryLimitSource::physical, static_cast<uint64_t>(st.ullTotalPhys), ""});
    }
    // A null handle asks about the job this process is in (fails outside one).
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof(job), nullptr)) {
        const DWORD flags = job.BasicLimitInformation.LimitFlags;
        if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) && job.ProcessMemoryLimit > 0) {
            bounds_.push_back({MemoryLimitSource::job_object, static_cast<uint64_t>(job.ProcessMemoryLimit), ""});
        }
        if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) && job.JobMemoryLimit > 0) {
            bounds_.push_back({MemoryLimitSource::job_object, static_cast<uint64_t>(job.JobMemoryLimit), ""});
        }
    }
}

uint64_t ProcessMemory::room_under(const Bound& b) const {
    if (b.source == MemoryLimitSource::physical) {
        MEMORYSTATUSEX st{};
        st.dwLength = sizeof(st);
        if (GlobalMemoryStatusEx(&st)) {
            return std::min<uint64_t>(st.ullAvailPhys, b.limit);
        }
    } else if (b.source == MemoryLimitSource::job_object) {
        // the job's own total is not asked: other processes of the job are
        // not counted, only this one's commitment
        return headroom(b.limit, committed_bytes());
    }
    return b.limit;
}

#endif  // _WIN32

}  // namespace sd::platform
