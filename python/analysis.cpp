// The vantro.analysis submodule: the server's analyzers and their building
// blocks for offline use. Conversion between numpy arrays and the C++ API
// only; the GIL is released while computing.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/beat.hpp"
#include "analysis/bpm.hpp"
#include "analysis/fft.hpp"
#include "analysis/filters.hpp"
#include "analysis/fir.hpp"
#include "analysis/mel.hpp"
#include "analysis/spectral.hpp"
#include "bindings.hpp"

namespace nb = nanobind;
namespace an = vantro::analysis;

namespace vantro::python {
namespace {

// Raised as vantro.analysis.AnalysisError with the analyzer's message.
struct AnalysisFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using F32Array = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using F64Array = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// `value` as a C-contiguous numpy array of `dtype` ("float32" or "float64"),
// after checking that it holds numbers and has one of the allowed dimensions.
nb::object numeric_array(nb::handle value, const char* what, const char* dtype,
                         int min_ndim, int max_ndim, const char* shape_text) {
  // numpy is looked up on every call; after the first import, Python hands back the module already
  // held in sys.modules.
  nb::module_ np = nb::module_::import_("numpy");
  // asarray takes lists, scalars and arrays alike, so the dtype and shape checks below apply to
  // whatever the caller passed.
  nb::object array = np.attr("asarray")(value);
  // kind is numpy's one-letter dtype class: "i" signed, "u" unsigned, "f" floating. Booleans
  // ("b"), complex ("c"), strings and objects all raise the TypeError below.
  const auto kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
  if (kind != "i" && kind != "u" && kind != "f") {
    throw nb::type_error(
        nb::str("{} must be a numeric (integer or floating-point) array, got dtype {}")
            .format(what, array.attr("dtype"))
            .c_str());
  }
  // For example, to_samples allows 1 to 2 dimensions, so a scalar (0-D) or a 3-D array raises
  // ValueError with the array's shape in the message.
  const auto ndim = nb::cast<int>(array.attr("ndim"));
  if (ndim < min_ndim || ndim > max_ndim) {
    throw nb::value_error(nb::str("{} must be {}, got a {}-D array of shape {}")
                              .format(what, shape_text, ndim, array.attr("shape"))
                              .c_str());
  }
  // The cast to dtype happens only after both checks pass. Integer input is converted value for
  // value, without scaling: int16 sample 1000 becomes 1000.0, not a fraction of full scale.
  return np.attr("ascontiguousarray")(array, nb::arg("dtype") = dtype);
}

// A window of frames by channels, held alive with the array it views.
struct Samples {
  // Holds the converted numpy array; array and window only view its memory, so a Samples must stay
  // in scope for as long as window is used.
  nb::object owner;
  F32Array array;
  // Because the array is C-contiguous, its flat data holds one row of channel values per frame,
  // one frame after another.
  an::SampleWindow window;
};

// Wraps a 1-D or 2-D numeric input as a float32 window; the GIL must be held because it calls into
// numpy.
Samples to_samples(nb::handle value) {
  Samples s;
  s.owner = numeric_array(value, "samples", "float32", 1, 2,
                          "a 2-D array of frames by channels (or 1-D for one channel)");
  s.array = nb::cast<F32Array>(s.owner);
  // shape(0) counts frames for both accepted ranks: shape (1024, 2) gives 1024 frames and 2
  // channels; shape (1024,) gives 1024 frames and 1 channel.
  const std::size_t frames = s.array.shape(0);
  const std::size_t channels = s.array.ndim() == 2 ? s.array.shape(1) : 1;
  // The span covers every value, frames times channels: 2048 floats for shape (1024, 2).
  s.window = an::SampleWindow({s.array.data(), s.array.size()}, frames, channels);
  return s;
}

// Stores the converted array in the caller's owner before viewing it. Callers declare owner ahead
// of the returned view so the data stays alive for the view's whole use.
template <typename Array>
Array to_vector_array(nb::handle value, const char* what, const char* dtype, nb::object& owner) {
  owner = numeric_array(value, what, dtype, 1, 1, "a 1-D array");
  return nb::cast<Array>(owner);
}

// Properties default to reference_internal; the arrays returned here own
// their copy of the data.
constexpr auto kArrayPolicy = nb::rv_policy::move;

template <typename T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T> values, std::initializer_list<std::size_t> shape) {
  // The vector is moved, not copied, onto the heap; the returned array points straight into its
  // buffer.
  auto* heap = new std::vector<T>(std::move(values));
  // The capsule deletes the vector when numpy drops its last reference. This ties the buffer's
  // lifetime to the Python array rather than to this call.
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // The shape must multiply out to values.size(); for example, weights passes num_mels by num_bins
  // for a flat vector of that length.
  return nb::ndarray<nb::numpy, T>(heap->data(), shape, owner);
}

template <typename T>
nb::ndarray<nb::numpy, T> to_numpy(std::span<const T> values) {
  // Copies the span into a fresh vector, so the array stays valid and unaffected after the source
  // (analyzer or result storage) changes or goes away.
  return to_numpy(std::vector<T>(values.begin(), values.end()), {values.size()});
}

// What SpectralAnalyzer.analyze returns.
struct SpectralResult {
  float volume = 0.0f;
  // Filled by moving SpectralFrame::bands out of the outcome, so no copy is made per analyze call.
  std::vector<float> bands;
  // Always equals bands.size(); window_size is the frame count that analyze_spectral required.
  std::uint32_t num_bands = 0;
  std::uint32_t window_size = 0;
};

// The analyzers keep state and scratch buffers, and the GIL is released
// while they run, so each wrapper serialises its own calls.
struct PySpectralAnalyzer {
  explicit PySpectralAnalyzer(an::SpectralAnalyzerOptions options) : analyzer(options) {}
  an::SpectralAnalyzer analyzer;
  // Taken only after the GIL is released. A second Python thread using the same object waits here,
  // while separate objects run in parallel.
  std::mutex mutex;
};

struct PyBpmDetectionAnalyzer {
  explicit PyBpmDetectionAnalyzer(an::BpmDetectionAnalyzerConfig config) : analyzer(config) {}
  an::BpmDetectionAnalyzer analyzer;
  std::mutex mutex;
};

struct PyBeatTracker {
  explicit PyBeatTracker(std::uint32_t sample_rate) : tracker(sample_rate) {}
  an::BeatTracker tracker;
  std::mutex mutex;
};

nb::dict push_beat(PyBeatTracker& self, nb::handle value) {
  // Converts the input while the GIL is still held; samples outlives the block below, so the
  // window's memory is valid throughout push.
  Samples samples = to_samples(value);
  an::BeatEstimate e;
  {
    nb::gil_scoped_release release;
    // The guard is destroyed before the GIL release object, so the mutex is freed before this
    // thread waits to get the GIL back.
    std::lock_guard lock(self.mutex);
    e = self.tracker.push(samples.window);
  }
  // Each field is turned into a Python object by nanobind's casters under the re-acquired GIL.
  nb::dict d;
  d["steady"] = e.steady;
  d["bpm"] = e.bpm;
  d["confidence"] = e.confidence;
  d["second_bpm"] = e.second_bpm;
  d["since_last_beat"] = e.since_last_beat;
  return d;
}

SpectralResult analyze_spectral(PySpectralAnalyzer& self, nb::handle value) {
  Samples samples = to_samples(value);
  // The frame count is checked here, so the analyzer only ever sees whole windows. With
  // window_size 2048, an array of shape (1024, 2) raises "must have 2048 frames (rows), got 1024":
  // rows count, not values.
  const std::size_t expected = self.analyzer.window_size();
  if (samples.window.frames() != expected) {
    throw nb::value_error(("samples must have " + std::to_string(expected) +
                           " frames (rows), got " + std::to_string(samples.window.frames()))
                              .c_str());
  }
  an::AnalysisOutcome outcome;
  {
    nb::gil_scoped_release release;
    std::lock_guard lock(self.mutex);
    outcome = self.analyzer.analyze_samples(samples.window);
  }
  // The outcome is either an error or a frame; an error surfaces in Python as
  // vantro.analysis.AnalysisError carrying the analyzer's text.
  if (const auto* error = std::get_if<an::AudioAnalysisError>(&outcome)) {
    throw AnalysisFailure(error->text);
  }
  // Taken by reference so that bands can be moved out below instead of copied.
  auto& frame = std::get<an::SpectralFrame>(outcome);
  // The size is read before the move in the next statement, which leaves frame.bands in a
  // moved-from state.
  const auto num_bands = static_cast<std::uint32_t>(frame.bands.size());
  return SpectralResult{frame.volume, std::move(frame.bands), num_bands,
                        static_cast<std::uint32_t>(expected)};
}

// Unlike analyze_spectral, no length is imposed here; any frame count goes to the analyzer, and it
// reports too-short input as an error outcome.
float analyze_bpm(PyBpmDetectionAnalyzer& self, nb::handle value) {
  Samples samples = to_samples(value);
  an::AnalysisOutcome outcome;
  {
    nb::gil_scoped_release release;
    std::lock_guard lock(self.mutex);
    outcome = self.analyzer.analyze_samples(samples.window);
  }
  if (const auto* error = std::get_if<an::AudioAnalysisError>(&outcome)) {
    throw AnalysisFailure(error->text);
  }
  // The non-error alternative is read as a Tempo; only its bpm reaches Python.
  return std::get<an::Tempo>(outcome).bpm;
}

// None means no normalisation and "area" selects MelNorm::area. The match is exact, so "Area" or
// "" raises ValueError.
std::optional<an::MelNorm> to_norm(const std::optional<std::string>& norm) {
  if (!norm) {
    return std::nullopt;
  }
  if (*norm == "area") {
    return an::MelNorm::area;
  }
  throw nb::value_error(("norm must be None or \"area\", got \"" + *norm + "\"").c_str());
}

// Has no constructor; __init__ builds it in place by aggregate initialisation, with the mutex
// value-initialised.
struct PyExpSmoothingFilter {
  an::ExpSmoothingFilter filter;
  std::mutex mutex;
};

void bind_building_blocks(nb::module_& m) {
  m.def(
      "real_spectrum",
      [](nb::handle value) {
        // Declared before the view so the converted array lives for the whole lambda.
        nb::object owner;
        auto samples = to_vector_array<F32Array>(value, "samples", "float32", owner);
        std::variant<std::vector<std::complex<float>>, an::FFTError> spectrum;
        {
          nb::gil_scoped_release release;
          // Only this call runs without the GIL. It needs no mutex because it touches no shared
          // object.
          spectrum = an::real_spectrum({samples.data(), samples.size()});
        }
        // An unsupported length comes back as an FFTError and is raised as ValueError with that
        // error's display text.
        if (const auto* error = std::get_if<an::FFTError>(&spectrum)) {
          throw nb::value_error(error->display_text().c_str());
        }
        auto& bins = std::get<0>(spectrum);
        const std::size_t n = bins.size();
        // For example, 8 input samples give bins of length 8/2 + 1 = 5, returned as a 1-D
        // complex64 array.
        return to_numpy(std::move(bins), {n});
      },
      nb::arg("samples").none(),
      "Unnormalised forward transform of N real samples (N a power of two from 2 to 4096):\n"
      "N/2 + 1 complex64 bins, bin k at k * sample_rate / N Hz. Other lengths raise ValueError.");

  // The bank's own defaults are the binding's.
  const an::FilterBankOptions kBank{};
  // Bound directly, without a wrapper or mutex: after construction Python only reads its
  // properties.
  nb::class_<an::FilterBank>(m, "FilterBank",
                             "Triangular mel filter bank over the bins of a real transform.")
      .def(
          "__init__",
          [](an::FilterBank* self, std::size_t num_mels, std::size_t num_fft, float min_frequency,
             float max_frequency, std::uint32_t sample_rate, bool htk,
             std::optional<std::string> norm) {
            // to_norm runs before the placement new, so an invalid norm raises before any
            // FilterBank is built. The norm default below maps kBank.norm back to "area" or None,
            // so to_norm reproduces the bank's own default.
            new (self) an::FilterBank(an::FilterBankOptions{num_mels, num_fft, min_frequency,
                                                            max_frequency, sample_rate, htk,
                                                            to_norm(norm)});
          },
          nb::arg("num_mels") = kBank.num_mels, nb::arg("num_fft") = kBank.num_fft,
          nb::arg("min_frequency") = kBank.min_frequency, nb::arg("max_frequency") = kBank.max_frequency,
          nb::arg("sample_rate") = kBank.sample_rate, nb::arg("htk") = kBank.htk,
          nb::arg("norm").none() = kBank.norm ? nb::object(nb::str("area")) : nb::object(nb::none()),
          "Bands between min_frequency and max_frequency (Hz) on the HTK or Slaney mel scale;\n"
          "norm \"area\" scales each band by 2 / its width in Hz, None leaves peaks at 1.")
      .def_prop_ro("num_mels", &an::FilterBank::num_mels)
      .def_prop_ro(
          "weights",
          [](const an::FilterBank& bank) {
            auto w = bank.weights();
            // The flat weights are copied and laid out row-major as num_mels rows of num_bins; 24
            // mels over num_fft 2048 give a 24 by 1025 array.
            return to_numpy(std::vector<float>(w.begin(), w.end()),
                            {bank.num_mels(), bank.num_bins()});
          },
          kArrayPolicy, "num_mels by num_fft // 2 + 1 float32 array: weight of bin k in band i.")
      .def_prop_ro(
          "fft_frequencies", [](const an::FilterBank& bank) { return to_numpy(bank.fft_frequencies()); },
          kArrayPolicy, "Centre frequency of each bin, Hz.")
      .def_prop_ro(
          "mel_frequencies", [](const an::FilterBank& bank) { return to_numpy(bank.mel_frequencies()); },
          kArrayPolicy, "num_mels + 2 band edges, Hz, ascending.");

  nb::class_<PyExpSmoothingFilter>(
      m, "ExpSmoothingFilter",
      "Per-element level: a * x + (1 - a) * level, a = alpha_rise when x is above the level,\n"
      "alpha_decay otherwise.")
      .def(
          "__init__",
          [](PyExpSmoothingFilter* self, nb::handle value, float alpha_decay, float alpha_rise) {
            nb::object owner;
            // Any length is accepted here; that length fixes how many inputs update will require.
            auto initial = to_vector_array<F32Array>(value, "value", "float32", owner);
            new (self) PyExpSmoothingFilter{
                // The initial levels are copied into a vector owned by the filter; the numpy input
                // is not referenced after construction.
                an::ExpSmoothingFilter(std::vector<float>(initial.data(), initial.data() + initial.size()),
                                       alpha_decay, alpha_rise),
                {}};
          },
          nb::arg("value").none(), nb::arg("alpha_decay"), nb::arg("alpha_rise"),
          "Initial levels and the two factors (each between 0 and 1, else ValueError).")
      .def_prop_ro("value",
                   [](PyExpSmoothingFilter& self) {
                     // Locked so that value is never read while another thread's update is writing
                     // it; the levels are copied out before the lock is released.
                     std::lock_guard lock(self.mutex);
                     return to_numpy(self.filter.value());
                   },
                   kArrayPolicy)
      .def_prop_ro("alpha_decay", [](PyExpSmoothingFilter& self) { return self.filter.alpha_decay(); })
      .def_prop_ro("alpha_rise", [](PyExpSmoothingFilter& self) { return self.filter.alpha_rise(); })
      .def(
          "update",
          [](PyExpSmoothingFilter& self, nb::handle value) {
            nb::object owner;
            auto inputs = to_vector_array<F32Array>(value, "inputs", "float32", owner);
            // The length check sits under the lock together with the update, so the size compared
            // is the size then updated.
            std::lock_guard lock(self.mutex);
            // For example, a filter made with 24 levels given 12 inputs raises "inputs must have
            // 24 values, got 12".
            if (inputs.size() != self.filter.value().size()) {
              throw nb::value_error(("inputs must have " + std::to_string(self.filter.value().size()) +
                                     " values, got " + std::to_string(inputs.size()))
                                        .c_str());
            }
            // The new levels are copied into a fresh array, so later updates do not change arrays
            // already returned.
            return to_numpy(self.filter.update({inputs.data(), inputs.size()}));
          },
          nb::arg("inputs").none(), "Updates every level with its input; returns the new levels.")
      .def(
          "update_scalar",
          [](PyExpSmoothingFilter& self, float input) {
            std::lock_guard lock(self.mutex);
            // The same scalar is applied to every level; the result is copied out under the lock.
            return to_numpy(self.filter.update_scalar(input));
          },
          nb::arg("input"), "Updates every level with the same input; returns the new levels.");

  m.def(
      "gaussian_filter1d",
      [](nb::handle value, float sigma, std::optional<float> truncate) {
        nb::object owner;
        auto input = to_vector_array<F32Array>(value, "input", "float32", owner);
        std::vector<float> out;
        {
          nb::gil_scoped_release release;
          // A new filter object is made per call; a None truncate passes an empty optional and
          // leaves the default to GaussianFilter1d.
          out = an::GaussianFilter1d(truncate).apply({input.data(), input.size()}, sigma);
        }
        const std::size_t n = out.size();
        return to_numpy(std::move(out), {n});
      },
      nb::arg("input").none(), nb::arg("sigma"), nb::arg("truncate").none() = nb::none(),
      "Gaussian smoothing (float32) with standard deviation sigma in elements; the kernel\n"
      "reaches truncate (default 4.0) sigmas; values beyond both ends count as 0.");

  // Bound directly: plain numbers in and out, with no arrays to convert.
  m.def("cutoff_from_frequency", &an::cutoff_from_frequency, nb::arg("sample_rate"),
        nb::arg("frequency"), "frequency / sample_rate: a normalised frequency for the filters.");

  // Wraps a float64 kernel as a 1-D array; the three filter bindings below capture it by value.
  auto kernel = [](std::vector<double> h) {
    const std::size_t n = h.size();
    return to_numpy(std::move(h), {n});
  };
  m.def(
      "lowpass_filter",
      [kernel](double cutoff, double transition_band) {
        return kernel(an::lowpass_filter(cutoff, transition_band));
      },
      nb::arg("cutoff"), nb::arg("transition_band"),
      "Blackman-windowed sinc low-pass kernel (float64, even length ceil(4 / transition_band)),\n"
      "frequencies normalised to the sample rate.");
  m.def(
      "highpass_filter",
      [kernel](double cutoff, double transition_band) {
        return kernel(an::highpass_filter(cutoff, transition_band));
      },
      nb::arg("cutoff"), nb::arg("transition_band"), "Spectral inversion of lowpass_filter.");
  m.def(
      "bandpass_filter",
      [kernel](double low_frequency, double high_frequency, double transition_band) {
        return kernel(an::bandpass_filter(low_frequency, high_frequency, transition_band));
      },
      nb::arg("low_frequency"), nb::arg("high_frequency"), nb::arg("transition_band"),
      "convolve(highpass_filter(low_frequency, b), lowpass_filter(high_frequency, b)).");
  m.def(
      "convolve",
      [](nb::handle a, nb::handle b) {
        nb::object owner_a, owner_b;
        // Both inputs are converted to float64, so float32 or integer arrays are accepted and
        // widened.
        auto av = to_vector_array<F64Array>(a, "a", "float64", owner_a);
        auto bv = to_vector_array<F64Array>(b, "b", "float64", owner_b);
        std::vector<double> out;
        {
          nb::gil_scoped_release release;
          // Per the docstring, a of length 3 and b of length 5 give 5 - 1 + 3 // 2 = 5 values.
          out = an::convolve({av.data(), av.size()}, {bv.data(), bv.size()});
        }
        const std::size_t n = out.size();
        return to_numpy(std::move(out), {n});
      },
      nb::arg("a").none(), nb::arg("b").none(),
      "Sliding dot product of a (not reversed, centred at len(a) // 2) with b:\n"
      "len(b) - 1 + len(a) // 2 float64 values.");
}

void bind_analyzers(nb::module_& m) {
  // Only the bands property copies; volume, num_bands and window_size are read straight from the
  // stored struct.
  nb::class_<SpectralResult>(m, "SpectralResult", "One result of SpectralAnalyzer.analyze.")
      .def_ro("volume", &SpectralResult::volume, "Largest absolute sample of the window.")
      .def_prop_ro(
          "bands",
          [](const SpectralResult& r) { return to_numpy(std::span<const float>(r.bands)); },
          kArrayPolicy, "num_bands float32 values, lowest band first.")
      .def_ro("num_bands", &SpectralResult::num_bands)
      .def_ro("window_size", &SpectralResult::window_size)
      .def("__repr__", [](const SpectralResult& r) {
        // Leaves out the bands array. std::to_string prints six decimals, so volume 0.5 shows as
        // 0.500000.
        return "SpectralResult(volume=" + std::to_string(r.volume) +
               ", num_bands=" + std::to_string(r.num_bands) +
               ", window_size=" + std::to_string(r.window_size) + ")";
      });

  nb::class_<PySpectralAnalyzer>(
      m, "SpectralAnalyzer",
      "The server's spectral analyzer: volume and mel bands normalised against their own\n"
      "history. Keeps its smoothing state from one analyze call to the next.")
      .def(
          "__init__",
          [](PySpectralAnalyzer* self, std::size_t num_bands, std::uint32_t sample_rate) {
            // Starts from the analyzer's default options; only num_bands and sample_rate can be
            // set from Python.
            an::SpectralAnalyzerOptions options;
            options.num_bands = num_bands;
            options.sample_rate = sample_rate;
            new (self) PySpectralAnalyzer(options);
          },
          nb::arg("num_bands") = 24, nb::arg("sample_rate") = 44100)
      .def_prop_ro("window_size",
                   [](const PySpectralAnalyzer& self) { return self.analyzer.window_size(); })
      .def("analyze", &analyze_spectral, nb::arg("samples").none(),
           "Analyses window_size frames (array of frames by channels, or 1-D for one channel).");

  nb::class_<PyBpmDetectionAnalyzer>(
      m, "BpmDetectionAnalyzer",
      "The server's tempo detector, over windows of window_size frames (ten seconds).")
      .def(
          "__init__",
          [](PyBpmDetectionAnalyzer* self, double low_frequency, double high_frequency,
             double transition_band, std::uint32_t sample_rate) {
            // Starts from the default config; the Python defaults below set each of the four
            // fields explicitly.
            an::BpmDetectionAnalyzerConfig config;
            config.low_frequency = low_frequency;
            config.high_frequency = high_frequency;
            config.transition_band = transition_band;
            config.sample_rate = sample_rate;
            new (self) PyBpmDetectionAnalyzer(config);
          },
          nb::arg("low_frequency") = 100.0, nb::arg("high_frequency") = 150.0,
          nb::arg("transition_band") = 0.01, nb::arg("sample_rate") = 44100)
      .def_prop_ro("window_size",
                   [](const PyBpmDetectionAnalyzer& self) { return self.analyzer.window_size(); })
      .def("analyze", &analyze_bpm, nb::arg("samples").none(),
           "Tempo in beats per minute of any number of frames (frames by channels, or 1-D);\n"
           "raises AnalysisError when the window holds fewer than two onsets (silence, a steady tone).");

  // The wrapper's constructor takes the sample rate directly, so nb::init serves; its mutex is
  // default-constructed alongside.
  nb::class_<PyBeatTracker>(
      m, "BeatTracker",
      "The beat tracker: tempo (60-200 BPM) with a confidence, fed the audio as it comes.")
      .def(nb::init<std::uint32_t>(), nb::arg("sample_rate") = 44100)
      .def("push", &push_beat, nb::arg("samples").none(),
           "Takes the next frames (frames by channels, or 1-D) and returns the estimate after\n"
           "them: a dict with steady (False: no steady beat), bpm, confidence (0..1),\n"
           "second_bpm and since_last_beat (seconds).");
}

}  // namespace

void bind_analysis(nb::module_& m) {
  nb::module_ sub = m.def_submodule(
      "analysis", "Offline access to the server's audio analysis: the spectral analyzer, the "
                  "tempo detector and their building blocks.");
  // Maps AnalysisFailure to a Python exception class created in the submodule, so callers catch
  // vantro.analysis.AnalysisError.
  nb::exception<AnalysisFailure>(sub, "AnalysisError");
  // Each binding function adds its classes and functions to sub, not to the parent module.
  bind_building_blocks(sub);
  bind_analyzers(sub);
  // So that `import vantro.analysis` finds it as well as `vantro.analysis`.
  nb::module_::import_("sys").attr("modules")["vantro.analysis"] = sub;
}

}  // namespace vantro::python
