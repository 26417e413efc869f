# Qwen Image transformer (plain and Layered).
qd_add_library(qd_qwen_image
  SOURCES
    src/model/diffusion/qwen_image/qwen_image.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux qd_qwen_timestep)

qd_add_test(test_qwen_image
  SOURCES
    tests/qwen_image/test_qwen_image.cpp
  DEPS qd_qwen_image qd_test_model
  LABELS qwen_image)

qd_add_test(test_qwen_image_files
  SOURCES
    tests/qwen_image/test_qwen_image_files.cpp
  DEPS qd_qwen_image qd_loader qd_model_io qd_test_model
  LABELS qwen_image)

qd_add_test(test_qwen_image_generate
  SOURCES
    tests/qwen_image/test_qwen_image_generate.cpp
  DEPS qd_pipeline qd_context qd_api qd_test_model qd_samplers
  LABELS qwen_image)

# Published-width evaluation timing cut to 4 blocks (random weights); run
# next to PyTorch by tools/bench/bench_torch_qwen_image.py.
qd_add_bench(bench_qwen_image
  SOURCES bench/bench_qwen_image.cpp
  DEPS qd_qwen_image qd_test_model qd_loader)
