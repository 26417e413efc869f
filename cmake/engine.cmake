# The engine: every area library together, as one static library target for
# tests and programs, and the shared library that exports only the twelve
# qd_sd_* functions.
get_property(QD_ALL_LIBS GLOBAL PROPERTY QD_LIBRARIES)

add_library(qd_engine INTERFACE)
target_link_libraries(qd_engine INTERFACE ${QD_ALL_LIBS})

# Every object of every area goes in; the libraries themselves are linked
# only for their own dependencies (ggml, zlib ...).
set(QD_ALL_OBJECTS "")
foreach(lib ${QD_ALL_LIBS})
  list(APPEND QD_ALL_OBJECTS $<TARGET_OBJECTS:${lib}>)
endforeach()
add_library(quendar-ruvidu-zodizodud SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${QD_ALL_OBJECTS})
target_link_libraries(quendar-ruvidu-zodizodud PRIVATE ${QD_ALL_LIBS} qd_ggml Threads::Threads)
if(OpenMP_CXX_FOUND)
  target_link_libraries(quendar-ruvidu-zodizodud PRIVATE OpenMP::OpenMP_CXX)
endif()
if(WIN32)
  # quendar-ruvidu-zodizodud.dll: the header's dllexport marks choose the
  # exports; the static runtime and --exclude-libs come from the toolchain.
  set_target_properties(quendar-ruvidu-zodizodud PROPERTIES PREFIX "" IMPORT_PREFIX "")
  target_link_options(quendar-ruvidu-zodizodud PRIVATE -Wl,--no-undefined)
else()
  set_target_properties(quendar-ruvidu-zodizodud PROPERTIES
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exports.map)
  target_link_options(quendar-ruvidu-zodizodud PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map -Wl,--no-undefined)
endif()

if(QD_BUILD_TESTS)
  add_test(NAME exported_symbols
    COMMAND ${CMAKE_SOURCE_DIR}/tools/checks/check-exports.sh $<TARGET_FILE:quendar-ruvidu-zodizodud>)
endif()
