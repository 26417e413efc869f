#!/usr/bin/env bash
# Runs the Windows build under Wine, headless, against the Linux build:
#   - the seeded random SD 1.x test set (written by the Linux test-model
#     writer) as safetensors and as GGUF: qd_generate.exe and the Linux
#     qd_generate make the same request, and the two PNG files are compared
#     (the largest difference of any channel is printed; at most one level is
#     accepted, for float code that the two compilers order differently);
#   - a missing model file and a truncated safetensors file: both builds
#     must fail with the same exit code and the same messages;
#   - the engine's log while loading (qd_load_log): the same warnings, errors
#     and file formats on both for the test set, the bad files and a PyTorch
#     zip checkpoint, and memory-mapped weights under Wine;
#   - examples/minimal_host.c built against the folder's header and import
#     library alone, beside copies of its DLLs: the same image.
#
#   bash tools/checks/wine-smoke.sh [dist-folder]
#
# The dist folder (default build-win64/dist, made by tools/setup/build-windows.sh)
# holds qd_generate.exe, qd_load_log.exe, quendar-ruvidu-zodizodud.dll with its
# import library and header, and the ggml DLLs, and nothing else: a missing
# MinGW runtime DLL would stop the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DIST="$(cd "${1:-$ROOT/build-win64/dist}" && pwd)"
LINUX_BUILD="${BUILD_DIR:-$ROOT/build}"
WORK="${QD_SMOKE_DIR:-$ROOT/build-win64/smoke}"
export WINEPREFIX="${WINEPREFIX:-$ROOT/build-win64/wineprefix}"
export WINEDEBUG=-all
# No .NET or HTML engine prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
export OMP_WAIT_POLICY=PASSIVE
WINE="$(command -v wine64 || command -v wine)"

die() { echo "wine-smoke: $*" >&2; exit 1; }
log() { echo "wine-smoke: $*"; }

for exe in qd_generate.exe qd_load_log.exe; do
  [ -f "$DIST/$exe" ] || die "no $exe in $DIST: run tools/setup/build-windows.sh first"
done
# The Linux side of every comparison. Built (or brought up to date) here, so
# that a fresh clone, or a Linux build older than the sources, is not
# compared against missing or stale programs.
LINUX_PROGRAMS=(qd_generate make_test_model qd_load_log)
mkdir -p "$LINUX_BUILD"
if [ ! -f "$LINUX_BUILD/build.ninja" ]; then
  log "configuring the Linux build in $LINUX_BUILD"
  bash "$ROOT/tools/setup/setup-deps.sh" >/dev/null
  bash "$ROOT/tools/setup/fetch-vocab.sh" >/dev/null
  cmake -S "$ROOT" -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$LINUX_BUILD/smoke-configure.log" 2>&1 \
    || { tail -30 "$LINUX_BUILD/smoke-configure.log"; die "configuring the Linux build failed"; }
fi
log "building the Linux ${LINUX_PROGRAMS[*]}"
ninja -C "$LINUX_BUILD" -j "${JOBS:-$(nproc)}" "${LINUX_PROGRAMS[@]}" >"$LINUX_BUILD/smoke-build.log" 2>&1 \
  || { tail -30 "$LINUX_BUILD/smoke-build.log"; die "building the Linux ${LINUX_PROGRAMS[*]} failed"; }
for exe in "${LINUX_PROGRAMS[@]}"; do
  [ -x "$LINUX_BUILD/$exe" ] || die "no Linux $exe in $LINUX_BUILD"
done

mkdir -p "$WORK"
cd "$WORK"
for kind in safetensors gguf; do
  [ -s "sd1-test.$kind" ] || "$LINUX_BUILD/make_test_model" . "$kind" >/dev/null
done
# The header and the first part of the weights only.
head -c 200000 sd1-test.safetensors > truncated.safetensors
rm -f missing.safetensors

if [ ! -d "$WINEPREFIX" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  "$WINE" wineboot --init >/dev/null 2>&1 || true
fi

# Paths are given relative to the work folder, so the messages of both
# builds name the files alike.
REQUEST=(--prompt "a lighthouse on a cliff at sunset" --width 64 --height 64 --steps 4 --seed 42 --threads 2)
run_linux() { "$LINUX_BUILD/qd_generate" "$@"; }
run_wine() { "$WINE" "$DIST/qd_generate.exe" "$@"; }

failures=0
for kind in safetensors gguf; do
  rm -f "linux-$kind.png" "wine-$kind.png"
  run_linux --model "sd1-test.$kind" --out "linux-$kind.png" "${REQUEST[@]}" >"linux-$kind.log" 2>&1 \
    || { cat "linux-$kind.log"; die "the Linux build failed on sd1-test.$kind"; }
  if ! run_wine --model "sd1-test.$kind" --out "wine-$kind.png" "${REQUEST[@]}" >"wine-$kind.log" 2>&1; then
    cat "wine-$kind.log"
    log "FAIL: qd_generate.exe failed on sd1-test.$kind"
    failures=$((failures + 1))
    continue
  fi
  if python3 "$ROOT/tools/png_diff.py" "linux-$kind.png" "wine-$kind.png" --max-diff 1 | sed "s/^/wine-smoke: $kind /"; then
    :
  else
    log "FAIL: the PNG files for sd1-test.$kind differ by more than one level"
    failures=$((failures + 1))
  fi
done

for model in missing.safetensors truncated.safetensors; do
  set +e
  run_linux --model "$model" --out linux-bad.png "${REQUEST[@]}" >/dev/null 2>"linux-bad.err"
  linux_rc=$?
  run_wine --model "$model" --out wine-bad.png "${REQUEST[@]}" >/dev/null 2>"wine-bad.err"
  wine_rc=$?
  set -e
  tr -d '\r' < wine-bad.err > wine-bad.txt
  if [ "$linux_rc" = "$wine_rc" ] && cmp -s linux-bad.err wine-bad.txt; then
    log "$model: exit $wine_rc on both, same message: $(head -1 wine-bad.txt)"
  else
    log "FAIL: $model: Linux exit $linux_rc, Wine exit $wine_rc"
    diff linux-bad.err wine-bad.txt || true
    failures=$((failures + 1))
  fi
done

# The engine's own log lines that do not depend on timing.
log_lines() { tr -d '\r' | grep -E '^\[(WARN|ERROR)\]|using .* format|using mmap for|loading failed|loaded and unloaded' || true; }
cp "$ROOT/tests/fixtures/model_io/ckpt_zip.pt" checkpoint.pt
# A name outside the ANSI code page: the engine takes UTF-8 paths.
UTF8_NAME="sd1-modèle-模型.safetensors"
ln -f sd1-test.safetensors "$UTF8_NAME"
for model in sd1-test.safetensors sd1-test.gguf "$UTF8_NAME" missing.safetensors truncated.safetensors checkpoint.pt; do
  set +e
  "$LINUX_BUILD/qd_load_log" "$model" 2 2>&1 | log_lines > "linux-load-$model.txt"
  "$WINE" "$DIST/qd_load_log.exe" "$model" 2 2>&1 | log_lines > "wine-load-$model.txt"
  set -e
  # Every one of these files makes the engine say something (its format or
  # its error): an empty log means a program did not run, not agreement.
  if [ ! -s "linux-load-$model.txt" ] || [ ! -s "wine-load-$model.txt" ]; then
    log "FAIL: $model: no engine log (Linux $(grep -c . "linux-load-$model.txt") lines, Wine $(
      grep -c . "wine-load-$model.txt") lines)"
    failures=$((failures + 1))
  elif ! cmp -s "linux-load-$model.txt" "wine-load-$model.txt"; then
    log "FAIL: $model: the engine's log differs"
    diff "linux-load-$model.txt" "wine-load-$model.txt" || true
    failures=$((failures + 1))
  elif [[ "$model" == sd1-* ]] && ! grep -q "using mmap for '$model'" "wine-load-$model.txt"; then
    log "FAIL: $model: the weights were not memory-mapped under Wine"
    failures=$((failures + 1))
  else
    log "$model: same engine log on both ($(grep -c . "wine-load-$model.txt") lines)$(
      grep -q "using mmap for" "wine-load-$model.txt" && echo ", memory-mapped")"
  fi
done

# A program of someone else's, built from the folder alone: the C99 example
# compiled against its header and import library with the warnings as
# errors, run from a folder holding only it and the DLLs. It makes the same
# request as the qd_generate.exe run above, so the images must be the same.
HOST_DIR="$WORK/consumer"
rm -rf "$HOST_DIR"
mkdir -p "$HOST_DIR"
if ! "${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}" -std=c99 -Wall -Wextra -pedantic -Werror \
    "$ROOT/examples/minimal_host.c" -I"$DIST" "$DIST/quendar-ruvidu-zodizodud.dll.a" -o "$HOST_DIR/minimal_host.exe" \
    >consumer-build.log 2>&1; then
  cat consumer-build.log
  log "FAIL: examples/minimal_host.c does not build against the header and import library of $DIST"
  failures=$((failures + 1))
else
  cp "$DIST"/*.dll "$HOST_DIR/"
  rm -f consumer.png
  if ! "$WINE" "$HOST_DIR/minimal_host.exe" sd1-test.safetensors consumer.png 4 42 >consumer.log 2>&1; then
    cat consumer.log
    log "FAIL: minimal_host.exe, built from the folder, failed"
    failures=$((failures + 1))
  elif [ ! -s wine-safetensors.png ] || ! cmp -s consumer.png wine-safetensors.png; then
    log "FAIL: minimal_host.exe did not write the image qd_generate.exe wrote for the same request"
    failures=$((failures + 1))
  else
    log "minimal_host.c built against the folder's header and import library: same PNG as qd_generate.exe"
  fi
fi

if [ "$failures" != 0 ]; then
  die "$failures check(s) failed"
fi
log "all checks passed"
