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
exec "$@"
