/*
 * Builds an analyzer node and runs it. create records the input's identity and stream parameters
 * and subscribes to it. start launches two workers that share one sliding window: a receive task
 * appends every captured chunk to it, and a thread runs analysis_loop. That loop asks
 * AnalysisSchedule when to analyse, feeds it onsets through AttackFeed, and analyses a copy of the
 * window. It then converts the outcome with ToMessage and broadcasts it. stop ends both workers,
 * the exit hook calls it too, and stopped_ under mutex_ makes every later call a no-op.
 */
#include "graph/analyzer_node.hpp"

#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "analysis/bpm.hpp"
#include "core/console.hpp"
#include "core/descriptors.hpp"
#include "core/repeated_line.hpp"
#include "graph/analysis_schedule.hpp"
#include "graph/onset_watch.hpp"
#include "graph/messages.hpp"
#include "graph/probes.hpp"
#include "graph/receive_loop.hpp"

namespace vantro::graph {
namespace {

// Visitor for std::visit over an AnalysisOutcome: each result kind gets the common fields from
// base(), while an analyzer error passes through as the error alternative of PublishedOutcome.
struct ToMessage {
  std::size_t window_size;

  proto::audio::analysis::AudioAnalysisResult base() const {
    proto::audio::analysis::AudioAnalysisResult result;
    result.set_seq(0);
    result.set_window_size(static_cast<std::uint32_t>(window_size));
    return result;
  }
  PublishedOutcome operator()(analysis::SpectralFrame& frame) const {
    auto result = base();
    auto* spectral = result.mutable_spectral();
    spectral->set_num_bands(static_cast<std::uint32_t>(frame.bands.size()));
    spectral->set_volume(frame.volume);
    // num_bands is set from the same vector whose values are appended, so the two always agree.
    spectral->mutable_bands()->Add(frame.bands.begin(), frame.bands.end());
    return result;
  }
  PublishedOutcome operator()(analysis::Tempo& tempo) const {
    auto result = base();
    result.mutable_bpm()->set_bpm(tempo.bpm);
    return result;
  }
  PublishedOutcome operator()(analysis::BeatEstimate& beat) const {
    auto result = base();
    auto* out = result.mutable_beat();
    out->set_steady(beat.steady);
    out->set_bpm(beat.bpm);
    out->set_confidence(beat.confidence);
    out->set_second_bpm(beat.second_bpm);
    out->set_since_last_beat(beat.since_last_beat);
    return result;
  }
  PublishedOutcome operator()(analysis::AudioAnalysisError& error) const { return std::move(error); }
};

// Keeps the sliding window current: every captured chunk is appended. Called
// by the node's receive loop on the io thread.
struct WindowFeed {
  // Shared with the analysis thread, which copies from it; this task only appends.
  std::shared_ptr<SlidingWindow> window;
  // A chunk of a foreign shape repeats with every buffer: one line per episode.
  std::shared_ptr<console::RepeatedLine> shape_errors =
      std::make_shared<console::RepeatedLine>(console::Stream::err, std::string(messages::window_mismatch));

  void operator()(InputChunk&& item) const {
    // Receive errors are written on every occurrence and the chunk is skipped, so the window keeps
    // its previous frames.
    if (auto* error = std::get_if<audio::AudioError>(&item.samples)) {
      console::out(messages::receive_error_line(error->debug_text()));
      return;
    }
    const auto& chunk = *std::get<std::shared_ptr<const audio::SampleChunk>>(item.samples);
    // Any good chunk after a run of mismatched ones ends that episode, so the console shows its
    // first line and then one closing total.
    if (auto appended = window->append(chunk); !appended.ok()) {
      shape_errors->report([&] { return messages::window_mismatch_line(appended.error().message); });
    } else {
      shape_errors->clear();
    }
  }
};

// Tells the schedule where attacks begin in the frames that arrived since it
// last looked (only when it follows them).
class AttackFeed {
 public:
  // on_ is fixed here: follows_onsets depends only on the schedule's constant lead, so it cannot
  // change later.
  AttackFeed(const AnalysisSchedule& schedule, std::uint32_t sample_rate, std::uint16_t channels)
      : watch_(OnsetSettings{}, sample_rate, channels), on_(schedule.follows_onsets()) {}

  void operator()(const SlidingWindow& window, AnalysisSchedule& schedule) {
    if (!on_) return;
    const std::size_t n = window.copy_new(&seen_, frames_);
    if (n == 0) return;
    // The first frame's input index is seen_ - n (e.g. seen_ 5280 after copying 480 frames gives
    // 4800); at most one onset per call reaches the schedule.
    if (auto frame = watch_.feed(frames_.data(), n, seen_ - n)) schedule.onset_at(*frame);
  }

 private:
  OnsetWatch watch_;
  const bool on_;
  std::uint64_t seen_ = 0;
  std::vector<float> frames_;
};

// The analysis thread's loop: wait for the schedule (fresh audio crossing the
// next hop or completing an attack's lead, or the clock while the input is
// silent), copy the window, analyse the copy, publish. The window's lock is
// held only for the copy, so the receive task never waits for an analysis.
void analysis_loop(std::stop_token stop, std::unique_ptr<analysis::Analyzer> analyzer,
                   std::shared_ptr<SlidingWindow> window, AnalysisSchedule schedule, std::uint32_t sample_rate,
                   BroadcastSender<PublishedOutcome> results, const std::string& text) {
  const std::size_t window_size = analyzer->window_size();
  std::vector<float> copy;
  const bool streams = analyzer->analyzes_new_frames();
  std::uint64_t seen = 0;
  // Starts from the count already in the window, so frames that arrived before the thread began do
  // not count as new audio.
  std::uint64_t appended = window->appended();
  AttackFeed attacks(schedule, sample_rate, window->channels());
  TempoLine tempo_line;
  // Nobody subscribed means every cycle fails: one line per episode.
  console::RepeatedLine unsent(console::Stream::err, messages::result_unsent(text));
  for (;;) {
    if (stop.stop_requested()) return;
    attacks(*window, schedule);
    // start_now both decides and records the analysis. Between checks, wait_appended returns the
    // new count, at the latest by wake_by or on stop. Onsets are fed after each wake so an attack
    // in the new frames can bring the analysis forward.
    while (!schedule.start_now(appended, AnalysisSchedule::Clock::now())) {
      appended = window->wait_appended(appended, schedule.wake_by(), stop);
      if (stop.stop_requested()) return;
      attacks(*window, schedule);
    }
    // An analyzer that keeps its own window gets the new frames only.
    const std::size_t frames = streams ? window->copy_new(&seen, copy) : window->frames();
    if (!streams) window->copy_to(copy);
    analysis::AnalysisOutcome outcome;
    // An exception from the analyzer becomes an Unknown error and is published like any other
    // outcome, so the thread keeps running.
    try {
      const analysis::SampleWindow samples(copy, frames, window->channels());
      outcome = streams ? analyzer->analyze_new_frames(samples) : analyzer->analyze_samples(samples);
    } catch (const std::exception& e) {
      outcome = analysis::AudioAnalysisError{analysis::AudioAnalysisError::Kind::Unknown, e.what()};
    }
    // Runs before the outcome is moved into the message.
    tempo_line.report(outcome);
    PublishedOutcome published = to_published(std::move(outcome), window_size);
    if (probes::analysed) probes::analysed(copy, published);
    // A zero from send means no subscriber received the result; each such cycle counts toward one
    // "unsent" episode.
    if (results.send(std::move(published)) == 0) {
      unsent.report([&] { return messages::closed_line(messages::result_unsent(text)); });
    } else {
      unsent.clear();
    }
  }
}

}  // namespace

void TempoLine::report(const analysis::AnalysisOutcome& outcome) {
  const auto* tempo = std::get_if<analysis::Tempo>(&outcome);
  // Exact float comparison: any change, however small, writes a new line, and outcomes other than
  // a tempo leave last_ as it is.
  if (tempo == nullptr || last_ == tempo->bpm) return;
  last_ = tempo->bpm;
  console::out(messages::tempo_guess(analysis::tempo_text(tempo->bpm)));
}

PublishedOutcome to_published(analysis::AnalysisOutcome outcome, std::size_t window_size) {
  return std::visit(ToMessage{window_size}, outcome);
}

std::shared_ptr<AnalyzerNode> AnalyzerNode::create(AudioInputNode& input,
                                                   std::unique_ptr<analysis::Analyzer> analyzer,
                                                   AnalysisCadence cadence) {
  // Built with new because the constructor is private to the class.
  std::shared_ptr<AnalyzerNode> node(new AnalyzerNode);
  node->cadence_ = cadence;
  node->subscription_ = std::make_unique<ChunkReceiver>(input.connect());
  node->input_descriptor_ = input.descriptor();
  node->analyzer_descriptor_.set_name(analyzer->name());
  node->input_info_ = input.input_stream_params();
  node->window_size_ = analyzer->window_size();
  // Only the sender is kept; receivers come from subscribe.
  node->results_ = make_broadcast<PublishedOutcome>(result_capacity).first;
  node->analyzer_ = std::move(analyzer);
  return node;
}

AnalyzerNode::~AnalyzerNode() { stop(); }

proto::grpc::AudioAnalyzerDescriptor AnalyzerNode::descriptor() const {
  proto::grpc::AudioAnalyzerDescriptor d = analyzer_descriptor_;
  *d.mutable_input() = input_descriptor_;
  return d;
}

AnalysisResults AnalyzerNode::subscribe() {
  std::lock_guard lock(mutex_);
  // The temporary pair's sender is destroyed on return, so the receiver handed out sees the
  // channel closed.
  if (stopped_) return make_broadcast<PublishedOutcome>(1).second;  // closed
  return results_.subscribe();
}

audio::Status AnalyzerNode::start(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  // A second start, or a start after stop, returns success and does nothing.
  if (started_ || stopped_) return {};
  started_ = true;
  auto window = std::make_shared<SlidingWindow>(window_size_, input_info_.channels);
  // The receive task holds its own copy of the stop flag that stop sets.
  boost::asio::co_spawn(executor,
                        for_each_received(std::move(*subscription_), chunk_label(), WindowFeed{window},
                                          task_stop_),
                        boost::asio::detached);
  subscription_.reset();
  const std::string text = to_text(analyzer_descriptor_);
  // Only a failure to create the thread is caught. The receive task then runs without an analysis
  // thread, and start still reports success.
  try {
    AnalysisSchedule schedule(cadence_, input_info_.sample_rate, AnalysisSchedule::Clock::now());
    // The analyzer moves into the thread, leaving analyzer_ empty. The thread holds its own copy
    // of the result sender.
    analysis_ = std::jthread([analyzer = std::move(analyzer_), window, schedule, results = results_, text,
                              rate = input_info_.sample_rate](std::stop_token stop) mutable {
      set_thread_name(messages::analyzer_thread(text));
      analysis_loop(stop, std::move(analyzer), std::move(window), schedule, rate, std::move(results), text);
    });
  } catch (const std::system_error& e) {
    console::err(messages::analyzer_thread_failed(text, e.what()));
  }
  // The hook holds a weak pointer, so it does not keep the node alive and does nothing once the
  // node is gone.
  exit_hook_ = exit_hooks::add([weak = weak_from_this()] {
    if (auto node = weak.lock()) node->stop();
  });
  return {};
}

void AnalyzerNode::stop() {
  // The thread is moved out under the lock and joined after it is released, so subscribe and start
  // never wait for a running analysis.
  std::jthread analysis;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    task_stop_->store(true);
    analysis = std::move(analysis_);
    if (exit_hook_) exit_hooks::remove(exit_hook_);
  }
  analysis = {};  // requests stop and joins
  std::lock_guard lock(mutex_);
  // The node's sender is dropped only after the join; subscribers then see the channel closed.
  results_.reset();  // subscribers see Closed once the thread's sender is gone too
}

}  // namespace vantro::graph
