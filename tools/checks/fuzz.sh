#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang), writes the seed corpora
# of the loader-level targets with the reference environment and runs every
# target at once, one process each, for a given time. Corpora, crash
# artifacts and logs go under OUT; each log ends with libFuzzer's figures and
# the process's peak memory.
#   SECONDS_EACH=n   time per target (default 600)
#   RSS_MB=n         libFuzzer's memory limit per process (default 2048)
#   OUT=dir          work directory (default build-fuzz/runs)
#   TARGETS="..."    targets to run (default all seven)
#   PYTHON=path      reference Python (default .refenv/bin/python)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${SECONDS_EACH:-600}"
RSS_MB="${RSS_MB:-2048}"
OUT="${OUT:-$ROOT/build-fuzz/runs}"
PYTHON="${PYTHON:-$ROOT/.refenv/bin/python}"
TARGETS="${TARGETS:-fuzz_load_role fuzz_load_sharded fuzz_lora fuzz_safetensors fuzz_gguf fuzz_pickle fuzz_torch_zip}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_FUZZ=ON \
  -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz -j "${JOBS:-4}" fuzz
mkdir -p "$OUT"
"$PYTHON" tools/checks/fuzz_seeds.py "$OUT/seeds" >/dev/null 2>&1

seeds_of() {
  case "$1" in
    fuzz_load_role) echo "$OUT/seeds/role" ;;
    fuzz_load_sharded) echo "$OUT/seeds/sharded" ;;
    fuzz_lora) echo "$OUT/seeds/lora" ;;
    *) echo "$OUT/seeds/files" ;;
  esac
}

pids=()
for t in $TARGETS; do
  dict=()
  case "$t" in fuzz_load_*|fuzz_lora) dict=(-dict=fuzz/loader.dict) ;; esac
  mkdir -p "$OUT/$t/corpus" "$OUT/$t/artifacts" "$OUT/$t/tmp"
  # Each process writes its inputs' files into a directory of its own.
  TMPDIR="$OUT/$t/tmp" /usr/bin/time -v "build-fuzz/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb="$RSS_MB" \
    -max_len=524288 -timeout=60 -print_final_stats=1 -artifact_prefix="$OUT/$t/artifacts/" "${dict[@]}" \
    "$OUT/$t/corpus" "$(seeds_of "$t")" >"$OUT/$t/log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do
  wait "$p" || status=1
done
for t in $TARGETS; do
  runs=$(grep -E '^stat::number_of_executed_units' "$OUT/$t/log" | awk '{print $2}')
  peak=$(grep -E 'Maximum resident set size' "$OUT/$t/log" | awk '{print $NF}')
  found=$(ls "$OUT/$t/artifacts" | wc -l)
  echo "$t: ${runs:-?} runs, ${found} findings, peak ${peak:-?} kB"
done
exit $status
