#!/usr/bin/env bash
# Builds what is needed and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# The include graph of src/ and api/ stays free of cycles.
python3 tools/checks/include_cycles.py
bash tools/checks/clang-compile.sh  # the CPU kernels' vector code compiles with clang too
export OMP_WAIT_POLICY=PASSIVE
start=$(date +%s)
bash tools/setup/build.sh
# ctest orders a rerun by the last run's timings, longest first, which starts
# nearly every test program at once; each program's test models stay on disk
# until its last test, so that order holds several times the disk of the
# first run's program order. Every run takes the order of the first.
rm -f build/Testing/Temporary/CTestCostData.txt
# Test sets are cached by name alone: what an interrupted run (or one kept
# with QD_KEEP_TEST_MODELS) left could be an older writer's, so every run
# writes its own.
rm -rf build/test-models
# Files tests put in the temporary folder and do not remove stay inside the
# build, emptied by the next run, instead of adding up in the machine's /tmp.
export TMPDIR="$ROOT/build/test-tmp" TEST_TMPDIR="$ROOT/build/test-tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
ctest --test-dir build --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900
echo "tests finished in $(( $(date +%s) - start ))s"
