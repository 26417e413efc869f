# qd_load_log: loads a model set with the engine's log printed (a diagnostic
# program, linked statically with the whole engine). Declared once every
# area library is known.
function(qd_load_log_program)
  add_executable(qd_load_log ${CMAKE_SOURCE_DIR}/tools/qd_load_log.cpp)
  target_compile_options(qd_load_log PRIVATE ${QD_WARNINGS})
  target_link_libraries(qd_load_log PRIVATE qd_engine Threads::Threads)
  if(WIN32)
    target_link_libraries(qd_load_log PRIVATE shell32)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qd_load_log_program)
