# Text encoders.
qd_add_library(qd_te
  SOURCES
    src/model/te/clip.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_clip
  SOURCES
    tests/clip/test_clip.cpp
  DEPS qd_te
  LABELS te)
