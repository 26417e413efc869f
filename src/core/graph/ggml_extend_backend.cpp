/*
 * Turns text such as "te=cpu,vae=cuda0" into ggml backends, keeps them, and computes graphs on
 * them. A spec passes from the parser into a per-module assignment, is checked against the
 * registered devices, and becomes a backend the first time a module asks for one; the manager's
 * cache owns that handle until it is reset. Name lookups depend on the backend libraries having
 * been loaded, so the resolving and initialising functions trigger the load first. Graphs for the
 * linked CPU backend go through a plan built here, which uses per-thread state for the work buffer
 * and the thread probe; other backends compute through ggml's own entry point.
 */
#include "core/graph/ggml_extend_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "core/platform/backend_libraries.h"
#include "core/platform/memory_limits.h"
#include "core/platform/util.h"
#include "ggml-cpu.h"

// ---------------------------------------------------------------- text helpers

namespace {

// Compares the characters directly because isspace depends on the locale and is undefined for
// negative char values, which bytes of UTF-8 text can be.
bool is_space_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct ModuleKey {
    const char* key;
    SDBackendModule module;
};

// Keys must be lower case and free of '-' and '_', because the parser strips those before the
// lookup; an entry written "clip_vision" could not match. Several aliases may share a module, but
// note that "clip" means the text encoder while "clipvision" and "vision" mean the vision model.
const ModuleKey kModuleKeys[] = {
    {"diffusion", SD_BACKEND_MODULE_DIFFUSION},
    {"unet", SD_BACKEND_MODULE_DIFFUSION},
    {"model", SD_BACKEND_MODULE_DIFFUSION},
    {"dit", SD_BACKEND_MODULE_DIFFUSION},
    {"te", SD_BACKEND_MODULE_TE},
    {"t5", SD_BACKEND_MODULE_TE},
    {"llm", SD_BACKEND_MODULE_TE},
    {"clip", SD_BACKEND_MODULE_TE},
    {"text", SD_BACKEND_MODULE_TE},
    {"cond", SD_BACKEND_MODULE_TE},
    {"t5xxl", SD_BACKEND_MODULE_TE},
    {"textencoder", SD_BACKEND_MODULE_TE},
    {"conditioner", SD_BACKEND_MODULE_TE},
    {"textencoders", SD_BACKEND_MODULE_TE},
    {"vision", SD_BACKEND_MODULE_CLIP_VISION},
    {"clipvision", SD_BACKEND_MODULE_CLIP_VISION},
    {"vae", SD_BACKEND_MODULE_VAE},
    {"tae", SD_BACKEND_MODULE_VAE},
    {"firststage", SD_BACKEND_MODULE_VAE},
    {"autoencoder", SD_BACKEND_MODULE_VAE},
    {"controlnet", SD_BACKEND_MODULE_CONTROLNET},
    {"control", SD_BACKEND_MODULE_CONTROLNET},
    {"photomaker", SD_BACKEND_MODULE_PHOTOMAKER},
    {"photomakerid", SD_BACKEND_MODULE_PHOTOMAKER},
    {"pmid", SD_BACKEND_MODULE_PHOTOMAKER},
    {"photo", SD_BACKEND_MODULE_PHOTOMAKER},
    {"upscaler", SD_BACKEND_MODULE_UPSCALER},
    {"esrgan", SD_BACKEND_MODULE_UPSCALER},
    {"hires", SD_BACKEND_MODULE_UPSCALER},
    {"detector", SD_BACKEND_MODULE_DETECTOR},
    {"adetailer", SD_BACKEND_MODULE_DETECTOR},
    {"yolo", SD_BACKEND_MODULE_DETECTOR},
};

// Compares whole keys, not prefixes, and leaves *out untouched when nothing matches, so the caller
// must check the result before reading it.
bool lookup_module_key(const std::string& normalised, SDBackendModule* out) {
    for (const auto& entry : kModuleKeys) {
        if (normalised == entry.key) {
            *out = entry.module;
            return true;
        }
    }
    return false;
}

// Constructing std::string from a null pointer is undefined, so null becomes an empty string,
// which the callers treat as "no name".
std::string safe_str(const char* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

// The names returned by the cases are themselves accepted as assignment keys: "clip_vision", for
// one, is reduced to "clipvision" and found in the table. The "unknown" fallback is not a key.
const char* sd_backend_module_name(SDBackendModule module) {
    switch (module) {
        case SD_BACKEND_MODULE_DIFFUSION: return "diffusion";
        case SD_BACKEND_MODULE_TE: return "te";
        case SD_BACKEND_MODULE_CLIP_VISION: return "clip_vision";
        case SD_BACKEND_MODULE_VAE: return "vae";
        case SD_BACKEND_MODULE_CONTROLNET: return "controlnet";
        case SD_BACKEND_MODULE_PHOTOMAKER: return "photomaker";
        case SD_BACKEND_MODULE_UPSCALER: return "upscaler";
        case SD_BACKEND_MODULE_DETECTOR: return "detector";
    }
    return "unknown";
}

// Narrows a half-open range [begin, end) from both sides; for text that is only blanks the two
// meet and substr yields an empty string.
std::string trim_copy(const std::string& text) {
    size_t begin = 0;
    size_t end   = text.size();
    while (begin < end && is_space_char(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space_char(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Changes ASCII letters only, so the result does not depend on the locale and multi-byte
// characters pass through unchanged.
std::string lower_copy(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Keeps empty pieces between separators but drops an empty one at the end: "a,,b" gives "a", "",
// "b", while "a," gives just "a" and empty text gives no pieces. Callers that don't want blanks
// filter them out themselves.
std::vector<std::string> split_copy(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string current;
    bool open = false;
    for (char c : text) {
        if (c == separator) {
            pieces.push_back(current);
            current.clear();
            open = false;
        } else {
            current.push_back(c);
            open = true;
        }
    }
    if (open) {
        pieces.push_back(current);
    }
    return pieces;
}

// Order is kept, since the first device serves as a module's main one. Blank items vanish, so "
// cuda0 & & cpu " gives "cuda0" and "cpu", and "&" alone gives an empty list.
std::vector<std::string> split_device_list(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& piece : split_copy(text, '&')) {
        std::string t = trim_copy(piece);
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

// An empty spec counts as default too, so a caller that must tell "not set" from an explicit
// "auto" has to test for emptiness itself, as params_backend does.
bool is_default_backend_token(const std::string& text) {
    std::string t = lower_copy(trim_copy(text));
    return t.empty() || t == "auto" || t == "default";
}

bool is_disk_backend_token(const std::string& text) {
    return lower_copy(trim_copy(text)) == "disk";
}

bool SDBackendAssignment::empty() const {
    return default_spec.empty() && module_specs.empty();
}

// A module's own entry wins even when it holds an empty string, because the test is for the
// entry's presence and not for its content; the default applies only where no entry exists.
std::string SDBackendAssignment::get(SDBackendModule module) const {
    auto it = module_specs.find(module);
    if (it != module_specs.end()) {
        return it->second;
    }
    return default_spec;
}

void SDBackendAssignment::set_default(const std::string& spec) {
    default_spec = trim_copy(spec);
}

void SDBackendAssignment::set_module(SDBackendModule module, const std::string& spec) {
    module_specs[module] = trim_copy(spec);
}

std::string module_assignment_name(const SDBackendAssignment& assignment, SDBackendModule module) {
    return assignment.get(module);
}

// Reads comma-separated items, either "spec" for the default or "key=spec" for one module. "cpu,
// Clip-Vision=cuda0" sets the default to "cpu" and the vision module to "cuda0". Blank items are
// skipped and a later item overrides an earlier one for the same target. Blank text succeeds with
// an empty assignment. On a bad item it returns false with the earlier items already stored in
// *out, so the result must not be used after a failure. Device names are not checked here;
// validate() does that.
bool sd_parse_backend_assignment(const std::string& text, SDBackendAssignment* out, std::string* error) {
    if (out == nullptr) {
        if (error) {
            *error = "no output for backend assignment";
        }
        return false;
    }
    *out = SDBackendAssignment();
    std::string trimmed = trim_copy(text);
    if (trimmed.empty()) {
        return true;
    }
    for (const auto& raw_piece : split_copy(trimmed, ',')) {
        std::string piece = trim_copy(raw_piece);
        if (piece.empty()) {
            continue;
        }
        // Splits at the first '=' only, so a further '=' stays part of the value.
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            out->set_default(piece);
            continue;
        }
        std::string key   = trim_copy(piece.substr(0, eq));
        std::string value = trim_copy(piece.substr(eq + 1));
        if (key.empty() || value.empty()) {
            if (error) {
                *error = "invalid backend assignment '" + piece + "'";
            }
            return false;
        }
        // The catch-all keys are compared before '-' and '_' are stripped, so they need their
        // exact spelling apart from case.
        std::string lowered = lower_copy(key);
        if (lowered == "all" || lowered == "*" || lowered == "default") {
            out->set_default(value);
            continue;
        }
        std::string normalised;
        for (char c : lowered) {
            if (c != '-' && c != '_') {
                normalised.push_back(c);
            }
        }
        SDBackendModule module;
        if (!lookup_module_key(normalised, &module)) {
            if (error) {
                *error = "unknown backend module '" + key + "'";
            }
            return false;
        }
        out->set_module(module, value);
    }
    return true;
}

// ---------------------------------------------------------------- devices

namespace {

std::once_flag g_load_once;
std::once_flag g_device_list_once;

// A registered CPU backend is taken as the sign that loading has happened. The device count is
// tested first, so an empty registry is answered without the lookup by name.
bool registry_has_cpu() {
    return ggml_backend_dev_count() > 0 && ggml_backend_reg_by_name("CPU") != nullptr;
}

std::string device_name(ggml_backend_dev_t dev) {
    return dev ? safe_str(ggml_backend_dev_name(dev)) : std::string();
}

std::string device_registry_name(ggml_backend_dev_t dev) {
    if (!dev) {
        return std::string();
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (!reg) {
        return std::string();
    }
    return safe_str(ggml_backend_reg_name(reg));
}

}  // namespace

// Falls back to ggml's own search only when the engine's loader has left no CPU backend
// registered, and does that search at most once per process, even if it finds nothing. The
// condition is tested again inside call_once because another thread may have registered a CPU
// backend since the first test.
void ggml_backend_load_all_once() {
    sd_load_backend_libraries();
    if (registry_has_cpu()) {
        return;
    }
    std::call_once(g_load_once, []() {
        if (!registry_has_cpu()) {
            ggml_backend_load_all();
        }
    });
}

// Returns the name of the first device ggml lists for the type, or its registry's name when the
// device has none. An empty string means there is no such device.
std::string resolve_first_device_by_type(enum ggml_backend_dev_type type) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
    if (!dev) {
        return std::string();
    }
    std::string name = device_name(dev);
    if (!name.empty()) {
        return name;
    }
    return device_registry_name(dev);
}

// Prefers a discrete GPU, then an integrated one, then the CPU. The result is empty only when none
// of the three yields a name.
std::string get_default_backend_name() {
    ggml_backend_load_all_once();
    std::string name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (name.empty()) {
        name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
    }
    if (name.empty()) {
        name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    }
    return name;
}

// Needs the full device name, ignoring case and outer blanks; the looser forms such as "gpu" or a
// name prefix are handled by sd_backend_resolve_name. It does not load backends, so that must have
// been done before.
ggml_backend_dev_t resolve_device_by_name(const std::string& spec) {
    std::string wanted = lower_copy(trim_copy(spec));
    if (wanted.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name       = dev ? ggml_backend_dev_name(dev) : nullptr;
        if (name && lower_copy(name) == wanted) {
            return dev;
        }
    }
    return nullptr;
}

ggml_backend_dev_t resolve_first_device_by_registry_name(const std::string& spec) {
    std::string wanted = lower_copy(trim_copy(spec));
    // ggml registers its Metal backend under the name "MTL", so the common word has to be
    // translated before the comparison.
    if (wanted == "metal") {
        wanted = "mtl";
    }
    if (wanted.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!dev) {
            continue;
        }
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        const char* reg_name   = reg ? ggml_backend_reg_name(reg) : nullptr;
        if (reg_name && lower_copy(reg_name) == wanted) {
            return dev;
        }
    }
    return nullptr;
}

// Maps a loose spec to the device's own spelling, trying the strict readings first: default
// tokens, "gpu", a registry name, a full device name, then a name prefix. With devices CUDA0 and
// CUDA1, "cuda" is a registry name and gives "CUDA0", while "cuda1" falls through to the full-name
// pass and gives "CUDA1". An empty result means nothing matched.
std::string sd_backend_resolve_name(const std::string& spec) {
    ggml_backend_load_all_once();
    std::string trimmed = trim_copy(spec);
    std::string lowered = lower_copy(trimmed);
    if (is_default_backend_token(trimmed)) {
        return get_default_backend_name();
    }
    // Asking for "gpu" does not fall back to the CPU: with neither a discrete nor an integrated
    // GPU the result is empty and the spec counts as not found.
    if (lowered == "gpu") {
        std::string name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        if (name.empty()) {
            name = resolve_first_device_by_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
        }
        return name;
    }
    if (ggml_backend_dev_t dev = resolve_first_device_by_registry_name(trimmed)) {
        std::string name = device_name(dev);
        if (!name.empty()) {
            return name;
        }
        return device_registry_name(dev);
    }
    // The full-name pass has to finish before the prefix pass starts; otherwise "cuda1" could be
    // caught by a CUDA10 that is listed earlier. The text cannot be empty here, since empty specs
    // were handled as default, so the prefix test does not match everything.
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name       = dev ? ggml_backend_dev_name(dev) : nullptr;
        if (name && lower_copy(name) == lowered) {
            return name;
        }
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name       = dev ? ggml_backend_dev_name(dev) : nullptr;
        if (name && lower_copy(name).compare(0, lowered.size(), lowered) == 0) {
            return name;
        }
    }
    return std::string();
}

namespace {

const char* device_type_name(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return "cpu";
        case GGML_BACKEND_DEVICE_TYPE_GPU:
            return "gpu";
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            return "igpu";
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return "accel";
        default:
            return "other";
    }
}

// The bounds a test holds CPU devices to, in place of the process's own.
std::atomic<const sd::platform::ProcessMemory*> g_process_memory_for_tests{nullptr};

}  // namespace

// Only the pointer is kept, so the object must stay alive until another value is set. Passing
// nullptr returns to the process's own bounds.
void sd_backend_set_process_memory_for_tests(const sd::platform::ProcessMemory* memory) {
    g_process_memory_for_tests.store(memory);
}

// ggml reports the machine's memory for a CPU device, yet the process may be held to less, so both
// figures are cut to its limit. With 64 GB total, 40 GB free, a limit of 16 GB and 10 GB
// available, the result is 16 GB total and 10 GB free. A limit of 0 leaves ggml's figures alone,
// and a null device gives 0 for both. Both output pointers must be valid.
void sd_backend_dev_memory(ggml_backend_dev_t dev, size_t* free_bytes, size_t* total_bytes) {
    size_t free_b = 0, total_b = 0;
    if (dev) {
        ggml_backend_dev_memory(dev, &free_b, &total_b);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
            const sd::platform::ProcessMemory* set = g_process_memory_for_tests.load();
            const sd::platform::ProcessMemory& memory = set ? *set : sd::platform::process_memory();
            const uint64_t limit = memory.limit().bytes;
            if (limit > 0) {
                // The total is cut first because the free figure is then bounded by it, which
                // keeps free from exceeding total.
                total_b = static_cast<size_t>(std::min<uint64_t>(total_b, limit));
                free_b  = static_cast<size_t>(std::min<uint64_t>({free_b, total_b, memory.available()}));
            }
        }
    }
    *free_bytes  = free_b;
    *total_bytes = total_b;
}

// Yields entries like "CPU (cpu, 1536.00 MB free of 2048.00 MB)" joined by ", ", or "none" when no
// device is registered. A CPU device shows the bounded figures from sd_backend_dev_memory.
std::string sd_backend_device_list_text() {
    ggml_backend_load_all_once();
    std::string text;
    const size_t n = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!dev) {
            continue;
        }
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        sd_backend_dev_memory(dev, &free_bytes, &total_bytes);
        char memory[96];
        std::snprintf(memory, sizeof(memory), "%.2f MB free of %.2f MB", free_bytes / (1024.0 * 1024.0),
                      total_bytes / (1024.0 * 1024.0));
        std::string name = device_name(dev);
        text += (text.empty() ? "" : ", ") + (name.empty() ? std::string("(unnamed)") : name) + " (" +
                device_type_name(ggml_backend_dev_type(dev)) + ", " + memory + ")";
    }
    return text.empty() ? std::string("none") : text;
}

std::string sd_backend_not_found_message(const std::string& spec) {
    return "backend '" + spec + "' was not found; devices: " + sd_backend_device_list_text();
}

// Opens a new backend on each call, which the caller owns and must free. Direct matches on the
// device or registry name come first; loose forms such as "gpu", "auto" or a prefix then go
// through sd_backend_resolve_name. Blank text lets ggml choose its best device, and null is
// returned when nothing matches.
ggml_backend_t init_named_backend(const std::string& spec) {
    ggml_backend_load_all_once();
    LOG_DEBUG("Initializing backend: %s", spec.c_str());
    std::string trimmed = trim_copy(spec);
    if (trimmed.empty()) {
        return ggml_backend_init_best();
    }
    ggml_backend_dev_t dev = resolve_device_by_name(trimmed);
    if (!dev) {
        dev = resolve_first_device_by_registry_name(trimmed);
    }
    if (dev) {
        return ggml_backend_dev_init(dev, nullptr);
    }
    std::string canonical = sd_backend_resolve_name(trimmed);
    dev                   = resolve_device_by_name(canonical);
    // The resolved name can be a registry name when the device itself has no name, hence the
    // second kind of lookup here as well.
    if (!dev) {
        dev = resolve_first_device_by_registry_name(canonical);
    }
    if (dev) {
        return ggml_backend_dev_init(dev, nullptr);
    }
    if (!canonical.empty()) {
        return ggml_backend_init_by_name(canonical.c_str(), nullptr);
    }
    return nullptr;
}

// Tries the device from SD_VK_DEVICE, then the preferred device, then the CPU, and returns null
// only when the CPU cannot be opened either. A bad or unusable variable costs a warning, not a
// failure. The device listing is logged on the first call only, but a new backend is opened each
// time and belongs to the caller.
ggml_backend_t sd_get_default_backend() {
    ggml_backend_load_all_once();
    std::call_once(g_device_list_once, []() {
        size_t n = ggml_backend_dev_count();
        if (n == 0) {
            LOG_ERROR("No devices found!");
            return;
        }
        LOG_DEBUG("Found %zu backend devices:", n);
        for (size_t i = 0; i < n; ++i) {
            LOG_DEBUG("#%zu: %s", i, device_name(ggml_backend_dev_get(i)).c_str());
        }
    });

    ggml_backend_t backend = nullptr;
    if (const char* env = std::getenv("SD_VK_DEVICE")) {
        // strtoull reports overflow through errno and does not clear it on success, so a value
        // left by an earlier call would look like a range error without this reset.
        errno         = 0;
        char* end     = nullptr;
        unsigned long long value = std::strtoull(env, &end, 10);
        if (end == env) {
            LOG_WARN("SD_VK_DEVICE environment variable is not a valid integer (%s). Falling back to the default device.",
                     env);
        } else if (errno == ERANGE) {
            LOG_WARN("SD_VK_DEVICE environment variable value is out of range for `unsigned long long` type (%s). "
                     "Falling back to the default device.",
                     env);
        } else {
            // The number becomes a device name, so SD_VK_DEVICE=1 asks for "Vulkan1". The name is
            // resolved before it is opened so that the log can tell a missing device from one that
            // failed to start.
            std::string name = "Vulkan" + std::to_string(value);
            if (!sd_backend_resolve_name(name).empty()) {
                LOG_INFO("Selecting %s as main device by env var SD_VK_DEVICE", name.c_str());
                backend = init_named_backend(name);
                if (!backend) {
                    LOG_WARN("Device %s requested by SD_VK_DEVICE failed to init. Falling back to the default device.",
                             name.c_str());
                }
            } else {
                LOG_WARN("Device %s requested by SD_VK_DEVICE was not found. Falling back to the default device.",
                         name.c_str());
            }
        }
    }

    if (!backend) {
        std::string name = get_default_backend_name();
        backend          = init_named_backend(name);
        if (!backend) {
            if (!name.empty()) {
                LOG_WARN("device %s failed to init", name.c_str());
            }
            LOG_WARN("loading CPU backend");
            ggml_backend_load_all_once();
            backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
            if (!backend) {
                return nullptr;
            }
        }
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_DEBUG("Using CPU backend");
    }
    return backend;
}

// ---------------------------------------------------------------- RPC servers

namespace {

// "127.x.x.x:port", "localhost:port" or "[::1]:port"
bool is_loopback_endpoint(const std::string& endpoint) {
    const std::string e = lower_copy(endpoint);
    // With a start position of 0, rfind can match only at the beginning of the string, so these
    // are prefix tests. The colon in "localhost:" keeps longer host names that begin with the same
    // letters from matching.
    return e.rfind("127.", 0) == 0 || e.rfind("localhost:", 0) == 0 || e.rfind("[::1]:", 0) == 0;
}

}  // namespace

// Registers the servers through the given RPC registry. Endpoints are trimmed,
// empty items skipped, an endpoint already registered through this registry
// (in this list or an earlier call) is not registered again, and a server the
// registry cannot reach (null registry) is reported and never registered.
bool add_rpc_devices_with_registry(const std::string& servers, ggml_backend_reg_t rpc_reg) {
    // The set lives for the whole process and is guarded by the mutex, which stays locked while
    // servers are contacted. Overlapping calls therefore wait for each other, and the same
    // endpoint cannot pass the lookup twice before it is inserted.
    static std::mutex mutex;
    static std::set<std::pair<ggml_backend_reg_t, std::string>> registered;

    std::string list = trim_copy(servers);
    // A blank list succeeds before the registry is looked at, so a setup without RPC servers
    // doesn't need the RPC backend.
    if (list.empty()) {
        return true;
    }
    if (!rpc_reg) {
        LOG_ERROR("RPC backend not found, cannot add RPC servers");
        return false;
    }
    typedef ggml_backend_reg_t (*add_server_fn_t)(const char* endpoint);
    // The function is looked up by name at run time because the RPC backend may sit in a
    // dynamically loaded library that this code is not linked against.
    auto add_server = reinterpret_cast<add_server_fn_t>(
        ggml_backend_reg_get_proc_address(rpc_reg, "ggml_backend_rpc_add_server"));
    if (!add_server) {
        LOG_ERROR("RPC backend does not have ggml_backend_rpc_add_server function, cannot add RPC servers");
        return false;
    }
    bool ok = true;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& raw : split_copy(list, ',')) {
        std::string endpoint = trim_copy(raw);
        if (endpoint.empty()) {
            continue;
        }
        auto key = std::make_pair(rpc_reg, endpoint);
        if (registered.count(key)) {
            LOG_DEBUG("RPC server %s is already registered", endpoint.c_str());
            continue;
        }
        if (!is_loopback_endpoint(endpoint)) {
            LOG_WARN("RPC server %s is not on this machine: RPC peers can read and write this process's tensors, "
                     "use trusted hosts only",
                     endpoint.c_str());
        }
        LOG_INFO("Adding RPC server: %s", endpoint.c_str());
        ggml_backend_reg_t reg = add_server(endpoint.c_str());
        // One unreachable server makes the result false but does not stop the others from being
        // added. Its key is not stored, so a later call with the same endpoint tries it again.
        if (!reg) {
            LOG_ERROR("RPC server %s could not be reached; it was not added", endpoint.c_str());
            ok = false;
            continue;
        }
        ggml_backend_register(reg);
        registered.insert(key);
    }
    return ok;
}

// Doesn't load any backend itself, so the RPC backend must be registered by the time of the call;
// if it isn't, a non-blank list gives false.
bool add_rpc_devices(const std::string& servers) {
    if (trim_copy(servers).empty()) {
        return true;
    }
    return add_rpc_devices_with_registry(servers, ggml_backend_reg_by_name("RPC"));
}

// ---------------------------------------------------------------- backend questions

bool sd_backend_is(ggml_backend_t backend, const std::string& word) {
    // Matches a part of the device name without regard to case, so "cuda" is true for "CUDA0". An
    // empty word matches any device that has a name.
    if (!backend) {
        return false;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) {
        return false;
    }
    const char* name = ggml_backend_dev_name(dev);
    if (!name) {
        return false;
    }
    return lower_copy(name).find(lower_copy(word)) != std::string::npos;
}

bool sd_backend_is_cpu(ggml_backend_t backend) {
    if (!backend) {
        return false;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    return dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

// The new backend belongs to the caller and is not entered in any manager's cache.
ggml_backend_t sd_backend_cpu_init() {
    ggml_backend_load_all_once();
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

namespace {

// The thread count last set per CPU backend (ggml keeps it without a way
// to read it back); graphs planned by the engine use it.
std::mutex g_cpu_threads_mutex;
std::unordered_map<ggml_backend_t, int> g_cpu_threads;

void record_cpu_threads(ggml_backend_t backend, int n_threads) {
    std::lock_guard<std::mutex> lock(g_cpu_threads_mutex);
    g_cpu_threads[backend] = n_threads;
}

// A recorded count of 0 or less is treated like a missing one and gives ggml's default, so the
// planner gets a positive number.
int cpu_threads_of(ggml_backend_t backend) {
    std::lock_guard<std::mutex> lock(g_cpu_threads_mutex);
    auto it = g_cpu_threads.find(backend);
    return it != g_cpu_threads.end() && it->second > 0 ? it->second : GGML_DEFAULT_N_THREADS;
}

}  // namespace

// Sets the count in the backend and also records it here, because sd_backend_graph_compute plans
// with the recorded number. A count set directly through ggml would be missed by those graphs.
// Returns false, with nothing recorded, for a backend that isn't a CPU one or lacks the setter.
bool sd_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    if (!sd_backend_is_cpu(backend)) {
        return false;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
    if (!reg) {
        return false;
    }
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (!fn) {
        return false;
    }
    fn(backend, n_threads);
    record_cpu_threads(backend, n_threads);
    return true;
}

// ---------------------------------------------------------------- memory and cancellation

ggml_context* sd_ggml_context_new(size_t mem_size, bool no_alloc) {
    // malloc's alignment covers what ggml asks of a context buffer.
    static_assert(alignof(std::max_align_t) >= 16, "context buffers need 16-byte alignment");
    // malloc(0) may return null, which would be mistaken for lack of memory, so an empty request
    // is raised to 16 bytes.
    const size_t size = mem_size > 0 ? mem_size : 16;
    void* buffer      = std::malloc(size);
    if (buffer == nullptr) {
        return nullptr;
    }
    ggml_init_params params;
    params.mem_size   = size;
    // ggml does not free a buffer it was handed, so a context made here must be released with
    // sd_ggml_context_free; plain ggml_free would leak the buffer. Supplying the buffer also lets
    // an allocation failure come back as null.
    params.mem_buffer = buffer;
    params.no_alloc   = no_alloc;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        std::free(buffer);
    }
    return ctx;
}

void sd_ggml_context_free(ggml_context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The buffer's address has to be read before ggml_free, since the context can't be asked for
    // it afterwards; the buffer itself goes last.
    void* buffer = ggml_get_mem_buffer(ctx);
    ggml_free(ctx);
    std::free(buffer);
}

SDInsufficientMemory::SDInsufficientMemory(const char* what_for, size_t bytes) {
    std::snprintf(text_, sizeof(text_), "insufficient memory for %s (%.2f MB)", what_for != nullptr ? what_for : "",
                  static_cast<double>(bytes) / 1024.0 / 1024.0);
}

namespace {

// ggml calls this between nodes and stops the graph when it returns true. The request is looked up
// through the calling thread's state, so the data pointer isn't needed.
bool abort_trampoline(void* /*data*/) {
    return sd_graph_abort_requested();
}

// The CPU work buffer of the graphs this thread computes: kept between
// graphs (sampling steps need the same size again), grown when a graph
// needs more.
struct WorkBuffer {
    uint8_t* data = nullptr;
    size_t size   = 0;
    ~WorkBuffer() { release(); }
    void release() {
        std::free(data);
        data = nullptr;
        size = 0;
    }
    bool reserve(size_t need) {
        if (need <= size) {
            return true;
        }
        // The old block is freed before the new one is requested: its contents are scratch data,
        // and holding both would raise the peak. If malloc then fails, data is null and size is 0,
        // so a later reserve starts from a consistent state.
        release();
        data = static_cast<uint8_t*>(std::malloc(need));
        if (data == nullptr) {
            return false;
        }
        size = need;
        return true;
    }
};

thread_local WorkBuffer t_work_buffer;

// The compute threads known to start for this thread's graphs: ggml's
// OpenMP runtime keeps the threads of a graph for the next ones, and ends
// the process when it cannot start one (no address space left for its
// stack, a per-user thread limit).
thread_local int t_threads_started = 1;
// The reduced thread count last warned about, so that a lasting shortage is logged once per thread
// and not for each graph; a different count is reported again.
thread_local int t_threads_warned  = 0;

#if !defined(_WIN32)
void* probe_thread(void*) {
    return nullptr;
}
#endif

// How many of n compute threads (the calling one among them) can start:
// the others are started together, as the runtime would, and joined. Their
// stacks stay in the C library's cache for the runtime's threads.
int startable_compute_threads(int n) {
#if defined(_WIN32)
    return n;
#else
    // A count that has started in full before on this thread is not probed again, and a single
    // thread needs no probe because it is the calling one.
    if (n <= t_threads_started) {
        return n;
    }
    constexpr int kMaxProbe = 512;
    pthread_t started[kMaxProbe];
    int count = 0;
    // The threads are joined only after the loop, as an unjoined thread keeps its stack; joining
    // each one at once would test for a single stack instead of all of them together.
    while (count + 1 < n && count < kMaxProbe && pthread_create(&started[count], nullptr, probe_thread, nullptr) == 0) {
        count++;
    }
    for (int i = 0; i < count; i++) {
        pthread_join(started[i], nullptr);
    }
    // If both bounds still hold, the loop ended because pthread_create failed, and count plus the
    // calling thread is the answer. For n = 8 with the fourth creation failing, count is 3 and the
    // result is 4. Reaching kMaxProbe isn't a failure, so n is returned as asked.
    const int startable = count + 1 < n && count < kMaxProbe ? count + 1 : n;
    // Only a full success is remembered; after a shortage the next graph probes again and can
    // return to the wanted count once resources are free.
    if (startable == n) {
        t_threads_started = n;
    }
    return startable;
#endif
}

// A CPU backend of the CPU backend library this engine is linked with: only
// those can be computed through our own plan.
bool is_linked_cpu_backend(ggml_backend_t backend) {
    if (!sd_backend_is_cpu(backend)) {
        return false;
    }
    return ggml_backend_dev_backend_reg(ggml_backend_get_device(backend)) == ggml_backend_cpu_reg();
}

}  // namespace

// For the linked CPU backend it settles the thread count, plans, gets the work buffer and computes
// on the calling thread. It returns ABORTED when a stop was requested and ALLOC_FAILED when the
// buffer can't be had. Other backends are handed straight to ggml, without the abort check made
// here.
enum ggml_status sd_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* graph) {
    if (!is_linked_cpu_backend(backend)) {
        return ggml_backend_graph_compute(backend, graph);
    }
    if (sd_graph_abort_requested()) {
        return GGML_STATUS_ABORTED;
    }
    int n_threads     = cpu_threads_of(backend);
    // This must come before planning, because the plan fixes the thread count and the work size
    // that goes with it.
    const int startable = startable_compute_threads(n_threads);
    if (startable < n_threads) {
        if (t_threads_warned != startable) {
            LOG_WARN("insufficient memory to start %d compute threads: computing with %d", n_threads, startable);
            t_threads_warned = startable;
        }
        n_threads = startable;
    }
    // ggml's CPU backend would allocate the work buffer with new[] and, when
    // that throws, keep the freed pointer for the next graph.
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, nullptr);
    if (!t_work_buffer.reserve(plan.work_size)) {
        LOG_ERROR("insufficient memory for the graph work buffer (%.2f MB)",
                  static_cast<double>(plan.work_size) / 1024.0 / 1024.0);
        return GGML_STATUS_ALLOC_FAILED;
    }
    // The kept buffer may be larger than this graph needs, or left over when the graph needs none;
    // ggml wants a non-null pointer only for a non-zero work size.
    plan.work_data           = plan.work_size > 0 ? t_work_buffer.data : nullptr;
    plan.abort_callback      = sd_graph_abort_scope_active() ? abort_trampoline : nullptr;
    plan.abort_callback_data = nullptr;
    plan.use_ref             = false;
    // Has to stay a named object: it must live until ggml_graph_compute has returned, and an
    // unnamed temporary would be destroyed at the end of its own line.
    const SDGraphNodeAbortMark mark(plan.abort_callback != nullptr);
    return ggml_graph_compute(graph, &plan);
}

// Returns whether the callback is now installed. Calling it with bind false, or outside an abort
// scope, clears any callback set earlier, so a caller that bound one should unbind it before its
// scope ends.
bool sd_backend_bind_abort(ggml_backend_t backend, bool bind) {
    if (!is_linked_cpu_backend(backend)) {
        return false;
    }
    // The scheduler computes on the binding thread, which the trampoline
    // reads its scope from.
    const bool bound = bind && sd_graph_abort_scope_active();
    ggml_backend_cpu_set_abort_callback(backend, bound ? abort_trampoline : nullptr, nullptr);
    return bound;
}

// Affects only the calling thread's buffer; other threads keep theirs until they release them or
// exit. The next graph that needs work space allocates again.
void sd_release_graph_work_buffer() {
    t_work_buffer.release();
}

namespace {

// Computes nodes [i0, i1] of a graph as a graph of their own (the nodes are the
// graph's tensors; nothing is copied).
enum ggml_status compute_node_range(ggml_backend_t backend, struct ggml_cgraph* graph, int i0, int i1) {
    // Both ends are included, so i0 = 3 and i1 = 5 make 3 nodes; i1 must not be below i0.
    const int count = i1 - i0 + 1;
    ggml_context* ctx =
        sd_ggml_context_new(ggml_graph_overhead_custom(static_cast<size_t>(count), false) + 1024, true);
    if (!ctx) {
        LOG_ERROR("insufficient memory for a graph of %d nodes", count);
        return GGML_STATUS_ALLOC_FAILED;
    }
    ggml_cgraph* view = ggml_new_graph_custom(ctx, static_cast<size_t>(count), false);
    for (int i = i0; i <= i1; ++i) {
        ggml_graph_add_node(view, ggml_graph_node(graph, i));
    }
    enum ggml_status status = sd_backend_graph_compute(backend, view);
    // The partial graph lives inside this context, so it can be freed only once the computation
    // has returned.
    sd_ggml_context_free(ctx);
    return status;
}

}  // namespace

// Asks the callback about each node in turn (second argument true) and computes up to and
// including the first one it wants, then calls it again with false so it can look at the result.
// With 6 nodes and interest in node 2 alone, nodes 0 to 2 run, node 2 is shown, then 3 to 5 run
// unshown. Returning false from the second kind of call ends the graph with ABORTED. An empty
// graph succeeds.
enum ggml_status sd_backend_graph_compute_with_eval_callback(ggml_backend_t backend,
                                                             struct ggml_cgraph* graph,
                                                             sd_backend_eval_callback_t callback,
                                                             void* user_data) {
    if (!callback) {
        return sd_backend_graph_compute(backend, graph);
    }
    const int n = ggml_graph_n_nodes(graph);
    int start   = 0;
    while (start < n) {
        int end     = start;
        bool wanted = callback(ggml_graph_node(graph, end), true, user_data);
        // Unwanted nodes are gathered into one range to avoid a separate computation for each. The
        // loop also ends at the last node, where wanted may still be false.
        while (!wanted && end < n - 1) {
            ++end;
            wanted = callback(ggml_graph_node(graph, end), true, user_data);
        }
        enum ggml_status status = compute_node_range(backend, graph, start, end);
        if (status != GGML_STATUS_SUCCESS) {
            ggml_backend_synchronize(backend);
            return status;
        }
        // The backend must have finished before the callback reads the node's data.
        ggml_backend_synchronize(backend);
        if (wanted && !callback(ggml_graph_node(graph, end), false, user_data)) {
            ggml_backend_synchronize(backend);
            return GGML_STATUS_ABORTED;
        }
        start = end + 1;
    }
    ggml_backend_synchronize(backend);
    return GGML_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- system information

std::string sd_build_system_info_text(ggml_backend_dev_t cpu_device) {
    std::string text = "System Info: \n";
    if (!cpu_device) {
        LOG_WARN("unable to get CPU features");
        return text;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu_device);
    auto get_features      = reg ? reinterpret_cast<ggml_backend_get_features_t>(
                                  ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                 : nullptr;
    if (!get_features) {
        LOG_WARN("unable to get CPU features");
        return text;
    }
    const ggml_backend_feature* features = get_features(reg);
    // ggml ends the feature array with an entry whose name is null, which is what stops the loop.
    for (; features && features->name && features->value; ++features) {
        text += "   ";
        text += features->name;
        text += " = ";
        text += features->value;
        text += " | ";
    }
    return text;
}

// The text is built once and not changed afterwards, so the returned pointer stays valid while the
// process runs; the caller must not free it.
const char* sd_get_system_info(void) {
    static std::string text;
    static std::once_flag once;
    std::call_once(once, []() {
        ggml_backend_load_all_once();
        text = sd_build_system_info_text(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    });
    return text.c_str();
}

// ---------------------------------------------------------------- backend manager

void SDBackendHandleDeleter::operator()(ggml_backend* backend) const {
    if (backend) {
        ggml_backend_free(backend);
    }
}

SDBackendManager::~SDBackendManager() {
    reset();
}

// Frees the cached backends, so handles given out earlier by this manager become invalid and must
// no longer be in use.
void SDBackendManager::reset() {
    cache_.clear();
    runtime_ = SDBackendAssignment();
    params_  = SDBackendAssignment();
    split_   = SDBackendAssignment();
}

// Starts with a reset, so a second init also invalidates earlier handles. Null strings count as
// empty. Names are checked here but no backend is opened; that waits for the first request. After
// a failure the parsed assignments may be partly filled, so the manager should be initialised
// again before use.
bool SDBackendManager::init(const char* runtime, const char* params, const char* split_mode, std::string* error) {
    reset();
    if (!sd_parse_backend_assignment(runtime ? runtime : "", &runtime_, error)) {
        return false;
    }
    if (!sd_parse_backend_assignment(params ? params : "", &params_, error)) {
        return false;
    }
    if (!sd_parse_backend_assignment(split_mode ? split_mode : "", &split_, error)) {
        return false;
    }
    return validate(error);
}

namespace {

bool spec_resolves(const std::string& spec) {
    if (!sd_backend_resolve_name(spec).empty()) {
        return true;
    }
    return resolve_first_device_by_registry_name(spec) != nullptr;
}

bool fail_with(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
    return false;
}

// Checks one spec or an '&' list. Each list item must name a real device: "cuda0&auto" is refused,
// and so is "&", which has no items. Being resolvable is not the same as being able to start, so
// opening the backend can still fail later.
bool check_runtime_spec(const std::string& spec, std::string* error) {
    if (spec.find('&') != std::string::npos) {
        auto pieces = split_device_list(spec);
        if (pieces.empty()) {
            return fail_with(error, "invalid backend device list '" + spec + "'");
        }
        for (const auto& piece : pieces) {
            if (is_default_backend_token(piece)) {
                return fail_with(error, "default backend token is not allowed in a device list '" + spec + "'");
            }
            if (is_disk_backend_token(piece)) {
                return fail_with(error, "backend 'disk' is only supported by params_backend");
            }
            if (!spec_resolves(piece)) {
                return fail_with(error, sd_backend_not_found_message(piece));
            }
        }
        return true;
    }
    if (is_default_backend_token(spec)) {
        return true;
    }
    if (is_disk_backend_token(spec)) {
        return fail_with(error, "backend 'disk' is only supported by params_backend");
    }
    if (!spec_resolves(spec)) {
        return fail_with(error, sd_backend_not_found_message(spec));
    }
    return true;
}

bool check_params_spec(const std::string& spec, std::string* error) {
    // "disk" has to be accepted before the device lookup, since it names no device and would be
    // reported as not found.
    if (is_disk_backend_token(spec)) {
        return true;
    }
    if (spec.find('&') != std::string::npos) {
        return fail_with(error, "params_backend does not accept device lists ('" + spec + "')");
    }
    if (is_default_backend_token(spec)) {
        return true;
    }
    if (!spec_resolves(spec)) {
        return fail_with(error, sd_backend_not_found_message(spec));
    }
    return true;
}

bool check_split_spec(const std::string& spec, std::string* error) {
    std::string t = lower_copy(trim_copy(spec));
    if (t.empty() || t == "layer" || t == "row") {
        return true;
    }
    return fail_with(error, "invalid split mode '" + spec + "' (expected layer or row)");
}

bool device_is_cpu(ggml_backend_t backend) {
    return sd_backend_is_cpu(backend);
}

}  // namespace

// Checks the defaults first, then the per-module entries, and stops at the first problem, so error
// describes just one of them.
bool SDBackendManager::validate(std::string* error) const {
    if (!check_runtime_spec(runtime_.default_spec, error)) {
        return false;
    }
    if (!check_params_spec(params_.default_spec, error)) {
        return false;
    }
    if (!check_split_spec(split_.default_spec, error)) {
        return false;
    }
    for (const auto& kv : runtime_.module_specs) {
        if (!check_runtime_spec(kv.second, error)) {
            return false;
        }
    }
    for (const auto& kv : params_.module_specs) {
        if (!check_params_spec(kv.second, error)) {
            return false;
        }
    }
    for (const auto& kv : split_.module_specs) {
        if (!check_split_spec(kv.second, error)) {
            return false;
        }
    }
    return true;
}

// Returns one shared handle per device, owned by the cache, so callers must not free it. Entries
// are keyed by lower-case device name: "cuda", "CUDA0" and "gpu" lead to the same backend when
// CUDA0 is the first GPU. The cache has no lock, so calls on one manager must not overlap between
// threads.
ggml_backend_t SDBackendManager::init_cached_backend(const std::string& spec) {
    std::string key = lower_copy(sd_backend_resolve_name(spec));
    bool is_default = is_default_backend_token(spec);
    if (key.empty()) {
        // An unresolved default spec is let through because sd_get_default_backend has further
        // fallbacks of its own; any other unresolved spec is an error.
        if (!is_default) {
            LOG_ERROR("%s", sd_backend_not_found_message(spec).c_str());
            return nullptr;
        }
    } else {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            return it->second.get();
        }
    }
    ggml_backend_t backend = is_default ? sd_get_default_backend() : init_named_backend(sd_backend_resolve_name(spec));
    if (!backend) {
        LOG_ERROR("failed to initialize backend '%s'", spec.c_str());
        return nullptr;
    }
    // The key is taken from the backend actually opened, since SD_VK_DEVICE or a fallback can lead
    // to a different device than the resolved name suggests.
    std::string store_key;
    if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
        store_key = lower_copy(safe_str(ggml_backend_dev_name(dev)));
    } else {
        store_key = lower_copy(safe_str(ggml_backend_name(backend)));
    }
    if (store_key.empty()) {
        store_key = key;
    }
    if (store_key.empty()) {
        store_key = lower_copy(trim_copy(spec));
    }
    // The device may already be cached although the first lookup missed. With SD_VK_DEVICE=1 and
    // Vulkan0 as the preferred device, the default spec looks for "vulkan0", opens Vulkan1 and
    // finds "vulkan1" from last time; the duplicate is freed and the first handle stays in use.
    auto it = cache_.find(store_key);
    if (it != cache_.end()) {
        ggml_backend_free(backend);
        return it->second.get();
    }
    ggml_backend_t raw = backend;
    cache_.emplace(store_key, std::unique_ptr<ggml_backend, SDBackendHandleDeleter>(backend));
    return raw;
}

// Takes the first device of a list as the main one, so "cuda0&cuda1" gives CUDA0. An unset module
// passes an empty spec on, which means the default device.
ggml_backend_t SDBackendManager::runtime_backend(SDBackendModule module) {
    auto pieces = split_device_list(module_assignment_name(runtime_, module));
    return init_cached_backend(pieces.empty() ? std::string() : pieces.front());
}

// Keeps the listed order and drops repeats by handle, so "cuda&cuda0" gives one entry when both
// mean CUDA0. Devices that fail to start are logged and left out; if none remain the main backend
// is tried, and the result is empty when that fails as well.
std::vector<ggml_backend_t> SDBackendManager::runtime_backends(SDBackendModule module) {
    std::vector<ggml_backend_t> out;
    for (const auto& piece : split_device_list(module_assignment_name(runtime_, module))) {
        ggml_backend_t backend = init_cached_backend(piece);
        if (!backend) {
            LOG_ERROR("failed to initialize backend '%s' for module %s", piece.c_str(), sd_backend_module_name(module));
            continue;
        }
        bool seen = false;
        for (ggml_backend_t b : out) {
            seen = seen || b == backend;
        }
        if (!seen) {
            out.push_back(backend);
        }
    }
    if (out.empty()) {
        if (ggml_backend_t backend = runtime_backend(module)) {
            out.push_back(backend);
        }
    }
    return out;
}

ggml_backend_t SDBackendManager::params_backend(SDBackendModule module) {
    std::string spec = module_assignment_name(params_, module);
    // Only an unset spec or "disk" follows the runtime backend. An explicit "auto" doesn't: with
    // runtime "cpu" and params "auto", the parameters go to the default device, which may be a
    // GPU.
    if (spec.empty() || is_disk_backend_token(spec)) {
        return runtime_backend(module);
    }
    return init_cached_backend(spec);
}

bool SDBackendManager::params_backend_is_disk(SDBackendModule module) const {
    return is_disk_backend_token(module_assignment_name(params_, module));
}

bool SDBackendManager::params_backend_follows_runtime(SDBackendModule module) const {
    return module_assignment_name(params_, module).empty();
}

// Anything other than "row", including an unset value, means splitting by layer.
SDBackendSplitMode SDBackendManager::split_mode(SDBackendModule module) const {
    return lower_copy(trim_copy(module_assignment_name(split_, module))) == "row" ? SD_BACKEND_SPLIT_ROW
                                                                                 : SD_BACKEND_SPLIT_LAYER;
}

// Opens the backend if it isn't cached yet, so this question can be slow the first time; a backend
// that fails to open gives false.
bool SDBackendManager::params_backend_is_cpu(SDBackendModule module) {
    return device_is_cpu(params_backend(module));
}

bool SDBackendManager::runtime_backend_is_cpu(SDBackendModule module) {
    return device_is_cpu(runtime_backend(module));
}

bool SDBackendManager::runtime_backend_supports_host_buffer(SDBackendModule module) {
    ggml_backend_t backend = runtime_backend(module);
    if (!backend) {
        return false;
    }
    if (device_is_cpu(backend)) {
        return true;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) {
        return false;
    }
    ggml_backend_dev_props props;
    // Zeroed first so that a capability the device doesn't fill in reads as false.
    std::memset(&props, 0, sizeof(props));
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

// Returns null when the backend's registry offers no split buffers, which the caller must expect.
// The fractions are given per device, in the registry's order.
ggml_backend_buffer_type_t SDBackendManager::split_buffer_type(ggml_backend_t backend,
                                                               const std::vector<float>& fractions) {
    if (!backend) {
        return nullptr;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) {
        return nullptr;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (!reg) {
        return nullptr;
    }
    auto fn = reinterpret_cast<ggml_backend_split_buffer_type_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_split_buffer_type"));
    if (!fn) {
        return nullptr;
    }
    // The split function counts devices within its own registry, not across ggml's global list. If
    // the registry holds CUDA0 and CUDA1 and the backend runs on CUDA1, the index is 1, whatever
    // other devices are registered.
    int main_device = -1;
    for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
        if (ggml_backend_reg_dev_get(reg, i) == dev) {
            main_device = static_cast<int>(i);
            break;
        }
    }
    if (main_device < 0) {
        return nullptr;
    }
    // The function receives a bare pointer without a length and reads as many entries as its
    // backend supports, so the array is padded with zeros to at least 64. Three fractions give 3
    // values followed by 61 zeros.
    std::vector<float> split(std::max<size_t>(64, fractions.size()), 0.0f);
    std::copy(fractions.begin(), fractions.end(), split.begin());
    return fn(main_device, split.data());
}
