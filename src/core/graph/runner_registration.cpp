/*
 * Turns one component's parameter map into calls of the register_params service, with a single
 * device, a row split or a layer split as the placement. The choice is made from the module's
 * runtime backends, its split mode and whether the target can be split. A row split that cannot be
 * set up hands the whole target to the layer split, and it does so before it has registered
 * anything. The layer split in turn settles for the first device when the list holds a CPU or the
 * target has no configure_layer_split. The caller's counter is passed through to the service
 * unread.
 */
#include "core/graph/runner_registration.h"

#include "core/graph/layer_split_partition.h"
#include "core/platform/util.h"

namespace sd {

namespace {

// Null is logged here and still returned, so each caller decides what it means: the multi-device
// layer split gives up, the other paths pass it on in the registration.
ggml_backend_t logged_params_backend(SDBackendManager& backends, SDBackendModule module) {
    ggml_backend_t b = backends.params_backend(module);
    if (!b) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
    }
    return b;
}

// The reason is used only in the warning. The result is that of the layer split, so a caller can
// return it directly as its own.
bool fall_back_to_layer_split(const RunnerRegistrationTarget& target,
                              SDBackendModule module,
                              SDBackendManager& backends,
                              const std::vector<ggml_backend_t>& runtime_backends,
                              int residency,
                              const RegistrationServices& services,
                              uint64_t* counter,
                              const char* reason) {
    LOG_WARN("%s: row split unavailable (%s); falling back to layer split", target.description.c_str(), reason);
    return register_layer_split_runner_params(target, module, backends, runtime_backends, residency, services,
                                              counter);
}

// The device_free service takes precedence over the platform query, which lets a caller supply its
// own figures. The total is fetched only because the query fills both values.
size_t free_memory(const RegistrationServices& services, ggml_backend_dev_t dev) {
    if (services.device_free) {
        return services.device_free(dev);
    }
    size_t free_bytes = 0, total = 0;
    sd_backend_dev_memory(dev, &free_bytes, &total);
    return free_bytes;
}

}  // namespace

bool register_runner_params(const RunnerRegistrationTarget& target,
                            SDBackendModule module,
                            SDBackendManager& backends,
                            const RegistrationServices& services,
                            uint64_t* counter) {
    if (!services.register_params) {
        return true;  // no weight manager
    }
    // Worked out once so that whichever path is taken registers the same residency.
    const int residency = backends.params_backend_is_disk(module) ? 0 : 1;
    std::vector<ggml_backend_t> runtime = backends.runtime_backends(module);
    if (runtime.size() > 1) {
        // Both conditions must hold: a splittable target in another module still ends up on one
        // device, with the warning below.
        const bool split_module =
            target.splittable && (module == SD_BACKEND_MODULE_DIFFUSION || module == SD_BACKEND_MODULE_TE);
        if (split_module) {
            if (backends.split_mode(module) == SD_BACKEND_SPLIT_ROW) {
                return register_row_split_runner_params(target, module, backends, runtime, residency, services,
                                                        counter);
            }
            return register_layer_split_runner_params(target, module, backends, runtime, residency, services,
                                                      counter);
        }
        // front() is valid here because this branch needs at least two backends.
        LOG_WARN("%s module does not support multiple runtime backends; using %s", sd_backend_module_name(module),
                 layer_split_backend_device_display_name(runtime.front()).c_str());
    }
    ParamRegistration r;
    r.description     = target.description;
    r.tensors         = target.params;
    r.residency       = residency;
    r.params_backend  = logged_params_backend(backends, module);
    r.compute_backend = backends.runtime_backend(module);
    if (!r.compute_backend) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(module));
    }
    r.usage = target.usage;
    return services.register_params(r, counter);
}

bool register_row_split_runner_params(const RunnerRegistrationTarget& target,
                                      SDBackendModule module,
                                      SDBackendManager& backends,
                                      const std::vector<ggml_backend_t>& runtime_backends,
                                      int residency,
                                      const RegistrationServices& services,
                                      uint64_t* counter) {
    // Captures by reference, which is fine because it is called only while this function runs.
    auto fallback = [&](const char* reason) {
        return fall_back_to_layer_split(target, module, backends, runtime_backends, residency, services, counter,
                                        reason);
    };
    // Each step passes null along, so an empty list, a null backend or a backend without a device
    // all end in the single check of reg.
    ggml_backend_t main_backend = runtime_backends.empty() ? nullptr : runtime_backends.front();
    ggml_backend_dev_t main_dev = main_backend ? ggml_backend_get_device(main_backend) : nullptr;
    ggml_backend_reg_t reg      = main_dev ? ggml_backend_dev_backend_reg(main_dev) : nullptr;
    if (!reg) {
        return fallback("no backend registry");
    }
    const size_t n_reg = ggml_backend_reg_dev_count(reg);
    // Indexed by a device's position in the registry, not in runtime_backends. With three registry
    // devices and runtime backends at positions 2 and 0, slots 0 and 2 are filled and slot 1 stays
    // 0.
    std::vector<float> fractions(n_reg, 0.0f);
    for (ggml_backend_t b : runtime_backends) {
        ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
        // n_reg serves as "not found". A null device skips the search and so ends in the same
        // fallback as a device from another registry.
        size_t index           = n_reg;
        for (size_t i = 0; dev && i < n_reg; ++i) {
            if (ggml_backend_reg_dev_get(reg, i) == dev) {
                index = i;
                break;
            }
        }
        if (index == n_reg) {
            return fallback("devices span different backend registries");
        }
        // Assigned, not added: a device listed twice keeps one share.
        fractions[index] = layer_split_row_fraction(free_memory(services, dev));
    }
    ggml_backend_buffer_type_t buft = backends.split_buffer_type(main_backend, fractions);
    if (!buft) {
        return fallback("backend has no split buffer type");
    }
    if (services.set_split_buffer_type) {
        services.set_split_buffer_type(main_backend, buft);
    }
    std::set<std::string> candidates;
    // An unset callback admits every name, while a callback returning an empty set admits none and
    // leads to the fallback below.
    const bool all_names = !target.row_split_candidates;
    if (!all_names) {
        candidates = target.row_split_candidates();
    }
    std::map<std::string, ggml_tensor*> split_group, rest_group;
    uint64_t split_bytes = 0;
    for (const auto& kv : target.params) {
        const bool candidate = all_names || candidates.count(kv.first) > 0;
        // Without the shape service, no tensor is excluded for its shape.
        const bool shape_ok  = !services.shape_supports_split || services.shape_supports_split(kv.second);
        // A tensor failing any one test goes to rest_group, so the two groups are disjoint and
        // together cover all of target.params.
        if (candidate && layer_split_tensor_block_index(kv.first) >= 0 && shape_ok) {
            split_group[kv.first] = kv.second;
            split_bytes += ggml_nbytes(kv.second);
        } else {
            rest_group[kv.first] = kv.second;
        }
    }
    // Checked before the first registration, so the layer split can register the full map without
    // any tensor being registered twice.
    if (split_group.empty()) {
        return fallback("no row-splittable transformer block weights found");
    }
    LOG_INFO("%s row split: %zu tensors (%.1f MB) split across %zu devices (main %s)", target.description.c_str(),
             split_group.size(), split_bytes / 1048576.0, runtime_backends.size(),
             layer_split_backend_device_display_name(main_backend).c_str());
    // One record serves both calls; between them only the tensors and the row_split flag change,
    // so both groups share backends, residency and usage.
    ParamRegistration r;
    r.description     = target.description;
    r.residency       = residency;
    r.compute_backend = main_backend;
    r.params_backend  = logged_params_backend(backends, module);
    r.usage           = target.usage;
    r.tensors         = split_group;
    r.row_split       = true;
    // If the split group is refused, the rest is not attempted.
    if (!services.register_params(r, counter)) {
        return false;
    }
    r.tensors   = rest_group;
    r.row_split = false;
    return services.register_params(r, counter);
}

// Registers all tensors in one call whichever branch is taken; the per-device division is not made
// here. The component is configured before registration, so a false result can leave it already
// configured.
bool register_layer_split_runner_params(const RunnerRegistrationTarget& target,
                                        SDBackendModule module,
                                        SDBackendManager& backends,
                                        const std::vector<ggml_backend_t>& runtime_backends,
                                        int residency,
                                        const RegistrationServices& services,
                                        uint64_t* counter) {
    ggml_backend_t first = runtime_backends.empty() ? nullptr : runtime_backends.front();
    ParamRegistration r;
    r.description = target.description;
    r.tensors     = target.params;
    r.residency   = residency;
    r.usage       = target.usage;
    bool has_cpu  = false;
    for (ggml_backend_t b : runtime_backends) {
        // One CPU anywhere in the list is enough to rule out the split, even if the other devices
        // are GPUs.
        has_cpu = has_cpu || sd_backend_is_cpu(b);
    }
    // A missing configurer takes the same single-device route, but without the warning.
    if (has_cpu || !target.configure_layer_split) {
        if (has_cpu) {
            LOG_WARN("%s: layer split across a CPU device is not supported; using %s (use --params-backend %s=cpu to "
                     "keep weights in RAM)",
                     target.description.c_str(), layer_split_backend_device_display_name(first).c_str(),
                     sd_backend_module_name(module));
        }
        r.compute_backend = first;
        r.params_backend  = logged_params_backend(backends, module);
        return services.register_params(r, counter);
    }
    // Without the service the list is still one entry per device, all zero: three backends give
    // {0, 0, 0}.
    std::vector<uint64_t> limits =
        services.vram_limits ? services.vram_limits(runtime_backends) : std::vector<uint64_t>(runtime_backends.size(), 0);
    // the whole device list, first device included, with one limit per device
    target.configure_layer_split(runtime_backends, limits);
    if (backends.params_backend_follows_runtime(module) || backends.params_backend_is_disk(module)) {
        // With no separate params backend, the first device stands in for it and deferred marks
        // the placement as still open.
        r.params_backend = first;
        r.deferred       = true;
        if (!first) {
            return false;
        }
    } else {
        r.params_backend = logged_params_backend(backends, module);
        if (!r.params_backend) {
            return false;
        }
    }
    LOG_INFO("%s graph-cut layer split: deferring %zu tensors across %zu runtime backends until first graph",
             target.description.c_str(), target.params.size(), runtime_backends.size());
    // Applies to both branches: even with a separate params backend, the compute backend recorded
    // here is the first device.
    r.compute_backend = first;
    return services.register_params(r, counter);
}

}  // namespace sd
