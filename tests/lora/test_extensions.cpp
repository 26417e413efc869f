// The calling contract of generation extensions, with recording mock
// extensions: directly over a list, and through context creation and a
// whole generation on the SD 1.x test set.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "setup/engine_context.h"
#include "extensions/generation_extension.h"
#include "ruvidu-zodizodud.h"
#include "test_model/test_model.h"

namespace {

// One journal is shared by all mocks of a test, so calls holds their order across extensions and
// the counters are sums over them. Diffusion hooks are only counted, never listed in calls.
struct Journal {
    std::vector<std::string> calls;
    int before_diffusion = 0;
    int before_condition = 0;
    bool saw_cond_params = false;
};

// Writes each call to the journal as a verb followed by its own name. The journal is borrowed and
// must outlive the mock; being reached through a pointer, it can also be written from the const
// hooks.
class MockExtension : public GenerationExtension {
public:
    MockExtension(std::string name, Journal* journal, bool enabled = true, bool init_ok = true)
        : name_(std::move(name)), journal_(journal), enabled_(enabled), init_ok_(init_ok) {}

    const char* name() const override { return name_.c_str(); }
    bool is_enabled() const override { return enabled_; }
    bool init(const GenerationExtensionInitContext& ctx) override {
        // Recorded before the result is known, so a failing init still shows up in the journal.
        journal_->calls.push_back("init " + name_);
        return init_ok_ && ctx.ctx_params != nullptr;
    }
    void collect_loras(std::vector<ModelManager::LoraSpec>& loras) override {
        // The number is the list's size on entry, before this mock adds its own entry, which shows
        // what earlier extensions contributed.
        journal_->calls.push_back("collect " + name_ + " " + std::to_string(loras.size()));
        if (!lora_path.empty()) {
            ModelManager::LoraSpec spec;
            spec.path = lora_path;
            spec.required = true;
            loras.push_back(spec);
        }
    }
    void reset_runtime_condition() override { journal_->calls.push_back("reset " + name_); }
    bool prepare_condition(GenerationExtensionConditionContext& ctx) override {
        journal_->calls.push_back("prepare " + name_);
        // Overwritten on every prepare, so after a request it reflects the last extension asked.
        journal_->saw_cond_params = ctx.cond_params != nullptr && ctx.conditioner != nullptr && ctx.sample_steps > 0;
        return true;
    }
    const SDCondition& before_condition(int step, const SDCondition& cond) const override {
        (void)step;
        journal_->calls.push_back("condition " + name_);
        journal_->before_condition++;
        // Returns a reference to either the mock's own member or the caller's object, so tests can
        // tell by address whether a substitution took place.
        return substitute ? own : cond;
    }
    void before_diffusion(DiffusionParams& params, int step) const override {
        (void)params;
        (void)step;
        journal_->before_diffusion++;
    }

    // Set by tests after construction: substitute makes before_condition return own, and a
    // non-empty lora_path makes collect_loras add one required entry.
    bool substitute = false;
    SDCondition own;
    std::string lora_path;

private:
    std::string name_;
    Journal* journal_;
    bool enabled_, init_ok_;
};

// Keeps the journal's order and matches by prefix, so "init" picks "init a" and "init bad" but not
// "collect a 0".
std::vector<std::string> calls_starting(const Journal& j, const std::string& verb) {
    std::vector<std::string> out;
    for (const auto& c : j.calls) {
        if (c.compare(0, verb.size(), verb) == 0) out.push_back(c);
    }
    return out;
}

TEST(GenerationExtensions, ListContract) {
    Journal j;
    auto a = std::make_shared<MockExtension>("a", &j);
    auto b = std::make_shared<MockExtension>("b", &j, /*enabled=*/false);
    auto c = std::make_shared<MockExtension>("c", &j);
    auto d = std::make_shared<MockExtension>("d", &j);
    sd_ctx_params_t params;
    sd_ctx_params_init(&params);
    GenerationExtensionInitContext init;
    init.ctx_params = &params;

    std::vector<std::shared_ptr<GenerationExtension>> list;
    ASSERT_TRUE(sd::extensions::init_extensions({a, b, c, d}, init, list));
    ASSERT_EQ(list.size(), 3u);  // b is not enabled: dropped
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], c);
    EXPECT_EQ(list[2], d);
    // "init b" is listed although b was dropped, so being disabled does not keep an extension from
    // being initialised; it only keeps it out of the list.
    EXPECT_EQ(calls_starting(j, "init"), (std::vector<std::string>{"init a", "init b", "init c", "init d"}));

    // a failing init fails the whole creation; later ones are not asked
    j.calls.clear();
    auto bad = std::make_shared<MockExtension>("bad", &j, true, false);
    std::vector<std::shared_ptr<GenerationExtension>> other;
    EXPECT_FALSE(sd::extensions::init_extensions({a, bad, c}, init, other));
    EXPECT_EQ(calls_starting(j, "init"), (std::vector<std::string>{"init a", "init bad"}));

    // LoRAs are collected in list order, each seeing what came before
    j.calls.clear();
    c->lora_path = "/x/c.safetensors";
    // Starts with one entry, as if the request already had a LoRA: a and c both see 1, c appends
    // its own, and d sees 2.
    std::vector<ModelManager::LoraSpec> loras(1);
    sd::extensions::collect_loras(list, loras);
    EXPECT_EQ(calls_starting(j, "collect"),
              (std::vector<std::string>{"collect a 1", "collect c 1", "collect d 2"}));
    ASSERT_EQ(loras.size(), 2u);
    EXPECT_TRUE(loras[1].required);

    // every reset comes before every prepare
    j.calls.clear();
    GenerationExtensionConditionContext cc;
    sd::extensions::reset_and_prepare(list, &cc);
    // b is missing because list holds only the enabled extensions. The whole journal is compared,
    // so any other call in between would fail too.
    EXPECT_EQ(j.calls, (std::vector<std::string>{"reset a", "reset c", "reset d", "prepare a", "prepare c",
                                                 "prepare d"}));

    // the first substituting extension decides; later ones are not asked
    j.calls.clear();
    SDCondition cond;
    // Addresses are compared: with no substitution the caller's own object must come back, not a
    // copy.
    EXPECT_EQ(&sd::extensions::before_condition(list, 0, cond), &cond);
    c->substitute = true;
    d->substitute = true;
    EXPECT_EQ(&sd::extensions::before_condition(list, 1, cond), &c->own);
    // Both queries are in this list: the first asks a, c and d, the second stops at c although d
    // would substitute as well.
    EXPECT_EQ(calls_starting(j, "condition"),
              (std::vector<std::string>{"condition a", "condition c", "condition d", "condition a", "condition c"}));

    DiffusionParams dp;
    sd::extensions::before_diffusion(list, dp, 3);
    // One call for each of the three list members; the step number 3 plays no part in the count.
    EXPECT_EQ(j.before_diffusion, 3);
}

// Through the engine: creation, a request, and the step hooks.
class ExtensionEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        model_path_ = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        // A fatal failure in SetUp keeps the test body from running, so no test starts without a
        // model path.
        ASSERT_FALSE(model_path_.empty()) << error;
    }
    // The maker is global and the tests' lambdas capture locals by reference. Without this reset a
    // later context would call a lambda whose captures are gone; TearDown also runs when an ASSERT
    // ended the test early.
    void TearDown() override { sd::extensions::set_extension_maker(nullptr); }

    sd_ctx_t* make_ctx() {
        sd_ctx_params_t cp;
        sd_ctx_params_init(&cp);
        cp.model_path = model_path_.c_str();
        cp.n_threads = 2;
        cp.lora_apply_mode = LORA_APPLY_AT_RUNTIME;
        return new_sd_ctx(&cp);
    }

    static bool generate(sd_ctx_t* ctx, int steps, const sd_cache_params_t* cache) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt = "a red fox";
        p.width = 64;
        p.height = 64;
        p.seed = 7;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps = steps;
        // Guidance above 1 makes each step evaluate both the positive and the negative condition,
        // which the hook counts below rely on.
        p.sample_params.guidance.txt_cfg = 5.f;
        if (cache != nullptr) p.cache = *cache;
        sd_image_t* images = nullptr;
        int count = 0;
        // images and count start as null and 0, so the cleanup below has nothing to do if the call
        // fails without setting them.
        const bool ok = generate_image(ctx, &p, &images, &count) && count == 1;
        for (int i = 0; i < count; i++) free(images[i].data);
        free(images);
        return ok;
    }

    std::string model_path_;
};

TEST_F(ExtensionEngine, InitFailureFailsCreation) {
    Journal j;
    // Must be installed before make_ctx, since the extensions are made and initialised while the
    // context is being created.
    sd::extensions::set_extension_maker([&](const sd_ctx_params_t&) {
        return std::vector<std::shared_ptr<GenerationExtension>>{std::make_shared<MockExtension>("a", &j),
                                                                 std::make_shared<MockExtension>("b", &j, true, false)};
    });
    sd_ctx_t* ctx = make_ctx();
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) free_sd_ctx(ctx);
    // Shows that creation failed because of b's init and not earlier, for instance on the model
    // file.
    EXPECT_EQ(calls_starting(j, "init"), (std::vector<std::string>{"init a", "init b"}));
}

TEST_F(ExtensionEngine, RequestAndStepHooks) {
    Journal j;
    // Filled in when the maker runs inside make_ctx; keeping them here lets the test compare the
    // context's pointers with the very objects it made.
    std::shared_ptr<MockExtension> a, b, c;
    sd::extensions::set_extension_maker([&](const sd_ctx_params_t&) {
        a = std::make_shared<MockExtension>("a", &j);
        b = std::make_shared<MockExtension>("b", &j, /*enabled=*/false);
        c = std::make_shared<MockExtension>("c", &j);
        return std::vector<std::shared_ptr<GenerationExtension>>{a, b, c};
    });
    sd_ctx_t* ctx = make_ctx();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->sd->extensions.size(), 2u);
    EXPECT_EQ(ctx->sd->extensions[0].get(), a.get());
    EXPECT_EQ(ctx->sd->extensions[1].get(), c.get());

    const int steps = 3;
    // Drops the init entries from creation, leaving only what the request itself causes.
    j.calls.clear();
    ASSERT_TRUE(generate(ctx, steps, nullptr));
    // Both see 0 because the request names no LoRAs and neither mock has a lora_path.
    EXPECT_EQ(calls_starting(j, "collect"), (std::vector<std::string>{"collect a 0", "collect c 0"}));
    EXPECT_EQ(calls_starting(j, "reset").size(), 2u);
    EXPECT_EQ(calls_starting(j, "prepare"), (std::vector<std::string>{"prepare a", "prepare c"}));
    EXPECT_TRUE(j.saw_cond_params);
    // one condition question per step per extension, one diffusion hook per
    // model evaluation (positive and negative each step), per extension
    EXPECT_EQ(j.before_condition, 2 * steps);
    // Two extensions, two evaluations per step and 3 steps give 12 calls.
    EXPECT_EQ(j.before_diffusion, 2 * 2 * steps);

    // With a step cache that reuses every step it can, cached evaluations
    // call no diffusion hook.
    sd_cache_params_t cache;
    sd_cache_params_init(&cache);
    cache.mode = SD_CACHE_UCACHE;
    cache.threshold = 1e6f;
    // The window from 0 to 1 spans the whole run, so no step is kept from reuse by its position.
    cache.start_percent = 0.f;
    cache.end_percent = 1.f;
    // Assigned in place, so the pointers the mocks hold stay valid while the calls and both
    // counters start again from zero.
    j = Journal{};
    ASSERT_TRUE(generate(ctx, 6, &cache));
    // The condition is asked for at every step even when the evaluation is then reused: 2
    // extensions times 6 steps is 12.
    EXPECT_EQ(j.before_condition, 2 * 6);
    EXPECT_GT(j.before_diffusion, 0);
    // Without reuse there would be 24 calls, so staying below that proves some evaluations were
    // skipped, while the check above proves some were really run.
    EXPECT_LT(j.before_diffusion, 2 * 2 * 6);
    EXPECT_EQ(j.before_diffusion % 2, 0);  // both extensions are asked for every real evaluation
    free_sd_ctx(ctx);
}

}  // namespace
