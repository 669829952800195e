#pragma once
// Where an output's frames go once rendered: a network receiver
// (NetworkSender) or the serial light thread (SerialFrameSink). The light
// that renders the frames (NetworkLight) does not care which.
//
// Threads: send() and stop() may be called from any thread and never block
// for long; a sink that cannot keep up drops frames rather than queue them.
#include <memory>

#include "hardware/frame.hpp"

namespace vantro::hardware {

class LightWorker;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void send(Frame frame) = 0;
  // Ends the output; frames sent later are ignored. Idempotent.
  virtual void stop() = 0;
};

// The serial light thread shows one colour for the whole device: the frame's
// first pixel (every pixel of a `color` frame is the same).
class SerialFrameSink final : public FrameSink {
 public:
  explicit SerialFrameSink(std::shared_ptr<LightWorker> worker) : worker_(std::move(worker)) {}
  void send(Frame frame) override;
  // Does not stop the light thread: joining it belongs to the worker's
  // owner, off the io threads this sink is driven from.
  void stop() override {}

 private:
  std::shared_ptr<LightWorker> worker_;
};

}  // namespace vantro::hardware
