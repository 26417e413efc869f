#pragma once
// How much memory this process may use, and how much of it is still free.
//
// The machine's physical memory is only the outermost bound. A process in a
// container or a batch slot is held to less by its control group (Linux: the
// memory controller of cgroup v2 or v1, its own group and every ancestor up
// to the root of the mounted hierarchy), by its address-space limit
// (RLIMIT_AS), or on Windows by the memory limits of its job object. A
// process that goes over its group's limit is killed, with no error a
// caller could handle, so whatever sizes itself from "the memory there is"
// asks here rather than counting physical memory.
#include <cstdint>
#include <string>
#include <vector>

namespace sd::platform {

enum class MemoryLimitSource { physical, cgroup, address_space, job_object };

// "physical memory", "cgroup", "address space", "job object".
const char* memory_limit_source_name(MemoryLimitSource source);

struct MemoryLimit {
    // The smallest bound; 0 only when not even physical memory is known.
    uint64_t bytes           = 0;
    MemoryLimitSource source = MemoryLimitSource::physical;
};

// The bounds of one process, found once: which limits apply and where their
// usage is read. The limits are taken as they were when this was made (they
// rarely change for a running process); the usage is read on every
// available().
class ProcessMemory {
public:
    // `root` is the folder standing for "/" when reading /proc and /sys
    // (tests lay out a fake tree there); empty reads the real ones. The
    // address-space limit and, on Windows, the job object are this
    // process's own whatever the root. Files that are missing, unreadable
    // or garbled add no bound: the result falls back to physical memory and
    // never fails.
    explicit ProcessMemory(const std::string& root = "");

    MemoryLimit limit() const;

    // The memory this process may still take now: for every bound its limit
    // less what is counted against it (the group's usage, the address space
    // in use), not below 0, the smallest of them; under the physical bound
    // that is the memory the system reports available.
    uint64_t available() const;

private:
    struct Bound {
        MemoryLimitSource source = MemoryLimitSource::physical;
        uint64_t limit           = 0;
        // where the usage counted against the limit is read (cgroup: the
        // group's usage file); empty where it is read otherwise
        std::string usage_path;
    };
    // What the process may still take under one bound.
    uint64_t room_under(const Bound& bound) const;
    std::string root_;
    std::vector<Bound> bounds_;
};

// This process's bounds, found on first use and kept for the process's life.
const ProcessMemory& process_memory();

}  // namespace sd::platform
