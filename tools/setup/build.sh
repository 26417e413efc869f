#!/usr/bin/env bash
# Installs what is missing and builds the engine, its tests and benchmarks
# into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
bash tools/setup/setup-deps.sh
if [ -x tools/setup/fetch-vocab.sh ]; then
  bash tools/setup/fetch-vocab.sh
fi
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j "$JOBS"
