#include "graph/input_node.hpp"

#include <system_error>

#include "core/console.hpp"
#include "core/descriptors.hpp"
#include "graph/probes.hpp"

namespace vantro::graph {

audio::Result<std::shared_ptr<InputNode>> InputNode::create(const audio::AudioInputConfig& config) {
  auto device = audio::DeviceAudioInput::create(config);
  if (!device) return device.error();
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
  if (started_ || stopped_) return std::nullopt;
  started_ = true;
  const std::string text = to_text(descriptor_);
  try {
    recorder_ = std::jthread([input = input_, sender = sender_, text](std::stop_token stop) mutable {
      set_thread_name("vantro input " + text + " recorder");
      auto on_chunk = [sender = std::move(sender), text](
                          audio::Result<audio::SampleChunk> chunk, std::uint32_t rate,
                          std::uint16_t channels) mutable {
        InputChunk item;
        if (chunk) {
          if (probes::captured) probes::captured(chunk.value());
          item.samples = std::make_shared<const audio::SampleChunk>(std::move(chunk.value()));
        } else {
          item.samples = audio::AudioError{audio::AudioError::Kind::Unknown, chunk.error().text};
        }
        item.sample_rate = rate;
        item.channels = channels;
        if (sender.send(std::move(item)) == 0) {
          console::err("failed to send input samples of " + text + ": channel closed");
        }
      };
      if (auto fault = input->stream_from_input(std::move(on_chunk), stop)) {
        console::err("failed to stream input " + text + ": " + fault->text);
      }
    });
  } catch (const std::system_error& e) {
    console::err("failed to launch audio input recorder thread for " + text + ": " + e.what());
  }
  console::out("started");
  exit_hook_ = exit_hooks::add([weak = weak_from_this()] {
    if (auto node = weak.lock()) node->stop();
  });
  return std::nullopt;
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
