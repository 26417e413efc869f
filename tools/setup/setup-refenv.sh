#!/usr/bin/env bash
# Makes the reference environment inside the checkout: a Python virtual
# environment in .refenv/ (git-ignored) with the pinned packages of
# tools/setup/requirements-ref.txt, which the tools/ref/ref_*.py and
# tools/bench/bench_torch_*.py scripts run in:
#
#   bash tools/setup/setup-refenv.sh           # make or complete it
#   bash tools/setup/setup-refenv.sh --check   # only say whether it matches the pins
#   .refenv/bin/python tools/ref/ref_model_io.py tests/fixtures/model_io
#
# Safe to run again: when every pinned package is already installed at its
# pinned version nothing is downloaded. Otherwise pip installs what is
# missing or different (the first run downloads PyTorch with the CUDA
# libraries it depends on: about 6 GB once installed). CI never needs this
# environment.
#
# Environment: PYTHON (the interpreter the environment is made from, default
# python3), REFENV_DIR (default .refenv in the checkout).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
REQUIREMENTS="$ROOT/tools/setup/requirements-ref.txt"
VENV="${REFENV_DIR:-$ROOT/.refenv}"
PYTHON="${PYTHON:-python3}"
CHECK_ONLY=0
case "${1:-}" in
  "") ;;
  --check) CHECK_ONLY=1 ;;
  *) echo "usage: bash tools/setup/setup-refenv.sh [--check]" >&2; exit 2 ;;
esac

die() { echo "setup-refenv: $*" >&2; exit 1; }
log() { echo "setup-refenv: $*"; }

[ -f "$REQUIREMENTS" ] || die "missing $REQUIREMENTS"
VENV_PY="$VENV/bin/python"

# Lists every requirement that the environment does not satisfy, one a line
# ("name: wanted ..., installed ..."); prints nothing when all are met. The
# comparison is pip's own (its bundled requirement and version rules), so
# "==2.1.0" accepts a local build such as 2.1.0+cpu just as pip would.
unmet() {
  "$VENV_PY" - "$REQUIREMENTS" <<'EOF'
import sys
from importlib import metadata
from pip._vendor.packaging.requirements import Requirement, InvalidRequirement

for raw in open(sys.argv[1], encoding="utf-8"):
    line = raw.split("#", 1)[0].strip()
    if not line:
        continue
    try:
        req = Requirement(line)
    except InvalidRequirement:
        # An option line (an index, another file): only pip can tell.
        print(f"{line}: not checked here")
        continue
    if req.marker is not None and not req.marker.evaluate():
        continue
    try:
        have = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        print(f"{req.name}: wanted {req.specifier}, not installed")
        continue
    if not req.specifier.contains(have, prereleases=True):
        print(f"{req.name}: wanted {req.specifier}, installed {have}")
EOF
}

venv_works() { [ -x "$VENV_PY" ] && "$VENV_PY" -c "import pip" >/dev/null 2>&1; }

if [ "$CHECK_ONLY" = 1 ]; then
  venv_works || die "no working environment in $VENV: run bash tools/setup/setup-refenv.sh"
  report=$(unmet) || die "cannot read the installed packages of $VENV"
  if [ -n "$report" ]; then
    echo "$report" | sed 's/^/setup-refenv: /'
    die "$VENV does not match $REQUIREMENTS"
  fi
  log "$VENV matches $REQUIREMENTS"
  exit 0
fi

if ! venv_works; then
  [ ! -e "$VENV" ] || [ -d "$VENV" ] || die "$VENV exists and is not a folder"
  if ! "$PYTHON" -c "import venv, ensurepip" >/dev/null 2>&1; then
    # Debian keeps venv's pip bootstrap in a package of its own.
    command -v apt-get >/dev/null || die "$PYTHON cannot make virtual environments (no venv/ensurepip)"
    log "installing Debian's python3-venv"
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq || die "cannot reach the Debian package registry (apt-get update failed)"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3-venv >/dev/null \
      || die "cannot install python3-venv"
  fi
  log "making the virtual environment $VENV"
  # --clear: a half-made folder from an interrupted run is started again.
  "$PYTHON" -m venv --clear "$VENV" || die "$PYTHON -m venv $VENV failed"
fi

report=$(unmet) || die "cannot read the installed packages of $VENV"
if [ -z "$report" ]; then
  log "$VENV already matches $REQUIREMENTS: nothing to do"
  exit 0
fi
echo "$report" | sed 's/^/setup-refenv: to install: /'
"$VENV_PY" -m pip install --disable-pip-version-check -r "$REQUIREMENTS" \
  || die "pip could not install $REQUIREMENTS into $VENV"
report=$(unmet) || die "cannot read the installed packages of $VENV"
[ -z "$report" ] || { echo "$report" | sed 's/^/setup-refenv: /'; die "$VENV still differs from the pins"; }
log "reference environment ready: $VENV_PY"
