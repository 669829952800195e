#!/usr/bin/env bash
# Configures and builds everything (library, module, unit tests, benchmarks)
# in build/. The module lands in build/python.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-2}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" ${CMAKE_ARGS:-} >/dev/null
ninja -C build -j"$JOBS"
