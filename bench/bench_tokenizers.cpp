// Strings per second of every tokenizer over the tokenizer corpus
// (tests/fixtures/tokenizers/prompts.json), one string at a time on one
// thread. tools/bench/bench_tokenizers_ref.py times the published tokenizers
// on the same corpus, the same two ways, and prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/gpt_oss_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

const std::vector<std::string>& corpus() {
    static const std::vector<std::string> prompts = [] {
        std::ifstream f(std::string(QD_SOURCE_DIR) + "/tests/fixtures/tokenizers/prompts.json");
        std::stringstream ss;
        ss << f.rdbuf();
        return nlohmann::json::parse(ss.str()).get<std::vector<std::string>>();
    }();
    return prompts;
}

// One iteration encodes the whole corpus. The byte-level tokenizers remember
// the ids of every word they merged (as the reference does): "warm" is their
// steady state, "first" forgets before each pass, so every first occurrence
// of a word in the pass is merged.
template <class T>
void encode_corpus(benchmark::State& state, T& tok, bool first_pass) {
    const std::vector<std::string>& prompts = corpus();
    size_t ids = 0;
    for (auto _ : state) {
        if (first_pass) {
            state.PauseTiming();
            if constexpr (std::is_base_of<BPETokenizer, T>::value) tok.forget_merged_words();
            state.ResumeTiming();
        }
        for (const std::string& p : prompts) {
            std::vector<int32_t> out = tok.encode(p, nullptr);
            ids += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["strings/s"] = benchmark::Counter(static_cast<double>(state.iterations() * prompts.size()),
                                                     benchmark::Counter::kIsRate);
    state.counters["ids"] = static_cast<double>(ids / std::max<size_t>(1, state.iterations()));
}

#define QD_ENCODE_BENCH(name, type, ...)                       \
    type& tokenizer_##name() {                                 \
        static type tok{__VA_ARGS__};                          \
        return tok;                                            \
    }                                                          \
    void BM_Encode_##name(benchmark::State& state) {           \
        encode_corpus(state, tokenizer_##name(), false);       \
    }                                                          \
    void BM_EncodeFirst_##name(benchmark::State& state) {      \
        encode_corpus(state, tokenizer_##name(), true);        \
    }                                                          \
    BENCHMARK(BM_Encode_##name)->Name("BM_Encode/warm/" #name)->Unit(benchmark::kMillisecond); \
    BENCHMARK(BM_EncodeFirst_##name)->Name("BM_Encode/first/" #name)->Unit(benchmark::kMillisecond)

QD_ENCODE_BENCH(clip, CLIPTokenizer, 49407);
QD_ENCODE_BENCH(qwen2, Qwen2Tokenizer);
QD_ENCODE_BENCH(mistral, MistralTokenizer);
QD_ENCODE_BENCH(gpt_oss, GPTOSSTokenizer);
QD_ENCODE_BENCH(gemma3, GemmaTokenizer);
QD_ENCODE_BENCH(gemma2, Gemma2Tokenizer);
QD_ENCODE_BENCH(t5, T5UniGramTokenizer, false);
QD_ENCODE_BENCH(umt5, T5UniGramTokenizer, true);

void BM_ClipTokenizePadded(benchmark::State& state) {
    static CLIPTokenizer tok;
    const std::vector<std::string>& prompts = corpus();
    for (auto _ : state) {
        for (const std::string& p : prompts) {
            std::vector<int32_t> ids = tok.tokenize(p, nullptr, true, 77, 77, true);
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.counters["strings/s"] = benchmark::Counter(static_cast<double>(state.iterations() * prompts.size()),
                                                     benchmark::Counter::kIsRate);
}

template <class T>
void BM_Construct(benchmark::State& state) {
    for (auto _ : state) {
        T tok;
        benchmark::DoNotOptimize(&tok);
    }
}

}  // namespace

BENCHMARK(BM_ClipTokenizePadded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Construct<CLIPTokenizer>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Construct<Qwen2Tokenizer>)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
