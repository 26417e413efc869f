/*
 * Exercises ModelManager on small safetensors files, from registering and validating weights to
 * loading, staging and dropping them. The fixture writes w0 to w3 and a test opens a manager on
 * that file, registers bare tensor headers, prepares them and reads values back through the same
 * headers. Giving one backend for both roles uses the params storage directly, while two different
 * ones bring staged copies into play. Uses are counted, so prepare_params calls have to be matched
 * by release_compute_backend_params before storage can go. Warnings are gathered in a sink shared
 * by the fixture and checked by their text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/st_writer.h"
#include "core/graph/ggml_extend.h"
#include "core/platform/util.h"
#include "loading/warn_sink.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "loading/model_manager.h"

namespace {

// Writes a safetensors file of F32 tensors named w0..w{n-1}, each [rows, cols]
// in PyTorch order, filled with i + 100 * index.
std::string write_weights(const std::string& name, int n, int rows, int cols) {
    // Process id, test name and the given name together form the path, so tests running in
    // parallel processes keep to their own files.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string path = testing::TempDir() + "qd_mm_" + std::to_string(getpid()) + "_" + info->name() + "_" + name +
                       ".safetensors";
    qd_test::write_safetensors(path, qd_test::numbered_f32_weights(n, rows, cols));
    return path;
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        params_backend = ggml_backend_cpu_init();
        // Two separate CPU instances are enough to test staging, since the manager sees two
        // different backend handles.
        compute_backend = ggml_backend_cpu_init();
        // There is room for 64 tensor headers and no data. Tensors made in a test are not freed
        // singly; they last until TearDown frees the context, so a test that creates many needs
        // this number raised.
        ggml_init_params p = {64 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        path = write_weights("set", 4, 3, 8);
        sd_set_log_callback(WarnSink::cb, &sink);
    }
    void TearDown() override {
        sd_set_log_callback(nullptr, nullptr);
        // The manager must go before the context and the backends it refers to. In a test that
        // keeps its manager in a local variable mm is null, and the reset does nothing.
        mm.reset();
        ggml_free(ctx);
        ggml_backend_free(params_backend);
        ggml_backend_free(compute_backend);
        std::remove(path.c_str());
    }
    // Each call creates new tensors, even for names handed out before, so a test can offer the
    // same name with a different tensor. Dimensions are given to ggml as cols then rows, the
    // reverse of the order in the file.
    std::map<std::string, ggml_tensor*> make(int n, int rows = 3, int cols = 8) {
        std::map<std::string, ggml_tensor*> m;
        for (int i = 0; i < n; i++) {
            m["w" + std::to_string(i)] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows);
        }
        return m;
    }
    // The path is read at the time of the call, so a test with its own file must set path first.
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    std::unique_ptr<ModelManager> open_manager() {
        auto m = std::make_unique<ModelManager>();
        EXPECT_TRUE(m->loader.init_from_file(path, ""));
        return m;
    }
    // Element 0 of weight number i is 100 * i, so a single float tells which weight was loaded.
    // The tensor must have storage at this point.
    static float first(ggml_tensor* t) {
        float v;
        ggml_backend_tensor_get(t, &v, 0, sizeof(v));
        return v;
    }

    ggml_backend_t params_backend = nullptr, compute_backend = nullptr;
    ggml_context* ctx = nullptr;
    std::string path;
    WarnSink sink;
    std::unique_ptr<ModelManager> mm;
};

TEST_F(ManagerTest, RegistrationRules) {
    mm = open_manager();
    // Null tensors are passed over without an error: the call succeeds, registers nothing and
    // counts no bytes.
    std::map<std::string, ggml_tensor*> nulls = {{"a", nullptr}, {"b", nullptr}};
    uint64_t bytes = 0;
    EXPECT_TRUE(mm->register_param_tensors("Diffusion model", nulls, ModelManager::Resident, compute_backend,
                                           params_backend, &bytes));
    EXPECT_TRUE(mm->tensor_states.empty());
    EXPECT_EQ(bytes, 0u);

    EXPECT_FALSE(mm->register_param_tensors("", make(1), ModelManager::Resident, compute_backend, params_backend));
    EXPECT_TRUE(sink.has("model manager tensor desc is empty"));

    auto w = make(2);
    w["alias"] = w["w0"];  // the same tensor under two names counts once
    bytes = 0;
    std::map<std::string, ggml_tensor*> two = {{"w0", w["w0"]}, {"w1", w["w1"]}};
    ASSERT_TRUE(mm->register_param_tensors("A", two, ModelManager::Resident, compute_backend, params_backend, &bytes));
    // Two tensors of 3 * 8 floats at 4 bytes make 192 bytes.
    EXPECT_EQ(bytes, 2u * 3 * 8 * 4);
    // Registration also writes the map key into the tensor as its ggml name.
    EXPECT_STREQ(ggml_get_name(w["w0"]), "w0");
    // Same name again under another description: refused, first intact, and
    // a refused call adds nothing to the byte count.
    uint64_t refused = 7;
    EXPECT_FALSE(mm->register_param_tensors("B", {{"w9", make(1)["w0"]}, {"w1", make(1)["w0"]}},
                                            ModelManager::Resident, compute_backend, params_backend, &refused));
    EXPECT_EQ(refused, 7u);
    EXPECT_FALSE(mm->register_param_tensors("", make(1), ModelManager::Resident, compute_backend, params_backend,
                                            &refused));
    EXPECT_EQ(refused, 7u);
    EXPECT_TRUE(sink.has("model manager tensor name 'w1' is already registered"));
    // The refused call also offered w9, which was free. The count staying at 2 shows that a
    // refusal registers nothing from its map, not even the names without a conflict.
    EXPECT_EQ(mm->tensor_states.size(), 2u);
    EXPECT_EQ(mm->states_by_name["w1"]->desc, "A");
    // The map has three entries but two distinct tensors, so the estimate is 192 bytes and not
    // 288.
    EXPECT_EQ(estimate_tensors_size(w), 2u * 3 * 8 * 4);
}

TEST_F(ManagerTest, ValidationReportsEveryMismatch) {
    mm = open_manager();
    // The file has w1 as 8 by 3, so the extra row here is a mismatch. Three names are absent from
    // the file: "missing" is an error, "ignored.w" is excused by the prefix set below, and
    // "x.alphas_cumprod" is accepted without being on that list.
    std::map<std::string, ggml_tensor*> m = {
        {"w0", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3)},
        {"w1", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4)},
        {"missing", ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2)},
        {"x.alphas_cumprod", ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2)},
        {"ignored.w", ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2)},
    };
    ASSERT_TRUE(mm->register_param_tensors("Conditioner model", m, ModelManager::Resident, compute_backend,
                                           params_backend));
    mm->set_common_ignore_tensors({"ignored."});
    // Validation goes on after the first problem, so one call yields both the missing tensor and
    // the wrong shape.
    EXPECT_FALSE(mm->validate_registered_tensors());
    EXPECT_TRUE(sink.has("Conditioner model tensor 'missing' not in model metadata"));
    // Shapes are printed in ggml order and filled up with ones to four dimensions, so [3, 8] in
    // the file appears as [8, 3, 1, 1].
    EXPECT_TRUE(sink.has("Conditioner model tensor 'w1' has wrong shape in model metadata: got [8, 3, 1, 1], "
                         "expected [8, 4, 1, 1]"));
    EXPECT_TRUE(mm->states_by_name["w0"]->validated);
    EXPECT_TRUE(mm->states_by_name["x.alphas_cumprod"]->validated);
    EXPECT_TRUE(mm->states_by_name["ignored.w"]->validated);
    EXPECT_FALSE(mm->states_by_name["w1"]->validated);
}

// Records in the part of a network that it does not read (one more block of
// a run it reads, one more tensor of a module it reads) are named in one
// warning per file, with their count and first names; records no network
// reads by design stay quiet: an EMA copy, training state, buffers beside
// the weights, a CLIP tower's unread projection, the unused names, the
// common ignore prefixes, a module the network does not have, and a part
// whose network the request does not build.
TEST_F(ManagerTest, UnreadNetworkTensorsAreNamedOnce) {
    std::vector<qd_test::StTensor> tensors;
    // Shape and values do not matter in this test, so two floats are enough; what is compared is
    // the set of names.
    const auto add = [&](const std::string& name) {
        tensors.push_back({name, "F32", {2}, qd_test::as_bytes(std::vector<float>{1, 2})});
    };
    const std::string block = "model.diffusion_model.input_blocks.1.1.transformer_blocks.";
    // These names decide which parts and modules count as read. The run transformer_blocks is read
    // at block 0, which makes block 1 a suspicious leftover and not an unknown module.
    const std::vector<std::string> read = {block + "0.attn1.to_q.weight", block + "0.attn1.to_k.weight",
                                           "cond_stage_model.transformer.text_model.final_layer_norm.weight",
                                           "cond_stage_model.transformer.text_model.final_layer_norm.bias",
                                           "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"};
    for (const std::string& n : read) add(n);
    // In name order, as they are reported.
    const std::vector<std::string> extra = {block + "0.attn1.to_q.bias", block + "1.attn1.to_k.weight",
                                            block + "1.attn1.to_q.weight", block + "1.ff.net.2.bias",
                                            block + "1.norm1.weight"};
    for (const std::string& n : extra) add(n);
    // Some of these lie close to names that are read. For example, attn3 sits inside block 0, but
    // nothing registered belongs to that module, and no network is registered here for
    // first_stage_model.
    for (const char* quiet : {"model_ema.diffusion_modelinput_blocks11transformer_blocks1attn1to_qweight",
                              "model_ema.decay", "optimizer.state.0.exp_avg", "alphas_cumprod", "betas",
                              "cond_stage_model.transformer.text_model.embeddings.position_ids",
                              "model.diffusion_model.__x0__", "conditioner.embedders.1.model.ln_final.weight",
                              "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn3.to_q.weight",
                              "cond_stage_model.transformer.text_model.text_projection",
                              "model.diffusion_model.freqs",
                              "first_stage_model.decoder.conv_in.weight"}) {
        add(quiet);
    }
    // The path is replaced before open_manager runs, so the manager reads this file and not the
    // numbered weights from SetUp.
    path = testing::TempDir() + "qd_mm_" + std::to_string(getpid()) + "_unread.safetensors";
    qd_test::write_safetensors(path, tensors);
    mm = open_manager();
    std::map<std::string, ggml_tensor*> unet, te;
    // The first letter sorts the names: "model." goes to the diffusion map and "cond_stage_model."
    // to the text encoder map.
    for (const std::string& n : read) {
        (n[0] == 'm' ? unet : te)[n] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    }
    unet["model.diffusion_model.__x0__"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ASSERT_TRUE(mm->register_param_tensors("Diffusion model", unet, ModelManager::Resident, compute_backend,
                                           params_backend));
    ASSERT_TRUE(mm->register_param_tensors("Conditioner model", te, ModelManager::Resident, compute_backend,
                                           params_backend));
    mm->set_common_ignore_tensors({"model.diffusion_model.__x0__"});
    EXPECT_EQ(mm->unread_network_tensors(), extra);
    mm->warn_unread_network_tensors();
    ASSERT_EQ(sink.lines.size(), 1u);
    // The count covers all five tensors, but the list of names stops after four and ends in dots.
    EXPECT_TRUE(sink.has("5 tensors in '" + path + "' are read by no network of the model and change nothing: '" +
                         extra[0] + "', '" + extra[1] + "', '" + extra[2] + "', '" + extra[3] + "', ..."))
        << sink.lines[0];
    // The networks read every record of their parts: nothing is said.
    sink.lines.clear();
    std::map<std::string, ggml_tensor*> rest;
    for (const std::string& n : extra) rest[n] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    // More tensors may be registered under a description already in use, as long as their names
    // are new. With these five added, the quiet names are all that remains unread.
    ASSERT_TRUE(mm->register_param_tensors("Diffusion model", rest, ModelManager::Resident, compute_backend,
                                           params_backend));
    EXPECT_TRUE(mm->unread_network_tensors().empty());
    mm->warn_unread_network_tensors();
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(ManagerTest, SplitBufferShapes) {
    // This shape lies right on the limit: one row fewer, 255, is refused in the next check but
    // one. The tensor must also be two-dimensional and neither a view nor transposed.
    ggml_tensor* ok = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 256);
    EXPECT_TRUE(ModelManager::tensor_shape_supports_split_buffer(ok));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 255)));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 512, 512, 2)));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(ggml_view_2d(ctx, ok, 256, 256, ok->nb[1], 0)));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(ggml_transpose(ctx, ok)));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(nullptr));

    mm = open_manager();
    ASSERT_TRUE(mm->register_param_tensors("A", {{"big", ok}}, ModelManager::Resident, compute_backend,
                                           compute_backend, nullptr, true));
    ModelManager::TensorState* s = mm->states_by_name["big"];
    // A suitable shape is not enough. Until a split buffer type is set for the compute backend
    // there is none to use, and the params go to the default buffer type of their backend. Setting
    // null later withdraws it again.
    EXPECT_EQ(mm->split_buffer_type_for(s), nullptr);
    EXPECT_EQ(mm->params_buffer_type_for(s), ggml_backend_get_default_buffer_type(compute_backend));
    mm->set_split_buffer_type(compute_backend, ggml_backend_cpu_buffer_type());
    EXPECT_EQ(mm->split_buffer_type_for(s), ggml_backend_cpu_buffer_type());
    mm->set_split_buffer_type(compute_backend, nullptr);
    EXPECT_EQ(mm->split_buffer_type_for(s), nullptr);
}

// Each op a weight is recorded for is probed on the device: row lookups,
// products and the expert ops of a mixture-of-experts layer find a buffer;
// an op without a probe names the tensor and the op.
TEST_F(ManagerTest, ParamOpProbes) {
    mm = open_manager();
    struct Case {
        const char* name;
        ggml_op op;
        ggml_tensor* tensor;
        bool found;
    };
    // The experts are the last dimension in both expert cases: w2 holds four 8 by 3 matrices and
    // w3 one bias of length 3 per expert. The shapes need not match the file, since nothing is
    // validated or loaded here.
    const Case cases[] = {
        {"w0", GGML_OP_GET_ROWS, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3), true},
        {"w1", GGML_OP_MUL_MAT, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3), true},
        {"w2", GGML_OP_MUL_MAT_ID, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 4), true},  // 4 experts
        {"w3", GGML_OP_ADD_ID, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4), true},
        {"w4", GGML_OP_SOFT_MAX, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3), false},
    };
    std::map<std::string, ggml_tensor*> tensors;
    std::map<ggml_tensor*, ggml_op> ops;
    for (const Case& c : cases) {
        tensors[c.name] = c.tensor;
        // Ops are looked up by tensor pointer and not by name, so the map must hold the very
        // tensors that are registered.
        ops[c.tensor]   = c.op;
    }
    ASSERT_TRUE(mm->register_param_tensors("Conditioner model", tensors, ModelManager::Resident, compute_backend,
                                           params_backend, nullptr, false, false, &ops));
    for (const Case& c : cases) {
        // Registration accepts SOFT_MAX without complaint; the probe runs when a buffer type is
        // asked for. A failed probe gives null together with the warning checked below.
        EXPECT_EQ(mm->params_buffer_type_for(mm->states_by_name[c.name]) != nullptr, c.found) << c.name;
    }
    EXPECT_TRUE(sink.has("model manager has no compatible buffer for tensor 'w4' used by SOFT_MAX"));
    EXPECT_FALSE(sink.has("'w1'"));
}

TEST_F(ManagerTest, ResidentAndDiskLifecycles) {
    mm = open_manager();
    auto res = make(2);
    std::map<std::string, ggml_tensor*> disk = {{"w2", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3)},
                                                {"w3", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3)}};
    ASSERT_TRUE(mm->register_param_tensors("A", res, ModelManager::Resident, params_backend, params_backend));
    // The two lifecycles part at release_params_backend_params: Resident weights stay loaded after
    // it, while Disk weights lose their storage and are read again on the next use.
    ASSERT_TRUE(mm->register_param_tensors("B", disk, ModelManager::Disk, params_backend, params_backend));
    EXPECT_TRUE(mm->prepare_params({}));

    // Listed twice: prepared once, one use.
    std::vector<ggml_tensor*> use = {res["w0"], res["w0"], res["w1"], disk["w2"], disk["w3"], nullptr};
    ASSERT_TRUE(mm->prepare_params(use));
    EXPECT_EQ(mm->states_by_name["w0"]->active_uses, 1);
    EXPECT_TRUE(mm->states_by_name["w2"]->loaded);
    EXPECT_EQ(first(res["w1"]), 100.0f);
    EXPECT_EQ(first(disk["w3"]), 300.0f);
    EXPECT_TRUE(mm->staging_blocks.empty());  // params and compute coincide

    // The compute release comes first because it gives back the uses. The params release can then
    // drop the idle Disk weights, which shows as a null data pointer.
    mm->release_compute_backend_params(use);
    mm->release_params_backend_params(use);
    EXPECT_EQ(mm->states_by_name["w0"]->active_uses, 0);
    EXPECT_TRUE(mm->states_by_name["w0"]->loaded);
    EXPECT_FALSE(mm->states_by_name["w2"]->loaded);
    EXPECT_EQ(disk["w2"]->data, nullptr);

    // The next use reads the disk weights again.
    ASSERT_TRUE(mm->prepare_params({disk["w2"]}));
    EXPECT_EQ(first(disk["w2"]), 200.0f);
    mm->release_compute_backend_params({disk["w2"]});

    // Unregistering an idle module frees it; an active one refuses.
    ASSERT_TRUE(mm->prepare_params({res["w0"]}));
    // Module A takes 192 bytes, more than the 10 held here. The result must stop at 0, since
    // subtracting in an unsigned type would otherwise wrap to a huge number.
    uint64_t bytes = 10;
    EXPECT_FALSE(mm->unregister_param_tensors("A", &bytes));
    EXPECT_TRUE(sink.has("model manager cannot unregister active A tensor 'w0'"));
    mm->release_compute_backend_params({res["w0"]});
    EXPECT_TRUE(mm->unregister_param_tensors("A", &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(mm->states_by_name.count("w0"), 0u);
    // A description nobody registered counts as success, so callers may unregister without
    // checking first.
    EXPECT_TRUE(mm->unregister_param_tensors("nobody"));
}

TEST_F(ManagerTest, StagingToAnotherBackend) {
    mm = open_manager();
    auto w = make(2);
    ASSERT_TRUE(mm->register_param_tensors("A", w, ModelManager::Resident, compute_backend, params_backend));
    std::vector<ggml_tensor*> g1 = {w["w0"], w["w1"]};
    ASSERT_TRUE(mm->prepare_params(g1));
    ASSERT_EQ(mm->staging_blocks.size(), 1u);
    EXPECT_TRUE(mm->states_by_name["w0"]->staged);
    EXPECT_EQ(first(w["w1"]), 100.0f);
    // The address identifies this staged copy. It must stay the same for the second graph and
    // differ once the weight is back in its params storage.
    void* staged_data = w["w0"]->data;

    // A second graph uses the same weights: they stay staged until both
    // graphs released them.
    ASSERT_TRUE(mm->prepare_params(g1));
    EXPECT_EQ(w["w0"]->data, staged_data);
    EXPECT_EQ(mm->staging_blocks.size(), 1u);
    mm->release_compute_backend_params(g1);
    EXPECT_TRUE(mm->states_by_name["w0"]->staged);
    // A release that names only part of a block keeps the block.
    mm->release_compute_backend_params({w["w0"]});
    EXPECT_TRUE(mm->states_by_name["w0"]->staged);
    // The earlier releases have used up both uses of w0, while w1 has one left. This call names
    // the whole block and takes that last use, so the staged storage can go.
    mm->release_compute_backend_params(g1);
    EXPECT_TRUE(mm->staging_blocks.empty());
    EXPECT_FALSE(mm->states_by_name["w0"]->staged);
    EXPECT_NE(w["w0"]->data, staged_data);
    EXPECT_EQ(first(w["w0"]), 0.0f);  // back on the params copy

    // Moving a loaded follower is refused; an unloaded one moves both ends.
    mm->states_by_name["w0"]->params_follow_compute = true;
    EXPECT_FALSE(mm->assign_compute_backend({w["w0"]}, compute_backend));
    EXPECT_TRUE(sink.has("model manager cannot move loaded tensor 'w0' to another params backend"));
    EXPECT_FALSE(mm->assign_compute_backend({w["w0"]}, nullptr));
    EXPECT_TRUE(mm->assign_compute_backend({w["w1"]}, params_backend));
    EXPECT_EQ(mm->states_by_name["w1"]->compute_backend, params_backend);
}

TEST_F(ManagerTest, MmapAndEagerLoading) {
    mm = open_manager();
    mm->enable_mmap = true;
    auto w = make(3);
    ASSERT_TRUE(mm->register_param_tensors("A", w, ModelManager::Resident, params_backend, params_backend));
    ASSERT_TRUE(mm->validate_registered_tensors());
    // Eager loading takes no uses, so nothing has to be released before release_all. Having all
    // three weights in one block shows that they share one mapping.
    ASSERT_TRUE(mm->load_all_params_eagerly());
    ASSERT_EQ(mm->params_blocks.size(), 1u);
    EXPECT_EQ(mm->params_blocks.front()->buffer, nullptr);  // mapped, not allocated
    EXPECT_EQ(mm->params_blocks.front()->states.size(), 3u);
    EXPECT_EQ(first(w["w2"]), 200.0f);
    mm->release_all();
    // The data pointer must be cleared, or the tensor would still point into a mapping that is
    // gone.
    EXPECT_EQ(w["w2"]->data, nullptr);
}

TEST_F(ManagerTest, FailedLoadLeavesNothingBehind) {
    mm = open_manager();
    std::map<std::string, ggml_tensor*> w = {{"w0", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3)},
                                             {"absent", ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4)}};
    ASSERT_TRUE(mm->register_param_tensors("A", w, ModelManager::Resident, params_backend, params_backend));
    // Validation is skipped on purpose here, so the absent tensor is first noticed while loading.
    // The whole call fails: w0, which is in the file, keeps neither storage nor a use.
    EXPECT_FALSE(mm->prepare_params({w["w0"], w["absent"]}));
    EXPECT_TRUE(mm->params_blocks.empty());
    EXPECT_EQ(mm->states_by_name["w0"]->active_uses, 0);

    ggml_tensor* stranger = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // An unregistered tensor has no name from the manager, so it is given one for the warning to
    // quote.
    ggml_set_name(stranger, "stranger");
    EXPECT_FALSE(mm->prepare_params({stranger}));
    EXPECT_TRUE(sink.has("model manager tensor 'stranger' is not registered"));
}

// A runner owning weights named like the test file's; it only holds them.
struct HoldingRunner : GGMLRunner {
    std::map<std::string, ggml_tensor*> weights;
    // The weights are created in the runner's own params_ctx, so they vanish with the runner while
    // the manager may still hold pointers to them. Registering them is left to the test.
    HoldingRunner(ggml_backend_t backend, std::shared_ptr<ModelManager> mm, int n) : GGMLRunner(backend, mm) {
        for (int i = 0; i < n; i++) {
            weights["w" + std::to_string(i)] = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, 8, 3);
        }
    }
    std::string get_desc() override { return "holding"; }
};

// A caller may keep the manager after a runner is gone: the manager must
// drop the runner's weights, whatever state they are in, and keep serving
// the others (staged, in use, sharing a storage block).
TEST_F(ManagerTest, RunnerDestroyedBeforeItsManager) {
    struct Case {
        const char* what;
        bool staged, in_use, mmap;
    };
    const Case cases[] = {{"loaded", false, false, false},
                          {"staged on another backend", true, false, false},
                          {"still in use", true, true, false},
                          {"mapped with the others", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The runner holds the manager through a shared pointer as well. This local one keeps the
        // manager alive after the runner is gone.
        std::shared_ptr<ModelManager> shared = open_manager();
        shared->enable_mmap = c.mmap;
        auto runner = std::make_unique<HoldingRunner>(params_backend, shared, 2);
        // This tensor lives in the fixture's context, so it survives the runner. It is loaded
        // alongside the runner's weights, so dropping those must not take its storage away.
        std::map<std::string, ggml_tensor*> other = {{"w2", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3)}};
        ggml_backend_t compute = c.staged ? compute_backend : params_backend;
        ASSERT_TRUE(shared->register_param_tensors("A", runner->weights, ModelManager::Resident, compute, params_backend));
        ASSERT_TRUE(shared->register_param_tensors("B", other, ModelManager::Resident, compute, params_backend));
        ASSERT_TRUE(shared->validate_registered_tensors());
        if (c.mmap) {
            ASSERT_TRUE(shared->load_all_params_eagerly());
            // One block for all three weights is the condition this case needs: the manager has to
            // remove two of its members and keep the mapping for the third.
            ASSERT_EQ(shared->params_blocks.size(), 1u);
        }
        std::vector<ggml_tensor*> all = {runner->weights["w0"], runner->weights["w1"], other["w2"]};
        ASSERT_TRUE(shared->prepare_params(all));
        if (!c.in_use) {
            shared->release_compute_backend_params(all);
        }
        // No unregister call comes before this, so the destruction alone must clear the manager's
        // records. From here on the first two pointers in all are dangling, and later calls name
        // w2 alone.
        runner.reset();

        EXPECT_EQ(shared->tensor_names(), std::set<std::string>{"w2"});
        for (const auto& block : shared->params_blocks) {
            // A state left in a block would still refer to a tensor that has been freed, so the
            // blocks are checked as well as the list of names.
            for (auto* s : block->states) EXPECT_EQ(s->name, "w2");
        }
        for (const auto& block : shared->staging_blocks) {
            for (auto& e : block->entries) EXPECT_EQ(e.first->name, "w2");
        }
        // In this case the runner died while its weights were in use. Those uses vanish with the
        // weights, and just the one held on w2 remains to be given back.
        if (c.in_use) {
            shared->release_compute_backend_params({other["w2"]});
        }
        // Preparing w2 again and reading 200 shows that its storage, shared or staged, came
        // through the removal intact.
        ASSERT_TRUE(shared->prepare_params({other["w2"]}));
        EXPECT_EQ(first(other["w2"]), 200.0f);
        shared->release_compute_backend_params({other["w2"]});
        shared->release_all();
    }
}

}  // namespace
