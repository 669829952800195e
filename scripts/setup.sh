#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, run and test
# Vantro: Debian packages, the project's Python virtual environment (.venv)
# with pinned PyPI packages, and the pinned npm packages. Safe to run again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

APT_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost1.81-dev libboost-url1.81-dev
  libasound2-dev libfftw3-dev
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox
  chromium
  gcc-avr avr-libc arduino-core-avr simavr libsimavr-dev libelf-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Python: the first python3 on PATH (CPython 3.11) makes the virtual environment.
PY="${PYTHON:-python3}"
# A venv whose creation was interrupted (no working pip) is made again.
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  echo "setup: creating .venv"
  rm -rf .venv
  "$PY" -m venv .venv
fi
if ! cmp -s requirements.txt .venv/.requirements.installed 2>/dev/null; then
  .venv/bin/python -m pip install -q -r requirements.txt
  cp requirements.txt .venv/.requirements.installed
fi

# npm packages (web client tests and the browser application), from the lock files.
for dir in tests/web tests/browser www; do
  if [ -f "$dir/package-lock.json" ]; then
    if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed" 2>/dev/null; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
    fi
  fi
done
# Go modules of the API reference generator and the Go client example, and
# the npm packages of the Node client example (all pinned: go.sum,
# package-lock.json).
export PATH="$PATH:/usr/local/go/bin"
for dir in docs/tools examples/go; do
  if [ -f "$dir/go.mod" ]; then (cd "$dir" && go mod download); fi
done
if [ -f examples/node/package-lock.json ] &&
   ! cmp -s examples/node/package-lock.json examples/node/node_modules/.package-lock.json.installed 2>/dev/null; then
  echo "setup: npm ci in examples/node"
  (cd examples/node && npm ci --no-audit --no-fund --loglevel=error)
  cp examples/node/package-lock.json examples/node/node_modules/.package-lock.json.installed
fi
echo "setup: done"
