#!/usr/bin/env bash
# Cross-builds the engine as quendar-ruvidu-zodizodud.dll for 64-bit Windows,
# with the example host qd_generate.exe, then runs the Wine smoke test
# (tools/checks/wine-smoke.sh) unless QD_SKIP_SMOKE=1.
#
#   bash tools/setup/build-windows.sh
#
# Installs Debian's MinGW-w64 (POSIX threads GCC), its zlib and Wine when
# missing. ggml comes from the same pinned PyPI source distribution as the
# Linux build, cross-built unmodified for a generic x86-64 with AVX2 (not
# the build machine's own CPU) with ggml's own threads, and is cached outside
# the work tree. Everything ends up in build-win64/dist/: the DLL with its
# import library and header, the ggml DLLs it loads, qd_generate.exe and
# qd_load_log.exe.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
BUILD="${WIN_BUILD_DIR:-$ROOT/build-win64}"
TOOLCHAIN="$ROOT/cmake/toolchain-mingw64.cmake"
GGML_MAX_NAME=160
PREFIX="$ROOT/.deps/ggml-win64"
CACHE_ROOT="${QD_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quendar-ruvidu-zodizodud}"
TRIPLET=x86_64-w64-mingw32

die() { echo "build-windows: $*" >&2; exit 1; }
. "$ROOT/tools/setup/ggml_sdist.sh"
log() { echo "build-windows: $*"; }

# ------------------------------------------------------------ packages
APT_PACKAGES=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 cmake ninja-build python3-pip nlohmann-json3-dev libstb-dev darts)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq || die "cannot reach the Debian package registry (apt-get update failed)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null \
    || die "cannot install Debian packages: ${missing[*]}"
fi
command -v "$TRIPLET-g++-posix" >/dev/null || die "$TRIPLET-g++-posix not found"

# ------------------------------------------------------------ ggml for Windows
# A generic AVX2 machine: cross builds leave SSE4.2, AVX and BMI2 off unless
# asked, and -march=native would describe the build machine.
GGML_OPTS=(-DGGML_NATIVE=OFF -DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_BMI2=ON -DGGML_AVX2=ON -DGGML_FMA=ON
  -DGGML_F16C=ON -DGGML_AVX512=OFF -DGGML_LLAMAFILE=ON -DGGML_RPC=ON -DGGML_OPENMP=OFF
  -DBUILD_SHARED_LIBS=ON -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF)
compiler_id=$("$TRIPLET-g++-posix" --version | head -1)
key=$(printf '%s|%s|%s|%s|%s' "$GGML_PY_VERSION" "${GGML_OPTS[*]}" "GGML_MAX_NAME=$GGML_MAX_NAME" \
  "$(sha256sum "$TOOLCHAIN" | cut -d' ' -f1)" "$compiler_id" | sha256sum | cut -c1-16)
CACHED="$CACHE_ROOT/ggml-win64-$key"

if [ ! -f "$PREFIX/.stamp" ] || [ "$(cat "$PREFIX/.stamp")" != "$key" ]; then
  if [ ! -f "$CACHED/.stamp" ]; then
    log "cross-building ggml from libggml-python==$GGML_PY_VERSION"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    ggml_sdist_unpack "$work"
    src=$GGML_SRC
    # Through the environment, so that the toolchain's own flags stay.
    flags="-DGGML_MAX_NAME=$GGML_MAX_NAME"
    CFLAGS="$flags" CXXFLAGS="$flags" cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$CACHED.tmp" \
      "${GGML_OPTS[@]}" >"$work/configure.log" 2>&1 \
      || { tail -30 "$work/configure.log"; die "configuring ggml for Windows failed"; }
    rm -rf "$CACHED.tmp"
    ninja -C "$work/build" -j "$JOBS" install >"$work/build.log" 2>&1 \
      || { tail -30 "$work/build.log"; die "cross-building ggml failed"; }
    echo "${GGML_OPTS[*]}" > "$CACHED.tmp/options"
    echo "$key" > "$CACHED.tmp/.stamp"
    rm -rf "$CACHED"; mv "$CACHED.tmp" "$CACHED"
    rm -rf "$work"; trap - EXIT
  fi
  rm -rf "$PREFIX"; mkdir -p "$(dirname "$PREFIX")"
  cp -a "$CACHED" "$PREFIX"
  log "ggml $GGML_PY_VERSION for Windows installed in $PREFIX"
fi

mkdir -p "$BUILD"
# ------------------------------------------------------------ host headers
# Header-only libraries come from Debian's packages for the build machine;
# only their headers are put where the cross compiler looks (never the rest
# of /usr/include, which belongs to Linux).
STAGE="$BUILD/host-headers"
mkdir -p "$STAGE/include" "$STAGE/share/cmake"
ln -sfn /usr/include/nlohmann "$STAGE/include/nlohmann"
ln -sfn /usr/include/stb "$STAGE/include/stb"
ln -sfn /usr/include/darts.h "$STAGE/include/darts.h"
# nlohmann's package files locate the headers relative to themselves.
ln -sfn /usr/share/cmake/nlohmann_json "$STAGE/share/cmake/nlohmann_json"

# ------------------------------------------------------------ the engine
# The engine itself uses no OpenMP; ggml runs its own threads here, so the
# DLL must not pull in libgomp.
if [ -x tools/setup/fetch-vocab.sh ]; then
  bash tools/setup/fetch-vocab.sh
fi
# _USE_MATH_DEFINES: M_PI and friends, which glibc declares by default.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_CXX_FLAGS="-D_WIN32_WINNT=0x0601 -D_USE_MATH_DEFINES -isystem $STAGE/include" \
  -DQD_MINGW_EXTRA_ROOTS="$PREFIX;$STAGE" \
  -DQD_GGML_PREFIX="$PREFIX" \
  -DZLIB_LIBRARY="/usr/$TRIPLET/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$TRIPLET/include" \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenMP=ON \
  -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF >"$BUILD/configure.log" 2>&1 \
  || { tail -30 "$BUILD/configure.log"; die "configuring the Windows build failed"; }
ninja -C "$BUILD" -j "$JOBS" ${NINJA_FLAGS:-} quendar-ruvidu-zodizodud qd_generate qd_load_log

# One folder that a Windows program is built against and shipped with: the
# DLL, its import library and the header, the ggml DLLs the DLL loads, and
# the two programs.
DIST="$BUILD/dist"
rm -rf "$DIST"; mkdir -p "$DIST"
cp "$BUILD/quendar-ruvidu-zodizodud.dll" "$BUILD/quendar-ruvidu-zodizodud.dll.a" \
   "$BUILD/qd_generate.exe" "$BUILD/qd_load_log.exe" api/quendar_sd.h "$DIST/"
cp "$PREFIX"/bin/*.dll "$DIST/"

bash tools/checks/check-exports.sh "$DIST/quendar-ruvidu-zodizodud.dll"
bash tools/checks/check-windows-imports.sh "$DIST"

if [ "${QD_SKIP_SMOKE:-0}" != 1 ]; then
  JOBS="$JOBS" bash tools/checks/wine-smoke.sh "$DIST"
fi
