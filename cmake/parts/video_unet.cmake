# The video branches of the UNet: the spatial-video blocks and the motion
# modules.
qd_add_test(test_svd
  SOURCES
    tests/svd/test_svd.cpp
  DEPS qd_unet qd_loader
  LABELS unet)

qd_add_test(test_animatediff
  SOURCES
    tests/animatediff/test_animatediff.cpp
  DEPS qd_unet qd_loader
  LABELS unet)
