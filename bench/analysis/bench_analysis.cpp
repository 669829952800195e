// Speed of the analyzers against baselines measured in the same run:
// - the spectral analyzer against the bare 2048-point FFTW transform it
//   contains, with the heap allocations it makes per call;
// - the tempo detector against the direct convolution sum it replaces.
// Prints a summary of medians and ratios after the Google Benchmark table.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/bpm.hpp"
#include "analysis/convolution.hpp"
#include "analysis/fft.hpp"
#include "analysis/fir.hpp"
#include "analysis/spectral.hpp"

// Every heap allocation of the process goes through these.
namespace {
// Counts every heap allocation in the process. It is only ever read as a difference between two
// loads, so relaxed ordering is enough.
std::atomic<std::uint64_t> g_allocations{0};
}

// A zero-size request is passed to malloc as one byte, so every successful call returns a distinct
// non-null pointer. A failed call throws rather than returning null.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the single-object forms, so each allocation is counted exactly once.
void* operator new[](std::size_t size) { return operator new(size); }
// aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up. For
// example, 100 bytes at alignment 64 gives (100 + 63) / 64 * 64 = 128.
void* operator new(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Every replaced new obtains its memory from malloc or aligned_alloc, and free releases both
// kinds, so each delete form just calls free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace an = vantro::analysis;

namespace {

constexpr double kRate = 44100.0;

// A fixed seed gives the same samples in every run, so timings compare like with like.
std::vector<float> noise(std::size_t n, unsigned seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> x(n);
  for (float& v : x) v = dist(gen);
  return x;
}

// Ten seconds of stereo: 128 BPM bursts of a 60 Hz sine over some noise.
std::vector<float> beat_track() {
  // Ten seconds of frames at kRate. The vector is interleaved, so it holds twice as many floats as
  // frames.
  const std::size_t frames = 441000;
  std::vector<float> x = noise(frames * 2, 5, 0.05f);
  // A burst starts every 60 / 128 = 0.46875 s from 0.1 s. That gives 22 bursts, the last at about
  // 9.94 s. The `i < frames` test clips that last 22050-frame burst at the end of the buffer.
  for (double start = 0.1; start < 10.0; start += 60.0 / 128.0) {
    const auto first = static_cast<std::size_t>(start * kRate);
    for (std::size_t i = first; i < frames && i < first + 22050; ++i) {
      const double t = static_cast<double>(i - first) / kRate;
      const auto v = static_cast<float>(0.8 * std::exp(-t / 0.05) *
                                        std::sin(2.0 * std::numbers::pi * 60.0 * t));
      x[2 * i] += v;
      x[2 * i + 1] += v;
    }
  }
  return x;
}

std::vector<double> envelope_of(const std::vector<float>& stereo) {
  std::vector<double> e(stereo.size() / 2);
  for (std::size_t f = 0; f < e.size(); ++f) {
    // The 0.0f keeps all three operands float, as the initializer-list std::max requires. The
    // value kept is the larger magnitude of the two channels.
    e[f] = std::max({0.0f, std::abs(stereo[2 * f]), std::abs(stereo[2 * f + 1])});
  }
  return e;
}

void set_allocations(benchmark::State& state, std::uint64_t before) {
  // Divides the allocations counted since `before` by the iterations run. For example, 30000
  // allocations over 10000 iterations gives 3 per call.
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void bare_fft(benchmark::State& state, unsigned flags) {
  // 2048 real inputs give 2048 / 2 + 1 = 1025 complex outputs. The fftwf_alloc buffers meet FFTW's
  // own alignment.
  float* in = fftwf_alloc_real(2048);
  fftwf_complex* out = fftwf_alloc_complex(1025);
  fftwf_plan plan;
  {
    // Plan creation and destruction take the same mutex the analysis code exposes, because the
    // FFTW planner must not run on two threads at once.
    std::lock_guard lock(an::fftw_planner_mutex());
    plan = fftwf_plan_dft_r2c_1d(2048, in, out, flags);
  }
  // The input is filled only after planning, because an FFTW_MEASURE plan may overwrite its arrays
  // while it measures.
  const auto x = noise(2048, 1, 1.0f);
  std::copy(x.begin(), x.end(), in);
  for (auto _ : state) {
    fftwf_execute(plan);
    // Keeps the output pointer and memory live, so the transform of unchanged input is not dropped
    // from the loop.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  {
    std::lock_guard lock(an::fftw_planner_mutex());
    fftwf_destroy_plan(plan);
  }
  fftwf_free(in);
  fftwf_free(out);
}

void BM_BareFft2048(benchmark::State& state) { bare_fft(state, FFTW_ESTIMATE); }
void BM_BareFft2048Measured(benchmark::State& state) { bare_fft(state, FFTW_MEASURE); }

void BM_SpectralAnalyze(benchmark::State& state) {
  an::SpectralAnalyzer analyzer;
  // A few different windows in turn, so the smoothing state keeps moving.
  std::vector<std::vector<float>> windows;
  // Four windows of 2048 stereo frames each, with seeds 0 to 3 and scales 0.1, 0.3, 0.5 and 0.7.
  for (unsigned i = 0; i < 4; ++i) windows.push_back(noise(2048 * 2, i, 0.1f + 0.2f * i));
  std::size_t next = 0;
  // Taken after setup, so building the windows does not count toward allocations per call.
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto outcome = analyzer.analyze_samples(an::SampleWindow(windows[next], 2));
    benchmark::DoNotOptimize(outcome);
    next = (next + 1) % windows.size();
  }
  set_allocations(state, before);
}

void BM_TempoAnalyze(benchmark::State& state) {
  an::BpmDetectionAnalyzer analyzer;
  const auto x = beat_track();
  for (auto _ : state) {
    auto outcome = analyzer.analyze_samples(an::SampleWindow(x, 2));
    benchmark::DoNotOptimize(outcome);
  }
}

// The direct sum, one multiply-add per tap and output, on the same window.
void BM_TempoDirectConvolution(benchmark::State& state) {
  const an::BpmDetectionAnalyzer analyzer;
  const auto envelope = envelope_of(beat_track());
  for (auto _ : state) {
    // The same kernel and envelope that the tempo path uses, summed directly for each call.
    auto filtered = an::convolve(analyzer.kernel(), envelope);
    benchmark::DoNotOptimize(filtered.data());
  }
}

// The analyzer node's tempo path at the live cadence: a hop of about 16 ms of
// frames (735 at 44100 Hz, so 60 hops a second) arrives between analyses.
constexpr std::size_t kHop = 735;
// 44100 / 735 is exactly 60 hops a second.
constexpr double kHopsPerSecond = 44100.0 / kHop;

// A track long enough to slide over for many hops: the beat track twice.
std::vector<float> long_track() {
  auto x = beat_track();
  x.insert(x.end(), x.begin(), x.end());
  return x;
}

// Before: every hop copies the whole ten-second window and analyses it.
void BM_TempoHopWholeWindow(benchmark::State& state) {
  an::BpmDetectionAnalyzer analyzer;
  const auto x = long_track();
  // Allocated once, outside the timed loop. Only the copy of 441000 frames is timed.
  std::vector<float> copy(441000 * 2);
  std::size_t start = 0;
  for (auto _ : state) {
    // Starts are in frames, so the float offset is start * 2. Because start stays below 441000,
    // the copy of 882000 floats ends inside the 1764000-float long track.
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(start * 2), copy.size(), copy.begin());
    auto outcome = analyzer.analyze_samples(an::SampleWindow(copy, 2));
    benchmark::DoNotOptimize(outcome);
    start = (start + kHop) % 441000;
  }
}

// After: every hop hands the analyzer the new frames only.
void BM_TempoHopNewFrames(benchmark::State& state) {
  an::BpmDetectionAnalyzer analyzer;
  const auto x = long_track();
  // Primes the analyzer with the first ten seconds outside the timed loop, so each timed call
  // carries only kHop new frames.
  analyzer.analyze_new_frames(an::SampleWindow(std::span(x).first(441000 * 2), 2));
  std::size_t start = 441000;
  for (auto _ : state) {
    auto outcome = analyzer.analyze_new_frames(
        an::SampleWindow(std::span(x).subspan(start * 2, kHop * 2), 2));
    benchmark::DoNotOptimize(outcome);
    // Wraps back to frame 441000 before a hop could read past frame 2 * 441000. Any start that is
    // kept is below 882000 - 735, so start + kHop stays in range.
    start = start + kHop >= 2 * 441000 - kHop ? 441000 : start + kHop;
  }
}

void BM_FftConvolve(benchmark::State& state) {
  const an::BpmDetectionAnalyzer analyzer;
  // The kernel is copied as doubles. The block size is the benchmark argument.
  an::FftConvolver convolver(
      std::vector<double>(analyzer.kernel().begin(), analyzer.kernel().end()),
      static_cast<std::size_t>(state.range(0)));
  const auto envelope = envelope_of(beat_track());
  // Sized once from the convolver, so apply writes into the same buffer on every iteration.
  std::vector<double> out(convolver.output_size(envelope.size()));
  for (auto _ : state) {
    convolver.apply(envelope, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// Only aggregates are reported. MedianReporter keeps just the median of the repetitions.
BENCHMARK(BM_BareFft2048)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFft2048Measured)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpectralAnalyze)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_TempoAnalyze)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_TempoHopWholeWindow)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TempoHopNewFrames)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Fixed at two iterations, so this slower direct sum does not dominate the run.
BENCHMARK(BM_TempoDirectConvolution)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
// Multiplier 2 from 2048 to 65536 gives six block sizes: 2048, 4096, 8192, 16384, 32768 and 65536.
BENCHMARK(BM_FftConvolve)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(2)
    ->Range(2048, 65536)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Keeps the medians (wall clock and CPU) of every benchmark for the summary.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Median {
    double real_ns = 0.0;
    double cpu_ns = 0.0;
  };
  // Non-median runs still reach the console table, but only median aggregates are stored.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // GetTimeUnitMultiplier gives units per second. For a millisecond run, to_ns is 1e9 / 1e3
        // = 1e6, so 2.5 ms becomes 2.5e6 ns.
        const double to_ns = benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                             benchmark::GetTimeUnitMultiplier(run.time_unit);
        const std::string name = run.run_name.function_name + run.run_name.args;
        medians[name] = {run.GetAdjustedRealTime() * to_ns, run.GetAdjustedCPUTime() * to_ns};
        for (const auto& [counter, value] : run.counters) {
          // Counters are keyed by function name alone, without the arguments. The summary looks up
          // "BM_SpectralAnalyze.allocs_per_call" under that key.
          counters[run.run_name.function_name + "." + counter] = value.value;
        }
      }
    }
    // Forwarding keeps the usual table printed before the summary.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Median> medians;
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Stops with status 1 if any command-line argument is left that Google Benchmark did not
  // consume.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& m = reporter.medians;
  // A benchmark filter can leave some benchmarks unrun, so each summary block prints only when
  // both of its medians exist.
  auto has = [&](const char* name) { return m.count(name) != 0; };
  // A scale of 1e3 turns ns into µs, and 1e6 turns ns into ms.
  auto line = [](const char* what, const MedianReporter::Median& v, double scale, const char* unit) {
    std::printf("%-38s %9.2f %s wall, %9.2f %s CPU\n", what, v.real_ns / scale, unit, v.cpu_ns / scale,
                unit);
  };
  auto ratio = [](const char* what, double wall, double cpu, const char* goal) {
    std::printf("%-38s %9.2f wall,    %9.2f CPU     (goal %s)\n", what, wall, cpu, goal);
  };
  std::printf("\nSummary: medians of the repetitions above (wall clock is what the goals\n"
              "name; CPU time shows the same figures without other processes' load)\n");
  if (has("BM_SpectralAnalyze") && has("BM_BareFft2048")) {
    const auto& spectral = m.at("BM_SpectralAnalyze");
    const auto& fft = m.at("BM_BareFft2048");
    line("spectral analyze_samples, 2048 x 2:", spectral, 1e3, "us");
    line("bare 2048-point FFTW transform:", fft, 1e3, "us");
    if (has("BM_BareFft2048Measured")) {
      line("same, FFTW_MEASURE plan:", m.at("BM_BareFft2048Measured"), 1e3, "us");
    }
    ratio("ratio spectral / bare transform:", spectral.real_ns / fft.real_ns,
          spectral.cpu_ns / fft.cpu_ns, "<= 3; spectral <= 20 us");
    std::printf("%-38s %9.2f (the result message and its band array)\n",
                "heap allocations per spectral call:",
                reporter.counters["BM_SpectralAnalyze.allocs_per_call"]);
  }
  if (has("BM_TempoAnalyze") && has("BM_TempoDirectConvolution")) {
    const auto& tempo = m.at("BM_TempoAnalyze");
    const auto& direct = m.at("BM_TempoDirectConvolution");
    line("tempo analyze_samples, 441000 x 2:", tempo, 1e6, "ms");
    line("direct convolution sum, 599 taps:", direct, 1e6, "ms");
    ratio("ratio direct convolution / tempo:", direct.real_ns / tempo.real_ns,
          direct.cpu_ns / tempo.cpu_ns, ">= 50");
  }
  if (has("BM_TempoHopWholeWindow") && has("BM_TempoHopNewFrames")) {
    const auto& before = m.at("BM_TempoHopWholeWindow");
    const auto& after = m.at("BM_TempoHopNewFrames");
    std::printf("\nTempo detector at the live cadence (%zu-frame hops, %.0f a second):\n", kHop,
                kHopsPerSecond);
    // Percent of a core is ns per hop × 60 hops per second / 1e9 × 100, which is ns × 60 / 1e7.
    // For example, a 0.2 ms hop gives 2e5 × 60 / 1e7 = 1.2 %.
    std::printf("%-38s %9.3f ms per hop, %6.2f %% of a core (CPU: %.3f ms, %.2f %%)\n",
                "before: whole window copied, analysed", before.real_ns / 1e6,
                before.real_ns * kHopsPerSecond / 1e7, before.cpu_ns / 1e6,
                before.cpu_ns * kHopsPerSecond / 1e7);
    std::printf("%-38s %9.3f ms per hop, %6.2f %% of a core (CPU: %.3f ms, %.2f %%)   (goal <= 2 %%)\n",
                "after: new frames only", after.real_ns / 1e6, after.real_ns * kHopsPerSecond / 1e7,
                after.cpu_ns / 1e6, after.cpu_ns * kHopsPerSecond / 1e7);
  }
  return 0;
}
