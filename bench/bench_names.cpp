// Tensor-name conversion throughput: whole model sets of names as the loader
// converts them when it opens files (tables already built), and the first
// conversion that builds the tables.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "names/name_conversion.h"
#include "names/name_conversion_tables.h"
#include "../tests/names/name_keys.h"

namespace {

using NameList = std::vector<std::pair<std::string, SDVersion>>;

// An SD 1.x and an SDXL diffusers folder: UNet, VAE and text encoder.
NameList unet_model_sets() {
    NameList names;
    for (const auto& k : read_keys("sd1_unet_keys.txt")) names.emplace_back("unet." + k, VERSION_SD1);
    for (const auto& k : read_keys("sd1_vae_keys.txt")) names.emplace_back("vae." + k, VERSION_SD1);
    for (const auto& k : read_keys("clip_l_text_keys.txt")) names.emplace_back("te." + k, VERSION_SD1);
    for (const auto& k : read_keys("sdxl_unet_keys.txt")) names.emplace_back("unet." + k, VERSION_SDXL);
    for (const auto& k : read_keys("sd1_vae_keys.txt")) names.emplace_back("vae." + k, VERSION_SDXL);
    for (const auto& k : read_keys("clip_l_text_keys.txt")) names.emplace_back("te1." + k, VERSION_SDXL);
    return names;
}

// Every diffusers name of the Flux and SD3 tables under the diffusion prefix.
NameList transformer_names() {
    NameList names;
    for (const auto& row : names::flux_name_map().rows()) {
        names.emplace_back("model.diffusion_model." + row.first, VERSION_FLUX);
    }
    for (const auto& row : names::sd3_name_map().rows()) {
        names.emplace_back("model.diffusion_model." + row.first, VERSION_SD3);
    }
    return names;
}

// The SD 1.x UNet as an underscore-joined LoRA file (down, up and alpha per module).
NameList lora_names() {
    NameList names;
    for (const auto& k : read_keys("sd1_unet_keys.txt")) {
        if (k.size() < 7 || k.compare(k.size() - 7, 7, ".weight") != 0) {
            continue;
        }
        std::string module = "lora_unet_" + k.substr(0, k.size() - 7);
        for (char& c : module) {
            if (c == '.') c = '_';
        }
        for (const char* ending : {".lora_down.weight", ".lora_up.weight", ".alpha"}) {
            names.emplace_back("lora." + module + ending, VERSION_SD1);
        }
    }
    return names;
}

void run(benchmark::State& state, const NameList& names) {
    for (auto _ : state) {
        for (const auto& n : names) {
            std::string out = convert_tensor_name(n.first, n.second);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(names.size()));
    state.counters["names"] = static_cast<double>(names.size());
}

void BM_UnetModelSets(benchmark::State& state) {
    static const NameList names = unet_model_sets();
    run(state, names);
}
BENCHMARK(BM_UnetModelSets)->Unit(benchmark::kMillisecond);

void BM_TransformerNames(benchmark::State& state) {
    static const NameList names = transformer_names();
    run(state, names);
}
BENCHMARK(BM_TransformerNames)->Unit(benchmark::kMillisecond);

void BM_UnderscoreLoraFile(benchmark::State& state) {
    static const NameList names = lora_names();
    run(state, names);
}
BENCHMARK(BM_UnderscoreLoraFile)->Unit(benchmark::kMillisecond);

// Converted names pass through the loader's worker threads a second time.
void BM_ConvertedNamesAgain(benchmark::State& state) {
    static const NameList names = [] {
        NameList once = unet_model_sets();
        for (auto& n : once) n.first = convert_tensor_name(n.first, n.second);
        return once;
    }();
    run(state, names);
}
BENCHMARK(BM_ConvertedNamesAgain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
