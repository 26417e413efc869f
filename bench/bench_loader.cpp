// Loading throughput: a 2 GiB synthetic safetensors file (512 F32 tensors of
// 4 MiB in /tmp, removed at exit) read by ModelLoader::load_tensors with
// memory mapping on and off, next to the raw read() speed of the same file,
// all in one run, plus the zero-copy mapping of the same tensors. Each
// benchmark reports bytes_per_second.
//
// Set QD_BENCH_LOADER_MB to use a smaller file (in MiB) for a quick look.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_loader.h"

namespace {

constexpr int64_t kCols = 1024, kRows = 1024;  // 4 MiB of F32 per tensor

struct SyntheticFile {
    std::string path;
    int n_tensors = 0;
    uint64_t data_bytes = 0;
    uint64_t file_bytes = 0;

    SyntheticFile() {
        uint64_t mb = 2048;
        if (const char* env = std::getenv("QD_BENCH_LOADER_MB")) {
            mb = std::strtoull(env, nullptr, 10);
        }
        n_tensors = static_cast<int>(std::max<uint64_t>(1, mb / 4));
        path = "/tmp/qd_bench_loader_" + std::to_string(getpid()) + ".safetensors";
        const uint64_t bytes = kCols * kRows * 4;
        std::string header = "{";
        for (int i = 0; i < n_tensors; i++) {
            header += (i ? "," : "") + std::string("\"blocks.") + std::to_string(i) +
                      ".weight\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(kRows) + "," +
                      std::to_string(kCols) + "],\"data_offsets\":[" + std::to_string(i * bytes) + "," +
                      std::to_string((i + 1) * bytes) + "]}";
        }
        header += "}";
        std::ofstream out(path, std::ios::binary);
        uint64_t hl = header.size();
        out.write(reinterpret_cast<const char*>(&hl), 8);
        out << header;
        std::vector<float> block(static_cast<size_t>(kCols * kRows));
        for (int i = 0; i < n_tensors; i++) {
            for (size_t k = 0; k < block.size(); k++) block[k] = static_cast<float>((k * 31 + i) % 977) * 0.001f;
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
        }
        data_bytes = bytes * static_cast<uint64_t>(n_tensors);
        file_bytes = 8 + hl + data_bytes;
    }
    ~SyntheticFile() { std::remove(path.c_str()); }
};

SyntheticFile& synthetic() {
    static SyntheticFile f;
    return f;
}

void raw_read(benchmark::State& state) {
    SyntheticFile& f = synthetic();
    std::vector<char> buf(64u << 20);
    for (auto _ : state) {
        int fd = open(f.path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        uint64_t total = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(n);
        close(fd);
        benchmark::DoNotOptimize(total);
        if (total != f.file_bytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
}

void load_tensors(benchmark::State& state) {
    SyntheticFile& f = synthetic();
    const bool use_mmap = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    // Destinations: one CPU buffer holding every tensor, as the weight
    // manager would allocate it.
    ggml_init_params p = {static_cast<size_t>(f.n_tensors + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    std::map<std::string, ggml_tensor*> dst;
    for (int i = 0; i < f.n_tensors; i++) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCols, kRows);
        dst["blocks." + std::to_string(i) + ".weight"] = t;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    // Fault the destination in before timing, like the raw read's reused
    // buffer: what is measured is the loading, not fresh-page zeroing.
    ggml_backend_buffer_clear(buf, 0);
    for (auto _ : state) {
        ModelLoader loader;
        loader.set_n_threads(threads);
        if (!loader.init_from_file(f.path, "")) {
            state.SkipWithError("init_from_file failed");
            break;
        }
        auto cb = [&](const TensorStorage& r, ggml_tensor** out) {
            auto it = dst.find(r.name);
            *out = it == dst.end() ? nullptr : it->second;
            return true;
        };
        if (!loader.load_tensors(cb, use_mmap, nullptr, false)) {
            state.SkipWithError("load_tensors failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data_bytes));
    state.counters["threads"] = threads;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

// The weight manager's zero-copy path: tensors pointed into the mapping, then
// every page touched once so the weights are really in memory.
void map_tensors(benchmark::State& state) {
    SyntheticFile& f = synthetic();
    ggml_init_params p = {static_cast<size_t>(f.n_tensors + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    std::map<std::string, ggml_tensor*> dst;
    for (int i = 0; i < f.n_tensors; i++) {
        dst["blocks." + std::to_string(i) + ".weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCols, kRows);
    }
    for (auto _ : state) {
        ModelLoader loader;
        if (!loader.init_from_file(f.path, "")) {
            state.SkipWithError("init_from_file failed");
            break;
        }
        std::vector<MmapTensorStore> stores = loader.mmap_tensors(dst, {}, false);
        float sum = 0.0f;
        for (auto& e : dst) {
            const float* data = static_cast<const float*>(e.second->data);
            for (int64_t k = 0; k < kCols * kRows; k += 1024) sum += data[k];
            e.second->data = nullptr;
            e.second->buffer = nullptr;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data_bytes));
    ggml_free(ctx);
}

BENCHMARK(raw_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(load_tensors)
    ->ArgNames({"mmap", "threads"})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(map_tensors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    synthetic();  // written before the first measurement, removed at exit
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
