#!/usr/bin/env bash
# Builds the engine and its tests with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checking on) in build-asan/ and runs every
# test there. For developers; the regular test run is tools/test.sh.
#   JOBS=n      parallel build and test jobs (default 4)
#   BUILD=dir   build directory (default build-asan)
# Extra arguments go to ctest (e.g. -R Samplers).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-4}"
BUILD="${BUILD:-build-asan}"

# The exported shared library is linked with --no-undefined, so it needs the
# sanitizer runtime as a shared library; programs then use the same shared
# runtime (one runtime per process), found through the rpath.
RT_DIR="$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")"
LINK="-shared-libsan -Wl,-rpath,${RT_DIR}"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_SANITIZE=ON -DQD_BUILD_BENCH=OFF \
  "-DCMAKE_SHARED_LINKER_FLAGS=${LINK}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK}"
ninja -C "$BUILD" -j "$JOBS"

export OMP_WAIT_POLICY=PASSIVE
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Only ggml's own process-lifetime registrations are suppressed; see the file.
export LSAN_OPTIONS="suppressions=${ROOT}/tools/checks/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 1800 "$@"
