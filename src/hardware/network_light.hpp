#pragma once
// One LED output fed by analysis results: each result becomes a frame
// (LightPipeline) when it arrives, waits out the output's delay, and goes to
// its sink: a network receiver (NetworkSender) or the serial light thread.
//
// Threads: push() and stop() from any thread (one producer at a time, as the
// calls of one coroutine are); the rendering, the delay line and its timer
// run on a strand of the executor given to start(), never blocking it.
//
// An observer, if given, sees every frame handed to the sink, on the strand
// (the server's strip preview); it must not block.
//
// Lifetime: as NetworkSender's: the output keeps itself alive while work is
// queued; stop() ends it (frames still held back by the delay are dropped)
// and stops the sink.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "audio_analysis.pb.h"
#include "hardware/brightness.hpp"
#include "hardware/frame_sink.hpp"
#include "hardware/light_pipeline.hpp"
#include "hardware/network_sender.hpp"

namespace vantro::hardware {

class NetworkLight : public std::enable_shared_from_this<NetworkLight> {
 public:
  using Clock = std::chrono::steady_clock;
  using Observer = std::function<void(const Frame&)>;

  static std::shared_ptr<NetworkLight> start(boost::asio::any_io_executor executor, NetworkOutput output,
                                             LightPipeline pipeline, NetworkSenderOptions options = {});
  static std::shared_ptr<NetworkLight> start(boost::asio::any_io_executor executor,
                                             std::shared_ptr<FrameSink> sink, LightPipeline pipeline,
                                             Observer observer = {});

  NetworkLight(const NetworkLight&) = delete;
  NetworkLight& operator=(const NetworkLight&) = delete;

  // One analysis result, received now. Results that are neither spectral nor
  // a beat tracker's are ignored; the pipeline drops those its effect cannot
  // show.
  void push(const proto::audio::analysis::AudioAnalysisResult& result);
  void stop();

 private:
  NetworkLight(boost::asio::any_io_executor executor, std::shared_ptr<FrameSink> sink, LightPipeline pipeline,
               Observer observer);
  void deliver(Frame frame);
  void render(const proto::audio::analysis::AudioAnalysisResult& result, Clock::time_point now);
  void arm();
  void on_timer();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<FrameSink> sink_;
  Observer observer_;
  // Strand only.
  LightPipeline pipeline_;
  DelayLine delay_;
  const Clock::time_point origin_ = Clock::now();
  std::optional<Clock::time_point> armed_for_;
  bool stopped_ = false;
};

}  // namespace vantro::hardware
