#pragma once
// Hands a fuzz input to readers that take a path: the bytes go into an
// in-memory file whose /proc path every reader can open.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzFile {
public:
    FuzzFile() {
        fd_ = memfd_create("qd_fuzz", 0);
        if (fd_ < 0) {
            perror("memfd_create");
            abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    const std::string& write(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0 || (size > 0 && pwrite(fd_, data, size, 0) != (ssize_t)size)) {
            abort();
        }
        return path_;
    }

private:
    int fd_ = -1;
    std::string path_;
};
