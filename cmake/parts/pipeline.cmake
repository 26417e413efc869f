# Prompt conditioners and the image generation pipeline (request resolution,
# latent and condition preparation, the sampling driver, first-stage encode
# and decode).
qd_add_library(qd_conditioning
  SOURCES
    src/conditioning/conditioner.cpp
  DEPS qd_util qd_tensor qd_tokenizers qd_loader qd_unet)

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

qd_add_test(test_conditioning
  SOURCES
    tests/conditioning/test_conditioner.cpp
  DEPS qd_conditioning qd_loader qd_model_io
  LABELS conditioning)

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

# The CLIP text runner joins the conditioner once its library exists.
function(qd_pipeline_link_text_encoder)
  if(TARGET qd_te AND EXISTS "${CMAKE_SOURCE_DIR}/src/model/te/clip.h")
    target_link_libraries(qd_conditioning PUBLIC qd_te)
    target_compile_definitions(qd_conditioning PRIVATE QD_HAVE_CLIP_RUNNER=1)
  else()
    message(STATUS "qd_conditioning: no CLIP text runner yet, the CLIP conditioner refuses to encode")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qd_pipeline_link_text_encoder)
