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
// time of each operation kind (custom operations by the name of their
// function, read from the binary's symbol table) is printed after the run,
// sorted by share: where the time goes.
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
#include <map>
#include <set>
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

// Function names of a loaded binary from its own ELF symbol table (.symtab
// lists functions of internal linkage too, which the dynamic symbols that
// dladdr reads do not). Read once per binary, on the first lookup.
class SymbolNames {
public:
    // The name of the function at `offset` from the binary's load address,
    // demangled, without its parameter list or anonymous namespace; empty
    // when the binary has no symbol table (stripped) or no such function.
    std::string at(const std::string& path, uint64_t offset) {
        auto it = tables_.find(path);
        if (it == tables_.end()) {
            it = tables_.emplace(path, read(path)).first;
        }
        const auto& t = it->second;
        auto f = std::upper_bound(t.begin(), t.end(), offset,
                                  [](uint64_t o, const Func& fn) { return o < fn.start; });
        if (f == t.begin() || offset >= (f - 1)->start + (f - 1)->size) {
            return {};
        }
        return readable((f - 1)->name);
    }

    // A symbol's name demangled, without its parameter list or anonymous
    // namespace.
    static std::string readable(const std::string& mangled) {
        int status = 0;
        char* d    = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        std::string n = status == 0 && d != nullptr ? d : mangled;
        std::free(d);
        const std::string anon = "(anonymous namespace)::";
        for (size_t at; (at = n.find(anon)) != std::string::npos;) n.erase(at, anon.size());
        // Drop the parameter list (and any clone suffix after it).
        int depth = 0;
        for (size_t i = 0; i < n.size(); i++) {
            if (n[i] == '<') depth++;
            if (n[i] == '>') depth--;
            if (n[i] == '(' && depth == 0) return n.substr(0, i);
        }
        return n;
    }

private:
    struct Func {
        uint64_t start, size;
        std::string name;
    };
    std::map<std::string, std::vector<Func>> tables_;

    static std::vector<Func> read(const std::string& path) {
        std::vector<Func> out;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Elf64_Ehdr eh;
        if (b.size() < sizeof(eh)) return out;
        std::memcpy(&eh, b.data(), sizeof(eh));
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
            eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > b.size()) {
            return out;
        }
        std::vector<Elf64_Shdr> sh(eh.e_shnum);
        std::memcpy(sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
        for (const Elf64_Shdr& h : sh) {
            if (h.sh_type != SHT_SYMTAB || h.sh_link >= sh.size()) continue;
            const Elf64_Shdr& strs = sh[h.sh_link];
            if (h.sh_offset + h.sh_size > b.size() || strs.sh_offset + strs.sh_size > b.size()) continue;
            for (uint64_t o = 0; o + sizeof(Elf64_Sym) <= h.sh_size; o += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, b.data() + h.sh_offset + o, sizeof(sym));
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strs.sh_size) continue;
                const char* name = b.data() + strs.sh_offset + sym.st_name;
                out.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, strs.sh_size - sym.st_name))});
            }
        }
        std::sort(out.begin(), out.end(), [](const Func& a, const Func& c) { return a.start < c.start; });
        return out;
    }
};

// Per-operation timing through the engine's evaluation hook: asking for
// every node makes each node its own computation, so the time between two
// answers is that node's (plus one thread wake-up).
struct OpProfile {
    std::map<std::string, std::pair<double, int64_t>> seconds;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::map<void*, std::string> names;  // custom operation function -> name
    std::set<std::string> taken;         // names given so far
    SymbolNames symbols;

    // A node's operation; custom operations by the name of their function.
    std::string kind(const ggml_tensor* t) {
        if (t->op != GGML_OP_CUSTOM) {
            return ggml_op_desc(t);
        }
        void* fun = nullptr;
        std::memcpy(&fun, t->op_params, sizeof(fun));
        auto known = names.find(fun);
        if (known != names.end()) {
            return known->second;
        }
        std::string name;
        Dl_info info{};
        if (dladdr(fun, &info) != 0) {
            if (info.dli_sname != nullptr) {
                name = SymbolNames::readable(info.dli_sname);
            } else {
                const uint64_t offset =
                    static_cast<uint64_t>(static_cast<char*>(fun) - static_cast<char*>(info.dli_fbase));
                // The main program's dli_fname is argv[0] as typed; its file is
                // /proc/self/exe whatever the working directory.
                const bool main_program = info.dli_fbase == main_base();
                name = symbols.at(main_program ? "/proc/self/exe" : info.dli_fname, offset);
                if (name.empty()) {
                    char buf[64];
                    std::snprintf(buf, sizeof(buf), "CUSTOM+0x%llx", static_cast<unsigned long long>(offset));
                    name = buf;
                }
            }
        }
        if (name.empty()) name = "CUSTOM";
        // Functions of internal linkage in different files may share a
        // name: number the later ones rather than add their times together.
        const std::string base = name;
        for (int n = 2; taken.count(name) != 0; n++) name = base + " #" + std::to_string(n);
        taken.insert(name);
        names.emplace(fun, name);
        return name;
    }

    // Load address of the main program (dladdr of one of its own functions).
    static void* main_base() {
        static void* base = [] {
            Dl_info self{};
            return dladdr(reinterpret_cast<void*>(&main_base), &self) != 0 ? self.dli_fbase : nullptr;
        }();
        return base;
    }

    static bool hook(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<OpProfile*>(data);
        if (ask) {
            self->last = std::chrono::steady_clock::now();
            return true;
        }
        auto& s = self->seconds[self->kind(t)];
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
