# Whole generations on ggml's Vulkan device Vulkan0 against the CPU. They run
# through tools/vulkan_env.sh, which points the Vulkan loader at the software
# driver set-up unpacks (.deps/vulkan) and makes ggml list it. Built when
# set-up unpacked that driver or built ggml's Vulkan backend library
# (QD_VULKAN=0 skips both); the test run builds the library beside this
# program, which loads it only when its tests run.
#
# The software driver compiles every new pipeline with LLVM, on one thread,
# minutes each test on a cold shader cache. The tests of one ctest run go one
# at a time (the first fills Mesa's cache for the next), with a timeout made
# for the cold case, in the order of their cost and then their declaration;
# tools/test.sh starts them as soon as this program is built, beside the rest
# of the build and the suite. (ctest keeps the declared order of the tests
# without a cost, which tools/test.sh's disk reasoning relies on.)
set(QD_VULKAN_TEST_TIMEOUT 2400)
set(QD_VULKAN_TEST_COST 1000)
if(EXISTS "${QD_GGML_PREFIX}/lib/libggml-vulkan.so" OR EXISTS "${CMAKE_SOURCE_DIR}/.deps/vulkan/env.sh")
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
