// Z-Image and Ernie Image files through context setup: whole tiny-set
// generations (one against diffusers' pipeline), and files whose weights cannot make the
// network, or that are cut short, fail new_sd_ctx with a message and never
// stop the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cinttypes>
#include <cstring>
#include <map>
#include <sstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/pipeline_match.h"
#include "common/source_paths.h"
#include "setup/engine_context.h"
#include "ruvidu-zodizodud.h"
#include "quendar_sd.h"
#include "test_model/llm.h"
#include "test_model/test_model.h"
#include "test_model/z_image.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_log_mutex;
std::string g_log;

void capture_log(sd_log_level_t, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += text != nullptr ? text : "";
}

using CtxPtr = qd_test::ContextPtr;

std::vector<qd_test::TestModelTensor> tensors_of(
    const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes) {
    std::vector<qd_test::TestModelTensor> out;
    for (const auto& s : shapes) {
        qd_test::TestModelTensor t;
        t.name        = "model.diffusion_model." + s.first;
        t.torch_shape = s.second;
        t.value_name  = s.first;
        t.value_shape = s.second;
        out.push_back(t);
    }
    return out;
}

TEST(ZImageContext, UnusableFilesFailWithAMessage) {
    const fs::path dir = fs::temp_directory_path() / ("qd_z_image_ctx_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string error;
    // The tiny set, whole and cut in the middle of its data.
    const std::string whole = (dir / "z_image.safetensors").string();
    ASSERT_TRUE(qd_test::write_tensor_file(whole, qd_test::TestModelFormat::Safetensors,
                                           qd_test::z_image_test_tensors({}, "model.diffusion_model."), &error))
        << error;
    const std::string cut = (dir / "z_image_cut.safetensors").string();
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const std::string cut_gguf = (dir / "z_image_cut.gguf").string();
    ASSERT_TRUE(qd_test::write_tensor_file(cut_gguf, qd_test::TestModelFormat::GGUF,
                                           qd_test::z_image_test_tensors({}, "model.diffusion_model."), &error))
        << error;
    fs::resize_file(cut_gguf, fs::file_size(cut_gguf) * 2 / 3);
    // A q_norm width that does not divide the model width.
    const std::string heads = (dir / "z_image_heads.safetensors").string();
    ASSERT_TRUE(qd_test::write_tensor_file(heads, qd_test::TestModelFormat::Safetensors,
                                           tensors_of({{"cap_embedder.0.weight", {64}},
                                                       {"cap_embedder.1.weight", {300, 64}},
                                                       {"x_embedder.weight", {300, 64}},
                                                       {"layers.0.attention.q_norm.weight", {128}}}),
                                           &error))
        << error;
    // An Ernie Image file whose patch kernel has no width.
    const std::string ernie = (dir / "ernie_patch.safetensors").string();
    ASSERT_TRUE(qd_test::write_tensor_file(ernie, qd_test::TestModelFormat::Safetensors,
                                           tensors_of({{"layers.0.adaLN_sa_ln.weight", {128}},
                                                       {"x_embedder.proj.weight", {128, 128, 0, 0}},
                                                       {"final_linear.weight", {128, 128}}}),
                                           &error))
        << error;
    struct Case {
        const char* what;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"Ernie Image patch kernel of no width", ernie, "ernie_image: the patch kernel has width 0"},
        {"q_norm width not dividing the width", heads, "does not divide the hidden size"},
        {"safetensors cut short", cut, "init model loader from file failed"},
        {"GGUF cut short", cut_gguf, "init model loader from file failed"},
    };
    sd_set_log_callback(capture_log, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        CtxPtr ctx(qd_test::open_two_thread_context(c.path));
        EXPECT_EQ(ctx, nullptr);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
    }
    sd_set_log_callback(nullptr, nullptr);
    fs::remove_all(dir);
}


// The whole tiny Z-Image set (qd_test::z_image_set_tensors).
std::vector<qd_test::TestModelTensor> z_image_set(std::string* error) {
    std::vector<qd_test::TestModelTensor> out;
    if (!qd_test::z_image_set_tensors({}, qd_test::test_model_fixtures_dir(), out, error)) return {};
    return out;
}

// Text to image through both entry points on the tiny set: new_sd_ctx and
// generate_image (Euler, 4 steps), and qd_sd_load and qd_sd_generate, which
// writes the PNG. Both give an image of the asked size; the same seed gives
// the same image, another seed another one.
std::string z_image_set_file() {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "z_image-tiny-te32.safetensors",
        [](const std::string& p, std::string* e) {
            const auto tensors = z_image_set(e);
            return !tensors.empty() && qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

TEST(ZImageContext, GeneratesTheTinySet) {
    const std::string path = z_image_set_file();
    ASSERT_FALSE(path.empty());
    sd_set_log_callback(capture_log, nullptr);
    CtxPtr ctx(qd_test::open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << g_log;
    auto generate = [&](int64_t seed, int w, int h) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                      = "a red fox in the snow";
        p.width                       = w;
        p.height                      = h;
        p.seed                        = seed;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps  = 4;
        sd_image_t* images = nullptr;
        int count          = 0;
        std::vector<uint8_t> pixels;
        EXPECT_TRUE(generate_image(ctx.get(), &p, &images, &count)) << g_log;
        if (count == 1 && images != nullptr) {
            EXPECT_EQ(images[0].width, (uint32_t)w);
            EXPECT_EQ(images[0].height, (uint32_t)h);
            pixels.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
            free(images[0].data);
        }
        free(images);
        return pixels;
    };
    const auto a = generate(42, 64, 48);
    const auto b = generate(42, 64, 48);
    const auto c = generate(43, 64, 48);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    ctx.reset();

    ASSERT_EQ(qd_sd_load(path.c_str(), nullptr, "cpu", 2), 0) << g_log;
    const std::string png = (fs::temp_directory_path() / ("qd_z_image_" + std::to_string(::getpid()) + ".png")).string();
    EXPECT_EQ(qd_sd_generate("a red fox in the snow", "", png.c_str(), 64, 64, 4, 42), 0) << g_log;
    EXPECT_GT(fs::file_size(png), 100u);
    printf("z_image tiny set image: %s\n", png.c_str());
    qd_sd_unload();
    sd_set_log_callback(nullptr, nullptr);
}

// One request on the tiny set against diffusers' ZImagePipeline run on the
// engine's noise and sigmas with the engine's conditioning rule
// (tools/ref/ref_z_image_pipeline.py): the sigma list, the conditioning the text
// encoder gives, the final latent and the decoded pixels.
TEST(ZImageContext, GenerationMatchesThePipeline) {
    const std::string path = z_image_set_file();
    ASSERT_FALSE(path.empty());
    sd_set_log_callback(capture_log, nullptr);
    CtxPtr ctx(qd_test::open_two_thread_context(path));
    ASSERT_NE(ctx, nullptr) << g_log;
    const qd_test::PipelineMatch r =
        qd_test::match_pipeline(ctx.get(), VERSION_Z_IMAGE, std::string(QD_FIXTURES) + "/z_image/pipeline", "z_image");
    ASSERT_TRUE(r.error.empty()) << r.error << "\n" << g_log;
    qd_test::expect_pipeline_match(r, "z_image");
    sd_set_log_callback(nullptr, nullptr);
}

}  // namespace

namespace {

// The tiny set split into the component files users have: the transformer
// under its checkpoint names, the text encoder as transformers' Qwen3Model
// saves it (no "model." scope above its layers) and the autoencoder alone.
struct ComponentFiles {
    std::string transformer, text_encoder, vae;
};

ComponentFiles z_image_component_files() {
    struct Part {
        const char* file;
        const char* head;  // taken off the set's names
        std::string* path;
    };
    ComponentFiles files;
    const Part parts[] = {
        {"z_image-tiny-transformer.safetensors", "model.diffusion_model.", &files.transformer},
        {"z_image-tiny-qwen3model.safetensors", "text_encoders.llm.model.", &files.text_encoder},
        {"z_image-tiny-vae.safetensors", "first_stage_model.", &files.vae},
    };
    for (const Part& part : parts) {
        std::string error;
        *part.path = qd_test::ensure_cached_model(
            part.file,
            [&](const std::string& p, std::string* e) {
                std::vector<qd_test::TestModelTensor> own;
                for (auto t : z_image_set(e)) {
                    if (t.name.compare(0, std::strlen(part.head), part.head) != 0) continue;
                    t.name = t.name.substr(std::strlen(part.head));  // the values stay the set's
                    own.push_back(t);
                }
                return !own.empty() && qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, own, e);
            },
            &error);
        EXPECT_FALSE(part.path->empty()) << error;
    }
    return files;
}

// The set's weights as ZImagePipeline.save_pretrained writes them
// (tests/fixtures/layouts/z_image_pipeline.txt, listed by
// tools/ref/ref_saved_layouts.py from the pinned libraries): the transformer
// under the diffusers class's names with q, k and v apart (the shared key and
// value head stored once per query head), the text encoder as Qwen3Model
// saves it; the autoencoder is the set's own file (the engine builds the
// KL encoder at its published width, which the reference pipeline's tiny
// one is not).
std::string z_image_pipeline_folder(const std::string& vae_file) {
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "z_image-pipeline-folder",
        [&vae_file](const std::string& root, std::string* e) {
            std::vector<std::string> lines;
            if (!qd_test::read_list_lines(std::string(QD_FIXTURES) + "/layouts/z_image_pipeline.txt", lines, e)) {
                return false;
            }
            std::map<std::string, std::vector<qd_test::TestModelTensor>> parts;
            for (const std::string& line : lines) {
                std::istringstream fields(line);
                std::string component, rows, value_shape, shape;
                qd_test::TestModelTensor t;
                fields >> component >> t.name >> t.value_name >> value_shape >> shape >> rows;
                t.value_shape = qd_test::parse_shape(value_shape);
                t.torch_shape = qd_test::parse_shape(shape);
                if (!rows.empty() && std::sscanf(rows.c_str(), "%" SCNd64 "+%" SCNd64 "*%d", &t.value_row_begin,
                                                 &t.value_row_count, &t.value_repeat) != 3) {
                    *e = "cannot read the rows of '" + line + "'";
                    return false;
                }
                parts[component].push_back(t);
            }
            for (const auto& [component, tensors] : parts) {
                const char* file =
                    component == "text_encoder" ? "model.safetensors" : "diffusion_pytorch_model.safetensors";
                fs::create_directories(fs::path(root) / component);
                if (!qd_test::write_tensor_file((fs::path(root) / component / file).string(),
                                                qd_test::TestModelFormat::Safetensors, tensors, e)) {
                    return false;
                }
            }
            fs::create_directories(fs::path(root) / "vae");
            fs::copy_file(vae_file, fs::path(root) / "vae" / "diffusion_pytorch_model.safetensors");
            return true;
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// The same set from its component files, from a folder holding them (the
// transformer under its checkpoint names) and from the folder the pipeline
// saves gives the pipeline's image.
TEST(ZImageContext, ComponentFilesAndFoldersMatchThePipeline) {
    const ComponentFiles files = z_image_component_files();
    ASSERT_FALSE(files.transformer.empty() || files.text_encoder.empty() || files.vae.empty());
    const fs::path folder = fs::temp_directory_path() / ("qd_z_image_folder_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const std::pair<std::string, fs::path> placed[] = {
        {files.transformer, folder / "transformer" / "diffusion_pytorch_model.safetensors"},
        {files.text_encoder, folder / "text_encoder" / "model.safetensors"},
        {files.vae, folder / "vae" / "diffusion_pytorch_model.safetensors"},
    };
    for (const auto& [from, to] : placed) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
    }
    const std::string saved = z_image_pipeline_folder(files.vae);
    ASSERT_FALSE(saved.empty());
    sd_set_log_callback(capture_log, nullptr);
    const std::string folder_path = folder.string();
    const std::pair<const char*, const std::string*> forms[] = {
        {"z_image_files", nullptr}, {"z_image_folder", &folder_path}, {"z_image_saved_folder", &saved}};
    for (const auto& [tag, model_path] : forms) {
        SCOPED_TRACE(tag);
        sd_ctx_params_t params;
        sd_ctx_params_init(&params);
        params.n_threads = 2;
        if (model_path != nullptr) {
            params.model_path = model_path->c_str();
        } else {
            params.diffusion_model_path = files.transformer.c_str();
            params.llm_path             = files.text_encoder.c_str();
            params.vae_path             = files.vae.c_str();
        }
        CtxPtr ctx(new_sd_ctx(&params));
        ASSERT_NE(ctx, nullptr) << g_log;
        const qd_test::PipelineMatch r = qd_test::match_pipeline(
            ctx.get(), VERSION_Z_IMAGE, std::string(QD_FIXTURES) + "/z_image/pipeline", tag);
        ASSERT_TRUE(r.error.empty()) << r.error << "\n" << g_log;
        qd_test::expect_pipeline_match(r, tag);
    }
    sd_set_log_callback(nullptr, nullptr);
    fs::remove_all(folder);
}

// A text encoder that is given but holds tensors of no layout its role
// knows fails the load with a message naming it, as a file given for the
// language-model role and as the text encoder of a folder (through the
// exported load, whose last error says so); it is not dropped as if absent.
TEST(ZImageContext, AGivenTextEncoderOfNoKnownLayoutFailsTheLoad) {
    const ComponentFiles files = z_image_component_files();
    ASSERT_FALSE(files.transformer.empty());
    const fs::path dir = fs::temp_directory_path() / ("qd_z_image_unknown_te_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::vector<std::pair<std::string, std::vector<int64_t>>> unknown = {{"down.0.weight", {8, 8}},
                                                                               {"down.1.weight", {8}}};
    const std::string te_file = (dir / "te.safetensors").string();
    const std::string folder  = (dir / "folder").string();
    std::string error;
    fs::create_directories(dir / "folder" / "text_encoder");
    fs::create_directories(dir / "folder" / "transformer");
    ASSERT_TRUE(qd_test::write_tensor_file(te_file, qd_test::TestModelFormat::Safetensors,
                                           qd_test::named_test_tensors("", unknown), &error))
        << error;
    fs::copy_file(te_file, dir / "folder" / "text_encoder" / "model.safetensors");
    fs::copy_file(files.transformer, dir / "folder" / "transformer" / "diffusion_pytorch_model.safetensors");

    sd_set_log_callback(capture_log, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_log.clear();
    }
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    params.n_threads            = 2;
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path             = te_file.c_str();
    CtxPtr ctx(new_sd_ctx(&params));
    EXPECT_EQ(ctx, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        EXPECT_NE(g_log.find("'" + te_file + "' was given as the llm text encoder"), std::string::npos) << g_log;
        EXPECT_NE(g_log.find("'down.0.weight', 'down.1.weight'"), std::string::npos) << g_log;
    }
    sd_set_log_callback(nullptr, nullptr);

    ASSERT_EQ(qd_sd_load(folder.c_str(), nullptr, "cpu", 2), -1);
    const std::string last = qd_sd_last_error();
    EXPECT_NE(last.find((fs::path(folder) / "text_encoder" / "model.safetensors").string()), std::string::npos)
        << last;
    EXPECT_NE(last.find("as the llm text encoder"), std::string::npos) << last;
    EXPECT_EQ(qd_sd_is_loaded(), 0);
    fs::remove_all(dir);
}

}  // namespace
