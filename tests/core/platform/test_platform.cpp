/*
 * Writes small files to the temporary directory and checks that the platform layer classifies,
 * opens and maps them correctly. The first test covers file and directory queries and the bounds
 * of a mapped range. The second sends one path through each way of opening a file and compares the
 * contents.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/platform/platform.h"
#include "core/platform/util.h"

namespace {

// The process id keeps test processes that run side by side from sharing a file.
std::string temp_path(const char* name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }

TEST(Platform, FileAndDirectoryTests) {
    std::string dir = testing::TempDir();
    std::string file = temp_path("qd_platform_probe.bin");
    { std::ofstream(file) << "hello mapping"; }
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
    // Mapped bytes carry no terminating zero, so the length is given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), 5), "hello");
    // The file has 13 bytes: 6 + 7 ends exactly at the end and is allowed, 6 + 8 is one too many,
    // and offset 14 is outside even for length 0. For the last call 1 + UINT64_MAX wraps to 0, so
    // a check on the plain sum would let it through.
    EXPECT_NE(mapped->range(6, 7), nullptr);
    EXPECT_EQ(mapped->range(6, 8), nullptr);
    EXPECT_EQ(mapped->range(14, 0), nullptr);
    EXPECT_EQ(mapped->range(1, UINT64_MAX), nullptr);
    std::remove(file.c_str());

    EXPECT_EQ(sd::platform::MappedFile::open(temp_path("qd_no_such_file"), &err), nullptr);
    EXPECT_NE(err.find("failed to open"), std::string::npos);
}

// Paths are UTF-8 strings: every way the engine opens a file must reach the
// same file for ASCII and non-ASCII names alike.
TEST(Platform, Utf8PathsOpenTheSameFile) {
    // Plain ASCII, a two-byte character and two three-byte characters, written as escapes so that
    // the encoding of the source does not matter.
    const char* names[] = {"qd_plain.bin", "qd_mod\xc3\xa8le.bin", "qd_\xe6\xa8\xa1\xe5\x9e\x8b.bin"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = temp_path(name);
        const std::string text = std::string("content of ") + name;
        std::FILE* f = sd::platform::open_file(path, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        // Closing writes out the buffered text, which the readers below depend on.
        ASSERT_EQ(std::fclose(f), 0);

        EXPECT_EQ(sd::platform::path_kind(path), sd::platform::PathKind::file);
        std::ifstream in(sd::platform::native_path(path), std::ios::binary);
        std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(read, text);
        auto mapped = sd::platform::MappedFile::open(path);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), (size_t)mapped->size()), text);
        // Unmaps first, because some systems refuse to delete a mapped file.
        mapped.reset();
        std::remove(path.c_str());
        EXPECT_EQ(sd::platform::path_kind(path), sd::platform::PathKind::missing);
    }
}

}  // namespace
