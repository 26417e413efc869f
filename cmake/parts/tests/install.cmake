# The installed tree as another program sees it: install into a temporary
# prefix, build examples/ against it through pkg-config and through the CMake
# package, move it, generate.
if(QD_BUILD_TESTS AND NOT WIN32 AND QD_SANITIZE)
  # A sanitizer build's library needs the sanitizer runtime loaded before it
  # (its run path names the runtime, and a consumer built without it cannot
  # load it): not the tree an install is for. Shown as skipped.
  add_test(NAME install_consumer
    COMMAND sh -c "echo 'install_consumer: not run on a sanitizer build'; exit 77")
  set_tests_properties(install_consumer PROPERTIES LABELS install SKIP_RETURN_CODE 77)
elseif(QD_BUILD_TESTS AND NOT WIN32)
  add_test(NAME install_consumer
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_consumer.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} $<TARGET_FILE:make_test_model>)
  # As for the other tests, no Vulkan device or driver (see qd_add_test).
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300
    ENVIRONMENT "GGML_VK_VISIBLE_DEVICES=;VK_DRIVER_FILES=/nonexistent;VK_ICD_FILENAMES=/nonexistent")
endif()
