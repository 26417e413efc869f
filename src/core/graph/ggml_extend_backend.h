#pragma once
// Placement strings, device resolution over ggml's backend registry, backend
// creation and the per-module backend manager.

#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/platform/graph_abort.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "core/platform/sd_base.h"

namespace sd::platform {
class ProcessMemory;
}

// ---------------------------------------------------------------- modules and placement strings

// Fixed underlying type: any int read from a placement text or a caller is a
// valid value, so unknown modules reach the "unknown" name instead of being
// undefined behaviour.
enum SDBackendModule : int {
    SD_BACKEND_MODULE_DIFFUSION   = 0,
    SD_BACKEND_MODULE_TE          = 1,
    SD_BACKEND_MODULE_CLIP_VISION = 2,
    SD_BACKEND_MODULE_VAE         = 3,
    SD_BACKEND_MODULE_CONTROLNET  = 4,
    SD_BACKEND_MODULE_PHOTOMAKER  = 5,
    SD_BACKEND_MODULE_UPSCALER    = 6,
    SD_BACKEND_MODULE_DETECTOR    = 7,
};

constexpr int SD_BACKEND_MODULE_COUNT = 8;

const char* sd_backend_module_name(SDBackendModule module);

struct SDBackendModuleHash {
    size_t operator()(SDBackendModule m) const { return static_cast<size_t>(m); }
};

// One parsed placement string: a default spec plus per-module overrides.
struct SDBackendAssignment {
    std::string default_spec;
    std::unordered_map<SDBackendModule, std::string, SDBackendModuleHash> module_specs;

    bool empty() const;
    std::string get(SDBackendModule module) const;
    void set_default(const std::string& spec);
    void set_module(SDBackendModule module, const std::string& spec);
};

std::string module_assignment_name(const SDBackendAssignment& assignment, SDBackendModule module);

bool sd_parse_backend_assignment(const std::string& text, SDBackendAssignment* out, std::string* error);

std::string trim_copy(const std::string& text);
std::string lower_copy(const std::string& text);
std::vector<std::string> split_copy(const std::string& text, char separator);
std::vector<std::string> split_device_list(const std::string& text);
bool is_default_backend_token(const std::string& text);
bool is_disk_backend_token(const std::string& text);

// ---------------------------------------------------------------- devices and backends

void ggml_backend_load_all_once();
std::string resolve_first_device_by_type(enum ggml_backend_dev_type type);
std::string get_default_backend_name();
ggml_backend_dev_t resolve_device_by_name(const std::string& spec);
ggml_backend_dev_t resolve_first_device_by_registry_name(const std::string& spec);
std::string sd_backend_resolve_name(const std::string& spec);
// Free and total bytes of a device as the engine reads them: ggml's answer,
// except that a CPU device (whose ggml answer is the machine's memory) has no
// more than this process may use in total and no more than it may still
// take as free (sd::platform::ProcessMemory: a control group's or an
// address-space limit). Placement, graph cut, layer split and automatic fit
// all ask here, never ggml directly. A null device has 0 of both.
void sd_backend_dev_memory(ggml_backend_dev_t dev, size_t* free_bytes, size_t* total_bytes);
// For tests: the bounds CPU devices are held to from now on (null: this
// process's own, sd::platform::process_memory()). The object must outlive
// its use.
void sd_backend_set_process_memory_for_tests(const sd::platform::ProcessMemory* memory);
// Every device ggml lists, in its order: "NAME (type, F MB free of T MB)"
// joined by ", " (type cpu, gpu, igpu or accel); "none" without devices.
std::string sd_backend_device_list_text();
// "backend '<spec>' was not found; devices: <the list above>": a spec that
// names no device says at once what could have been passed.
std::string sd_backend_not_found_message(const std::string& spec);
ggml_backend_t init_named_backend(const std::string& spec);
ggml_backend_t sd_get_default_backend();

// Registers RPC servers ("host:port" items separated by ','). RPC peers get
// raw access to tensors and buffers of this process: only list hosts you
// trust. Nothing is registered unless a list is configured.
bool add_rpc_devices(const std::string& servers);
// The same through a given registry (the registry named "RPC" for the above).
bool add_rpc_devices_with_registry(const std::string& servers, ggml_backend_reg_t rpc_reg);

bool sd_backend_is(ggml_backend_t backend, const std::string& word);
bool sd_backend_is_cpu(ggml_backend_t backend);
ggml_backend_t sd_backend_cpu_init();
bool sd_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads);
enum ggml_status sd_backend_graph_compute_with_eval_callback(ggml_backend_t backend,
                                                             struct ggml_cgraph* graph,
                                                             sd_backend_eval_callback_t callback,
                                                             void* user_data);

// ---------------------------------------------------------------- memory and cancellation

// A ggml context whose memory the engine allocates and checks itself: null
// when the memory cannot be had (ggml's own ggml_init stops the process
// then). Such a context is released with sd_ggml_context_free only.
ggml_context* sd_ggml_context_new(size_t mem_size, bool no_alloc);
void sd_ggml_context_free(ggml_context* ctx);

// Thrown where an allocation the engine needs cannot be made and no error
// value can be returned (constructors); what() starts with "insufficient
// memory". The text lives in the object: building it needs no allocation.
class SDInsufficientMemory : public std::bad_alloc {
public:
    explicit SDInsufficientMemory(const char* what_for, size_t bytes);
    const char* what() const noexcept override { return text_; }

private:
    char text_[192];
};

// The per-thread abort scope (SDGraphAbortScope) comes with core/platform/graph_abort.h.

// Evaluates a whole graph on a backend. On the CPU backend the engine plans
// the graph itself: the work buffer comes from the engine (reused per
// thread, checked: GGML_STATUS_ALLOC_FAILED when it cannot be had), the
// thread count is the last one sd_backend_cpu_set_n_threads set, and the
// thread's abort scope can stop it between nodes. Other backends run
// ggml_backend_graph_compute.
enum ggml_status sd_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* graph);
// Binds (or, with bind false, unbinds) the calling thread's abort scope to
// a CPU backend that ggml itself drives, as the multi-backend scheduler
// does. Nothing happens for other backends. True when a scope is now bound
// (the backend's graphs stop between nodes when it asks).
bool sd_backend_bind_abort(ggml_backend_t backend, bool bind);
// Frees the calling thread's reusable CPU work buffer.
void sd_release_graph_work_buffer();

// System-information text of one CPU device's registry (no caching); the
// cached process-wide text is sd_get_system_info().
std::string sd_build_system_info_text(ggml_backend_dev_t cpu_device);

// ---------------------------------------------------------------- backend manager

enum SDBackendSplitMode {
    SD_BACKEND_SPLIT_LAYER = 0,
    SD_BACKEND_SPLIT_ROW   = 1,
};

struct SDBackendHandleDeleter {
    void operator()(ggml_backend* backend) const;
};

class SDBackendManager {
public:
    SDBackendManager() = default;
    ~SDBackendManager();
    SDBackendManager(const SDBackendManager&)            = delete;
    SDBackendManager& operator=(const SDBackendManager&) = delete;

    bool init(const char* runtime, const char* params, const char* split_mode, std::string* error);
    bool validate(std::string* error) const;

    ggml_backend_t init_cached_backend(const std::string& spec);
    ggml_backend_t runtime_backend(SDBackendModule module);
    std::vector<ggml_backend_t> runtime_backends(SDBackendModule module);
    ggml_backend_t params_backend(SDBackendModule module);

    bool params_backend_is_disk(SDBackendModule module) const;
    bool params_backend_follows_runtime(SDBackendModule module) const;
    SDBackendSplitMode split_mode(SDBackendModule module) const;

    bool params_backend_is_cpu(SDBackendModule module);
    bool runtime_backend_is_cpu(SDBackendModule module);
    bool runtime_backend_supports_host_buffer(SDBackendModule module);

    ggml_backend_buffer_type_t split_buffer_type(ggml_backend_t backend, const std::vector<float>& fractions);

    void reset();

    const SDBackendAssignment& runtime_assignment() const { return runtime_; }
    const SDBackendAssignment& params_assignment() const { return params_; }
    const SDBackendAssignment& split_assignment() const { return split_; }
    size_t cached_backend_count() const { return cache_.size(); }

private:
    SDBackendAssignment runtime_;
    SDBackendAssignment params_;
    SDBackendAssignment split_;
    std::unordered_map<std::string, std::unique_ptr<ggml_backend, SDBackendHandleDeleter>> cache_;
};
