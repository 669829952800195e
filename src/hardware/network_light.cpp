/*
 * Turns analysis results into frames for one network output and hands them to a FrameSink,
 * optionally after a fixed delay. push filters results and posts rendering to a strand with the
 * arrival time. Rendering, the timer handler and stop all run on that strand, so stopped_, delay_
 * and armed_for_ are never touched concurrently. With a delay, frames wait in delay_, and a single
 * timer armed for the earliest due time delivers the newest due frame and re-arms. Handlers hold
 * shared_from_this, keeping the object alive while work is pending.
 */
#include "hardware/network_light.hpp"

#include <boost/asio/post.hpp>

namespace vantro::hardware {

namespace asio = boost::asio;

std::shared_ptr<NetworkLight> NetworkLight::start(asio::any_io_executor executor, NetworkOutput output,
                                                  LightPipeline pipeline, NetworkSenderOptions options) {
  auto sender = NetworkSender::start(executor, std::move(output), options);
  return start(std::move(executor), std::move(sender), std::move(pipeline));
}

std::shared_ptr<NetworkLight> NetworkLight::start(asio::any_io_executor executor, std::shared_ptr<FrameSink> sink,
                                                  LightPipeline pipeline, Observer observer) {
  return std::shared_ptr<NetworkLight>(
      new NetworkLight(std::move(executor), std::move(sink), std::move(pipeline), std::move(observer)));
}

NetworkLight::NetworkLight(asio::any_io_executor executor, std::shared_ptr<FrameSink> sink, LightPipeline pipeline,
                           Observer observer)
    : strand_(asio::make_strand(executor)),
      timer_(strand_),
      sink_(std::move(sink)),
      observer_(std::move(observer)),
      pipeline_(std::move(pipeline)),
      delay_(pipeline_.shaping().delay) {}

void NetworkLight::push(const proto::audio::analysis::AudioAnalysisResult& result) {
  using Result = proto::audio::analysis::AudioAnalysisResult;
  if (result.result_case() != Result::kSpectral && result.result_case() != Result::kBeat) return;
  // The time is taken at push, so time spent waiting on the strand does not shift the frame's t or
  // its due time.
  asio::post(strand_, [self = shared_from_this(), result, now = Clock::now()] { self->render(result, now); });
}

void NetworkLight::render(const proto::audio::analysis::AudioAnalysisResult& result, Clock::time_point now) {
  if (stopped_) return;
  const double t = std::chrono::duration<double>(now - origin_).count();
  auto frame = pipeline_.render(result, t);
  if (!frame) return;
  // Zero delay skips the delay line and the timer entirely.
  if (delay_.delay().count() == 0) {
    deliver(std::move(*frame));
    return;
  }
  delay_.push(now, std::move(*frame));
  arm();
}

void NetworkLight::arm() {
  const auto due = delay_.next_due();
  // At most one wait is pending; a new frame due later simply waits its turn.
  if (!due || armed_for_) return;
  armed_for_ = due;
  timer_.expires_at(*due);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Cleared even on cancellation, so a later arm can start a new wait.
    self->armed_for_.reset();
    if (!ec) self->on_timer();
  });
}

void NetworkLight::on_timer() {
  if (stopped_) return;
  auto due = delay_.take_due(Clock::now());
  // The sink keeps only the newest unsent frame anyway.
  if (!due.empty()) deliver(std::move(due.back()));
  arm();
}

void NetworkLight::deliver(Frame frame) {
  if (observer_) observer_(frame);
  sink_->send(std::move(frame));
}

void NetworkLight::stop() {
  // Posted to the strand so it runs in order with render and on_timer; a repeat call does nothing,
  // and cancelling the timer completes the wait with an error, so on_timer is not run.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->stopped_ = true;
    self->timer_.cancel();
    self->sink_->stop();
  });
}

}  // namespace vantro::hardware
