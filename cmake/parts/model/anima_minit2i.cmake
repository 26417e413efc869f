# Image transformers with conditioning of their own: Anima (with its LLM
# adapter) and the pixel-space MiniT2I.
qd_add_library(qd_anima_minit2i
  SOURCES
    src/model/diffusion/anima/anima.cpp
    src/model/diffusion/minit2i.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_anima
  SOURCES
    tests/anima/test_anima.cpp
  DEPS qd_anima_minit2i qd_test_model
  LABELS anima)

qd_add_test(test_anima_generate
  SOURCES
    tests/anima/test_anima_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS anima)

# The published-size evaluation (random weights); run next to PyTorch by
# tools/bench/bench_torch_anima.py.
qd_add_bench(bench_anima
  SOURCES bench/bench_anima.cpp
  DEPS qd_anima_minit2i qd_test_model)

qd_add_test(test_minit2i
  SOURCES
    tests/minit2i/test_minit2i.cpp
  DEPS qd_anima_minit2i qd_test_model
  LABELS minit2i)

qd_add_test(test_minit2i_generate
  SOURCES
    tests/minit2i/test_minit2i_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS minit2i)
