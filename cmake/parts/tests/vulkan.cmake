# Whole generations on ggml's Vulkan device Vulkan0 against the CPU. They run
# through tools/vulkan_env.sh, which points the Vulkan loader at the software
# driver set-up unpacks (.deps/vulkan) and makes ggml list it. Built only when
# set-up built ggml's Vulkan backend library (QD_VULKAN=0 skips both).
#
# The software driver compiles every new pipeline with LLVM, on one thread,
# minutes each test on a cold shader cache. The tests run one at a time (one
# device test's memory at once; the first fills Mesa's cache for the next),
# with a timeout made for the cold case, and they start first: the rest of
# the suite runs beside them on the other cores instead of leaving all but
# one idle at the end of the run. (ctest keeps the declared order of the
# tests without a cost, which tools/test.sh's disk reasoning relies on.)
set(QD_VULKAN_TEST_TIMEOUT 2400)
set(QD_VULKAN_TEST_COST 1000)
if(EXISTS "${QD_GGML_PREFIX}/lib/libggml-vulkan.so")
  qd_add_test(test_vulkan
    SOURCES
      tests/vulkan/test_vulkan.cpp
    DEPS qd_pipeline qd_context qd_test_model qd_samplers qd_wan qd_flux
    LABELS vulkan
    LAUNCHER bash ${CMAKE_SOURCE_DIR}/tools/vulkan_env.sh
    TEST_FILTER "-VulkanF32.*"
    RESOURCE_LOCK vulkan_device
    TIMEOUT ${QD_VULKAN_TEST_TIMEOUT}
    COST ${QD_VULKAN_TEST_COST})
  # The same program once more without the device's F16 arithmetic (ggml
  # reads the variable when it sets the device up, once per process; the
  # launcher keeps OpenMP's threads passive, as for every test).
  if(TARGET test_vulkan)
    gtest_discover_tests(test_vulkan DISCOVERY_TIMEOUT 60 TEST_PREFIX "f16_off."
      TEST_FILTER "VulkanF32.*"
      PROPERTIES ENVIRONMENT "GGML_VK_DISABLE_F16=1"
                 ENVIRONMENT_MODIFICATION "QD_TEST_MODEL_SCOPE=set:test_vulkan"
                 FIXTURES_REQUIRED "qd_models_test_vulkan"
                 RESOURCE_LOCK vulkan_device
                 TIMEOUT ${QD_VULKAN_TEST_TIMEOUT}
                 COST ${QD_VULKAN_TEST_COST}
                 LABELS vulkan)
  endif()
else()
  message(STATUS "ggml's Vulkan backend library is not in ${QD_GGML_PREFIX}/lib: the Vulkan device tests are not built")
endif()
