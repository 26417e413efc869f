# Single-stream image transformers (Z-Image).
qd_add_library(qd_single_stream
  SOURCES
    src/model/diffusion/z_image.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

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
