#pragma once
// Keeping a device stream alive across outages. A sound device can go at any
// moment (a USB microphone pulled, the sound server restarted) and come back
// later; the node that streams it keeps its channels and ring, and reopens
// the device about once a second until it is stopped, as the LED link does.
//
// The console hears about an outage twice: once when it starts (the failure
// that ended the stream, or that kept it from opening) and once when data
// moves again. Failed reopen attempts in between are quiet.
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "audio/types.hpp"

namespace vantro::graph {

// Pause between the end of a stream and the next attempt to open it.
inline constexpr std::chrono::milliseconds reopen_interval{1000};

class Outage {
 public:
  // `lost_prefix` starts the standard error line of a loss ("{lost_prefix}:
  // {error}"); `back_line` is written to standard output when data moves
  // again after a reported loss.
  Outage(std::string lost_prefix, std::string back_line);

  // The stream ended or could not be opened. Writes the loss line unless this
  // outage was already reported. Any thread.
  void lost(const std::string& error);
  // Data moved: ends a reported outage with the back line. On the audio path:
  // one atomic load while nothing is lost. Any thread.
  void flowing();
  bool is_lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  const std::string lost_prefix_;
  const std::string back_line_;
  std::atomic<bool> lost_{false};
};

// Runs `run_stream` (which opens the device and streams until `stop` is
// requested or the stream ends, returning the fault that ended it) at least
// once, and again after each end until `stop` is requested, pausing
// `interval` between attempts. An end without a fault and without a stop
// request counts as a loss too ("the stream ended"). Blocks the calling
// thread; returns promptly once `stop` is requested.
void keep_streaming(std::stop_token stop, Outage& outage,
                    const std::function<audio::Status()>& run_stream,
                    std::chrono::milliseconds interval = reopen_interval);

}  // namespace vantro::graph
