#include "graph/input_node.hpp"

#include <system_error>

#include "core/console.hpp"
#include "core/descriptors.hpp"
#include "core/repeated_line.hpp"
#include "graph/messages.hpp"
#include "graph/probes.hpp"
#include "graph/reopen.hpp"

namespace vantro::graph {

namespace {

// The recorder thread's life: capture into the chunk channel, and when the
// device goes, reopen it about once a second until the node stops. Every
// stream feeds the same channel, so subscribers carry on when it is back.
void record(std::stop_token stop, audio::AudioInput& input, BroadcastSender<InputChunk> sender,
            const std::string& text) {
  Outage outage(messages::input_lost(text), messages::input_back(text));
  // Nobody subscribed means every buffer fails: one episode, not a line per
  // buffer.
  auto unsent = std::make_shared<console::RepeatedLine>(console::Stream::err, messages::input_unsent(text));
  // Each stream's thread ends before stream_from_input returns, so the
  // callback may refer to `outage`.
  audio::ChunkCallback on_chunk = [&outage, sender, text, unsent](
                                      audio::Result<audio::SampleChunk> chunk, std::uint32_t rate,
                                      std::uint16_t channels) mutable {
    outage.flowing();
    InputChunk item;
    if (chunk.ok()) {
      if (probes::captured) probes::captured(chunk.value());
      item.samples = std::make_shared<const audio::SampleChunk>(std::move(chunk.value()));
    } else {
      item.samples = audio::AudioError{audio::AudioError::Kind::Unknown, chunk.error().message};
    }
    item.sample_rate = rate;
    item.channels = channels;
    if (sender.send(std::move(item)) == 0) {
      unsent->report([&] { return messages::closed_line(messages::input_unsent(text)); });
    } else {
      unsent->clear();
    }
  };
  keep_streaming(stop, outage, [&] { return input.stream_from_input(on_chunk, stop); });
}

}  // namespace

audio::Result<std::shared_ptr<InputNode>> InputNode::create(const audio::AudioInputConfig& config) {
  auto device = audio::DeviceAudioInput::create(config);
  if (!device.ok()) return device.error();
  return create(std::move(device.value()), config);
}

std::shared_ptr<InputNode> InputNode::create(std::shared_ptr<audio::AudioInput> input,
                                             const audio::AudioInputConfig& config) {
  std::shared_ptr<InputNode> node(new InputNode);
  node->config_ = config;
  node->descriptor_ = input->descriptor();
  node->info_ = input->input_stream_params();
  // Room for a second of buffers per subscriber at the smallest buffer of one
  // frame; the node keeps no receiver of its own.
  node->sender_ = make_broadcast<InputChunk>(std::max<std::size_t>(node->info_.sample_rate, 1)).first;
  node->input_ = std::move(input);
  return node;
}

InputNode::~InputNode() { stop(); }

ChunkReceiver InputNode::connect() {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    // A closed channel: the subscriber sees Closed at once.
    return make_broadcast<InputChunk>(1).second;
  }
  return sender_.subscribe();
}

audio::Status InputNode::start(const boost::asio::any_io_executor&) {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return {};
  started_ = true;
  const std::string text = to_text(descriptor_);
  try {
    recorder_ = std::jthread([input = input_, sender = sender_, text](std::stop_token stop) {
      set_thread_name(messages::input_thread(text));
      record(stop, *input, sender, text);
    });
  } catch (const std::system_error& e) {
    console::err(messages::input_thread_failed(text, e.what()));
  }
  console::out(messages::started);
  exit_hook_ = exit_hooks::add([weak = weak_from_this()] {
    if (auto node = weak.lock()) node->stop();
  });
  return {};
}

void InputNode::stop() {
  std::jthread recorder;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    recorder = std::move(recorder_);
    if (exit_hook_) exit_hooks::remove(exit_hook_);
  }
  recorder = {};  // requests stop and joins
  std::lock_guard lock(mutex_);
  sender_.reset();
}

}  // namespace vantro::graph
