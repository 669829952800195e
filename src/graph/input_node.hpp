#pragma once
// The source of the audio graph: records one capture device on a thread of
// its own ("vantro input {descriptor} recorder") and sends every buffer on a
// broadcast channel holding up to sample_rate chunks per slow subscriber.
//
// A capture that ends (the device vanished, the sound server restarted, or
// it could not be opened at all) is reopened about once a second until the
// node stops, and keeps feeding the same channel, so analyzers and outputs
// carry on when it is back. Console: "failed to stream input {descriptor}:
// {error}" once when the capture is lost, "streaming input {descriptor}
// again" once when buffers arrive again; buffers nobody receives are reported
// as one episode ("failed to send input samples of {descriptor}: channel
// closed", see console::RepeatedLine).
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/device_io.hpp"
#include "core/exit_hooks.hpp"
#include "graph/nodes.hpp"

namespace vantro::graph {

class InputNode final : public AudioInputNode, public std::enable_shared_from_this<InputNode> {
 public:
  // Opens nothing yet: looks the devices up and reads their default stream
  // configurations (blocks briefly). Errors are the device layer's.
  static audio::Result<std::shared_ptr<InputNode>> create(const audio::AudioInputConfig& config);
  // The same over any capture device (tests use stand-ins).
  static std::shared_ptr<InputNode> create(std::shared_ptr<audio::AudioInput> input,
                                           const audio::AudioInputConfig& config);
  ~InputNode() override;

  // Launches the recorder thread and prints "started". The executor is not
  // used. Does not wait for the capture to begin.
  audio::Status start(const boost::asio::any_io_executor& executor) override;
  // Stops the capture, joins the recorder thread and closes the chunk
  // channel (subscribers then receive Closed).
  void stop() override;

  proto::grpc::AudioInputDescriptor descriptor() const override { return descriptor_; }
  audio::AudioStreamInfo input_stream_params() const override { return info_; }
  ChunkReceiver connect() override;

 private:
  InputNode() = default;

  audio::AudioInputConfig config_;
  std::shared_ptr<audio::AudioInput> input_;
  proto::grpc::AudioInputDescriptor descriptor_;
  BroadcastSender<InputChunk> sender_;
  audio::AudioStreamInfo info_;

  std::mutex mutex_;  // guards the lifecycle below
  bool started_ = false;
  bool stopped_ = false;
  std::jthread recorder_;
  exit_hooks::HookId exit_hook_ = 0;
};

}  // namespace vantro::graph
