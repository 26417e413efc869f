# The engine's function interface (records, defaults, dumps, enum names), the
# and the exported qd_sd_* layer (the context set-up: setup.cmake).

execute_process(
  COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short HEAD
  OUTPUT_VARIABLE QD_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE QD_GIT_RESULT)
if(NOT QD_GIT_RESULT EQUAL 0 OR QD_GIT_COMMIT STREQUAL "")
  set(QD_GIT_COMMIT "unknown")
endif()

qd_add_library(qd_iface
  SOURCES
    src/ruvidu-zodizodud.cpp
  DEPS qd_util)
target_compile_definitions(qd_iface PRIVATE
  QD_BUILD_VERSION="${PROJECT_VERSION}"
  QD_BUILD_COMMIT="${QD_GIT_COMMIT}")

# The twelve exported functions. They call the engine interface (qd_context
# and the pipelines), which the shared library brings in; qd_api does not
# depend on it so tests can link a fake engine instead.
qd_add_library(qd_api
  SOURCES
    api/quendar_sd.cpp
  DEPS qd_iface qd_util)
# On Windows the header marks the functions for export while the library is
# built and for import in a host.
target_compile_definitions(qd_api PUBLIC QD_SD_BUILDING)

qd_add_test(test_api
  SOURCES
    tests/api/test_exported.cpp
    tests/api/fake_engine.cpp
  DEPS qd_api qd_iface qd_util
  LABELS api)

qd_add_test(test_iface
  SOURCES
    tests/api/test_records.cpp
    tests/api/test_enum_names.cpp
  DEPS qd_iface qd_util
  LABELS api)
