#include "fake_registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ggml-cpu.h"

// Layout of ggml's backend interface records for the linked ggml version,
// declared here for the test double only (the engine itself never looks
// inside them). Registration checks the names read back through ggml's
// public accessors.
namespace {

// ggml reaches these functions by their position in the record, so the order and number of fields
// must not change.
struct RegIface {
    const char* (*get_name)(ggml_backend_reg_t);
    size_t (*get_device_count)(ggml_backend_reg_t);
    ggml_backend_dev_t (*get_device)(ggml_backend_reg_t, size_t);
    void* (*get_proc_address)(ggml_backend_reg_t, const char*);
};
struct RegLayout {
    int api_version;
    RegIface iface;
    void* context;
};

// The entries that the Registry constructor does not fill stay null. They must still be declared,
// or the fields after them would move.
struct DevIface {
    const char* (*get_name)(ggml_backend_dev_t);
    const char* (*get_description)(ggml_backend_dev_t);
    void (*get_memory)(ggml_backend_dev_t, size_t*, size_t*);
    enum ggml_backend_dev_type (*get_type)(ggml_backend_dev_t);
    void (*get_props)(ggml_backend_dev_t, struct ggml_backend_dev_props*);
    ggml_backend_t (*init_backend)(ggml_backend_dev_t, const char*);
    ggml_backend_buffer_type_t (*get_buffer_type)(ggml_backend_dev_t);
    ggml_backend_buffer_type_t (*get_host_buffer_type)(ggml_backend_dev_t);
    ggml_backend_buffer_t (*buffer_from_host_ptr)(ggml_backend_dev_t, void*, size_t, size_t);
    bool (*supports_op)(ggml_backend_dev_t, const struct ggml_tensor*);
    bool (*supports_buft)(ggml_backend_dev_t, ggml_backend_buffer_type_t);
    bool (*offload_op)(ggml_backend_dev_t, const struct ggml_tensor*);
    void* event_new;
    void* event_free;
    void* event_synchronize;
};
struct DevLayout {
    DevIface iface;
    ggml_backend_reg_t reg;
    void* context;
};

// Only the two entries needed by name are typed. The rest are carried along as plain pointers, and
// their number fixes where device and context lie in BackendLayout.
struct BackendIface {
    const char* (*get_name)(ggml_backend_t);
    void (*free)(ggml_backend_t);
    void* rest[14];
};
struct BackendLayout {
    ggml_guid_t guid;
    BackendIface iface;
    ggml_backend_dev_t device;
    void* context;
};

}  // namespace

namespace fake {

// The device record's context points back at this object, so it must not move once it is set up.
// The registry therefore holds each one through a unique_ptr.
struct DeviceState {
    DevLayout dev;
    DeviceSpec spec;
    Registry::Impl* owner = nullptr;
};

// Also the target of the context pointer in its own registry record. It lives on the heap, so the
// handles given to ggml keep their address when the vector of devices grows.
struct Registry::Impl {
    RegLayout reg;
    RegistrySpec spec;
    std::vector<std::unique_ptr<DeviceState>> devices;
    std::vector<ggml_backend_feature> features;
    // Makes unregister do its work once, and not at all for a registry that was never registered.
    bool registered = false;
};

namespace {

// Guards g_wrapped, as backends may be started and freed on different threads.
std::mutex g_mutex;
std::unordered_map<ggml_backend_t, ggml_backend_t> g_wrapped;  // wrapper -> CPU backend

// Valid only for handles made by this file: another backend's device has a context of its own
// kind, and the cast does not check.
DeviceState* state_of(ggml_backend_dev_t dev) {
    return static_cast<DeviceState*>(reinterpret_cast<DevLayout*>(dev)->context);
}
Registry::Impl* impl_of(ggml_backend_reg_t reg) {
    return static_cast<Registry::Impl*>(reinterpret_cast<RegLayout*>(reg)->context);
}

const char* reg_get_name(ggml_backend_reg_t reg) {
    return impl_of(reg)->spec.name.c_str();
}
size_t reg_get_device_count(ggml_backend_reg_t reg) {
    return impl_of(reg)->devices.size();
}
ggml_backend_dev_t reg_get_device(ggml_backend_reg_t reg, size_t i) {
    // at() throws for an index beyond the last device instead of returning a wild pointer.
    return reinterpret_cast<ggml_backend_dev_t>(&impl_of(reg)->devices.at(i)->dev);
}

ggml_backend_buffer_type_t split_buffer_type_proc(int main_device, const float* split) {
    auto& c       = last_split_call();
    c.calls      += 1;
    c.main_device = main_device;
    // Reads eight fractions whatever the number of devices, so the caller's array must hold at
    // least eight. A later call replaces them, while the call count adds up.
    c.fractions.assign(split, split + 8);
    // Plain CPU memory: the call is recorded but nothing is divided.
    return ggml_backend_cpu_buffer_type();
}

void set_n_threads_proc(ggml_backend_t backend, int n) {
    ggml_backend_cpu_set_n_threads(backend, n);
}

ggml_backend_reg_t g_features_reg = nullptr;
ggml_backend_feature* features_proc(ggml_backend_reg_t reg) {
    return impl_of(reg)->features.data();
}

ggml_backend_reg_t rpc_add_server_proc(const char* endpoint) {
    // Recorded before the answer is asked for, so endpoints that are turned down appear in the
    // list too.
    rpc_add_server_calls().push_back(endpoint);
    return rpc_answer ? rpc_answer(endpoint) : nullptr;
}

// An entry point is found only if the specification switches it on and the name matches. A null
// result is how ggml callers learn that a backend lacks a feature, so a test can stand in for
// either kind.
void* reg_get_proc(ggml_backend_reg_t reg, const char* name) {
    const RegistrySpec& s = impl_of(reg)->spec;
    if (s.split_buffer_type && std::strcmp(name, "ggml_backend_split_buffer_type") == 0) {
        return reinterpret_cast<void*>(split_buffer_type_proc);
    }
    if (s.set_n_threads && std::strcmp(name, "ggml_backend_set_n_threads") == 0) {
        return reinterpret_cast<void*>(set_n_threads_proc);
    }
    if (s.features_proc && std::strcmp(name, "ggml_backend_get_features") == 0) {
        return reinterpret_cast<void*>(features_proc);
    }
    if (s.rpc_add_server && std::strcmp(name, "ggml_backend_rpc_add_server") == 0) {
        return reinterpret_cast<void*>(rpc_add_server_proc);
    }
    return nullptr;
}

const char* dev_get_name(ggml_backend_dev_t dev) {
    return state_of(dev)->spec.name.c_str();
}
const char* dev_get_description(ggml_backend_dev_t dev) {
    return state_of(dev)->spec.description.c_str();
}
// Read from the specification at each call, so a change made by set_free shows at the next query.
void dev_get_memory(ggml_backend_dev_t dev, size_t* free_bytes, size_t* total) {
    *free_bytes = state_of(dev)->spec.free_bytes;
    *total      = state_of(dev)->spec.total_bytes;
}
enum ggml_backend_dev_type dev_get_type(ggml_backend_dev_t dev) {
    return state_of(dev)->spec.type;
}
void dev_get_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props* props) {
    // Cleared first, so the capabilities not set below read as false.
    std::memset(props, 0, sizeof(*props));
    props->name         = dev_get_name(dev);
    props->description  = dev_get_description(dev);
    props->type         = dev_get_type(dev);
    props->memory_free  = state_of(dev)->spec.free_bytes;
    props->memory_total = state_of(dev)->spec.total_bytes;
    props->caps.buffer_from_host_ptr = state_of(dev)->spec.host_ptr;
}

// Takes the wrapper out of the table, deletes it and then frees the CPU backend behind it. The
// lock covers only the table and is released before ggml is called.
void wrapper_free(ggml_backend_t backend) {
    ggml_backend_t cpu = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_wrapped.find(backend);
        if (it != g_wrapped.end()) {
            cpu = it->second;
            g_wrapped.erase(it);
        }
    }
    // Must be deleted as the type it was created with in dev_init_backend.
    delete reinterpret_cast<BackendLayout*>(backend);
    if (cpu) {
        ggml_backend_free(cpu);
    }
}

ggml_backend_t dev_init_backend(ggml_backend_dev_t dev, const char*) {
    // Lets a test see how the engine copes with a device that is listed but cannot be started.
    if (state_of(dev)->spec.refuse_init) {
        return nullptr;
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) {
        return nullptr;
    }
    auto* src     = reinterpret_cast<BackendLayout*>(cpu);
    // Copies the CPU backend's functions and its context pointer. Both backends then share one
    // context, so the CPU backend has to live until the wrapper is freed.
    auto* wrapper = new BackendLayout(*src);
    // an identity of its own: ggml must not take the wrapper for its CPU backend
    static ggml_guid fake_guid = {0x66, 0x61, 0x6b, 0x65, 0x2d, 0x64, 0x65, 0x76,
                                  0x69, 0x63, 0x65, 0x2d, 0x71, 0x64, 0x00, 0x01};
    wrapper->guid       = &fake_guid;
    // With the copied free function, ggml would run the CPU backend's own cleanup on the wrapper,
    // and the CPU backend itself would never be released.
    wrapper->iface.free = wrapper_free;
    // Makes the backend report the fake device as its own, not the CPU device it was copied from.
    wrapper->device     = dev;
    auto* b             = reinterpret_cast<ggml_backend_t>(wrapper);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_wrapped[b] = cpu;
    return b;
}

ggml_backend_buffer_type_t dev_get_buffer_type(ggml_backend_dev_t) {
    return ggml_backend_cpu_buffer_type();
}

bool dev_supports_op(ggml_backend_dev_t dev, const struct ggml_tensor* op) {
    const auto& refused = state_of(dev)->spec.refused_ops;
    // Refused operations are checked first; for the others the real CPU device decides, since it
    // does the computing. If no CPU device is registered, they count as supported.
    if (std::find(refused.begin(), refused.end(), op->op) != refused.end()) {
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return cpu ? ggml_backend_dev_supports_op(cpu, op) : true;
}

bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    // Accepts any buffer type in host memory, which the CPU code can read directly.
    return ggml_backend_buft_is_host(buft);
}

}  // namespace

SplitCall& last_split_call() {
    // Created at the first call and returned by reference, so a test can clear it before the step
    // it wants to watch.
    static SplitCall call;
    return call;
}

std::vector<std::string>& rpc_add_server_calls() {
    static std::vector<std::string> calls;
    return calls;
}

// Empty until a test sets it; an empty function makes the RPC entry point answer null.
std::function<ggml_backend_reg_t(const std::string&)> rpc_answer;

Registry::Registry(RegistrySpec spec, bool register_now) : impl_(new Impl) {
    impl_->spec                   = std::move(spec);
    impl_->reg.api_version        = 2;
    impl_->reg.iface.get_name     = reg_get_name;
    impl_->reg.iface.get_device_count = reg_get_device_count;
    impl_->reg.iface.get_device   = reg_get_device;
    impl_->reg.iface.get_proc_address = reg_get_proc;
    impl_->reg.context            = impl_.get();
    for (const auto& f : impl_->spec.features) {
        impl_->features.push_back(ggml_backend_feature{f.first, f.second});
    }
    // The closing entry with null pointers: the list is passed on without a length, so readers
    // stop here.
    impl_->features.push_back(ggml_backend_feature{nullptr, nullptr});
    for (const auto& d : impl_->spec.devices) {
        auto st   = std::make_unique<DeviceState>();
        st->spec  = d;
        st->owner = impl_.get();
        // Sets the interface entries not assigned below to null, rather than leaving stray values.
        std::memset(&st->dev, 0, sizeof(st->dev));
        st->dev.iface.get_name        = dev_get_name;
        st->dev.iface.get_description = dev_get_description;
        st->dev.iface.get_memory      = dev_get_memory;
        st->dev.iface.get_type        = dev_get_type;
        st->dev.iface.get_props       = dev_get_props;
        st->dev.iface.init_backend    = dev_init_backend;
        st->dev.iface.get_buffer_type = dev_get_buffer_type;
        st->dev.iface.supports_op     = dev_supports_op;
        st->dev.iface.supports_buft   = dev_supports_buft;
        st->dev.reg                   = reg();
        // The address stays valid after the move below, which hands over the pointer and not the
        // object.
        st->dev.context               = st.get();
        impl_->devices.push_back(std::move(st));
    }
    (void)g_features_reg;
    if (register_now) {
        // Comes last because ggml asks for the devices while it registers. Without registration a
        // test can still use reg() directly, for example as the answer to an RPC call.
        ggml_backend_register(reg());
        impl_->registered = true;
    }
}

Registry::~Registry() {
    // Runs before the records are freed; ggml's global list would otherwise keep pointers to them.
    unregister();
}

void Registry::unregister() {
    if (impl_->registered) {
        ggml_backend_unload(reg());
        impl_->registered = false;
    }
}

ggml_backend_reg_t Registry::reg() const {
    return reinterpret_cast<ggml_backend_reg_t>(&impl_->reg);
}

ggml_backend_dev_t Registry::device(size_t i) const {
    return reinterpret_cast<ggml_backend_dev_t>(&impl_->devices.at(i)->dev);
}

void Registry::set_free(size_t i, size_t bytes) {
    // Changes the free figure only; the total stays as specified.
    impl_->devices.at(i)->spec.free_bytes = bytes;
}

}  // namespace fake
