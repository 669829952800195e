#pragma once
// The audio graph: input nodes record a sound device and fan its buffers out
// to subscribers; output nodes play an input back on a playback device;
// analyzer nodes run an analysis over a sliding window of an input and
// publish every result.
//
// Each node runs on threads of its own (recorder, playback, analysis) and,
// for output and analyzer nodes, a receive task on the caller's Asio
// executor. Nodes are created and started from any thread; `stop` stops and
// joins their threads and makes their tasks end at their next wake-up. A
// started node also stops at process exit (exit hooks), so no node thread
// outlives the interpreter. Public operations may be called from any thread
// except the node's own.
#include <cstdint>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "audio/types.hpp"
#include "core/broadcast.hpp"
#include "graph/receive_loop.hpp"
#include "remote.pb.h"

namespace vantro::graph {

// One captured buffer (shared by every subscriber, never copied) or the
// reason it could not be captured, with the stream's rate and channel count.
struct InputChunk {
  std::variant<std::shared_ptr<const audio::SampleChunk>, audio::AudioError> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

using ChunkReceiver = BroadcastReceiver<InputChunk>;

class AudioNode {
 public:
  virtual ~AudioNode() = default;
  // Launches the node's workers (receive tasks on `executor`). Completes with
  // success even when a worker cannot be launched: that is reported on the
  // console. Call once.
  virtual audio::Status start(const boost::asio::any_io_executor& executor) = 0;
  // Stops and joins the node's threads; idempotent.
  virtual void stop() = 0;
};

class AudioInputNode : public AudioNode {
 public:
  virtual proto::grpc::AudioInputDescriptor descriptor() const = 0;
  virtual audio::AudioStreamInfo input_stream_params() const = 0;
  // A new subscription that receives the chunks sent from now on.
  virtual ChunkReceiver connect() = 0;
};

class AudioOutputNode : public AudioNode {
 public:
  // The playback device's identity with the played input's descriptor.
  virtual proto::grpc::AudioOutputDescriptor descriptor() const = 0;
};

// How output and analyzer nodes word a lost or closed chunk channel, on
// standard output: "output receive error: Lagged(n)", "output receive error:
// Closed".
ReceiveLabel chunk_label();

// Names the calling thread (Linux keeps the first 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace vantro::graph
