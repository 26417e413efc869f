#!/usr/bin/env bash
# Installs what is missing and builds the engine, its tests and benchmarks
# into build/; with targets as arguments, only those (and what they need).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
bash tools/setup/setup-deps.sh
if [ -x tools/setup/fetch-vocab.sh ]; then
  bash tools/setup/fetch-vocab.sh
fi
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "$#" -gt 0 ]; then
  # Targets this configuration does not have (the device tests without
  # ggml's Vulkan backend) are left out.
  targets=()
  for t in "$@"; do
    if ninja -C build -t query "$t" >/dev/null 2>&1; then targets+=("$t"); fi
  done
  [ "${#targets[@]}" -gt 0 ] || exit 0
  set -- "${targets[@]}"
fi
ninja -C build -j "$JOBS" "$@"
