// Capture and playback streams through the real alsa-lib: paceless raw input
// from the file plugin, and real-time audio through the fake sound device
// (a PulseAudio null sink whose monitor the default device records).
#include "audio/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/device_io.hpp"
#include "core/descriptors.hpp"
#include "fake_sound_server.hpp"

namespace vantro::audio {
namespace {

using namespace std::chrono_literals;
using vantro::testing::FakeSoundServer;
using vantro::testing::use_alsa_config;

// Collects captured frames of channel `channel` until `wanted` have arrived,
// skipping the first `skip` (the sink's start and what it buffered before).
class Recorder {
 public:
  // Nothing is recorded until skip frames have passed. After that, recording stops once wanted
  // frames are held.
  Recorder(std::size_t wanted, std::size_t skip = 0) : wanted_(wanted), skip_(skip) {}

  ChunkCallback callback() {
    // Runs on the stream's thread, so every field is touched only under m_. rate_ and channels_
    // keep the values from the most recent call.
    return [this](Result<SampleChunk> chunk, std::uint32_t rate, std::uint16_t channels) {
      std::lock_guard lock(m_);
      ++calls_;
      rate_ = rate;
      channels_ = channels;
      // A failed chunk still counts as a call, and its message is kept for errors(). It adds no
      // frames.
      if (!chunk.ok()) {
        errors_.push_back(chunk.error().message);
        return;
      }
      const auto& c = chunk.value();
      max_frames_ = std::max(max_frames_, c.frames);
      // The skip count carries across chunks. For example, with skip 22050 and chunks of 441
      // frames, the first 50 chunks are dropped whole. Frames past wanted are ignored.
      for (std::size_t f = 0; f < c.frames && left_.size() < wanted_; ++f) {
        if (skipped_ < skip_) {
          ++skipped_;
          continue;
        }
        left_.push_back(c.at(f, 0));
        // A mono chunk copies its only channel into right_, so left and right compare equal.
        right_.push_back(c.channels > 1 ? c.at(f, 1) : c.at(f, 0));
      }
      // Notifies while holding the lock. The predicate in wait rechecks the count, so an early or
      // spurious wakeup is harmless.
      if (left_.size() >= wanted_) done_.notify_all();
    };
  }

  // Waits (generously: the device runs at real-time pace) for the frames.
  bool wait(std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(m_);
    // Returns false if the timeout passes before wanted frames have arrived.
    return done_.wait_for(lock, timeout, [this] { return left_.size() >= wanted_; });
  }

  // The getters return copies made under the lock, so a test can read them while the callback may
  // still be running.
  std::vector<float> left() {
    std::lock_guard lock(m_);
    return left_;
  }
  std::vector<float> right() {
    std::lock_guard lock(m_);
    return right_;
  }
  std::uint32_t rate() {
    std::lock_guard lock(m_);
    return rate_;
  }
  std::uint16_t channels() {
    std::lock_guard lock(m_);
    return channels_;
  }
  std::size_t max_frames() {
    std::lock_guard lock(m_);
    return max_frames_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(m_);
    return errors_;
  }

 private:
  std::mutex m_;
  std::condition_variable done_;
  std::size_t wanted_, skip_, skipped_ = 0, calls_ = 0, max_frames_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::vector<float> left_, right_;
  std::vector<std::string> errors_;
};

// The level of a tone: the median RMS of its 10 ms blocks. A block the
// sound server filled with silence because its player was starved (a
// loaded machine) does not change it; a wrong scale or format does.
double rms(const std::vector<float>& x) {
  // 441 frames is 10 ms at 44100 Hz. A tail shorter than one block is dropped, and input shorter
  // than 441 samples gives 0.
  constexpr std::size_t kBlock = 441;
  std::vector<double> blocks;
  for (std::size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
    double sum = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) sum += double(x[i]) * x[i];
    blocks.push_back(std::sqrt(sum / kBlock));
  }
  if (blocks.empty()) return 0;
  // Takes the upper median. With 4 blocks it returns the element at index 2, so a minority of
  // silent blocks cannot pull the result down.
  std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
  return blocks[blocks.size() / 2];
}

// Frequency from the count of rising zero crossings: the median over blocks
// of 100 ms, so blocks a starved player left silent do not lower it.
double frequency(const std::vector<float>& x, double rate) {
  // At 44100 Hz a block is 4410 samples, which is 100 ms.
  const auto block = static_cast<std::size_t>(rate / 10);
  std::vector<double> found;
  for (std::size_t at = 0; at + block <= x.size(); at += block) {
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = at + 1; i < at + block; ++i) {
      if (x[i - 1] < 0 && x[i] >= 0) {
        if (crossings == 0) first = i;
        last = i;
        ++crossings;
      }
    }
    // Counting periods between the first and last crossing leaves out the partial periods at the
    // block edges. For example, at 1000 Hz the period is 44.1 samples, and 100 crossings span 99
    // periods, or 4365.9 samples, so 99 × 44100 / 4365.9 = 1000. A block with fewer than 3
    // crossings, such as silence, is skipped.
    if (crossings >= 3) found.push_back((crossings - 1) * rate / double(last - first));
  }
  if (found.empty()) return 0;
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  return found[found.size() / 2];
}

void write_file(const std::string& path, const void* data, std::size_t bytes) {
  // The temporary stream is flushed and closed before this function returns, so the file is
  // complete for the plugin.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), bytes);
}

// ---- paceless raw input: the file plugin over null ----

TEST(FileCapture, FloatSamplesArriveUnchangedInOrder) {
  const std::size_t frames = 4096;
  std::vector<float> data(frames * 2);
  // Interleaved stereo samples repeat every 1000 and lie in [-0.5, 0.499].
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i % 1000) / 1000.0f - 0.5f;
  std::string raw = "/tmp/vantro-audio-f32-" + std::to_string(getpid()) + ".raw";
  write_file(raw, data.data(), data.size() * sizeof(float));
  // The file plugin reads infile as raw samples through a null slave, so capture runs as fast as
  // it can read with no real-time pacing. Its output goes to /dev/null.
  use_alsa_config("pcm.!default { type file slave.pcm { type null } file \"/dev/null\" infile \"" +
                  raw + "\" format \"raw\" }\n");

  auto config = default_stream_config("default", Direction::Capture);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_EQ(config.value().format, SampleFormat::F32);
  Recorder recorder(frames - 1000);
  auto stream = CaptureStream::build("default", config.value(), recorder.callback(), nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(stream.value()->start().ok());
  ASSERT_TRUE(recorder.wait());
  stream.value()->stop();
  EXPECT_TRUE(stream.value()->ended());
  EXPECT_TRUE(stream.value()->wait().ok());  // stopped, not failed

  auto left = recorder.left();
  auto right = recorder.right();
  for (std::size_t f = 0; f < left.size(); ++f) {
    // Frame f of the interleaved data holds its left sample at index 2f and its right sample at
    // index 2f+1.
    ASSERT_EQ(left[f], data[2 * f]) << f;
    ASSERT_EQ(right[f], data[2 * f + 1]) << f;
  }
  EXPECT_EQ(recorder.rate(), 44100u);
  EXPECT_EQ(recorder.channels(), 2);
  std::remove(raw.c_str());
}

TEST(FileCapture, MicrophoneWithoutAPlaybackDeviceRecords) {
  // The machine's only device records and cannot play.
  const std::size_t frames = 2048;
  std::vector<float> data(frames * 2);
  // Values lie in [0, 0.4975] and repeat every 200 samples.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i % 200) / 400.0f;
  std::string raw = "/tmp/vantro-audio-mic-" + std::to_string(getpid()) + ".raw";
  write_file(raw, data.data(), data.size() * sizeof(float));
  // An asym device with only capture.pcm gives the default device a capture side and no playback
  // side.
  use_alsa_config("pcm.!default { type asym capture.pcm { type file slave.pcm { type null }"
                  " file \"/dev/null\" infile \"" + raw + "\" format \"raw\" } }\n");
  // The playback lookup succeeds but finds no device, which confirms the configuration really
  // lacks playback.
  ASSERT_FALSE(find_device(std::nullopt, Direction::Playback).value());

  auto input = DeviceAudioInput::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  Recorder recorder(frames);
  // stream_from_input blocks until the stop token fires. A std::jthread requests stop and then
  // joins when it is replaced or destroyed.
  std::jthread recorder_thread([&](std::stop_token stop) {
    Status result = input.value()->stream_from_input(recorder.callback(), stop);
    EXPECT_TRUE(result.ok()) << result.error().message;
  });
  ASSERT_TRUE(recorder.wait());
  // Assigning an empty jthread stops and joins the recording thread before the frames are read.
  recorder_thread = {};
  auto left = recorder.left();
  for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ(left[f], data[2 * f]) << f;
  std::remove(raw.c_str());
}

TEST(FileCapture, SixteenBitDeviceSamplesAreScaledToUnitRange) {
  // The linear plugin offers integer formats only, so the default
  // configuration falls back to signed 16-bit.
  std::vector<std::int16_t> data;
  // Six values per pattern means 3 stereo frames per pattern, so frame f's left sample is
  // pattern[(2f) % 6].
  const std::vector<std::int16_t> pattern{-32768, -1, 0, 16384, 32767, -16384};
  for (int i = 0; i < 2000; ++i) data.insert(data.end(), pattern.begin(), pattern.end());
  std::string raw = "/tmp/vantro-audio-s16-" + std::to_string(getpid()) + ".raw";
  write_file(raw, data.data(), data.size() * sizeof(std::int16_t));
  use_alsa_config(
      "pcm.!default { type linear slave { format S16_LE pcm { type file slave.pcm { type null }"
      " file \"/dev/null\" infile \"" + raw + "\" format \"raw\" } } }\n");

  auto config = default_stream_config("default", Direction::Capture);
  ASSERT_TRUE(config.ok()) << config.error().message;
  ASSERT_EQ(config.value().format, SampleFormat::S16);
  Recorder recorder(3000);
  auto stream = CaptureStream::build("default", config.value(), recorder.callback(), nullptr);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  ASSERT_TRUE(stream.value()->start().ok());
  ASSERT_TRUE(recorder.wait());
  stream.value()->stop();

  auto left = recorder.left();
  auto right = recorder.right();
  // Integer samples are divided by 32768: -32768 gives -1, 16384 gives 0.5 and 32767 gives
  // 32767/32768, so the positive end stays just below 1.
  const std::vector<float> expected{-1.0f, -1.0f / 32768, 0.0f, 0.5f, 32767.0f / 32768, -0.5f};
  for (std::size_t f = 0; f < 3000; ++f) {
    ASSERT_EQ(left[f], expected[(2 * f) % 6]) << f;
    ASSERT_EQ(right[f], expected[(2 * f + 1) % 6]) << f;
  }
  std::remove(raw.c_str());
}

// ---- real-time audio through the fake sound device ----

class FakeSound : public ::testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests. Each test sets the sound it
  // needs through command.
  static void SetUpTestSuite() { server_ = new FakeSoundServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static FakeSoundServer* server_;
};
FakeSoundServer* FakeSound::server_ = nullptr;

TEST_F(FakeSound, CapturesTheLoopedToneAtItsLevelAndFrequency) {
  server_->command("tone 1000 0.5");
  auto input = DeviceAudioInput::create({});
  ASSERT_TRUE(input.ok()) << input.error().message;
  EXPECT_EQ(vantro::to_text(input.value()->descriptor()), "[INPUT,native,ALSA,default]");
  EXPECT_EQ(input.value()->input_stream_params(), (AudioStreamInfo{44100, 2}));

  // Skips 22050 frames, half a second at 44100 Hz, then collects one second.
  Recorder recorder(44100, 22050);
  // Preset to a failure, so a thread that never assigns result leaves the test failing.
  Status result = Error{ErrorKind::DeviceFailed, "not run"};
  std::jthread recorder_thread([&](std::stop_token stop) {
    // result is written on this thread and read only after join, which orders the access.
    result = input.value()->stream_from_input(recorder.callback(), stop);
  });
  ASSERT_TRUE(recorder.wait());
  recorder_thread.request_stop();
  recorder_thread.join();
  EXPECT_TRUE(result.ok()) << result.error().message;  // stopped on request: success

  auto left = recorder.left();
  // A sine of amplitude A has RMS A/√2, so 0.5 gives about 0.354.
  EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(frequency(left, 44100), 1000.0, 5.0);
  EXPECT_EQ(left, recorder.right());
  EXPECT_TRUE(recorder.errors().empty());
  // One device buffer at a time, about 10 ms each.
  EXPECT_GT(recorder.max_frames(), 0u);
  // The upper bound of 4410 frames is 100 ms at 44100 Hz.
  EXPECT_LE(recorder.max_frames(), 4410u);
}

TEST_F(FakeSound, PlaybackReachesTheSink) {
  // Silence on the sink means the capture hears only what this test plays.
  server_->command("silence");
  auto output = DeviceAudioOutput::create({});
  ASSERT_TRUE(output.ok()) << output.error().message;
  EXPECT_EQ(output.value()->descriptor().device(), "default");

  // A 440 Hz sine at 0.25 on both channels, one sample per slot.
  std::size_t slot = 0;
  SampleSource sine = [&slot]() -> std::optional<float> {
    // slot/2 gives both channel slots of a frame the same time. Slots 0 and 1 get t = 0, and slots
    // 2 and 3 get t = 1/44100.
    double t = double(slot++ / 2) / 44100.0;
    return float(0.25 * std::sin(2 * std::numbers::pi * 440.0 * t));
  };
  Status played = Error{ErrorKind::DeviceFailed, "not run"};
  std::jthread player([&](std::stop_token stop) {
    played = output.value()->stream_to_output(std::move(sine), stop);
  });

  auto config = default_stream_config("default", Direction::Capture);
  ASSERT_TRUE(config.ok());
  // Skips the first half second of captured sound, then collects the next half second.
  Recorder recorder(22050, 22050);
  auto capture = CaptureStream::build("default", config.value(), recorder.callback(), nullptr);
  ASSERT_TRUE(capture.ok()) << capture.error().message;
  ASSERT_TRUE(capture.value()->start().ok());
  ASSERT_TRUE(recorder.wait());
  // Capture stops before the player, so every recorded frame comes from while the sine was
  // playing.
  capture.value()->stop();
  player.request_stop();
  player.join();
  EXPECT_TRUE(played.ok()) << played.error().message;

  auto left = recorder.left();
  // 0.25/√2 is about 0.177.
  EXPECT_NEAR(rms(left), 0.25 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(frequency(left, 44100), 440.0, 3.0);
}

TEST_F(FakeSound, PlaybackRefusesAFormatTheDeviceCannotRun) {
  // A channel count of 0 must be refused at build time, so the callback never runs.
  auto built = PlaybackStream::build("default", AudioStreamInfo{44100, 0}, [](std::span<float>) {},
                                     nullptr);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().message.find("channels"), std::string::npos) << built.error().message;
}

// Runs last in its own process: the sound server goes away mid-stream.
class VanishingSound : public FakeSound {};

TEST_F(VanishingSound, StreamEndsWithAnErrorWhenTheSoundServerGoes) {
  // A tone ensures the stream is moving data before the daemon goes away.
  server_->command("tone 440 0.3");
  auto config = default_stream_config("default", Direction::Capture);
  ASSERT_TRUE(config.ok()) << config.error().message;
  Recorder recorder(4410);
  std::vector<std::string> faults;
  std::mutex faults_mutex;
  auto stream = CaptureStream::build("default", config.value(), recorder.callback(),
                                     [&](const std::string& e) {
                                       std::lock_guard lock(faults_mutex);
                                       faults.push_back(e);
                                     });
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.value()->start().ok());
  ASSERT_TRUE(recorder.wait());

  server_->command("stop-daemon");
  std::stop_source give_up;
  // Triggers give_up after 300 × 100 ms = 30 s. If the test ends first, destroying the jthread
  // stops the loop early, and give_up is still requested on the way out.
  std::jthread timer([&](std::stop_token stop) {
    for (int i = 0; i < 300 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    give_up.request_stop();
  });
  // Returns when the stream ends on its own or when give_up fires, whichever comes first.
  Status ended = stream.value()->wait(give_up.get_token());
  // If wait returned only because the timer fired, ended() is still false, and the stream never
  // noticed the loss.
  ASSERT_TRUE(stream.value()->ended()) << "the stream outlived its device";
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, ErrorKind::DeviceFailed);
  EXPECT_FALSE(ended.error().message.empty());

}

}  // namespace
}  // namespace vantro::audio
