#!/usr/bin/env python3
"""Fake sound devices for tests and demos on machines without a sound card.

Two kinds, both reached through the real alsa-lib with a hermetic ALSA
configuration (ALSA_CONFIG_PATH names one file that does not include the
system's configuration):

* FakeSoundDevice: a private PulseAudio daemon (own runtime directory, no
  system or user configuration, never exits when idle) with a null sink. The
  ALSA `default` PCM is the pulse plugin on that daemon: playback goes into
  the null sink, capture records the sink's monitor. `play` loops a signal
  into the sink, so capture hears it at real-time pace. Compare captured audio
  by level or frequency, not byte for byte.
* write_file_config: the ALSA `file` plugin over `null`: capture reads a raw
  file as fast as it is asked (no pace); at the end of the file the plugin
  silently repeats stale data.

Signals are made here (tone, beats) so no audio file is kept in the tree.
Only the standard library is used, so any Python 3.11 runs this.

Command line:
  fake_sound.py run [--tone HZ | --beats BPM | --silence] -- COMMAND...
      runs COMMAND with the device in its environment, then stops everything.
  fake_sound.py serve [--tone HZ | --beats BPM | --silence]
      prints KEY=VALUE environment lines and READY, then takes commands on
      standard input (see _serve) until it closes (or SIGTERM), then stops
      everything.
Every process started here is stopped by its process id.
"""
from __future__ import annotations

import argparse
import array
import math
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

RATE = 44100
CHANNELS = 2
SINK = "vantro_null"
SPEAKER = "vantro_speaker"


# ---- signals (interleaved signed 16-bit little-endian) ----

def _s16le(samples: array.array) -> bytes:
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


def _frames_to_s16(mono: list[float], channels: int) -> bytes:
    out = array.array("h")
    for x in mono:
        v = max(-32768, min(32767, int(round(x * 32768.0))))
        out.extend([v] * channels)
    return _s16le(out)


def tone(frequency: float, amplitude: float = 0.5, seconds: float = 1.0,
         rate: int = RATE, channels: int = CHANNELS) -> bytes:
    """A sine of `frequency` Hz and peak `amplitude` (full scale 1.0) on every
    channel. With an integer frequency and whole seconds the loop is seamless."""
    n = int(round(seconds * rate))
    w = 2.0 * math.pi * frequency / rate
    return _frames_to_s16([amplitude * math.sin(w * i) for i in range(n)], channels)


def beats(bpm: float, beats_per_loop: int = 8, amplitude: float = 0.8,
          rate: int = RATE, channels: int = CHANNELS) -> bytes:
    """A click track at `bpm`: every beat a short decaying burst (a 150 Hz
    thump with a little noise) followed by silence."""
    beat_frames = int(round(rate * 60.0 / bpm))
    burst = int(0.04 * rate)
    rng = random.Random(1234)
    mono: list[float] = []
    for _ in range(beats_per_loop):
        for i in range(beat_frames):
            if i < burst:
                env = math.exp(-6.0 * i / burst)
                x = 0.8 * math.sin(2 * math.pi * 150 * i / rate) + 0.2 * rng.uniform(-1, 1)
                mono.append(amplitude * env * x)
            else:
                mono.append(0.0)
    return _frames_to_s16(mono, channels)


def silence(seconds: float = 1.0, rate: int = RATE, channels: int = CHANNELS) -> bytes:
    return bytes(2 * channels * int(round(seconds * rate)))


def float32_raw(frames: list[list[float]] | list[float], channels: int = CHANNELS) -> bytes:
    """Interleaved 32-bit float little-endian frames, the format a capture at
    the default configuration reads through the file plugin. `frames` is a
    list of per-frame channel lists, or a mono list copied to every channel."""
    out = array.array("f")
    for f in frames:
        out.extend(f if isinstance(f, (list, tuple)) else [f] * channels)
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


# ---- hermetic ALSA configuration ----

def _quote(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _hint(description: str, ioid: str | None) -> str:
    # alsa-lib derives no direction from a plugin definition; a description
    # ending in |IOIDInput or |IOIDOutput lists the device for one direction.
    if ioid:
        description += "|IOID" + ioid
    return "hint { show on description " + _quote(description) + " }"


def pulse_pcm(server: str, description: str = "Fake sound device (PulseAudio null sink)",
              ioid: str | None = None, device: str | None = None) -> str:
    """The pulse plugin on `server`; `device` names a sink (playback) or a
    source (capture) other than the daemon's defaults."""
    target = f"device {_quote(device)}\n" if device else ""
    return f"type pulse\nserver {_quote(server)}\n{target}{_hint(description, ioid)}"


def file_pcm(infile: str, description: str = "Raw file input (no pace)",
             ioid: str | None = None) -> str:
    return (f"type file\nslave.pcm {{ type null }}\nfile \"/dev/null\"\n"
            f"infile {_quote(infile)}\nformat \"raw\"\n{_hint(description, ioid)}")


def null_pcm(description: str = "Silence (no pace)", ioid: str | None = None) -> str:
    return f"type null\n{_hint(description, ioid)}"


def playback_only(body: str, description: str = "Playback only") -> str:
    """A device that plays through `body` and offers no capture."""
    return (f"type asym\nplayback.pcm {{\n{body}\n}}\n{_hint(description, 'Output')}")


def capture_only(body: str, description: str = "Capture only") -> str:
    """A device that records through `body` and offers no playback."""
    return (f"type asym\ncapture.pcm {{\n{body}\n}}\n{_hint(description, 'Input')}")


def write_alsa_config(path: str | os.PathLike, pcms: dict[str, str],
                      ctl_server: str | None = None) -> pathlib.Path:
    """Writes a configuration defining exactly `pcms` (name -> body); the name
    "default" replaces the default device."""
    lines = ["# Hermetic ALSA configuration for a fake sound device; the system",
             "# configuration is deliberately not included."]
    for name, body in pcms.items():
        key = "pcm.!default" if name == "default" else f"pcm.{name}"
        lines.append(f"{key} {{\n{body}\n}}")
    if ctl_server:
        lines.append(f"ctl.!default {{\ntype pulse\nserver {_quote(ctl_server)}\n}}")
    p = pathlib.Path(path)
    p.write_text("\n".join(lines) + "\n")
    return p


def write_file_config(path: str | os.PathLike, infile: str | os.PathLike) -> dict[str, str]:
    """The paceless variant: `default` reads `infile` through the file plugin
    over null (and plays into nothing). Returns the environment to use."""
    write_alsa_config(path, {"default": file_pcm(str(infile))})
    return {"ALSA_CONFIG_PATH": str(path)}


# ---- private PulseAudio daemon ----

def _stop_process(proc: subprocess.Popen | None, timeout: float = 10.0) -> None:
    """Stops one process we started, by its id: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


class FakeSoundDevice:
    """A private PulseAudio daemon with a null sink, and the hermetic ALSA
    configuration whose default device reaches it. Use as a context manager
    or call start()/stop()."""

    def __init__(self, directory: str | os.PathLike | None = None, rate: int = RATE,
                 channels: int = CHANNELS, extra_pcms: dict[str, str] | None = None,
                 speaker: bool = False):
        """speaker=True adds a second null sink with the devices `speaker`
        (plays into it) and `speaker_monitor` (records what it plays), so a
        test can play somewhere other than where the default device records."""
        self._own_dir = directory is None
        self.dir = pathlib.Path(directory or tempfile.mkdtemp(prefix="vantro-sound-"))
        self.rate = rate
        self.channels = channels
        self.extra_pcms = dict(extra_pcms or {})
        self.speaker = speaker
        self.socket = self.dir / "native"
        self.server = f"unix:{self.socket}"
        self.alsa_config = self.dir / "asound.conf"
        self.log = self.dir / "pulseaudio.log"
        self._daemon: subprocess.Popen | None = None
        self._player: subprocess.Popen | None = None
        self._feeder: threading.Thread | None = None
        self._feeding = threading.Event()
        self._clocks: list[tuple[subprocess.Popen, threading.Thread]] = []
        self._sinks: list[str] = []
        self._playing: tuple[bytes, int | None, int | None] | None = None
        self._last_played: tuple[bytes, int | None, int | None] | None = None

    # Environment for any process that should see the fake device.
    @property
    def env(self) -> dict[str, str]:
        return {
            "ALSA_CONFIG_PATH": str(self.alsa_config),
            "PULSE_SERVER": self.server,
            "PULSE_CLIENTCONFIG": str(self.dir / "client.conf"),
            "PULSE_RUNTIME_PATH": str(self.dir / "runtime"),
            "PULSE_STATE_PATH": str(self.dir / "state"),
        }

    def _daemon_env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "ALSA_", "DISPLAY", "DBUS_", "LD_PRELOAD"))}
        env.update(self.env)
        # Keep the daemon away from the user's and the desktop's configuration.
        env.update(HOME=str(self.dir), XDG_CONFIG_HOME=str(self.dir / "config"),
                   XDG_RUNTIME_DIR=str(self.dir / "runtime"),
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        return env

    def start(self, timeout: float = 20.0) -> "FakeSoundDevice":
        if not shutil.which("pulseaudio") or not shutil.which("pacat"):
            raise RuntimeError("pulseaudio and pacat are needed for the fake sound device")
        for sub in ("runtime", "state", "config"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        (self.dir / "client.conf").write_text("autospawn = no\n")
        script = self.dir / "daemon.pa"
        sinks = [SINK] + ([SPEAKER] if self.speaker else [])
        script.write_text(
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            + "".join(f"load-module module-null-sink sink_name={sink} rate={self.rate} "
                      f"channels={self.channels}\n" for sink in sinks)
            + f"set-default-sink {SINK}\n"
            f"set-default-source {SINK}.monitor\n")
        pcms = {"default": pulse_pcm(self.server)}
        if self.speaker:
            pcms["speaker"] = pulse_pcm(self.server, "Fake speaker", "Output", SPEAKER)
            pcms["speaker_monitor"] = pulse_pcm(self.server, "What the fake speaker plays",
                                                "Input", SPEAKER + ".monitor")
        pcms.update(self.extra_pcms)
        write_alsa_config(self.alsa_config, pcms, ctl_server=self.server)
        self._sinks = sinks
        self._launch(timeout)
        return self

    def _launch(self, timeout: float) -> None:
        script = self.dir / "daemon.pa"
        sinks = self._sinks
        with open(self.log, "ab") as log:
            self._daemon = subprocess.Popen(
                ["pulseaudio", "-n", "-F", str(script), "--daemonize=no",
                 "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
                 "--high-priority=no", "--log-target=stderr", "--log-level=error"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self._daemon_env(),
                start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            if self._daemon.poll() is not None:
                raise RuntimeError("pulseaudio exited: " + self.log.read_text(errors="replace"))
            if self.socket.exists() and subprocess.run(
                    ["pactl", "info"], env=self._client_env(), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, timeout=5).returncode == 0:
                for sink in sinks:
                    self._start_clock(sink, deadline)
                return
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("pulseaudio did not come up")
            time.sleep(0.05)

    def _start_clock(self, sink: str, deadline: float) -> None:
        # An idle null sink renders in blocks of up to two seconds, and a new
        # recorder of its monitor waits for the current block to end. A
        # permanent low-latency recorder keeps the blocks at about 10 ms, so
        # every capture hears the sink within a period of starting.
        clock = subprocess.Popen(
            ["parec", "--raw", "--latency-msec=10", f"--device={sink}.monitor",
             "--client-name=vantro-fake-clock"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self._client_env(), start_new_session=True)
        running = threading.Event()

        def drain() -> None:
            while clock.stdout.read1(65536):
                running.set()

        drainer = threading.Thread(target=drain, name="fake-sound-clock", daemon=True)
        drainer.start()
        self._clocks.append((clock, drainer))
        if not running.wait(timeout=max(0.0, deadline - time.monotonic())):
            self.stop()
            raise RuntimeError("the fake sound device's sink does not run")

    def _client_env(self) -> dict[str, str]:
        # The sound server's own tools run without a sanitizer runtime that a
        # sanitizer run preloads into the processes under test.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        env.update(self.env)
        return env

    def play(self, pcm: bytes, rate: int | None = None, channels: int | None = None,
             timeout: float = 20.0) -> None:
        """Loops `pcm` (interleaved s16le) into the null sink until stop_playing
        or stop; whatever played before is replaced. Returns once the sink
        plays it."""
        self.stop_playing()
        self._playing = (pcm, rate, channels)
        self._player = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={rate or self.rate}",
             f"--channels={channels or self.channels}", f"--device={SINK}",
             # Half a second queued in the daemon rides out a busy machine.
             "--latency-msec=500", "--client-name=vantro-fake-source"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self._client_env(), start_new_session=True)
        self._feeding.set()
        player = self._player
        written = 0
        flowing = threading.Event()
        piece = 4096 * (channels or self.channels) * 2
        # The pipe takes 64 KiB before pacat reads anything; once more than
        # that has gone in, pacat's stream is connected and playing.
        flowing_after = 65536 + 2 * piece

        def feed() -> None:
            nonlocal written
            try:
                while self._feeding.is_set():
                    for start in range(0, len(pcm), piece):
                        player.stdin.write(pcm[start:start + piece])  # blocks at real-time pace
                        player.stdin.flush()
                        written += min(piece, len(pcm) - start)
                        if written > flowing_after:
                            flowing.set()
                        if not self._feeding.is_set():
                            return
            except (BrokenPipeError, ValueError, OSError):
                pass
            finally:
                flowing.set()

        self._feeder = threading.Thread(target=feed, name="fake-sound-feeder", daemon=True)
        self._feeder.start()
        if not flowing.wait(timeout):
            raise RuntimeError("the fake sound device does not take the signal")

    def stop_playing(self) -> None:
        self._playing = None
        self._feeding.clear()
        if self._player is not None:
            _stop_process(self._player)  # the feeder's blocked write fails at once
        if self._feeder is not None:
            self._feeder.join(timeout=10)
            self._feeder = None
        if self._player is not None:
            try:
                self._player.stdin.close()
            except OSError:
                pass
            self._player = None

    def stop_daemon(self) -> None:
        """Stops the daemon but keeps the configuration: the sound server
        vanishes under whoever is using it, as when it crashes."""
        self._last_played = self._playing
        self.stop_playing()
        for clock, drainer in self._clocks:
            _stop_process(clock)
            drainer.join(timeout=10)
            clock.stdout.close()
        self._clocks = []
        _stop_process(self._daemon)
        self._daemon = None

    def restart_daemon(self, timeout: float = 20.0) -> None:
        """Starts the daemon again after stop_daemon, on the same socket and
        configuration (the sound server comes back), and plays again what was
        playing when it stopped."""
        playing = self._last_played
        self._launch(timeout)
        if playing is not None:
            self.play(*playing)

    def stop(self) -> None:
        self.stop_daemon()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "FakeSoundDevice":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# ---- command line ----

def _signal_from(args) -> bytes | None:
    if args.tone is not None:
        return tone(args.tone, amplitude=args.amplitude)
    if args.beats is not None:
        return beats(args.beats, amplitude=args.amplitude)
    return None


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("run", "serve"):
        p = sub.add_parser(name)
        g = p.add_mutually_exclusive_group()
        g.add_argument("--tone", type=float, help="loop a sine of this frequency (Hz)")
        g.add_argument("--beats", type=float, help="loop a click track at this tempo (BPM)")
        g.add_argument("--silence", action="store_true", help="play nothing (the default)")
        p.add_argument("--amplitude", type=float, default=0.5)
        p.add_argument("--speaker", action="store_true",
                       help="add the devices speaker and speaker_monitor (a second sink)")
        if name == "run":
            p.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    def terminate(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, terminate)
    device = FakeSoundDevice(speaker=args.speaker).start()
    try:
        pcm = _signal_from(args)
        if pcm is not None:
            device.play(pcm)
        if args.command == "serve":
            _serve(device)
            return 0
        cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
        if not cmd:
            parser.error("run needs a command")
        env = dict(os.environ)
        env.update(device.env)
        child = subprocess.Popen(cmd, env=env)
        try:
            return child.wait()
        finally:
            _stop_process(child)
    finally:
        device.stop()


def _serve(device: FakeSoundDevice) -> None:
    """Environment lines, READY, then one command per input line, each
    answered OK (or ERROR ...): tone HZ [AMPLITUDE], beats BPM [AMPLITUDE],
    silence, stop-daemon, restart-daemon (plays again what played before
    stop-daemon). Ends when standard input closes."""
    for k, v in device.env.items():
        print(f"{k}={v}", flush=True)
    print("READY", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            amplitude = float(words[2]) if len(words) > 2 else None
            if words[0] == "tone":
                device.play(tone(float(words[1]), amplitude=amplitude or 0.5))
            elif words[0] == "beats":
                device.play(beats(float(words[1]), amplitude=amplitude or 0.8))
            elif words[0] == "silence":
                device.stop_playing()
            elif words[0] == "stop-daemon":
                device.stop_daemon()
            elif words[0] == "restart-daemon":
                device.restart_daemon()
            else:
                raise ValueError("unknown command " + words[0])
        except (ValueError, IndexError) as e:
            print(f"ERROR {e}", flush=True)
            continue
        print("OK", flush=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
