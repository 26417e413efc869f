# The UNet families' denoising network.
qd_add_library(qd_unet
  SOURCES
    src/model/diffusion/unet/unet.cpp
    src/model/diffusion/unet/animatediff.cpp
    src/model/common/upsample_block.cpp
  DEPS qd_util qd_tensor qd_graph qd_backend)

qd_add_test(test_unet
  SOURCES
    tests/unet/test_unet.cpp
  DEPS qd_unet qd_loader
  LABELS unet)
