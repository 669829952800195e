"""Abuse driver: the server under a rapid reset, a session flood and a viewer
flood, each measure printed beside the same measure on the idle server.

  rapid reset    one client opens streams on one HTTP/2 connection and resets
                 each at once (HEADERS then RST_STREAM), --streams in all
  session flood  --sessions viewers connect without a token (a session each)
  viewer flood   --viewers viewers join one session

Both floods are one helper: viewer streams from one client, held open until
the last is made, then cancelled; refused streams are counted by status.

Measures: resident memory (peak while the load runs, while a flood's streams
are held, and after it), threads, open descriptors, and the p50 / p99 time of
a normal call (GetSessions on a connection of its own, carrying the control
key with --control-key) answered while the load runs, with the size of its
last reply (it lists every session and viewer). The server runs in a process of its own
(tests/e2e/server_host.py); the clients are in this process.

Run:  .venv/bin/python bench/server/abuse.py [--phase all|reset|sessions|viewers]
        [--sessions N] [--viewers N] [--control-key] [--settle SECONDS]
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


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class Prober:
    """Normal calls, one after another, on a connection of their own, while
    `busy` is set; records their times and the server's peak memory."""

    def __init__(self, address: str, pid: int, key: str | None = None):
        self.ch = grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)])
        self.call = self.ch.unary_unary(GET_SESSIONS)
        self.metadata = [("authorization", f"Bearer {key}")] if key else None
        self.reply_bytes = 0
        self.pid = pid
        self.times: list[float] = []
        self.failures: dict[str, int] = {}
        self.peak = 0.0

    def once(self) -> None:
        t0 = time.perf_counter()
        try:
            self.reply_bytes = len(self.call(b"", metadata=self.metadata, timeout=30))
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
                "calls": len(t), "reply KiB": self.reply_bytes / 1024}


def measure_idle(server, key: str | None) -> dict:
    prober = Prober(server.address, server.proc.pid, key)
    for _ in range(20):
        prober.once()  # warm-up
    prober.times.clear()
    busy = threading.Event()
    prober.run_while(busy, at_least=500)
    pid = server.proc.pid
    out = {"rss MiB": rss_mib(pid), "threads": threads(pid), "fds": descriptors(pid), **prober.figures()}
    prober.ch.close()
    return out


def under_load(server, load, key: str | None, settle: float) -> dict:
    """Runs `load()` in a thread while normal calls are timed."""
    pid = server.proc.pid
    start = rss_mib(pid)
    prober = Prober(server.address, pid, key)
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
    # Memory once the load is over, its calls are done and (given time)
    # the records of viewers that went have expired.
    deadline = time.monotonic() + settle
    while time.monotonic() < deadline:
        prober.once()
    out = {"rss MiB": rss_mib(pid), "peak rss MiB": prober.peak, "rss growth MiB": rss_mib(pid) - start,
           "threads": threads(pid), "fds": descriptors(pid), **prober.figures(), "load s": took, **result}
    if prober.failures:
        out["failed calls"] = prober.failures
    prober.ch.close()
    return out


def rapid_reset(server, streams: int):
    """One client sends `streams` streams in all, each reset right after its
    headers; when the server closes its connection it opens another and goes
    on (a connection that resets this fast is closed)."""
    def load():
        conn = h2_client.Connection(server.port)
        sent = cut = 0
        try:
            while sent < streams:
                try:
                    sid = conn.open_only(GET_SESSIONS)
                    conn.reset(sid)
                    sent += 1
                    if sent % 64 == 0:
                        conn.drain()
                    if conn.closed:
                        raise ConnectionError("closed by the server")
                except OSError:  # ConnectionError included
                    cut += 1
                    conn.close()
                    conn = h2_client.Connection(server.port)
        finally:
            conn.close()
        return {"streams sent": sent, "connections cut": cut}
    return load


def connect_flood(server, viewers: int, token: str | None):
    """`viewers` viewer streams from this one client, all held open until the
    last is made, then cancelled. Without a token each viewer makes a session
    of its own (a session flood); with one they all join it (a viewer flood).
    Refused streams are counted by status, and the flood goes on."""
    metadata = [("session-token", token)] if token else []

    def load():
        chans = [grpc.insecure_channel(server.address, options=[("grpc.use_local_subchannel_pool", 1),
                                                                 ("bench.index", i)])
                 for i in range(max(1, viewers // 500))]
        streams, refused = [], {}
        for i in range(viewers):
            call = chans[i % len(chans)].unary_stream(CONNECT)(b"", metadata=metadata, timeout=600)
            try:
                next(call)
                streams.append(call)
            except grpc.RpcError as e:
                refused[e.code().name] = refused.get(e.code().name, 0) + 1
        held = {"rss held MiB": rss_mib(server.proc.pid), "fds held": descriptors(server.proc.pid)}
        for s in streams:
            s.cancel()
        for ch in chans:
            ch.close()
        out = {"streams held": len(streams), **held}
        if refused:
            out["flood refused"] = refused
        return out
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
    parser.add_argument("--settle", type=float, default=10, metavar="SECONDS",
                        help="normal calls go on this long after the load before the last reading (default 10; "
                             "viewers' records expire 30 s after they go)")
    parser.add_argument("--control-key", action="store_true",
                        help="run the server with a control key (normal calls carry it; viewers need none)")
    args = parser.parse_args()
    import secrets
    import tempfile

    key = secrets.token_urlsafe(24) if args.control_key else None

    phases = [("rapid reset", "reset", lambda s: rapid_reset(s, args.streams)),
              ("session flood", "sessions", lambda s: connect_flood(s, args.sessions, None)),
              ("viewer flood", "viewers", lambda s: connect_flood(s, args.viewers, "flood"))]
    with tempfile.TemporaryDirectory() as tmp:
        for title, name, make in phases:
            if args.phase not in ("all", name):
                continue
            options = {"host": "127.0.0.1", "port": fixtures_server.free_port(),
                       "frontend_port": fixtures_server.free_port(), "frontend_dir": tmp}
            if key:
                options["control_key"] = key
            server = fixtures_server.ServerProcess(options)
            try:
                server.wait_for("^ok start$")
                server.wait_listening()
                idle = measure_idle(server, key)
                loaded = under_load(server, make(server), key, args.settle)
                show(f"{title}{' (control key on)' if key else ''}", idle, loaded)
            finally:
                server.close()


if __name__ == "__main__":
    main()
