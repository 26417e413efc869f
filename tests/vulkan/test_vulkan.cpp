// Whole generations on the Vulkan device Vulkan0 (a software Vulkan driver in
// the test runs) against the same requests on the CPU: SD 1.x, Flux and Wan
// with every module on the device, and the SD 1.x set under the placements a
// device brings (only the diffusion network on it, weights kept on the CPU,
// a VRAM budget that cuts graphs, a layer split naming CPU and device, LoRA
// applied both ways, a tiled VAE). Each test checks that Vulkan0 exists and
// that its graphs ran there, so a missing device fails instead of passing on
// the CPU.
//
// The bounds are those of the device's half-precision arithmetic (ggml's
// Vulkan shaders keep F16 intermediates where the device has F16); the suite
// VulkanF32 runs with GGML_VK_DISABLE_F16=1 and holds the CPU whole-run
// bounds.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/flux_small_widths.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "model/diffusion/wan/wan_sizes_testing.h"
#include "ruvidu-zodizodud.h"
#include "setup/engine_context.h"
#include "test_model/flux.h"
#include "test_model/lora.h"
#include "test_model/test_model.h"
#include "wan/wan_tiny_set.h"

namespace {

constexpr const char* kDevice = "Vulkan0";

// ---------------------------------------------------------------- engine log

std::mutex g_log_mutex;
std::string g_log;

void capture_log(sd_log_level_t, const char* text, void*) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log += text;
    if (g_log.empty() || g_log.back() != '\n') g_log += '\n';
}

std::string take_log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::string out;
    out.swap(g_log);
    return out;
}

// ------------------------------------------------- where graph nodes ran

// Devices whose buffers held the nodes of the graphs computed, by name;
// counted as the engine asks whether to observe each node (it is never
// observed, so the graphs run as they would).
std::mutex g_nodes_mutex;
std::map<std::string, size_t> g_nodes;

bool count_node_device(ggml_tensor* t, bool ask, void*) {
    if (ask && t != nullptr) {
        ggml_backend_buffer_t buf = t->buffer != nullptr ? t->buffer : (t->view_src ? t->view_src->buffer : nullptr);
        std::string name = "(none)";
        if (buf != nullptr) {
            ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buf));
            name = dev != nullptr ? ggml_backend_dev_name(dev) : ggml_backend_buffer_name(buf);
        }
        std::lock_guard<std::mutex> lock(g_nodes_mutex);
        g_nodes[name]++;
    }
    return false;
}

std::map<std::string, size_t> take_nodes() {
    std::lock_guard<std::mutex> lock(g_nodes_mutex);
    std::map<std::string, size_t> out;
    out.swap(g_nodes);
    return out;
}

std::string describe(const std::map<std::string, size_t>& nodes) {
    std::string s;
    for (const auto& [name, n] : nodes) s += (s.empty() ? "" : ", ") + name + ": " + std::to_string(n);
    return s.empty() ? "no graph nodes seen" : s;
}

// ---------------------------------------------------------------- runs

struct CtxDeleter {
    void operator()(sd_ctx_t* c) const { free_sd_ctx(c); }
};
using Ctx = std::unique_ptr<sd_ctx_t, CtxDeleter>;

// Where a context puts its modules and weights.
struct Placement {
    const char* backend        = "CPU";
    const char* params_backend = nullptr;
    const char* max_vram       = nullptr;
    lora_apply_kind_t lora     = LORA_APPLY_AUTO;
};

struct Outcome {
    std::vector<uint8_t> pixels;  // every frame's bytes, one after the other
    std::map<std::string, size_t> nodes;
    std::map<SDBackendModule, std::string> module_device;  // runtime backend's device
    std::map<SDBackendModule, std::string> params_device;
    std::string log;
};

std::string backend_device(ggml_backend_t b) {
    ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
    return dev != nullptr ? ggml_backend_dev_name(dev) : "";
}

using Edit = std::function<void(sd_ctx_params_t&)>;

Ctx open_ctx(const Placement& where, const Edit& edit) {
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.n_threads        = 2;
    cp.rng_type         = CPU_RNG;
    cp.sampler_rng_type = CPU_RNG;
    cp.backend          = where.backend;
    cp.params_backend   = where.params_backend;
    cp.max_vram         = where.max_vram;
    cp.lora_apply_mode  = where.lora;
    edit(cp);
    return Ctx(new_sd_ctx(&cp));
}

void record_modules(sd_ctx_t* ctx, Outcome* out) {
    for (SDBackendModule m : {SD_BACKEND_MODULE_DIFFUSION, SD_BACKEND_MODULE_TE, SD_BACKEND_MODULE_VAE}) {
        out->module_device[m] = backend_device(ctx->sd->backend_for(m));
        out->params_device[m] = backend_device(ctx->sd->params_backend_for(m));
    }
}

// The pixels of a successful request's images, one after another; the
// images are freed either way.
void take_pixels(bool ok, sd_image_t* images, int count, Outcome* out) {
    if (ok && images != nullptr) {
        for (int i = 0; i < count; i++) {
            out->pixels.insert(out->pixels.end(), images[i].data,
                               images[i].data + size_t(images[i].width) * images[i].height * images[i].channel);
        }
    }
    free_sd_images(images, count);
}

// ggml waits for a Vulkan device by spinning on its fence. The software
// driver of these runs works on the CPU, compiling each new pipeline for
// seconds to minutes on a thread of its own, so the waiting thread would
// burn a second core all the while, taken from the other tests on a small
// machine. A request that uses a device therefore runs on a thread of the
// lowest priority: its spin yields to any other work, and costs nothing
// when there is none. The driver's own threads keep their priority: they
// are made when the device is first set up, on the main thread (SetUp).
bool uses_a_device(const Placement& where) {
    return std::string(where.backend) != "CPU" || where.params_backend != nullptr;
}

template <class Run>
Outcome at_lowest_priority_if(bool device, Run run) {
    if (!device) {
        return run();
    }
    Outcome out;
    std::thread worker([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
        out = run();
    });
    worker.join();
    return out;
}

// One request on a fresh context, `generate` making its images; empty
// pixels when a step fails (the log says why).
using Generate = std::function<bool(sd_ctx_t*, sd_image_t** images, int* count)>;
Outcome run_request(const Placement& where, const Edit& edit_ctx, const Generate& generate) {
    return at_lowest_priority_if(uses_a_device(where), [&] {
        Outcome out;
        take_log();
        take_nodes();
        Ctx ctx = open_ctx(where, edit_ctx);
        if (ctx != nullptr) {
            record_modules(ctx.get(), &out);
            sd_image_t* images = nullptr;
            int count          = 0;
            const bool ok      = generate(ctx.get(), &images, &count);
            take_pixels(ok, images, count, &out);
        }
        out.nodes = take_nodes();
        out.log   = take_log();
        return out;
    });
}

Outcome run_image(const Placement& where, const Edit& edit_ctx, const std::function<void(sd_img_gen_params_t&)>& edit) {
    return run_request(where, edit_ctx, [&](sd_ctx_t* ctx, sd_image_t** images, int* count) {
        sd_img_gen_params_t p;
        sd_img_gen_params_init(&p);
        p.prompt                      = "a red fox in the snow";
        p.width                       = 64;
        p.height                      = 64;
        p.seed                        = 42;
        p.sample_params.sample_method = EULER_SAMPLE_METHOD;
        p.sample_params.sample_steps  = 2;
        edit(p);
        return generate_image(ctx, &p, images, count);
    });
}

Outcome run_video(const Placement& where, const Edit& edit_ctx, sd_vid_gen_params_t p) {
    return run_request(where, edit_ctx, [&](sd_ctx_t* ctx, sd_image_t** frames, int* count) {
        return generate_video(ctx, &p, frames, count, nullptr);
    });
}

struct Diff {
    double max_abs  = 0;  // in [0, 1]
    double mean_abs = 0;
};

Diff diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Diff d;
    if (a.size() != b.size() || a.empty()) {
        d.max_abs = d.mean_abs = 1;
        return d;
    }
    for (size_t i = 0; i < a.size(); i++) {
        const double e = std::abs(int(a[i]) - int(b[i])) / 255.0;
        d.max_abs = std::max(d.max_abs, e);
        d.mean_abs += e;
    }
    d.mean_abs /= double(a.size());
    return d;
}

// Bounds of a device run against the CPU run of the same request.
struct Bounds {
    double max_abs, mean_abs;
};
// The device's F16 arithmetic: measured on the software driver at most
// 7/255 and 1.03/255 on average over these requests (see the printed lines).
constexpr Bounds kF16Bounds = {10.0 / 255, 1.5 / 255};
// The CPU whole-run bounds against independent references.
constexpr Bounds kCpuBounds = {1.2e-2, 2e-3};

bool has_line(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class VulkanRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sd_set_log_callback(capture_log, nullptr);
        sd_set_backend_eval_callback(count_node_device, nullptr);
    }
    static void TearDownTestSuite() {
        sd_set_backend_eval_callback(nullptr, nullptr);
        sd_set_log_callback(nullptr, nullptr);
    }
    void SetUp() override {
        ggml_backend_load_all_once();
        ggml_backend_dev_t dev = resolve_device_by_name(kDevice);
        ASSERT_NE(dev, nullptr) << kDevice << " is not among ggml's devices: the Vulkan backend library or the "
                                << "Vulkan driver is missing (tools/test.sh runs these tests with the driver that "
                                << "tools/setup/setup-vulkan.sh unpacks)";
        EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_GPU) << ggml_backend_dev_description(dev);
        // ggml sets a Vulkan device up once per process, when its first
        // backend is made, and keeps it; the driver's threads are made then
        // and take this (the main) thread's priority.
        for (const char* name : {kDevice, "Vulkan1"}) {
            if (ggml_backend_dev_t d = resolve_device_by_name(name)) {
                if (ggml_backend_t b = ggml_backend_dev_init(d, nullptr)) {
                    ggml_backend_free(b);
                }
            }
        }
    }

    static std::string sd1_set() {
        std::string error;
        const std::string path = qd_test::ensure_test_model(qd_test::TestModelFormat::Safetensors, &error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }
    static Edit model(const std::string& path) {
        return [path](sd_ctx_params_t& cp) { cp.model_path = path.c_str(); };
    }
    static std::string sd1_lora() {
        std::string error;
        const std::string path = qd_test::ensure_cached_model(
            "vulkan_sd1_lora.safetensors",
            [](const std::string& p, std::string* err) {
                qd_test::TestSetLoraOptions o;
                std::vector<qd_test::LoraTensor> tensors;
                return qd_test::test_set_kohya_lora(qd_test::test_model_fixtures_dir(), o, tensors, err) &&
                       qd_test::write_lora_tensors(p, qd_test::LoraFileFormat::Safetensors, tensors, err);
            },
            &error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }

    // The device run against the CPU run; prints the figures.
    static void expect_close(const char* what, const Outcome& device, const Outcome& cpu, const Bounds& b) {
        ASSERT_FALSE(cpu.pixels.empty()) << what << ": CPU run failed\n" << cpu.log;
        ASSERT_FALSE(device.pixels.empty()) << what << ": device run failed\n" << device.log;
        ASSERT_EQ(device.pixels.size(), cpu.pixels.size()) << what;
        const Diff d = diff(device.pixels, cpu.pixels);
        std::printf("%s: device vs CPU max %.1f/255, mean %.3f/255 (nodes %s)\n", what, d.max_abs * 255,
                    d.mean_abs * 255, describe(device.nodes).c_str());
        EXPECT_LE(d.max_abs, b.max_abs) << what;
        EXPECT_LE(d.mean_abs, b.mean_abs) << what;
    }
    // The whole set on the device (the backend string alone) and where its
    // modules then run.
    static Placement every_module_on_device() {
        Placement p;
        p.backend = kDevice;
        return p;
    }
    inline static const std::map<SDBackendModule, std::string> kEveryModuleOnDevice = {
        {SD_BACKEND_MODULE_DIFFUSION, kDevice}, {SD_BACKEND_MODULE_TE, kDevice}, {SD_BACKEND_MODULE_VAE, kDevice}};
    static void expect_ran_on(const Outcome& o, const std::map<SDBackendModule, std::string>& want) {
        for (const auto& [module, device] : want) {
            EXPECT_EQ(o.module_device.at(module), device) << sd_backend_module_name(module);
        }
        auto it = o.nodes.find(kDevice);
        EXPECT_TRUE(it != o.nodes.end() && it->second > 0) << "no graph node ran on " << kDevice << ": "
                                                           << describe(o.nodes);
    }
};

using ImageEdit = std::function<void(sd_img_gen_params_t&)>;
const ImageEdit kNoEdit = [](sd_img_gen_params_t&) {};

// Every module of the SD 1.x set on the device; the bound tells runs apart:
// the next seed on the CPU is far away.
TEST_F(VulkanRuns, Sd1EveryModuleOnTheDevice) {
    const std::string path = sd1_set();
    const Outcome cpu      = run_image({}, model(path), kNoEdit);
    const Outcome device = run_image(every_module_on_device(), model(path), kNoEdit);
    expect_ran_on(device, kEveryModuleOnDevice);
    expect_close("SD 1.x, every module on Vulkan0", device, cpu, kF16Bounds);
    EXPECT_EQ(cpu.nodes.count(kDevice), 0u) << describe(cpu.nodes);

    const Outcome other = run_image({}, model(path), [](sd_img_gen_params_t& p) { p.seed = 43; });
    const Diff far      = diff(other.pixels, device.pixels);
    std::printf("next seed on the CPU vs the device run: mean %.3f/255\n", far.mean_abs * 255);
    EXPECT_GT(far.mean_abs, 4 * kF16Bounds.mean_abs);
}

// The placements a device brings, each on the SD 1.x set against the CPU.
TEST_F(VulkanRuns, Sd1Placements) {
    const std::string path = sd1_set();
    const std::string lora = sd1_lora();
    const sd_lora_t loras[] = {{false, 1.0f, lora.c_str()}};
    const ImageEdit with_lora = [&](sd_img_gen_params_t& p) {
        p.loras      = loras;
        p.lora_count = 1;
    };
    const ImageEdit tiled = [](sd_img_gen_params_t& p) {
        p.vae_tiling.enabled        = true;
        p.vae_tiling.tile_size_x    = 4;
        p.vae_tiling.tile_size_y    = 4;
        p.vae_tiling.target_overlap = 0.5f;
    };
    struct Case {
        const char* name;
        Placement device;
        lora_apply_kind_t lora;
        ImageEdit edit;
        bool edit_changes_image;  // on the CPU, against the plain request
        std::map<SDBackendModule, std::string> modules;
        std::vector<std::string> log_lines;  // each must be in the device run's log
        bool nodes_seen = true;  // the graphs' nodes can be observed (one device per graph)
    };
    const std::string cut_budget = std::string(kDevice) + "=0.002";
    const Case cases[] = {
        {"diffusion on Vulkan0, text encoder and VAE on the CPU",
         {"diffusion=Vulkan0,te=CPU,vae=CPU"}, LORA_APPLY_AUTO, kNoEdit, false,
         {{SD_BACKEND_MODULE_DIFFUSION, kDevice}, {SD_BACKEND_MODULE_TE, "CPU"}, {SD_BACKEND_MODULE_VAE, "CPU"}},
         {}},
        {"weights kept on the CPU, uploaded per use", {kDevice, "CPU"}, LORA_APPLY_AUTO, kNoEdit, false,
         {{SD_BACKEND_MODULE_DIFFUSION, kDevice}, {SD_BACKEND_MODULE_VAE, kDevice}}, {}},
        {"VRAM budget below the network", {kDevice, "CPU", cut_budget.c_str()}, LORA_APPLY_AUTO, kNoEdit, false,
         {{SD_BACKEND_MODULE_DIFFUSION, kDevice}}, {"graph cut max_vram="}},
        // The engine splits layers across devices that are not the CPU
        // only; with the CPU among them it says so and keeps the network
        // on the first device.
        {"layer split naming Vulkan0 and the CPU", {"diffusion=Vulkan0&CPU,te=CPU,vae=CPU"}, LORA_APPLY_AUTO,
         kNoEdit, false, {{SD_BACKEND_MODULE_DIFFUSION, kDevice}},
         {"layer split across a CPU device is not supported; using Vulkan0"}},
        // Two devices of the one driver (the test runs list it twice); the
        // budget of the first sends the later blocks to the second. Graphs
        // across devices run through ggml's scheduler, which takes no node
        // observer: the weights' devices in the log show the split.
        {"layer split across Vulkan0 and Vulkan1", {"diffusion=Vulkan0&Vulkan1,te=CPU,vae=CPU", nullptr,
         "Vulkan0=0.01"}, LORA_APPLY_AUTO, kNoEdit, false, {{SD_BACKEND_MODULE_DIFFUSION, kDevice}},
         {"graph-cut layer split: Vulkan0 <-", "graph-cut layer split: Vulkan1 <-",
          "eval callback is not supported with the backend scheduler"}, false},
        {"LoRA at run time", {kDevice}, LORA_APPLY_AT_RUNTIME, with_lora, true,
         {{SD_BACKEND_MODULE_DIFFUSION, kDevice}}, {}},
        {"LoRA merged", {kDevice}, LORA_APPLY_IMMEDIATELY, with_lora, true, {{SD_BACKEND_MODULE_DIFFUSION, kDevice}}, {}},
        {"VAE tiling", {kDevice}, LORA_APPLY_AUTO, tiled, true, {{SD_BACKEND_MODULE_VAE, kDevice}}, {}},
    };
    const Outcome plain = run_image({}, model(path), kNoEdit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Placement cpu_side;
        cpu_side.lora       = c.lora;
        Placement dev_side  = c.device;
        dev_side.lora       = c.lora;
        const Outcome cpu    = run_image(cpu_side, model(path), c.edit);
        const Outcome device = run_image(dev_side, model(path), c.edit);
        if (c.nodes_seen) {
            expect_ran_on(device, c.modules);
        } else {
            for (const auto& [module, name] : c.modules) {
                EXPECT_EQ(device.module_device.at(module), name) << sd_backend_module_name(module);
            }
        }
        for (const std::string& line : c.log_lines) {
            EXPECT_TRUE(has_line(device.log, line)) << line << "\n" << device.log;
        }
        if (c.device.params_backend != nullptr) {
            EXPECT_EQ(device.params_device.at(SD_BACKEND_MODULE_DIFFUSION), "CPU");
        }
        expect_close(c.name, device, cpu, kF16Bounds);
        // A LoRA or the tiling changes the CPU image, so its case tests
        // something the plain request does not.
        if (c.edit_changes_image) {
            EXPECT_GT(diff(cpu.pixels, plain.pixels).max_abs, 0.0) << "the request changed nothing on the CPU";
        }
    }
}

// One transformer family: the Flux set, every module on the device.
TEST_F(VulkanRuns, FluxEveryModuleOnTheDevice) {
    qd_test::FluxSmallWidths widths;
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "vulkan_flux_one_block.safetensors",
        [](const std::string& p, std::string* err) {
            return qd_test::write_flux_set(p, qd_test::TestModelFormat::Safetensors, qd_test::one_block_flux_spec(),
                                           qd_test::test_model_fixtures_dir(), err);
        },
        &error);
    ASSERT_FALSE(path.empty()) << error;
    const ImageEdit small = [](sd_img_gen_params_t& p) {
        p.width  = 64;
        p.height = 48;
    };
    const Outcome cpu = run_image({}, model(path), small);
    const Outcome device = run_image(every_module_on_device(), model(path), small);
    expect_ran_on(device, kEveryModuleOnDevice);
    expect_close("Flux, every module on Vulkan0", device, cpu, kF16Bounds);
}

// One video family: the tiny Wan text-to-video set, every module on the
// device.
TEST_F(VulkanRuns, WanEveryModuleOnTheDevice) {
    wan_sizes_testing::set_sizes(qd_test::wan_tiny_sizes());
    std::string error;
    const std::string path = qd_test::ensure_cached_model(
        "wan_t2v_video2.safetensors",
        [](const std::string& p, std::string* err) {
            qd_test::WanTestSpec wan;
            wan.layers = 2;
            return qd_test::write_wan_tiny_set(p, wan, true, "model.diffusion_model.", err);
        },
        &error);
    const std::string vae = qd_test::ensure_cached_model(qd_test::wan_tiny_vae_name(), qd_test::write_wan_tiny_vae,
                                                         &error);
    ASSERT_FALSE(path.empty() || vae.empty()) << error;
    const Edit files = [&](sd_ctx_params_t& cp) {
        cp.model_path = path.c_str();
        cp.vae_path   = vae.c_str();
    };
    sd_vid_gen_params_t request        = qd_test::wan_tiny_request(1);
    request.sample_params.sample_steps = 2;
    const Outcome cpu = run_video({}, files, request);
    const Outcome device = run_video(every_module_on_device(), files, request);
    wan_sizes_testing::reset();
    expect_ran_on(device, kEveryModuleOnDevice);
    expect_close("Wan, every module on Vulkan0", device, cpu, kF16Bounds);
}

// Without the device's F16 arithmetic the SD 1.x run holds the CPU
// whole-run bounds. The program is started once more for this suite with
// GGML_VK_DISABLE_F16=1 (ggml reads it when the device is set up).
using VulkanF32 = VulkanRuns;
TEST_F(VulkanF32, Sd1EveryModuleWithinCpuBounds) {
    const char* f16_off = std::getenv("GGML_VK_DISABLE_F16");
    ASSERT_TRUE(f16_off != nullptr && std::string(f16_off) == "1")
        << "run this suite with GGML_VK_DISABLE_F16=1 (the test registration does)";
    const std::string path = sd1_set();
    const Outcome cpu      = run_image({}, model(path), kNoEdit);
    const Outcome device = run_image(every_module_on_device(), model(path), kNoEdit);
    expect_ran_on(device, {{SD_BACKEND_MODULE_DIFFUSION, kDevice}, {SD_BACKEND_MODULE_VAE, kDevice}});
    expect_close("SD 1.x on Vulkan0 without F16", device, cpu, kCpuBounds);
}

}  // namespace
