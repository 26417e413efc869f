# Samplers, sigma schedules, denoisers, random generators, guidance and step
# caches. The generators and schedules are reproduced bit for bit, so no
# multiply-add contraction is allowed in this library.
qd_add_library(qd_samplers
  SOURCES
    src/runtime/rng_impl.cpp
    src/runtime/brownian.cpp
    src/runtime/schedulers.cpp
    src/runtime/denoiser.cpp
    src/runtime/guidance.cpp
    src/runtime/samplers.cpp
    src/runtime/spectrum.cpp
    src/runtime/sample-cache.cpp
  DEPS qd_util qd_tensor)
target_compile_options(qd_samplers PRIVATE -ffp-contract=off)

qd_add_test(test_samplers
  SOURCES
    tests/samplers/test_rng.cpp
    tests/samplers/test_schedules.cpp
    tests/samplers/test_samplers.cpp
    tests/samplers/test_guidance.cpp
    tests/samplers/test_cache.cpp
  DEPS qd_samplers nlohmann_json::nlohmann_json
  LABELS samplers)
if(TARGET test_samplers)
  target_compile_options(test_samplers PRIVATE -ffp-contract=off)
endif()

qd_add_bench(bench_samplers SOURCES bench/bench_samplers.cpp DEPS qd_samplers)
