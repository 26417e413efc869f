# Graph-building layer: ggml graph helpers, the block tree with the common
# layers, the runner base, rotary tables, patch helpers, shared model blocks,
# the diffusion runner base (our CPU operations are qd_kernels).
qd_add_library(qd_graph
  SOURCES
    src/core/graph/ggml_extend.cpp
    src/model/common/block.cpp
    src/model/common/rope.cpp
    src/model/common/grid_tables.cpp
    src/model/common/two_stream_attention.cpp
    src/model/common/swiglu.cpp
    src/model/diffusion/dit.cpp
    src/model/diffusion/model.cpp
  DEPS qd_util qd_backend qd_kernels qd_tensor)

qd_add_test(test_graph
  SOURCES
    tests/core/graph/graph_test_util.cpp
    tests/core/kernels/test_int8.cpp
    tests/core/graph/test_layers.cpp
    tests/core/graph/test_runner.cpp
    tests/core/graph/test_runner_limits.cpp
    tests/core/graph/test_checked_build.cpp
    tests/core/graph/test_helpers.cpp
    tests/core/kernels/test_attention_paths.cpp
    tests/core/kernels/test_attention_tiled.cpp
    tests/core/kernels/test_conv_rows.cpp
    tests/core/kernels/test_conv_panels.cpp
    tests/core/kernels/test_conv_winograd.cpp
    tests/core/kernels/test_group_norm_rows.cpp
    tests/core/kernels/test_layer_norm_rows.cpp
    tests/core/kernels/test_transpose_cont.cpp
    tests/core/kernels/test_lora_merge_rows.cpp
    tests/core/kernels/test_channel_rms_norm.cpp
    tests/core/kernels/test_gemm_f16w.cpp
    tests/core/kernels/test_gemm_quant_weights.cpp
    tests/core/kernels/test_gemm_bf16w.cpp
    tests/core/kernels/test_weight_pack_cache.cpp
    tests/core/kernels/test_gemm_f16w_experts.cpp
    tests/core/kernels/test_conv3d_f16w.cpp
    tests/core/kernels/test_conv3d_bf16w.cpp
    tests/core/graph/test_rope_dit.cpp
    tests/core/kernels/test_rope_rows.cpp
    tests/core/kernels/test_gelu_precise.cpp
    tests/core/kernels/test_geglu_rows.cpp
    tests/core/kernels/test_snake_resample.cpp
    tests/core/kernels/test_isa_variants.cpp
    tests/core/kernels/test_isa_row_forms.cpp
    tests/core/graph/test_two_stream_attention.cpp
  DEPS qd_graph qd_loader qd_test_model
  LABELS graph)

qd_add_bench(bench_graph
  SOURCES bench/bench_graph.cpp
  DEPS qd_video_blocks qd_graph qd_model_io)

qd_add_bench(bench_inner_step
  SOURCES bench/bench_inner_step.cpp)
