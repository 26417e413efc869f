/*
 * Decides where the diffusion model, VAE and conditioner run, from their parameter sizes and the
 * memory budget of each GPU, and writes the outcome as backend assignment strings.
 * derive_backend_specs drives the steps: measure the components, collect the devices, compute a
 * plan, then format it. A plan's decisions share their index with the component vector and refer
 * to devices by index, so neither vector may be reordered between steps. A separate helper turns
 * on tiling before a failed VAE decode is tried again.
 */
#include "core/graph/backend_fit.h"

#include <algorithm>
#include <limits>

#include "core/graph/ggml_extend_backend.h"
#include "core/platform/util.h"

namespace sd {
namespace backend_fit {

namespace {

constexpr int64_t kGiB = 1073741824ll;
constexpr int64_t kMiB = 1048576ll;

// The tests run in order and the first match wins, so a name holding both a diffusion and a
// conditioner marker counts as diffusion. The result is used as an index into the component
// vector; -1 leaves the tensor out of the totals.
int classify(const std::string& name) {
    if (contains(name, "model.diffusion_model.") || contains(name, "unet.")) {
        return COMPONENT_DIT;
    }
    if (contains(name, "first_stage_model.") || starts_with(name, "vae.") || starts_with(name, "tae.")) {
        return COMPONENT_VAE;
    }
    if (contains(name, "text_encoders") || contains(name, "cond_stage_model") || contains(name, "te.text_model.") ||
        contains(name, "conditioner") || starts_with(name, "text_encoder.") ||
        starts_with(name, "text_embedding_projection.") || contains(name, ".aggregate_embed.")) {
        return COMPONENT_CONDITIONER;
    }
    return -1;
}

// Sticks at the int64 maximum, so an absurd size still compares as too big instead of wrapping
// negative. Only a positive b is guarded.
int64_t sat_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
        return std::numeric_limits<int64_t>::max();
    }
    return a + b;
}

// Bytes of one record in type t, saturating instead of overflowing on
// absurd extents.
int64_t record_bytes(const TensorRecord& r, ggml_type t) {
    // Checking after each factor keeps n within 63 bits, so the next product cannot overflow 128
    // bits. A negative extent counts as 0.
    __int128 n = 1;
    for (int d = 0; d < 5; ++d) {
        n *= std::max<int64_t>(r.ne[d], 0);
        if (n > static_cast<__int128>(std::numeric_limits<int64_t>::max())) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    // ggml_type_size is the size of a block, not of an element, hence the division. A 1024 x 1024
    // Q8_0 tensor takes 1048576 * 34 / 32 = 1114112 bytes, plus the 64 added per record.
    __int128 bytes = n * static_cast<__int128>(ggml_type_size(t)) / ggml_blck_size(t) + 64;
    if (bytes > static_cast<__int128>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(bytes);
}

std::string join_devices(const std::vector<Device>& devices, const Decision& d, const char* sep) {
    std::string out;
    for (size_t i = 0; i < d.devices.size(); ++i) {
        if (i) {
            out += sep;
        }
        out += devices[d.devices[i]].name;
    }
    return out;
}

}  // namespace

std::vector<Component> measure_components(const std::vector<TensorRecord>& records, ggml_type wtype) {
    // The entries must stay in the order of the ComponentKind values, because classify's result
    // indexes this vector directly. The last two fields are the compute reserve and whether the
    // component may be split over devices.
    std::vector<Component> components = {
        {COMPONENT_DIT, "DiT", 0, 2 * kGiB, true},
        {COMPONENT_VAE, "VAE", 0, kGiB, false},
        {COMPONENT_CONDITIONER, "Conditioner", 0, 2 * kGiB, true},
    };
    for (const auto& r : records) {
        int kind = classify(r.name);
        if (kind < 0) {
            continue;
        }
        ggml_type t = r.type;
        // Sizes follow the type the tensor will have after loading: the global wtype wins for
        // convertible records, then the record's own requested type, then its stored type.
        // GGML_TYPE_COUNT means that no type was asked for.
        if (wtype != GGML_TYPE_COUNT && r.convert) {
            t = wtype;
        } else if (r.requested_type != GGML_TYPE_COUNT) {
            t = r.requested_type;
        }
        components[kind].param_bytes = sat_add(components[kind].param_bytes, record_bytes(r, t));
    }
    return components;
}

// A positive g is a cap in GiB, a negative one an amount to leave free, and zero leaves 512 MiB
// free. With 8 GiB free, g = 6 gives 6 GiB, g = -1 gives 7 GiB and g = 0 gives 7.5 GiB.
int64_t device_budget(int64_t free_bytes, float g) {
    int64_t budget;
    if (g > 0) {
        const double cap = static_cast<double>(g) * 1024.0 * 1024.0 * 1024.0;
        // Compared as doubles first, since casting a double beyond the int64 range is undefined.
        budget           = cap >= static_cast<double>(free_bytes) ? free_bytes : static_cast<int64_t>(cap);
    } else if (g < 0) {
        const double reserve = -static_cast<double>(g) * 1024.0 * 1024.0 * 1024.0;
        budget = reserve >= static_cast<double>(free_bytes) ? 0 : free_bytes - static_cast<int64_t>(reserve);
    } else {
        budget = free_bytes - 0x20000000ll;
    }
    // With less than 512 MiB free the default case goes negative; a budget of 0 then accepts no
    // component that has parameters.
    return std::max<int64_t>(budget, 0);
}

std::vector<Device> collect_devices(const ggml_graph_cut::MaxVramAssignment& max_vram) {
    std::vector<Device> devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) {
            continue;
        }
        Device d;
        d.device          = dev;
        d.name            = ggml_backend_dev_name(dev) ? ggml_backend_dev_name(dev) : "";
        d.description     = ggml_backend_dev_description(dev) ? ggml_backend_dev_description(dev) : "";
        size_t free_bytes = 0;
        size_t total      = 0;
        sd_backend_dev_memory(dev, &free_bytes, &total);
        const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        d.free             = static_cast<int64_t>(std::min<uint64_t>(free_bytes, cap));
        d.total            = static_cast<int64_t>(std::min<uint64_t>(total, cap));
        float g            = max_vram.default_gib;
        // The lookup uses the lower-cased device name, so the map's keys must already be in that
        // form; derive_backend_specs canonicalizes them before calling this.
        auto it            = max_vram.backend_gib.find(lower_copy(d.name));
        if (it != max_vram.backend_gib.end()) {
            g = it->second;
        }
        d.budget = device_budget(d.free, g);
        devices.push_back(d);
    }
    return devices;
}

// Tries two layouts in turn. The resident pass keeps all components loaded together; if one does
// not fit, the time-share pass places each as if it had the devices to itself, falling back to a
// split and then to the CPU. A component without parameters keeps an empty decision, with neither
// a device nor on_cpu set.
Plan compute_plan(const std::vector<Component>& components, const std::vector<Device>& devices) {
    std::vector<size_t> order(components.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Largest first, so big components choose while devices are still empty; equal sizes keep
    // their table order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return components[a].param_bytes > components[b].param_bytes; });

    auto empty_plan = [&]() {
        Plan p;
        for (const auto& c : components) {
            Decision d;
            d.kind = c.kind;
            p.decisions.push_back(d);
        }
        return p;
    };

    // Resident pass: every component's parameters stay on a device together.
    Plan plan = empty_plan();
    std::vector<int64_t> placed(devices.size(), 0);
    std::vector<int64_t> peak(devices.size(), 0);
    bool resident_ok = true;
    for (size_t ci : order) {
        const Component& c = components[ci];
        if (c.param_bytes == 0) {
            continue;
        }
        bool found      = false;
        size_t best     = 0;
        int64_t best_room = 0;
        for (size_t i = 0; i < devices.size(); ++i) {
            // Parameters add up, but the compute reserve counts once per device, as the largest of
            // its components. With a 24 GiB budget, parameters of 12, 9 and 1 GiB and reserves of
            // 2, 2 and 1 GiB need 14, then 23, then 24 GiB, and all fit.
            const int64_t need =
                sat_add(sat_add(placed[i], c.param_bytes), std::max(peak[i], c.compute_reserve));
            if (devices[i].budget < need) {
                continue;
            }
            const int64_t room = devices[i].budget - placed[i];
            // Prefers the device with the most budget left after the parameters already placed; on
            // a tie the lower index stays.
            if (!found || room > best_room) {
                found     = true;
                best      = i;
                best_room = room;
            }
        }
        if (!found) {
            resident_ok = false;
            break;
        }
        plan.decisions[ci].devices = {best};
        placed[best]               = sat_add(placed[best], c.param_bytes);
        peak[best]                 = std::max(peak[best], c.compute_reserve);
    }
    if (resident_ok) {
        return plan;
    }

    // Time-share pass: one component's parameters on the devices at a time.
    plan            = empty_plan();
    plan.time_share = true;
    for (size_t ci : order) {
        const Component& c = components[ci];
        if (c.param_bytes == 0) {
            continue;
        }
        bool found      = false;
        size_t best     = 0;
        for (size_t i = 0; i < devices.size(); ++i) {
            // Nothing already placed is subtracted here, because the other components are not
            // loaded at the same time.
            if (devices[i].budget < sat_add(c.param_bytes, c.compute_reserve)) {
                continue;
            }
            if (!found || devices[i].budget > devices[best].budget) {
                found = true;
                best  = i;
            }
        }
        if (found) {
            plan.decisions[ci].devices = {best};
            continue;
        }
        int64_t usable = 0;
        for (const auto& d : devices) {
            // Each device in a split needs the full compute reserve for itself, so only the rest
            // can hold parameters. Budgets of 10 and 8 GiB with a 2 GiB reserve offer 8 + 6 = 14
            // GiB: a 13 GiB component can be split although neither device holds it alone.
            usable = sat_add(usable, std::max<int64_t>(0, d.budget - c.compute_reserve));
        }
        if (c.splittable && devices.size() >= 2 && usable >= c.param_bytes) {
            std::vector<uint64_t> all(devices.size());
            for (size_t i = 0; i < all.size(); ++i) {
                all[i] = i;
            }
            // The split lists the devices by falling budget, and join_devices keeps that order in
            // the backend string.
            std::stable_sort(all.begin(), all.end(),
                             [&](uint64_t a, uint64_t b) { return devices[a].budget > devices[b].budget; });
            plan.decisions[ci].devices = all;
        } else {
            plan.decisions[ci].on_cpu = true;
        }
    }
    return plan;
}

void append_assignment(std::string& text, const std::string& key, const std::string& value) {
    if (!text.empty()) {
        text += ",";
    }
    text += key;
    text += "=";
    text += value;
}

// Adds the entry for one component kind, such as "diffusion=gpu0&gpu1" for a split. In a
// time-share plan a component on a GPU also gets "disk" as its params backend; one on the CPU gets
// only the runtime entry. An absent component adds nothing.
void append_component_decision(const std::vector<Component>& components,
                               const std::vector<Device>& devices,
                               const Plan& plan,
                               ComponentKind kind,
                               const std::string& key,
                               std::string& runtime,
                               std::string& params) {
    for (size_t i = 0; i < components.size(); ++i) {
        if (components[i].kind != kind || components[i].param_bytes == 0) {
            continue;
        }
        const Decision& d = plan.decisions[i];
        if (d.on_cpu) {
            append_assignment(runtime, key, "cpu");
        } else if (!d.devices.empty()) {
            append_assignment(runtime, key, join_devices(devices, d, "&"));
            if (plan.time_share) {
                append_assignment(params, key, "disk");
            }
        }
        return;
    }
}

// Both strings are outputs: whatever they held is replaced on success and left untouched when the
// max_vram keys are rejected, the one case that returns false. Finding no GPU is a success with
// both strings empty, which selects the default backend.
bool derive_backend_specs(const std::vector<TensorRecord>& records,
                          ggml_type wtype,
                          ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime,
                          std::string& params) {
    if (!runtime.empty() || !params.empty()) {
        LOG_WARN("--auto-fit is enabled; ignoring --backend / --params-backend");
    }
    std::string error;
    if (!max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    std::vector<Component> components = measure_components(records, wtype);
    std::vector<Device> devices       = collect_devices(max_vram);
    if (devices.empty()) {
        LOG_WARN("auto-fit: no usable GPU devices; using the default backend");
        runtime.clear();
        params.clear();
        return true;
    }
    Plan plan = compute_plan(components, devices);

    LOG_INFO("auto-fit plan%s:", plan.time_share ? " (time-share: params load per phase and free after)" : "");
    LOG_INFO("  devices:");
    for (const auto& d : devices) {
        LOG_INFO("    %-12s %-32s free %6lld MiB, budget %6lld MiB", d.name.c_str(), d.description.c_str(),
                 static_cast<long long>(d.free / kMiB), static_cast<long long>(d.budget / kMiB));
    }
    LOG_INFO("  components:");
    for (size_t i = 0; i < components.size(); ++i) {
        const Component& c = components[i];
        const Decision& d  = plan.decisions[i];
        std::string target;
        if (c.param_bytes == 0) {
            target = "(not present)";
        } else if (d.on_cpu) {
            target = "CPU";
        } else {
            target = join_devices(devices, d, " & ");
            if (d.devices.size() > 1) {
                target += " (split)";
            }
        }
        LOG_INFO("    %-12s params %6lld MiB, compute reserve %5lld MiB -> %s", c.name,
                 static_cast<long long>(c.param_bytes / kMiB), static_cast<long long>(c.compute_reserve / kMiB),
                 target.c_str());
    }

    std::string rt;
    std::string pr;
    append_component_decision(components, devices, plan, COMPONENT_DIT, "diffusion", rt, pr);
    append_component_decision(components, devices, plan, COMPONENT_CONDITIONER, "te", rt, pr);
    append_component_decision(components, devices, plan, COMPONENT_VAE, "vae", rt, pr);
    runtime = rt;
    params  = pr;
    LOG_INFO("auto-fit: --backend \"%s\"%s%s%s", runtime.empty() ? "(default)" : runtime.c_str(),
             params.empty() ? "" : " --params-backend \"", params.c_str(), params.empty() ? "" : "\"");
    return true;
}

// Returns true only if it switched on a kind of tiling that was off: temporal for video, spatial
// otherwise. A second call with the same settings returns false, which keeps a caller from
// retrying the same configuration forever.
bool prepare_vae_decode_retry_tiling(sd_tiling_params_t& tiling, bool video) {
    if (video) {
        if (tiling.temporal) {
            return false;
        }
        tiling.temporal = true;
    } else {
        if (tiling.enabled) {
            return false;
        }
        tiling.enabled = true;
        // Tile sizes already set are kept; only zero or negative ones get the default.
        if (tiling.tile_size_x <= 0) {
            tiling.tile_size_x = 256;
        }
        if (tiling.tile_size_y <= 0) {
            tiling.tile_size_y = 256;
        }
    }
    LOG_WARN("auto-fit: VAE decode failed (likely out of memory); retrying with %s tiling",
             tiling.temporal ? "temporal" : "spatial");
    return true;
}

}  // namespace backend_fit
}  // namespace sd
