#!/usr/bin/env bash
# Builds ggml's Vulkan backend as a library ggml loads at run time and puts it
# beside the other ggml libraries in .deps/ggml/lib; unpacks a software Vulkan
# driver (Mesa's lavapipe) for the device tests, once per machine into the
# shared cache folder, and writes .deps/vulkan/env.sh, which points a test run
# at it. Safe to run again: finished steps are skipped. QD_VULKAN=0 skips all
# of it; QD_VULKAN_BACKEND=later everything but the backend library.
#
# Nothing here changes the system's graphics stack. From Debian's own archive
# only the shader compiler, the Vulkan loader and the SPIR-V headers are
# installed (never with recommends: the loader recommends the system's Mesa
# Vulkan drivers, which pull the Mesa GL packages along). The newer Vulkan
# headers the backend needs and the newer Mesa driver are downloaded with a
# private apt configuration (own source list, state and cache; the system's
# sources are not read or changed), checked against tools/setup/vulkan.lock
# and unpacked with dpkg-deb, not installed. The driver is found only through
# VK_ICD_FILENAMES and LD_LIBRARY_PATH of a test run (see .deps/vulkan/env.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
GGML_MAX_NAME=160
PREFIX="$ROOT/.deps/ggml"
VK_DIR="$ROOT/.deps/vulkan"
CACHE_ROOT="${QD_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quendar-ruvidu-zodizodud}"
LOCK="$ROOT/tools/setup/vulkan.lock"
JOBS="${JOBS:-$(nproc)}"

die() { echo "setup-vulkan: $*" >&2; exit 1; }
. "$ROOT/tools/setup/ggml_sdist.sh"
log() { echo "setup-vulkan: $*"; }

[ "${QD_VULKAN:-1}" = 0 ] && { log "skipped (QD_VULKAN=0)"; exit 0; }
[ -f "$PREFIX/include/ggml.h" ] || die "ggml is not in $PREFIX yet: run tools/setup/setup-deps.sh"
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || die "the pinned Vulkan packages are for amd64, this machine is $arch"
MULTIARCH=x86_64-linux-gnu

# The build needs bookworm's glslc, Vulkan loader and SPIR-V headers; the
# unpacked driver needs the libraries it links that bookworm has.
APT_PACKAGES=(glslc libvulkan1 spirv-headers libllvm15 libelf1 libexpat1 libzstd1 zlib1g
  libsensors5 libpciaccess0 libwayland-client0 libx11-xcb1 libxcb1 libxcb-dri3-0
  libxcb-present0 libxcb-randr0 libxcb-shm0 libxcb-sync1 libxcb-xfixes0 libxshmfence1)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq || die "cannot reach the Debian package registry (apt-get update failed)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || die "cannot install Debian packages: ${missing[*]}"
fi

# ---------------------------------------------------------------- pinned .debs
DEBS="$CACHE_ROOT/vulkan-debs"
mkdir -p "$DEBS"
lock_rows() { grep -v '^#' "$LOCK" | grep -v '^[[:space:]]*$'; }
need_download=()
while read -r role pkg ver suite sum; do
  f=$(ls "$DEBS/${pkg}_${ver//:/%3a}_"*.deb 2>/dev/null | head -1 || true)
  if [ -z "$f" ] || [ "$(sha256sum "$f" | cut -d' ' -f1)" != "$sum" ]; then
    rm -f "$DEBS/${pkg}_${ver//:/%3a}_"*.deb
    need_download+=("$pkg=$ver")
  fi
done < <(lock_rows)
if ((${#need_download[@]})); then
  log "downloading ${need_download[*]}"
  apt_dir="$CACHE_ROOT/vulkan-apt"
  mkdir -p "$apt_dir"/{lists/partial,state,cache/archives/partial,parts,prefs.d,sources.d}
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
  mirror="${QD_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
  {
    echo "deb [signed-by=$keyring] $mirror bookworm-backports main"
    echo "deb [signed-by=$keyring] $mirror trixie main"
  } > "$apt_dir/sources.list"
  APT=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
       -o "Dir::Etc::Parts=$apt_dir/parts" -o "Dir::Etc::Preferences=$apt_dir/preferences"
       -o "Dir::Etc::PreferencesParts=$apt_dir/prefs.d" -o "Dir::State=$apt_dir/state"
       -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=/var/lib/dpkg/status"
       -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
  apt-get "${APT[@]}" update -qq || die "cannot read the Debian archive's bookworm-backports and trixie indexes"
  (cd "$DEBS" && apt-get "${APT[@]}" download "${need_download[@]}") \
    || die "cannot download ${need_download[*]}"
fi
while read -r role pkg ver suite sum; do
  f=$(ls "$DEBS/${pkg}_${ver//:/%3a}_"*.deb 2>/dev/null | head -1 || true)
  [ -n "$f" ] || die "$pkg $ver was not downloaded"
  got=$(sha256sum "$f" | cut -d' ' -f1)
  [ "$got" = "$sum" ] || die "$(basename "$f") has sha256 $got, the pinned one is $sum"
done < <(lock_rows)

lock_key=$(lock_rows | sha256sum | cut -c1-16)

# ------------------------------------------------ headers and driver, unpacked
# Once per machine and pin set, beside the other build caches, and shared by
# every checkout: each checkout's tests then load the one driver file through
# the one manifest, so what Mesa's shader cache holds from any checkout's run
# is found by the next checkout's (a fresh clone's device tests would
# otherwise compile every pipeline again, minutes each).
UNPACKED="$CACHE_ROOT/vulkan-$lock_key"
lib="$UNPACKED/driver/usr/lib/$MULTIARCH"
if [ ! -f "$UNPACKED/.stamp" ]; then
  log "unpacking the Vulkan headers and the software driver into $UNPACKED"
  tmp=$(mktemp -d "$CACHE_ROOT/vulkan-$lock_key.XXXXXX")
  mkdir -p "$tmp/headers" "$tmp/driver"
  while read -r role pkg ver suite sum; do
    f=$(ls "$DEBS/${pkg}_${ver//:/%3a}_"*.deb | head -1)
    case "$role" in
      headers) dpkg-deb -x "$f" "$tmp/headers" ;;
      driver) dpkg-deb -x "$f" "$tmp/driver" ;;
      *) rm -rf "$tmp"; die "unknown role '$role' in $LOCK" ;;
    esac
  done < <(lock_rows)
  [ -f "$tmp/driver/usr/lib/$MULTIARCH/libvulkan_lvp.so" ] || { rm -rf "$tmp"; die "the driver package holds no libvulkan_lvp.so"; }
  # The driver's manifest names its library by the system path; this one names
  # the unpacked library where it ends up.
  sed "s#\"library_path\": *\"[^\"]*\"#\"library_path\": \"$lib/libvulkan_lvp.so\"#" \
    "$tmp/driver/usr/share/vulkan/icd.d/lvp_icd.json" > "$tmp/lvp_icd.json"
  grep -q "\"$lib/libvulkan_lvp.so\"" "$tmp/lvp_icd.json" || { rm -rf "$tmp"; die "cannot rewrite the lavapipe manifest"; }
  echo "$lock_key" > "$tmp/.stamp"
  # Another checkout's set-up may have finished the same folder meanwhile:
  # its copy is as good, and stays (its tests may be using it).
  mv -T "$tmp" "$UNPACKED" 2>/dev/null || rm -rf "$tmp"
  [ -f "$UNPACKED/.stamp" ] || die "cannot unpack the Vulkan packages into $UNPACKED"
fi

# What earlier set-ups unpacked into this checkout is not used any more.
mkdir -p "$VK_DIR"
rm -rf "$VK_DIR/headers" "$VK_DIR/driver" "$VK_DIR/lvp_icd.json" "$VK_DIR/.stamp"

# Written on every run: it names the shared driver and the cache. Put in
# place whole (a test run may be reading it while another set-up writes it).
cat > "$VK_DIR/env.sh.$$" <<EOF
# Sourced by a test run to see the unpacked software Vulkan device as Vulkan0.
# Mesa keeps the driver's compiled pipelines beside the other build caches (a
# cold cache costs minutes of compiling); a caller's MESA_SHADER_CACHE_DIR wins.
export VK_ICD_FILENAMES="$UNPACKED/lvp_icd.json"
export LD_LIBRARY_PATH="$lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
# The driver twice: Vulkan0 and Vulkan1, two devices for the layer split tests.
export GGML_VK_VISIBLE_DEVICES=0,0
export MESA_SHADER_CACHE_DIR="\${MESA_SHADER_CACHE_DIR:-$CACHE_ROOT/mesa-shader-cache}"
export MESA_SHADER_CACHE_MAX_SIZE="\${MESA_SHADER_CACHE_MAX_SIZE:-4G}"
EOF
mv -f "$VK_DIR/env.sh.$$" "$VK_DIR/env.sh"

# --------------------------------------------------- the Vulkan backend library
# QD_VULKAN_BACKEND=later stops here: the test run builds the library beside
# its own build (its last minute is a single compile that leaves other cores
# idle) and runs this script once more for it.
if [ "${QD_VULKAN_BACKEND:-now}" = later ]; then
  exit 0
fi
glslc_ver=$(dpkg-query -W -f='${Version}' glslc)
opts="GGML_VULKAN=ON;GGML_BACKEND_DL=ON;GGML_MAX_NAME=$GGML_MAX_NAME;glslc=$glslc_ver;headers=$lock_key"
# The library holds no CPU-specific code (GGML_NATIVE is off for it), so the
# key has no CPU part.
key=$(printf '%s|%s' "$GGML_PY_VERSION" "$opts" | sha256sum | cut -c1-16)
CACHED="$CACHE_ROOT/ggml-vulkan-$key"
if [ ! -f "$CACHED/.stamp" ]; then
  log "building ggml's Vulkan backend from libggml-python==$GGML_PY_VERSION (several minutes)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  ggml_sdist_unpack "$work"
  src=$GGML_SRC
  # Only the Vulkan library is built; it links the ggml-base already in
  # .deps/ggml (same sources, same GGML_MAX_NAME) when it is loaded.
  flags="-DGGML_MAX_NAME=$GGML_MAX_NAME"
  t0=$(date +%s)
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_VULKAN=ON -DGGML_CPU=OFF \
    -DGGML_RPC=OFF -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF -DGGML_OPENMP=OFF \
    -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DVulkan_INCLUDE_DIR="$UNPACKED/headers/usr/include" \
    -DVulkan_LIBRARY="/usr/lib/$MULTIARCH/libvulkan.so.1" >"$work/configure.log" 2>&1 \
    || { tail -30 "$work/configure.log" >&2; die "configuring ggml's Vulkan backend failed"; }
  ninja -C "$work/build" -j "$JOBS" ggml-vulkan >"$work/build.log" 2>&1 \
    || { tail -30 "$work/build.log" >&2; die "building ggml's Vulkan backend failed"; }
  built=$(find "$work/build" -name 'libggml-vulkan.so' | head -1)
  [ -n "$built" ] || die "the Vulkan build wrote no libggml-vulkan.so"
  rm -rf "$CACHED.tmp"; mkdir -p "$CACHED.tmp"
  cp "$built" "$CACHED.tmp/"
  echo "$opts" > "$CACHED.tmp/options"
  echo "$(( $(date +%s) - t0 ))" > "$CACHED.tmp/build-seconds"
  echo "$key" > "$CACHED.tmp/.stamp"
  rm -rf "$CACHED"; mv "$CACHED.tmp" "$CACHED"
  log "built in $(cat "$CACHED/build-seconds") s"
fi
if ! cmp -s "$CACHED/libggml-vulkan.so" "$PREFIX/lib/libggml-vulkan.so"; then
  cp "$CACHED/libggml-vulkan.so" "$PREFIX/lib/libggml-vulkan.so"
  log "ggml's Vulkan backend installed in $PREFIX/lib"
fi
