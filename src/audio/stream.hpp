#pragma once
// Capture and playback streams on ALSA PCM devices. Each started stream runs
// on a thread of its own, which calls the data function once per device
// buffer (a period, about 10 ms) and the error function when the device
// reports a fault. A stream runs until `stop` (or destruction) or until a
// fault it cannot recover from ends it; `wait` tells which.
//
// build, start, stop, wait and the destructor may be called from any thread
// except the stream's own (so never from inside its data or error function).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/devices.hpp"
#include "audio/types.hpp"
#include "audio/wakeups.hpp"

namespace vantro::audio {

// The layer's default device buffer (period) for playback: a buffer is asked
// for about every 10 ms. Devices that cannot meet it keep their own.
inline constexpr unsigned nominal_period_us = 10'000;
// Capture asks for a quarter of that. A sound reaches the analysis up to a
// period after it was captured, and an attack's analysis waits for the
// buffer that completes its first 10.5 ms (graph::spectral_cadence): with
// 10 ms periods that buffer holds up to 20 ms of it, with 2.5 ms periods
// 13 ms. The price is more wake-ups (see the capture cost in the notes of
// bench/lights/sound_to_light.py).
inline constexpr unsigned capture_period_us = 2'500;

namespace alsa {
struct StreamCore;
}

class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream();

  // Launches the stream's thread. An error means no thread was started.
  Status start();
  // Stops the stream and joins its thread; no data or error function runs
  // after it returns. Idempotent.
  void stop();
  // Blocks until the stream has ended (stopped, or ended by a fault) or
  // `until` is requested. Returns the fault that ended the stream, if any.
  Status wait(std::stop_token until = {});
  // True once the stream has ended.
  bool ended() const;

  // The format the device runs at (the sample format is the device's; data
  // functions always see floats).
  const StreamConfig& config() const { return config_; }
  // Frames per device buffer handed to the data function.
  std::size_t period_frames() const { return period_frames_; }

 protected:
  explicit Stream(Direction direction);
  // Opens and configures the device at the given rate and channel count in
  // the first of `formats` it takes.
  Status open(const std::string& pcm_name, AudioStreamInfo format,
              std::initializer_list<SampleFormat> formats, ErrorCallback on_error);
  // The stream thread's loop; returns the fault that ended it, if any.
  virtual Status run() = 0;
  virtual Status prepare_start() { return {}; }

  bool stop_requested() const;
  // Waits until the device is ready or stop is requested (false then); a
  // fault seen while waiting is returned through `fault`.
  bool await_device(Status& fault);
  // Reads one wake-up of the device's descriptors; a verdict that ends the
  // stream comes with its fault.
  WakeupJudge::Verdict judge_wakeup(Status& fault);
  // Reports a device fault and tries to resume; returns the fault when the
  // stream cannot go on.
  Status recover(int err);

  Direction direction_;
  std::unique_ptr<alsa::StreamCore> core_;
  StreamConfig config_;
  std::size_t period_frames_ = 0;
  std::size_t buffer_frames_ = 0;
  ErrorCallback on_error_;

 private:
  void thread_main();

  std::thread thread_;
  mutable std::mutex state_mutex_;
  std::condition_variable_any state_changed_;
  bool running_ = false;
  bool ended_ = false;
  Status fault_;
};

class CaptureStream final : public Stream {
 public:
  // Opens `pcm_name` for capture in `config`'s format with the layer's default
  // buffer sizes. Nothing is captured before start. Every buffer reaches
  // `on_chunk` as float samples in [-1, 1).
  static Result<std::unique_ptr<CaptureStream>> build(const std::string& pcm_name,
                                                     const StreamConfig& config,
                                                     ChunkCallback on_chunk,
                                                     ErrorCallback on_error);
  ~CaptureStream() override;

 private:
  CaptureStream() : Stream(Direction::Capture) {}
  Status prepare_start() override;
  Status run() override;
  void deliver(const void* data, std::size_t frames);

  ChunkCallback on_chunk_;
};

// Fills one device buffer of interleaved float samples (frames x channels).
using FillFunction = std::function<void(std::span<float> buffer)>;

class PlaybackStream final : public Stream {
 public:
  // Opens `pcm_name` for playback at the given rate and channel count with the
  // layer's default buffer sizes. The fill function always produces 32-bit
  // floats; a device that takes only 16-bit samples gets them converted. A
  // device that cannot run at that rate and channel count fails here.
  static Result<std::unique_ptr<PlaybackStream>> build(const std::string& pcm_name,
                                                      AudioStreamInfo format, FillFunction fill,
                                                      ErrorCallback on_error);
  ~PlaybackStream() override;

 private:
  // The period buffers and where writing stands in the current period
  // (stream thread only).
  struct Periods;
  // What the stream thread does after a step: go on to the next step, start
  // the round again, or end with the fault it was handed.
  enum class Step { go_on, again, end };

  PlaybackStream() : Stream(Direction::Playback) {}
  Status run() override;
  // Makes the next period ready: silence while priming, else the data
  // function's samples once the device has room for a whole period.
  Step next_period(Periods& periods, Status& fault);
  // Writes what the device takes of the rest of the current period.
  Step write_period(Periods& periods, Status& fault);

  FillFunction fill_;
};

}  // namespace vantro::audio
