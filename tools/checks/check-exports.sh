#!/usr/bin/env bash
# Checks that the shared library exports exactly the twelve qd_sd_* functions
# and no other symbol defined by us. A Windows DLL is read through the export
# table that the MinGW objdump prints.
set -euo pipefail
lib="$1"
want="qd_sd_cancel
qd_sd_generate
qd_sd_is_busy
qd_sd_is_loaded
qd_sd_last_error
qd_sd_load
qd_sd_progress_fraction
qd_sd_progress_step
qd_sd_progress_total
qd_sd_system_info
qd_sd_unload
qd_sd_version"
case "$lib" in
  *.dll|*.DLL)
    got=$(x86_64-w64-mingw32-objdump -p "$lib" |
      awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && NF == 0 {t = 0} t {print $NF}' | sort -u)
    ;;
  *)
    got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ {print $3}' | sed 's/@.*//' | sort -u)
    ;;
esac
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from the twelve qd_sd_* functions:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "exports: the twelve qd_sd_* functions and nothing else"
