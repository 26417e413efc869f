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

# AnimateDiff clips through the video entry on the tiny SD 1.x set.
qd_add_test(test_animatediff_video
  SOURCES
    tests/animatediff/test_animatediff_video.cpp
  DEPS qd_pipeline qd_context qd_test_model qd_samplers
  LABELS unet)
