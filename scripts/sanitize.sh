#!/usr/bin/env bash
# Sanitizer runs. `scripts/sanitize.sh asan` builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit tests and the end-to-end tests
# (the module is loaded into CPython with the ASan runtime preloaded);
# `scripts/sanitize.sh tsan` builds with ThreadSanitizer and runs the unit
# tests of our own concurrency code: channels, the session registry, the
# viewer forwarder (on a stand-in transport), the audio-graph nodes (on
# scripted devices) and the light thread. grpc, protobuf, alsa-lib and
# CPython are not instrumented, so nothing that runs them is checked here.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
MODE="${1:-asan}"
JOBS="${JOBS:-2}"
case "$MODE" in
  asan)
    DIR=build-asan
    # Optimised as the shipped module is: the real-time audio paths keep
    # their pace, and what runs is what users run.
    cmake -S . -B "$DIR" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
      -DVANTRO_SANITIZE=address,undefined -DVANTRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$DIR" -j"$JOBS"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # Python itself and grpc's globals are not ours: leaks are not checked here.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    # The tests on real-time audio check timing too (no gaps, the tone's
    # frequency), which an instrumented build on a busy machine can miss:
    # they run one at a time and get a second try. A sanitizer report fails
    # the run whatever a retry says.
    REALTIME='^(Live|FakeSound|VanishingSound)\.'
    LOG="$DIR/unit-tests.log"
    ctest --test-dir "$DIR" --output-on-failure -j"$JOBS" --timeout 900 -E "$REALTIME" 2>&1 | tee "$LOG"
    ctest --test-dir "$DIR" --output-on-failure -j1 --timeout 900 -R "$REALTIME" --repeat until-pass:2 2>&1 | tee -a "$LOG"
    if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$LOG"; then
      echo "sanitizer report in the unit tests (see $LOG)" >&2
      exit 1
    fi
    ASAN_LIB="$(gcc -print-file-name=libasan.so)"
    UBSAN_LIB="$(gcc -print-file-name=libubsan.so)"
    VANTRO_PYTHON_DIR="$ROOT/$DIR/python" LD_PRELOAD="$ASAN_LIB:$UBSAN_LIB" \
      .venv/bin/python -m pytest tests/e2e -q -p no:cacheprovider --timeout 900
    ;;
  tsan)
    DIR=build-tsan
    cmake -S . -B "$DIR" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" \
      -DVANTRO_SANITIZE=thread -DVANTRO_BUILD_BENCH=OFF -DVANTRO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
    ninja -C "$DIR" -j"$JOBS" core_tests server_tests graph_nodes_test graph_window_test \
      $(ninja -C "$DIR" -t targets all | grep -oE '^hardware_[a-z_]*test' | sort -u)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest --test-dir "$DIR" --output-on-failure -j"$JOBS" --timeout 900 \
      -R '^(Broadcast|Watch|Mpsc|ReceiveErrors|Registry|ViewerForwarder|Nodes|SlidingWindow|Led[A-Za-z]*|ColorMapping|LightWorker)\.'
    ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
