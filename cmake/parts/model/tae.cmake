# The tiny image and video autoencoders.
qd_add_library(qd_tae
  SOURCES
    src/model/vae/tae.cpp
  DEPS qd_util qd_tensor qd_graph qd_vae)

qd_add_test(test_tae
  SOURCES
    tests/tae/test_tae.cpp
  DEPS qd_tae qd_loader qd_test_model
  LABELS tae)

qd_add_test(test_tae_pipeline
  SOURCES
    tests/tae/test_tae_pipeline.cpp
  DEPS qd_pipeline qd_context qd_tae qd_upscaler qd_unet qd_test_model qd_samplers
  LABELS tae)
