# Graph-building layer: ggml graph helpers, the block tree with the common
# layers, the runner base, rotary tables, patch helpers, shared model blocks,
# the diffusion runner base and the INT8 tensorwise custom operations.
qd_add_library(qd_graph
  SOURCES
    src/core/ggml_extend.cpp
    src/core/ggml_int8.cpp
    src/core/ggml_conv.cpp
    src/model/common/block.cpp
    src/model/common/rope.cpp
    src/model/diffusion/dit.cpp
    src/model/diffusion/model.cpp
  DEPS qd_util qd_tensor)

qd_add_test(test_graph
  SOURCES
    tests/graph/graph_test_util.cpp
    tests/graph/test_int8.cpp
    tests/graph/test_layers.cpp
    tests/graph/test_runner.cpp
    tests/graph/test_helpers.cpp
    tests/graph/test_attention_paths.cpp
    tests/graph/test_conv_rows.cpp
    tests/graph/test_rope_dit.cpp
  DEPS qd_graph
  LABELS graph)

qd_add_bench(bench_graph
  SOURCES bench/bench_graph.cpp
  DEPS qd_graph)
