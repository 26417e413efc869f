# Model loading: the loader front end, version detection, weight-type rules,
# element conversion, tensor data loading, the weight manager with its LoRA
# merge, and importance-matrix collection.
qd_add_library(qd_loader
  SOURCES
    src/loading/model_loader.cpp
    src/loading/model_loader_folders.cpp
    src/loading/model_loader_language_models.cpp
    src/loading/model_loader_ltx2.cpp
    src/loading/model_loader_minimax_h3.cpp
    src/loading/model_loader_text_encoders.cpp
    src/loading/model_loader_wan.cpp
    src/loading/model_manager.cpp
    src/loading/scaled_float8.cpp
    src/runtime/imatrix.cpp
  DEPS qd_util qd_model_io qd_names qd_backend Threads::Threads)

qd_add_test(test_loader
  SOURCES
    tests/loading/test_conversion.cpp
    tests/loading/test_version.cpp
    tests/loading/test_loading.cpp
    tests/loading/test_model_manager.cpp
    tests/loading/test_lora_merge.cpp
    tests/loading/test_imatrix.cpp
    tests/loading/test_weight_parts.cpp
    tests/loading/test_diffusers_folder.cpp
    tests/loading/test_clip_layouts.cpp
    tests/loading/test_float8.cpp
    tests/loading/test_empty_records.cpp
    tests/loading/test_changing_files.cpp
  DEPS qd_loader qd_graph qd_test_model
  LABELS loader)

# Text encoders in the layouts they are saved in (the saved-name lists of
# the pinned libraries are fixtures).
qd_add_test(test_text_encoder_layouts
  SOURCES
    tests/loading/test_text_encoder_layouts.cpp
  DEPS qd_loader qd_test_model
  LABELS loader)

# Residency and staging to a real remote device: a loopback RPC server of
# our own (the backend area's qd_rpc_server and its test launcher).
qd_add_test(test_loader_rpc
  SOURCES
    tests/backend/rpc_server_fixture.cpp
    tests/loading/test_rpc_staging.cpp
  DEPS qd_loader
  LABELS loader)
if(TARGET test_loader_rpc)
  add_dependencies(test_loader_rpc qd_rpc_server)
  set_source_files_properties(tests/backend/rpc_server_fixture.cpp PROPERTIES
    COMPILE_DEFINITIONS QD_RPC_SERVER_PATH="$<TARGET_FILE:qd_rpc_server>")
  target_include_directories(test_loader_rpc PRIVATE ${CMAKE_SOURCE_DIR}/tests/backend)
endif()

qd_add_bench(bench_loader SOURCES bench/bench_loader.cpp DEPS qd_loader)
# Peak memory of loading float8 checkpoints against their size and F16.
qd_add_bench(bench_float8_load SOURCES bench/bench_float8_load.cpp DEPS qd_loader qd_test_model)
