#pragma once
// Runners over in-memory test sets: the tensor directory a model file of the
// set would give, and every parameter of a runner filled with the fixture
// values its set names (as F16 where the set says so), without a file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/fixture_weights.h"
#include "core/tensor/ordered_map.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/tensor/tensor_storage.h"
#include "test_model/test_model.h"

namespace qd_test {

inline OrderedMap<std::string, TensorStorage> directory_of(const std::vector<TestModelTensor>& tensors) {
    OrderedMap<std::string, TensorStorage> dir;
    for (const auto& t : tensors) {
        TensorStorage ts;
        ts.name = t.name;
        ts.type = t.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ts.n_dims = static_cast<int32_t>(t.torch_shape.size());
        for (size_t i = 0; i < t.torch_shape.size(); i++) ts.ne[i] = t.torch_shape[t.torch_shape.size() - 1 - i];
        dir[t.name] = ts;
    }
    return dir;
}

// Tensor names with their PyTorch shapes, as a size-detection case lists them.
using NamedShapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// The directory of F32 tensors of the given names (each behind prefix) and shapes.
inline OrderedMap<std::string, TensorStorage> named_directory(const NamedShapes& shapes,
                                                             const std::string& prefix = "") {
    std::vector<TestModelTensor> t;
    for (const auto& s : shapes) {
        TestModelTensor m;
        m.name        = prefix + s.first;
        m.torch_shape = s.second;
        t.push_back(m);
    }
    return directory_of(t);
}

// The same for names whose shapes do not matter (each a one-element tensor).
inline OrderedMap<std::string, TensorStorage> names_directory(const std::vector<std::string>& names,
                                                             const std::string& prefix = "") {
    NamedShapes shapes;
    for (const auto& n : names) shapes.push_back({n, {1}});
    return named_directory(shapes, prefix);
}

// A tensor directory whose sizes detection must refuse, with a part of the
// message it must give.
struct RefusedSizes {
    const char* what;
    NamedShapes tensors;
    const char* message_part;
};

// Detection of Config under prefix refuses every case with its message; the
// names of the cases stand behind the prefix and a dot unless they are full.
template <typename Config>
void expect_detection_refuses(const std::vector<RefusedSizes>& cases, const std::string& prefix,
                              bool full_names = false) {
    for (const RefusedSizes& c : cases) {
        const Config cfg =
            Config::detect_from_weights(named_directory(c.tensors, full_names ? "" : prefix + "."), prefix);
        EXPECT_NE(cfg.error.find(c.message_part), std::string::npos) << c.what << ": " << cfg.error;
    }
}

// Values of large tensors are kept for the process: test cases that build
// the same encoder again do not pay for generating them again.
inline const std::vector<float>& cached_fixture_tensor(const std::string& value_name,
                                                       const std::vector<int64_t>& torch_shape) {
    static std::map<std::pair<std::string, std::vector<int64_t>>, std::vector<float>> cache;
    auto key = std::make_pair(value_name, torch_shape);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, fixture_tensor(value_name, torch_shape)).first;
    return it->second;
}

// value_shape: the PyTorch shape whose fixture values the tensor holds;
// empty means the tensor's own shape (ggml drops trailing extents of 1, so
// a [3, 1] weight would otherwise read the values of a 1-D [3] tensor).
// scale and offset are applied as the set applies them (value_scale,
// value_offset).
inline void set_fixture_values(ggml_tensor* t, const std::string& value_name,
                               const std::vector<int64_t>& value_shape = {}, float scale = 1.0f,
                               float offset = 0.0f) {
    std::vector<int64_t> torch_shape = value_shape;
    if (torch_shape.empty()) {
        for (int d = ggml_n_dims(t) - 1; d >= 0; d--) torch_shape.push_back(t->ne[d]);
    }
    std::vector<float> own;
    if (ggml_nelements(t) < (int64_t(1) << 24)) own = fixture_tensor(value_name, torch_shape);
    if (scale != 1.0f || offset != 0.0f) {
        if (own.empty()) own = cached_fixture_tensor(value_name, torch_shape);
        for (float& x : own) x = x * scale + offset;
    }
    const std::vector<float>& v = own.empty() ? cached_fixture_tensor(value_name, torch_shape) : own;
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else if (t->type == GGML_TYPE_BF16) {
        std::vector<ggml_bf16_t> h(v.size());
        ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_bf16_t));
    } else {
        ASSERT_EQ(t->type, GGML_TYPE_F32) << value_name;
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

// Fills every parameter named in params (full names) with the values of the
// set's tensor of that name; a parameter the set lacks is a test failure.
inline void fill_from_set(const std::map<std::string, ggml_tensor*>& params,
                          const std::vector<TestModelTensor>& tensors) {
    std::map<std::string, const TestModelTensor*> by_name;
    for (const auto& t : tensors) by_name[t.name] = &t;
    for (const auto& p : params) {
        auto it = by_name.find(p.first);
        ASSERT_TRUE(it != by_name.end()) << "parameter " << p.first << " is not in the test set";
        const std::string& value = it->second->value_name.empty() ? p.first : it->second->value_name;
        set_fixture_values(p.second, value, it->second->value_shape, it->second->value_scale,
                           it->second->value_offset);
    }
}

}  // namespace qd_test
