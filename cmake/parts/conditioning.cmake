# Prompt conditioners (the CLIP-family conditioner and the shared prompt
# handling).
qd_add_library(qd_conditioning
  SOURCES
    src/conditioning/conditioner.cpp
  DEPS qd_util qd_tensor qd_tokenizers qd_loader qd_unet)

qd_add_test(test_conditioning
  SOURCES
    tests/conditioning/test_conditioner.cpp
  DEPS qd_conditioning qd_loader qd_model_io
  LABELS conditioning)

# Conditioners built on the T5 encoders (SD3, Flux, Chroma and Wan, MiniT2I).
qd_add_library(qd_t5_conditioning
  SOURCES
    src/conditioning/encoder_set.cpp
    src/conditioning/t5_conditioner.cpp
    src/conditioning/flux_conditioner.cpp
    src/conditioning/sd3_conditioner.cpp
  DEPS qd_conditioning qd_te qd_tokenizers qd_util qd_tensor)

qd_add_test(test_t5_conditioning
  SOURCES
    tests/conditioning/test_t5_conditioners.cpp
    tests/conditioning/test_flux_conditioner.cpp
    tests/conditioning/test_sd3_conditioner.cpp
  DEPS qd_t5_conditioning qd_test_model
  LABELS conditioning)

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
