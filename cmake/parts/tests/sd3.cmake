# Whole SD3.x generation on the tiny SD3 set against a diffusers pipeline run
# (tools/ref/ref_sd3.py).
qd_add_test(test_sd3_generate
  SOURCES
    tests/sd3/test_sd3_generate.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS sd3)

qd_add_test(test_sd3_files
  SOURCES
    tests/sd3/test_sd3_files.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS sd3)

# The exported functions on the same set, linked statically so the set's small
# CLIP-bigG can be given through the size record.
qd_add_test(test_sd3_api
  SOURCES
    tests/sd3/test_sd3_api.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers
  LABELS sd3)
if(TARGET test_sd3_api)
  target_include_directories(test_sd3_api PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()
