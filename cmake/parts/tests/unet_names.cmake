# A diffusers-layout UNet key list converts onto exactly the UNet network's
# parameter names (SD 1.x and SDXL).
qd_add_test(test_unet_names
  SOURCES
    tests/unet/test_unet_names.cpp
  DEPS qd_unet qd_names qd_model_io
  LABELS unet)
