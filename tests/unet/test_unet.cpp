#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/source_paths.h"
#include "common/st_writer.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "loading/model_manager.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/unet/" + name; }

// The inputs of the reference run (fixtures/unet): noise, prompt context and
// two timesteps; params() points a call at them.
struct FixtureUNetInputs {
    sd::Tensor<float> x   = qd_test::fixture_input("input.unet.x", {16, 8, 4, 2});
    sd::Tensor<float> ctx = qd_test::fixture_input("input.unet.context", {768, 77, 2});
    sd::Tensor<float> t   = sd::Tensor<float>({2}, {500.0f, 20.0f});
    DiffusionParams params() {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &t;
        p.context   = &ctx;
        p.extra     = UNetDiffusionExtra{};
        return p;
    }
};

TEST(UNet, MatchesReferenceNetwork) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 4);
    std::string path = qd_test::write_fixture_model(fixture("tensors.txt"), "unet");
    {
        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(path, ""));
        ASSERT_EQ(mm->loader.get_sd_version(), VERSION_COUNT);  // no text encoder: not a full SD 1.x set
        auto unet = std::make_unique<UNetModelRunner>(backend, mm->loader.tensor_storage_map, "model.diffusion_model",
                                                      VERSION_SD1, mm);
        EXPECT_EQ(unet->unet_config.model_channels, 32);
        EXPECT_EQ(unet->unet_config.time_embed_dim, 128);
        EXPECT_EQ(unet->unet_config.context_dim, 768);
        std::map<std::string, ggml_tensor*> params;
        unet->get_param_tensors(params, "model.diffusion_model");
        EXPECT_EQ(params.size(), mm->loader.tensor_storage_map.size());
        ASSERT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident, backend, backend));
        ASSERT_TRUE(mm->validate_registered_tensors());

        FixtureUNetInputs in;
        DiffusionParams p     = in.params();
        sd::Tensor<float> eps = unet->compute(4, p);
        ASSERT_EQ(eps.shape(), (std::vector<int64_t>{16, 8, 4, 2}));
        double diff = qd_test::max_abs_diff(eps, qd_test::read_f32_file(fixture("eps_2x4x8x16.bin")));
        RecordProperty("max_abs_diff", std::to_string(diff));
        EXPECT_LT(diff, 1e-2);

        // An empty control list leaves the output unchanged; a zero-strength
        // one adds zeros.
        std::vector<sd::Tensor<float>> no_controls;
        UNetDiffusionExtra with_empty;
        with_empty.controls = &no_controls;
        p.extra = with_empty;
        sd::Tensor<float> again = unet->compute(4, p);
        ASSERT_EQ(again.numel(), eps.numel());
        for (int64_t i = 0; i < eps.numel(); i++) {
            ASSERT_EQ(again.data()[i], eps.data()[i]);
        }
        unet->runner_done();
        mm.reset();
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// One evaluation of the fixture UNet with the weights of `mm` (registered
// and loaded here), after `fill` has had the chance to overwrite them.
// conv_panels false keeps the convolutions off the F32 panels (on the patch
// rows and their product). ip_tokens, when given, are the image tokens of
// the cross attention's image branches (scale 1).
sd::Tensor<float> eval_fixture_unet(ggml_backend_t backend, const std::shared_ptr<ModelManager>& mm,
                                    bool panel_product,
                                    const std::function<void(std::map<std::string, ggml_tensor*>&)>& fill,
                                    bool conv_panels = true, const sd::Tensor<float>* ip_tokens = nullptr) {
    auto unet = std::make_unique<UNetModelRunner>(backend, mm->loader.tensor_storage_map, "model.diffusion_model",
                                                  VERSION_SD1, mm);
    unet->mul_mat_f16w_enabled  = panel_product;
    unet->conv2d_panels_enabled = conv_panels;
    std::map<std::string, ggml_tensor*> params;
    unet->get_param_tensors(params, "model.diffusion_model");
    EXPECT_TRUE(mm->register_param_tensors("Diffusion model", params, ModelManager::Resident, backend, backend));
    EXPECT_TRUE(mm->load_all_params_eagerly());
    fill(params);
    FixtureUNetInputs in;
    DiffusionParams p = in.params();
    UNetDiffusionExtra extra;
    extra.ip_adapter_tokens = ip_tokens;
    p.extra                 = extra;
    sd::Tensor<float> eps   = unet->compute(4, p);
    unet->runner_done();
    return eps;
}

// With Q8_0 weights in its transformer blocks the UNet equals, up to F32 rounding, the F32
// UNet whose linears hold the same weights dequantised: the quantised
// weights' product multiplies the exact dequantised values with unrounded
// activations (the F32 UNet itself is checked against the reference above).
// ggml's Q8_0 product, which also rounds the activations, is further away.
TEST(UNet, Q8_0LinearsEqualTheirDequantisedF32Form) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 4);
    std::string path = qd_test::write_fixture_model(fixture("tensors.txt"), "unet_q8");
    {
        // Dequantised values of every Q8_0 weight, by name.
        std::map<std::string, std::vector<float>> dequantised;
        auto read_q8 = [&](std::map<std::string, ggml_tensor*>& params) {
            for (auto& e : params) {
                if (e.second->type != GGML_TYPE_Q8_0) continue;
                std::vector<uint8_t> bytes(ggml_nbytes(e.second));
                ggml_backend_tensor_get(e.second, bytes.data(), 0, bytes.size());
                std::vector<float> v(static_cast<size_t>(ggml_nelements(e.second)));
                ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(bytes.data(), v.data(), ggml_nelements(e.second));
                dequantised[e.first] = std::move(v);
            }
        };
        auto quantised = [&](bool panel_product) {
            auto mm = std::make_shared<ModelManager>();
            EXPECT_TRUE(mm->loader.init_from_file(path, ""));
            // The transformer blocks' linears (one row per token); the
            // timestep embedding's (one row per image) keep ggml's product,
            // which reads the few rows' weight without widening it.
            mm->loader.set_wtype_override(GGML_TYPE_COUNT, "transformer_blocks=q8_0");
            return eval_fixture_unet(backend, mm, panel_product, read_q8);
        };
        const sd::Tensor<float> ours = quantised(true);
        ASSERT_GT(dequantised.size(), 10u) << "linears stored as Q8_0";
        const sd::Tensor<float> ggmls = quantised(false);

        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(path, ""));
        size_t replaced = 0;
        const sd::Tensor<float> f32 =
            eval_fixture_unet(backend, mm, false, [&](std::map<std::string, ggml_tensor*>& params) {
                for (auto& e : dequantised) {
                    ggml_tensor* t = params.at(e.first);
                    ASSERT_EQ(t->type, GGML_TYPE_F32) << e.first;
                    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), e.second.size());
                    ggml_backend_tensor_set(t, e.second.data(), 0, ggml_nbytes(t));
                    replaced++;
                }
            });
        EXPECT_EQ(replaced, dequantised.size());
        ASSERT_EQ(ours.numel(), f32.numel());
        ASSERT_EQ(ggmls.numel(), f32.numel());
        std::vector<float> f32v(f32.data(), f32.data() + f32.numel());
        const double peak = qd_test::max_abs(f32v);
        const double d_ours = qd_test::max_abs_diff(ours, f32v), d_ggml = qd_test::max_abs_diff(ggmls, f32v);
        RecordProperty("max_abs_diff_panel_product", std::to_string(d_ours));
        RecordProperty("max_abs_diff_ggml_product", std::to_string(d_ggml));
        // Different summation orders of the F32 products, amplified by the
        // random network (measured: 1.1e-4 of the peak; ggml's Q8_0
        // product 3.3e-3).
        EXPECT_LT(d_ours, 1e-3 * peak);
        EXPECT_LT(10 * d_ours, d_ggml);
        mm.reset();
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// With BF16 weights the UNet on the CPU's BF16 dot stays within the BF16
// rounding of the same UNet in F32 holding the same BF16 values widened,
// and as close to ggml's BF16 products of the same weights. Two sets of
// weights: the transformer blocks' linears only (the F32 form holds their
// widened values in F32 weights), and every weight, the convolution kernels
// too (kept BF16 on a CPU with the dot, so the convolutions round their
// patches to BF16 as well; the F32 form is the same loaded network with the
// dot switched off, which widens every BF16 weight into F32 products with
// F32 activations; ggml's form multiplies the gathering node's BF16 patches
// by ggml's BF16 product). Our runs take the attention on the BF16 dot
// too; the F32 and ggml's forms keep the F32 attention. Measured with the
// dot, as fractions of the output's peak: linears only 1.0e-3 from the F32
// form, 9.0e-4 from ggml's (ggml's 1.2e-3 from F32); all weights 1.0e-2 from
// the F32 form, 9.4e-3 from ggml's (ggml's 7.1e-3 from F32): rounding every
// convolution's input to BF16 (2^-9 relative) costs about eight times what
// rounding the linears' inputs does, in this random network as in ggml's
// own BF16 convolution. A summation-order difference upstream flips the
// BF16 rounding of some activations downstream, so two BF16 runs differ by
// about as much as either differs from F32. Bounds 4e-3 (linears) and
// 1.5e-2 (all). Without the dot (other CPUs) our products keep
// the activations in F32 and equal the widened F32 UNet up to summation
// order.
TEST(UNet, BF16WeightsMatchGgmlsBF16ProductAndTheirF32Form) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 4);
    std::string path = qd_test::write_fixture_model(fixture("tensors.txt"), "unet_bf16");
    struct Weights {
        const char* name;
        ggml_type all;      // weight type of every weight (GGML_TYPE_COUNT: as stored)
        const char* rules;  // per-name weight types
        bool against_ggml;
        const char* property;
        double bound;  // with the dot, as a fraction of the output's peak
    };
    const Weights sets[] = {
        {"transformer-block linears", GGML_TYPE_COUNT, "transformer_blocks=bf16", true, "linears", 4e-3},
        {"all weights", GGML_TYPE_BF16, "", true, "all", 1.5e-2},
    };
    for (const Weights& set : sets) {
        SCOPED_TRACE(set.name);
        const bool all = set.all == GGML_TYPE_BF16;
        std::map<std::string, std::vector<float>> widened;
        size_t bf16_kernels = 0;
        auto read_bf16 = [&](std::map<std::string, ggml_tensor*>& params) {
            for (auto& e : params) {
                if (e.second->type != GGML_TYPE_BF16) continue;
                if (ggml_n_dims(e.second) == 4) bf16_kernels++;
                std::vector<ggml_bf16_t> bits(static_cast<size_t>(ggml_nelements(e.second)));
                ggml_backend_tensor_get(e.second, bits.data(), 0, ggml_nbytes(e.second));
                std::vector<float> v(bits.size());
                ggml_bf16_to_fp32_row(bits.data(), v.data(), ggml_nelements(e.second));
                widened[e.first] = std::move(v);
            }
        };
        auto bf16 = [&](bool panel_product, const std::function<void(std::map<std::string, ggml_tensor*>&)>& fill) {
            auto mm = std::make_shared<ModelManager>();
            EXPECT_TRUE(mm->loader.init_from_file(path, ""));
            mm->loader.set_wtype_override(set.all, set.rules);
            return eval_fixture_unet(backend, mm, panel_product, fill);
        };
        const sd::Tensor<float> ours = bf16(true, read_bf16);
        ASSERT_GT(widened.size(), 10u) << "weights stored as BF16";
        if (all) {
            EXPECT_EQ(bf16_kernels > 0, gemm_bf16w_active()) << "convolution kernels kept BF16 only with the dot";
        }
        // ggml's BF16 products: for the linears ggml's own; for the kernels
        // (the dot switched off after loading, the panels off) ggml's product
        // of the BF16 patches of the gathering node, ggml's own im2col
        // rounded.
        const sd::Tensor<float> ggmls =
            !set.against_ggml ? sd::Tensor<float>()
            : !all            ? bf16(false, read_bf16)
                              : [&]() {
                                    auto m = std::make_shared<ModelManager>();
                                    EXPECT_TRUE(m->loader.init_from_file(path, ""));
                                    m->loader.set_wtype_override(set.all, set.rules);
                                    return eval_fixture_unet(
                                        backend, m, false,
                                        [](std::map<std::string, ggml_tensor*>&) { gemm_bf16w_set_enabled(false); },
                                        false);
                                }();
        gemm_bf16w_set_enabled(true);

        auto mm = std::make_shared<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(path, ""));
        // Switched off after loading: the kernels stay BF16 and are widened.
        const sd::Tensor<float> f32 =
            all ? bf16(true, [](std::map<std::string, ggml_tensor*>&) { gemm_bf16w_set_enabled(false); })
                : eval_fixture_unet(backend, mm, false, [&](std::map<std::string, ggml_tensor*>& params) {
                      for (auto& e : widened) {
                          ggml_tensor* t = params.at(e.first);
                          ASSERT_EQ(t->type, GGML_TYPE_F32) << e.first;
                          ggml_backend_tensor_set(t, e.second.data(), 0, ggml_nbytes(t));
                      }
                  });
        gemm_bf16w_set_enabled(true);
        ASSERT_EQ(ours.numel(), f32.numel());
        std::vector<float> f32v(f32.data(), f32.data() + f32.numel());
        const double peak  = qd_test::max_abs(f32v);
        const double d_f32 = qd_test::max_abs_diff(ours, f32v);
        RecordProperty(std::string("max_abs_diff_to_f32_over_peak_") + set.property, std::to_string(d_f32 / peak));
        if (gemm_bf16w_active()) {
            EXPECT_LT(d_f32, set.bound * peak);
        } else {
            EXPECT_LT(d_f32, 1e-3 * peak);
        }
        if (set.against_ggml) {
            ASSERT_EQ(ggmls.numel(), f32.numel());
            std::vector<float> ggmlv(ggmls.data(), ggmls.data() + ggmls.numel());
            const double d_ggml = qd_test::max_abs_diff(ours, ggmlv);
            RecordProperty(std::string("max_abs_diff_to_ggml_over_peak_") + set.property, std::to_string(d_ggml / peak));
            RecordProperty(std::string("max_abs_diff_ggml_to_f32_over_peak_") + set.property,
                           std::to_string(qd_test::max_abs_diff(ggmls, f32v) / peak));
            if (gemm_bf16w_active()) {
                EXPECT_LT(d_ggml, set.bound * peak);
            }
        }
        mm.reset();
    }
    std::remove(path.c_str());
    ggml_backend_free(backend);
}

// With BF16 weights in its transformer blocks, the UNet's attention on the
// BF16 dot (queries, keys, values and probabilities rounded to BF16) against
// the same UNet with the F32 attention kernel: within BF16 rounding of the
// output's peak. Two sets: every transformer-block linear (self and cross
// attention; measured: 1.2e-3 of the peak; bound 4e-3, as for the BF16
// linears), and the image branch of the cross attention alone: an adapter's
// key and value projections of the image tokens beside each cross
// attention, its queries' and image keys' projections BF16 and the text
// keys' F32, so only the image branch's attention can take the BF16 form
// (measured: 4.3e-4 of the peak; bound 4e-3). The two must differ: the
// BF16 form is taken.
TEST(UNet, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 4);
    std::string path = qd_test::write_fixture_model(fixture("tensors.txt"), "unet_bf16_attn");
    // The image branches (to_k_ip, to_v_ip) of every cross attention, reading
    // 768-wide tokens as the text keys do.
    std::string branch_path = ::testing::TempDir() + "qd_unet_ip_branches_" + std::to_string(getpid()) + ".safetensors";
    {
        ModelLoader l;
        ASSERT_TRUE(l.init_from_file(path, ""));
        std::vector<qd_test::StTensor> branches;
        const std::string key = ".attn2.to_k.weight";
        for (const auto& e : l.tensor_storage_map) {
            if (e.first.size() <= key.size() || e.first.compare(e.first.size() - key.size(), key.size(), key) != 0) {
                continue;
            }
            const std::string layer          = e.first.substr(0, e.first.size() - key.size()) + ".attn2.";
            const std::vector<int64_t> shape = {e.second.ne[1], e.second.ne[0]};
            for (const char* b : {"to_k_ip", "to_v_ip"}) {
                const std::string name = layer + b + ".weight";
                branches.push_back({name, "F32", shape, qd_test::as_bytes(qd_test::fixture_tensor(name, shape))});
            }
        }
        ASSERT_GT(branches.size(), 0u);
        qd_test::write_safetensors(branch_path, branches);
    }
    const sd::Tensor<float> tokens = qd_test::fixture_input("input.unet.ip_tokens", {768, 4, 2});
    struct Set {
        const char* name;
        const char* rules;  // per-name weight types
        bool image_branch;
        const char* property;
        double bound;  // as a fraction of the output's peak
    };
    const Set sets[] = {
        {"transformer-block linears", "transformer_blocks=bf16", false, "max_abs_diff_over_peak", 4e-3},
        {"image branch", "attn2\\.to_(q|k_ip)\\.=bf16", true, "image_branch_max_abs_diff_over_peak", 4e-3},
    };
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        size_t bf16_branches = 0;
        const auto c = qd_test::bf16_attention_change([&] {
            auto mm = std::make_shared<ModelManager>();
            EXPECT_TRUE(mm->loader.init_from_file(path, ""));
            if (set.image_branch) {
                EXPECT_TRUE(mm->loader.init_from_file(branch_path, ""));
            }
            mm->loader.set_wtype_override(GGML_TYPE_COUNT, set.rules);
            bf16_branches = 0;
            return eval_fixture_unet(
                backend, mm, true,
                [&](std::map<std::string, ggml_tensor*>& params) {
                    for (const auto& e : params) {
                        bf16_branches += e.first.find("to_k_ip") != std::string::npos &&
                                         e.second->type == GGML_TYPE_BF16;
                    }
                },
                true, set.image_branch ? &tokens : nullptr);
        });
        EXPECT_EQ(bf16_branches > 0, set.image_branch) << "image keys' projections held as BF16";
        ASSERT_EQ(c.on.numel(), c.off.numel());
        qd_test::expect_bf16_attention_near(c, set.bound, std::string("UNet, BF16 weights (") + set.name + ")",
                                            set.property);
    }
    std::remove(path.c_str());
    std::remove(branch_path.c_str());
    ggml_backend_free(backend);
}

TensorStorage rec(const std::string& name, std::vector<int64_t> ne) {
    int64_t e[5] = {1, 1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) e[i] = ne[i];
    return TensorStorage(name, GGML_TYPE_F16, e, static_cast<int>(ne.size()), 0);
}

TEST(UNetConfig, DetectionRules) {
    const std::string P = "model.diffusion_model";
    OrderedMap<std::string, TensorStorage> sd1;
    for (auto r : {rec(P + ".input_blocks.0.0.weight", {3, 3, 4, 320}), rec(P + ".time_embed.0.weight", {320, 1280}),
                   rec(P + ".input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {768, 320})}) {
        sd1[r.name] = r;
    }
    UNetConfig c = UNetConfig::detect_from_weights(sd1, P, VERSION_SD1);
    UNetConfig d;
    EXPECT_EQ(c.in_channels, d.in_channels);
    EXPECT_EQ(c.model_channels, d.model_channels);
    EXPECT_EQ(c.time_embed_dim, d.time_embed_dim);
    EXPECT_EQ(c.context_dim, d.context_dim);
    EXPECT_EQ(c.channel_mult, d.channel_mult);
    EXPECT_FALSE(c.tiny_unet);

    OrderedMap<std::string, TensorStorage> xl;
    for (auto r : {rec(P + ".time_embed.0.weight", {384, 1536}), rec(P + ".label_emb.0.0.weight", {2560, 1536}),
                   rec(P + ".out.2.weight", {3, 3}),  // wrong rank: ignored
                   rec(P + ".input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", {2048}),  // 1-D: skipped
                   rec(P + ".input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight.x", {1280, 640})}) {
        xl[r.name] = r;
    }
    c = UNetConfig::detect_from_weights(xl, P, VERSION_SDXL);
    EXPECT_EQ(c.model_channels, 384);
    EXPECT_EQ(c.time_embed_dim, 1536);
    EXPECT_EQ(c.adm_in_channels, 2560);
    EXPECT_EQ(c.out_channels, 4);
    EXPECT_EQ(c.context_dim, 1280);
    EXPECT_EQ(c.channel_mult, (std::vector<int32_t>{1, 2, 4}));

    OrderedMap<std::string, TensorStorage> inpaint;
    inpaint[P + ".input_blocks.0.0.weight"] = rec(P + ".input_blocks.0.0.weight", {3, 3, 9, 320});
    EXPECT_EQ(UNetConfig::detect_from_weights(inpaint, P, VERSION_SD1).in_channels, 9);
    OrderedMap<std::string, TensorStorage> empty;
    EXPECT_EQ(UNetConfig::detect_from_weights(empty, P, VERSION_SD1_INPAINT).in_channels, 9);
    c = UNetConfig::detect_from_weights(empty, P, VERSION_SD1_TINY_UNET);
    EXPECT_TRUE(c.tiny_unet);
    EXPECT_EQ(c.num_res_blocks, 1);
    c = UNetConfig::detect_from_weights(empty, P, VERSION_SDXL_VEGA);
    EXPECT_EQ(c.transformer_depth, (std::vector<int32_t>{1, 1, 2}));
    c = UNetConfig::detect_from_weights(empty, P, VERSION_SD2);
    EXPECT_EQ(c.num_head_channels, 64);
    EXPECT_EQ(c.context_dim, 1024);

    OrderedMap<std::string, TensorStorage> motion;
    motion[P + ".motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight"] =
        rec("m", {320, 320});
    c = UNetConfig::detect_from_weights(motion, P, VERSION_SD1);
    EXPECT_FALSE(c.has_motion_module);
    EXPECT_FALSE(c.has_motion_mid_block);
}

TEST(UNetLayout, TinyNamesAreGapped) {
    UNetConfig c;
    c.version = VERSION_SD1_TINY_UNET;
    c.num_res_blocks = 1;
    c.channel_mult = {1, 2, 4};
    c.tiny_unet = true;
    c.model_channels = 32;
    c.time_embed_dim = 128;
    UnetModelBlock b(c);
    for (const char* name : {"input_blocks.1.0", "input_blocks.3.0", "input_blocks.4.0", "input_blocks.6.0",
                             "input_blocks.7.0", "output_blocks.0.0", "output_blocks.1.0", "output_blocks.2.1",
                             "output_blocks.3.0", "output_blocks.4.0", "output_blocks.5.2", "output_blocks.6.0",
                             "output_blocks.7.0"}) {
        EXPECT_EQ(b.blocks.count(name), 1u) << name;
    }
    EXPECT_EQ(b.blocks.count("middle_block.0"), 0u);
    EXPECT_EQ(b.blocks.count("input_blocks.2.0"), 0u);
}

}  // namespace
