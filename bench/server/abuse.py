"""Abuse driver: the server under a rapid reset, a session flood and a viewer
flood, each measure printed beside the same measure on the idle server.

  rapid reset    one client opens streams on one HTTP/2 connection and resets
                 each at once (HEADERS then RST_STREAM), --streams in all
  session flood  --sessions viewers connect without a token (a session each)
  viewer flood   --viewers viewers join one session

Measures: resident memory (peak while the load runs, and after it), threads,
and the p50 / p99 time of a normal call (GetSessions on a connection of its
own) answered while the load runs. The server runs in a process of its own
(tests/e2e/server_host.py); the clients are in this process.

Run:  .venv/bin/python bench/server/abuse.py [--phase all|reset|sessions|viewers]
"""
import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("GRPC_VERBOSITY", "ERROR")

import grpc  # noqa: E402

import fixtures_server  # noqa: E402
import h2_client  # noqa: E402

GET_SESSIONS = "/proto.grpc.RemoteController/GetSessions"
CONNECT = "/proto.grpc.RemoteViewer/Connect"


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


class Prober:
    """Normal calls, one after another, on a connection of their own, while
    `busy` is set; records their times and the server's peak memory."""

    def __init__(self, address: str, pid: int):
        self.ch = grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])
        self.call = self.ch.unary_unary(GET_SESSIONS)
        self.pid = pid
        self.times: list[float] = []
        self.failures: dict[str, int] = {}
        self.peak = 0.0

    def once(self) -> None:
        t0 = time.perf_counter()
        try:
            self.call(b"", timeout=30)
            self.times.append(time.perf_counter() - t0)
        except grpc.RpcError as e:
            self.failures[e.code().name] = self.failures.get(e.code().name, 0) + 1
        self.peak = max(self.peak, rss_mib(self.pid))

    def run_while(self, busy: threading.Event, at_least: int = 50) -> None:
        n = 0
        while busy.is_set() or n < at_least:
            self.once()
            n += 1

    def figures(self) -> dict:
        t = sorted(self.times)
        if not t:
            return {"p50 ms": float("nan"), "p99 ms": float("nan"), "calls": 0}
        return {"p50 ms": 1000 * statistics.median(t), "p99 ms": 1000 * t[min(len(t) - 1, int(0.99 * len(t)))],
                "calls": len(t)}


def measure_idle(server) -> dict:
    prober = Prober(server.address, server.proc.pid)
    for _ in range(20):
        prober.once()  # warm-up
    prober.times.clear()
    busy = threading.Event()
    prober.run_while(busy, at_least=500)
    out = {"rss MiB": rss_mib(server.proc.pid), "threads": threads(server.proc.pid), **prober.figures()}
    prober.ch.close()
    return out


def under_load(server, load) -> dict:
    """Runs `load()` in a thread while normal calls are timed."""
    pid = server.proc.pid
    start = rss_mib(pid)
    prober = Prober(server.address, pid)
    prober.once()
    prober.times.clear()
    busy = threading.Event()
    busy.set()
    result = {}

    def run():
        try:
            result.update(load() or {})
        finally:
            busy.clear()

    t0 = time.monotonic()
    worker = threading.Thread(target=run)
    worker.start()
    prober.run_while(busy)
    worker.join()
    took = time.monotonic() - t0
    # Memory once the load is over and its calls are done.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        prober.once()
    out = {"rss MiB": rss_mib(pid), "peak rss MiB": prober.peak, "rss growth MiB": rss_mib(pid) - start,
           "threads": threads(pid), **prober.figures(), "load s": took, **result}
    if prober.failures:
        out["failed calls"] = prober.failures
    prober.ch.close()
    return out


def rapid_reset(server, streams: int):
    def load():
        conn = h2_client.Connection(server.port)
        sent = 0
        try:
            for i in range(streams):
                sid = conn.open_only(GET_SESSIONS)
                conn.reset(sid)
                sent += 1
                if i % 64 == 0:
                    conn.drain()
        except (ConnectionError, OSError, Exception) as e:  # the server may close the connection
            return {"streams sent": sent, "attacker": f"cut off ({type(e).__name__})"}
        finally:
            conn.close()
        return {"streams sent": sent, "attacker": "not cut off"}
    return load


def session_flood(server, sessions: int):
    def load():
        chans = [grpc.insecure_channel(server.address, options=[("grpc.use_local_subchannel_pool", 1),
                                                                 ("bench.index", i)])
                 for i in range(max(1, sessions // 500))]
        streams = []
        for i in range(sessions):
            call = chans[i % len(chans)].unary_stream(CONNECT)(b"", timeout=600)
            next(call)
            streams.append(call)
        for s in streams:
            s.cancel()
        for ch in chans:
            ch.close()
        return {"sessions made": len(streams)}
    return load


def viewer_flood(server, viewers: int):
    def load():
        chans = [grpc.insecure_channel(server.address, options=[("grpc.use_local_subchannel_pool", 1),
                                                                 ("bench.index", i)])
                 for i in range(max(1, viewers // 500))]
        streams = []
        for i in range(viewers):
            call = chans[i % len(chans)].unary_stream(CONNECT)(b"", metadata=[("session-token", "flood")],
                                                                timeout=600)
            next(call)
            streams.append(call)
        for s in streams:
            s.cancel()
        for ch in chans:
            ch.close()
        return {"viewers joined": len(streams)}
    return load


def show(title: str, idle: dict, loaded: dict) -> None:
    print(f"\n{title}")
    keys = list(dict.fromkeys(list(idle) + list(loaded)))
    print(f"  {'measure':<16} {'idle':>12} {'under load':>16}")
    for k in keys:
        def fmt(v):
            return f"{v:.1f}" if isinstance(v, float) else str(v) if v is not None else "-"
        print(f"  {k:<16} {fmt(idle.get(k)):>12} {fmt(loaded.get(k)):>16}")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--phase", choices=["all", "reset", "sessions", "viewers"], default="all")
    parser.add_argument("--streams", type=int, default=150_000)
    parser.add_argument("--sessions", type=int, default=2_000)
    parser.add_argument("--viewers", type=int, default=2_000)
    args = parser.parse_args()
    import tempfile

    phases = [("rapid reset", "reset", lambda s: rapid_reset(s, args.streams)),
              ("session flood", "sessions", lambda s: session_flood(s, args.sessions)),
              ("viewer flood", "viewers", lambda s: viewer_flood(s, args.viewers))]
    with tempfile.TemporaryDirectory() as tmp:
        for title, name, make in phases:
            if args.phase not in ("all", name):
                continue
            server = fixtures_server.ServerProcess(
                {"host": "127.0.0.1", "port": fixtures_server.free_port(),
                 "frontend_port": fixtures_server.free_port(), "frontend_dir": tmp})
            try:
                server.wait_for("^ok start$")
                server.wait_listening()
                idle = measure_idle(server)
                loaded = under_load(server, make(server))
                show(f"{title}", idle, loaded)
            finally:
                server.close()


if __name__ == "__main__":
    main()
