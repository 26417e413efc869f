// Merging immediate-mode LoRAs into registered weights, with a LoRA model
// double that adds multiplier * (alpha / rank) * up . down to each target it
// knows. Expected values are computed here from the closed form.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/st_writer.h"
#include "core/platform/util.h"
#include "loading/warn_sink.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_manager.h"

namespace {

constexpr int kRows = 3;  // output features
constexpr int kCols = 8;  // input features

// Both factors are stored row by row, so entry (o, i) of the difference is alpha / rank times the
// sum over k of up[o * rank + k] * down[k * kCols + i]. The two vectors must have the lengths
// given beside them, since the readers index them without a check.
struct LowRank {
    int rank = 1;
    float alpha = 1.0f;
    std::vector<float> down;  // rank x kCols
    std::vector<float> up;    // kRows x rank
};

struct FakeFile {
    std::map<std::string, LowRank> entries;  // by target weight name
    bool fail_apply = false;                  // apply writes one target, then fails
};

// The factory appends to created before the model tries to load, so a file that then fails to load
// is counted there too. Tests read the growth of created as the number of merge passes times
// files.
struct Events {
    std::vector<LoraModelSource> created;
    std::vector<std::string> applied;  // file path per successful apply
    int loads = 0;
};

// The manager builds its models through a factory that receives just a LoraModelSource, so the
// fake finds its contents by path in this process-wide map. SetUp clears it, or entries of one
// test would show up in the next.
std::map<std::string, FakeFile>& files() {
    static std::map<std::string, FakeFile> f;
    return f;
}

Events& events() {
    static Events e;
    return e;
}

// The patterns repeat every 5 and every 3 values, so rows and columns differ and a swapped index
// shows. With rank 2, alpha 4 and seed 1, down[0] is 0, down[8] is 0.75 and up begins 1, 0.25;
// entry (0, 0) of the difference is 4 / 2 * (1 * 0 + 0.25 * 0.75) = 0.375.
LowRank make_low_rank(int rank, float alpha, float seed) {
    LowRank lr;
    lr.rank = rank;
    lr.alpha = alpha;
    for (int i = 0; i < rank * kCols; i++) lr.down.push_back(seed * 0.5f + 0.25f * static_cast<float>(i % 5) - 0.5f);
    for (int i = 0; i < kRows * rank; i++) lr.up.push_back(seed - 0.75f * static_cast<float>(i % 3));
    return lr;
}

class FakeLora : public LoraModel {
public:
    explicit FakeLora(LoraModelSource s) : source(std::move(s)) {}
    // A path unknown to files() fails the load. The filter sees the full prefixed name, for
    // example "lora.w1.lora_down.weight", and a target is dropped with both of its factors when
    // that name is refused. If the filter refuses everything the load still succeeds, with a
    // tensor count of 0.
    bool load_from_file(int, const TensorFilter& filter) override {
        events().loads++;
        auto it = files().find(source.file_path);
        if (it == files().end()) {
            return false;
        }
        // This is a copy, so the erasures below leave files() whole. That is why expected() knows
        // nothing of filters and a test must leave filtered LoRAs out of the list it passes there.
        file = it->second;
        for (auto e = file.entries.begin(); e != file.entries.end();) {
            const std::string name = source.name_prefix + e->first + ".lora_down.weight";
            if (filter && !filter(name)) {
                e = file.entries.erase(e);
            } else {
                ++e;
            }
        }
        return true;
    }
    // Two tensors, down and up, stand behind one target. Zero is the value that separates a loaded
    // file with nothing usable in it from a file that could not be loaded.
    size_t loaded_tensor_count() const override { return 2 * file.entries.size(); }
    // The difference is added to whatever the target holds at that moment, so merging the same
    // LoRA twice gives visibly wrong values. Targets the file has no entry for are passed over and
    // do not count as a failure.
    bool apply(std::map<std::string, ggml_tensor*> targets, const std::set<std::string>& model_tensors, SDVersion,
               int) override {
        for (auto& t : targets) {
            EXPECT_TRUE(model_tensors.count(t.first));
            auto e = file.entries.find(t.first);
            if (e == file.entries.end()) {
                continue;
            }
            const LowRank& lr = e->second;
            std::vector<float> w(kRows * kCols);
            ggml_backend_tensor_get(t.second, w.data(), 0, w.size() * sizeof(float));
            for (int o = 0; o < kRows; o++) {
                for (int i = 0; i < kCols; i++) {
                    float d = 0;
                    for (int k = 0; k < lr.rank; k++) d += lr.up[o * lr.rank + k] * lr.down[k * kCols + i];
                    w[o * kCols + i] += multiplier * lr.alpha / static_cast<float>(lr.rank) * d;
                }
            }
            ggml_backend_tensor_set(t.second, w.data(), 0, w.size() * sizeof(float));
            // The failure comes after the first matching target has been written, which leaves the
            // storage half merged. Targets are visited in name order, so with w0, w1 and w2 given,
            // b.lora changes w0 and never reaches w2.
            if (file.fail_apply) {
                return false;
            }
        }
        events().applied.push_back(source.file_path);
        return true;
    }

    LoraModelSource source;
    FakeFile file;
};

std::unique_ptr<LoraModel> fake_factory(const LoraModelSource& s) {
    events().created.push_back(s);
    return std::make_unique<FakeLora>(s);
}

// F32 weights w0..w{n-1} of [kRows, kCols] (PyTorch order) holding k + 100 * index.
std::string write_weights(int n) {
    // The process id and the test name go into the path so that test processes running side by
    // side do not overwrite or delete each other's weights.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string path = testing::TempDir() + "qd_lora_" + std::to_string(getpid()) + "_" + info->name() +
                       ".safetensors";
    qd_test::write_safetensors(path, qd_test::numbered_f32_weights(n, kRows, kCols));
    return path;
}

using Spec = ModelManager::LoraSpec;

Spec spec(const std::string& path, float m, bool required = false, const std::string& prefix = "",
          bool high_noise = false) {
    Spec s;
    s.path = path;
    s.multiplier = m;
    s.required = required;
    s.tensor_prefix = prefix;
    s.is_high_noise = high_noise;
    return s;
}

class LoraMergeTest : public ::testing::Test {
protected:
    // FailuresAreReportedAndNeverMarkedApplied also calls this by hand, so it has to rebuild the
    // fixture from scratch. The vector w is emptied because its old pointers lead into a context
    // that TearDown has freed.
    void SetUp() override {
        files().clear();
        events() = Events();
        w.clear();
        // Both files change w0, so its result shows whether the two differences add up, while w1
        // belongs to a.lora alone and w2 to b.lora alone. A weight that picks up the wrong file is
        // therefore noticed.
        files()["a.lora"].entries = {{"w0", make_low_rank(2, 4.0f, 1.0f)}, {"w1", make_low_rank(1, 1.0f, -2.0f)}};
        files()["b.lora"].entries = {{"w0", make_low_rank(1, 3.0f, 0.5f)}, {"w2", make_low_rank(2, 2.0f, 1.5f)}};
        params = ggml_backend_cpu_init();
        compute = ggml_backend_cpu_init();
        compute2 = ggml_backend_cpu_init();
        // The context is created with no_alloc, so it holds tensor headers without data. The data
        // pointers stay null until the manager gives the weights storage.
        ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        path = write_weights(3);
        sd_set_log_callback(WarnSink::cb, &sink);
        mm = std::make_unique<ModelManager>();
        ASSERT_TRUE(mm->loader.init_from_file(path, ""));
        mm->lora_model_factory = fake_factory;
        // ggml names the fastest-running dimension first, so a [3, 8] tensor in the file is
        // created here as (8, 3). Element (o, i) is then at o * kCols + i in both.
        for (int i = 0; i < 3; i++) w.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCols, kRows));
    }
    // The manager goes first, because it refers to tensors in the context and owns storage made on
    // the backends. Freeing either of those earlier would leave it with dangling pointers during
    // its own destruction.
    void TearDown() override {
        sd_set_log_callback(nullptr, nullptr);
        mm.reset();
        ggml_free(ctx);
        for (ggml_backend_t b : {params, compute, compute2}) ggml_backend_free(b);
        std::remove(path.c_str());
    }
    // Passing the same backend twice makes the manager merge in the params storage, and two
    // different ones make it merge into staged copies. The ASSERT leaves this helper alone, not
    // the calling test, so a failed registration is reported but the test body goes on.
    void reg(ggml_backend_t compute_backend, ggml_backend_t params_backend, std::vector<int> which = {0, 1, 2}) {
        for (int i : which) {
            ASSERT_TRUE(mm->register_param_tensors("A", {{"w" + std::to_string(i), w[i]}}, ModelManager::Resident,
                                                   compute_backend, params_backend));
        }
    }
    // Closed form: file values plus every listed LoRA's scaled difference.
    static std::vector<float> expected(int index, const std::vector<Spec>& list) {
        std::vector<float> out(kRows * kCols);
        for (int k = 0; k < kRows * kCols; k++) out[k] = static_cast<float>(k + 100 * index);
        for (const Spec& s : list) {
            auto f = files().find(s.path);
            if (f == files().end()) continue;
            auto e = f->second.entries.find("w" + std::to_string(index));
            if (e == f->second.entries.end()) continue;
            const LowRank& lr = e->second;
            for (int o = 0; o < kRows; o++)
                for (int i = 0; i < kCols; i++) {
                    double d = 0;
                    for (int k = 0; k < lr.rank; k++) d += lr.up[o * lr.rank + k] * lr.down[k * kCols + i];
                    out[o * kCols + i] += static_cast<float>(s.multiplier * lr.alpha / lr.rank * d);
                }
        }
        return out;
    }
    // The read goes through the tensor's current storage: the staged copy while the weight is
    // staged, and the params copy after the last release. The weight must be loaded when this is
    // called.
    static std::vector<float> values(ggml_tensor* t) {
        std::vector<float> v(kRows * kCols);
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    void expect_values(int index, const std::vector<Spec>& list) {
        std::vector<float> got = values(w[index]), want = expected(index, list);
        // The fake sums in float and expected() in double, so the results may differ in the last
        // bits. Near 200 neighbouring floats are about 0.000015 apart, which leaves 1e-4 room for
        // a few roundings but not for a wrong merge.
        for (size_t k = 0; k < got.size(); k++) ASSERT_NEAR(got[k], want[k], 1e-4f) << "w" << index << "[" << k << "]";
    }
    int64_t gen() const { return static_cast<int64_t>(mm->lora_generation); }
    // A marker of -1 means the current storage carries no merged list; otherwise it is the
    // generation that was merged. The weight must be registered, because the state found by name
    // is dereferenced.
    int64_t marker(int i) { return mm->states_by_name["w" + std::to_string(i)]->applied_lora_generation; }

    ggml_backend_t params = nullptr, compute = nullptr, compute2 = nullptr;
    ggml_context* ctx = nullptr;
    std::string path;
    WarnSink sink;
    std::unique_ptr<ModelManager> mm;
    std::vector<ggml_tensor*> w;
};

TEST_F(LoraMergeTest, MergesInParamsStorageOnceAndLazily) {
    reg(params, params);
    const std::vector<Spec> list = {spec("a.lora", 0.5f), spec("b.lora", -1.5f)};
    // Setting the list merges nothing yet. It raises the generation, and prepare_params later
    // compares that with the weights it is asked for.
    mm->set_loras(list, VERSION_SDXL);
    EXPECT_EQ(mm->lora_generation, 1u);
    ASSERT_TRUE(mm->prepare_params({w[0], w[1]}));
    expect_values(0, list);
    expect_values(1, list);
    EXPECT_EQ(marker(0), gen());
    EXPECT_EQ(marker(2), -1);  // not used yet, not merged
    ASSERT_EQ(events().created.size(), 2u);  // one model per file and backend
    EXPECT_EQ(events().created[0].id, "a.lora");
    EXPECT_EQ(events().created[0].name_prefix, "lora.");
    EXPECT_EQ(events().created[0].version, VERSION_SDXL);
    EXPECT_EQ(events().created[0].backend, params);
    mm->release_compute_backend_params({w[0], w[1]});

    // Used again: already carries the list, nothing is merged twice.
    ASSERT_TRUE(mm->prepare_params({w[0], w[1], w[2]}));
    expect_values(0, list);
    expect_values(2, list);
    // Both files are opened again for w2, although a.lora has no entry for it, so the count goes
    // from 2 to 4. Weights already at the current generation cause no further models, as the third
    // prepare below confirms.
    EXPECT_EQ(events().created.size(), 4u);  // only for w2
    mm->release_compute_backend_params({w[0], w[1], w[2]});
    ASSERT_TRUE(mm->prepare_params({w[0], w[1], w[2]}));
    EXPECT_EQ(events().created.size(), 4u);
}

TEST_F(LoraMergeTest, ListChangesReloadAndRemerge) {
    // Mapped copy-on-write as when merging immediately: merged weights must
    // still never end up in the file mapping, or a later list would be
    // merged on top of an earlier one.
    mm->enable_mmap = true;
    mm->mmap_copy_on_write = true;
    reg(params, params);
    const std::vector<Spec> list = {spec("a.lora", 1.0f)};
    mm->set_loras(list, VERSION_SD1);
    ASSERT_TRUE(mm->prepare_params(w));
    mm->release_compute_backend_params(w);
    expect_values(0, list);
    ASSERT_EQ(mm->params_blocks.size(), 1u);
    EXPECT_NE(mm->params_blocks.front()->buffer, nullptr);  // a buffer, not the mapping
    // The address is kept to show later that setting an unchanged list leaves the weights in the
    // storage they already have.
    void* data = w[0]->data;

    struct Case {
        const char* what;
        std::vector<Spec> list;
        SDVersion version;
        bool reloads;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases share one manager and run in order, each measured against the list and version the
    // one before it left behind. Reordering them changes which ones should reload.
    const std::vector<Case> cases = {
        {"same list and version", list, VERSION_SD1, false},
        {"same list, another version", list, VERSION_SDXL, true},
        {"multiplier differs", {spec("a.lora", 2.0f)}, VERSION_SDXL, true},
        {"NaN multiplier", {spec("a.lora", nan)}, VERSION_SDXL, true},
        {"NaN multiplier again", {spec("a.lora", nan)}, VERSION_SDXL, true},
        {"another list", {spec("b.lora", 0.25f), spec("a.lora", -1.0f)}, VERSION_SDXL, true},
        {"empty list", {}, VERSION_SDXL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = mm->lora_generation;
        mm->set_loras(c.list, c.version);
        EXPECT_EQ(mm->lora_generation, before + (c.reloads ? 1 : 0));
        EXPECT_EQ(mm->states_by_name["w0"]->loaded, !c.reloads);
        EXPECT_EQ(mm->lora_version, c.version);
        // Weights merged with NaN could not be compared, so these cases stop after the bookkeeping
        // checks. NaN is unequal even to itself, which is why the second NaN case still counts as
        // a changed list. The inner test keeps list[0] from being read when the list is empty.
        if (std::isnan(c.list.empty() ? 0.0f : c.list[0].multiplier)) {
            continue;
        }
        ASSERT_TRUE(mm->prepare_params(w));
        mm->release_compute_backend_params(w);
        for (int i = 0; i < 3; i++) expect_values(i, c.list);
        if (!c.reloads) {
            EXPECT_EQ(w[0]->data, data);
        }
    }
    // Empty list over an empty list: only the version changes.
    const uint64_t before = mm->lora_generation;
    mm->set_loras({}, VERSION_FLUX);
    EXPECT_EQ(mm->lora_generation, before);
    EXPECT_EQ(mm->lora_version, VERSION_FLUX);
    EXPECT_TRUE(mm->states_by_name["w0"]->loaded);

    // With no list the weights are mapped again, unmerged.
    mm->release_all();
    ASSERT_TRUE(mm->prepare_params(w));
    EXPECT_EQ(mm->params_blocks.front()->buffer, nullptr);
    expect_values(1, {});
}

TEST_F(LoraMergeTest, StagedCopiesAreMergedAloneAndAgainAfterRestaging) {
    reg(compute, params);
    const std::vector<Spec> list = {spec("a.lora", 2.0f), spec("b.lora", 1.0f)};
    mm->set_loras(list, VERSION_SD1);
    ASSERT_TRUE(mm->prepare_params(w));
    for (int i = 0; i < 3; i++) expect_values(i, list);
    // The params copies behind the staged ones are untouched.
    for (auto& e : mm->staging_blocks.front()->entries) {
        std::vector<float> v = values(e.second);
        int index = e.first->name.back() - '0';
        EXPECT_EQ(v[1], static_cast<float>(1 + 100 * index));
    }
    // A second graph on the same staged weights merges nothing.
    ASSERT_TRUE(mm->prepare_params(w));
    EXPECT_EQ(events().created.size(), 2u);
    // Two prepares need two releases, and the staged copies go with the second. The merged values
    // go with them, so the marker falls back to -1.
    mm->release_compute_backend_params(w);
    mm->release_compute_backend_params(w);
    EXPECT_TRUE(mm->staging_blocks.empty());
    EXPECT_EQ(marker(0), -1);
    expect_values(0, {});  // back on the params copy

    // Staged anew: merged anew, once.
    ASSERT_TRUE(mm->prepare_params(w));
    EXPECT_EQ(events().created.size(), 4u);
    for (int i = 0; i < 3; i++) expect_values(i, list);
}

TEST_F(LoraMergeTest, EachComputeBackendLoadsEachFile) {
    reg(compute, params, {0, 1});
    reg(compute2, params, {2});
    const std::vector<Spec> list = {spec("a.lora", 1.0f), spec("b.lora", 0.5f)};
    mm->set_loras(list, VERSION_SD1);
    ASSERT_TRUE(mm->prepare_params(w));
    // Two files times two compute backends give four models. The backends are both CPU instances,
    // so it is the handle that separates them, not the kind of device.
    ASSERT_EQ(events().created.size(), 4u);
    std::map<ggml_backend_t, int> per_backend;
    for (const auto& c : events().created) per_backend[c.backend]++;
    EXPECT_EQ(per_backend[compute], 2);
    EXPECT_EQ(per_backend[compute2], 2);
    for (int i = 0; i < 3; i++) expect_values(i, list);
}

TEST_F(LoraMergeTest, SpecOptionsReachTheModel) {
    reg(params, params);
    // The filter keeps only tensors whose prefixed names begin with the prefix.
    const std::vector<Spec> list = {spec("a.lora", 1.0f, false, "lora.w1"),
                                    spec("b.lora", 1.0f, false, "", true)};
    mm->set_loras(list, VERSION_WAN2_2_I2V);
    ASSERT_TRUE(mm->prepare_params(w));
    ASSERT_EQ(events().created.size(), 2u);
    // The high-noise flag changes the id and the name prefix, while file_path stays the plain
    // path, which is what the fake looks up.
    EXPECT_EQ(events().created[1].id, "|high_noise|b.lora");
    EXPECT_EQ(events().created[1].name_prefix, "lora.model.high_noise_");
    EXPECT_EQ(events().created[1].file_path, "b.lora");
    // a.lora reached w1 only; b.lora's names carry the high-noise prefix and
    // are unfiltered.
    std::vector<float> w0 = values(w[0]), want0 = expected(0, {spec("b.lora", 1.0f)});
    for (size_t k = 0; k < w0.size(); k++) EXPECT_NEAR(w0[k], want0[k], 1e-4f);
    expect_values(1, {list[0]});
}

TEST_F(LoraMergeTest, FailuresAreReportedAndNeverMarkedApplied) {
    struct Case {
        const char* what;
        std::vector<Spec> list;
        bool fail_apply_b;
        bool ok;
        const char* message;
        std::vector<Spec> effective;  // what ends up merged (after mending the fault)
    };
    const Spec a = spec("a.lora", 1.0f), b = spec("b.lora", 1.0f), missing = spec("missing.lora", 1.0f, true);
    const Spec a_empty = spec("a.lora", 1.0f, false, "lora.nothing");
    const Spec a_empty_required = spec("a.lora", 1.0f, true, "lora.nothing");
    // Every row runs once in the params storage and once staged. An empty message means that no
    // warning is looked for.
    const std::vector<Case> cases = {
        {"optional file missing", {spec("missing.lora", 1.0f), a}, false, true,
         "load lora tensors from missing.lora failed", {a}},
        {"required file missing", {missing}, false, false, "load lora tensors from missing.lora failed", {missing}},
        {"required lora without tensors", {a_empty_required}, false, false, "required lora has no tensors: a.lora",
         {}},
        {"optional lora without tensors", {a_empty, b}, false, true, "", {b}},
        {"required file missing after a merged one", {a, missing}, false, false,
         "load lora tensors from missing.lora failed", {a, missing}},
        {"merge computation fails", {a, b}, true, false, "model manager merging lora b.lora failed", {a, b}},
    };
    for (bool staged : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (staged ? " (staged)" : " (in params storage)"));
            // The framework has already run SetUp before the body, so each turn takes the old
            // fixture down before building a new one. The last one is left for the framework to
            // take down.
            TearDown();
            SetUp();
            reg(staged ? compute : params, params);
            files()["b.lora"].fail_apply = c.fail_apply_b;
            mm->set_loras(c.list, VERSION_SD1);
            EXPECT_EQ(mm->prepare_params(w), c.ok);
            if (c.message[0] != '\0') {
                EXPECT_TRUE(sink.has(c.message));
            }
            for (int i = 0; i < 3; i++) {
                // A failed prepare must hold no uses, because the caller has nothing to release
                // after it. The marker has to stay at -1 too, or the next attempt would skip the
                // merge.
                EXPECT_EQ(marker(i), c.ok ? gen() : -1);
                EXPECT_EQ(mm->states_by_name["w" + std::to_string(i)]->active_uses, c.ok ? 1 : 0);
            }
            if (c.ok) {
                for (int i = 0; i < 3; i++) expect_values(i, c.effective);
            } else {
                // Whatever was merged before the failure is gone: the next
                // attempt, with the fault mended, adds every LoRA once.
                files()["missing.lora"] = FakeFile();
                files()["missing.lora"].entries = {{"w1", make_low_rank(1, 2.0f, 3.0f)}};
                files()["b.lora"].fail_apply = false;
                // The name "lora.nothing.lora_down.weight" passes the filter, so the required LoRA
                // now has two tensors and loads. No registered weight is called "nothing", so the
                // expected effect is an empty list.
                files()["a.lora"].entries["nothing"] = make_low_rank(1, 1.0f, 1.0f);
                ASSERT_TRUE(mm->prepare_params(w));
                for (int i = 0; i < 3; i++) expect_values(i, c.effective);
            }
        }
    }
}

TEST_F(LoraMergeTest, NoLoraSupportIsAnError) {
    reg(params, params);
    // Both places a factory can come from are emptied, so a leftover process-wide one cannot hide
    // the error.
    mm->lora_model_factory = nullptr;
    set_lora_model_factory(nullptr);
    mm->set_loras({spec("a.lora", 1.0f)}, VERSION_SD1);
    EXPECT_FALSE(mm->prepare_params(w));
    EXPECT_TRUE(sink.has("model manager cannot merge loras: no lora model support is available"));
    // The process-wide factory is used when the manager has none.
    set_lora_model_factory(fake_factory);
    EXPECT_TRUE(mm->prepare_params(w));
    expect_values(0, {spec("a.lora", 1.0f)});
    // The process-wide factory outlives the fixture, so it is taken out again before other tests
    // run.
    set_lora_model_factory(nullptr);
}

}  // namespace
