#!/usr/bin/env bash
# Installs the library into a temporary prefix, builds examples/minimal_host.c
# against the installed tree twice (pkg-config and the CMake package), moves
# the prefix and runs both programs from the moved tree on the seeded SD 1.x
# test set: each must write the same valid PNG, with every library resolved
# inside the moved prefix.
#
#   install_consumer.sh <build dir> <source dir> <make_test_model>
set -euo pipefail
BUILD="$1"
SRC="$2"
MAKE_TEST_MODEL="$3"
PKG=quendar-ruvidu-zodizodud

fail() { echo "install_consumer: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
P="$work/prefix"

cmake --install "$BUILD" --prefix "$P" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# ---------------------------------------------------------------- the tree
[ -f "$P/include/quendar_sd.h" ] || fail "no include/quendar_sd.h"
export PKG_CONFIG_PATH="$P/lib/pkgconfig"
version=$(pkg-config --modversion "$PKG") || fail "pkg-config does not find $PKG"
major=${version%%.*}
real="$P/lib/lib$PKG.so.$version"
[ -f "$real" ] && [ ! -L "$real" ] || fail "no library file lib$PKG.so.$version"
[ "$(readlink "$P/lib/lib$PKG.so.$major")" = "lib$PKG.so.$version" ] || fail "lib$PKG.so.$major is not a link to the file"
[ "$(readlink "$P/lib/lib$PKG.so")" = "lib$PKG.so.$major" ] || fail "lib$PKG.so is not a link to the SONAME"
dyn=$(readelf -d "$real")
grep -q "Library soname: \[lib$PKG.so.$major\]" <<<"$dyn" || fail "SONAME is not lib$PKG.so.$major: $dyn"
runpath=$(sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p' <<<"$dyn")
[ "$runpath" = '$ORIGIN' ] || fail "run path is '$runpath', not \$ORIGIN"
! grep -q "Library rpath:" <<<"$dyn" || fail "an RPATH entry besides RUNPATH: $dyn"
for needed in $(sed -n 's/.*Shared library: \[\(libggml[^]]*\)\]/\1/p' <<<"$dyn"); do
  [ -f "$P/lib/$needed" ] || fail "$needed is needed but not installed"
done
# Nothing installed names the checkout, the build or the prefix itself: not
# the package files, not a run path left in a binary.
if grep -rlaF -e "$(realpath "$SRC")" -e "$(realpath "$BUILD")" "$P"; then
  fail "installed files name the checkout or the build tree"
fi
if grep -rlF "$P" "$P/lib/cmake" "$P/lib/pkgconfig"; then
  fail "package files name the prefix they were installed to"
fi

# ---------------------------------------------------------------- consumers
warn=(-Wall -Wextra -pedantic -Werror)
mkdir -p "$work/pc"
# shellcheck disable=SC2046
cc -std=c99 "${warn[@]}" "$SRC/examples/minimal_host.c" $(pkg-config --cflags --libs "$PKG") \
  -Wl,-rpath,'$ORIGIN/../lib' -o "$work/pc/minimal_host" || fail "the pkg-config build failed"

cmake -S "$SRC/examples" -B "$work/cm" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$P" \
  -DCMAKE_C_FLAGS="${warn[*]}" -DCMAKE_BUILD_RPATH='$ORIGIN/../lib' >"$work/cm.log" 2>&1 \
  || { cat "$work/cm.log"; fail "configuring the find_package build failed"; }
grep -q "^$PKG""_DIR:PATH=$P/lib/cmake/$PKG$" "$work/cm/CMakeCache.txt" \
  || fail "find_package found another package: $(grep "^$PKG""_DIR" "$work/cm/CMakeCache.txt")"
cmake --build "$work/cm" >"$work/cm-build.log" 2>&1 || { cat "$work/cm-build.log"; fail "the find_package build failed"; }

# ---------------------------------------------------------------- moved
mv "$P" "$work/moved"
M=$(realpath "$work/moved")
mkdir -p "$M/bin"
cp "$work/pc/minimal_host" "$M/bin/host-pkgconfig"
cp "$work/cm/minimal_host" "$M/bin/host-cmake"
"$MAKE_TEST_MODEL" "$work/models" safetensors >/dev/null || fail "writing the test set failed"
model="$work/models/sd1-test.safetensors"

for host in host-pkgconfig host-cmake; do
  libs=$(env -u LD_LIBRARY_PATH ldd "$M/bin/$host")
  for lib in "lib$PKG.so.$major" libggml.so libggml-base.so libggml-cpu.so; do
    where=$(awk -v l="$lib" 'index($1, l) == 1 { print $3 }' <<<"$libs")
    [ -n "$where" ] && [ -e "$where" ] || fail "$host does not resolve $lib: $libs"
    where=$(realpath "$where")
    case "$where" in
      "$M/lib/"*) ;;
      *) fail "$host resolves $lib to '$where', not inside the moved prefix: $libs" ;;
    esac
  done
  env -u LD_LIBRARY_PATH OMP_WAIT_POLICY=PASSIVE "$M/bin/$host" "$model" "$work/$host.png" 2 42 \
    >"$work/$host.log" 2>&1 || { cat "$work/$host.log"; fail "$host failed"; }
  grep -q "^quendar-ruvidu-zodizodud $version" "$work/$host.log" || fail "$host printed another version"
done

# A PNG whose chunks check out and whose pixels inflate to 64 rows of 64.
python3 - "$work/host-pkgconfig.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
pos, chunks, idat = 8, [], b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
    assert zlib.crc32(kind + body) == crc, "bad CRC in %r" % kind
    chunks.append(kind)
    if kind == b"IHDR":
        w, h, depth, colour = struct.unpack(">IIBB", body[:10])
    if kind == b"IDAT":
        idat += body
    pos += 12 + n
assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND", chunks
assert (w, h, depth) == (64, 64, 8), (w, h, depth)
channels = {2: 3, 6: 4}[colour]
assert len(zlib.decompress(idat)) == h * (1 + w * channels), "pixel data has the wrong size"
PY
cmp "$work/host-pkgconfig.png" "$work/host-cmake.png" || fail "the two builds wrote different images"
echo "install_consumer: installed $version, built twice, moved, generated the same PNG"
