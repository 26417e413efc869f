# Layers of the causal video autoencoders (shared with the other video
# families) and the WAN video autoencoder with its runner.
qd_add_library(qd_video_blocks
  SOURCES
    src/model/common/video_blocks.cpp
  DEPS qd_util qd_tensor qd_graph)

qd_add_library(qd_wan_vae
  SOURCES
    src/model/vae/wan_vae.cpp
  DEPS qd_util qd_tensor qd_graph qd_vae qd_video_blocks)

qd_add_test(test_wan_vae
  SOURCES
    tests/vae/test_wan_vae.cpp
  DEPS qd_wan_vae qd_loader qd_test_model
  LABELS wan_vae)

# Whole-clip decode and encode timings at the published Wan 2.1 widths
# (random weights); run next to PyTorch by tools/bench/bench_torch_wan_vae.py.
qd_add_bench(bench_wan_vae
  SOURCES bench/bench_wan_vae.cpp
  DEPS qd_wan_vae qd_model_io)
