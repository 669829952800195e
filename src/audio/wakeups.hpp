#pragma once
// How a stream thread reads the wake-ups of its device's poll descriptors.
// A wake-up either lets data move, reports an error condition (the next read
// or write then reports the fault itself), or brings nothing. A device stuck
// reporting errors, or waking again and again with nothing to do, ends the
// stream instead of making its thread spin; only data moving starts the
// counts again. Pure; owned by one stream thread.
namespace vantro::audio {

class WakeupJudge {
 public:
  // Wake-ups in a row, without data moving, before the device counts as
  // stuck. Each idle one is a round trip through poll, so the idle bound
  // keeps a spin well under a second.
  struct Limits {
    int errors = 100;
    int idle = 10'000;
  };
  // What the stream thread does after a wake-up.
  enum class Verdict {
    proceed,           // read or write now
    wait_again,        // nothing to do: poll again
    disconnected,      // the device is gone
    keeps_erroring,    // error conditions without end
    stopped_responding,  // wake-ups without end, and nothing to do
  };

  WakeupJudge() = default;
  explicit WakeupJudge(Limits limits) : limits_(limits) {}

  // One wake-up: `error` when the descriptors report an error condition (or
  // cannot be read), `ready` when they let data move, `disconnected` when
  // the device says it is gone.
  Verdict judge(bool error, bool ready, bool disconnected) {
    if (error) {
      if (disconnected) return Verdict::disconnected;
      return ++errors_ > limits_.errors ? Verdict::keeps_erroring : Verdict::proceed;
    }
    if (ready) return Verdict::proceed;
    return ++idle_ > limits_.idle ? Verdict::stopped_responding : Verdict::wait_again;
  }
  // Data moved: the device is alive.
  void data_moved() { errors_ = idle_ = 0; }

 private:
  Limits limits_;
  int errors_ = 0;
  int idle_ = 0;
};

}  // namespace vantro::audio
