# Context setup (the parts beyond the sequence itself), the test-model
# writer, the example host program and the end-to-end tests through the
# exported functions.

# Setup creates the conditioner, the UNet and the autoencoder, places them on
# backends and registers their weights, so the context library needs those
# areas. Linked once every fragment is in.
function(qd_e2e_link_context)
  target_sources(qd_context PRIVATE
    ${CMAKE_SOURCE_DIR}/src/setup/context_setup_conditioner.cpp
    ${CMAKE_SOURCE_DIR}/src/setup/context_setup_prediction.cpp
    ${CMAKE_SOURCE_DIR}/src/setup/context_setup_lora.cpp)
  target_link_libraries(qd_context PUBLIC qd_conditioning qd_unet qd_vae qd_backend qd_backend_runner qd_loader)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qd_e2e_link_context)

# Writes a seeded random SD 1.x model set (CLIP-L, a small UNet, a KL
# autoencoder) as one original-layout safetensors file and as GGUF.
# A plain library, not an engine area: it is not part of the shipped engine.
# Every model family adds its own writer file to tools/test_model/.
file(GLOB QD_TEST_MODEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/test_model/*.cpp)
list(REMOVE_ITEM QD_TEST_MODEL_SOURCES ${CMAKE_SOURCE_DIR}/tools/test_model/model_scope.cpp)
add_library(qd_test_model STATIC ${QD_TEST_MODEL_SOURCES})
target_compile_options(qd_test_model PRIVATE ${QD_WARNINGS})
target_include_directories(qd_test_model PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/api
                           ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(qd_test_model PUBLIC qd_model_io qd_util qd_test_model_scope)

# Where test models live and when they go (a scope per test program, see
# tools/test_model/model_scope.h); every test program links the part that
# records its finished tests.
add_library(qd_test_model_scope STATIC tools/test_model/model_scope.cpp)
target_compile_options(qd_test_model_scope PRIVATE ${QD_WARNINGS})
target_include_directories(qd_test_model_scope PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(qd_test_model_scope PRIVATE
  QD_TEST_MODEL_CACHE="${CMAKE_BINARY_DIR}/test-models")
if(QD_BUILD_TESTS)
  add_library(qd_test_model_scope_env OBJECT tests/common/model_scope_environment.cpp
              tests/common/source_paths.cpp)
  target_compile_options(qd_test_model_scope_env PRIVATE ${QD_WARNINGS})
  target_include_directories(qd_test_model_scope_env PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_source_files_properties(tests/common/source_paths.cpp PROPERTIES
    COMPILE_DEFINITIONS QD_CHECKOUT_FOLDER="${CMAKE_SOURCE_DIR}")
  target_link_libraries(qd_test_model_scope_env PUBLIC qd_test_model_scope GTest::gtest)
endif()

add_executable(make_test_model tools/make_test_model.cpp)
target_compile_options(make_test_model PRIVATE ${QD_WARNINGS})
target_link_libraries(make_test_model PRIVATE qd_test_model)

# Removes one test program's test models when its tests are over (a cleanup
# test of every program, see qd_add_test).
add_executable(release_test_models tools/release_test_models.cpp)
target_compile_options(release_test_models PRIVATE ${QD_WARNINGS})
target_link_libraries(release_test_models PRIVATE qd_test_model_scope)

# The example host: only the exported functions of the shared library.
add_executable(qd_generate examples/generate.cpp)
target_compile_options(qd_generate PRIVATE ${QD_WARNINGS})
target_include_directories(qd_generate PRIVATE ${CMAKE_SOURCE_DIR}/api)
target_link_libraries(qd_generate PRIVATE quendar-ruvidu-zodizodud Threads::Threads)

qd_add_test(test_e2e
  SOURCES
    tests/e2e/test_e2e.cpp
  DEPS qd_test_model
  LABELS e2e)
if(TARGET test_e2e)
  target_link_libraries(test_e2e PRIVATE quendar-ruvidu-zodizodud)
  target_include_directories(test_e2e PRIVATE ${CMAKE_SOURCE_DIR}/api)
endif()

qd_add_test(test_context_setup
  SOURCES
    tests/e2e/test_context_setup.cpp
  DEPS qd_context qd_test_model
  LABELS e2e)
target_compile_definitions(qd_test_model PRIVATE
  QD_TEST_MODEL_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")

qd_add_test(test_model_cache
  SOURCES
    tests/e2e/test_model_cache.cpp
  DEPS qd_test_model_scope qd_ggml
  LABELS e2e)
