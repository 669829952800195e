#pragma once
// Per-LED effects: pure functions from one analysis result (volume and mel
// bands as plain values), the time it belongs to and the effect's own state
// to a frame. No I/O, no clock: the caller passes the time (seconds on any
// steady scale), so tests and replays give the same frames. One owner per
// state; any thread.
//
//   color     the single colour of the serial strips on every LED
//   spectrum  the bands spread along the strip in palette colours, the
//             lowest band at the start (or at the centre when mirrored)
//   level     a meter of the volume with a held peak that falls back
//   pulse     a flash on onsets in the low bands, decaying between them;
//             fed a beat tracker's results instead, a flash on each
//             tracked beat, decaying over the beat's period
//   scroll    the current colour entering at the start and moving along
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hardware/frame.hpp"

namespace vantro::hardware::effects {

// One analysis result as the effects see it. `volume` is on the scale of the
// single-colour mapping (0.01 dark .. 0.8 full); auto gain, when on, has
// already been applied to it.
struct Analysis {
  float volume = 0.0f;
  std::span<const float> bands;
};

// How loud, 0..1: the volume range 0.01 .. 0.8 mapped linearly; NaN is 0.
float loudness(float volume);

// Colour stops spaced evenly from 0 to 1, interpolated linearly.
struct Palette {
  std::vector<Rgb> stops;
};
// "rainbow", "fire", "ocean"; nullopt for other names.
std::optional<Palette> palette_named(std::string_view name);
Rgb palette_at(const Palette& palette, float x);  // x clamped to 0..1
// Each channel times `k` (clamped to 0..1), rounded to the nearest byte.
Rgb scaled(Rgb c, float k);

struct SpectrumOptions {
  Palette palette = *palette_named("rainbow");
  bool mirror = false;
};

struct LevelOptions {
  double hold_s = 1.0;       // the peak stays this long
  double fall_per_s = 0.5;   // then falls by this fraction of the strip a second
};
struct LevelState {
  float peak = 0.0f;
  double peak_time = 0.0;
};

// One beat tracker result as the pulse sees it.
struct Beat {
  bool steady = false;          // false: the tracker hears no steady beat
  float bpm = 0.0f;             // 60 .. 200 when steady
  float since_last_beat = 0.0f; // seconds from the last beat to the result, 0 .. one period
};

struct PulseOptions {
  Rgb color{255, 255, 255};
  double decay_s = 0.25;     // time constant of the flash's fade
  float threshold = 1.5f;    // an onset: low-band energy this many times its recent mean
  float min_energy = 0.05f;  // and at least this much (0..1), so noise never flashes
  double min_gap_s = 0.1;    // and this long after the previous onset
};
struct PulseState {
  bool started = false;
  double last_time = 0.0;
  float mean = 0.0f;         // recent low-band energy
  std::optional<double> onset;  // the flash shown: an onset, or a tracked beat
  std::optional<double> beat;   // the tracker's last beat; none while it declines
  double period = 0.0;          // of the tracked beat, seconds; 0 before any
};

struct ScrollOptions {
  double leds_per_s = 60.0;
  bool reverse = false;      // enter at the far end
};
struct ScrollState {
  Frame strip;
  std::optional<double> last_time;
  double carry = 0.0;        // fraction of an LED not moved yet
};

Frame color(const Analysis& a, std::size_t leds);
Frame spectrum(const SpectrumOptions& o, const Analysis& a, std::size_t leds);
Frame level(const LevelOptions& o, LevelState& s, const Analysis& a, double t, std::size_t leds);
Frame pulse(const PulseOptions& o, PulseState& s, const Analysis& a, double t, std::size_t leds);
// The pulse in phase with a beat tracker: full at each tracked beat (the
// result's time `t` less `since_last_beat`), fading with a time constant of
// the options' decay or a quarter of the period, whichever is shorter, so the
// strip is dark before the next beat at any tempo. The beat after the last
// one the tracker reported is due one period later: the first result at or
// after that time flashes, rather than the one a few hops on in which the
// tracker hears the beat. A beat within half a period of the one shown is
// that beat with its phase re-estimated, never a second flash. While the
// tracker hears no steady beat no flash starts; the last one fades out.
Frame beat_pulse(const PulseOptions& o, PulseState& s, const Beat& b, double t, std::size_t leds);
Frame scroll(const ScrollOptions& o, ScrollState& s, const Analysis& a, double t, std::size_t leds);

// One effect with its options and state, for an output that renders a frame
// per analysis result.
class Effect {
 public:
  using Options = std::variant<std::monostate, SpectrumOptions, LevelOptions, PulseOptions, ScrollOptions>;

  // monostate is `color`.
  Effect(Options options, std::size_t leds);

  Frame render(const Analysis& a, double t);
  // A beat tracker's result: the pulse's beat flash (beat_pulse); every
  // other effect has nothing to show from a beat (a dark frame).
  Frame render_beat(const Beat& b, double t);
  // Whether render_beat shows anything: the pulse only.
  bool follows_beats() const;
  std::size_t leds() const { return leds_; }
  std::string_view name() const;

 private:
  Options options_;
  std::variant<std::monostate, LevelState, PulseState, ScrollState> state_;
  std::size_t leds_;
};

// "color", "spectrum", "level", "pulse", "scroll" with default options;
// nullopt for other names.
std::optional<Effect::Options> effect_named(std::string_view name);

}  // namespace vantro::hardware::effects
