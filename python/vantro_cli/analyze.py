"""`vantro analyze`: the server's analyzers run offline over a WAV file:
the tempo of every ten-second window and their median, and a summary of the
24 bands as the lights and the viewers would see them."""
from __future__ import annotations

import math
import statistics
import sys
import time
from typing import Callable, TextIO

import numpy as np

from . import wav
from .cli import beat_text

NUM_BANDS = 24
# The spectral analyzer's mel bank spans these frequencies.
MIN_HZ, MAX_HZ = 200.0, 12000.0
# The server analyses its newest 2048 frames about 60 times a second; the
# offline run steps through the file at the same pace so the smoothing of the
# band values behaves as it does live.
ANALYSES_PER_SECOND = 60


def band_edges(num_bands: int = NUM_BANDS) -> list[float]:
    """Edge frequencies of the mel bands (HTK mel scale): band i spans
    edges[i] to edges[i + 2] and peaks at edges[i + 1]."""
    mel = lambda f: 2595.0 * math.log10(1.0 + f / 700.0)  # noqa: E731
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)  # noqa: E731
    lo, hi = mel(MIN_HZ), mel(MAX_HZ)
    n = num_bands + 2
    return [hz(lo + i * (hi - lo) / (n - 1)) for i in range(n)]


def clock(seconds: float) -> str:
    m, s = divmod(int(seconds), 60)
    h, m = divmod(m, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


class Progress:
    """A one-line progress bar on a terminal; silent otherwise."""

    def __init__(self, total: int, stream: TextIO, enabled: bool, rate: int):
        self.total = max(1, total)
        self.stream = stream
        self.enabled = enabled
        self.rate = rate
        self.last = 0.0

    def update(self, done: int, final: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not final and now - self.last < 0.1:
            return
        self.last = now
        frac = min(1.0, done / self.total)
        width = 30
        filled = int(frac * width)
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(
            f"\ranalysing [{bar}] {frac * 100:5.1f}%  {clock(done / self.rate)} / {clock(self.total / self.rate)}")
        if final:
            self.stream.write("\n")
        self.stream.flush()


def analyze_file(path: str, out: TextIO = sys.stdout, progress_stream: TextIO = sys.stderr,
                 progress: bool | None = None, analysis=None) -> int:
    info = wav.read_info(path)
    if info.frames == 0:
        raise wav.WavError("the file holds no audio frames")
    if analysis is None:
        import vantro.analysis as analysis  # noqa: PLC0415
    rate = info.sample_rate
    spectral = analysis.SpectralAnalyzer(num_bands=NUM_BANDS, sample_rate=rate)
    tempo = analysis.BpmDetectionAnalyzer(sample_rate=rate)
    tracker = analysis.BeatTracker(rate)
    spectral_window = int(spectral.window_size)
    tempo_window = int(tempo.window_size)
    hop = max(1, round(rate / ANALYSES_PER_SECOND))

    if progress is None:
        progress = progress_stream.isatty() and info.duration >= 10.0
    bar = Progress(info.frames, progress_stream, progress, rate)

    tempos: list[tuple[float, float, float | None, str]] = []  # start s, end s, bpm, error
    beats: list[tuple[float, dict]] = []  # end s, the beat tracker's estimate there
    band_rows: list[np.ndarray] = []
    volumes: list[float] = []
    pending = np.empty((0, info.channels), dtype=np.float32)
    done = 0

    def run_tempo(block: np.ndarray, start: int) -> None:
        try:
            bpm = float(tempo.analyze(block))
            tempos.append((start / rate, (start + len(block)) / rate, bpm, ""))
        except analysis.AnalysisError as e:
            tempos.append((start / rate, (start + len(block)) / rate, None, str(e)))

    for block in wav.blocks(path, info, tempo_window):
        # Whole ten-second windows only, except for a file shorter than one
        # window, which is analysed as it is.
        if len(block) == tempo_window or (done == 0 and info.frames < tempo_window):
            run_tempo(block, done)
        beats.append(((done + len(block)) / rate, tracker.push(block)))
        pending = np.concatenate([pending, block]) if len(pending) else block
        offset = 0
        while offset + spectral_window <= len(pending):
            r = spectral.analyze(pending[offset:offset + spectral_window])
            band_rows.append(np.asarray(r.bands, dtype=np.float32))
            volumes.append(float(r.volume))
            offset += hop
        pending = pending[offset:]
        done += len(block)
        bar.update(done)
    bar.update(done, final=True)

    w = out.write
    w(f"{path}: {info.description}, {clock(info.duration)} ({info.frames} frames)\n\n")

    w("Tempo, per ten-second window\n")
    found = [t[2] for t in tempos if t[2] is not None]
    for start, end, bpm, error in tempos:
        what = f"{bpm:g} BPM" if bpm is not None else f"no tempo ({error})"
        w(f"  {clock(start):>7} – {clock(end):<7}  {what}\n")
    if found:
        w(f"  {'median':<17}  {statistics.median(found):g} BPM\n")
    else:
        w("  median: no tempo found\n")

    w("\nBeat tracker (the audio so far), at the end of each ten seconds\n")
    for end, e in beats:
        what = beat_text(e["steady"], e["bpm"], e["confidence"], e["second_bpm"])
        w(f"  at {clock(end):<7}  {what}\n")

    w("\n")
    if not band_rows:
        w(f"Bands: the file is shorter than one analysis window ({spectral_window} frames)\n")
        return 0
    bands = np.vstack(band_rows)
    edges = band_edges(bands.shape[1]) if bands.shape[1] == NUM_BANDS else None
    w(f"Bands, {len(band_rows)} analyses of {spectral_window} frames every {hop} frames "
      "(values relative to each band's recent high)\n")
    w("  band    from –   to Hz    mean    p90    max\n")
    means = bands.mean(axis=0)
    p90 = np.percentile(bands, 90, axis=0)
    peaks = bands.max(axis=0)
    top = float(means.max()) or 1.0
    for i in range(bands.shape[1]):
        span = f"{edges[i]:6.0f} – {edges[i + 2]:6.0f}" if edges else " " * 15
        # The mean of each band against the busiest band's.
        meter = "█" * max(1, int(round(max(0.0, float(means[i])) / top * 20)))
        w(f"  {i:4d}  {span}   {means[i]:5.3f}  {p90[i]:5.3f}  {peaks[i]:5.3f}  {meter}\n")
    vol = np.asarray(volumes)
    w(f"  volume (peak absolute sample): mean {vol.mean():.3f}, max {vol.max():.3f}\n")
    return 0
