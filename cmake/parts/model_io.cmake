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
    tests/model_io/test_model_writers.cpp
    tests/model_io/test_pickle.cpp
    tests/model_io/test_torch_ckpt.cpp
    tests/model_io/test_regressions.cpp
    tests/model_io/test_zip_reader.cpp
  DEPS qd_model_io PkgConfig::LIBZIP
  LABELS model_io)

# The libFuzzer targets (QD_FUZZ) are declared in cmake/parts/tests/fuzz.cmake.
