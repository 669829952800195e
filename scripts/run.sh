#!/usr/bin/env bash
# Sets up, builds and starts a server on this machine: gRPC and gRPC-Web on
# port 9000, the browser application on port 8888. On a machine without a
# capture device, a demo track (drums and bass at 128 BPM) plays through a
# private PulseAudio null sink that ALSA's default device records, so the
# page shows live analysis anywhere. Arguments go to `vantro start` (see
# `vantro start --help`). Ctrl-C stops everything this started.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup.sh
echo "run: building the browser application"
(cd www && npm run build --silent >/dev/null)
echo "run: building and installing the vantro module and command"
.venv/bin/python -m pip install -q --no-build-isolation .
exec .venv/bin/python scripts/demo_sound.py run -- .venv/bin/vantro start "$@"
