# Whole SD3.x generation on the tiny SD3 set against a diffusers pipeline run
# (tools/ref_sd3.py).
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
