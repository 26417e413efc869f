// One evaluation of the SD 1.5-size UNet (model_channels 320, 64x64 latent,
// batch 2, 77x768 context) and one KL decode of a 64x64 latent (decoder ch
// 128, 512x512 output), on random weights, on the CPU backend.
//
// Arguments: weight type, attention path, convolution path.
// - Weight type of every linear weight, as the checkpoint declares it: 0 F32,
//   1 F16, 2 BF16, 3 Q8_0, 4 Q4_0, 5 Q4_0 and 6 Q8_0 placed in the CPU
//   backend's repacking buffer where it takes them. Convolution kernels stay F16 whatever the declaration
//   (the layers keep them so) except for 0, where everything is F32; norms and
//   biases stay F32.
// - Attention: the runner's flash-attention switch off (0) or on (1), both
//   served by our tiled attention operation; 2 and 3 the same with the tiled
//   operation turned off (ggml's plain products and softmax, ggml's fused
//   flash-attention operation).
// - Convolution: 0 ggml's im2col and product, 1 our row-parallel patch
//   gathering and the product, 2 ggml's direct convolution (the runner's
//   direct-convolution switch), 3 F32 patch panels into our product's kernel
//   (the default).
// The thread count comes from QD_BENCH_THREADS (default 4). With
// QD_BENCH_CALLS=n above 1, one untimed warm call is made and the median of
// n timed calls is reported; with 1 (the default) the single cold call is.
// With QD_BENCH_OP_PROFILE=1 every node runs as its own computation and the
// time of each operation kind (custom operations by their function) is
// printed after the run, sorted by share: where the time goes.
// The peak resident size of the process (VmHWM) is reported as a counter:
// run one benchmark per process (--benchmark_filter) to read it per network.
// tools/bench_torch_sd.py runs this next to the same networks in PyTorch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>

#include "bench_util.h"
#include "core/ggml_extend_backend.h"
#include "core/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/diffusion/unet.h"
#include "model/vae/auto_encoder_kl.h"

namespace {

using namespace qd_bench;

const char* kUNetPrefix = "model.diffusion_model";

ggml_type weight_type(int64_t arg) {
    switch (arg) {
        case 0: return GGML_TYPE_F32;
        case 2: return GGML_TYPE_BF16;
        case 3: return GGML_TYPE_Q8_0;
        case 4:
        case 5: return GGML_TYPE_Q4_0;
        case 6: return GGML_TYPE_Q8_0;
        default: return GGML_TYPE_F16;
    }
}

// Per-operation timing through the engine's evaluation hook: asking for
// every node makes each node its own computation, so the time between two
// answers is that node's (plus one thread wake-up).
struct OpProfile {
    std::map<std::string, std::pair<double, int64_t>> seconds;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    static std::string kind(const ggml_tensor* t) {
        if (t->op != GGML_OP_CUSTOM) {
            return ggml_op_desc(t);
        }
        void* fun = nullptr;
        std::memcpy(&fun, t->op_params, sizeof(fun));
        Dl_info info{};
        char buf[64];
        if (dladdr(fun, &info) != 0 && info.dli_sname != nullptr) {
            return info.dli_sname;
        }
        // Functions of internal linkage are not in the dynamic symbol table:
        // their names come from the binary's full symbol table, else the
        // offset in the binary is printed (for nm).
        const uintptr_t offset = static_cast<uintptr_t>(static_cast<char*>(fun) - static_cast<char*>(info.dli_fbase));
        // (dladdr may name the main program by an empty string.)
        const char* file = info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
        const std::string name = symbol_at(file, offset);
        if (!name.empty()) {
            return name;
        }
        std::snprintf(buf, sizeof(buf), "CUSTOM+0x%lx", static_cast<unsigned long>(offset));
        return buf;
    }

    // The demangled name of the function at `offset` in the ELF file `path`
    // (its .symtab, read once per file), or "" when the file has none.
    static std::string symbol_at(const char* path, uintptr_t offset) {
        static std::map<std::string, std::map<uintptr_t, std::string>> tables;
        auto it = tables.find(path);
        if (it == tables.end()) {
            it = tables.emplace(path, read_function_symbols(path)).first;
        }
        auto f = it->second.find(offset);
        return f != it->second.end() ? f->second : std::string();
    }

    static std::map<uintptr_t, std::string> read_function_symbols(const char* path) {
        std::map<uintptr_t, std::string> out;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Elf64_Ehdr eh;
        if (bytes.size() < sizeof(eh) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
            bytes[EI_CLASS] != ELFCLASS64) {
            return out;
        }
        std::memcpy(&eh, bytes.data(), sizeof(eh));
        auto section = [&](size_t i, Elf64_Shdr* sh) {
            const size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
            if (i >= eh.e_shnum || at + sizeof(Elf64_Shdr) > bytes.size()) return false;
            std::memcpy(sh, bytes.data() + at, sizeof(*sh));
            return sh->sh_offset + sh->sh_size <= bytes.size();
        };
        for (size_t i = 0; i < eh.e_shnum; i++) {
            Elf64_Shdr sym, str;
            if (!section(i, &sym) || sym.sh_type != SHT_SYMTAB || !section(sym.sh_link, &str)) continue;
            for (size_t k = 0; k < sym.sh_size / sizeof(Elf64_Sym); k++) {
                Elf64_Sym e;
                std::memcpy(&e, bytes.data() + sym.sh_offset + k * sizeof(Elf64_Sym), sizeof(e));
                if (ELF64_ST_TYPE(e.st_info) != STT_FUNC || e.st_name >= str.sh_size) continue;
                const char* mangled = bytes.data() + str.sh_offset + e.st_name;
                int status = 0;
                char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
                std::string name = status == 0 && plain != nullptr ? plain : mangled;
                std::free(plain);
                // Only the function's own name: the parameters are always
                // those of a custom operation (the list is the parenthesis
                // that closes the name; "(anonymous namespace)" opens it).
                size_t cut = name.size();
                for (int depth = 0; cut > 0 && name.back() == ')';) {
                    const char ch = name[--cut];
                    depth += ch == ')' ? 1 : ch == '(' ? -1 : 0;
                    if (depth == 0) break;
                }
                out[e.st_value] = name.substr(0, cut);
            }
        }
        return out;
    }

    static bool hook(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<OpProfile*>(data);
        if (ask) {
            self->last = std::chrono::steady_clock::now();
            return true;
        }
        auto& s = self->seconds[kind(t)];
        s.first += std::chrono::duration<double>(std::chrono::steady_clock::now() - self->last).count();
        s.second++;
        return true;
    }

    void print() const {
        std::vector<std::pair<double, std::string>> rows;
        double total = 0.0;
        for (const auto& e : seconds) {
            rows.push_back({e.second.first, e.first + " x" + std::to_string(e.second.second)});
            total += e.second.first;
        }
        std::sort(rows.rbegin(), rows.rend());
        std::fprintf(stderr, "operation profile: %.3f s in nodes\n", total);
        for (const auto& r : rows) {
            std::fprintf(stderr, "  %6.2f %%  %8.3f s  %s\n", 100.0 * r.first / total, r.first, r.second.c_str());
        }
    }
};

OpProfile* op_profile() {
    static OpProfile* p = [] {
        const char* v = std::getenv("QD_BENCH_OP_PROFILE");
        return v != nullptr && std::atoi(v) != 0 ? new OpProfile() : nullptr;
    }();
    return p;
}

int bench_calls() {
    const char* v = std::getenv("QD_BENCH_CALLS");
    const int n = v != nullptr ? std::atoi(v) : 1;
    return n > 0 ? n : 1;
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
    out.push_back(ggml_backend_alloc_ctx_tensors(ctx, backend));
    return out;
}

void free_weights(std::vector<ggml_backend_buffer_t>& buffers) {
    for (auto b : buffers) ggml_backend_buffer_free(b);
    buffers.clear();
}

// Runs call() (one warm call first when more than one is timed) and sets
// the iteration time to the median of the timed calls.
template <typename F>
void timed_calls(benchmark::State& state, F call) {
    const int n = bench_calls();
    OpProfile* prof = op_profile();
    for (auto _ : state) {
        if (n > 1) call();
        if (prof != nullptr) {
            // The hook is honoured by the runner's single-backend computation.
            GGMLRunnerPlacementHooks hooks = ggml_runner_placement_hooks();
            hooks.single_backend_compute = [](ggml_backend_t backend, ggml_cgraph* gf) {
                return sd_backend_graph_compute_with_eval_callback(backend, gf, OpProfile::hook, op_profile());
            };
            ggml_runner_set_placement_hooks(hooks);
            prof->seconds.clear();
        }
        std::vector<double> t;
        for (int i = 0; i < n; i++) {
            auto start = std::chrono::steady_clock::now();
            call();
            t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (prof != nullptr) {
            GGMLRunnerPlacementHooks hooks = ggml_runner_placement_hooks();
            hooks.single_backend_compute = nullptr;
            ggml_runner_set_placement_hooks(hooks);
            prof->print();
        }
        std::sort(t.begin(), t.end());
        state.SetIterationTime(t[t.size() / 2]);
        state.counters["calls"] = n;
    }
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
        declared = kernel_declaration(params, wtype);
    }
    auto unet = std::make_unique<UNetModelRunner>(backend, declared, kUNetPrefix, VERSION_SD1, weights);
    unet->set_flash_attention_enabled(state.range(1) % 2 == 1);
    attention_tiled_set_enabled(state.range(1) < 2);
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

    sd::Tensor<float> x = random_tensor({64, 64, 4, 2}, 2, 1.0f);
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
    report(state, buffers, threads);
    unet.reset();
    free_weights(buffers);
    ggml_backend_free(backend);
}
BENCHMARK(BM_UNetSD15)
    ->ArgsProduct({{1, 0, 2, 3, 4, 5, 6}, {0, 1, 2, 3}, {3, 1, 0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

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
        declared = kernel_declaration(params, wtype);
    }
    auto vae = std::make_unique<AutoEncoderKL>(backend, declared, kVaePrefix, true, false, VERSION_SD1, weights);
    vae->set_flash_attention_enabled(state.range(1) % 2 == 1);
    attention_tiled_set_enabled(state.range(1) < 2);
    vae->conv2d_panels_enabled = state.range(2) == 3;
    vae->conv2d_gather_rows_enabled = state.range(2) == 1 || state.range(2) == 3;
    vae->conv2d_direct_enabled = state.range(2) == 2;
    auto buffers = alloc_weights(vae->params_ctx, backend, state.range(0) == 5);
    std::map<std::string, ggml_tensor*> params;
    vae->get_param_tensors(params);
    fill_random(params, 4);

    sd::Tensor<float> z = random_tensor({64, 64, 4, 1}, 5, 1.0f);
    sd_tiling_params_t no_tiling{};
    no_tiling.enabled = false;
    // decode() frees its compute buffer after every call, as the pipeline
    // does: every call, the first included, allocates it again.
    sd::Tensor<float> img;
    timed_calls(state, [&]() {
        img = vae->decode(threads, z, no_tiling, false, false, false, true);
        benchmark::DoNotOptimize(img.data());
    });
    if (img.numel() != 512 * 512 * 3) {
        state.SkipWithError("KL decode failed");
    }
    report(state, buffers, threads);
    vae.reset();
    free_weights(buffers);
    ggml_backend_free(backend);
}
BENCHMARK(BM_KLDecodeSD)
    ->ArgsProduct({{1, 0, 2, 3, 4}, {0, 1, 2, 3}, {3, 1, 0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
