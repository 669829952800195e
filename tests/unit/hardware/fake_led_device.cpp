/*
 * Emulates a serial LED device on a pseudo-terminal. The host opens a symlink in a private
 * temporary directory, and a background thread reads what the host writes. That thread feeds the
 * bytes to a DeviceDecoder and answers each decoded event as the DeviceScript says: connect
 * replies, echoes, delays and ACKs. It records events in state_ under mutex_ and wakes waiters
 * through changed_. vanish tears the terminal and thread down, and restore builds a fresh pair
 * behind the same link. An eventfd is the only way the thread is told to stop.
 */
#include "fake_led_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vantro::hardware::testing {
namespace {

// Reads errno, so it must be called straight after the failing call.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The master end is non-blocking. On EAGAIN this waits up to 100 ms for room and retries, on EINTR
// it retries at once, and any other outcome drops the rest of the bytes.
void write_bytes(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the terminal is going away
    }
  }
}

// Without an override the device echoes the raw bytes it received. With one it answers with the
// override's little-endian encoding.
Bytes echo_i32(std::optional<std::int32_t> override_value, const Bytes& raw) {
  if (!override_value) return raw;
  const auto a = encode_i32_le(*override_value);
  return Bytes(a.begin(), a.end());
}

}  // namespace

FakeLedDevice::FakeLedDevice(DeviceScript script) : script_(std::move(script)) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/vantro-led-XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  link_ = dir_ + "/tty";
  open_terminal();
}

FakeLedDevice::~FakeLedDevice() {
  close_terminal();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeLedDevice::open_terminal() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(master_ >= 0, "posix_openpt");
  check(::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "unlockpt");
  const std::string slave_path = ::ptsname(master_);
  // The emulator keeps its own slave descriptor open, so the master never sees the host closing
  // its copy as end of input.
  slave_ = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  check(slave_ >= 0, "open slave");
  // Raw from the start: no echo of the device's bytes back to it, no CR/LF
  // translation, before the host applies its own settings.
  termios tio{};
  check(::tcgetattr(slave_, &tio) == 0, "tcgetattr");
  ::cfmakeraw(&tio);
  check(::tcsetattr(slave_, TCSANOW, &tio) == 0, "tcsetattr");
  // Non-blocking, so a read with nothing pending returns EAGAIN instead of stalling the loop.
  const int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  check(wake_ >= 0, "eventfd");
  // restore reuses the same link path, and create_symlink fails if the link already exists.
  std::filesystem::remove(link_);
  std::filesystem::create_symlink(slave_path, link_);
  // The thread gets the descriptors as copies, so it polls the ones this call opened.
  thread_ = std::thread([this, m = master_, w = wake_] { run(m, w); });
}

void FakeLedDevice::close_terminal() {
  // Not joinable means the terminal is already closed. A second vanish, or the destructor after a
  // vanish, does nothing.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // A readable eventfd makes run return. The join comes before the closes, so the thread never
  // polls a closed descriptor.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  std::error_code ec;
  std::filesystem::remove(link_, ec);
  ::close(slave_);
  ::close(master_);
  ::close(wake_);
  master_ = slave_ = wake_ = -1;
}

void FakeLedDevice::vanish() { close_terminal(); }

void FakeLedDevice::restore() {
  if (!thread_.joinable()) open_terminal();
}

void FakeLedDevice::run(int master, int wake) {
  DeviceDecoder decoder;
  // Counts connect attempts for this thread only, so it starts again at zero after restore.
  int connect_index = 0;
  std::uint8_t buf[256];
  auto last_chatter = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    // Chatter starts only after an accepted connect. Until then poll waits with no timeout.
    const bool chattering = !script_.chatter.empty() && connected_.load();
    const int r = ::poll(p, 2, chattering ? static_cast<int>(script_.chatter_interval.count()) : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) return;
    // poll can return early because input arrived, so the elapsed time decides whether an interval
    // has passed.
    if (chattering && std::chrono::steady_clock::now() - last_chatter >= script_.chatter_interval) {
      // Dropped when the host has stopped reading and the terminal is full:
      // a chattering device does not wait for anyone.
      [[maybe_unused]] auto n = ::write(master, script_.chatter.data(), script_.chatter.size());
      last_chatter = std::chrono::steady_clock::now();
    }
    if (r == 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Cannot happen while the emulator holds its own slave copy; never spin.
      return;
    }
    const std::span<const std::uint8_t> chunk(buf, static_cast<std::size_t>(n));
    auto events = decoder.feed(chunk);
    {
      std::lock_guard lock(mutex_);
      // Raw bytes are recorded before any answer, in the order they were read.
      if (script_.record_events) state_.received.insert(state_.received.end(), chunk.begin(), chunk.end());
    }
    for (const auto& ev : events) answer(master, ev, connect_index);
  }
}

void FakeLedDevice::answer(int master, const DeviceEvent& ev, int& connect_index) {
  Bytes reply;
  bool configured = false;
  switch (ev.kind) {
    case DeviceEvent::Kind::Connect: {
      const auto& answers = script_.connect_answers;
      // The answer for each connect is chosen by attempt number, and the last entry repeats. For
      // example, {nullopt, 0x01} stays silent on the first connect and answers 0x01 on every later
      // one. An empty list never answers.
      const auto a = answers.empty() ? std::nullopt
                                     : answers[std::min<std::size_t>(connect_index, answers.size() - 1)];
      ++connect_index;
      if (a) reply.push_back(*a);
      // Only 0x01 counts as accepted. It appends after_connect and turns on chatter.
      if (a == std::uint8_t{0x01}) {
        reply.insert(reply.end(), script_.after_connect.begin(), script_.after_connect.end());
        connected_.store(true);
      }
      break;
    }
    case DeviceEvent::Kind::NumStrips: reply = echo_i32(script_.num_strips_echo, ev.raw); break;
    case DeviceEvent::Kind::Pin: reply = script_.pin_echo ? Bytes{*script_.pin_echo} : ev.raw; break;
    case DeviceEvent::Kind::NumLights: reply = echo_i32(script_.num_lights_echo, ev.raw); break;
    case DeviceEvent::Kind::Color:
      // Sleeps on the reader thread, so input that follows waits as well.
      if (script_.color_delay.count() > 0) std::this_thread::sleep_for(script_.color_delay);
      break;
    case DeviceEvent::Kind::Unknown: break;
  }
  if (ev.configuration_done) configured = true;
  // Acknowledges the end of configuration, and each colour when ack_colors is set. before_ack
  // bytes go just ahead of the ACK.
  const bool ack = configured || (ev.kind == DeviceEvent::Kind::Color && script_.ack_colors);
  if (ack) {
    reply.insert(reply.end(), script_.before_ack.begin(), script_.before_ack.end());
    reply.push_back(static_cast<std::uint8_t>(Instruction::ACK));
  }
  {
    // Recorded before answering, so that a host that saw the answer finds
    // the event here.
    std::lock_guard lock(mutex_);
    if (script_.record_events) state_.events.push_back(ev);
    if (ev.kind == DeviceEvent::Kind::Connect) ++state_.connects;
    if (configured) ++state_.configurations;
    if (ev.kind == DeviceEvent::Kind::Color) {
      ++state_.color_count;
      if (script_.record_events) state_.colors.push_back(ev.color);
    }
  }
  changed_.notify_all();
  // An empty reply writes nothing.
  write_bytes(master, reply);
}

DeviceState FakeLedDevice::state() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller reads it without racing the thread.
  return state_;
}

bool FakeLedDevice::wait_until(const std::function<bool(const DeviceState&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so a state that already matches returns at once. The result is
  // false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return done(state_); });
}

bool FakeLedDevice::wait_for_colors(std::size_t n, std::chrono::milliseconds timeout) const {
  // Counts every colour event, whether or not it was recorded.
  return wait_until([n](const DeviceState& s) { return s.color_count >= n; }, timeout);
}

}  // namespace vantro::hardware::testing
