"""The `vantro` command end to end: `start` as users run it (real server
process, real gRPC client, Ctrl-C), `analyze` over WAV files of every
supported encoding, and `devices` over a hermetic ALSA configuration."""
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import grpc
import numpy as np
import pytest

from fixtures_server import BUILD_PYTHON, ROOT, free_port

sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "scripts"))

from vantro_cli import wav  # noqa: E402

RATE = 44100
BPM = 128


def cli_env(extra: dict | None = None) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(BUILD_PYTHON).resolve()), str(ROOT / "python")])
    env["PYTHONUNBUFFERED"] = "1"
    env.update(extra or {})
    return env


def run_cli(*args, env=None, cwd=None, timeout=120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "vantro_cli", *map(str, args)], capture_output=True, text=True,
                          env=cli_env(env), cwd=cwd, timeout=timeout)


# ---- WAV files, written here independently of the reader under test ----

def beat_track(seconds: float, bpm: float = BPM, rate: int = RATE) -> np.ndarray:
    """Stereo float frames: a falling-pitch thump on every beat."""
    n = int(seconds * rate)
    out = np.zeros(n)
    t = np.arange(int(0.3 * rate)) / rate
    thump = np.sin(2 * np.pi * np.cumsum(50 + 100 * np.exp(-t / 0.03)) / rate) * np.exp(-t / 0.1)
    beat = 60.0 * rate / bpm
    for k in range(int(n / beat) + 1):
        start = int(round(k * beat))
        m = min(len(thump), n - start)
        if m > 0:
            out[start:start + m] += 0.8 * thump[:m]
    return np.stack([out, 0.9 * out], axis=1)


def encode(frames: np.ndarray, kind: str) -> tuple[int, int, bytes]:
    """(format tag, bits, little-endian sample bytes) for one encoding;
    integers are full scale at 2^(bits-1), as usual."""
    x = frames.reshape(-1)
    if kind == "float32":
        return 3, 32, x.astype("<f4").tobytes()
    bits = {"int16": 16, "int24": 24, "int32": 32}[kind]
    full = 2.0 ** (bits - 1)
    v = np.clip(np.round(x * full), -full, full - 1).astype("<i8")
    if bits == 16:
        return 1, 16, v.astype("<i2").tobytes()
    if bits == 32:
        return 1, 32, v.astype("<i4").tobytes()
    return 1, 24, v.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()


def write_wav(path, tag: int, bits: int, channels: int, data: bytes, rate: int = RATE, extensible: bool = False,
              extra_chunk: bool = False, data_chunk: bool = True) -> pathlib.Path:
    block = channels * bits // 8
    if extensible:
        guid = struct.pack("<H", tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 3) + guid
    else:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE"
    if extra_chunk:
        body += b"LIST" + struct.pack("<I", 3) + b"abc\x00"  # odd size, padded
    body += b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if data_chunk:
        body += b"data" + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")
    path = pathlib.Path(path)
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return path


ENCODINGS = [  # (name, kind, extensible, description in the header line)
    ("int16", "int16", False, "16-bit integer"),
    ("int24", "int24", False, "24-bit integer"),
    ("int32", "int32", False, "32-bit integer"),
    ("float32", "float32", False, "32-bit float"),
    ("int24-extensible", "int24", True, "24-bit integer"),
    ("float32-extensible", "float32", True, "32-bit float"),
]


@pytest.mark.parametrize("name,kind,extensible,_desc", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_wav_reader_returns_the_samples_of_every_encoding(tmp_path, name, kind, extensible, _desc):
    frames = np.random.default_rng(5).uniform(-1, 1, (5001, 3))
    frames[:4] = [[-1, 1 - 2 ** -23, 0], [0.5, -0.5, 2 ** -14], [-2 ** -14, 0.25, -0.25], [0.999, -0.999, 0]]
    tag, bits, data = encode(frames, kind)
    path = write_wav(tmp_path / f"{name}.wav", tag, bits, 3, data, extensible=extensible, extra_chunk=True)
    info = wav.read_info(path)
    assert (info.sample_rate, info.channels, info.bits, info.frames) == (RATE, 3, bits, 5001)
    # Blocks of an odd size cross every boundary the decoder could get wrong.
    got = np.concatenate(list(wav.blocks(path, info, 777)))
    assert got.dtype == np.float32 and got.shape == (5001, 3)
    step = 2.0 ** -15 if bits == 16 else 2.0 ** -22
    np.testing.assert_allclose(got, frames, rtol=0, atol=step)


@pytest.mark.parametrize("name,kind,extensible,desc", ENCODINGS, ids=[e[0] for e in ENCODINGS])
def test_analyze_prints_tempo_per_window_median_and_bands(tmp_path, name, kind, extensible, desc):
    tag, bits, data = encode(beat_track(25.0), kind)
    path = write_wav(tmp_path / f"{name}.wav", tag, bits, 2, data, extensible=extensible)
    r = run_cli("analyze", path)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith(f"{path}: 44100 Hz, 2 channels, {desc}, 0:25 (1102500 frames)\n")
    # Two whole ten-second windows; the last five seconds make no window.
    assert re.findall(r"^\s+(\d+:\d\d) – (\d+:\d\d)\s+(.*)$", out, re.M) == [
        ("0:00", "0:10", f"{BPM} BPM"), ("0:10", "0:20", f"{BPM} BPM")]
    assert re.search(rf"^\s+median\s+{BPM} BPM$", out, re.M)
    # The beat tracker after 10, 20 and 25 s of audio: the tempo within 4 %
    # and a confidence.
    beats = re.findall(r"^\s+at (\d+:\d\d)\s+([\d.]+) BPM, confidence ([\d.]+)", out, re.M)
    assert [b[0] for b in beats] == ["0:10", "0:20", "0:25"], out
    for _, bpm, confidence in beats:
        assert abs(float(bpm) - BPM) <= 0.04 * BPM and 0.35 <= float(confidence) <= 1.0
    rows = re.findall(r"^\s+(\d+)\s+(\d+) –\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+█+$", out, re.M)
    assert [int(row[0]) for row in rows] == list(range(24))
    assert (int(rows[0][1]), int(rows[23][2])) == (200, 12000)
    for row in rows:
        mean, p90, peak = map(float, row[3:])
        assert 0 < mean <= peak <= 1.02 and p90 <= peak
    assert "guessed" not in out  # the server's tempo line is no part of the report
    assert r.stderr == ""


@pytest.mark.parametrize("signal", ["silence", "sine-440"])
def test_analyze_finds_no_tempo_without_beats(tmp_path, signal):
    t = np.arange(12 * RATE) / RATE
    mono = np.zeros_like(t) if signal == "silence" else 0.5 * np.sin(2 * np.pi * 440.0 * t)
    tag, bits, data = encode(np.stack([mono, mono], axis=1), "int16")
    r = run_cli("analyze", write_wav(tmp_path / f"{signal}.wav", tag, bits, 2, data))
    assert r.returncode == 0, r.stderr
    assert re.findall(r"^\s+(\d+:\d\d) – (\d+:\d\d)\s+(.*)$", r.stdout, re.M) == [
        ("0:00", "0:10", "no tempo (did not find sufficient matches)")]
    assert "median: no tempo found" in r.stdout
    assert "BPM" not in r.stdout
    assert re.search(r"^\s+at 0:10\s+no steady beat \(confidence [\d.]+\)$", r.stdout, re.M)
    if signal == "sine-440":
        # The band table shows the tone where it is: bands 1 (301 to 536 Hz)
        # and 2 (412 to 675 Hz) hold 440 Hz; none of those that hold 880 Hz
        # (4 and 5) or 1320 Hz (6 and 7) shows it.
        rows = re.findall(r"^\s+(\d+)\s+(\d+) –\s+(\d+)\s+([\d.]+)\s", r.stdout, re.M)
        means = {int(row[0]): float(row[3]) for row in rows}
        assert len(means) == 24
        assert min(means[1], means[2]) > 0.5, means
        assert max(v for band, v in means.items() if band not in (1, 2)) < 0.05, means


@pytest.mark.parametrize("seconds,expected", [
    (1.0, ["no tempo (did not find sufficient matches)", "median: no tempo found", "band"]),
    (0.02, ["shorter than one analysis window (2048 frames)"]),
], ids=["one-second", "shorter-than-a-window"])
def test_analyze_short_files(tmp_path, seconds, expected):
    tag, bits, data = encode(beat_track(seconds), "int16")
    r = run_cli("analyze", write_wav(tmp_path / "short.wav", tag, bits, 2, data))
    assert r.returncode == 0, r.stderr
    for text in expected:
        assert text in r.stdout


def test_analyze_shows_progress_when_asked(tmp_path):
    tag, bits, data = encode(beat_track(12.0), "int16")
    path = write_wav(tmp_path / "p.wav", tag, bits, 2, data)
    shown = run_cli("analyze", "--progress", path)
    assert shown.returncode == 0 and "analysing [" in shown.stderr and "100.0%" in shown.stderr
    # Not a terminal: no bar unless asked.
    quiet = run_cli("analyze", path)
    assert quiet.returncode == 0 and quiet.stderr == ""


def bad_files(tmp):
    tmp = pathlib.Path(tmp)
    pcm8 = write_wav(tmp / "8bit.wav", 1, 8, 2, bytes(400))
    f64 = write_wav(tmp / "f64.wav", 3, 64, 2, bytes(1600))
    alaw = write_wav(tmp / "alaw.wav", 6, 8, 1, bytes(100))
    nodata = write_wav(tmp / "nodata.wav", 1, 16, 2, b"", data_chunk=False)
    empty = write_wav(tmp / "empty.wav", 1, 16, 2, b"")
    text = tmp / "notes.wav"
    text.write_text("not audio at all\n")
    return [
        (tmp / "missing.wav", "no such file"),
        (tmp, "is a folder, not a WAV file"),
        (text, "not a WAV file (no RIFF/WAVE header)"),
        (pcm8, "unsupported sample format: 8-bit integer (supported: 16-, 24- or 32-bit integer or 32-bit float samples)"),
        (f64, "unsupported sample format: 64-bit float"),
        (alaw, "unsupported sample format: A-law"),
        (nodata, "no data chunk"),
        (empty, "the file holds no audio frames"),
    ]


def test_analyze_reports_bad_files_clearly(tmp_path):
    for path, message in bad_files(tmp_path):
        r = run_cli("analyze", path)
        assert r.returncode == 1, (path, r.stdout, r.stderr)
        assert r.stderr.startswith(f"vantro: error: {path}: {message}"), r.stderr
        assert "Traceback" not in r.stderr
        assert r.stdout == ""


# ---- vantro start ----

class CliServer:
    """`vantro start ...` (or another command) in a process of its own; lines
    are collected as they come."""

    def __init__(self, *args, cwd=None, env=None, command="start"):
        self.proc = subprocess.Popen([sys.executable, "-m", "vantro_cli", command, *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=cli_env(env), cwd=cwd)
        self.lines: list[str] = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, pattern: str, timeout: float = 30.0) -> str:
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.cond.wait(0.2)):
                    raise AssertionError(f"no line matching {pattern!r}: {self.lines}")
                self.cond.wait(left)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def cli_server():
    started = []

    def start(*args, **kw):
        s = CliServer(*args, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()


def test_start_serves_the_project_application_from_anywhere_and_stops_on_ctrl_c(cli_server, pb, tmp_path):
    port, fport = free_port(), free_port()
    server = cli_server("--host", "127.0.0.1", "--port", port, "--frontend-port", fport, cwd=tmp_path)
    served = server.wait_for(r"^vantro: serving ")
    assert served == f"vantro: serving {ROOT / 'www' / 'build'}"
    opened = server.wait_for(rf"^vantro: open http://127\.0\.0\.1:{fport}/\?api=:{port}#key=\S+ "
                             r"\(Ctrl-C stops the server\)$")
    key = re.search(r"#key=(\S+)", opened).group(1)
    assert re.fullmatch(r"[A-Za-z0-9_-]{32,}", key), "a fresh random key, safe in an address"
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        controller = pb.remote_grpc.RemoteControllerStub(ch)
        # Only the printed address controls; anyone else can watch.
        with pytest.raises(grpc.RpcError) as refused:
            controller.GetSessions(pb.remote.GetSessionsRequest(), timeout=10)
        assert refused.value.code() == grpc.StatusCode.UNAUTHENTICATED
        sessions = controller.GetSessions(pb.remote.GetSessionsRequest(), timeout=10,
                                          metadata=[("authorization", f"Bearer {key}")])
        assert list(sessions.sessions) == []
        viewer = pb.remote_grpc.RemoteViewerStub(ch).Connect(pb.remote.ViewerConnectRequest(), timeout=10)
        assert next(viewer).HasField("assignment")
        viewer.cancel()
    server.proc.send_signal(signal.SIGINT)
    assert server.proc.wait(timeout=30) == 0
    server.wait_for(r"^vantro: stopping$")
    assert not any("Traceback" in line for line in server.lines)
    assert [line for line in server.lines if key in line] == [opened], "the key is printed once, in the address"


def test_start_without_a_control_key_lets_anyone_control(cli_server, pb, tmp_path):
    port, fport = free_port(), free_port()
    server = cli_server("--host", "127.0.0.1", "--port", port, "--frontend-port", fport, "--no-control-key",
                        cwd=tmp_path)
    server.wait_for(rf"^vantro: open http://127\.0\.0\.1:{fport}/\?api=:{port} \(Ctrl-C stops the server\)$")
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        sessions = pb.remote_grpc.RemoteControllerStub(ch).GetSessions(pb.remote.GetSessionsRequest(), timeout=10)
        assert list(sessions.sessions) == []
    assert not any("#key=" in line for line in server.lines)


def test_start_passes_its_options_to_the_server(cli_server, pb, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<p>vantro test page</p>")
    port, fport = free_port(), free_port()
    server = cli_server("--host", "127.0.0.1", "--port", port, "--frontend-port", fport, "--frontend-dir", site,
                        "--max-sessions", 1, "--viewer-timeout", 7, "--session-idle-timeout", 1)
    server.wait_for(r"^vantro: open ")
    page = urllib.request.urlopen(f"http://127.0.0.1:{fport}/", timeout=10).read()
    assert page == b"<p>vantro test page</p>"
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        viewer = pb.remote_grpc.RemoteViewerStub(ch)
        first = viewer.Connect(pb.remote.ViewerConnectRequest(), timeout=10)
        assert next(first).HasField("assignment")
        second = viewer.Connect(pb.remote.ViewerConnectRequest(), timeout=10)
        with pytest.raises(grpc.RpcError) as e:
            next(second)
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE
        assert e.value.details() == "maximum number of sessions (1) exceeded"
        first.cancel()
    # The one session goes a second after its viewer left.
    server.wait_for(r'^session "[a-z]{4}" idle for 1 s: torn down$')
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=30) == 0


def test_start_refuses_a_busy_port_and_bad_options(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        r = run_cli("start", "--host", "127.0.0.1", "--port", port, "--frontend-port", free_port(),
                    "--frontend-dir", tmp_path, timeout=30)
    assert r.returncode == 1
    assert r.stderr.startswith(f"vantro: error: cannot listen on 127.0.0.1:{port}: ")
    for args, message in [(["--port", "70000"], "not a TCP port: '70000'"),
                          (["--max-viewers", "0"], "must be at least 1: '0'"),
                          (["--viewer-timeout", "soon"], "not a whole number: 'soon'"),
                          (["--session-idle-timeout", "-1"], "must be between 0 and 1e9 seconds: '-1'"),
                          (["--session-idle-timeout", "later"], "not a number of seconds: 'later'")]:
        r = run_cli("start", *args, timeout=30)
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)


# ---- vantro show ----

def test_show_drives_its_light_outputs_and_stops_on_ctrl_c(cli_server, fake_sound, sound):
    from light_receivers import DdpParser, UdpReceiver

    fake_sound.play(sound.tone(110, amplitude=0.9))
    api, first, second = free_port(), free_port(), free_port()
    receivers = [UdpReceiver(p, DdpParser()) for p in (first, second)]
    show = cli_server("--port", api, "--lights", f"ddp://127.0.0.1:{first}?leds=30&effect=spectrum",
                      "--lights", f"ddp://127.0.0.1:{second}?leds=5&max_brightness=0",
                      command="show", env=fake_sound.env)
    show.wait_for(r"^vantro: show running in session \S+: 2 light output\(s\) \(Ctrl-C stops it\)$")
    show.wait_for(rf"^light output: ddp://127\.0\.0\.1:{first}, 30 LEDs, effect spectrum$")
    lit = receivers[0].events.wait(lambda: (frames := [f for f in receivers[0].frames if any(f)])[9:] and frames,
                                   "10 lit frames")
    assert all(len(f) == 90 for f in lit)
    dark = receivers[1].wait_frames(10)
    assert not any(any(f) for f in dark), "the second output's own settings apply to it"
    # Each output's state, as the server describes it, is reported when it changes.
    show.wait_for(rf"^vantro: lights ddp://127\.0\.0\.1:{first}: running$")

    show.proc.send_signal(signal.SIGINT)
    assert show.proc.wait(timeout=60) == 0, show.lines
    show.wait_for(r"^vantro: stopping the show$")
    show.wait_for(r"^vantro: stopping$")  # the server's own line: it was stopped, not killed
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", api), timeout=5).close()
    assert not any("Traceback" in line for line in show.lines), show.lines
    for rx in receivers:
        rx.close()
        assert not rx.errors, rx.errors[:5]


def test_show_ends_its_e131_streams_on_ctrl_c(cli_server, fake_sound, sound):
    from light_receivers import SacnReceiver

    fake_sound.play(sound.tone(110, amplitude=0.9))
    port = free_port()
    rx = SacnReceiver(port, [7])
    try:
        show = cli_server("--lights", f"e131://127.0.0.1:{port}?leds=10&universe=7", command="show",
                          env=fake_sound.env)
        rx.events.wait(lambda: len(rx.of(7)) >= 3, "packets on universe 7")
        show.proc.send_signal(signal.SIGINT)
        assert show.proc.wait(timeout=60) == 0, show.lines
        rx.events.wait(lambda: rx.of(7, True), "stream-terminated packets")
    finally:
        rx.stop()
    assert not any("warning: light connection" in line for line in show.lines), show.lines


def test_show_tempo_lines_follow_the_beat_tracker_without_repeating():
    from types import SimpleNamespace as Beat

    from vantro_cli.show import TempoLines

    def beat(bpm, confidence=0.6, second=0.0):
        return Beat(steady=bpm > 0, bpm=bpm, confidence=confidence, second_bpm=second)

    steps = [  # (time, result, line printed)
        (0.0, beat(0, 0.05), "vantro: beat tracker: no steady beat (confidence 0.05)"),  # the first at once
        (0.5, beat(0, 0.10), None),
        (2.0, beat(120.2), None),                   # found: shown once it has held a second
        (2.5, beat(0, 0.2), None),                  # a dip back
        (2.6, beat(120.4), None),                   # restarts the second
        (3.6, beat(120.1, 0.7, 60.0), "vantro: beat tracker: 120.1 BPM, confidence 0.70, second best 60.0 BPM"),
        (9.0, beat(120.9), None),                   # within 1 BPM of the line: the same tempo
        (9.5, beat(121.3), None),                   # moved: waits
        (10.6, beat(121.4), "vantro: beat tracker: 121.4 BPM, confidence 0.60"),
        (11.0, beat(0, 0.12), None),
        (12.0, beat(0, 0.15), "vantro: beat tracker: no steady beat (confidence 0.15)"),
        (30.0, beat(0, 0.01), None),                # still none: nothing new to say
    ]
    lines = TempoLines()
    for now, result, line in steps:
        assert lines.update(result, now) == line, now


def test_show_pulse_output_and_tempo_follow_the_beat_tracker(cli_server, fake_sound, sound):
    from light_receivers import DdpParser, UdpReceiver, regular_flashes

    fake_sound.play(sound.beats(100, amplitude=0.9))
    pulse, spectrum = free_port(), free_port()
    rx = UdpReceiver(pulse, DdpParser())
    show = cli_server("--tempo", "--lights", f"ddp://127.0.0.1:{pulse}?leds=12&effect=pulse",
                      "--lights", f"ddp://127.0.0.1:{spectrum}?leds=12&effect=spectrum",
                      command="show", env=fake_sound.env)
    show.wait_for(r"^vantro: show running in session \S+: 2 light output\(s\) \(Ctrl-C stops it\)$")
    # The beat tracker's tempo with its confidence, beside the tempo
    # detector's line; the tracker may try another metrical level first.
    show.wait_for(r"^vantro: beat tracker: (9[6-9]|10[0-4])\.\d BPM, confidence (0\.(2[5-9]|[3-9]\d)|1\.00)",
                  timeout=90)
    show.wait_for(r"^guessed .* BPM$")
    # The pulse output flashes on the tracked beats, one every 0.6 s.
    rx.events.wait(lambda: regular_flashes(rx, 0.6, 4), "four flashes 0.6 s apart", timeout=90)
    show.proc.send_signal(signal.SIGINT)
    assert show.proc.wait(timeout=60) == 0, show.lines
    rx.close()
    assert not rx.errors, rx.errors[:5]
    assert not any("Traceback" in line for line in show.lines), show.lines


def test_show_refuses_bad_light_urls(fake_sound):
    cases = [
        # The form is checked before a server starts...
        ("ddp://127.0.0.1?leds=many", "vantro: error: --lights ddp://127.0.0.1?leds=many: "
                                      "leds must be a whole number (got 'many')"),
        ("ddp://127.0.0.1?leds=3&colour=red", "vantro: error: --lights ddp://127.0.0.1?leds=3&colour=red: "
                                              "colour is not a light setting"),
        # ...the values by the server, which then stops.
        ("ddp://127.0.0.1?leds=0", "vantro: error: --lights ddp://127.0.0.1?leds=0: "
                                   'lights.network.leds must be a whole number from 1 to 65535 (got "0")'),
    ]
    for url, message in cases:
        r = run_cli("show", "--lights", url, env=fake_sound.env, timeout=120)
        assert r.returncode == 2, (url, r.stdout, r.stderr)
        assert message in r.stderr, (url, r.stderr)
        assert "Traceback" not in r.stderr


# ---- vantro devices ----

def test_devices_lists_capture_and_playback_devices(tmp_path):
    import fake_sound

    raw = tmp_path / "in.raw"
    raw.write_bytes(bytes(4096))
    conf = fake_sound.write_alsa_config(tmp_path / "asound.conf", {
        "default": fake_sound.file_pcm(str(raw), description="Test capture source"),
        "vantro_speaker": fake_sound.null_pcm("Test speaker", ioid="Output"),
    })
    r = run_cli("devices", env={"ALSA_CONFIG_PATH": str(conf)}, timeout=60)
    assert r.returncode == 0, r.stderr
    capture, playback = r.stdout.split("Playback devices")[:2]
    assert "Capture devices" in capture
    assert re.search(r"^  default\s+Test capture source", capture, re.M)
    assert "vantro_speaker" not in capture
    assert re.search(r"^  vantro_speaker\s+Test speaker", playback, re.M)
