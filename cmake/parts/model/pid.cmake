# PiD: a pixel-space transformer conditioned on text and a low-quality
# latent. Its configuration detection and host position tables.
qd_add_library(qd_pid
  SOURCES
    src/model/diffusion/pid.cpp
  DEPS qd_graph qd_util qd_loader)

qd_add_test(test_pid_config
  SOURCES
    tests/pid/test_pid_config.cpp
  DEPS qd_pid qd_test_model
  LABELS pid)

qd_add_test(test_pid_files
  SOURCES
    tests/pid/test_pid_files.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS pid)

qd_add_test(test_pid_blocks
  SOURCES
    tests/pid/test_pid_blocks.cpp
  DEPS qd_pid qd_test_model
  LABELS pid)

qd_add_test(test_pid_generate
  SOURCES
    tests/pid/test_pid_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS pid)

qd_add_bench(bench_pid
  SOURCES bench/bench_pid.cpp
  DEPS qd_pid qd_test_model)
