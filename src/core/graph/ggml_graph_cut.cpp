/*
 * Splits a ggml graph into segments at specially named tensors and runs them one after another, so
 * that a graph too large for a memory budget can still be computed. Marked nodes are grouped into
 * a plan, neighbouring segments are merged while their measured cost fits the budget, and the plan
 * is then executed with the tensors that later segments read copied into a small cache between
 * runs. Plans store node and leaf indices instead of pointers, which lets a cached plan be applied
 * to a new graph of the same structure. Measuring and executing both build temporary graphs over
 * the original tensors and write to their bindings, so those bindings are saved and restored or
 * reset around each use. Budget texts are parsed first, then their backend keys are made
 * canonical, and after that byte limits are looked up per backend.
 */
#include "core/graph/ggml_graph_cut.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_layout.h"
#include "core/platform/util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace sd {
namespace ggml_graph_cut {

namespace {

// The mirrored graph head (core/ggml_graph_layout.h). graph_view() checks it
// against the public accessors before any use, so a different layout stops
// with an assertion.
GgmlGraphLayout* graph_view(ggml_cgraph* gf) {
    // The caller may write through the returned pointer, since it aliases the graph itself.
    // build_segment_graph relies on this to fill the leaf array.
    GGML_ASSERT(gf != nullptr);
    auto* g = reinterpret_cast<GgmlGraphLayout*>(gf);
    GGML_ASSERT(g->size == ggml_graph_size(gf) && g->n_nodes == ggml_graph_n_nodes(gf) &&
                g->nodes == ggml_graph_nodes(gf) && g->n_leafs >= 0 && g->n_leafs <= g->size);
    return g;
}

using NodeMap = std::unordered_map<const ggml_tensor*, int32_t>;

// Maps node pointers to graph indices. Leaves are absent from the map, and that absence is how
// build_segment tells an input from something it has to compute.
NodeMap make_node_map(ggml_cgraph* gf) {
    NodeMap map;
    const int n = ggml_graph_n_nodes(gf);
    map.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        map[ggml_graph_node(gf, i)] = i;
    }
    return map;
}

// The explicit range check matters because ggml_graph_node counts negative indices from the end:
// the -1 stored in leaf inputs would otherwise select the last node instead of giving null.
ggml_tensor* node_at(ggml_cgraph* gf, int32_t index) {
    if (index < 0 || index >= ggml_graph_n_nodes(gf)) {
        return nullptr;
    }
    return ggml_graph_node(gf, index);
}

// A view of a parameter counts as a parameter too, because it shares the memory of its source and
// must not be treated as an input to be allocated.
bool is_params_tensor(const ParamTensorSet& params, const ggml_tensor* t) {
    if (!t) {
        return false;
    }
    if (params.count(t)) {
        return true;
    }
    return t->view_src && params.count(t->view_src);
}

// Linear search over the leaves. A result of -1 is kept in the InputRef, and leaf_tensor later
// turns it into null, so callers skip such an input or count it as zero bytes.
int32_t find_leaf_index(ggml_cgraph* gf, const ggml_tensor* t) {
    GgmlGraphLayout* g = graph_view(gf);
    for (int i = 0; i < g->n_leafs; ++i) {
        if (g->leafs[i] == t) {
            return i;
        }
    }
    return -1;
}

// An unnamed tensor gets a text made from its address, which keeps unnamed inputs distinct when
// sorting. That text changes with the allocation and is no lasting key.
std::string input_name(const ggml_tensor* t) {
    if (t->name[0] != '\0') {
        return t->name;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "<tensor@%p>", static_cast<const void*>(t));
    return buf;
}

// Walks backwards from the segment's outputs and appends the finished segment to the plan. The
// walk stops at leaves and at outputs of earlier segments, which become inputs. If node 3 is an
// output of an earlier segment and this one produces node 7, the walk from 7 stops at 3 and
// records it as a cached input. A node shared by two segments without being an output is computed
// in both.
void build_segment(ggml_cgraph* gf,
                   Plan& plan,
                   Segment segment,
                   const NodeMap& node_map,
                   std::unordered_set<int32_t>& assigned_outputs,
                   ggml_backend_t backend,
                   const ParamTensorSet& params) {
    std::vector<ggml_tensor*> stack;
    for (int32_t idx : segment.output_indices) {
        if (ggml_tensor* t = node_at(gf, idx)) {
            stack.push_back(t);
        }
    }
    // An ordered set, so that the node indices come out ascending whatever order the stack visits
    // them in. This keeps the original graph's order, in which sources precede their users.
    std::set<int32_t> node_set;
    std::unordered_set<const ggml_tensor*> seen_inputs;
    std::vector<Segment::InputRef> inputs;
    while (!stack.empty()) {
        ggml_tensor* t = stack.back();
        stack.pop_back();
        if (!t) {
            continue;
        }
        auto it = node_map.find(t);
        if (it != node_map.end()) {
            const int32_t f = it->second;
            // Tested before the node is collected: a tensor that an earlier segment delivers is
            // read from the cache, and its own sources must not be pulled into this segment.
            if (assigned_outputs.count(f)) {
                if (seen_inputs.insert(t).second) {
                    Segment::InputRef ref;
                    ref.kind       = Segment::InputRef::cached_output;
                    ref.name       = input_name(t);
                    ref.leaf_index = -1;
                    ref.node_index = f;
                    inputs.push_back(ref);
                }
                continue;
            }
            if (node_set.count(f)) {
                continue;
            }
            node_set.insert(f);
            for (int s = 0; s < GGML_MAX_SRC; ++s) {
                if (t->src[s]) {
                    stack.push_back(t->src[s]);
                }
            }
            continue;
        }
        // The tensor is not a node of the graph, so it is a leaf. Several nodes may read the same
        // leaf, and the set keeps it to one input entry and one count of its bytes.
        if (seen_inputs.insert(t).second) {
            Segment::InputRef ref;
            ref.kind       = is_params_tensor(params, t) ? Segment::InputRef::param : Segment::InputRef::leaf;
            ref.name       = input_name(t);
            ref.leaf_index = find_leaf_index(gf, t);
            ref.node_index = -1;
            inputs.push_back(ref);
        }
    }
    if (!node_set.empty()) {
        segment.node_indices.assign(node_set.begin(), node_set.end());
    }
    // The order in which inputs are found depends on the stack walk. Sorting by kind and then name
    // makes it predictable, and inputs with equal names keep the order of discovery.
    std::stable_sort(inputs.begin(), inputs.end(), [](const Segment::InputRef& a, const Segment::InputRef& b) {
        if (a.kind != b.kind) {
            return a.kind < b.kind;
        }
        return a.name < b.name;
    });
    segment.inputs = std::move(inputs);
    // The sums are kept apart by kind because segment_cost and annotate_residency combine them
    // differently. A leaf whose index could not be found adds zero.
    for (const auto& in : segment.inputs) {
        if (in.kind == Segment::InputRef::cached_output) {
            segment.cached_input_bytes += cache_tensor_bytes(node_at(gf, in.node_index));
        } else {
            ggml_tensor* leaf = leaf_tensor(gf, in.leaf_index);
            uint64_t bytes    = leaf ? ggml_nbytes(leaf) : 0;
            if (in.kind == Segment::InputRef::leaf) {
                segment.input_bytes += bytes;
            } else {
                segment.param_bytes += bytes;
            }
        }
    }
    for (int32_t idx : segment.output_indices) {
        segment.output_bytes += cache_tensor_bytes(node_at(gf, idx));
    }
    // Measuring builds a graph from the segment, so node_indices and inputs must be complete by
    // now.
    segment.compute_buffer_bytes = measure_segment_compute_buffer(backend, gf, segment);
    // Outputs are registered after the walk. Done earlier, the segment would find its own outputs
    // in the set and take them for cached inputs instead of computing them.
    for (int32_t idx : segment.output_indices) {
        assigned_outputs.insert(idx);
    }
    plan.segments.push_back(std::move(segment));
}

const char* log_prefix(const char* log_name) {
    return log_name ? log_name : "";
}

double to_mb(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

// ---------------------------------------------------------------- marks

std::string make_graph_cut_name(const std::string& group, const std::string& name) {
    // Group "a" and name "b" give the prefix followed by "a|b". graph_cut_group splits at the
    // first bar, so a group name must not contain one.
    return std::string(kCutPrefix) + group + "|" + name;
}

// The mark is the tensor's name itself and replaces any earlier name. Segment outputs are cached
// under this name, so marks within a graph must be unique, also after ggml has cut them to its
// fixed name length.
void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name) {
    if (!tensor) {
        return;
    }
    ggml_set_name(tensor, make_graph_cut_name(group, name).c_str());
}

bool is_graph_cut_tensor(const ggml_tensor* tensor) {
    if (!tensor || tensor->name[0] == '\0') {
        return false;
    }
    return std::strncmp(tensor->name, kCutPrefix, std::strlen(kCutPrefix)) == 0;
}

// Recovers the group from a marked name: the prefix followed by "a|b" gives "a", and without a bar
// the whole rest is the group. A null or unmarked name gives an empty string.
std::string graph_cut_group(const char* name) {
    std::string rest = name ? name : "";
    const size_t prefix = std::strlen(kCutPrefix);
    if (rest.compare(0, prefix, kCutPrefix) != 0) {
        return std::string();
    }
    rest = rest.substr(prefix);
    size_t bar = rest.find('|');
    return bar == std::string::npos ? rest : rest.substr(0, bar);
}

// ---------------------------------------------------------------- lookups

int32_t leaf_count(ggml_cgraph* gf) {
    return graph_view(gf)->n_leafs;
}

// Gives null for an index outside the leaf array, including the -1 that marks a leaf not found.
ggml_tensor* leaf_tensor(ggml_cgraph* gf, int32_t index) {
    GgmlGraphLayout* g = graph_view(gf);
    if (index < 0 || index >= g->n_leafs) {
        return nullptr;
    }
    return g->leafs[index];
}

// The kind decides which index is valid: cached outputs are nodes of the full graph, parameters
// and plain leaves are found through the leaf array.
ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input) {
    GGML_ASSERT(gf != nullptr);
    if (input.kind == Segment::InputRef::cached_output) {
        return node_at(gf, input.node_index);
    }
    return leaf_tensor(gf, input.leaf_index);
}

// output_index is a position in the segment's output list, not a graph index. A position past the
// end gives null.
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, uint64_t output_index) {
    GGML_ASSERT(gf != nullptr);
    if (output_index >= segment.output_indices.size()) {
        return nullptr;
    }
    return node_at(gf, segment.output_indices[output_index]);
}

// Returns the parameters in input order without duplicates. The tensors stay owned by the graph's
// context.
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment) {
    std::vector<ggml_tensor*> out;
    std::unordered_set<ggml_tensor*> seen;
    for (const auto& in : segment.inputs) {
        if (in.kind != Segment::InputRef::param) {
            continue;
        }
        ggml_tensor* t = leaf_tensor(gf, in.leaf_index);
        if (t && seen.insert(t).second) {
            out.push_back(t);
        }
    }
    return out;
}

// Must run before the first segment is allocated, while leaf bindings are still those of the
// caller. Leaves without a buffer are left out, and reset_segment_bindings reads that absence as
// "unbound".
LeafBindings save_leaf_bindings(ggml_cgraph* gf, const Plan& plan) {
    LeafBindings saved;
    for (const auto& seg : plan.segments) {
        for (const auto& in : seg.inputs) {
            if (in.kind != Segment::InputRef::leaf) {
                continue;
            }
            ggml_tensor* t = input_tensor(gf, in);
            if (t && t->buffer) {
                saved[t] = TensorRuntimeBinding{t->buffer, t->data, t->extra};
            }
        }
    }
    return saved;
}

// Prepares a segment's tensors for a new allocation. Leaves the caller had bound get that binding
// back, other leaves are cleared so the allocator gives them memory again, and parameters keep
// whatever binding they have.
void reset_segment_bindings(ggml_cgraph* gf, const Segment& segment, const LeafBindings& saved) {
    for (const auto& in : segment.inputs) {
        ggml_tensor* t = input_tensor(gf, in);
        if (!t) {
            continue;
        }
        if (in.kind == Segment::InputRef::leaf) {
            auto s    = saved.find(t);
            t->buffer = s != saved.end() ? s->second.buffer : nullptr;
            t->data   = s != saved.end() ? s->second.data : nullptr;
            t->extra  = s != saved.end() ? s->second.extra : nullptr;
        } else if (in.kind == Segment::InputRef::cached_output) {
            t->buffer = nullptr;
            t->data   = nullptr;
            t->extra  = nullptr;
        }
    }
    // A node may have been computed in an earlier segment whose buffer is gone by now. ggml's
    // graph allocator takes a non-null data pointer as already allocated, so a leftover pointer
    // would be used as it is.
    for (int32_t idx : segment.node_indices) {
        ggml_tensor* t = node_at(gf, idx);
        GGML_ASSERT(t != nullptr);
        t->buffer = nullptr;
        t->data   = nullptr;
        t->extra  = nullptr;
    }
}

// Names the cached tensors that segments after segment_index still read. An output of segment 0
// read by segment 2 is listed for index 0 and again for index 1, so it is carried past the segment
// that does not use it. The last segment gives an empty set, which makes refill_cache drop
// everything.
std::unordered_set<std::string> collect_future_input_names(ggml_cgraph* gf, const Plan& plan, uint64_t segment_index) {
    std::unordered_set<std::string> names;
    for (size_t i = static_cast<size_t>(segment_index) + 1; i < plan.segments.size(); ++i) {
        for (const auto& in : plan.segments[i].inputs) {
            if (in.kind != Segment::InputRef::cached_output) {
                continue;
            }
            ggml_tensor* t = node_at(gf, in.node_index);
            if (t && t->name[0] != '\0') {
                names.insert(t->name);
            }
        }
    }
    return names;
}

// Decides whether stored indices can be applied to this graph: node and leaf counts must agree,
// and the recorded leaves must have the same type and four dimensions at the same positions.
// Operations and links are not compared, so a plan cache belongs to graphs built by the same code
// path.
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan) {
    if (plan.n_nodes != ggml_graph_n_nodes(gf) || plan.n_leafs != leaf_count(gf)) {
        return false;
    }
    for (const auto& sig : plan.leaf_signatures) {
        ggml_tensor* leaf = leaf_tensor(gf, sig.leaf_index);
        if (!leaf || leaf->type != sig.type) {
            return false;
        }
        for (int d = 0; d < 4; ++d) {
            if (leaf->ne[d] != sig.ne[d]) {
                return false;
            }
        }
    }
    return true;
}

// A view has no memory of its own, so the buffer of its source is the one that counts.
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor) {
    if (!tensor) {
        return nullptr;
    }
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// Follows the first source back from an unallocated tensor until one with a buffer is found, and
// returns the owner of the memory rather than a view. The walk ends early when there is no source
// or when element count or byte size changes, since the source then no longer holds data of the
// same extent.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor) {
    if (!tensor) {
        return nullptr;
    }
    ggml_tensor* t = tensor;
    while (true) {
        if (tensor_buffer(t) != nullptr) {
            break;
        }
        ggml_tensor* src = t->src[0];
        if (!src) {
            break;
        }
        if (ggml_nelements(src) != ggml_nelements(t) || ggml_nbytes(src) != ggml_nbytes(t)) {
            break;
        }
        t = src;
    }
    return t->view_src ? t->view_src : t;
}

// A view is charged with the full size of its source, because that whole allocation has to stay
// alive. A view of 1 MB into a 10 MB tensor counts as 10 MB.
uint64_t cache_tensor_bytes(const ggml_tensor* tensor) {
    if (!tensor) {
        return 0;
    }
    return ggml_nbytes(tensor->view_src ? tensor->view_src : tensor);
}

// The figure compared with the budget when segments are merged. Plain leaf inputs (input_bytes)
// are not part of it, while the peak in annotate_residency does include them.
uint64_t segment_cost(const Segment& s) {
    return s.compute_buffer_bytes + s.output_bytes + s.cached_input_bytes + s.param_bytes;
}

// ---------------------------------------------------------------- plans

Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params) {
    // Works in two passes: marked nodes are first grouped, then the segments are built in that
    // order, because each build needs to know the outputs of the ones before it. Every segment is
    // measured for this backend's default buffer type, so the sizes hold for that backend.
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    Plan plan;
    plan.valid  = true;
    const int n = ggml_graph_n_nodes(gf);
    // An empty graph is not an error: the plan is valid but has neither cuts nor segments.
    if (n < 1) {
        return plan;
    }
    plan.n_nodes = n;
    plan.n_leafs = leaf_count(gf);
    for (int32_t i = 0; i < plan.n_leafs; ++i) {
        ggml_tensor* leaf = leaf_tensor(gf, i);
        // Parameters get no signature, so plan_matches_graph compares the types and shapes of the
        // other leaves only.
        if (!leaf || is_params_tensor(params, leaf)) {
            continue;
        }
        LeafSignature sig;
        sig.leaf_index = i;
        sig.type       = leaf->type;
        for (int d = 0; d < 4; ++d) {
            sig.ne[d] = leaf->ne[d];
        }
        plan.leaf_signatures.push_back(sig);
    }
    NodeMap node_map = make_node_map(gf);

    std::vector<Segment> fresh;
    // Maps a group to its position in fresh, which keeps groups in the order of their first mark.
    // Marks a, b, a on nodes 4, 9 and 12 give segment a with outputs 4 and 12, followed by segment
    // b with output 9.
    std::unordered_map<std::string, size_t> by_group;
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        plan.has_cuts     = true;
        std::string group = graph_cut_group(node->name);
        auto it           = by_group.find(group);
        if (it == by_group.end()) {
            Segment seg;
            seg.name = group;
            seg.output_indices.push_back(i);
            by_group[group] = fresh.size();
            fresh.push_back(std::move(seg));
        } else {
            fresh[it->second].output_indices.push_back(i);
        }
    }
    // Without marks no segment is built at all, not even a final one. Callers look at has_cuts
    // before they use the segment list.
    if (!plan.has_cuts) {
        return plan;
    }
    std::unordered_set<int32_t> assigned;
    for (auto& seg : fresh) {
        build_segment(gf, plan, std::move(seg), node_map, assigned, backend, params);
    }
    // The graph's result is the first node carrying the final result name, or the last node when
    // no node has it.
    int32_t final_index = n - 1;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(ggml_graph_node(gf, i)->name, kFinalResultName) == 0) {
            final_index = i;
            break;
        }
    }
    // The result needs a segment of its own unless a cut group already delivers it. It is built
    // last, so all marked outputs are available to it as cached inputs.
    if (node_at(gf, final_index) && !assigned.count(final_index)) {
        Segment seg;
        seg.name = kFinalSegmentName;
        seg.output_indices.push_back(final_index);
        build_segment(gf, plan, std::move(seg), node_map, assigned, backend, params);
    }
    return plan;
}

// Describes the merger of segments start to end, both included, by name and outputs alone;
// build_segment fills in the rest. An output read only inside the range is dropped and becomes an
// ordinary node. If segment 0 produces node 5 and only segment 1 reads it, merging 0 and 1 removes
// node 5 from the outputs and so from the cache.
Segment make_segment_seed(const Plan& plan, size_t start, size_t end) {
    GGML_ASSERT(start < plan.segments.size() && "start_segment_index < plan.segments.size()");
    GGML_ASSERT(end < plan.segments.size() && "end_segment_index < plan.segments.size()");
    GGML_ASSERT(start <= end && "start_segment_index <= end_segment_index");
    Segment seed;
    std::unordered_set<int32_t> read_later;
    for (size_t j = end + 1; j < plan.segments.size(); ++j) {
        for (const auto& in : plan.segments[j].inputs) {
            if (in.kind == Segment::InputRef::cached_output) {
                read_later.insert(in.node_index);
            }
        }
    }
    std::unordered_set<int32_t> kept;
    for (size_t i = start; i <= end; ++i) {
        for (int32_t o : plan.segments[i].output_indices) {
            // The last segment keeps all its outputs even when no later segment reads them, since
            // the final result is one of those. The second test keeps an index from being listed
            // twice.
            if ((i == end || read_later.count(o)) && kept.insert(o).second) {
                seed.output_indices.push_back(o);
            }
        }
    }
    if (start == end) {
        seed.name = plan.segments[end].name;
    } else {
        seed.name = sd_format("%s..%s", plan.segments[start].name.c_str(), plan.segments[end].name.c_str());
    }
    return seed;
}

// Finds the buffer size ggml's allocator would need for the segment without allocating that
// buffer. Parameters and cached inputs are made to look allocated, so they are not counted; plain
// leaves without memory are. Bindings and flags are put back before returning. The result is 0 for
// a segment without nodes and also when the temporary graph cannot be built.
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    if (segment.node_indices.empty()) {
        return 0;
    }
    std::vector<std::pair<ggml_tensor*, TensorRuntimeBinding>> bound;
    std::unordered_set<ggml_tensor*> bound_set;
    auto bind = [&](ggml_tensor* t) {
        // A tensor may be reached twice, directly and as a view source. Saving it a second time
        // would record the placeholder pointer, and the restore loop would then leave that in
        // place.
        if (!t || !bound_set.insert(t).second) {
            return;
        }
        TensorRuntimeBinding b;
        b.buffer = t->buffer;
        b.data   = t->data;
        b.extra  = t->extra;
        bound.emplace_back(t, b);
        // The allocator checks whether data is null, and nothing is computed here, so any non-null
        // value serves.
        t->data = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    };
    for (const auto& in : segment.inputs) {
        if (in.kind == Segment::InputRef::leaf) {
            continue;
        }
        ggml_tensor* t = input_tensor(gf, in);
        if (!t) {
            continue;
        }
        bind(t);
        // The source of a view must look allocated as well, because build_segment_graph adds it as
        // a leaf and the allocator would otherwise reserve space for it.
        bind(t->view_src);
    }
    // build_segment_graph flags the outputs, and flagged tensors keep their memory for the whole
    // graph. Without restoring the flags, a trial grouping would inflate the measured size of
    // later groupings in which the same tensor is an inner node.
    std::vector<std::pair<ggml_tensor*, int32_t>> flags;
    std::unordered_set<ggml_tensor*> flagged;
    for (int32_t idx : segment.output_indices) {
        ggml_tensor* t = node_at(gf, idx);
        if (t && flagged.insert(t).second) {
            flags.emplace_back(t, t->flags);
        }
    }

    ggml_context* ctx  = nullptr;
    ggml_cgraph* graph = build_segment_graph(gf, segment, &ctx);
    size_t size        = 0;
    if (graph != nullptr) {
        ggml_gallocr_t allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        ggml_gallocr_reserve_n_size(allocr, graph, nullptr, nullptr, &size);
        ggml_gallocr_free(allocr);
    }
    sd_ggml_context_free(ctx);

    for (auto& f : flags) {
        f.first->flags = f.second;
    }
    for (auto& b : bound) {
        b.first->buffer = b.second.buffer;
        b.first->data   = b.second.data;
        b.first->extra  = b.second.extra;
    }
    return size;
}

// Builds a graph that refers to the tensors of gf and copies none of them. On success the caller
// owns the context and must free it once the graph is no longer used; on failure both the result
// and the context are null. With 10 nodes and 3 inputs the capacity is 10 + 6 + 8 = 24.
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(graph_ctx_out != nullptr);
    // Room for the view sources of inputs as well: ggml's allocator sizes its
    // hash table from the graph's node and leaf counts, and it also visits the
    // view source of every view it meets.
    const size_t capacity = segment.node_indices.size() + 2 * segment.inputs.size() + 8;
    *graph_ctx_out        = nullptr;
    ggml_context* graph_ctx = sd_ggml_context_new(ggml_graph_overhead_custom(capacity, false) + 1024, true);
    if (graph_ctx == nullptr) {
        LOG_ERROR("insufficient memory for the graph of segment %s", segment.name.c_str());
        return nullptr;
    }
    ggml_cgraph* segment_graph = ggml_new_graph_custom(graph_ctx, capacity, false);
    GGML_ASSERT(segment_graph != nullptr);
    GgmlGraphLayout* sg = graph_view(segment_graph);
    // Inputs are entered as leaves directly, even those that are nodes in the full graph, so that
    // the segment graph does not compute them again.
    for (const auto& in : segment.inputs) {
        ggml_tensor* t = input_tensor(gf, in);
        if (!t) {
            continue;
        }
        GGML_ASSERT(sg->n_leafs < sg->size && "segment_graph->n_leafs < segment_graph->size");
        sg->leafs[sg->n_leafs++] = t;
    }
    // The count is fixed before the loop because sources are appended to the same array. One level
    // is enough: ggml resolves a view of a view to the tensor that owns the memory.
    const int n_inputs = sg->n_leafs;
    for (int i = 0; i < n_inputs; ++i) {
        ggml_tensor* src = sg->leafs[i]->view_src;
        if (!src || std::find(sg->leafs, sg->leafs + sg->n_leafs, src) != sg->leafs + sg->n_leafs) {
            continue;
        }
        GGML_ASSERT(sg->n_leafs < sg->size && "segment_graph->n_leafs < segment_graph->size");
        sg->leafs[sg->n_leafs++] = src;
    }
    // The output flag stops the allocator from giving an output's memory to a later node, so the
    // data is still intact when it is copied after the run.
    for (int32_t idx : segment.output_indices) {
        if (ggml_tensor* t = node_at(gf, idx)) {
            ggml_set_output(t);
        }
    }
    // ggml_graph_add_node appends a node without visiting its sources, so the order comes entirely
    // from node_indices, which build_segment leaves ascending.
    for (int32_t idx : segment.node_indices) {
        if (ggml_tensor* t = node_at(gf, idx)) {
            ggml_graph_add_node(segment_graph, t);
        }
    }
    *graph_ctx_out = graph_ctx;
    return segment_graph;
}

// ---------------------------------------------------------------- VRAM budget

bool parse_max_vram_budget_value(const std::string& text, float* out, std::string* error) {
    // Negative values are accepted here, since resolve_max_vram_gib gives them a meaning; infinity
    // and NaN are refused. On failure the output value is left as it was.
    float value = 0.0f;
    if (parse_strict_float(text, value) && std::isfinite(value)) {
        if (out) {
            *out = value;
        }
        return true;
    }
    if (error) {
        *error = "invalid --max-vram value '" + text + "'";
    }
    return false;
}

// Written as a negated comparison so that NaN gives 0 along with zero and negative values. An
// input of 0.5 gives 536870912 bytes.
uint64_t max_vram_gib_to_bytes(float gib) {
    if (!(gib > 0.0f)) {
        return 0;
    }
    double bytes = static_cast<double>(gib) * 1073741824.0;
    // Budget arithmetic never overflows: a value beyond the 64-bit range is
    // clamped to the largest budget instead of converting out of range.
    if (bytes >= 18446744073709551615.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(bytes);
}

// Zero and positive values pass through. A negative value is the amount of device memory to leave
// free: -1 with 8 GiB free gives a budget of 7 GiB. Where that cannot be worked out the result is
// 0, which switches splitting off.
float resolve_max_vram_gib(float gib, ggml_backend_t backend) {
    if (gib >= 0.0f) {
        return gib;
    }
    if (!backend) {
        LOG_WARN("--max-vram < 0 requested, but no backend is available; disabling graph splitting");
        return 0.0f;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) {
        LOG_WARN("--max-vram < 0 requested, but no backend device is available; disabling graph splitting");
        return 0.0f;
    }
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_WARN("--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting");
        return 0.0f;
    }
    size_t free_bytes  = 0;
    size_t total_bytes = 0;
    sd_backend_dev_memory(dev, &free_bytes, &total_bytes);
    const float reserve_gib = -gib;
    const uint64_t reserve  = max_vram_gib_to_bytes(reserve_gib);
    const double gib_d      = 1073741824.0;
    // Checked before subtracting because both values are unsigned: a reserve larger than the free
    // memory would wrap round to an enormous budget.
    if (reserve >= free_bytes) {
        LOG_WARN("--max-vram < 0 requested, but free VRAM is %.2f GiB; reserving %.2f GiB leaves no graph budget",
                 free_bytes / gib_d, reserve_gib);
        return 0.0f;
    }
    const uint64_t left = free_bytes - reserve;
    LOG_INFO("--max-vram < 0 auto-detected %.2f GiB free VRAM (%.2f GiB total), reserving %.2f GiB; using %.2f GiB",
             free_bytes / gib_d, total_bytes / gib_d, reserve_gib, left / gib_d);
    return static_cast<float>(left / gib_d);
}

// The memoised byte values were derived from the old settings, so they are dropped together with
// them.
void MaxVramAssignment::reset(float gib) {
    default_gib = gib;
    backend_gib.clear();
    resolved_bytes.clear();
}

// Reads comma-separated items, either a bare number for the default or key=value for one backend.
// Items are applied in turn on top of the present settings, so a later one wins: "4,x=6,5" ends
// with a default of 5 and 6 for x. Empty text changes nothing and succeeds.
bool MaxVramAssignment::parse(const std::string& text, std::string* error) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) {
        return true;
    }
    for (const auto& raw : split_string(trimmed, ',')) {
        std::string item = trim(raw);
        if (item.empty()) {
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            float v = 0.0f;
            if (!parse_max_vram_budget_value(item, &v, error)) {
                return false;
            }
            default_gib = v;
            continue;
        }
        std::string key   = trim(item.substr(0, eq));
        std::string value = trim(item.substr(eq + 1));
        if (key.empty() || value.empty()) {
            if (error) {
                *error = "invalid --max-vram assignment '" + item + "'";
            }
            return false;
        }
        float v = 0.0f;
        if (!parse_max_vram_budget_value(value, &v, error)) {
            return false;
        }
        // The lowered form is used just to recognise the names of the default. Other keys are
        // stored as written, and canonicalize_backend_keys has to turn them into the form that
        // bytes_for_backend looks up.
        std::string lowered = lower_copy(key);
        if (lowered == "all" || lowered == "default" || lowered == "*") {
            default_gib = v;
        } else {
            backend_gib[key] = v;
        }
    }
    resolved_bytes.clear();
    return true;
}

// Replaces user-written keys by resolved device names. The new map is swapped in after all keys
// have resolved, so an unknown name leaves the assignment unchanged.
bool MaxVramAssignment::canonicalize_backend_keys(std::string* error) {
    if (backend_gib.empty()) {
        return true;
    }
    // Visit keys in sorted order so that two keys naming one device resolve
    // the same way on every run (the later key in byte order wins).
    std::map<std::string, float> ordered(backend_gib.begin(), backend_gib.end());
    std::unordered_map<std::string, float> canonical;
    for (const auto& kv : ordered) {
        std::string name = sd_backend_resolve_name(kv.first);
        if (name.empty()) {
            if (error) {
                *error = "unknown --max-vram backend '" + kv.first + "'";
            }
            return false;
        }
        // Trimming and lowering must match what bytes_for_backend does to its names, or the lookup
        // would miss.
        canonical[lower_copy(trim(name))] = kv.second;
    }
    backend_gib = std::move(canonical);
    resolved_bytes.clear();
    return true;
}

// Looks for a budget under the device name first, then under the backend name, and falls back to
// the default. The result is memoised: a negative setting reads the free memory once, and later
// calls return the same budget even after memory has been taken.
uint64_t MaxVramAssignment::bytes_for_backend(ggml_backend_t backend) {
    std::vector<std::string> keys;
    if (backend) {
        if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
            const char* n = ggml_backend_dev_name(dev);
            if (n) {
                keys.push_back(lower_copy(trim(n)));
            }
        }
        const char* n = ggml_backend_name(backend);
        if (n) {
            keys.push_back(lower_copy(trim(n)));
        }
    }
    // The first candidate name identifies the backend in the memo. The bracketed text stands in
    // for a null backend or one without names.
    const std::string memo_key = keys.empty() ? std::string("<none>") : keys.front();
    auto memo                  = resolved_bytes.find(memo_key);
    if (memo != resolved_bytes.end()) {
        return memo->second;
    }
    float v = default_gib;
    for (const auto& k : keys) {
        auto it = backend_gib.find(k);
        if (it != backend_gib.end()) {
            v = it->second;
            break;
        }
    }
    uint64_t bytes           = max_vram_gib_to_bytes(resolve_max_vram_gib(v, backend));
    resolved_bytes[memo_key] = bytes;
    return bytes;
}

Plan apply_max_vram_budget(ggml_cgraph* gf,
                           const Plan& plan,
                           uint64_t budget_bytes,
                           ggml_backend_t backend,
                           const ParamTensorSet& params,
                           const char* log_name) {
    // Merges greedily from the front: a segment is extended by its neighbours until the next step
    // would exceed the budget, and the following segment starts a new group. With a budget of 4 GB
    // and measured costs of 2, 3 and 5 GB for segments 0, 0..1 and 0..2, the first group is 0..1.
    // Merged costs are measured and not added up, because a merger removes cached outputs and
    // shares its compute buffer. With no budget, no cuts or fewer than two segments the plan is
    // returned unchanged.
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    const int64_t t0 = ggml_time_ms();
    if (budget_bytes == 0 || !plan.has_cuts || plan.segments.size() < 2) {
        return plan;
    }
    Plan result;
    result.valid    = true;
    result.has_cuts = plan.has_cuts;
    result.enabled  = plan.enabled;
    result.n_nodes  = plan.n_nodes;
    result.n_leafs  = plan.n_leafs;
    NodeMap node_map = make_node_map(gf);
    std::unordered_set<int32_t> assigned;

    size_t start = 0;
    while (start < plan.segments.size()) {
        Plan single_plan;
        // Trials work on a copy of the set. Were their outputs registered in the real one, the
        // final build of this group would take its own outputs for cached inputs.
        auto single_assigned = assigned;
        build_segment(gf, single_plan, make_segment_seed(plan, start, start), node_map, single_assigned, backend, params);
        GGML_ASSERT(!single_plan.segments.empty());
        size_t end = start;
        // A segment that exceeds the budget alone is still kept, as it cannot be divided further,
        // but nothing is merged into it.
        if (segment_cost(single_plan.segments.front()) <= budget_bytes) {
            for (size_t e = start + 1; e < plan.segments.size(); ++e) {
                Plan candidate_plan;
                auto candidate_assigned = assigned;
                build_segment(gf, candidate_plan, make_segment_seed(plan, start, e), node_map, candidate_assigned,
                              backend, params);
                GGML_ASSERT(!candidate_plan.segments.empty());
                if (segment_cost(candidate_plan.segments.front()) > budget_bytes) {
                    break;
                }
                end = e;
            }
        }
        // The accepted range is built once more, this time with the real set, so the next group
        // sees these outputs as available.
        build_segment(gf, result, make_segment_seed(plan, start, end), node_map, assigned, backend, params);
        start = end + 1;
    }
    if (log_name) {
        if (result.segments.size() != plan.segments.size()) {
            LOG_INFO("%s graph cut max_vram=%.2f MB merged %zu segments -> %zu segments", log_name, to_mb(budget_bytes),
                     plan.segments.size(), result.segments.size());
        }
        LOG_DEBUG("%s graph cut max_vram budget merge took %lld ms", log_name,
                  static_cast<long long>(ggml_time_ms() - t0));
    }
    return result;
}

// Marks the leading segments whose parameters fit together in the budget beside the most demanding
// segment and a fixed reserve of 512 MiB. With a budget of 8 GiB and a peak of 5 GiB the room is
// 2.5 GiB, so of three segments with 1 GiB of parameters each the first two are marked. Old marks
// are cleared first, also when the function then returns early.
void annotate_residency(Plan& plan, uint64_t budget_bytes) {
    for (auto& s : plan.segments) {
        s.resident = false;
    }
    if (budget_bytes == 0 || plan.segments.size() < 2) {
        return;
    }
    bool any_params = false;
    uint64_t peak   = 0;
    for (const auto& s : plan.segments) {
        any_params = any_params || s.param_bytes > 0;
        // The peak includes the segment's own parameters, since its run needs all of these at the
        // same time.
        peak = std::max(peak, s.compute_buffer_bytes + s.output_bytes + s.input_bytes + s.cached_input_bytes +
                                  s.param_bytes);
    }
    if (!any_params) {
        return;
    }
    const uint64_t reserve = 536870912ull;
    // peak + reserve >= budget, written so that it cannot overflow
    if (peak >= budget_bytes || budget_bytes - peak <= reserve) {
        return;
    }
    const uint64_t room = budget_bytes - peak - reserve;
    uint64_t sum        = 0;
    for (auto& s : plan.segments) {
        // Stops at the first segment that does not fit instead of trying smaller ones behind it,
        // so the marked segments form an unbroken run from the start.
        if (s.param_bytes > room - sum) {  // sum <= room holds throughout
            break;
        }
        sum += s.param_bytes;
        s.resident = true;
    }
}

Plan resolve_plan(ggml_backend_t backend,
                  ggml_cgraph* gf,
                  PlanCache* cache,
                  uint64_t budget_bytes,
                  const ParamTensorSet& params,
                  const char* log_name) {
    // Keeps two plans: the base plan depends on the graph, the budgeted one on the graph and the
    // budget. A changed budget therefore repeats the merge but not the base build. Plans are
    // returned as copies, so callers may change them without touching the cache.
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(cache != nullptr);
    Plan base;
    if (cache->base.valid && plan_matches_graph(gf, cache->base)) {
        base = cache->base;
    } else {
        const int64_t t0     = ggml_time_ms();
        base                 = build_plan(backend, gf, params);
        cache->base          = base;
        cache->base.valid    = true;
        // The budgeted plan was merged from the previous base plan and holds its indices, so it
        // must not outlive it.
        cache->budgeted.valid = false;
        if (log_name) {
            LOG_INFO("%s build cached graph cut plan done (taking %lld ms)", log_name,
                     static_cast<long long>(ggml_time_ms() - t0));
        }
    }
    if (budget_bytes == 0 || !base.has_cuts) {
        return base;
    }
    // The merged plan carries no leaf signatures, so this check compares just the counts. Leaf
    // shapes have already been compared through the base plan, and a mismatch there has cleared
    // the valid flag.
    if (cache->budgeted.valid && cache->budget_bytes == budget_bytes && plan_matches_graph(gf, cache->budgeted)) {
        return cache->budgeted;
    }
    Plan merged           = apply_max_vram_budget(gf, base, budget_bytes, backend, params, log_name);
    cache->budgeted       = merged;
    cache->budgeted.valid = true;
    cache->budget_bytes   = budget_bytes;
    return merged;
}

// ---------------------------------------------------------------- segmented execution

namespace {
// Process-wide and off by default. It is atomic so that it can be set while other threads are
// asking.
std::atomic<bool> g_segmented_on_cpu{false};
}

void set_segmented_execution_on_cpu(bool allowed) {
    g_segmented_on_cpu.store(allowed);
}

bool should_execute_segmented(ggml_backend_t runtime_backend,
                              uint64_t budget_bytes,
                              size_t extra_runtime_backends,
                              const Plan& plan) {
    // Segments run on a single backend, so any extra runtime backend rules this path out, as does
    // a missing budget.
    if (budget_bytes == 0 || runtime_backend == nullptr || extra_runtime_backends > 0) {
        return false;
    }
    if (sd_backend_is_cpu(runtime_backend) && !g_segmented_on_cpu.load()) {
        return false;
    }
    // With fewer than two segments there is nothing to take turns in memory.
    return plan.has_cuts && plan.enabled && plan.segments.size() >= 2;
}

namespace {

// Holds the copies of tensors that pass from one segment to later ones. There is no destructor and
// copying duplicates the raw pointers, so exactly one holder may call release. The tensors live in
// ctx, which is why the map is emptied along with it.
struct SegmentCache {
    ggml_context* ctx             = nullptr;
    ggml_backend_buffer_t buffer  = nullptr;
    std::unordered_map<std::string, ggml_tensor*> tensors;

    void release() {
        if (buffer) {
            ggml_backend_buffer_free(buffer);
            buffer = nullptr;
        }
        if (ctx) {
            sd_ggml_context_free(ctx);
            ctx = nullptr;
        }
        tensors.clear();
    }
};

// Builds a fresh cache with a copy of every tensor named in `names`, taken
// from this segment's outputs or from the previous cache.
bool refill_cache(ggml_backend_t backend,
                  SegmentCache& cache,
                  const std::unordered_set<std::string>& names,
                  const std::unordered_map<std::string, ggml_tensor*>& produced,
                  const char* log_name) {
    // The new cache is completed before the old one is released, because some copies are read from
    // the old one. Both exist at once for a moment, which adds to peak memory. On failure the old
    // cache is untouched and remains the caller's to release.
    SegmentCache next;
    if (!names.empty()) {
        next.ctx = sd_ggml_context_new(ggml_tensor_overhead() * (names.size() + 1), true);
        if (!next.ctx) {
            LOG_ERROR("%s graph cut: insufficient memory for the segment cache", log_prefix(log_name));
            return false;
        }
        std::vector<std::pair<ggml_tensor*, ggml_tensor*>> copies;
        for (const auto& name : names) {
            ggml_tensor* src = nullptr;
            auto p           = produced.find(name);
            if (p != produced.end()) {
                src = p->second;
            } else {
                auto c = cache.tensors.find(name);
                if (c != cache.tensors.end()) {
                    src = c->second;
                }
            }
            // A name found in neither place is skipped here; compute_plan_segments reports it when
            // a segment asks for it.
            if (!src) {
                continue;
            }
            // The copy is created from the dimensions alone and so has contiguous strides, while
            // ggml's tensor copy requires both sides to have the same layout.
            if (!ggml_is_contiguous(src)) {
                LOG_ERROR("%s graph cut output %s is not contiguous and cannot be cached", log_prefix(log_name),
                          name.c_str());
                next.release();
                return false;
            }
            ggml_tensor* dst = ggml_new_tensor(next.ctx, src->type, GGML_MAX_DIMS, src->ne);
            ggml_set_name(dst, name.c_str());
            next.tensors[name] = dst;
            copies.emplace_back(src, dst);
        }
        if (!copies.empty()) {
            next.buffer = ggml_backend_alloc_ctx_tensors(next.ctx, backend);
            if (!next.buffer) {
                LOG_ERROR("%s graph cut failed to allocate the segment cache", log_prefix(log_name));
                next.release();
                return false;
            }
            for (auto& c : copies) {
                ggml_backend_tensor_copy(c.first, c.second);
            }
        }
    }
    cache.release();
    // Hands over the pointers by plain assignment. next must not be released after this, as cache
    // now owns the buffer and the context.
    cache = next;
    return true;
}

}  // namespace

// Runs the segments in order and reads the last one's result into result_out. Cached inputs are
// turned into leaves in gf and are not turned back, so a graph serves for one run and must be
// built anew for the next. Any failure or cancellation releases the cache and returns false.
bool compute_plan_segments(ggml_backend_t backend,
                           ggml_cgraph* gf,
                           const Plan& plan,
                           int n_threads,
                           std::vector<float>* result_out,
                           const SegmentHooks* hooks,
                           const char* log_name) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    const char* desc = log_prefix(log_name);

    // Taken before the loop, since the allocator of the first segment already binds leaves to
    // memory that is freed after that segment.
    const LeafBindings saved_leaves = save_leaf_bindings(gf, plan);

    SegmentCache cache;
    const size_t n = plan.segments.size();
    for (size_t i = 0; i < n; ++i) {
        const Segment& seg = plan.segments[i];
        auto future        = collect_future_input_names(gf, plan, i);
        LOG_DEBUG("%s graph cut executing segment %zu/%zu: %s", desc, i + 1, n, seg.name.c_str());

        // Comes before the cached inputs are bound below, because it clears their bindings.
        reset_segment_bindings(gf, seg, saved_leaves);
        bool failed = false;
        for (const auto& in : seg.inputs) {
            if (in.kind != Segment::InputRef::cached_output) {
                continue;
            }
            ggml_tensor* t = input_tensor(gf, in);
            if (!t) {
                continue;
            }
            auto c = cache.tensors.find(t->name);
            if (c == cache.tensors.end()) {
                LOG_ERROR("%s missing graph cut cache tensor: %s", desc, t->name);
                failed = true;
                break;
            }
            ggml_tensor* src = c->second;
            // The cached copy is contiguous: the tensor becomes a leaf that
            // reads it, with the copy's strides.
            t->view_src  = nullptr;
            t->view_offs = 0;
            t->buffer    = src->buffer;
            t->data      = src->data;
            t->extra     = src->extra;
            for (int d = 0; d < GGML_MAX_DIMS; ++d) {
                t->nb[d] = src->nb[d];
            }
            // Without operation and sources the tensor no longer leads back to nodes of the
            // segment that produced it, whose memory has been freed.
            t->op = GGML_OP_NONE;
            for (int s = 0; s < GGML_MAX_SRC; ++s) {
                t->src[s] = nullptr;
            }
        }
        if (failed) {
            cache.release();
            return false;
        }

        // Collects the outputs that are worth copying: marked ones that a later segment reads. The
        // last segment has no readers after it, so its map stays empty.
        std::unordered_map<std::string, ggml_tensor*> produced;
        if (i + 1 < n) {
            for (size_t o = 0; o < seg.output_indices.size(); ++o) {
                ggml_tensor* t = output_tensor(gf, seg, o);
                if (t && is_graph_cut_tensor(t) && future.count(t->name)) {
                    produced[t->name] = t;
                }
            }
        }

        ggml_context* seg_ctx      = nullptr;
        ggml_cgraph* segment_graph = build_segment_graph(gf, seg, &seg_ctx);
        if (segment_graph == nullptr) {
            cache.release();
            return false;
        }
        ggml_gallocr_t allocr      = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        // Gives memory to the nodes and to leaves that have none. Leaves, parameters and cached
        // inputs that are already bound keep their data.
        bool ok                    = ggml_gallocr_alloc_graph(allocr, segment_graph);
        if (!ok) {
            LOG_ERROR("%s graph cut failed to allocate segment %zu/%zu: %s", desc, i + 1, n, seg.name.c_str());
        }
        // The hook runs after allocation and before computing, the point at which unbound leaves
        // have memory that can be filled. Returning false ends the run.
        if (ok && hooks && hooks->before_compute) {
            ok = hooks->before_compute(i, seg, segment_graph);
        }
        if (ok) {
            sd_backend_cpu_set_n_threads(backend, n_threads);
            enum ggml_status status = sd_backend_graph_compute_with_eval_callback(
                backend, segment_graph, sd_get_backend_eval_callback(), sd_get_backend_eval_callback_data());
            // A cancellation is logged as information and not as an error, but it ends the run in
            // the same way.
            if (status == GGML_STATUS_ABORTED) {
                LOG_INFO("%s graph cut segment %zu/%zu cancelled", desc, i + 1, n);
                ok = false;
            } else if (status != GGML_STATUS_SUCCESS) {
                LOG_ERROR("%s graph cut segment %zu/%zu failed: status %d", desc, i + 1, n, static_cast<int>(status));
                ok = false;
            }
        }
        if (ok) {
            // Must happen before the allocator is freed below, because the outputs being copied
            // lie in its buffer.
            ok = refill_cache(backend, cache, future, produced, log_name);
        }
        if (ok && i + 1 == n && result_out) {
            // The index -1 selects the last node of the segment graph, which is the one with the
            // highest index in the full graph.
            ggml_tensor* last = ggml_graph_n_nodes(segment_graph) > 0 ? ggml_graph_node(segment_graph, -1) : nullptr;
            // The bytes are copied straight into a vector of floats, so type and layout must match
            // it: 1000 elements are read as 4000 bytes.
            if (last && last->type == GGML_TYPE_F32 && ggml_is_contiguous(last)) {
                result_out->resize(static_cast<size_t>(ggml_nelements(last)));
                ggml_backend_tensor_get(last, result_out->data(), 0, ggml_nbytes(last));
            } else {
                LOG_ERROR("%s graph cut result is not a contiguous F32 tensor", desc);
                ok = false;
            }
        }
        if (ok && hooks && hooks->after_compute) {
            hooks->after_compute(i, seg);
        }
        // Frees the segment's compute memory on success and failure alike, before the next segment
        // allocates its own. That is what keeps the peak near one segment's needs.
        ggml_gallocr_free(allocr);
        sd_ggml_context_free(seg_ctx);
        if (!ok) {
            cache.release();
            return false;
        }
    }
    cache.release();
    // A plan without segments succeeds with an empty result, so no values from an earlier run are
    // left in the vector.
    if (n == 0 && result_out) {
        result_out->clear();
    }
    return true;
}

}  // namespace ggml_graph_cut
}  // namespace sd
