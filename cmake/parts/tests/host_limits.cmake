# The host under exhausted memory and cancels during long graphs: address
# space limits in forked children through the exported functions, and
# cancels from another thread while one graph of the generated SD 1.x set
# runs, through the engine interface.

qd_add_test(test_cancel_graph
  SOURCES
    tests/pipeline/test_cancel_graph.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers
  LABELS pipeline)

qd_add_test(test_host_memory
  SOURCES
    tests/hostile/test_host_memory.cpp
  DEPS qd_test_model
  LABELS hostile)
if(TARGET test_host_memory)
  target_link_libraries(test_host_memory PRIVATE quendar-ruvidu-zodizodud)
  target_include_directories(test_host_memory PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()

# Time from a cancel to the return of a request whose UNet step or decode is
# one long graph (1024 and 2048 pixels square), and one whole uncancelled
# request.
qd_add_bench(bench_cancel
  SOURCES bench/bench_cancel.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers)
