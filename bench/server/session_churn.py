"""Session churn: one session's whole show built and torn down many times.

The server runs in a process of its own (tests/e2e/server_host.py) on the
fake sound device (a private PulseAudio daemon reached through ALSA, as in
the end-to-end tests); this process holds the gRPC client. Every cycle adds
an input, an output, a spectral analyzer and a tempo detector, subscribes
the viewer to the spectrum, connects lights to a missing serial port,
describes the session and removes the input (which takes everything else
with it). The server's threads, open descriptors and resident memory are
read from /proc/<pid> at the start, the middle and the end; a leak shows as
growth between the three.

Run:  [VANTRO_PYTHON_DIR=build/python] .venv/bin/python bench/server/session_churn.py [--cycles 1000]
"""
import argparse
import collections
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
HOST_SCRIPT = ROOT / "tests" / "e2e" / "server_host.py"
os.environ.setdefault("GRPC_VERBOSITY", "ERROR")
sys.path.insert(0, str(ROOT / "scripts"))

import fake_sound  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))

from bench_support import free_port, load_messages  # noqa: E402

C = "/proto.grpc.RemoteController/"


def figures(pid: int) -> dict:
    with open(f"/proc/{pid}/status") as f:
        rss_kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return {"threads": len(os.listdir(f"/proc/{pid}/task")), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_mib": rss_kb / 1024}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000)
    args = parser.parse_args()

    import grpc

    work = pathlib.Path(tempfile.mkdtemp(prefix="vantro-churn-"))
    R, A = load_messages(work)
    sound = fake_sound.FakeSoundDevice(work / "sound").start()
    port = free_port()
    missing_port = f"{tempfile.gettempdir()}/vantro-led-churn-missing/tty"
    options = {"host": "127.0.0.1", "port": port, "frontend_port": free_port(), "frontend_dir": str(work),
               "serial_ports": [missing_port]}
    python_dir = os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python"))
    env = dict(os.environ, PYTHONPATH=python_dir, **sound.env)
    server = subprocess.Popen([sys.executable, str(HOST_SCRIPT), json.dumps(options)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = collections.Counter()

    def pump(stream, name):
        for line in stream:
            lines[name] += 1

    for stream, name in ((server.stdout, "stdout"), (server.stderr, "stderr")):
        threading.Thread(target=pump, args=(stream, name), daemon=True).start()
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        grpc.channel_ready_future(channel).result(timeout=30)

        def unary(method, request, response, md):
            return channel.unary_unary(C + method, request_serializer=type(request).SerializeToString,
                                       response_deserializer=response.FromString)(request, metadata=md, timeout=60)

        connect = channel.unary_stream("/proto.grpc.RemoteViewer/Connect",
                                       request_serializer=R.ViewerConnectRequest.SerializeToString,
                                       response_deserializer=R.ViewerUpdate.FromString)
        stream = connect(R.ViewerConnectRequest(), metadata=[("session-token", "churn")])
        assignment = next(stream).assignment
        def read_updates():
            try:
                for _ in stream:
                    pass
            except grpc.RpcError:  # cancelled when the run ends
                pass

        threading.Thread(target=read_updates, daemon=True).start()
        md = [("session-token", "churn"), ("instance-id", "bench")]
        viewer = assignment.instance_id

        def cycle():
            inp = unary("AddAudioInputStream", R.AddAudioInputStreamRequest(), R.AudioInputStream, md).input_descriptor
            unary("AddAudioOutputStream", R.AddAudioOutputStreamRequest(input_descriptor=inp), R.AudioOutputStream, md)
            analyzers = []
            for kind in ("spectral", "bpm"):
                choice = A.AudioAnalyzer()
                getattr(choice, kind).SetInParent()
                analyzers.append(unary("AddAudioAnalyzer", R.AddAudioAnalyzerRequest(analyzer=choice,
                                                                                      input_descriptor=inp),
                                       R.AudioAnalyzer, md).descriptor)
            unary("SubscribeToAudioAnalyzer", R.SubscribeToAudioAnalyzerRequest(
                instance_id=viewer, audio_analyzer_descriptor=analyzers[0]), R.InstanceSubscriptions, md)
            unary("ConnectLightsToAudioAnalyzer", R.ConnectLightsToAudioAnalyzerRequest(
                lights=R.Lights(serial_port=missing_port, strips=[R.LightStrip(num_lights=60, pin=6)]),
                audio_analyzer_descriptor=analyzers[0]), R.InstanceSubscriptions, md)
            graph = unary("DescribeSession", R.DescribeSessionRequest(), R.SessionGraph, md)
            assert len(graph.analyzers) == 2 and len(graph.lights) == 1, graph
            unary("RemoveAudioInputStream", R.RemoveAudioInputStreamRequest(input_descriptor=inp), R.Empty, md)

        cycle()  # the first one loads what stays for the process's life
        marks = {0: figures(server.pid)}
        t0 = time.monotonic()
        for n in range(1, args.cycles + 1):
            cycle()
            if n == args.cycles // 2 or n == args.cycles:
                marks[n] = figures(server.pid)
        elapsed = time.monotonic() - t0
        print(f"{args.cycles} sessions' shows built and torn down in {elapsed:.1f} s "
              f"({1000 * elapsed / args.cycles:.0f} ms each)")
        print(f"{'cycle':>6} {'threads':>8} {'fds':>6} {'rss MiB':>8}")
        for n, f in marks.items():
            print(f"{n:>6} {f['threads']:>8} {f['fds']:>6} {f['rss_mib']:>8.1f}")
        stream.cancel()
        channel.close()
    finally:
        server.stdin.write("exit\n")
        server.stdin.flush()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        sound.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
