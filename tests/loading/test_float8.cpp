// Float8 weights with scales, as the published float8 checkpoints keep them:
// files written by safetensors' save_file (tools/ref/ref_float8.py) load as
// the product of each float8 value and its scale rounded once, the scales,
// markers and input scales are no tensors of the model, and the forms the
// engine cannot read are refused naming the form and the tensor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/captured_log.h"
#include "common/error_log.h"
#include "common/source_paths.h"
#include "common/st_writer.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "loading/scaled_float8.h"
#include "model_io/safetensors_io.h"
#include "test_model/float8.h"

namespace {

using qd_test::as_bytes;
using qd_test::StTensor;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/float8/" + name; }

std::string tmp(const std::string& name) {
    return testing::TempDir() + "qd_float8_" + std::to_string(getpid()) + "_" + name;
}

const nlohmann::json& expected() {
    static const nlohmann::json e = [] {
        std::ifstream in(fixture("expected.json"));
        EXPECT_TRUE(in.good()) << "missing " << fixture("expected.json");
        return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
    }();
    return e;
}

ggml_type type_named(const std::string& name) {
    static const std::map<std::string, ggml_type> types = {
        {"F32", GGML_TYPE_F32}, {"F16", GGML_TYPE_F16}, {"BF16", GGML_TYPE_BF16}, {"I8", GGML_TYPE_I8}};
    const auto it = types.find(name);
    return it == types.end() ? GGML_TYPE_COUNT : it->second;
}

// Every record of the loader read into host tensors of its own type, as
// doubles; with use_mmap, the tensors that could be pointed into the file
// are (float8 ones never are, which the caller checks through `mapped`).
std::map<std::string, std::vector<double>> load_all(ModelLoader& loader, bool use_mmap, std::set<std::string>* mapped) {
    ggml_init_params params = {256 * ggml_tensor_overhead() + (4 << 20), nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    std::map<std::string, ggml_tensor*> tensors;
    for (auto& e : loader.tensor_storage_map) {
        tensors[e.first] = ggml_new_tensor(ctx, e.second.type, std::max(e.second.n_dims, 1), e.second.ne);
    }
    std::vector<MmapTensorStore> stores;
    if (use_mmap) {
        std::map<std::string, void*> own;
        for (auto& e : tensors) own[e.first] = e.second->data;
        stores = loader.mmap_tensors(tensors, {}, false);
        for (auto& e : tensors) {
            if (e.second->data != own[e.first]) mapped->insert(e.first);
        }
    }
    EXPECT_TRUE(loader.load_tensors(tensors, {}, use_mmap));
    std::map<std::string, std::vector<double>> out;
    for (auto& e : tensors) {
        const ggml_tensor* t = e.second;
        std::vector<double>& v = out[e.first];
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            switch (t->type) {
                case GGML_TYPE_F32: v.push_back(static_cast<const float*>(t->data)[i]); break;
                case GGML_TYPE_F16: v.push_back(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(t->data)[i])); break;
                case GGML_TYPE_BF16: v.push_back(ggml_bf16_to_fp32(static_cast<const ggml_bf16_t*>(t->data)[i])); break;
                case GGML_TYPE_I8: v.push_back(static_cast<const int8_t*>(t->data)[i]); break;
                default: ADD_FAILURE() << e.first << " has an unexpected type"; break;
            }
        }
    }
    ggml_free(ctx);
    return out;
}

// Each file's tensors as the loader delivers them: the same names, types,
// shapes and values as the reference lists (scales, markers and input scales
// gone, the folded weights equal to the exact product rounded once), read
// with and without memory mapping; and within F16's half step of
// PyTorch's float32 dequantisation.
TEST(Float8Files, DeliverTheProductOfValueAndScaleRoundedOnce) {
    ASSERT_TRUE(expected().contains("files"));
    for (const auto& file : expected()["files"].items()) {
        SCOPED_TRACE(file.key());
        for (bool use_mmap : {false, true}) {
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file(fixture(file.key()), ""));
            std::set<std::string> names, want;
            for (const auto& e : loader.tensor_storage_map) names.insert(e.first);
            for (const auto& t : file.value().items()) want.insert(t.key());
            EXPECT_EQ(names, want);
            std::set<std::string> mapped;
            const auto got = load_all(loader, use_mmap, &mapped);
            double worst_vs_torch = 0;
            for (const auto& t : file.value().items()) {
                const auto it = loader.tensor_storage_map.find(t.key());
                ASSERT_NE(it, loader.tensor_storage_map.end()) << t.key();
                const TensorStorage& r = it->second;
                EXPECT_EQ(r.type, type_named(t.value()["type"].get<std::string>())) << t.key();
                const std::vector<int64_t> shape = t.value()["shape"].get<std::vector<int64_t>>();
                ASSERT_EQ(static_cast<size_t>(r.n_dims), std::max<size_t>(shape.size(), 1)) << t.key();
                for (size_t i = 0; i < shape.size(); i++) EXPECT_EQ(r.ne[shape.size() - 1 - i], shape[i]) << t.key();
                const bool float8 = r.is_f8_e4m3 || r.is_f8_e5m2;
                if (float8) {
                    EXPECT_EQ(mapped.count(t.key()), 0u) << t.key() << " was pointed into the file";
                }
                const std::vector<double> want_values = t.value()["values"].get<std::vector<double>>();
                const std::vector<double> torch       = t.value()["torch"].get<std::vector<double>>();
                const std::vector<double>& have       = got.at(t.key());
                ASSERT_EQ(have.size(), want_values.size()) << t.key();
                for (size_t i = 0; i < have.size(); i++) {
                    ASSERT_EQ(have[i], want_values[i]) << t.key() << " element " << i;
                    // Rounding once to F16 stays within half its step of the
                    // float32 product (2^-11 relative, 2^-25 absolute below
                    // the normal range).
                    const double d = std::fabs(have[i] - torch[i]);
                    EXPECT_LE(d, std::fabs(torch[i]) * 0x1p-11 + 0x1p-25) << t.key() << " element " << i;
                    if (r.type == GGML_TYPE_F16 && float8) worst_vs_torch = std::max(worst_vs_torch, d);
                }
            }
            if (!use_mmap) {
                std::printf("%s: float8 weights within %.3g of PyTorch's float32 dequantisation\n", file.key().c_str(),
                            worst_vs_torch);
            }
        }
    }
}

// The scale tensors, markers and input scales are no model tensors: loading
// the model's tensors logs no unknown tensor, the weight-type statistics and
// the memory estimate count the weights only.
TEST(Float8Files, ScalesAreNoModelTensors) {
    const nlohmann::json& files = expected()["files"];
    for (const char* name : {"scaled.safetensors", "per_layer.safetensors", "sharded/model.safetensors.index.json"}) {
        SCOPED_TRACE(name);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(fixture(name), ""));
        uint32_t records = 0;
        for (const auto& s : loader.get_wtype_stat()) records += s.second;
        EXPECT_EQ(records, files[name].size());
        int64_t estimate = 0;
        for (const auto& t : files[name].items()) {
            const ggml_type type = type_named(t.value()["type"].get<std::string>());
            estimate += 128 + static_cast<int64_t>(t.value()["values"].size() * ggml_type_size(type));
        }
        EXPECT_EQ(loader.get_params_mem_size(nullptr), estimate);
        ggml_init_params params = {256 * ggml_tensor_overhead() + (4 << 20), nullptr, false};
        ggml_context* ctx       = ggml_init(params);
        std::map<std::string, ggml_tensor*> tensors;
        for (auto& e : loader.tensor_storage_map) {
            tensors[e.first] = ggml_new_tensor(ctx, e.second.type, std::max(e.second.n_dims, 1), e.second.ne);
        }
        qd_test::clear_log();
        sd_set_log_callback(qd_test::capture_log, nullptr);
        EXPECT_TRUE(loader.load_tensors(tensors, {}, false));
        sd_set_log_callback(qd_test::print_engine_log, nullptr);
        EXPECT_EQ(qd_test::log_count("unknown tensor"), 0u) << qd_test::log_text();
        ggml_free(ctx);
    }
}

// An INT8 layer keeps its weight and scale for the INT8 product, unchanged.
TEST(Float8Files, Int8LayerKeepsItsScale) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture("per_layer.safetensors"), ""));
    const TensorStorage& w = loader.tensor_storage_map["i.weight"];
    EXPECT_TRUE(w.is_int8_tensorwise);
    EXPECT_EQ(w.type, GGML_TYPE_I8);
    EXPECT_TRUE(w.pieces.empty());
    const TensorStorage& s = loader.tensor_storage_map["i.weight_scale"];
    EXPECT_EQ(s.n_dims, 1);
    EXPECT_EQ(s.ne[0], 8);
}

// A small safetensors file of an [8, 16] float8 weight "m.weight" and the
// given further tensors.
std::string float8_file(const std::string& name, const std::vector<StTensor>& more) {
    std::vector<uint8_t> q(8 * 16);
    for (size_t i = 0; i < q.size(); i++) q[i] = qd_test::to_float8_e4m3(static_cast<float>(i % 17) - 8.0f);
    std::vector<StTensor> tensors = {{"m.weight", "F8_E4M3", {8, 16}, q}};
    tensors.insert(tensors.end(), more.begin(), more.end());
    const std::string path = tmp(name + ".safetensors");
    qd_test::write_safetensors(path, tensors);
    return path;
}

// Files of a form the engine does not read, or whose scales do not fit their
// weights, are refused with a message naming the tensor (and the form); the
// process goes on and the loader holds nothing of them.
TEST(Float8Files, UnreadableFormsAreRefusedByName) {
    const auto f32 = [](std::vector<float> v) { return as_bytes(v); };
    struct Case {
        const char* what;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"4-bit blocks", fixture("nvfp4.safetensors"),
         "tensor 'blocks.1.attn.weight' is quantised as 'nvfp4', a form the engine cannot read"},
        {"float8 with block scales", fixture("mxfp8.safetensors"),
         "tensor 'm.weight' is quantised as 'mxfp8', a form the engine cannot read"},
        {"float8 descriptor on a half-precision weight", fixture("f16_marked_float8.safetensors"),
         "tensor 'h.weight' is quantised as 'float8_e4m3fn' but stored as 'F16'"},
        {"two scales", float8_file("two", {{"m.scale_weight", "F32", {1}, f32({0.5f})},
                                           {"m.weight_scale", "F32", {}, f32({0.25f})}}),
         "tensor 'm.weight' has more than one scale ('m.scale_weight' and 'm.weight_scale')"},
        {"scales that fit no row count", float8_file("rows", {{"m.weight_scale", "F32", {3}, f32({1, 2, 3})}}),
         "tensor 'm.weight_scale' holds 3 scales for the 8 rows of 'm.weight'"},
        {"a scale that is no number",
         float8_file("nan", {{"m.scale_weight", "F32", {1}, f32({std::numeric_limits<float>::quiet_NaN()})}}),
         "tensor 'm.scale_weight' holds a scale that is not a finite number"},
        {"a scale stored as integers", float8_file("int", {{"m.weight_scale", "I32", {1}, as_bytes(std::vector<int32_t>{2})}}),
         "tensor 'm.weight_scale' (stored as i32) cannot be read as floats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qd_test::ErrorLog log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(c.path, ""));
        EXPECT_TRUE(log.has(c.message)) << log.text();
        EXPECT_TRUE(loader.tensor_storage_map.empty());
    }
}

// A float8 weight takes F32 only where the products may leave F16's range.
TEST(Float8Files, DeliveredTypeKeepsEveryProductFinite) {
    struct Case {
        bool e4m3;
        std::vector<float> scales;
        ggml_type type;
    };
    const float edge = 65504.0f / 448.0f;  // 448 * edge is F16's largest value
    const std::vector<Case> cases = {
        {true, {1.0f}, GGML_TYPE_F16},           {true, {edge}, GGML_TYPE_F16},
        {true, {0.5f, -edge * 1.001f}, GGML_TYPE_F32}, {false, {1.0f}, GGML_TYPE_F16},
        {false, {1.25f}, GGML_TYPE_F32},         {true, {}, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float8_delivered_type(c.e4m3, c.scales), c.type) << c.e4m3 << " " << c.scales.size();
    }
    // And the largest value times the boundary scale is finite in F16.
    EXPECT_TRUE(std::isfinite(ggml_fp16_to_fp32(f16_from_double(448.0 * static_cast<double>(edge)))));
}

// The rounding into F16 is the nearest value, ties to even, for values
// across the normal and subnormal ranges: each against the neighbours on
// the F16 grid.
TEST(Float8Files, RoundingIntoF16IsToTheNearest) {
    for (int k = -24; k <= 15; k++) {
        for (double m : {1.0, 1.0 + 0x1p-11, 1.0 + 3 * 0x1p-11, 1.3333333333, 1.9999999, 1.5 + 0x1p-12}) {
            for (double sign : {1.0, -1.0}) {
                const double v      = sign * std::ldexp(m, k);
                const uint16_t h    = f16_from_double(v);
                const double got    = ggml_fp16_to_fp32(h);
                const double lower  = ggml_fp16_to_fp32(static_cast<uint16_t>(h - 1));
                const double higher = ggml_fp16_to_fp32(static_cast<uint16_t>(h + 1));
                if (std::fabs(v) >= 65520.0) {
                    EXPECT_TRUE(std::isinf(got)) << v;
                    continue;
                }
                if (std::isnan(lower) || std::isnan(higher)) {
                    continue;  // at zero: the neighbour code of 0 is no number
                }
                EXPECT_LE(std::fabs(got - v), std::fabs(lower - v)) << v;
                EXPECT_LE(std::fabs(got - v), std::fabs(higher - v)) << v;
                if (std::fabs(got - v) == std::fabs(higher - v) || std::fabs(got - v) == std::fabs(lower - v)) {
                    EXPECT_EQ(h & 1, 0) << "tie not to even at " << v;
                }
            }
        }
    }
}

}  // namespace
