#!/usr/bin/env bash
# Runs a program with the Vulkan device of the tests visible: the software
# Vulkan driver that tools/setup/setup-vulkan.sh unpacks under .deps/vulkan,
# found through VK_ICD_FILENAMES and the library path of this run only, with
# Mesa's shader cache kept beside the other build caches. Without that folder
# the program runs as it is (and a test that needs Vulkan0 fails).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$ROOT/.deps/vulkan/env.sh" ]; then
  # shellcheck source=/dev/null
  . "$ROOT/.deps/vulkan/env.sh"
fi
# Tests run side by side: OpenMP threads that spin at barriers would starve
# the others (and the driver's compiler thread).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}"
# The software driver keys its shader cache by the processor it sees, the
# number of CPUs the process may run on included: a cache filled by a run on
# all the cores of a machine misses for a run pinned to two (and the other
# way round), and then every pipeline is compiled again, minutes per test.
# So the program sees the same number of CPUs wherever it runs: the first
# QD_VULKAN_TEST_CPUS (default 2, the smallest machine the tests run on) of
# those it was given.
cpus="${QD_VULKAN_TEST_CPUS:-2}"
if [ -f "$ROOT/.deps/vulkan/env.sh" ] && [ "$cpus" -gt 0 ] 2>/dev/null && command -v taskset >/dev/null; then
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  picked=()
  IFS=, read -ra ranges <<<"$allowed"
  for r in "${ranges[@]}"; do
    lo=${r%-*} hi=${r#*-}
    for ((c = lo; c <= hi && ${#picked[@]} < cpus; c++)); do picked+=("$c"); done
  done
  if ((${#picked[@]} == cpus)); then
    exec taskset -c "$(IFS=,; echo "${picked[*]}")" "$@"
  fi
fi
exec "$@"
