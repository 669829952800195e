#pragma once
// Runs one analyzer over the latest frames of an input node and publishes
// every result, as the message viewers and lights receive, on a broadcast
// channel of capacity 3. A receive task keeps the sliding window current; a
// thread named "vantro audio analyzer {descriptor}" analyses a copy of it
// about every 16 ms of audio, starting as soon as the buffer that completes
// the next 16 ms lands (analysis_schedule.hpp), and writes "guessed {tempo}
// BPM" whenever the tempo it finds changes. An analyzer that keeps
// its own window (analyzes_new_frames) is given only the frames that arrived
// since its last analysis, so a ten-second window costs what its new frames do.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "analysis/analyzer.hpp"
#include "audio_analysis.pb.h"
#include "core/exit_hooks.hpp"
#include "graph/analysis_schedule.hpp"
#include "graph/nodes.hpp"
#include "graph/sliding_window.hpp"

namespace vantro::graph {

// What an analyzer node publishes: a result message (seq 0; subscribers
// number their own) or the analyzer's error.
using PublishedOutcome =
    std::variant<proto::audio::analysis::AudioAnalysisResult, analysis::AudioAnalysisError>;
using AnalysisResults = BroadcastReceiver<PublishedOutcome>;

// The message for one outcome of an analyzer whose windows hold
// `window_size` frames.
PublishedOutcome to_published(analysis::AnalysisOutcome outcome, std::size_t window_size);

// The "guessed {tempo} BPM" console line of one analyzer: written for the
// first tempo and then only when the tempo differs from the last one written.
// The detector looks at the same ten seconds about 60 times a second, so a
// line per analysis would repeat one value for ever. A window without a tempo
// leaves the last one standing: a beat that pauses and returns at the same
// tempo is not announced again. Used by one thread at a time.
class TempoLine {
 public:
  void report(const analysis::AnalysisOutcome& outcome);

 private:
  std::optional<float> last_;
};

class AnalyzerNode final : public AudioNode, public std::enable_shared_from_this<AnalyzerNode> {
 public:
  // Results kept for a slow subscriber before the oldest are dropped.
  static constexpr std::size_t result_capacity = 3;

  // Subscribes to `input`; cannot fail. `cadence`: the hop between analyses
  // and how long the input may be silent before the clock keeps the hop.
  static std::shared_ptr<AnalyzerNode> create(AudioInputNode& input,
                                              std::unique_ptr<analysis::Analyzer> analyzer,
                                              AnalysisCadence cadence = {});
  ~AnalyzerNode() override;

  // Creates the window (silence), spawns the receive task on `executor` and
  // launches the analysis thread.
  audio::Status start(const boost::asio::any_io_executor& executor) override;
  // Stops and joins the analysis thread and closes the result channel; the
  // receive task ends at its next chunk.
  void stop() override;

  // The analyzer's name with the input's descriptor: the node's identity.
  proto::grpc::AudioAnalyzerDescriptor descriptor() const;
  // A new subscription that receives the results published from now on.
  AnalysisResults subscribe();
  std::size_t window_size() const { return window_size_; }
  audio::AudioStreamInfo input_stream_params() const { return input_info_; }

 private:
  AnalyzerNode() = default;

  std::unique_ptr<analysis::Analyzer> analyzer_;  // moved to the analysis thread by start
  std::unique_ptr<ChunkReceiver> subscription_;
  BroadcastSender<PublishedOutcome> results_;
  proto::grpc::AudioInputDescriptor input_descriptor_;
  proto::grpc::AudioAnalyzerDescriptor analyzer_descriptor_;  // without the input
  std::size_t window_size_ = 0;
  audio::AudioStreamInfo input_info_;
  AnalysisCadence cadence_;

  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<std::atomic<bool>> task_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread analysis_;
  exit_hooks::HookId exit_hook_ = 0;
};

}  // namespace vantro::graph
