// One evaluation of the PiD network at its published widths (patch tokens
// 1536 wide in 24 heads, SwiGLU 4096, patch 16, 16 features a pixel, pixel
// attention 1152 in 16 heads, text 2304 wide, low-quality stack 512 wide
// with 4 residual blocks) cut to 2 patch blocks (one gate each) and 1 pixel
// block, on a 512 x 512 image (1024 patches) with 300 text tokens and a
// 64 x 64 x 16 low-quality latent, batch 1, random weights, on the CPU
// backend.
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_pid.py runs this next to the PyTorch transcription of
// the same network (tools/ref/ref_pid.py at these sizes).
#include "bench_dit.h"
#include "model/diffusion/pid.h"
#include "test_model/pid.h"

namespace {

using namespace qd_bench;

constexpr int64_t kSide = 512, kText = 300, kLatentSide = 64;

qd_test::PidTestSizes published_sizes(bool f16) {
    qd_test::PidTestSizes z;
    z.hidden      = 1536;
    z.heads       = 24;
    z.patch       = 16;
    z.pixel       = 16;
    z.pixel_attn  = 1152;
    z.pixel_heads = 16;
    z.patch_depth = 2;
    z.pixel_depth = 1;
    z.mlp         = 4096;
    z.context     = 2304;
    z.f16         = f16;
    return z;
}

void BM_PiD2And1Blocks(benchmark::State& state) {
    DitEvaluation e;
    e.prefix  = "model.diffusion_model.net";
    e.tensors = [&](bool f16) {
        qd_test::PidLQTestSpec lq;
        lq.hidden    = 1536;
        lq.lq_hidden = 512;
        return qd_test::pid_test_tensors(lq, std::string(e.prefix) + ".", published_sizes(f16));
    };
    e.latent      = {kSide, kSide, 3, 1};
    e.context     = {2304, kText, 1};
    e.timestep    = 500.0f;  // sigma 0.5 as the flow denoiser hands it
    e.ref_latents = {random_tensor({kLatentSide, kLatentSide, 16, 1}, 4, 1.0f)};
    time_dit_evaluation<Pid::PiDRunner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            // detection never goes below the released depths: start it
            // from the cut ones
            Pid::PixelDiTConfig start;
            start.patch_depth = 2;
            start.pixel_depth = 1;
            Pid::set_sizes_for_testing(&start);
            auto r = std::make_unique<Pid::PiDRunner>(b, declared, e.prefix, w);
            Pid::set_sizes_for_testing(nullptr);
            return r;
        },
        [](const Pid::PiDRunner& r) {
            return r.config.hidden_size == 1536 && r.config.num_heads == 24 && r.config.patch_depth == 2 &&
                   r.config.pixel_depth == 1 && r.config.lq_hidden_dim == 512 && r.config.patch_size == 16;
        });
}
BENCHMARK(BM_PiD2And1Blocks)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
