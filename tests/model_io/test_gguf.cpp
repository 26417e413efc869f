/*
 * Exercises reading and writing of GGUF files, including files no proper writer would produce.
 * Malformed inputs are laid out by hand and go through read_gguf_file, which tries ggml's own
 * reader first and then a fallback reader; other tests call the fallback directly to see its
 * alignment and data offset. The writer tests store known bytes, either from whole tensors or in
 * streamed pieces, and read them back through the same reading path. Error texts are compared
 * exactly, so changing a message means changing these tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ggml.h"
#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// One tensor entry as it stands in the file. The type is a plain number so that ids unknown to
// ggml can be written, and the offset counts from the start of the data section.
struct GTensor {
    std::string name;
    std::vector<int64_t> shape;
    uint32_t type;
    uint64_t offset;
};

// A GGUF file laid out by hand: header, key-value bytes (already encoded),
// tensor infos, padding to `alignment`, then `data_size` data bytes.
Bytes gguf_bytes(uint64_t kv_count, const Bytes& kvs, const std::vector<GTensor>& tensors, size_t alignment,
                 size_t data_size) {
    Builder b;
    // Magic, version 3 and the two counts make a header of 4 + 4 + 8 + 8 = 24 bytes. kv_count is
    // written as given and need not match the entries in kvs, which lets a test announce more than
    // it stores.
    b.raw("GGUF").u32(3).u64(tensors.size()).u64(kv_count).raw(kvs);
    // Shapes, types and offsets are stored without any check against data_size, so an entry may
    // point far outside the file.
    for (const GTensor& t : tensors) {
        b.gstr(t.name).u32((uint32_t)t.shape.size());
        for (int64_t e : t.shape) {
            b.i64(e);
        }
        b.u32(t.type).u64(t.offset);
    }
    // An alignment of 1 adds nothing, and the file then ends with its last metadata byte if
    // data_size is 0.
    while (b.size() % alignment != 0) {
        b.u8(0);
    }
    for (size_t i = 0; i < data_size; i++) {
        b.u8((uint8_t)i);
    }
    return b.b;
}

// Type id and byte width come from the caller, so the value is not bound to 32 bits: type 10 with
// width 8 writes a uint64 and type 0 with width 1 a uint8. The two must agree for a reader to find
// the end of the entry.
Bytes kv_u32(const std::string& key, uint32_t type, uint64_t value, int width) {
    return Builder().gstr(key).u32(type).le(value, width).b;
}

// Compares each record with the values stored beside the fixture, then reads the tensor's bytes
// straight from the file. Offsets in the records therefore count from the start of the file, not
// from the data section.
TEST(GgufRead, ReferenceFileGivesExactRecordsAndData) {
    const std::string path = fixture("basic.gguf");
    const nlohmann::json expected = load_json(fixture("basic.gguf.expected.json"));
    ASSERT_TRUE(is_gguf_file(path));
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_gguf_file(path, out, &error)) << error;
    ASSERT_EQ(out.size(), expected["tensors"].size());
    for (size_t i = 0; i < out.size(); i++) {
        const auto& t = expected["tensors"][i];
        const TensorStorage& ts = out[i];
        EXPECT_EQ(ts.name, t["name"].get<std::string>());
        EXPECT_EQ((int)ts.type, t["type"].get<int>());
        const std::vector<int64_t> ne = t["ne"];
        EXPECT_EQ(ts.n_dims, (int)ne.size());
        // A record has five extents, and those past the stored shape must be 1.
        for (int d = 0; d < 5; d++) {
            EXPECT_EQ(ts.ne[d], d < (int)ne.size() ? ne[d] : 1);
        }
        EXPECT_EQ(ts.offset, t["offset"].get<uint64_t>());
        EXPECT_EQ(ts.offset % 64, 0u) << "the file's alignment is 64";
        // Reading a file requests no conversion and involves no archive, so both fields must keep
        // the values that stand for none.
        EXPECT_EQ(ts.requested_type, GGML_TYPE_COUNT);
        EXPECT_EQ(ts.zip_entry_index, -1);
        EXPECT_EQ(read_range(path, ts.offset, ts.nbytes()), from_hex(t["hex"]));
    }
}

// Loads the same file through both readers. The fallback keeps offsets relative to its data
// section, so data_offset has to be added before they can equal the absolute ones.
TEST(GgufRead, ReferenceFileThroughFallbackReaderAgrees) {
    const std::string path = fixture("basic.gguf");
    std::vector<TensorStorage> out;
    ASSERT_TRUE(read_gguf_file(path, out));
    GGUFReader reader;
    ASSERT_TRUE(reader.load(path));
    EXPECT_EQ(reader.alignment, 64u);
    ASSERT_EQ(reader.tensors.size(), out.size());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(reader.tensors[i].name, out[i].name);
        EXPECT_EQ(reader.tensors[i].type, (int32_t)out[i].type);
        EXPECT_EQ(reader.data_offset + reader.tensors[i].offset, out[i].offset);
    }
}

TEST(GgufRead, FallbackFoldsExtraDimensions) {
    TempDir dir;
    // ggml refuses more than four dimensions; the fallback folds them.
    const std::string path = dir.path("six.gguf");
    // Six dimensions make ggml's reader give up. The first three extents are kept and the others
    // multiply into the fourth, 5 * 6 * 7 = 210. With one byte per element the data takes 5040
    // bytes, exactly what the file holds.
    write_file(path, gguf_bytes(0, {}, {{"six", {2, 3, 4, 5, 6, 7}, GGML_TYPE_I8, 0}}, 32, 2 * 3 * 4 * 5 * 6 * 7));
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_gguf_file(path, out, &error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].n_dims, 4);
    EXPECT_EQ(out[0].ne[0], 2);
    EXPECT_EQ(out[0].ne[1], 3);
    EXPECT_EQ(out[0].ne[2], 4);
    EXPECT_EQ(out[0].ne[3], 210);
    EXPECT_EQ(out[0].ne[4], 1);
    EXPECT_EQ(out[0].type, GGML_TYPE_I8);
    EXPECT_EQ(out[0].offset % 32, 0u);
}

TEST(GgufRead, FallbackZeroDimensionsAndEmptyFiles) {
    TempDir dir;
    GGUFReader reader;
    const std::string zero = dir.path("zero.gguf");
    // A zero-dimension tensor next to a 5-dimension one (so ggml refuses).
    write_file(zero, gguf_bytes(0, {}, {{"s", {}, GGML_TYPE_F32, 0}, {"f", {1, 1, 1, 1, 2}, GGML_TYPE_F32, 32}}, 32, 64));
    std::vector<TensorStorage> out;
    ASSERT_TRUE(read_gguf_file(zero, out));
    ASSERT_EQ(out.size(), 2u);
    // A tensor without dimensions is a single value, so all its extents read as 1.
    EXPECT_EQ(out[0].n_dims, 0);
    for (int64_t e : out[0].ne) {
        EXPECT_EQ(e, 1);
    }
    // No tensors: the data section starts at the metadata end rounded up.
    const std::string empty = dir.path("empty.gguf");
    Bytes kv = Builder().gstr("k").u32(8).gstr("abc").b;  // 8 + 1 + 4 + 8 + 3 = 24 bytes
    // Written without padding, so the file is 48 bytes long and the expected data start of 64 lies
    // past its end. Loading must still succeed, because no tensor has data there.
    write_file(empty, gguf_bytes(1, kv, {}, 1, 0));
    ASSERT_TRUE(reader.load(empty));
    EXPECT_TRUE(reader.tensors.empty());
    EXPECT_EQ(reader.data_offset, 64u);  // 24 header + 24 entry = 48 -> 64
}

// Feeds single metadata entries to the fallback reader. Only the alignment is taken from them;
// other entries have to be stepped over by their exact size, and a size that cannot be right must
// fail the load.
TEST(GgufRead, FallbackMetadataCases) {
    TempDir dir;
    struct Case {
        const char* label;
        uint64_t kv_count;
        Bytes kvs;
        bool ok;
        size_t alignment;
    };
    // Type 9 is an array, 8 a string. One element spells the alignment key, which must be skipped
    // as a value and not be taken for the start of an entry. The last element is empty.
    Bytes strings = Builder().gstr("words").u32(9).u32(8).u64(3).gstr("general.alignment").gstr("x").gstr("").b;
    // An outer array with one element, itself an array of two uint32 values, 1 and 2.
    Bytes nested = Builder().gstr("nested").u32(9).u32(9).u64(1).u32(4).u64(2).u32(1).u32(2).b;
    Bytes deep = Builder().gstr("deep").u32(9).b;
    // Each round adds an array whose single element is another array. With the empty innermost one
    // this makes ten levels. Every count and type is well formed, so the nesting depth is the only
    // ground for refusal.
    for (int i = 0; i < 9; i++) {
        deep = Builder().raw(deep).u32(9).u64(1).b;
    }
    deep = Builder().raw(deep).u32(0).u64(0).b;
    // An alignment that is not a power of two, such as 48, or that is 0 leaves the default of 32,
    // as does one stored in a type other than uint32. Keys may have up to 4096 bytes, one more
    // fails. The counts of 2^60 and 2^40 are far beyond what files of this size can contain and
    // must be refused for that. The alignment column is not looked at when loading should fail.
    const std::vector<Case> cases = {
        {"alignment 64", 1, kv_u32("general.alignment", 4, 64, 4), true, 64},
        {"alignment 48 keeps 32", 1, kv_u32("general.alignment", 4, 48, 4), true, 32},
        {"alignment 0 keeps 32", 1, kv_u32("general.alignment", 4, 0, 4), true, 32},
        {"alignment as uint64 is skipped", 1, kv_u32("general.alignment", 10, 64, 8), true, 32},
        {"alignment as uint8 is skipped", 1, kv_u32("general.alignment", 0, 64, 1), true, 32},
        {"key of 4096 bytes", 1, kv_u32(std::string(4096, 'k'), 4, 1, 4), true, 32},
        {"key of 4097 bytes", 1, kv_u32(std::string(4097, 'k'), 4, 1, 4), false, 32},
        {"array of strings skipped", 1, strings, true, 32},
        {"nested array", 1, nested, true, 32},
        {"arrays nested too deeply", 1, deep, false, 32},
        {"unknown value type", 1, kv_u32("x", 13, 0, 4), false, 32},
        {"unknown array element type", 1, Builder().gstr("a").u32(9).u32(77).u64(1).b, false, 32},
        {"huge fixed array", 1, Builder().gstr("a").u32(9).u32(0).u64(1ull << 60).b, false, 32},
        {"huge string array", 1, Builder().gstr("a").u32(9).u32(8).u64(1ull << 60).b, false, 32},
        {"string longer than file", 1, Builder().gstr("a").u32(8).u64(1ull << 40).b, false, 32},
        {"more entries than file", 1ull << 40, {}, false, 32},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir.path("m" + std::to_string(i++));
        // There are no tensors and no padding, so the file ends right after the entry under test.
        write_file(path, gguf_bytes(c.kv_count, c.kvs, {}, 1, 0));
        GGUFReader reader;
        EXPECT_EQ(reader.load(path), c.ok) << c.label;
        if (c.ok) {
            EXPECT_EQ(reader.alignment, c.alignment) << c.label;
            EXPECT_EQ(reader.data_offset % c.alignment, 0u) << c.label;
        }
    }
}

// read_metadata handles one entry per call and leaves the stream at the start of the next.
TEST(GgufRead, ReadMetadataOnAStream) {
    Bytes entries = Builder().raw(kv_u32("general.alignment", 4, 128, 4)).gstr("s").u32(8).gstr("text").b;
    std::istringstream in(std::string(entries.begin(), entries.end()));
    GGUFReader reader;
    ASSERT_TRUE(reader.read_metadata(in));
    EXPECT_EQ(reader.alignment, 128u);
    ASSERT_TRUE(reader.read_metadata(in));
    // Both entries are consumed to the last byte: skipping the string must not stop short or read
    // ahead.
    EXPECT_EQ((size_t)in.tellg(), entries.size());
    EXPECT_FALSE(reader.read_metadata(in));  // nothing left
    // The length field promises 100 bytes but only 5 follow.
    Bytes cut = Builder().gstr("s").u32(8).u64(100).raw("short").b;
    std::istringstream in2(std::string(cut.begin(), cut.end()));
    GGUFReader reader2;
    EXPECT_FALSE(reader2.read_metadata(in2));
}

// Each file contains one defect in its header or tensor entry. Reading must return false with a
// message and leave the output list empty, so a caller never sees part of a directory.
TEST(GgufRead, HostileTensorInfosFailWithMessage) {
    TempDir dir;
    struct Case {
        const char* label;
        Bytes bytes;
    };
    // Ends the file right after the dimension count and states a name length of its own choosing,
    // while the name stored is the single byte "t".
    auto raw_tensor = [](uint64_t name_len, uint32_t n_dims) {
        return Builder().raw("GGUF").u32(3).u64(1).u64(0).u64(name_len).raw("t").u32(n_dims).b;
    };
    // Four floats take 16 bytes, so the wrapping offset 2^64 - 9 plus 16 comes out as 7 and would
    // pass a check made by plain addition. The extents 2^40 * 2^40 give 2^80 elements, and folding
    // 2^32 * 2^32 * 4 gives 2^66; neither fits 64 bits. Q8_0 stores blocks of 32 values, so 16 are
    // half a block. The extent of 1000 floats needs 4000 bytes where 64 are present.
    const std::vector<Case> cases = {
        {"unknown type id", gguf_bytes(0, {}, {{"t", {4}, 200, 0}}, 32, 64)},
        {"removed type id", gguf_bytes(0, {}, {{"t", {32}, 4, 0}}, 32, 64)},
        {"negative extent", gguf_bytes(0, {}, {{"t", {-4}, GGML_TYPE_F32, 0}}, 32, 64)},
        {"extent past file", gguf_bytes(0, {}, {{"t", {1000}, GGML_TYPE_F32, 0}}, 32, 64)},
        {"offset past file", gguf_bytes(0, {}, {{"t", {4}, GGML_TYPE_F32, 1ull << 62}}, 32, 64)},
        {"wrapping offset", gguf_bytes(0, {}, {{"t", {4}, GGML_TYPE_F32, ~0ull - 8}}, 32, 64)},
        {"overflowing extents", gguf_bytes(0, {}, {{"t", {1ll << 40, 1ll << 40}, GGML_TYPE_F32, 0}}, 32, 64)},
        {"folded overflow", gguf_bytes(0, {}, {{"t", {1, 1, 1, 1ll << 32, 1ll << 32, 4}, GGML_TYPE_F32, 0}}, 32, 64)},
        {"quantised partial block", gguf_bytes(0, {}, {{"t", {16}, GGML_TYPE_Q8_0, 0}}, 32, 64)},
        {"huge name length", raw_tensor(1ull << 50, 1)},
        {"name beyond file", raw_tensor(1000, 1)},
        {"too many dims", gguf_bytes(0, {}, {{"t", std::vector<int64_t>(17, 1), GGML_TYPE_F32, 0}}, 32, 64)},
        {"huge tensor count", Builder().raw("GGUF").u32(3).u64(~0ull).u64(0).b},
        {"truncated header", Builder().raw("GGUF").u32(3).u64(1).b},
        {"bad magic", Builder().raw("GGUX").u32(3).u64(0).u64(0).b},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir.path("t" + std::to_string(i++));
        write_file(path, c.bytes);
        std::vector<TensorStorage> out;
        std::string error;
        EXPECT_FALSE(read_gguf_file(path, out, &error)) << c.label;
        EXPECT_TRUE(out.empty()) << c.label;
        // ggml's reader refuses most of these, and the fallback then fails;
        // what ggml accepts is refused by the checks on its path.
        const bool known = error == "failed to open '" + path + "' with GGUFReader" ||
                           error == "tensor 't' exceeds the file size of '" + path + "'" ||
                           error == "size mismatch for tensor 't'";
        EXPECT_TRUE(known) << c.label << ": " << error;
    }
}

// Names up to the engine's limit are read (ggml's reader takes them); a
// longer one, which only the fallback reader gets past, fails with its
// length instead of reaching a tensor that cannot hold it.
TEST(GgufRead, TensorNameLengthLimit) {
    TempDir dir;
    struct Case {
        size_t length;
        bool ok;
    };
    // GGML_MAX_NAME counts the terminating zero, so the longest name is one byte shorter. The
    // fixed rows hold for a limit above 64 and no higher than 300; a build with another value
    // needs other rows.
    const Case cases[] = {{63, true}, {64, true}, {GGML_MAX_NAME - 1, true}, {GGML_MAX_NAME, false}, {300, false}};
    for (const Case& c : cases) {
        const std::string name(c.length, 'n');
        const std::string path = dir.path("name" + std::to_string(c.length));
        write_file(path, gguf_bytes(0, {}, {{name, {4}, GGML_TYPE_F32, 0}}, 32, 64));
        std::vector<TensorStorage> out;
        std::string error;
        EXPECT_EQ(read_gguf_file(path, out, &error), c.ok) << c.length << ": " << error;
        if (c.ok) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].name, name);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(error, "tensor name of " + std::to_string(c.length) + " bytes in '" + path +
                                 "' is longer than the " + std::to_string(GGML_MAX_NAME - 1) +
                                 " bytes this build reads");
        }
    }
}

// The probe looks at the first four bytes alone: a file consisting of just the magic is accepted
// though it could not be read.
TEST(GgufRead, ProbeAndMissingFiles) {
    TempDir dir;
    const std::string three = dir.path("three");
    write_file(three, std::string("GGU"));
    EXPECT_FALSE(is_gguf_file(three));
    EXPECT_FALSE(is_gguf_file(dir.path("missing")));
    const std::string four = dir.path("four");
    write_file(four, std::string("GGUF"));
    EXPECT_TRUE(is_gguf_file(four));
    std::vector<TensorStorage> out;
    std::string error;
    EXPECT_FALSE(read_gguf_file(dir.path("missing"), out, &error));
    // A file that cannot be opened adds the system's reason to the message. The text comes from
    // strerror, so the comparison does not depend on the platform's wording.
    EXPECT_EQ(error, "failed to open '" + dir.path("missing") + "' with GGUFReader: " + std::strerror(ENOENT));
}

// ------------------------------------------------------------------ writing

TensorWriteInfo info_of(ggml_tensor* t) {
    // Describes an existing tensor to the writer. It keeps the pointer, so the context that owns
    // the tensor must outlive the write.
    TensorWriteInfo info;
    // ggml does not store a dimension count but derives it from the last extent above 1, so {5, 1,
    // 1, 2} counts as four.
    info.n_dims = ggml_n_dims(t);
    for (int i = 0; i < 4; i++) {
        info.ne[i] = t->ne[i];
    }
    info.tensor = t;
    return info;
}

TEST(GgufWrite, WholeFileRoundTripIsExact) {
    TempDir dir;
    GgmlCtx g(13);
    // The data sizes are 24, 136, 20 and 7 bytes. None is a multiple of 32, so each tensor needs
    // padding behind it and a wrong offset would show in those that follow.
    std::vector<ggml_tensor*> ts = {
        g.tensor("a.f32", GGML_TYPE_F32, {3, 2}, 1),
        g.tensor("b.q8", GGML_TYPE_Q8_0, {64, 2}, 2),
        g.tensor("c.f16", GGML_TYPE_F16, {5, 1, 1, 2}, 3),
        g.tensor("d.i8", GGML_TYPE_I8, {7}, 4),
    };
    std::vector<TensorWriteInfo> infos;
    for (ggml_tensor* t : ts) {
        infos.push_back(info_of(t));
    }
    const std::string path = dir.path("rt.gguf");
    std::string error;
    ASSERT_TRUE(write_gguf_file(path, infos, &error)) << error;
    // The last tensor has 7 bytes, so 25 bytes of padding must follow it.
    EXPECT_EQ(read_file(path).size() % 32, 0u) << "padding after the last tensor";
    std::vector<TensorStorage> out;
    ASSERT_TRUE(read_gguf_file(path, out, &error)) << error;
    ASSERT_EQ(out.size(), ts.size());
    for (size_t i = 0; i < ts.size(); i++) {
        EXPECT_EQ(out[i].name, ggml_get_name(ts[i]));
        EXPECT_EQ(out[i].type, ts[i]->type);
        EXPECT_EQ(out[i].n_dims, ggml_n_dims(ts[i]));
        for (int d = 0; d < 4; d++) {
            EXPECT_EQ(out[i].ne[d], ts[i]->ne[d]);
        }
        const uint8_t* p = (const uint8_t*)ts[i]->data;
        // Bytes are compared, not values, because the fill pattern can form NaNs, which never
        // equal themselves.
        EXPECT_EQ(read_range(path, out[i].offset, out[i].nbytes()), Bytes(p, p + ggml_nbytes(ts[i])));
    }
}

TEST(GgufWrite, RefusalsComeBeforeAnyWrite) {
    TempDir dir;
    GgmlCtx g(13);
    // The two differ in shape, so the name alone must trigger the refusal.
    ggml_tensor* a = g.tensor("a", GGML_TYPE_F32, {2}, 1);
    ggml_tensor* a2 = g.tensor("a", GGML_TYPE_F32, {3}, 1);
    std::string error;
    const std::string path = dir.path("dup.gguf");
    EXPECT_FALSE(write_gguf_file(path, {info_of(a), info_of(a2)}, &error));
    EXPECT_EQ(error, "duplicate tensor name 'a'");
    EXPECT_FALSE(std::filesystem::exists(path));
    // A default-made entry has no tensor.
    EXPECT_FALSE(write_gguf_file(path, {TensorWriteInfo()}, &error));
    EXPECT_EQ(error, "null tensor cannot be written to GGUF");
    // An empty list writes a valid file without tensors.
    const std::string empty = dir.path("empty.gguf");
    ASSERT_TRUE(write_gguf_file(empty, {}, &error)) << error;
    std::vector<TensorStorage> out;
    ASSERT_TRUE(read_gguf_file(empty, out, &error)) << error;
    EXPECT_TRUE(out.empty());
}

// The number of dimensions follows the list, so an empty list gives zero. Extents past the list
// keep their defaults, which one test below overwrites on purpose.
TensorWritePlan plan(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorWritePlan p;
    p.name = name;
    p.type = type;
    p.n_dims = (int32_t)ne.size();
    for (size_t i = 0; i < ne.size(); i++) {
        p.ne[i] = ne[i];
    }
    return p;
}

// Writes three tensors first in plan order, then in reverse, and expects identical files. The
// offsets are fixed when the metadata is written, so tensors can arrive in any order.
TEST(GgufWrite, StreamingOffsetsPaddingAndOrder) {
    TempDir dir;
    const std::vector<TensorWritePlan> plans = {plan("x", GGML_TYPE_F32, {10}), plan("y", GGML_TYPE_F32, {40}),
                                                plan("z", GGML_TYPE_F32, {3})};
    // The sizes are 10, 40 and 3 floats of 4 bytes each.
    std::vector<Bytes> data = {Bytes(40), Bytes(160), Bytes(12)};
    for (size_t i = 0; i < data.size(); i++) {
        for (size_t j = 0; j < data[i].size(); j++) {
            // Each tensor starts its pattern at another value, 0, 50 or 100, so data written to
            // the wrong place is noticed.
            data[i][j] = (uint8_t)(i * 50 + j);
        }
    }
    Bytes files[2];
    for (int order = 0; order < 2; order++) {
        const std::string path = dir.path("s" + std::to_string(order));
        GGUFStreamingWriter w;
        std::string error;
        ASSERT_TRUE(w.write_metadata(path, plans, &error)) << error;
        ASSERT_EQ(w.tensor_offsets.size(), 3u);
        const uint64_t m = w.tensor_offsets[0];
        EXPECT_EQ(m % 32, 0u);
        // 40 bytes round up to 64, while the 160 bytes of the second tensor are already a multiple
        // of 32 and get no padding.
        EXPECT_EQ(w.tensor_offsets[1], m + 64);
        EXPECT_EQ(w.tensor_offsets[2], m + 64 + 160);
        EXPECT_EQ(w.file_size(), m + 256) << "224 + 12 bytes padded to 256";
        for (size_t k = 0; k < plans.size(); k++) {
            const size_t i = order == 0 ? k : plans.size() - 1 - k;
            ASSERT_TRUE(w.write_tensor(i, data[i].data(), data[i].size(), &error)) << error;
            EXPECT_FALSE(std::filesystem::exists(path)) << "the file has no name before it is finished";
        }
        // One byte too few, and below an index one past the last. Both calls come after all data
        // is written, and finish must still succeed with the content intact.
        EXPECT_FALSE(w.write_tensor(0, data[0].data(), 39, &error));
        EXPECT_EQ(error, "size mismatch while writing tensor 'x'");
        EXPECT_FALSE(w.write_tensor(3, data[0].data(), 40, &error));
        EXPECT_EQ(error, "invalid GGUF tensor index");
        ASSERT_TRUE(w.finish(&error)) << error;
        files[order] = read_file(path);
        // The size announced before any data was written must match the finished file, and it
        // stays available after finish.
        EXPECT_EQ(files[order].size(), w.file_size());
        std::vector<TensorStorage> recs;
        ASSERT_TRUE(read_gguf_file(path, recs, &error)) << error;
        ASSERT_EQ(recs.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(recs[i].name, plans[i].name);
            EXPECT_EQ(recs[i].offset, w.tensor_offsets[i]);
            EXPECT_EQ(recs[i].ne[0], plans[i].ne[0]);
            EXPECT_EQ(read_range(path, recs[i].offset, data[i].size()), data[i]);
        }
    }
    // Covers the padding as well as the data, so gaps cannot hold leftovers that depend on the
    // order.
    EXPECT_EQ(files[0], files[1]);
}

// The first calls use a writer that has no metadata yet: no index is valid and there is nothing to
// finish. The same writer then goes through each refused plan.
TEST(GgufWrite, StreamingRefusals) {
    TempDir dir;
    GGUFStreamingWriter w;
    std::string error;
    const uint8_t byte = 0;
    EXPECT_FALSE(w.write_tensor(0, &byte, 1, &error));
    EXPECT_EQ(error, "invalid GGUF tensor index");
    EXPECT_FALSE(w.finish(&error));
    EXPECT_EQ(error, "no file is being written");
    TensorWritePlan five = plan("five", GGML_TYPE_F32, {1, 1, 1, 1, 2});
    TensorWritePlan zero = plan("zero", GGML_TYPE_F32, {});
    TensorWritePlan beyond = plan("beyond", GGML_TYPE_F32, {4});
    // The plan states one dimension, so an extent of 3 in the second contradicts it.
    beyond.ne[1] = 3;
    // Q4_0 also packs 32 values to a block, so a row of 16 cannot be stored.
    TensorWritePlan partial = plan("partial", GGML_TYPE_Q4_0, {16});
    // Exactly one byte more than fits beside the terminating zero.
    TensorWritePlan longname = plan(std::string(GGML_MAX_NAME, 'n'), GGML_TYPE_F32, {1});
    struct Case {
        const char* label;
        std::vector<TensorWritePlan> plans;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"five dims", {five}, "invalid extents for tensor 'five'"},
        {"zero dims", {zero}, "invalid extents for tensor 'zero'"},
        {"extent beyond n_dims", {beyond}, "invalid extents for tensor 'beyond'"},
        {"partial block", {partial}, "invalid extents for tensor 'partial'"},
        {"duplicate", {plan("d", GGML_TYPE_F32, {1}), plan("d", GGML_TYPE_F32, {2})}, "duplicate tensor name 'd'"},
        {"long name", {longname}, "invalid GGUF tensor name '" + longname.name + "'"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path(c.label);
        EXPECT_FALSE(w.write_metadata(path, c.plans, &error)) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        // A refusal must leave the writer as if it had not been called, without a size, offsets or
        // a file. Otherwise the next case would start from leftovers.
        EXPECT_EQ(w.file_size(), 0u);
        EXPECT_TRUE(w.tensor_offsets.empty());
        EXPECT_FALSE(std::filesystem::exists(path)) << c.label;
    }
}

// Starts from a valid file so that ggml's reader accepts the directory, and the refusal has to
// come from the size check that follows it.
TEST(GgufRead, DataSectionBeyondFileIsRefusedOnTheGgmlPath) {
    TempDir dir;
    GGUFStreamingWriter w;
    const std::string path = dir.path("cut.gguf");
    std::string error;
    ASSERT_TRUE(w.write_metadata(path, {plan("big", GGML_TYPE_F32, {1024})}, &error));
    const Bytes zeros(4096);
    ASSERT_TRUE(w.write_tensor(0, zeros.data(), zeros.size(), &error)) << error;
    ASSERT_TRUE(w.finish(&error)) << error;
    // Cut the file inside the tensor's bytes: the directory still parses.
    std::filesystem::resize_file(path, w.tensor_offsets[0] + 100);
    std::vector<TensorStorage> out;
    EXPECT_FALSE(read_gguf_file(path, out, &error));
    // The tensor needs 4096 bytes and 100 remain. This text, and not the one naming GGUFReader,
    // shows that the fallback was not the one to refuse.
    EXPECT_EQ(error, "tensor 'big' exceeds the file size of '" + path + "'");
}

}  // namespace
