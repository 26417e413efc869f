# The command lines of the programs: make_test_model, qd_load_log, the
# example host, the RPC server, the shape sweep, the name converter and the
# test-model scope releaser, each run as a child process; and the demo
# script's choice of size and steps (the SDXL test set is written through
# the text encoders' size record, hence qd_te).
qd_add_test(test_tool_args
  SOURCES
    tests/tools/test_tool_args.cpp
  DEPS qd_test_model qd_te
  LABELS tools)
if(TARGET test_tool_args)
  # shape_sweep is made at the end of the folder (POSIX hosts, like this
  # test); both names are resolved when the build files are written.
  add_dependencies(test_tool_args qd_generate make_test_model qd_load_log qd_rpc_server shape_sweep names_convert
                   release_test_models)
  target_compile_definitions(test_tool_args PRIVATE
    QD_GENERATE_PATH="$<TARGET_FILE:qd_generate>"
    QD_MAKE_TEST_MODEL_PATH="$<TARGET_FILE:make_test_model>"
    QD_LOAD_LOG_PATH="$<TARGET_FILE:qd_load_log>"
    QD_RPC_SERVER_PATH="$<TARGET_FILE:qd_rpc_server>"
    QD_SHAPE_SWEEP_PATH="$<TARGET_FILE:shape_sweep>"
    QD_NAMES_CONVERT_PATH="$<TARGET_FILE:names_convert>"
    QD_RELEASE_TEST_MODELS_PATH="$<TARGET_FILE:release_test_models>")
endif()
