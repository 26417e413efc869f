# libFuzzer targets (clang only, QD_FUZZ): one per model-file reader, and the
# loader-level targets that drive a load by role, a sharded set and a LoRA
# file against a small loaded model through name conversion, tensor loading
# and the LoRA merge (fuzz/loader_harness.h). The libraries they link from
# the engine are instrumented for coverage with AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour stops the run); the fuzz
# binaries link libFuzzer's main. Seeds: tools/checks/fuzz_seeds.py.
if(QD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QD_FUZZ needs clang")
  endif()
  set(QD_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  set(QD_FUZZ_LINK -fsanitize=fuzzer,address,undefined)
  foreach(lib qd_util qd_model_io qd_names qd_loader qd_lora qd_graph)
    target_compile_options(${lib} PRIVATE ${QD_FUZZ_INSTRUMENT})
  endforeach()
  set(reader_targets fuzz_gguf fuzz_safetensors fuzz_pickle fuzz_torch_zip)
  set(loader_targets fuzz_load_role fuzz_load_sharded fuzz_lora)
  foreach(target ${reader_targets} ${loader_targets})
    add_executable(${target} ${CMAKE_SOURCE_DIR}/fuzz/${target}.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${QD_FUZZ_LINK})
  endforeach()
  foreach(target ${reader_targets})
    target_link_libraries(${target} PRIVATE qd_model_io)
  endforeach()
  foreach(target ${loader_targets})
    target_link_libraries(${target} PRIVATE qd_lora qd_loader qd_names qd_model_io)
  endforeach()
  # What a fuzz build is for: the engine's other programs and its library
  # link the instrumented libraries without the sanitizer runtimes, so they
  # are not part of it.
  add_custom_target(fuzz DEPENDS ${reader_targets} ${loader_targets})
endif()
