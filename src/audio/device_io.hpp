#pragma once
// Capture sources and playback sinks on the machine's sound devices, as the
// audio graph uses them: built from an AudioInputConfig / AudioOutputConfig
// (device lookup and default stream configurations happen at construction),
// then streamed from a thread of the caller's that blocks until the stream is
// told to stop or ends by a fault.
//
// Device objects are immutable once built and may be read from any thread.
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "audio/devices.hpp"
#include "audio/types.hpp"
#include "core/repeated_line.hpp"
#include "remote.pb.h"

namespace vantro::audio {

inline constexpr const char* backend_name = "native";
inline constexpr const char* host_name = "ALSA";

// A capture device.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Captures until `stop` is requested or the stream ends by a fault, calling
  // `on_chunk` from the stream's own thread for every captured buffer. Blocks
  // the calling thread meanwhile. Returns an error when the stream cannot be
  // built or started, or the fault that ended it; success once stopped.
  virtual Status stream_from_input(ChunkCallback on_chunk, std::stop_token stop) = 0;
  virtual proto::grpc::AudioInputDescriptor descriptor() const = 0;
  // Rate and channel count the capture runs at.
  virtual AudioStreamInfo input_stream_params() const = 0;
};

// A playback device.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Playback device's identity; carries no input descriptor.
  virtual proto::grpc::AudioOutputDescriptor descriptor() const = 0;
  // Default configuration of the capture device named in the configuration:
  // the rate and channel count playback runs at.
  virtual AudioStreamInfo input_stream_params() const = 0;
  virtual AudioStreamInfo output_stream_params() const = 0;
  // Plays samples pulled from `source` (one per slot, interleaved, from the
  // stream's own thread) until `stop` is requested or the stream ends by a
  // fault. Blocks the calling thread meanwhile; results as stream_from_input.
  virtual Status stream_to_output(SampleSource source, std::stop_token stop) = 0;
};

class DeviceAudioInput final : public AudioInput {
 public:
  // Looks up the capture device and reads its default stream configuration.
  // Capture needs no playback device: the configuration's output_device is
  // not looked at. Errors: "unable to find selected input device: "name""
  // (name "default" when none is configured), or the device's own failure to
  // report its configuration.
  static Result<std::shared_ptr<DeviceAudioInput>> create(const AudioInputConfig& config);

  Status stream_from_input(ChunkCallback on_chunk, std::stop_token stop) override;
  proto::grpc::AudioInputDescriptor descriptor() const override;
  AudioStreamInfo input_stream_params() const override { return input_config_.info(); }

  const AudioInputConfig& config() const { return config_; }
  const DeviceInfo& capture_device() const { return capture_; }
  const StreamConfig& input_config() const { return input_config_; }

 private:
  DeviceAudioInput() = default;
  AudioInputConfig config_;
  DeviceInfo capture_;
  StreamConfig input_config_;
};

class DeviceAudioOutput final : public AudioOutput {
 public:
  // Looks up the capture device and the playback device, then reads both
  // default stream configurations (playback runs at the capture device's rate
  // and channel count). Errors: as DeviceAudioInput::create, or "unable to
  // find selected output device: "name"".
  static Result<std::shared_ptr<DeviceAudioOutput>> create(const AudioOutputConfig& config);

  proto::grpc::AudioOutputDescriptor descriptor() const override;
  AudioStreamInfo input_stream_params() const override { return input_config_.info(); }
  AudioStreamInfo output_stream_params() const override { return output_config_.info(); }
  Status stream_to_output(SampleSource source, std::stop_token stop) override;

  const AudioOutputConfig& config() const { return config_; }
  const DeviceInfo& capture_device() const { return capture_; }
  const DeviceInfo& playback_device() const { return playback_; }

 private:
  DeviceAudioOutput() = default;
  AudioOutputConfig config_;
  DeviceInfo capture_;
  DeviceInfo playback_;
  StreamConfig input_config_;
  StreamConfig output_config_;
};

// The console lines of a running stream. Capture faults: "an error occurred on
// stream: {error}"; playback faults: "an error occurred on output stream:
// {error}"; a playback buffer the source could not fill completely: "input
// stream fell behind: try increasing latency", reported through `behind` as
// one episode for a run of short buffers (a stopped capture leaves every
// buffer short, a hundred a second).
void report_capture_fault(const std::string& error);
void report_playback_fault(const std::string& error);
// Fills one playback buffer from the source, reporting a shortfall and
// ending the episode on a complete buffer.
void fill_playback_buffer(std::span<float> buffer, SampleSource& source,
                          console::RepeatedLine& behind);

}  // namespace vantro::audio
