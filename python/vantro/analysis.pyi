"""
Offline access to the server's audio analysis: the spectral analyzer, the tempo detector and their building blocks.
"""

import numpy
from numpy.typing import NDArray


class AnalysisError(Exception):
    pass

def real_spectrum(samples: object | None) -> NDArray[numpy.complex64]:
    """
    Unnormalised forward transform of N real samples (N a power of two from 2 to 4096):
    N/2 + 1 complex64 bins, bin k at k * sample_rate / N Hz. Other lengths raise ValueError.
    """

class FilterBank:
    """Triangular mel filter bank over the bins of a real transform."""

    def __init__(self, num_mels: int = 128, num_fft: int = 1024, min_frequency: float = 64.0, max_frequency: float = 8000.0, sample_rate: int = 44100, htk: bool = False, norm: str | None = 'area') -> None:
        """
        Bands between min_frequency and max_frequency (Hz) on the HTK or Slaney mel scale;
        norm "area" scales each band by 2 / its width in Hz, None leaves peaks at 1.
        """

    @property
    def num_mels(self) -> int: ...

    @property
    def weights(self) -> NDArray[numpy.float32]:
        """num_mels by num_fft // 2 + 1 float32 array: weight of bin k in band i."""

    @property
    def fft_frequencies(self) -> NDArray[numpy.float32]:
        """Centre frequency of each bin, Hz."""

    @property
    def mel_frequencies(self) -> NDArray[numpy.float32]:
        """num_mels + 2 band edges, Hz, ascending."""

class ExpSmoothingFilter:
    """
    Per-element level: a * x + (1 - a) * level, a = alpha_rise when x is above the level,
    alpha_decay otherwise.
    """

    def __init__(self, value: object | None, alpha_decay: float, alpha_rise: float) -> None:
        """
        Initial levels and the two factors (each between 0 and 1, else ValueError).
        """

    @property
    def value(self) -> NDArray[numpy.float32]: ...

    @property
    def alpha_decay(self) -> float: ...

    @property
    def alpha_rise(self) -> float: ...

    def update(self, inputs: object | None) -> NDArray[numpy.float32]:
        """Updates every level with its input; returns the new levels."""

    def update_scalar(self, input: float) -> NDArray[numpy.float32]:
        """Updates every level with the same input; returns the new levels."""

def gaussian_filter1d(input: object | None, sigma: float, truncate: float | None = None) -> NDArray[numpy.float32]:
    """
    Gaussian smoothing (float32) with standard deviation sigma in elements; the kernel
    reaches truncate (default 4.0) sigmas; values beyond both ends count as 0.
    """

def cutoff_from_frequency(sample_rate: int, frequency: float) -> float:
    """frequency / sample_rate: a normalised frequency for the filters."""

def lowpass_filter(cutoff: float, transition_band: float) -> NDArray[numpy.float64]:
    """
    Blackman-windowed sinc low-pass kernel (float64, even length ceil(4 / transition_band)),
    frequencies normalised to the sample rate.
    """

def highpass_filter(cutoff: float, transition_band: float) -> NDArray[numpy.float64]:
    """Spectral inversion of lowpass_filter."""

def bandpass_filter(low_frequency: float, high_frequency: float, transition_band: float) -> NDArray[numpy.float64]:
    """
    convolve(highpass_filter(low_frequency, b), lowpass_filter(high_frequency, b)).
    """

def convolve(a: object | None, b: object | None) -> NDArray[numpy.float64]:
    """
    Sliding dot product of a (not reversed, centred at len(a) // 2) with b:
    len(b) - 1 + len(a) // 2 float64 values.
    """

class SpectralResult:
    """One result of SpectralAnalyzer.analyze."""

    @property
    def volume(self) -> float:
        """Largest absolute sample of the window."""

    @property
    def bands(self) -> NDArray[numpy.float32]:
        """num_bands float32 values, lowest band first."""

    @property
    def num_bands(self) -> int: ...

    @property
    def window_size(self) -> int: ...

    def __repr__(self) -> str: ...

class SpectralAnalyzer:
    """
    The server's spectral analyzer: volume and mel bands normalised against their own
    history. Keeps its smoothing state from one analyze call to the next.
    """

    def __init__(self, num_bands: int = 24, sample_rate: int = 44100) -> None: ...

    @property
    def window_size(self) -> int: ...

    def analyze(self, samples: object | None) -> SpectralResult:
        """
        Analyses window_size frames (array of frames by channels, or 1-D for one channel).
        """

class BpmDetectionAnalyzer:
    """
    The server's tempo detector, over windows of window_size frames (ten seconds).
    """

    def __init__(self, low_frequency: float = 100.0, high_frequency: float = 150.0, transition_band: float = 0.01, sample_rate: int = 44100) -> None: ...

    @property
    def window_size(self) -> int: ...

    def analyze(self, samples: object | None) -> float:
        """
        Tempo in beats per minute of any number of frames (frames by channels, or 1-D);
        raises AnalysisError when the window holds fewer than two onsets (silence, a steady tone).
        """

class BeatTracker:
    """
    The beat tracker: tempo (60-200 BPM) with a confidence, fed the audio as it comes.
    """

    def __init__(self, sample_rate: int = 44100) -> None: ...

    def push(self, samples: object | None) -> dict:
        """
        Takes the next frames (frames by channels, or 1-D) and returns the estimate after
        them: a dict with steady (False: no steady beat), bpm, confidence (0..1),
        second_bpm and since_last_beat (seconds).
        """
