#!/usr/bin/env bash
# One command for a fresh machine: installs everything, builds, and runs the
# library's main job once.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash tools/setup/build.sh
if [ -x tools/setup/demo.sh ]; then
  bash tools/setup/demo.sh
fi
