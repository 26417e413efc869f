# Our CPU operations as ggml custom operations (the F16-weight product, tiled
# attention, panel convolutions, norms, rotary rows, INT8 products,
# transposes, the LoRA merge into weight rows) with their per-instruction-set
# variants, and the checked forms of ggml's operations that graph builders
# use on sizes read from files.
qd_add_library(qd_kernels
  SOURCES
    src/core/kernels/ggml_checked.cpp
    src/core/kernels/cpu_isa.cpp
    src/core/kernels/ggml_int8.cpp
    src/core/kernels/ggml_conv.cpp
    src/core/kernels/ggml_conv_panels.cpp
    src/core/kernels/conv_winograd.cpp
    src/core/kernels/isa/conv_winograd_generic.cpp
    src/core/kernels/ggml_group_norm_rows.cpp
    src/core/kernels/isa/group_norm_generic.cpp
    src/core/kernels/ggml_layer_norm_rows.cpp
    src/core/kernels/isa/norm_rows_generic.cpp
    src/core/kernels/ggml_transpose_cont.cpp
    src/core/kernels/isa/transpose_cont_generic.cpp
    src/core/kernels/ggml_lora_merge.cpp
    src/core/kernels/ggml_channel_rms_norm.cpp
    src/core/kernels/gemm/gemm_f16w.cpp
    src/core/kernels/gemm/gemm_f16w_experts.cpp
    src/core/kernels/gemm/gemm_bf16w.cpp
    src/core/kernels/weight_pack_cache.cpp
    src/core/kernels/gemm/gemm_weight_rows.cpp
    src/core/kernels/isa/gemm_f16w_generic.cpp
    src/core/kernels/attention_tiled.cpp
    src/core/kernels/isa/attention_tiled_generic.cpp
    src/core/kernels/conv3d_f16w.cpp
    src/core/kernels/ggml_rope_rows.cpp
    src/core/kernels/ggml_gelu_precise.cpp
    src/core/kernels/ggml_geglu_rows.cpp
    src/core/kernels/ggml_snake_resample.cpp
  DEPS qd_util)

# The F16-weight product's micro-kernel and the tiled attention kernel are
# built once per instruction set; the running CPU picks one (the library
# itself stays generic x86-64).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_sources(qd_kernels PRIVATE src/core/kernels/isa/gemm_f16w_avx2.cpp src/core/kernels/isa/gemm_f16w_avx512.cpp
                                  src/core/kernels/isa/attention_tiled_avx2.cpp src/core/kernels/isa/attention_tiled_avx512.cpp
                                  src/core/kernels/isa/norm_silu_avx2.cpp src/core/kernels/isa/snake_resample_avx2.cpp
                                  src/core/kernels/isa/conv_winograd_avx2.cpp)
  # AVX-512 forms of the other kernels (F, BW, DQ and VL; the integer dot
  # also VNNI), picked at run time by cpu_isa.h.
  target_sources(qd_kernels PRIVATE src/core/kernels/isa/norm_silu_avx512.cpp src/core/kernels/isa/snake_resample_avx512.cpp
                                  src/core/kernels/isa/conv_winograd_avx512.cpp src/core/kernels/isa/int8_dot_avx512.cpp)
  # The norms' rows and the transposing copy, in AVX2 and AVX-512 forms that
  # give the baseline's bits: the norms are built without contraction (each
  # product rounded before its sum, as in the baseline).
  target_sources(qd_kernels PRIVATE src/core/kernels/isa/norm_rows_avx2.cpp src/core/kernels/isa/norm_rows_avx512.cpp
                                  src/core/kernels/isa/transpose_cont_avx2.cpp src/core/kernels/isa/transpose_cont_avx512.cpp)
  target_compile_definitions(qd_kernels PRIVATE QD_GEMM_X86)
  set(qd_gemm_extra "")
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # MinGW's GCC keeps the stack 16-byte aligned but may spill wide vectors
    # with aligned moves: let the assembler make them unaligned.
    set(qd_gemm_extra ";-Wa,-muse-unaligned-vector-move")
  endif()
  # F16C: the avx2 product widens F16 weight rows straight into its panels.
  set_source_files_properties(src/core/kernels/isa/gemm_f16w_avx2.cpp src/core/kernels/isa/attention_tiled_avx2.cpp
                              src/core/kernels/isa/norm_silu_avx2.cpp src/core/kernels/isa/snake_resample_avx2.cpp
                              src/core/kernels/isa/conv_winograd_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-ffp-contract=fast${qd_gemm_extra}")
  set_source_files_properties(src/core/kernels/isa/attention_tiled_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mfma;-ffp-contract=fast${qd_gemm_extra}")
  # The product's avx512 file also reads F16 rows (F16C) with masked tails.
  # GCC 12 takes the undefined upper halves inside its own AVX-512
  # intrinsics for uninitialised variables of ours.
  set(qd_avx512_extra "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(qd_avx512_extra ";-Wno-uninitialized;-Wno-maybe-uninitialized")
  endif()
  set_source_files_properties(src/core/kernels/isa/gemm_f16w_avx512.cpp src/core/kernels/isa/norm_silu_avx512.cpp
                              src/core/kernels/isa/snake_resample_avx512.cpp src/core/kernels/isa/conv_winograd_avx512.cpp
                              PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mfma;-mf16c;-ffp-contract=fast${qd_gemm_extra}${qd_avx512_extra}")
  set_source_files_properties(src/core/kernels/isa/norm_rows_avx2.cpp src/core/kernels/isa/transpose_cont_avx2.cpp
                              PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-ffp-contract=off${qd_gemm_extra}")
  set_source_files_properties(src/core/kernels/isa/norm_rows_avx512.cpp src/core/kernels/isa/transpose_cont_avx512.cpp
                              PROPERTIES COMPILE_OPTIONS
    "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mfma;-mf16c;-ffp-contract=off;-mprefer-vector-width=512${qd_gemm_extra}${qd_avx512_extra}")
  set_source_files_properties(src/core/kernels/isa/int8_dot_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx512vnni${qd_gemm_extra}${qd_avx512_extra}")
  # The gated GELU's rows: a conversion to F16 and a gather from ggml's
  # GELU table per vector, one multiplication per element.
  target_sources(qd_kernels PRIVATE src/core/kernels/isa/geglu_rows_avx2.cpp src/core/kernels/isa/geglu_rows_avx512.cpp)
  set_source_files_properties(src/core/kernels/isa/geglu_rows_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma;-mf16c;-ffp-contract=off${qd_gemm_extra}")
  set_source_files_properties(src/core/kernels/isa/geglu_rows_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mf16c;-ffp-contract=off${qd_gemm_extra}${qd_avx512_extra}")
  # The BF16 dot product's kernel, where the compiler knows the instruction.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag("-mavx512bf16" QD_CXX_HAS_AVX512BF16)
  if(QD_CXX_HAS_AVX512BF16)
    target_sources(qd_kernels PRIVATE src/core/kernels/isa/gemm_bf16w_avx512bf16.cpp)
    target_compile_definitions(qd_kernels PRIVATE QD_GEMM_BF16)
    set_source_files_properties(src/core/kernels/isa/gemm_bf16w_avx512bf16.cpp PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512bf16;-mfma${qd_gemm_extra}")
    # The BF16 form of the tiled attention (its softmax contracted as the
    # F32 kernel's is).
    target_sources(qd_kernels PRIVATE src/core/kernels/isa/attention_tiled_avx512bf16.cpp)
    set_source_files_properties(src/core/kernels/isa/attention_tiled_avx512bf16.cpp PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512bf16;-mfma;-ffp-contract=fast${qd_gemm_extra}${qd_avx512_extra}")
  endif()
endif()
set_source_files_properties(src/core/kernels/isa/gemm_f16w_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
set_source_files_properties(src/core/kernels/isa/attention_tiled_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
set_source_files_properties(src/core/kernels/isa/conv_winograd_generic.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=fast")
# The rotary pass rounds each product before the sum, as ggml's separate
# product and sum operations do.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(src/core/kernels/ggml_rope_rows.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
  # The fused group norm rounds each step as ggml's separate operations do.
  set_source_files_properties(src/core/kernels/ggml_group_norm_rows.cpp src/core/kernels/isa/group_norm_generic.cpp
                              PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
  # The LoRA merge scales the difference and adds it to the weight in two
  # rounded steps, as ggml's scaling and addition do.
  set_source_files_properties(src/core/kernels/ggml_lora_merge.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
endif()

# The norms' rows, the transposing copy and the product's packing per
# instruction-set form, one thread.
qd_add_bench(bench_row_kernels
  SOURCES bench/bench_row_kernels.cpp
  DEPS qd_video_blocks qd_graph qd_model_io)
