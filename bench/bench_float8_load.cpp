// Peak memory of loading float8 checkpoints: a set of linear weights (by
// default 64 matrices of 2048 x 2048, 256 MiB of float8 values; set
// QD_BENCH_FLOAT8_MB for another size) written once in /tmp in the scaled
// form (one scale per weight), in the per-layer form (one scale per row) and
// as F16, each loaded by ModelLoader::load_tensors into one CPU buffer of
// the delivered types, as the weight manager holds resident weights. Each
// load runs in a child process of its own whose peak resident size is reset
// before the load (/proc/self/clear_refs), so the peaks are the loads' own.
// Counters, all in one run: each load's peak in MiB and over its file's
// size, and the float8 peaks over the F16 file's read and mapped peaks.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"
#include "test_model/float8.h"

namespace {

constexpr int64_t kSide = 2048;  // 4 Mi values a matrix

struct Form {
    const char* name;
    bool float8;
    qd_test::Float8Spec spec;
    bool mmap;
};

std::vector<Form> forms() {
    qd_test::Float8Spec scaled, per_layer, f16;
    scaled.form     = qd_test::Float8Form::scaled;
    scaled.scale    = qd_test::Float8Scale::one;
    per_layer.form  = qd_test::Float8Form::per_layer;
    per_layer.scale = qd_test::Float8Scale::rows;
    // The same weights as F16, the header padded as save_file pads it so
    // that they can be mapped.
    f16.others    = "F16";
    f16.quantised = [](const qd_test::TestModelTensor&) { return false; };
    return {{"float8_scaled", true, scaled, false},
            {"float8_per_layer", true, per_layer, false},
            {"f16_read", false, f16, false},
            {"f16_mapped", false, f16, true}};
}

std::vector<qd_test::TestModelTensor> weights() {
    int64_t mb = 256;
    if (const char* env = std::getenv("QD_BENCH_FLOAT8_MB")) mb = std::max<int64_t>(4, std::atoll(env));
    std::vector<qd_test::TestModelTensor> out;
    for (int64_t i = 0; i < mb / 4; i++) {
        qd_test::TestModelTensor t;
        t.name        = "blocks." + std::to_string(i) + ".linear.weight";
        t.torch_shape = {kSide, kSide};
        t.value_name  = t.name;
        t.value_shape = t.torch_shape;
        out.push_back(std::move(t));
    }
    return out;
}

// The file of a form (named by the benchmark's own process, not a child's).
std::string path_of(const Form& f) {
    static const std::string stem = "/tmp/qd_bench_float8_" + std::to_string(getpid()) + "_";
    return stem + (f.mmap ? "f16_read" : f.name) + ".safetensors";
}

// Runs fn in a child process; its result (a number of bytes) or -1.
double in_child(const std::function<double()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const double v = fn();
        const ssize_t n = write(fds[1], &v, sizeof v);
        _exit(n == sizeof v ? 0 : 1);
    }
    close(fds[1]);
    double v    = -1;
    ssize_t got = read(fds[0], &v, sizeof v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof v && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? v : -1;
}

double status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size());
    }
    return -1;
}

// The load's own peak: resident bytes at its peak above those before it.
double load_peak(const Form& f, const std::string& path) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const double before = status_kib("VmRSS:");
    ModelLoader loader;
    loader.set_n_threads(4);
    if (!loader.init_from_file(path, "")) return -1;
    ggml_init_params p = {(loader.tensor_storage_map.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    std::map<std::string, ggml_tensor*> dst;
    for (const auto& e : loader.tensor_storage_map) {
        dst[e.first] = ggml_new_tensor(ctx, e.second.type, e.second.n_dims, e.second.ne);
    }
    std::vector<MmapTensorStore> stores;
    if (f.mmap) stores = loader.mmap_tensors(dst, {}, false);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    if (!loader.load_tensors(dst, {}, f.mmap)) return -1;
    // Every weight touched once, as the first graph over them would.
    double sum = 0;
    for (const auto& e : dst) {
        const uint8_t* d = static_cast<const uint8_t*>(e.second->data);
        for (size_t k = 0; k < ggml_nbytes(e.second); k += 4096) sum += d[k];
    }
    benchmark::DoNotOptimize(sum);
    const double peak = status_kib("VmHWM:");
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return (peak - before) * 1024.0;
}

void float8_load_peak(benchmark::State& state) {
    const std::vector<Form> all = forms();
    const std::vector<qd_test::TestModelTensor> set = weights();
    std::map<std::string, double> file_bytes;
    for (const Form& f : all) {
        path_of(f);
    }
    for (const Form& f : all) {
        if (f.mmap) continue;  // the F16 file, mapped
        const std::string path = path_of(f);
        const double ok        = in_child([&] {
            std::string error;
            return qd_test::write_float8_file(path, set, f.spec, &error) ? 1.0 : -1.0;
        });
        if (ok < 0) {
            state.SkipWithError(("cannot write " + path).c_str());
            return;
        }
        file_bytes[f.name] = static_cast<double>(std::filesystem::file_size(path));
    }
    file_bytes["f16_mapped"] = file_bytes["f16_read"];
    std::map<std::string, double> peak;
    for (auto _ : state) {
        for (const Form& f : all) {
            peak[f.name] = in_child([&] { return load_peak(f, path_of(f)); });
            if (peak[f.name] < 0) {
                state.SkipWithError((std::string("loading failed: ") + f.name).c_str());
                return;
            }
        }
    }
    const double mib = 1024.0 * 1024.0;
    for (const Form& f : all) {
        state.counters[std::string(f.name) + "_peak_MiB"]     = peak[f.name] / mib;
        state.counters[std::string(f.name) + "_peak_over_file"] = peak[f.name] / file_bytes[f.name];
        if (f.float8) {
            state.counters[std::string(f.name) + "_peak_over_f16_read"]   = peak[f.name] / peak["f16_read"];
            state.counters[std::string(f.name) + "_peak_over_f16_mapped"] = peak[f.name] / peak["f16_mapped"];
        }
    }
    state.counters["float8_file_MiB"] = file_bytes["float8_scaled"] / mib;
    state.counters["f16_file_MiB"]    = file_bytes["f16_read"] / mib;
    for (const Form& f : all) {
        if (!f.mmap) std::remove(path_of(f).c_str());
    }
}

BENCHMARK(float8_load_peak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
