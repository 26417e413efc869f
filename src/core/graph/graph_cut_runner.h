#pragma once
// The runner side of graph cut and layer split: plan resolution with the
// streaming budget, segment-by-segment execution through the runner's own
// graph execution, and the layer-split backend assignment. Installed into the
// runner base through its placement hooks.

#include <optional>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"

namespace sd {

// The runner's plan cache, created on first use.
ggml_graph_cut::PlanCache* runner_plan_cache(GGMLRunner& runner);

void resolve_graph_cut_plan(GGMLRunner& runner,
                            ggml_cgraph* gf,
                            ggml_graph_cut::Plan* plan_out,
                            unsigned long long* budget_out);

std::optional<sd::Tensor<float>> compute_graph_cut_segments(GGMLRunner& runner,
                                                            ggml_cgraph* gf,
                                                            const ggml_graph_cut::Plan& plan,
                                                            int n_threads,
                                                            bool stream_layers,
                                                            bool no_return);

bool assign_graph_cut_layer_split_backends(GGMLRunner& runner, ggml_cgraph* gf);

// Installs the three placement hooks of the runner base: layer-split
// assignment, graph-cut execution (when the plan has marks and at least two
// segments) and single-backend computation with the evaluation callback.
void install_graph_cut_runner_hooks();

}  // namespace sd
