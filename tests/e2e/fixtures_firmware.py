"""Fixtures: the LED controller firmware on a simulated board.

The firmware (firmware/led_controller) is built for the ATmega328P with the
AVR toolchain and run in simavr by ``board-sim`` (firmware/sim), whose UART is
a pseudo-terminal: the server, or a test, opens ``board.path`` as it would a
USB serial port. Both are built by ``make -C firmware`` once per session.

``board-sim`` reports, one line each, every byte into and out of the board's
UART and every WS2812 frame decoded from the strip pins (see its header).
``SimulatedBoard`` collects them: ``rx`` and ``tx`` (bytes), ``frames``
(dicts), with ``wait_for`` to await a condition on them.

Colours on the wire of a WS2812 strip are green, red, blue; the firmware maps
the host's colour (c0, c1, c2) to red, green, blue, so ``frame_color`` gives
the host's triple back.
"""
from __future__ import annotations

import os
import pathlib
import select
import subprocess
import threading
import time
import tty

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIRMWARE_BUILD = ROOT / "build" / "firmware"

CONNECT, ALREADY_CONNECTED, INIT, DATA, ACK, ERROR = range(6)


def tool_env() -> dict:
    """The environment for the toolchain and the simulator: without the
    sanitizer runtimes a sanitizer run preloads for the server's module."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def parse_frame(line: str) -> dict:
    """'frame pin=6 leds=60 grb=00,ff,80 ... low=562..1312 ...' -> dict with
    ints, (min, max) pairs and the grb bytes."""
    frame = {}
    for field in line.split()[1:]:
        key, value = field.split("=", 1)
        if key == "grb":
            frame[key] = tuple(int(v, 16) for v in value.split(","))
        elif ".." in value:
            lo, hi = value.split("..")
            frame[key] = (int(lo), int(hi))
        else:
            frame[key] = int(value)
    return frame


def frame_color(frame: dict) -> tuple[int, int, int]:
    g, r, b = frame["grb"]
    return (r, g, b)


class SimulatedBoard:
    def __init__(self, firmware: pathlib.Path, sim: pathlib.Path):
        self.lock = threading.Condition()
        self.rx = bytearray()  # host -> board, as the UART delivered them
        self.tx = bytearray()  # board -> host
        self.frames: list[dict] = []
        self.other: list[str] = []
        self.errors: list[str] = []  # the simulator's own messages
        self.proc = subprocess.Popen([str(sim), str(firmware)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=tool_env())
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "pty":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"board-sim did not start: {first!r}")
        self.path = first[1]
        self._reader = threading.Thread(target=self._read, name="board-sim output", daemon=True)
        self._reader.start()
        # Read as well, so that a chatty simulator never blocks on a full pipe.
        self._err_reader = threading.Thread(target=self._read_errors, name="board-sim errors", daemon=True)
        self._err_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, rest = line.strip().partition(" ")
            with self.lock:
                if kind == "rx":
                    self.rx.append(int(rest, 16))
                elif kind == "tx":
                    self.tx.append(int(rest, 16))
                elif kind == "frame":
                    self.frames.append(parse_frame(line))
                else:
                    self.other.append(line)
                self.lock.notify_all()

    def _read_errors(self):
        for line in self.proc.stderr:
            with self.lock:
                self.errors.append(line.rstrip("\n"))

    def wait_for(self, predicate, timeout: float = 30.0):
        """Waits until predicate(self) is true (called under the lock);
        returns its last value."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate(self)
                left = deadline - time.monotonic()
                if value or left <= 0:
                    return value
                self.lock.wait(left)

    def frames_on(self, pin: int) -> list[dict]:
        with self.lock:
            return [f for f in self.frames if f["pin"] == pin]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=10)
        self._err_reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class HostEnd:
    """A test playing the host on the board's terminal."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def send(self, data: bytes):
        os.write(self.fd, data)

    def read(self, n: int, timeout: float = 10.0) -> bytes:
        """Up to n bytes, fewer if the board falls silent for `timeout`."""
        got = b""
        while len(got) < n:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                break
            got += os.read(self.fd, n - len(got))
        return got

    def silent_for(self, seconds: float) -> bool:
        ready, _, _ = select.select([self.fd], [], [], seconds)
        return not ready

    def close(self):
        os.close(self.fd)


@pytest.fixture(scope="session")
def firmware_build():
    """Builds the firmware and the simulated board (once); returns the
    directory holding led_controller.elf and board-sim."""
    result = subprocess.run(["make", "-C", str(ROOT / "firmware"), f"BUILD={FIRMWARE_BUILD}", "firmware", "sim"],
                            capture_output=True, text=True, env=tool_env())
    if result.returncode != 0:
        pytest.fail("firmware build failed:\n" + result.stdout[-4000:] + result.stderr[-4000:])
    return FIRMWARE_BUILD


@pytest.fixture
def simulated_board(firmware_build):
    """A freshly reset board running the firmware; stopped after the test."""
    board = SimulatedBoard(firmware_build / "led_controller.elf", firmware_build / "board-sim")
    yield board
    board.close()
    assert board.proc.returncode == 0, f"the simulated board failed: {board.errors}"
    assert board.errors == [], board.errors


@pytest.fixture
def host_end(simulated_board):
    host = HostEnd(simulated_board.path)
    yield host
    host.close()
