#!/usr/bin/env python3
"""Runs a command with live sound to analyse, on any machine.

When the machine has a capture device, the command simply runs. When it has
none (a server, a container, CI), a private PulseAudio daemon with a null
sink is started (see fake_sound.py), the demo track (demo_track.py: drums and
bass at 128 BPM) loops into it, and the command runs with ALSA's default
device pointed at the sink's monitor.

  demo_sound.py run [--demo | --no-demo] [--track FILE.wav] -- COMMAND...

The command is started in a process group of its own; Ctrl-C or SIGTERM given
to this script is passed on to it once per signal, and when it has ended
everything started here is stopped, by process id. The exit status is the
command's."""
from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import wave

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import demo_track  # noqa: E402
import fake_sound  # noqa: E402

DEFAULT_TRACK = ROOT / "build-demo" / f"demo-{int(demo_track.DEFAULT_BPM)}bpm.wav"
# Played sound goes to a sink of its own: were it played into the sink that
# is recorded, a playback stream of the input would feed back on itself.
SPEAKER = fake_sound.SPEAKER


def say(text: str) -> None:
    print(f"demo: {text}", flush=True)


def ensure_track(path: pathlib.Path) -> pathlib.Path:
    if not path.is_file():
        say(f"making the demo track {path} (drums and bass at {demo_track.DEFAULT_BPM:g} BPM)")
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        demo_track.write(str(tmp))
        tmp.replace(path)
    return path


def has_capture_device() -> bool:
    """Whether ALSA's default device can record: one second is read from it."""
    if not shutil.which("arecord"):
        cards = pathlib.Path("/proc/asound/cards")
        return cards.is_file() and "no soundcards" not in cards.read_text()
    try:
        r = subprocess.run(["arecord", "-q", "-d", "1", "-t", "raw", "-f", "S16_LE", "-r", "44100", "-c", "2",
                            "/dev/null"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
    except subprocess.TimeoutExpired:
        return False
    return r.returncode == 0


def _q(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def demo_default_pcm(server: str) -> str:
    """ALSA's default device for the demo: it records the demo sink's monitor
    and plays into the separate speaker sink."""
    def pulse(device: str) -> str:
        return f"type pulse\nserver {_q(server)}\ndevice {_q(device)}"
    return (f"type asym\ncapture.pcm {{\n{pulse(fake_sound.SINK + '.monitor')}\n}}\n"
            f"playback.pcm {{\n{pulse(SPEAKER)}\n}}\n"
            'hint { show on description "Demo sound (private PulseAudio null sinks)" }')


def read_pcm(path: pathlib.Path) -> tuple[bytes, int, int]:
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"demo: {path}: 16-bit samples expected")
        return w.readframes(w.getnframes()), w.getframerate(), w.getnchannels()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    choice = run.add_mutually_exclusive_group()
    choice.add_argument("--demo", dest="demo", action="store_true", default=None,
                        help="always use the demo sound source")
    choice.add_argument("--no-demo", dest="demo", action="store_false", help="never use it")
    run.add_argument("--track", type=pathlib.Path, default=None, help="16-bit WAV to loop instead of the demo track")
    run.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        parser.error("run needs a command")

    env = dict(os.environ)
    device = None
    # Signals arriving before the command runs end this script at once; from
    # then on they are passed on to the command.
    received: list[int] = []
    try:
        use_demo = args.demo
        if use_demo is None:
            use_demo = not has_capture_device()
            if use_demo:
                say("no capture device found")
        if use_demo:
            track = args.track or ensure_track(DEFAULT_TRACK)
            pcm, rate, channels = read_pcm(track)
            # The speaker sink is the device's own second sink, which it keeps
            # rendering in small blocks: a sink added without that renders in
            # blocks of up to two seconds, and a new playback stream waits for
            # the current block to end before anything is taken from it.
            device = fake_sound.FakeSoundDevice(rate=rate, channels=channels, speaker=True)
            device.extra_pcms = {"default": demo_default_pcm(device.server)}
            device.start()
            device.play(pcm)
            env.update(device.env)
            say(f"looping {track.name} through a private PulseAudio null sink; "
                "ALSA's default device records it")
        child = subprocess.Popen(cmd, env=env, process_group=0)

        def forward(signum, _frame):
            received.append(signum)
            try:
                os.kill(child.pid, signum)
            except ProcessLookupError:
                pass

        signal.signal(signal.SIGINT, forward)
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGHUP, forward)
        code = child.wait()
        return code if code >= 0 else 128 - code
    finally:
        if device is not None:
            device.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
