/*
 * Runs the CLIP text encoder on small CPU backends and holds its output against recorded reference
 * values, against itself under equivalent inputs, and against a second attention kernel. The first
 * three tests build the full-width model through ClipFixture, which allocates the weights in
 * memory and fills them by name; the last builds a narrow model from a generated tensor set, once
 * per projection layout. In each case the order is the same: construct the runner, allocate its
 * parameter context, collect the parameters by name, fill them, then compute. Token ids come from
 * one shared fixture, and outputs are laid out with the feature index running fastest.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "core/kernels/attention_tiled.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/te/clip.h"
#include "model/te/clip_sizes_testing.h"
#include "test_model/clip_text.h"

namespace {

qd_test::EngineLogToStderr log_to_stderr;

std::string fixture(const std::string& name) { return std::string(QD_FIXTURES) + "/clip/" + name; }

const char* kPrefix = "cond_stage_model.transformer.text_model";

using qd_test::ResidentWeights;

// The ViT-L/14 text model with every weight filled from the shared fixture
// values directly in memory (no file: 123M values).
struct ClipFixture {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<CLIPTextModelRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<ResidentWeights> weights = std::make_shared<ResidentWeights>();

    // The tensor map passed to the runner is empty, so no file dictates weight types, and the fill
    // loop expects every parameter to be F32. Allocation has to come before the fill, because the
    // parameters have no memory to write to until the buffer exists.
    explicit ClipFixture(bool use_final_norm = true) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 4);
        OrderedMap<std::string, TensorStorage> none;
        runner = std::make_unique<CLIPTextModelRunner>(backend, none, kPrefix, OPENAI_CLIP_VIT_L_14, use_final_norm,
                                                       false, weights);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        for (auto& p : params) {
            ggml_tensor* t = p.second;
            std::vector<int64_t> torch_shape;
            // ggml lists the fastest-running dimension first and torch lists it last, so the shape
            // is reversed: a table with ne = [768, 49408] becomes {49408, 768}. The values
            // themselves need no reordering.
            for (int d = ggml_n_dims(t) - 1; d >= 0; d--) torch_shape.push_back(t->ne[d]);
            std::vector<float> v = qd_test::fixture_tensor(p.first, torch_shape);
            EXPECT_EQ(t->type, GGML_TYPE_F32) << p.first;
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
    }
    ~ClipFixture() {
        // The runner must go first, since its tensors live in the buffer and it was built on the
        // backend. Left to the member's own destructor, it would be released only after both were
        // already freed.
        runner.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }
};

sd::Tensor<int> chunk_ids() {
    std::ifstream in(fixture("ids.txt"));
    std::vector<int> ids;
    int v;
    while (in >> v) ids.push_back(v);
    return sd::Tensor<int>({static_cast<int64_t>(ids.size()), 1}, ids);
}

// Largest absolute difference over the leading values only: the reference sets the length, so
// states must hold at least that many. An 8x768 file has 6144 values, which are the first 8 token
// rows because features run fastest.
double diff_first_tokens(const sd::Tensor<float>& states, const std::vector<float>& ref) {
    double m = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        m = std::max(m, std::fabs(static_cast<double>(states.data()[i]) - ref[i]));
    }
    return m;
}

TEST(ClipText, MatchesReferenceModel) {
    ClipFixture f;
    sd::Tensor<int> ids = chunk_ids();
    ASSERT_EQ(ids.numel(), 77);
    sd::Tensor<float> last = f.runner->compute(4, ids, 0, nullptr, 0, false, 1);
    ASSERT_EQ(last.shape(), (std::vector<int64_t>{768, 77, 1}));
    double d_last = diff_first_tokens(last, qd_test::read_f32_file(fixture("last_8x768.bin")));
    EXPECT_LT(d_last, 2e-3);

    sd::Tensor<float> penult = f.runner->compute(4, ids, 0, nullptr, 0, false, 2);
    double d_penult = diff_first_tokens(penult, qd_test::read_f32_file(fixture("penultimate_8x768.bin")));
    EXPECT_LT(d_penult, 2e-3);

    // Pooled: the final-normed state at the first end-of-text token (21).
    sd::Tensor<float> pooled = f.runner->compute(4, ids, 0, nullptr, 21, true, 2);
    ASSERT_EQ(pooled.numel(), 768);
    double d_pooled = diff_first_tokens(pooled, qd_test::read_f32_file(fixture("pooled_768.bin")));
    EXPECT_LT(d_pooled, 2e-3);
    RecordProperty("max_abs_diff", std::to_string(std::max(d_last, std::max(d_penult, d_pooled))));

    // clip_skip 0, -1 and 1 all run every layer.
    for (int skip : {0, -1}) {
        // Equality is exact here, without a tolerance, because the same layers run on the same
        // input.
        sd::Tensor<float> same = f.runner->compute(4, ids, 0, nullptr, 0, false, skip);
        for (int64_t i = 0; i < same.numel(); i++) ASSERT_EQ(same.data()[i], last.data()[i]) << skip;
    }
}

TEST(ClipText, CustomRowsReplaceTokens) {
    ClipFixture f;
    sd::Tensor<int> ids = chunk_ids();
    // One custom row equal to token 300's embedding: id 49408 then behaves as 300.
    CLIPEmbeddings* emb = dynamic_cast<CLIPEmbeddings*>(f.runner->model->blocks["embeddings"].get());
    std::vector<float> row(768);
    // Rows are 768 floats wide, so token 300 starts at byte 300 * 768 * 4 = 921600 and the read
    // takes 3072 bytes.
    ggml_backend_tensor_get(emb->params["token_embedding.weight"], row.data(), 300 * 768 * sizeof(float),
                            768 * sizeof(float));
    sd::Tensor<int> with_300 = ids;
    with_300.data()[5] = 300;
    sd::Tensor<int> with_custom = ids;
    // CLIP's vocabulary covers ids 0 to 49407, so 49408 is the first id past the table and selects
    // the first custom row. Both inputs change the same position, which leaves the source of that
    // embedding as the sole difference between the two runs.
    with_custom.data()[5] = 49408;
    sd::Tensor<float> a = f.runner->compute(4, with_300, 0, nullptr, 0, false, 1);
    sd::Tensor<float> b = f.runner->compute(4, with_custom, 1, row.data(), 0, false, 1);
    ASSERT_EQ(a.numel(), b.numel());
    for (int64_t i = 0; i < a.numel(); i++) ASSERT_EQ(a.data()[i], b.data()[i]);
}

TEST(ClipText, ClipSkipBeyondLayersAndUnnormedStates) {
    // The final norm is off so that the run without layers returns the plain sum of token and
    // position embeddings, which can be recomputed from the weights below.
    ClipFixture f(false);
    sd::Tensor<int> ids = chunk_ids();
    // clip_skip = layers + 1 runs no layer: the embeddings come back as they are.
    sd::Tensor<float> none = f.runner->compute(4, ids, 0, nullptr, 0, false, 13);
    CLIPEmbeddings* emb = dynamic_cast<CLIPEmbeddings*>(f.runner->model->blocks["embeddings"].get());
    std::vector<float> tok(768), pos(768);
    ggml_backend_tensor_get(emb->params["token_embedding.weight"], tok.data(),
                            static_cast<size_t>(ids.data()[3]) * 768 * sizeof(float), 768 * sizeof(float));
    ggml_backend_tensor_get(emb->params["position_embedding.weight"], pos.data(), 3 * 768 * sizeof(float),
                            768 * sizeof(float));
    // Position 3 starts at value 3 * 768 = 2304 of the output. Its token row was picked by the id
    // at that position, its position row by the index 3 itself.
    for (int i = 0; i < 768; i++) EXPECT_FLOAT_EQ(none.data()[3 * 768 + i], tok[i] + pos[i]);
    // Without the final norm the states differ from the normed reference,
    // but the pooled vector is normed all the same.
    sd::Tensor<float> pooled = f.runner->compute(4, ids, 0, nullptr, 21, true, 1);
    EXPECT_LT(diff_first_tokens(pooled, qd_test::read_f32_file(fixture("pooled_768.bin"))), 2e-3);
}

// The last states of the small text tower with BF16 matrices and the
// attention on the BF16 dot against the same with the F32 attention kernel,
// separate q/k/v projections and one fused in_proj alike (the causal mask
// on both): within BF16 rounding of the peak (measured: 4.8e-3 separate,
// 3.3e-3 fused; bound 1e-2). The two must differ: the BF16 form is taken.
TEST(ClipText, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot both runs would use the same arithmetic, and the required difference
    // between them could not appear.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    const std::string prefix = "cond_stage_model.transformer.text_model";
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused in_proj" : "q/k/v projections");
        const qd_test::ClipTextTestSpec spec;
        std::vector<qd_test::TestModelTensor> set;
        for (qd_test::TestModelTensor t : qd_test::clip_text_test_tensors(spec, prefix + ".")) {
            const bool qkv = t.name.find("self_attn.q_proj") != std::string::npos ||
                             t.name.find("self_attn.k_proj") != std::string::npos ||
                             t.name.find("self_attn.v_proj") != std::string::npos;
            if (fused && qkv) {
                // In the fused layout the k and v entries are dropped and the q entry stands in
                // for all three.
                if (t.name.find("q_proj") == std::string::npos) continue;
                // One projection three times as wide, its values by its own name.
                t.name.replace(t.name.find("q_proj"), 6, "in_proj");
                // Torch puts the output dimension first, so a [w, w] matrix becomes [3w, w], with
                // room for q, k and v stacked.
                t.torch_shape[0] *= 3;
                t.value_name.clear();
                t.value_shape.clear();
            }
            // Only two-dimensional, non-embedding tensors are marked for half precision. Biases,
            // norms and both embedding tables keep their full type.
            t.f16 = t.torch_shape.size() == 2 && t.name.find("embedding") == std::string::npos;
            set.push_back(t);
        }
        const auto dir = qd_test::half_as(qd_test::directory_of(set), GGML_TYPE_BF16);
        ggml_backend_t backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        auto weights = std::make_shared<ResidentWeights>();
        // The replaced sizes must be in place while the runner is constructed and are reset right
        // after it, so that they do not carry over into other tests. Of the constructor's inputs
        // only dir describes the projection layout, so the fused form is recognised from the
        // tensor names in it.
        clip_sizes_testing::set_text(OPENAI_CLIP_VIT_L_14, qd_test::clip_text_test_sizes(spec));
        auto runner = std::make_unique<CLIPTextModelRunner>(backend, dir, prefix, OPENAI_CLIP_VIT_L_14, true, false,
                                                            weights);
        clip_sizes_testing::reset();
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, prefix);
        EXPECT_EQ(params.size(), set.size());
        // at() throws if the name is absent, so this also proves that the runner declared the
        // intended layout, and not merely that the matrix stayed BF16.
        ASSERT_EQ(params.at(prefix + (fused ? ".encoder.layers.0.self_attn.in_proj.weight"
                                            : ".encoder.layers.0.self_attn.q_proj.weight"))
                      ->type,
                  GGML_TYPE_BF16);
        qd_test::fill_from_set(params, set);
        const sd::Tensor<int> ids = chunk_ids();
        const auto c = qd_test::bf16_attention_change([&] { return runner->compute(2, ids, 0, nullptr, 0, false, 1); });
        // The comparison below reads only the outputs held in c, so the model can be released
        // first, in the same order as in ClipFixture.
        runner.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
        ASSERT_EQ(c.on.shape(), c.off.shape());
        qd_test::expect_bf16_attention_near(
            c, 1e-2, std::string("CLIP text (") + (fused ? "fused in_proj" : "q/k/v") + "), BF16 matrices",
            fused ? "fused_max_abs_diff_over_peak" : "max_abs_diff_over_peak");
    }
}

}  // namespace
