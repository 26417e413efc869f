#!/usr/bin/env bash
# Lists the DLLs that every program and DLL in a folder imports, and fails
# when one is neither beside them nor a DLL that Windows itself provides
# (a MinGW runtime DLL such as libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll or libgomp-1.dll must not be needed).
#
#   bash tools/checks/check-windows-imports.sh <folder>
set -euo pipefail
dir="$1"
system_dll='^(kernel32|user32|advapi32|ws2_32|msvcrt|ucrtbase|ntdll|shell32|ole32|bcrypt|api-ms-win-.*)\.dll$'
status=0
for f in "$dir"/*.dll "$dir"/*.exe; do
  [ -e "$f" ] || continue
  imports=$(x86_64-w64-mingw32-objdump -p "$f" | awk '/DLL Name:/ {print $3}' | sort -u)
  echo "$(basename "$f"): $(echo $imports)"
  for dll in $imports; do
    lower=$(echo "$dll" | tr 'A-Z' 'a-z')
    if [[ "$lower" =~ $system_dll ]]; then
      continue
    fi
    if ! ls "$dir" | tr 'A-Z' 'a-z' | grep -qxF "$lower"; then
      echo "  $dll is neither a Windows system DLL nor shipped in $dir"
      status=1
    fi
  done
done
if [ "$status" = 0 ]; then
  echo "imports: only Windows system DLLs and the DLLs shipped beside them"
fi
exit $status
