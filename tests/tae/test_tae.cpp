// The tiny image and video autoencoders: whole networks against diffusers'
// AutoencoderTiny (tools/ref/ref_tae.py) and a PyTorch transcription of the video
// network (tools/ref/ref_taehv.py), on the shared fixture weights; frame counts,
// causality, axis layouts, the soft clamp and the runner's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/fixture_model.h"
#include "common/error_log.h"
#include "common/source_paths.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"
#include "model/vae/tae.h"
#include "loading/model_manager.h"
#include "test_model/tae.h"

namespace {

using qd_test::ErrorLog;

// One backend serves the fixtures in this file: TaeFixture builds the network on it and names it
// in both backend arguments when it registers the weights.
ggml_backend_t cpu() { return qd_test::shared_cpu_backend(); }

// Joins the parts below QD_FIXTURES, so fixture("tae", "decode_z4.bin") gives
// QD_FIXTURES/tae/decode_z4.bin.
std::string fixture(const std::string& area, const std::string& name) {
    return std::string(QD_FIXTURES) + "/" + area + "/" + name;
}

// Works on its own copy of the list. Tensors with one dimension, such as biases, stay F32 even
// when f16 is true; with f16 false the flag is cleared throughout.
std::vector<qd_test::TestModelTensor> with_f16(std::vector<qd_test::TestModelTensor> t, bool f16) {
    for (auto& x : t) x.f16 = f16 && x.torch_shape.size() >= 2;
    return t;
}

// A model file in the shared cache, written on first use.
std::string cached(const std::string& name, const std::vector<qd_test::TestModelTensor>& tensors) {
    // The cache is given a name and a writer and never sees the tensor list, so two different
    // lists must not share a name. That is why the callers build the channel count, the type or a
    // tag into it.
    std::string error;
    std::string path = qd_test::ensure_cached_model(
        name + ".safetensors", [&](const std::string& p, std::string* e) {
            return qd_test::write_tensor_file(p, qd_test::TestModelFormat::Safetensors, tensors, e);
        },
        &error);
    // A non-fatal check, because gtest's fatal ones can't be used in a function that returns a
    // value. After a failure the caller receives the empty path.
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// A tiny autoencoder of a version, loaded from a file opened with the "tae."
// prefix as context setup opens it.
struct TaeFixture {
    std::shared_ptr<ModelManager> mm;
    std::shared_ptr<VAE> vae;
    TaeFixture(const std::string& path, SDVersion version, bool decode_only) {
        // The order matters: the file has to be read before the autoencoder is built from its
        // tensor map, and the autoencoder has to exist before it can list the parameters to
        // register. A failed step is recorded as a test failure and construction goes on, since a
        // constructor can't use fatal assertions.
        mm = std::make_shared<ModelManager>();
        EXPECT_TRUE(mm->loader.init_from_file(path, "tae."));
        vae = make_tiny_autoencoder(cpu(), mm->loader.tensor_storage_map, decode_only, version, mm);
        std::map<std::string, ggml_tensor*> params;
        vae->get_param_tensors(params);
        EXPECT_TRUE(mm->register_param_tensors("VAE", params, ModelManager::Resident, cpu(), cpu()));
        EXPECT_TRUE(mm->validate_registered_tensors());
    }
    ~TaeFixture() {
        mm.reset();
        vae.reset();
    }
};

// Starts from zero, so an empty vector gives 0.
double max_abs(const std::vector<float>& v) {
    double m = 0;
    for (float x : v) m = std::max(m, static_cast<double>(std::fabs(x)));
    return m;
}

// Largest difference relative to the reference's largest magnitude.
double rel_diff(const sd::Tensor<float>& got, const std::vector<float>& want) {
    // The reference must hold at least one nonzero value, or this divides by zero. A largest error
    // of 0.002 against a largest magnitude of 4 gives 5e-4.
    return qd_test::max_abs_diff(got, want) / max_abs(want);
}

// Takes the tensor by value, so the caller's data stays as it was. With s and add both 0.5, the
// range -1..1 becomes 0..1, the form in which the tests pass images.
sd::Tensor<float> scaled(sd::Tensor<float> t, float s, float add = 0.0f) {
    for (int64_t i = 0; i < t.numel(); i++) t.data()[i] = t.data()[i] * s + add;
    return t;
}

// Exchanges the third and fourth axes, which turns [W, H, C, T] into [W, H, T, C]. Applying it
// twice restores the input, so the tests use it in both directions.
sd::Tensor<float> swap_axes23(const sd::Tensor<float>& t) {
    const auto& s = t.shape();
    sd::Tensor<float> out({s[0], s[1], s[3], s[2]});
    const int64_t plane = s[0] * s[1];
    // Width and height stay together, so whole planes are moved. Axis 2 runs faster than axis 3:
    // plane (a, b) is number b * s[2] + a in the source and a * s[3] + b in the result. With s[2]
    // = 2 and s[3] = 3, plane (1, 0) moves from position 1 to position 3.
    for (int64_t a = 0; a < s[2]; a++)
        for (int64_t b = 0; b < s[3]; b++)
            std::copy_n(t.data() + (b * s[2] + a) * plane, plane, out.data() + (a * s[3] + b) * plane);
    return out;
}

// ------------------------------------------------------------------ image network

struct ImageCase {
    const char* label;
    SDVersion version;
    // Channels of the network's own latent. This number also picks the fixture inputs and
    // reference files by name.
    int z;
    bool pool;
    int latent_channels;  // as the diffusion model sees them
    int scale;            // image pixels per latent cell
};

// In the flux2 row a diffusion cell covers 2x2 network cells: 32 * 4 = 128 channels, and 8 * 2 =
// 16 pixels a side. In the other rows both views of the latent agree.
const ImageCase kImageCases[] = {
    {"sd1", VERSION_SD1, 4, false, 4, 8},
    {"sd3", VERSION_SD3, 16, false, 16, 8},
    {"flux2", VERSION_FLUX2, 32, true, 128, 16},
};

// The pool flag is missing from the file name, which works because the cases have distinct z
// values. Two cases with the same z and different pool settings would need a longer name.
std::string taesd_file(const ImageCase& c, bool f16) {
    return cached(std::string("taesd_z") + std::to_string(c.z) + (f16 ? "_f16" : "_f32"),
                  with_f16(qd_test::taesd_tensors(c.z, c.pool, true), f16));
}

TEST(TinyImageAutoencoder, MatchesDiffusersReference) {
    for (const auto& c : kImageCases) {
        // Kernels are kept in F16 whatever the file holds: one F32 file shows
        // that loading narrows them.
        for (bool f16 : {false, true}) {
            // Leaves four runs: sd1 from an F32 and from an F16 file, sd3 and flux2 from F16
            // alone.
            if (!f16 && c.z != 4) continue;
            SCOPED_TRACE(std::string(c.label) + (f16 ? " f16" : " f32"));
            TaeFixture f(taesd_file(c, f16), c.version, false);
            ASSERT_EQ(f.vae->get_desc(), "taesd");
            const int64_t lw = c.pool ? 6 : 6, lh = 4;
            // Two latents go in as one batch, so a mix-up between batch entries would show in the
            // comparison.
            sd::Tensor<float> z =
                scaled(qd_test::fixture_input("tae.latent" + std::to_string(c.z), {lw, lh, c.latent_channels, 2}),
                       4.0f);
            sd::Tensor<float> image = f.vae->_compute(2, z, true);
            // For sd1 this is 6 * 8 = 48 by 4 * 8 = 32 pixels; for flux2 it is 96 by 64.
            ASSERT_EQ(image.shape(), (std::vector<int64_t>{lw * c.scale, lh * c.scale, 3, 2}));
            // The reference holds the kernels in F16 as the engine does; what
            // remains is the F16 copy of each convolution's input (im2col):
            // below 1e-3 of the largest value.
            const double dec = rel_diff(image, qd_test::read_f32_file(fixture("tae", "decode_z" + std::to_string(c.z) + ".bin")));
            EXPECT_LT(dec, 2e-3);

            // Width and height differ, so exchanging them would fail the shape check below. Both
            // divide by 16, the largest scale in the table, which gives flux2 a 3 by 4 latent.
            sd::Tensor<float> x = scaled(qd_test::fixture_input("tae.image" + std::to_string(c.z), {48, 64, 3, 1}),
                                         0.5f, 0.5f);
            sd::Tensor<float> lat = f.vae->_compute(2, x, false);
            ASSERT_EQ(lat.shape(), (std::vector<int64_t>{48 / c.scale, 64 / c.scale, c.latent_channels, 1}));
            const double enc = rel_diff(lat, qd_test::read_f32_file(fixture("tae", "encode_z" + std::to_string(c.z) + ".bin")));
            EXPECT_LT(enc, 2e-3);
            // Stores both figures in gtest's report, so drift below the bound can be followed as
            // well.
            RecordProperty(std::string(c.label) + (f16 ? "_f16" : "_f32") + "_rel_diff",
                           std::to_string(dec) + " / " + std::to_string(enc));
            std::printf("%s %s: decode %.2e encode %.2e of the largest magnitude\n", c.label, f16 ? "f16" : "f32", dec,
                        enc);
        }
    }
}

TEST(TinyImageAutoencoder, RunnerContract) {
    for (const auto& c : kImageCases) {
        SCOPED_TRACE(c.label);
        TaeFixture f(taesd_file(c, true), c.version, false);
        // What encode returns, whatever the caller passes.
        for (int arg : {0, 4, 16, 128}) EXPECT_EQ(f.vae->get_encoder_output_channels(arg), c.latent_channels);
        EXPECT_FALSE(f.vae->map_pixel_range);
        EXPECT_EQ(f.vae->prefix, "tae");

        // The latent conversions are copies.
        sd::Tensor<float> z = qd_test::fixture_input("tae.conv", {3, 2, c.latent_channels, 1});
        // Passed where the interface asks for a noise source. Seeding is accepted silently, but a
        // request for noise records a failure.
        struct NoRng : RNG {
            void manual_seed(uint64_t) override {}
            std::vector<float> randn(uint32_t) override {
                ADD_FAILURE() << "the tiny autoencoder draws no noise";
                return {};
            }
        } rng;
        for (const sd::Tensor<float>& out :
             {f.vae->diffusion_to_vae_latents(z), f.vae->vae_to_diffusion_latents(z), f.vae->vae_output_to_latents(z, rng)}) {
            ASSERT_EQ(out.shape(), z.shape());
            EXPECT_TRUE(std::equal(z.data(), z.data() + z.numel(), out.data()));
        }

        // The soft clamp bounds the latent before the first convolution: any
        // two latents far beyond 3 decode alike; decode returns the
        // network's values unmapped and unclamped.
        sd_tiling_params_t none = {};
        sd::Tensor<float> a = f.vae->decode(2, sd::Tensor<float>::full({2, 2, c.latent_channels, 1}, 1e3f), none);
        sd::Tensor<float> b = f.vae->decode(2, sd::Tensor<float>::full({2, 2, c.latent_channels, 1}, 1e6f), none);
        // An empty tensor is how a failed decode shows itself. Without this check two failed
        // decodes would have equal shapes and compare equal over no elements.
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.shape(), b.shape());
        EXPECT_TRUE(std::equal(a.data(), a.data() + a.numel(), b.data()));
        // Going straight to the network and getting the very same floats shows that decode adds no
        // mapping of its own.
        sd::Tensor<float> raw = f.vae->_compute(2, sd::Tensor<float>::full({2, 2, c.latent_channels, 1}, 1e3f), true);
        EXPECT_TRUE(std::equal(a.data(), a.data() + a.numel(), raw.data()));
        // A value below zero rules out a hidden clamp to 0..1.
        EXPECT_LT(*std::min_element(a.data(), a.data() + a.numel()), 0.0f);

        // Encode and decode restore the image size.
        sd::Tensor<float> img = scaled(qd_test::fixture_input("tae.rt", {32, 32, 3, 1}), 0.5f, 0.5f);
        // A 32-pixel side divides by both scales: 4x4 latent cells at 8 and 2x2 at 16. The check
        // is on the shape; the untrained round trip says nothing about the values.
        sd::Tensor<float> back = f.vae->decode(2, f.vae->encode(2, img, none), none);
        EXPECT_EQ(back.shape(), img.shape());
    }
}

TEST(TinyImageAutoencoder, DecodeOnlyInstanceRefusesToEncode) {
    const ImageCase& c = kImageCases[0];
    // The file is built without encoder tensors and so needs a cache name of its own, apart from
    // taesd_file's.
    TaeFixture f(cached("taesd_z4_dec", with_f16(qd_test::taesd_tensors(4, false, false), true)), c.version, true);
    auto* tae = dynamic_cast<TinyImageAutoEncoder*>(f.vae.get());
    ASSERT_NE(tae, nullptr);
    // The encoder block is not even created, so its weights are not asked for when the parameters
    // are registered.
    EXPECT_EQ(tae->taesd->blocks.count("encoder.layers"), 0u);
    std::map<std::string, ggml_tensor*> params;
    f.vae->get_param_tensors(params);
    // rfind with position 0 is a prefix test: it returns 0 if the name starts with the text and
    // npos otherwise.
    for (const auto& p : params) EXPECT_EQ(p.first.rfind("tae.decoder.layers.", 0), 0u) << p.first;

    ErrorLog log;
    sd_tiling_params_t none = {};
    sd::Tensor<float> img = sd::Tensor<float>::full({16, 16, 3, 1}, 0.5f);
    // The refusal comes back as an empty tensor, with one message giving the reason and one naming
    // the failed step.
    EXPECT_TRUE(f.vae->encode(1, img, none).empty());
    EXPECT_TRUE(log.has("decoding only"));
    EXPECT_TRUE(log.has("vae encode compute failed"));
    // Decoding still works.
    EXPECT_EQ(f.vae->decode(1, sd::Tensor<float>::full({2, 2, 4, 1}, 0.1f), none).shape(),
              (std::vector<int64_t>{16, 16, 3, 1}));
}

TEST(TinyImageAutoencoder, LayoutByVersion) {
    struct {
        SDVersion v;
        int z;
        bool packed;
        bool video;
    } cases[] = {
        {VERSION_SD1, 4, false, false},      {VERSION_SDXS_512_DS, 4, false, false}, {VERSION_SDXL, 4, false, false},
        {VERSION_SVD, 4, false, false},      {VERSION_SD3, 16, false, false},        {VERSION_FLUX, 16, false, false},
        {VERSION_FLUX2, 32, true, false},    {VERSION_FLUX2_KLEIN, 32, true, false}, {VERSION_ERNIE_IMAGE, 32, true, false},
        {VERSION_SEFI_IMAGE, 32, true, false}, {VERSION_WAN2, 16, false, true},      {VERSION_QWEN_IMAGE, 16, false, true},
        {VERSION_KREA2, 16, false, true},    {VERSION_LTXAV, 128, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(model_version_to_str[c.v]);
        EXPECT_EQ(tae_uses_video_network(c.v), c.video);
        // One of the two networks is checked per version, so the packed column has no effect in
        // the video rows.
        if (!c.video) {
            EXPECT_EQ(taesd_layout(c.v).z_channels, c.z);
            EXPECT_EQ(taesd_layout(c.v).packed_latents, c.packed);
        } else {
            // No weights are loaded here; constructing the network from the version settles its
            // channel count.
            EXPECT_EQ(TAEHV(true, c.v, false).latent_channels, c.z);
        }
    }
}

// ------------------------------------------------------------------ video network

qd_test::TaehvShape plain_shape() { return {}; }

// Goes with the 32-pixel scale and the 2 to 9 frame count of the ltx row below.
qd_test::TaehvShape ltx_shape() {
    qd_test::TaehvShape s;
    s.latent_channels = 128;
    s.patch_size      = 4;
    s.encoder_pattern = {true, true, true};
    s.decoder_pattern = {true, true, true};
    return s;
}

// The tag alone names the file, so each distinct shape needs its own.
std::string taehv_file(const std::string& tag, qd_test::TaehvShape shape) {
    return cached("taehv_" + tag, with_f16(qd_test::taehv_tensors(shape), true));
}

TEST(TinyVideoAutoencoder, MatchesTranscription) {
    struct {
        const char* tag;
        SDVersion version;  // QWEN_IMAGE takes [W, H, C, T], LTXAV [W, H, T, C]
        qd_test::TaehvShape shape;
        // Height stands before width: the plain row has three latent frames, 4 wide and 3 high,
        // which decode to nine frames of 32 by 24 pixels. Decoding n frames with time factor k
        // gives n * k - (k - 1): 3 * 4 - 3 = 9 for plain, 2 * 4 - 3 = 5 for wide, 2 * 8 - 7 = 9
        // for ltx.
        int64_t frames, lh, lw, frames_out, scale;
        bool encode;
    } cases[] = {
        {"plain", VERSION_QWEN_IMAGE, plain_shape(), 3, 3, 4, 9, 8, true},
        {"wide", VERSION_QWEN_IMAGE, [] { auto s = plain_shape(); s.wide = true; s.with_encoder = false; return s; }(),
         2, 2, 2, 5, 8, false},
        {"ltx", VERSION_LTXAV, ltx_shape(), 2, 1, 1, 9, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        TaeFixture f(taehv_file(c.tag, c.shape), c.version, !c.encode);
        auto* tae = dynamic_cast<TinyVideoAutoEncoder*>(f.vae.get());
        ASSERT_NE(tae, nullptr);
        // The fixture is given a path and a version but no hint about wide blocks, so the network
        // has to work this out from the tensors in the file.
        EXPECT_EQ(tae->wide_blocks, c.shape.wide);
        // Inputs and references are kept as [W, H, C, T]. A version with frames on axis 2 gets its
        // input swapped and its result swapped back, so the same shape checks and file layout
        // serve both kinds.
        const bool swap = taehv_frames_on_axis2(c.version);
        const int64_t zc = c.shape.latent_channels;
        sd::Tensor<float> z = scaled(qd_test::fixture_input(std::string("taehv.latent.") + c.tag, {c.lw, c.lh, zc, c.frames}), 2.0f);
        sd::Tensor<float> out = f.vae->_compute(2, swap ? swap_axes23(z) : z, true);
        if (swap) out = swap_axes23(out);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{c.lw * c.scale, c.lh * c.scale, 3, c.frames_out}));
        // Kernels F16 on both sides; the F16 im2col copies remain.
        const double dec = rel_diff(out, qd_test::read_f32_file(fixture("taehv", std::string("decode_") + c.tag + ".bin")));
        EXPECT_LT(dec, 1e-3);
        std::printf("%s: decode %.2e of the largest magnitude\n", c.tag, dec);
        // The wide file has no encoder tensors, and its fixture was opened for decoding alone.
        if (!c.encode) continue;
        sd::Tensor<float> x = scaled(qd_test::fixture_input(std::string("taehv.video.") + c.tag,
                                                            {c.lw * c.scale, c.lh * c.scale, 3, c.frames_out}),
                                     0.5f, 0.5f);
        sd::Tensor<float> lat = f.vae->_compute(2, swap ? swap_axes23(x) : x, false);
        if (swap) lat = swap_axes23(lat);
        ASSERT_EQ(lat.shape(), (std::vector<int64_t>{c.lw, c.lh, zc, c.frames}));
        const double enc = rel_diff(lat, qd_test::read_f32_file(fixture("taehv", std::string("encode_") + c.tag + ".bin")));
        EXPECT_LT(enc, 1e-3);
        std::printf("%s: encode %.2e of the largest magnitude\n", c.tag, enc);
        EXPECT_EQ(f.vae->get_encoder_output_channels(0), zc);
    }
}

TEST(TinyVideoAutoencoder, FrameCountsAndCausality) {
    TaeFixture f(taehv_file("plain", plain_shape()), VERSION_QWEN_IMAGE, false);
    struct {
        bool decode;
        int64_t in, out;
    } cases[] = {{true, 1, 1}, {true, 21, 81}, {false, 81, 21}, {false, 1, 1}, {false, 4, 1}, {false, 5, 2}};
    // Decoding n latent frames gives 4n - 3 frames, so 21 become 81. Encoding takes frames in
    // groups of four and rounds up: 4 give 1, 5 give 2, and 81 give 21.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + (c.decode ? " decoded" : " encoded"));
        // One latent cell, or its 8x8 pixels, keeps the 81-frame runs small.
        sd::Tensor<float> in = c.decode ? qd_test::fixture_input("taehv.frames", {1, 1, 16, c.in})
                                        : scaled(qd_test::fixture_input("taehv.frames", {8, 8, 3, c.in}), 0.5f, 0.5f);
        sd::Tensor<float> out = f.vae->_compute(2, in, c.decode);
        ASSERT_EQ(out.shape(), c.decode ? (std::vector<int64_t>{8, 8, 3, c.out}) : (std::vector<int64_t>{1, 1, 16, c.out}));
    }
    // A single frame encodes as four copies of itself.
    sd::Tensor<float> one = scaled(qd_test::fixture_input("taehv.one", {8, 8, 3, 1}), 0.5f, 0.5f);
    sd::Tensor<float> four({8, 8, 3, 4});
    // Time is the last axis, so frames lie one after another and frame t starts at t * numel of
    // the single frame.
    for (int t = 0; t < 4; t++) std::copy_n(one.data(), one.numel(), four.data() + t * one.numel());
    sd::Tensor<float> a = f.vae->_compute(2, one, false), b = f.vae->_compute(2, four, false);
    ASSERT_EQ(a.shape(), b.shape());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.numel(), b.data()));

    // The first decoded frame depends on the first latent frame alone; later
    // frames see the earlier ones.
    sd::Tensor<float> z = qd_test::fixture_input("taehv.causal", {2, 2, 16, 3});
    sd::Tensor<float> z2 = z;
    // Starts at the second latent frame: a third of the values, 2 * 2 * 16 = 64, belong to the
    // first and stay equal in z and z2.
    for (int64_t i = z.numel() / 3; i < z.numel(); i++) z2.data()[i] = -z2.data()[i] * 2.0f;
    sd::Tensor<float> y = f.vae->_compute(2, z, true), y2 = f.vae->_compute(2, z2, true);
    // Two latent cells a side make 16 pixels, in three colours. Three latent frames decode to 3 *
    // 4 - 3 = 9.
    const int64_t frame = 16 * 16 * 3;
    ASSERT_EQ(y.numel(), 9 * frame);
    EXPECT_TRUE(std::equal(y.data(), y.data() + frame, y2.data()));
    // The second output frame has to differ. Otherwise the equality above would also hold for a
    // network that ignored the later latents altogether.
    EXPECT_FALSE(std::equal(y.data() + frame, y.data() + 2 * frame, y2.data() + frame));
}

TEST(TinyVideoAutoencoder, FrameAxisFollowsTheVersion) {
    // The same weights serve a version that takes [W, H, C, T] and one that
    // takes [W, H, T, C]: the results are the same up to that swap.
    const std::string path = taehv_file("plain", plain_shape());
    // Both are opened for decoding from a file that holds encoder tensors too, so the refusal
    // below comes from the instance and not from missing weights.
    TaeFixture qwen(path, VERSION_QWEN_IMAGE, true), wan(path, VERSION_WAN2, true);
    sd::Tensor<float> z = qd_test::fixture_input("taehv.axes", {2, 3, 16, 2});
    sd::Tensor<float> a = qwen.vae->_compute(2, z, true);
    sd::Tensor<float> b = wan.vae->_compute(2, swap_axes23(z), true);
    // Five frames on axis 2 and three colours on axis 3, from 2 by 3 latent cells and two latent
    // frames (2 * 4 - 3 = 5).
    ASSERT_EQ(b.shape(), (std::vector<int64_t>{16, 24, 5, 3}));
    sd::Tensor<float> back = swap_axes23(b);
    ASSERT_EQ(back.shape(), a.shape());
    EXPECT_LT(qd_test::max_abs_diff(back, std::vector<float>(a.data(), a.data() + a.numel())), 1e-6);

    ErrorLog log;
    sd_tiling_params_t none = {};
    // The input is already in this version's layout, one frame on axis 2 and three colours on axis
    // 3, so the shape is no reason for the refusal.
    EXPECT_TRUE(wan.vae->encode(1, sd::Tensor<float>::full({8, 8, 1, 3}, 0.5f), none).empty());
    EXPECT_TRUE(log.has("decoding only"));
}

}  // namespace
