# Tensor-name conversion: checkpoint naming conventions onto the engine's names.
qd_add_library(qd_names
  SOURCES
    src/names/name_conversion.cpp
    src/names/name_conversion_text.cpp
    src/names/name_conversion_vae.cpp
    src/names/name_conversion_unet.cpp
    src/names/name_conversion_dit.cpp
    src/names/name_conversion_misc.cpp
    src/names/name_conversion_ltx2.cpp
    src/names/name_conversion_wan.cpp
    src/names/lora_name_matching.cpp
  DEPS qd_util)

qd_add_test(test_names
  SOURCES
    tests/names/test_name_entry.cpp
    tests/names/test_name_components.cpp
    tests/names/test_name_tables.cpp
    tests/names/test_name_fixtures.cpp
    tests/names/test_name_ltx2.cpp
  DEPS qd_names)

# Command-line converter used by tools/dump_keys.py --roundtrip.
if(QD_BUILD_TESTS)
  add_executable(names_convert tests/names/convert_names_main.cpp)
  target_compile_options(names_convert PRIVATE ${QD_WARNINGS})
  target_link_libraries(names_convert PRIVATE qd_names)
endif()

qd_add_bench(bench_names
  SOURCES bench/bench_names.cpp
  DEPS qd_names)
if(TARGET bench_names)
  target_compile_definitions(bench_names PRIVATE QD_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
endif()
