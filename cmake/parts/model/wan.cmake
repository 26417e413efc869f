# The WAN 2.x video transformer (text-, image- and first-last-frame-to-video,
# TI2V and VACE variants).
qd_add_library(qd_wan
  SOURCES
    src/model/diffusion/wan/wan.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_wan
  SOURCES
    tests/wan/test_wan.cpp
  DEPS qd_wan qd_test_model
  LABELS wan)

qd_add_test(test_wan_video
  SOURCES
    tests/wan/test_wan_video.cpp
  DEPS qd_pipeline qd_context qd_wan qd_test_model qd_samplers
  LABELS wan)

# WAN 2.1 T2V 1.3B evaluation timing at real size (random weights); run next
# to PyTorch by tools/bench/bench_torch_wan.py.
qd_add_bench(bench_wan
  SOURCES bench/bench_wan.cpp
  DEPS qd_wan qd_model_io)

qd_add_test(test_wan_sampling
  SOURCES
    tests/wan/test_wan_sampling.cpp
    tests/pipeline/fakes.cpp
  DEPS qd_pipeline qd_conditioning qd_context qd_samplers
  LABELS wan)
