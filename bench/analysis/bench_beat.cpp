// The beat tracker on a generated set whose tempo is known: six rhythm
// styles at tempi over 60-200 BPM, clean, with noise and quiet; tempo
// changes; inputs without a tempo. Prints accuracy, declines, the time to
// follow a tempo change, and the cost per hop beside the tempo detector's
// sliding path in the same run. Sets no threshold of its own.
//
// Run: build/bench/analysis/bench_beat   (BENCH_BEAT_MISSES=1 lists every miss)
//
// Measured on 2 shared cores, load average 2.6-7 (792 tempo windows, 72
// without a tempo; 720 more at the tempi in between):
//   Acc1 94.7 %, Acc2 99.5 %, tempo windows declined 0.5 %, no-tempo windows
//   declined 87.5 %; clean 99.5 / 100 %, noise -10 dB 90.4 / 99.5 %, noise
//   0 dB 89.4 / 98.5 % (1.5 % declined), quiet 99.5 / 100 %; tempi in
//   between 95.7 / 99.9 % (0.1 % declined); 18 of 18 tempo changes followed
//   within 5 s (median 3.3 s, worst 4.6 s); 0.022 ms of CPU per 5 ms hop,
//   0.45 % of a core at 60 calls a second, the tempo detector's sliding path
//   0.84 % in the same run. Acc1 misses: half-time above 120 BPM under noise
//   read at the kick-snare level (the noise buries the hats, the only mark of
//   the beat there), half-time at 60-98 BPM under 0 dB noise declined, and a
//   kick at 98 BPM read at double (its cut-off click falls on the off-beat).
//   No-tempo windows taken for a beat are speech-like syllables and one chord
//   change (confidence 0.27-0.36).
// Before the metrical level came from the pattern (a tempo prior chose it):
//   Acc1 70.3 %, Acc2 98.9 %, 1.1 % declined; tempi in between 74.6 / 98.8 %
//   (1.2 % declined); no-tempo windows declined 86.1 %.
#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/beat.hpp"
#include "analysis/bpm.hpp"

namespace an = vantro::analysis;

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = std::numbers::pi;

struct Synth {
  std::vector<float> x;
  std::mt19937 gen;
  explicit Synth(double seconds, unsigned seed) : x(static_cast<std::size_t>(seconds * kRate)), gen(seed) {}

  float noise() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen); }
  void kick(double at, double gain = 1.0) {
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * kRate);
    double phase = 0.0;
    for (std::size_t i = first; i < x.size() && i < first + 0.3 * kRate; ++i) {
      const double t = static_cast<double>(i - first) / kRate;
      phase += 2.0 * kPi * (50.0 + 80.0 * std::exp(-t / 0.03)) / kRate;
      x[i] += static_cast<float>(gain * 0.9 * std::exp(-t / 0.12) * std::sin(phase));
    }
  }
  void snare(double at, double gain = 1.0) {
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * kRate);
    for (std::size_t i = first; i < x.size() && i < first + 0.25 * kRate; ++i) {
      const double t = static_cast<double>(i - first) / kRate;
      x[i] += static_cast<float>(gain * (0.45 * noise() + 0.3 * std::sin(2 * kPi * 190 * t)) *
                                 std::exp(-t / 0.07));
    }
  }
  void hat(double at, double gain = 1.0) {
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * kRate);
    float previous = 0.0f;
    for (std::size_t i = first; i < x.size() && i < first + 0.08 * kRate; ++i) {
      const double t = static_cast<double>(i - first) / kRate;
      const float n = noise();
      x[i] += static_cast<float>(gain * 0.2 * (n - previous) * std::exp(-t / 0.02));
      previous = n;
    }
  }
  void bass(double at, double length, double frequency, double gain = 1.0) {
    const auto first = static_cast<std::size_t>(std::max(0.0, at) * kRate);
    for (std::size_t i = first; i < x.size() && i < first + length * kRate; ++i) {
      const double t = static_cast<double>(i - first) / kRate;
      const double saw = 2.0 * std::fmod(frequency * t, 1.0) - 1.0;
      x[i] += static_cast<float>(gain * 0.35 * saw * std::exp(-t / 0.25) * std::min(1.0, t / 0.005));
    }
  }
};

const char* const kStyles[] = {"kick", "backbeat", "syncopated", "swung", "half-time", "bass-line"};

// One bar (four beats) of a style starting at `t`, beat length `b`; timing
// jitter of a few milliseconds on every hit.
void bar(Synth& s, int style, double t, double b) {
  std::normal_distribution<double> jitter(0.0, 0.004);
  auto j = [&] { return jitter(s.gen); };
  switch (style) {
    case 0:
      for (int k = 0; k < 4; ++k) s.kick(t + k * b + j());
      break;
    case 1:
      s.kick(t + j()), s.kick(t + 2 * b + j()), s.snare(t + b + j()), s.snare(t + 3 * b + j());
      for (int k = 0; k < 8; ++k) s.hat(t + k * b / 2 + j(), k % 2 ? 0.6 : 1.0);
      break;
    case 2:
      s.kick(t + j()), s.kick(t + 1.5 * b + j()), s.kick(t + 2.5 * b + j());
      s.snare(t + b + j()), s.snare(t + 3 * b + j());
      for (int k = 0; k < 8; ++k) s.hat(t + k * b / 2 + j(), 0.7);
      break;
    case 3:
      s.kick(t + j()), s.kick(t + 2 * b + j()), s.snare(t + b + j()), s.snare(t + 3 * b + j());
      for (int k = 0; k < 4; ++k) s.hat(t + k * b + j()), s.hat(t + (k + 2.0 / 3.0) * b + j(), 0.6);
      break;
    case 4:
      s.kick(t + j()), s.snare(t + 2 * b + j());
      for (int k = 0; k < 8; ++k) s.hat(t + k * b / 2 + j(), k % 2 ? 0.5 : 0.9);
      break;
    default: {
      static const double notes[] = {55.0, 55.0, 73.4, 65.4, 49.0, 55.0, 82.4, 73.4};
      for (int k = 0; k < 4; ++k) {
        s.bass(t + k * b + j(), b * 0.8, notes[(static_cast<int>(t / b) + k) % 8]);
        s.hat(t + (k + 0.5) * b + j(), 0.8);
      }
      s.kick(t + j(), 0.7);
      break;
    }
  }
}

std::vector<float> track(int style, double bpm, double seconds, unsigned seed) {
  Synth s(seconds, seed);
  const double b = 60.0 / bpm;
  for (double t = 0.05; t < seconds; t += 4 * b) bar(s, style, t, b);
  return s.x;
}

void add_noise(std::vector<float>& x, double snr_db, unsigned seed) {
  double power = 0.0;
  for (float v : x) power += static_cast<double>(v) * v;
  power /= static_cast<double>(x.size());
  std::mt19937 gen(seed);
  std::normal_distribution<float> n(0.0f, static_cast<float>(std::sqrt(power / std::pow(10.0, snr_db / 10.0))));
  for (float& v : x) v += n(gen);
}

void scale(std::vector<float>& x, double db) {
  for (float& v : x) v *= static_cast<float>(std::pow(10.0, db / 20.0));
}

// Feeds the track in node-sized pieces (16 ms); returns the estimate at each
// of the given times.
std::vector<an::BeatEstimate> run(const std::vector<float>& x, const std::vector<double>& at) {
  an::BeatTracker tracker(static_cast<std::uint32_t>(kRate));
  const std::size_t piece = 768;
  std::vector<an::BeatEstimate> out;
  std::size_t next = 0;
  an::BeatEstimate e;
  for (std::size_t f = 0; f < x.size() && next < at.size(); f += piece) {
    const std::size_t n = std::min(piece, x.size() - f);
    e = tracker.push(an::SampleWindow(std::span(x).subspan(f, n), n, 1));
    while (next < at.size() && static_cast<double>(f + n) / kRate >= at[next]) {
      out.push_back(e);
      ++next;
    }
  }
  return out;
}

bool within(double estimate, double truth, double tolerance = 0.04) {
  return std::fabs(estimate - truth) <= tolerance * truth;
}
bool within_octaves(double estimate, double truth) {
  for (double f : {1.0, 2.0, 0.5, 3.0, 1.0 / 3.0}) {
    if (within(estimate, truth * f)) return true;
  }
  return false;
}

struct Tally {
  int windows = 0, acc1 = 0, acc2 = 0, declined = 0;
  void add(const an::BeatEstimate& e, double truth) {
    ++windows;
    if (!e.steady) {
      ++declined;
      return;
    }
    acc1 += within(e.bpm, truth);
    acc2 += within_octaves(e.bpm, truth);
  }
  void print(const char* what) const {
    std::printf("%-22s %5d %7.1f %7.1f %9.1f\n", what, windows, 100.0 * acc1 / windows,
                100.0 * acc2 / windows, 100.0 * declined / windows);
  }
};

}  // namespace

int main() {
  const double tempi[] = {60, 72, 85, 98, 110, 124, 138, 152, 167, 183, 200};
  const std::vector<double> times{8.0, 10.0, 12.0};
  std::printf("Beat tracker on generated material (48 kHz mono; windows at 8, 10 and 12 s)\n\n");
  std::printf("%-22s %5s %7s %7s %9s\n", "set", "wins", "Acc1 %", "Acc2 %", "declined %");
  Tally all;
  std::vector<Tally> per_style(6), per_variant(4);
  const char* variants[] = {"clean", "noise -10 dB", "noise 0 dB", "quiet -40 dB"};
  unsigned seed = 1;
  std::vector<std::string> misses;
  for (int style = 0; style < 6; ++style) {
    for (double bpm : tempi) {
      for (int variant = 0; variant < 4; ++variant) {
        auto x = track(style, bpm, 12.5, ++seed);
        if (variant == 1) add_noise(x, 10.0, seed);
        if (variant == 2) add_noise(x, 0.0, seed);
        if (variant == 3) scale(x, -40.0);
        for (const auto& e : run(x, times)) {
          all.add(e, bpm), per_style[style].add(e, bpm), per_variant[variant].add(e, bpm);
          if (!e.steady || !within(e.bpm, bpm)) {
            char line[160];
            std::snprintf(line, sizeof line, "%s %g %s: %s %.1f (conf %.2f, second %.1f)", kStyles[style], bpm,
                          variants[variant], e.steady ? "said" : "declined", e.bpm, e.confidence, e.second_bpm);
            misses.push_back(line);
          }
        }
      }
    }
  }
  for (int s = 0; s < 6; ++s) per_style[s].print(kStyles[s]);
  for (int v = 0; v < 4; ++v) per_variant[v].print(variants[v]);
  all.print("all tempo windows");
  // The same styles and variants at the tempi in between, other seeds: a
  // check that the figures above hold off the grid the tracker was shaped on.
  Tally between;
  {
    const double other_tempi[] = {65, 78, 92, 104, 117, 131, 145, 160, 175, 191};
    unsigned other_seed = 5000;
    for (int style = 0; style < 6; ++style) {
      for (double bpm : other_tempi) {
        for (int variant = 0; variant < 4; ++variant) {
          auto x = track(style, bpm, 12.5, ++other_seed);
          if (variant == 1) add_noise(x, 10.0, other_seed);
          if (variant == 2) add_noise(x, 0.0, other_seed);
          if (variant == 3) scale(x, -40.0);
          for (const auto& e : run(x, times)) {
            between.add(e, bpm);
            if (!e.steady || !within(e.bpm, bpm)) {
              char line[160];
              std::snprintf(line, sizeof line, "(between) %s %g %s: %s %.1f (conf %.2f)", kStyles[style], bpm,
                            variants[variant], e.steady ? "said" : "declined", e.bpm, e.confidence);
              misses.push_back(line);
            }
          }
        }
      }
    }
  }
  between.print("tempi in between");

  // No tempo: every window should be declined.
  Tally none;
  std::vector<std::string> kinds{"silence", "white noise", "chord", "chord changes", "speech-like", "random clicks"};
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    for (unsigned v = 0; v < 4; ++v) {
      Synth s(12.5, 1000 + static_cast<unsigned>(kind) * 10 + v);
      std::exponential_distribution<double> gap(2.5);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      if (kind == 1) {
        for (float& y : s.x) y = 0.3f * s.noise();
      } else if (kind == 2 || kind == 3) {
        double f[3] = {220.0 * (1 + v * 0.1), 277.2 * (1 + v * 0.1), 329.6 * (1 + v * 0.1)};
        double change = 0.0;
        for (std::size_t i = 0; i < s.x.size(); ++i) {
          const double t = static_cast<double>(i) / kRate;
          if (kind == 3 && t >= change) {
            change = t + 1.0 + 2.0 * u(s.gen);
            for (double& g : f) g *= std::pow(2.0, std::floor(u(s.gen) * 7 - 3) / 12.0);
          }
          s.x[i] = static_cast<float>(0.2 * (std::sin(2 * kPi * f[0] * t) + std::sin(2 * kPi * f[1] * t) +
                                             std::sin(2 * kPi * f[2] * t)));
        }
      } else if (kind == 4) {
        // Syllables: voiced bursts of random length and pitch with pauses.
        double t = 0.1;
        while (t < 12.5) {
          const double length = 0.08 + 0.25 * u(s.gen);
          const double pitch = 100.0 + 120.0 * u(s.gen);
          const auto first = static_cast<std::size_t>(t * kRate);
          for (std::size_t i = first; i < s.x.size() && i < first + length * kRate; ++i) {
            const double tt = static_cast<double>(i - first) / kRate;
            const double env = std::sin(kPi * tt / length);
            s.x[i] += static_cast<float>(env * (0.3 * std::sin(2 * kPi * pitch * tt) +
                                                0.15 * std::sin(4 * kPi * pitch * tt) + 0.05 * s.noise()));
          }
          t += length + 0.05 + gap(s.gen) * 0.3;
        }
      } else if (kind == 5) {
        for (double t = 0.1; t < 12.5; t += gap(s.gen)) s.hat(t, 2.0), u(s.gen) < 0.3 ? s.kick(t) : void();
      }
      for (const auto& e : run(s.x, times)) {
        none.add(e, 0.0);
        if (e.steady) {
          char line[160];
          std::snprintf(line, sizeof line, "no tempo, %s: said %.1f (conf %.2f)", kinds[kind].c_str(), e.bpm, e.confidence);
          misses.push_back(line);
        }
      }
    }
  }
  std::printf("%-22s %5d %7s %7s %9.1f\n", "no-tempo windows", none.windows, "-", "-",
              100.0 * none.declined / none.windows);

  // Tempo changes: 12 s at one tempo, then another; seconds until the
  // estimate is within 4 % of the new tempo and stays there for 2 s.
  std::vector<double> delays;
  int followed = 0, changes = 0;
  for (int style : {0, 1, 5}) {
    for (auto [a, b] : {std::pair{90.0, 120.0}, {120.0, 90.0}, {100.0, 140.0}, {140.0, 105.0}, {70.0, 95.0}, {160.0, 128.0}}) {
      auto x = track(style, a, 12.0, ++seed);
      const auto y = track(style, b, 10.0, ++seed);
      x.insert(x.end(), y.begin(), y.end());
      std::vector<double> at;
      for (double t = 12.0; t <= 22.0; t += 0.1) at.push_back(t);
      const auto es = run(x, at);
      double settled = -1.0;
      for (std::size_t i = 0; i < es.size(); ++i) {
        bool stays = true;
        for (std::size_t k = i; k < es.size() && at[k] <= at[i] + 2.0; ++k) {
          stays = stays && es[k].steady && within(es[k].bpm, b);
        }
        if (stays) {
          settled = at[i] - 12.0;
          break;
        }
      }
      ++changes;
      if (settled >= 0.0 && settled <= 5.0) ++followed;
      delays.push_back(settled < 0 ? 99.0 : settled);
    }
  }
  std::sort(delays.begin(), delays.end());
  std::printf("\ntempo changes: %d of %d followed within 5 s; delay median %.1f s, worst %.1f s (99: never)\n",
              followed, changes, delays[delays.size() / 2], delays.back());

  double hop_ms = 0.0;
  // Cost: node-sized calls of 16 ms of audio at 44100 Hz (735 frames), both
  // tempo analyses on the same track.
  {
    auto x = track(1, 124, 20.0, 7);
    std::vector<float> stereo(x.size() * 2);
    for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
    const std::size_t hop = 735;
    const double calls_per_second = 44100.0 / hop;
    an::BeatTracker tracker(44100);
    an::BpmDetectionAnalyzer detector;
    // CPU time of this thread: the machine may be shared, and a share of a
    // core is what the analysis costs, not how long it waited for one.
    const auto now = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    };
    double beat_s = 0.0, detector_s = 0.0;
    std::size_t calls = 0;
    for (std::size_t f = 0; f + hop <= x.size(); f += hop) {
      const an::SampleWindow w{std::span<const float>(stereo).subspan(2 * f, 2 * hop), hop, 2};
      const double t0 = now();
      auto e = tracker.push(w);
      const double t1 = now();
      auto o = detector.analyze_new_frames(w);
      const double t2 = now();
      if (f >= 441000) {  // after the first ten seconds: steady state
        beat_s += t1 - t0;
        detector_s += t2 - t1;
        ++calls;
      }
      (void)e, (void)o;
    }
    const double beat_ms = 1e3 * beat_s / static_cast<double>(calls);
    const double detector_ms = 1e3 * detector_s / static_cast<double>(calls);
    hop_ms = beat_ms * static_cast<double>(tracker.hop()) / hop;
    std::printf("\ncost per call of 735 frames (16.7 ms at 44100 Hz, %.0f calls a second), CPU time of the thread:\n",
                calls_per_second);
    std::printf("  beat tracker      %7.3f ms per call, %.3f ms per internal hop of %zu frames, %5.2f %% of a core\n",
                beat_ms, beat_ms * static_cast<double>(tracker.hop()) / hop, tracker.hop(),
                beat_ms * calls_per_second / 10.0);
    std::printf("  tempo detector    %7.3f ms per call (sliding window),                        %5.2f %% of a core\n",
                detector_ms, detector_ms * calls_per_second / 10.0);
  }
  // The goals, each beside what this run measured.
  const auto pct = [](int part, int whole) { return 100.0 * part / whole; };
  struct Goal {
    const char* what;
    const char* target;
    double measured;
    bool met;
  };
  const Goal goals[] = {
      {"Acc1 (within 4 %)", ">= 90 %", pct(all.acc1, all.windows), pct(all.acc1, all.windows) >= 90.0},
      {"Acc2 (octaves allowed)", ">= 99 %", pct(all.acc2, all.windows), pct(all.acc2, all.windows) >= 99.0},
      {"no-tempo windows declined", ">= 80 %", pct(none.declined, none.windows),
       pct(none.declined, none.windows) >= 80.0},
      {"tempo windows declined", "<= 5 %", pct(all.declined, all.windows), pct(all.declined, all.windows) <= 5.0},
      {"changes followed in 5 s", "all", pct(followed, changes), followed == changes},
      {"ms per internal hop", "<= 0.2", hop_ms, hop_ms <= 0.2},
  };
  std::printf("\n%-28s %9s %9s  %s\n", "goal", "target", "measured", "met");
  for (const Goal& g : goals) {
    std::printf("%-28s %9s %9.2f  %s\n", g.what, g.target, g.measured, g.met ? "yes" : "NO");
  }
  if (const char* v = std::getenv("BENCH_BEAT_MISSES"); v != nullptr) {
    for (const auto& m : misses) std::printf("  %s\n", m.c_str());
  }
  return 0;
}
