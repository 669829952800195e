/*
 * Connects the sound-device layer to the audio graph. create() resolves the configured device
 * names and reads their default stream configurations up front, so a failing device is reported
 * before any streaming. stream_from_input and stream_to_output then build a CaptureStream or
 * PlaybackStream, start it, block in wait() until stop or a fault, and stop it. Playback pulls
 * samples through fill_playback_buffer, which pads short buffers with silence and reports the
 * shortfall once per run through a RepeatedLine.
 */
#include "audio/device_io.hpp"

#include <utility>

#include "audio/convert.hpp"
#include "audio/messages.hpp"
#include "audio/stream.hpp"
#include "core/console.hpp"
#include "core/descriptors.hpp"

namespace vantro::audio {
namespace {

// The device named in the configuration (or the default one), with the
// lookup's failure message naming it.
Result<DeviceInfo> lookup(const std::optional<std::string>& name, Direction direction,
                          std::string_view message) {
  // find_device returns an error only when listing fails, and an empty optional when nothing
  // matches. Only the empty case becomes DeviceNotFound, which names the device in quotes, or the
  // default device name when none was configured.
  auto found = find_device(name, direction);
  if (!found) return found.error();
  if (!found.value()) {
    return Error{ErrorKind::DeviceNotFound, std::string(message) + escape_quoted(name ? *name : default_device_name)};
  }
  return std::move(*found.value());
}

}  // namespace

void report_capture_fault(const std::string& error) {
  console::err(messages::capture_fault(error));
}

void report_playback_fault(const std::string& error) {
  console::err(messages::playback_fault(error));
}

void fill_playback_buffer(std::span<float> buffer, SampleSource& source,
                          console::RepeatedLine& behind) {
  // A complete buffer ends the current episode, so the next shortfall is reported as a new one.
  if (fill_from_source(buffer, source)) {
    behind.clear();
  } else {
    behind.report([] { return std::string(messages::input_fell_behind_line); });
  }
}

// ---- capture source ----

Result<std::shared_ptr<DeviceAudioInput>> DeviceAudioInput::create(
    const AudioInputConfig& config) {
  auto capture = lookup(config.input_device, Direction::Capture, messages::input_device_not_found);
  if (!capture) return capture.error();
  auto input_config = default_stream_config(capture.value().name, Direction::Capture);
  if (!input_config) return input_config.error();
  // Built with new because the constructor is private, and std::make_shared could not reach it.
  std::shared_ptr<DeviceAudioInput> device(new DeviceAudioInput);
  device->config_ = config;
  device->capture_ = std::move(capture.value());
  device->input_config_ = input_config.value();
  return device;
}

proto::grpc::AudioInputDescriptor DeviceAudioInput::descriptor() const {
  proto::grpc::AudioInputDescriptor d;
  d.set_backend(backend_name);
  d.set_device(capture_.name);
  d.set_host(host_name);
  return d;
}

Status DeviceAudioInput::stream_from_input(ChunkCallback on_chunk, std::stop_token stop) {
  auto stream =
      CaptureStream::build(capture_.name, input_config_, std::move(on_chunk), report_capture_fault);
  if (!stream.ok()) return stream.error();
  // A failed start returns its status directly, without calling wait or stop.
  if (auto started = stream.value()->start(); !started.ok()) return started;
  // Blocks here until stop is requested or the stream faults. stop() then runs in either case, and
  // the caller gets the status that wait returned.
  Status ended = stream.value()->wait(stop);
  stream.value()->stop();
  return ended;
}

// ---- playback sink ----

Result<std::shared_ptr<DeviceAudioOutput>> DeviceAudioOutput::create(
    const AudioOutputConfig& config) {
  // The capture device is looked up first, so a missing input is reported before a missing output.
  auto capture = lookup(config.input_device, Direction::Capture, messages::input_device_not_found);
  if (!capture) return capture.error();
  auto playback = lookup(config.output_device, Direction::Playback, messages::output_device_not_found);
  if (!playback) return playback.error();
  // Both configurations are read, but playback is built with the capture configuration below.
  // output_config_ only feeds output_stream_params.
  auto input_config = default_stream_config(capture.value().name, Direction::Capture);
  if (!input_config) return input_config.error();
  auto output_config = default_stream_config(playback.value().name, Direction::Playback);
  if (!output_config) return output_config.error();

  std::shared_ptr<DeviceAudioOutput> device(new DeviceAudioOutput);
  device->config_ = config;
  device->capture_ = std::move(capture.value());
  device->playback_ = std::move(playback.value());
  device->input_config_ = input_config.value();
  device->output_config_ = output_config.value();
  return device;
}

proto::grpc::AudioOutputDescriptor DeviceAudioOutput::descriptor() const {
  proto::grpc::AudioOutputDescriptor d;
  d.set_backend(backend_name);
  d.set_device(playback_.name);
  d.set_host(host_name);
  return d;
}

Status DeviceAudioOutput::stream_to_output(SampleSource source, std::stop_token stop) {
  // Playback runs at the capture device's rate and channel count, so what a
  // capture delivers can be played without conversion.
  auto behind = std::make_shared<console::RepeatedLine>(
      console::Stream::err, std::string(messages::input_fell_behind));
  // behind is captured as a shared_ptr copy, so the reporter lives as long as the callback does.
  // The lambda is mutable because fill_playback_buffer needs a non-const source.
  auto stream = PlaybackStream::build(
      playback_.name, input_config_.info(),
      [source = std::move(source), behind](std::span<float> buffer) mutable {
        fill_playback_buffer(buffer, source, *behind);
      },
      report_playback_fault);
  if (!stream.ok()) return stream.error();
  if (auto started = stream.value()->start(); !started.ok()) return started;
  Status ended = stream.value()->wait(stop);
  // Same sequence as capture: the stream is stopped after wait returns, whether it returned
  // because of stop or a fault.
  stream.value()->stop();
  return ended;
}

}  // namespace vantro::audio
