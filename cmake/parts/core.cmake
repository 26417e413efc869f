# Base utilities: logging, progress, strings, parsing, the platform layer and
# the model-version table.
qd_add_library(qd_util
  SOURCES
    src/core/util.cpp
    src/core/platform_posix.cpp
    src/core/platform_windows.cpp
    src/model_version.cpp
  DEPS Threads::Threads)

qd_add_test(test_core
  SOURCES
    tests/core/test_logging.cpp
    tests/core/test_progress.cpp
    tests/core/test_strings.cpp
    tests/core/test_platform.cpp
    tests/core/test_ggml_smoke.cpp
  DEPS qd_util
  LABELS core)
