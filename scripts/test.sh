#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds, and runs every test: the LED
# controller firmware's AVR build, C++ unit tests, end-to-end tests with the
# real gRPC client (the firmware's among them, on a simulated board),
# gRPC-Web and browser tests, the API reference check with the Python
# client's and the client examples' tests, short fuzz runs, and the
# sanitizer runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup.sh
scripts/build.sh

echo "== LED controller firmware: AVR build (flash and RAM use) and the simulated board"
make -s -C firmware BUILD="$ROOT/build/firmware"

echo "== unit tests"
ctest --test-dir build --output-on-failure -j2 --timeout 600

echo "== Python API tests"
PYTHONPATH="$ROOT/build/python" .venv/bin/python -m pytest tests/python -q -p no:cacheprovider --timeout 600

echo "== end-to-end tests"
VANTRO_PYTHON_DIR="$ROOT/build/python" .venv/bin/python -m pytest tests/e2e -q -p no:cacheprovider --timeout 600

if [ -f tests/web/package.json ]; then
  echo "== web tests"
  (cd tests/web && VANTRO_PYTHON_DIR="$ROOT/build/python" npm test --silent)
fi
if [ -f tests/browser/package.json ]; then
  echo "== browser tests"
  (cd tests/browser && VANTRO_PYTHON_DIR="$ROOT/build/python" npm test --silent)
fi
echo "== API reference, Python client and client examples"
VANTRO_PYTHON_DIR="$ROOT/build/python" scripts/api_docs.sh --check
VANTRO_PYTHON_DIR="$ROOT/build/python" .venv/bin/python -m pytest tests/api -q -p no:cacheprovider --timeout 600

echo "== fuzz targets (short runs)"
scripts/fuzz.sh 30
echo "== unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh asan
echo "== concurrency unit tests under ThreadSanitizer"
scripts/sanitize.sh tsan
echo "== all tests passed"
