# First-stage autoencoders.
qd_add_library(qd_vae
  SOURCES
    src/model/vae/vae.cpp
    src/model/vae/auto_encoder_kl.cpp
  DEPS qd_util qd_tensor qd_graph qd_unet)

qd_add_test(test_vae
  SOURCES
    tests/vae/test_kl_vae.cpp
  DEPS qd_vae qd_loader
  LABELS vae)
