// Throughput of the graph layer's main layers on the CPU backend, through a
// runner exactly as model code uses them: parameters created and filled
// once, the graph rebuilt per call, the compute buffer reused.
//
// Reported per case: GFLOP/s achieved and, beside it, a theoretical F32 peak
// of this machine (threads x clock x 32 FLOP/cycle with AVX2 FMA, x 64 with
// AVX-512), clock read from /proc/cpuinfo.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "bench_op_profile.h"
#include "common/resident_weights.h"
#include "core/kernels/attention_tiled.h"
#include "core/kernels/conv_winograd.h"
#include "core/kernels/gemm/gemm_bf16w.h"
#include "core/kernels/gemm/gemm_f16w_experts.h"
#include "core/kernels/ggml_conv.h"
#include "core/kernels/ggml_conv_panels.h"
#include "core/kernels/weight_pack_cache.h"
#include "core/graph/ggml_extend.h"
#include "model/common/video_blocks.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

class BenchRunner : public GGMLRunner {
public:
    ggml_backend_buffer_t buffer = nullptr;
    BenchRunner(ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> wm) : GGMLRunner(backend, wm) {}
    ~BenchRunner() override {
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    std::string get_desc() override { return "bench"; }
};

using NoopWeightManager = qd_test::ResidentWeights;

// Thread count: QD_BENCH_THREADS when set, else every hardware thread.
int bench_threads() {
    if (const char* env = std::getenv("QD_BENCH_THREADS")) {
        int v = std::atoi(env);
        if (v > 0) return v;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : (int)n;
}

double cpu_ghz() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            auto pos = line.find(':');
            if (pos != std::string::npos) return std::stod(line.substr(pos + 1)) / 1000.0;
        }
    }
    return 0.0;
}

double peak_gflops(int threads) {
    int flops_per_cycle = 16;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) {
        flops_per_cycle = 64;
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        flops_per_cycle = 32;
    }
#endif
    return threads * cpu_ghz() * flops_per_cycle;
}

// An input of the given shape, uniform in [-1, 1).
sd::Tensor<float> uniform_input(std::vector<int64_t> shape, uint32_t seed) {
    sd::Tensor<float> x(std::move(shape));
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (auto& v : x.values()) v = dist(gen);
    return x;
}

void fill(ggml_tensor* t, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    std::vector<float> v((size_t)ggml_nelements(t));
    for (auto& x : v) x = dist(gen);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else if (t->type != GGML_TYPE_F16) {
        // BF16 and block-quantised weights through ggml's quantiser.
        std::vector<uint8_t> q(ggml_nbytes(t));
        ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
    } else {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    }
}

struct Setup {
    ggml_backend_t backend = ggml_backend_cpu_init();
    std::shared_ptr<NoopWeightManager> wm = std::make_shared<NoopWeightManager>();
    std::unique_ptr<BenchRunner> runner;
    Setup() { runner = std::make_unique<BenchRunner>(backend, wm); }
    ~Setup() {
        runner.reset();
        ggml_backend_free(backend);
    }
};

void report(benchmark::State& state, double flops_per_call, int threads) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops_per_call * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_GFLOP/s"] = peak_gflops(threads);
    state.counters["threads"]      = threads;
}

// Times one forward pass of `block` on input x per iteration, the graph
// rebuilt each call as model code does; the last output goes to `last`
// where given.
template <typename Block>
void run_forward(benchmark::State& state, Setup& s, Block& block, const sd::Tensor<float>& x, int threads,
                 std::vector<float>* last = nullptr) {
    for (auto _ : state) {
        auto y = s.runner->compute<float>(
            [&]() {
                ggml_cgraph* gf       = s.runner->new_graph_custom(256);
                GGMLRunnerContext ctx = s.runner->get_context();
                ggml_build_forward_expand(gf, block.forward(&ctx, s.runner->make_input(x)));
                return gf;
            },
            threads);
        benchmark::DoNotOptimize(y);
        if (last != nullptr && y.has_value()) last->assign(y->values().begin(), y->values().end());
    }
}

void BM_Linear4096(benchmark::State& state, ggml_type wtype) {
    const int64_t in = 4096, out = 4096, tokens = state.range(0);
    const int threads = bench_threads();
    Setup s;
    OrderedMap<std::string, TensorStorage> storage;
    TensorStorage ts;
    ts.type = wtype;
    if (wtype == GGML_TYPE_I8) {
        // INT8 tensorwise weight with rotation groups of 64.
        ts.is_int8_tensorwise     = true;
        ts.is_convrot             = true;
        ts.convrot_group_size     = 64;
        storage["l.weight_scale"] = TensorStorage();
    }
    storage["l.weight"] = ts;
    Linear layer(in, out, true);
    layer.init(s.runner->params_ctx, storage, "l");
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    if (wtype == GGML_TYPE_I8) {
        std::vector<int8_t> q((size_t)(in * out));
        for (size_t i = 0; i < q.size(); i++) q[i] = (int8_t)((int)(i * 2654435761u >> 24) % 255 - 127);
        ggml_backend_tensor_set(layer.params["weight"], q.data(), 0, q.size());
        fill(layer.params["weight_scale"], 5);
    } else {
        fill(layer.params["weight"], 1);
    }
    fill(layer.params["bias"], 2);
    sd::Tensor<float> x({in, tokens});
    for (auto& v : x.values()) v = 0.01f;
    run_forward(state, s, layer, x, threads);
    report(state, 2.0 * in * out * tokens, threads);
}

// run_forward with the CPU time of all threads per call besides the wall
// time: on a machine other work shares, it shows a change of the kernel's
// cost that the wall time hides under waiting for a core.
template <typename Block>
void run_forward_cpu_time(benchmark::State& state, Setup& s, Block& block, const sd::Tensor<float>& x, int threads) {
    auto cpu_seconds = []() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const double cpu0 = cpu_seconds();
    // With QD_BENCH_OP_PROFILE=1 the operation profile of the calls is
    // printed after them (each node then runs on its own).
    qd_bench::op_profile_start();
    run_forward(state, s, block, x, threads);
    qd_bench::op_profile_stop();
    state.counters["cpu_ms_per_call"] = 1e3 * (cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
}

// The CPU backend's repacking buffer type, or null.
ggml_backend_buffer_type_t cpu_repack_buft() {
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    auto get_extra         = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(cpu), "ggml_backend_dev_get_extra_bufts");
    for (ggml_backend_buffer_type_t* b = get_extra != nullptr ? get_extra(cpu) : nullptr; b && *b; b++) {
        if (std::string(ggml_backend_buft_name(*b)) == "CPU_REPACK") return *b;
    }
    return nullptr;
}

// A linear with a weight of the given type, through ggml's product for that type (path 0), our F32-panel
// product (path 1, the default on the CPU) or ggml's product with the
// weight in the CPU backend's repacking buffer (path 2; skipped where the
// backend does not repack the type), in -> out features over `tokens` rows.
// Path 3 is path 1 with the BF16 dot switched off: a BF16 weight then takes
// the F32 product over the widened weight instead of the CPU's BF16 dot.
void run_linear_typed(benchmark::State& state, ggml_type wtype, int64_t path, int64_t in, int64_t out,
                      int64_t tokens) {
    const int threads = bench_threads();
    Setup s;
    s.runner->mul_mat_f16w_enabled = path == 1 || path == 3;
    gemm_bf16w_set_enabled(path != 3);
    OrderedMap<std::string, TensorStorage> storage;
    TensorStorage ts;
    ts.type             = wtype;
    storage["l.weight"] = ts;
    Linear layer(in, out, true);
    layer.init(s.runner->params_ctx, storage, "l");
    ggml_backend_buffer_t repacked = nullptr;
    if (path == 2) {
        ggml_backend_buffer_type_t buft = cpu_repack_buft();
        ggml_tensor* w                  = layer.params["weight"];
        if (buft != nullptr) {
            repacked = ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alloc_size(buft, w));
            ggml_tallocr alloc = ggml_tallocr_new(repacked);
            ggml_tallocr_alloc(&alloc, w);
        }
        if (repacked == nullptr || w->extra == nullptr) {
            if (repacked != nullptr) ggml_backend_buffer_free(repacked);
            state.SkipWithError("the backend does not repack this weight type");
            return;
        }
    }
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    fill(layer.params["weight"], 1);
    fill(layer.params["bias"], 2);
    sd::Tensor<float> x = uniform_input({in, tokens}, 3);
    run_forward_cpu_time(state, s, layer, x, threads);
    report(state, 2.0 * in * out * tokens, threads);
    state.SetLabel(ggml_type_name(wtype));
    s.runner.reset();
    if (repacked != nullptr) ggml_backend_buffer_free(repacked);
}

// A transformer block's linear with F16 weights, in -> out features over
// `tokens` rows, through ggml's product (path 0) or our F32 product (path 1,
// the default on the CPU).
void BM_LinearF16(benchmark::State& state) {
    run_linear_typed(state, GGML_TYPE_F16, state.range(0), state.range(1), state.range(2), state.range(3));
}

// Weight types: 0 F16, 1 BF16, 2 Q8_0, 3 Q4_0, 4 Q4_K (input widths of whole
// 256-element blocks only).
void BM_LinearTyped(benchmark::State& state) {
    const ggml_type types[] = {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K};
    run_linear_typed(state, types[state.range(0)], state.range(1), state.range(2), state.range(3), state.range(4));
}

// A routed expert product as the GPT-OSS experts take it: weights [2880,
// 2880, 8] of the given type, each of `tokens` activation rows sent to 2
// experts (expert (t + u) % 8 for slot u: every expert gets tokens / 4 rows),
// through ggml's expert product (path 0) or our F32-panel kernel (path 1,
// the default on the CPU where the experts get enough rows).
struct ExpertsBlock {
    BenchRunner* runner;
    ggml_tensor* w;
    sd::Tensor<int> ids;
    bool ours;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_tensor* xi  = ggml_reshape_3d(ctx->ggml_ctx, x, x->ne[0], 1, x->ne[1]);
        ggml_tensor* ii  = runner->make_input(ids);
        return ours && ggml_mul_mat_experts_f16w_supported(w, xi, ii, 1)
                   ? ggml_mul_mat_experts_f16w(ctx->ggml_ctx, w, xi, ii)
                   : ggml_mul_mat_id(ctx->ggml_ctx, w, xi, ii);
    }
};

// Weight types: 0 F16, 1 Q8_0, 2 Q4_0, 3 MXFP4.
void BM_Experts(benchmark::State& state) {
    const ggml_type types[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_MXFP4};
    const int64_t K = 2880, M = 2880, E = 8, U = 2, tokens = state.range(2);
    const int threads = bench_threads();
    Setup s;
    ggml_tensor* w   = ggml_new_tensor_3d(s.runner->params_ctx, types[state.range(0)], K, M, E);
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    fill(w, 1);
    std::vector<int> ids(static_cast<size_t>(U * tokens));
    for (int64_t t = 0; t < tokens; t++)
        for (int64_t u = 0; u < U; u++) ids[t * U + u] = static_cast<int>((t + u) % E);
    ExpertsBlock block{s.runner.get(), w, sd::Tensor<int>({U, tokens}, ids), state.range(1) == 1};
    sd::Tensor<float> x = uniform_input({K, tokens}, 3);
    run_forward(state, s, block, x, threads);
    report(state, 2.0 * K * M * U * tokens, threads);
    state.SetLabel(ggml_type_name(types[state.range(0)]));
}

// Convolution path: 0 ggml's im2col and product, 1 ggml's direct
// convolution, 2 our row-parallel patch gathering, 3 our patch panels
// without the Winograd path, 4 and 5 the panels with Winograd tiles 2 and 4
// where they apply (the default is 5). The tile setting in force before is
// restored when the returned guard goes.
struct WinogradTileGuard {
    int saved = ggml_conv_2d_winograd_tile();
    ~WinogradTileGuard() { ggml_conv_2d_winograd_set_tile(saved); }
};

[[nodiscard]] std::unique_ptr<WinogradTileGuard> conv_path(BenchRunner& r, int64_t path) {
    auto guard                   = std::make_unique<WinogradTileGuard>();
    r.conv2d_direct_enabled      = path == 1;
    r.conv2d_gather_rows_enabled = path >= 2;
    r.conv2d_panels_enabled      = path >= 3;
    ggml_conv_2d_winograd_set_tile(path == 4 ? 2 : path == 5 ? 4 : 0);
    return guard;
}

// One k x k convolution (padding k / 2) of `batch` W x H images, Ci -> Co
// channels, on the path of the benchmark's first argument; with `kept` the
// kernel lives in a weight buffer, so its packs are kept as a model's are
// (else every call packs it).
void run_conv(benchmark::State& state, int k, int64_t Ci, int64_t Co, int64_t W, int64_t H, int64_t batch,
              bool kept) {
    const int threads = bench_threads();
    Setup s;
    auto tile = conv_path(*s.runner, state.range(0));
    OrderedMap<std::string, TensorStorage> storage;
    Conv2d conv(Ci, Co, {k, k}, {1, 1}, {k / 2, k / 2});
    conv.init(s.runner->params_ctx, storage, "c");
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    if (kept) {
        ggml_backend_buffer_set_usage(s.runner->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    fill(conv.params["weight"], 3);
    fill(conv.params["bias"], 4);
    sd::Tensor<float> x({W, H, Ci, batch});
    for (auto& v : x.values()) v = 0.01f;
    run_forward_cpu_time(state, s, conv, x, threads);
    if (kept) {
        weight_pack_cache_release(ggml_backend_buffer_get_base(s.runner->buffer),
                                  ggml_backend_buffer_get_size(s.runner->buffer));
    }
    report(state, 2.0 * Ci * Co * k * k * W * H * batch, threads);
}

// One 3x3 convolution (padding 1) of a W x H image, Ci -> Co channels, on
// the path of the benchmark's first argument.
void run_conv3x3(benchmark::State& state, int64_t Ci, int64_t Co, int64_t W, int64_t H) {
    run_conv(state, 3, Ci, Co, W, H, 1, false);
}

// The UNet's first-level convolution: 320 channels at 64x64.
void BM_Conv2d320(benchmark::State& state) {
    run_conv3x3(state, 320, 320, 64, 64);
}

// The autoencoder decoder's widest convolution at a quarter of its 512x512
// extent: 256 -> 128 channels at 256x256 (its patches exceed the band size,
// so the default path runs in bands).
void BM_Conv2dDecoder(benchmark::State& state) {
    run_conv3x3(state, 256, 128, 256, 256);
}

// The autoencoder decoder's 512-channel convolution at 128x128 (its second
// level: the largest share of the decode's products).
void BM_Conv2dDecoder512(benchmark::State& state) {
    run_conv3x3(state, 512, 512, 128, 128);
}

// The upscaler's convolutions (ESRGAN x4 on a 256 x 256 tile): a dense
// block's first (64 -> 32 channels) and last (192 -> 64) at the tile's
// size, and a 64-channel one after the second upsampling (1024 x 1024, here
// a quarter of it); arguments: path, case.
void BM_Conv2dEsrgan(benchmark::State& state) {
    const int64_t cases[][3] = {{64, 32, 256}, {192, 64, 256}, {64, 64, 512}};
    const auto& c = cases[state.range(1)];
    run_conv3x3(state, c[0], c[1], c[2], c[2]);
}

// The UNet's and the autoencoder's 3x3 convolutions at their real sizes
// (SD 1.5 at 512x512, batch 1): arguments path, case.
void BM_Conv2dModels(benchmark::State& state) {
    const int64_t cases[][3] = {{320, 320, 64}, {640, 640, 32}, {1280, 1280, 16}, {1280, 1280, 8},
                                {512, 512, 64}, {512, 512, 128}, {256, 256, 256}, {128, 128, 512}};
    const auto& c = cases[state.range(1)];
    run_conv3x3(state, c[0], c[1], c[2], c[2]);
    state.SetLabel(std::to_string(c[0]) + " ch " + std::to_string(c[2]) + "^2");
}

// The UNet's convolutions on its two deepest levels as it runs them (SD 1.5
// at 512x512, batch 2, so two 16x16 or 8x8 images per call): the 3x3 of the
// resnet blocks, the 3x3 taking a skip connection's concatenation, the 1x1
// of the transformers' projections and of the skip shortcuts, the kernels
// kept packed as a model's are; arguments path, case.
void BM_Conv2dDeep(benchmark::State& state) {
    const int64_t cases[][4] = {{3, 1280, 1280, 16}, {3, 1280, 1280, 8}, {3, 2560, 1280, 16}, {3, 2560, 1280, 8},
                                {1, 1280, 1280, 16}, {1, 2560, 1280, 16}, {1, 2560, 1280, 8}};
    const auto& c = cases[state.range(1)];
    run_conv(state, static_cast<int>(c[0]), c[1], c[2], c[3], c[3], 2, true);
    state.SetLabel(std::to_string(c[0]) + "x" + std::to_string(c[0]) + " " + std::to_string(c[1]) + "->" +
                   std::to_string(c[2]) + " " + std::to_string(c[3]) + "^2 x2");
}

// The UNet's 3x3 convolutions on its two widest levels as it runs them
// (SD 1.5 at 512x512, batch 2: two 64x64 or 32x32 images per call), the
// resnet blocks' own, those taking a skip connection's concatenation and
// the upsampling's, the kernels kept packed as a model's are; arguments
// path, case.
void BM_Conv2dUNet(benchmark::State& state) {
    const int64_t cases[][3] = {{320, 320, 64},  {640, 320, 64},  {960, 320, 64},   {640, 640, 64},
                                {320, 640, 32},  {640, 640, 32},  {960, 640, 32},   {1280, 640, 32},
                                {1920, 640, 32}, {1280, 1280, 32}};
    const auto& c = cases[state.range(1)];
    run_conv(state, 3, c[0], c[1], c[2], c[2], 2, true);
    state.SetLabel(std::to_string(c[0]) + "->" + std::to_string(c[1]) + " " + std::to_string(c[2]) + "^2 x2");
}

// A convolution with a BF16 kernel as a BF16 file gives it, against today's
// F16 kernel: kernel 0 F16 on the default path (panels, Winograd tiles of
// 4 where they apply), 1 BF16 on the BF16 dot (BF16 patches), 2 BF16 on the
// F32 panels or Winograd tiles with the kernel widened, 3 BF16 by the
// default rule, 4 BF16 on the BF16 panels (patches gathered per chunk,
// rounded for the dot). The kernel lives in a weight buffer, so its packs are kept
// as a model's are. Arguments: kernel, case (SD 1.5's UNet at 512x512 and
// the KL decoder's levels: 3x3 at each level, the UNet's 1x1 skip and
// projection convolutions, the downsampling stride-2 3x3).
void BM_Conv2dBf16(benchmark::State& state) {
    struct Case {
        int k, s;
        int64_t ci, co, w;
    };
    const Case cases[] = {{3, 1, 320, 320, 64},   {3, 1, 640, 640, 32},  {3, 1, 1280, 1280, 16},
                          {3, 1, 1280, 1280, 8},  {3, 1, 512, 512, 64},  {3, 1, 512, 512, 128},
                          {3, 1, 256, 256, 256},  {1, 1, 640, 320, 64},  {1, 1, 1280, 640, 32},
                          {1, 1, 2560, 1280, 16}, {1, 1, 320, 320, 64},  {3, 2, 640, 640, 64},
                          {3, 1, 1280, 1280, 32}, {3, 1, 640, 640, 64}};
    const Case& c     = cases[state.range(1)];
    const int kernel  = static_cast<int>(state.range(0));
    const int threads = bench_threads();
    const int64_t saved_limit = ggml_conv_2d_bf16_dot_pixel_limit();
    Setup s;
    OrderedMap<std::string, TensorStorage> storage;
    TensorStorage ts;
    ts.type             = kernel == 0 ? GGML_TYPE_F16 : GGML_TYPE_BF16;
    storage["c.weight"] = ts;
    Conv2d conv(c.ci, c.co, {c.k, c.k}, {c.s, c.s}, {c.k / 2, c.k / 2});
    conv.init(s.runner->params_ctx, storage, "c");
    if (kernel != 0 && conv.params["weight"]->type != GGML_TYPE_BF16) {
        state.SkipWithError("no BF16 dot on this CPU: the kernel is kept in F16");
        return;
    }
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    ggml_backend_buffer_set_usage(s.runner->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    fill(conv.params["weight"], 3);
    fill(conv.params["bias"], 4);
    const int saved_panels = ggml_conv_2d_bf16_panels_mode();
    gemm_bf16w_set_enabled(kernel != 2);
    if (kernel == 1) ggml_conv_2d_bf16_set_dot_pixel_limit(-1);
    if (kernel == 4) {
        ggml_conv_2d_bf16_set_dot_pixel_limit(0);
        ggml_conv_2d_bf16_set_panels_mode(2);
    } else if (kernel != 3) {
        ggml_conv_2d_bf16_set_panels_mode(0);
    }
    sd::Tensor<float> x = uniform_input({c.w, c.w, c.ci, 1}, 5);
    run_forward_cpu_time(state, s, conv, x, threads);
    gemm_bf16w_set_enabled(true);
    ggml_conv_2d_bf16_set_dot_pixel_limit(saved_limit);
    ggml_conv_2d_bf16_set_panels_mode(saved_panels);
    // The kept packs go with the weights: later cases must not find the
    // cache's budget taken by this one's.
    weight_pack_cache_release(ggml_backend_buffer_get_base(s.runner->buffer),
                              ggml_backend_buffer_get_size(s.runner->buffer));
    const int64_t ow = (c.w + 2 * (c.k / 2) - c.k) / c.s + 1;
    report(state, 2.0 * c.ci * c.co * c.k * c.k * ow * ow, threads);
    state.SetLabel(std::to_string(c.k) + "x" + std::to_string(c.k) + "/" + std::to_string(c.s) + " " +
                   std::to_string(c.ci) + "->" + std::to_string(c.co) + " " + std::to_string(c.w) + "^2");
}

// Rounding error of a path's 3x3 convolution (padding 1) against a double-
// precision one on the same data: N(0, 1) inputs, N(0, 1) kernels scaled as a
// trained layer's (1/sqrt(9 C)), C -> C channels on a 32x32 image; the
// largest and the root mean square error, both over the root mean square of
// the outputs. Arguments: path, C.
void BM_Conv2dRounding(benchmark::State& state) {
    const int64_t C = state.range(1), W = 32, P = W * W;
    Setup s;
    auto tile = conv_path(*s.runner, state.range(0));
    OrderedMap<std::string, TensorStorage> storage;
    Conv2d conv(C, C, {3, 3}, {1, 1}, {1, 1}, {1, 1}, false);
    conv.init(s.runner->params_ctx, storage, "c");
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    std::mt19937 gen(7);
    std::normal_distribution<float> normal(0.f, 1.f);
    std::vector<float> w(static_cast<size_t>(9 * C * C));
    const float gain = 1.f / std::sqrt(9.f * static_cast<float>(C));
    for (auto& v : w) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(normal(gen) * gain));
    std::vector<ggml_fp16_t> wh(w.size());
    ggml_fp32_to_fp16_row(w.data(), wh.data(), static_cast<int64_t>(w.size()));
    ggml_backend_tensor_set(conv.params["weight"], wh.data(), 0, ggml_nbytes(conv.params["weight"]));
    sd::Tensor<float> x({W, W, C, 1});
    for (auto& v : x.values()) v = normal(gen);
    std::vector<float> y;
    run_forward(state, s, conv, x, bench_threads(), &y);
    if (y.size() != static_cast<size_t>(P * C)) {
        state.SkipWithError("convolution failed");
        return;
    }
    double ms = 0, es = 0, emax = 0;
    const float* xv = x.data();
    for (int64_t oc = 0; oc < C; oc++) {
        std::vector<double> ref(static_cast<size_t>(P), 0.0);
        for (int64_t ic = 0; ic < C; ic++) {
            const float* g  = w.data() + (oc * C + ic) * 9;
            const float* xi = xv + ic * P;
            for (int64_t oy = 0; oy < W; oy++) {
                for (int ky = 0; ky < 3; ky++) {
                    const int64_t iy = oy + ky - 1;
                    if (iy < 0 || iy >= W) continue;
                    for (int64_t ox = 0; ox < W; ox++) {
                        double acc = 0;
                        for (int kx = 0; kx < 3; kx++) {
                            const int64_t ix = ox + kx - 1;
                            if (ix >= 0 && ix < W) acc += static_cast<double>(g[ky * 3 + kx]) * xi[iy * W + ix];
                        }
                        ref[static_cast<size_t>(oy * W + ox)] += acc;
                    }
                }
            }
        }
        for (int64_t i = 0; i < P; i++) {
            const double e = y[static_cast<size_t>(oc * P + i)] - ref[static_cast<size_t>(i)];
            ms += ref[static_cast<size_t>(i)] * ref[static_cast<size_t>(i)];
            es += e * e;
            emax = std::max(emax, std::fabs(e));
        }
    }
    const double rms = std::sqrt(ms / static_cast<double>(P * C));
    state.counters["max_rel_err"] = emax / rms;
    state.counters["rms_rel_err"] = std::sqrt(es / static_cast<double>(P * C)) / rms;
}

// The video autoencoders' causal 3x3x3 convolutions (padding 1 in space,
// two zero frames in front), one clip of T frames: the Wan 2.1 decoder's
// levels (96 channels at 256x256, 192 at 128x128, 384 at 64x64 and 32x32),
// its output convolution (96 -> 3), the encoder's input (3 -> 96) and the
// LTX decoder's widest level (1024 channels at 8x8, 5 frames). Arguments:
// case, then the input: 0 as it is, 1 through a channel RMS norm and SiLU
// as operations of their own, 2 the same inside the convolution.
struct CausalConvBlock {
    WAN::CausalConv3d conv;
    WAN::RMS_norm norm;
    int input;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        if (input == 1) return conv.forward(ctx, WAN::norm_silu(ctx, &norm, x));
        return conv.forward(ctx, x, nullptr, input == 2 ? &norm : nullptr);
    }
};

void BM_Conv3dVideo(benchmark::State& state) {
    const int64_t cases[][5] = {{96, 96, 256, 4}, {192, 192, 128, 4}, {384, 384, 64, 2}, {384, 384, 32, 1},
                                {96, 3, 256, 4},  {3, 96, 256, 4},    {1024, 1024, 8, 5}};
    const auto& c = cases[state.range(0)];
    const int64_t Ci = c[0], Co = c[1], S = c[2], T = c[3];
    const int threads = bench_threads();
    Setup s;
    OrderedMap<std::string, TensorStorage> storage;
    CausalConvBlock block{WAN::CausalConv3d(Ci, Co, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}), WAN::RMS_norm(Ci),
                          static_cast<int>(state.range(1))};
    block.conv.init(s.runner->params_ctx, storage, "c.");
    block.norm.init(s.runner->params_ctx, storage, "n.");
    s.runner->buffer = ggml_backend_alloc_ctx_tensors(s.runner->params_ctx, s.backend);
    fill(block.conv.params["weight"], 3);
    fill(block.conv.params["bias"], 4);
    fill(block.norm.params["gamma"], 5);
    sd::Tensor<float> x({S, S, T, Ci});
    for (auto& v : x.values()) v = 0.01f;
    run_forward_cpu_time(state, s, block, x, threads);
    report(state, 2.0 * Ci * Co * 27 * S * S * T, threads);
}

// Self-attention of the SD 1.x UNet's first level: 4096 tokens, batch 2,
// 8 heads of the given width; ggml's plain products (0; without a mask
// ggml's fused kernel serves this too), ggml's flash kernel (1), the tiled
// operation (2) or its BF16 form, as built for a network with BF16 weights
// on a CPU with the BF16 dot (3).
struct SelfAttention {
    int64_t heads;
    bool flash;
    bool bf16_weights;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* q) {
        return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, q, q, q, heads, nullptr, false, flash, 1.f,
                                      bf16_weights);
    }
};

void BM_Attention(benchmark::State& state) {
    const int64_t d = state.range(1), heads = 8, tokens = 4096, N = 2;
    const int threads = bench_threads();
    if (state.range(0) == 3 && !attention_tiled_bf16_active()) {
        state.SkipWithError("no BF16 dot on this CPU");
        return;
    }
    Setup s;
    SelfAttention attn{heads, state.range(0) == 1, state.range(0) == 3};
    attention_tiled_set_enabled(state.range(0) >= 2);
    sd::Tensor<float> x = uniform_input({heads * d, tokens, N}, 7);
    run_forward(state, s, attn, x, threads);
    report(state, 4.0 * N * heads * tokens * tokens * d, threads);
    attention_tiled_set_enabled(true);
}

// The tiled operation at the SD 1.x UNet's attention shapes (8 heads,
// batch 2): self-attention over the first three levels' tokens (width 40
// at 4096, 80 at 1024, 160 at 256) and cross-attention of each level's
// queries against the 77 prompt tokens (keys and values a view of the
// input's first 77 tokens: rows as far apart as a projection's output's).
struct ShapedAttention {
    int64_t heads, keys;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
        ggml_tensor* kv = x;
        if (keys < x->ne[1]) {
            kv = ggml_view_3d(ctx->ggml_ctx, x, x->ne[0], keys, x->ne[2], x->nb[1], x->nb[2], 0);
        }
        return ggml_ext_attention_ext(ctx->ggml_ctx, ctx->backend, x, kv, kv, heads, nullptr, false, false, 1.f);
    }
};

void BM_AttentionShape(benchmark::State& state) {
    const int64_t d = state.range(0), tokens = state.range(1), keys = state.range(2), heads = 8, N = 2;
    const int threads = bench_threads();
    Setup s;
    ShapedAttention attn{heads, keys};
    sd::Tensor<float> x = uniform_input({heads * d, tokens, N}, 7);
    run_forward(state, s, attn, x, threads);
    report(state, 4.0 * N * heads * tokens * keys * d, threads);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Linear4096, f32, GGML_TYPE_F32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Linear4096, f16, GGML_TYPE_F16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Linear4096, int8_convrot64, GGML_TYPE_I8)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Flux/MMDiT width 3072 (attention and MLP), SD 1.x UNet width 320 and 1280.
BENCHMARK(BM_LinearF16)
    ->ArgsProduct({{0, 1}, {3072}, {3072}, {1024}})
    ->ArgsProduct({{0, 1}, {3072}, {12288}, {1024}})
    ->ArgsProduct({{0, 1}, {320}, {320}, {8192}})
    ->ArgsProduct({{0, 1}, {1280}, {5120}, {512}})
    // The SD 1.x UNet's other linears at batch 2: the feed-forward's GEGLU
    // projection (8x) and output (4x) at the first and third levels, the
    // second level's attention width, and cross-attention keys of the
    // 77-token prompt.
    ->ArgsProduct({{0, 1}, {320}, {2560}, {8192}})
    ->ArgsProduct({{0, 1}, {1280}, {320}, {8192}})
    ->ArgsProduct({{0, 1}, {640}, {640}, {2048}})
    ->ArgsProduct({{0, 1}, {1280}, {10240}, {512}})
    ->ArgsProduct({{0, 1}, {5120}, {1280}, {512}})
    ->ArgsProduct({{0, 1}, {768}, {640}, {154}})
    ->ArgsProduct({{0, 1}, {1280}, {1280}, {17}})
    // The UNet's innermost level (8x8 tokens, batch 2): the weight is large
    // next to the activations.
    ->ArgsProduct({{0, 1}, {1280}, {1280, 10240}, {128}})
    // The large transformers at 4224 tokens (4096 image + 128 text): width
    // 6144 with its 16384 feed-forward, next to width 4096 with 12288; the
    // products that dominate their evaluations.
    ->ArgsProduct({{0, 1}, {6144}, {6144, 16384}, {4224}})
    ->ArgsProduct({{0, 1}, {16384}, {6144}, {4224}})
    ->ArgsProduct({{0, 1}, {4096}, {4096, 12288}, {4224}})
    ->ArgsProduct({{0, 1}, {12288}, {4096}, {4224}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// SD 1.x UNet linears: 320 -> 320 over 8192 rows (batch 2 at the first
// level), 1280 -> 5120 over 512 rows (the feed-forward at the deepest
// level), 1280 -> 1280 over 77 rows (cross-attention keys of the prompt).
BENCHMARK(BM_LinearTyped)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {320}, {320}, {8192}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}, {1280}, {5120}, {512}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}, {1280}, {1280}, {77}})
    ->ArgsProduct({{0, 4}, {0, 1}, {3072}, {3072}, {32, 128, 4096}})
    // A few rows with an F16 weight: ours in dot form against ggml's.
    ->ArgsProduct({{0}, {0, 1}, {3072}, {3072}, {24, 48, 64}})
    // The Flux and Qwen Image linears (width 3072, feed-forward 12288) from
    // F16, Q8_0 and Q4_0 weights: text tokens alone (256, 512) and image
    // with text tokens (4352, 4608).
    ->ArgsProduct({{0, 2, 3}, {1}, {3072}, {3072, 12288}, {256, 512, 4608}})
    ->ArgsProduct({{0, 2, 3}, {1}, {12288}, {3072}, {256, 512, 4352}})
    // A few rows from F16, Q8_0, Q4_0 and Q4_K weights: ggml's product
    // against ours (F16 in dot form up to 64 rows, the others on panels).
    ->ArgsProduct({{0, 2, 3, 4}, {0, 1}, {3072}, {3072}, {16, 32, 64, 96}})
    // Depth 1024 splits into blocks that end inside 32-element blocks.
    ->ArgsProduct({{0, 2, 3}, {1}, {1024}, {4096}, {32, 256, 1024}})
    // BF16 weights on the CPU's BF16 dot (path 1) against the F32 product
    // over the widened weight (path 3), beside F16 on the F32 product: the
    // UNet's and Flux's shapes.
    ->ArgsProduct({{0, 1}, {1, 3}, {320}, {320}, {8192}})
    ->ArgsProduct({{0, 1}, {1, 3}, {1280}, {5120}, {512}})
    ->ArgsProduct({{0, 1}, {1, 3}, {3072}, {3072, 12288}, {4608}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Rows per expert: 4, 8, 16, 32, 128.
BENCHMARK(BM_Experts)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {16, 32, 64, 128, 512}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Conv2d320)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dDecoder)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dEsrgan)->ArgsProduct({{0, 3, 4, 5}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dDecoder512)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dModels)->ArgsProduct({{3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dUNet)->ArgsProduct({{3, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dDeep)->ArgsProduct({{3}, {0, 1, 2, 3, 4, 5, 6}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Conv2dBf16)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Conv2dRounding)
    ->ArgsProduct({{3, 4, 5}, {64, 128, 256, 320, 512}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Conv3dVideo)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Attention)
    ->ArgsProduct({{0, 1, 2, 3}, {40, 64, 80, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_AttentionShape)
    ->Args({40, 4096, 4096})
    ->Args({80, 1024, 1024})
    ->Args({160, 256, 256})
    ->Args({40, 4096, 77})
    ->Args({80, 1024, 77})
    ->Args({160, 256, 77})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
