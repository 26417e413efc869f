// One evaluation of the SD 1.5-size UNet (model_channels 320, 64x64 latent,
// batch 2, 77x768 context) and one KL decode of a 64x64 latent (decoder ch
// 128, 512x512 output), on random weights, on the CPU backend.
//
// Arguments: weight type, attention path, convolution path.
// - Weight type of every linear weight, as the checkpoint declares it: 0 F32,
//   1 F16, 2 BF16, 3 Q8_0, 4 Q4_0, 5 Q4_0 and 6 Q8_0 placed in the CPU
//   backend's repacking buffer where it takes them, 7 BF16 with the CPU's
//   BF16 dot switched off (2 takes it where the CPU has it), 8 BF16 linears
//   with the convolution kernels declared F16. Convolution kernels are
//   declared in the same type; the layers keep them F16 except for 0, where
//   everything is F32, and for BF16 on a CPU with the BF16 dot, where they
//   stay BF16 (2; with 7 they load so too and are widened); norms and biases
//   stay F32.
// - Attention: the runner's flash-attention switch off (0) or on (1), both
//   served by our tiled attention operation; 2 and 3 the same with the tiled
//   operation turned off (ggml's plain products and softmax, ggml's fused
//   flash-attention operation); 4 as 0 with the tiled operation's BF16 form
//   switched off (with BF16 weights on a CPU with the BF16 dot, 0 takes it).
// - Convolution: 0 ggml's im2col and product, 1 our row-parallel patch
//   gathering and the product, 2 ggml's direct convolution (the runner's
//   direct-convolution switch), 3 F32 patch panels into our product's kernel
//   (the default).
// The thread count comes from QD_BENCH_THREADS (default 4). With
// QD_BENCH_CALLS=n above 1 (or QD_BENCH_WARMUP=1), one untimed warm call is
// made and the median of n calls is reported as the counter median_s; with 1
// (the default) the single cold call is timed. With QD_BENCH_OP_PROFILE=1 the
// operation profile is printed (bench_op_profile.h). The weights' packed
// forms are kept with them after the first call as the engine keeps them;
// QD_WEIGHT_PACK_CACHE_MIB=0 packs them on every call instead.
// The peak resident size of the process (VmHWM) is reported as a counter:
// run one benchmark per process (--benchmark_filter) to read it per network.
// tools/bench/bench_torch_sd.py runs this next to the same networks in PyTorch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>


#include <cstdio>

#include "core/platform/weights_epoch.h"
#include "bench_util.h"
#include "bench_weight_types.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/auto_encoder_kl.h"

namespace {

using namespace qd_bench;

const char* kUNetPrefix = "model.diffusion_model";

ggml_type weight_type(int64_t arg) {
    switch (arg) {
        case 0: return GGML_TYPE_F32;
        case 2:
        case 7:
        case 8: return GGML_TYPE_BF16;
        case 3: return GGML_TYPE_Q8_0;
        case 4:
        case 5: return GGML_TYPE_Q4_0;
        case 6: return GGML_TYPE_Q8_0;
        default: return GGML_TYPE_F16;
    }
}


// Linear weights of the declared type go into the CPU backend's repacking
// buffer where it takes them (rows interleaved for its blocked kernels);
// the rest of the weights into one plain CPU buffer. Returns the buffers.
std::vector<ggml_backend_buffer_t> alloc_weights(ggml_context* ctx, ggml_backend_t backend, bool repack) {
    std::vector<ggml_backend_buffer_t> out;
    ggml_backend_dev_t cpu = ggml_backend_get_device(backend);
    ggml_backend_buffer_type_t repack_buft = nullptr;
    if (repack) {
        auto get_extra = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
            ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts");
        for (ggml_backend_buffer_type_t* b = get_extra != nullptr ? get_extra(cpu) : nullptr; b && *b; b++) {
            if (std::string(ggml_backend_buft_name(*b)) == "CPU_REPACK") repack_buft = *b;
        }
    }
    if (repack_buft != nullptr) {
        std::vector<ggml_tensor*> chosen;
        size_t size = 0;
        const size_t align = ggml_backend_buft_get_alignment(repack_buft);
        // The backend says which weights it repacks: a product with a copy
        // of the weight placed in an empty buffer of the repacking type.
        ggml_init_params pp{ggml_tensor_overhead() * 8, nullptr, true};
        ggml_context* probe_ctx = ggml_init(pp);
        ggml_backend_buffer_t probe_buf = ggml_backend_buft_alloc_buffer(repack_buft, 0);
        for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            if (!ggml_is_quantized(t->type) || ggml_n_dims(t) != 2) continue;
            ggml_tensor* w = ggml_dup_tensor(probe_ctx, t);
            w->buffer = probe_buf;
            ggml_tensor* op = ggml_mul_mat(probe_ctx, w, ggml_new_tensor_2d(probe_ctx, GGML_TYPE_F32, t->ne[0], 16));
            if (ggml_backend_dev_supports_op(cpu, op)) {
                chosen.push_back(t);
                size += (ggml_backend_buft_get_alloc_size(repack_buft, t) + align - 1) / align * align;
            }
            ggml_reset(probe_ctx);
        }
        ggml_backend_buffer_free(probe_buf);
        ggml_free(probe_ctx);
        if (!chosen.empty()) {
            ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(repack_buft, size);
            ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            ggml_tallocr alloc = ggml_tallocr_new(buf);
            for (ggml_tensor* t : chosen) ggml_tallocr_alloc(&alloc, t);
            out.push_back(buf);
        }
    }
    // Marked as the weight manager marks its buffers: packed forms of these
    // weights are kept with them (QD_WEIGHT_PACK_CACHE_MIB=0: packed per call).
    ggml_backend_buffer_t main = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_set_usage(main, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    out.push_back(main);
    return out;
}

void free_weights(std::vector<ggml_backend_buffer_t>& buffers) {
    for (auto b : buffers) free_weight_buffer(b);
    buffers.clear();
}

// The declaration of a case: every matrix and kernel in the case's type,
// except case 8's kernels, declared F16 (BF16 linears beside F16
// convolutions).
OrderedMap<std::string, TensorStorage> case_declaration(const std::map<std::string, ggml_tensor*>& params,
                                                       int64_t arg) {
    OrderedMap<std::string, TensorStorage> map = kernel_declaration(params, weight_type(arg));
    if (arg == 8) {
        for (auto& e : map) {
            if (e.second.n_dims == 4) e.second.type = GGML_TYPE_F16;
        }
    }
    return map;
}

const char* kVaePrefix = "first_stage_model";

void BM_UNetSD15(benchmark::State& state) {
    const ggml_type wtype = weight_type(state.range(0));
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    if (wtype != GGML_TYPE_F32) {
        OrderedMap<std::string, TensorStorage> none;
        UNetModelRunner shape_only(backend, none, kUNetPrefix, VERSION_SD1, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params, kUNetPrefix);
        declared = case_declaration(params, state.range(0));
    }
    auto unet = std::make_unique<UNetModelRunner>(backend, declared, kUNetPrefix, VERSION_SD1, weights);
    bf16_dot_case(state.range(0));
    unet->set_flash_attention_enabled(state.range(1) % 2 == 1);
    attention_tiled_set_enabled(state.range(1) < 2 || state.range(1) == 4);
    attention_tiled_set_bf16_enabled(state.range(1) != 4);
    unet->conv2d_panels_enabled = state.range(2) == 3;
    unet->conv2d_gather_rows_enabled = state.range(2) == 1 || state.range(2) == 3;
    unet->conv2d_direct_enabled = state.range(2) == 2;
    if (unet->unet_config.model_channels != 320 || unet->unet_config.context_dim != 768) {
        state.SkipWithError("not the SD 1.5 configuration");
        return;
    }
    auto buffers = alloc_weights(unet->params_ctx, backend, state.range(0) >= 5);
    std::map<std::string, ggml_tensor*> params;
    unet->get_param_tensors(params, kUNetPrefix);
    fill_random(params, 1);

    sd::Tensor<float> x = random_tensor({bench_side(64), bench_side(64), 4, 2}, 2, 1.0f);
    sd::Tensor<float> ctx = random_tensor({768, 77, 2}, 3, 1.0f);
    sd::Tensor<float> t({2}, {999.0f, 999.0f});
    DiffusionParams p;
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.extra = UNetDiffusionExtra{};

    // With one call there is no warm-up: at this size one evaluation takes
    // long enough that the graph build and compute-buffer allocation of the
    // first call (which the first sampling step pays) are a small part of it.
    sd::Tensor<float> out;
    timed_calls(state, [&]() {
        out = unet->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    });
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError("UNet evaluation failed");
    }
    write_bench_output(out);
    report(state, buffers, threads);
    unet.reset();
    free_weights(buffers);
    ggml_backend_free(backend);
}
BENCHMARK(BM_UNetSD15)
    ->ArgsProduct({{1, 0, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3}, {3, 1, 0, 2}})
    ->Args({2, 4, 3})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_KLDecodeSD(benchmark::State& state) {
    const ggml_type wtype = weight_type(state.range(0));
    const int threads = bench_threads();
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    auto weights = std::make_shared<ResidentWeights>();

    OrderedMap<std::string, TensorStorage> declared;
    if (wtype != GGML_TYPE_F32) {
        OrderedMap<std::string, TensorStorage> none;
        AutoEncoderKL shape_only(backend, none, kVaePrefix, true, false, VERSION_SD1, weights);
        std::map<std::string, ggml_tensor*> params;
        shape_only.get_param_tensors(params);
        declared = case_declaration(params, state.range(0));
    }
    auto vae = std::make_unique<AutoEncoderKL>(backend, declared, kVaePrefix, true, false, VERSION_SD1, weights);
    bf16_dot_case(state.range(0));
    vae->set_flash_attention_enabled(state.range(1) % 2 == 1);
    attention_tiled_set_enabled(state.range(1) < 2);
    vae->conv2d_panels_enabled = state.range(2) == 3;
    vae->conv2d_gather_rows_enabled = state.range(2) == 1 || state.range(2) == 3;
    vae->conv2d_direct_enabled = state.range(2) == 2;
    auto buffers = alloc_weights(vae->params_ctx, backend, state.range(0) == 5);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 4);

    sd::Tensor<float> z = random_tensor({bench_side(64), bench_side(64), 4, 1}, 5, 1.0f);
    sd_tiling_params_t no_tiling{};
    no_tiling.enabled = false;
    // decode() frees its compute buffer after every call, as the pipeline
    // does: every call, the first included, allocates it again.
    sd::Tensor<float> img;
    timed_calls(state, [&]() {
        img = vae->decode(threads, z, no_tiling, false, false, false, true);
        benchmark::DoNotOptimize(img.data());
    });
    if (img.numel() != 64 * z.numel() / 4 * 3) {
        state.SkipWithError("KL decode failed");
    }
    write_bench_output(img);
    report(state, buffers, threads);
    vae.reset();
    free_weights(buffers);
    ggml_backend_free(backend);
}
BENCHMARK(BM_KLDecodeSD)
    ->ArgsProduct({{1, 0, 2, 3, 4, 7, 8}, {0, 1, 2, 3}, {3, 1, 0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
