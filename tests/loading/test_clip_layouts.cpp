// CLIP towers as the published files keep them: OpenCLIP's projections are
// x·P matrices, read transposed into the linear weights the towers multiply
// by (decided by name and layout, square or not); transformers 5 saves
// CLIPTextModel / CLIPVisionModel without their scope, which the loader puts
// back whatever role the file was opened for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "common/st_writer.h"
#include "ggml.h"
#include "gguf.h"
#include "loading/model_loader.h"

namespace {

namespace fs = std::filesystem;
using qd_test::as_bytes;
using qd_test::StTensor;
using qd_test::write_safetensors;

// The name joins process id, running test and tag, so parallel runs and different tests do not
// share a file. The same tag within one test gives the same path again, which is why loops write
// the file anew and remove it on each pass. Call it only from inside a running test: outside one,
// gtest's current_test_info() is null and is dereferenced here.
fs::path temp_file(const std::string& tag) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return fs::path(testing::TempDir()) /
           ("qd_clip_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag + ".safetensors");
}

// A 2 x 3 matrix (PyTorch order) with the values 0..5, as F32 or F16.
StTensor matrix(const std::string& name, bool f16) {
    std::vector<float> v = {0, 1, 2, 3, 4, 5};
    if (!f16) return {name, "F32", {2, 3}, as_bytes(v)};
    // The integers 0 to 5 are exact in half precision, so the F16 variant can be compared for
    // equality with the same float values as the F32 one.
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    return {name, "F16", {2, 3}, as_bytes(h)};
}

// Each layout runs four ways, F32 or F16 and read or mapped, because the turned matrix must come
// out the same whatever the element type and the way the bytes are reached. The matrix is
// deliberately not square, so a missed turn shows in the shape as well as in the values.
TEST(ClipProjections, OpenClipMatricesAreReadTransposed) {
    struct Case {
        const char* stored;
        const char* prefix;
        const char* engine;
        // True where the stored name marks an x·P matrix that has to be turned; false where the
        // file already holds a linear weight that must pass through untouched.
        bool transposed;
    };
    const Case cases[] = {
        // SDXL's CLIP-G in the original single file.
        {"conditioner.embedders.1.model.text_projection", "", "cond_stage_model.1.transformer.text_model.text_projection",
         true},
        // An OpenCLIP vision tower inside a model file.
        {"cond_stage_model.model.visual.proj", "", "cond_stage_model.transformer.visual_projection.weight", true},
        // The transformers form: already a linear weight.
        {"text_projection.weight", "te.1.", "cond_stage_model.1.transformer.text_model.text_projection", false},
        {"conditioner.embedders.1.transformer.text_model.text_projection", "",
         "cond_stage_model.1.transformer.text_model.text_projection", false},
        {"visual_projection.weight", "clip_vision.", "cond_stage_model.transformer.visual_projection.weight", false},
    };
    const std::vector<float> as_stored = {0, 1, 2, 3, 4, 5};
    // The stored rows are {0,1,2} and {3,4,5}. Reading down the columns gives the three rows
    // {0,3}, {1,4} and {2,5}, flattened here.
    const std::vector<float> swapped = {0, 3, 1, 4, 2, 5};
    for (const Case& c : cases) {
        for (bool f16 : {false, true}) {
            for (bool mmap : {false, true}) {
                SCOPED_TRACE(std::string(c.stored) + (f16 ? " F16" : " F32") + (mmap ? " mapped" : " read"));
                const fs::path path = temp_file(f16 ? "f16" : "f32");
                write_safetensors(path.string(), {matrix(c.stored, f16)});
                ModelLoader loader;
                ASSERT_TRUE(loader.init_from_file(path.string(), c.prefix));
                // The map is keyed by engine names only after this call, so the lookup below has
                // to follow it.
                ASSERT_TRUE(loader.convert_tensors_name());
                auto it = loader.tensor_storage_map.find(c.engine);
                // This must be an ASSERT, since the next checks dereference the iterator.
                ASSERT_NE(it, loader.tensor_storage_map.end());
                // ggml order: the delivered matrix is 3 x 2 when transposed.
                EXPECT_EQ(it->second.ne[0], c.transposed ? 2 : 3);
                // ggml lists the row length first, so the stored {2, 3} matrix has ne = {3, 2},
                // and the turned one ne = {2, 3}.
                EXPECT_EQ(it->second.ne[1], c.transposed ? 3 : 2);
                std::vector<float> got;
                ASSERT_TRUE(loader.load_float_tensor(c.engine, got, 1, mmap));
                EXPECT_EQ(got, c.transposed ? swapped : as_stored);
                fs::remove(path);
            }
        }
    }
}

// A quantised OpenCLIP projection (as GGUF converters may store it) is turned
// as floats: read as floats, or into a destination of its own type.
TEST(ClipProjections, QuantisedMatricesAreTurnedAsFloats) {
    // Q8_0 packs 32 values to a block and a row must be whole blocks. Both 32 and 64 are multiples
    // of 32, so the matrix can be quantised as stored and again after turning.
    const int64_t rows = 64, cols = 32;  // PyTorch order: 64 rows of 32
    std::vector<float> v(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < v.size(); i++) v[i] = std::sin(0.37f * static_cast<float>(i));
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, cols) * static_cast<size_t>(rows));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, rows, cols, nullptr);
    std::vector<float> stored(v.size());
    // The expectation starts from the dequantised values and not from the sines, so the loss of
    // the first quantisation is already in it and the float reads below can be compared exactly.
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), stored.data(), rows * cols);
    std::vector<float> want(v.size());
    for (int64_t i = 0; i < rows; i++) {
        // Element (i, j) moves from i * cols + j to j * rows + i. For example (1, 2) goes from
        // index 34 to index 129.
        for (int64_t j = 0; j < cols; j++) want[static_cast<size_t>(j * rows + i)] = stored[static_cast<size_t>(i * cols + j)];
    }
    const std::string name = "cond_stage_model.model.visual.proj";
    const std::string engine = "cond_stage_model.transformer.visual_projection.weight";
    const fs::path path = temp_file("q8").replace_extension(".gguf");
    {
        // The last field is no_alloc: the context holds only tensor metadata, and the data pointer
        // is set by hand to q, which must stay alive until the file is written.
        ggml_init_params ip = {2 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, cols, rows);
        ggml_set_name(t, name.c_str());
        t->data = q.data();
        gguf_context* g = gguf_init_empty();
        gguf_add_tensor(g, t);
        // The false asks for the tensor data to be written too, not just the metadata.
        ASSERT_TRUE(gguf_write_to_file(g, path.string().c_str(), false));
        gguf_free(g);
        ggml_free(ctx);
    }
    for (bool mmap : {false, true}) {
        SCOPED_TRACE(mmap ? "mapped" : "read");
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path.string(), ""));
        ASSERT_TRUE(loader.convert_tensors_name());
        ASSERT_EQ(loader.tensor_storage_map.count(engine), 1u);
        const TensorStorage& r = loader.tensor_storage_map.find(engine)->second;
        // The file recorded ne = {32, 64}; after name conversion the record already shows the
        // turned shape, before any data is read.
        EXPECT_EQ(r.ne[0], rows);
        EXPECT_EQ(r.ne[1], cols);
        std::vector<float> got;
        ASSERT_TRUE(loader.load_float_tensor(engine, got, 1, mmap));
        EXPECT_EQ(got, want);
    }
    // Into a Q8_0 destination: requantised from the turned floats.
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path.string(), ""));
    ASSERT_TRUE(loader.convert_tensors_name());
    // The stored size also fits the turned matrix: 64 rows of one 34-byte block and 32 rows of two
    // blocks both take 2176 bytes.
    std::vector<uint8_t> into(q.size());
    ggml_init_params ip = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* dst = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, rows, cols);
    // With no_alloc the tensor has no memory of its own, so it needs this buffer before the load.
    dst->data = into.data();
    ASSERT_TRUE(loader.load_tensor(loader.tensor_storage_map.find(engine)->second, dst));
    ggml_free(ctx);
    std::vector<float> back(v.size());
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(into.data(), back.data(), rows * cols);
    // The turned rows group other values into each block, so requantising rounds a second time and
    // equality no longer holds. With values up to 1 the step is about 1/127, so the error is about
    // 0.004, below the 0.01 allowed.
    for (size_t i = 0; i < back.size(); i++) EXPECT_NEAR(back[i], want[i], 1e-2) << i;
    fs::remove(path);
}

// The name calls for a turn, but a tensor of four values in one dimension has no second axis to
// swap. Opening the file still succeeds; the refusal comes from name conversion, which returns
// false and logs the reason.
TEST(ClipProjections, AProjectionThatIsNotAMatrixIsRefused) {
    const fs::path path = temp_file("vector");
    write_safetensors(path.string(), {{"conditioner.embedders.1.model.text_projection", "F32", {4},
                                       as_bytes(std::vector<float>{1, 2, 3, 4})}});
    qd_test::ErrorLog log;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path.string(), ""));
    EXPECT_FALSE(loader.convert_tensors_name());
    EXPECT_TRUE(log.has("is stored transposed")) << log.text();
    fs::remove(path);
}

// Covers bare names, which gain text_model or vision_model, and names that must not gain one. The
// same bare text tensors appear under two prefixes to show that the scope depends on the tensor
// names, while the prefix decides where the tower lands.
TEST(ClipTowerNames, BareTowersGetTheirScopeUnderEveryRole) {
    struct Case {
        const char* what;
        std::vector<std::string> stored;
        const char* prefix;
        std::vector<std::string> engine;
    };
    const std::vector<std::string> bare_text = {"embeddings.token_embedding.weight", "encoder.layers.0.mlp.fc1.bias",
                                                "final_layer_norm.weight"};
    // The stored spelling pre_layrnorm is the one transformers uses; the engine name expected for
    // it below is pre_layernorm, so this entry checks a rename as well as the scope.
    const std::vector<std::string> bare_vision = {"embeddings.patch_embedding.weight", "pre_layrnorm.weight",
                                                  "encoder.layers.0.mlp.fc1.bias", "post_layernorm.weight"};
    const std::vector<Case> cases = {
        {"CLIP-L of a Flux set",
         bare_text,
         "clip_l.",
         {"text_encoders.clip_l.transformer.text_model.embeddings.token_embedding.weight",
          "text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.bias",
          "text_encoders.clip_l.transformer.text_model.final_layer_norm.weight"}},
        {"text encoder of an SD 1.x folder",
         bare_text,
         "te.",
         {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
          "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.bias",
          "cond_stage_model.transformer.text_model.final_layer_norm.weight"}},
        {"vision tower",
         bare_vision,
         "clip_vision.",
         {"cond_stage_model.transformer.vision_model.embeddings.patch_embedding.weight",
          "cond_stage_model.transformer.vision_model.pre_layernorm.weight",
          "cond_stage_model.transformer.vision_model.encoder.layers.0.mlp.fc1.bias",
          "cond_stage_model.transformer.vision_model.post_layernorm.weight"}},
        // The scoped forms are left as they are.
        {"scoped CLIP-L",
         {"text_model.final_layer_norm.weight", "text_model.encoder.layers.0.mlp.fc1.bias"},
         "clip_l.",
         {"text_encoders.clip_l.transformer.text_model.final_layer_norm.weight",
          "text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.bias"}},
        // An autoencoder has an "encoder." too, but no CLIP embedding.
        {"autoencoder", {"encoder.conv_in.bias", "decoder.conv_in.bias"}, "vae.",
         {"first_stage_model.encoder.conv_in.bias", "first_stage_model.decoder.conv_in.bias"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = temp_file("tower");
        std::vector<StTensor> tensors;
        // Only names matter here, so two floats stand in for each tensor whatever its real shape.
        for (const std::string& n : c.stored) tensors.push_back({n, "F32", {2}, as_bytes(std::vector<float>{1, 2})});
        write_safetensors(path.string(), tensors);
        ModelLoader loader;
        // The family decides where clip_l. goes: a Flux set here.
        loader.version = std::string(c.prefix) == "clip_l." ? VERSION_FLUX : VERSION_SD1;
        ASSERT_TRUE(loader.init_from_file(path.string(), c.prefix));
        ASSERT_TRUE(loader.convert_tensors_name());
        // Equal size plus the presence of each expected name means the map holds exactly these
        // names, so no tensor is left behind under its stored name.
        EXPECT_EQ(loader.tensor_storage_map.size(), c.engine.size());
        for (const std::string& name : c.engine) EXPECT_EQ(loader.tensor_storage_map.count(name), 1u) << name;
        fs::remove(path);
    }
}

}  // namespace
