# The SDXL set in the layouts the pinned libraries publish (the original
# single file, the diffusers folder) against diffusers' SDXL pipeline, through
# generate_image and the exported functions (linked statically, so the set's
# small text towers can be given through the size record).
qd_add_test(test_sdxl_layouts
  SOURCES
    tests/unet/test_sdxl_layouts.cpp
  DEPS qd_api qd_pipeline qd_context qd_test_model qd_samplers
  LABELS unet)
if(TARGET test_sdxl_layouts)
  target_include_directories(test_sdxl_layouts PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()
