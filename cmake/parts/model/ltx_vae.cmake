# The LTX video autoencoder (128 latent channels, 32x space, 8x time, with a
# streaming temporal-tiled decode) and the LTX latent upsampler.
qd_add_library(qd_ltx_vae
  SOURCES
    src/model/vae/ltx_video_vae.cpp
    src/model/vae/ltx_upsampler.cpp
  DEPS qd_util qd_tensor qd_graph qd_vae qd_wan_vae qd_video_blocks qd_qwen_timestep)

qd_add_test(test_ltx_video_vae
  SOURCES
    tests/ltx_vae/test_ltx_video_vae.cpp
  DEPS qd_ltx_vae qd_loader qd_test_model qd_samplers
  LABELS ltx_vae)

qd_add_test(test_ltx_upsampler
  SOURCES
    tests/ltx_vae/test_ltx_upsampler.cpp
  DEPS qd_ltx_vae qd_test_model
  LABELS ltx_vae)

# One decode at the published decoder widths (random weights); run next to
# PyTorch by tools/bench/bench_torch_ltx_vae.py.
qd_add_bench(bench_ltx_vae
  SOURCES bench/bench_ltx_vae.cpp
  DEPS qd_ltx_vae qd_model_io qd_test_model)
