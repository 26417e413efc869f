# Mage Flow: the transformer (the Qwen Image network at its own size, with
# host timestep features and its own positions) and the Mage autoencoder
# (convolutional transformer encoder, one-step diffusion decoder).
qd_add_library(qd_mage
  SOURCES
    src/model/diffusion/mage_flow/mage_flow.cpp
    src/model/vae/mage_vae.cpp
  DEPS qd_util qd_tensor qd_graph qd_vae qd_qwen_image)

qd_add_test(test_mage_flow
  SOURCES
    tests/mage/test_mage_flow.cpp
  DEPS qd_mage qd_test_model
  LABELS mage)

qd_add_test(test_mage_vae_blocks
  SOURCES
    tests/mage/test_mage_vae_blocks.cpp
  DEPS qd_mage qd_test_model qd_samplers
  LABELS mage)

qd_add_test(test_mage_vae
  SOURCES
    tests/mage/test_mage_vae.cpp
  DEPS qd_mage qd_test_model
  LABELS mage)

qd_add_test(test_mage_flow_generate
  SOURCES
    tests/mage/test_mage_flow_generate.cpp
  DEPS qd_pipeline qd_context qd_api qd_test_model qd_samplers qd_mage
  LABELS mage)

# Timing of a 64 x 64 latent decode and of the transformer at published
# width cut to 2 blocks (random weights); run next to PyTorch by
# tools/bench/bench_torch_mage.py.
qd_add_bench(bench_mage
  SOURCES bench/bench_mage.cpp
  DEPS qd_mage qd_test_model)
