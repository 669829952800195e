#include "analysis/beat.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "analysis/frames.hpp"

namespace vantro::analysis {
namespace beat {

void whiten(std::span<float> energy, std::span<float> peak, float decay, float floor) {
  for (std::size_t b = 0; b < energy.size() && b < peak.size(); ++b) {
    peak[b] = std::max({energy[b], floor, decay * peak[b]});
    energy[b] = peak[b] > 0.0f ? energy[b] / peak[b] : 0.0f;
  }
}

float compress(float x, float gamma) { return std::log1p(gamma * std::max(x, 0.0f)); }

float onset_strength(std::span<const float> log_before, std::span<const float> log_now) {
  if (log_now.empty()) return 0.0f;
  float sum = 0.0f;
  for (std::size_t b = 0; b < log_now.size() && b < log_before.size(); ++b) {
    sum += std::max(0.0f, log_now[b] - log_before[b]);
  }
  return sum / static_cast<float>(log_now.size());
}

namespace {
float at_lag(std::span<const float> acf, float lag) {
  const auto below = static_cast<std::size_t>(lag);
  const float part = lag - static_cast<float>(below);
  if (below + 1 >= acf.size()) return acf[acf.size() - 1];
  return acf[below] * (1.0f - part) + acf[below + 1] * part;
}
}  // namespace

float comb(std::span<const float> acf, float period) {
  if (acf.size() < 2 || !(acf[0] > 0.0f) || !(period >= 1.0f)) return 0.0f;
  const float last = static_cast<float>(acf.size() - 1);
  float sum = 0.0f;
  int terms = 0;
  for (int k = 1; k <= 4 && period * static_cast<float>(k) <= last; ++k) {
    sum += at_lag(acf, period * static_cast<float>(k));
    ++terms;
  }
  return terms == 0 ? 0.0f : sum / static_cast<float>(terms) / acf[0];
}

float tempo_prior(float bpm) {
  const float octaves = std::log2(bpm / kPriorBpm) / kPriorOctaves;
  return std::exp(-0.5f * octaves * octaves);
}

float peak_near(std::span<const float> acf, float lag) {
  if (acf.size() < 2 || !(acf[0] > 0.0f) || !(lag >= 1.0f)) return 0.0f;
  const auto first = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(lag * (1.0f - kMergeTolerance))));
  const auto last = std::min(acf.size() - 1, static_cast<std::size_t>(std::ceil(lag * (1.0f + kMergeTolerance))));
  if (first > last) return 0.0f;
  return *std::max_element(acf.begin() + static_cast<std::ptrdiff_t>(first),
                           acf.begin() + static_cast<std::ptrdiff_t>(last) + 1) /
         acf[0];
}

float tatum(std::span<const float> acf, float period, float min_lag) {
  if (acf.size() < 2 || !(acf[0] > 0.0f)) return period;
  const float strongest = peak_near(acf, period);
  float fastest = period;
  for (const float n : {2.0f, 3.0f, 4.0f, 6.0f, 8.0f}) {
    const float lag = period / n;
    if (lag < min_lag) break;
    const float height = peak_near(acf, lag);
    // Between two repetitions of a real level the autocorrelation dips;
    // on the flank of a broader peak it does not.
    const float between = std::max(at_lag(acf, 0.5f * lag), at_lag(acf, 1.5f * lag)) / acf[0];
    // A finer subdivision needs the coarser one too (a quarter needs the
    // half): a lone stray repetition near a quarter of the period is no grid.
    const bool tiles = n <= 2.0f || peak_near(acf, 2.0f * lag) >= kTatumShare * strongest;
    if (height >= kTatumShare * strongest && height >= kLevelContrast * between && tiles) {
      fastest = lag;
    }
  }
  return fastest;
}

float tatum_salience(std::span<const float> acf, float tatum) {
  float slower = 0.0f;
  for (const float m : {2.0f, 3.0f, 4.0f}) slower = std::max(slower, peak_near(acf, m * tatum));
  return slower > 0.0f ? peak_near(acf, tatum) / slower : 0.0f;
}

float beat_period(std::span<const float> acf, float tatum, float salience, float min_period,
                  float max_period) {
  float period = tatum;
  if (salience < kBeatAsTatum) {
    const float three = peak_near(acf, 3.0f * tatum);
    const bool ternary = three > 0.0f && three >= kTernary * peak_near(acf, 2.0f * tatum);
    period = (ternary ? 3.0f : 2.0f) * tatum;
  }
  if (!(period > 0.0f) || !(min_period > 0.0f) || max_period < 2.0f * min_period) return period;
  while (period < min_period) period *= 2.0f;
  while (period > max_period) period *= 0.5f;
  return period;
}

float runner_up(std::span<const float> acf, float period, float min_period, float max_period,
                float lags_per_minute) {
  const float candidates[] = {period * 0.5f, period * (2.0f / 3.0f), period * 1.5f, period * 2.0f};
  float best = 0.0f, best_score = 0.0f;
  for (const float c : candidates) {
    if (c < min_period || c > max_period) continue;
    const float score = comb(acf, c) * tempo_prior(lags_per_minute / c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

std::vector<TempoGroup> merge_votes(std::span<const TempoGroup> votes) {
  struct Group {
    float first, weight, weighted_sum;
  };
  std::vector<Group> groups;
  for (const TempoGroup& vote : votes) {
    if (!(vote.weight > 0.0f)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return std::fabs(vote.bpm - g.first) <= kMergeTolerance * g.first;
    });
    if (it == groups.end()) {
      groups.push_back({vote.bpm, vote.weight, vote.bpm * vote.weight});
    } else {
      it->weight += vote.weight;
      it->weighted_sum += vote.bpm * vote.weight;
    }
  }
  std::vector<TempoGroup> out;
  for (const Group& g : groups) out.push_back({g.weighted_sum / g.weight, g.weight});
  std::stable_sort(out.begin(), out.end(),
                   [](const TempoGroup& a, const TempoGroup& b) { return a.weight > b.weight; });
  return out;
}

std::size_t beat_offset(std::span<const float> strength, std::size_t period, std::size_t beats) {
  const std::size_t n = strength.size();
  std::size_t best = 0;
  float best_sum = -1.0f;
  for (std::size_t offset = 0; offset < period && offset < n; ++offset) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < beats; ++k) {
      const std::size_t back = offset + k * period;
      if (back >= n) break;
      sum += strength[n - 1 - back];
    }
    if (sum > best_sum) {
      best_sum = sum;
      best = offset;
    }
  }
  return best;
}

}  // namespace beat

namespace {

constexpr std::size_t kFft = 1024;
constexpr std::size_t kBands = 24;
constexpr float kAcfSeconds = 4.0f;     // longest lag
constexpr float kDecaySeconds = 2.5f;   // of the autocorrelation
constexpr float kMeanSeconds = 1.0f;    // of the onset strength's recent mean
constexpr float kVoteSeconds = 1.5f;    // votes kept
constexpr float kWhitenSeconds = 3.0f;  // memory of each band's peak
// Bands whose peak stays 40 dB below the loudest band's are whitened against
// that level instead: they hold leakage, noise or the click of a cut-off
// decay, not a part of the rhythm.
constexpr float kBandFloor = 0.01f;
constexpr float kCompression = 10.0f;   // of whitened energies
constexpr float kLowBelowHz = 300.0f;   // band centres of the low onsets
constexpr float kHighFromHz = 1800.0f;  // band centres of the high onsets
// The fastest tatum: 90 ms, sixteenths at 167 BPM.
constexpr float kMinTatumSeconds = 0.09f;
// An onset is the rise over 4 hops (20 ms): the analysis frames (21 ms)
// overlap, so a hit spreads its rise over them, while the ripple of noise
// does not grow with the distance.
constexpr std::size_t kRiseHops = 4;

std::size_t fft_size_for(std::uint32_t rate) { return (rate > 64000 ? 2 : 1) * kFft; }

std::uint32_t checked_rate(std::uint32_t rate) {
  if (rate < 8000 || rate > 192000) {
    throw std::invalid_argument("sample_rate must be between 8000 and 192000 Hz, got " +
                                std::to_string(rate));
  }
  return rate;
}

FilterBankOptions bank_options(std::uint32_t rate) {
  FilterBankOptions o;
  o.num_mels = kBands;
  o.num_fft = fft_size_for(rate);
  o.min_frequency = 30.0f;
  o.max_frequency = std::min(8000.0f, static_cast<float>(rate) * 0.45f);
  o.sample_rate = rate;
  o.htk = true;
  o.norm = std::nullopt;
  return o;
}

}  // namespace

BeatTracker::BeatTracker(std::uint32_t sample_rate)
    : sample_rate_(checked_rate(sample_rate)),
      hop_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sample_rate / 200.0)))),
      hops_per_second_(static_cast<float>(sample_rate) / static_cast<float>(hop_)),
      fft_(fft_size_for(sample_rate)),
      bank_(bank_options(sample_rate)),
      window_(fft_.size()),
      frame_(fft_.size(), 0.0f),
      bands_(bank_.num_mels(), 0.0f),
      band_peaks_(bank_.num_mels(), 0.0f),
      history_(kRiseHops + 1, std::vector<float>(bank_.num_mels(), 0.0f)),
      strength_size_(static_cast<std::size_t>(kAcfSeconds * hops_per_second_) + 1),
      combined_(strength_size_, 0.0f) {
  const std::size_t n = window_.size();
  for (std::size_t i = 0; i < n; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                        static_cast<float>(n));
  }
  // Low bands hold kicks, the body of snares and bass notes; high bands hats
  // and the snare's rattle. By band centre, so every sample rate splits alike.
  const auto edges = bank_.mel_frequencies();
  const std::size_t bands = bank_.num_mels();
  std::size_t low_end = 0, high_begin = bands;
  while (low_end < bands && edges[low_end + 1] < kLowBelowHz) ++low_end;
  while (high_begin > 0 && edges[high_begin] >= kHighFromHz) --high_begin;
  all_.end_band = bands;
  low_.end_band = low_end;
  high_.first_band = high_begin;
  high_.end_band = bands;
  for (Onsets* o : {&all_, &low_, &high_}) {
    o->strength.assign(strength_size_, 0.0f);
    o->acf.assign(strength_size_, 0.0f);
  }
}

BeatEstimate BeatTracker::push(const SampleWindow& frames) {
  const std::size_t channels = frames.channels();
  const float* x = frames.samples().data();
  const float level_rate = 1.0f / (kMeanSeconds * static_cast<float>(sample_rate_));
  for (std::size_t f = 0; f < frames.frames(); ++f) {
    const float v = channels == 0 ? 0.0f : detail::frame_mean<0>(x + f * channels, channels);
    frame_.push_back(v);
    mean_square_ += level_rate * (v * v - mean_square_);
    if (++pending_ == hop_) {
      frame_.erase(frame_.begin(), frame_.end() - static_cast<std::ptrdiff_t>(fft_.size()));
      analyse_hop();
      pending_ = 0;
    }
  }
  last_ = estimate();
  return last_;
}

void BeatTracker::analyse_hop() {
  // Spectrum of the latest frame, energies of the mel bands.
  const std::size_t n = fft_.size();
  auto input = fft_.input();
  for (std::size_t i = 0; i < n; ++i) input[i] = frame_[i] * window_[i];
  const auto bins = fft_.execute();
  std::vector<float> magnitude(bins.size());
  const float scale = 2.0f / static_cast<float>(n);
  for (std::size_t k = 0; k < bins.size(); ++k) magnitude[k] = std::abs(bins[k]) * scale;
  float strongest = 0.0f;
  for (std::size_t b = 0; b < bank_.num_mels(); ++b) {
    const auto row = bank_.row(b);
    float e = 0.0f;
    for (std::size_t k = 0; k < row.size(); ++k) e += row[k] * magnitude[k];
    bands_[b] = e;
    strongest = std::max(strongest, e);
  }
  // Whitened against each band's recent peak; bands far below the loudest
  // hold only leakage and noise, whose ripple would read as onsets.
  const float whiten_decay = std::exp(-1.0f / (kWhitenSeconds * hops_per_second_));
  level_peak_ = std::max(strongest, whiten_decay * level_peak_);
  beat::whiten(bands_, band_peaks_, whiten_decay, kBandFloor * level_peak_ + 1e-12f);
  auto& newest = history_[history_next_];
  for (std::size_t b = 0; b < bands_.size(); ++b) newest[b] = beat::compress(bands_[b], kCompression);
  history_next_ = (history_next_ + 1) % history_.size();
  // The rise from a few hops back: the analysis frames overlap, so an onset
  // spreads over them.
  const auto& before = history_[history_next_];
  for (Onsets* o : {&all_, &low_, &high_}) add_onset(*o, before, newest);
  // Each normalised: hats count by how regular they are, not how loud.
  std::fill(combined_.begin(), combined_.end(), 0.0f);
  for (const Onsets* o : {&all_, &low_, &high_}) {
    if (!(o->acf[0] > 0.0f)) continue;
    const float norm = 1.0f / o->acf[0];
    for (std::size_t lag = 0; lag < combined_.size(); ++lag) combined_[lag] += norm * o->acf[lag];
  }
  ++hops_;
  // This hop's vote.
  const float per_minute = 60.0f * hops_per_second_;
  const float min_period = per_minute / beat::kMaxBpm;
  const float max_period = per_minute / beat::kMinBpm;
  float best = min_period, best_comb = -1.0f;
  for (float p = min_period; p <= max_period; p += 0.25f) {
    const float c = beat::comb(combined_, p);
    if (c > best_comb) {
      best_comb = c;
      best = p;
    }
  }
  const float tatum = beat::tatum(combined_, best, kMinTatumSeconds * hops_per_second_);
  // Kick and snare differ in colour: alternating, they are one level in the
  // low bands while all bands see the bar.
  const float salience =
      std::max(beat::tatum_salience(all_.acf, tatum), beat::tatum_salience(low_.acf, tatum));
  const float period = beat::beat_period(combined_, tatum, salience, min_period, max_period);
  const float confidence = std::clamp(beat::comb(combined_, period), 0.0f, 1.0f);
  votes_.push_back({per_minute / period, confidence});
  while (votes_.size() > static_cast<std::size_t>(kVoteSeconds * hops_per_second_)) votes_.pop_front();
}

void BeatTracker::add_onset(Onsets& onsets, const std::vector<float>& before,
                            const std::vector<float>& now) {
  const std::size_t first = onsets.first_band, count = onsets.end_band - onsets.first_band;
  const float raw = beat::onset_strength(std::span(before).subspan(first, count),
                                         std::span(now).subspan(first, count));
  // Two smoothing poles of 15 ms: tempo lives below 4 Hz, while two tones
  // of a held chord beat in the bands at tens of Hz, a regular ripple that
  // the autocorrelation would take for a beat.
  const float smooth = 1.0f - std::exp(-1.0f / (0.015f * hops_per_second_));
  onsets.smoothed[0] += smooth * (raw - onsets.smoothed[0]);
  onsets.smoothed[1] += smooth * (onsets.smoothed[0] - onsets.smoothed[1]);
  const float o = onsets.smoothed[1];
  onsets.mean += (o - onsets.mean) / (kMeanSeconds * hops_per_second_);
  const float d = std::max(0.0f, o - onsets.mean);
  auto& strength = onsets.strength;
  strength.erase(strength.begin());
  strength.push_back(d);
  // Autocorrelation, decaying.
  const float decay = std::exp(-1.0f / (kDecaySeconds * hops_per_second_));
  const std::size_t last = strength.size() - 1;
  for (std::size_t lag = 0; lag < onsets.acf.size(); ++lag) {
    onsets.acf[lag] = decay * onsets.acf[lag] + d * strength[last - lag];
  }
}

BeatEstimate BeatTracker::estimate() {
  BeatEstimate e;
  if (votes_.empty()) return e;
  const std::vector<beat::TempoGroup> votes(votes_.begin(), votes_.end());
  const auto groups = beat::merge_votes(votes);
  if (groups.empty()) return e;
  const float per_minute = 60.0f * hops_per_second_;
  const float period = per_minute / groups[0].bpm;
  e.confidence = std::clamp(beat::comb(combined_, period), 0.0f, 1.0f);
  const float level_db = 10.0f * std::log10(mean_square_ + 1e-20f);
  if (e.confidence < kMinConfidence || level_db < kLoudnessFloorDb ||
      all_.mean < kMinOnsetStrength) {
    return e;
  }
  e.steady = true;
  e.bpm = groups[0].bpm;
  // Votes split between two tempos name the other one; otherwise the
  // strongest rival metrical level of the chosen period.
  if (groups.size() > 1 && groups[1].weight >= 0.25f * groups[0].weight) {
    e.second_bpm = groups[1].bpm;
  } else if (const float rival = beat::runner_up(all_.acf, period, per_minute / beat::kMaxBpm,
                                                 per_minute / beat::kMinBpm, per_minute);
             rival > 0.0f) {
    e.second_bpm = per_minute / rival;
  }
  const auto offset = beat::beat_offset(all_.strength, static_cast<std::size_t>(std::lround(period)), 4);
  e.since_last_beat = (static_cast<float>(offset * hop_ + pending_) + static_cast<float>(fft_.size()) / 2.0f) /
                      static_cast<float>(sample_rate_);
  return e;
}

BeatTrackingAnalyzer::BeatTrackingAnalyzer(std::uint32_t sample_rate)
    : sample_rate_(sample_rate),
      window_size_(static_cast<std::size_t>(kWindowSeconds * static_cast<float>(sample_rate))),
      tracker_(sample_rate) {}

AnalysisOutcome BeatTrackingAnalyzer::analyze_samples(const SampleWindow& samples) {
  BeatTracker fresh(sample_rate_);
  return fresh.push(samples);
}

AnalysisOutcome BeatTrackingAnalyzer::analyze_new_frames(const SampleWindow& frames) {
  return tracker_.push(frames);
}

}  // namespace vantro::analysis
