# The ESRGAN-family upscaling network and the image upscaler around it.
qd_add_library(qd_esrgan
  SOURCES
    src/model/upscaler/esrgan.cpp
  DEPS qd_util qd_tensor qd_graph)

qd_add_library(qd_upscaler
  SOURCES
    src/pipeline/upscaler.cpp
  DEPS qd_esrgan qd_util qd_tensor qd_graph qd_loader qd_backend qd_backend_runner)

qd_add_test(test_esrgan
  SOURCES
    tests/esrgan/test_esrgan.cpp
  DEPS qd_esrgan qd_loader qd_test_model
  LABELS esrgan)

qd_add_test(test_upscaler
  SOURCES
    tests/upscaler/test_upscaler.cpp
  DEPS qd_upscaler qd_loader qd_test_model
  LABELS upscaler)

# ESRGAN x4 on a 256x256 tile and a tiny-autoencoder decode of a 128x128
# latent; run next to PyTorch by tools/bench/bench_torch_upscale.py.
qd_add_bench(bench_esrgan
  SOURCES bench/bench_esrgan.cpp
  DEPS qd_esrgan qd_tae)
