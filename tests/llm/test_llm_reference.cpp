#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/log_capture.h"
#include "common/resident_weights.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-cpu.h"
#include "model/te/llm.h"
#include "llm/llm_fixture.h"
#include "test_model/llm.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

const std::string kPrefix = "text_encoders.llm";

LLM::LLMArch arch_of(const std::string& name) {
    for (int a = 0; a < LLM::ARCH_COUNT; a++) {
        if (name == LLM::llm_arch_to_str[a]) return static_cast<LLM::LLMArch>(a);
    }
    return LLM::ARCH_COUNT;
}

// A runner over an in-memory test set: every weight allocated on the CPU and
// filled with its fixture values (as F16 where the set says so).
struct Model {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<LLM::LLMRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // half_as: the type the set's half-precision matrices are declared as.
    explicit Model(const qd_test::LLMTestSpec& spec, float qk_scale = 1.0f, ggml_type half_as = GGML_TYPE_F16) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 1);
        const OrderedMap<std::string, TensorStorage> dir =
            qd_test::half_as(qd_test::llm_tensor_dir(spec, kPrefix + "."), half_as);
        runner = std::make_unique<LLM::LLMRunner>(arch_of(spec.arch), backend, dir, kPrefix, false, weights);
        EXPECT_TRUE(runner->load_error.empty()) << runner->load_error;
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        EXPECT_EQ(params.size(), dir.size());
        for (auto& p : params) EXPECT_TRUE(dir.find(p.first) != dir.end()) << p.first;
        buffer = qd_test::fill_llm_params(*runner, backend, kPrefix, qk_scale);
    }
    ~Model() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

struct Case {
    const char* fixture;
    bool split_experts;
    float qk_scale = 1.0f;  // the q and k projections' scale (tools/ref/ref_llm.py's "_sharp" cases)
};

class LLMReference : public ::testing::TestWithParam<Case> {};

void check_case(const Case& c, bool f16) {
    qd_test::LLMReference ref = qd_test::read_llm_reference(c.fixture);
    ASSERT_FALSE(ref.rows.empty()) << "missing fixture " << c.fixture;
    qd_test::LLMTestSpec spec;
    spec.arch          = ref.arch;
    spec.layers        = ref.layers;
    spec.mlp           = ref.arch == "gpt_oss_20b" ? 32 : 96;
    spec.split_experts = c.split_experts;
    spec.f16           = f16;
    Model m(spec, c.qk_scale);
    const double tol   = (f16 ? 1e-2 : 1e-4) * ref.peak;
    const int64_t L    = ref.layers;
    sd::Tensor<int> ids = qd_test::llm_case_ids(ref.tokens);
    const std::string last = "layer" + std::to_string(L);

    std::vector<std::string> all = {"embed"};
    for (int64_t k = 1; k < L; k++) all.push_back("layer" + std::to_string(k));
    all.push_back("final");
    struct Sel {
        std::set<int> layers;
        bool all_hidden;
        std::vector<std::string> keys;
    };
    const std::vector<Sel> sels = {
        {{}, false, {"final"}},
        {{1}, false, {"layer1"}},
        {{static_cast<int>(L)}, false, {last}},
        {{static_cast<int>(L) + 1}, false, {"final"}},
        {{1, static_cast<int>(L) + 1}, false, {"layer1", "final"}},
        {{}, true, all},
    };
    double worst = 0;
    for (const Sel& s : sels) {
        // The long prompt runs once: every state is in the all-layers output.
        if (ref.tokens > 1000 && !s.all_hidden) continue;
        sd::Tensor<float> out = m.runner->compute(1, ids, {}, {}, s.layers, s.all_hidden);
        double d = qd_test::llm_block_diff(out, ref, s.keys, 64);
        worst    = std::max(worst, d);
        EXPECT_LT(d, tol) << s.keys.size() << " blocks, first " << s.keys[0];
    }
    ::testing::Test::RecordProperty(f16 ? "max_abs_diff_f16" : "max_abs_diff_f32", std::to_string(worst));
    ::testing::Test::RecordProperty("reference_peak", std::to_string(ref.peak));
}

TEST_P(LLMReference, F32Weights) { check_case(GetParam(), false); }
TEST_P(LLMReference, F16Weights) { check_case(GetParam(), true); }

// The final states of 16 tokens with BF16 matrices and the attention on the
// BF16 dot against the same with the F32 attention kernel: within BF16
// rounding of the peak (measured: Qwen 2.5-VL 4.5e-3, Qwen 3 7.4e-3,
// Gemma 3 1.2e-2 of the peak, about as far as the BF16 matrices alone are
// from F32 ones: 3.6e-3, 6.9e-3, 9.0e-3; bound 3e-2). Those three take the
// shared attention (causal mask, grouped key/value heads; Qwen 2.5-VL with
// projection biases, the other two with query/key norms) and must differ:
// the BF16 form is taken. Gemma 2 (soft-capped logits) and GPT-OSS (learned
// sink logits) build their scores themselves, which the switch leaves
// exactly as they were.
TEST(LLMAttention, BF16AttentionStaysNearF32Attention) {
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    struct Arch {
        const char* arch;
        int64_t mlp;
        bool shared_attention;
    };
    const Arch archs[] = {
        {"qwen2.5vl", 96, true}, {"qwen3", 96, true}, {"gemma3_12b", 96, true},
        {"gemma2_2b", 96, false}, {"gpt_oss_20b", 32, false},
    };
    const sd::Tensor<int> ids = qd_test::llm_case_ids(16);
    for (const Arch& a : archs) {
        SCOPED_TRACE(a.arch);
        qd_test::LLMTestSpec spec;
        spec.arch = a.arch;
        spec.mlp  = a.mlp;
        spec.f16  = true;
        Model m(spec, 1.0f, GGML_TYPE_BF16);
        const auto c = qd_test::bf16_attention_change([&] { return m.runner->compute(1, ids, {}, {}, {}, false); });
        ASSERT_EQ(c.on.shape(), c.off.shape());
        const std::string what     = std::string(a.arch) + ", BF16 matrices";
        const std::string property = std::string(a.arch) + "_max_abs_diff_over_peak";
        if (a.shared_attention) {
            qd_test::expect_bf16_attention_near(c, 3e-2, what, property);
        } else {
            qd_test::report_bf16_attention_change(c, what, property);
            EXPECT_EQ(c.diff, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Architectures, LLMReference,
                         ::testing::Values(Case{"qwen2.5vl", false}, Case{"qwen3", false}, Case{"qwen3vl", false},
                                           Case{"mistral_small3.2", false}, Case{"ministral3.3b", false},
                                           Case{"ministral3.3b_long", false}, Case{"gemma2_2b", false},
                                           Case{"gemma2_2b_long", false}, Case{"gemma2_2b_sharp", false, 4.0f},
                                           Case{"gemma3_12b", false}, Case{"gpt_oss_20b", false},
                                           Case{"gpt_oss_20b_split", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.fixture;
                             for (char& ch : n) {
                                 if (ch == '.') ch = '_';
                             }
                             return n;
                         });

}  // namespace
