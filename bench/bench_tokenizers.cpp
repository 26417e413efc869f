// Prompts per second of the CLIP and Qwen2 tokenizers over the reference
// prompt corpus.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

std::vector<std::string> corpus() {
    std::ifstream f(std::string(QD_SOURCE_DIR) + "/tests/fixtures/tokenizers/prompts.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str()).get<std::vector<std::string>>();
}

template <class T>
void run(benchmark::State& state, T& tok) {
    const std::vector<std::string> prompts = corpus();
    size_t i = 0;
    for (auto _ : state) {
        std::vector<int32_t> ids = tok.encode(prompts[i], nullptr);
        benchmark::DoNotOptimize(ids.data());
        if (++i == prompts.size()) i = 0;
    }
    state.counters["prompts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClipEncode(benchmark::State& state) {
    static CLIPTokenizer tok;
    run(state, tok);
}

void BM_ClipTokenizePadded(benchmark::State& state) {
    static CLIPTokenizer tok;
    const std::vector<std::string> prompts = corpus();
    size_t i = 0;
    for (auto _ : state) {
        std::vector<int32_t> ids = tok.tokenize(prompts[i], nullptr, true, 77, 77, true);
        benchmark::DoNotOptimize(ids.data());
        if (++i == prompts.size()) i = 0;
    }
    state.counters["prompts/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Qwen2Encode(benchmark::State& state) {
    static Qwen2Tokenizer tok;
    run(state, tok);
}

void BM_ClipConstruct(benchmark::State& state) {
    for (auto _ : state) {
        CLIPTokenizer tok;
        benchmark::DoNotOptimize(tok.vocab_size);
    }
}

void BM_Qwen2Construct(benchmark::State& state) {
    for (auto _ : state) {
        Qwen2Tokenizer tok;
        benchmark::DoNotOptimize(tok.vocab_size);
    }
}

}  // namespace

BENCHMARK(BM_ClipEncode);
BENCHMARK(BM_ClipTokenizePadded);
BENCHMARK(BM_Qwen2Encode);
BENCHMARK(BM_ClipConstruct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qwen2Construct)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
