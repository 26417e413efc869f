# The command lines of the programs: make_test_model, qd_load_log and the
# example host, each run as a child process.
qd_add_test(test_tool_args
  SOURCES
    tests/tools/test_tool_args.cpp
  DEPS qd_test_model
  LABELS tools)
if(TARGET test_tool_args)
  add_dependencies(test_tool_args qd_generate make_test_model qd_load_log)
  target_compile_definitions(test_tool_args PRIVATE
    QD_GENERATE_PATH="$<TARGET_FILE:qd_generate>"
    QD_MAKE_TEST_MODEL_PATH="$<TARGET_FILE:make_test_model>"
    QD_LOAD_LOG_PATH="$<TARGET_FILE:qd_load_log>")
endif()
