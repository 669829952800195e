"""Sound to light latency: a click played into the fake sound device to the
first frame whose brightness rises, at an LED device on a pseudo-terminal
(the serial protocol) and at a DDP receiver, each beside the fake device's
own loop-back delay measured in the same run.

    .venv/bin/python bench/lights/sound_to_light.py [--clicks 80] [--paths serial,ddp] [--leds 300]

A server (`vantro start`, in a process of its own, PYTHONPATH naming the
built module) records the fake device (scripts/fake_sound.py: a private
PulseAudio null sink reached through alsa-lib); a show feeds one spectral
analyzer into the chosen light paths at once:

  serial  an emulated LED controller on a pseudo-terminal (the end-to-end
          tests' emulator), one strip of 60 LEDs, the colour of each result;
  ddp     a DDP receiver on loopback, --leds LEDs (effect color).

This process plays a click every 0.6 s through its own low-latency player
and records the sink's monitor with its own low-latency recorder, on one
clock:

  W  the click is written to the player;
  M  the click's onset reaches the monitor recorder (the loop-back);
  L  the first frame after W brighter than every frame of the 100 ms before
     it: for DDP the kernel's receive time of the frame's last packet, for
     the serial path when the emulator read the colour's bytes.

A viewer of the same show also receives the analyzer's results: the first
result after W whose volume rises (V) splits the server's share into the
capture and analysis (V - M, plus the viewer stream) and the light output.

Printed per path: p50 / p90 / p99 of L - W and of L - M (the server's share:
goals p50 <= 12 ms and p99 <= 25 ms), the clicks with no brighter frame
within 400 ms (missed); M - W once (the loop-back); the server's CPU (share
of one core over the measured span) and RSS. Figures only: no threshold
fails the run. The machine's load average is printed: on a shared machine,
run it a few times.

Figures on the 2-core development machine, 60 clicks, both paths in one run
(beyond the loop-back, p50 / p90 / p99 ms; no click missed in any run).
"Before" is the build without attack-led analyses and with 10 ms capture
periods, run alternately with "now" in one shell (load average 0.9-1.5):

  effect color   before                      now
    viewer       18.7 / 28.6 / 30.3          12.7 / 14.1 / 14.6
                 20.6 / 31.2 / 33.1          12.2 / 13.8 / 15.7
    serial       18.3 / 28.0 / 30.0          12.3 / 13.7 / 14.4
                 19.9 / 31.0 / 32.9          11.8 / 13.2 / 15.1
    DDP          18.0 / 27.9 / 29.4          12.0 / 13.2 / 14.1
                 19.6 / 30.5 / 32.4          11.5 / 12.8 / 14.9
    server       6.2-7.0% of a core          10.5% of a core (RSS 43-44 MB)
  effect level, DDP, now: 4.4 / 12.9 / 13.4 (before, at load 7.2: 8.3 /
    18.5 / 21.0).

The capture alone (an input and one spectral analyzer, no viewer) costs
2.7-3.2% of a core before and 5.5-5.8% now: the 2.5 ms periods wake the
sound server's client thread in the server process (1.0 -> 2.3%), the
capture thread (0.9 -> 1.5%), the io thread (0.5 -> 1.1%) and the analysis
thread (0.5 -> 0.8%) four times as often.

Where the time goes. The colour is the mean band value times a brightness
from the volume, and the bands of a window rise only once a sound is well
inside it: the Hamming window weighs its newest frames by about 0.08, and
each band is a power divided by its own slowly decaying recent peak. For
this click an analysis shows nothing with less than about 10.1 ms of it in
the window. An analysis on the 16 ms grid therefore lights the strip 10 to
26 ms after the click. Now the server watches for attacks (a frame four
times louder than the recent peak of 3 ms before) and analyses as soon as
the buffer that completes the first 10.5 ms of one lands; with 2.5 ms
capture periods (the sound server here delivers them one or two at a time)
that buffer holds 10.5 to about 15 ms of the click. The analysis, the light
task, the rendering and the send add well under a millisecond (the viewer,
the serial path and DDP differ by less than one).
"""
from __future__ import annotations

import argparse
import array
import fcntl
import math
import os
import pathlib
import random
import secrets
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import fake_sound  # noqa: E402
from fixtures_hardware import LedDeviceEmulator  # noqa: E402

RATE = fake_sound.RATE
CH = fake_sound.CHANNELS
CHUNK = 220          # frames per write: 5 ms
PERIOD = 0.6         # seconds between clicks
MISS_AFTER = 0.4     # no brighter frame within this long: a missed click
F_SETPIPE_SZ = 1031
SERIAL_LEDS = 60


def free_port(kind: int = socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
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
        # Each click starts a random number of frames into the stream's
        # 5 ms writes, so that clicks meet the server's capture buffers at
        # every phase, as sounds do (with whole writes only, every click of a
        # run would meet them at the same phase, and a run's figures would
        # depend on that one draw).
        offsets = random.Random(1)
        try:
            while self.running:
                if self.want.is_set():
                    self.want.clear()
                    self.proc.stdin.write(quiet[: offsets.randrange(CHUNK) * CH * 2])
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
        fake_sound._stop_process(self.proc)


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
            first = np.frombuffer(data, dtype="<i2")[::CH]
            frames = len(first)
            for i in np.flatnonzero(np.abs(first.astype(np.int32)) > 16384):
                if since_loud + int(i) > RATE // 10:
                    # The read returned at `now` with the onset (frames - i)
                    # frames before its end.
                    self.onsets.append(now - (frames - int(i)) / RATE)
                since_loud = -int(i)
            since_loud += frames

    def stop(self):
        fake_sound._stop_process(self.proc)


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class DdpTimes:
    """A DDP receiver keeping (time, brightness) of every completed frame;
    the time is the kernel's receive time of the frame's last packet, moved
    onto time.monotonic()."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.frames: list[tuple[float, int]] = []
        self.sum = 0
        # Kernel stamps are on the real-time clock.
        self.offset = min((time.clock_gettime(time.CLOCK_REALTIME) - time.monotonic() for _ in range(5)),
                          key=abs)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                p, anc, _, _ = self.sock.recvmsg(2000, 64)
            except OSError:
                return
            if len(p) < 10:
                return
            if int.from_bytes(p[4:8], "big") == 0:
                self.sum = 0
            self.sum += sum(p[10:])
            if p[0] & 0x01:
                at = time.monotonic()
                for level, kind, data in anc:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        sec, nsec = struct.unpack("qq", data[:16])
                        at = sec + nsec / 1e9 - self.offset
                self.frames.append((at, self.sum))

    def close(self):
        self.sock.close()


class SerialTimes:
    """The emulated LED controller; (time, brightness) of every colour."""

    def __init__(self, directory: str):
        self.device = LedDeviceEmulator(directory)
        self.path = self.device.path

    @property
    def frames(self) -> list[tuple[float, int]]:
        with self.device.lock:
            return [(t, sum(c)) for t, c in zip(self.device.color_times, self.device.colors)]

    def wait_streaming(self, timeout: float) -> bool:
        # The server drains the device for 10 s after the handshake.
        return self.device.wait_for(lambda d: d.configurations and len(d.colors) > 5, timeout)

    def close(self):
        self.device.close()


def color_brightness(volume: float, bands: tuple[float, ...]) -> int:
    """The brightness (sum of the three bytes) of the colour the `color`
    effect and the serial strips show for a result."""
    n = len(bands)
    m = math.ceil(n / 3)
    k = ((volume - 0.01) / 0.79) ** 2 * 255
    total = 0
    for third in range(3):
        part = bands[min(n, third * m):min(n, third * m + m)]
        if part:
            x = sum(part) / len(part) * k
            total += 0 if math.isnan(x) or x <= -1 else 255 if x >= 256 else max(0, math.trunc(x))
    return total


class ViewerTimes:
    """The show's own viewer: (receipt time, brightness of its colour) of
    every spectral result."""

    def __init__(self, show):
        self.show = show
        self.frames: list[tuple[float, int]] = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for r in self.show.spectrum():
                self.frames.append((time.monotonic(), color_brightness(r.volume, r.bands)))
        except Exception:  # noqa: BLE001 - the stream ends with the show
            return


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


def light_after(frames: list[tuple[float, int]], w: float) -> float | None:
    """The first frame after the click brighter than every frame of the
    100 ms before it."""
    before = [s for t, s in frames if w - 0.1 <= t < w]
    floor = max(before) if before else 0
    return next((t for t, s in frames if w <= t <= w + MISS_AFTER and s > floor), None)


class Server:
    """`vantro start` on the fake device, in a process of its own."""

    def __init__(self, env: dict, python_dir: str, serial_ports: list[str]):
        self.key = secrets.token_urlsafe(16)
        env = dict(env)
        env["PYTHONPATH"] = os.pathsep.join([python_dir, str(ROOT / "python")])
        env["VANTRO_CONTROL_KEY"] = self.key
        self.port = free_port()
        cmd = [sys.executable, "-m", "vantro_cli", "start", "--host", "127.0.0.1", "--port", str(self.port),
               "--frontend-port", str(free_port())]
        for p in serial_ports:
            cmd += ["--serial-port", p]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise SystemExit("the server did not start")
                time.sleep(0.1)  # polling a port that is not open yet

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stop(self):
        fake_sound._stop_process(self.proc, timeout=30)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clicks", type=int, default=80)
    ap.add_argument("--paths", default="serial,ddp", help="comma-separated: serial, ddp")
    ap.add_argument("--leds", type=int, default=300, help="LEDs of the DDP output")
    ap.add_argument("--effect", default="color", help="effect of the DDP output (color, level, ...)")
    ap.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    args = ap.parse_args()
    paths = [p.strip() for p in args.paths.split(",") if p.strip()]
    if not paths or any(p not in ("serial", "ddp") for p in paths):
        ap.error("--paths takes serial and/or ddp")

    sys.path.insert(0, args.python_dir)  # the built module, with the client's schema
    from vantro import client as api  # noqa: PLC0415

    receivers = {}
    with tempfile.TemporaryDirectory(prefix="vantro-bench-") as tmp, fake_sound.FakeSoundDevice() as device:
        if "serial" in paths:
            receivers["serial"] = SerialTimes(tmp)
        if "ddp" in paths:
            receivers["ddp"] = DdpTimes()
        env = dict(os.environ)
        env.update(device.env)
        server = Server(env, args.python_dir, [receivers["serial"].path] if "serial" in receivers else [])
        pulse_env = device._client_env()
        player = Player(pulse_env)
        recorder = Recorder(pulse_env)
        try:
            with api.Client(f"127.0.0.1:{server.port}", control_key=server.key) as client:
                show = client.join()
                bands = show.add_analyzer(show.add_input(), api.SPECTRAL)
                show.subscribe(bands)
                viewer = ViewerTimes(show)
                if "serial" in receivers:
                    show.connect_lights(bands, receivers["serial"].path,
                                        [api.LightStrip(num_lights=SERIAL_LEDS, pin=6)])
                if "ddp" in receivers:
                    show.connect_light_url(bands, f"ddp://127.0.0.1:{receivers['ddp'].port}?leds={args.leds}"
                                           f"&effect={args.effect}")
                if "serial" in receivers and not receivers["serial"].wait_streaming(60):
                    raise SystemExit("the LED device was not configured")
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
            server.stop()
            for r in receivers.values():
                r.close()

    load = os.getloadavg()
    print(f"clicks {len(player.writes)}; paths {', '.join(paths)} (serial: {SERIAL_LEDS} LEDs on a "
          f"pseudo-terminal; DDP: {args.leds} LEDs, effect {args.effect}); load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

    def row(name, xs):
        return (f"{name:<40} p50 {percentile(xs, 50):6.1f}  p90 {percentile(xs, 90):6.1f}  "
                f"p99 {percentile(xs, 99):6.1f}  max {max(xs, default=float('nan')):6.1f} ms")

    loop, unheard = [], 0
    monitor = {}
    for w in player.writes:
        m = first_after(recorder.onsets, w, MISS_AFTER)
        if m is None:
            unheard += 1
        else:
            monitor[w] = m
            loop.append((m - w) * 1000)
    print(row("loop-back (write -> monitor)", loop) + (f"; {unheard} clicks not heard" if unheard else ""))
    for name, rx in [("viewer", viewer), *receivers.items()]:
        frames = rx.frames
        total, beyond, missed = [], [], 0
        for w in player.writes:
            light = light_after(frames, w)
            if light is None:
                missed += 1
                continue
            total.append((light - w) * 1000)
            if w in monitor:
                beyond.append((light - monitor[w]) * 1000)
        print(f"{name}: {len(total)} clicks measured, {missed} missed")
        print(row(f"  {name}: write -> light", total))
        print(row(f"  {name}: beyond loop-back (monitor -> light)", beyond))
    print(f"server CPU {100 * (cpu1 - cpu0) / (t1 - t0):.1f}% of a core, RSS {rss:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
