#pragma once
// Test models written at test time: every tensor a reference script listed
// (name and PyTorch shape) filled with the shared fixture values.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fixture_weights.h"
#include "common/st_writer.h"
#include "core/tensor/tensor.h"
#include "ggml.h"

namespace qd_test {

inline std::vector<float> read_f32_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    std::vector<float> v(static_cast<size_t>(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    return v;
}

// Writes the tensors listed in list_path (lines "name d0,d1,...") as a
// safetensors file of dtype "F32" or "F16"; returns the file's path.
inline std::string write_fixture_model(const std::string& list_path, const std::string& tag,
                                       const std::string& dtype = "F32") {
    std::ifstream list(list_path);
    std::vector<StTensor> tensors;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, dims;
        ls >> name >> dims;
        std::vector<int64_t> shape;
        std::stringstream ds(dims);
        std::string d;
        while (std::getline(ds, d, ',')) shape.push_back(std::stoll(d));
        std::vector<float> v = fixture_tensor(name, shape);
        if (dtype == "F16") {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            tensors.push_back({name, "F16", shape, as_bytes(h)});
        } else {
            tensors.push_back({name, "F32", shape, as_bytes(v)});
        }
    }
    std::string path = ::testing::TempDir() + "qd_model_" + std::to_string(getpid()) + "_" + tag + ".safetensors";
    write_safetensors(path, tensors);
    return path;
}

// An input tensor of the given ggml shape holding the fixture stream of name
// (values 2u - 1).
inline sd::Tensor<float> fixture_input(const std::string& name, std::vector<int64_t> ggml_shape) {
    int64_t n = 1;
    for (auto s : ggml_shape) n *= s;
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t seed = fnv1a32(name);
    for (int64_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = fixture_uniform_pm1(seed, static_cast<uint32_t>(i));
    return sd::Tensor<float>(ggml_shape, v);
}

// The largest magnitude of a reference output: tolerances are relative to it.
inline double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float f : v) m = std::max(m, static_cast<double>(std::fabs(f)));
    return m;
}

inline double max_abs_diff(const sd::Tensor<float>& a, const std::vector<float>& b) {
    if (static_cast<size_t>(a.numel()) != b.size()) {
        return 1e30;
    }
    double m = 0;
    for (size_t i = 0; i < b.size(); i++) {
        double d = static_cast<double>(a.data()[i]) - b[i];
        m = d < 0 ? (-d > m ? -d : m) : (d > m ? d : m);
    }
    return m;
}

// One row of a tensor list: the name a file stores, the name whose
// fixture values it holds and its PyTorch shape.
struct ListedTensor {
    std::string name, value_name;
    std::vector<int64_t> shape;
};

// The rows of a list whose lines are "name d0,d1,..." or "stored-name
// value-name d0,d1,..." ('#' lines are comments).
inline std::vector<ListedTensor> read_listed_tensors(const std::string& list_path) {
    std::ifstream list(list_path);
    std::vector<ListedTensor> rows;
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::vector<std::string> cols;
        for (std::string c; ls >> c;) cols.push_back(c);
        if (cols.size() < 2) continue;
        ListedTensor row{cols[0], cols.size() > 2 ? cols[1] : cols[0], {}};
        std::stringstream ds(cols.back());
        for (std::string d; std::getline(ds, d, ',');) row.shape.push_back(std::stoll(d));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Writes a safetensors file from a list of read_listed_tensors' form (the
// tensor stored under the first name holds the fixture values of the
// second). `half` picks the storage of each tensor: 0 (false) F32, 1 (true)
// F16, 2 F32 holding the values rounded through F16; `keep`, when given, the
// rows written at all.
inline std::string write_listed_model(
    const std::string& list_path, const std::string& tag,
    const std::function<int(const std::string& name, const std::vector<int64_t>& shape)>& half,
    const std::function<bool(const std::string& name)>& keep = nullptr) {
    std::vector<StTensor> tensors;
    for (const ListedTensor& row : read_listed_tensors(list_path)) {
        const std::string& name = row.name;
        const std::vector<int64_t>& shape = row.shape;
        if (keep && !keep(name)) continue;
        std::vector<float> v = fixture_tensor(row.value_name, shape);
        const int storage = half(name, shape);
        if (storage != 0) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            if (storage == 2) {
                ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
                tensors.push_back({name, "F32", shape, as_bytes(v)});
            } else {
                tensors.push_back({name, "F16", shape, as_bytes(h)});
            }
        } else {
            tensors.push_back({name, "F32", shape, as_bytes(v)});
        }
    }
    std::string path = ::testing::TempDir() + "qd_model_" + std::to_string(getpid()) + "_" + tag + ".safetensors";
    write_safetensors(path, tensors);
    return path;
}

}  // namespace qd_test
