"""CPU of a live analysis: one spectral analyzer and one tempo detector on an
input, with a viewer subscribed to both, in a server process on the fake sound
device (scripts/fake_sound.py: a private PulseAudio null sink, real-time pace).

The server runs in a process of its own, started through the vantro module by
the end-to-end tests' host script (tests/e2e/server_host.py); this process
holds the fake device and the gRPC clients (viewer stream and controller
calls) and reads the server's CPU time (utime + stime) from /proc/<pid>/stat,
and each thread's from /proc/<pid>/task/<tid>/stat, at the start and end of
each phase:

  idle       a viewer connected, nothing else: the baseline
  input      + AddAudioInputStream (the capture device records)
  analyzers  + a spectral analyzer and a tempo detector on that input, the
             viewer subscribed to both

Reported: each phase in % of one core, the analyzers phase minus the idle
baseline (the goal: at most 25 %), and per thread. Thread names are Linux's
first 15 bytes, so both analysis threads read "vantro audio an"; the driver
tells them apart by the thread that appeared with each AddAudioAnalyzer call.

Run (from the repository root, with the module built):
  .venv/bin/python bench/graph/analyzer_cpu.py --python-dir build/python
Options: --seconds (per phase, default 30), --settle (default 3), --signal
beats|tone|silence, --json.
"""
import argparse
import json
import os
import pathlib
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST_SCRIPT = ROOT / "tests" / "e2e" / "server_host.py"
CLK_TCK = os.sysconf("SC_CLK_TCK")
os.environ.setdefault("GRPC_VERBOSITY", "ERROR")
sys.path.insert(0, str(ROOT / "scripts"))

import fake_sound  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))

from bench_support import free_port, load_messages  # noqa: E402


# --- /proc ------------------------------------------------------------------

def _ticks(stat_path: pathlib.Path) -> int | None:
    try:
        text = stat_path.read_text()
    except OSError:
        return None  # the thread ended
    rest = text[text.rindex(")") + 2:].split()
    return int(rest[11]) + int(rest[12])  # utime, stime (fields 14 and 15)


def process_ticks(pid: int) -> int:
    return _ticks(pathlib.Path(f"/proc/{pid}/stat"))


def thread_ticks(pid: int) -> dict[int, tuple[str, int]]:
    out = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        ticks = _ticks(task / "stat")
        if ticks is None:
            continue
        try:
            name = (task / "comm").read_text().rstrip("\n")
        except OSError:
            continue
        out[int(task.name)] = (name, ticks)
    return out


def measure(pid: int, seconds: float) -> dict:
    """CPU of the process and of each thread over `seconds`, in % of one core."""
    t0, p0, th0 = time.monotonic(), process_ticks(pid), thread_ticks(pid)
    time.sleep(seconds)
    t1, p1, th1 = time.monotonic(), process_ticks(pid), thread_ticks(pid)
    wall = t1 - t0
    pct = lambda ticks: 100.0 * ticks / CLK_TCK / wall  # noqa: E731
    threads = {}
    for tid, (name, ticks) in th1.items():
        before = th0.get(tid, (name, 0))[1]  # a thread born meanwhile counts from 0
        threads[tid] = (name, pct(ticks - before))
    return {"wall": wall, "total": pct(p1 - p0), "threads": threads}


# --- the server and its clients ---------------------------------------------

class Server:
    def __init__(self, python_dir: pathlib.Path, sound_env: dict, www: str):
        self.port = free_port()
        options = {"host": "127.0.0.1", "port": self.port, "frontend_port": free_port(), "frontend_dir": www}
        env = dict(os.environ, PYTHONPATH=str(python_dir), PYTHONUNBUFFERED="1")
        env.update(sound_env)
        self.proc = subprocess.Popen([sys.executable, str(HOST_SCRIPT), json.dumps(options)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.pid = self.proc.pid
        self.lines: queue.Queue = queue.Queue()
        self.tail: list[str] = []
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            self.tail = (self.tail + [line])[-30:]
            self.lines.put(line)

    def wait_line(self, text: str, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.lines.get(timeout=max(0.01, deadline - time.monotonic())) == text:
                    return
            except queue.Empty:
                raise SystemExit(f"server: no line {text!r} within {timeout}s; last lines: {self.tail}")

    def wait_listening(self, timeout: float = 30.0) -> None:
        self.wait_line("ok start", timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"server not listening; last lines: {self.tail}")
                time.sleep(0.05)

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("exit\n")
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Viewer:
    """A Connect stream read on a thread; counts results by kind."""

    def __init__(self, channel, remote, token: str):
        connect = channel.unary_stream("/proto.grpc.RemoteViewer/Connect",
                                       request_serializer=remote.ViewerConnectRequest.SerializeToString,
                                       response_deserializer=remote.ViewerUpdate.FromString)
        self.call = connect(remote.ViewerConnectRequest(), metadata=[("session-token", token)])
        self.assigned = threading.Event()
        self.id = None
        self.counts = {"spectral": 0, "bpm": 0}
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        import grpc

        try:
            for update in self.call:
                kind = update.WhichOneof("update")
                if kind == "assignment":
                    self.id = update.assignment.instance_id.id
                    self.assigned.set()
                elif kind == "result":
                    with self.lock:
                        self.counts[update.result.WhichOneof("result")] += 1
        except grpc.RpcError:
            pass

    def snapshot(self) -> dict:
        with self.lock:
            return dict(self.counts)


def unary(channel, method, request, response_type, token):
    call = channel.unary_unary(method, request_serializer=type(request).SerializeToString,
                               response_deserializer=response_type.FromString)
    return call(request, metadata=[("session-token", token), ("instance-id", "bench")], timeout=30)


# --- the run ------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    parser.add_argument("--seconds", type=float, default=30.0, help="measured seconds per phase")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds after each change before measuring")
    parser.add_argument("--signal", choices=("beats", "tone", "silence"), default="beats")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    import grpc

    work = pathlib.Path(tempfile.mkdtemp(prefix="vantro-cpu-"))
    remote, analysis = load_messages(work)
    device = fake_sound.FakeSoundDevice().start()
    server = channel = None
    try:
        if args.signal == "beats":
            device.play(fake_sound.beats(100))
        elif args.signal == "tone":
            device.play(fake_sound.tone(1000, amplitude=0.5))
        server = Server(pathlib.Path(args.python_dir), device.env, str(work / "www"))
        server.wait_listening()
        channel = grpc.insecure_channel(f"127.0.0.1:{server.port}")
        token = "cpu"
        viewer = Viewer(channel, remote, token)
        if not viewer.assigned.wait(20):
            raise SystemExit("viewer got no assignment")
        C = "/proto.grpc.RemoteController/"
        pid = server.pid
        roles: dict[int, str] = {}

        def new_threads(before: set[int], role: str) -> None:
            for tid in set(thread_ticks(pid)) - before:
                roles.setdefault(tid, role)

        phases = {}
        time.sleep(args.settle)
        phases["idle"] = measure(pid, args.seconds)

        before = set(thread_ticks(pid))
        inp = unary(channel, C + "AddAudioInputStream", remote.AddAudioInputStreamRequest(),
                    remote.AudioInputStream, token).input_descriptor
        server.wait_line("started")
        time.sleep(args.settle)
        new_threads(before, "came with the input")
        phases["input"] = measure(pid, args.seconds)

        analyzers = {}
        for kind, role in (("spectral", "came with spectral analyzer"), ("bpm", "came with tempo detector")):
            before = set(thread_ticks(pid))
            choice = analysis.AudioAnalyzer()
            getattr(choice, kind).SetInParent()
            analyzers[kind] = unary(channel, C + "AddAudioAnalyzer",
                                    remote.AddAudioAnalyzerRequest(analyzer=choice, input_descriptor=inp),
                                    remote.AudioAnalyzer, token).descriptor
            time.sleep(0.5)  # the analysis thread is launched before the reply; let it name itself
            new_threads(before, role)
        for descriptor in analyzers.values():
            unary(channel, C + "SubscribeToAudioAnalyzer",
                  remote.SubscribeToAudioAnalyzerRequest(instance_id=remote.InstanceId(id=viewer.id),
                                                         audio_analyzer_descriptor=descriptor),
                  remote.InstanceSubscriptions, token)
        time.sleep(args.settle)
        got0 = viewer.snapshot()
        phases["analyzers"] = measure(pid, args.seconds)
        got1 = viewer.snapshot()
        received = {k: (got1[k] - got0[k]) / phases["analyzers"]["wall"] for k in got1}
        if server.proc.poll() is not None:
            raise SystemExit(f"server ended; last lines: {server.tail}")
    finally:
        if channel is not None:
            channel.close()
        if server is not None:
            server.close()
        device.stop()

    report = {
        "seconds_per_phase": args.seconds,
        "signal": args.signal,
        "cores": os.cpu_count(),
        "loadavg_at_end": os.getloadavg(),
        "phases": {name: {"total": p["total"],
                          "threads": {str(tid): {"name": n, "role": roles.get(tid, ""), "cpu": c}
                                      for tid, (n, c) in sorted(p["threads"].items())}}
                   for name, p in phases.items()},
        "analyzers_minus_idle": phases["analyzers"]["total"] - phases["idle"]["total"],
        "analyzers_minus_input": phases["analyzers"]["total"] - phases["input"]["total"],
        "results_per_second": received,
    }
    if args.json:
        print(json.dumps(report, indent=1))
        return 0
    print(f"analyzer_cpu: {args.seconds:.0f} s per phase, signal {args.signal}, {os.cpu_count()} cores, "
          f"load average at end {report['loadavg_at_end'][0]:.1f}")
    print("server process CPU, % of one core:")
    for name, p in phases.items():
        print(f"  {name:<10} {p['total']:6.2f}")
    print(f"  analyzers - idle  {report['analyzers_minus_idle']:6.2f}   (goal: at most 25)")
    print(f"  analyzers - input {report['analyzers_minus_input']:6.2f}   (the two analyzers and forwarding alone)")
    print("  viewer received per second: " + ", ".join(f"{k} {v:.1f}" for k, v in received.items()))
    print("per thread, % of one core (threads with any CPU in some phase):")
    tids = sorted({tid for p in phases.values() for tid, (_, c) in p["threads"].items() if c > 0})
    print(f"  {'tid':>7}  {'name':<16} {'role':<28}" + "".join(f"{n:>10}" for n in phases))
    for tid in tids:
        name = next(p["threads"][tid][0] for p in phases.values() if tid in p["threads"])
        cells = "".join(f"{phases[n]['threads'][tid][1]:10.2f}" if tid in phases[n]["threads"] else f"{'-':>10}"
                        for n in phases)
        print(f"  {tid:>7}  {name:<16} {roles.get(tid, ''):<28}{cells}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
