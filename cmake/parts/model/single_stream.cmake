# Single-stream image transformers (Z-Image, Ernie Image, Krea2, Ideogram 4,
# Boogu Image).
qd_add_library(qd_single_stream
  SOURCES
    src/model/diffusion/z_image.cpp
    src/model/diffusion/ernie_image.cpp
    src/model/diffusion/krea2.cpp
    src/model/diffusion/ideogram4/ideogram4.cpp
    src/model/diffusion/boogu.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_qwen_timestep)

qd_add_test(test_z_image
  SOURCES
    tests/z_image/test_z_image.cpp
  DEPS qd_single_stream qd_test_model qd_loader
  LABELS z_image)

qd_add_test(test_z_image_context
  SOURCES
    tests/z_image/test_z_image_context.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS z_image)

qd_add_test(test_ernie_image
  SOURCES
    tests/ernie_image/test_ernie_image.cpp
  DEPS qd_single_stream qd_test_model qd_loader
  LABELS ernie_image)

qd_add_test(test_ernie_image_generate
  SOURCES
    tests/ernie_image/test_ernie_image_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS ernie_image)

qd_add_test(test_krea2
  SOURCES
    tests/krea2/test_krea2.cpp
  DEPS qd_single_stream qd_test_model
  LABELS krea2)

qd_add_test(test_krea2_generate
  SOURCES
    tests/krea2/test_krea2_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS krea2)

# Published-width evaluation timings cut to 4 layers (random weights); run
# next to PyTorch by tools/bench/bench_torch_z_image.py, tools/bench/bench_torch_krea2.py and
# tools/bench/bench_torch_ernie_image.py.
qd_add_bench(bench_z_image
  SOURCES bench/bench_z_image.cpp
  DEPS qd_single_stream qd_test_model)

qd_add_bench(bench_krea2
  SOURCES bench/bench_krea2.cpp
  DEPS qd_single_stream qd_test_model)

qd_add_bench(bench_ernie_image
  SOURCES bench/bench_ernie_image.cpp
  DEPS qd_single_stream qd_test_model)

qd_add_test(test_ideogram4
  SOURCES
    tests/ideogram4/test_ideogram4.cpp
  DEPS qd_single_stream qd_test_model qd_loader
  LABELS ideogram4)

qd_add_test(test_boogu
  SOURCES
    tests/boogu/test_boogu.cpp
  DEPS qd_single_stream qd_test_model
  LABELS boogu)

qd_add_test(test_boogu_generate
  SOURCES
    tests/boogu/test_boogu_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS boogu)

qd_add_test(test_ideogram4_generate
  SOURCES
    tests/ideogram4/test_ideogram4_generate.cpp
  DEPS qd_context qd_pipeline qd_api qd_test_model
  LABELS ideogram4)

# Published-width evaluation timing cut to 4 layers (random weights); run
# next to PyTorch by tools/bench/bench_torch_ideogram4.py.
qd_add_bench(bench_ideogram4
  SOURCES bench/bench_ideogram4.cpp
  DEPS qd_single_stream qd_test_model)
