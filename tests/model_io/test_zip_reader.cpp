/*
 * Checks an archive reader from two sides. Archives written by libzip prove that names, sizes and
 * byte ranges read back as they went in; archives laid out field by field cover ZIP64 and single
 * damaged fields, with the positions kept beside the bytes so that a test can change one of them.
 * Both sides draw their contents from the same repeatable generator, so expected bytes are never
 * stored. Each test writes a temporary file, opens it, reads entries by index and removes the file
 * at the end.
 */
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "model_io/zip_reader.h"

using sd::model_io::ZipReader;

namespace {

using Bytes = std::vector<uint8_t>;

// The name is fixed, not unique, so a file left behind by an aborted run is simply overwritten by
// the next one.
std::string temp_file(const std::string& name) { return testing::TempDir() + "qd_zip_reader_" + name; }

// The stream closes when it goes out of scope, so the bytes are in the file before the caller
// opens it for reading.
void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// Data of a given length: a repeating text (compresses well) or a
// pseudo-random byte sequence (does not).
Bytes sample(size_t n, bool random) {
    Bytes b(n);
    // A xorshift state must not start at zero, because zero shifts and xors to zero forever. The
    // fixed seed makes each call repeatable: a shorter noise sample is a prefix of a longer one.
    uint32_t x = 2463534242u;
    const char* text = "the quick brown fox jumps over the lazy dog ";
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The text is 44 characters long with its closing space, so the index wraps before the
        // terminating zero: i = 44 gives 't' again.
        b[i] = random ? (uint8_t)x : (uint8_t)text[i % 44];
    }
    return b;
}

// One entry to be written. The data is the uncompressed content in both cases; the flag only
// selects how a writer stores it.
struct Item {
    std::string name;
    Bytes data;
    bool deflate;
};

// ------------------------------------------------------------------ archives written by libzip

void libzip_write(const std::string& path, const std::vector<Item>& items) {
    int err = 0;
    // ZIP_TRUNCATE drops what an earlier file of this name held; otherwise libzip would add to the
    // old archive.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const Item& it : items) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the items must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, it.data.empty() ? nullptr : it.data.data(), it.data.size(), 0);
        const zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // ASSERT leaves only this helper, not the calling test, which then goes on with whatever
        // file there is.
        ASSERT_GE(idx, 0);
        zip_set_file_compression(za, (zip_uint64_t)idx, it.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // The compressing and writing happen here, so a failure to write shows up only at this call.
    ASSERT_EQ(zip_close(za), 0);
}

TEST(ZipReader, ReadsWhatLibzipWrote) {
    // Covers empty and one-byte entries, both storage methods with data that shrinks and data that
    // does not, and sizes on both sides of 64 KiB.
    const std::vector<Item> items = {
        {"empty", {}, false},
        {"one", sample(1, true), false},
        {"dir/stored_text", sample(70000, false), false},
        {"dir/stored_noise", sample(70001, true), false},
        {"deflated_text", sample(300000, false), true},
        {"deflated_noise", sample(50000, true), true},
        {"deflated_empty", {}, true},
    };
    const std::string path = temp_file("libzip.zip");
    libzip_write(path, items);
    std::string error;
    auto za = ZipReader::open(path, &error);
    ASSERT_NE(za, nullptr) << error;
    ASSERT_EQ(za->entries().size(), items.size());
    for (size_t i = 0; i < items.size(); i++) {
        const Item& it = items[i];
        SCOPED_TRACE(it.name);
        EXPECT_EQ(za->entries()[i].name, it.name);
        // The index found must equal the position at which the item was added, so directory order
        // is part of what is checked.
        EXPECT_EQ(za->find(it.name), (int64_t)i);
        // The buffer below is sized from the item, so a differing entry size has to end the test
        // before the read.
        ASSERT_EQ(za->entries()[i].size, it.data.size());
        Bytes whole(it.data.size());
        ASSERT_TRUE(za->read(i, 0, whole.data(), whole.size(), &error)) << error;
        EXPECT_EQ(whole, it.data);
        // Ranges at the start, in the middle and at the end of the entry.
        const uint64_t n = it.data.size();
        // For n = 70000 the ranges are 0 to 23333, 23333 to 46666 and 52500 to 70000. For n = 0 or
        // 1 the lengths are all zero and the last offset equals n, so an empty range at the very
        // end must succeed.
        for (auto [offset, len] : {std::pair<uint64_t, uint64_t>{0, n / 3}, {n / 3, n / 3}, {n - n / 4, n / 4}}) {
            Bytes part(len);
            ASSERT_TRUE(za->read(i, offset, part.data(), len, &error)) << error;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), it.data.begin() + (ptrdiff_t)offset))
                << "offset " << offset;
        }
        uint8_t byte = 0;
        // Offset n is allowed with length 0, as above, but one byte from there is already past the
        // entry.
        EXPECT_FALSE(za->read(i, n, &byte, 1, &error));
        EXPECT_NE(error.find("range exceeds"), std::string::npos) << error;
    }
    EXPECT_EQ(za->find("missing"), -1);
    // "dir/" is only the front part of two names. No such entry was added, so the lookup must not
    // match by prefix.
    EXPECT_EQ(za->find("dir/"), -1);
    uint8_t byte = 0;
    // The index is checked even when no bytes are asked for: items.size() is one past the last
    // entry.
    EXPECT_FALSE(za->read(items.size(), 0, &byte, 0, &error));
    std::remove(path.c_str());
}

// An archive cut shorter after it was opened: reads of entries that lay in
// the lost part fail naming the file and both sizes (a copy out of a mapping
// would kill the process there), and entries still whole read as before.
TEST(ZipReader, ArchiveCutAfterOpeningFailsTheReadsOfTheLostPart) {
    const std::vector<Item> items = {
        {"first", sample(4096, true), false},
        {"stored_noise", sample(200000, true), false},
        {"deflated_noise", sample(200000, true), true},
    };
    const std::string path = temp_file("cut.zip");
    libzip_write(path, items);
    std::string error;
    auto za = ZipReader::open(path, &error);
    ASSERT_NE(za, nullptr) << error;
    // Taken before the cut, since the expected message names the old size as well as the new one.
    const uint64_t whole = std::filesystem::file_size(path);
    // Keeps the first entry and a part of the second.
    const uint64_t cut = 4096 + 100000;
    // 104096 bytes remain. The first entry ends a little after byte 4096, past its short header,
    // and stays whole; the second loses about half its 200000 bytes and the third lies wholly
    // beyond the cut.
    std::filesystem::resize_file(path, cut);
    const std::string shrank =
        "'" + path + "' shrank from " + std::to_string(whole) + " to " + std::to_string(cut) + " bytes";
    const struct {
        size_t index;
        bool readable;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(items[c.index].name);
        Bytes got(items[c.index].data.size());
        // Cleared so that a message from one case cannot satisfy the check of the next.
        error.clear();
        EXPECT_EQ(za->read(c.index, 0, got.data(), got.size(), &error), c.readable) << error;
        if (c.readable) {
            EXPECT_EQ(got, items[c.index].data);
        } else {
            EXPECT_NE(error.find(shrank), std::string::npos) << error;
        }
    }
    std::remove(path.c_str());
}

// ------------------------------------------------------------------ archives laid out by hand

// Byte positions of the fields that the damage cases below change.
struct Layout {
    Bytes bytes;
    uint64_t central = 0;  // first central directory record
    uint64_t end = 0;      // end of central directory record
    uint64_t locator = 0;  // ZIP64 locator (when written)
};

// Appends the low 16 bits, low byte first as ZIP wants them: 0x1234 becomes 34 12. Higher bits are
// dropped, so callers pass values that fit or are already saturated.
void put16(Bytes& b, uint64_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put32(Bytes& b, uint64_t v) {
    put16(b, v & 0xffff);
    put16(b, (v >> 16) & 0xffff);
}
void put64(Bytes& b, uint64_t v) {
    put32(b, v & 0xffffffffu);
    put32(b, v >> 32);
}
// Overwrites in place and never grows the buffer, so the positions stored in a Layout stay true.
// Both bytes at `at` must already exist.
void set16(Bytes& b, uint64_t at, uint64_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void set32(Bytes& b, uint64_t at, uint64_t v) {
    set16(b, at, v & 0xffff);
    set16(b, at + 2, (v >> 16) & 0xffff);
}

// ZIP holds bare deflate data, which the negative window bits select: no zlib header and no
// checksum at the end.
Bytes raw_deflate(const Bytes& in) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // With room for deflateBound bytes a single Z_FINISH call is enough to reach the end of the
    // stream, so no loop is needed.
    Bytes out(deflateBound(&zs, (uLong)in.size()) + 16);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = (uInt)in.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Writes entries with their sizes either in the classic 32-bit fields or,
// with zip64, saturated there and given in ZIP64 extra fields and a ZIP64
// end record.
Layout lay_out(const std::vector<Item>& items, bool zip64) {
    Layout l;
    Bytes& b = l.bytes;
    Bytes central;
    for (const Item& it : items) {
        const Bytes data = it.deflate ? raw_deflate(it.data) : it.data;
        // The checksum covers the uncompressed content, also for a deflated entry, so it is taken
        // from it.data and not from data.
        const uint32_t crc = (uint32_t)crc32(0, it.data.data(), (uInt)it.data.size());
        // The local header starts where the buffer ends now. The central record needs this
        // position later, so it is taken before anything is appended.
        const uint64_t offset = b.size();
        put32(b, 0x04034b50);
        put16(b, 45);
        put16(b, 0);
        put16(b, it.deflate ? 8 : 0);
        put32(b, 0);  // time, date
        put32(b, crc);
        // All ones in a 32-bit size tells a reader to look in the ZIP64 extra field.
        put32(b, zip64 ? 0xffffffffu : data.size());
        put32(b, zip64 ? 0xffffffffu : it.data.size());
        put16(b, it.name.size());
        // The extra field is 4 bytes of tag and length plus two 8-byte sizes, 20 in all. The
        // central one also carries the header offset, which makes 28.
        put16(b, zip64 ? 20 : 0);
        b.insert(b.end(), it.name.begin(), it.name.end());
        if (zip64) {
            put16(b, 1);
            put16(b, 16);
            put64(b, it.data.size());
            put64(b, data.size());
        }
        b.insert(b.end(), data.begin(), data.end());

        put32(central, 0x02014b50);
        put16(central, 45);
        put16(central, 45);
        put16(central, 0);
        put16(central, it.deflate ? 8 : 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, zip64 ? 0xffffffffu : data.size());
        put32(central, zip64 ? 0xffffffffu : it.data.size());
        put16(central, it.name.size());
        put16(central, zip64 ? 28 : 0);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, zip64 ? 0xffffffffu : offset);
        central.insert(central.end(), it.name.begin(), it.name.end());
        if (zip64) {
            put16(central, 1);
            put16(central, 24);
            // The order is set by the format: uncompressed size, compressed size, then offset,
            // each present because its 32-bit field is saturated.
            put64(central, it.data.size());
            put64(central, data.size());
            put64(central, offset);
        }
    }
    l.central = b.size();
    b.insert(b.end(), central.begin(), central.end());
    if (zip64) {
        const uint64_t end64 = b.size();
        put32(b, 0x06064b50);
        // The record's size leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8
        // = 44.
        put64(b, 44);
        put16(b, 45);
        put16(b, 45);
        put32(b, 0);
        put32(b, 0);
        put64(b, items.size());
        put64(b, items.size());
        put64(b, central.size());
        put64(b, l.central);
        l.locator = b.size();
        put32(b, 0x07064b50);
        put32(b, 0);
        // The locator holds the position of the ZIP64 end record, which is why that position was
        // saved before the record was written.
        put64(b, end64);
        put32(b, 1);
    }
    l.end = b.size();
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    put16(b, zip64 ? 0xffff : items.size());
    put16(b, zip64 ? 0xffff : items.size());
    put32(b, zip64 ? 0xffffffffu : central.size());
    put32(b, zip64 ? 0xffffffffu : l.central);
    // A zero comment length makes this record the last 22 bytes of the file.
    put16(b, 0);
    return l;
}

TEST(ZipReader, ReadsZip64SizesAndOffsets) {
    // The entries are tiny, but saturated fields force the ZIP64 path, so no huge file is needed
    // to test it.
    const std::vector<Item> items = {{"a", sample(5000, true), false}, {"b", sample(9000, false), true}};
    const std::string path = temp_file("zip64.zip");
    write_file(path, lay_out(items, true).bytes);
    std::string error;
    auto za = ZipReader::open(path, &error);
    ASSERT_NE(za, nullptr) << error;
    ASSERT_EQ(za->entries().size(), 2u);
    for (size_t i = 0; i < items.size(); i++) {
        EXPECT_EQ(za->entries()[i].name, items[i].name);
        Bytes got(items[i].data.size());
        ASSERT_TRUE(za->read(i, 0, got.data(), got.size(), &error)) << error;
        EXPECT_EQ(got, items[i].data);
    }
    std::remove(path.c_str());
}

// Each case damages one field of a good archive (one stored entry "s", one
// deflated entry "d") and expects opening or reading entry `entry` to fail
// with a message holding `expect`.
TEST(ZipReader, RefusesDamagedArchives) {
    const std::vector<Item> items = {{"s", sample(4000, true), false}, {"d", sample(20000, false), true}};
    // Compressing the same data with the same settings gives the same length as inside lay_out, so
    // this is the length of the stream of "d" in the archive.
    const uint64_t d_csize = raw_deflate(items[1].data).size();
    // Central records: "s" at `central`, "d" right after (46 + name bytes).
    const uint64_t s_rec = 0, d_rec = 47;
    // `opens` tells where the damage must be noticed: at opening, or only when `entry` is read.
    // When opening fails, `entry` is not used.
    struct Case {
        const char* label;
        bool zip64;
        std::function<void(Layout&)> damage;
        bool opens;
        size_t entry;
        const char* expect;
    };
    // Plain numbers are offsets in the format's records. In a central record 8 is the flags, 10
    // the method, 20 and 24 the compressed and full size, 28 the name length and 42 the header
    // offset; in the end record 16 is the directory's position. Byte 28 of the file is the extra
    // length of the first local header.
    const std::vector<Case> cases = {
        {"end record cut short", false, [](Layout& l) { l.bytes.resize(l.bytes.size() - 5); }, false, 0,
         "no end of central directory"},
        {"not an archive", false, [](Layout& l) { l.bytes.assign(64, 'x'); }, false, 0,
         "no end of central directory"},
        {"empty file", false, [](Layout& l) { l.bytes.clear(); }, false, 0, "too short"},
        {"directory past the end", false, [](Layout& l) { set32(l.bytes, l.end + 16, l.bytes.size()); }, false, 0,
         "central directory outside the file"},
        {"more entries than the directory holds", false,
         [](Layout& l) {
             // 0xfff0 stays just under 0xffff, which would mean ZIP64 instead. 65520 records of at
             // least 46 bytes need about 3 MB, far more than this file has.
             set16(l.bytes, l.end + 8, 0xfff0);
             set16(l.bytes, l.end + 10, 0xfff0);
         },
         false, 0, "central directory outside the file"},
        {"split archive", false, [](Layout& l) { set16(l.bytes, l.end + 4, 1); }, false, 0, "split"},
        {"name runs past the directory", false,
         [=](Layout& l) { set16(l.bytes, l.central + d_rec + 28, 0xffff); }, false, 0,
         "broken central directory record 1"},
        {"local header outside the file", false,
         [=](Layout& l) { set32(l.bytes, l.central + s_rec + 42, l.bytes.size()); }, true, 0,
         "broken local header"},
        {"data runs past the end", false, [](Layout& l) { set16(l.bytes, 28, 0xffff); }, true, 0,
         "lies outside"},
        {"unknown compression method", false, [=](Layout& l) { set16(l.bytes, l.central + s_rec + 10, 12); }, true,
         0, "compression method 12"},
        {"encrypted entry", false, [=](Layout& l) { set16(l.bytes, l.central + s_rec + 8, 1); }, true, 0,
         "encrypted"},
        {"stored sizes differ", false, [=](Layout& l) { set32(l.bytes, l.central + s_rec + 20, 3999); }, true, 0,
         "differing sizes"},
        {"stored data changed", false, [](Layout& l) { l.bytes[30 + 1 + 100] ^= 0x40; }, true, 0, "CRC-32"},
        {"deflate stream cut short", false,
         [=](Layout& l) { set32(l.bytes, l.central + d_rec + 20, d_csize / 2); }, true, 1,
         "corrupt compressed data"},
        {"stated size beyond the inflated size", false,
         [=](Layout& l) { set32(l.bytes, l.central + d_rec + 24, 20001); }, true, 1, "corrupt compressed data"},
        {"stated size below the inflated size", false,
         [=](Layout& l) { set32(l.bytes, l.central + d_rec + 24, 19999); }, true, 1, "CRC-32"},
        {"deflate stream replaced by garbage", false,
         [=](Layout& l) {
             // Skips the header, name and data of "s", then the header and name of "d": 4062 is
             // the first compressed byte. A leading 0xff selects the reserved block type, which
             // inflate rejects at once.
             const uint64_t at = 30 + 1 + 4000 + 30 + 1;
             std::memset(l.bytes.data() + at, 0xff, (size_t)d_csize);
         },
         true, 1, "compressed data"},
        {"ZIP64 extra field missing", true, [=](Layout& l) { set16(l.bytes, l.central + 46 + 1, 0x9999); }, false, 0,
         "broken ZIP64 sizes"},
        {"ZIP64 locator pointing elsewhere", true, [](Layout& l) { set32(l.bytes, l.locator + 8, 0); }, false, 0,
         "broken ZIP64 end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Layout l = lay_out(items, c.zip64);
        c.damage(l);
        const std::string path = temp_file("damaged.zip");
        write_file(path, l.bytes);
        std::string error;
        auto za = ZipReader::open(path, &error);
        ASSERT_EQ(za != nullptr, c.opens) << error;
        if (za != nullptr) {
            const uint64_t n = items[c.entry].data.size();
            // Sized from what the archive states, which some cases have changed: 20001 or 19999
            // instead of 20000.
            Bytes got(za->entries()[c.entry].size);
            EXPECT_FALSE(za->read(c.entry, 0, got.data(), got.size(), &error));
            // A range that leaves out the last byte skips the CRC check: only
            // damage that breaks the data itself fails it.
            if (std::string(c.expect) == "CRC-32" && got.size() == n) {
                std::string partial_error;
                // Uses its own error string so that the message of the failed full read is still
                // there for the check below.
                EXPECT_TRUE(za->read(c.entry, 0, got.data(), n - 1, &partial_error)) << partial_error;
            }
        }
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        std::remove(path.c_str());
    }
}

}  // namespace
