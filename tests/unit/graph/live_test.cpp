// The audio graph on the fake sound device, through the real alsa-lib: a
// PulseAudio null sink loops a signal and the default device records its
// monitor at real-time pace; `speaker` plays into a second sink whose monitor
// `speaker_monitor` records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "analysis/bpm.hpp"
#include "analysis/spectral.hpp"
#include "audio/stream.hpp"
#include "core/descriptors.hpp"
#include "captured_output.hpp"
#include "fake_sound_server.hpp"
#include "graph/analyzer_node.hpp"
#include "graph/input_node.hpp"
#include "graph/output_node.hpp"

namespace vantro::graph {
namespace {

using namespace std::chrono_literals;
using vantro::testing::FakeSoundServer;
using proto::audio::analysis::AudioAnalysisResult;

class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeSoundServer({"--speaker"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  static FakeSoundServer* server_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread runner_;
};
FakeSoundServer* Live::server_ = nullptr;

// The next result message, skipping analysis errors (a tempo detector has
// none to give while its window is silent).
std::optional<AudioAnalysisResult> next_result(AnalysisResults& results) {
  for (int i = 0; i < 10'000; ++i) {
    auto r = results.recv();
    if (r.status == RecvStatus::Closed) return std::nullopt;
    if (r.status == RecvStatus::Ok) {
      if (auto* result = std::get_if<AudioAnalysisResult>(&*r.value)) return *result;
    }
  }
  return std::nullopt;
}

TEST_F(Live, SpectralAnalyzerOnTheDefaultInputHearsATone) {
  server_->command("tone 1000 0.5");
  auto input = InputNode::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_EQ(to_text(input.value()->descriptor()), "[INPUT,native,ALSA,default]");
  auto node = AnalyzerNode::create(*input.value(), std::make_unique<analysis::SpectralAnalyzer>());
  EXPECT_EQ(node->window_size(), 2048u);
  auto results = node->subscribe();
  ASSERT_TRUE(input.value()->start(io_.get_executor()).ok());
  ASSERT_TRUE(node->start(io_.get_executor()).ok());

  // A second of results (about 60): a steady 1 kHz tone lifts the bands
  // that hold 1 kHz.
  std::vector<int> loudest(24, 0);
  for (int i = 0; i < 60; ++i) {
    auto result = next_result(results);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_spectral());
    EXPECT_EQ(result->window_size(), 2048u);
    ASSERT_EQ(result->spectral().bands_size(), 24);
    if (i < 20) continue;  // the window starts silent
    const auto& bands = result->spectral().bands();
    ++loudest[std::max_element(bands.begin(), bands.end()) - bands.begin()];
  }
  int band = std::max_element(loudest.begin(), loudest.end()) - loudest.begin();
  EXPECT_GE(band, 5);  // bands 5 and 6 span 828 Hz to 1.4 kHz
  EXPECT_LE(band, 6);
  node->stop();
  input.value()->stop();
}

TEST_F(Live, TempoDetectorFindsTheBeatTracksTempo) {
  server_->command("beats 100");
  auto input = InputNode::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  auto node = AnalyzerNode::create(*input.value(),
                                   std::make_unique<analysis::BpmDetectionAnalyzer>());
  auto results = node->subscribe();
  ASSERT_TRUE(input.value()->start(io_.get_executor()).ok());
  ASSERT_TRUE(node->start(io_.get_executor()).ok());
  // The window is ten seconds: the tempo settles once it is full of beats
  // (a silent window would say 120).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  float bpm = 0;
  int settled = 0;
  while (settled < 5 && std::chrono::steady_clock::now() < deadline) {
    auto result = next_result(results);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->has_bpm());
    bpm = result->bpm().bpm();
    settled = std::abs(bpm - 100.0f) <= 1.0f ? settled + 1 : 0;
  }
  EXPECT_EQ(settled, 5) << "last tempo " << bpm;
  node->stop();
  input.value()->stop();
}

// The loudest sample of the next analysed window (its volume).
float next_volume(AnalysisResults& results) {
  auto result = next_result(results);
  return result ? result->spectral().volume() : -1.0f;
}

TEST_F(Live, CaptureComesBackWhenTheSoundServerRestarts) {
  server_->command("tone 1000 0.5");
  auto input = InputNode::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  auto node = AnalyzerNode::create(*input.value(), std::make_unique<analysis::SpectralAnalyzer>());
  auto results = node->subscribe();
  vantro::testing::CapturedOutput out(STDOUT_FILENO);
  vantro::testing::CapturedOutput err(STDERR_FILENO);
  ASSERT_TRUE(input.value()->start(io_.get_executor()).ok());
  ASSERT_TRUE(node->start(io_.get_executor()).ok());
  float volume = 0;
  for (int i = 0; i < 2000 && std::abs(volume - 0.5f) > 0.02f; ++i) volume = next_volume(results);
  ASSERT_NEAR(volume, 0.5f, 0.02f);

  // The sound server goes: the window stays as it was (the same loudness).
  server_->command("stop-daemon");
  const std::string lost = "failed to stream input [INPUT,native,ALSA,default]: ";
  ASSERT_TRUE(err.wait_for(lost)) << err.text();
  EXPECT_NEAR(next_volume(results), 0.5f, 0.02f);

  // It comes back playing a quieter tone: the same subscription hears it.
  server_->command("restart-daemon");
  server_->command("tone 1000 0.2");
  for (int i = 0; i < 5000 && std::abs(volume - 0.2f) > 0.02f; ++i) volume = next_volume(results);
  EXPECT_NEAR(volume, 0.2f, 0.02f);
  EXPECT_TRUE(out.wait_for("streaming input [INPUT,native,ALSA,default] again\n")) << out.text();
  node->stop();
  input.value()->stop();
  // The loss is reported once however many reopenings failed meanwhile.
  std::string errors = err.finish();
  EXPECT_EQ(errors.find(lost), errors.rfind(lost)) << errors;
}

TEST_F(Live, OutputNodePlaysTheInputOnAnotherDevice) {
  server_->command("tone 1000 0.5");
  auto input = InputNode::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  auto running = input.value()->connect();
  ASSERT_TRUE(input.value()->start(io_.get_executor()).ok());
  ASSERT_EQ(running.recv().status, RecvStatus::Ok);  // the capture runs

  audio::AudioOutputConfig config;
  config.output_device = "speaker";
  auto output = OutputNode::create(*input.value(), config);
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output.value()->descriptor().device(), "speaker");
  ASSERT_TRUE(output.value()->start(io_.get_executor()).ok());

  // Record what the speaker plays, after a second of settling.
  const char* seconds_text = std::getenv("VANTRO_LIVE_SECONDS");
  const std::size_t frames = 44100 * (seconds_text ? std::atoi(seconds_text) : 1);
  std::mutex m;
  std::condition_variable done;
  std::vector<float> heard;
  std::size_t skipped = 0;
  auto capture = audio::CaptureStream::build(
      "speaker_monitor", {44100, 2, audio::SampleFormat::F32},
      [&](audio::Result<audio::SampleChunk> chunk, std::uint32_t, std::uint16_t) {
        if (!chunk) return;
        std::lock_guard lock(m);
        for (std::size_t f = 0; f < chunk.value().frames && heard.size() < frames; ++f) {
          if (skipped++ < 44100) continue;
          heard.push_back(chunk.value().at(f, 0));
        }
        if (heard.size() >= frames) done.notify_all();
      },
      nullptr);
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  ASSERT_TRUE(capture.value()->start().ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return heard.size() >= frames; }));
  }
  capture.value()->stop();
  output.value()->stop();
  input.value()->stop();

  // Every captured sample is played once, in order: what the speaker plays
  // is the tone itself, each sample following from the two before it as a
  // sine does. A sample dropped, repeated or replaced by silence breaks that
  // (a few samples around each gap). A rare gap on a busy machine is
  // tolerated; losing samples as a matter of course (as a ring smaller than
  // one device buffer does, every 10 ms) is not.
  const double two_cos = 2 * std::cos(2 * M_PI * 1000.0 / 44100.0);
  std::size_t breaks = 0;
  double sum = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    sum += double(heard[i]) * heard[i];
    if (i >= 2 && std::abs(heard[i] - (two_cos * heard[i - 1] - heard[i - 2])) > 0.01) ++breaks;
  }
  EXPECT_NEAR(std::sqrt(sum / heard.size()), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_LE(breaks, 20u * heard.size() / 44100) << "samples that break the tone";
}

}  // namespace
}  // namespace vantro::graph
