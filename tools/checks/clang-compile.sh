#!/usr/bin/env bash
# Compiles the CPU kernels (src/core/kernels/, with every instruction-set
# file of isa/ and gemm/) with clang in build-clang-kernels/, so vector code
# that only GCC takes is caught by the regular test run. Compile only: the
# object files are built through ccache with the flags of the real build
# (Release, warnings as in every build), nothing is linked or run. Installs
# what configuring needs first (both steps do nothing when it is there).
#   JOBS=n     parallel compile jobs (default: all cores)
#   BUILD=dir  build directory (default build-clang-kernels)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
BUILD="${BUILD:-build-clang-kernels}"
JOBS="${JOBS:-$(nproc)}"
bash tools/setup/setup-deps.sh >/dev/null
bash tools/setup/fetch-vocab.sh >/dev/null
# Paths under the checkout are hashed relative to it, so a clone in another
# folder reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
start=$(date +%s)
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF >/dev/null
fi
ninja -C "$BUILD" -j "$JOBS" qd_kernels >"$BUILD/compile.log" 2>&1 || {
  cat "$BUILD/compile.log" >&2
  echo "clang-compile: the kernels do not compile with clang (log above)" >&2
  exit 1
}
# Warnings fail nothing, but they are shown.
grep -A3 'warning:' "$BUILD/compile.log" >&2 || true
echo "clang-compile: kernels compiled with $(clang --version | head -n1) in $(( $(date +%s) - start ))s"
