/*
 * Reads safetensors files into tensor records, resolves a shard index into a list of files, and
 * writes safetensors either in one go or tensor by tensor. The reader goes through the JSON header
 * twice, first for the ComfyUI quantisation descriptors and then for the tensors that depend on
 * them, and compares all byte ranges at the end. Offsets in the header count from the end of the
 * header, while records carry absolute file positions. Both writers check every tensor and lay out
 * the header before opening the output, and what they write becomes the result only through a
 * final commit. A streaming writer must get its metadata first, then each planned tensor in
 * whatever order, then finish.
 */
#include "model_io/safetensors_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/platform/platform.h"
#include "core/platform/util.h"
#include "model_io/model_io_util.h"

using json = nlohmann::json;
using namespace sd::model_io;

namespace {

// Size of an open stream, or false when it cannot be taken.
bool stream_size(std::istream& in, uint64_t& size) {
    // The size is the position after seeking to the end. The stream is rewound before returning,
    // because callers go on to read the header length from byte 0.
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    if (!in || end < 0) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    size = (uint64_t)end;
    return (bool)in;
}

uint64_t read_le64(const unsigned char* p) {
    uint64_t v = 0;
    // The last byte is the most significant, so the loop runs downwards: bytes 10 01 00 00 00 00
    // 00 00 (hex) give 0x0110, that is 272, on a host of either byte order.
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Parses JSON text up to its first NUL byte (the format pads headers with
// NULs or spaces). Throws nlohmann's parse_error on malformed text.
json parse_json_until_nul(const char* data, size_t size) {
    // Cutting at the NUL keeps padding away from the parser, which would take it for a syntax
    // error: "{}" followed by two NULs is parsed as 2 bytes. Trailing spaces need no such care, as
    // JSON allows them. Empty text throws like other malformed text.
    const void* nul = memchr(data, 0, size);
    size_t len = nul != nullptr ? (size_t)((const char*)nul - data) : size;
    return json::parse(data, data + len);
}

// A non-negative whole number that fits in 64 bits. Numbers with a fraction
// are truncated (data offsets only; shapes must be integers).
bool json_to_u64(const json& v, bool allow_fraction, uint64_t& out) {
    // The unsigned test has to come first: nlohmann's is_number_integer is also true for unsigned
    // numbers, and a value above INT64_MAX read as int64_t would come out negative and be refused.
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) {
            return false;
        }
        out = (uint64_t)i;
        return true;
    }
    if (allow_fraction && v.is_number_float()) {
        double d = v.get<double>();
        // The bound is exactly 2^64, the first double that no longer fits; converting such a
        // value, or NaN, to uint64_t is undefined in C++. So 12.7 gives 12, while -1.0 and 1e20
        // are refused.
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) {
            return false;
        }
        out = (uint64_t)d;
        return true;
    }
    return false;
}

// Takes the half-open range [begin, end) of a descriptor. Neither the order of the two numbers nor
// their fit in the file is checked here, so a caller must do both before it subtracts or seeks.
bool read_data_offsets(const json& desc, uint64_t& begin, uint64_t& end) {
    auto it = desc.find("data_offsets");
    if (it == desc.end() || !it->is_array() || it->size() != 2) {
        return false;
    }
    return json_to_u64((*it)[0], true, begin) && json_to_u64((*it)[1], true, end);
}

// Says how a stored dtype is held in memory: the ggml type of the loaded tensor, and a flag when
// the bytes in the file have another width or encoding than that type. At most one flag is set per
// dtype.
struct DtypeInfo {
    ggml_type type;
    bool f8_e4m3, f8_e5m2, f64, i64;
};

bool dtype_lookup(const std::string& dtype, DtypeInfo& info) {
    // Float8 is widened to F16 and the 64-bit types are narrowed, so the file size and the ggml
    // size differ by a factor of two: ten F64 values take 80 bytes in the file and 40 as F32. The
    // reader's size check depends on these flags. U8 is absent because the reader deals with it
    // before looking here.
    static const std::unordered_map<std::string, DtypeInfo> table = {
        {"F16", {GGML_TYPE_F16, false, false, false, false}},
        {"BF16", {GGML_TYPE_BF16, false, false, false, false}},
        {"F32", {GGML_TYPE_F32, false, false, false, false}},
        {"F64", {GGML_TYPE_F32, false, false, true, false}},
        {"F8_E4M3", {GGML_TYPE_F16, true, false, false, false}},
        {"F8_E5M2", {GGML_TYPE_F16, false, true, false, false}},
        {"I32", {GGML_TYPE_I32, false, false, false, false}},
        {"I64", {GGML_TYPE_I32, false, false, false, true}},
        {"I8", {GGML_TYPE_I8, false, false, false, false}},
    };
    auto it = table.find(dtype);
    if (it == table.end()) {
        return false;
    }
    info = it->second;
    return true;
}

// The integer value of "convrot_groupsize": integers modulo 2^32 as a signed
// 32-bit value, fractions truncated towards zero, booleans as 0 or 1.
bool json_to_group_size(const json& v, int32_t& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number_unsigned()) {
        // Going through uint32_t keeps the low 32 bits: 4294967300 gives 4. In the signed branch
        // below, -4 keeps its value the same way. Whether the result makes sense as a group size
        // is decided later, against the weight.
        out = (int32_t)(uint32_t)v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        out = (int32_t)(uint32_t)(uint64_t)v.get<int64_t>();
        return true;
    }
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast to int64_t that follows is
        // always defined. Truncation comes first: 16.9 gives 16 and -4.9 gives -4.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
            return false;
        }
        out = (int32_t)(uint32_t)(uint64_t)(int64_t)d;
        return true;
    }
    return false;
}

// Loads the JSON stored in the data section as the content of a ".comfy_quant" member; offset is
// an absolute file position. Absent keys keep the defaults of ComfyQuantConfig and unknown keys
// are ignored, but a known key of the wrong kind fails the read.
bool read_comfy_quant_config(std::istream& in, const std::string& path, const std::string& key, uint64_t offset,
                             uint64_t size, ComfyQuantConfig& config, std::string* error) {
    // The size comes from the file, so it is bounded before a buffer of that size is allocated.
    if (size == 0 || size > COMFY_QUANT_MAX_SIZE) {
        set_error(error, "invalid ComfyUI quantization metadata tensor '" + key + "' in '" + path + "'");
        return false;
    }
    std::string buf(size, '\0');
    // A stream left in a failed state would ignore the seek, so its flags are cleared first.
    in.clear();
    in.seekg((std::streamoff)offset, std::ios::beg);
    in.read(&buf[0], (std::streamsize)size);
    if (!in || (uint64_t)in.gcount() != size) {
        set_error(error, "read ComfyUI quantization metadata tensor failed: '" + key + "'");
        return false;
    }
    const std::string parse_failed = "parsing ComfyUI quantization metadata tensor failed: '" + key + "'";
    try {
        json j = parse_json_until_nul(buf.data(), buf.size());
        if (!j.is_object()) {
            set_error(error, parse_failed);
            return false;
        }
        // Fields are gathered in a local value and copied out only when all of them are valid, so
        // config is untouched on failure.
        ComfyQuantConfig c;
        auto it = j.find("format");
        if (it != j.end()) {
            if (!it->is_string()) {
                set_error(error, parse_failed);
                return false;
            }
            c.format = it->get<std::string>();
        }
        it = j.find("convrot");
        if (it != j.end()) {
            if (!it->is_boolean()) {
                set_error(error, parse_failed);
                return false;
            }
            c.convrot = it->get<bool>();
        }
        it = j.find("convrot_groupsize");
        if (it != j.end() && !json_to_group_size(*it, c.convrot_groupsize)) {
            set_error(error, parse_failed);
            return false;
        }
        config = c;
        return true;
    } catch (const std::exception&) {
        set_error(error, parse_failed);
        return false;
    }
}

// The stored dtype of a float8 quantisation form; empty for other forms.
std::string float8_dtype_of(const std::string& format) {
    // The result does two jobs: compared with a tensor's dtype it shows whether descriptor and
    // data agree, and being empty or not it tells is_read_quant_format whether the form is a
    // float8 one.
    if (format == "float8_e4m3fn") {
        return "F8_E4M3";
    }
    if (format == "float8_e5m2") {
        return "F8_E5M2";
    }
    return "";
}

// Quantisation forms the loader reads: INT8 weights with their scales (the
// INT8 product applies them) and float8 weights with theirs (folded into the
// widened weight at load).
bool is_read_quant_format(const std::string& format) {
    return format == "int8_tensorwise" || !float8_dtype_of(format).empty();
}

bool is_power_of_four(int32_t g) {
    // Zero and negative numbers must be turned away here, since they would skip the loop and count
    // as a power of four.
    if (g <= 0) {
        return false;
    }
    // Divides by four while that leaves no remainder: 64 goes to 16, 4 and 1 and passes, while 8
    // goes to 2, which leaves a remainder and fails. 1 passes as the zeroth power.
    while (g > 1) {
        if (g % 4 != 0) {
            return false;
        }
        g /= 4;
    }
    return true;
}

// One record's byte range in the data section.
struct DataSpan {
    // Half-open and relative to the start of the data section, not to the file.
    uint64_t begin, end;
    std::string name;
};

// Records may not share bytes: two records over the same bytes would load
// as each other's values, and one that starts inside another reads part of
// it. Empty records share nothing. Gaps are allowed (writers pad records for
// alignment) and said once at debug level.
bool check_data_spans(std::vector<DataSpan>& spans, uint64_t data_size, const std::string& path,
                      std::string* error) {
    // Once sorted by start, a span needs comparing only with the furthest end so far. With [0, 8),
    // [8, 16) and [12, 20) the second merely touches the first, but the third starts at 12, before
    // 16, and is reported as an overlap.
    std::stable_sort(spans.begin(), spans.end(), [](const DataSpan& a, const DataSpan& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    uint64_t covered_end = 0, unused = 0;
    const DataSpan* last = nullptr;
    for (const DataSpan& span : spans) {
        if (span.begin == span.end) {
            continue;
        }
        if (last != nullptr && span.begin < covered_end) {
            set_error(error, "tensors '" + last->name + "' and '" + span.name + "' of '" + path +
                                 "' overlap (data offsets [" + std::to_string(last->begin) + ", " +
                                 std::to_string(last->end) + ") and [" + std::to_string(span.begin) + ", " +
                                 std::to_string(span.end) + "))");
            return false;
        }
        // The overlap test above guarantees begin >= covered_end, so this cannot wrap. As
        // covered_end starts at 0, a gap before the first tensor counts too: [0, 8) and [16, 24)
        // in 32 bytes of data leave 8 + 8 = 16 unused.
        unused += span.begin - covered_end;
        covered_end = span.end;
        last = &span;
    }
    // Spans have to be within data_size when they are added to the list, otherwise this
    // subtraction would wrap. The reader adds a span only after checking that.
    unused += data_size - covered_end;
    if (unused > 0) {
        LOG_DEBUG("'%s': %llu bytes of the data section belong to no tensor", path.c_str(),
                  (unsigned long long)unused);
    }
    return true;
}

// Does the whole read and lets exceptions such as bad_alloc through to read_safetensors_file,
// which turns them into error texts. The stream is used for the header and then only for
// descriptors; tensor data is located and measured but not read.
bool read_safetensors_impl(const std::string& path, std::vector<TensorStorage>& out, std::string* error,
                           std::map<std::string, std::string>* metadata) {
    sd::platform::FileInputStream in(path);
    if (!in) {
        set_error(error, in.open_error());
        return false;
    }
    const std::string invalid_file = "invalid safetensor file '" + path + "'";
    uint64_t file_size = 0;
    if (!stream_size(in, file_size)) {
        set_error(error, "failed to open '" + path + "'");
        return false;
    }
    // The file must hold more than its 8-byte length field; this also makes file_size - 8 below
    // free of wrap-around.
    if (file_size <= 8) {
        set_error(error, invalid_file);
        return false;
    }
    unsigned char len_bytes[8];
    in.read((char*)len_bytes, 8);
    if (!in) {
        set_error(error, "read safetensors header size failed: '" + path + "'");
        return false;
    }
    const uint64_t header_size = read_le64(len_bytes);
    // Written as a subtraction because header_size + 8 could wrap for a huge length field. Both
    // limits are applied before the header buffer is allocated.
    if (header_size > file_size - 8 || header_size > SAFETENSORS_MAX_HEADER_SIZE) {
        set_error(error, invalid_file);
        return false;
    }
    std::string header(header_size, '\0');
    if (header_size > 0) {
        in.read(&header[0], (std::streamsize)header_size);
        if (!in) {
            set_error(error, "read safetensors header failed: '" + path + "'");
            return false;
        }
    }

    json root;
    try {
        const char* text = header.data();
        size_t len = header.size();
        // A leading UTF-8 byte-order mark is skipped.
        if (len >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB &&
            (unsigned char)text[2] == 0xBF) {
            text += 3;
            len -= 3;
        }
        root = parse_json_until_nul(text, len);
    } catch (const std::exception&) {
        set_error(error, "parsing safetensors header failed: '" + path + "'");
        return false;
    }
    if (!root.is_object()) {
        set_error(error, "invalid safetensors header in '" + path + "': not a JSON object");
        return false;
    }

    // Data begins right after the length field and the header: a header of 100 bytes puts it at
    // 108. The check on header_size ensures that data_size cannot wrap.
    const uint64_t data_start = header_size + 8;
    const uint64_t data_size = file_size - data_start;

    if (metadata != nullptr) {
        // Old entries go even when the file has no metadata member. Values that are not strings
        // are skipped without an error. The map is filled before the tensors are checked, so it
        // can hold entries although the read fails later.
        metadata->clear();
        auto it = root.find("__metadata__");
        if (it != root.end() && it->is_object()) {
            for (auto& m : it->items()) {
                if (m.value().is_string()) {
                    (*metadata)[m.key()] = m.value().get<std::string>();
                }
            }
        }
    }

    // Returns false whatever happens, so that callers can report and leave in one statement.
    auto malformed = [&](const std::string& name) {
        set_error(error, "invalid tensor description for '" + name + "' in '" + path + "'");
        return false;
    };
    // Reads a descriptor's data offsets, checked against the data section.
    auto data_range = [&](const json& desc, const std::string& name, uint64_t& begin, uint64_t& end) {
        if (!read_data_offsets(desc, begin, end)) {
            return malformed(name);
        }
        // After this check end - begin cannot wrap and data_start + begin lies within the file;
        // later code uses both without testing again. An empty range at the very end of the data
        // is accepted.
        if (end < begin || end > data_size) {
            set_error(error, "data offsets out of bounds for tensor '" + name + "'");
            return false;
        }
        return true;
    };

    // The byte ranges of every member that holds data, for the overlap check.
    std::vector<DataSpan> spans;

    // Descriptor pass: ComfyUI quantisation metadata, keyed by layer name.
    std::unordered_map<std::string, ComfyQuantConfig> quant_configs;
    // A pass of its own, so that every layer's descriptor is known before the tensor pass looks at
    // weights and scales, whatever order the members come in.
    for (auto& item : root.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__" || !ends_with(name, ".comfy_quant")) {
            continue;
        }
        const json& desc = item.value();
        if (!desc.is_object()) {
            return malformed(name);
        }
        std::string dtype;
        auto dt = desc.find("dtype");
        if (dt != desc.end()) {
            if (!dt->is_string()) {
                return malformed(name);
            }
            dtype = dt->get<std::string>();
        }
        if (dtype != "U8") {
            set_error(error, "invalid dtype for ComfyUI quantization metadata tensor '" + name + "'");
            return false;
        }
        uint64_t begin = 0, end = 0;
        if (!data_range(desc, name, begin, end)) {
            return false;
        }
        spans.push_back({begin, end, name});
        ComfyQuantConfig config;
        // The offsets are relative to the data section, so data_start is added to get the file
        // position to seek to.
        if (!read_comfy_quant_config(in, path, name, data_start + begin, end - begin, config, error)) {
            return false;
        }
        // 12 is the length of ".comfy_quant": "blocks.0.comfy_quant" is filed under "blocks.0",
        // the key that the tensor pass gets by cutting ".weight" or ".weight_scale" from a name.
        const std::string layer = name.substr(0, name.size() - 12);
        // Only the forms the loader reads are accepted: any other would load
        // its stored bytes as if they were plain values.
        if (config.format.empty()) {
            set_error(error, "tensor '" + layer + ".weight' has a quantisation descriptor that names no format");
            return false;
        }
        if (!is_read_quant_format(config.format)) {
            set_error(error, "tensor '" + layer + ".weight' is quantised as '" + config.format +
                                 "', a form the engine cannot read");
            return false;
        }
        quant_configs[layer] = config;
    }

    // Cleared only now, so a failure in the header or in a descriptor leaves the caller's list as
    // it was.
    out.clear();

    for (auto& item : root.items()) {
        const std::string& name = item.key();
        if (name == "__metadata__") {
            continue;
        }
        const json& desc = item.value();
        if (!desc.is_object()) {
            return malformed(name);
        }
        auto dt = desc.find("dtype");
        if (dt == desc.end() || !dt->is_string()) {
            return malformed(name);
        }
        const std::string dtype = dt->get<std::string>();
        if (dtype == "U8") {
            // No record, but its bytes are still its own (descriptors are
            // already counted).
            uint64_t begin = 0, end = 0;
            // A U8 member with unusable offsets is left out of the overlap check rather than
            // failing the read, unlike members that become records.
            if (!ends_with(name, ".comfy_quant") && read_data_offsets(desc, begin, end) && begin <= end &&
                end <= data_size) {
                spans.push_back({begin, end, name});
            }
            continue;
        }
        uint64_t begin = 0, end = 0;
        if (!data_range(desc, name, begin, end)) {
            return false;
        }
        spans.push_back({begin, end, name});
        DtypeInfo info;
        if (!dtype_lookup(dtype, info)) {
            set_error(error, "unsupported dtype '" + dtype + "' (tensor '" + name + "')");
            return false;
        }
        std::vector<int64_t> shape;
        auto sh = desc.find("shape");
        // A missing, null or empty shape means a tensor without dimensions, which becomes a record
        // with n_dims 1 further down.
        if (sh != desc.end() && !sh->is_null()) {
            if (!sh->is_array()) {
                return malformed(name);
            }
            if (sh->size() > 5) {
                set_error(error, "invalid tensor '" + name + "'");
                return false;
            }
            for (const json& e : *sh) {
                uint64_t v = 0;
                // Fractions are not allowed here, so even 2.0 is refused. The INT64_MAX bound
                // keeps the cast to the signed extent from turning negative. An extent of zero is
                // valid.
                if (!json_to_u64(e, false, v) || v > (uint64_t)INT64_MAX) {
                    set_error(error, "invalid shape for tensor '" + name + "' in '" + path + "'");
                    return false;
                }
                shape.push_back((int64_t)v);
            }
        }

        TensorStorage ts;
        ts.name = name;
        ts.type = info.type;
        ts.is_f8_e4m3 = info.f8_e4m3;
        ts.is_f8_e5m2 = info.f8_e5m2;
        ts.is_f64 = info.f64;
        ts.is_i64 = info.i64;
        const int n = (int)shape.size();
        for (int i = 0; i < n; i++) {
            // Safetensors lists the slowest dimension first and ggml the fastest, so the order is
            // reversed: shape [320, 768] becomes ne[0] = 768, ne[1] = 320.
            ts.ne[i] = shape[n - 1 - i];
        }
        ts.n_dims = n == 0 ? 1 : n;
        // Absolute from here on: a reader of the record can seek to it without knowing the header
        // size.
        ts.offset = data_start + begin;

        // Element and byte counts must fit: a forged shape must not wrap
        // around to match a small byte range.
        uint64_t nbytes = 0;
        if (!tensor_byte_size(ts.type, ts.ne, 5, nbytes)) {
            set_error(error, "invalid shape for tensor '" + name + "' in '" + path + "'");
            return false;
        }

        if (ends_with(name, ".weight")) {
            // 7 is the length of ".weight", which leaves the layer name used as key in the
            // descriptor pass.
            auto q = quant_configs.find(name.substr(0, name.size() - 7));
            if (q != quant_configs.end() && q->second.format == "int8_tensorwise") {
                if (ts.type != GGML_TYPE_I8) {
                    set_error(error, "ComfyUI int8_tensorwise weight is not I8: '" + name + "'");
                    return false;
                }
                if (q->second.convrot) {
                    const int32_t g = q->second.convrot_groupsize;
                    // The power test has to run first, since it rules out a zero divisor. A group
                    // must also divide the row length: with groups of 16, a row of 768 passes and
                    // one of 770 leaves 2 over and is refused.
                    if (!is_power_of_four(g) || ts.ne[0] % g != 0) {
                        set_error(error, "invalid ComfyUI convrot group size for tensor '" + name + "'");
                        return false;
                    }
                }
                ts.is_int8_tensorwise = true;
                ts.is_convrot = q->second.convrot;
                ts.convrot_group_size = q->second.convrot_groupsize;
            } else if (q != quant_configs.end() && float8_dtype_of(q->second.format) != dtype) {
                set_error(error, "tensor '" + name + "' is quantised as '" + q->second.format + "' but stored as '" +
                                     dtype + "'");
                return false;
            }
        } else if (ends_with(name, ".weight_scale")) {
            auto q = quant_configs.find(name.substr(0, name.size() - 13));
            if (q != quant_configs.end() && q->second.format == "int8_tensorwise" && ts.n_dims == 2 &&
                ts.ne[0] == 1) {
                // Turns a column of scales into a plain vector: shape [320, 1] arrives as ne {1,
                // 320} and becomes {320, 1} with one dimension. The element count, and with it the
                // byte size computed above, stays the same.
                ts.ne[0] = ts.ne[1];
                ts.ne[1] = 1;
                ts.n_dims = 1;
            }
        }

        // Compares the bytes in the file with nbytes, which is counted in the ggml type. For 100
        // elements float8 has range 100 against nbytes 200, and F64 has range 800 against 400. The
        // INT64_MAX tests come first so that doubling cannot wrap to a false match.
        const uint64_t range = end - begin;
        bool size_ok;
        if (ts.is_f8_e4m3 || ts.is_f8_e5m2) {
            size_ok = range <= (uint64_t)INT64_MAX && 2 * range == nbytes;
        } else if (ts.is_f64 || ts.is_i64) {
            size_ok = nbytes <= (uint64_t)INT64_MAX && 2 * nbytes == range;
        } else {
            size_ok = nbytes == range;
        }
        if (!size_ok) {
            set_error(error, "size mismatch for tensor '" + name + "' (" + dtype + ")");
            return false;
        }
        out.push_back(ts);
    }
    // An INT8 tensorwise weight cannot be used without its scale: refuse the
    // file here rather than fail deep inside model construction.
    std::set<std::string> names;
    // Scales can come after their weights in the header, so this check waits until all records
    // exist. A scale stored as U8 made no record and therefore counts as missing.
    for (const TensorStorage& ts : out) {
        names.insert(ts.name);
    }
    for (const TensorStorage& ts : out) {
        // The flag is set only on names ending in ".weight", so cutting 7 characters is always in
        // range.
        if (ts.is_int8_tensorwise && !names.count(ts.name.substr(0, ts.name.size() - 7) + ".weight_scale")) {
            set_error(error, "ComfyUI int8_tensorwise weight has no weight_scale: '" + ts.name + "'");
            return false;
        }
    }
    // Runs last because it needs the spans of descriptors, U8 members and tensors together.
    if (!check_data_spans(spans, data_size, path, error)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

// A probe that tells the format from the length field and from whether the header parses as JSON.
// It does not look at what the JSON says, so true is no promise that read_safetensors_file will
// accept the file. Failures of any kind, exceptions included, give false without a reason.
bool is_safetensors_file(const std::string& path) {
    try {
        sd::platform::FileInputStream in(path);
        if (!in) {
            return false;
        }
        uint64_t file_size = 0;
        if (!stream_size(in, file_size) || file_size <= 8) {
            return false;
        }
        unsigned char len_bytes[8];
        in.read((char*)len_bytes, 8);
        if (!in) {
            return false;
        }
        const uint64_t n = read_le64(len_bytes);
        // The limits apply before allocation, so a file of another format, whose first 8 bytes
        // usually read as a huge number, is turned away cheaply.
        if (n < 3 || n > file_size - 8 || n > SAFETENSORS_MAX_HEADER_SIZE) {
            return false;
        }
        std::string header(n, '\0');
        in.read(&header[0], (std::streamsize)n);
        if (!in) {
            return false;
        }
        parse_json_until_nul(header.data(), header.size());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& out, std::string* error,
                           std::map<std::string, std::string>* metadata) {
    try {
        return read_safetensors_impl(path, out, error, metadata);
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    } catch (const std::exception& e) {
        set_error(error, "failed to read safetensors file '" + path + "': " + e.what());
        return false;
    }
}

// ------------------------------------------------------------------ index

namespace {

namespace fs = std::filesystem;

// True when `inner` (lexically normal) lies strictly inside folder `base`
// (lexically normal, possibly empty for the current folder).
bool path_is_inside(const fs::path& base, const fs::path& inner) {
    // Compares whole path components rather than text, so "models2/x" is not taken to be inside
    // "models". Empty parts, as left by a trailing slash, and "." are dropped to make "m/a/" and
    // "m/a" equal.
    std::vector<fs::path> b, p;
    for (const auto& part : base) {
        if (!part.empty() && part != ".") {
            b.push_back(part);
        }
    }
    for (const auto& part : inner) {
        if (!part.empty() && part != ".") {
            p.push_back(part);
        }
    }
    // Requiring more parts than the base refuses the folder itself, and keeps p[i] in range in the
    // loop below.
    if (base.is_absolute() != inner.is_absolute() || p.size() <= b.size()) {
        return false;
    }
    for (size_t i = 0; i < b.size(); i++) {
        if (p[i] != b[i]) {
            return false;
        }
    }
    // Normalising a relative path can leave ".." only at its front. With an empty base nothing is
    // compared above, so "../x" would pass if it were not caught here.
    for (size_t i = b.size(); i < p.size(); i++) {
        if (p[i] == "..") {
            return false;
        }
    }
    return true;
}

}  // namespace

// Lists each shard named in "weight_map" once, as a path made from the index's own folder. Only
// the paths are checked; whether the shards exist is left to whoever opens them.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& out, std::string* error) {
    out.clear();
    try {
        sd::platform::FileInputStream in(path);
        if (!in) {
            set_error(error, in.open_error());
            return false;
        }
        json root;
        try {
            root = json::parse(in);
        } catch (const json::exception&) {
            set_error(error, "parsing safetensors index failed: '" + path + "'");
            return false;
        }
        if (!root.is_object()) {
            set_error(error, "invalid safetensors index '" + path + "'");
            return false;
        }
        auto wm = root.find("weight_map");
        if (wm == root.end() || !wm->is_object()) {
            set_error(error, "invalid safetensors index '" + path + "'");
            return false;
        }
        // Normalised in the same way as the shard paths below, because path_is_inside compares
        // part by part and would see "m/./a" and "m/b/../a" as different folders.
        const fs::path folder = fs::path(path).parent_path().lexically_normal();
        std::unordered_set<std::string> seen;
        for (auto& item : wm->items()) {
            const std::string& key = item.key();
            if (!item.value().is_string()) {
                set_error(error, "invalid shard path for tensor '" + key + "'");
                return false;
            }
            const fs::path shard(item.value().get<std::string>());
            // Relative shards are taken from the index's folder, not from the working directory.
            // For an index in "models/a", the shard "../b.safetensors" resolves to
            // "models/b.safetensors" and is then refused as outside.
            fs::path resolved = shard.is_absolute() ? shard : fs::path(path).parent_path() / shard;
            resolved = resolved.lexically_normal();
            // A shard must be a file inside the index's folder, and must not
            // be an index itself (that would open indexes without end).
            std::string ext = resolved.extension().string();
            // Lower-casing makes the test below catch ".JSON" as well. The cast to unsigned char
            // is needed because tolower is undefined for negative values.
            for (char& c : ext) {
                c = (char)tolower((unsigned char)c);
            }
            if (shard.empty() || !path_is_inside(folder, resolved) || ext == ".json") {
                set_error(error, "invalid shard path for tensor '" + key + "'");
                return false;
            }
            std::string s = resolved.string();
            // Many tensors usually share one shard, so the set lets a path through only the first
            // time it appears.
            if (seen.insert(s).second) {
                out.push_back(s);
            }
        }
        if (out.empty()) {
            set_error(error, "safetensors index has no tensors: '" + path + "'");
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while reading '" + path + "'");
        return false;
    } catch (const std::exception& e) {
        set_error(error, "failed to read safetensors index '" + path + "': " + e.what());
        return false;
    }
}

// ------------------------------------------------------------------ writing

bool tensor_write_plan_nbytes(const TensorWritePlan& plan, uint64_t& nbytes) {
    // The layout and the check on each write both use this function, so they agree on a tensor's
    // size. It fails when the byte count cannot be computed for the plan's type and extents.
    return tensor_byte_size(plan.type, plan.ne, 5, nbytes);
}

StreamingModelWriter::StreamingModelWriter() = default;

StreamingModelWriter::~StreamingModelWriter() = default;

// Starts a new output and drops an unfinished one. The plans must be in place before this call,
// since it creates one "written" mark for each of them.
bool StreamingModelWriter::open_output(const std::string& path, std::string& reason) {
    discard_output();
    output_ = sd::platform::ReplacementFile::open(path, reason);
    if (output_ == nullptr) {
        return false;
    }
    output_path_ = path;
    written_.assign(plans.size(), false);
    return true;
}

// Lets go of the output without a commit. Afterwards writes and finish fail with "no file is being
// written" until open_output succeeds again.
void StreamingModelWriter::discard_output() {
    output_.reset();
    written_.clear();
}

// Writes raw bytes at a file position, for parts such as the header that are no planned tensor; it
// marks nothing as written.
bool StreamingModelWriter::write_output(uint64_t pos, const void* data, size_t length, std::string& reason) {
    if (output_ == nullptr) {
        reason = "no file is being written";
        return false;
    }
    return output_->write_at(pos, data, length, reason);
}

bool StreamingModelWriter::write_planned_tensor(size_t index, uint64_t pos, const void* data, uint64_t nbytes,
                                                const std::string& target, std::string* error) {
    const TensorWritePlan& plan = plans[index];
    uint64_t expected = 0;
    // A partial or oversized buffer is refused as a whole, since extra bytes would run into the
    // next tensor and missing ones would leave a hole.
    if (!tensor_write_plan_nbytes(plan, expected) || nbytes != expected) {
        set_error(error, "size mismatch while writing tensor '" + plan.name + "'");
        return false;
    }
    if (output_ == nullptr || index >= written_.size()) {
        set_error(error, "failed to seek output for tensor '" + plan.name + "': no file is being written");
        return false;
    }
    std::string reason;
    // A tensor without bytes needs no write, and its data may be null, but it is still marked
    // below so that finish does not report it as missing.
    if (nbytes > 0 && !output_->write_at(pos, data, static_cast<size_t>(nbytes), reason)) {
        set_error(error, with_reason("failed to write tensor '" + plan.name + "'" + target, reason));
        return false;
    }
    // Set only after the write succeeded, so a failed tensor still counts as unwritten and can be
    // tried again.
    written_[index] = true;
    return true;
}

// A hook for formats that store something after their tensors. finish calls it while the output is
// still open, so an override can use write_output; returning false prevents the commit. By default
// there is nothing to add.
bool StreamingModelWriter::write_trailer(std::string&) { return true; }

// Completes the file once every plan has been written. A missing tensor is an error that can be
// mended by writing it and calling finish again; a failed trailer or commit gives up the output.
bool StreamingModelWriter::finish(std::string* error) {
    if (output_ == nullptr) {
        set_error(error, "no file is being written");
        return false;
    }
    for (size_t i = 0; i < written_.size(); i++) {
        if (!written_[i]) {
            // The file stays open: the tensor may still be written.
            set_error(error, "tensor '" + plans[i].name + "' was not written to '" + output_path_ + "'");
            return false;
        }
    }
    std::string reason;
    const bool trailer = write_trailer(reason);
    // Taken out of the member only after the trailer, which may still write through it. From here
    // the writer holds no file whatever the outcome, so a second finish reports that none is being
    // written.
    const std::unique_ptr<sd::platform::ReplacementFile> out = std::move(output_);
    written_.clear();
    if (!trailer || !out->commit(reason)) {
        set_error(error, with_reason(finish_failure_text(output_path_), reason));
        return false;
    }
    return true;
}

// The types the writers can store, each under its own name and without conversion. Other types,
// such as block-quantised ones and I8, give false and leave dtype as it was.
bool ggml_type_to_safetensors_dtype(ggml_type type, std::string& dtype) {
    switch (type) {
        case GGML_TYPE_F32:
            dtype = "F32";
            return true;
        case GGML_TYPE_F16:
            dtype = "F16";
            return true;
        case GGML_TYPE_I32:
            dtype = "I32";
            return true;
        case GGML_TYPE_BF16:
            dtype = "BF16";
            return true;
        default:
            return false;
    }
}

namespace {

// Checks that apply to every tensor a writer is given: a dimension count of
// 0 to 5, no negative extent, extents beyond the count equal to 1.
bool check_extents(const std::string& name, const int64_t* ne, int32_t n_dims, std::string* error) {
    // A shape is written from the first n_dims extents only, while sizes are computed from all
    // five. With n_dims 2, {4, 3, 1, 1, 1} is fine, but {4, 3, 2, 1, 1} would describe 12 elements
    // and store 24.
    bool ok = n_dims >= 0 && n_dims <= 5;
    for (int i = 0; ok && i < 5; i++) {
        if (ne[i] < 0 || (i >= n_dims && ne[i] != 1)) {
            ok = false;
        }
    }
    if (!ok) {
        set_error(error, "invalid extents for tensor '" + name + "'");
    }
    return ok;
}

// Builds one tensor's header entry, with begin and end relative to the data section. The ordered
// JSON type keeps the keys in the order they are set.
nlohmann::ordered_json member_value(const std::string& dtype, const int64_t* ne, int32_t n_dims, uint64_t begin,
                                    uint64_t end) {
    nlohmann::ordered_json shape = nlohmann::ordered_json::array();
    // Undoes the reversal made when reading: ne {768, 320} is written as [320, 768]. With n_dims 0
    // the shape is an empty array.
    for (int i = n_dims - 1; i >= 0; i--) {
        shape.push_back(ne[i]);
    }
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["dtype"] = dtype;
    value["shape"] = shape;
    value["data_offsets"] = nlohmann::ordered_json::array({begin, end});
    return value;
}

bool serialize_header(const nlohmann::ordered_json& header, std::string& text, std::string* error) {
    try {
        // dump throws on strings that are not UTF-8. Tensor names are the only strings in the
        // header that come from the caller, hence the message below.
        text = header.dump();
        return true;
    } catch (const json::exception&) {
        set_error(error, "tensor name is not valid UTF-8");
        return false;
    }
}

// The length field and the header text, as the file starts.
std::string header_bytes(const std::string& text) {
    std::string bytes(8, '\0');
    const uint64_t n = text.size();
    // Stores the length lowest byte first, the form read_le64 expects: 300 becomes 2C 01 and six
    // zeros. No padding is added, so data starts exactly at 8 plus the length of the text.
    for (int i = 0; i < 8; i++) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    }
    return bytes + text;
}

}  // namespace

// Writes tensors already in memory. The first loop checks all of them and builds the header, and
// the file is opened only afterwards, so bad input never touches the output path.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& infos, std::string* error) {
    try {
        nlohmann::ordered_json header = nlohmann::ordered_json::object();
        std::unordered_set<std::string> names;
        // Where the next tensor starts in the data section. Tensors are packed without gaps: sizes
        // 16 and 8 give [0, 16) and [16, 24).
        uint64_t running = 0;
        for (const TensorWriteInfo& info : infos) {
            if (info.tensor == nullptr) {
                set_error(error, "null tensor cannot be written to safetensors");
                return false;
            }
            const std::string name = ggml_get_name(info.tensor);
            std::string dtype;
            if (!ggml_type_to_safetensors_dtype(info.tensor->type, dtype)) {
                set_error(error, "unsupported safetensors dtype '" + std::string(ggml_type_name(info.tensor->type)) +
                                     "' for tensor '" + name + "'");
                return false;
            }
            if (!check_extents(name, info.ne, info.n_dims, error)) {
                return false;
            }
            const uint64_t size = ggml_nbytes(info.tensor);
            uint64_t shape_bytes = 0;
            // The extents to write come from info and may differ from the tensor's own, but must
            // cover the same bytes: 12 F32 values (48 bytes) may be written as 4 by 3, not as 4 by
            // 4. The reader would refuse a mismatch.
            if (!tensor_byte_size(info.tensor->type, info.ne, 5, shape_bytes) || shape_bytes != size) {
                set_error(error, "shape of tensor '" + name + "' does not match its byte count");
                return false;
            }
            if (info.tensor->data == nullptr && size > 0) {
                set_error(error, "tensor '" + name + "' has no data");
                return false;
            }
            // A second entry of the same name would replace the first in the JSON object, leaving
            // the first tensor's bytes without an owner.
            if (!names.insert(name).second) {
                set_error(error, "duplicate tensor name '" + name + "'");
                return false;
            }
            header[name] = member_value(dtype, info.ne, info.n_dims, running, running + size);
            running += size;
        }
        std::string text;
        if (!serialize_header(header, text, error)) {
            return false;
        }
        std::string reason;
        std::unique_ptr<sd::platform::ReplacementFile> out = sd::platform::ReplacementFile::open(path, reason);
        if (out == nullptr) {
            set_error(error, with_reason("failed to open '" + path + "' for writing", reason));
            return false;
        }
        LOG_INFO("trying to save tensors to %s", path.c_str());
        const std::string head = header_bytes(text);
        if (!out->write(head.data(), head.size(), reason)) {
            set_error(error, with_reason("failed to write safetensors header to '" + path + "'", reason));
            return false;
        }
        // Has to follow the same order as the loop that assigned the offsets, because these writes
        // are sequential and nothing else ties a tensor to its range.
        for (const TensorWriteInfo& info : infos) {
            const uint64_t size = ggml_nbytes(info.tensor);
            if (!out->write(info.tensor->data, size, reason)) {
                set_error(error, with_reason("failed to write tensor '" + std::string(ggml_get_name(info.tensor)) +
                                                 "' to '" + path + "'",
                                             reason));
                return false;
            }
        }
        // Until this succeeds the output is not complete; the returns above drop it without a
        // commit.
        if (!out->commit(reason)) {
            set_error(error, with_reason("failed to write safetensors header to '" + path + "'", reason));
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        set_error(error, "out of memory while writing '" + path + "'");
        return false;
    }
}

// Lays out the file from the plans alone, before any data exists, and writes the header. State
// from an earlier run is reset first, so one writer can serve several files. On success
// write_tensor can be called for each plan, then finish.
bool SafetensorsStreamingWriter::write_metadata(const std::string& path_, const std::vector<TensorWritePlan>& plans_,
                                                std::string* error) {
    discard_output();
    path = path_;
    plans = plans_;
    offsets.assign(plans.size(), 0);
    data_start = 0;
    total_size = 0;
    try {
        nlohmann::ordered_json header = nlohmann::ordered_json::object();
        std::unordered_set<std::string> names;
        uint64_t running = 0;
        for (size_t i = 0; i < plans.size(); i++) {
            const TensorWritePlan& plan = plans[i];
            std::string dtype;
            if (!ggml_type_to_safetensors_dtype(plan.type, dtype)) {
                set_error(error, "unsupported safetensors dtype '" + std::string(ggml_type_name(plan.type)) +
                                     "' for tensor '" + plan.name + "'");
                return false;
            }
            if (!check_extents(plan.name, plan.ne, plan.n_dims, error)) {
                return false;
            }
            uint64_t size = 0;
            // checked_add puts the tensor's end into size, which proves that the running total
            // still fits in 64 bits; the subtraction below restores the length. With running 16
            // and size 8, size becomes 24 and then 8 again.
            if (!tensor_write_plan_nbytes(plan, size) || !checked_add(running, size, size)) {
                set_error(error, "invalid extents for tensor '" + plan.name + "'");
                return false;
            }
            size -= running;
            if (!names.insert(plan.name).second) {
                set_error(error, "duplicate tensor name '" + plan.name + "'");
                return false;
            }
            header[plan.name] = member_value(dtype, plan.ne, plan.n_dims, running, running + size);
            // Kept so that write_tensor can place tensors in an order of the caller's choosing.
            offsets[i] = running;
            running += size;
        }
        std::string text;
        if (!serialize_header(header, text, error)) {
            return false;
        }
        // The 8 bytes are the length field in front of the text. This must match what header_bytes
        // produces, as every tensor position is counted from here.
        data_start = text.size() + 8;
        LOG_INFO("trying to save tensors to %s", path.c_str());
        std::string reason;
        if (!open_output(path, reason)) {
            set_error(error, with_reason("failed to open '" + path + "' for writing", reason));
            return false;
        }
        const std::string head = header_bytes(text);
        if (!write_output(0, head.data(), head.size(), reason)) {
            // Without a header the file is useless, so the output is dropped and later
            // write_tensor calls are refused.
            discard_output();
            set_error(error, with_reason("failed to write safetensors header to '" + path + "'", reason));
            return false;
        }
        // The size of the whole file, set only once the header is written; after a failure it
        // stays 0.
        total_size = data_start + running;
        return true;
    } catch (const std::bad_alloc&) {
        discard_output();
        set_error(error, "out of memory while writing '" + path + "'");
        return false;
    }
}

bool SafetensorsStreamingWriter::write_tensor(size_t index, const void* data, uint64_t nbytes, std::string* error) {
    if (index >= plans.size() || index >= offsets.size()) {
        set_error(error, "invalid safetensors tensor index");
        return false;
    }
    // Turns the tensor's place in the data section into a file position. The base class checks the
    // byte count, writes and marks the tensor; the text passed along only completes its error
    // message.
    return write_planned_tensor(index, data_start + offsets[index], data, nbytes, " to '" + path + "'", error);
}

// Gives the shared finish the wording for this format when the trailer or the commit fails.
std::string SafetensorsStreamingWriter::finish_failure_text(const std::string& file) const {
    return "failed to write safetensors file '" + file + "'";
}
