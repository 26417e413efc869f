/*
 * Provides what the model-file tests need to make inputs byte by byte, store them in a temporary
 * directory and read back exact ranges. The two byte builders collect into a public vector and
 * return themselves, so a file layout reads as one chain of calls; one writes little-endian
 * fields, the other pickle opcodes. A small ggml context supplies tensors with predictable bytes
 * for the writers. The free functions are inline so that several test sources can include the
 * header.
 */
#pragma once
// Helpers of the model-file tests: temporary files, byte builders, fixture
// access.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/source_paths.h"
#include "ggml.h"

namespace mio_test {

inline std::string fixture(const std::string& name) {
    return std::string(QD_FIXTURES) + "/model_io/" + name;
}

// A fresh directory under the system temp folder, removed at destruction.
class TempDir {
public:
    // The process id keeps parallel test processes apart and the counter keeps objects within one
    // process apart: the second directory of a process ends in "_1".
    TempDir() {
        static int counter = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("qd_model_io_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
    }
    ~TempDir() {
        // This overload of remove_all reports through the error code, so a directory that cannot
        // be removed does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

using Bytes = std::vector<uint8_t>;

// Both overloads open in binary mode and truncate, so the bytes arrive unchanged and an earlier
// file of that name is replaced.
inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The stream buffer iterator does not skip white space, so the result is the exact content. A file
// that cannot be opened gives an empty result.
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes read_range(const std::string& path, uint64_t offset, uint64_t n) {
    Bytes all = read_file(path);
    // Compares by subtraction because offset + n could wrap. For a file of 100 bytes, offset 90
    // and n 20 are refused since 20 > 10. The result is then empty, which fails a comparison with
    // expected data.
    if (offset > all.size() || n > all.size() - offset) {
        return {};
    }
    return Bytes(all.begin() + (long)offset, all.begin() + (long)(offset + n));
}

inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    // Two digits make one byte, so "0aff" gives 0x0a and 0xff. An odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline nlohmann::json load_json(const std::string& path) {
    // Parsing throws on malformed or empty input, so a missing fixture ends the test instead of
    // passing as an empty document.
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Little-endian byte builder.
struct Builder {
    Bytes b;
    Builder& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Builder& u16(uint16_t v) { return le(v, 2); }
    Builder& u32(uint32_t v) { return le(v, 4); }
    Builder& u64(uint64_t v) { return le(v, 8); }
    // The cast keeps the two's complement pattern: -4 is written as FC followed by seven FF bytes.
    // Tests use this to store negative extents.
    Builder& i64(int64_t v) { return le((uint64_t)v, 8); }
    // Emits the lowest n bytes, least significant first, so le(0x0102, 2) gives 02 01. Higher
    // bytes are dropped, and n must not exceed 8 because the shift would pass the width of v.
    Builder& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
        return *this;
    }
    Builder& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Builder& raw(const Bytes& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Builder& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    // GGUF string: uint64 length then the bytes.
    Builder& gstr(const std::string& s) { return u64(s.size()).raw(s); }
    size_t size() const { return b.size(); }
};

// Pickle program builder.
struct PB {
    Bytes b;
    // A program opens with the PROTO opcode and protocol number 2.
    PB() {
        b.push_back(0x80);
        b.push_back(0x02);
    }
    // Appends one byte as it is; it serves for opcodes and for one-byte arguments alike.
    PB& op(uint8_t o) {
        b.push_back(o);
        return *this;
    }
    PB& raw(const Bytes& r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    PB& str(const std::string& s) {  // BINUNICODE
        op(0x58);
        // BINUNICODE takes a four-byte little-endian length before the text.
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(s.size() >> (8 * i)));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // GLOBAL reads two lines, so neither name may contain a newline.
    PB& global(const std::string& module, const std::string& name) {
        op(0x63);
        b.insert(b.end(), module.begin(), module.end());
        b.push_back('\n');
        b.insert(b.end(), name.begin(), name.end());
        b.push_back('\n');
        return *this;
    }
    // BININT1 carries one unsigned byte, which limits counts, offsets, extents and strides in
    // these programs to 255.
    PB& i1(uint8_t v) { return op(0x4B).op(v); }
    PB& mark() { return op(0x28); }
    // Collects everything pushed since the nearest open mark, so each tuple() needs its own mark()
    // and nested pairs close from the inside out.
    PB& tuple() { return op(0x74); }
    PB& reduce() { return op(0x52); }
    // Opcode 0x29 pushes an empty tuple, the argument list with which reduce then calls the class.
    PB& ordered_dict() { return global("collections", "OrderedDict").op(0x29).reduce(); }
    // The persistent id of a storage: ("storage", class, key, "cpu", count).
    PB& storage(const std::string& cls, const std::string& key, uint8_t count) {
        // Opcode 0x51, BINPERSID, takes the finished tuple off the stack as the persistent id and
        // leaves the object it refers to.
        return mark().str("storage").global("torch", cls).str(key).str("cpu").i1(count).tuple().op(0x51);
    }
    // _rebuild_tensor_v2(storage, offset, size, stride, False, OrderedDict())
    PB& tensor(const std::string& cls, const std::string& key, uint8_t count, uint8_t offset,
               std::vector<uint8_t> size, std::vector<uint8_t> stride) {
        // This mark opens the argument tuple, which is closed only on the last line, after the
        // size and stride tuples have opened and closed their own. Opcode 0x89 pushes False, and
        // the final reduce makes the call.
        global("torch._utils", "_rebuild_tensor_v2").mark();
        storage(cls, key, count).i1(offset);
        mark();
        for (uint8_t s : size) i1(s);
        tuple();
        mark();
        for (uint8_t s : stride) i1(s);
        tuple();
        op(0x89).ordered_dict().tuple().reduce();
        return *this;
    }
    PB& stop() { return op(0x2E); }
};

// A 16 MiB ggml context that owns its tensors' data, for writer tests.
// tensor() fills each byte i with seed + i * step, so tensors differ.
class GgmlCtx {
public:
    explicit GgmlCtx(unsigned step) : step_(step) {
        // With no buffer given ggml allocates its own, and no_alloc is false so that tensor data
        // lies inside it. The 16 MiB cover the tensor headers as well as the data.
        ggml_init_params p = {16 * 1024 * 1024, nullptr, false};
        ctx = ggml_init(p);
    }
    // Frees the tensors too, so pointers returned by tensor() end with this object.
    ~GgmlCtx() { ggml_free(ctx); }
    // A copy would free the same context a second time.
    GgmlCtx(const GgmlCtx&)            = delete;
    GgmlCtx& operator=(const GgmlCtx&) = delete;

    ggml_tensor* tensor(const char* name, ggml_type type, std::vector<int64_t> ne, uint8_t seed) {
        ggml_tensor* t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
        ggml_set_name(t, name);
        uint8_t* p = (uint8_t*)t->data;
        // The pattern wraps modulo 256; seed 1 with step 13 gives 1, 14, 27. It is written without
        // regard to the type, so quantised and float tensors hold arbitrary bits and should be
        // compared by bytes, not by value.
        for (size_t i = 0; i < ggml_nbytes(t); i++) {
            p[i] = (uint8_t)(seed + i * step_);
        }
        return t;
    }

    ggml_context* ctx;

private:
    unsigned step_;
};

}  // namespace mio_test
