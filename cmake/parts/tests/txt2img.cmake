# One full text-to-image run through the engine interface against a
# PyTorch / k-diffusion reference run (tools/ref/ref_txt2img.py).
qd_add_test(test_txt2img
  SOURCES
    tests/txt2img/test_txt2img_reference.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS txt2img)
