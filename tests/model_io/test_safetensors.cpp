/*
 * Exercises safetensors reading, the quick file probe, shard indexes and both ways of writing,
 * against reference fixtures and small files built in a temporary folder. The read tests put a
 * header text and a data section together, run the reader and compare the records or the exact
 * error message. The writer tests go the other way: they write tensors, then check the raw bytes
 * or feed the file back to the reader. Tables of cases drive the refusals, so a changed message or
 * rule shows up under the label of its case.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "ggml.h"
#include "core/platform/util.h"
#include "core/platform/platform.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// A safetensors file from header text and a data section of `data_size`
// bytes (byte i holds i & 0xFF).
std::string make_st(const TempDir& dir, const std::string& name, const std::string& header, size_t data_size) {
    Builder b;
    // The length field counts the header text as given, so padding that a case puts into that text
    // belongs to the header and shifts the start of the data section.
    b.u64(header.size()).raw(header);
    for (size_t i = 0; i < data_size; i++) {
        // The cast wraps after 255, so byte 256 holds 0 again.
        b.u8((uint8_t)i);
    }
    std::string path = dir.path(name);
    write_file(path, b.b);
    return path;
}

// Gives the first record with this name, or null when there is none. The pointer leads into the
// vector, so it is good just until that vector changes or goes away.
const TensorStorage* find(const std::vector<TensorStorage>& v, const std::string& name) {
    for (const TensorStorage& ts : v) {
        if (ts.name == name) {
            return &ts;
        }
    }
    return nullptr;
}

// What a file dtype should turn into: the ggml type of the record plus the flag that tells a
// converted dtype from a native one. I64 and F64 are recorded under 32-bit types and the 8-bit
// floats under F16, so without the flag the stored width would be lost.
struct DtypeExpect {
    ggml_type type;
    bool f8_e4m3, f8_e5m2, f64, i64;
};

// U8 has no row because the test using the table handles it before the lookup; at() throws for a
// dtype that is not listed.
const std::map<std::string, DtypeExpect> dtype_expect = {
    {"F32", {GGML_TYPE_F32, false, false, false, false}},   {"F16", {GGML_TYPE_F16, false, false, false, false}},
    {"BF16", {GGML_TYPE_BF16, false, false, false, false}}, {"I32", {GGML_TYPE_I32, false, false, false, false}},
    {"I64", {GGML_TYPE_I32, false, false, false, true}},    {"F64", {GGML_TYPE_F32, false, false, true, false}},
    {"I8", {GGML_TYPE_I8, false, false, false, false}},     {"F8_E4M3", {GGML_TYPE_F16, true, false, false, false}},
    {"F8_E5M2", {GGML_TYPE_F16, false, true, false, false}},
};

TEST(SafetensorsRead, ReferenceFileGivesExactRecordsAndData) {
    const std::string path = fixture("basic.safetensors");
    const nlohmann::json expected = load_json(fixture("basic.safetensors.expected.json"));
    ASSERT_TRUE(is_safetensors_file(path));
    std::vector<TensorStorage> out;
    std::string error;
    std::map<std::string, std::string> metadata;
    ASSERT_TRUE(read_safetensors_file(path, out, &error, &metadata)) << error;

    std::map<std::string, std::string> expected_meta = expected["metadata"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(metadata, expected_meta);

    std::vector<std::string> expected_names;
    for (const auto& t : expected["tensors"]) {
        const std::string name = t["name"];
        const std::string dtype = t["dtype"];
        // A U8 tensor must leave no record, and skipping it here also keeps its name out of the
        // list that the record count is checked against.
        if (dtype == "U8") {
            EXPECT_EQ(find(out, name), nullptr) << "U8 tensors are left out";
            continue;
        }
        expected_names.push_back(name);
        const TensorStorage* ts = find(out, name);
        ASSERT_NE(ts, nullptr) << name;
        const DtypeExpect& de = dtype_expect.at(dtype);
        EXPECT_EQ(ts->type, de.type) << name;
        EXPECT_EQ(ts->is_f8_e4m3, de.f8_e4m3) << name;
        EXPECT_EQ(ts->is_f8_e5m2, de.f8_e5m2) << name;
        EXPECT_EQ(ts->is_f64, de.f64) << name;
        EXPECT_EQ(ts->is_i64, de.i64) << name;
        // -1 marks a record that does not come from a zip entry; its data sits in the file itself
        // at offset.
        EXPECT_EQ(ts->zip_entry_index, -1);
        EXPECT_TRUE(ts->storage_key.empty());
        const std::vector<int64_t> ne = t["ne"];
        // A scalar has an empty extent list in the expectation but is recorded with one dimension,
        // whose extent is 1.
        EXPECT_EQ(ts->n_dims, ne.empty() ? 1 : (int)ne.size()) << name;
        for (int i = 0; i < 5; i++) {
            // Extents past the tensor's own count must be 1, so that a product over the five slots
            // still gives the element count.
            EXPECT_EQ(ts->ne[i], i < (int)ne.size() ? ne[i] : 1) << name << " dim " << i;
        }
        EXPECT_EQ(ts->offset, t["offset"].get<uint64_t>()) << name;
        const uint64_t in_file = t["nbytes_in_file"];
        // nbytes() follows the recorded type, not the stored one, so it is scaled back to file
        // bytes. Six F8 values count as F16, 12 bytes, and halve to 6; four F64 values count as
        // F32, 16 bytes, and double to 32.
        uint64_t from_record = ts->nbytes();
        if (ts->is_f8_e4m3 || ts->is_f8_e5m2) {
            from_record /= 2;
        } else if (ts->is_f64 || ts->is_i64) {
            from_record *= 2;
        }
        EXPECT_EQ(from_record, in_file) << name;
        // Reading at the recorded offset proves that it counts from the start of the file, not
        // from the start of the data section.
        EXPECT_EQ(read_range(path, ts->offset, in_file), from_hex(t["hex"])) << name;
    }
    // Records come in ascending name order.
    std::sort(expected_names.begin(), expected_names.end());
    // An ASSERT, because the loop indexes both lists and must not run with unequal lengths.
    ASSERT_EQ(out.size(), expected_names.size());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].name, expected_names[i]);
    }
}

TEST(SafetensorsRead, ComfyInt8TensorwiseReferenceFile) {
    std::vector<TensorStorage> out;
    std::string error;
    ASSERT_TRUE(read_safetensors_file(fixture("comfy_int8.safetensors"), out, &error)) << error;
    ASSERT_EQ(out.size(), 3u);  // the descriptor itself is U8 and gives no record
    const TensorStorage* w = find(out, "m.weight");
    const TensorStorage* s = find(out, "m.weight_scale");
    const TensorStorage* n = find(out, "n.weight");
    // Checked before the pointers are used, as a missing record would make the checks below follow
    // a null pointer.
    ASSERT_TRUE(w && s && n);
    EXPECT_TRUE(w->is_int8_tensorwise);
    EXPECT_TRUE(w->is_convrot);
    EXPECT_EQ(w->convrot_group_size, 16);
    EXPECT_EQ(w->type, GGML_TYPE_I8);
    // Extents are stored in reverse of the file's shape order, innermost first, so 64 columns come
    // before 8 rows.
    EXPECT_EQ(w->ne[0], 64);
    EXPECT_EQ(w->ne[1], 8);
    // One scale per weight row, 8 here to match w->ne[1], held as a flat list and not as a column.
    EXPECT_EQ(s->n_dims, 1);
    EXPECT_EQ(s->ne[0], 8);
    EXPECT_EQ(s->ne[1], 1);
    // The marking of m.weight must not spill over to the weight of another layer.
    EXPECT_FALSE(n->is_int8_tensorwise);
    EXPECT_EQ(n->n_dims, 2);
}

// One header to feed the reader and the outcome it must have. The size of the data section is set
// apart from the offsets in the header, so a case can claim more bytes than the file holds.
struct HeaderCase {
    const char* label;
    std::string header;
    size_t data_size;
    bool ok;
    std::string error;  // exact message ("{path}" replaced), or empty when ok
};

// Runs the reader over the table and compares the full error text, which pins both the rule that
// fired and the tensor it names. In 'f64 short' the file has 32 data bytes for a 16-byte range, so
// the range is in bounds and the size check must be the one that refuses.
TEST(SafetensorsRead, HeaderCases) {
    TempDir dir;
    // Two rows need care with 64-bit arithmetic. 4294967296 squared is 2^64, past the range of a
    // 64-bit element count. 4611686018427387904 is 2^62, which still fits, but times 4 bytes per
    // F32 it is 2^64 and wraps to 0, which would agree with the empty range [0, 0]. In the overlap
    // rows the pair is named by start offset, not by name: z at [0, 16) comes before a at [8, 12).
    // A U8 tensor takes part in the overlap check although it yields no record.
    const std::vector<HeaderCase> cases = {
        {"empty object", "{}", 0, true, ""},
        {"nul padding", std::string("{}") + std::string(6, '\0'), 0, true, ""},
        {"space padding", "{}      ", 0, true, ""},
        {"bom", "\xEF\xBB\xBF{}", 0, true, ""},
        {"not json", "{x", 0, false, "parsing safetensors header failed: '{path}'"},
        {"array header", "[1]", 0, false, "invalid safetensors header in '{path}': not a JSON object"},
        {"null header", "null", 0, false, "invalid safetensors header in '{path}': not a JSON object"},
        {"unsupported dtype", R"({"x":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", 1, false,
         "unsupported dtype 'BOOL' (tensor 'x')"},
        {"u16 dtype", R"({"x":{"dtype":"U16","shape":[1],"data_offsets":[0,2]}})", 2, false,
         "unsupported dtype 'U16' (tensor 'x')"},
        {"six dims", R"({"x":{"dtype":"F32","shape":[1,1,1,1,1,1],"data_offsets":[0,4]}})", 4, false,
         "invalid tensor 'x'"},
        {"negative extent", R"({"x":{"dtype":"F32","shape":[-1,4],"data_offsets":[0,16]}})", 16, false,
         "invalid shape for tensor 'x' in '{path}'"},
        {"fractional extent", R"({"x":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", 4, false,
         "invalid shape for tensor 'x' in '{path}'"},
        {"string extent", R"({"x":{"dtype":"F32","shape":["2"],"data_offsets":[0,8]}})", 8, false,
         "invalid shape for tensor 'x' in '{path}'"},
        {"overflowing extents", R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0,
         false, "invalid shape for tensor 'x' in '{path}'"},
        {"wrapping byte count", R"({"x":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", 0,
         false, "invalid shape for tensor 'x' in '{path}'"},
        {"end past file", R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 7, false,
         "data offsets out of bounds for tensor 'x'"},
        {"end before begin", R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 8, false,
         "data offsets out of bounds for tensor 'x'"},
        {"end at file end", R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, true, ""},
        {"zero-length range", R"({"x":{"dtype":"F32","shape":[0,3],"data_offsets":[8,8]}})", 8, true, ""},
        {"f8 six bytes", R"({"x":{"dtype":"F8_E4M3","shape":[2,3],"data_offsets":[0,6]}})", 6, true, ""},
        {"f8 twelve bytes", R"({"x":{"dtype":"F8_E4M3","shape":[2,3],"data_offsets":[0,12]}})", 12, false,
         "size mismatch for tensor 'x' (F8_E4M3)"},
        {"f64 needs double", R"({"x":{"dtype":"F64","shape":[4],"data_offsets":[0,32]}})", 32, true, ""},
        {"f64 short", R"({"x":{"dtype":"F64","shape":[4],"data_offsets":[0,16]}})", 32, false,
         "size mismatch for tensor 'x' (F64)"},
        {"i64", R"({"x":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})", 16, true, ""},
        {"u8 skipped", R"({"x":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}})", 3, true, ""},
        {"missing dtype", R"({"x":{"shape":[1],"data_offsets":[0,4]}})", 4, false,
         "invalid tensor description for 'x' in '{path}'"},
        {"missing offsets", R"({"x":{"dtype":"F32","shape":[1]}})", 4, false,
         "invalid tensor description for 'x' in '{path}'"},
        {"negative offset", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 4, false,
         "invalid tensor description for 'x' in '{path}'"},
        {"member not object", R"({"x":3})", 0, false, "invalid tensor description for 'x' in '{path}'"},
        {"metadata ignored", R"({"__metadata__":{"a":"b","n":1}})", 0, true, ""},
        // Records may not share bytes; empty ones share nothing, gaps are kept.
        {"same bytes",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
         4, false, "tensors 'a' and 'b' of '{path}' overlap (data offsets [0, 4) and [0, 4))"},
        {"starts inside another",
         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
         12, false, "tensors 'a' and 'b' of '{path}' overlap (data offsets [0, 8) and [4, 12))"},
        {"inside a later-named one",
         R"({"z":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"a":{"dtype":"F16","shape":[2],"data_offsets":[8,12]}})",
         16, false, "tensors 'z' and 'a' of '{path}' overlap (data offsets [0, 16) and [8, 12))"},
        {"past a record between",
         R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"c":{"dtype":"F32","shape":[1],"data_offsets":[12,16]}})",
         16, false, "tensors 'a' and 'b' of '{path}' overlap (data offsets [0, 16) and [4, 8))"},
        {"u8 over a tensor",
         R"({"x":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"y":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
         4, false, "tensors 'x' and 'y' of '{path}' overlap (data offsets [0, 4) and [0, 4))"},
        {"empty record inside another",
         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"e":{"dtype":"F32","shape":[0],"data_offsets":[4,4]}})",
         8, true, ""},
        {"two empty records at one offset",
         R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,4]},"b":{"dtype":"I32","shape":[0],"data_offsets":[4,4]}})",
         4, true, ""},
        {"adjacent records",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
         8, true, ""},
        {"gap between records",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
         12, true, ""},
    };
    int i = 0;
    for (const HeaderCase& c : cases) {
        // The counter gives a new file name per case, so no case reads a file left by another.
        const std::string path = make_st(dir, "h" + std::to_string(i++) + ".safetensors", c.header, c.data_size);
        std::vector<TensorStorage> out;
        std::string error;
        const bool ok = read_safetensors_file(path, out, &error);
        // EXPECT keeps the loop going after a mismatch, so one run reports the other failing cases
        // as well.
        EXPECT_EQ(ok, c.ok) << c.label << ": " << error;
        if (!c.ok) {
            std::string want = c.error;
            size_t at = want.find("{path}");
            if (at != std::string::npos) {
                // 6 is the length of '{path}'. One placeholder is replaced, which is enough as no
                // expected message holds two.
                want.replace(at, 6, path);
            }
            EXPECT_EQ(error, want) << c.label;
        }
    }
}

// Debug lines of the engine log while it lives.
class DebugLines {
public:
    // The callback gets the address of lines_, so the object must stay where it was built while it
    // is registered.
    DebugLines() { sd_set_log_callback(&DebugLines::collect, &lines_); }
    // Unregisters before lines_ is destroyed, as a later log call would otherwise write through a
    // dangling pointer. The callback is cleared, not set back to an earlier one.
    ~DebugLines() { sd_set_log_callback(nullptr, nullptr); }
    // Counts lines, not hits: a line that holds the text twice adds 1.
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& line : lines_) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // Joins the lines with nothing added between them; used as the message of a failed check.
    std::string all() const {
        std::string s;
        for (const std::string& line : lines_) {
            s += line;
        }
        return s;
    }

private:
    // Static, so that it fits a plain function pointer; the list comes back through data. Other
    // levels are dropped, and push_back builds a string, so the text need not outlive the call.
    static void collect(sd_log_level_t level, const char* text, void* data) {
        if (level == SD_LOG_LEVEL_DEBUG) {
            static_cast<std::vector<std::string>*>(data)->push_back(text);
        }
    }
    std::vector<std::string> lines_;
};

// Bytes that belong to no record (padding between records, before the first
// or after the last) leave every record readable at its own offset, and the
// file says how many once, at debug level.
TEST(SafetensorsRead, UnusedBytesAreKeptAndSaidOnce) {
    TempDir dir;
    // The second case has 40 data bytes and two 4-byte records, so 32 are unused: 4 before, 16
    // between and 12 after. In the third, 16 - 8 leaves 8, as the empty record at 8 covers
    // nothing.
    const struct {
        const char* label;
        const char* header;
        size_t data_size;
        uint64_t unused;  // 0: no line
        // Start of b within the data section; the record's offset adds the position of that
        // section in the file.
        uint64_t b_begin;
    } cases[] = {
        {"packed",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
         8, 0, 4},
        {"gaps between, before and after",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[24,28]}})",
         40, 32, 24},
        {"empty record in a gap",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[12,16]},"e":{"dtype":"F32","shape":[0],"data_offsets":[8,8]}})",
         16, 8, 12},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = make_st(dir, "gap" + std::to_string(i++) + ".safetensors", c.header, c.data_size);
        // Whatever is not data is the length field and the header, so this is where the section
        // begins, found without parsing the header.
        const uint64_t data_start = read_file(path).size() - c.data_size;
        std::vector<TensorStorage> out;
        std::string error;
        // Made right before the read and destroyed at the end of the pass, so lines from one case
        // do not count in the next.
        DebugLines log;
        ASSERT_TRUE(read_safetensors_file(path, out, &error)) << error;
        const TensorStorage* b = find(out, "b");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->offset, data_start + c.b_begin);
        const std::string line = "'" + path + "': " + std::to_string(c.unused) + " bytes of the data section belong to no tensor";
        // The general phrase is counted first, so a second line with other numbers would fail
        // here; the exact line is checked after it.
        EXPECT_EQ(log.count("belong to no tensor"), c.unused > 0 ? 1 : 0) << log.all();
        if (c.unused > 0) {
            EXPECT_EQ(log.count(line), 1) << log.all();
        }
    }
}

TEST(SafetensorsRead, RecordFieldsForEdgeShapes) {
    TempDir dir;
    std::vector<TensorStorage> out;
    std::string error;
    // The header names b, a, c, while the records must come back as a, b, c. Bytes 6 to 8 and 12
    // to 16 are gaps, so offsets cannot be had by adding up sizes.
    const std::string path = make_st(
        dir, "shapes.safetensors",
        R"({"b":{"dtype":"F8_E4M3","shape":[2,3],"data_offsets":[0,6]},"a":{"dtype":"F32","data_offsets":[8,12]},"c":{"dtype":"F64","shape":[],"data_offsets":[16,24]}})",
        24);
    ASSERT_TRUE(read_safetensors_file(path, out, &error)) << error;
    ASSERT_EQ(out.size(), 3u);
    // The two 8s cancel out: this is the file size less the 24 data bytes, the start of the data
    // section.
    const uint64_t header_end = 8 + read_file(path).size() - 8 - 24;
    EXPECT_EQ(out[0].name, "a");
    // The header gives a no shape at all, and it is read as a scalar with one extent of 1.
    EXPECT_EQ(out[0].n_dims, 1);
    EXPECT_EQ(out[0].ne[0], 1);
    EXPECT_EQ(out[0].offset, header_end + 8);
    EXPECT_EQ(out[1].name, "b");
    EXPECT_EQ(out[1].type, GGML_TYPE_F16);
    EXPECT_TRUE(out[1].is_f8_e4m3);
    // Shape [2,3] is turned round: the last file extent becomes ne[0].
    EXPECT_EQ(out[1].ne[0], 3);
    EXPECT_EQ(out[1].ne[1], 2);
    EXPECT_EQ(out[1].n_dims, 2);
    EXPECT_EQ(out[1].offset, header_end);
    EXPECT_EQ(out[2].name, "c");
    // An empty shape means one element, here 8 bytes in the file, recorded as F32 with the flag
    // set.
    EXPECT_TRUE(out[2].is_f64);
    EXPECT_EQ(out[2].type, GGML_TYPE_F32);
}

// Both the probe and the reader are tried on files whose length field cannot be met, and the
// reader must give the same form of message whichever limit was hit.
TEST(SafetensorsRead, FileSizeAndHeaderLengthLimits) {
    TempDir dir;
    std::vector<TensorStorage> out;
    std::string error;
    // Exactly 8 bytes.
    const std::string eight = dir.path("eight.safetensors");
    // The length field alone, with no byte left for a header.
    write_file(eight, Builder().u64(0).b);
    EXPECT_FALSE(is_safetensors_file(eight));
    EXPECT_FALSE(read_safetensors_file(eight, out, &error));
    EXPECT_EQ(error, "invalid safetensor file '" + eight + "'");
    // Header length beyond the file.
    const std::string longer = dir.path("longer.safetensors");
    // The field promises 100 header bytes where 2 follow.
    write_file(longer, Builder().u64(100).raw("{}").b);
    EXPECT_FALSE(is_safetensors_file(longer));
    EXPECT_FALSE(read_safetensors_file(longer, out, &error));
    EXPECT_EQ(error, "invalid safetensor file '" + longer + "'");
    // A header length above the cap is refused before any allocation, even
    // when the (sparse) file is large enough to hold it.
    const std::string huge = dir.path("huge.safetensors");
    write_file(huge, Builder().u64(SAFETENSORS_MAX_HEADER_SIZE + 1).b);
    // The file must hold 8 + (cap + 1) bytes for the header to fit. Cap + 64 is more than that, so
    // the cap is the rule that refuses it and not the file size.
    std::filesystem::resize_file(huge, SAFETENSORS_MAX_HEADER_SIZE + 64);
    EXPECT_FALSE(is_safetensors_file(huge));
    EXPECT_FALSE(read_safetensors_file(huge, out, &error));
    EXPECT_EQ(error, "invalid safetensor file '" + huge + "'");
    // Missing file.
    EXPECT_FALSE(read_safetensors_file(dir.path("missing"), out, &error));
    // strerror() supplies the system's own wording, so the check does not depend on the text of
    // one platform.
    EXPECT_EQ(error, "failed to open '" + dir.path("missing") + "': " + std::strerror(ENOENT));
}

// The probe and the reader draw their lines differently, and the tests hold both: '[] ' passes the
// probe, although the header table has the reader refuse an array.
TEST(SafetensorsProbe, HeaderLengthAndJsonRules) {
    TempDir dir;
    // The NUL row passes an explicit length, since a string built from the bare literal would end
    // at the NUL and be two bytes long.
    const std::pair<std::string, bool> cases[] = {
        {"{}", false},                         // N = 2 is refused by the probe
        {"{} ", true},                         // N = 3
        {std::string("{}\0", 3), true},        // NUL padding
        {"[] ", true},                         // any JSON value passes the probe
        {"{x}", false},
        {"abc", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // With no data section the file ends right after the header.
        const std::string path = make_st(dir, "p" + std::to_string(i++), c.first, 0);
        EXPECT_EQ(is_safetensors_file(path), c.second) << c.first;
    }
    EXPECT_FALSE(is_safetensors_file(dir.path("missing")));
    // The reader accepts the two-byte header the probe refuses.
    std::vector<TensorStorage> out;
    // Called without an error pointer, which is optional.
    EXPECT_TRUE(read_safetensors_file(make_st(dir, "two", "{}", 0), out));
    EXPECT_TRUE(out.empty());
}

// ComfyUI descriptors: a layer m with descriptor JSON `desc` and a weight of
// dtype `wdtype` with shape [8, cols].
std::string make_comfy(const TempDir& dir, const std::string& name, const std::string& desc, const std::string& wdtype,
                       int cols, bool with_scale = true) {
    // The data section holds the descriptor, the weight and then the scale, without gaps. With a
    // 30-byte descriptor and an I8 weight of 64 columns the ranges are [0, 30), [30, 542) and
    // [542, 574).
    const size_t desc_n = desc.size();
    // rfind(..., 0) == 0 tests for a prefix. I8 and the 8-bit floats take one byte per value and
    // other dtypes are counted as two, which suits F16: 8 x 64 values are 512 or 1024 bytes. A
    // 4-byte dtype would need another factor here.
    const size_t w_n = 8 * (size_t)cols * (wdtype == "I8" || wdtype.rfind("F8_", 0) == 0 ? 1 : 2);
    nlohmann::json h;
    h["m.comfy_quant"] = {{"dtype", "U8"}, {"shape", {desc_n}}, {"data_offsets", {0, desc_n}}};
    h["m.weight"] = {{"dtype", wdtype}, {"shape", {8, cols}}, {"data_offsets", {desc_n, desc_n + w_n}}};
    if (with_scale) {
        // Eight F32 values of 4 bytes make the 32; with shape [8, 1] the scale has two dimensions
        // in the file.
        h["m.weight_scale"] = {{"dtype", "F32"}, {"shape", {8, 1}}, {"data_offsets", {desc_n + w_n, desc_n + w_n + 32}}};
    }
    Builder b;
    const std::string header = h.dump();
    // Weight and scale are zero bytes, as the tests using this check records and messages, not
    // values. The amount must agree with the ranges above, or the bounds check could refuse the
    // file for the wrong reason.
    b.u64(header.size()).raw(header).raw(desc).zeros(w_n + (with_scale ? 32 : 0));
    const std::string path = dir.path(name);
    write_file(path, b.b);
    return path;
}

TEST(SafetensorsRead, Int8WeightWithoutScaleIsRefused) {
    // Without its scale an INT8 weight cannot be used; the file is refused at
    // read time instead of failing deep inside model construction.
    TempDir dir;
    // The descriptor and the I8 weight are valid on their own, so the missing scale is the sole
    // reason to refuse.
    const std::string path =
        make_comfy(dir, "noscale", R"({"format":"int8_tensorwise"})", "I8", 64, /*with_scale=*/false);
    std::vector<TensorStorage> out;
    std::string error;
    EXPECT_FALSE(read_safetensors_file(path, out, &error));
    EXPECT_EQ(error, "ComfyUI int8_tensorwise weight has no weight_scale: 'm.weight'");
}

TEST(SafetensorsRead, ComfyQuantDescriptorCases) {
    TempDir dir;
    // The descriptor, weight dtype and column count go in; the rest is the expected outcome. The
    // last three fields count for accepted files alone, as a refused case stops after its message.
    struct Case {
        const char* label;
        std::string desc;
        std::string wdtype;
        // The extent a convrot group has to divide: 64 works with 16, while 40 leaves 8 over.
        int cols;
        bool ok;
        std::string error;
        bool int8, convrot;
        int32_t group;
    };
    const std::string fmt = R"("format":"int8_tensorwise")";
    // A group size is checked when convrot is on: 8 divides 64 and is still refused, so dividing
    // the columns is not enough. With convrot off the value is copied unchecked, 7 here. 16.9 is
    // cut to 16 and passes. For the float forms the named format must agree with the stored dtype,
    // so E5M2 over F8_E4M3 fails although both take one byte per value.
    const std::vector<Case> cases = {
        {"group 16", "{" + fmt + R"(,"convrot":true,"convrot_groupsize":16})", "I8", 64, true, "", true, true, 16},
        {"group 1", "{" + fmt + R"(,"convrot":true,"convrot_groupsize":1})", "I8", 40, true, "", true, true, 1},
        {"group 8", "{" + fmt + R"(,"convrot":true,"convrot_groupsize":8})", "I8", 64, false,
         "invalid ComfyUI convrot group size for tensor 'm.weight'", false, false, 0},
        {"group 16 not dividing 40", "{" + fmt + R"(,"convrot":true,"convrot_groupsize":16})", "I8", 40, false,
         "invalid ComfyUI convrot group size for tensor 'm.weight'", false, false, 0},
        {"convrot without group", "{" + fmt + R"(,"convrot":true})", "I8", 64, false,
         "invalid ComfyUI convrot group size for tensor 'm.weight'", false, false, 0},
        {"no convrot copies group", "{" + fmt + R"(,"convrot":false,"convrot_groupsize":7})", "I8", 64, true, "",
         true, false, 7},
        {"fractional group truncated", "{" + fmt + R"(,"convrot":true,"convrot_groupsize":16.9})", "I8", 64, true, "",
         true, true, 16},
        {"weight not I8", "{" + fmt + "}", "F16", 64, false, "ComfyUI int8_tensorwise weight is not I8: 'm.weight'", false, false, 0},
        {"float8 weight", R"({"format":"float8_e4m3fn"})", "F8_E4M3", 64, true, "", false, false, 0},
        {"float8 E5M2 weight", R"({"format":"float8_e5m2"})", "F8_E5M2", 64, true, "", false, false, 0},
        {"float8 form on a half-precision weight", R"({"format":"float8_e4m3fn"})", "F16", 64, false,
         "tensor 'm.weight' is quantised as 'float8_e4m3fn' but stored as 'F16'", false, false, 0},
        {"float8 forms of the other kind", R"({"format":"float8_e5m2"})", "F8_E4M3", 64, false,
         "tensor 'm.weight' is quantised as 'float8_e5m2' but stored as 'F8_E4M3'", false, false, 0},
        {"a form the engine cannot read", R"({"format":"float8"})", "F16", 64, false,
         "tensor 'm.weight' is quantised as 'float8', a form the engine cannot read", false, false, 0},
        {"4-bit blocks", R"({"format":"nvfp4"})", "I8", 64, false,
         "tensor 'm.weight' is quantised as 'nvfp4', a form the engine cannot read", false, false, 0},
        {"no format", R"({"convrot":false})", "I8", 64, false,
         "tensor 'm.weight' has a quantisation descriptor that names no format", false, false, 0},
        {"convrot number", "{" + fmt + R"(,"convrot":1})", "I8", 64, false,
         "parsing ComfyUI quantization metadata tensor failed: 'm.comfy_quant'", false, false, 0},
        {"not an object", "[1]", "I8", 64, false,
         "parsing ComfyUI quantization metadata tensor failed: 'm.comfy_quant'", false, false, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = make_comfy(dir, "c" + std::to_string(i++), c.desc, c.wdtype, c.cols);
        std::vector<TensorStorage> out;
        std::string error;
        const bool ok = read_safetensors_file(path, out, &error);
        // Unlike the header table, this stops the test at the first case with the wrong outcome.
        ASSERT_EQ(ok, c.ok) << c.label << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error) << c.label;
            continue;
        }
        const TensorStorage* w = find(out, "m.weight");
        const TensorStorage* s = find(out, "m.weight_scale");
        ASSERT_TRUE(w && s) << c.label;
        EXPECT_EQ(w->is_int8_tensorwise, c.int8) << c.label;
        EXPECT_EQ(w->is_convrot, c.convrot) << c.label;
        EXPECT_EQ(w->convrot_group_size, c.group) << c.label;
        // The scale is stored as [8, 1]. Beside an INT8 weight it is flattened to one dimension;
        // beside a float weight it keeps its two.
        EXPECT_EQ(s->n_dims, c.int8 ? 1 : 2) << c.label;
    }
}

TEST(SafetensorsRead, ComfyDescriptorSizeLimits) {
    TempDir dir;
    const std::string body = R"({"format":"int8_tensorwise"})";
    for (size_t size : {(size_t)COMFY_QUANT_MAX_SIZE, (size_t)COMFY_QUANT_MAX_SIZE + 1, (size_t)0}) {
        // Trailing spaces keep the JSON valid, so the length alone decides the outcome. Size 0 is
        // split off because size - body.size() would wrap to a huge count.
        std::string desc = size == 0 ? "" : body + std::string(size - body.size(), ' ');
        const std::string path = make_comfy(dir, "s" + std::to_string(size), desc, "I8", 64);
        std::vector<TensorStorage> out;
        std::string error;
        const bool ok = read_safetensors_file(path, out, &error);
        // The limit itself is still accepted; one byte more and a descriptor of no bytes are
        // refused with the same message.
        EXPECT_EQ(ok, size == COMFY_QUANT_MAX_SIZE) << size;
        if (!ok) {
            EXPECT_EQ(error, "invalid ComfyUI quantization metadata tensor 'm.comfy_quant' in '" + path + "'");
        }
    }
}

TEST(SafetensorsRead, DescriptorWithWrongDtype) {
    TempDir dir;
    std::vector<TensorStorage> out;
    std::string error;
    // The range and size are right for two I8 values, so the dtype is what the reader must object
    // to. The name marks the tensor as a descriptor, with no weight needed beside it.
    const std::string path =
        make_st(dir, "d", R"({"m.comfy_quant":{"dtype":"I8","shape":[2],"data_offsets":[0,2]}})", 2);
    EXPECT_FALSE(read_safetensors_file(path, out, &error));
    EXPECT_EQ(error, "invalid dtype for ComfyUI quantization metadata tensor 'm.comfy_quant'");
}

// ------------------------------------------------------------------ index

TEST(SafetensorsIndex, ShardListCases) {
    TempDir dir;
    const std::string folder = dir.dir().string();
    struct Case {
        const char* label;
        std::string json;
        bool ok;
        std::vector<std::string> shards;  // relative to the folder
        std::string error;
    };
    // Shard paths are taken relative to the index's folder and judged in normalised form. That is
    // why './s' and 's' count once and 'sub/../sub/s' is allowed, while 'sub/../../s' climbs out
    // and is refused. The order follows the first tensor that names a shard: s2 by a, then s1 by
    // b.
    const std::vector<Case> cases = {
        {"two shards in first-use order",
         R"({"metadata":{"total_size":1},"weight_map":{"a":"s2.safetensors","b":"s1.safetensors","c":"s2.safetensors"}})",
         true, {"s2.safetensors", "s1.safetensors"}, ""},
        {"dot segment is the same shard", R"({"weight_map":{"a":"s.safetensors","b":"./s.safetensors"}})", true,
         {"s.safetensors"}, ""},
        {"subfolder", R"({"weight_map":{"a":"sub/../sub/s.safetensors"}})", true, {"sub/s.safetensors"}, ""},
        {"empty map", R"({"weight_map":{}})", false, {}, "safetensors index has no tensors: '{path}'"},
        {"root array", R"([1])", false, {}, "invalid safetensors index '{path}'"},
        {"no weight_map", R"({"x":1})", false, {}, "invalid safetensors index '{path}'"},
        {"number value", R"({"weight_map":{"a":"s.safetensors","b":3}})", false, {},
         "invalid shard path for tensor 'b'"},
        {"not json", R"({"weight_map":)", false, {}, "parsing safetensors index failed: '{path}'"},
        {"names another index", R"({"weight_map":{"a":"other.json"}})", false, {},
         "invalid shard path for tensor 'a'"},
        {"names itself", R"({"weight_map":{"a":"index.json"}})", false, {}, "invalid shard path for tensor 'a'"},
        {"leaves the folder", R"({"weight_map":{"a":"../s.safetensors"}})", false, {},
         "invalid shard path for tensor 'a'"},
        {"leaves through a subfolder", R"({"weight_map":{"a":"sub/../../s.safetensors"}})", false, {},
         "invalid shard path for tensor 'a'"},
        {"absolute outside", R"({"weight_map":{"a":"/etc/passwd"}})", false, {}, "invalid shard path for tensor 'a'"},
        {"the folder itself", R"({"weight_map":{"a":"."}})", false, {}, "invalid shard path for tensor 'a'"},
    };
    // One file is rewritten for the cases, and its name matters: the case that names itself relies
    // on index.json.
    const std::string path = dir.path("index.json");
    for (const Case& c : cases) {
        write_file(path, c.json);
        std::vector<std::string> out;
        std::string error;
        // No shard file is created in this test, so an accepted list shows that the reader judges
        // the path and does not ask for the file.
        const bool ok = read_safetensors_index_file(path, out, &error);
        ASSERT_EQ(ok, c.ok) << c.label << ": " << error;
        if (ok) {
            std::vector<std::string> want;
            for (const std::string& s : c.shards) {
                // Built the way the reader must return it: joined to the folder and free of dot
                // segments.
                want.push_back((std::filesystem::path(folder) / s).lexically_normal().string());
            }
            EXPECT_EQ(out, want) << c.label;
        } else {
            std::string want = c.error;
            size_t at = want.find("{path}");
            if (at != std::string::npos) {
                want.replace(at, 6, path);
            }
            EXPECT_EQ(error, want) << c.label;
        }
    }
    // An absolute shard path inside the index's folder is kept, normalised.
    write_file(path, R"({"weight_map":{"a":")" + folder + R"(//x/./s.safetensors"}})");
    std::vector<std::string> out;
    // '//x/./s' must shrink to '/x/s', which is still inside the folder.
    ASSERT_TRUE(read_safetensors_index_file(path, out));
    EXPECT_EQ(out, std::vector<std::string>{folder + "/x/s.safetensors"});
    std::string error;
    EXPECT_FALSE(read_safetensors_index_file(dir.path("missing.json"), out, &error));
    EXPECT_EQ(error, "failed to open '" + dir.path("missing.json") + "': " + std::strerror(ENOENT));
}

// ------------------------------------------------------------------ writing

TensorWriteInfo info_of(ggml_tensor* t, int n_dims) {
    // Describes a ggml tensor for the whole-file writers. The caller picks n_dims, which may be at
    // most 4, the number of extents a ggml tensor has, while the description has five slots. The
    // tensor is held by pointer, so its context must live until the file is written.
    TensorWriteInfo info;
    for (int i = 0; i < 5; i++) {
        // With n_dims 0 the five extents are 1, which describes a scalar.
        info.ne[i] = i < n_dims ? t->ne[i] : 1;
    }
    info.n_dims = n_dims;
    info.tensor = t;
    return info;
}

TEST(SafetensorsWrite, ExampleLayoutIsByteExact) {
    TempDir dir;
    GgmlCtx g(7);
    // Extents {3, 2} must come out reversed, as shape [2,3], in the header.
    ggml_tensor* w = g.tensor("w", GGML_TYPE_F32, {3, 2}, 1);
    const std::string path = dir.path("w.safetensors");
    std::string error;
    ASSERT_TRUE(write_safetensors_file(path, {info_of(w, 2)}, &error)) << error;
    const Bytes bytes = read_file(path);
    // 8 bytes for the length field, 57 for the header and 24 for six F32 values make 89, so the
    // writer adds no padding.
    ASSERT_EQ(bytes.size(), 89u);
    const std::string header(bytes.begin() + 8, bytes.begin() + 8 + 57);
    EXPECT_EQ(header, R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})");
    // 57 in the first byte shows that the length is written low byte first.
    EXPECT_EQ(bytes[0], 57);
    EXPECT_EQ(Bytes(bytes.begin() + 65, bytes.end()), Bytes((uint8_t*)w->data, (uint8_t*)w->data + 24));
}

TEST(SafetensorsWrite, EmptyListAndRefusals) {
    TempDir dir;
    GgmlCtx g(7);
    std::string error;
    const std::string empty = dir.path("empty.safetensors");
    ASSERT_TRUE(write_safetensors_file(empty, {}, &error));
    // 8 length bytes and the two characters of '{}'.
    EXPECT_EQ(read_file(empty).size(), 10u);
    SafetensorsStreamingWriter sw;
    // With no plans the metadata is the whole file, so file_size() is already final here.
    ASSERT_TRUE(sw.write_metadata(dir.path("empty2.safetensors"), {}, &error));
    EXPECT_EQ(sw.file_size(), 10u);

    ggml_tensor* a = g.tensor("a", GGML_TYPE_F32, {4, 2}, 1);
    // Same name as the tensor above but another shape, so the clash is by name alone.
    ggml_tensor* a2 = g.tensor("a", GGML_TYPE_F32, {3}, 2);
    // 32 values make one whole Q4_0 block, the smallest row that type allows.
    ggml_tensor* q = g.tensor("q", GGML_TYPE_Q4_0, {32}, 3);
    // With the change below, the description says 4 x 3 values, 48 bytes, while the tensor holds
    // 32.
    TensorWriteInfo bad_shape = info_of(a, 2);
    bad_shape.ne[1] = 3;
    // 4 x 2 values match the tensor's 32 bytes, so the byte count agrees and the rule on extents
    // past n_dims has to catch it.
    TensorWriteInfo extent_beyond = info_of(a, 1);
    extent_beyond.ne[1] = 2;  // a non-unit extent beyond n_dims
    extent_beyond.ne[0] = 4;
    TensorWriteInfo null_info;
    struct Case {
        const char* label;
        std::vector<TensorWriteInfo> infos;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"null", {null_info}, "null tensor cannot be written to safetensors"},
        {"quantised", {info_of(q, 1)}, "unsupported safetensors dtype 'q4_0' for tensor 'q'"},
        {"duplicate", {info_of(a, 2), info_of(a2, 1)}, "duplicate tensor name 'a'"},
        {"shape vs bytes", {bad_shape}, "shape of tensor 'a' does not match its byte count"},
        {"extent beyond n_dims", {extent_beyond}, "invalid extents for tensor 'a'"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path(std::string("refused_") + c.label);
        EXPECT_FALSE(write_safetensors_file(path, c.infos, &error)) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.label << ": nothing is written before the checks pass";
    }
}

// The model writers never write over a file a loaded context reads, by
// any name: they refuse, naming it, and the file keeps its bytes.
TEST(ModelWriters, RefuseAFileALoadedContextReads) {
    TempDir dir;
    GgmlCtx g(7);
    ggml_tensor* a = g.tensor("a", GGML_TYPE_F32, {4, 2}, 1);
    // The plan gives the streaming writers the same 4 x 2 shape as the tensor handed to the
    // whole-file writers.
    std::vector<TensorWritePlan> plans(1);
    plans[0].name = "a";
    plans[0].ne[0] = 4;
    plans[0].ne[1] = 2;
    plans[0].n_dims = 2;
    const std::string model = dir.path("model.safetensors");
    const std::string hard = dir.path("hard.safetensors"), soft = dir.path("soft.safetensors");
    const std::string weights = "the weights a context reads";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before it is linked and read.
    std::ofstream(model, std::ios::binary) << weights;
    // A hard link is a second name of equal rank, so resolving its path does not lead back to the
    // model; a check on names alone would miss it.
    std::filesystem::create_hard_link(model, hard);
    std::filesystem::create_symlink(model, soft);
    sd::platform::InputFiles inputs;
    // Marks the model as a file being read, without loading a context.
    inputs.add(model.c_str());
    // The reason names the model as it was registered, even when the output was given as one of
    // the links.
    const std::string reads = "it is '" + model + "', a file the loaded model reads";
    struct Writer {
        const char* label;
        std::function<bool(const std::string&, std::string*)> write;
        std::string text;  // the refusal before the reason, for path <P>
    };
    // The streaming writers are refused in write_metadata, before tensor data is offered. The
    // lambdas capture by reference, so the tensor and the plans must outlive this table.
    const std::vector<Writer> writers = {
        {"safetensors file", [&](const std::string& p, std::string* e) { return write_safetensors_file(p, {info_of(a, 2)}, e); },
         "failed to open '<P>' for writing: "},
        {"safetensors stream",
         [&](const std::string& p, std::string* e) { return SafetensorsStreamingWriter().write_metadata(p, plans, e); },
         "failed to open '<P>' for writing: "},
        {"GGUF file", [&](const std::string& p, std::string* e) { return write_gguf_file(p, {info_of(a, 2)}, e); },
         "failed to write GGUF file '<P>': "},
        {"GGUF stream",
         [&](const std::string& p, std::string* e) { return GGUFStreamingWriter().write_metadata(p, plans, e); },
         "failed to open output file '<P>': "},
    };
    for (const Writer& w : writers) {
        for (const std::string& out : {model, hard, soft}) {
            SCOPED_TRACE(std::string(w.label) + " to " + out);
            std::string error;
            EXPECT_FALSE(w.write(out, &error));
            std::string expected = w.text;
            expected.replace(expected.find("<P>"), 3, out);
            EXPECT_EQ(error, expected + reads);
            // The model is read back whichever name was used, since the three names lead to the
            // same bytes.
            const Bytes kept = read_file(model);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), weights);
        }
        // Any other name is written as before.
        std::string error;
        // A fresh name must work with the same writer and tensors, which shows that the refusal
        // depended on the output file.
        EXPECT_TRUE(w.write(dir.path(std::string("other_") + w.label), &error)) << w.label << ": " << error;
    }
}

TEST(SafetensorsWrite, WholeFileRoundTripIsExact) {
    TempDir dir;
    GgmlCtx g(7);
    // The names run from z to v, so writing order is the reverse of the order the reader returns,
    // and records are matched by name. The I32 tensor has extents of 1 between larger ones, which
    // must survive, and the last tensor is written as a scalar.
    std::vector<TensorWriteInfo> infos = {
        info_of(g.tensor("z.f32", GGML_TYPE_F32, {3, 2, 2}, 1), 3),
        info_of(g.tensor("y.f16", GGML_TYPE_F16, {4, 3}, 2), 2),
        info_of(g.tensor("x.bf16", GGML_TYPE_BF16, {5}, 3), 1),
        info_of(g.tensor("w.i32", GGML_TYPE_I32, {2, 1, 1, 3}, 4), 4),
        info_of(g.tensor("v.scalar", GGML_TYPE_F32, {1}, 5), 0),
    };
    const std::string path = dir.path("rt.safetensors");
    std::string error;
    ASSERT_TRUE(write_safetensors_file(path, infos, &error)) << error;
    std::vector<TensorStorage> out;
    ASSERT_TRUE(read_safetensors_file(path, out, &error)) << error;
    ASSERT_EQ(out.size(), infos.size());
    for (const TensorWriteInfo& info : infos) {
        const TensorStorage* ts = find(out, ggml_get_name(info.tensor));
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(ts->type, info.tensor->type);
        // A scalar written with n_dims 0 comes back with one dimension.
        EXPECT_EQ(ts->n_dims, info.n_dims == 0 ? 1 : info.n_dims);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(ts->ne[i], info.ne[i]);
        }
        const uint8_t* p = (const uint8_t*)info.tensor->data;
        // Compares raw bytes, so half-precision types need no conversion and no rounding can hide
        // a change.
        EXPECT_EQ(read_range(path, ts->offset, ts->nbytes()), Bytes(p, p + ggml_nbytes(info.tensor)));
    }
}

TEST(SafetensorsWrite, StreamingWriterMatchesAndChecks) {
    TempDir dir;
    // 4 x 3 and 5 half-precision values take 24 and 10 bytes, so the second tensor starts at 24
    // and the data section is 34 bytes long.
    std::vector<TensorWritePlan> plans(2);
    plans[0].name = "first";
    plans[0].type = GGML_TYPE_F16;
    plans[0].ne[0] = 4;
    plans[0].ne[1] = 3;
    plans[0].n_dims = 2;
    plans[1].name = "second";
    plans[1].type = GGML_TYPE_F16;
    plans[1].ne[0] = 5;
    plans[1].n_dims = 1;
    Bytes d0(24), d1(10);
    // Fills of 1 to 24 and 100 to 109 share no value, so swapped or misplaced data would show.
    for (size_t i = 0; i < d0.size(); i++) d0[i] = (uint8_t)(i + 1);
    for (size_t i = 0; i < d1.size(); i++) d1[i] = (uint8_t)(100 + i);

    Bytes files[2];
    // Writes the two tensors in plan order and then in reverse. The plan fixes the offsets, so
    // both files must be equal.
    for (int order = 0; order < 2; order++) {
        const std::string path = dir.path("s" + std::to_string(order));
        SafetensorsStreamingWriter w;
        std::string error;
        ASSERT_TRUE(w.write_metadata(path, plans, &error)) << error;
        // Offsets count from the start of the data section and are known once the metadata is
        // written.
        EXPECT_EQ(w.offsets, (std::vector<uint64_t>{0, 24}));
        const size_t first = order == 0 ? 0 : 1;
        ASSERT_TRUE(w.write_tensor(first, first == 0 ? d0.data() : d1.data(), first == 0 ? 24 : 10, &error));
        // Not every tensor is written yet: the file is not put in place.
        EXPECT_FALSE(w.finish(&error));
        // 1 - first is the index of the tensor still missing. The failed finish() must leave the
        // writer usable, since the rest is written next through the same object.
        EXPECT_EQ(error, "tensor '" + plans[1 - first].name + "' was not written to '" + path + "'");
        EXPECT_FALSE(std::filesystem::exists(path)) << "the file has no name before it is finished";
        ASSERT_TRUE(w.write_tensor(1 - first, first == 0 ? d1.data() : d0.data(), first == 0 ? 10 : 24, &error));
        // Refused although tensor 0 has been written already: the size is checked against the
        // plan, 23 against 24, and the refusal must not spoil the finish() below.
        EXPECT_FALSE(w.write_tensor(0, d0.data(), 23, &error));
        EXPECT_EQ(error, "size mismatch while writing tensor 'first'");
        // Two plans give the indexes 0 and 1, so 2 is the first one out of range.
        EXPECT_FALSE(w.write_tensor(2, d0.data(), 24, &error));
        EXPECT_EQ(error, "invalid safetensors tensor index");
        ASSERT_TRUE(w.finish(&error)) << error;
        // A successful finish() ends the file, so a second call has nothing to complete.
        EXPECT_FALSE(w.finish(&error));
        EXPECT_EQ(error, "no file is being written");
        files[order] = read_file(path);
        // file_size() still answers after finish(), and must agree with the file on disk.
        EXPECT_EQ(files[order].size(), w.file_size());
        std::vector<TensorStorage> recs;
        ASSERT_TRUE(read_safetensors_file(path, recs, &error)) << error;
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(read_range(path, find(recs, "first")->offset, 24), d0);
        EXPECT_EQ(read_range(path, find(recs, "second")->offset, 10), d1);
        EXPECT_TRUE(is_safetensors_file(path));
    }
    EXPECT_EQ(files[0], files[1]);
    // Cuts off the 8 length bytes in front and the 34 data bytes at the end.
    const std::string header(files[0].begin() + 8, files[0].end() - 34);
    EXPECT_NE(header.find(R"("data_offsets":[0,24])"), std::string::npos);
    EXPECT_NE(header.find(R"("data_offsets":[24,34])"), std::string::npos);

    // Refused plans: duplicates, extents beyond n_dims, quantised types.
    SafetensorsStreamingWriter w;
    std::string error;
    std::vector<TensorWritePlan> dup = {plans[0], plans[0]};
    EXPECT_FALSE(w.write_metadata(dir.path("dup"), dup, &error));
    EXPECT_EQ(error, "duplicate tensor name 'first'");
    // A refused plan leaves no size behind.
    EXPECT_EQ(w.file_size(), 0u);
    std::vector<TensorWritePlan> beyond = {plans[1]};
    // n_dims is 1 here, so an extent of 2 in the third slot lies past it.
    beyond[0].ne[2] = 2;
    EXPECT_FALSE(w.write_metadata(dir.path("beyond"), beyond, &error));
    EXPECT_EQ(error, "invalid extents for tensor 'second'");
    std::vector<TensorWritePlan> quant = {plans[1]};
    // The type is judged from the plan alone, before tensor data is offered.
    quant[0].type = GGML_TYPE_Q8_0;
    EXPECT_FALSE(w.write_metadata(dir.path("quant"), quant, &error));
    EXPECT_EQ(error, "unsupported safetensors dtype 'q8_0' for tensor 'second'");
}

}  // namespace
