# SD 1.5-size UNet evaluation and KL decode timings (random weights); run
# next to PyTorch by tools/bench/bench_torch_sd.py.
qd_add_bench(bench_sd
  SOURCES bench/bench_sd.cpp
  DEPS qd_unet qd_vae qd_model_io)

# Whole requests on an SD 1.5-size set loaded as the exported functions load
# it (memory-mapped), the packed-weight cache on and off in alternation.
qd_add_bench(bench_sd_run
  SOURCES bench/bench_sd_run.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers qd_kernels)
