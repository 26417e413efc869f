# Lens transformer.
qd_add_library(qd_lens
  SOURCES
    src/model/diffusion/lens/lens.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux qd_qwen_timestep)

qd_add_test(test_lens
  SOURCES
    tests/lens/test_lens.cpp
  DEPS qd_lens qd_test_model
  LABELS lens)

qd_add_test(test_lens_generate
  SOURCES
    tests/lens/test_lens_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS lens)
