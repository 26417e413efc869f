// A rank-32 LoRA on every attention projection and every convolution of the
// SD 1.5-size UNet (model_channels 320, F16 conv and linear weights, random
// values), on the CPU backend:
//   BM_LoraMergeSD15            merging the file into the stored weights
//                               (load of the file outside the timing);
//   BM_UNetSD15WithLora/0       one UNet evaluation (64x64 latent, batch 2,
//                               77x768 context) without an adapter;
//   BM_UNetSD15WithLora/1       the same with the file applied at run time.
// The thread count comes from QD_BENCH_THREADS (default 4).
// tools/bench/bench_torch_lora.py runs this next to diffusers + peft.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/adapter/lora.h"
#include "model/diffusion/unet/unet.h"
#include "test_model/lora.h"

namespace {

const qd_test::EngineLogToStderr log_to_stderr;
// Both runners and every parameter lookup use this prefix, so the names collected from the first
// runner match the ones the second looks up in its declarations.
const char* kPrefix = "model.diffusion_model";
constexpr int kRank = 32;

// Unset, non-numeric, zero and negative values all fall back to 4, because atoi yields 0 for text
// it cannot parse.
int bench_threads() {
    const char* v = std::getenv("QD_BENCH_THREADS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 4;
}

// Picks the weights that get a LoRA pair. The dimension test also catches 1x1 kernels: ggml_n_dims
// drops only trailing dimensions of 1, and the output channels come last.
bool is_target(const std::string& name, const ggml_tensor* t) {
    if (ggml_n_dims(t) == 4) return true;  // every convolution kernel
    for (const char* s : {".to_q.weight", ".to_k.weight", ".to_v.weight", ".to_out.0.weight"}) {
        const std::string suffix = s;
        // The size test comes first because the subtraction is unsigned and would wrap for a name
        // shorter than the suffix.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

// Draws from the caller's generator, so the values depend on the seed and on the order of calls.
std::vector<float> uniform(size_t n, float scale, std::mt19937& gen) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// The SD 1.5 UNet with F16 matrices and kernels, filled, plus its
// parameter table.
struct UNetUnderTest {
    ggml_backend_t backend = nullptr;
    // Runners hold their weight manager weakly.
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();
    std::unique_ptr<UNetModelRunner> unet;
    ggml_backend_buffer_t buffer = nullptr;
    // Non-owning pointers to the runner's tensors, valid only while unet lives. The map's name
    // order also fixes the order in which random values are drawn.
    std::map<std::string, ggml_tensor*> params;

    explicit UNetUnderTest(int threads) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, threads);
        OrderedMap<std::string, TensorStorage> none, declared;
        {
            // A first runner, built without declarations, serves only to list names and shapes.
            // They are copied into declared before the scope ends, since the tensors in shapes go
            // away with this runner.
            UNetModelRunner shape_only(backend, none, kPrefix, VERSION_SD1, weights);
            std::map<std::string, ggml_tensor*> shapes;
            shape_only.get_param_tensors(shapes, kPrefix);
            for (const auto& p : shapes) {
                // One-dimensional tensors (biases, norm scales) stay undeclared, so only matrices
                // and kernels are requested as F16.
                if (ggml_n_dims(p.second) < 2) continue;
                int64_t ne[5] = {p.second->ne[0], p.second->ne[1], p.second->ne[2], p.second->ne[3], 1};
                declared[p.first] = TensorStorage(p.first, GGML_TYPE_F16, ne, ggml_n_dims(p.second), 0);
            }
        }
        unet = std::make_unique<UNetModelRunner>(backend, declared, kPrefix, VERSION_SD1, weights);
        // The tensors need storage before the fill loop below can write to them.
        buffer = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
        unet->get_param_tensors(params, kPrefix);
        std::mt19937 gen(1);
        std::vector<ggml_fp16_t> half;
        for (const auto& p : params) {
            ggml_tensor* t = p.second;
            const int64_t n = ggml_nelements(t);
            std::vector<float> v;
            if (ggml_n_dims(t) >= 2) {
                // The bound is one over the square root of the fan-in, which keeps activations in
                // range through the network. A 3x3 kernel from 320 to 320 channels has 921600
                // values; divided by 320 that is 2880, giving about 0.0186.
                v = uniform((size_t)n, 1.f / std::sqrt((float)(n / t->ne[ggml_n_dims(t) - 1])), gen);
            } else {
                const bool bias = p.first.size() >= 4 && p.first.compare(p.first.size() - 4, 4, "bias") == 0;
                // Norm scales of 1 and biases of 0 leave the signal unchanged.
                v.assign((size_t)n, bias ? 0.f : 1.f);
            }
            if (t->type == GGML_TYPE_F16) {
                half.resize(v.size());
                ggml_fp32_to_fp16_row(v.data(), half.data(), n);
                ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
            } else {
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        }
    }
    ~UNetUnderTest() {
        // The runner has to go before the buffer and backend its tensors use; as a member it would
        // otherwise be destroyed only after this body.
        unet.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }

    // The rank-32 file for every target weight, written once per process.
    std::string lora_file(size_t* pairs) {
        const std::string path =
            (std::filesystem::temp_directory_path() / "qd_bench_lora.safetensors")
                .string();
        std::vector<qd_test::LoraTensor> tensors;
        std::mt19937 gen(2);
        *pairs = 0;
        for (const auto& p : params) {
            ggml_tensor* t = p.second;
            if (!is_target(p.first, t)) continue;
            const bool conv = ggml_n_dims(t) == 4;
            // ggml lists dimensions innermost first: a kernel is {width, height, in, out} and a
            // matrix {in, out}. The shapes written to the file run the other way round.
            const int64_t out = conv ? t->ne[3] : t->ne[1];
            const int64_t in = conv ? t->ne[2] : t->ne[0];
            // The down factor carries the spatial size and the up factor is 1x1, so their product
            // has the kernel's shape. For 3x3, 320 to 320, down is 32x320x3x3 (92160 values) and
            // up is 320x32x1x1.
            std::vector<int64_t> down = conv ? std::vector<int64_t>{kRank, in, t->ne[1], t->ne[0]}
                                             : std::vector<int64_t>{kRank, in};
            std::vector<int64_t> up = conv ? std::vector<int64_t>{out, kRank, 1, 1} : std::vector<int64_t>{out, kRank};
            const size_t nd = (size_t)(kRank * in * (conv ? t->ne[0] * t->ne[1] : 1));
            tensors.push_back({p.first + ".lora_down", down,
                               uniform(nd, 1.f / std::sqrt((float)(nd / kRank)), gen), "F16"});
            // With up values within 0.01, the 32 summed products for that kernel stay below 32 *
            // 0.01 * 0.0186, about 0.006, a third of the weight bound.
            tensors.push_back({p.first + ".lora_up", up, uniform((size_t)(out * kRank), 0.01f, gen), "F16"});
            // Alpha equals the rank, so the usual alpha / rank scale is 1. It is a scalar, hence
            // the empty shape.
            tensors.push_back({p.first + ".alpha", {}, {(float)kRank}});
            (*pairs)++;
        }
        std::string error;
        // An empty path reports a failed write; the pair count has already been set by then.
        if (!qd_test::write_lora_tensors(path, qd_test::LoraFileFormat::Safetensors, tensors, &error)) {
            return "";
        }
        return path;
    }
};

// Returns null when the file cannot be loaded. Loading is separate from applying so that the merge
// benchmark can keep it off the clock.
std::shared_ptr<GGMLLoraModel> load(const std::string& path, ggml_backend_t backend, int threads) {
    auto model = std::make_shared<GGMLLoraModel>(path, backend, path, "", VERSION_SD1, backend);
    if (!model->load_from_file(threads, nullptr)) return nullptr;
    return model;
}

void BM_LoraMergeSD15(benchmark::State& state) {
    const int threads = bench_threads();
    UNetUnderTest u(threads);
    size_t pairs = 0;
    const std::string path = u.lora_file(&pairs);
    std::set<std::string> names;
    // Every parameter name is offered to the merge, not just the targets.
    for (const auto& p : u.params) names.insert(p.first);
    for (auto _ : state) {
        state.PauseTiming();
        auto model = load(path, u.backend, threads);
        state.ResumeTiming();
        if (!model || !model->apply(u.params, names, VERSION_SD1, threads)) {
            state.SkipWithError("merge failed");
            break;
        }
        // Each pair contributes three tensors (down, up, alpha), so a name that fails to match
        // shows up here as a lower count.
        if (model->application_stats().applied != 3 * pairs) {
            state.SkipWithError("not every LoRA tensor was merged");
            break;
        }
    }
    state.counters["threads"] = threads;
    state.counters["pairs"] = (double)pairs;
    std::filesystem::remove(path);
}
// The weights are filled once, before the loop, so a second iteration would merge onto weights
// that already carry the LoRA.
BENCHMARK(BM_LoraMergeSD15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UNetSD15WithLora(benchmark::State& state) {
    const int threads = bench_threads();
    UNetUnderTest u(threads);
    size_t pairs = 0;
    std::string path;
    // With argument 0 the path stays empty and pairs stays 0, which also skips the file removal at
    // the end.
    if (state.range(0) == 1) {
        path = u.lora_file(&pairs);
        auto model = load(path, u.backend, threads);
        if (!model) {
            state.SkipWithError("LoRA load failed");
            return;
        }
        u.unet->set_weight_adapter(std::make_shared<MultiLoraAdapter>(std::vector<std::shared_ptr<GGMLLoraModel>>{model}));
    }
    std::mt19937 gen(3);
    sd::Tensor<float> x({64, 64, 4, 2}, uniform(64 * 64 * 4 * 2, 1.f, gen));
    sd::Tensor<float> ctx({768, 77, 2}, uniform(768 * 77 * 2, 1.f, gen));
    sd::Tensor<float> t({2}, {999.f, 999.f});
    DiffusionParams p;
    // The parameters point at the local tensors, which must outlive every compute call.
    p.x = &x;
    p.timesteps = &t;
    p.context = &ctx;
    p.extra = UNetDiffusionExtra{};
    sd::Tensor<float> out;
    for (auto _ : state) {
        out = u.unet->compute(threads, p);
        benchmark::DoNotOptimize(out.data());
    }
    // The size is compared first, so an empty result is never dereferenced; the message guards its
    // own read the same way.
    if (out.numel() != x.numel() || !std::isfinite(out.data()[0])) {
        state.SkipWithError(("UNet evaluation failed: " + std::to_string(out.numel()) + " values, first " +
                             std::to_string(out.numel() > 0 ? out.data()[0] : 0.f)).c_str());
    }
    state.counters["threads"] = threads;
    state.counters["pairs"] = (double)pairs;
    if (!path.empty()) std::filesystem::remove(path);
}
// Both runs build their own UNet from the same seeds, so weights and inputs are identical and the
// time difference is the cost of the adapter.
BENCHMARK(BM_UNetSD15WithLora)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
