#!/usr/bin/env bash
# Fuzz runs. `scripts/fuzz.sh [seconds]` builds the libFuzzer targets with
# clang (AddressSanitizer + UndefinedBehaviorSanitizer, coverage on the
# parsers) in build-fuzz and runs every target for the given time (default
# 30 s) over a copy of its seed corpus in tests/fuzz/corpus/<target>, so the
# repository is not modified. Two targets run at a time (FUZZ_JOBS). Any
# finding (crash, sanitizer report, leak, time-out, out of memory) fails the
# run; the input that shows it is kept in build-fuzz/findings/<target>/.
#   FUZZ_TARGETS="grpc_web led_host" scripts/fuzz.sh 600   # some targets, longer
#   FUZZ_KEEP_CORPUS=1 ...   keep the grown corpus in build-fuzz/corpus/<target>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-30}"
JOBS="${JOBS:-2}"
FUZZ_JOBS="${FUZZ_JOBS:-2}"
DIR=build-fuzz
TARGETS="${FUZZ_TARGETS:-request_decode grpc_web sniff_protocol static_path led_host}"

cmake -S . -B "$DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVANTRO_BUILD_FUZZ=ON \
  -DVANTRO_BUILD_PYTHON=OFF -DVANTRO_BUILD_BENCH=OFF -DVANTRO_BUILD_TESTS=OFF \
  -DVANTRO_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
nice -n 10 ninja -C "$DIR" -j"$JOBS" fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

run_one() {
  local t="$1"
  local corpus="$WORK/corpus/$t" findings="$ROOT/$DIR/findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -R "tests/fuzz/corpus/$t/." "$corpus/"
  local dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=("-dict=tests/fuzz/$t.dict")
  local rc=0
  nice -n 10 "$DIR/tests/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$SECONDS_EACH" \
    -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$WORK/$t.log" 2>&1 || rc=$?
  if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
    rm -rf "$ROOT/$DIR/corpus/$t" && mkdir -p "$ROOT/$DIR/corpus" && cp -R "$corpus" "$ROOT/$DIR/corpus/$t"
  fi
  cp "$WORK/$t.log" "$ROOT/$DIR/findings/$t.log"
  local runs cov
  runs="$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$WORK/$t.log" | grep -oE '[0-9]+$' || echo '?')"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$WORK/$t.log" | tail -1 || true)"
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $t (exit $rc): finding kept in $DIR/findings/$t/"
    tail -n 40 "$WORK/$t.log"
    return 1
  fi
  echo "ok   $t: $runs runs in ${SECONDS_EACH}s, $cov, corpus $(ls "$corpus" | wc -l) inputs"
}

echo "== fuzzing each target for ${SECONDS_EACH}s"
failed=0
pids=()
names=()
for t in $TARGETS; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ "${#pids[@]}" -ge "$FUZZ_JOBS" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "== fuzzing found a fault" >&2
  exit 1
fi
echo "== fuzzing found nothing"
