#!/usr/bin/env bash
# Builds what is needed and runs every test.
#
# On a machine without caches most of the time goes to compiling: ggml's
# Vulkan backend, the build, and the software Vulkan driver compiling its
# pipelines for the device tests. These overlap where one of them would leave
# a core idle: the backend library builds beside the device tests' program,
# the device tests run beside the rest of the build and of the suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# The include graph of src/ and api/ stays free of cycles.
python3 tools/checks/include_cycles.py
export OMP_WAIT_POLICY=PASSIVE
start=$(date +%s)
JOBS="${JOBS:-$(nproc)}"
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

# Jobs started in the background, each in a process group of its own, so
# that a failure of a later step stops them with everything they started.
background=()
stop_background() {
  for pid in "${background[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT

# ggml and the software Vulkan driver first; ggml's Vulkan backend library
# (minutes, its last one a single compile) builds beside the device tests'
# program. Its output is shown when it ends.
QD_VULKAN_BACKEND=later bash tools/setup/setup-deps.sh
mkdir -p build
backend_log="$ROOT/build/vulkan-backend.log"
setsid bash tools/setup/setup-vulkan.sh >"$backend_log" 2>&1 &
backend_pid=$!
background+=("$backend_pid")
QD_VULKAN_BACKEND=later bash tools/setup/build.sh test_vulkan release_test_models
backend_status=0
wait "$backend_pid" || backend_status=$?
background=()
cat "$backend_log"
[ "$backend_status" = 0 ] || exit "$backend_status"

# The device tests (label vulkan) are bound by the software driver compiling
# its pipelines, one at a time on one thread, for most of their time: they
# start as soon as their program is built and run beside the rest of the
# build and of the suite, so that their chain is not the end of the run.
# Their pipelines overlap: one after the other, each finds what the ones
# before it compiled in the shader cache. On two or three cores the other
# cores are busy with the build and the suite, so that is how they run; with
# four or more, two chains run side by side (each compiling some pipelines
# the other also needs, on a core that would be idle). Their output is
# printed when the rest is done.
device_pids=()
device_logs=()
if [ -x build/test_vulkan ]; then
  if [ "$(nproc)" -ge 4 ]; then
    chains=('^(VulkanRuns\.Sd1EveryModuleOnTheDevice|VulkanRuns\.Sd1Placements|f16_off\..*)$'
            '^(VulkanRuns\.WanEveryModuleOnTheDevice|VulkanRuns\.FluxEveryModuleOnTheDevice)$')
  else
    chains=('^(VulkanRuns|f16_off)\.')
  fi
  # The chains share the program's test-model scope: it is reset once
  # before them and released after the last.
  build/release_test_models --reset test_vulkan
  for i in "${!chains[@]}"; do
    device_logs+=("$ROOT/build/device-tests-$i.log")
    setsid ctest --test-dir build -L vulkan -R "${chains[$i]}" -FA '.*' --output-on-failure --timeout 900 \
      >"${device_logs[$i]}" 2>&1 &
    device_pids+=("$!")
    background+=("$!")
  done
fi

bash tools/checks/clang-compile.sh  # the CPU kernels' vector code compiles with clang too
bash tools/setup/build.sh
status=0
ctest --test-dir build -LE vulkan --output-on-failure -j "$JOBS" --timeout 900 || status=$?
for i in "${!device_pids[@]}"; do
  device_status=0
  wait "${device_pids[$i]}" || device_status=$?
  echo "---- device tests (label vulkan), chain $((i + 1)) of ${#device_pids[@]} ----"
  cat "${device_logs[$i]}"
  [ "$device_status" = 0 ] || status=$device_status
done
background=()
if [ -x build/test_vulkan ]; then
  build/release_test_models test_vulkan
fi
echo "tests finished in $(( $(date +%s) - start ))s"
exit "$status"
