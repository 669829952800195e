// Live audio graph figures on the machine's default capture device (or the
// fake one: scripts/fake_sound.py run --beats 100 -- live_graph [seconds]):
//
//  1. Capture-to-result latency: every captured buffer is marked (its first
//     sample replaced by a sequence number above full scale) in the capture
//     callback; a probe around the spectral analyzer finds the newest mark in
//     each window it analyses, and a subscriber thread timestamps each result
//     on receipt. For every buffer: receipt of the first result whose window
//     holds it, minus its capture callback. p50 / p99 over the run, set
//     against the analysis cadence (16 ms pause plus the analysis).
//  2. CPU: process CPU time per wall second, with the input node alone
//     (baseline), then with a spectral analyzer and a tempo detector on it.
//     Figures in % of one core; nothing is marked in this phase.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"
#include "graph/analyzer_node.hpp"
#include "graph/input_node.hpp"

using namespace vantro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr float kMarkBase = 4.0f;  // marks are kMarkBase + sequence: never a real sample

struct Marks {
  std::mutex m;
  std::vector<Clock::time_point> captured;  // by sequence
};

// The default capture device, with each buffer marked and timestamped in the
// capture callback.
class MarkingInput : public audio::AudioInput {
 public:
  MarkingInput(std::shared_ptr<audio::AudioInput> inner, std::shared_ptr<Marks> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}
  audio::Status stream_from_input(audio::ChunkCallback on_chunk, std::stop_token stop) override {
    return inner_->stream_from_input(
        [this, on_chunk = std::move(on_chunk)](audio::Result<audio::SampleChunk> chunk,
                                               std::uint32_t rate, std::uint16_t ch) mutable {
          if (chunk && enabled.load() && !chunk.value().samples.empty()) {
            std::lock_guard lock(marks_->m);
            chunk.value().samples[0] = kMarkBase + float(marks_->captured.size());
            marks_->captured.push_back(Clock::now());
          }
          on_chunk(std::move(chunk), rate, ch);
        },
        stop);
  }
  proto::grpc::AudioInputDescriptor descriptor() const override { return inner_->descriptor(); }
  audio::AudioStreamInfo input_stream_params() const override {
    return inner_->input_stream_params();
  }
  std::atomic<bool> enabled{true};

 private:
  std::shared_ptr<audio::AudioInput> inner_;
  std::shared_ptr<Marks> marks_;
};

// The spectral analyzer, reporting the newest mark of its window in `seq`.
class MarkReader : public analysis::Analyzer {
 public:
  analysis::AnalysisOutcome analyze_samples(const analysis::SampleWindow& w) override {
    float newest = -1;
    for (float v : w.samples()) newest = std::max(newest, v);
    auto outcome = inner_.analyze_samples(w);
    if (auto* r = std::get_if<proto::audio::analysis::AudioAnalysisResult>(&outcome)) {
      r->set_seq(newest >= kMarkBase ? std::uint64_t(newest - kMarkBase) + 1 : 0);
    }
    return outcome;
  }
  std::size_t window_size() const override { return inner_.window_size(); }
  proto::grpc::AudioAnalyzerDescriptor descriptor() const override { return inner_.descriptor(); }

 private:
  analysis::SpectralAnalyzer inner_;
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double cpu_percent_over(double seconds) {
  double c0 = cpu_seconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (cpu_seconds() - c0) / wall;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto device = audio::DeviceAudioInput::create({});
  if (!device) {
    std::fprintf(stderr, "no capture device: %s\n", device.error().text.c_str());
    return 1;
  }
  auto marks = std::make_shared<Marks>();
  auto marking = std::make_shared<MarkingInput>(device.value(), marks);
  auto input = graph::InputNode::create(marking, {});
  auto keep_open = input->connect();  // no "channel closed" lines meanwhile
  input->start(io.get_executor());

  // 1. Latency.
  auto spectral = graph::AnalyzerNode::create(*input, std::make_unique<MarkReader>());
  auto results = spectral->subscribe();
  spectral->start(io.get_executor());
  std::vector<std::pair<std::uint64_t, Clock::time_point>> received;  // (marks seen, receipt)
  std::atomic<bool> listening{true};
  std::thread listener([&] {
    while (listening) {
      auto r = results.recv();
      if (r.status == RecvStatus::Closed) return;
      if (r.status != RecvStatus::Ok) continue;
      if (auto* m = std::get_if<proto::audio::analysis::AudioAnalysisResult>(&*r.value)) {
        received.emplace_back(m->seq(), Clock::now());
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  marking->enabled = false;
  spectral->stop();
  listening = false;
  listener.join();

  std::vector<double> latency_ms, cadence_ms;
  {
    std::lock_guard lock(marks->m);
    std::size_t r = 0;
    for (std::size_t seq = 0; seq < marks->captured.size(); ++seq) {
      while (r < received.size() && received[r].first < seq + 1) ++r;
      if (r == received.size()) break;
      latency_ms.push_back(
          std::chrono::duration<double, std::milli>(received[r].second - marks->captured[seq])
              .count());
    }
  }
  for (std::size_t i = 1; i < received.size(); ++i) {
    cadence_ms.push_back(
        std::chrono::duration<double, std::milli>(received[i].second - received[i - 1].second)
            .count());
  }
  if (latency_ms.empty() || cadence_ms.empty()) {
    std::fprintf(stderr, "no results\n");
    return 1;
  }
  std::printf("capture-to-result latency over %zu buffers, %.0f s: p50 %.1f ms, p99 %.1f ms\n",
              latency_ms.size(), seconds, percentile(latency_ms, 0.5),
              percentile(latency_ms, 0.99));
  std::printf("analysis cadence over %zu results: p50 %.1f ms, p99 %.1f ms\n", cadence_ms.size(),
              percentile(cadence_ms, 0.5), percentile(cadence_ms, 0.99));
  std::printf("p99 latency beyond the p50 cadence: %.1f ms (goal: at most 20 ms)\n",
              percentile(latency_ms, 0.99) - percentile(cadence_ms, 0.5));

  // 2. CPU.
  const double window = std::max(5.0, seconds / 2);
  double baseline = cpu_percent_over(window);
  auto spectral2 = graph::AnalyzerNode::create(*input, std::make_unique<analysis::SpectralAnalyzer>());
  auto tempo = graph::AnalyzerNode::create(*input, std::make_unique<analysis::BpmDetectionAnalyzer>());
  auto r1 = spectral2->subscribe();
  auto r2 = tempo->subscribe();
  spectral2->start(io.get_executor());
  tempo->start(io.get_executor());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double loaded = cpu_percent_over(window);
  std::printf("CPU, %% of one core over %.0f s: input alone %.1f; with spectral analyzer and "
              "tempo detector %.1f; the two analyzers %.1f (goal: at most 25)\n",
              window, baseline, loaded, loaded - baseline);
  tempo->stop();
  spectral2->stop();
  input->stop();
  work.reset();
  io.stop();
  runner.join();
  return 0;
}
