// The tiny SD3 set as the original single file, as GGUF and as a diffusers
// folder loads to the same image, and damaged files fail the context set-up
// with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/error_log.h"
#include "setup/engine_context.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "test_model/sd3.h"

namespace {

// Builds engine contexts from small generated SD3 models and checks either that the layouts yield
// identical image bytes or that set-up fails with a logged message. A test first obtains its model
// paths from cached builders, then hands this struct a callback that puts the paths into the
// parameters. The log member is declared before the context, so it is listening during set-up and
// outlives the context. The CLIP size override must be in place when the context is created and is
// cleared right after, even when creation fails, so later contexts do not inherit it. Paths are
// passed as raw C strings, so the strings behind them have to stay alive while the constructor
// runs.
struct Context {
    qd_test::ErrorLog log;
    sd_ctx_t* ctx = nullptr;
    explicit Context(const std::function<void(sd_ctx_params_t&)>& set) {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.n_threads = 2;
        cp.rng_type = CPU_RNG;
        cp.sampler_rng_type = CPU_RNG;
        set(cp);
        // The set's CLIP-bigG is small: its sizes come from the size record.
        clip_sizes_testing::set_text(OPEN_CLIP_VIT_BIGG_14, qd_test::sd3_clip_g_sizes());
        ctx = new_sd_ctx(&cp);
        clip_sizes_testing::reset();
    }
    ~Context() {
        if (ctx != nullptr) free_sd_ctx(ctx);
    }
};

// A failed build is recorded with EXPECT because ASSERT macros return without a value and cannot
// be used in a function that returns a string. The caller then goes on with an empty path.
std::string model(qd_test::TestModelFormat format) {
    std::string error;
    const std::string path = qd_test::ensure_sd3_test_model(format, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// One short request; the bytes of its image (empty on failure).
std::vector<uint8_t> image_bytes(sd_ctx_t* ctx) {
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt = "a lake at dawn";
    p.negative_prompt = "";
    p.width = 64;
    p.height = 64;
    // The fixed seed, together with the CPU generators chosen in Context, gives each context the
    // same starting noise, so images from different contexts can be compared byte by byte.
    p.seed = 3;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = 2;
    p.sample_params.guidance.txt_cfg = 4.0f;
    sd_image_t* images = nullptr;
    int count = 0;
    if (!generate_image(ctx, &p, &images, &count) || count != 1 || images == nullptr) return {};
    // The pixels are copied before the buffer is released: width * height * channel bytes, here 64
    // * 64 * 3 = 12288. The pixel buffer and the image array are separate allocations, and the
    // buffer goes first because it is reached through the array.
    std::vector<uint8_t> out(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
    std::free(images[0].data);
    std::free(images);
    return out;
}

// The set's CLIP-L as a file of its own, its names after strip (the
// transformers checkpoint form keeps "text_model.", transformers 5's
// CLIPTextModel saves them bare), and the rest of the set without it.
std::string separate_clip_l(const std::string& tag, const std::string& strip) {
    std::string error;
    // The tag goes into the file name so that the two naming forms do not share one cached file.
    const std::string path = qd_test::ensure_cached_model(
        "sd3-clip-l-" + tag + ".safetensors",
        [&](const std::string& p, std::string* err) {
            std::vector<qd_test::TestModelTensor> all, clip_l;
            if (!qd_test::sd3_test_tensors(qd_test::SD3TestSpec{}, all, err)) return false;
            for (qd_test::TestModelTensor& t : all) {
                // Only names starting with strip are kept, and the prefix is cut off. For
                // "text_encoders.clip_l.transformer.text_model.X", the scoped form leaves
                // "text_model.X" and the bare form leaves "X".
                if (t.name.compare(0, strip.size(), strip) != 0) continue;
                t.name = t.name.substr(strip.size());
                clip_l.push_back(t);
            }
            // A prefix that matches nothing fails the build instead of producing a file without
            // tensors.
            return !clip_l.empty() &&
                   qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, clip_l, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// Used as the main model next to a separate CLIP-L file, so that the CLIP-L weights can come only
// from clip_l_path.
std::string set_without_clip_l() {
    std::string error;
    qd_test::SD3TestSpec spec;
    spec.clip_l = false;
    const std::string path = qd_test::ensure_cached_model(
        "sd3-test-no-clip-l.safetensors",
        [&](const std::string& p, std::string* err) {
            return qd_test::write_sd3_test_model(p, qd_test::TestModelFormat::Safetensors, spec, err);
        },
        &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

TEST(SD3Files, EveryLayoutGivesTheSameImage) {
    std::vector<uint8_t> single;
    const std::string file = model(qd_test::TestModelFormat::Safetensors);
    {
        // This context lives in its own block and is freed before the other layouts are loaded;
        // only the image bytes are kept as the baseline.
        Context c([&](sd_ctx_params_t& cp) { cp.model_path = file.c_str(); });
        ASSERT_NE(c.ctx, nullptr) << c.log.text();
        single = image_bytes(c.ctx);
        // Also catches a failed request, which returns no bytes. Without this check, two failed
        // runs would compare as equal.
        ASSERT_EQ(single.size(), 64u * 64u * 3u) << c.log.text();
    }
    const std::string gguf = model(qd_test::TestModelFormat::GGUF);
    // The diffusers folder stores q, k and v apart and the continuous norms'
    // rows as (scale, shift): joined and reordered at load, the weights are
    // the single file's bytes.
    const std::string folder = model(qd_test::TestModelFormat::Diffusers);
    struct Case {
        const char* what;
        std::function<void(sd_ctx_params_t&)> set;
    };
    const std::string rest = set_without_clip_l();
    const std::string scoped_clip_l = separate_clip_l("scoped", "text_encoders.clip_l.transformer.");
    const std::string bare_clip_l = separate_clip_l("bare", "text_encoders.clip_l.transformer.text_model.");
    // The callbacks capture the path strings by reference, so those strings must stay declared in
    // this test until the loop has finished.
    const std::vector<Case> cases = {
        {"GGUF single file", [&](sd_ctx_params_t& cp) { cp.model_path = gguf.c_str(); }},
        {"diffusers folder", [&](sd_ctx_params_t& cp) { cp.model_path = folder.c_str(); }},
        {"separate CLIP-L file",
         [&](sd_ctx_params_t& cp) {
             cp.model_path = rest.c_str();
             cp.clip_l_path = scoped_clip_l.c_str();
         }},
        {"separate CLIP-L file with bare names",
         [&](sd_ctx_params_t& cp) {
             cp.model_path = rest.c_str();
             cp.clip_l_path = bare_clip_l.c_str();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c(k.set);
        ASSERT_NE(c.ctx, nullptr) << c.log.text();
        EXPECT_EQ(c.ctx->sd->version, VERSION_SD3);
        const std::vector<uint8_t> got = image_bytes(c.ctx);
        // Must stop the test on a mismatch, since the loop below indexes both images with the same
        // i.
        ASSERT_EQ(got.size(), single.size()) << c.log.text();
        size_t differing = 0;
        // Each unequal byte adds 1, so a mismatch is reported as one total rather than thousands
        // of failures. No tolerance is allowed.
        for (size_t i = 0; i < got.size(); i++) differing += got[i] != single[i];
        EXPECT_EQ(differing, 0u) << "bytes differing from the single-file image";
    }
}

// A copy of the first bytes of a file.
std::string truncated_copy(const std::string& from, uint64_t keep, const std::string& name) {
    const std::string to = (std::filesystem::path(qd_test::test_model_cache_dir()) / name).string();
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(1 << 20);
    // Copies in pieces of at most 1 MiB: a keep of 2.5 MiB takes reads of 1, 1 and 0.5 MiB. The
    // loop also ends when the source runs out, so a keep beyond its length gives a full copy.
    while (keep > 0 && in) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(keep, buf.size())));
        // gcount is what was really read, which can be less than requested at the end of the
        // source.
        out.write(buf.data(), in.gcount());
        keep -= static_cast<uint64_t>(in.gcount());
    }
    // Both streams close on return, so the copy is flushed before the caller opens it.
    return to;
}

TEST(SD3Files, DamagedFilesFailWithAMessage) {
    // A set without the two large encoders keeps the copies small.
    qd_test::SD3TestSpec small;
    small.clip_l = false;
    small.t5 = false;
    std::string error;
    const std::string whole = qd_test::ensure_cached_model(
        "sd3-test-clip-g-only.safetensors",
        [&](const std::string& p, std::string* e) {
            return qd_test::write_sd3_test_model(p, qd_test::TestModelFormat::Safetensors, small, e);
        },
        &error);
    ASSERT_FALSE(whole.empty()) << error;
    {
        Context c([&](sd_ctx_params_t& cp) { cp.model_path = whole.c_str(); });
        // The control case: the uncut file has to load, otherwise the failures below would not
        // show that the cuts cause them.
        ASSERT_NE(c.ctx, nullptr) << "the undamaged file loads: " << c.log.text();
        // Without CLIP-L and T5 their rows of the context are zeros; the
        // request still runs through.
        EXPECT_EQ(image_bytes(c.ctx).size(), 64u * 64u * 3u) << c.log.text();
    }
    const uint64_t size = std::filesystem::file_size(whole);
    struct Case {
        const char* what;
        uint64_t keep;
    };
    // A safetensors file starts with an 8-byte header length, so keeping 200 bytes leaves that
    // length and the first 192 bytes of the header text. The other two cuts are taken from the
    // real file size and follow it if the set changes.
    const std::vector<Case> cases = {
        {"cut inside the header", 200},
        {"cut inside the tensor data", size / 2},
        {"last byte missing", size - 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string path = truncated_copy(whole, k.keep, "sd3-truncated.safetensors");
        Context c([&](sd_ctx_params_t& cp) { cp.model_path = path.c_str(); });
        // EXPECT rather than ASSERT, so the truncated copy is still removed when this check fails.
        EXPECT_EQ(c.ctx, nullptr);
        EXPECT_FALSE(c.log.text().empty()) << "no error message";
        std::filesystem::remove(path);
    }
}

// Diffusers folders that cannot make a model: the transformer lacks the key
// projection of one block (its fused q/k/v weight cannot be joined), and a
// folder with neither unet/ nor transformer/.
TEST(SD3Files, BrokenDiffusersFoldersFailWithAMessage) {
    qd_test::SD3TestSpec small;
    small.clip_l = false;
    small.t5 = false;
    std::string error;
    const std::string missing = qd_test::ensure_cached_model(
        "sd3-test-diffusers-missing-part",
        [&](const std::string& p, std::string* e) {
            std::vector<std::pair<std::string, std::vector<qd_test::TestModelTensor>>> files;
            if (!qd_test::sd3_diffusers_files(small, files, e)) return false;
            for (auto& f : files) {
                auto& t = f.second;
                // Runs over every file of the folder, but only a tensor with exactly this name is
                // dropped; the others are written unchanged.
                t.erase(std::remove_if(t.begin(), t.end(),
                                       [](const qd_test::TestModelTensor& x) {
                                           return x.name == "transformer_blocks.5.attn.to_k.weight";
                                       }),
                        t.end());
                const std::filesystem::path file = std::filesystem::path(p) / f.first;
                // The file names are relative and may contain subfolders, which must exist before
                // the tensor file can be opened for writing.
                std::filesystem::create_directories(file.parent_path());
                if (!qd_test::write_tensor_file(file.string(), qd_test::TestModelFormat::Safetensors, t, e)) {
                    return false;
                }
            }
            return true;
        },
        &error);
    ASSERT_FALSE(missing.empty()) << error;
    const std::filesystem::path empty = std::filesystem::path(qd_test::test_model_cache_dir()) / "sd3-empty-folder";
    // The folder exists and has a vae/ subfolder, so the expected error is about the absent
    // network and not about a path that cannot be found.
    std::filesystem::create_directories(empty / "vae");
    struct Case {
        const char* what;
        std::string path;
        const char* message;
    };
    // Parts are counted from 0 in the order q, k, v, so the missing to_k is part 1. The message
    // names the fused tensor the engine wants, joint_blocks.5, not the diffusers name that was
    // removed.
    const std::vector<Case> cases = {
        {"a key projection missing", missing,
         "tensor 'model.diffusion_model.joint_blocks.5.x_block.attn.qkv.weight' is stored in parts but its part 1 is "
         "missing"},
        {"no network folder", empty.string(), "neither unet/ nor transformer/"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Context c([&](sd_ctx_params_t& cp) { cp.model_path = k.path.c_str(); });
        EXPECT_EQ(c.ctx, nullptr);
        // Looks for the text anywhere in the log, so other error lines around it do not matter.
        EXPECT_NE(c.log.text().find(k.message), std::string::npos) << c.log.text();
    }
    std::filesystem::remove_all(empty);
}

}  // namespace
