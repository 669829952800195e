"""The one-command demo's sound as a user meets it: scripts/demo_sound.py runs
`vantro start` with its private sound server, a controller plays the input on
the output, and what the demo's speaker sink plays is recorded from its
monitor and measured."""
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import wave

import grpc
import numpy as np

from controller_client import Controller
from fixtures_server import BUILD_PYTHON, ROOT, free_port
from viewer_client import ViewerStream

sys.path.insert(0, str(ROOT / "scripts"))

import fake_sound  # noqa: E402

RATE = 44100


class Demo:
    """demo_sound.py running `vantro start`; the server's environment (the
    demo's sound server) is printed first by the wrapped command."""

    def __init__(self, track):
        port, self.fport = free_port(), free_port()
        self.address = f"127.0.0.1:{port}"
        start = (f"env | grep -E '^(PULSE_|ALSA_CONFIG_PATH=)' | sed 's/^/env: /'; exec {sys.executable} -m "
                 f"vantro_cli start --host 127.0.0.1 --port {port} --frontend-port {self.fport}")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(BUILD_PYTHON.resolve()), str(ROOT / "python")])
        env["PYTHONUNBUFFERED"] = "1"
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "scripts" / "demo_sound.py"), "run", "--demo", "--track", str(track),
             "--", "sh", "-c", start],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.out: list[str] = []
        self.err: list[str] = []
        self.cond = threading.Condition()
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, lines), daemon=True).start()

    def _pump(self, stream, lines):
        for line in stream:
            with self.cond:
                lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=60.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(rx.search(line) for line in self.out):
                left = deadline - time.monotonic()
                assert left > 0 and self.proc.poll() is None, (pattern, self.out[-20:], self.err[-20:])
                self.cond.wait(left)
            return [line for line in self.out if rx.search(line)]

    def env(self):
        found = dict(line[len("env: "):].split("=", 1) for line in self.wait_for("^env: "))
        return {**os.environ, **found}

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)  # passed on to the server, then the sound server stops
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def write_tone(path, frequency, amplitude, seconds=2):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(fake_sound.tone(frequency, amplitude=amplitude, seconds=seconds))


def record(env, device, seconds):
    """`seconds` of float32 stereo from a PulseAudio source of the demo."""
    wanted = int(seconds * RATE) * 2 * 4
    # The recorder is a tool of the sound server, not ours: a sanitizer
    # run's preloaded runtime stays out of it (parec hangs under it).
    env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
    rec = subprocess.Popen(["parec", "--raw", "--format=float32le", f"--rate={RATE}", "--channels=2",
                            "--latency-msec=20", f"--device={device}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    data = b""
    try:
        while len(data) < wanted:
            piece = rec.stdout.read1(wanted - len(data))
            assert piece, "the recorder ended"
            data += piece
    finally:
        os.kill(rec.pid, signal.SIGTERM)
        rec.wait(timeout=10)
        rec.stdout.close()
    return np.frombuffer(data, dtype="<f4")[0::2]


def blocks_of(x, ms):
    n = RATE * ms // 1000
    return x[: len(x) // n * n].reshape(-1, n).astype(np.float64)


def level(x):
    """Median RMS of 10 ms blocks: a block the sound server filled with
    silence on a busy machine (its source starved) does not change it."""
    return float(np.median(np.sqrt((blocks_of(x, 10) ** 2).mean(axis=1))))


def frequency(x):
    """Median over 100 ms blocks of the frequency from rising zero crossings,
    for the same reason."""
    found = []
    for block in blocks_of(x, 100):
        rising = np.flatnonzero((block[:-1] < 0) & (block[1:] >= 0))
        if len(rising) > 2:
            found.append((len(rising) - 1) * RATE / float(rising[-1] - rising[0]))
    return float(np.median(found)) if found else 0.0


def test_play_input_on_output_is_heard_on_the_demo_speaker(tmp_path, pb):
    track = tmp_path / "tone.wav"
    write_tone(track, 1000, 0.5)
    demo = Demo(track)
    try:
        demo.wait_for("^grpc listening at ")
        env = demo.env()
        with grpc.insecure_channel(demo.address) as ch:
            # The listening line comes before the port is bound: wait until it accepts.
            grpc.channel_ready_future(ch).result(timeout=60)
            viewer = ViewerStream(ch, pb, [("session-token", "demo")])
            token, _ = viewer.assignment(timeout=30)
            # Started as users start it: the printed page address carries the control key.
            (opened,) = demo.wait_for(r"^vantro: open .*#key=")
            key = re.search(r"#key=(\S+)", opened).group(1)
            ctl = Controller(ch, pb, token)
            ctl.md.append(("authorization", f"Bearer {key}"))
            inp = ctl.add_input()
            ctl.call("AddAudioOutputStream", pb.remote.AddAudioOutputStreamRequest(input_descriptor=inp),
                     pb.remote.AudioOutputStream)
            demo.wait_for("^the ring buffer size is: ")
            # The first half second (the output starting) is not measured.
            heard = record(env, fake_sound.SPEAKER + ".monitor", 3.5)[RATE // 2:]
            viewer.cancel()
        # The speaker plays the track's tone at the track's level.
        assert abs(frequency(heard) - 1000) < 5, (frequency(heard), demo.err[-20:], demo.out[-20:])
        assert abs(level(heard) - 0.5 / math.sqrt(2)) < 0.03, level(heard)
    finally:
        demo.stop()
    # A full ring, should one happen on a busy machine, is written once per
    # episode and closed with its count, never once per sample.
    firsts = [line for line in demo.err if line.startswith("failed to produce: ")]
    ends = [line for line in demo.err if re.match(r"^failed to produce to output .*: ended after \d+ times$", line)]
    assert len(firsts) <= len(ends) + 1, demo.err[:20]
