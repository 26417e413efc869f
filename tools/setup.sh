#!/usr/bin/env bash
# One command for a fresh machine: installs everything, builds, and runs the
# library's main job once.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash tools/build.sh
if [ -x tools/demo.sh ]; then
  bash tools/demo.sh
fi
