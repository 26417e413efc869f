# The HunyuanVideo video transformer (text- and image-to-video) and its
# causal video autoencoder.
qd_add_library(qd_hunyuan
  SOURCES
    src/model/diffusion/hunyuan_video.cpp
    src/model/vae/hunyuan_video_vae.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux qd_wan qd_vae qd_video_blocks)

qd_add_test(test_hunyuan_video
  SOURCES
    tests/hunyuan/test_hunyuan_video.cpp
  DEPS qd_hunyuan qd_loader qd_test_model
  LABELS hunyuan)

qd_add_test(test_hunyuan_video_vae
  SOURCES
    tests/hunyuan/test_hunyuan_video_vae.cpp
  DEPS qd_hunyuan qd_test_model
  LABELS hunyuan)

# One transformer evaluation (cut to 4 blocks) and one autoencoder decode at
# the published widths (random weights); run next to PyTorch by
# tools/bench/bench_torch_hunyuan.py.
qd_add_bench(bench_hunyuan
  SOURCES bench/bench_hunyuan.cpp
  DEPS qd_hunyuan qd_model_io qd_test_model)

qd_add_test(test_hunyuan_video_generate
  SOURCES
    tests/hunyuan/test_hunyuan_video_generate.cpp
  DEPS qd_pipeline qd_context qd_hunyuan qd_test_model qd_samplers
  LABELS hunyuan)
