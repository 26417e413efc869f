#pragma once
// A backend registry for tests whose devices compute on the CPU but report a
// scripted name, type and free memory, may refuse operations or backend
// creation, and may offer the registry procedures the engine looks up.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"

namespace fake {

struct DeviceSpec {
    std::string name;
    std::string description = "fake device";
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    size_t free_bytes  = 0;
    size_t total_bytes = 0;
    bool refuse_init   = false;
    bool host_ptr      = false;
    // ops this device refuses (by ggml op); others as the CPU device answers
    std::vector<enum ggml_op> refused_ops;
};

inline DeviceSpec dev(const std::string& name, size_t free_bytes = 0,
                      enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    DeviceSpec d;
    d.name        = name;
    d.free_bytes  = free_bytes;
    d.total_bytes = free_bytes;
    d.type        = type;
    return d;
}

struct RegistrySpec {
    std::string name;
    std::vector<DeviceSpec> devices;
    bool split_buffer_type = false;
    bool set_n_threads     = false;
    bool features_proc     = false;
    std::vector<std::pair<const char*, const char*>> features;  // terminated for you
    bool rpc_add_server    = false;
};

// Registers itself with ggml on construction and unregisters (with its
// devices) on destruction.
class Registry {
public:
    explicit Registry(RegistrySpec spec, bool register_now = true);
    ~Registry();
    Registry(const Registry&)            = delete;
    Registry& operator=(const Registry&) = delete;

    ggml_backend_reg_t reg() const;
    ggml_backend_dev_t device(size_t i) const;
    void set_free(size_t i, size_t bytes);
    void unregister();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Last call of the split-buffer-type procedure of any fake registry.
struct SplitCall {
    int calls = 0;
    int main_device = -1;
    std::vector<float> fractions;  // the first 8 entries
};
SplitCall& last_split_call();

// The add-server procedure of fake registries: endpoints it was asked for, in
// order; it answers with `rpc_answer(endpoint)` (null: unreachable).
std::vector<std::string>& rpc_add_server_calls();
extern std::function<ggml_backend_reg_t(const std::string&)> rpc_answer;

}  // namespace fake
