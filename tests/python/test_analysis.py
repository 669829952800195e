"""vantro.analysis: the server's analyzers and their building blocks. The
building blocks are checked against independent numpy references of their
definitions, the spectral analyzer against stored golden values, and both
analyzers against the edge cases that show real faults."""
import sys
import threading
import time

import numpy as np
import pytest

import vantro
import vantro.analysis
from vantro import analysis as va

RATE = 44100


# ---------------------------------------------------------------- reference
# The building blocks, written from their definitions in float64 (numpy's own
# FFT), independent of the C++ code; the module computes in 32-bit where the
# analysis does, so comparisons allow for that rounding.

def ref_hamming(n):
    k = np.arange(n)
    return 0.54 - 0.46 * np.cos(2 * np.pi * k / (n - 1))


def ref_hz_to_mel(f, htk):
    f = np.asarray(f, dtype=np.float64)
    if htk:
        return 2595.0 * np.log10(1.0 + f / 700.0)
    step = np.log(6.4) / 27.0
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / step, f / (200.0 / 3))


def ref_mel_to_hz(m, htk):
    m = np.asarray(m, dtype=np.float64)
    if htk:
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    step = np.log(6.4) / 27.0
    return np.where(m >= 15.0, 1000.0 * np.exp(step * (m - 15.0)), (200.0 / 3) * m)


def ref_filter_bank(num_mels, num_fft, fmin, fmax, rate, htk, area):
    freqs = np.linspace(0.0, rate / 2, num_fft // 2 + 1)
    edges = ref_mel_to_hz(np.linspace(ref_hz_to_mel(fmin, htk), ref_hz_to_mel(fmax, htk), num_mels + 2), htk)
    weights = np.zeros((num_mels, len(freqs)))
    for i in range(num_mels):
        rising = (freqs - edges[i]) / (edges[i + 1] - edges[i])
        falling = (edges[i + 2] - freqs) / (edges[i + 2] - edges[i + 1])
        weights[i] = np.maximum(0.0, np.minimum(rising, falling))
        if area:
            weights[i] *= 2.0 / (edges[i + 2] - edges[i])
    return weights, freqs, edges


def ref_gaussian(x, sigma, truncate=4.0):
    radius = int(truncate * sigma + 0.5)
    i = np.arange(-radius, radius + 1)
    kernel = np.exp(-0.5 * i * i / (sigma * sigma)) if sigma > 0 else (i == 0).astype(float)
    kernel /= kernel.sum()
    return np.convolve(np.asarray(x, dtype=np.float64), kernel)[radius:radius + len(x)]


def ref_smooth(level, x, decay, rise):
    alpha = np.where(x > level, rise, decay)
    return alpha * x + (1.0 - alpha) * level


def ref_lowpass(fc, b):
    n_taps = int(np.ceil(4.0 / b))
    n_taps += n_taps % 2
    n = np.arange(n_taps)
    h = np.sinc(2 * fc * (n - (n_taps - 1) / 2)) * np.blackman(n_taps)
    return h / h.sum()


def ref_highpass(fc, b):
    h = -ref_lowpass(fc, b)
    h[len(h) // 2] += 1.0
    return h


def ref_convolve(a, b):
    """out[k] = sum_j a[j] b[k - h + j]: the full convolution with a reversed."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    h, size = len(a) // 2, len(b) - 1 + len(a) // 2
    if size <= 0:
        return np.zeros(0)
    if len(a) == 0:
        return np.zeros(size)
    full = np.convolve(b, a[::-1]) if len(b) else np.zeros(len(a) - 1)
    full = np.concatenate([full, np.zeros(size)])
    start = len(a) - 1 - h
    return full[start:start + size]


def ref_bandpass(low, high, b):
    return ref_convolve(ref_highpass(low, b), ref_lowpass(high, b))


def beat_track(bpm, seconds=10.0, amplitude=0.8, noise=0.0, channels=2, seed=0):
    """Decaying 60 Hz bursts, one per beat: the per-frame envelope of a 60 Hz
    sine carries 120 Hz, inside the detection band."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for start in np.arange(0.1, seconds, 60.0 / bpm):
        i0 = int(start * RATE)
        tt = t[i0:] - t[i0]
        x[i0:] += amplitude * np.exp(-tt / 0.05) * np.sin(2 * np.pi * 60.0 * tt)
    x += noise * np.random.default_rng(seed).standard_normal(n)
    return np.repeat(x[:, None], channels, axis=1).astype(np.float32)


def tone_window(freq, amplitude, seed, channels=2):
    t = np.arange(2048) / RATE
    rng = np.random.default_rng(seed)
    x = amplitude * np.sin(2 * np.pi * freq * t)[:, None] + 0.05 * amplitude * rng.standard_normal((2048, channels))
    return x.astype(np.float32)


# ------------------------------------------------------------------- module

def test_submodule_is_importable_both_ways():
    assert vantro.analysis is sys.modules["vantro.analysis"]
    assert va is vantro.analysis
    assert issubclass(va.AnalysisError, Exception)


# ---------------------------------------------------------------- transform

@pytest.mark.parametrize("n", [2, 8, 256, 2048, 4096])
def test_real_spectrum_matches_numpy(n):
    x = np.random.default_rng(n).uniform(-1, 1, n).astype(np.float32)
    bins = va.real_spectrum(x)
    assert bins.dtype == np.complex64 and bins.shape == (n // 2 + 1,)
    assert bins[0].imag == 0 and bins[-1].imag == 0
    np.testing.assert_allclose(bins, np.fft.rfft(x.astype(np.float64)), atol=1e-5 * np.sqrt(n))


@pytest.mark.parametrize("n", [0, 1, 3, 3000, 8192])
def test_real_spectrum_refuses_other_lengths(n):
    with pytest.raises(ValueError) as e:
        va.real_spectrum(np.zeros(n, np.float32))
    assert str(e.value) == f"fft error: sample buffer length must be power of two between 2 and 4096, but is {n}"


# ---------------------------------------------------------------- mel bank

@pytest.mark.parametrize("kwargs", [
    {},  # 128 Slaney bands, 64 Hz to 8 kHz, area-normalised
    dict(num_mels=24, num_fft=2048, min_frequency=200.0, max_frequency=12000.0, htk=True, norm=None),
    dict(num_mels=40, num_fft=512, sample_rate=16000, max_frequency=7600.0, htk=False, norm=None),
])
def test_filter_bank_matches_reference(kwargs):
    o = dict(num_mels=128, num_fft=1024, min_frequency=64.0, max_frequency=8000.0,
             sample_rate=RATE, htk=False, norm="area") | kwargs
    bank = va.FilterBank(**kwargs)
    weights, freqs, edges = ref_filter_bank(o["num_mels"], o["num_fft"], o["min_frequency"], o["max_frequency"],
                                            o["sample_rate"], o["htk"], o["norm"] == "area")
    assert bank.weights.shape == (o["num_mels"], o["num_fft"] // 2 + 1) and bank.weights.dtype == np.float32
    assert bank.num_mels == o["num_mels"]
    np.testing.assert_allclose(bank.fft_frequencies, freqs, rtol=1e-6)
    np.testing.assert_allclose(bank.mel_frequencies, edges, rtol=2e-5)
    np.testing.assert_allclose(bank.weights, weights, atol=2e-4 * weights.max())


def test_spectral_bank_edges():
    edges = va.FilterBank(num_mels=24, num_fft=2048, min_frequency=200.0, max_frequency=12000.0,
                          htk=True, norm=None).mel_frequencies
    expected = [200.0, 300.5, 412.3, 536.5, 674.6, 828.1, 998.8, 1188.5, 1399.4, 1633.9, 1894.6, 2184.4,
                2506.5, 2864.6, 3262.8, 3705.3, 4197.4, 4744.3, 5352.4, 6028.4, 6779.8, 7615.2, 8543.9,
                9576.3, 10724.1, 12000.0]
    np.testing.assert_allclose(edges, expected, atol=0.051)


# ------------------------------------------------------------------ filters

def test_exp_smoothing_filter():
    f = va.ExpSmoothingFilter(np.full(3, 0.1, np.float32), alpha_decay=0.01, alpha_rise=0.99)
    np.testing.assert_array_equal(f.update_scalar(0.0), np.float32(0.099))
    np.testing.assert_allclose(f.update_scalar(1.0), 0.99099, rtol=1e-6)
    out = f.update([2.0, 0.0, 0.99099])  # rise, decay, equal (decay)
    np.testing.assert_allclose(out, ref_smooth(np.full(3, 0.99099), np.array([2.0, 0.0, 0.99099]), 0.01, 0.99),
                               rtol=1e-6)
    np.testing.assert_array_equal(f.value, out)
    assert f.value.dtype == np.float32


@pytest.mark.parametrize("sigma,truncate", [(1.0, None), (2.5, None), (1.0, 2.0), (0.0, None), (0.7, 3.0)])
def test_gaussian_filter1d_matches_reference(sigma, truncate):
    x = np.random.default_rng(1).uniform(0, 5, 50).astype(np.float32)
    kwargs = {} if truncate is None else {"truncate": truncate}
    out = va.gaussian_filter1d(x, sigma, **kwargs)
    assert out.dtype == np.float32 and out.shape == x.shape
    np.testing.assert_allclose(out, ref_gaussian(x, sigma, truncate or 4.0), rtol=1e-5)


def test_gaussian_filter1d_impulse():
    impulse = np.zeros(21, np.float32)
    impulse[10] = 1.0
    kernel = va.gaussian_filter1d(impulse, 1.0)[6:15]
    np.testing.assert_allclose(kernel, np.exp(-0.5 * np.arange(-4, 5) ** 2) / np.exp(-0.5 * np.arange(-4, 5) ** 2).sum(),
                               rtol=1e-6)
    edge = np.zeros(21, np.float32)
    edge[0] = 1.0
    out = va.gaussian_filter1d(edge, 1.0)
    np.testing.assert_array_equal(out[:5], kernel[4:])  # centre and right half only, not rescaled
    assert out[5:].sum() == 0


def test_fir_kernels_match_reference():
    lp = va.lowpass_filter(150 / RATE, 0.01)
    hp = va.highpass_filter(100 / RATE, 0.01)
    bp = va.bandpass_filter(100 / RATE, 150 / RATE, 0.01)
    assert (len(lp), len(hp), len(bp)) == (400, 400, 599)
    assert lp.dtype == np.float64
    np.testing.assert_allclose(lp, ref_lowpass(150 / RATE, 0.01), rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(hp, ref_highpass(100 / RATE, 0.01), rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(bp, ref_bandpass(100 / RATE, 150 / RATE, 0.01), rtol=1e-9, atol=1e-15)
    assert abs(lp.sum() - 1) < 1e-12 and abs(hp.sum()) < 1e-12
    np.testing.assert_allclose(lp, lp[::-1], atol=1e-16)
    assert va.cutoff_from_frequency(44100, 100.0) == 100.0 / 44100


@pytest.mark.parametrize("a,b", [
    ([1.0], [1.0, 2.0, 3.0, 4.0, 5.0]),
    ([0.0, 1.0, 0.0], [1.0, 2.0, 3.0]),
    ([], [1.0, 2.0, 3.0]),
    ([1.0, 2.0, 3.0, 4.0], [5.0]),
    ([1.0, 2.0], []),
    (np.random.default_rng(2).normal(size=599), np.random.default_rng(3).uniform(size=5000)),
    (np.random.default_rng(4).normal(size=10), np.random.default_rng(5).uniform(size=7)),
])
def test_convolve_matches_reference(a, b):
    out = va.convolve(a, b)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, ref_convolve(a, b), rtol=1e-12, atol=1e-12)


# -------------------------------------------------------- spectral analyzer

def test_spectral_first_silent_window():
    analyzer = va.SpectralAnalyzer()
    assert analyzer.window_size == 2048
    first = analyzer.analyze(np.zeros((2048, 2), np.float32))
    assert (first.volume, first.num_bands, first.window_size) == (0.0, 24, 2048)
    assert first.bands.dtype == np.float32 and first.bands.shape == (24,)
    np.testing.assert_allclose(first.bands, 0.0025 / 0.099025, rtol=1e-6)
    assert abs(first.bands[0] - 0.02525) < 5e-6
    second = analyzer.analyze(np.zeros(2048, np.float32))  # state carries over
    assert not np.array_equal(second.bands, first.bands)


# Six calls in turn (the state carries over): a low tone in both channels, a
# 2.5 kHz tone on the left and a 5.2 kHz tone on the right at half its level,
# at these (low, high) levels; the fourth call is silent.
GOLDEN_LEVELS = [(0.5, 0.2), (0.5, 0.2), (0.05, 0.3), (0.0, 0.0), (0.8, 0.1), (0.2, 0.6)]
# The bands after calls 0, 3 and 5, computed in float64 from the definition of
# the analysis (mean of the channels, Hamming window, magnitude spectrum, HTK
# mel bank without normalisation, squared, smoothed against history).
GOLDEN_BANDS = {
    0: [1.00991, 0.984744, 0.0255556, 0.025386, 0.0253279, 0.0253016, 0.0252872, 0.025278, 0.0252709,
        0.0252642, 0.0254, 0.256486, 0.0253454, 0.0252773, 0.0252712, 0.0252678, 0.0270991, 0.0416458,
        0.0252991, 0.0252814, 0.025277, 0.0252752, 0.0252746, 0.0252746],
    3: [0.0648589, 0.0636709, 0.000421589, 0.00041329, 0.000410469, 0.000409193, 0.000408501, 0.000408071,
        0.000407758, 0.000407534, 0.000434621, 0.252436, 0.000415961, 0.000408318, 0.000407965, 0.000408075,
        0.000820185, 0.00998223, 0.000411383, 0.000409017, 0.000408493, 0.000408284, 0.00040819, 0.000408159],
    5: [0.284825, 0.282816, 3.29757e-05, 2.90111e-05, 2.77137e-05, 2.71376e-05, 2.68305e-05, 2.66461e-05,
        2.65242e-05, 2.6474e-05, 4.71986e-05, 1.00604, 3.15746e-05, 2.67814e-05, 2.66278e-05, 2.67858e-05,
        0.00157603, 0.0995551, 2.87691e-05, 2.72372e-05, 2.69125e-05, 2.67847e-05, 2.67258e-05, 2.67025e-05],
}


def golden_window(low, high):
    t = np.arange(2048) / RATE
    left = low * np.sin(2 * np.pi * 330.0 * t) + high * np.sin(2 * np.pi * 2500.0 * t + 0.3)
    right = low * np.sin(2 * np.pi * 330.0 * t) + 0.5 * high * np.sin(2 * np.pi * 5200.0 * t)
    return np.stack([left, right], axis=1).astype(np.float32)


def test_spectral_matches_golden_values_over_calls():
    analyzer = va.SpectralAnalyzer()
    for i, levels in enumerate(GOLDEN_LEVELS):
        x = golden_window(*levels)
        result = analyzer.analyze(x)
        assert result.volume == np.abs(x).max(), i
        if i in GOLDEN_BANDS:
            np.testing.assert_allclose(result.bands, GOLDEN_BANDS[i], rtol=2e-4, err_msg=f"call {i}")


def test_spectral_volume_and_channels():
    x = tone_window(1000.0, 0.3, 7, channels=8)
    x[100, 5] = -1.0
    multi, mono = va.SpectralAnalyzer(), va.SpectralAnalyzer()
    a = multi.analyze(x)
    total = x[:, 0].copy()
    for c in range(1, 8):  # in channel order, in 32 bits, as the analyzer sums
        total += x[:, c]
    b = mono.analyze(total / np.float32(8))
    assert a.volume == 1.0
    np.testing.assert_array_equal(a.bands, b.bands)
    # Integer arrays are converted to float32 values.
    ints = va.SpectralAnalyzer().analyze(np.ones((2048, 2), np.int16))
    assert ints.volume == 1.0


def test_spectral_options():
    result = va.SpectralAnalyzer(num_bands=10, sample_rate=48000).analyze(tone_window(440, 0.5, 1))
    assert result.num_bands == 10 and result.bands.shape == (10,)


# ----------------------------------------------------------- tempo detector

def test_silent_window_has_no_tempo(capfd):
    analyzer = va.BpmDetectionAnalyzer()
    assert analyzer.window_size == 441000
    with pytest.raises(va.AnalysisError, match="^did not find sufficient matches$"):
        analyzer.analyze(np.zeros((441000, 2), np.float32))
    assert capfd.readouterr().out == ""  # the analyzer prints nothing


def test_three_chunks_find_no_matches(capfd):
    with pytest.raises(va.AnalysisError, match="^did not find sufficient matches$"):
        va.BpmDetectionAnalyzer().analyze(np.zeros((66150, 2), np.float32))
    assert capfd.readouterr().out == ""


def test_beat_track_gives_its_tempo(capfd):
    x = beat_track(140, noise=0.02, seed=1)
    assert va.BpmDetectionAnalyzer().analyze(x) == 140
    assert capfd.readouterr().out == ""


def test_loud_beats_saturate_instead_of_vanishing():
    # Filtered values beyond 16 bits saturate; zeroing them would turn the
    # beats into silence and the vote would go elsewhere.
    x = beat_track(128, amplitude=50.0, noise=2.5, seed=0)
    envelope = np.abs(x.astype(np.float64)).max(axis=1)
    filtered = ref_convolve(ref_bandpass(100 / RATE, 150 / RATE, 0.01), envelope)
    assert (np.abs(filtered) * 32767.5 > 32768).mean() > 0.01  # the fixture goes well past 16 bits
    assert va.BpmDetectionAnalyzer().analyze(x) == 128


def test_tempo_sizes_follow_the_sample_rate():
    assert va.BpmDetectionAnalyzer(sample_rate=48000).window_size == 480000


# -------------------------------------------------------------- bad input

@pytest.mark.parametrize("call,error,words", [
    (lambda: va.SpectralAnalyzer().analyze(np.zeros((1000, 2))), ValueError, ["2048 frames", "got 1000"]),
    (lambda: va.SpectralAnalyzer().analyze(np.zeros((2048, 2, 2))), ValueError, ["2-D", "3-D", "(2048, 2, 2)"]),
    (lambda: va.SpectralAnalyzer().analyze(0.5), ValueError, ["2-D", "0-D"]),
    (lambda: va.SpectralAnalyzer().analyze(np.array(["a"] * 2048)), TypeError, ["numeric", "<U1"]),
    (lambda: va.SpectralAnalyzer().analyze(np.zeros(2048, complex)), TypeError, ["numeric", "complex128"]),
    (lambda: va.SpectralAnalyzer().analyze(None), TypeError, ["numeric", "object"]),
    (lambda: va.BpmDetectionAnalyzer().analyze(np.zeros((10, 2, 2))), ValueError, ["2-D", "3-D"]),
    (lambda: va.SpectralAnalyzer(num_bands=0), ValueError, ["num_bands", "got 0"]),
    (lambda: va.SpectralAnalyzer(sample_rate=0), ValueError, ["sample_rate", "got 0"]),
    (lambda: va.SpectralAnalyzer(num_bands=-1), TypeError, ["num_bands: int"]),
    (lambda: va.BpmDetectionAnalyzer(low_frequency=150.0, high_frequency=100.0), ValueError,
     ["low_frequency <= high_frequency", "got 150 and 100"]),
    (lambda: va.BpmDetectionAnalyzer(transition_band=0.0), ValueError, ["transition_band", "got 0"]),
    (lambda: va.BpmDetectionAnalyzer(sample_rate=1), ValueError, ["sample_rate", "got 1"]),
    (lambda: va.real_spectrum(np.zeros((2, 2), np.float32)), ValueError, ["1-D", "2-D"]),
    (lambda: va.FilterBank(norm="slaney"), ValueError, ["\"area\"", "slaney"]),
    (lambda: va.ExpSmoothingFilter([0.1], alpha_decay=1.5, alpha_rise=0.5), ValueError, ["alpha_decay", "1.5"]),
    (lambda: va.ExpSmoothingFilter([0.1, 0.1], 0.5, 0.5).update([1.0]), ValueError, ["2 values", "got 1"]),
    (lambda: va.gaussian_filter1d(np.zeros(5), float("nan")), ValueError, ["sigma nan"]),
    (lambda: va.gaussian_filter1d(np.zeros(5), -1.0), ValueError, ["sigma -1"]),
    (lambda: va.bandpass_filter(0.2, 0.1, 0.01), ValueError, ["assertion failed: low_frequency <= high_frequency"]),
    (lambda: va.lowpass_filter(0.1, 0.0), ValueError, ["transition band 0"]),
    (lambda: va.convolve([1.0], [["x"]]), TypeError, ["numeric"]),
])
def test_bad_input_names_what_was_expected_and_given(call, error, words):
    with pytest.raises(error) as e:
        call()
    for word in words:
        assert word in str(e.value)


# ----------------------------------------------------------------- threads

def test_analysis_releases_the_gil():
    # While one thread convolves in C++, this thread keeps running Python and
    # notes the time every millisecond. Had the call kept the GIL, no note
    # could fall inside it.
    a = va.bandpass_filter(100 / RATE, 150 / RATE, 0.01)
    b = np.random.default_rng(0).uniform(size=1_000_000)
    span = {}

    def work():
        span["start"] = time.perf_counter()
        va.convolve(a, b)
        span["end"] = time.perf_counter()

    thread = threading.Thread(target=work)
    notes = [time.perf_counter()]
    thread.start()
    while thread.is_alive():
        now = time.perf_counter()
        if now - notes[-1] > 0.001:
            notes.append(now)
    thread.join()
    margin = 0.05 * (span["end"] - span["start"])
    inside = [t for t in notes if span["start"] + margin < t < span["end"] - margin]
    assert len(inside) >= 5, (len(inside), span)


def test_one_analyzer_shared_by_threads_serialises_its_calls():
    shared = va.SpectralAnalyzer()
    windows = [tone_window(440.0, 0.1 + 0.1 * i, i) for i in range(8)]
    results = []

    def work():
        for x in windows:
            results.append(shared.analyze(x).volume)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 32
    assert sorted(results) == sorted([float(np.abs(x).max()) for x in windows] * 4)


def test_beat_tracker_follows_pushed_audio_and_declines_silence():
    rate = 48000
    t = np.arange(8 * rate) / rate
    beat = 60.0 / 120.0
    phase = np.mod(t, beat)
    thumps = (0.8 * np.exp(-phase / 0.08) * np.sin(2 * np.pi * 60 * phase)).astype(np.float32)
    tracker = va.BeatTracker(rate)
    for start in range(0, len(thumps), 1000):  # stereo pieces of any size
        block = thumps[start:start + 1000]
        e = tracker.push(np.stack([block, block], axis=1))
    assert e["steady"] and abs(e["bpm"] - 120.0) <= 4.8, e
    assert 0.35 <= e["confidence"] <= 1.0 and 0.0 <= e["since_last_beat"] < 0.55
    quiet = va.BeatTracker(rate).push(np.zeros(5 * rate, dtype=np.float32))
    assert (quiet["steady"], quiet["bpm"]) == (False, 0.0)
    with pytest.raises(ValueError):
        va.BeatTracker(100)
