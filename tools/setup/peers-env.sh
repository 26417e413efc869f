#!/usr/bin/env bash
# Makes the peers' environment inside the checkout: a Python virtual
# environment in .peersenv/ (git-ignored) with the pinned packages of
# tools/setup/requirements-peers.txt (ONNX, its exporter's packages, ONNX
# Runtime, OpenVINO), for tools/bench/bench_peers.py and the peers' columns
# of tools/bench/bench_all.py:
#
#   bash tools/setup/peers-env.sh
#   taskset -c 0-3 .refenv/bin/python tools/bench/bench_all.py --only sd,flux --threads 4
#
# The export needs PyTorch and diffusers: they are taken from the reference
# environment (tools/setup/setup-refenv.sh, REFENV_DIR) by a path file rather
# than installed twice, behind the peers' own packages. CI never needs this.
#
# Environment: PYTHON (default: the reference environment's interpreter),
# REFENV_DIR (default .refenv), PEERSENV_DIR (default .peersenv).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
REFENV="${REFENV_DIR:-$ROOT/.refenv}"
VENV="${PEERSENV_DIR:-$ROOT/.peersenv}"
[ -x "$REFENV/bin/python" ] || { echo "peers-env: no reference environment at $REFENV (tools/setup/setup-refenv.sh)" >&2; exit 1; }
PYTHON="${PYTHON:-$(readlink -f "$REFENV/bin/python")}"

[ -x "$VENV/bin/python" ] || "$PYTHON" -m venv "$VENV"
"$VENV/bin/pip" install --disable-pip-version-check -q -r "$ROOT/tools/setup/requirements-peers.txt"
REF_SITE="$("$REFENV/bin/python" -c 'import site; print(site.getsitepackages()[0])')"
PEER_SITE="$("$VENV/bin/python" -c 'import site; print(site.getsitepackages()[0])')"
# "zz": read after the peers' own packages, which therefore come first.
echo "$REF_SITE" > "$PEER_SITE/zz_refenv.pth"
"$VENV/bin/python" -c 'import torch, diffusers, onnx, onnxruntime, openvino; print("peers-env: torch", torch.__version__, "onnxruntime", onnxruntime.__version__, "openvino", openvino.__version__)'
