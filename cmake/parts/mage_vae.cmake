# The Mage autoencoder (convolutional transformer encoder, one-step
# diffusion decoder).
qd_add_library(qd_mage_vae
  SOURCES
    src/model/vae/mage_vae.cpp
  DEPS qd_util qd_tensor qd_graph qd_vae)

qd_add_test(test_mage_vae_blocks
  SOURCES
    tests/mage/test_mage_vae_blocks.cpp
  DEPS qd_mage_vae qd_test_model qd_samplers
  LABELS mage)

qd_add_test(test_mage_vae
  SOURCES
    tests/mage/test_mage_vae.cpp
  DEPS qd_mage_vae qd_test_model
  LABELS mage)
