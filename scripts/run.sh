#!/usr/bin/env bash
# Sets up, builds and starts a server on this machine: gRPC and gRPC-Web on
# port 9000, the browser application on port 8888. Ctrl-C stops it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup.sh
echo "run: building and installing the vantro module"
.venv/bin/python -m pip install -q --no-build-isolation .
exec .venv/bin/python - "$@" <<'PY'
import signal, threading, vantro
server = vantro.Server.with_options(frontend_dir="www/build")
server.start()
print("open http://localhost:8888/ (Ctrl-C stops the server)", flush=True)
stop = threading.Event()
signal.signal(signal.SIGINT, lambda *_: stop.set())
signal.signal(signal.SIGTERM, lambda *_: stop.set())
stop.wait()
server.stop()
PY
