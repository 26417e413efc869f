# The LingBot Video single-stream video transformer (dense and
# mixture-of-experts feed-forwards); its first stage is the WAN autoencoder.
qd_add_library(qd_lingbot_video
  SOURCES
    src/model/diffusion/lingbot_video.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_qwen_timestep)

qd_add_test(test_lingbot_video
  SOURCES
    tests/lingbot_video/test_lingbot_video.cpp
  DEPS qd_lingbot_video qd_test_model
  LABELS lingbot_video)

qd_add_test(test_lingbot_video_generate
  SOURCES
    tests/lingbot_video/test_lingbot_video_generate.cpp
  DEPS qd_pipeline qd_context qd_lingbot_video qd_test_model qd_samplers
  LABELS lingbot_video)

# One transformer evaluation at the published width cut to a dense and a
# mixture-of-experts block (random weights); run next to PyTorch by
# tools/bench/bench_torch_lingbot_video.py.
qd_add_bench(bench_lingbot_video
  SOURCES bench/bench_lingbot_video.cpp
  DEPS qd_lingbot_video qd_model_io qd_test_model)
