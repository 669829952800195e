#pragma once
// Plays one input node back on a playback device: a receive task moves every
// captured sample into a lock-free ring, and the playback stream (started
// from a thread named "vantro audio output {descriptor}") pulls them one at a
// time. The ring starts holding the latency's worth of silence.
//
// Samples that find the ring full are dropped; a run of chunks that do not
// fit is one episode on the console ("failed to produce: {first sample
// dropped}", then at most one count a second, then an end line). A playback
// device that goes is reopened about once a second, as the input's capture
// is ("failed to stream to output {descriptor}: {error}" once, "streaming to
// output {descriptor} again" once it plays again).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/device_io.hpp"
#include "core/exit_hooks.hpp"
#include "graph/nodes.hpp"

namespace vantro::graph {

// Ring sizing, in samples: `prefill` samples of silence are queued at start
// and the ring holds at most `capacity` = 2 x prefill. prefill is the
// latency in frames (rate x latency / 1000 in 32-bit float, truncated) times
// the channel count, but never less than four device buffers (40 ms). The
// ring is filled and drained a device buffer (10 ms) at a time by two
// devices whose threads can each be late by a buffer or two on a busy
// machine; a ring smaller than that drops samples or plays gaps all the time
// (with 5 ms it could not even hold one capture buffer).
struct RingSizing {
  std::size_t prefill = 0;
  std::size_t capacity = 0;
};
RingSizing ring_sizing(audio::AudioStreamInfo input, float latency_ms);

// Largest latency accepted, in milliseconds.
inline constexpr float max_latency_ms = 10'000.0f;

class OutputNode final : public AudioOutputNode, public std::enable_shared_from_this<OutputNode> {
 public:
  // Subscribes to `input` and looks the devices up (blocks briefly). Errors:
  // the device layer's, or a latency that is not a number between 0 and
  // max_latency_ms.
  static audio::Result<std::shared_ptr<OutputNode>> create(AudioInputNode& input,
                                                           const audio::AudioOutputConfig& config);
  // The same over any playback device (tests use stand-ins).
  static audio::Result<std::shared_ptr<OutputNode>> create(
      AudioInputNode& input, std::shared_ptr<audio::AudioOutput> output,
      const audio::AudioOutputConfig& config);
  ~OutputNode() override;

  // Prints "the ring buffer size is: {capacity}", fills the ring with the
  // latency's silence, spawns the receive task on `executor` and launches the
  // playback thread.
  audio::Status start(const boost::asio::any_io_executor& executor) override;
  // Stops playback (also between reopening attempts) and joins the playback
  // thread; the receive task ends at its next chunk.
  void stop() override;

  proto::grpc::AudioOutputDescriptor descriptor() const override;

 private:
  OutputNode() = default;
  static std::shared_ptr<OutputNode> assemble(AudioInputNode& input,
                                              std::unique_ptr<ChunkReceiver> subscription,
                                              std::shared_ptr<audio::AudioOutput> output,
                                              const audio::AudioOutputConfig& config);

  audio::AudioOutputConfig config_;
  std::shared_ptr<audio::AudioOutput> output_;
  proto::grpc::AudioInputDescriptor input_descriptor_;
  proto::grpc::AudioOutputDescriptor output_descriptor_;  // without the input
  std::unique_ptr<ChunkReceiver> subscription_;
  audio::AudioStreamInfo input_info_;

  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<std::atomic<bool>> task_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread playback_;
  exit_hooks::HookId exit_hook_ = 0;
};

}  // namespace vantro::graph
