/*
 * Tests the readers of PyTorch checkpoints in both forms, the zip archive and the older legacy
 * file. Stored fixtures are read into TensorStorage records, and check_reference compares these
 * with a JSON list, fetching the data through a callback because a zip record's offset is relative
 * to its entry and a legacy record's offset is relative to the file. The later tests build small
 * archives and pickle streams in memory, write them to a temporary directory and check exact
 * offsets, refusals and error texts. Error strings are shared between calls in places, so the
 * order of calls and the clearing of the string matter there.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <zip.h>

#include <filesystem>
#include <map>

#include "model_io/torch_legacy_io.h"
#include "model_io/torch_zip_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// Pairs the type a record should carry with the size of an element as stored in the checkpoint.
// The two differ for 64-bit data: float64 is recorded as F32 with the f64 flag set, yet occupies 8
// bytes per element in the file.
struct DtypeExpect {
    ggml_type type;
    bool f64, i64;
    uint64_t file_element_size;
};

// Looked up with at(), so a reference list naming a dtype that is absent here throws instead of
// passing unnoticed. A fixture with a new dtype needs a row here first.
const std::map<std::string, DtypeExpect> torch_dtypes = {
    {"float32", {GGML_TYPE_F32, false, false, 4}}, {"float16", {GGML_TYPE_F16, false, false, 2}},
    {"bfloat16", {GGML_TYPE_BF16, false, false, 2}}, {"float64", {GGML_TYPE_F32, true, false, 8}},
    {"int64", {GGML_TYPE_I32, false, true, 8}},      {"int32", {GGML_TYPE_I32, false, false, 4}},
};

uint64_t element_count(const TensorStorage& ts) {
    // Multiplying all five extents is right for lower ranks too, because unused extents are 1.
    return (uint64_t)(ts.ne[0] * ts.ne[1] * ts.ne[2] * ts.ne[3] * ts.ne[4]);
}

// Checks records against the reference list; `read` fetches a record's
// stored bytes from the checkpoint.
template <typename ReadFn>
void check_reference(const std::vector<TensorStorage>& out, const nlohmann::json& expected, ReadFn read) {
    // The sizes must agree before the loop indexes both lists by the same i, so records are also
    // required to come in the reference order. A failed ASSERT leaves just this helper; the
    // calling test carries on after it.
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); i++) {
        const auto& t = expected[i];
        const TensorStorage& ts = out[i];
        const std::string name = t["name"];
        EXPECT_EQ(ts.name, name);
        const DtypeExpect& d = torch_dtypes.at(t["dtype"].get<std::string>());
        EXPECT_EQ(ts.type, d.type) << name;
        EXPECT_EQ(ts.is_f64, d.f64) << name;
        EXPECT_EQ(ts.is_i64, d.i64) << name;
        // The storage key serves to find the data while reading; a finished record must have it
        // cleared, with its place given by entry index and offset instead.
        EXPECT_TRUE(ts.storage_key.empty()) << name;
        const std::vector<int64_t> ne = t["ne"];
        EXPECT_EQ(ts.n_dims, (int)ne.size()) << name;
        // Extents past the listed rank must be 1. For a reference list of {4, 3}, the record must
        // hold 4, 3, 1, 1, 1.
        for (int k = 0; k < 5; k++) {
            EXPECT_EQ(ts.ne[k], k < (int)ne.size() ? ne[k] : 1) << name;
        }
        // The length is taken from the file's element size, not from ts.nbytes(): six float64
        // values are 48 bytes in the checkpoint although the F32 record type would suggest 24.
        const uint64_t n = element_count(ts) * d.file_element_size;
        EXPECT_EQ(read(ts, n), from_hex(t["hex"])) << name;
    }
}

TEST(TorchZip, ReferenceCheckpointGivesExactRecordsAndData) {
    const std::string path = fixture("ckpt_zip.pt");
    const nlohmann::json expected = load_json(fixture("ckpt_zip.pt.expected.json"));
    ASSERT_TRUE(is_torch_zip_file(path));
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_torch_zip_file(path, out, &error)) << error;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    for (size_t i = 0; i < out.size(); i++) {
        // Checked before the cast below, which would turn -1 into a huge unsigned index.
        ASSERT_GE(out[i].zip_entry_index, 0);
        const std::string entry = zip_get_name(za, (zip_uint64_t)out[i].zip_entry_index, ZIP_FL_ENC_RAW);
        // rfind with position 0 can match only at the start, so this is a prefix test: the record
        // must point at a storage entry and not, say, at the pickle.
        EXPECT_EQ(entry.rfind("ckpt_zip/data/", 0), 0u) << entry;
        EXPECT_EQ(out[i].offset, expected["tensors"][i]["storage_offset_bytes"].get<uint64_t>());
    }
    // Closes the handle without writing anything; it was needed just to look up entry names, and
    // the reads below open the archive by path.
    zip_discard(za);
    check_reference(out, expected["tensors"], [&](const TensorStorage& ts, uint64_t n) {
        Bytes buf(n);
        std::string e;
        EXPECT_TRUE(read_zip_entry_range(path, ts.zip_entry_index, ts.offset, buf.data(), n, &e)) << e;
        return buf;
    });
    // The two views of one storage share its entry.
    const TensorStorage* row = nullptr;
    const TensorStorage* all = nullptr;
    for (const TensorStorage& ts : out) {
        if (ts.name == "view.row1") row = &ts;
        if (ts.name == "view.all") all = &ts;
    }
    // Both names must have been found before the pointers are followed; check_reference may have
    // failed without ending this test.
    ASSERT_TRUE(row && all);
    EXPECT_EQ(row->zip_entry_index, all->zip_entry_index);
    // With the entry shared, the offset alone tells the views apart. It is in bytes from the start
    // of the entry's data.
    EXPECT_EQ(row->offset, 16u);
}

TEST(TorchZip, NestedStateDictGivesInnerNames) {
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_torch_zip_file(fixture("ckpt_nested.pt"), out, &error)) << error;
    const nlohmann::json expected = load_json(fixture("ckpt_nested.pt.expected.json"));
    const std::string path = fixture("ckpt_nested.pt");
    check_reference(out, expected["tensors"], [&](const TensorStorage& ts, uint64_t n) {
        Bytes buf(n);
        EXPECT_TRUE(read_zip_entry_range(path, ts.zip_entry_index, ts.offset, buf.data(), n));
        return buf;
    });
}

TEST(TorchLegacy, ReferenceCheckpointGivesExactRecordsAndData) {
    const std::string path = fixture("ckpt_legacy.pt");
    const nlohmann::json expected = load_json(fixture("ckpt_legacy.pt.expected.json"));
    EXPECT_FALSE(is_torch_zip_file(path));
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_torch_legacy_file(path, out, &error)) << error;
    for (const TensorStorage& ts : out) {
        // A legacy file has no entries, so the index stays at -1 and the offset counts from the
        // start of the file, which is why read_range can use it directly.
        EXPECT_EQ(ts.zip_entry_index, -1);
    }
    check_reference(out, expected["tensors"],
                    [&](const TensorStorage& ts, uint64_t n) { return read_range(path, ts.offset, n); });
}

// torch.save keeps a view with its whole storage, offset and strides
// (tools/ref/ref_torch_views.py): a transpose, a column slice, a permuted
// and an expanded tensor, F16 and F64 transposes and a cloned positional
// table whose axis of one element keeps the full table's stride. Both forms
// give every tensor as torch.load does; a view gathered from its storage
// comes as one piece of its own bytes, a dense one as a stretch of the file.
// The files with the slice's stride raised past its storage are refused,
// as torch.load refuses them.
TEST(TorchViews, ReadByTheirStridesInBothForms) {
    const nlohmann::json expected = load_json(fixture("views.expected.json"));
    std::map<std::string, std::vector<int64_t>> saved_strides;
    // Strides are kept by name because the records themselves must no longer carry them: the
    // readers are expected to have resolved view_strides by the time they return.
    for (const auto& t : expected["tensors"]) saved_strides[t["name"]] = t["strides"].get<std::vector<int64_t>>();
    struct Form {
        const char* file;
        bool zip;
    };
    for (const Form form : {Form{"views_zip.pt", true}, Form{"views_legacy.pt", false}}) {
        const std::string path = fixture(form.file);
        std::vector<TensorStorage> out;
        std::string error;
        ASSERT_TRUE(form.zip ? read_torch_zip_file(path, out, &error) : read_torch_legacy_file(path, out, &error))
            << form.file << ": " << error;
        check_reference(out, expected["tensors"], [&](const TensorStorage& ts, uint64_t n) {
            EXPECT_TRUE(ts.view_strides.empty()) << ts.name;
            const std::vector<int64_t>& strides = saved_strides[ts.name];
            // Works out from the saved strides whether the tensor is dense. Strides run from the
            // outermost axis and ne from the innermost, hence the reversed index. Extents {4, 3}
            // in ne with strides (4, 1) are dense: 1 matches, dense grows to 4, and 4 matches.
            // Extents {3, 4} with strides (1, 4) fail at once, since 4 is not 1.
            int64_t dense = 1;
            bool is_view = false;
            for (size_t k = strides.size(); k-- > 0;) {
                const int64_t extent = ts.ne[strides.size() - 1 - k];
                // An axis with one element is never stepped along, so its stride may be anything
                // without making the tensor a view.
                is_view = is_view || (extent != 1 && strides[k] != dense);
                dense *= extent;
            }
            // A gathered view must be a single piece holding its own bytes; a dense tensor must
            // have no pieces and be read from the checkpoint by offset.
            EXPECT_EQ(ts.pieces.size(), is_view ? 1u : 0u) << ts.name;
            if (!ts.pieces.empty()) {
                EXPECT_TRUE(ts.pieces[0].bytes != nullptr) << ts.name;
                EXPECT_EQ(ts.pieces[0].nbytes, n) << ts.name;
                // EXPECT does not stop the test, so a null pointer is replaced by empty bytes,
                // which then fail the comparison for a tensor that has data.
                return ts.pieces[0].bytes ? *ts.pieces[0].bytes : Bytes();
            }
            if (!form.zip) return read_range(path, ts.offset, n);
            Bytes buf(n);
            EXPECT_TRUE(read_zip_entry_range(path, ts.zip_entry_index, ts.offset, buf.data(), n)) << ts.name;
            return buf;
        });
    }
    for (const Form form : {Form{"views_beyond_zip.pt", true}, Form{"views_beyond_legacy.pt", false}}) {
        std::vector<TensorStorage> out;
        std::string error;
        EXPECT_FALSE(form.zip ? read_torch_zip_file(fixture(form.file), out, &error)
                              : read_torch_legacy_file(fixture(form.file), out, &error))
            << form.file;
        // Both forms must report the same bounds error. The search is for a substring, so text
        // around it may differ between the readers.
        EXPECT_NE(error.find("tensor view at element 32 reaches beyond its storage of 444 bytes"), std::string::npos)
            << form.file << ": " << error;
    }
}

// ------------------------------------------------------------------ synthetic zip archives

struct ZipEntry {
    std::string name;
    Bytes data;
    bool compress;
};

// Writes the entries in vector order, so an entry's position in the vector becomes its index in
// the archive; the tests rely on this when they expect index 1. A failed ASSERT returns from this
// helper but not from the test that called it.
void make_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const ZipEntry& e : entries) {
        // The last argument, 0, leaves ownership of the buffer with the caller. libzip reads it
        // when the archive is closed, so the entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, e.data.empty() ? nullptr : e.data.data(), e.data.size(), 0);
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(za, (zip_uint64_t)idx, e.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    // The archive is written to disk here, so errors in the data or the path can surface as late
    // as this call.
    ASSERT_EQ(zip_close(za), 0);
}

// State dict with one float tensor "w" of shape (3, 4) at storage offset
// `offset` on storage "0" of `count` elements.
Bytes pickle_3x4(uint8_t count, uint8_t offset) {
    // Count and offset are in elements, not bytes. With offset 4 the twelve floats cover bytes 16
    // to 64, so a storage of 16 elements is an exact fit and one of 15 is too short.
    return PB().ordered_dict().mark().str("w").tensor("FloatStorage", "0", count, offset, {3, 4}, {4, 1})
        .op(0x75).stop().b;
}

TEST(TorchZip, SyntheticArchiveCases) {
    TempDir dir;
    struct Case {
        const char* label;
        std::vector<ZipEntry> entries;
        bool ok;
        std::string error;  // "{path}" replaced
    };
    // The two size failures differ in what is inconsistent. With 16 declared elements the pickle
    // asks for 64 bytes and the entry has 60, so the storage itself is refused. With 15 the entry
    // matches its 60 bytes, but the tensor ends at 64.
    const std::vector<Case> cases = {
        {"root data.pkl, exact fit", {{"data.pkl", pickle_3x4(16, 4), true}, {"data/0", Bytes(64, 1), false}}, true, ""},
        {"compressed storage", {{"a/data.pkl", pickle_3x4(16, 4), true}, {"a/data/0", Bytes(64, 2), true}}, true, ""},
        {"no data.pkl", {{"readme.txt", Bytes(3, 'x'), false}}, false, "data.pkl was not found in '{path}'"},
        {"storage missing", {{"data.pkl", pickle_3x4(16, 4), false}}, false, "storage entry 'data/0' was not found"},
        {"prefix must match", {{"a/data.pkl", pickle_3x4(16, 4), false}, {"data/0", Bytes(64), false}}, false,
         "storage entry 'a/data/0' was not found"},
        {"entry smaller than declared",
         {{"data.pkl", pickle_3x4(16, 4), false}, {"data/0", Bytes(60), false}}, false,
         "storage entry 'data/0' is smaller than pickle metadata"},
        {"tensor exceeds entry", {{"data.pkl", pickle_3x4(15, 4), false}, {"data/0", Bytes(60), false}}, false,
         "tensor 'w' exceeds storage entry 'data/0'"},
        {"empty pickle", {{"data.pkl", {}, false}}, false, "failed to read 'data.pkl' from '{path}'"},
        {"pickle without message", {{"data.pkl", {0x80, 0x02, 0x30}, false}}, false,
         "failed to parse torch zip pickle metadata"},
        {"pickle with message", {{"data.pkl", {0x80, 0x02, 0x2E}, false}}, false, "empty torch pickle stack"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The counter gives each case its own file, so no archive is left over from the case
        // before.
        const std::string path = dir.path("z" + std::to_string(i++) + ".pt");
        make_zip(path, c.entries);
        // Holds for the failing cases as well: recognising a zip archive does not depend on its
        // having a usable data.pkl.
        EXPECT_TRUE(is_torch_zip_file(path)) << c.label;
        std::vector<TensorStorage> out;
        std::string error;
        const bool ok = read_torch_zip_file(path, out, &error);
        ASSERT_EQ(ok, c.ok) << c.label << ": " << error;
        if (!ok) {
            std::string want = c.error;
            size_t at = want.find("{path}");
            // The path is known only at run time, so the table carries a six-character placeholder
            // that is swapped for it here.
            if (at != std::string::npos) {
                want.replace(at, 6, path);
            }
            EXPECT_EQ(error, want) << c.label;
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // The storage is the second entry in both successful cases. Its offset is 4 elements of 4
        // bytes, that is 16.
        EXPECT_EQ(out[0].zip_entry_index, 1);
        EXPECT_EQ(out[0].offset, 16u);
        EXPECT_TRUE(out[0].storage_key.empty());
        // The ranged read returns the tensor's bytes, stored or compressed.
        Bytes buf(48);
        ASSERT_TRUE(read_zip_entry_range(path, 1, 16, buf.data(), 48, &error)) << c.label << ": " << error;
        // Each storage is filled with one repeated byte, so the expected result can be built from
        // its first byte.
        EXPECT_EQ(buf, Bytes(48, c.entries[1].data[0]));
        // One byte further the range would end at 17 + 48 = 65 in an entry of 64 bytes; it must
        // fail and not return a short read. The next call asks for index 7 in an archive of two
        // entries.
        EXPECT_FALSE(read_zip_entry_range(path, 1, 17, buf.data(), 48, &error));
        EXPECT_FALSE(read_zip_entry_range(path, 7, 0, buf.data(), 1, &error));
    }
    std::vector<TensorStorage> out;
    std::string error;
    const std::string not_zip = dir.path("plain.pt");
    write_file(not_zip, std::string("not a zip archive at all"));
    EXPECT_FALSE(is_torch_zip_file(not_zip));
    EXPECT_FALSE(read_torch_zip_file(not_zip, out, &error));
    EXPECT_EQ(error, "failed to open '" + not_zip + "'");
}

// A hand-made archive whose directory claims a 4 GiB "data.pkl": the reader
// must refuse it from the directory alone.
TEST(TorchZip, OversizedPickleIsRefusedBeforeReading) {
    TempDir dir;
    const std::string name = "data.pkl";
    const Bytes body = {0x03, 0x00};  // an empty deflate stream
    Builder z;
    // The local header gives 2 compressed bytes and an uncompressed size of 0xFFFFFFF0, 16 bytes
    // short of 4 GiB. The largest value, 0xFFFFFFFF, is avoided because in the zip format it marks
    // a ZIP64 size stored elsewhere.
    z.u32(0x04034b50).u16(20).u16(0).u16(8).u16(0).u16(0).u32(0).u32((uint32_t)body.size()).u32(0xFFFFFFF0u)
        .u16((uint16_t)name.size()).u16(0).raw(name).raw(body);
    // Taken after the header, name and body and before the directory is added: 30 + 8 + 2 = 40.
    // The end record must repeat this position for the archive to open.
    const uint32_t cd_offset = (uint32_t)z.size();
    // The central directory must agree with the local header on method, sizes and name. Its last
    // number before the name is the local header's offset, 0.
    z.u32(0x02014b50).u16(20).u16(20).u16(0).u16(8).u16(0).u16(0).u32(0).u32((uint32_t)body.size())
        .u32(0xFFFFFFF0u).u16((uint16_t)name.size()).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).raw(name);
    const uint32_t cd_size = (uint32_t)z.size() - cd_offset;
    z.u32(0x06054b50).u16(0).u16(0).u16(1).u16(1).u32(cd_size).u32(cd_offset).u16(0);
    const std::string path = dir.path("big.pt");
    write_file(path, z.b);
    ASSERT_TRUE(is_torch_zip_file(path));
    std::vector<TensorStorage> out;
    std::string error;
    EXPECT_FALSE(read_torch_zip_file(path, out, &error));
    // The exact text matters: a general read failure would also return false, but would not show
    // that the claimed size was the reason.
    EXPECT_EQ(error, "'data.pkl' in '" + path + "' is too large for a state_dict pickle");
}

// ------------------------------------------------------------------ synthetic legacy files

Bytes magic_pickle() {
    return {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
}

// The count is in elements and n is in bytes, and nothing here ties them together; the caller must
// keep them consistent. A storage of 4 floats is written as an 8-byte count followed by 16 bytes
// of fill.
Bytes storage_bytes(uint64_t count, uint64_t n, uint8_t fill) {
    Builder b;
    b.u64(count);
    for (uint64_t i = 0; i < n; i++) b.u8(fill);
    return b.b;
}

// Two float tensors: "a" (4 elements) on storage "0" and "b" (2 elements) on
// storage "1"; storages follow in key order.
Bytes legacy_two_storages(bool with_magic, uint16_t protocol, uint8_t b_offset = 0) {
    Builder f;
    if (with_magic) {
        // Three small pickles come before the state dict: the magic number, the protocol and an
        // empty dict. The protocol is written low byte first, so 1001 becomes E9 03. Without them
        // the file begins directly with the state dict.
        f.raw(magic_pickle()).raw(Bytes{0x80, 0x02, 0x4D, (uint8_t)protocol, (uint8_t)(protocol >> 8), 0x2E})
            .raw(Bytes{0x80, 0x02, 0x7D, 0x2E});
    }
    f.raw(PB().ordered_dict().mark().str("a").tensor("FloatStorage", "0", 4, 0, {4}, {1})
              .str("b").tensor("FloatStorage", "1", 2, b_offset, {2}, {1}).op(0x75).stop().b);
    f.raw(PB().mark().str("0").str("1").op(0x6C).stop().b);
    // The sizes are fixed at 4 and 2 floats, so the file ends in 24 + 16 = 40 bytes of storages.
    // Tests that locate or damage bytes count back from the end and depend on this.
    f.raw(storage_bytes(4, 16, 0xA0)).raw(storage_bytes(2, 8, 0xB0));
    return f.b;
}

TEST(TorchLegacy, StorageLayoutCases) {
    TempDir dir;
    for (bool magic : {true, false}) {
        const std::string path = dir.path(magic ? "m.pt" : "n.pt");
        const Bytes file = legacy_two_storages(magic, 1001);
        write_file(path, file);
        std::vector<TensorStorage> out;
        std::string error;
        ASSERT_TRUE(read_torch_legacy_file(path, out, &error)) << error;
        ASSERT_EQ(out.size(), 2u);
        // Takes off both storages' data, 16 and 8 bytes, and their two 8-byte counts. Counting
        // from the end gives the right place with or without the leading pickles.
        const uint64_t storages_at = file.size() - 16 - 8 - 16;  // after the key list
        EXPECT_EQ(out[0].name, "a");
        EXPECT_EQ(out[0].offset, storages_at + 8);
        EXPECT_EQ(out[1].name, "b");
        // Skips the first count, the 16 bytes of "a" and the second count, so "b" starts 32 bytes
        // after the key list.
        EXPECT_EQ(out[1].offset, storages_at + 8 + 16 + 8);
        EXPECT_EQ(read_range(path, out[0].offset, 16), Bytes(16, 0xA0));
        EXPECT_EQ(read_range(path, out[1].offset, 8), Bytes(8, 0xB0));
        EXPECT_TRUE(out[0].storage_key.empty());
    }
    // Keys "2" and "10": "10" is laid out first (byte-wise order).
    {
        Builder f;
        f.raw(PB().ordered_dict().mark().str("x").tensor("FloatStorage", "2", 1, 0, {1}, {1})
                  .str("y").tensor("FloatStorage", "10", 1, 0, {1}, {1}).op(0x75).stop().b);
        // The key list is empty here, so the layout order has to come from the keys themselves.
        f.raw(PB().op(0x5D).stop().b);
        const uint64_t p = f.size();
        f.raw(storage_bytes(1, 4, 0x10)).raw(storage_bytes(1, 4, 0x20));
        const std::string path = dir.path("order.pt");
        write_file(path, f.b);
        std::vector<TensorStorage> out;
        std::string error;
        ASSERT_TRUE(read_torch_legacy_file(path, out, &error)) << error;
        EXPECT_EQ(out[1].name, "y");
        EXPECT_EQ(out[1].offset, p + 8);
        // "x" uses key "2" and so comes second: past a count, 4 bytes of data and another count,
        // at p + 20. The records still keep the order of the pickle, with "x" first.
        EXPECT_EQ(out[0].offset, p + 8 + 4 + 8);
    }
    // A tensor ending exactly at its storage's end fits; one element more
    // does not (storage "1" holds 2 elements; b at offset 0 or 1).
    {
        const std::string path = dir.path("tight.pt");
        // With offset 1, "b" would need elements 1 and 2 of a storage that has only 0 and 1.
        write_file(path, legacy_two_storages(true, 1001, 1));
        std::vector<TensorStorage> out;
        std::string error;
        EXPECT_FALSE(read_torch_legacy_file(path, out, &error));
        EXPECT_EQ(error.rfind("unsupported PyTorch file '" + path + "'", 0), 0u) << error;
    }
    // An element count before a storage other than the pickle's (storages
    // reordered or the file damaged) is refused: the bytes there belong to
    // another tensor. Storage "1" says 3 elements of 4 bytes for its 8.
    {
        Bytes file = legacy_two_storages(true, 1001);
        // The file ends with the second storage's 8-byte count and 8 data bytes, so this is the
        // low byte of that count, changed from 2 to 3. The file length stays the same, so the size
        // alone cannot reveal the mismatch.
        file[file.size() - 16] = 3;
        const std::string path = dir.path("count.pt");
        write_file(path, file);
        std::vector<TensorStorage> out;
        std::string error;
        EXPECT_FALSE(read_torch_legacy_file(path, out, &error));
        EXPECT_EQ(error.rfind("unsupported PyTorch file '" + path + "'", 0), 0u) << error;
    }
    // Storages cut short.
    {
        Bytes file = legacy_two_storages(true, 1001);
        file.resize(file.size() - 1);
        const std::string path = dir.path("cut.pt");
        write_file(path, file);
        std::vector<TensorStorage> out;
        // Called without an error string, so a failure must also work when the caller wants no
        // message. The last storage now has 7 of its 8 bytes.
        EXPECT_FALSE(read_torch_legacy_file(path, out));
    }
}

TEST(TorchLegacy, FailuresAndDiagnostics) {
    TempDir dir;
    std::vector<TensorStorage> out;
    std::string error;
    // Protocol 1000 after the magic number.
    const std::string p1000 = dir.path("p1000.pt");
    const Bytes bad_proto = legacy_two_storages(true, 1000);
    write_file(p1000, bad_proto);
    EXPECT_FALSE(read_torch_legacy_file(p1000, out, &error));
    // The message must equal the diagnostics made from the whole file's bytes, so the reader and
    // the helper cannot drift apart in wording.
    EXPECT_EQ(error, torch_legacy_diagnostics(p1000, bad_proto));
    EXPECT_NE(error.find("raw_pickle=true"), std::string::npos);
    // A zip signature that does not scan as pickles.
    const Bytes zipish = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00};
    const std::string zpt = dir.path("z.pt");
    write_file(zpt, zipish);
    error.clear();
    EXPECT_FALSE(read_torch_legacy_file(zpt, out, &error));
    EXPECT_EQ(error, "unsupported PyTorch file '" + zpt + "': first bytes 50-4B-03-04-14-00, raw_pickle=false, tar=false");
    // Other endings give no text.
    const std::string other = dir.path("z.bin");
    write_file(other, zipish);
    // Needed for the check below: the reader is expected to leave the string without text for this
    // ending, and the message from the previous case would otherwise still be there.
    error.clear();
    EXPECT_FALSE(read_torch_legacy_file(other, out, &error));
    EXPECT_EQ(error, "");
    // Empty and missing files.
    const std::string empty = dir.path("empty.pt");
    write_file(empty, Bytes{});
    EXPECT_FALSE(read_torch_legacy_file(empty, out, &error));
    EXPECT_EQ(error, "empty file '" + empty + "'");
    EXPECT_FALSE(read_torch_legacy_file(dir.path("missing.pt"), out, &error));
    // The system's text is taken from strerror because its wording differs between platforms.
    EXPECT_EQ(error, "failed to open '" + dir.path("missing.pt") + "': " + std::strerror(ENOENT));
    // The pickle machine's own message is kept.
    const std::string own = dir.path("own.pt");
    // Two well-formed pickles, each an empty list. They parse, but neither is a state dict, so the
    // specific message must survive even though a .pt name would otherwise get the general
    // diagnostics.
    write_file(own, Bytes{0x80, 0x02, 0x5D, 0x2E, 0x80, 0x02, 0x5D, 0x2E});
    error.clear();
    EXPECT_FALSE(read_torch_legacy_file(own, out, &error));
    EXPECT_EQ(error, "torch pickle does not contain a supported state_dict");
}

TEST(TorchLegacy, DiagnosticsText) {
    Bytes tar(300, 0);
    // The tar signature sits at byte 257 of a header, so the buffer needs at least 262 bytes; 300
    // leaves room. The first byte, 'a', shows up as 61 in the hex text.
    memcpy(tar.data() + 257, "ustar", 5);
    tar[0] = 'a';
    const std::string t = torch_legacy_diagnostics("x.pth", tar);
    EXPECT_EQ(t.rfind("unsupported PyTorch file 'x.pth': first bytes 61-00-00", 0), 0u);
    EXPECT_NE(t.find(", raw_pickle=false, tar=true; legacy tar PyTorch checkpoints are not supported yet"),
              std::string::npos);
    Bytes long_pickle(40, 0x80);
    const std::string p = torch_legacy_diagnostics("m.pt", long_pickle);
    std::string hex;
    // The input has 40 bytes but only the first 32 may be printed, joined by dashes with none at
    // the front.
    for (int i = 0; i < 32; i++) hex += i ? "-80" : "80";
    EXPECT_EQ(p, "unsupported PyTorch file 'm.pt': first bytes " + hex +
                     ", raw_pickle=true, tar=false; raw pickle did not match the restricted state_dict layouts "
                     "currently supported");
    EXPECT_EQ(torch_legacy_diagnostics("m.pt", Bytes{}), "unsupported PyTorch file 'm.pt': empty file");
    // The same bytes gave a full message under a .pt name, so the ending alone decides that there
    // is no text here.
    EXPECT_EQ(torch_legacy_diagnostics("m.ckpt", long_pickle), "");
}

}  // namespace
