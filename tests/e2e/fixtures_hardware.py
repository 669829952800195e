"""Fixtures: an emulated LED controller on a pseudo-terminal.

The emulator plays the controller firmware: it answers the handshake, echoes
the strip configuration, acknowledges it and every colour frame, and records
everything the server sent. The server opens ``device.path``, a symbolic link
to the terminal's slave end, so the path stays the same when the device is
pulled (``vanish``) and plugged in again (``restore``), as a USB serial node
does.

Two facts of pseudo-terminals shape it:
- the emulator keeps its own copy of the slave end open; without it, reads of
  the master end fail with EIO until the server has opened the slave;
- when the device vanishes, the server's end sees a hang-up (POLLHUP, reads
  returning 0 or EIO), which the server treats as a disconnect.

The server uses the real time-outs: after the handshake it waits 1 s and
then drains until the device has been silent for 10 s, so a connection takes
at least 11 s before the strips are configured. Wait generously.

Usage::

    def test_lights(led_device):
        ... ConnectLightsToAudioAnalyzer with lights.serial_port = led_device.path
        assert led_device.wait_for(lambda d: d.configurations, timeout=40)
        assert led_device.wait_for_colors(10, timeout=20)
        assert led_device.colors[:5] == [(0, 0, 0)] * 5

``make_led_device(**script)`` builds emulators with other behaviour (see
LedDeviceEmulator for the options).
"""
from __future__ import annotations

import os
import pathlib
import select
import struct
import tempfile
import threading
import time
import tty

import pytest

CONNECT, ALREADY_CONNECTED, INIT, DATA, ACK, ERROR = range(6)


class _HostDecoder:
    """Decodes the host's byte stream as the firmware reads it; bytes may
    arrive in any split."""

    def __init__(self):
        self.state = "idle"
        self.pending = bytearray()
        self.num_strips = 0
        self.strip = 0

    def feed(self, chunk: bytes):
        """Yields events: ("connect",), ("num_strips", n, raw),
        ("pin", i, pin, raw), ("num_lights", i, n, raw, done),
        ("color", (c0, c1, c2)), ("unknown", byte)."""
        for b in chunk:
            if self.state == "idle":
                if b == CONNECT:
                    yield ("connect",)
                elif b == INIT:
                    self.state = "num_strips"
                elif b == DATA:
                    self.state = "color"
                else:
                    yield ("unknown", b)
            elif self.state == "num_strips":
                self.pending.append(b)
                if len(self.pending) == 4:
                    raw = bytes(self.pending)
                    self.pending.clear()
                    self.num_strips = struct.unpack("<i", raw)[0]
                    self.strip = 0
                    self.state = "pin" if self.num_strips > 0 else "idle"
                    yield ("num_strips", self.num_strips, raw)
            elif self.state == "pin":
                self.state = "num_lights"
                yield ("pin", self.strip, struct.unpack("<b", bytes([b]))[0], bytes([b]))
            elif self.state == "num_lights":
                self.pending.append(b)
                if len(self.pending) == 4:
                    raw = bytes(self.pending)
                    self.pending.clear()
                    i = self.strip
                    self.strip += 1
                    done = self.strip >= self.num_strips
                    self.state = "idle" if done else "pin"
                    yield ("num_lights", i, struct.unpack("<i", raw)[0], raw, done)
            elif self.state == "color":
                self.pending.append(b)
                if len(self.pending) == 3:
                    color = tuple(self.pending)
                    self.pending.clear()
                    self.state = "idle"
                    yield ("color", color)


class LedDeviceEmulator:
    """The firmware of an LED controller behind a pseudo-terminal.

    Options (the script):
      connect_answers: answers to successive CONNECTs, the last one repeating;
        None is silence. (1,) is a device that is ready at once; (0,) one that
        never is.
      after_connect: bytes sent right after ALREADY_CONNECTED (start-up
        chatter, which the host drains).
      before_ack: bytes sent before every ACK (e.g. bytes([ERROR])).
      ack_colors: acknowledge colour frames.

    Observations (read under ``lock``, or through ``wait_for``): ``received``
    (every byte from the host), ``events``, ``colors`` (with
    ``color_times``: time.monotonic() when each one's bytes were read),
    ``connects``,
    ``configurations`` (a list with one list of (pin, num_lights) per
    completed configuration).
    """

    def __init__(self, directory: str | os.PathLike, connect_answers=(ALREADY_CONNECTED,),
                 after_connect: bytes = b"", before_ack: bytes = b"", ack_colors: bool = True):
        self.path = str(pathlib.Path(directory) / "tty")
        self.connect_answers = list(connect_answers)
        self.after_connect = bytes(after_connect)
        self.before_ack = bytes(before_ack)
        self.ack_colors = ack_colors
        self.lock = threading.Condition()
        self.received = bytearray()
        self.events: list[tuple] = []
        self.colors: list[tuple[int, int, int]] = []
        self.color_times: list[float] = []
        self.connects = 0
        self.configurations: list[list[tuple[int, int]]] = []
        self._master = self._slave = None
        self._wake_r = self._wake_w = None
        self._thread = None
        self.restore()

    # -- life of the terminal --------------------------------------------

    def restore(self):
        """Plugs the device in: a new terminal appears behind ``path``."""
        if self._thread is not None:
            return
        # openpty returns both ends: keeping the slave open is what makes the
        # master readable before the server has opened it.
        master, slave = os.openpty()
        tty.setraw(slave)  # no echo, no CR/LF translation, from the first byte
        os.set_blocking(master, False)
        slave_name = os.ttyname(slave)
        self._master, self._slave = master, slave
        self._wake_r, self._wake_w = os.pipe()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        os.symlink(slave_name, self.path)
        self._thread = threading.Thread(target=self._run, args=(master, self._wake_r),
                                        name="led device emulator", daemon=True)
        self._thread.start()

    def vanish(self):
        """Pulls the device out: the terminal closes (the server sees a
        hang-up) and ``path`` no longer exists."""
        if self._thread is None:
            return
        os.write(self._wake_w, b"x")
        self._thread.join()
        self._thread = None
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        for fd in (self._slave, self._master, self._wake_r, self._wake_w):
            os.close(fd)
        self._master = self._slave = self._wake_r = self._wake_w = None

    def close(self):
        self.vanish()

    # -- observation ------------------------------------------------------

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

    def wait_for_colors(self, n: int, timeout: float = 30.0) -> bool:
        return bool(self.wait_for(lambda d: len(d.colors) >= n, timeout))

    # -- the firmware ---------------------------------------------------------

    def _run(self, master: int, wake: int):
        decoder = _HostDecoder()
        connect_index = 0
        poller = select.poll()
        poller.register(master, select.POLLIN)
        poller.register(wake, select.POLLIN)
        while True:
            ready = dict(poller.poll())
            if wake in ready:
                return
            if master not in ready:
                continue
            try:
                chunk = os.read(master, 256)
                read_at = time.monotonic()
            except BlockingIOError:
                continue
            except OSError:
                return  # cannot happen while the slave copy is open; never spin
            if not chunk:
                return
            with self.lock:
                self.received += chunk
            for event in decoder.feed(chunk):
                reply = bytearray()
                configured = None
                kind = event[0]
                if kind == "connect":
                    answers = self.connect_answers
                    answer = answers[min(connect_index, len(answers) - 1)] if answers else None
                    connect_index += 1
                    if answer is not None:
                        reply.append(answer)
                        if answer == ALREADY_CONNECTED:
                            reply += self.after_connect
                elif kind == "num_strips":
                    reply += event[2]
                    if event[1] <= 0:
                        configured = []
                elif kind == "pin":
                    reply += event[3]
                elif kind == "num_lights":
                    reply += event[3]
                    if event[4]:
                        configured = True
                ack = configured is not None or (kind == "color" and self.ack_colors)
                if ack:
                    reply += self.before_ack
                    reply.append(ACK)
                with self.lock:
                    self.events.append(event)
                    if kind == "connect":
                        self.connects += 1
                    elif kind == "color":
                        self.colors.append(event[1])
                        self.color_times.append(read_at)
                    if configured is not None:
                        self.configurations.append(self._last_configuration())
                    self.lock.notify_all()
                self._write(master, bytes(reply))

    def _last_configuration(self):
        strips = []
        for event in reversed(self.events):
            if event[0] == "num_strips":
                break
            if event[0] == "num_lights":
                strips.append([None, event[2]])
            elif event[0] == "pin":
                strips[-1][0] = event[2]
        return [tuple(s) for s in reversed(strips)]

    @staticmethod
    def _write(fd: int, data: bytes):
        while data:
            try:
                n = os.write(fd, data)
                data = data[n:]
            except BlockingIOError:
                select.select([], [fd], [], 0.1)
            except OSError:
                return  # the terminal is going away


@pytest.fixture
def make_led_device():
    """Factory: make_led_device(**script) -> a running LedDeviceEmulator,
    closed after the test."""
    devices = []
    dirs = []

    def make(**script) -> LedDeviceEmulator:
        d = tempfile.TemporaryDirectory(prefix="vantro-led-")
        dirs.append(d)
        device = LedDeviceEmulator(d.name, **script)
        devices.append(device)
        return device

    yield make
    for device in devices:
        device.close()
    for d in dirs:
        d.cleanup()


@pytest.fixture
def led_device(make_led_device):
    """An LED controller that is ready at once and acknowledges everything."""
    return make_led_device()
