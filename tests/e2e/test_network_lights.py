"""Network LED outputs against real receivers on loopback.

The sender runs in a process of its own (``network_sender_driver``, built with
the unit tests), so its console lines are read from a pipe as the server's
are. Receivers: the ``sacn`` package's for E1.31, and strict parsers for DDP
and Art-Net written from the protocols' public descriptions (light_receivers.py).

Driver frame k, LED i is (k mod 256, k // 256 mod 256, i mod 256); with an
effect, the driver feeds a scripted analysis result instead (volume 0.8, the
low third of the bands at 1, the middle at 0.5, the high at 0).
"""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
import threading
import time

import pytest

from fixtures_server import free_port
from light_receivers import ArtNetParser, DdpParser, Events, SacnReceiver, UdpReceiver

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VANTRO_PYTHON_DIR", ROOT / "build" / "python")).parent
DRIVER = BUILD / "tests" / "unit" / "hardware" / "network_sender_driver"


def pattern(k: int, leds: int) -> bytes:
    return bytes(b for i in range(leds) for b in (k % 256, (k // 256) % 256, i % 256))


def frame_number(data: bytes) -> int:
    return data[0] + 256 * data[1]


class Driver:
    def __init__(self, *args):
        self.events = Events()
        self.lines: list[str] = []
        self.proc = subprocess.Popen([str(DRIVER), *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_line(r"^ready$")

    def _pump(self):
        for line in self.proc.stdout:
            with self.events.cond:
                self.lines.append(line.rstrip("\n"))
                self.events.cond.notify_all()

    def matching(self, rx: str) -> list[str]:
        return [l for l in self.lines if re.search(rx, l)]

    def wait_line(self, rx: str, count: int = 1, timeout: float = 30.0) -> list[str]:
        return self.events.wait(lambda: (m := self.matching(rx)) and len(m) >= count and m,
                                f"{count} line(s) matching {rx!r}; lines: {self.lines[-20:]}", timeout)

    def command(self, cmd: str):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.command("stop")
            self.wait_line(r"^stopped$")
            self.proc.wait(30)
        assert self.proc.returncode == 0, self.lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def driver():
    started: list[Driver] = []

    def start(*args) -> Driver:
        d = Driver(*args)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def assert_stream(frames: list[bytes], leds: int):
    """Every frame is a whole pattern frame, newer than the one before."""
    numbers = [frame_number(f) for f in frames]
    for f, k in zip(frames, numbers):
        assert f[:3 * leds] == pattern(k, leds), f"frame {k} differs"
    assert numbers == sorted(set(numbers)), numbers


@pytest.mark.parametrize("leds", [1, 480, 481, 1000])
def test_ddp_frames_reach_a_strict_receiver(driver, leds):
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    d = driver("ddp", "127.0.0.1", port, leds)
    d.command("stream")
    frames = rx.wait_frames(10)
    d.stop()
    rx.close()
    assert not rx.errors, rx.errors[:5]
    assert all(len(f) == 3 * leds for f in frames)
    assert_stream(frames, leds)


def test_artnet_frames_reach_a_strict_receiver(driver):
    port = free_port()
    rx = UdpReceiver(port, ArtNetParser(universe=9))
    d = driver("artnet", "127.0.0.1", port, 150, "universe=9")
    d.command("stream")
    frames = rx.wait_frames(10)
    d.stop()
    rx.close()
    assert not rx.errors, rx.errors[:5]
    assert all(len(f) == 450 for f in frames)
    assert_stream(frames, 150)


def test_e131_frames_and_termination_reach_the_sacn_receiver(driver):
    port = free_port()
    rx = SacnReceiver(port, [5, 6])
    try:
        d = driver("e131", "127.0.0.1", port, 300, "universe=5")
        d.command("stream")
        # Universe 5 carries LEDs 0..169, universe 6 LEDs 170..299.
        rx.events.wait(lambda: len(rx.of(5)) >= 5 and len(rx.of(6)) >= 5, "packets on universes 5 and 6")
        d.stop()
        rx.events.wait(lambda: rx.of(5, True) and rx.of(6, True), "stream-terminated packets")
    finally:
        rx.stop()
    for universe, first, count in ((5, 0, 170), (6, 170, 130)):
        packets = rx.of(universe)
        for p in packets:
            k = p.dmxData[0] + 256 * p.dmxData[1]
            assert bytes(p.dmxData[:3 * count]) == pattern(k, 300)[3 * first:3 * (first + count)]
            assert p.sourceName == "vantro"
            assert p.priority == 100
        assert len({p.cid for p in packets}) == 1
        (term, *_) = rx.of(universe, True)
        assert not any(term.dmxData), "a stopping source leaves its LEDs dark"
    # One source: the same CID on both universes.
    assert rx.of(5)[0].cid == rx.of(6)[0].cid


def test_e131_multicast_on_loopback_reaches_the_groups_of_each_universe(driver):
    # 239.255.0.5 and 239.255.0.6, sent from the loopback interface with
    # multicast loop on, so the stream never leaves the machine.
    port = free_port()
    rx = SacnReceiver(port, [5, 6], multicast=True)
    try:
        d = driver("e131", "unused", port, 200, "universe=5", "multicast=127.0.0.1")
        d.command("stream")
        rx.events.wait(lambda: len(rx.of(5)) >= 3 and len(rx.of(6)) >= 3, "packets on both groups")
        d.stop()
        rx.events.wait(lambda: rx.of(5, True) and rx.of(6, True), "stream-terminated packets")
    finally:
        rx.stop()
    assert not d.matching("failed|could not"), d.lines
    for p in rx.of(6):
        k = p.dmxData[0] + 256 * p.dmxData[1]
        assert bytes(p.dmxData[:90]) == pattern(k, 200)[510:600]


def test_e131_source_keeps_its_cid_across_restarts(driver):
    port = free_port()
    rx = SacnReceiver(port, [1])
    try:
        cids = []
        for run in range(2):
            before = len(rx.of(1))
            d = driver("e131", "127.0.0.1", port, 10, "universe=1")
            d.command("stream")
            rx.events.wait(lambda: len(rx.of(1)) >= before + 3, f"packets of run {run}")
            cids.append(rx.of(1)[-1].cid)
            d.stop()
    finally:
        rx.stop()
    assert cids[0] == cids[1]


@pytest.mark.parametrize("leds", [60, 1000])
def test_receiver_that_goes_away_and_comes_back_gets_frames_again(driver, leds):
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    d = driver("ddp", "127.0.0.1", port, leds)
    d.command("stream")
    rx.wait_frames(5)
    rx.close()
    # The kernel answers for the missing receiver; the sender says so once.
    refused = r"^failed to send frames to ddp://127\.0\.0\.1:%d: Connection refused$" % port
    d.wait_line(refused)
    d.wait_line(r"repeated \d+ more times")
    back = UdpReceiver(port, DdpParser(resync=True))
    frames = back.wait_frames(10)
    d.wait_line(r"^failed to send frames to ddp://127\.0\.0\.1:%d: ended after \d+ times$" % port)
    d.stop()
    back.close()
    assert len(d.matching(refused)) == 1, d.lines
    assert not back.errors, back.errors[:5]
    assert_stream(frames, leds)


def test_name_that_does_not_resolve_is_reported_once_and_retried(driver):
    d = driver("ddp", "no-such-host.invalid", 4048, 10)
    d.command("stream")
    first = r"^could not resolve ddp://no-such-host\.invalid:4048: (?!repeated)"
    d.wait_line(first)
    d.wait_line(r"^could not resolve ddp://no-such-host\.invalid:4048: repeated \d+ more times$", timeout=60)
    d.stop()
    assert len(d.matching(first)) == 1, d.lines


@pytest.mark.parametrize("options, pixel", [
    (["effect=color"], (255, 127, 0)),           # the single-colour mapping on every LED
    (["effect=color", "max_brightness=100"], (100, 49, 0)),
    (["effect=color", "gamma=2"], (255, 63, 0)),
])
def test_frames_for_a_scripted_input(driver, options, pixel):
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    d = driver("ddp", "127.0.0.1", port, 500, *options)
    d.command("stream")
    frames = rx.wait_frames(5)
    d.stop()
    rx.close()
    assert not rx.errors, rx.errors[:5]
    assert all(f == bytes(pixel) * 500 for f in frames), frames[0][:12]


def test_delay_holds_frames_back(driver):
    port = free_port()
    rx = UdpReceiver(port, DdpParser())
    d = driver("ddp", "127.0.0.1", port, 10, "effect=color", "delay_ms=400")
    started = time.monotonic()
    d.command("stream")
    rx.wait_frames(10)
    # A lower bound only: a loaded machine can make frames later, never earlier.
    assert rx.first_frame_at - started >= 0.4
    d.stop()
    rx.close()
    assert not rx.errors, rx.errors[:5]
