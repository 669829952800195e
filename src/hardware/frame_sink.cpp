/*
 * Forwards the first pixel of each non-empty frame to the light worker as a Color.
 */
#include "hardware/frame_sink.hpp"

#include "hardware/light_worker.hpp"

namespace vantro::hardware {

void SerialFrameSink::send(Frame frame) {
  if (frame.empty()) return;
  worker_->push_color(Color{frame[0].r, frame[0].g, frame[0].b});
}

}  // namespace vantro::hardware
