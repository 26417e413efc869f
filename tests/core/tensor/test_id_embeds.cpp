// Identity-embedding tensor file reader, including hostile files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/tensor/id_embeds.h"

using sd::Tensor;
using Shape = std::vector<int64_t>;

namespace {

// Builds small binary tensor files byte by byte, writes them to temporary paths and checks what
// the float loader returns or throws for them. FileBuilder collects the bytes through chainable
// calls, good_file uses it to lay out a well-formed file, and TempFile puts the result on disk for
// as long as the object lives. message_of turns the loader's outcome into a string, so the broken
// files can be compared in one table. The layout is three 32-bit header fields (extent count, name
// length, type), then the extents, the name and the float data.
struct FileBuilder {
    std::vector<unsigned char> bytes;
    FileBuilder& i32(int32_t v) {
        // Going through uint32_t keeps the shifts well defined for negative input. The low byte
        // goes first, so 0x10000 becomes 00 00 01 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    FileBuilder& f32(float v) {
        uint32_t u;
        // Copies the bit pattern rather than converting the value: 1.0f is 0x3F800000 and lands in
        // the file as 00 00 80 3F.
        std::memcpy(&u, &v, 4);
        return i32(static_cast<int32_t>(u));
    }
    FileBuilder& raw(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
};

// Owns one file on disk from construction to destruction, so the object must outlive the loads
// that use path().
class TempFile {
public:
    explicit TempFile(const std::vector<unsigned char>& bytes) {
        char name[] = "/tmp/qd_id_embeds_XXXXXX";
        const int fd = mkstemp(name);
        // mkstemp replaces the X characters in the array itself, so the name can be copied only
        // after the call.
        path_ = name;
        if (fd >= 0) {
            if (!bytes.empty()) {
                ssize_t w = write(fd, bytes.data(), bytes.size());
                (void)w;
            }
            close(fd);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A well-formed file: extents, name, elements 0.5 * i.
FileBuilder good_file(const std::vector<int32_t>& extents, const std::string& name) {
    FileBuilder b;
    b.i32(static_cast<int32_t>(extents.size())).i32(static_cast<int32_t>(name.size())).i32(0);
    // With no extents the product must start at 0, otherwise one stray float would be written.
    int64_t n = extents.empty() ? 0 : 1;
    for (int32_t e : extents) {
        b.i32(e);
        n *= e;
    }
    b.raw(name);
    for (int64_t i = 0; i < n; ++i) b.f32(0.5f * static_cast<float>(i));
    return b;
}

// Returns the text of an exception of type E. The handler for E must come before the
// std::exception one, which would otherwise catch it too; the prefix there makes a wrong exception
// type fail the comparison.
template <typename E>
std::string message_of(const std::string& path) {
    try {
        sd::load_tensor_from_file_as_tensor<float>(path);
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other exception> ") + e.what();
    }
    return "<no exception>";
}

}  // namespace

TEST(IdEmbeds, LoadsWellFormedFiles) {
    TempFile f(good_file({512, 2}, "abc").bytes);
    auto t = sd::load_tensor_from_file_as_tensor<float>(f.path());
    ASSERT_EQ(t.shape(), (Shape{512, 2}));
    // 512 * 2 gives 1024 elements, so index 1023 is the last one and proves the data was read to
    // its end.
    EXPECT_EQ(t.values()[1023], 0.5f * 1023);

    auto extra = good_file({3}, "");
    // Bytes after the last element are ignored, not reported as an error.
    extra.raw("trailing");
    TempFile g(extra.bytes);
    EXPECT_EQ(sd::load_tensor_from_file_as_tensor<float>(g.path()).values(), (std::vector<float>{0.0f, 0.5f, 1.0f}));

    // Zero extents load as a rank 0 tensor without elements, not as a scalar.
    TempFile e(good_file({}, "").bytes);
    auto empty = sd::load_tensor_from_file_as_tensor<float>(e.path());
    EXPECT_EQ(empty.dim(), 0);
    EXPECT_TRUE(empty.empty());
}

TEST(IdEmbeds, BrokenAndHostileFiles) {
    TempFile missing_dir(std::vector<unsigned char>{});
    // Extends the unique name of an existing file to get a path that should not exist.
    const std::string missing = missing_dir.path() + ".does-not-exist";
    EXPECT_EQ(message_of<std::runtime_error>(missing), "failed to open tensor file: " + missing);

    // 12 header bytes, 8 for extents, 2 for the name and 32 of data make 54, so dropping a single
    // byte already cuts into the last float.
    auto exact = good_file({4, 2}, "id");
    TempFile ok(exact.bytes);
    EXPECT_NO_THROW(sd::load_tensor_from_file_as_tensor<float>(ok.path()));

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        std::string expect;  // prefix; the path follows for file messages
        bool with_path;
    };
    auto short_by_one = exact.bytes;
    short_by_one.pop_back();
    auto type1 = good_file({4, 2}, "id");
    // Byte 8 is the low byte of the third header field, which turns type 0 into type 1.
    type1.bytes[8] = 1;
    // The size fields must be checked without wrapping: four extents of 0x10000 multiply to 2^64,
    // which is 0 in 64 bits and would seem to need no data at all.
    std::vector<Case> cases = {
        {"8 bytes", FileBuilder().i32(1).i32(0).bytes, "incomplete tensor file header: ", true},
        {"one byte short", short_by_one, "incomplete tensor file data: ", true},
        {"type 1", type1.bytes, "tensor file type does not match requested sd::Tensor type", false},
        {"huge n_dims", FileBuilder().i32(0x7fffffff).i32(0).i32(0).bytes, "incomplete tensor file data: ", true},
        {"huge name", FileBuilder().i32(1).i32(0x7fffffff).i32(0).i32(1).bytes, "incomplete tensor file data: ", true},
        {"negative name", FileBuilder().i32(1).i32(-5).i32(0).i32(1).f32(1).bytes, "incomplete tensor file data: ", true},
        {"huge extents", FileBuilder().i32(2).i32(0).i32(0).i32(0x7fffffff).i32(0x7fffffff).f32(1).bytes,
         "incomplete tensor file data: ", true},
        {"overflowing product",
         FileBuilder().i32(4).i32(0).i32(0).i32(0x10000).i32(0x10000).i32(0x10000).i32(0x10000).bytes,
         "incomplete tensor file data: ", true},
        {"short extents", FileBuilder().i32(3).i32(0).i32(0).i32(2).bytes, "incomplete tensor file data: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.bytes);
        const std::string expect = c.with_path ? c.expect + f.path() : c.expect;
        std::string got = c.with_path ? message_of<std::runtime_error>(f.path()) : message_of<std::invalid_argument>(f.path());
        EXPECT_EQ(got, expect);
    }

    // A negative extent count surfaces as std::length_error, unlike the table's cases.
    TempFile neg_dims(FileBuilder().i32(-1).i32(0).i32(0).bytes);
    EXPECT_THROW(sd::load_tensor_from_file_as_tensor<float>(neg_dims.path()), std::length_error);
    // The file also lacks data, yet the shape message is expected, so the negative extent has to
    // be caught before the missing data is reported.
    TempFile neg_extent(FileBuilder().i32(2).i32(0).i32(0).i32(2).i32(-3).bytes);
    EXPECT_EQ(message_of<std::invalid_argument>(neg_extent.path()), "Tensor shape must be non-negative, got shape=[2, -3]");
}
