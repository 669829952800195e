// Input, output and analyzer nodes over stand-in devices and analyzers: what
// they send, print and publish, and how they stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include "captured_output.hpp"
#include "core/descriptors.hpp"
#include "analysis/bpm.hpp"
#include "graph/analyzer_node.hpp"
#include "graph/analyzer_settings.hpp"
#include "graph/input_node.hpp"
#include "graph/output_node.hpp"

namespace vantro::graph {
namespace {

using namespace std::chrono_literals;

proto::grpc::AudioInputDescriptor input_descriptor(const std::string& device) {
  proto::grpc::AudioInputDescriptor d;
  d.set_backend("native");
  d.set_device(device);
  d.set_host("ALSA");
  return d;
}

audio::SampleChunk chunk_of(std::vector<float> samples, std::uint16_t channels) {
  audio::SampleChunk c;
  c.frames = samples.size() / channels;
  c.channels = channels;
  c.samples = std::move(samples);
  return c;
}

// A capture device whose buffers the test hands over one by one; they reach
// the node from the recorder thread. It can be made to fail like a device
// that goes and comes back.
class ScriptedInput : public audio::AudioInput {
 public:
  explicit ScriptedInput(std::string device = "mic", std::uint32_t rate = 44100)
      : device_(std::move(device)), rate_(rate) {}

  void push(audio::Result<audio::SampleChunk> chunk) {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  // The running stream ends with `text`, and so do the next `times` - 1
  // attempts to open the device, at once.
  void fail(std::string text, int times = 1) {
    std::lock_guard lock(m_);
    failure_ = audio::Error{audio::ErrorKind::DeviceFailed, std::move(text)};
    failures_left_ = times;
    cv_.notify_all();
  }
  void wait_until_drained() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [this] { return queue_.empty() && !delivering_ && streaming_; });
  }
  // Waits until the device has been opened `n` times in all.
  bool wait_for_opens(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return opens_ >= n; });
  }

  audio::Status stream_from_input(audio::ChunkCallback on_chunk, std::stop_token stop) override {
    std::unique_lock lock(m_);
    ++opens_;
    streaming_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, stop, [this] { return !queue_.empty() || failures_left_ > 0; });
      if (stop.stop_requested()) return {};
      if (failures_left_ > 0) {
        --failures_left_;
        streaming_ = false;
        cv_.notify_all();
        return failure_;
      }
      auto chunk = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = true;
      lock.unlock();
      on_chunk(std::move(chunk), rate_, 2);
      lock.lock();
      delivering_ = false;
      cv_.notify_all();
    }
  }
  proto::grpc::AudioInputDescriptor descriptor() const override { return input_descriptor(device_); }
  audio::AudioStreamInfo input_stream_params() const override { return {rate_, 2}; }

 private:
  std::string device_;
  std::uint32_t rate_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<audio::Result<audio::SampleChunk>> queue_;
  audio::Status failure_;
  int failures_left_ = 0;
  int opens_ = 0;
  bool delivering_ = false;  // a chunk is out of the queue and not yet sent
  bool streaming_ = false;
};

// A playback device that pulls samples only when the test asks.
class PulledOutput : public audio::AudioOutput {
 public:
  proto::grpc::AudioOutputDescriptor descriptor() const override {
    proto::grpc::AudioOutputDescriptor d;
    d.set_backend("native");
    d.set_device("speaker");
    d.set_host("ALSA");
    return d;
  }
  audio::AudioStreamInfo input_stream_params() const override { return {44100, 2}; }
  audio::AudioStreamInfo output_stream_params() const override { return {48000, 2}; }

  audio::Status stream_to_output(audio::SampleSource source, std::stop_token stop) override {
    std::unique_lock lock(m_);
    ++opens_;
    if (failures_left_ > 0) {
      --failures_left_;
      return failure_;
    }
    for (;;) {
      cv_.wait(lock, stop, [this] { return wanted_ > 0; });
      if (stop.stop_requested()) return {};
      for (; wanted_ > 0; --wanted_) pulled_.push_back(source());
      cv_.notify_all();
    }
  }
  // Pulls n samples from the node's ring, in the player's thread.
  std::vector<std::optional<float>> pull(std::size_t n) {
    std::unique_lock lock(m_);
    pulled_.clear();
    wanted_ = n;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return wanted_ == 0; });
    return pulled_;
  }
  // The next `times` attempts to open the device fail with `text`.
  void fail_with(std::string text, int times = 1'000'000) {
    failure_ = audio::Error{audio::ErrorKind::DeviceFailed, std::move(text)};
    failures_left_ = times;
  }
  int opens() {
    std::lock_guard lock(m_);
    return opens_;
  }

 private:
  int failures_left_ = 0;
  int opens_ = 0;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::size_t wanted_ = 0;
  std::vector<std::optional<float>> pulled_;
  audio::Status failure_;
};

// Records the windows it is given; every third call fails.
class ProbeAnalyzer : public analysis::Analyzer {
 public:
  explicit ProbeAnalyzer(std::size_t window) : window_(window) {}
  analysis::AnalysisOutcome analyze_samples(const analysis::SampleWindow& samples) override {
    std::lock_guard lock(*m_);
    windows_->emplace_back(samples.samples().begin(), samples.samples().end());
    if (windows_->size() % 3 == 0) {
      return analysis::AudioAnalysisError{analysis::AudioAnalysisError::Kind::Unknown, "probe"};
    }
    return analysis::SpectralFrame{0.5f, {0.25f, 2.0f}};
  }
  std::size_t window_size() const override { return window_; }
  std::string name() const override { return "Probe"; }
  std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::vector<float>>> windows_ =
      std::make_shared<std::vector<std::vector<float>>>();

 private:
  std::size_t window_;
};

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread runner_;
};

RecvResult<InputChunk> receive(ChunkReceiver& rx) {
  for (int i = 0; i < 1000; ++i) {
    if (auto r = rx.try_recv()) return std::move(*r);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no chunk";
  return {};
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (auto* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- input node ----

TEST_F(Nodes, InputFansBuffersOutToItsSubscribers) {
  auto device = std::make_shared<ScriptedInput>();
  auto node = InputNode::create(device, {});
  EXPECT_EQ(to_text(node->descriptor()), "[INPUT,native,ALSA,mic]");
  auto first = node->connect();
  auto second = node->connect();

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(node->start(executor()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "started\n");

  device->push(chunk_of({0.5f, -0.5f}, 2));
  auto a = receive(first);
  auto b = receive(second);
  ASSERT_EQ(a.status, RecvStatus::Ok);
  ASSERT_EQ(b.status, RecvStatus::Ok);
  auto& chunk = std::get<std::shared_ptr<const audio::SampleChunk>>(a.value->samples);
  EXPECT_EQ(chunk->samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(chunk, std::get<std::shared_ptr<const audio::SampleChunk>>(b.value->samples));
  EXPECT_EQ(a.value->sample_rate, 44100u);
  EXPECT_EQ(a.value->channels, 2);
  EXPECT_TRUE(has_thread("vantro input [I"));  // the name's first 15 bytes

  // A later subscriber sees only later buffers; a failed buffer arrives as
  // an AudioError.
  auto late = node->connect();
  device->push(audio::Error{audio::ErrorKind::InvalidArgument, "incompatible shape"});
  auto err = receive(late);
  ASSERT_EQ(err.status, RecvStatus::Ok);
  auto& audio_error = std::get<audio::AudioError>(err.value->samples);
  EXPECT_EQ(audio_error.debug_text(), "Unknown(\"incompatible shape\")");
  EXPECT_EQ(receive(first).status, RecvStatus::Ok);  // the first one sees it too

  device->push(chunk_of({0.75f, 0.75f}, 2));
  device->wait_until_drained();
  node->stop();
  EXPECT_FALSE(has_thread("vantro input [I"));
  EXPECT_EQ(receive(first).status, RecvStatus::Ok);  // what was sent is still delivered
  EXPECT_EQ(receive(first).status, RecvStatus::Closed);
  EXPECT_EQ(node->connect().try_recv()->status, RecvStatus::Closed);
}

TEST_F(Nodes, InputReportsBuffersNobodyReceivesAsOneEpisode) {
  auto device = std::make_shared<ScriptedInput>();
  auto node = InputNode::create(device, {});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(node->start(executor()).ok());
  device->push(chunk_of({0.1f, 0.2f}, 2));
  device->push(chunk_of({0.3f, 0.4f}, 2));
  device->push(chunk_of({0.5f, 0.6f}, 2));
  device->wait_until_drained();
  // One line, and at most summaries of the count (a second apart).
  std::istringstream err(::testing::internal::GetCapturedStderr());
  std::string line;
  ASSERT_TRUE(std::getline(err, line));
  EXPECT_EQ(line, "failed to send input samples of [INPUT,native,ALSA,mic]: channel closed");
  while (std::getline(err, line)) EXPECT_NE(line.find(": repeated "), std::string::npos) << line;

  // A buffer that reaches a subscriber ends the episode with its count.
  auto rx = node->connect();
  ::testing::internal::CaptureStderr();
  device->push(chunk_of({0.7f, 0.8f}, 2));
  EXPECT_EQ(receive(rx).status, RecvStatus::Ok);
  node->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to send input samples of [INPUT,native,ALSA,mic]: ended after 3 times\n");
}

TEST_F(Nodes, InputReopensALostDeviceAndFeedsTheSameSubscribers) {
  auto device = std::make_shared<ScriptedInput>();
  auto node = InputNode::create(device, {});
  auto rx = node->connect();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(node->start(executor()).ok());
  device->push(chunk_of({0.1f, 0.2f}, 2));
  ASSERT_EQ(receive(rx).status, RecvStatus::Ok);

  // The stream ends and the first reopening fails too: one loss line. The
  // second reopening streams, and the subscription carries on.
  device->fail("device unplugged", 2);
  ASSERT_TRUE(device->wait_for_opens(3));
  device->push(chunk_of({0.3f, 0.4f}, 2));
  auto back = receive(rx);
  ASSERT_EQ(back.status, RecvStatus::Ok);
  EXPECT_EQ(std::get<std::shared_ptr<const audio::SampleChunk>>(back.value->samples)->samples,
            (std::vector<float>{0.3f, 0.4f}));

  // A device that stays away is retried quietly until the node stops, which
  // ends the retries at once.
  device->fail("gone for good", 1'000'000);
  ASSERT_TRUE(device->wait_for_opens(5));
  node->stop();
  EXPECT_FALSE(has_thread("vantro input [I"));
  EXPECT_EQ(receive(rx).status, RecvStatus::Closed);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "started\nstreaming input [INPUT,native,ALSA,mic] again\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to stream input [INPUT,native,ALSA,mic]: device unplugged\n"
            "failed to stream input [INPUT,native,ALSA,mic]: gone for good\n");
}

// ---- output node ----

TEST_F(Nodes, OutputPlaysSilenceThenTheInputInCaptureOrder) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto player = std::make_shared<PulledOutput>();
  auto node = OutputNode::create(*input, player, {});
  ASSERT_TRUE(node.ok()) << node.error().message;
  EXPECT_EQ(to_text(node.value()->descriptor()),
            "(Some(AudioInputDescriptor { backend: \"native\", device: \"mic\", host: \"ALSA\" })"
            " -> [OUTPUT,native,ALSA,speaker])");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(node.value()->start(executor()).ok());
  ASSERT_TRUE(input->start(executor()).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the ring buffer size is: 7056\n"), std::string::npos) << out;

  device->push(chunk_of({0.25f, -0.25f, 0.5f, -0.5f}, 2));
  device->wait_until_drained();
  auto silence = player->pull(3528);
  EXPECT_EQ(silence, std::vector<std::optional<float>>(3528, 0.0f));  // the latency's silence
  // The receive task runs on the io thread: wait until the samples are in.
  std::optional<float> first;
  for (int i = 0; i < 1000 && !first; ++i) {
    first = player->pull(1)[0];
    if (!first) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(player->pull(3), (std::vector<std::optional<float>>{-0.25f, 0.5f, -0.5f}));
  EXPECT_EQ(player->pull(2), (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(has_thread("vantro audio ou"));
  node.value()->stop();
  input->stop();
}

TEST_F(Nodes, OutputReportsAFullRingOncePerEpisodeWithItsCount) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto player = std::make_shared<PulledOutput>();  // pulls only when asked
  auto node = OutputNode::create(*input, player, {});
  ASSERT_TRUE(node.ok());
  ASSERT_TRUE(node.value()->start(executor()).ok());
  ASSERT_TRUE(input->start(executor()).ok());

  // 3528 samples of silence are queued; 3528 more fit, the last 2 do not,
  // nor does the next chunk. The input error after them shows on standard
  // output once both chunks went through.
  std::vector<float> samples(3530, 0.125f);
  samples[3528] = -0.0000001f;
  samples[3529] = 3.0f;
  vantro::testing::CapturedOutput out(STDOUT_FILENO);
  vantro::testing::CapturedOutput err(STDERR_FILENO);
  device->push(chunk_of(samples, 2));
  device->push(chunk_of({1.0f, 1.0f}, 2));
  device->push(audio::Error{audio::ErrorKind::InvalidArgument, "bad buffer"});
  ASSERT_TRUE(out.wait_for("output receive error: Unknown(\"bad buffer\")\n"));

  // Once the player made room, a chunk that fits ends the episode.
  EXPECT_EQ(player->pull(7056).back(), 0.125f);
  device->push(chunk_of({0.5f, 0.5f}, 2));
  const std::string end =
      "failed to produce to output (None -> [OUTPUT,native,ALSA,speaker]): ended after 4 times\n";
  EXPECT_TRUE(err.wait_for(end));
  EXPECT_EQ(player->pull(2), (std::vector<std::optional<float>>{0.5f, 0.5f}));
  node.value()->stop();
  input->stop();
  // The episode's first line names the first sample dropped; the rest are
  // only counted (a summary line would come a second later on a slow machine).
  std::istringstream lines(err.finish());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "failed to produce: -0.0000001");
  while (std::getline(lines, line) && line + "\n" != end) {
    EXPECT_NE(line.find(": repeated "), std::string::npos) << line;
  }
  EXPECT_EQ(line + "\n", end);
}

TEST_F(Nodes, OutputReportsAFailedPlaybackStreamAndRefusesABadLatency) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto player = std::make_shared<PulledOutput>();
  player->fail_with("cannot run at 44100 Hz");
  auto node = OutputNode::create(*input, player, {});
  ASSERT_TRUE(node.ok());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(node.value()->start(executor()).ok());
  node.value()->stop();  // joins the playback thread, so its line is out
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to stream to output (None -> [OUTPUT,native,ALSA,speaker]): cannot run at "
            "44100 Hz\n");

  for (float latency : {-1.0f, 10001.0f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
    audio::AudioOutputConfig config;
    config.latency = latency;
    auto refused = OutputNode::create(*input, player, config);
    ASSERT_FALSE(refused.ok()) << latency;
    EXPECT_EQ(refused.error().kind, audio::ErrorKind::InvalidArgument) << latency;
    EXPECT_NE(refused.error().message.find("latency"), std::string::npos);
  }
}

TEST_F(Nodes, OutputReopensAPlaybackDeviceThatCouldNotBeOpened) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto player = std::make_shared<PulledOutput>();
  player->fail_with("device busy", 2);
  auto node = OutputNode::create(*input, player, {});
  ASSERT_TRUE(node.ok());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(node.value()->start(executor()).ok());
  // The third attempt plays: the ring is the one filled at start.
  EXPECT_EQ(player->pull(3528), std::vector<std::optional<float>>(3528, 0.0f));
  EXPECT_EQ(player->opens(), 3);
  node.value()->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to stream to output (None -> [OUTPUT,native,ALSA,speaker]): device busy\n");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "streaming to output (None -> [OUTPUT,native,ALSA,speaker]) again\n"),
            std::string::npos);
}

// ---- analyzer node ----

TEST_F(Nodes, AnalyzerAnalysesTheLatestWindowAndPublishesEveryOutcome) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto probe = std::make_unique<ProbeAnalyzer>(4);
  auto windows = probe->windows_;
  auto windows_mutex = probe->m_;
  auto node = AnalyzerNode::create(*input, std::move(probe));
  EXPECT_EQ(to_text(node->descriptor()),
            "(Some(AudioInputDescriptor { backend: \"native\", device: \"mic\", host: \"ALSA\" })"
            " -> [ANALYZER,Probe])");
  auto results = node->subscribe();
  auto also = node->subscribe();
  ASSERT_TRUE(input->start(executor()).ok());
  ASSERT_TRUE(node->start(executor()).ok());

  // The first results come from the silent window; every third fails.
  std::vector<RecvResult<PublishedOutcome>> got;
  for (int i = 0; i < 3; ++i) got.push_back(results.recv());
  // Frames are published as result messages.
  const auto* first = std::get_if<proto::audio::analysis::AudioAnalysisResult>(&*got[0].value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->window_size(), 4u);
  EXPECT_EQ(first->spectral().volume(), 0.5f);
  EXPECT_TRUE(std::holds_alternative<proto::audio::analysis::AudioAnalysisResult>(*got[1].value));
  EXPECT_EQ(std::get<analysis::AudioAnalysisError>(*got[2].value).text, "probe");
  EXPECT_EQ(also.recv().status, RecvStatus::Ok);  // each subscriber gets every result
  {
    std::lock_guard lock(*windows_mutex);
    EXPECT_EQ(windows->front(), std::vector<float>(8, 0.0f));
  }

  // A chunk lands at the end of the window.
  device->push(chunk_of({1, 2, 3, 4}, 2));
  device->wait_until_drained();
  std::vector<float> expected{0, 0, 0, 0, 1, 2, 3, 4};
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    results.recv();
    std::lock_guard lock(*windows_mutex);
    seen = windows->back() == expected;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(has_thread("vantro audio an"));

  // A subscriber that stops reading loses the oldest results.
  for (int i = 0; i < 6; ++i) results.recv();
  std::this_thread::sleep_for(200ms);  // about a dozen cycles while `also` reads nothing
  auto lagged = also.recv();
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_GT(lagged.lagged, 0u);

  node->stop();
  EXPECT_FALSE(has_thread("vantro audio an"));
  RecvStatus last = RecvStatus::Ok;
  for (int i = 0; i < 10 && last != RecvStatus::Closed; ++i) last = results.recv().status;
  EXPECT_EQ(last, RecvStatus::Closed);
  input->stop();
}

// Notes the newest frame's first sample of every window it is given.
class NewestFrameAnalyzer : public analysis::Analyzer {
 public:
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> newest;
  };
  analysis::AnalysisOutcome analyze_samples(const analysis::SampleWindow& samples) override {
    {
      std::lock_guard lock(seen_->m);
      seen_->newest.push_back(samples.samples()[samples.samples().size() - 2]);
    }
    seen_->cv.notify_all();
    return analysis::SpectralFrame{0.5f, {0.5f}};
  }
  std::size_t window_size() const override { return window_; }
  std::string name() const override { return "Newest"; }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::size_t window_ = 4;
};

// What an analyzer node with `cadence` analyses of `buffers` stereo buffers
// of `frames` frames, buffer i (from 1) filled with value(i): the newest
// frame of each window it analysed, beside the values of the buffers listed
// in `analysed`. Each of those is awaited before the next buffer, as the
// device's pace would.
struct Paced {
  std::vector<float> seen, expected;
};
Paced run_paced(const boost::asio::any_io_executor& executor, AnalysisCadence cadence, std::size_t window,
                std::size_t frames, int buffers, const std::function<float(int)>& value,
                const std::function<bool(int)>& analysed) {
  auto device = std::make_shared<ScriptedInput>("mic", 44100);
  auto input = InputNode::create(device, {});
  auto analyzer = std::make_unique<NewestFrameAnalyzer>();
  analyzer->window_ = window;
  auto seen = analyzer->seen_;
  auto node = AnalyzerNode::create(*input, std::move(analyzer), cadence);
  Paced out;
  if (!input->start(executor).ok() || !node->start(executor).ok()) {
    ADD_FAILURE() << "the nodes did not start";
    return out;
  }
  for (int i = 1; i <= buffers; ++i) {
    device->push(chunk_of(std::vector<float>(frames * 2, value(i)), 2));
    if (!analysed(i)) continue;
    out.expected.push_back(value(i));
    std::unique_lock lock(seen->m);
    if (!seen->cv.wait_for(lock, 10s, [&] { return seen->newest.size() >= out.expected.size(); })) {
      ADD_FAILURE() << "buffer " << i << " was not analysed";
      break;
    }
  }
  node->stop();
  input->stop();
  std::lock_guard lock(seen->m);
  out.seen = seen->newest;
  return out;
}

// Each analysis starts on the buffer that completes the next 16 ms of audio,
// and nothing else starts one while buffers keep coming (the clock is kept
// out of it here): the windows analysed end exactly with those buffers.
TEST_F(Nodes, AnalyzerAnalysesEachBufferThatCompletesAHop) {
  // 10 ms buffers of 441 frames, buffer i filled with i; a hop is 706 frames.
  const auto run = run_paced(
      executor(), AnalysisCadence{16ms, 1h}, 4, 441, 60, [](int i) { return static_cast<float>(i); },
      [](int i) { return 441 * i / 706 != 441 * (i - 1) / 706; });
  EXPECT_EQ(run.seen, run.expected);
  EXPECT_EQ(run.expected.size(), 60u * 441 / 706);
}

// An attack brings the next analysis forward to the buffer that completes
// its lead, and the hops go on from there.
TEST_F(Nodes, AnalyzerFollowingAttacksAnalysesTheBufferThatCompletesTheLead) {
  // 2.5 ms buffers of 110 frames, buffer i filled with i / 100000 (below any
  // attack's floor) except buffer 30, a click. Hops of 706 frames are
  // completed by buffers 7, 13, 20, 26 and 33; the click begins at frame
  // 3190 and its 441-frame lead is in with buffer 34; the hops then run
  // from frame 3631: 4337, 5043, 5749 and 6455 (buffers 40, 46, 53, 59).
  const std::vector<int> analysed{7, 13, 20, 26, 33, 34, 40, 46, 53, 59};
  const auto run = run_paced(
      executor(), AnalysisCadence{16ms, 1h, 10ms}, 2048, 110, 60,
      [](int i) { return i == 30 ? 0.5f : static_cast<float>(i) / 100000.0f; },
      [&](int i) { return std::find(analysed.begin(), analysed.end(), i) != analysed.end(); });
  EXPECT_EQ(run.seen, run.expected);
  EXPECT_EQ(run.expected.size(), analysed.size());
}

// Keeps the first sample of every frame it is handed, streaming.
class StreamingRecorder : public analysis::Analyzer {
 public:
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<float> frames;
  };
  analysis::AnalysisOutcome analyze_samples(const analysis::SampleWindow&) override {
    ADD_FAILURE() << "a streaming analyzer is handed its new frames only";
    return analysis::SpectralFrame{};
  }
  bool analyzes_new_frames() const override { return true; }
  analysis::AnalysisOutcome analyze_new_frames(const analysis::SampleWindow& frames) override {
    {
      std::lock_guard lock(seen_->m);
      for (std::size_t f = 0; f < frames.frames(); ++f) seen_->frames.push_back(frames.frame(f)[0]);
    }
    seen_->cv.notify_all();
    return analysis::Tempo{120.0f};
  }
  std::size_t window_size() const override { return 100'000; }
  std::string name() const override { return "Streaming"; }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Buffers of any size, in bursts or one by one, several in one hop or one
// spanning several: a streaming analyzer is handed every frame exactly once,
// in order; the last ones, which complete no hop, once the input is quiet.
TEST_F(Nodes, StreamingAnalyzerIsHandedEveryFrameOnce) {
  auto device = std::make_shared<ScriptedInput>("mic", 44100);
  auto input = InputNode::create(device, {});
  auto analyzer = std::make_unique<StreamingRecorder>();
  auto seen = analyzer->seen_;
  auto node = AnalyzerNode::create(*input, std::move(analyzer));
  ASSERT_TRUE(input->start(executor()).ok());
  ASSERT_TRUE(node->start(executor()).ok());
  const std::size_t sizes[] = {441, 100, 1500, 3, 706, 2048, 1};
  std::vector<float> sent;
  for (int i = 0; i < 70; ++i) {
    std::vector<float> samples;
    for (std::size_t f = 0; f < sizes[i % std::size(sizes)]; ++f) {
      const auto value = static_cast<float>(sent.size());
      sent.push_back(value);
      samples.insert(samples.end(), {value, -value});
    }
    device->push(chunk_of(std::move(samples), 2));
    if (i % 10 == 9) device->wait_until_drained();  // now and then a pause
  }
  {
    std::unique_lock lock(seen->m);
    EXPECT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->frames.size() >= sent.size(); }));
  }
  node->stop();
  input->stop();
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->frames, sent);
}

// Occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Nodes, AnalyzerReportsForeignChunksAndResultsNobodyReceivesAsEpisodes) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto node = AnalyzerNode::create(*input, std::make_unique<ProbeAnalyzer>(4));
  ASSERT_TRUE(input->start(executor()).ok());
  vantro::testing::CapturedOutput err(STDERR_FILENO);
  ASSERT_TRUE(node->start(executor()).ok());
  // One channel where the input promised two, twice; then a chunk that fits.
  device->push(chunk_of({1, 2, 3}, 1));
  device->push(chunk_of({4, 5, 6}, 1));
  device->push(chunk_of({7, 8}, 2));
  EXPECT_TRUE(err.wait_for("failed to extend buffer: ended after 2 times\n")) << err.text();

  // Results nobody receives, cycle after cycle, until a subscriber comes.
  const std::string unsent =
      "failed to send analysis result of (None -> [ANALYZER,Probe]): channel closed\n";
  ASSERT_TRUE(err.wait_for(unsent));
  auto results = node->subscribe();
  EXPECT_EQ(results.recv().status, RecvStatus::Ok);
  EXPECT_TRUE(err.wait_for("failed to send analysis result of (None -> [ANALYZER,Probe]): ended after "));
  node->stop();
  input->stop();
  const std::string text = err.finish();
  EXPECT_EQ(count_of(text, "failed to extend buffer: incompatible shapes"), 1u) << text;
  EXPECT_EQ(count_of(text, unsent), 1u) << text;
}

TEST_F(Nodes, SubscribersReportAClosedInputOnceUnlessStoppedBefore) {
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto analyzer = AnalyzerNode::create(*input, std::make_unique<ProbeAnalyzer>(4));
  auto stopped_first = AnalyzerNode::create(*input, std::make_unique<ProbeAnalyzer>(4));
  auto output = OutputNode::create(*input, std::make_shared<PulledOutput>(), {});
  ASSERT_TRUE(output.ok());
  vantro::testing::CapturedOutput out(STDOUT_FILENO);
  for (AudioNode* node : {static_cast<AudioNode*>(input.get()), static_cast<AudioNode*>(analyzer.get()),
                          static_cast<AudioNode*>(stopped_first.get()),
                          static_cast<AudioNode*>(output.value().get())}) {
    ASSERT_TRUE(node->start(executor()).ok());
  }
  stopped_first->stop();
  input->stop();  // closes the chunk channel
  const std::string closed = "output receive error: Closed\n";
  ASSERT_TRUE(out.wait_for(closed, 2));  // the analyzer and the output
  // The stopped one would have written by the time a task posted now runs.
  std::promise<void> turn;
  boost::asio::post(io_, [&] { turn.set_value(); });
  turn.get_future().wait();
  analyzer->stop();
  output.value()->stop();
  const std::string text = out.finish();
  EXPECT_EQ(count_of(text, closed), 2u) << text;
}

// Gives the tempos of a script in turn, then the last one for ever.
class ScriptedTempo : public analysis::Analyzer {
 public:
  explicit ScriptedTempo(std::vector<analysis::AnalysisOutcome> script) : script_(std::move(script)) {}
  analysis::AnalysisOutcome analyze_samples(const analysis::SampleWindow&) override {
    const auto& outcome = script_[next_];
    if (next_ + 1 < script_.size()) ++next_;
    return outcome;
  }
  std::size_t window_size() const override { return 4; }
  std::string name() const override { return "BpmDetectionAnalyzer"; }

 private:
  std::vector<analysis::AnalysisOutcome> script_;
  std::size_t next_ = 0;
};

TEST_F(Nodes, AnalyzerWritesTheTempoLineOnlyWhenTheTempoChanges) {
  using analysis::Tempo;
  const analysis::AudioAnalysisError none{analysis::AudioAnalysisError::Kind::Unknown,
                                          "did not find sufficient matches"};
  // Errors leave the last tempo standing; a fractional tempo is written as it is.
  std::vector<analysis::AnalysisOutcome> script{none,         Tempo{120.0f}, Tempo{120.0f}, none,
                                                Tempo{120.0f}, Tempo{128.0f}, Tempo{128.0f},
                                                Tempo{120.0f}, Tempo{90.5f},  Tempo{90.5f}};
  const std::size_t analyses = script.size() + 5;  // the last tempo repeats meanwhile
  auto device = std::make_shared<ScriptedInput>();
  auto input = InputNode::create(device, {});
  auto node = AnalyzerNode::create(*input, std::make_unique<ScriptedTempo>(std::move(script)));
  auto results = node->subscribe();
  ASSERT_TRUE(input->start(executor()).ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(node->start(executor()).ok());
  // A slow reader may lose results (Lagged); each one received still means
  // one more analysis has run.
  std::vector<PublishedOutcome> got;
  while (got.size() < analyses) {
    auto r = results.recv();
    ASSERT_NE(r.status, RecvStatus::Closed);
    if (r.status == RecvStatus::Ok) got.push_back(*r.value);
  }
  node->stop();
  input->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "guessed 120 BPM\nguessed 128 BPM\nguessed 120 BPM\nguessed 90.5 BPM\n");
  // Every outcome is still published: tempos as messages of the node's window size.
  for (const auto& outcome : got) {
    if (const auto* message = std::get_if<proto::audio::analysis::AudioAnalysisResult>(&outcome)) {
      EXPECT_TRUE(message->has_bpm());
      EXPECT_EQ(message->window_size(), 4u);
    } else {
      EXPECT_EQ(std::get<analysis::AudioAnalysisError>(outcome), none);
    }
  }
  EXPECT_EQ(std::get<proto::audio::analysis::AudioAnalysisResult>(got.back()).bpm().bpm(), 90.5f);
}

// Ten seconds of a click track at `bpm`, stereo at `rate`: a decaying 60 Hz
// burst on every beat.
std::vector<float> beat_track(double bpm, std::uint32_t rate) {
  std::vector<float> x(std::size_t{10} * rate * 2, 0.0f);
  const auto beat = static_cast<std::size_t>(rate * 60.0 / bpm);
  for (std::size_t start = rate / 10; start < x.size() / 2; start += beat) {
    for (std::size_t f = start; f < x.size() / 2 && f < start + rate / 4; ++f) {
      const double t = double(f - start) / rate;
      const auto v = float(0.8 * std::exp(-t / 0.05) * std::sin(2 * std::numbers::pi * 60.0 * t));
      x[2 * f] = x[2 * f + 1] = v;
    }
  }
  return x;
}

TEST_F(Nodes, AnalyzersAreBuiltForTheInputsRate) {
  auto device = std::make_shared<ScriptedInput>("mic", 48000);
  auto input = InputNode::create(device, {});
  EXPECT_EQ(spectral_options_for(*input).sample_rate, 48000u);
  auto node = AnalyzerNode::create(
      *input, std::make_unique<analysis::BpmDetectionAnalyzer>(tempo_config_for(*input)));
  EXPECT_EQ(node->window_size(), 480'000u);  // ten seconds at 48 kHz
  auto results = node->subscribe();
  vantro::testing::CapturedOutput out(STDOUT_FILENO);
  ASSERT_TRUE(input->start(executor()).ok());
  ASSERT_TRUE(node->start(executor()).ok());

  // A 120 BPM track captured at 48 kHz, in device buffers of 10 ms. Read at
  // 44.1 kHz it would give about 110.
  const auto track = beat_track(120, 48000);
  for (std::size_t at = 0; at < track.size(); at += 960) {
    device->push(chunk_of({track.begin() + at, track.begin() + at + 960}, 2));
  }
  device->wait_until_drained();
  EXPECT_TRUE(out.wait_for("guessed 120 BPM\n")) << out.text();
  // Once the window holds the track, every analysis reads 120.
  int in_a_row = 0;
  for (int i = 0; i < 2000 && in_a_row < 5; ++i) {
    auto r = results.recv();
    const auto* result = r.status == RecvStatus::Ok
                             ? std::get_if<proto::audio::analysis::AudioAnalysisResult>(&*r.value)
                             : nullptr;
    in_a_row = result && result->bpm().bpm() == 120.0f ? in_a_row + 1 : 0;
  }
  EXPECT_EQ(in_a_row, 5);
  node->stop();
  input->stop();
}

// The beat tracker runs streaming: each cycle it is handed the frames that
// arrived since the last one, so the whole track must pass through it once
// for its estimate to settle; the message carries every field of the estimate.
TEST_F(Nodes, BeatTrackerFollowsTheInputStreamingAtItsRate) {
  auto device = std::make_shared<ScriptedInput>("mic", 48000);
  auto input = InputNode::create(device, {});
  auto node = AnalyzerNode::create(*input, beat_tracker_for(*input));
  EXPECT_EQ(node->window_size(), 480'000u);
  EXPECT_EQ(node->descriptor().name(), "BeatTracker");
  auto results = node->subscribe();
  ASSERT_TRUE(input->start(executor()).ok());
  ASSERT_TRUE(node->start(executor()).ok());
  const auto track = beat_track(120, 48000);
  for (std::size_t at = 0; at < track.size(); at += 960) {
    device->push(chunk_of({track.begin() + at, track.begin() + at + 960}, 2));
  }
  device->wait_until_drained();
  // The first results may predate the track; once it has all been analysed
  // (no new frames arrive after it) every result is the same steady 120.
  std::optional<proto::audio::analysis::BeatTrackerAudioAnalysisResult> last;
  int same_in_a_row = 0;
  for (int i = 0; i < 4000 && same_in_a_row < 5; ++i) {
    auto r = results.recv();
    ASSERT_NE(r.status, RecvStatus::Closed);
    if (r.status != RecvStatus::Ok) continue;
    const auto& message = std::get<proto::audio::analysis::AudioAnalysisResult>(*r.value);
    ASSERT_TRUE(message.has_beat());
    EXPECT_EQ(message.window_size(), 480'000u);
    const auto& beat = message.beat();
    const bool same = last && beat.SerializeAsString() == last->SerializeAsString();
    same_in_a_row = same && beat.steady() ? same_in_a_row + 1 : 0;
    last = beat;
  }
  node->stop();
  input->stop();
  ASSERT_EQ(same_in_a_row, 5);
  EXPECT_NEAR(last->bpm(), 120.0f, 120.0f * 0.04f);
  EXPECT_GE(last->confidence(), analysis::BeatTracker::kMinConfidence);
  EXPECT_LE(last->confidence(), 1.0f);
  EXPECT_GE(last->since_last_beat(), 0.0f);
  EXPECT_LT(last->since_last_beat(), 0.5f);  // within one period
}

TEST(AnalyzerMessages, BeatEstimatesKeepEveryField) {
  const analysis::BeatEstimate steady{true, 121.5f, 0.75f, 60.5f, 0.125f};
  const analysis::BeatEstimate declined{false, 0.0f, 0.2f, 0.0f, 0.0f};
  for (const auto& e : {steady, declined}) {
    const auto published = to_published(e, 441000);
    const auto& message = std::get<proto::audio::analysis::AudioAnalysisResult>(published);
    ASSERT_TRUE(message.has_beat());
    EXPECT_EQ(message.window_size(), 441000u);
    const auto& b = message.beat();
    EXPECT_EQ((analysis::BeatEstimate{b.steady(), b.bpm(), b.confidence(), b.second_bpm(), b.since_last_beat()}), e);
  }
}

}  // namespace
}  // namespace vantro::graph
