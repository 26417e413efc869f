# Mage Flow transformer (the Qwen Image network at its own size, with host
# timestep features and its own positions).
qd_add_library(qd_mage_flow
  SOURCES
    src/model/diffusion/mage_flow.cpp
  DEPS qd_util qd_tensor qd_graph qd_qwen_image)

qd_add_test(test_mage_flow
  SOURCES
    tests/mage/test_mage_flow.cpp
  DEPS qd_mage_flow qd_test_model
  LABELS mage)
