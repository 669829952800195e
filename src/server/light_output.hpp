#pragma once
// One light connection's output, started from the settings of its request
// (light_request.hpp):
//   - serial lights with no shaping: the light thread fed straight from the
//     results, exactly as serial lights have always been driven;
//   - serial lights with shaping, and network outputs: a NetworkLight renders
//     each result (effect, gain, gamma, limits, delay) and hands the frame to
//     the light thread or the network sender.
//
// Threads: push() from the one receive loop of the connection; stop() from
// any thread but the light thread and the io threads (it joins the light
// thread: the device pool calls it). Lifetime: shared by its receive loop and
// whoever may stop it; stop() ends the light thread or the network stream
// (an E1.31 receiver is told the stream ended).
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "audio_analysis.pb.h"
#include "hardware/light_worker.hpp"
#include "hardware/network_light.hpp"
#include "server/light_request.hpp"

namespace vantro {

class LightOutput {
 public:
  // Throws std::system_error when the light thread cannot be started.
  // `observer` (may be empty) sees every frame the output is sent (for
  // unshaped serial lights, their one colour on every LED), on the thread
  // that renders it; it must not block.
  static std::shared_ptr<LightOutput> start(const boost::asio::any_io_executor& executor, LightSettings settings,
                                            hardware::NetworkLight::Observer observer = {});

  void push(const proto::audio::analysis::AudioAnalysisResult& result);
  void stop();
  // Where the output stands: the light thread's record, or the network
  // sender's.
  const std::shared_ptr<hardware::LightState>& state() const { return state_; }

 private:
  std::shared_ptr<hardware::LightWorker> worker_;  // serial lights
  std::shared_ptr<hardware::NetworkLight> light_;  // rendered outputs
  std::shared_ptr<hardware::LightState> state_;
  hardware::NetworkLight::Observer observer_;  // unshaped serial lights
  std::size_t leds_ = 0;
};

// The output as console lines name it: "ddp://host:4048", the serial path.
std::string light_output_name(const LightSettings& settings);
// The console lines a new output is announced with.
std::vector<std::string> light_output_lines(const LightSettings& settings);

}  // namespace vantro
