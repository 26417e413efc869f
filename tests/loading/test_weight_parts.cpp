// Weights a layout stores as several tensors (split query/key/value, the
// single-block projections of the diffusers transformers) are joined into the
// engine's fused weight while the directory is renamed, a fused gated input
// the engine keeps as two weights is split, and the rows of the diffusers
// continuous norms are put in the engine's (shift, scale) order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/st_writer.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "test_model/float8.h"

namespace {

using qd_test::as_bytes;
using qd_test::ErrorLog;
using qd_test::StTensor;
using qd_test::write_safetensors;

std::string tmp(const std::string& name) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "qd_parts_" + std::to_string(getpid()) + "_" + info->name() + "_" + name;
}

const std::string D = "model.diffusion_model.";

// Distinct values per tensor so a part read from the wrong place shows.
std::vector<float> part_values(int count, int seed) {
    std::vector<float> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        v[static_cast<size_t>(i)] = 0.25f * static_cast<float>((i * 7 + seed * 13) % 41) - 5.0f + 0.01f * seed;
    }
    return v;
}

// A stored part: name in the file, [rows, width] in PyTorch order (width 0
// for a vector), its data type in the file and the file it goes to.
struct Part {
    std::string name;
    int rows;
    int width;
    int file;
};

// One scale per row: the row's largest magnitude over float8's largest value.
std::vector<float> row_scales(const std::vector<float>& v, int rows) {
    std::vector<float> scales(static_cast<size_t>(rows), 0.0f);
    const size_t width = v.size() / static_cast<size_t>(rows);
    for (size_t i = 0; i < v.size(); ++i) scales[i / width] = std::max(scales[i / width], std::fabs(v[i]) / 448.0f);
    return scales;
}

// Bytes of a part in the stored type; for Q8_0 the rows are quantised one by
// one as a writer of quantised files would. "F8S" stores matrices as float8
// with one scale per row beside them (their bytes here are the float8
// values; what the loader delivers for them is read back by write_parts).
std::vector<uint8_t> stored_bytes(const Part& p, int seed, const std::string& dtype) {
    const int width = p.width == 0 ? p.rows : p.width;
    const int rows = p.width == 0 ? 1 : p.rows;
    std::vector<float> v = part_values(rows * width, seed);
    if (dtype == "F32") {
        return as_bytes(v);
    }
    if (dtype == "F8S" && p.width > 0) {
        const std::vector<float> scales = row_scales(v, rows);
        std::vector<uint8_t> q(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            q[i] = qd_test::to_float8_e4m3(v[i] / scales[i / static_cast<size_t>(width)]);
        }
        return q;
    }
    if (dtype == "F8S") {
        return as_bytes(v);
    }
    if (dtype == "F16") {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        return as_bytes(h);
    }
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, width) * static_cast<size_t>(rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, rows, width, nullptr);
    return q;
}

// The files written for a case and each part's stored bytes. safetensors has
// no quantised types: Q8_0 parts are written as raw bytes (I8) and given
// their type and extents in the directory after opening.
struct Written {
    std::vector<std::string> paths;
    std::map<std::string, std::vector<uint8_t>> bytes;  // by name in the file
};

std::map<std::string, std::vector<uint8_t>> load_all(ModelLoader& loader, bool use_mmap);

Written write_parts(const std::vector<Part>& parts, const std::string& dtype) {
    Written w;
    std::vector<std::vector<StTensor>> files(2);
    int seed = 1;
    for (const Part& p : parts) {
        std::vector<uint8_t> b = stored_bytes(p, seed++, dtype);
        w.bytes[p.name] = b;
        std::vector<int64_t> shape = p.width == 0 ? std::vector<int64_t>{p.rows} : std::vector<int64_t>{p.rows, p.width};
        if (dtype == "Q8_0") {
            shape = {static_cast<int64_t>(b.size())};
        }
        std::string stored = dtype == "Q8_0" ? "I8" : dtype;
        if (dtype == "F8S") {
            stored = p.width > 0 ? "F8_E4M3" : "F32";
            if (p.width > 0) {
                const std::vector<float> scales = row_scales(part_values(p.rows * p.width, seed - 1), p.rows);
                files[static_cast<size_t>(p.file)].push_back(
                    {p.name.substr(0, p.name.size() - 7) + ".weight_scale", "F32", {p.rows}, as_bytes(scales)});
            }
        }
        files[static_cast<size_t>(p.file)].push_back({p.name, stored, shape, b});
    }
    for (size_t f = 0; f < files.size(); ++f) {
        if (!files[f].empty()) {
            w.paths.push_back(tmp("f" + std::to_string(f) + ".safetensors"));
            write_safetensors(w.paths.back(), files[f]);
        }
    }
    if (dtype == "F8S") {
        // Each part as the loader delivers it on its own (the float8
        // values times their row scales): what a joined or rearranged
        // weight must be made of.
        for (const std::string& path : w.paths) {
            ModelLoader alone;
            EXPECT_TRUE(alone.init_from_file(path, ""));
            for (auto& e : load_all(alone, false)) w.bytes[e.first] = e.second;
        }
    }
    return w;
}

void open_all(ModelLoader& loader, const Written& w, const std::vector<Part>& parts, const std::string& dtype) {
    for (const std::string& path : w.paths) {
        ASSERT_TRUE(loader.init_from_file(path, ""));
    }
    if (dtype == "Q8_0") {
        for (const Part& p : parts) {
            TensorStorage& r = loader.tensor_storage_map[p.name];
            r.type = GGML_TYPE_Q8_0;
            r.n_dims = p.width == 0 ? 1 : 2;
            r.ne[0] = p.width == 0 ? p.rows : p.width;
            r.ne[1] = p.width == 0 ? 1 : p.rows;
        }
    }
}

// Reads every record of the directory into host tensors of its own type.
std::map<std::string, std::vector<uint8_t>> load_all(ModelLoader& loader, bool use_mmap) {
    ggml_init_params params = {64 * ggml_tensor_overhead() + (1 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    std::map<std::string, ggml_tensor*> tensors;
    for (auto& e : loader.tensor_storage_map) {
        tensors[e.first] = ggml_new_tensor(ctx, e.second.type, e.second.n_dims, e.second.ne);
    }
    if (use_mmap) {
        // What can be pointed into a file is; joined data never is.
        std::map<std::string, void*> own;
        for (auto& e : tensors) {
            own[e.first] = e.second->data;
        }
        loader.mmap_tensors(tensors, {}, false);
        for (auto& e : tensors) {
            const bool joined = !loader.tensor_storage_map[e.first].pieces.empty();
            EXPECT_EQ(e.second->data == own[e.first], joined) << e.first;
        }
    }
    EXPECT_TRUE(loader.load_tensors(tensors, {}, use_mmap));
    std::map<std::string, std::vector<uint8_t>> out;
    for (auto& e : tensors) {
        const uint8_t* p = static_cast<const uint8_t*>(e.second->data);
        out[e.first] = std::vector<uint8_t>(p, p + ggml_nbytes(e.second));
    }
    ggml_free(ctx);
    return out;
}

std::vector<uint8_t> joined(const Written& w, const std::vector<std::string>& names) {
    std::vector<uint8_t> out;
    for (const std::string& n : names) {
        const std::vector<uint8_t>& b = w.bytes.at(n);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The second half of the rows first.
std::vector<uint8_t> halves_swapped(const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out(b.begin() + static_cast<long>(b.size() / 2), b.end());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<long>(b.size() / 2));
    return out;
}

struct JoinCase {
    const char* what;
    SDVersion version;
    std::vector<Part> parts;
    std::string dtype;
    // Engine name -> names in the file whose bytes make it, in order.
    std::map<std::string, std::vector<std::string>> expect;
    std::vector<int64_t> fused_ne;  // extents of the joined weight ("...weight")
};

const std::string kSd3Block = D + "transformer_blocks.0.attn.";
const std::string kFluxSingle = D + "single_transformer_blocks.0.";
const std::string kZImage = D + "layers.0.attention.";

TEST(WeightParts, JoinedInPartOrderFromEveryStorage) {
    const std::vector<JoinCase> cases = {
        {"SD3 q/k/v weights and biases, F32, one file in another order",
         VERSION_SD3,
         {{kSd3Block + "to_v.weight", 4, 8, 0},
          {kSd3Block + "to_q.weight", 4, 8, 0},
          {kSd3Block + "to_k.weight", 4, 8, 0},
          {kSd3Block + "to_q.bias", 4, 0, 0},
          {kSd3Block + "to_k.bias", 4, 0, 0},
          {kSd3Block + "to_v.bias", 4, 0, 0}},
         "F32",
         {{D + "joint_blocks.0.x_block.attn.qkv.weight",
           {kSd3Block + "to_q.weight", kSd3Block + "to_k.weight", kSd3Block + "to_v.weight"}},
          {D + "joint_blocks.0.x_block.attn.qkv.bias",
           {kSd3Block + "to_q.bias", kSd3Block + "to_k.bias", kSd3Block + "to_v.bias"}}},
         {8, 12}},
        {"SD3 parts spread over two shards, F16",
         VERSION_SD3,
         {{kSd3Block + "add_k_proj.weight", 2, 6, 0},
          {kSd3Block + "add_q_proj.weight", 2, 6, 1},
          {kSd3Block + "add_v_proj.weight", 2, 6, 1}},
         "F16",
         {{D + "joint_blocks.0.context_block.attn.qkv.weight",
           {kSd3Block + "add_q_proj.weight", kSd3Block + "add_k_proj.weight", kSd3Block + "add_v_proj.weight"}}},
         {6, 6}},
        {"Flux single block: four parts of unequal height",
         VERSION_FLUX,
         {{kFluxSingle + "proj_mlp.weight", 7, 4, 0},
          {kFluxSingle + "attn.to_q.weight", 3, 4, 0},
          {kFluxSingle + "attn.to_v.weight", 3, 4, 0},
          {kFluxSingle + "attn.to_k.weight", 3, 4, 0},
          {kFluxSingle + "proj_mlp.bias", 7, 0, 0},
          {kFluxSingle + "attn.to_q.bias", 3, 0, 0},
          {kFluxSingle + "attn.to_k.bias", 3, 0, 0},
          {kFluxSingle + "attn.to_v.bias", 3, 0, 0}},
         "F32",
         {{D + "single_blocks.0.linear1.weight",
           {kFluxSingle + "attn.to_q.weight", kFluxSingle + "attn.to_k.weight", kFluxSingle + "attn.to_v.weight",
            kFluxSingle + "proj_mlp.weight"}},
          {D + "single_blocks.0.linear1.bias",
           {kFluxSingle + "attn.to_q.bias", kFluxSingle + "attn.to_k.bias", kFluxSingle + "attn.to_v.bias",
            kFluxSingle + "proj_mlp.bias"}}},
         {4, 16}},
        {"Flux single block: float8 parts, each with its own row scales, over two shards",
         VERSION_FLUX,
         {{kFluxSingle + "proj_mlp.weight", 7, 4, 1},
          {kFluxSingle + "attn.to_q.weight", 3, 4, 0},
          {kFluxSingle + "attn.to_v.weight", 3, 4, 1},
          {kFluxSingle + "attn.to_k.weight", 3, 4, 0},
          {kFluxSingle + "attn.to_q.bias", 3, 0, 0},
          {kFluxSingle + "attn.to_k.bias", 3, 0, 0},
          {kFluxSingle + "attn.to_v.bias", 3, 0, 1},
          {kFluxSingle + "proj_mlp.bias", 7, 0, 1}},
         "F8S",
         {{D + "single_blocks.0.linear1.weight",
           {kFluxSingle + "attn.to_q.weight", kFluxSingle + "attn.to_k.weight", kFluxSingle + "attn.to_v.weight",
            kFluxSingle + "proj_mlp.weight"}},
          {D + "single_blocks.0.linear1.bias",
           {kFluxSingle + "attn.to_q.bias", kFluxSingle + "attn.to_k.bias", kFluxSingle + "attn.to_v.bias",
            kFluxSingle + "proj_mlp.bias"}}},
         {4, 16}},
        {"Z-Image q/k/v, quantised rows join as whole blocks",
         VERSION_Z_IMAGE,
         {{kZImage + "to_q.weight", 2, 64, 0}, {kZImage + "to_k.weight", 2, 64, 1}, {kZImage + "to_v.weight", 2, 64, 0}},
         "Q8_0",
         {{D + "layers.0.attention.qkv.weight",
           {kZImage + "to_q.weight", kZImage + "to_k.weight", kZImage + "to_v.weight"}}},
         {64, 6}},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.what);
        Written w = write_parts(c.parts, c.dtype);
        for (bool use_mmap : {false, true}) {
            ModelLoader loader;
            loader.version = c.version;
            open_all(loader, w, c.parts, c.dtype);
            ASSERT_TRUE(loader.convert_tensors_name());
            // Only the fused names remain.
            EXPECT_EQ(loader.tensor_storage_map.size(), c.expect.size());
            for (const auto& e : c.expect) {
                const TensorStorage& r = loader.tensor_storage_map[e.first];
                if (r.name.size() > 7 && r.name.compare(r.name.size() - 7, 7, ".weight") == 0) {
                    EXPECT_EQ(r.ne[0], c.fused_ne[0]);
                    EXPECT_EQ(r.ne[1], c.fused_ne[1]);
                }
            }
            auto got = load_all(loader, use_mmap);
            for (const auto& e : c.expect) {
                ASSERT_EQ(got.count(e.first), 1u) << e.first;
                EXPECT_EQ(got[e.first], joined(w, e.second)) << e.first << " mmap " << use_mmap;
            }
        }
        for (const std::string& p : w.paths) {
            std::remove(p.c_str());
        }
    }
}

TEST(WeightParts, ContinuousNormRowsTakeTheEngineOrder) {
    // Block 0 modulates image and context (six chunks of width 2 each),
    // block 2 too with a second attention (nine image chunks), block 1 only
    // prepares the context (two chunks): only its context norm and the final
    // norm keep (scale, shift).
    const std::string b0 = D + "transformer_blocks.0.";
    const std::string b1 = D + "transformer_blocks.1.";
    const std::string b2 = D + "transformer_blocks.2.";
    const std::vector<Part> parts = {
        {b0 + "norm1.linear.weight", 12, 2, 0},         {b0 + "norm1_context.linear.weight", 12, 2, 0},
        {b2 + "norm1.linear.weight", 18, 2, 0},         {b2 + "norm1_context.linear.weight", 12, 2, 0},
        {b2 + "norm1_context.linear.bias", 12, 0, 0},
        {b1 + "norm1.linear.weight", 12, 2, 0},         {b1 + "norm1.linear.bias", 12, 0, 0},
        {b1 + "norm1_context.linear.weight", 4, 2, 0},  {b1 + "norm1_context.linear.bias", 4, 0, 0},
        {D + "norm_out.linear.weight", 4, 2, 0},        {D + "norm_out.linear.bias", 4, 0, 0},
    };
    // Float8 rows with their own scales keep them where they go.
    for (const char* dtype : {"F32", "F8S"}) {
        SCOPED_TRACE(dtype);
        Written w = write_parts(parts, dtype);
        ModelLoader loader;
        loader.version = VERSION_SD3;
        open_all(loader, w, parts, dtype);
        ASSERT_TRUE(loader.convert_tensors_name());
        auto got = load_all(loader, false);
        const std::string j0 = D + "joint_blocks.0.";
        const std::string j1 = D + "joint_blocks.1.";
        struct Row {
            std::string engine;
            std::string file;
            bool swapped;
        };
        const std::vector<Row> rows = {
            {j0 + "x_block.adaLN_modulation.1.weight", b0 + "norm1.linear.weight", false},
            {j0 + "context_block.adaLN_modulation.1.weight", b0 + "norm1_context.linear.weight", false},
            {D + "joint_blocks.2.context_block.adaLN_modulation.1.weight", b2 + "norm1_context.linear.weight", false},
            {D + "joint_blocks.2.context_block.adaLN_modulation.1.bias", b2 + "norm1_context.linear.bias", false},
            {j1 + "x_block.adaLN_modulation.1.bias", b1 + "norm1.linear.bias", false},
            {j1 + "context_block.adaLN_modulation.1.weight", b1 + "norm1_context.linear.weight", true},
            {j1 + "context_block.adaLN_modulation.1.bias", b1 + "norm1_context.linear.bias", true},
            {D + "final_layer.adaLN_modulation.1.weight", D + "norm_out.linear.weight", true},
            {D + "final_layer.adaLN_modulation.1.bias", D + "norm_out.linear.bias", true},
        };
        for (const Row& r : rows) {
            const std::vector<uint8_t>& stored = w.bytes.at(r.file);
            ASSERT_EQ(got.count(r.engine), 1u) << r.engine;
            EXPECT_EQ(got[r.engine], r.swapped ? halves_swapped(stored) : stored) << r.engine;
        }
        std::remove(w.paths[0].c_str());
    }
}

// The first or second half of stored bytes.
std::vector<uint8_t> half_of(const std::vector<uint8_t>& b, int which) {
    const long mid = static_cast<long>(b.size() / 2);
    return which == 0 ? std::vector<uint8_t>(b.begin(), b.begin() + mid) : std::vector<uint8_t>(b.begin() + mid, b.end());
}

TEST(WeightParts, OvisFeedForwardSplitsIntoValueAndGate) {
    // diffusers keeps each double block's gated input as one projection,
    // value rows first: they become up_proj and gate_proj, the output
    // down_proj; the single blocks' parts still join into linear1.
    const std::string b0 = D + "transformer_blocks.0.";
    const std::vector<Part> parts = {
        {b0 + "ff.net.0.proj.weight", 128, 64, 0},         {b0 + "ff.net.0.proj.bias", 128, 0, 0},
        {b0 + "ff.net.2.weight", 64, 64, 0},               {b0 + "ff.net.2.bias", 64, 0, 0},
        {b0 + "ff_context.net.0.proj.weight", 128, 64, 1}, {b0 + "ff_context.net.2.weight", 64, 64, 1},
        {kFluxSingle + "attn.to_q.weight", 2, 64, 0},    {kFluxSingle + "attn.to_k.weight", 2, 64, 0},
        {kFluxSingle + "attn.to_v.weight", 2, 64, 0},    {kFluxSingle + "proj_mlp.weight", 4, 64, 1},
    };
    const std::string d0 = D + "double_blocks.0.";
    struct Row {
        std::string engine, file;
        int half;  // -1: all of it
    };
    const std::vector<Row> rows = {
        {d0 + "img_mlp.up_proj.weight", b0 + "ff.net.0.proj.weight", 0},
        {d0 + "img_mlp.gate_proj.weight", b0 + "ff.net.0.proj.weight", 1},
        {d0 + "img_mlp.up_proj.bias", b0 + "ff.net.0.proj.bias", 0},
        {d0 + "img_mlp.gate_proj.bias", b0 + "ff.net.0.proj.bias", 1},
        {d0 + "img_mlp.down_proj.weight", b0 + "ff.net.2.weight", -1},
        {d0 + "img_mlp.down_proj.bias", b0 + "ff.net.2.bias", -1},
        {d0 + "txt_mlp.up_proj.weight", b0 + "ff_context.net.0.proj.weight", 0},
        {d0 + "txt_mlp.gate_proj.weight", b0 + "ff_context.net.0.proj.weight", 1},
        {d0 + "txt_mlp.down_proj.weight", b0 + "ff_context.net.2.weight", -1},
    };
    for (const char* dtype : {"F32", "F16", "Q8_0", "F8S"}) {
        Written w = write_parts(parts, dtype);
        for (bool use_mmap : {false, true}) {
            SCOPED_TRACE(std::string(dtype) + (use_mmap ? " mmap" : " read"));
            ModelLoader loader;
            loader.version = VERSION_OVIS_IMAGE;
            open_all(loader, w, parts, dtype);
            ASSERT_TRUE(loader.convert_tensors_name());
            EXPECT_EQ(loader.tensor_storage_map.size(), rows.size() + 1);
            const TensorStorage& up = loader.tensor_storage_map[d0 + "img_mlp.up_proj.weight"];
            EXPECT_EQ(up.ne[0], 64);
            EXPECT_EQ(up.ne[1], 64);
            auto got = load_all(loader, use_mmap);
            for (const Row& r : rows) {
                ASSERT_EQ(got.count(r.engine), 1u) << r.engine;
                const std::vector<uint8_t>& stored = w.bytes.at(r.file);
                EXPECT_EQ(got[r.engine], r.half < 0 ? stored : half_of(stored, r.half)) << r.engine;
            }
            EXPECT_EQ(got[D + "single_blocks.0.linear1.weight"],
                      joined(w, {kFluxSingle + "attn.to_q.weight", kFluxSingle + "attn.to_k.weight",
                                 kFluxSingle + "attn.to_v.weight", kFluxSingle + "proj_mlp.weight"}));
        }
        for (const std::string& p : w.paths) {
            std::remove(p.c_str());
        }
    }
}

struct RefusedCase {
    const char* what;
    std::vector<StTensor> tensors;
    const char* message;
};

StTensor f32(const std::string& name, std::vector<int64_t> shape) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    return {name, "F32", shape, as_bytes(std::vector<float>(static_cast<size_t>(n), 1.0f))};
}

// Each case's file fails the renaming for version with a message naming
// the tensor (or its stem) and the case's reason.
void expect_refused(const std::vector<RefusedCase>& cases, SDVersion version, const std::string& tensor) {
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp("refused.safetensors");
        write_safetensors(path, c.tensors);
        ModelLoader loader;
        loader.version = version;
        ASSERT_TRUE(loader.init_from_file(path, ""));
        ErrorLog log;
        EXPECT_FALSE(loader.convert_tensors_name());
        EXPECT_TRUE(log.has(tensor)) << log.text();
        EXPECT_TRUE(log.has(c.message)) << log.text();
        std::remove(path.c_str());
    }
}

TEST(WeightParts, IncompletePartsFailNamingTheTensor) {
    const std::string qkv = D + "joint_blocks.0.x_block.attn.qkv.weight";
    const std::vector<RefusedCase> cases = {
        {"key missing",
         {f32(kSd3Block + "to_q.weight", {4, 8}), f32(kSd3Block + "to_v.weight", {4, 8})},
         "its part 1 is missing"},
        {"query missing",
         {f32(kSd3Block + "to_k.weight", {4, 8}), f32(kSd3Block + "to_v.weight", {4, 8})},
         "its part 0 is missing"},
        {"rows of another width",
         {f32(kSd3Block + "to_q.weight", {4, 8}), f32(kSd3Block + "to_k.weight", {4, 6}),
          f32(kSd3Block + "to_v.weight", {4, 8})},
         "part 1 has rows of another shape"},
        {"another type",
         {f32(kSd3Block + "to_q.weight", {4, 8}), f32(kSd3Block + "to_k.weight", {4, 8}),
          {kSd3Block + "to_v.weight", "F16", {4, 8}, std::vector<uint8_t>(64, 0)}},
         "part 2 is of another type"},
        {"a vector part joined to a matrix",
         {f32(kSd3Block + "to_q.weight", {4, 8}), f32(kSd3Block + "to_k.weight", {32})},
         "part 1 has rows of another shape"},
    };
    expect_refused(cases, VERSION_SD3, qkv);
}

TEST(WeightParts, OvisFeedForwardThatCannotSplitFails) {
    const std::string b0 = D + "transformer_blocks.0.";
    const std::vector<RefusedCase> cases = {
        {"odd row count", {f32(b0 + "ff.net.0.proj.weight", {7, 8})}, "cannot be split into its value and gate halves"},
        {"the split weight stored beside the fused one",
         {f32(b0 + "ff.net.0.proj.weight", {8, 8}), f32(D + "double_blocks.0.img_mlp.gate_proj.weight", {4, 8})},
         "is stored both whole and fused"},
    };
    expect_refused(cases, VERSION_OVIS_IMAGE, D + "double_blocks.0.img_mlp.");
}

TEST(WeightParts, LoraAndOwnPartNamesStayApart) {
    // A LoRA keeps its part names (the adapter joins its differences), and a
    // name a file itself ends in ".weight.1" is not taken for a part.
    const std::string path = tmp("lora.safetensors");
    write_safetensors(path, {f32("transformer.transformer_blocks.0.attn.to_k.lora_A.weight", {2, 8}),
                             f32("transformer.transformer_blocks.0.attn.to_q.lora_A.weight", {2, 8})});
    ModelLoader lora;
    ASSERT_TRUE(lora.init_from_file_and_convert_name(path, "lora.", VERSION_SD3));
    bool has_part_name = false;
    for (const auto& e : lora.tensor_storage_map) {
        has_part_name = has_part_name || e.first.find("qkv.weight.1.") != std::string::npos;
    }
    EXPECT_TRUE(has_part_name);
    EXPECT_EQ(lora.tensor_storage_map.size(), 2u);
    std::remove(path.c_str());

    const std::string own = tmp("own.safetensors");
    write_safetensors(own, {f32("first_stage_model.decoder.up.0.weight.1", {2, 2})});
    ModelLoader plain;
    plain.version = VERSION_SD3;
    ASSERT_TRUE(plain.init_from_file(own, ""));
    EXPECT_TRUE(plain.convert_tensors_name());
    EXPECT_EQ(plain.tensor_storage_map.size(), 1u);
    std::remove(own.c_str());
}

}  // namespace
