#!/usr/bin/env bash
# Generates one PNG through the library's exported functions with the example
# host program (examples/generate.cpp) and prints where it wrote it.
#
#   bash tools/setup/demo.sh [model-file [vae-file]]
#
# Without a model file (argument or $QD_MODEL), a seeded random SD 1.x test
# set (CLIP-L text encoder, small UNet, KL autoencoder) is written first to
# $QD_TEST_MODEL_DIR (default: test-models/ in the build tree); its weights are
# random, so the picture is structured noise. Other settings: QD_PROMPT,
# QD_WIDTH, QD_HEIGHT, QD_STEPS, QD_SEED, QD_OUT.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
cd "$ROOT"

if [ ! -x "$BUILD/qd_generate" ] || [ ! -x "$BUILD/make_test_model" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" qd_generate make_test_model
fi

MODEL="${1:-${QD_MODEL:-}}"
VAE="${2:-${QD_VAE:-}}"
if [ -z "$MODEL" ]; then
  DIR="${QD_TEST_MODEL_DIR:-$BUILD/test-models}"
  if [ ! -s "$DIR/sd1-test.safetensors" ]; then
    echo "writing the random SD 1.x test model set to $DIR"
    "$BUILD/make_test_model" "$DIR" safetensors >/dev/null
  fi
  MODEL="$DIR/sd1-test.safetensors"
fi

OUT="${QD_OUT:-$BUILD/demo/demo.png}"
mkdir -p "$(dirname "$OUT")"
OUT="$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")"

args=(--model "$MODEL" --out "$OUT"
      --prompt "${QD_PROMPT:-a lighthouse on a cliff at sunset}"
      --width "${QD_WIDTH:-64}" --height "${QD_HEIGHT:-64}"
      --steps "${QD_STEPS:-4}" --seed "${QD_SEED:-42}")
if [ -n "$VAE" ]; then
  args+=(--vae "$VAE")
fi
OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}" "$BUILD/qd_generate" "${args[@]}"
