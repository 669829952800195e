"""Connection attacks from one client address, against a running server.

The server runs in a process of its own (the end-to-end tests' host script,
tests/e2e/server_host.py); this process is the attacker and the normal client.
The attacker connects from 127.0.0.2, the normal client from 127.0.0.1, so the
per-address cap applies to the attacker alone.

Attack "stalled": N connections each ask the file port for a large file and
never read (a small receive window), the way a client that stalls its
downloads would; they are held until the server lets them go.
Attack "flood": N connections to each port that send nothing at all.

For each, printed beside the same measure on the idle server: the server's
open descriptors and resident memory, and the time a normal client's request
takes on each port (a file over HTTP/1.1 on the file port; a unary call over
HTTP/2 and one over gRPC-Web on the gRPC port), median and worst of a few.

Run:  .venv/bin/python bench/net/connection_attacks.py [--connections 10500] [--attack all|stalled|flood]
"""
import argparse
import json
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST_SCRIPT = ROOT / "tests" / "e2e" / "server_host.py"
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
os.environ.setdefault("GRPC_VERBOSITY", "ERROR")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, python_dir: pathlib.Path, www: pathlib.Path):
        self.port, self.file_port = free_port(), free_port()
        options = {"host": "127.0.0.1", "port": self.port, "frontend_port": self.file_port,
                   "frontend_dir": str(www)}
        env = dict(os.environ, PYTHONPATH=str(python_dir), PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([sys.executable, str(HOST_SCRIPT), json.dumps(options)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        for line in self.proc.stdout:
            if line.strip() == "ok start":
                break
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("server not listening")

    def descriptors(self) -> int:
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_mib(self) -> float:
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        try:
            self.proc.stdin.write("exit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def timed(fn, tries: int = 5) -> tuple[float, float, int]:
    """Median and worst time in ms of `tries` calls, and how many failed."""
    times, failed = [], 0
    for _ in range(tries):
        start = time.perf_counter()
        try:
            fn()
        except Exception:
            failed += 1
            continue
        times.append((time.perf_counter() - start) * 1000)
    if not times:
        return float("nan"), float("nan"), failed
    return statistics.median(times), max(times), failed


def normal_client(server: Server, stub, pb):
    import http.client

    def file_request():
        conn = http.client.HTTPConnection("127.0.0.1", server.file_port, timeout=10)
        conn.request("GET", "/index.html")
        res = conn.getresponse()
        res.read()
        conn.close()
        if res.status != 200:
            raise RuntimeError(res.status)

    def grpc_call():
        stub.GetSessions(pb.GetSessionsRequest(), timeout=10)

    def grpc_web_call():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.request("POST", "/proto.grpc.RemoteController/GetSessions", body=b"\0\0\0\0\0",
                     headers={"Content-Type": "application/grpc-web+proto", "X-Grpc-Web": "1"})
        res = conn.getresponse()
        res.read()
        conn.close()
        if res.status != 200:
            raise RuntimeError(res.status)

    return {"file port GET": timed(file_request), "gRPC (HTTP/2) call": timed(grpc_call),
            "gRPC-Web call": timed(grpc_web_call)}


def open_connections(port: int, count: int, request: bytes | None) -> tuple[list, int]:
    """Opens `count` connections from 127.0.0.2 (non-blocking connects); sends
    `request` on each that connects. Returns the sockets and how many failed."""
    socks, failed = [], 0
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind(("127.0.0.2", 0))
        s.settimeout(3)
        try:
            s.connect(("127.0.0.1", port))
            if request:
                s.sendall(request)
        except OSError:
            failed += 1
            s.close()
            continue
        socks.append(s)
    return socks, failed


def report(title: str, idle: dict, attacked: dict):
    print(f"\n== {title}")
    print(f"{'measure':34} {'idle':>14} {'under attack':>16}")
    for key in idle:
        a, b = idle[key], attacked[key]
        if isinstance(a, tuple):
            fmt = lambda v: f"{v[0]:.1f}/{v[1]:.1f} ms" + (f" ({v[2]} failed)" if v[2] else "")
            print(f"{key + ' (median/worst)':34} {fmt(a):>14} {fmt(b):>16}")
        else:
            print(f"{key:34} {a:>14.1f} {b:>16.1f}")


def measure(server: Server, stub, pb) -> dict:
    out = {"server descriptors": float(server.descriptors()), "server RSS (MiB)": server.rss_mib()}
    out.update(normal_client(server, stub, pb))
    return out


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=10500)
    parser.add_argument("--attack", choices=["all", "stalled", "flood"], default="all")
    parser.add_argument("--python-dir", default=str(ROOT / "build" / "python"))
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.connections + 100:
        print(f"note: this process may open at most {hard} descriptors")

    import grpc
    import grpc_tools
    from grpc_tools import protoc

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        stubs = tmp / "stubs"
        stubs.mkdir()
        if protoc.main(["protoc", f"-I{pathlib.Path(grpc_tools.__file__).parent / '_proto'}", f"-I{ROOT / 'proto'}",
                        f"--python_out={stubs}", f"--grpc_python_out={stubs}", str(ROOT / "proto" / "remote.proto"),
                        str(ROOT / "proto" / "audio_analysis.proto")]) != 0:
            raise SystemExit("protoc failed")
        sys.path.insert(0, str(stubs))
        import remote_pb2 as pb
        import remote_pb2_grpc

        www = tmp / "www"
        www.mkdir()
        (www / "index.html").write_text("<!doctype html><title>show</title>")
        with open(www / "big.bin", "wb") as f:
            f.truncate(64 << 20)  # 64 MiB: far more than any socket buffer holds
        server = Server(pathlib.Path(args.python_dir), www)
        channel = grpc.insecure_channel(f"127.0.0.1:{server.port}")
        stub = remote_pb2_grpc.RemoteControllerStub(channel)
        try:
            print(f"server pid {server.proc.pid}; attacker 127.0.0.2, {args.connections} connections")
            if args.attack in ("all", "stalled"):
                idle = measure(server, stub, pb)
                start = time.monotonic()
                socks, failed = open_connections(server.file_port, args.connections,
                                                 b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                print(f"stalled: {len(socks)} connected, {failed} refused or timed out, "
                      f"in {time.monotonic() - start:.1f} s")
                attacked = measure(server, stub, pb)
                report(f"{args.connections} stalled downloads from one address", idle, attacked)
                for s in socks:
                    s.close()
            if args.attack in ("all", "flood"):
                idle = measure(server, stub, pb)
                per_port = args.connections // 2
                held = []
                for port in (server.file_port, server.port):
                    socks, failed = open_connections(port, per_port, None)
                    print(f"flood on port {port}: {len(socks)} connected, {failed} refused or timed out")
                    held += socks
                attacked = measure(server, stub, pb)
                report(f"flood of {2 * per_port} silent connections from one address (half per port)", idle,
                       attacked)
                for s in held:
                    s.close()
        finally:
            channel.close()
            server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
