/*
 * Keeps one Snapshot behind a mutex; each setter changes its part under the lock and get returns a
 * copy, so a reader never sees a half-applied set.
 */
#include "hardware/light_state.hpp"

#include <utility>

namespace vantro::hardware {

void LightState::set(Phase phase, std::string error) {
  std::lock_guard lock(mutex_);
  now_.phase = phase;
  now_.error = std::move(error);
}

void LightState::set_phase(Phase phase) {
  std::lock_guard lock(mutex_);
  now_.phase = phase;
}

void LightState::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  now_.error = std::move(error);
}

LightState::Snapshot LightState::get() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::string_view to_string(LightState::Phase phase) {
  switch (phase) {
    case LightState::Phase::Connecting: return "connecting";
    case LightState::Phase::Running: return "running";
    case LightState::Phase::Retrying: return "retrying";
    case LightState::Phase::Failed: return "failed";
  }
  // Reached only for a value outside the four named phases.
  return "unknown";
}

}  // namespace vantro::hardware
