"""Soak driver: a server on the fake sound device with a live input, a
spectral and a tempo analyzer, and a crowd of viewers subscribed to both,
joining and leaving all the time. Run outside the tests:

    .venv/bin/python bench/soak/soak.py [--duration 3600] [--viewers 200]
        [--churn 2.0] [--workers 2] [--python-dir build/python]

Every 10 s it samples the server's resident memory and CPU and prints one
line; at the end it prints the figures: memory drift (last samples against
the first ones after warm-up), CPU, results received against expected (from
the per-subscription sequence numbers: a gap is a dropped result), and every
line the server wrote on standard error, grouped. Exit status 1 if the server
died or memory grew by more than 10 %.

Viewers run in worker processes (the Python client is the heavy side: each
viewer takes some 60 spectral results a second); each worker prints its
counts as JSON lines.
"""
import argparse
import collections
import json
import multiprocessing
import os
import pathlib
import random
import re
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "scripts"))

TOKEN = "soak"
V = "/proto.grpc.RemoteViewer/"
C = "/proto.grpc.RemoteController/"


def stubs(out_dir: pathlib.Path):
    from grpc_tools import protoc
    import grpc_tools

    out_dir.mkdir(parents=True, exist_ok=True)
    args = ["protoc", f"-I{pathlib.Path(grpc_tools.__file__).parent / '_proto'}", f"-I{ROOT / 'proto'}",
            f"--python_out={out_dir}", str(ROOT / "proto" / "remote.proto"),
            str(ROOT / "proto" / "audio_analysis.proto")]
    assert protoc.main(args) == 0
    sys.path.insert(0, str(out_dir))
    import audio_analysis_pb2
    import remote_pb2

    return remote_pb2, audio_analysis_pb2


# -- worker process: a share of the viewers ---------------------------------------

class Viewer:
    """One Connect stream; counts results per analyzer kind by sequence number."""

    def __init__(self, channel, remote, counts, lock):
        self.remote, self.counts, self.lock = remote, counts, lock
        connect = channel.unary_stream(V + "Connect", request_serializer=remote.ViewerConnectRequest.SerializeToString,
                                       response_deserializer=remote.ViewerUpdate.FromString)
        self.call = connect(remote.ViewerConnectRequest(), metadata=[("session-token", TOKEN)])
        self.id = None
        self.assigned = threading.Event()
        self.first = {}  # kind -> first seq seen
        self.last = {}
        self.received = collections.Counter()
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
                    which = update.result.WhichOneof("result")
                    seq = update.result.seq
                    self.first.setdefault(which, seq)
                    self.last[which] = seq
                    self.received[which] += 1
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.CANCELLED:
                with self.lock:
                    self.counts["stream errors"] += 1
                    self.counts["stream error: " + str(e.code())] += 1
        finally:
            self.assigned.set()

    def settle(self):
        """Adds this viewer's received and expected counts (call after it ended)."""
        with self.lock:
            for which, n in self.received.items():
                self.counts[f"received {which}"] += n
                self.counts[f"expected {which}"] += self.last[which] - self.first[which] + 1


def worker(index, address, n_viewers, churn_per_s, duration, analyzers_hex, stub_dir, out):
    import grpc

    remote, analysis = stubs(pathlib.Path(stub_dir))
    analyzers = [remote.AudioAnalyzerDescriptor.FromString(bytes.fromhex(h)) for h in analyzers_hex]
    counts = collections.Counter()
    lock = threading.Lock()
    channels = [grpc.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)]) for _ in range(4)]
    control = grpc.insecure_channel(address)
    subscribe = control.unary_unary(C + "SubscribeToAudioAnalyzer",
                                    request_serializer=remote.SubscribeToAudioAnalyzerRequest.SerializeToString,
                                    response_deserializer=remote.InstanceSubscriptions.FromString)
    disconnect = control.unary_unary(V + "Disconnect", request_serializer=remote.ViewerDisconnectRequest.SerializeToString,
                                     response_deserializer=remote.Empty.FromString)
    md = [("session-token", TOKEN), ("instance-id", f"soak-ctl-{index}")]

    def join(i):
        v = Viewer(channels[i % len(channels)], remote, counts, lock)
        if not v.assigned.wait(30) or v.id is None:
            with lock:
                counts["joins failed"] += 1
            return None
        for an in analyzers:
            try:
                subscribe(remote.SubscribeToAudioAnalyzerRequest(instance_id=remote.InstanceId(id=v.id),
                                                                 audio_analyzer_descriptor=an),
                          metadata=md, timeout=30)
            except grpc.RpcError as e:
                with lock:
                    counts["subscribe errors"] += 1
        with lock:
            counts["joins"] += 1
        return v

    def leave(v):
        try:
            disconnect(remote.ViewerDisconnectRequest(), metadata=[("session-token", TOKEN), ("instance-id", v.id)],
                       timeout=30)
        except grpc.RpcError:
            with lock:
                counts["disconnect errors"] += 1
        v.call.cancel()
        time.sleep(0.2)  # the reader thread sees the end
        v.settle()
        with lock:
            counts["leaves"] += 1

    viewers = [join(i) for i in range(n_viewers)]
    rng = random.Random(index)
    t0 = time.monotonic()
    next_report = t0 + 10
    joined = n_viewers
    while time.monotonic() - t0 < duration:
        time.sleep(rng.expovariate(churn_per_s) if churn_per_s > 0 else 1.0)
        if churn_per_s > 0:
            k = rng.randrange(len(viewers))
            if viewers[k] is not None:
                leave(viewers[k])
            viewers[k] = join(joined)
            joined += 1
        if time.monotonic() >= next_report:
            next_report += 10
            with lock:
                snapshot = dict(counts)
            live_received = sum(sum(v.received.values()) for v in viewers if v)
            out.put(("progress", index, snapshot, live_received))
    for v in viewers:
        if v is not None:
            leave(v)
    with lock:
        out.put(("done", index, dict(counts), 0))
    for ch in channels:
        ch.close()
    control.close()


# -- the driver ---------------------------------------------------------------------

def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = {l.split(":")[0]: l.split()[1] for l in f if len(l.split()) > 1}
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu_ticks = int(fields[11]) + int(fields[12])
    return int(status["VmRSS"]), int(status["Threads"]), len(os.listdir(f"/proc/{pid}/fd")), cpu_ticks


def pattern_of(line: str) -> str:
    return re.sub(r'"[^"]*"', '"…"', re.sub(r"\d+", "N", line))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--duration", type=float, default=3600.0, help="seconds of load (default 3600)")
    ap.add_argument("--viewers", type=int, default=200)
    ap.add_argument("--churn", type=float, default=2.0, help="viewers leaving and joining per second, in all")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--warmup", type=float, default=60.0, help="seconds before memory is taken as the baseline")
    ap.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    args = ap.parse_args()
    os.environ["VANTRO_PYTHON_DIR"] = args.python_dir

    import tempfile
    import grpc
    import fake_sound
    from fixtures_server import ServerProcess, free_port

    stub_dir = pathlib.Path(tempfile.mkdtemp(prefix="vantro-soak-stubs-"))
    remote, analysis = stubs(stub_dir)
    sound = fake_sound.FakeSoundDevice()
    sound.start()
    server = None
    procs = []
    try:
        sound.play(fake_sound.beats(120, amplitude=0.8))
        env = dict(os.environ)
        env.update(sound.env)
        import fixtures_server
        fixtures_server.BUILD_PYTHON = pathlib.Path(args.python_dir)
        server = ServerProcess({"host": "127.0.0.1", "port": free_port(), "frontend_port": free_port(),
                                "frontend_dir": str(stub_dir / "www")}, env=env)
        server.wait_for("^ok start$")
        server.wait_listening()
        ch = grpc.insecure_channel(server.address)
        md = [("session-token", TOKEN), ("instance-id", "soak-ctl")]
        connect = ch.unary_stream(V + "Connect", request_serializer=remote.ViewerConnectRequest.SerializeToString,
                                  response_deserializer=remote.ViewerUpdate.FromString)
        first = connect(remote.ViewerConnectRequest(), metadata=[("session-token", TOKEN)])
        next(first)  # the session exists from here on
        first.cancel()
        inp = ch.unary_unary(C + "AddAudioInputStream", request_serializer=remote.AddAudioInputStreamRequest.SerializeToString,
                             response_deserializer=remote.AudioInputStream.FromString)(
            remote.AddAudioInputStreamRequest(), metadata=md, timeout=30).input_descriptor
        add = ch.unary_unary(C + "AddAudioAnalyzer", request_serializer=remote.AddAudioAnalyzerRequest.SerializeToString,
                             response_deserializer=remote.AudioAnalyzer.FromString)
        analyzers = []
        for kind in ("spectral", "bpm"):
            an = analysis.AudioAnalyzer()
            getattr(an, kind).SetInParent()
            analyzers.append(add(remote.AddAudioAnalyzerRequest(analyzer=an, input_descriptor=inp), metadata=md,
                                 timeout=30).descriptor)
        ch.close()

        ctx = multiprocessing.get_context("spawn")
        out = ctx.Queue()
        per = [args.viewers // args.workers + (1 if i < args.viewers % args.workers else 0) for i in range(args.workers)]
        for i in range(args.workers):
            p = ctx.Process(target=worker, args=(i, server.address, per[i], args.churn / args.workers, args.duration,
                                                 [a.SerializeToString().hex() for a in analyzers], str(stub_dir), out))
            p.start()
            procs.append(p)

        pid = server.proc.pid
        hz = os.sysconf("SC_CLK_TCK")
        samples = []
        t0 = time.monotonic()
        last = (t0, proc_sample(pid)[3])
        print(f"{'t/s':>6} {'RSS/MiB':>8} {'CPU%':>6} {'threads':>7} {'fds':>5} {'stderr':>6}", flush=True)
        finals = {}
        progress = {}
        next_sample = t0 + 10
        while len(finals) < args.workers:
            while not out.empty():
                kind, index, counts, live = out.get()
                (finals if kind == "done" else progress)[index] = counts
            if server.proc.poll() is not None:
                print("SERVER DIED with status", server.proc.returncode, flush=True)
                break
            if any(not p.is_alive() and p.exitcode not in (0, None) for p in procs):
                print("a worker failed", [p.exitcode for p in procs], flush=True)
                break
            now = time.monotonic()
            if now >= next_sample:
                next_sample += 10
                rss, threads, fds, ticks = proc_sample(pid)
                cpu = 100.0 * (ticks - last[1]) / hz / (now - last[0])
                last = (now, ticks)
                samples.append((now - t0, rss, cpu, threads, fds))
                print(f"{now - t0:6.0f} {rss / 1024:8.1f} {cpu:6.1f} {threads:7d} {fds:5d} "
                      f"{len(server.stderr_lines):6d}", flush=True)
            time.sleep(0.2)
        for p in procs:
            p.join(timeout=120)
        while not out.empty():
            kind, index, counts, live = out.get()
            if kind == "done":
                finals[index] = counts

        # -- figures --
        total = collections.Counter()
        for c in finals.values():
            total.update(c)
        print("\n== soak figures ==")
        print(f"duration {args.duration:.0f} s, {args.viewers} viewers, churn {args.churn}/s, {args.workers} workers")
        steady = [s for s in samples if s[0] >= args.warmup] or samples
        ok = server.proc.poll() is None
        if steady:
            n = max(1, len(steady) // 10)
            base = sum(s[1] for s in steady[:n]) / n
            end = sum(s[1] for s in steady[-n:]) / n
            peak = max(s[1] for s in steady)
            drift = (end - base) / base
            cpus = [s[2] for s in steady]
            print(f"RSS after warm-up {base / 1024:.1f} MiB, at the end {end / 1024:.1f} MiB "
                  f"(drift {100 * drift:+.1f} %), peak {peak / 1024:.1f} MiB")
            print(f"server CPU mean {sum(cpus) / len(cpus):.1f} %, max {max(cpus):.1f} % (of one core)")
            print(f"threads {steady[0][3]} -> {steady[-1][3]}, fds {steady[0][4]} -> {steady[-1][4]}")
            ok = ok and abs(drift) <= 0.10
        # Two places drop: the viewer's stream (a gap in the per-subscription
        # numbering) and a subscription falling behind its analyzer (told on
        # standard error as "lagged by N", before numbering, so no gap shows).
        lagged = sum(int(m.group(1)) for m in map(re.compile(r"channel lagged by (\d+)$").search,
                                                   server.stderr_lines) if m)
        received = expected = 0
        for which in ("spectral", "bpm"):
            rec, exp = total[f"received {which}"], total[f"expected {which}"]
            received, expected = received + rec, expected + exp
            if exp:
                print(f"{which}: received {rec} of {exp} numbered, gaps {exp - rec} ({100 * (exp - rec) / exp:.3f} %)")
        if expected:
            print(f"skipped by subscriptions that fell behind (lagged): {lagged}; in all "
                  f"{expected - received + lagged} of {expected + lagged} results dropped "
                  f"({100 * (expected - received + lagged) / (expected + lagged):.3f} %)")
        print("joins", total["joins"], "leaves", total["leaves"],
              {k: v for k, v in total.items() if "error" in k or "failed" in k})
        groups = collections.Counter(pattern_of(l) for l in server.stderr_lines)
        print(f"server stderr: {len(server.stderr_lines)} lines")
        for pattern, n in groups.most_common(20):
            print(f"  {n:7d}  {pattern}")
        print("server alive at the end:", server.proc.poll() is None)
        sys.exit(0 if ok else 1)
    finally:
        for p in procs:
            if p.is_alive():
                p.terminate()
                p.join(5)
        if server is not None:
            server.close()
        sound.stop()


if __name__ == "__main__":
    main()
