# Backends, devices and memory placement: placement strings, device
# resolution, the backend manager, graph cut, layer split and automatic fit.
qd_add_library(qd_backend
  SOURCES
    src/core/graph/ggml_extend_backend.cpp
    src/core/graph/ggml_graph_cut.cpp
    src/core/graph/layer_split_partition.cpp
    src/core/graph/backend_fit.cpp
    src/core/graph/runner_registration.cpp
  DEPS qd_util)

# Loopback RPC server used by the tests as a real remote device.
add_executable(qd_rpc_server tools/qd_rpc_server.cpp)
target_compile_options(qd_rpc_server PRIVATE ${QD_WARNINGS})
target_link_libraries(qd_rpc_server PRIVATE qd_ggml Threads::Threads)

# The backend tests run with the Vulkan device of the tests visible
# (tools/vulkan_env.sh) and leave real devices out themselves
# (tests/backend/scripted_devices.cpp), so they hold with and without one.
set(QD_DEVICE_LAUNCHER bash ${CMAKE_SOURCE_DIR}/tools/vulkan_env.sh)
qd_add_test(test_backend
  SOURCES
    tests/backend/scripted_devices.cpp
    tests/backend/fake_registry.cpp
    tests/backend/test_placement.cpp
    tests/backend/test_devices.cpp
    tests/backend/test_manager.cpp
    tests/backend/test_system_info.cpp
    tests/backend/test_graph_cut.cpp
    tests/backend/test_vram_budget.cpp
    tests/backend/test_layer_split.cpp
    tests/backend/test_backend_fit.cpp
    tests/backend/test_runner_registration.cpp
  DEPS qd_backend
  LABELS backend
  LAUNCHER ${QD_DEVICE_LAUNCHER})

qd_add_test(test_backend_rpc
  SOURCES
    tests/backend/scripted_devices.cpp
    tests/backend/rpc_server_fixture.cpp
    tests/backend/test_rpc.cpp
  DEPS qd_backend_runner
  LABELS backend
  LAUNCHER ${QD_DEVICE_LAUNCHER})
if(TARGET test_backend_rpc)
  add_dependencies(test_backend_rpc qd_rpc_server)
  # On the one source that starts the server (the program's other objects
  # then name no folder of the checkout; test_loader_rpc shares the source).
  set_source_files_properties(tests/backend/rpc_server_fixture.cpp PROPERTIES
    COMPILE_DEFINITIONS QD_RPC_SERVER_PATH="$<TARGET_FILE:qd_rpc_server>")
endif()

# The runner side of graph cut and layer split (hooks into the runner base)
# and automatic fit over the model loader's records.
qd_add_library(qd_backend_runner
  SOURCES
    src/core/graph/graph_cut_runner.cpp
    src/loading/backend_fit_loader.cpp
  DEPS qd_backend qd_graph qd_loader)

qd_add_test(test_backend_runner
  SOURCES
    tests/backend/scripted_devices.cpp
    tests/backend/fake_registry.cpp
    tests/backend/test_graph_cut_runner.cpp
    tests/backend/test_backend_fit_loader.cpp
  DEPS qd_backend_runner
  LABELS backend
  LAUNCHER ${QD_DEVICE_LAUNCHER})

qd_add_bench(bench_backend SOURCES bench/bench_backend.cpp DEPS qd_backend)
