# HiDream O1: a language model as pixel-space denoiser, with its sequence
# layout (positions, reference sizes) kept on the host.
qd_add_library(qd_hidream_o1_layout
  SOURCES
    src/model/diffusion/hidream_o1/hidream_o1_layout.cpp)

qd_add_test(test_hidream_o1_layout
  SOURCES
    tests/hidream_o1/test_hidream_o1_layout.cpp
  DEPS qd_hidream_o1_layout
  LABELS hidream_o1)

qd_add_library(qd_hidream_o1
  SOURCES
    src/model/diffusion/hidream_o1/hidream_o1.cpp
  DEPS qd_hidream_o1_layout qd_llm qd_graph)

qd_add_test(test_hidream_o1_runner
  SOURCES
    tests/hidream_o1/test_hidream_o1_runner.cpp
  DEPS qd_hidream_o1 qd_test_model
  LABELS hidream_o1)

# The family's conditioner (chat prompt, vision tokens, sequence layout),
# linked into context setup.
qd_add_library(qd_hidream_pid
  SOURCES
    src/conditioning/hidream_o1_conditioner.cpp
  DEPS qd_hidream_o1 qd_conditioning qd_tokenizers qd_tensor)

qd_add_test(test_hidream_o1_generate
  SOURCES
    tests/hidream_o1/test_hidream_o1_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS hidream_o1)

qd_add_bench(bench_hidream_o1
  SOURCES bench/bench_hidream_o1.cpp
  DEPS qd_hidream_o1 qd_test_model)
