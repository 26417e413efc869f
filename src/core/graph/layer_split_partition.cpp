/*
 * Decides which backend holds each segment of a cut graph when a model is spread over several
 * devices. The partition first charges each parameter to the first segment that uses it, then
 * works out a capacity per backend from free memory and limits, and finally walks the segments in
 * order, moving to a later backend when the current one is full. Since it never moves back, the
 * planned placement is a run of neighbouring segments per backend. Parameter choices persist in a
 * map owned by the caller, so repeated graphs keep their placement. The remaining helpers read
 * block numbers from tensor names, name devices and turn free memory into a weight.
 */
#include "core/graph/layer_split_partition.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "core/graph/ggml_extend_backend.h"
#include "core/platform/util.h"

namespace sd {

namespace {

// A name containing one of these at a component start gets no block index, even if a keyword from
// the next list also matches.
const char* const kUnetBlockSegments[] = {"input_blocks.", "output_blocks.", "middle_block.",
                                          "down_blocks.",  "up_blocks.",     "mid_block."};
// Tried in order, and the first keyword followed by a valid number wins: "joint_blocks.7.blocks.2"
// gives 7, not 2.
const char* const kBlockKeywords[]     = {"transformer_blocks.", "joint_blocks.", "double_blocks.", "single_blocks.",
                                          "blocks.",             "block.",        "layers."};

// A match counts only at the start of the name or right after a dot, so "blocks." does not match
// inside "single_blocks.".
bool at_boundary(const std::string& name, size_t pos) {
    return pos == 0 || name[pos - 1] == '.';
}

size_t first_boundary_occurrence(const std::string& name, const std::string& word) {
    size_t pos = name.find(word);
    while (pos != std::string::npos) {
        if (at_boundary(name, pos)) {
            return pos;
        }
        // Resumes one character further on, so a rejected match does not hide a later good one: in
        // "my_blocks.0.blocks.1" the search for "blocks." ends at the second occurrence.
        pos = name.find(word, pos + 1);
    }
    return std::string::npos;
}

double to_mb(int64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

size_t backend_position(const std::vector<ggml_backend_t>& backends, ggml_backend_t b) {
    for (size_t i = 0; i < backends.size(); ++i) {
        if (backends[i] == b) {
            return i;
        }
    }
    // The list size stands for "not found"; callers must compare before indexing.
    return backends.size();
}

}  // namespace

// Returns the number after a block keyword, or -1 when there is none: "model.layers.12.weight"
// gives 12, and "down_blocks.1.weight" gives -1 because of the first list.
int layer_split_tensor_block_index(const std::string& name) {
    for (const char* seg : kUnetBlockSegments) {
        if (first_boundary_occurrence(name, seg) != std::string::npos) {
            return -1;
        }
    }
    for (const char* kw : kBlockKeywords) {
        const std::string keyword = kw;
        size_t pos                = first_boundary_occurrence(name, keyword);
        if (pos == std::string::npos) {
            continue;
        }
        size_t p = pos + keyword.size();
        if (p >= name.size()) {
            continue;
        }
        size_t q      = p;
        int64_t value = 0;
        bool too_big  = false;
        while (q < name.size() && name[q] >= '0' && name[q] <= '9') {
            value = value * 10 + (name[q] - '0');
            // Capping at INT_MAX on each digit keeps the 64-bit value from overflowing however
            // long the digit run is.
            if (value > INT_MAX) {
                too_big = true;
                value   = INT_MAX;
            }
            ++q;
        }
        // The number must have at least one digit, end at a dot or at the end of the name, and fit
        // an int. "layers.12a" fails this, and the next keyword is tried.
        if (q == p || (q < name.size() && name[q] != '.') || too_big) {
            continue;
        }
        return static_cast<int>(value);
    }
    return -1;
}

std::string layer_split_backend_device_display_name(ggml_backend_t backend) {
    if (!backend) {
        return "unknown";
    }
    if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
        const char* name = ggml_backend_dev_name(dev);
        if (name) {
            return name;
        }
    }
    const char* name = ggml_backend_name(backend);
    return name ? name : "unknown";
}

int64_t layer_split_device_capacity(ggml_backend_t backend) {
    // Stays unlimited when there is no device or it reports 0 free bytes, so 0 is read as
    // "unknown" and not as "full". Otherwise the reserve is taken off, down to 0 at the lowest.
    int64_t capacity = kLayerSplitUnlimited;
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    if (dev) {
        size_t free_bytes  = 0;
        size_t total_bytes = 0;
        sd_backend_dev_memory(dev, &free_bytes, &total_bytes);
        if (free_bytes > 0) {
            const int64_t free_signed = free_bytes > static_cast<size_t>(kLayerSplitUnlimited)
                                            ? kLayerSplitUnlimited
                                            : static_cast<int64_t>(free_bytes);
            capacity = std::max<int64_t>(0, free_signed - kLayerSplitReserve);
        }
    }
    return capacity;
}

float layer_split_row_fraction(uint64_t free_bytes) {
    const int64_t free_signed = free_bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                              : static_cast<int64_t>(free_bytes);
    // Takes the larger of an eighth of the free memory and what is left after the reserve, so a
    // nearly full device still gets a share. The result is a weight in whole MiB, not a fraction
    // between 0 and 1.
    const int64_t usable = std::max<int64_t>(free_signed / 8, free_signed - kLayerSplitReserve);
    if (usable > 0) {
        return static_cast<float>(usable / 1048576);
    }
    return 1.0f;
}

// assignment_out is written only on success. param_backends is both input and output, and may
// already have gained entries when a later segment fails.
bool partition_graph_cut_layer_split(const std::string& desc,
                                     ggml_cgraph* gf,
                                     const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_vram_limits,
                                     uint64_t default_vram_limit,
                                     ParamBackendMap& param_backends,
                                     const CanonicalParamResolver& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(assignment_out != nullptr);
    GGML_ASSERT(canonical_param_tensor != nullptr);
    GGML_ASSERT(!split_backends.empty());

    const size_t nb = split_backends.size();
    const size_t ns = plan.segments.size();
    GraphCutLayerSplitAssignment result;
    result.backend_tensors.assign(nb, {});
    result.backend_bytes.assign(nb, 0);
    // Begin at the segment count and end at 0 form an empty range, which the min and max below
    // widen as parameters arrive.
    result.segment_begin.assign(nb, ns);
    result.segment_end.assign(nb, 0);
    result.segment_count = ns;

    std::vector<std::vector<ggml_tensor*>> segment_params(ns);
    std::vector<int64_t> segment_bytes(ns, 0);
    std::unordered_set<ggml_tensor*> collected;
    int64_t total = 0;
    for (size_t s = 0; s < ns; ++s) {
        for (ggml_tensor* t : ggml_graph_cut::param_tensors(gf, plan.segments[s])) {
            ggml_tensor* p = canonical_param_tensor(t);
            // A parameter shared by several segments is counted once, for the first that uses it;
            // later segments see fewer bytes than they read.
            if (!p || !collected.insert(p).second) {
                continue;
            }
            segment_params[s].push_back(p);
            segment_bytes[s] += static_cast<int64_t>(ggml_nbytes(p));
        }
        total += segment_bytes[s];
    }
    if (ns == 0 || total < 1) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", desc.c_str());
        return false;
    }

    std::vector<int64_t> capacity(nb);
    for (size_t i = 0; i < nb; ++i) {
        capacity[i]    = layer_split_device_capacity(split_backends[i]);
        // A backend without its own entry has no limit, except the first, which takes the default.
        // A limit of 0 leaves the device capacity alone.
        uint64_t limit = i < backend_vram_limits.size() ? backend_vram_limits[i] : (i == 0 ? default_vram_limit : 0);
        if (limit > 0) {
            const int64_t limit_signed = limit > static_cast<uint64_t>(kLayerSplitUnlimited)
                                             ? kLayerSplitUnlimited
                                             : static_cast<int64_t>(limit);
            capacity[i] = std::min(capacity[i], limit_signed);
        }
    }

    std::vector<size_t> segment_backend(ns, 0);
    size_t cur   = 0;
    int64_t used = 0;
    for (size_t s = 0; s < ns; ++s) {
        const int64_t b = segment_bytes[s];
        used += b;
        int64_t needed = -1;
        if (cur + 1 < nb) {
            // Stay while the running total fits or the segment adds no bytes. With capacities 10,
            // 4 and 20 and segments of 6, 3 and 5, the first two share backend 0 (9), and the
            // third would make 14, so it moves.
            if (!(b <= 0 || capacity[cur] >= used)) {
                // Picks the next backend that can hold this segment alone, with the last one as
                // the fallback. In the example above, backend 1 is passed over (4 < 5) and backend
                // 2 is taken; backend 1 then gets no later segment either.
                size_t j = nb - 1;
                for (size_t k = cur + 1; k + 1 < nb; ++k) {
                    if (capacity[k] >= b) {
                        j = k;
                        break;
                    }
                }
                cur  = j;
                used = b;
                // The fallback was chosen without a size check, so it is checked here.
                if (capacity[cur] < b) {
                    needed = b;
                }
            }
        } else if (b > 0 && capacity[cur] < used) {
            // On the last backend there is nowhere to move, so the error reports the whole running
            // total, not just this segment.
            needed = used;
        }
        if (needed >= 0) {
            LOG_ERROR("%s graph-cut layer split: segment %zu needs %.1f MB on %s, but only %.1f MB is available under "
                      "current VRAM limits",
                      desc.c_str(), s, to_mb(needed), layer_split_backend_device_display_name(split_backends[cur]).c_str(),
                      to_mb(capacity[cur]));
            return false;
        }
        segment_backend[s] = cur;
        for (ggml_tensor* p : segment_params[s]) {
            ggml_backend_t target;
            auto it = param_backends.find(p);
            // An earlier assignment wins over the current choice, so a parameter can end up on a
            // different backend than its segment.
            if (it != param_backends.end()) {
                target = it->second;
            } else {
                target            = split_backends[cur];
                param_backends[p] = target;
                result.has_new_assignments = true;
            }
            size_t k = backend_position(split_backends, target);
            // The remembered backend is not part of this split, so the tensor cannot be placed.
            if (k == nb) {
                LOG_ERROR("%s graph-cut layer split tensor '%s' is assigned to an unavailable backend", desc.c_str(),
                          p->name);
                return false;
            }
            // The range spans the first to the last segment with a parameter here; segments in
            // between may belong to another backend.
            result.segment_begin[k] = std::min<uint64_t>(result.segment_begin[k], s);
            result.segment_end[k]   = std::max<uint64_t>(result.segment_end[k], s + 1);
            result.backend_tensors[k].push_back(p);
            result.backend_bytes[k] += ggml_nbytes(p);
        }
    }

    const int n_nodes = ggml_graph_n_nodes(gf);
    for (size_t s = 0; s < ns; ++s) {
        ggml_backend_t backend = split_backends[segment_backend[s]];
        const auto& seg        = plan.segments[s];
        // Nodes follow the backend planned for their segment, whatever earlier assignments did to
        // its parameters. A node listed by two segments takes the backend of the later one.
        for (int32_t idx : seg.node_indices) {
            if (idx >= 0 && idx < n_nodes) {
                result.node_backends[ggml_graph_node(gf, idx)] = backend;
            }
        }
        for (int32_t idx : seg.output_indices) {
            if (idx >= 0 && idx < n_nodes) {
                result.node_backends[ggml_graph_node(gf, idx)] = backend;
            }
        }
    }
    *assignment_out = std::move(result);
    return true;
}

void log_graph_cut_layer_split_assignment(const std::string& desc,
                                          const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& a) {
    for (size_t i = 0; i < split_backends.size(); ++i) {
        if (i >= a.backend_tensors.size() || a.backend_tensors[i].empty()) {
            continue;
        }
        // A begin still equal to the segment count marks an untouched range and is printed as 0.
        const uint64_t begin = a.segment_begin[i] == a.segment_count ? 0 : a.segment_begin[i];
        const std::string name = layer_split_backend_device_display_name(split_backends[i]);
        const double mb        = static_cast<double>(a.backend_bytes[i]) / (1024.0 * 1024.0);
        // New placements are logged at info level, and repeats that only reuse remembered ones at
        // debug level.
        if (a.has_new_assignments) {
            LOG_INFO("%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB", desc.c_str(),
                     name.c_str(), static_cast<size_t>(begin), static_cast<size_t>(a.segment_end[i]),
                     a.backend_tensors[i].size(), mb);
        } else {
            LOG_DEBUG("%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB", desc.c_str(),
                      name.c_str(), static_cast<size_t>(begin), static_cast<size_t>(a.segment_end[i]),
                      a.backend_tensors[i].size(), mb);
        }
    }
}

}  // namespace sd
