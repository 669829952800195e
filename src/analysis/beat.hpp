#pragma once
// A beat tracker with a confidence: tempo (60-200 BPM), the second-best
// tempo and the time since the last beat, from the audio as it arrives.
//
// Stages, each a pure function below, chained by BeatTracker per hop of
// about 5 ms:
// 1. onset strength: mel band energies whitened against each band's recent
//    peak and compressed, then the mean rise of the bands over 20 ms (a new
//    note or drum hit raises some bands at once); once over all bands, once
//    over the low bands (kick, snare body, bass: below 300 Hz) and once over
//    the high ones (hats, the snare's rattle: above 1.8 kHz);
// 2. each strength minus its recent mean, negative values cut, so a steady
//    level of activity does not count as a beat;
// 3. autocorrelation of each over lags up to 4 s (four beats at 60 BPM, two
//    repeats of a two-second kick-snare pair), updated each hop and decaying
//    with a time constant of 2.5 s, so a new tempo takes over within a few
//    seconds; the three, each normalised by its energy, are summed, so quiet
//    hats count as much as loud drums;
// 4. a comb over each period's first multiples (a beat recurs at every
//    multiple of its period, a stray repetition does not): the best period
//    over 60-200 BPM is the strongest metrical level, often a bar or half bar;
// 5. the metrical level of the beat: the tatum (the fastest regular
//    subdivision of that period) is the beat itself when it is as salient as
//    the slower levels in all bands or in the low ones (every hit is a beat:
//    a kick on every beat, kick and snare alternating); otherwise it
//    subdivides the beat, which is two tatums (three when those stand out,
//    as in a shuffle); folded by octaves into 60-200 BPM. The same pattern
//    thus gets the same level at any tempo, where a tempo prior would flip
//    levels across the range;
// 6. votes of the last 1.5 s merged within 4 %: the tempo is the heaviest
//    group; the second-best tempo the next group when it carries weight,
//    else the strongest rival metrical level;
// 7. the phase: the offset within the period where the recent onsets line
//    up, giving the time since the last beat.
// Declines ("no steady beat") while the confidence (the comb value of the
// chosen period over the summed autocorrelations, 0..1) is below
// kMinConfidence, while the input is quieter than kLoudnessFloorDb, and while
// hardly anything sets in (kMinOnsetStrength).
//
// Threads: one thread at a time per instance.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analyzer.hpp"
#include "analysis/fft.hpp"
#include "analysis/mel.hpp"

namespace vantro::analysis {

namespace beat {

inline constexpr float kMinBpm = 60.0f;
inline constexpr float kMaxBpm = 200.0f;
inline constexpr float kPriorBpm = 120.0f;
// Spread of the prior in octaves (standard deviation of log2 of the tempo).
inline constexpr float kPriorOctaves = 1.5f;
// A subdivision counts as the tatum when its peak reaches this share of the
// strongest level's ...
inline constexpr float kTatumShare = 0.1f;
// ... and stands this many times above the autocorrelation half way between
// its repetitions (else it is the slope of a neighbouring peak).
inline constexpr float kLevelContrast = 1.5f;
// The tatum is the beat when its peak reaches this share of the slower
// levels' (every hit is a beat).
inline constexpr float kBeatAsTatum = 0.85f;
// Three tatums make the beat when their peak is this many times that of two.
inline constexpr float kTernary = 2.0f;
// Tempos within this fraction of each other are one vote.
inline constexpr float kMergeTolerance = 0.04f;

// Stage 1a: adaptive whitening. Each band's energy becomes its share of the
// band's recent peak, so a band counts by how much it changes, not by how
// loud it is. The peak follows a rise at once, otherwise decays by `decay`
// (0..1) per call, and never falls below `floor` (which keeps quiet bands of
// leakage from being blown up). Updates `peak` and `energy` in place.
void whiten(std::span<float> energy, std::span<float> peak, float decay, float floor);
// Stage 1b: log(1 + gamma x): a soft compression that keeps accents (a hit at
// half the level rises less) yet lets quiet bands count.
float compress(float x, float gamma);
// Stage 1c: mean over bands of max(0, now - before), compressed energies.
float onset_strength(std::span<const float> before, std::span<const float> now);
// Stage 4: mean of the normalised autocorrelation at the first multiples
// (at most four) of `period` lags that stay within the autocorrelation;
// fractional lags interpolated linearly. `acf[0]` is the energy (lag 0).
float comb(std::span<const float> acf, float period);
// The prior weight of a tempo, 1 at kPriorBpm: ranks the rival metrical
// levels for the second-best tempo.
float tempo_prior(float bpm);
// Stage 5: the largest value of `acf` within 4 % of `lag` (repetitions
// wander by a few milliseconds), normalised by `acf[0]`; 0 beyond the end or
// without energy.
float peak_near(std::span<const float> acf, float lag);
// Stage 5: the tatum of `period` (lags): of its half, third, quarter, sixth and
// eighth no shorter than `min_lag`, the fastest whose peak reaches
// kTatumShare of the period's and kLevelContrast times the autocorrelation at
// half and one and a half of it, and (beyond the half) whose double reaches
// kTatumShare too; `period` itself when none does.
float tatum(std::span<const float> acf, float period, float min_lag);
// Stage 5: how salient the tatum is against the slower levels: its peak over
// the largest peak at two, three and four tatums (0 without any).
float tatum_salience(std::span<const float> acf, float tatum);
// Stage 5: the beat's period: the tatum when `salience` reaches
// kBeatAsTatum, else three tatums when their peak is kTernary times that of
// two, else two; doubled or halved into [min_period, max_period].
float beat_period(std::span<const float> acf, float tatum, float salience, float min_period,
                  float max_period);
// The strongest rival of a chosen period among its half, two thirds, three
// halves and double within [min_period, max_period], by comb times prior; 0
// when none has any support.
float runner_up(std::span<const float> acf, float period, float min_period, float max_period,
                float lags_per_minute);
// Stage 6: groups of (tempo, weight) votes within kMergeTolerance of the
// group's first vote, heaviest first; each group's tempo is its weighted mean.
struct TempoGroup {
  float bpm;
  float weight;
  bool operator==(const TempoGroup&) const = default;
};
std::vector<TempoGroup> merge_votes(std::span<const TempoGroup> votes);
// Stage 7: the offset (in hops, 0 .. period - 1) back from the newest value
// of `strength` (oldest first) at which its values every `period` hops add
// up most, over at most `beats` periods.
std::size_t beat_offset(std::span<const float> strength, std::size_t period, std::size_t beats);

}  // namespace beat

class BeatTracker {
 public:
  // Confidence below which the tracker declines.
  static constexpr float kMinConfidence = 0.25f;
  // Mean square level (1 s) below which the input counts as silence, dBFS.
  static constexpr float kLoudnessFloorDb = -70.0f;
  // Mean onset strength (log10 units per band and hop, over 1 s) below which
  // nothing starts: the autocorrelation is normalised, so without this gate
  // the tiny regular ripple of a held chord would look like a steady beat.
  static constexpr float kMinOnsetStrength = 0.002f;

  // `sample_rate` in Hz, 8000 .. 192000 (throws std::invalid_argument).
  explicit BeatTracker(std::uint32_t sample_rate);

  // Takes the frames that arrived since the last call (any channel count,
  // oldest first) and returns the estimate after them.
  BeatEstimate push(const SampleWindow& frames);

  std::size_t hop() const { return hop_; }
  float hops_per_second() const { return hops_per_second_; }

 private:
  // One onset strength (stages 1-3) over a range of bands.
  struct Onsets {
    std::size_t first_band = 0, end_band = 0;
    float smoothed[2] = {0.0f, 0.0f};  // through two poles
    float mean = 0.0f;                  // recent mean, over kMeanSeconds
    std::vector<float> strength;        // detrended, oldest first
    std::vector<float> acf;             // decaying autocorrelation
  };
  void add_onset(Onsets& onsets, const std::vector<float>& before, const std::vector<float>& now);
  void analyse_hop();
  BeatEstimate estimate();

  std::uint32_t sample_rate_;
  std::size_t hop_;
  float hops_per_second_;
  RealFft fft_;
  FilterBank bank_;
  std::vector<float> window_;        // Hann
  std::vector<float> frame_;         // the latest fft size mono samples, oldest first
  std::size_t pending_ = 0;          // frames since the last hop
  std::vector<float> bands_;         // this hop's band energies
  std::vector<float> band_peaks_;    // each band's recent peak (whitening)
  float level_peak_ = 0.0f;          // the loudest band's recent peak
  std::vector<std::vector<float>> history_;  // compressed bands of the last hops, a ring
  std::size_t history_next_ = 0;     // the oldest row, overwritten next
  float mean_square_ = 0.0f;
  std::size_t strength_size_;
  Onsets all_, low_, high_;          // over all bands, the low ones, the high ones
  std::vector<float> combined_;      // the three autocorrelations, each normalised, summed
  std::size_t hops_ = 0;
  std::deque<beat::TempoGroup> votes_;  // recent hops' tempos, weighted by confidence
  BeatEstimate last_;
};

// The beat tracker as an analyzer node runs it: each call takes the frames
// that arrived since the last one. Its window is the ten seconds of audio that
// still weigh noticeably in an estimate (older onsets have decayed below 4 %).
// Threads: one thread at a time.
class BeatTrackingAnalyzer final : public Analyzer {
 public:
  static constexpr float kWindowSeconds = 10.0f;

  // `sample_rate` in Hz, 8000 .. 192000 (throws std::invalid_argument).
  explicit BeatTrackingAnalyzer(std::uint32_t sample_rate);

  // The estimate of a tracker that heard `samples` alone (silence before);
  // costs what the window's frames cost.
  AnalysisOutcome analyze_samples(const SampleWindow& samples) override;
  bool analyzes_new_frames() const override { return true; }
  // Continues the running estimate with `frames`.
  AnalysisOutcome analyze_new_frames(const SampleWindow& frames) override;
  std::size_t window_size() const override { return window_size_; }
  std::string name() const override { return "BeatTracker"; }

 private:
  std::uint32_t sample_rate_;
  std::size_t window_size_;
  BeatTracker tracker_;
};

}  // namespace vantro::analysis
