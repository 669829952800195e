"""Resident memory per session: sessions are kept for the server's life, so
what one costs matters. Creates N sessions the way clients do (a viewer
Connect with a new session token, then Disconnect and close) and prints the
server's resident memory before and after, per session. Goal: at most 2 KiB.

    .venv/bin/python bench/soak/sessions_memory.py [--sessions 10000] [--python-dir build/python]

A first batch of the same size is created before the baseline is taken, so
that allocator arenas, grpc++'s pools and the maps' first growth are not
charged to the sessions measured.
"""
import argparse
import concurrent.futures
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench" / "soak"))

V = "/proto.grpc.RemoteViewer/"
C = "/proto.grpc.RemoteController/"


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=10_000)
    ap.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    args = ap.parse_args()

    import grpc
    import fixtures_server
    from soak import stubs

    fixtures_server.BUILD_PYTHON = pathlib.Path(args.python_dir)
    stub_dir = pathlib.Path(tempfile.mkdtemp(prefix="vantro-sessions-stubs-"))
    remote, _ = stubs(stub_dir)
    server = fixtures_server.ServerProcess({"host": "127.0.0.1", "port": fixtures_server.free_port(),
                                            "frontend_port": fixtures_server.free_port(),
                                            "frontend_dir": str(stub_dir / "www"),
                                            # A closed viewer's stream is let go after its time-out: keep
                                            # that short so only the sessions themselves stay.
                                            "viewer_timeout": 1, "heartbeat_interval": 0.5,
                                            # Both batches stay: a set limit replaces the
                                            # default ceiling on sessions.
                                            "max_sessions": 2 * args.sessions + 16})
    try:
        server.wait_for("^ok start$")
        server.wait_listening()
        ch = grpc.insecure_channel(server.address)
        connect = ch.unary_stream(V + "Connect", request_serializer=remote.ViewerConnectRequest.SerializeToString,
                                  response_deserializer=remote.ViewerUpdate.FromString)
        disconnect = ch.unary_unary(V + "Disconnect",
                                    request_serializer=remote.ViewerDisconnectRequest.SerializeToString,
                                    response_deserializer=remote.Empty.FromString)
        get_sessions = ch.unary_unary(C + "GetSessions", request_serializer=remote.GetSessionsRequest.SerializeToString,
                                      response_deserializer=remote.Sessions.FromString)

        def one(token):
            call = connect(remote.ViewerConnectRequest(), metadata=[("session-token", token)], timeout=30)
            iid = next(call).assignment.instance_id.id
            disconnect(remote.ViewerDisconnectRequest(), metadata=[("session-token", token), ("instance-id", iid)],
                       timeout=30)
            call.cancel()

        def batch(prefix):
            t0 = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(one, (f"{prefix}{i:06d}" for i in range(args.sessions))))
            return time.monotonic() - t0

        def settled_rss():
            # Closed viewers' streams are let go after the viewer time-out
            # (1 s here, noticed at a heartbeat): wait for that, then until the
            # figure holds still.
            time.sleep(3.0)
            last = None
            for _ in range(40):
                now = rss_kib(server.proc.pid)
                if now == last:
                    return now
                last = now
                time.sleep(0.5)
            return last

        start = settled_rss()
        warm_s = batch("warm-")
        base = settled_rss()
        took = batch("s-")
        after = settled_rss()
        n = len(get_sessions(remote.GetSessionsRequest(), timeout=30).sessions)
        assert n == 2 * args.sessions + 0, n
        per = (after - base) * 1024 / args.sessions
        print(f"sessions: {args.sessions} measured (after {args.sessions} warm-up ones); server holds {n}")
        print(f"RSS at start {start} KiB, after warm-up {base} KiB, after the measured batch {after} KiB")
        print(f"resident memory per session: {per:.0f} bytes ({per / 1024:.2f} KiB; goal <= 2 KiB: "
              f"{'met' if per <= 2048 else 'NOT met'})")
        print(f"first batch (warm-up, including pools) cost {(base - start) * 1024 / args.sessions:.0f} bytes "
              f"per session")
        print(f"creation rate: {args.sessions / took:.0f} sessions/s (warm-up {args.sessions / warm_s:.0f}/s)")
        ch.close()
    finally:
        server.close()


if __name__ == "__main__":
    main()
