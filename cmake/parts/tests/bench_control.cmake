# ControlNet-guided SD 1.5-size step and SVD-size video UNet timings (random
# weights); run next to PyTorch by tools/bench/bench_torch_control.py.
qd_add_bench(bench_control
  SOURCES bench/bench_control.cpp
  DEPS qd_control qd_unet qd_model_io)
