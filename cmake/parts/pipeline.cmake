# The image generation pipeline (request resolution,
# latent and condition preparation, the sampling driver, first-stage encode
# and decode).
qd_add_library(qd_pipeline
  SOURCES
    src/pipeline/image_pipeline.cpp
    src/pipeline/sampling_driver.cpp
    src/pipeline/video_pipeline.cpp
    src/pipeline/ltx_latent_upscale.cpp
    src/pipeline/video_minimax_h3.cpp
  DEPS qd_context qd_conditioning qd_samplers qd_tensor qd_unet qd_vae qd_upscaler qd_util
    $<TARGET_NAME_IF_EXISTS:qd_te>
    $<TARGET_NAME_IF_EXISTS:qd_identity>)


qd_add_test(test_pipeline
  SOURCES
    tests/pipeline/fakes.cpp
    tests/pipeline/test_resolution.cpp
    tests/pipeline/test_generate.cpp
  DEPS qd_pipeline qd_conditioning qd_context qd_samplers
  LABELS pipeline)

qd_add_test(test_pipeline_runners
  SOURCES
    tests/pipeline/fakes.cpp
    tests/pipeline/test_real_runners.cpp
  DEPS qd_pipeline qd_conditioning qd_context qd_samplers qd_unet qd_vae qd_loader
  LABELS pipeline)
