#include "graph/output_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include "audio/stream.hpp"
#include "core/console.hpp"
#include "core/repeated_line.hpp"
#include "graph/messages.hpp"
#include "graph/receive_loop.hpp"
#include "graph/reopen.hpp"
#include "core/descriptors.hpp"

namespace vantro::graph {
namespace {

using Ring = boost::lockfree::spsc_queue<float>;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// A sample as the console shows it: shortest decimal that reads back exactly.
std::string sample_text(float s) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(s);
}

// Moves one chunk into the ring. Samples that do not fit are dropped (the
// player is behind or stopped); each is retried on its own first, since the
// player may have made room meanwhile. A run of chunks that do not fit is one
// episode of `full`, reported with its first dropped sample and a count.
void produce(const audio::SampleChunk& chunk, Ring& ring, console::RepeatedLine& full) {
  // Row-major chunk order is the capture's interleaved order.
  const float* samples = chunk.samples.data();
  const std::size_t n = chunk.samples.size();
  std::uint64_t dropped = 0;
  float first_dropped = 0.0f;
  for (std::size_t i = ring.push(samples, n); i < n; ++i) {
    if (ring.push(samples[i])) continue;
    if (dropped++ == 0) first_dropped = samples[i];
  }
  if (dropped == 0) {
    full.clear();
    return;
  }
  full.report([&] { return messages::output_full_line(sample_text(first_dropped)); }, dropped);
}

// Moves every captured chunk into the ring. Called by the node's receive loop
// on the io thread.
struct RingFeed {
  std::shared_ptr<Ring> ring;
  std::shared_ptr<console::RepeatedLine> full;

  void operator()(InputChunk&& item) const {
    if (auto* error = std::get_if<audio::AudioError>(&item.samples)) {
      console::out(messages::receive_error_line(error->debug_text()));
      return;
    }
    produce(*std::get<std::shared_ptr<const audio::SampleChunk>>(item.samples), *ring, *full);
  }
};

// The playback thread's life: play from the ring, and when the device goes,
// reopen it about once a second until the node stops.
void play(std::stop_token stop, audio::AudioOutput& output, std::shared_ptr<Ring> ring,
          const std::string& text) {
  Outage outage(messages::output_lost(text), messages::output_back(text));
  // Each stream's thread ends before stream_to_output returns, so the source
  // may refer to `outage`.
  audio::SampleSource source = [&outage, ring]() -> std::optional<float> {
    outage.flowing();
    float s;
    if (ring->pop(s)) return s;
    return std::nullopt;
  };
  keep_streaming(stop, outage, [&] { return output.stream_to_output(source, stop); });
}

}  // namespace

RingSizing ring_sizing(audio::AudioStreamInfo input, float latency_ms) {
  float frames = static_cast<float>(input.sample_rate) * (latency_ms / 1000.0f);
  std::uint64_t latency_frames = 0;
  if (frames >= 18446744073709551615.0f) {
    latency_frames = std::numeric_limits<std::uint64_t>::max();
  } else if (frames > 0.0f) {  // negative and NaN give 0
    latency_frames = static_cast<std::uint64_t>(frames);
  }
  const std::uint64_t four_device_buffers =
      static_cast<std::uint64_t>(input.sample_rate) * 4 * audio::nominal_period_us / 1'000'000;
  std::uint64_t n = saturating_mul(std::max(latency_frames, four_device_buffers), input.channels);
  RingSizing sizing;
  sizing.prefill = static_cast<std::size_t>(n);
  sizing.capacity = static_cast<std::size_t>(saturating_mul(n, 2));
  return sizing;
}

namespace {

audio::Status check_latency(float latency) {
  if (latency >= 0.0f && latency <= max_latency_ms) return {};
  return audio::Error{audio::ErrorKind::InvalidArgument,
                      messages::bad_latency(sample_text(max_latency_ms), sample_text(latency))};
}

}  // namespace

audio::Result<std::shared_ptr<OutputNode>> OutputNode::create(
    AudioInputNode& input, const audio::AudioOutputConfig& config) {
  if (auto latency = check_latency(config.latency); !latency.ok()) return latency.error();
  auto subscription = std::make_unique<ChunkReceiver>(input.connect());
  auto device = audio::DeviceAudioOutput::create(config);
  if (!device.ok()) return device.error();  // the subscription ends here
  return assemble(input, std::move(subscription), std::move(device.value()), config);
}

audio::Result<std::shared_ptr<OutputNode>> OutputNode::create(
    AudioInputNode& input, std::shared_ptr<audio::AudioOutput> output,
    const audio::AudioOutputConfig& config) {
  if (auto latency = check_latency(config.latency); !latency.ok()) return latency.error();
  auto subscription = std::make_unique<ChunkReceiver>(input.connect());
  return assemble(input, std::move(subscription), std::move(output), config);
}

std::shared_ptr<OutputNode> OutputNode::assemble(AudioInputNode& input,
                                                 std::unique_ptr<ChunkReceiver> subscription,
                                                 std::shared_ptr<audio::AudioOutput> output,
                                                 const audio::AudioOutputConfig& config) {
  std::shared_ptr<OutputNode> node(new OutputNode);
  node->config_ = config;
  node->subscription_ = std::move(subscription);
  node->input_descriptor_ = input.descriptor();
  node->input_info_ = input.input_stream_params();
  node->output_descriptor_ = output->descriptor();
  node->output_descriptor_.clear_input();
  node->output_ = std::move(output);
  return node;
}

OutputNode::~OutputNode() { stop(); }

proto::grpc::AudioOutputDescriptor OutputNode::descriptor() const {
  proto::grpc::AudioOutputDescriptor d = output_descriptor_;
  *d.mutable_input() = input_descriptor_;
  return d;
}

audio::Status OutputNode::start(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return {};
  started_ = true;
  RingSizing sizing = ring_sizing(input_info_, config_.latency);
  console::out(messages::ring_size(sizing.capacity));
  auto ring = std::make_shared<Ring>(sizing.capacity);
  for (std::size_t i = 0; i < sizing.prefill; ++i) ring->push(0.0f);

  const std::string text = to_text(output_descriptor_);
  auto full = std::make_shared<console::RepeatedLine>(console::Stream::err, messages::output_full(text));
  boost::asio::co_spawn(
      executor, for_each_received(std::move(*subscription_), chunk_label(), RingFeed{ring, full}, task_stop_),
      boost::asio::detached);
  subscription_.reset();

  try {
    playback_ = std::jthread([output = output_, ring, text](std::stop_token stop) {
      set_thread_name(messages::output_thread(text));
      play(stop, *output, ring, text);
    });
  } catch (const std::system_error& e) {
    console::err(messages::output_thread_failed(text, e.what()));
  }
  exit_hook_ = exit_hooks::add([weak = weak_from_this()] {
    if (auto node = weak.lock()) node->stop();
  });
  return {};
}

void OutputNode::stop() {
  std::jthread playback;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    task_stop_->store(true);
    playback = std::move(playback_);
    if (exit_hook_) exit_hooks::remove(exit_hook_);
  }
  // Leaving scope requests stop and joins.
}

}  // namespace vantro::graph
