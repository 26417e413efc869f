# The HunyuanVideo video transformer (text- and image-to-video).
qd_add_library(qd_hunyuan
  SOURCES
    src/model/diffusion/hunyuan_video.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux qd_wan)

qd_add_test(test_hunyuan_video
  SOURCES
    tests/hunyuan/test_hunyuan_video.cpp
  DEPS qd_hunyuan qd_test_model
  LABELS hunyuan)
