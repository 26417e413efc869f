# Decoder-only language models as text encoders, and their conditioner.
qd_add_library(qd_llm
  SOURCES
    src/model/te/llm.cpp
    src/model/te/llm_vision.cpp
    src/model/te/llm_vision_runner.cpp
    src/conditioning/llm_embedder.cpp
    src/conditioning/llm_embedder_vision.cpp
    src/conditioning/anima_conditioner.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_conditioning qd_t5_conditioning qd_tokenizers qd_te)

qd_add_test(test_llm
  SOURCES
    tests/llm/test_llm_config.cpp
    tests/llm/test_llm_runner.cpp
  DEPS qd_llm
  LABELS llm)

qd_add_test(test_llm_reference
  SOURCES
    tests/llm/test_llm_reference.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

qd_add_test(test_llm_embedder
  SOURCES
    tests/llm/test_llm_embedder.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

qd_add_test(test_llm_files
  SOURCES
    tests/llm/test_llm_files.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

# Forward passes at the published widths, cut to a few layers; run next to
# transformers by tools/bench/bench_torch_llm.py.
qd_add_bench(bench_llm
  SOURCES bench/bench_llm.cpp
  DEPS qd_llm qd_test_model)

qd_add_test(test_llm_vision
  SOURCES
    tests/llm/test_llm_vision.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

qd_add_test(test_llm_embedder_vision
  SOURCES
    tests/llm/test_llm_embedder_vision.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

qd_add_test(test_anima_conditioner
  SOURCES
    tests/llm/test_anima_conditioner.cpp
  DEPS qd_llm qd_loader qd_model_io qd_test_model
  LABELS llm)

# The Qwen 2.5-VL vision tower at its published size on a 448 x 448 image;
# run next to transformers by tools/bench/bench_torch_llm_vision.py.
qd_add_bench(bench_llm_vision
  SOURCES bench/bench_llm_vision.cpp
  DEPS qd_llm qd_test_model)
