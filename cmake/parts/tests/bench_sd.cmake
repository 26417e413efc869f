# SD 1.5-size UNet evaluation and KL decode timings (random weights); run
# next to PyTorch by tools/bench/bench_torch_sd.py.
qd_add_bench(bench_sd
  SOURCES bench/bench_sd.cpp
  DEPS qd_unet qd_vae qd_model_io)
