#!/usr/bin/env bash
# Builds what is needed and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export OMP_WAIT_POLICY=PASSIVE
start=$(date +%s)
bash tools/build.sh
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900
echo "tests finished in $(( $(date +%s) - start ))s"
