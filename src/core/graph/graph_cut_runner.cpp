/*
 * Connects a runner to graph cutting through three hooks that the runner base calls. The graph-cut
 * hook resolves a plan under the current budget, declines if the graph should not run in segments,
 * and otherwise executes the segments in order, passing marked outputs between them through the
 * runner's cache buffer and cache context. The layer-split hook uses the same plan cache but
 * spreads parameters and nodes over several backends instead of over time. State lives in the
 * runner, not here: the plan cache, the streaming budget, the cache tensors and the backend maps.
 * Segment execution rewires tensors of the full graph, so that graph must be rebuilt before it can
 * run again.
 */
#include "core/graph/graph_cut_runner.h"

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/layer_split_partition.h"
#include "core/platform/util.h"

namespace sd {

namespace gc = ggml_graph_cut;

namespace {

// Held back from the free device memory when the streaming budget is clamped, so weights are not
// planned into the last 512 MiB.
constexpr uint64_t kStreamReserve = 512ull * 1024 * 1024;

double to_mb(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

// The runner owns the cache, so the returned pointer must not outlive it. The cast is only right
// while whatever is stored in that member is a PlanCache.
gc::PlanCache* runner_plan_cache(GGMLRunner& runner) {
    if (!runner.graph_cut_plan_cache) {
        runner.graph_cut_plan_cache = std::make_shared<gc::PlanCache>();
    }
    return static_cast<gc::PlanCache*>(runner.graph_cut_plan_cache.get());
}

// Without layer streaming the runner's limit goes straight to the planner. With streaming, the
// limit is first clamped to the device, then split into two roles: a planning budget that decides
// how large segments may get, and the full budget that decides which segments stay resident.
void resolve_graph_cut_plan(GGMLRunner& runner,
                            ggml_cgraph* gf,
                            gc::Plan* plan_out,
                            unsigned long long* budget_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(plan_out != nullptr);
    const std::string desc = runner.get_desc();
    uint64_t budget        = runner.max_graph_vram_bytes;
    if (!runner.stream_layers_enabled) {
        if (budget_out) {
            *budget_out = budget;
        }
        *plan_out = gc::resolve_plan(runner.runtime_backend, gf, runner_plan_cache(runner), budget,
                                     runner.params_tensor_set, desc.c_str());
        return;
    }
    // No explicit limit: fall back to the streaming budget remembered from earlier calls. If that
    // is 0 too, the device is not queried and the budget stays 0.
    if (budget == 0) {
        budget = runner.stream_budget_bytes;
    }
    bool raised = false;
    if (budget != 0) {
        ggml_backend_dev_t dev = runner.runtime_backend ? ggml_backend_get_device(runner.runtime_backend) : nullptr;
        if (dev && ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
            size_t free_bytes = 0, total = 0;
            sd_backend_dev_memory(dev, &free_bytes, &total);
            // The comparison guards an unsigned subtraction: with 300 MiB free the result is 0,
            // where a plain subtraction would wrap to a huge budget.
            const uint64_t available = free_bytes > kStreamReserve ? free_bytes - kStreamReserve : 0;
            if (available < budget) {
                LOG_DEBUG("%s clamping streaming budget: actual free VRAM %.2f MB < user cap %.2f MB", desc.c_str(),
                          to_mb(available), to_mb(budget));
                budget = available;
            }
        }
        // The remembered budget only grows here. A larger value replaces it, while a smaller one
        // is replaced by it, so with 6 GiB stored and 4 GiB computed the plan uses 6 GiB.
        if (runner.stream_budget_bytes < budget) {
            runner.stream_budget_bytes = budget;
            raised                     = true;
        } else {
            budget = runner.stream_budget_bytes;
        }
    }
    if (budget_out) {
        *budget_out = budget;
    }
    uint64_t total = 0;
    for (const ggml_tensor* t : runner.params_tensor_set) {
        total += ggml_nbytes(t);
    }
    // the budget holds every weight with a third to spare: 3 * budget >= 4 * total
    const bool all_fit = static_cast<unsigned __int128>(budget) * 3 >= static_cast<unsigned __int128>(total) * 4;
    // With 12 GiB of weights a 16 GiB budget fits (48 >= 48) and is used whole. A 15 GiB budget
    // does not (45 < 48), so segments are planned under 3.75 GiB, leaving room for several of them
    // in the full budget. The 128-bit products cannot overflow.
    const uint64_t plan_budget = all_fit ? budget : budget / 4;
    *plan_out = gc::resolve_plan(runner.runtime_backend, gf, runner_plan_cache(runner), plan_budget,
                                 runner.params_tensor_set, desc.c_str());
    // Residency is judged against the full budget, not the quarter that may have shaped the
    // segments.
    gc::annotate_residency(*plan_out, budget);
    if (raised) {
        LOG_INFO("%s streaming budget = %.2f MB", desc.c_str(), to_mb(budget));
    } else {
        LOG_DEBUG("%s streaming budget = %.2f MB", desc.c_str(), to_mb(budget));
    }
}

// Each turn restores the segment's leaf storage, points its cached inputs at the cache, registers
// the outputs later segments need, then builds and executes a graph for just that segment. An
// empty optional means a segment failed; the cache and compute memory are released by then.
std::optional<sd::Tensor<float>> compute_graph_cut_segments(GGMLRunner& runner,
                                                            ggml_cgraph* gf,
                                                            const gc::Plan& plan,
                                                            int n_threads,
                                                            bool stream_layers,
                                                            bool no_return) {
    GGML_ASSERT(gf != nullptr);
    const std::string desc = runner.get_desc();
    // Nulling both handles makes a second call harmless, which matters because this runs at the
    // start and again at either exit.
    auto free_cache        = [&]() {
        if (runner.cache_buffer) {
            ggml_backend_buffer_free(runner.cache_buffer);
            runner.cache_buffer = nullptr;
        }
        if (runner.cache_ctx) {
            sd_ggml_context_free(runner.cache_ctx);
            runner.cache_ctx = nullptr;
        }
    };
    auto fail = [&]() -> std::optional<sd::Tensor<float>> {
        free_cache();
        runner.free_compute_buffer();
        runner.free_compute_ctx();
        return std::nullopt;
    };
    // Leftovers of an earlier run must go first: cached tensors are found by name, so an old entry
    // could be taken for an output of this run.
    runner.free_compute_buffer();
    free_cache();

    // Must precede the loop, since each reset overwrites the bindings that this snapshot records.
    const gc::LeafBindings saved = gc::save_leaf_bindings(gf, plan);

    // Starts as an engaged optional holding an empty tensor, so a plan without segments counts as
    // success, not failure.
    std::optional<sd::Tensor<float>> result = sd::Tensor<float>();
    const size_t n                          = plan.segments.size();
    for (size_t i = 0; i < n; ++i) {
        const gc::Segment& seg = plan.segments[i];
        const bool last        = i + 1 == n;
        // Names that segments after this one read. They select what is cached below and are also
        // handed to the execution call.
        auto future            = gc::collect_future_input_names(gf, plan, i);
        if (stream_layers) {
            LOG_DEBUG("%s graph cut executing segment %zu/%zu: %s (residency=%s)", desc.c_str(), i + 1, n,
                      seg.name.c_str(), seg.resident ? "RESIDENT" : "STREAMED");
        } else {
            LOG_DEBUG("%s graph cut executing segment %zu/%zu: %s", desc.c_str(), i + 1, n, seg.name.c_str());
        }
        // Has to come before the cached inputs are bound, because it clears their storage and
        // would undo the binding.
        gc::reset_segment_bindings(gf, seg, saved);
        for (const auto& in : seg.inputs) {
            if (in.kind != gc::Segment::InputRef::cached_output) {
                continue;
            }
            ggml_tensor* t = gc::input_tensor(gf, in);
            if (!t) {
                continue;
            }
            // The name is the only link between a cached output and its reader, so marked tensors
            // need distinct names within a graph. A miss means the producing segment did not leave
            // its output, and the run cannot continue.
            ggml_tensor* c = runner.cache_ctx ? ggml_get_tensor(runner.cache_ctx, t->name) : nullptr;
            if (!c) {
                LOG_ERROR("%s missing graph cut cache tensor: %s", desc.c_str(), t->name);
                return fail();
            }
            if (t->view_src) {
                t->view_src = c;
                t->buffer   = nullptr;
                t->data     = c->data ? static_cast<char*>(c->data) + t->view_offs : nullptr;
            } else {
                t->buffer = c->buffer;
                t->data   = c->data;
            }
            t->extra = c->extra;
            // Turns the cached input into a plain leaf. With its operation and sources left in
            // place, expanding the segment graph would pull in the nodes of earlier segments and
            // compute them again.
            t->op    = GGML_OP_NONE;
            for (int s = 0; s < GGML_MAX_SRC; ++s) {
                t->src[s] = nullptr;
            }
        }
        // Nothing runs after the last segment, so it has no output to keep. Earlier segments keep
        // only outputs that carry a cut mark and that a later segment reads.
        if (!last) {
            for (size_t o = 0; o < seg.output_indices.size(); ++o) {
                ggml_tensor* t = gc::output_tensor(gf, seg, o);
                if (t && gc::is_graph_cut_tensor(t) && future.count(t->name)) {
                    // A contiguous view is kept from the bytes it shows (the
                    // cache copy follows it to them); a contiguous copy of it
                    // would be a node outside the segment's graph, never
                    // computed.
                    if (t->view_src != nullptr && ggml_is_contiguous(t)) {
                        runner.cache_tensor_map[t->name] = t;
                    } else {
                        runner.set_cache_tensor(t->name, t);
                    }
                }
            }
        }
        ggml_context* segment_ctx  = nullptr;
        ggml_cgraph* segment_graph = gc::build_segment_graph(gf, seg, &segment_ctx);
        if (segment_graph == nullptr) {
            return fail();
        }
        // False only for a resident segment in streaming mode; all other segments ask for release
        // after they run.
        const bool release_after   = !(stream_layers && seg.resident);
        // Intermediate segments pass true for no_return because their results travel through the
        // cache. Only the last one follows the caller's choice.
        auto r = runner.execute_graph<float>(segment_graph, n_threads, true, release_after, true,
                                             last ? no_return : true, &future);
        // Freed before the result is checked, so success and failure both release the segment's
        // graph.
        sd_ggml_context_free(segment_ctx);
        if (!r.has_value()) {
            return fail();
        }
        result = std::move(r);
    }
    runner.backend_tensor_data_map.clear();
    free_cache();
    runner.free_compute_ctx();
    return result;
}

// With cuts and at least two segments, the partition chooses a backend for each segment; otherwise
// the whole graph goes to the primary backend. The node map is cleared first and filled only after
// the parameter assignments succeed, so a failure leaves it empty.
bool assign_graph_cut_layer_split_backends(GGMLRunner& runner, ggml_cgraph* gf) {
    runner.layer_split_node_backends.clear();
    if (!runner.graph_cut_layer_split_enabled) {
        return true;
    }
    const std::string desc = runner.get_desc();
    if (runner.runtime_backends.empty()) {
        LOG_ERROR("%s graph-cut layer split requires multiple runtime backends", desc.c_str());
        return false;
    }
    GGML_ASSERT(gf != nullptr);
    // The budget passed here is 0; the runner's own limit goes to the partition call below as the
    // default for the first backend.
    gc::Plan plan = gc::resolve_plan(runner.runtime_backend, gf, runner_plan_cache(runner), 0,
                                     runner.params_tensor_set, desc.c_str());
    auto wm = runner.weight_manager.lock();
    if (plan.has_cuts && plan.segments.size() > 1) {
        // The primary backend takes position 0. Order matters, as the partition fills backends
        // from front to back and matches VRAM limits to them by position.
        std::vector<ggml_backend_t> backends = {runner.runtime_backend};
        for (ggml_backend_t b : runner.runtime_backends) {
            if (b) {
                backends.push_back(b);
            }
        }
        if (!wm) {
            LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
            return false;
        }
        const auto& params = runner.params_tensor_set;
        // Maps a view of a parameter to the parameter itself, so that both count as one tensor.
        // Anything else yields null, which the partition skips.
        auto resolver      = [&params](ggml_tensor* t) -> ggml_tensor* {
            if (!t) {
                return nullptr;
            }
            if (params.count(t)) {
                return t;
            }
            return t->view_src && params.count(t->view_src) ? t->view_src : nullptr;
        };
        GraphCutLayerSplitAssignment assignment;
        if (!partition_graph_cut_layer_split(desc, gf, plan, backends,
                                             runner.graph_cut_layer_split_backend_vram_limits,
                                             runner.max_graph_vram_bytes, runner.layer_split_param_backends, resolver,
                                             &assignment)) {
            return false;
        }
        for (size_t i = 0; i < backends.size(); ++i) {
            if (assignment.backend_tensors[i].empty()) {
                continue;
            }
            if (!wm->assign_compute_backend(assignment.backend_tensors[i], backends[i])) {
                LOG_ERROR("%s graph-cut layer split failed to assign params to %s", desc.c_str(),
                          layer_split_backend_device_display_name(backends[i]).c_str());
                return false;
            }
        }
        runner.layer_split_node_backends = assignment.node_backends;
        log_graph_cut_layer_split_assignment(desc, backends, assignment);
        return true;
    }
    if (!wm) {
        LOG_ERROR("%s weight manager is not set for graph-cut layer split", desc.c_str());
        return false;
    }
    // A graph without usable cuts still needs each parameter it uses bound to a backend, so all of
    // them go to the primary one and are recorded in the same map the partition reads.
    std::vector<ggml_tensor*> used = runner.collect_used_param_tensors(gf);
    if (!used.empty()) {
        if (!wm->assign_compute_backend(used, runner.runtime_backend)) {
            LOG_ERROR("%s graph-cut layer split failed to assign unmarked graph params to %s", desc.c_str(),
                      layer_split_backend_device_display_name(runner.runtime_backend).c_str());
            return false;
        }
        for (ggml_tensor* t : used) {
            runner.layer_split_param_backends[t] = runner.runtime_backend;
        }
    }
    const int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n; ++i) {
        runner.layer_split_node_backends[ggml_graph_node(gf, i)] = runner.runtime_backend;
    }
    const std::string primary = layer_split_backend_device_display_name(runner.runtime_backend);
    // Warns once per runner; later graphs without marks log the same message at debug level.
    if (!runner.layer_split_warned) {
        LOG_WARN("%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu "
                 "graph params",
                 desc.c_str(), primary.c_str(), used.size());
        runner.layer_split_warned = true;
    } else {
        LOG_DEBUG("%s graph-cut layer split: graph has no mark_graph_cut segments; using primary backend %s for %zu "
                  "graph params",
                  desc.c_str(), primary.c_str(), used.size());
    }
    return true;
}

void install_graph_cut_runner_hooks() {
    // Starts from the hooks already installed and replaces three of them, so any others are kept.
    GGMLRunnerPlacementHooks hooks = ggml_runner_placement_hooks();
    hooks.assign_layer_split_backends = [](GGMLRunner& runner, ggml_cgraph* gf) {
        return assign_graph_cut_layer_split_backends(runner, gf);
    };
    // Two levels of optional: an empty outer one means the graph was not handled here and should
    // run the normal way, while an empty inner one means segmented execution was tried and failed.
    hooks.run_graph_cut = [](GGMLRunner& runner, ggml_cgraph* gf, int n_threads,
                             bool no_return) -> std::optional<std::optional<sd::Tensor<float>>> {
        gc::Plan plan;
        resolve_graph_cut_plan(runner, gf, &plan, nullptr);
        if (!gc::should_execute_segmented(runner.runtime_backend, runner.max_graph_vram_bytes,
                                          runner.runtime_backends.size(), plan)) {
            return std::nullopt;
        }
        return compute_graph_cut_segments(runner, gf, plan, n_threads, runner.stream_layers_enabled, no_return);
    };
    hooks.single_backend_compute = [](ggml_backend_t backend, ggml_cgraph* gf) {
        return sd_backend_graph_compute_with_eval_callback(backend, gf, sd_get_backend_eval_callback(),
                                                           sd_get_backend_eval_callback_data());
    };
    ggml_runner_set_placement_hooks(hooks);
}

}  // namespace sd
