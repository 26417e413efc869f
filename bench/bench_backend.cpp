// Planning costs of graph cut: building a plan from marks, merging it under a
// budget (every candidate run is measured anew), and reusing a cached plan.
#include <benchmark/benchmark.h>

#include "../tests/backend/toy_graph.h"
#include "core/graph/ggml_extend_backend.h"

namespace {

namespace gc = sd::ggml_graph_cut;

void BM_BuildPlan(benchmark::State& state) {
    ggml_backend_t cpu = sd_backend_cpu_init();
    {
        // The inner block makes net's destructor run before ggml_backend_free, so the backend
        // outlives the network built on it. The graph is also built here once, which leaves only
        // build_plan in the timed loop.
        ToyNet net(static_cast<int>(state.range(0)), cpu, 64);
        ggml_cgraph* gf = net.build(cpu);
        for (auto _ : state) {
            benchmark::DoNotOptimize(gc::build_plan(cpu, gf, net.params));
        }
    }
    ggml_backend_free(cpu);
}
BENCHMARK(BM_BuildPlan)->Arg(8)->Arg(32);

void BM_BudgetMerge(benchmark::State& state) {
    ggml_backend_t cpu = sd_backend_cpu_init();
    {
        ToyNet net(static_cast<int>(state.range(0)), cpu, 64);
        ggml_cgraph* gf = net.build(cpu);
        // Built once outside the loop, so the timing covers the merge under the budget of 64 *
        // 1024 = 65536 and not the building of the base plan.
        gc::Plan base   = gc::build_plan(cpu, gf, net.params);
        for (auto _ : state) {
            benchmark::DoNotOptimize(gc::apply_max_vram_budget(gf, base, 64 * 1024, cpu, net.params, nullptr));
        }
    }
    ggml_backend_free(cpu);
}
BENCHMARK(BM_BudgetMerge)->Arg(8)->Arg(32);

void BM_ResolveCachedPlan(benchmark::State& state) {
    ggml_backend_t cpu = sd_backend_cpu_init();
    {
        ToyNet net(32, cpu, 64);
        ggml_cgraph* gf = net.build(cpu);
        gc::PlanCache cache;
        // This untimed call meets the empty cache and takes the first planning out of the
        // measurement; the loop must repeat its graph, budget and params exactly to time reuse.
        gc::resolve_plan(cpu, gf, &cache, 64 * 1024, net.params, nullptr);
        for (auto _ : state) {
            benchmark::DoNotOptimize(gc::resolve_plan(cpu, gf, &cache, 64 * 1024, net.params, nullptr));
        }
    }
    ggml_backend_free(cpu);
}
BENCHMARK(BM_ResolveCachedPlan);

}  // namespace

BENCHMARK_MAIN();
