"""Receivers of network LED outputs on loopback, for the tests of the
outputs: a UDP socket feeding a parser on a thread, strict parsers for DDP
and Art-Net written from the protocols' public descriptions, and the `sacn`
package's E1.31 receiver."""
from __future__ import annotations

import socket
import threading
import time


class Events:
    """Things that happen on other threads, awaited with a time-out."""

    def __init__(self):
        self.cond = threading.Condition()

    def wait(self, predicate, what: str, timeout: float = 30.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not (result := predicate()):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}")
                self.cond.wait(left)
            return result

    def notify(self):
        with self.cond:
            self.cond.notify_all()


class UdpReceiver:
    """A loopback UDP socket whose datagrams go to `parse` on a thread."""

    def __init__(self, port: int, parse):
        self.port = port
        self.parse = parse
        self.events = Events()
        self.frames: list[bytes] = []
        self.times: list[float] = []  # time.monotonic() at each frame's arrival
        self.errors: list[str] = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.events.cond:
                try:
                    frame = self.parse(data)
                except AssertionError as e:
                    self.errors.append(str(e))
                    frame = None
                if frame is not None:
                    if not self.frames:
                        self.first_frame_at = time.monotonic()
                    self.frames.append(frame)
                    self.times.append(time.monotonic())
                self.events.cond.notify_all()

    def wait_frames(self, n: int, after: int = 0, timeout: float = 30.0) -> list[bytes]:
        return self.events.wait(lambda: len(self.frames) >= after + n and self.frames[after:],
                                f"{n} frames at port {self.port}; errors: {self.errors[:5]}", timeout)

    def close(self):
        # An empty datagram wakes the receiving thread, which ends on it.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"", ("127.0.0.1", self.port))
        self.thread.join(10)
        assert not self.thread.is_alive()
        self.sock.close()


def regular_flashes(rx: UdpReceiver, period: float, n: int) -> float | None:
    """The arrival time of the first of the last n + 1 flashes of a pulse
    when the n periods between them are each within 25 % of `period`
    seconds, else None. A flash is a frame whose level (its first byte: a
    pulse lights every LED alike) jumps from under 100 to 200 or more. Call
    with rx.events.cond held (as in rx.events.wait)."""
    times = [rx.times[i] for i in range(1, len(rx.frames))
             if rx.frames[i][0] >= 200 and rx.frames[i - 1][0] < 100]
    last = times[-(n + 1):]
    gaps = [b - a for a, b in zip(last, last[1:])]
    if len(gaps) == n and all(abs(g - period) < 0.25 * period for g in gaps):
        return last[0]
    return None


class DdpParser:
    """A strict DDP receiver: version 1, RGB 8-bit data for the default
    destination, no query, reply, storage or time code; sequence 1..15 rising
    by one a packet; data a whole number of pixels, at most 480, placed at
    its offset: offset 0 starts a frame, any other offset continues it where
    it ends; the push flag completes a frame. Packets before the first start
    of a frame are skipped (a receiver may start listening mid-frame). With
    `resync`, a gap (a lost packet) drops the frame instead of failing: for
    the moments a test takes the receiver away."""

    def __init__(self, resync: bool = False):
        self.resync = resync
        self.sequence = None
        self.buffer: bytearray | None = None

    def __call__(self, p: bytes) -> bytes | None:
        assert len(p) >= 10, f"short packet {len(p)}"
        flags, seq, dtype, dest = p[0], p[1], p[2], p[3]
        offset = int.from_bytes(p[4:8], "big")
        length = int.from_bytes(p[8:10], "big")
        assert flags >> 6 == 1, f"version bits {flags:#x}"
        assert flags & 0x3E == 0, f"unexpected flags {flags:#x} (time code, storage, reply or query)"
        assert 1 <= seq <= 15 and p[1] & 0xF0 == 0, f"sequence byte {seq}"
        assert dtype == 0x0B, f"data type {dtype:#x}"
        assert dest == 1, f"destination {dest}"
        assert length == len(p) - 10, f"length {length} for {len(p) - 10} bytes"
        assert length % 3 == 0 and length <= 1440, f"length {length}"
        in_order = self.sequence is None or seq == self.sequence % 15 + 1
        self.sequence = seq
        if offset == 0:
            self.buffer = bytearray()
        if self.buffer is None:
            return None
        if self.resync and (not in_order or offset != len(self.buffer)):
            self.buffer = None
            return None
        assert in_order, f"sequence {seq} out of order"
        assert offset == len(self.buffer), f"offset {offset}, expected {len(self.buffer)}"
        self.buffer += p[10:]
        if flags & 0x01:
            frame, self.buffer = bytes(self.buffer), None
            return frame
        return None


class ArtNetParser:
    """A strict ArtDmx receiver for one universe: header, operation code,
    protocol version 14, a non-zero sequence, an even channel count 2..512."""

    def __init__(self, universe: int):
        self.universe = universe

    def __call__(self, p: bytes) -> bytes | None:
        assert p[:8] == b"Art-Net\0", p[:8]
        assert p[8:10] == b"\x00\x50", "operation code"
        assert p[10:12] == b"\x00\x0e", "protocol version"
        assert p[12] != 0, "sequence 0"
        assert p[14] | (p[15] << 8) == self.universe, "port address"
        n = int.from_bytes(p[16:18], "big")
        assert n % 2 == 0 and 2 <= n <= 512 and len(p) == 18 + n, f"length {n}"
        return bytes(p[18:])


class SacnReceiver:
    """The sacn package's receiver on a loopback port, recording every data
    packet of the universes it listens to."""

    def __init__(self, port: int, universes: list[int], multicast: bool = False):
        import sacn

        self.events = Events()
        self.packets: list = []
        self.receiver = sacn.sACNreceiver(bind_address="127.0.0.1", bind_port=port)
        for u in universes:
            self.receiver.register_listener("universe", self._on_packet, universe=u)
            if multicast:
                self.receiver.join_multicast(u)  # on the loopback interface
        self.receiver.start()

    def _on_packet(self, packet):
        with self.events.cond:
            self.packets.append(packet)
            self.events.cond.notify_all()

    def of(self, universe: int, terminated: bool = False) -> list:
        return [p for p in self.packets if p.universe == universe and p.option_StreamTerminated == terminated]

    def stop(self):
        self.receiver.stop()
