#pragma once
// A minimal safetensors writer for tests, independent of the engine's own
// writer, so that readers and loaders are checked against a second
// implementation of the format.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qd_test {

struct StTensor {
    std::string name;
    std::string dtype;            // "F32", "F16", "I32", "F8_E5M2", ...
    std::vector<int64_t> shape;   // PyTorch order
    std::vector<uint8_t> bytes;
};

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) {
        std::memcpy(b.data(), v.data(), b.size());
    }
    return b;
}

// A JSON string literal of text.
inline std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// metadata (string to string) goes under "__metadata__" when not empty.
inline void write_safetensors(const std::string& path, const std::vector<StTensor>& tensors,
                              const std::map<std::string, std::string>& metadata = {}) {
    std::string header = "{";
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool first = true;
        for (const auto& kv : metadata) {
            header += (first ? "" : ",") + json_quoted(kv.first) + ":" + json_quoted(kv.second);
            first = false;
        }
        header += "}";
        if (!tensors.empty()) header += ",";
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < tensors.size(); i++) {
        const StTensor& t = tensors[i];
        std::string shape;
        for (size_t k = 0; k < t.shape.size(); k++) {
            shape += (k ? "," : "") + std::to_string(t.shape[k]);
        }
        header += (i ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" +
                  shape + "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + t.bytes.size()) + "]}";
        offset += t.bytes.size();
    }
    header += "}";
    while (header.size() % 8) {
        header += ' ';
    }
    std::ofstream out(path, std::ios::binary);
    uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    for (const StTensor& t : tensors) {
        out.write(reinterpret_cast<const char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
    }
}

// F32 tensors named w0..w{n-1}, each [rows, cols] in PyTorch order, where
// element k of tensor i holds k + 100 * i.
inline std::vector<StTensor> numbered_f32_weights(int n, int rows, int cols) {
    std::vector<StTensor> tensors;
    for (int i = 0; i < n; i++) {
        std::vector<float> v(static_cast<size_t>(rows) * cols);
        for (size_t k = 0; k < v.size(); k++) {
            v[k] = static_cast<float>(k + 100 * static_cast<size_t>(i));
        }
        tensors.push_back({"w" + std::to_string(i), "F32", {rows, cols}, as_bytes(v)});
    }
    return tensors;
}

}  // namespace qd_test
