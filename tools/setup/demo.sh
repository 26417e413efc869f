#!/usr/bin/env bash
# Generates one PNG through the library's exported functions with the example
# host program (examples/generate.cpp) and prints where it wrote it.
#
#   bash tools/setup/demo.sh [--dry-run] [model-file [vae-file]]
#
# Without a model file (argument or $QD_MODEL), a seeded random SD 1.x test
# set (CLIP-L text encoder, small UNet, KL autoencoder) is written first to
# $QD_TEST_MODEL_DIR (default: test-models/ in the build tree); its weights are
# random, so the picture is structured noise, made at 64x64 in 4 steps. A model
# of your own is made at its family's usual size in 20 steps (see
# demo_settings); the family is what the engine detects in the set (read by
# qd_load_log, which opens the files without generating). Other settings:
# QD_PROMPT, QD_WIDTH, QD_HEIGHT, QD_STEPS (each overrides the choice), QD_SEED,
# QD_OUT. --dry-run prints the commands instead of running them (the family is
# still detected).
set -euo pipefail

# Width, height and steps for a model set of the version the engine names
# ("SD 1.x", "SDXL" ...) and whether it runs in v-prediction (1) or not (0):
# the size the family was trained at and a step count that makes a picture.
demo_settings() {
  local version="$1" v_prediction="$2"
  case "$version" in
    "SD 2.x"*)
      # The 768 models are the v-prediction ones; the 512 base is eps.
      if [ "$v_prediction" = 1 ]; then echo "768 768 20"; else echo "512 512 20"; fi ;;
    "SD 1.x"* | "Instruct-Pix2Pix" | "SDXS"* | "")
      echo "512 512 20" ;;
    "Wan 2."* | "LingBot Video" | "Hunyuan Video" | "LTXAV")
      echo "832 480 20" ;;
    *)
      # SDXL, SD3, Flux and the other image transformers.
      echo "1024 1024 20" ;;
  esac
}

# Sourced (by a test), the script only defines its function: `return` is
# allowed only then.
if (return 0 2>/dev/null); then
  return 0
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
CALLER="$PWD"
cd "$ROOT"

# A relative model or VAE path names a file from where the script was called.
from_caller() {
  case "$1" in
    "" | /*) echo "$1" ;;
    *) echo "$CALLER/$1" ;;
  esac
}

DRY_RUN=0
if [ "${1:-}" = "--dry-run" ]; then
  DRY_RUN=1
  shift
fi

if [ ! -x "$BUILD/qd_generate" ] || [ ! -x "$BUILD/make_test_model" ] || [ ! -x "$BUILD/qd_load_log" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" qd_generate make_test_model qd_load_log
fi

MODEL="$(from_caller "${1:-${QD_MODEL:-}}")"
VAE="$(from_caller "${2:-${QD_VAE:-}}")"
if [ -z "$MODEL" ]; then
  DIR="${QD_TEST_MODEL_DIR:-$BUILD/test-models}"
  MODEL="$DIR/sd1-test.safetensors"
  if [ ! -s "$MODEL" ]; then
    if [ "$DRY_RUN" = 1 ]; then
      printf '%q ' "$BUILD/make_test_model" "$DIR" safetensors
      echo
    else
      echo "writing the random SD 1.x test model set to $DIR"
      "$BUILD/make_test_model" "$DIR" safetensors >/dev/null
    fi
  fi
  read -r width height steps <<< "64 64 4"
else
  # The engine's log of opening the set names the version it detected and,
  # for SD 2.x, the prediction its trial run found.
  log="$("$BUILD/qd_load_log" "$MODEL" 2>&1 || true)"
  version="$(sed -n 's/.* - Version: \(.*[^ ]\) *$/\1/p' <<< "$log")"
  version="${version%%$'\n'*}"
  v_prediction=0
  if [[ "$log" == *"running in v-prediction mode"* ]]; then
    v_prediction=1
  fi
  read -r width height steps <<< "$(demo_settings "$version" "$v_prediction")"
  echo "model family: ${version:-not detected}; ${QD_WIDTH:-$width}x${QD_HEIGHT:-$height}, ${QD_STEPS:-$steps} steps" >&2
fi

OUT="${QD_OUT:-$BUILD/demo/demo.png}"
if [ "$DRY_RUN" = 0 ]; then
  mkdir -p "$(dirname "$OUT")"
  OUT="$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")"
fi

args=(--model "$MODEL" --out "$OUT"
      --prompt "${QD_PROMPT:-a lighthouse on a cliff at sunset}"
      --width "${QD_WIDTH:-$width}" --height "${QD_HEIGHT:-$height}"
      --steps "${QD_STEPS:-$steps}" --seed "${QD_SEED:-42}")
if [ -n "$VAE" ]; then
  args+=(--vae "$VAE")
fi
if [ "$DRY_RUN" = 1 ]; then
  printf '%q ' "$BUILD/qd_generate" "${args[@]}"
  echo
  exit 0
fi
OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-PASSIVE}" "$BUILD/qd_generate" "${args[@]}"
