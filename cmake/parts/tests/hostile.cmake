# Hostile and careless input: prompt weights at their extremes, load
# failures, caps and files that change under the engine (through the
# exported functions on the generated test set), and the example host's
# argument parsing.

qd_add_test(test_prompt_weights
  SOURCES
    tests/hostile/test_prompt_weights.cpp
  DEPS qd_tensor
  LABELS hostile)

qd_add_test(test_hostile_inputs
  SOURCES
    tests/hostile/test_hostile_inputs.cpp
  DEPS qd_test_model
  LABELS hostile)
if(TARGET test_hostile_inputs)
  target_link_libraries(test_hostile_inputs PRIVATE quendar-ruvidu-zodizodud)
  target_include_directories(test_hostile_inputs PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()

qd_add_test(test_host_args
  SOURCES
    tests/hostile/test_host_args.cpp
  DEPS qd_test_model
  LABELS hostile)
if(TARGET test_host_args)
  add_dependencies(test_host_args qd_generate)
  target_compile_definitions(test_host_args PRIVATE QD_GENERATE_PATH="$<TARGET_FILE:qd_generate>")
endif()

# The shape-mutation sweep: each family's tiny set with one tensor's shape
# changed, loaded through the exported functions in a child process. The
# suite runs a fixed sample; tools/shape_sweep runs every case.
qd_add_test(test_shape_sweep
  SOURCES
    tests/hostile/test_shape_sweep.cpp
    tests/hostile/shape_sweep.cpp
    tests/hostile/shape_sweep_families.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers
  LABELS hostile)

# The children are forked: POSIX hosts only.
function(qd_shape_sweep_program)
  if(NOT QD_BUILD_TESTS OR NOT TARGET qd_test_model OR WIN32)
    return()
  endif()
  add_executable(shape_sweep ${CMAKE_SOURCE_DIR}/tools/shape_sweep.cpp
                             ${CMAKE_SOURCE_DIR}/tests/hostile/shape_sweep.cpp
                             ${CMAKE_SOURCE_DIR}/tests/hostile/shape_sweep_families.cpp)
  target_compile_options(shape_sweep PRIVATE ${QD_WARNINGS})
  target_include_directories(shape_sweep PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(shape_sweep PRIVATE qd_engine qd_test_model Threads::Threads)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qd_shape_sweep_program)

qd_add_test(test_component_widths
  SOURCES
    tests/hostile/test_component_widths.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers
  LABELS hostile)
