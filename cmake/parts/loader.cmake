# Model loading: the loader front end, version detection, weight-type rules,
# element conversion, tensor data loading, the weight manager with its LoRA
# merge, and importance-matrix collection.
qd_add_library(qd_loader
  SOURCES
    src/model_loader.cpp
    src/model_loader_ltx2.cpp
    src/model_loader_minimax_h3.cpp
    src/model_loader_text_encoders.cpp
    src/model_loader_wan.cpp
    src/model_manager.cpp
    src/runtime/imatrix.cpp
  DEPS qd_util qd_model_io qd_names qd_backend Threads::Threads)

qd_add_test(test_loader
  SOURCES
    tests/loader/test_conversion.cpp
    tests/loader/test_version.cpp
    tests/loader/test_loading.cpp
    tests/loader/test_model_manager.cpp
    tests/loader/test_lora_merge.cpp
    tests/loader/test_imatrix.cpp
    tests/loader/test_weight_parts.cpp
    tests/loader/test_diffusers_folder.cpp
    tests/loader/test_clip_layouts.cpp
  DEPS qd_loader qd_graph
  LABELS loader)

# Text encoders in the layouts they are saved in (the saved-name lists of
# the pinned libraries are fixtures).
qd_add_test(test_text_encoder_layouts
  SOURCES
    tests/loader/test_text_encoder_layouts.cpp
  DEPS qd_loader qd_test_model
  LABELS loader)

# Residency and staging to a real remote device: a loopback RPC server of
# our own (the backend area's qd_rpc_server and its test launcher).
qd_add_test(test_loader_rpc
  SOURCES
    tests/backend/rpc_server_fixture.cpp
    tests/loader/test_rpc_staging.cpp
  DEPS qd_loader
  LABELS loader)
if(TARGET test_loader_rpc)
  add_dependencies(test_loader_rpc qd_rpc_server)
  target_compile_definitions(test_loader_rpc PRIVATE QD_RPC_SERVER_PATH="$<TARGET_FILE:qd_rpc_server>")
  target_include_directories(test_loader_rpc PRIVATE ${CMAKE_SOURCE_DIR}/tests/backend)
endif()

qd_add_bench(bench_loader SOURCES bench/bench_loader.cpp DEPS qd_loader)
