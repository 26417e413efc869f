# Base utilities: logging, progress, strings, parsing, the platform layer and
# the model-version table.
qd_add_library(qd_util
  SOURCES
    src/core/platform/util.cpp
    src/core/platform/file_io.cpp
    src/core/platform/graph_abort.cpp
    src/core/platform/weights_epoch.cpp
    src/core/platform/memory_limits.cpp
    src/core/platform/platform_posix.cpp
    src/core/platform/platform_windows.cpp
    src/loading/model_version.cpp
  DEPS Threads::Threads)

qd_add_test(test_core
  SOURCES
    tests/core/platform/test_logging.cpp
    tests/core/platform/test_progress.cpp
    tests/core/platform/test_strings.cpp
    tests/core/platform/test_platform.cpp
    tests/core/platform/test_memory_limits.cpp
    tests/core/platform/test_ggml_smoke.cpp
  DEPS qd_util
  LABELS core)
