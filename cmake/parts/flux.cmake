# Flux-family transformer.
qd_add_library(qd_flux
  SOURCES
    src/model/diffusion/flux.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_flux
  SOURCES
    tests/flux/test_flux.cpp
  DEPS qd_flux qd_test_model
  LABELS flux)

# Whole Flux and Chroma sets through new_sd_ctx and generate_image.
qd_add_test(test_flux_generate
  SOURCES
    tests/flux/test_flux_generate.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS flux)
