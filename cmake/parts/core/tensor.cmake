# Host tensors, their operations, image conversion, tiling, the prompt
# parser, the identity-embedding reader and the Canny preprocessor.
qd_add_library(qd_tensor
  SOURCES
    src/core/tensor/tensor.cpp
    src/core/tensor/tensor_ops.cpp
    src/core/tensor/tiling.cpp
    src/core/tensor/tensor_ggml.cpp
    src/core/tensor/image.cpp
    src/core/tensor/prompt_attention.cpp
    src/core/tensor/id_embeds.cpp
    src/runtime/preprocessing.cpp
  DEPS qd_util)
# OpenMP only inside this library (parallel resampling rows); not passed on
# to the compile flags of dependants.
if(OpenMP_CXX_FOUND)
  target_link_libraries(qd_tensor PRIVATE OpenMP::OpenMP_CXX)
endif()

qd_add_test(test_tensor
  SOURCES
    tests/core/tensor/test_tensor_core.cpp
    tests/core/tensor/test_tensor_ops.cpp
    tests/core/tensor/test_tiling.cpp
    tests/core/tensor/test_image.cpp
    tests/core/tensor/test_prompt_attention.cpp
    tests/core/tensor/test_id_embeds.cpp
    tests/core/tensor/test_tensor_ggml.cpp
  DEPS qd_tensor nlohmann_json::nlohmann_json)

qd_add_bench(bench_tensor SOURCES bench/bench_tensor.cpp DEPS qd_tensor)
