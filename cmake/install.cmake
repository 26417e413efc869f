# What `cmake --install` puts under a prefix, for programs built elsewhere:
#   include/quendar_sd.h                      the twelve exported functions
#   lib/libquendar-ruvidu-zodizodud.so.X.Y.Z  the library (SONAME .so.X, link .so)
#   lib/libggml*.so.N                         the ggml libraries it loads
#   lib/pkgconfig/quendar-ruvidu-zodizodud.pc
#   lib/cmake/quendar-ruvidu-zodizodud/       find_package(... CONFIG) files,
#                                             target quendar::quendar-ruvidu-zodizodud
# On Windows the DLLs (ours and ggml's) go to bin/ and the import library to
# lib/. Nothing installed names a path of the build machine: the library
# finds ggml beside itself ($ORIGIN), the package files find the prefix from
# where they lie, so the tree may be moved or copied whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QD_PACKAGE quendar-ruvidu-zodizodud)
set(QD_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/${QD_PACKAGE}")
set(QD_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

set_target_properties(quendar-ruvidu-zodizodud PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME ${QD_PACKAGE}
  PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/api/quendar_sd.h)
target_include_directories(quendar-ruvidu-zodizodud INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/api>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quendar-ruvidu-zodizodud EXPORT ${QD_PACKAGE}-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ggml: the libraries the library links, by the names the loader asks for
# (libggml.so.0 ...), and backends built as loadable modules (an unversioned
# libggml-<name>.so without a .so.N beside it, such as a GPU backend), which
# ggml opens at run time; on Windows the DLLs. Listed again when the ggml
# prefix changes.
if(WIN32)
  file(GLOB QD_GGML_SHIPPED CONFIGURE_DEPENDS "${QD_GGML_PREFIX}/bin/ggml*.dll")
  install(FILES ${QD_GGML_SHIPPED} DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  file(GLOB QD_GGML_FILES CONFIGURE_DEPENDS "${QD_GGML_PREFIX}/lib/libggml*.so*")
  set(QD_GGML_SHIPPED "")
  foreach(file ${QD_GGML_FILES})
    get_filename_component(name "${file}" NAME)
    if(name MATCHES "^libggml[^/]*\\.so\\.[0-9]+$")
      list(APPEND QD_GGML_SHIPPED "${file}")
    elseif(name MATCHES "^(libggml[^/]*)\\.so$")
      file(GLOB versioned "${QD_GGML_PREFIX}/lib/${CMAKE_MATCH_1}.so.*")
      if(NOT versioned)
        list(APPEND QD_GGML_SHIPPED "${file}")
      endif()
    endif()
  endforeach()
  # The files themselves under these names, never links into the ggml prefix.
  foreach(file ${QD_GGML_SHIPPED})
    get_filename_component(name "${file}" NAME)
    get_filename_component(real "${file}" REALPATH)
    install(FILES "${real}" DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME "${name}")
  endforeach()
endif()

install(EXPORT ${QD_PACKAGE}-targets NAMESPACE quendar:: DESTINATION ${QD_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}-config.cmake
  INSTALL_DESTINATION ${QD_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the surface: only the same minor
# version satisfies a request.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}-config.cmake
              ${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}-config-version.cmake
        DESTINATION ${QD_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own folder (${pcfiledir}).
file(RELATIVE_PATH QD_PC_TO_PREFIX "/prefix/${QD_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" QD_PC_TO_PREFIX "${QD_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package.pc.in ${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/${QD_PACKAGE}.pc DESTINATION ${QD_INSTALL_PKGCONFIGDIR})
