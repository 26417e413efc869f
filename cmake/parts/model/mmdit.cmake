# The SD3.x joint-attention transformer.
qd_add_library(qd_mmdit
  SOURCES
    src/model/diffusion/mmdit.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_mmdit
  SOURCES
    tests/mmdit/test_mmdit.cpp
  DEPS qd_mmdit qd_loader
  LABELS mmdit)

# SD3-medium-size evaluation timing (random weights); run next to PyTorch by
# tools/bench/bench_torch_mmdit.py.
qd_add_bench(bench_mmdit
  SOURCES bench/bench_mmdit.cpp
  DEPS qd_mmdit qd_model_io)
