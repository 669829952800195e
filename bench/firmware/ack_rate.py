#!/usr/bin/env python3
"""Colours per second the LED controller firmware acknowledges on the simulated
board at 115200 baud, beside what the link allows.

A host on the board's terminal configures one strip and sends colour frames
back to back, each as soon as the previous ACK arrives, and counts the ACKs:
per second of simulated board time (from the decoded strip frames), which is
what a real board would do with a host that answers at once, and per second
of wall time (lower when this machine cannot simulate in real time).

The link's own limit: a colour costs 4 bytes to the board and 1 back, each
10 bits at 115200 baud, one after the other: 5 x 86.8 us = 434 us, 2304
colours a second. The board adds the strip's output time, 32.6 us an LED
(174 cycles a byte at 16 MHz), during which the host waits for the ACK.

    .venv/bin/python bench/firmware/ack_rate.py [--frames N] [--leds 1,60,300,1000]
"""
import argparse
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fixtures_firmware import ACK, DATA, FIRMWARE_BUILD, HostEnd, SimulatedBoard  # noqa: E402

BAUD = 115200
BYTE_US = 10 / BAUD * 1e6
LED_US = 3 * (7 * 21 + 27) / 16.0  # cycles per LED byte at 16 MHz


def configuration(pin: int, leds: int) -> bytes:
    return bytes([2]) + (1).to_bytes(4, "little") + bytes([pin]) + leds.to_bytes(4, "little", signed=True)


def run(leds: int, frames: int) -> tuple[float, float]:
    board = SimulatedBoard(FIRMWARE_BUILD / "led_controller.elf", FIRMWARE_BUILD / "board-sim")
    host = HostEnd(board.path)
    try:
        config = configuration(6, leds)
        host.send(config)
        if host.read(len(config)) != config[1:] + bytes([ACK]):
            raise RuntimeError("configuration not acknowledged")
        start = time.monotonic()
        for i in range(frames):
            host.send(bytes([DATA, i & 0xFF, 0x55, 0xAA]))
            if host.read(1) != bytes([ACK]):
                raise RuntimeError(f"frame {i} not acknowledged")
        wall = time.monotonic() - start
        if not board.wait_for(lambda b: len(b.frames) >= frames, timeout=30):
            raise RuntimeError("frames missing at the board")
        t = [f["t_us"] for f in board.frames_on(6)]
        # From the first frame to the last: frames - 1 intervals.
        sim = (t[-1] - t[0]) / 1e6
        return (frames - 1) / sim, frames / wall
    finally:
        host.close()
        board.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=400)
    parser.add_argument("--leds", default="1,60,300,1000")
    args = parser.parse_args()
    subprocess.run(["make", "-s", "-C", str(ROOT / "firmware"), f"BUILD={FIRMWARE_BUILD}", "firmware", "sim"],
                   check=True, stdout=subprocess.DEVNULL)
    link_limit = 1e6 / (5 * BYTE_US)
    print(f"link limit at {BAUD} baud: 5 bytes a colour ({5 * BYTE_US:.0f} us) -> {link_limit:.0f} colours/s")
    print(f"{'LEDs':>6} {'board limit/s':>14} {'acked/s (board time)':>21} {'acked/s (wall)':>15}")
    for leds in (int(x) for x in args.leds.split(",")):
        limit = 1e6 / (5 * BYTE_US + leds * LED_US)
        sim_rate, wall_rate = run(leds, args.frames)
        print(f"{leds:>6} {limit:>14.0f} {sim_rate:>21.0f} {wall_rate:>15.0f}")


if __name__ == "__main__":
    main()
