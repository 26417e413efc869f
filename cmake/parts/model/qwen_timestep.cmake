# Timestep conditioning shared by the Qwen Image network and the families
# built on its embedder.
qd_add_library(qd_qwen_timestep
  SOURCES
    src/model/diffusion/qwen_image/qwen_timestep.cpp
  DEPS qd_util qd_tensor qd_graph)

qd_add_test(test_qwen_timestep
  SOURCES
    tests/core/graph/graph_test_util.cpp
    tests/qwen_image/test_qwen_timestep.cpp
  DEPS qd_qwen_timestep
  LABELS qwen_image)
