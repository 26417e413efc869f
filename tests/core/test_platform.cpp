/*
 * Writes a 13-byte file into the temporary directory, then checks the path queries and a memory
 * mapping against it, including ranges at and past its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/platform.h"
#include "core/util.h"

namespace {

// The process id keeps test processes running in parallel from sharing a file.
std::string temp_path(const char* name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }

TEST(Platform, FileAndDirectoryTests) {
    std::string dir = testing::TempDir();
    std::string file = temp_path("qd_platform_probe.bin");
    { std::ofstream(file) << "hello mapping"; }
    // The stream was a temporary, so the file is already flushed and closed here.
    EXPECT_TRUE(file_exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_TRUE(is_directory(dir));
    EXPECT_FALSE(file_exists(dir));
    EXPECT_FALSE(file_exists(temp_path("qd_no_such_file")));
    EXPECT_FALSE(is_directory(temp_path("qd_no_such_file")));
    EXPECT_FALSE(file_exists(""));

    std::string err;
    auto mapped = sd::platform::MappedFile::open(file, &err);
    ASSERT_NE(mapped, nullptr) << err;
    ASSERT_EQ(mapped->size(), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), 5), "hello");
    // 6 + 7 = 13 ends exactly at the file size.
    EXPECT_NE(mapped->range(6, 7), nullptr);
    EXPECT_EQ(mapped->range(6, 8), nullptr);
    EXPECT_EQ(mapped->range(14, 0), nullptr);
    // 1 + UINT64_MAX wraps to 0, which a plain sum check would accept.
    EXPECT_EQ(mapped->range(1, UINT64_MAX), nullptr);
    std::remove(file.c_str());

    EXPECT_EQ(sd::platform::MappedFile::open(temp_path("qd_no_such_file"), &err), nullptr);
    EXPECT_NE(err.find("failed to open"), std::string::npos);
}

}  // namespace
