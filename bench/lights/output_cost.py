"""What network LED outputs cost the server: its CPU with four DDP outputs
of 300 LEDs each against none, on the same live analysis.

    .venv/bin/python bench/lights/output_cost.py [--outputs 4] [--leds 300] [--effect spectrum]
                                                 [--seconds 20] [--rounds 2]

A server (`vantro start`, in a process of its own) records the fake sound
device (scripts/fake_sound.py) while a 120 BPM click track loops into it; a
show feeds one spectral analyzer, so every result differs. The run then
alternates two phases of --seconds each, --rounds times: no light outputs,
and --outputs DDP outputs of --leds LEDs (--effect) sending to receivers on
loopback in this process, which count the frames that arrive. The outputs are
connected at the start of their phase and disconnected at its end; each
phase is measured after a settling second.

Printed: per phase the server's CPU (utime + stime from /proc, as a share of
one core) and the frames per second each receiver got; then the mean of the
phases with outputs minus the mean of those without (goal: at most 3% of a
core for four outputs of 300 LEDs at 60 frames/s). Figures only: no
threshold fails the run. The load average is printed; CPU time charged to the
server process barely depends on other load, but caches and scheduling do:
run it a few times.

Measured on the 2-core development machine (effect spectrum, 4 rounds of
20 s, load average 0.5-1.0), the current build beside the one before
attack-led analyses and 2.5 ms capture periods, in one shell:

  current   no outputs 5.05-5.30%, four outputs 6.90-7.10% of a core, each
            receiver getting 63.4-63.8 frames a second (the click track's
            attacks add about one analysis a second): 1.80% added.
  before    no outputs 2.45%, four outputs 4.70%, 62.4 frames a second:
            2.10% added.

(Goal: at most 3.) The shorter capture periods raise the level of both
phases, not the outputs' share. An earlier run at load average 6.0 gave
1.02% added: on a busy machine the figures move by a point between runs, so
use several rounds.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import socket
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import fake_sound  # noqa: E402
from sound_to_light import Server, cpu_seconds, rss_mb  # noqa: E402

SETTLE = 1.0


class DdpCounter:
    """Counts completed DDP frames (packets with the push flag)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.frames = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                p = self.sock.recv(2000)
            except OSError:
                return
            if len(p) >= 10 and p[0] & 0x01:
                self.frames += 1

    def close(self):
        self.sock.close()


def measure(pid: int, seconds: float, counters: list[DdpCounter]) -> tuple[float, list[float]]:
    """CPU share of one core over `seconds`, and frames per second per receiver."""
    time.sleep(SETTLE)  # the phase's change has taken effect (settling, not synchronisation)
    f0 = [c.frames for c in counters]
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)  # the measured span itself
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    return (cpu1 - cpu0) / (t1 - t0), [(c.frames - f) / (t1 - t0) for c, f in zip(counters, f0)]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--outputs", type=int, default=4)
    ap.add_argument("--leds", type=int, default=300)
    ap.add_argument("--effect", default="spectrum")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--python-dir", default=os.environ.get("VANTRO_PYTHON_DIR", str(ROOT / "build" / "python")))
    args = ap.parse_args()

    sys.path.insert(0, args.python_dir)
    from vantro import client as api  # noqa: PLC0415

    rows = []
    with fake_sound.FakeSoundDevice() as device:
        device.play(fake_sound.beats(120))
        env = dict(os.environ)
        env.update(device.env)
        server = Server(env, args.python_dir, [])
        try:
            with api.Client(f"127.0.0.1:{server.port}", control_key=server.key) as client:
                show = client.join()
                bands = show.add_analyzer(show.add_input(), api.SPECTRAL)
                for _ in range(args.rounds):
                    cpu, _ = measure(server.pid, args.seconds, [])
                    rows.append(("none", cpu, []))
                    counters = [DdpCounter() for _ in range(args.outputs)]
                    ids = [show.connect_light_url(bands, f"ddp://127.0.0.1:{c.port}?leds={args.leds}"
                                                         f"&effect={args.effect}") for c in counters]
                    cpu, fps = measure(server.pid, args.seconds, counters)
                    rows.append((f"{args.outputs} outputs", cpu, fps))
                    for i in ids:
                        show.disconnect_lights(i)
                    for c in counters:
                        c.close()
                rss = rss_mb(server.pid)
                show.close()
        finally:
            server.stop()

    load = os.getloadavg()
    print(f"{args.outputs} DDP outputs x {args.leds} LEDs, effect {args.effect}; {args.rounds} rounds of "
          f"{args.seconds:.0f} s per phase; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for name, cpu, fps in rows:
        frames = (" frames/s per output: " + " ".join(f"{f:.1f}" for f in fps)) if fps else ""
        print(f"  {name:<12} server CPU {100 * cpu:5.2f}% of a core{frames}")
    none = [cpu for name, cpu, _ in rows if name == "none"]
    some = [cpu for name, cpu, _ in rows if name != "none"]
    added = 100 * (sum(some) / len(some) - sum(none) / len(none))
    print(f"added by the outputs: {added:.2f}% of a core (goal: at most 3); server RSS {rss:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
