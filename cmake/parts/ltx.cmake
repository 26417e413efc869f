# The LTX audio-video transformer (video and audio streams with text
# connectors) and its packed audio+video latent.
qd_add_library(qd_ltx
  SOURCES
    src/model/diffusion/ltxav.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend qd_flux)

qd_add_test(test_ltxav
  SOURCES
    tests/ltx/test_ltxav.cpp
  DEPS qd_ltx qd_test_model
  LABELS ltx)
