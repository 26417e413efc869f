// Whole text-to-image requests on an SD 1.5-size set, loaded as the exported
// qd_sd_load loads it (memory-mapped, weights used in place from the file
// where their type allows), with the packed-weight cache on and off:
//   BM_WholeRunPackCache/<format>   format 0: one safetensors file under the
//                                   original checkpoint names; 1: a diffusers
//                                   folder (unet/, vae/, text_encoder/).
// The set: the generated test set's CLIP text encoder (ViT-L/14 width) and
// autoencoder, with a UNet of the SD 1.5 sizes (320 model channels, the same
// blocks), F16 matrices and kernels, seeded values. Written once into the
// test-model cache (the first run takes a minute or two and some 2 GB each).
// Each file's header is padded to 8 bytes, as the format's usual writers pad
// it, so that the weights are aligned in the file and used in place from the
// mapping as a downloaded checkpoint's are (the test-set writer does not pad:
// its weights would be read into buffers of their own).
//
// Each round loads the set, runs one request (the family's default sampler
// and schedule, QD_BENCH_STEPS steps, default 8, at QD_BENCH_SIDE pixels
// square, default 256, seed 42) and unloads it; rounds alternate the cache
// on (its default bound, or QD_WEIGHT_PACK_CACHE_MIB) and off (bound 0),
// QD_BENCH_ROUNDS times each (default 3), starting with the other one each
// time. Counters (medians over the rounds):
//   first_step_s, later_step_s     the first sampling step and the median of
//                                  the later ones, cache on
//   later_over_first               later_step_s / first_step_s (cache on)
//   off_first_step_s, off_later_step_s, off_later_over_first: cache off
//   run_s, off_run_s               the whole request (conditioning, steps,
//                                  decode), cache on / off
//   run_on_over_off                run_s / off_run_s
//   kept_MiB                       packed weights kept after a request
//   same_image                     1 when every request gave the same bytes
// Threads from QD_BENCH_THREADS (default 4); pin the process to that many
// cores (taskset) for stable figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/kernels/weight_pack_cache.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace {

using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n   = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The UNet of the test set has the SD 1.5 blocks at a tenth of the widths:
// every extent but the latent channels (4), the context width (768) and the
// kernel taps and unit extents (3, 1) is a multiple of its 32 channels.
int64_t sd15_extent(int64_t e) {
    return e == 1 || e == 3 || e == 4 || e == 768 ? e : e * 10;
}

void widen_unet(qd_test::TestModelTensor& t) {
    for (auto& e : t.torch_shape) e = sd15_extent(e);
    t.value_shape = t.torch_shape;
}

bool is_unet(const std::string& name) {
    return name.rfind("model.diffusion_model.", 0) == 0;
}

bool sd15_tensors(std::vector<qd_test::TestModelTensor>& out, std::string* error) {
    if (!qd_test::test_model_tensors(qd_test::test_model_fixtures_dir(), out, error)) return false;
    for (auto& t : out) {
        if (is_unet(t.name)) widen_unet(t);
    }
    return true;
}

// Rewrites a safetensors file with its JSON header padded by spaces to a
// multiple of 8 bytes (data offsets are relative to the data, unchanged).
bool pad_header(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    uint64_t n = 0;
    in.read(reinterpret_cast<char*>(&n), 8);
    std::string header(static_cast<size_t>(n), ' ');
    in.read(&header[0], static_cast<std::streamsize>(n));
    if (!in) {
        if (error) *error = "cannot read the header of " + path;
        return false;
    }
    while ((header.size() + 8) % 8 != 0) header += ' ';
    const std::string padded = path + ".pad";
    {
        std::ofstream out(padded, std::ios::binary | std::ios::trunc);
        const uint64_t m = header.size();
        out.write(reinterpret_cast<const char*>(&m), 8);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        std::vector<char> chunk(size_t(1) << 24);
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.write(chunk.data(), in.gcount());
        }
        if (!out) {
            if (error) *error = "cannot write " + padded;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(padded, path, ec);
    if (ec && error) *error = "cannot rename " + padded + ": " + ec.message();
    return !ec;
}

bool write_single_file(const std::string& path, std::string* error) {
    std::vector<qd_test::TestModelTensor> tensors;
    return sd15_tensors(tensors, error) &&
           qd_test::write_tensor_file(path, qd_test::TestModelFormat::Safetensors, tensors, error) &&
           pad_header(path, error);
}

// The diffusers folder: the text encoder without its checkpoint prefix, the
// UNet and autoencoder under the names of the test set's diffusers list
// (component, diffusers name, checkpoint name, shape per line), the UNet's
// shapes widened the same way.
bool write_folder(const std::string& path, std::string* error) {
    std::vector<qd_test::TestModelTensor> tensors;
    if (!sd15_tensors(tensors, error)) return false;
    std::map<std::string, const qd_test::TestModelTensor*> by_name;
    for (const auto& t : tensors) by_name[t.name] = &t;
    std::map<std::string, std::vector<qd_test::TestModelTensor>> files;
    const std::string clip = "cond_stage_model.transformer.";
    for (const auto& t : tensors) {
        if (t.name.rfind(clip, 0) != 0) continue;
        qd_test::TestModelTensor d = t;
        d.name = t.name.substr(clip.size());
        files["text_encoder/model.safetensors"].push_back(std::move(d));
    }
    std::vector<std::string> lines;
    const std::string list = std::string(qd_test::test_model_fixtures_dir()) + "/e2e/diffusers_names.txt";
    if (!qd_test::read_list_lines(list, lines, error)) return false;
    for (const std::string& line : lines) {
        char component[64], diffusers[256], checkpoint[256], shape[128];
        if (std::sscanf(line.c_str(), "%63s %255s %255s %127s", component, diffusers, checkpoint, shape) != 4) {
            if (error) *error = "bad line in " + list + ": " + line;
            return false;
        }
        auto it = by_name.find(checkpoint);
        if (it == by_name.end()) {
            if (error) *error = std::string("no checkpoint tensor ") + checkpoint;
            return false;
        }
        qd_test::TestModelTensor d = *it->second;
        d.name        = diffusers;
        d.torch_shape = qd_test::parse_shape(shape);
        if (is_unet(checkpoint)) {
            for (auto& e : d.torch_shape) e = sd15_extent(e);
        }
        files[std::string(component) + "/diffusion_pytorch_model.safetensors"].push_back(std::move(d));
    }
    if (!qd_test::write_folder_files(path, files, error)) return false;
    for (const auto& f : files) {
        if (!pad_header(path + "/" + f.first, error)) return false;
    }
    return true;
}

// With QD_BENCH_LOG=1 the engine's log lines go to stderr (what was mapped,
// what each step took).
void print_log(sd_log_level_t, const char* text, void*) {
    if (text != nullptr) std::fputs(text, stderr);
}

// The sampling steps' reports: those of the request's schedule length (the
// loader reports its progress through the same callback), from the report
// of step 0 that opens the sampling loop.
struct StepClock {
    int total = 0;
    std::vector<double> steps;  // seconds of each sampling step, in order
    static void cb(int step, int steps, float time, void* data) {
        auto* self = static_cast<StepClock*>(data);
        if (steps != self->total) return;
        if (env_int("QD_BENCH_LOG", 0) == 1) std::fprintf(stderr, "step %d: %.3f s\n", step, time);
        if (step == 0) {
            self->steps.clear();
        } else {
            self->steps.push_back(time);
        }
    }
};

struct Request {
    double run_s = 0;
    std::vector<double> steps;
    std::vector<uint8_t> image;
    double kept_mib = 0;
};

// Loads the set, runs one request with the given cache bound, unloads.
bool one_request(const std::string& model, size_t budget, Request& out, std::string* error) {
    weight_pack_cache_set_budget(budget);
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.backend    = "CPU";
    cp.n_threads  = env_int("QD_BENCH_THREADS", 4);
    cp.use_mmap   = true;  // as qd_sd_load
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    if (ctx == nullptr) {
        *error = "the set did not load";
        return false;
    }
    sd_img_gen_params_t p;
    sd_img_gen_params_init(&p);
    p.prompt                      = "a lighthouse on a cliff at dusk";
    p.width                       = env_int("QD_BENCH_SIDE", 256);
    p.height                      = p.width;
    p.seed                        = 42;
    p.batch_count                 = 1;
    p.sample_params.sample_steps  = env_int("QD_BENCH_STEPS", 8);
    p.sample_params.sample_method = sd_get_default_sample_method(ctx);
    p.sample_params.scheduler     = sd_get_default_scheduler(ctx, p.sample_params.sample_method);
    StepClock clock;
    clock.total = p.sample_params.sample_steps;
    sd_set_progress_callback(&StepClock::cb, &clock);
    sd_image_t* images = nullptr;
    int count          = 0;
    const auto t0      = Clock::now();
    const bool ok      = generate_image(ctx, &p, &images, &count);
    out.run_s          = std::chrono::duration<double>(Clock::now() - t0).count();
    sd_set_progress_callback(nullptr, nullptr);
    out.steps    = clock.steps;
    out.kept_mib = static_cast<double>(weight_pack_cache_bytes()) / (1024.0 * 1024.0);
    if (ok && images != nullptr && count > 0) {
        const sd_image_t& im = images[0];
        out.image.assign(im.data, im.data + static_cast<size_t>(im.width) * im.height * im.channel);
    }
    if (images != nullptr) free_sd_images(images, count);
    free_sd_ctx(ctx);
    if (!ok || out.image.empty() || out.steps.size() < 2) {
        *error = "the request failed";
        return false;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_WholeRunPackCache(benchmark::State& state) {
    const bool folder = state.range(0) == 1;
    std::string error;
    const std::string model = qd_test::ensure_cached_model(folder ? "sd15-size-f16-padded-diffusers" : "sd15-size-f16-padded.safetensors",
                                                           folder ? write_folder : write_single_file, &error);
    if (model.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (env_int("QD_BENCH_LOG", 0) == 1) sd_set_log_callback(&print_log, nullptr);
    const size_t on_budget = weight_pack_cache_budget();
    const int rounds       = env_int("QD_BENCH_ROUNDS", 3);
    for (auto _ : state) {
        // [0] cache on, [1] off.
        std::vector<double> first[2], later[2], run[2], kept;
        std::vector<uint8_t> image;
        bool same = true;
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < 2; k++) {
                const int mode = (r % 2 == 0) ? k : 1 - k;
                Request q;
                if (!one_request(model, mode == 0 ? on_budget : 0, q, &error)) {
                    state.SkipWithError(error.c_str());
                    weight_pack_cache_set_budget(on_budget);
                    return;
                }
                first[mode].push_back(q.steps[0]);
                later[mode].push_back(median(std::vector<double>(q.steps.begin() + 1, q.steps.end())));
                run[mode].push_back(q.run_s);
                if (mode == 0) kept.push_back(q.kept_mib);
                if (image.empty()) image = q.image;
                same = same && q.image == image;
            }
        }
        state.SetIterationTime(median(run[0]));
        state.counters["first_step_s"]         = median(first[0]);
        state.counters["later_step_s"]         = median(later[0]);
        state.counters["later_over_first"]     = median(later[0]) / median(first[0]);
        state.counters["off_first_step_s"]     = median(first[1]);
        state.counters["off_later_step_s"]     = median(later[1]);
        state.counters["off_later_over_first"] = median(later[1]) / median(first[1]);
        state.counters["run_s"]                = median(run[0]);
        state.counters["off_run_s"]            = median(run[1]);
        state.counters["run_on_over_off"]      = median(run[0]) / median(run[1]);
        state.counters["kept_MiB"]             = median(kept);
        state.counters["same_image"]           = same ? 1 : 0;
    }
    weight_pack_cache_set_budget(on_budget);
}

}  // namespace

BENCHMARK(BM_WholeRunPackCache)
    ->ArgName("folder")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
