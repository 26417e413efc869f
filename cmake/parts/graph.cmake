# Graph-building layer: ggml graph helpers, the block tree with the common
# layers, the runner base, rotary tables, patch helpers, shared model blocks,
# the diffusion runner base and the INT8 tensorwise custom operations.
qd_add_library(qd_graph
  SOURCES
    src/core/ggml_extend.cpp
    src/core/ggml_checked.cpp
    src/core/ggml_int8.cpp
    src/core/ggml_conv.cpp
    src/core/ggml_conv_panels.cpp
    src/core/ggml_group_norm_rows.cpp
    src/core/ggml_layer_norm_rows.cpp
    src/core/ggml_transpose_cont.cpp
    src/core/ggml_channel_rms_norm.cpp
    src/core/gemm_f16w.cpp
    src/core/gemm_weight_rows.cpp
    src/core/gemm_f16w_generic.cpp
    src/core/attention_tiled.cpp
    src/core/attention_tiled_generic.cpp
    src/core/conv3d_f16w.cpp
    src/core/ggml_rope_rows.cpp
    src/core/ggml_gelu_precise.cpp
    src/model/common/block.cpp
    src/model/common/rope.cpp
    src/model/common/grid_tables.cpp
    src/model/common/two_stream_attention.cpp
    src/model/common/swiglu.cpp
    src/model/diffusion/dit.cpp
    src/model/diffusion/model.cpp
  DEPS qd_util qd_tensor)

# The F16-weight product's micro-kernel and the tiled attention kernel are
# built once per instruction set; the running CPU picks one (the library
# itself stays generic x86-64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_sources(qd_graph PRIVATE src/core/gemm_f16w_avx2.cpp src/core/gemm_f16w_avx512.cpp
                                  src/core/attention_tiled_avx2.cpp src/core/attention_tiled_avx512.cpp)
  target_compile_definitions(qd_graph PRIVATE QD_GEMM_X86)
  set(qd_gemm_extra "")
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # MinGW's GCC keeps the stack 16-byte aligned but may spill wide vectors
    # with aligned moves: let the assembler make them unaligned.
    set(qd_gemm_extra ";-Wa,-muse-unaligned-vector-move")
  endif()
  # F16C: the avx2 product widens F16 weight rows straight into its panels.
  set_source_files_properties(src/core/gemm_f16w_avx2.cpp src/core/attention_tiled_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-ffp-contract=fast${qd_gemm_extra}")
  set_source_files_properties(src/core/gemm_f16w_avx512.cpp src/core/attention_tiled_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mfma;-ffp-contract=fast${qd_gemm_extra}")
endif()
set_source_files_properties(src/core/gemm_f16w_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
set_source_files_properties(src/core/attention_tiled_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
# The rotary pass rounds each product before the sum, as ggml's separate
# product and sum operations do.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(src/core/ggml_rope_rows.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
  # The fused group norm rounds each step as ggml's separate operations do.
  set_source_files_properties(src/core/ggml_group_norm_rows.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
endif()

qd_add_test(test_graph
  SOURCES
    tests/graph/graph_test_util.cpp
    tests/graph/test_int8.cpp
    tests/graph/test_layers.cpp
    tests/graph/test_runner.cpp
    tests/graph/test_checked_build.cpp
    tests/graph/test_helpers.cpp
    tests/graph/test_attention_paths.cpp
    tests/graph/test_attention_tiled.cpp
    tests/graph/test_conv_rows.cpp
    tests/graph/test_conv_panels.cpp
    tests/graph/test_group_norm_rows.cpp
    tests/graph/test_layer_norm_rows.cpp
    tests/graph/test_transpose_cont.cpp
    tests/graph/test_channel_rms_norm.cpp
    tests/graph/test_gemm_f16w.cpp
    tests/graph/test_gemm_quant_weights.cpp
    tests/graph/test_conv3d_f16w.cpp
    tests/graph/test_rope_dit.cpp
    tests/graph/test_rope_rows.cpp
    tests/graph/test_gelu_precise.cpp
    tests/graph/test_two_stream_attention.cpp
  DEPS qd_graph
  LABELS graph)

qd_add_bench(bench_graph
  SOURCES bench/bench_graph.cpp
  DEPS qd_graph)

qd_add_bench(bench_inner_step
  SOURCES bench/bench_inner_step.cpp)
