# Model file formats: tensor records, GGUF / safetensors / PyTorch readers and
# the GGUF and safetensors writers. Zip archives are read by our own reader
# with zlib inflating; libzip only writes test archives.
qd_add_library(qd_model_io
  SOURCES
    src/core/tensor/tensor_storage.cpp
    src/model_io/gguf_io.cpp
    src/model_io/gguf_reader_ext.cpp
    src/model_io/safetensors_io.cpp
    src/model_io/pickle_io.cpp
    src/model_io/torch_zip_io.cpp
    src/model_io/torch_legacy_io.cpp
    src/model_io/zip_reader.cpp
  DEPS qd_util nlohmann_json::nlohmann_json ZLIB::ZLIB)

qd_add_test(test_model_io
  SOURCES
    tests/model_io/test_tensor_storage.cpp
    tests/model_io/test_safetensors.cpp
    tests/model_io/test_gguf.cpp
    tests/model_io/test_pickle.cpp
    tests/model_io/test_torch_ckpt.cpp
    tests/model_io/test_regressions.cpp
    tests/model_io/test_zip_reader.cpp
  DEPS qd_model_io PkgConfig::LIBZIP
  LABELS model_io)

# libFuzzer targets, one per reader (clang only). The reader library is
# instrumented for coverage; the fuzz binaries link libFuzzer's main.
if(QD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QD_FUZZ needs clang")
  endif()
  target_compile_options(qd_model_io PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  foreach(target fuzz_gguf fuzz_safetensors fuzz_pickle fuzz_torch_zip)
    add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/${target}.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE qd_model_io)
  endforeach()
  # What a fuzz build is for: the engine's other programs and its library
  # link the instrumented readers without the sanitizer runtimes, so they are
  # not part of it.
  add_custom_target(fuzz DEPENDS fuzz_gguf fuzz_safetensors fuzz_pickle fuzz_torch_zip)
endif()
