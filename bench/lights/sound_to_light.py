"""Sound to light latency: a click played into the fake sound device to the
first frame at a DDP receiver whose brightness rises, beside the device's own
loop-back delay measured in the same run.

    .venv/bin/python bench/lights/sound_to_light.py [--clicks 80] [--leds 300] [--outputs 1]

A server (`vantro start`, in a process of its own, PYTHONPATH naming the
built module) records the fake device (scripts/fake_sound.py: a private
PulseAudio null sink reached through alsa-lib); a viewer-less show feeds a
spectral analyzer into --outputs DDP outputs of --leds LEDs (effect color)
on loopback. This process plays a click every 0.6 s through its own
low-latency player and records the sink's monitor with its own low-latency
recorder, on one clock:

  W  the click is written to the player;
  M  the click's onset reaches the monitor recorder (the loop-back);
  L  the first frame at the receiver brighter than the dark between clicks.

Printed: p50 / p90 / p99 of M - W (the device's loop-back delay), L - W, and
L - M (the server's share, against the goals p50 <= 12 ms and p99 <= 25 ms),
the clicks with no frame within 400 ms (missed), and the server's CPU (share
of one core over the measured span) and RSS. Figures only: no threshold
fails the run. The machine's load average is printed: on a shared machine,
run it a few times.

Measured on the 2-core development machine under a load average of 12.5
(60 clicks, one output of 300 LEDs): loop-back p50 13.1 / p90 23.3 / p99
36.1 ms; beyond the loop-back p50 24.9 / p90 31.7 / p99 35.3 ms; no click
missed; server 2.6% of a core, RSS 41 MB. The goals are not met yet: an
analysis starts on the analyzer's own 16 ms cadence, not when fresh audio
arrives.
"""
from __future__ import annotations

import argparse
import array
import fcntl
import math
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import fake_sound  # noqa: E402

RATE = fake_sound.RATE
CH = fake_sound.CHANNELS
CHUNK = 220          # frames per write: 5 ms
PERIOD = 0.6         # seconds between clicks
MISS_AFTER = 0.4     # no brighter frame within this long: a missed click
F_SETPIPE_SZ = 1031


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(xs: list[float], p: float) -> float:
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = (len(xs) - 1) * p / 100
    lo, hi = math.floor(k), math.ceil(k)
    return xs[lo] + (xs[hi] - xs[lo]) * (k - lo)


def click_chunk() -> bytes:
    """5 ms of a loud 150 Hz burst (the low bands), both channels."""
    out = array.array("h")
    for i in range(CHUNK):
        v = int(0.9 * 32767 * math.sin(2 * math.pi * 150 * i / RATE))
        out.extend([v] * CH)
    return out.tobytes()


class Player:
    """Writes silence at real-time pace (pacat blocks when its small buffer
    is full) and a click when asked; records when each click was written."""

    def __init__(self, env: dict):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", f"--channels={CH}",
             f"--device={fake_sound.SINK}", "--latency-msec=10", "--client-name=bench-clicks"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # The smallest pipe (one page, 23 ms of sound): a click waits behind
        # little silence, and the writes keep real-time pace.
        fcntl.fcntl(self.proc.stdin.fileno(), F_SETPIPE_SZ, 4096)
        self.writes: list[float] = []
        self.want = threading.Event()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        quiet, loud = bytes(CHUNK * CH * 2), click_chunk()
        try:
            while self.running:
                if self.want.is_set():
                    self.want.clear()
                    self.writes.append(time.monotonic())
                    for _ in range(4):  # 20 ms of burst
                        self.proc.stdin.write(loud)
                else:
                    self.proc.stdin.write(quiet)
                self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def stop(self):
        self.running = False
        self.proc.terminate()
        self.proc.wait(10)


class Recorder:
    """Records the sink's monitor; the time of each onset (a sample above
    half scale after 100 ms without one)."""

    def __init__(self, env: dict):
        self.proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", f"--channels={CH}",
             f"--device={fake_sound.SINK}.monitor", "--latency-msec=5", "--client-name=bench-monitor"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.onsets: list[float] = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        since_loud = RATE  # frames since the last sample above half scale
        fd = self.proc.stdout.fileno()
        frame_bytes = CH * 2
        rest = b""
        while True:
            data = os.read(fd, CHUNK * frame_bytes)
            now = time.monotonic()
            if not data:
                return
            # A read may end inside a frame: keep the part for the next one.
            data, rest = rest + data, b""
            cut = len(data) // frame_bytes * frame_bytes
            data, rest = data[:cut], data[cut:]
            samples = array.array("h", data)
            frames = len(samples) // CH
            for i in range(frames):
                if abs(samples[i * CH]) > 16384:
                    if since_loud > RATE // 10:
                        # The read returned at `now` with the onset (frames - i)
                        # frames before its end.
                        self.onsets.append(now - (frames - i) / RATE)
                    since_loud = 0
                else:
                    since_loud += 1

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class DdpTimes:
    """A DDP receiver keeping (time, brightness) of every completed frame."""

    def __init__(self, port: int):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.frames: list[tuple[float, int]] = []
        self.sum = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                p = self.sock.recv(2000)
            except OSError:
                return
            if len(p) < 10:
                return
            if int.from_bytes(p[4:8], "big") == 0:
                self.sum = 0
            self.sum += sum(p[10:])
            if p[0] & 0x01:
                self.frames.append((time.monotonic(), self.sum))

    def close(self):
        self.sock.close()


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid: int) -> float:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def first_after(times: list[float], t: float, limit: float) -> float | None:
    for x in times:
        if t <= x <= t + limit:
            return x
    return None


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clicks", type=int, default=80)
    ap.add_argument("--leds", type=int, default=300)
    ap.add_argument("--outputs", type=int, default=1)
    ap.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    args = ap.parse_args()

    sys.path.insert(0, args.python_dir)  # the built module, with the client's schema
    from vantro import client as api  # noqa: PLC0415

    with fake_sound.FakeSoundDevice() as device:
        env = dict(os.environ)
        env.update(device.env)
        env["PYTHONPATH"] = os.pathsep.join([args.python_dir, str(ROOT / "python")])
        port = free_port()
        server = subprocess.Popen([sys.executable, "-m", "vantro_cli", "start", "--host", "127.0.0.1", "--port",
                                   str(port), "--frontend-port", str(free_port())],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pulse_env = device._client_env()
        player = Player(pulse_env)
        recorder = Recorder(pulse_env)
        receivers = []
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise SystemExit("the server did not start")
                    time.sleep(0.1)  # polling a port that is not open yet
            with api.Client(f"127.0.0.1:{port}") as client:
                show = client.join()
                bands = show.add_analyzer(show.add_input(), api.SPECTRAL)
                for _ in range(args.outputs):
                    rx_port = free_port()
                    receivers.append(DdpTimes(rx_port))
                    show.connect_light_url(bands, f"ddp://127.0.0.1:{rx_port}?leds={args.leds}")
                time.sleep(2.0)  # warm-up: analysis running, frames flowing
                cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
                for _ in range(args.clicks):
                    player.want.set()
                    time.sleep(PERIOD)  # the click period itself, not synchronisation
                cpu1, t1 = cpu_seconds(server.pid), time.monotonic()
                rss = rss_mb(server.pid)
                show.close()
        finally:
            player.stop()
            recorder.stop()
            for r in receivers:
                r.close()
            server.terminate()
            server.wait(30)

    rx = receivers[0]
    loop, total, beyond, missed = [], [], [], 0
    for w in player.writes:
        m = first_after(recorder.onsets, w, MISS_AFTER)
        # The first frame after the click brighter than every frame of the
        # 100 ms before it.
        before = [s for t, s in rx.frames if w - 0.1 <= t < w]
        floor = max(before) if before else 0
        light = next((t for t, s in rx.frames if w <= t <= w + MISS_AFTER and s > floor), None)
        if m is None or light is None:
            missed += 1
            continue
        loop.append((m - w) * 1000)
        total.append((light - w) * 1000)
        beyond.append((light - m) * 1000)

    def row(name, xs):
        return f"{name:<34} p50 {percentile(xs, 50):6.1f}  p90 {percentile(xs, 90):6.1f}  p99 {percentile(xs, 99):6.1f} ms"

    print(f"clicks {len(player.writes)}, measured {len(loop)}, missed {missed}; outputs {args.outputs} x "
          f"{args.leds} LEDs (DDP); load average {os.getloadavg()[0]:.2f}")
    print(row("loop-back (write -> monitor)", loop))
    print(row("write -> light", total))
    print(row("beyond loop-back (monitor -> light)", beyond))
    print(f"server CPU {100 * (cpu1 - cpu0) / (t1 - t0):.1f}% of a core, RSS {rss:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
