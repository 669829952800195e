#include "audio/stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "audio/alsa_util.hpp"
#include "audio/convert.hpp"
#include "audio/messages.hpp"
#include "audio/wakeups.hpp"

namespace vantro::audio {

namespace alsa {

// The open device and what the stream thread waits on: the device's own poll
// descriptors plus an event descriptor that `stop` signals, so a waiting
// thread wakes at once however slow the device is.
struct StreamCore {
  Pcm pcm;
  int wake_fd = -1;
  std::vector<pollfd> fds;  // device descriptors, then wake_fd last
  std::atomic<bool> stop{false};
  // The stream thread's reading of the device's wake-ups.
  WakeupJudge wakeups;

  ~StreamCore() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

}  // namespace alsa

namespace {

// Capture keeps several periods in hand to ride out a busy machine (capture
// latency is set by the period alone); playback keeps fewer, since every
// queued period delays what is heard.
constexpr unsigned capture_buffer_time_us = 100'000;
constexpr unsigned playback_buffer_time_us = 100'000;

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::S16: return SND_PCM_FORMAT_S16;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::string describe_fault(int err, Direction direction) {
  if (err == -EPIPE) {
    return std::string(direction == Direction::Capture ? messages::capture_overrun
                                                       : messages::playback_underrun);
  }
  if (err == -ESTRPIPE) return std::string(messages::device_suspended);
  return alsa::error_text(err);
}

// The first of `formats` the device takes.
Result<SampleFormat> first_supported_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                            std::initializer_list<SampleFormat> formats,
                                            const std::string& device) {
  std::string format_names;
  for (SampleFormat f : formats) {
    if (snd_pcm_hw_params_test_format(pcm, hw, alsa_format(f)) == 0) return f;
    format_names += format_names.empty() ? to_text(f) : std::string(" or ") + to_text(f);
  }
  return Error{ErrorKind::Unsupported, device + " cannot take " + format_names + " samples"};
}

// A period near the given time and a buffer of a whole number of periods
// near the given buffer time (a buffer that is not a whole number of
// periods trips some plugins: alsa-lib's file plugin then shifts the frames
// it reads after the first period). Preferences only: a device that cannot
// meet one keeps its own choice.
void prefer_times(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, unsigned buffer_us, unsigned period_us) {
  int dir = 0;
  snd_pcm_hw_params_t* saved = nullptr;
  snd_pcm_hw_params_malloc(&saved);
  alsa::HwParams saved_holder(saved);
  snd_pcm_hw_params_copy(saved, hw);
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir) < 0) {
    snd_pcm_hw_params_copy(hw, saved);
  }
  snd_pcm_hw_params_copy(saved, hw);
  unsigned periods = std::max(2u, buffer_us / std::max(period_us, 1u));
  dir = 0;
  if (snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, &dir) < 0) {
    snd_pcm_hw_params_copy(hw, saved);
  }
}

// What the device settled on, in frames.
struct BufferSizes {
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

// Sets the sample format, channel count and rate exactly, the times as
// preferences, and applies them.
Result<BufferSizes> configure_hardware(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                       const AudioStreamInfo& wanted, SampleFormat format,
                                       unsigned buffer_us, unsigned period_us, const std::string& device) {
  snd_pcm_hw_params_set_format(pcm, hw, alsa_format(format));
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw, wanted.channels); err < 0) {
    return Error{ErrorKind::Unsupported, device + " cannot run with " + std::to_string(wanted.channels) +
                 " channels: " + alsa::error_text(err)};
  }
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw, wanted.sample_rate, 0); err < 0) {
    return Error{ErrorKind::Unsupported, device + " cannot run at " + std::to_string(wanted.sample_rate) +
                 " Hz: " + alsa::error_text(err)};
  }
  prefer_times(pcm, hw, buffer_us, period_us);
  if (int err = snd_pcm_hw_params(pcm, hw); err < 0) {
    return Error{ErrorKind::DeviceFailed, "cannot configure " + device + ": " + alsa::error_text(err)};
  }
  BufferSizes sizes;
  int dir = 0;
  snd_pcm_hw_params_get_period_size(hw, &sizes.period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &sizes.buffer);
  if (sizes.period == 0) {
    return Error{ErrorKind::DeviceFailed, "cannot configure " + device + ": no period size"};
  }
  return sizes;
}

// The thread wakes once a period is ready; the device starts on its own
// once `start_threshold` frames are queued.
Status configure_software(snd_pcm_t* pcm, snd_pcm_uframes_t period,
                          snd_pcm_uframes_t start_threshold, const std::string& device) {
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  snd_pcm_sw_params_set_start_threshold(pcm, sw, start_threshold);
  if (int err = snd_pcm_sw_params(pcm, sw); err < 0) {
    return Error{ErrorKind::DeviceFailed, "cannot configure " + device + ": " + alsa::error_text(err)};
  }
  return {};
}

// Fills in what the stream thread polls: the device's descriptors, then the
// event that `stop` signals.
Status watch_descriptors(alsa::StreamCore& core, const std::string& device) {
  snd_pcm_t* pcm = core.pcm.get();
  core.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core.wake_fd < 0) return Error{ErrorKind::System, std::string("cannot create an event: ") + std::strerror(errno)};
  int count = snd_pcm_poll_descriptors_count(pcm);
  if (count < 0) return Error{ErrorKind::DeviceFailed, "cannot poll " + device + ": " + alsa::error_text(count)};
  core.fds.resize(static_cast<std::size_t>(count) + 1);
  if (count > 0) {
    int got = snd_pcm_poll_descriptors(pcm, core.fds.data(), static_cast<unsigned>(count));
    if (got < 0) return Error{ErrorKind::DeviceFailed, "cannot poll " + device + ": " + alsa::error_text(got)};
  }
  core.fds.back() = pollfd{core.wake_fd, POLLIN, 0};
  return {};
}

}  // namespace

Stream::Stream(Direction direction) : direction_(direction) {}

Stream::~Stream() { stop(); }

Status Stream::open(const std::string& pcm_name, AudioStreamInfo wanted,
                    std::initializer_list<SampleFormat> formats, ErrorCallback on_error) {
  on_error_ = std::move(on_error);
  auto held = alsa::lock();
  auto pcm_result = alsa::open_pcm(pcm_name, direction_);
  if (!pcm_result.ok()) return pcm_result.error();
  core_ = std::make_unique<alsa::StreamCore>();
  core_->pcm = std::move(pcm_result.value());
  snd_pcm_t* pcm = core_->pcm.get();

  auto params_result = alsa::any_params(pcm, pcm_name);
  if (!params_result.ok()) return params_result.error();
  snd_pcm_hw_params_t* hw = params_result.value().get();
  const std::string device = "device \"" + pcm_name + "\"";

  const auto format = first_supported_format(pcm, hw, formats, device);
  if (!format.ok()) return format.error();
  const bool capture = direction_ == Direction::Capture;
  const auto sizes = configure_hardware(pcm, hw, wanted, format.value(),
                                        capture ? capture_buffer_time_us : playback_buffer_time_us,
                                        capture ? capture_period_us : nominal_period_us, device);
  if (!sizes.ok()) return sizes.error();
  period_frames_ = sizes.value().period;
  buffer_frames_ = sizes.value().buffer;
  config_ = StreamConfig{wanted.sample_rate, wanted.channels, format.value()};

  // Playback starts as soon as one buffer is queued (the thread fills the
  // rest at once); capture is started explicitly by start.
  const auto period = sizes.value().period;
  if (auto configured = configure_software(pcm, period, capture ? 1 : period, device); !configured.ok()) {
    return configured;
  }
  return watch_descriptors(*core_, device);
}

Status Stream::start() {
  std::lock_guard lock(state_mutex_);
  assert(!running_ && !ended_ && core_);
  if (auto started = prepare_start(); !started.ok()) return started;
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error& e) {
    return Error{ErrorKind::System, std::string("cannot launch the stream thread: ") + e.what()};
  }
  running_ = true;
  return {};
}

void Stream::thread_main() {
  Status fault = run();
  std::lock_guard lock(state_mutex_);
  ended_ = true;
  fault_ = std::move(fault);
  state_changed_.notify_all();
}

void Stream::stop() {
  if (core_) {
    core_->stop.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(core_->wake_fd, &one, sizeof one);
  }
  if (thread_.joinable()) {
    // Joining from inside a data or error function would wait for itself.
    assert(thread_.get_id() != std::this_thread::get_id());
    thread_.join();
  }
  if (core_ && core_->pcm) snd_pcm_drop(core_->pcm.get());
  std::lock_guard lock(state_mutex_);
  ended_ = true;
  state_changed_.notify_all();
}

Status Stream::wait(std::stop_token until) {
  std::unique_lock lock(state_mutex_);
  state_changed_.wait(lock, until, [this] { return ended_; });
  if (ended_) return fault_;
  return {};
}

bool Stream::ended() const {
  std::lock_guard lock(state_mutex_);
  return ended_;
}

bool Stream::stop_requested() const { return core_->stop.load(std::memory_order_relaxed); }

bool Stream::await_device(Status& fault) {
  for (;;) {
    // The time-out only bounds how long a silent device goes unobserved;
    // stop wakes the wait through the event descriptor.
    int ready = ::poll(core_->fds.data(), core_->fds.size(), 1000);
    if (stop_requested()) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      fault = Error{ErrorKind::System, std::string("cannot wait for the device: ") + std::strerror(errno)};
      return false;
    }
    if (ready == 0) return true;
    if (auto verdict = judge_wakeup(fault); verdict != WakeupJudge::Verdict::wait_again) {
      return verdict == WakeupJudge::Verdict::proceed;
    }
  }
}

WakeupJudge::Verdict Stream::judge_wakeup(Status& fault) {
  snd_pcm_t* pcm = core_->pcm.get();
  unsigned short revents = 0;
  const int polled = snd_pcm_poll_descriptors_revents(pcm, core_->fds.data(),
                                                      static_cast<unsigned>(core_->fds.size() - 1), &revents);
  const bool error = polled < 0 || (revents & (POLLERR | POLLNVAL | POLLHUP));
  const auto verdict = core_->wakeups.judge(error, revents & (POLLIN | POLLOUT),
                                            error && snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED);
  switch (verdict) {
    case WakeupJudge::Verdict::proceed:
    case WakeupJudge::Verdict::wait_again:
      break;
    case WakeupJudge::Verdict::disconnected:
      fault = Error{ErrorKind::DeviceFailed, std::string(messages::device_disconnected)};
      break;
    case WakeupJudge::Verdict::keeps_erroring:
      fault = Error{ErrorKind::DeviceFailed, std::string(messages::device_keeps_failing) +
                                                 (polled < 0 ? ": " + alsa::error_text(polled) : std::string())};
      break;
    case WakeupJudge::Verdict::stopped_responding:
      fault = Error{ErrorKind::DeviceFailed, std::string(messages::device_unresponsive)};
      break;
  }
  return verdict;
}

Status Stream::recover(int err) {
  std::string text = describe_fault(err, direction_);
  if (on_error_) on_error_(text);
  snd_pcm_t* pcm = core_->pcm.get();
  if (int r = snd_pcm_recover(pcm, err, 1); r < 0) {
    return Error{ErrorKind::DeviceFailed, text + std::string(messages::cannot_resume) + alsa::error_text(r)};
  }
  if (direction_ == Direction::Capture) snd_pcm_start(pcm);
  return {};
}

// ---- capture ----

Result<std::unique_ptr<CaptureStream>> CaptureStream::build(const std::string& pcm_name,
                                                            const StreamConfig& config,
                                                            ChunkCallback on_chunk,
                                                            ErrorCallback on_error) {
  std::unique_ptr<CaptureStream> stream(new CaptureStream);
  stream->on_chunk_ = std::move(on_chunk);
  if (auto opened = stream->open(pcm_name, config.info(), {config.format}, std::move(on_error));
      !opened.ok()) {
    return opened.error();
  }
  return stream;
}

CaptureStream::~CaptureStream() { stop(); }

Status CaptureStream::prepare_start() {
  if (int err = snd_pcm_start(core_->pcm.get()); err < 0) {
    return Error{ErrorKind::DeviceFailed, "cannot start capture: " + alsa::error_text(err)};
  }
  return {};
}

Status CaptureStream::run() {
  snd_pcm_t* pcm = core_->pcm.get();
  std::vector<std::byte> raw(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1)) *
                             period_frames_);
  while (!stop_requested()) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, raw.data(), period_frames_);
    if (n == -EAGAIN || n == 0) {
      Status fault;
      if (!await_device(fault)) return fault;
      continue;
    }
    if (n < 0) {
      if (auto resumed = recover(static_cast<int>(n)); !resumed.ok()) return resumed;
      continue;
    }
    core_->wakeups.data_moved();
    deliver(raw.data(), static_cast<std::size_t>(n));
  }
  return {};
}

void CaptureStream::deliver(const void* data, std::size_t frames) {
  const std::size_t n = frames * config_.channels;
  Result<SampleChunk> chunk = Error{ErrorKind::Unsupported, "unknown sample format"};
  switch (config_.format) {
    case SampleFormat::S16:
      chunk = make_chunk({static_cast<const std::int16_t*>(data), n}, config_.channels);
      break;
    case SampleFormat::U16:
      chunk = make_chunk({static_cast<const std::uint16_t*>(data), n}, config_.channels);
      break;
    case SampleFormat::F32:
      chunk = make_chunk({static_cast<const float*>(data), n}, config_.channels);
      break;
  }
  on_chunk_(std::move(chunk), config_.sample_rate, config_.channels);
}

// ---- playback ----

Result<std::unique_ptr<PlaybackStream>> PlaybackStream::build(const std::string& pcm_name,
                                                             AudioStreamInfo format,
                                                             FillFunction fill,
                                                             ErrorCallback on_error) {
  std::unique_ptr<PlaybackStream> stream(new PlaybackStream);
  stream->fill_ = std::move(fill);
  // Floats where the device takes them, else 16-bit converted from floats.
  auto opened = stream->open(pcm_name, format,
                             {SampleFormat::F32, SampleFormat::S16, SampleFormat::U16},
                             std::move(on_error));
  if (!opened.ok()) return opened.error();
  return stream;
}

PlaybackStream::~PlaybackStream() { stop(); }

struct PlaybackStream::Periods {
  Periods(snd_pcm_t* pcm, const StreamConfig& config, std::size_t period_frames, std::size_t buffer_frames)
      : frames(period_frames),
        frame_bytes(static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1))),
        floats(period_frames * config.channels),
        converted(config.format == SampleFormat::F32 ? 0 : floats.size() * 2),
        silence(period_frames * frame_bytes),
        // The device starts (and restarts after a fault) with its buffer full
        // of silence but one period: from then on it asks for a period each
        // time it has played one, so the data function is called at the
        // device's pace from the first buffer on rather than in a burst that
        // would drain the source.
        priming(buffer_frames > period_frames ? (buffer_frames - period_frames) / period_frames : 0),
        silent_periods(priming) {
    snd_pcm_format_set_silence(alsa_format(config.format), silence.data(),
                               static_cast<unsigned>(floats.size()));
  }

  // The data function's floats in the device's format.
  const std::byte* convert(SampleFormat format) {
    if (format == SampleFormat::F32) return reinterpret_cast<const std::byte*>(floats.data());
    if (format == SampleFormat::S16) {
      to_s16(floats, reinterpret_cast<std::int16_t*>(converted.data()));
    } else if (format == SampleFormat::U16) {
      to_u16(floats, reinterpret_cast<std::uint16_t*>(converted.data()));
    }
    return converted.data();
  }
  void begin(const std::byte* bytes) {
    out = bytes;
    pending = frames;
    offset = 0;
  }
  // After a fault: the device starts again from silence.
  void restart() {
    pending = 0;
    silent_periods = priming;
  }

  const std::size_t frames;
  const std::size_t frame_bytes;
  std::vector<float> floats;
  std::vector<std::byte> converted;  // empty when the device takes floats
  std::vector<std::byte> silence;
  const std::size_t priming;
  std::size_t silent_periods;
  const std::byte* out = nullptr;
  std::size_t pending = 0;  // frames of the current period not yet written
  std::size_t offset = 0;
};

Status PlaybackStream::run() {
  Periods periods(core_->pcm.get(), config_, period_frames_, buffer_frames_);
  Status fault;
  while (!stop_requested()) {
    if (periods.pending == 0) {
      const Step step = next_period(periods, fault);
      if (step == Step::end) return fault;
      if (step == Step::again) continue;
    }
    if (write_period(periods, fault) == Step::end) return fault;
  }
  return {};
}

PlaybackStream::Step PlaybackStream::next_period(Periods& periods, Status& fault) {
  if (periods.silent_periods > 0) {
    --periods.silent_periods;
    periods.begin(periods.silence.data());
    return Step::go_on;
  }
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(core_->pcm.get());
  if (avail < 0) {
    fault = recover(static_cast<int>(avail));
    if (!fault.ok()) return Step::end;
    periods.restart();
    return Step::again;
  }
  if (static_cast<std::size_t>(avail) < periods.frames) return await_device(fault) ? Step::again : Step::end;
  fill_(periods.floats);
  periods.begin(periods.convert(config_.format));
  return Step::go_on;
}

PlaybackStream::Step PlaybackStream::write_period(Periods& periods, Status& fault) {
  const snd_pcm_sframes_t written =
      snd_pcm_writei(core_->pcm.get(), periods.out + periods.offset * periods.frame_bytes, periods.pending);
  if (written == -EAGAIN || written == 0) return await_device(fault) ? Step::again : Step::end;
  if (written < 0) {
    fault = recover(static_cast<int>(written));
    if (!fault.ok()) return Step::end;
    periods.restart();
    return Step::again;
  }
  core_->wakeups.data_moved();
  periods.offset += static_cast<std::size_t>(written);
  periods.pending -= static_cast<std::size_t>(written);
  return Step::go_on;
}

}  // namespace vantro::audio
