/*
 * Implements the per-LED effects and the Effect wrapper, which dispatches on its options variant.
 * Inputs pass through clamp01, so NaN or out-of-range bands and volumes give dark or full channels
 * rather than wrapped bytes. Stateful effects keep their state in a second variant that the
 * constructor sets to match the options, and render's std::get calls depend on that pairing. color
 * and scroll reuse the single-colour mapping through current_color, and pulse's low_mean splits
 * the bands into thirds the same way.
 */
#include "hardware/effects.hpp"

#include <algorithm>
#include <cmath>

#include "hardware/color_mapping.hpp"

namespace vantro::hardware::effects {
namespace {

float clamp01(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f); }

std::uint8_t lerp(std::uint8_t a, std::uint8_t b, float f) {
  // With f in 0..1 the rounded result stays between a and b, so the cast to a byte cannot wrap.
  return static_cast<std::uint8_t>(std::lround(a + (static_cast<float>(b) - a) * f));
}

// The mean of the lowest third of the bands (the bass), as the single-colour
// mapping splits them; NaN bands count as 0.
float low_mean(std::span<const float> bands) {
  if (bands.empty()) return 0.0f;
  // Rounds a third up: 10 bands give 4 and 1 band gives 1, so m is never 0 for non-empty bands.
  const std::size_t m = (bands.size() + 2) / 3;
  float sum = 0.0f;
  for (std::size_t i = 0; i < m; ++i) sum += clamp01(bands[i]);
  return sum / static_cast<float>(m);
}

Rgb current_color(const Analysis& a) {
  const Color c = spectral_color(a.bands, a.volume);
  return {c.c0, c.c1, c.c2};
}

}  // namespace

// Example: a volume of 0.405 gives (0.395 / 0.79) = 0.5.
float loudness(float volume) { return clamp01((volume - 0.01f) / 0.79f); }

std::optional<Palette> palette_named(std::string_view name) {
  if (name == "rainbow") {
    return Palette{{{255, 0, 0}, {255, 255, 0}, {0, 255, 0}, {0, 255, 255}, {0, 0, 255}, {255, 0, 255}}};
  }
  if (name == "fire") return Palette{{{64, 0, 0}, {255, 0, 0}, {255, 128, 0}, {255, 255, 0}, {255, 255, 255}}};
  if (name == "ocean") return Palette{{{0, 0, 64}, {0, 0, 255}, {0, 255, 255}, {0, 255, 128}}};
  return std::nullopt;
}

Rgb palette_at(const Palette& p, float x) {
  if (p.stops.empty()) return {};
  if (p.stops.size() == 1) return p.stops[0];
  // Example with six stops: x = 0.3 gives pos 1.5, i = 1 and f = 0.5, halfway between stops 1 and
  // 2.
  const float pos = clamp01(x) * static_cast<float>(p.stops.size() - 1);
  // Capping at size - 2 keeps i + 1 valid. x = 1 gives pos 5, i = 4 and f = 1, which is exactly
  // the last stop.
  const auto i = std::min(static_cast<std::size_t>(pos), p.stops.size() - 2);
  const float f = pos - static_cast<float>(i);
  const Rgb a = p.stops[i], b = p.stops[i + 1];
  return {lerp(a.r, b.r, f), lerp(a.g, b.g, f), lerp(a.b, b.b, f)};
}

Rgb scaled(Rgb c, float k) {
  k = clamp01(k);
  auto s = [k](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * k)); };
  return {s(c.r), s(c.g), s(c.b)};
}

Frame color(const Analysis& a, std::size_t leds) { return Frame(leds, current_color(a)); }

Frame spectrum(const SpectrumOptions& o, const Analysis& a, std::size_t leds) {
  Frame f(leds);
  const std::size_t nb = a.bands.size();
  if (nb == 0) return f;
  const float k = loudness(a.volume);
  for (std::size_t i = 0; i < leds; ++i) {
    // Position of the LED's centre along the strip, 0..1; mirrored, the
    // centre of the strip is 0 and both ends are 1.
    float p = (static_cast<float>(i) + 0.5f) / static_cast<float>(leds);
    // Mirrored, an LED at p = 0.25 maps to 0.5, the same as one at p = 0.75.
    if (o.mirror) p = std::fabs(2.0f * p - 1.0f);
    // The min keeps the index on the last band if p * nb rounds up to nb.
    const auto band = std::min(nb - 1, static_cast<std::size_t>(p * static_cast<float>(nb)));
    f[i] = scaled(palette_at(o.palette, p), clamp01(a.bands[band]) * k);
  }
  return f;
}

Frame level(const LevelOptions& o, LevelState& s, const Analysis& a, double t, std::size_t leds) {
  static const Palette meter{{{0, 255, 0}, {255, 255, 0}, {255, 0, 0}}};
  const float v = loudness(a.volume);
  const double since = t - s.peak_time - o.hold_s;
  // The held peak falls linearly once the hold ends. Example: a peak of 0.8, hold_s 1 and
  // fall_per_s 0.5, two seconds after the peak, give since = 1 and held = 0.3.
  const float held = since > 0 ? s.peak - static_cast<float>(o.fall_per_s * since) : s.peak;
  // A value at or above the falling peak becomes the new peak and restarts the hold.
  if (v >= held) {
    s.peak = v;
    s.peak_time = t;
  }
  const float peak = std::max(v, held);
  Frame f(leds);
  // Example: v = 0.5 on 60 LEDs lights LEDs 0..29, coloured green through yellow to red by
  // position.
  const auto lit = static_cast<std::size_t>(std::lround(v * static_cast<float>(leds)));
  for (std::size_t i = 0; i < lit; ++i) {
    f[i] = palette_at(meter, (static_cast<float>(i) + 0.5f) / static_cast<float>(leds));
  }
  const auto peak_leds = static_cast<std::size_t>(std::lround(peak * static_cast<float>(leds)));
  // The white peak LED is drawn only above the lit bar. peak is at most 1, so peak_leds - 1 stays
  // below leds.
  if (peak_leds > lit) f[peak_leds - 1] = {255, 255, 255};
  return f;
}

Frame pulse(const PulseOptions& o, PulseState& s, const Analysis& a, double t, std::size_t leds) {
  // Bass mean times loudness, both 0..1, so the energy is 0..1.
  const float e = low_mean(a.bands) * loudness(a.volume);
  // The first call only seeds the mean, so it never flashes.
  if (!s.started) {
    s.started = true;
    s.mean = e;
  } else {
    const bool rested = !s.onset || t - *s.onset >= o.min_gap_s;
    if (e >= o.min_energy && e > o.threshold * s.mean && rested) s.onset = t;
    // The mean follows the energy with a time constant of half a second,
    // whatever the result rate.
    const double alpha = 1.0 - std::exp(-std::max(0.0, t - s.last_time) / 0.5);
    // Example: results 0.1 s apart give alpha = 1 - exp(-0.2), about 0.18.
    s.mean += static_cast<float>(alpha) * (e - s.mean);
  }
  s.last_time = t;
  // The flash is 1 at the onset and fades exponentially. With decay_s 0.25, it is about 0.37 a
  // quarter second later. Before any onset it is 0.
  const float k = s.onset ? static_cast<float>(std::exp(-(t - *s.onset) / o.decay_s)) : 0.0f;
  return Frame(leds, scaled(o.color, k));
}

namespace {

// The tracker re-estimates the phase every result: a beat close to the one
// shown is that one, moved a little, and must not flash again.
void flash_at(PulseState& s, double beat, double period) {
  // Example: period 0.5 with the flash at 10.0. A beat at 10.2 only keeps the flash; one at 10.25
  // or later starts a new flash.
  if (!s.onset || beat >= *s.onset + period / 2) s.onset = beat;
}

}  // namespace

Frame beat_pulse(const PulseOptions& o, PulseState& s, const Beat& b, double t, std::size_t leds) {
  if (b.steady && b.bpm > 0.0f && std::isfinite(b.bpm)) {
    // Example: 120 bpm gives a period of 0.5 s.
    const double period = 60.0 / b.bpm;
    // The tracker hears a beat only once its onset has built up, hops after
    // the sound; the beat it predicts is on time.
    if (s.beat && t >= *s.beat + period) flash_at(s, *s.beat + period, period);
    // since is kept within 0..period; a non-finite value counts as 0, placing the beat at t.
    const double since = std::isfinite(b.since_last_beat) ? std::clamp<double>(b.since_last_beat, 0.0, period) : 0.0;
    s.beat = t - since;
    flash_at(s, *s.beat, period);
    s.period = period;
  } else {
    // Only the beat is cleared. onset and period stay, so the last flash keeps fading.
    s.beat.reset();
  }
  if (!s.onset) return Frame(leds);
  // Example: decay_s 0.25 at 120 bpm gives tau = min(0.25, 0.125) = 0.125 s.
  const double tau = s.period > 0.0 ? std::min(o.decay_s, s.period / 4) : o.decay_s;
  const auto k = static_cast<float>(std::exp(-std::max(0.0, t - *s.onset) / tau));
  return Frame(leds, scaled(o.color, k));
}

Frame scroll(const ScrollOptions& o, ScrollState& s, const Analysis& a, double t, std::size_t leds) {
  s.strip.resize(leds);
  // The first call moves exactly one LED. Later calls add the leftover fraction: 60 LEDs/s over
  // 0.025 s with no carry gives 1.5, so 1 step and a carry of 0.5.
  const double moved = s.last_time ? o.leds_per_s * std::max(0.0, t - *s.last_time) + s.carry : 1.0;
  s.last_time = t;
  // Capping the steps at leds keeps fill_n within the strip after a long gap.
  const auto steps = static_cast<std::size_t>(std::min<double>(std::floor(moved), static_cast<double>(leds)));
  s.carry = moved - std::floor(moved);
  if (steps > 0 && leds > 0) {
    std::shift_right(s.strip.begin(), s.strip.end(), static_cast<std::ptrdiff_t>(steps));
    std::fill_n(s.strip.begin(), steps, current_color(a));
  }
  // A copy, so reversing it leaves the stored strip in entry order for the next shift.
  Frame f = s.strip;
  if (o.reverse) std::reverse(f.begin(), f.end());
  return f;
}

Effect::Effect(Options options, std::size_t leds) : options_(std::move(options)), leds_(leds) {
  // Each stateful option gets its matching state. The spectrum and color effects keep the
  // monostate.
  if (std::holds_alternative<LevelOptions>(options_)) state_ = LevelState{};
  if (std::holds_alternative<PulseOptions>(options_)) state_ = PulseState{};
  if (std::holds_alternative<ScrollOptions>(options_)) state_ = ScrollState{};
}

Frame Effect::render(const Analysis& a, double t) {
  // A monostate matches none of these branches and falls through to color.
  if (auto* o = std::get_if<SpectrumOptions>(&options_)) return spectrum(*o, a, leds_);
  if (auto* o = std::get_if<LevelOptions>(&options_)) return level(*o, std::get<LevelState>(state_), a, t, leds_);
  if (auto* o = std::get_if<PulseOptions>(&options_)) return pulse(*o, std::get<PulseState>(state_), a, t, leds_);
  if (auto* o = std::get_if<ScrollOptions>(&options_)) return scroll(*o, std::get<ScrollState>(state_), a, t, leds_);
  return color(a, leds_);
}

Frame Effect::render_beat(const Beat& b, double t) {
  if (auto* o = std::get_if<PulseOptions>(&options_)) return beat_pulse(*o, std::get<PulseState>(state_), b, t, leds_);
  return Frame(leds_);
}

bool Effect::follows_beats() const { return std::holds_alternative<PulseOptions>(options_); }

std::string_view Effect::name() const {
  // Listed in the order of the Options variant, because index() selects the name.
  static constexpr std::string_view names[] = {"color", "spectrum", "level", "pulse", "scroll"};
  return names[options_.index()];
}

std::optional<Effect::Options> effect_named(std::string_view name) {
  if (name == "color") return Effect::Options{std::monostate{}};
  if (name == "spectrum") return Effect::Options{SpectrumOptions{}};
  if (name == "level") return Effect::Options{LevelOptions{}};
  if (name == "pulse") return Effect::Options{PulseOptions{}};
  if (name == "scroll") return Effect::Options{ScrollOptions{}};
  return std::nullopt;
}

}  // namespace vantro::hardware::effects
