# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# threads flavour of GCC). Used for ggml and for the engine alike:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake ...
# QD_MINGW_EXTRA_ROOTS may name further prefixes holding Windows libraries,
# headers or CMake packages (the cross-built ggml, staged host headers).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_AR ${QD_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QD_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_RC_COMPILER ${QD_MINGW_TRIPLET}-windres)

# Pass the extra roots on to try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QD_MINGW_EXTRA_ROOTS)
set(CMAKE_FIND_ROOT_PATH /usr/${QD_MINGW_TRIPLET} ${QD_MINGW_EXTRA_ROOTS})
# Programs run on the build machine; everything linked or included comes
# from the Windows roots only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QD_WINE NAMES wine64 wine)
if(QD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QD_WINE})
endif()

# Windows 7 as the oldest target: the headers of mingw-w64 10 lack a
# structure that ggml uses only when building for Windows 8 and later
# (a Windows 11 power-throttling opt-out, which is left out).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")

# The GCC runtime, the C++ library and winpthread are linked in statically,
# so the DLLs and programs need no MinGW runtime DLL beside them. A DLL
# exports none of the static libraries' symbols (without this, GCC's unwinder
# is exported twice and DLLs that link it clash).
set(QD_MINGW_STATIC_RUNTIME
    "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QD_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QD_MINGW_STATIC_RUNTIME} -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QD_MINGW_STATIC_RUNTIME} -Wl,--exclude-libs,ALL")
