// One evaluation of the HiDream O1 denoiser at its published width (4096,
// 32 query heads over 8 key/value heads of 128, MLP 12288) cut to 4 layers,
// on a 1024 x 1024 image (1024 patch tokens of 32 x 32) after 64 text
// tokens, batch 1, random weights, on the CPU backend. The token table is
// cut to 1024 rows (a lookup: its size does not change the time).
//
// First argument, the weight type: 1 declares the matrix weights F16, as a
// half-precision checkpoint does; 0 builds everything in F32. Second
// argument: 1 runs attention through the fused flash-attention operation.
// The thread count comes from QD_BENCH_THREADS (default 4); the peak
// resident size (VmHWM) is reported as a counter.
// tools/bench/bench_torch_hidream_o1.py runs this next to transformers'
// Qwen3VLTextModel of the same size with the same patch and timestep layers.
#include "bench_dit.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "model/diffusion/hidream_o1/hidream_o1_layout.h"
#include "test_model/hidream_o1.h"

namespace {

using namespace qd_bench;

constexpr int kText = 64, kSide = 1024, kLayers = 4, kVocab = 1024;

HiDreamO1::HiDreamO1Config cut_config() {
    HiDreamO1::HiDreamO1Config c = HiDreamO1::default_config();
    c.llm.num_layers             = kLayers;
    c.llm.vocab_size             = kVocab;
    return c;
}

struct Sequence {
    sd::Tensor<int> ids, pos, types, extra;
    Sequence() {
        std::vector<int> text, all;
        for (int i = 0; i < kText; i++) text.push_back((i * 37 + 11) % kVocab);
        all            = text;
        const int grid = kSide / 32;
        all.push_back(HiDreamO1::VISION_START_TOKEN_ID);
        all.insert(all.end(), (size_t)grid * grid - 1, HiDreamO1::IMAGE_TOKEN_ID);
        std::vector<int> p;
        HiDreamO1::build_position_ids(all, {{1, grid, grid}}, {1}, p, nullptr);
        const int64_t L = (int64_t)all.size();
        std::vector<int> ty((size_t)L, 0), ex((size_t)L, 0);
        for (int64_t i = kText - 1; i < L; i++) ty[(size_t)i] = 1;
        for (int64_t i = kText; i < L; i++) ex[(size_t)i] = 1;
        ids   = sd::Tensor<int>({kText}, text);
        pos   = sd::Tensor<int>({4 * L}, p);
        types = sd::Tensor<int>({L}, ty);
        extra = sd::Tensor<int>({L}, ex);
    }
};

void BM_HiDreamO14Layers(benchmark::State& state) {
    static const Sequence seq;
    HiDreamO1DiffusionExtra extra;
    extra.input_ids   = &seq.ids;
    extra.input_pos   = &seq.pos;
    extra.token_types = &seq.types;
    extra.extra_ids   = &seq.extra;
    DitEvaluation e;
    e.prefix  = "model";
    e.tensors = [&](bool f16) {
        qd_test::HiDreamO1TestSpec spec;
        spec.layers   = kLayers;
        spec.hidden   = 4096;
        spec.mlp      = 12288;
        spec.heads    = 32;
        spec.kv_heads = 8;
        spec.vocab    = kVocab;
        spec.f16      = f16;
        return qd_test::hidream_o1_test_tensors(spec, std::string(e.prefix) + ".");
    };
    e.latent   = {kSide, kSide, 3, 1};
    e.context  = {1, 1};  // not read: the sequence comes with the extra inputs
    e.timestep = 0.5f;    // t = 1 - sigma
    e.extra    = extra;
    time_dit_evaluation<HiDreamO1::HiDreamO1Runner>(
        state, e,
        [&](ggml_backend_t b, const OrderedMap<std::string, TensorStorage>& declared,
            std::shared_ptr<ResidentWeights> w) {
            const auto c = cut_config();
            HiDreamO1::set_config_for_testing(&c);
            auto r = std::make_unique<HiDreamO1::HiDreamO1Runner>(b, declared, e.prefix, w);
            HiDreamO1::set_config_for_testing(nullptr);
            return r;
        },
        [](const HiDreamO1::HiDreamO1Runner& r) {
            return r.config.llm.num_layers == kLayers && r.config.llm.hidden_size == 4096 &&
                   r.config.llm.num_heads == 32 && r.config.llm.num_kv_heads == 8;
        });
}
BENCHMARK(BM_HiDreamO14Layers)->ArgsProduct({{1, 0}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
