// Records without values where the loader folds values into a weight: a
// float8 weight's scale, a Gemma 3 norm saved by transformers (its 1 folded
// in) and a Gemma 2 norm of a GGUF file (its 1 taken out). Each is refused
// naming the tensor, in every build (the sanitizer build stops on the
// undefined behaviour of copying from the empty record's missing data), and
// the loader holds nothing of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/st_writer.h"
#include "ggml.h"
#include "gguf.h"
#include "loading/model_loader.h"

namespace {

using qd_test::as_bytes;
using qd_test::StTensor;

std::string tmp(const std::string& name) {
    return testing::TempDir() + "qd_empty_records_" + std::to_string(getpid()) + "_" + name;
}

std::string safetensors_file(const std::string& name, const std::vector<StTensor>& tensors) {
    const std::string path = tmp(name + ".safetensors");
    qd_test::write_safetensors(path, tensors);
    return path;
}

// A GGUF file of F32 tensors (extents in ggml order, a 0 for none) for an
// architecture.
std::string gguf_file(const std::string& name, const std::string& architecture,
                      const std::vector<std::pair<std::string, std::vector<int64_t>>>& tensors) {
    const std::string path = tmp(name + ".gguf");
    ggml_init_params ip = {tensors.size() * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", architecture.c_str());
    std::vector<std::vector<float>> data;
    for (const auto& t : tensors) {
        ggml_tensor* x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(t.second.size()), t.second.data());
        ggml_set_name(x, t.first.c_str());
        data.emplace_back(static_cast<size_t>(ggml_nelements(x)) + 1, 0.5f);
        x->data = data.back().data();
        gguf_add_tensor(g, x);
    }
    EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
    return path;
}

std::vector<uint8_t> f32(size_t n) { return as_bytes(std::vector<float>(n, 0.25f)); }

TEST(EmptyRecords, FoldedRecordsWithoutValuesAreRefusedByName) {
    std::vector<uint8_t> float8(4 * 8, 0x38);  // 1.0 in e4m3
    struct Case {
        const char* what;
        std::string path;
        bool text_encoder;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"float8 weight with an empty scale",
         safetensors_file("float8", {{"m.weight", "F8_E4M3", {8, 4}, float8},
                                     {"m.scale_weight", "F32", {0}, {}},
                                     {"scaled_fp8", "F8_E4M3", {0}, {}}}),
         false, "tensor 'm.scale_weight' holds no values"},
        {"Gemma 3 as transformers saves it, an empty norm",
         safetensors_file("gemma3", {{"model.embed_tokens.weight", "F32", {4, 8}, f32(32)},
                                     {"model.layers.0.self_attn.q_norm.weight", "F32", {4}, f32(4)},
                                     {"model.layers.0.input_layernorm.weight", "F32", {8}, f32(8)},
                                     {"model.layers.0.pre_feedforward_layernorm.weight", "F32", {0}, {}},
                                     {"model.norm.weight", "F32", {8}, f32(8)}}),
         true, "holds no values"},
        {"Gemma 2 GGUF, an empty norm",
         gguf_file("gemma2", "gemma2",
                   {{"token_embd.weight", {8, 4}}, {"blk.0.attn_norm.weight", {8}}, {"blk.0.ffn_norm.weight", {0}},
                    {"output_norm.weight", {8}}}),
         true, "Gemma 2 norm tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qd_test::ErrorLog log;
        ModelLoader loader;
        if (c.text_encoder) {
            EXPECT_NE(loader.init_text_encoder_from_file(c.path, TextEncoderRole::llm),
                      ModelLoader::TextEncoderLoad::added);
        } else {
            EXPECT_FALSE(loader.init_from_file(c.path, ""));
        }
        EXPECT_TRUE(log.has(c.message)) << log.text();
        EXPECT_TRUE(log.has("holds no values")) << log.text();
        EXPECT_TRUE(loader.tensor_storage_map.empty());
    }
}

// The two calls on their own: an empty plain record is refused, and a record
// given no values holds an empty piece of its own.
TEST(EmptyRecords, ReadAndSetRecordFloats) {
    const std::string path = safetensors_file("plain", {{"e", "F32", {0}, {}}, {"v", "F16", {2}, {0, 0x3c, 0, 0x40}}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    std::vector<float> values;
    std::string error;
    EXPECT_FALSE(read_record_floats(loader.tensor_storage_map.find("e")->second, loader.file_paths, values, &error));
    EXPECT_EQ(error, "tensor 'e' holds no values");
    ASSERT_TRUE(read_record_floats(loader.tensor_storage_map.find("v")->second, loader.file_paths, values, &error))
        << error;
    EXPECT_EQ(values, (std::vector<float>{1.0f, 2.0f}));
    TensorStorage r = loader.tensor_storage_map.find("e")->second;
    set_record_floats(r, {});
    ASSERT_EQ(r.pieces.size(), 1u);
    EXPECT_EQ(r.pieces[0].nbytes, 0u);
    EXPECT_EQ(r.type, GGML_TYPE_F32);
}

}  // namespace
