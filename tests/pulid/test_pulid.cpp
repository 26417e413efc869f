// PuLID: the identity-embedding loader, the extension's per-request state
// and per-step hook, the identity cross-attention block against an
// independent PyTorch transcription (tools/ref/ref_pulid.py, fixture in
// tests/fixtures/pulid/), and the Flux network's insertion points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bf16_attention.h"
#include "common/fixture_model.h"
#include "common/log_capture.h"
#include "common/memory_model.h"
#include "common/resident_weights.h"
#include "common/source_paths.h"
#include "extensions/pulid_extension.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "model/diffusion/flux/flux.h"
#include "test_model/flux.h"
#include "test_model/pulid.h"

namespace {

// Follows an identity embedding from a gguf file on disk to the output of a small Flux network.
// The loader turns the file into a float tensor, the extension keeps that tensor with its strength
// and puts both into the Flux record before a step, and the runner reads the record during
// compute. The runner tests share one order: create the backend, build the runner from a tensor
// directory, allocate its parameters, fill them by name, compute, then free the buffer before the
// backend. The prefix below is part of the parameter names on both sides, so the generated tensors
// and the lookups must use the same one.
const std::string kPrefix = "model.diffusion_model";

using Log = qd_test::InfoLog;

// The result depends on the name alone, so two files that must exist together need different
// names.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "qd_pulid_" + name; }

TEST(PuLIDEmbedding, LoaderTable) {
    struct Case {
        const char* name;
        std::string tensor;
        ggml_type type;
        std::vector<int64_t> ne;
        const char* message;  // empty: accepted
    };
    // Shapes are in ggml order, width first and then tokens. The token cases sit on both sides of
    // the limit: 1024 loads, 1025 is refused. Messages stop at the opening quote because the path
    // is added when they are compared. The ne2_2 case reports [2048, 4], which looks fine by
    // itself: the message shows two axes, and it is the third, of size 2, that gets the file
    // refused.
    const Case cases[] = {
        {"f16", "pulid_id", GGML_TYPE_F16, {2048, 32}, "PuLID id-embedding: loaded [2048, 32] type=f16 from '"},
        {"bf16", "pulid_id", GGML_TYPE_BF16, {2048, 2}, "PuLID id-embedding: loaded [2048, 2] type=bf16 from '"},
        {"f32_1024_tokens", "pulid_id", GGML_TYPE_F32, {2048, 1024},
         "PuLID id-embedding: loaded [2048, 1024] type=f32 from '"},
        {"1025_tokens", "pulid_id", GGML_TYPE_F16, {2048, 1025},
         "PuLID id-embedding: implausible shape [2048, 1025] in '"},
        {"width_65537", "pulid_id", GGML_TYPE_F16, {65537, 1},
         "PuLID id-embedding: implausible shape [65537, 1] in '"},
        {"ne2_2", "pulid_id", GGML_TYPE_F16, {2048, 4, 2}, "PuLID id-embedding: implausible shape [2048, 4] in '"},
        {"i32", "pulid_id", GGML_TYPE_I32, {2048, 2}, "PuLID id-embedding: unsupported tensor type i32 in '"},
        {"width_1024", "pulid_id", GGML_TYPE_F16, {1024, 4},
         "PuLID id-embedding: width 1024 in '"},
        {"missing_tensor", "id", GGML_TYPE_F16, {2048, 4}, "PuLID id-embedding: no 'pulid_id' tensor in '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path(std::string(c.name) + ".gguf");
        std::string error;
        // An assertion stops the whole test here, since a file that was not written would make the
        // loader report a different failure from the one the case expects.
        ASSERT_TRUE(qd_test::write_pulid_id_file(path, c.tensor, c.type, c.ne, &error)) << error;
        Log log;
        const sd::Tensor<float> e = load_pulid_id_embedding(path.c_str());
        const std::string text = log.take();
        EXPECT_NE(text.find(std::string(c.message) + path + "'"), std::string::npos) << text;
        // The expected message decides the outcome: text containing "loaded" marks an accepted
        // case, and any other text means the loader must return an empty tensor.
        const bool accepted = std::string(c.message).find("loaded") != std::string::npos;
        if (!accepted) {
            EXPECT_TRUE(e.empty());
            continue;
        }
        // The loader adds a third axis of size 1, so a file holding [2048, 32] comes back as
        // [2048, 32, 1], the three-axis form the block takes.
        ASSERT_EQ(e.shape(), (std::vector<int64_t>{c.ne[0], c.ne[1], 1}));
        // Values converted element by element from the stored type.
        const sd::Tensor<float> want = qd_test::fixture_input("input.pulid.id", {c.ne[0], c.ne[1], 1});
        // F32 must come through exactly. The other bounds cover rounding to nearest for values
        // below 4 in magnitude: between 2 and 4, F16 is off by at most 2^-10, about 0.00098, and
        // BF16 by at most 2^-7, about 0.0078.
        const double tol = c.type == GGML_TYPE_F32 ? 0.0 : c.type == GGML_TYPE_F16 ? 1e-3 : 8e-3;
        EXPECT_LE(qd_test::max_abs_diff(e, want.values()), tol);
        std::remove(path.c_str());
    }
    // An unreadable file and a missing one; no path at all is no PuLID,
    // without a message.
    const std::string garbage = temp_path("garbage.gguf");
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the loader opens it.
    std::ofstream(garbage) << "not a gguf file";
    const std::string missing = temp_path("missing.gguf");
    // Both paths must give the same message, so a caller cannot tell a missing file from a
    // malformed one by the text.
    for (const std::string& path : {garbage, missing}) {
        Log log;
        EXPECT_TRUE(load_pulid_id_embedding(path.c_str()).empty());
        EXPECT_NE(log.take().find("PuLID id-embedding: cannot read gguf '" + path + "'"), std::string::npos);
    }
    std::remove(garbage.c_str());
    Log log;
    EXPECT_TRUE(load_pulid_id_embedding(nullptr).empty());
    EXPECT_TRUE(load_pulid_id_embedding("").empty());
    // One capture spans both calls above, so neither the null path nor the empty one may log
    // anything.
    EXPECT_EQ(log.take(), "");
}

// The extension is enabled by the context's weights path, loads the
// request's embedding and weight, and hands them to Flux-family runs only.
TEST(PuLIDExtension, RequestStateAndHook) {
    const std::string path = temp_path("request.gguf");
    std::string error;
    ASSERT_TRUE(qd_test::write_pulid_id_file(path, "pulid_id", GGML_TYPE_F16, {2048, 3}, &error)) << error;
    std::shared_ptr<GenerationExtension> ext = create_pulid_extension();
    EXPECT_STREQ(ext->name(), "pulid");
    // Value initialisation zeroes the struct, so the weights path starts out null and the first
    // init sees no PuLID.
    sd_ctx_params_t cp{};
    GenerationExtensionInitContext init;
    init.ctx_params = &cp;
    // Init succeeds without a weights path too: having no PuLID is a disabled state, not an error.
    ASSERT_TRUE(ext->init(init));
    EXPECT_FALSE(ext->is_enabled());
    cp.pulid_weights_path = "pulid.safetensors";
    // The init context holds a pointer to cp, so the path set above is visible to this second call
    // without rebuilding the context.
    ASSERT_TRUE(ext->init(init));
    EXPECT_TRUE(ext->is_enabled());

    struct Case {
        const char* name;
        const char* embed_path;
        float strength;
        bool attached;
    };
    const Case cases[] = {
        {"embedding and weight", path.c_str(), 0.6f, true},
        {"weight 0 still attached", path.c_str(), 0.0f, true},
        {"no path", nullptr, 0.6f, false},
    };
    // The same extension object serves all three cases in order. The last one therefore also shows
    // that preparing a request without a path drops the embedding left by the request before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sd_pulid_params_t pp{c.embed_path, c.strength};
        GenerationExtensionConditionContext cc;
        cc.pulid_params = &pp;
        // The return value is false whether or not an embedding was loaded, so it does not tell if
        // one is attached; the record filled by before_diffusion does.
        EXPECT_FALSE(ext->prepare_condition(cc));
        DiffusionParams flux;
        // The extra field is a variant, and the alternative stored here is what tells the hook
        // which model family the step belongs to.
        flux.extra = FluxDiffusionExtra{};
        ext->before_diffusion(flux, 0);
        const FluxDiffusionExtra& fe = std::get<FluxDiffusionExtra>(flux.extra);
        if (c.attached) {
            // This has to be an assertion that stops the test, because the next line dereferences
            // the pointer.
            ASSERT_NE(fe.pulid_id_embedding, nullptr);
            EXPECT_EQ(fe.pulid_id_embedding->shape(), (std::vector<int64_t>{2048, 3, 1}));
            EXPECT_EQ(fe.pulid_weight, c.strength);
        } else {
            EXPECT_EQ(fe.pulid_id_embedding, nullptr);
            // The case asks for 0.6, so reading 1.0 shows that the strength is not passed on when
            // there is no embedding.
            EXPECT_EQ(fe.pulid_weight, 1.0f);
        }
        // Other families' records are left alone.
        DiffusionParams unet;
        unet.extra = UNetDiffusionExtra{};
        ext->before_diffusion(unet, 0);
        EXPECT_TRUE(std::holds_alternative<UNetDiffusionExtra>(unet.extra));
    }
    // A reset drops the request's state.
    sd_pulid_params_t pp{path.c_str(), 0.5f};
    GenerationExtensionConditionContext cc;
    cc.pulid_params = &pp;
    ext->prepare_condition(cc);
    ext->reset_runtime_condition();
    DiffusionParams flux;
    flux.extra = FluxDiffusionExtra{};
    // The path is the one that attached an embedding in the loop, and the record is new, so the
    // null pointer expected below comes from the reset and not from a failed load.
    ext->before_diffusion(flux, 0);
    EXPECT_EQ(std::get<FluxDiffusionExtra>(flux.extra).pulid_id_embedding, nullptr);
    std::remove(path.c_str());
}

// A runner for the block alone.
class BlockRunner : public GGMLRunner {
public:
    // The first argument matches the width of the image tokens, 256, and the last the width of the
    // identity tokens, 2048; the inputs passed to compute must have these widths.
    PuLIDPerceiverAttentionCA block{256, 128, 16, 2048};
    BlockRunner(ggml_backend_t backend, std::shared_ptr<RunnerWeightManager> weights,
                const OrderedMap<std::string, TensorStorage>& map)
        : GGMLRunner(backend, std::move(weights)) {
        // This runs in the constructor body because it needs params_ctx, which the base class
        // provides. The name given here must match the one later passed to get_param_tensors, or
        // filling by name finds no match.
        block.init(params_ctx, map, kPrefix + ".pulid_ca.0");
    }
    std::string get_desc() override { return "pulid_ca"; }
    sd::Tensor<float> compute(const sd::Tensor<float>& id, const sd::Tensor<float>& img) {
        // The graph is passed as a callback, so inputs and context are created while the base
        // runner is building. The captures are references, which is fine because the call finishes
        // before id and img go away.
        auto r = GGMLRunner::compute<float>(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(1024);
                ggml_tensor* x = make_input(id);
                ggml_tensor* l = make_input(img);
                GGMLRunnerContext ctx = get_context();
                // The identity goes first and the image tokens second; the output takes the shape
                // of the image tokens.
                ggml_build_forward_expand(gf, block.forward(&ctx, x, l));
                return gf;
            },
            2);
        return restore_trailing_singleton_dims<float>(std::move(r), 3);
    }
};

TEST(PuLIDBlock, MatchesTranscription) {
    const auto tensors = qd_test::pulid_block_tensors(256, 1, kPrefix + ".");
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 2);
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    {
        BlockRunner r(backend, weights, qd_test::directory_of(tensors));
        // Until this call the parameters have shapes but no memory, so filling them must come
        // after it.
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        r.block.get_param_tensors(params, kPrefix + ".pulid_ca.0");
        // Equal counts guard against a parameter the generated set does not cover, which would
        // keep whatever its memory held and spoil the comparison.
        ASSERT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);

        std::ifstream in(std::string(QD_FIXTURES) + "/pulid/ca_block.txt");
        ASSERT_TRUE(in.good());
        std::string line;
        // The first line of the fixture holds the shape and the rest the values, separated by
        // white space. Parsing the line through its own stream keeps the shape loop from running
        // on into the values.
        std::getline(in, line);
        std::istringstream ss(line);
        std::vector<int64_t> shape;
        for (int64_t v; ss >> v;) shape.push_back(v);
        std::vector<float> ref;
        for (float v; in >> v;) ref.push_back(v);
        ASSERT_EQ(shape, (std::vector<int64_t>{256, 4, 2}));
        // A batch of two with different sizes on the token axes, 32 identity and 4 image tokens,
        // makes a mix-up of axes show in the shape or the values.
        const sd::Tensor<float> out = r.compute(qd_test::fixture_input("input.pulid.id", {2048, 32, 2}),
                                                qd_test::fixture_input("input.pulid.img", {256, 4, 2}));
        ASSERT_EQ(out.shape(), shape);
        const double peak = qd_test::max_abs(ref);
        const double diff = qd_test::max_abs_diff(out, ref);
        std::printf("identity cross-attention: max |diff| %.3g (peak %.3g)\n", diff, peak);
        // The bound scales with the largest reference value: a peak of 2 would allow a difference
        // of 0.0002.
        EXPECT_LT(diff, 1e-4 * peak);
        ggml_backend_buffer_free(buffer);
    }
    // The backend must outlive the runner, which is why the runner lives in an inner scope that
    // has closed by now.
    ggml_backend_free(backend);
}

// The block's matrices held as BF16, its attention (queries from the image
// tokens, keys from the fused key/value projection of the identity) on the
// BF16 dot against the F32 attention kernel: within BF16 rounding of the
// peak (measured: 2.8e-3; bound 1e-2). The two must differ: the BF16 form
// is taken.
TEST(PuLIDBlock, BF16AttentionStaysNearF32Attention) {
    // Without the BF16 dot there would be no second form of the attention to compare, and the
    // check that the two results differ could not hold.
    if (!attention_tiled_bf16_active()) {
        GTEST_SKIP() << "no BF16 dot on this CPU";
    }
    auto tensors = qd_test::pulid_block_tensors(256, 1, kPrefix + ".");
    // Weights with two axes are marked for half precision and the rest keep their type; half_as
    // below then turns the marked ones into BF16.
    for (auto& t : tensors) t.f16 = t.torch_shape.size() == 2;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 2);
    auto weights = std::make_shared<qd_test::ResidentWeights>();
    {
        BlockRunner r(backend, weights, qd_test::half_as(qd_test::directory_of(tensors), GGML_TYPE_BF16));
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        r.block.get_param_tensors(params, kPrefix + ".pulid_ca.0");
        ASSERT_EQ(params.size(), tensors.size());
        size_t bf16 = 0;
        // The comparison adds 1 for each BF16 parameter and 0 for the others, giving a count.
        for (const auto& e : params) bf16 += e.second->type == GGML_TYPE_BF16;
        EXPECT_EQ(bf16, 3u) << "to_q, to_kv and to_out held as BF16";
        qd_test::fill_from_set(params, tensors);
        const sd::Tensor<float> id  = qd_test::fixture_input("input.pulid.id", {2048, 32, 2});
        const sd::Tensor<float> img = qd_test::fixture_input("input.pulid.img", {256, 4, 2});
        // The inputs are created once outside the lambda, so every run of it sees the same values
        // and a change can be put down to the attention form.
        const auto c                = qd_test::bf16_attention_change([&] { return r.compute(id, img); });
        qd_test::expect_bf16_attention_near(c, 1e-2, "PuLID block, BF16 matrices");
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(backend);
}

// The tiny Flux set with its PuLID blocks (two double and two single
// blocks: one block after double block 0 and one after single block 0).
struct FluxWithPulid {
    ggml_backend_t backend = nullptr;
    std::unique_ptr<Flux::FluxRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    std::shared_ptr<qd_test::ResidentWeights> weights = std::make_shared<qd_test::ResidentWeights>();

    // A constructor cannot use the assertions that return from a test, so a failed setup is
    // recorded and the constructor returns early, leaving buffer null. Tests must check
    // runner->ok() before calling run.
    FluxWithPulid() {
        qd_test::FluxTestSpec spec;
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 2);
        auto tensors = qd_test::flux_test_tensors(spec, kPrefix + ".");
        const auto pulid = qd_test::pulid_block_tensors(spec.hidden, 2, kPrefix + ".");
        // The two sets are joined before the runner is built, because the runner works out from
        // the tensor directory whether PuLID is used and how many blocks there are.
        tensors.insert(tensors.end(), pulid.begin(), pulid.end());
        runner = std::make_unique<Flux::FluxRunner>(backend, qd_test::directory_of(tensors), kPrefix, VERSION_FLUX,
                                                    weights);
        EXPECT_TRUE(runner->ok()) << runner->config.error;
        if (!runner->ok()) return;
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> params;
        runner->get_param_tensors(params, kPrefix);
        EXPECT_EQ(params.size(), tensors.size());
        qd_test::fill_from_set(params, tensors);
    }
    ~FluxWithPulid() {
        // The runner goes first, while the buffer behind its parameters and the backend still
        // exist; the backend is freed last. The buffer is null if the constructor returned early.
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
    }

    // The other inputs are rebuilt from fixed names and constants, so two results can differ only
    // through the identity, the weight or the skipped layers. The record holds pointers to locals,
    // which stay valid because compute finishes before this function returns.
    sd::Tensor<float> run(const sd::Tensor<float>* id, float weight, std::vector<int> skip = {}) {
        sd::Tensor<float> x = qd_test::fixture_input("flux.x", {8, 8, 16, 1});
        sd::Tensor<float> t({1}, {0.7f});
        sd::Tensor<float> context = qd_test::fixture_input("flux.context", {64, 6, 1});
        sd::Tensor<float> y = qd_test::fixture_input("flux.y", {768, 1});
        sd::Tensor<float> guidance({1}, {3.5f});
        FluxDiffusionExtra extra;
        extra.guidance = &guidance;
        extra.skip_layers = &skip;
        extra.pulid_id_embedding = id;
        extra.pulid_weight = weight;
        DiffusionParams p;
        p.x = &x;
        p.timesteps = &t;
        p.context = &context;
        p.y = &y;
        p.extra = extra;
        return runner->compute(2, p);
    }
};

TEST(PuLIDFlux, InsertionPoints) {
    FluxWithPulid m;
    ASSERT_TRUE(m.runner->ok());
    EXPECT_TRUE(m.runner->config.use_pulid);
    // This count comes from the number of blocks passed to pulid_block_tensors, and must also fit
    // the places where the network inserts them.
    EXPECT_EQ(m.runner->network->pulid_block_count, 2);
    const sd::Tensor<float> id = qd_test::fixture_input("input.pulid.id", {2048, 5, 1});
    const sd::Tensor<float> plain = m.run(nullptr, 1.0f);
    ASSERT_FALSE(plain.empty());
    // Weight 0: the blocks run and add nothing.
    const sd::Tensor<float> zero = m.run(&id, 0.0f);
    // Exact equality is meant: a contribution multiplied by 0 must leave every output value
    // unchanged, with no tolerance.
    EXPECT_EQ(zero.values(), plain.values());
    const sd::Tensor<float> one = m.run(&id, 1.0f);
    const sd::Tensor<float> half = m.run(&id, 0.5f);
    const double d1 = qd_test::max_abs_diff(one, plain.values());
    const double dh = qd_test::max_abs_diff(half, plain.values());
    std::printf("identity at weight 1: max |change| %.3g, at 0.5: %.3g\n", d1, dh);
    // The threshold is relative to the plain output: with a peak of 2 the identity must move some
    // value by more than 0.002, well above rounding noise.
    EXPECT_GT(d1, 1e-3 * qd_test::max_abs(plain.values()));
    EXPECT_GT(dh, 0.0);
    // Together with the check above, this shows that the weight scales the contribution instead of
    // merely switching it on.
    EXPECT_NE(one.values(), half.values());

    // With skipped layers the blocks are left out, with the warning.
    Log log;
    // The baseline skips the same layer, so a later difference could come only from the identity.
    // It must not log the warning, since no embedding was given.
    const sd::Tensor<float> skipped_plain = m.run(nullptr, 1.0f, {1});
    EXPECT_EQ(log.take().find("PuLID + skip_layers"), std::string::npos);
    const sd::Tensor<float> skipped = m.run(&id, 1.0f, {1});
    EXPECT_NE(log.take().find("PuLID + skip_layers is not supported; disabling PuLID for this generation."),
              std::string::npos);
    // Equality with the skipped baseline shows that the skip still applies and that just the
    // identity is dropped.
    EXPECT_EQ(skipped.values(), skipped_plain.values());

    // An embedding the blocks cannot read fails the call with a message.
    const sd::Tensor<float> narrow = qd_test::fixture_input("input.pulid.id", {1024, 5, 1});
    // The tensor goes straight to the network, bypassing the loader that would refuse this width,
    // so the network's own check is what answers. An empty result is how the failure reaches the
    // caller.
    EXPECT_TRUE(m.run(&narrow, 1.0f).empty());
    EXPECT_NE(log.take().find("flux: the PuLID blocks read [2048, tokens] identity embeddings"), std::string::npos);
}

}  // namespace
