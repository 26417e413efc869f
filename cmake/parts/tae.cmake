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
