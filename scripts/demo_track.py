#!/usr/bin/env python3
"""The demo track: a seamless loop of drums and bass at a known tempo (128
BPM unless told otherwise), made here so no audio file is kept in the tree.

Four-on-the-floor kick, clap on two and four, off-beat hi-hats and an
off-beat bass line over four chords. The kick dominates the low end, so the
tempo detector hears the beat; the loop is a whole number of bars, so it
repeats without a seam.

  demo_track.py OUT.wav [--bpm 128] [--bars 8]

Only the standard library is used."""
from __future__ import annotations

import argparse
import array
import math
import random
import sys
import wave

RATE = 44100
CHANNELS = 2
DEFAULT_BPM = 128.0


def _kick(rate: int) -> list[float]:
    n = int(0.35 * rate)
    out = []
    phase = 0.0
    for i in range(n):
        t = i / rate
        f = 48.0 + 110.0 * math.exp(-t / 0.035)  # pitch falls from ~160 to ~50 Hz
        phase += 2 * math.pi * f / rate
        env = math.exp(-t / 0.11)
        click = math.exp(-t / 0.002) * 0.3
        out.append(env * math.sin(phase) + click * math.sin(2 * math.pi * 1800 * t))
    return out


def _noise_burst(rate: int, seconds: float, decay: float, seed: int, highpass: bool) -> list[float]:
    rng = random.Random(seed)
    n = int(seconds * rate)
    out = []
    prev = 0.0
    for i in range(n):
        x = rng.uniform(-1.0, 1.0)
        y = x - prev if highpass else x  # a first difference keeps only the hiss
        prev = x
        out.append(y * math.exp(-(i / rate) / decay))
    return out


def _clap(rate: int) -> list[float]:
    noise = _noise_burst(rate, 0.22, 0.06, 7, highpass=False)
    return [x * 0.8 + 0.3 * math.sin(2 * math.pi * 190 * i / rate) * math.exp(-(i / rate) / 0.04)
            for i, x in enumerate(noise)]


def _bass_note(rate: int, freq: float, seconds: float) -> list[float]:
    n = int(seconds * rate)
    out = []
    for i in range(n):
        t = i / rate
        attack = min(1.0, t / 0.004)
        release = min(1.0, (seconds - t) / 0.02)
        env = attack * release * math.exp(-t / 0.25)
        # A few odd harmonics: a soft square wave.
        w = 2 * math.pi * freq * t
        out.append(env * (math.sin(w) + math.sin(3 * w) / 3 + math.sin(5 * w) / 5))
    return out


def render(bpm: float = DEFAULT_BPM, bars: int = 8, rate: int = RATE) -> tuple[list[float], list[float]]:
    """Left and right channels of the loop, as floats in [-1, 1]."""
    beat = 60.0 * rate / bpm  # frames per beat, fractional
    total = int(round(bars * 4 * beat))
    left = [0.0] * total
    right = [0.0] * total

    def mix(sound: list[float], at: float, gain: float, pan: float = 0.0) -> None:
        start = int(round(at))
        gl, gr = gain * (1.0 - max(0.0, pan)), gain * (1.0 + min(0.0, pan))
        for i, x in enumerate(sound):
            j = (start + i) % total  # tails wrap round: the loop has no seam
            left[j] += gl * x
            right[j] += gr * x

    kick, clap = _kick(rate), _clap(rate)
    hat = _noise_burst(rate, 0.05, 0.012, 3, highpass=True)
    chords = [55.0, 43.65, 65.41, 49.0]  # A1, F1, C2, G1: one per bar, repeated
    notes = {f: _bass_note(rate, f, beat / rate * 0.45) for f in chords}
    for b in range(bars * 4):
        at = b * beat
        mix(kick, at, 0.85)
        if b % 4 in (1, 3):
            mix(clap, at, 0.25)
        mix(hat, at + beat / 2, 0.12, pan=0.3)
        mix(notes[chords[(b // 4) % len(chords)]], at + beat / 2, 0.22)
    peak = max(max(abs(x) for x in left), max(abs(x) for x in right))
    if peak > 0.95:
        scale = 0.95 / peak
        left = [x * scale for x in left]
        right = [x * scale for x in right]
    return left, right


def to_s16le(left: list[float], right: list[float]) -> bytes:
    """Interleaved signed 16-bit little-endian stereo."""
    out = array.array("h")
    for a, b in zip(left, right):
        out.append(max(-32768, min(32767, int(round(a * 32767)))))
        out.append(max(-32768, min(32767, int(round(b * 32767)))))
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


def write(path: str, bpm: float = DEFAULT_BPM, bars: int = 8, rate: int = RATE) -> None:
    left, right = render(bpm, bars, rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(CHANNELS)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(to_s16le(left, right))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", metavar="OUT.wav")
    parser.add_argument("--bpm", type=float, default=DEFAULT_BPM)
    parser.add_argument("--bars", type=int, default=8)
    args = parser.parse_args(argv)
    if not 30 <= args.bpm <= 300 or args.bars < 1:
        parser.error("--bpm must be between 30 and 300 and --bars at least 1")
    write(args.out, args.bpm, args.bars)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
