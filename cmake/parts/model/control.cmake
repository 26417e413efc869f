# ControlNet: the control-image network of the UNet families.
qd_add_library(qd_control
  SOURCES
    src/model/diffusion/unet/control.cpp
  DEPS qd_unet qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_control
  SOURCES
    tests/unet/test_control.cpp
  DEPS qd_control qd_unet qd_loader
  LABELS unet)

qd_add_test(test_control_generate
  SOURCES
    tests/unet/test_control_generate.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS unet)
