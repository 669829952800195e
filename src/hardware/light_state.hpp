#pragma once
// Where one light output stands, for clients that ask (the session
// description): setting up, sending, looking for a lost device, or given up,
// with the last problem in the words of the server's log. Any kind of output
// reports through it (a serial LED controller, a network receiver).
//
// Threads: the output's worker writes, any thread reads; every call takes a
// short lock and never blocks otherwise. Shared by the worker and the
// connection's owner (shared_ptr); it holds no resource.
#include <mutex>
#include <string>
#include <string_view>

namespace vantro::hardware {

class LightState {
 public:
  enum class Phase {
    Connecting,  // opening and setting the device up
    Running,     // sending frames; `error` may name the last problem
    Retrying,    // device missing or lost, looked for again
    Failed,      // can never work as given; nothing more is tried
  };
  struct Snapshot {
    Phase phase = Phase::Connecting;
    std::string error;  // empty: no problem since the last set-up
  };

  // Sets the phase and the problem (empty clears it).
  void set(Phase phase, std::string error = {});
  // Keeps the problem, changes the phase.
  void set_phase(Phase phase);
  // Keeps the phase, records a problem (empty clears it).
  void set_error(std::string error);
  Snapshot get() const;

 private:
  mutable std::mutex mutex_;
  Snapshot now_;
};

std::string_view to_string(LightState::Phase phase);

}  // namespace vantro::hardware
