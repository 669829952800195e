/*
 * Raw serial I/O on a terminal device with deadlines. open() checks that the path is a character
 * device, opens it non-blocking, checks the opened descriptor again and applies termios settings.
 * Reads pass through a 256-byte read-ahead buffer refilled by fill(); any read or write that would
 * block waits in wait_for(), which polls the port together with the Interrupt's eventfd, so
 * trigger() from another thread ends the wait. Nothing here reads the eventfd counter back, so
 * once triggered it stays readable and every later wait or pause ends at once.
 */
#include "hardware/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace vantro::hardware {
namespace {

using Clock = std::chrono::steady_clock;

// errno values in the generic category, so messages come from strerror-style text.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Errors after which the device is gone rather than merely slow.
bool is_gone(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EPIPE || e == EBADF; }

// Message and code both come from the same errno value.
SerialControllerError unavailable(int e) {
  return {SerialControllerError::Kind::SerialPortUnavailable, errno_code(e).message(), errno_code(e)};
}

SerialControllerError config_error(std::string text, std::error_code code = {}) {
  return {SerialControllerError::Kind::SerialPortConfigError, std::move(text), code};
}

// Passes true where other callers pass is_gone(e): a hang-up counts as the device gone.
SerialControllerError hung_up() { return io_error_text("device hung up", errno_code(EIO), true); }

// Rounds up so a wait with 1.2 ms left polls for 2 ms rather than spinning at 0; a past deadline
// gives 0, so poll() returns at once and the caller reports a time-out. Clamped to 2^30 to fit an
// int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Only the listed rates are accepted; e.g. 250000 gives nullopt and open() fails with a config
// error.
std::optional<speed_t> speed_constant(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    default: return std::nullopt;
  }
}

// Raw mode with the requested line settings: no echo, no line editing, no
// translation of CR/LF, so every byte travels unchanged.
std::optional<SerialControllerError> apply_settings(int fd, const SerialSettings& s) {
  termios tio{};
  // Starts from the device's current settings, then overwrites every field that matters.
  if (::tcgetattr(fd, &tio) != 0) return config_error(errno_code(errno).message(), errno_code(errno));
  ::cfmakeraw(&tio);
  const auto speed = speed_constant(s.baud_rate);
  if (!speed) return config_error("unsupported baud rate " + std::to_string(s.baud_rate));
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
    return config_error(errno_code(errno).message(), errno_code(errno));

  // CSIZE is cleared first so the new size is not OR-ed onto the old one.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (s.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return config_error("unsupported number of data bits " + std::to_string(s.data_bits));
  }
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  if (s.parity != SerialSettings::Parity::None) tio.c_cflag |= PARENB;
  if (s.parity == SerialSettings::Parity::Odd) tio.c_cflag |= PARODD;
  if (s.stop_bits == 1) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  } else if (s.stop_bits == 2) {
    tio.c_cflag |= CSTOPB;
  } else {
    return config_error("unsupported number of stop bits " + std::to_string(s.stop_bits));
  }
  // Flow control flags are cleared before setting, so a previous owner's settings do not carry
  // over.
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (s.flow_control == SerialSettings::FlowControl::Hardware) tio.c_cflag |= CRTSCTS;
  if (s.flow_control == SerialSettings::FlowControl::Software) tio.c_iflag |= IXON | IXOFF;
  // No modem control: a missing carrier must not block or hang up the line.
  tio.c_cflag |= CLOCAL | CREAD;
  // Timing is left to the poll() deadlines rather than to the terminal's own read timer.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return config_error(errno_code(errno).message(), errno_code(errno));
  return std::nullopt;
}

}  // namespace

// ---- Interrupt ---------------------------------------------------------------

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no blocking wait could be ended: a broken process, not a
  // runtime condition.
  if (fd_ < 0) throw std::system_error(errno_code(errno), "eventfd");
}

// Closing makes any later poll on the old fd invalid, so the Interrupt must outlive every port
// using it.
Interrupt::~Interrupt() { ::close(fd_); }

// Repeated calls only add to the counter, which stays non-zero.
void Interrupt::trigger() {
  const std::uint64_t one = 1;
  // The counter only has to become non-zero; it is never read back.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// A zero-timeout poll that does not consume the counter, so the answer never reverts to false.
bool Interrupt::triggered() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A signal (EINTR) restarts the poll with only the remaining time; any other poll error ends the
// pause as if it had elapsed.
bool Interrupt::pause(std::chrono::milliseconds d) const {
  const auto deadline = Clock::now() + d;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return false;
    if (r == 0) return true;
    if (errno != EINTR) return true;
  }
}

// ---- SerialPort ----------------------------------------------------------------

Result<SerialPort> SerialPort::open(const std::string& path, const SerialSettings& settings,
                                    const Interrupt* interrupt) {
  // The path arrives from the network: look before opening, so that only a
  // terminal device is ever opened, and open without O_CREAT or O_TRUNC.
  struct stat st {};
  // stat() follows symbolic links, so a by-id link is judged by the device it points at.
  if (::stat(path.c_str(), &st) != 0) return unavailable(errno);
  if (!S_ISCHR(st.st_mode)) return config_error("not a terminal device");

  // O_NOCTTY keeps the device from becoming the process's controlling terminal; O_NONBLOCK keeps
  // open() from waiting for a carrier and makes every later wait go through poll().
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unavailable(errno);
  // Wrapped at once so each early return below closes the descriptor through the destructor.
  SerialPort port(fd, settings.timeout, interrupt);
  // The node may have been swapped between stat and open: check what was opened.
  struct stat opened {};
  // isatty() turns away character devices that are not terminals.
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || !::isatty(fd))
    return config_error("not a terminal device");

  if (auto e = apply_settings(fd, settings)) return *e;
  // Checked after the settings: a non-positive time-out would make every deadline already past.
  if (settings.timeout <= std::chrono::milliseconds::zero())
    return SerialControllerError{SerialControllerError::Kind::ConnectionTimeout, {}, {}};
  return port;
}

// Copies the read-ahead bytes so unread input survives the move; the source is left with fd -1 and
// an empty buffer, so its destructor closes nothing.
SerialPort::SerialPort(SerialPort&& o) noexcept
    : fd_(o.fd_), timeout_(o.timeout_), interrupt_(o.interrupt_), head_(o.head_), tail_(o.tail_) {
  std::memcpy(buf_, o.buf_, sizeof buf_);
  o.fd_ = -1;
  o.head_ = o.tail_ = 0;
}

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  if (this != &o) {
    // Closes this port's own descriptor before taking over the other one.
    close_fd();
    fd_ = o.fd_;
    timeout_ = o.timeout_;
    interrupt_ = o.interrupt_;
    std::memcpy(buf_, o.buf_, sizeof buf_);
    head_ = o.head_;
    tail_ = o.tail_;
    o.fd_ = -1;
    o.head_ = o.tail_ = 0;
  }
  return *this;
}

SerialPort::~SerialPort() { close_fd(); }

void SerialPort::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Without an Interrupt the pause cannot be cut short and always returns true.
bool SerialPort::pause(std::chrono::milliseconds d) const {
  if (interrupt_ != nullptr) return interrupt_->pause(d);
  std::this_thread::sleep_for(d);
  return true;
}

Status SerialPort::wait_for(short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    // Without an Interrupt only the port is polled (count 1). When both fds are ready the
    // cancellation wins, since it is checked first.
    pollfd p[2] = {{fd_, events, 0}, {interrupt_ ? interrupt_->fd() : -1, POLLIN, 0}};
    const int r = ::poll(p, interrupt_ ? 2 : 1, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_error(errno_code(errno), false);
    }
    if (interrupt_ && (p[1].revents & POLLIN)) return io_error_text("cancelled", errno_code(ECANCELED), false);
    if (r == 0) return io_error_text(std::string(what) + " timed out", errno_code(ETIMEDOUT), false);
    // POLLNVAL means the descriptor is not open: reported as EBADF and as the device gone.
    if (p[0].revents & POLLNVAL) return io_error(errno_code(EBADF), true);
    // Readiness, hang-up or error: the read or write that follows tells which.
    return {};
  }
}

Status SerialPort::fill(Clock::time_point deadline) {
  // Only called on an empty buffer, so resetting head_ and tail_ discards nothing.
  head_ = tail_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      tail_ = static_cast<std::size_t>(n);
      return {};
    }
    // read() returning 0 on a terminal means end of input: the device hung up.
    if (n == 0) return hung_up();
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return io_error(errno_code(e), is_gone(e));
    if (auto s = wait_for(POLLIN, deadline, "read"); !s.ok()) return s;
    // A hang-up with nothing left to read makes read() return 0 or EIO next
    // time round, never EAGAIN again, so this loop cannot spin.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return hung_up();
  }
}

Status SerialPort::read_exact(std::span<std::uint8_t> bytes) {
  return read_exact_until(bytes, Clock::now() + timeout_);
}

Status SerialPort::read_exact_until(std::span<std::uint8_t> bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Buffered bytes are used before any new read; with 3 buffered and 5 wanted, 3 are copied,
    // fill() runs, then 2 more. On failure the bytes already copied stay consumed.
    if (head_ == tail_) {
      if (auto s = fill(deadline); !s.ok()) return s;
    }
    const std::size_t n = std::min(bytes.size() - done, tail_ - head_);
    std::memcpy(bytes.data() + done, buf_ + head_, n);
    head_ += n;
    done += n;
  }
  return {};
}

Result<std::uint8_t> SerialPort::read_byte() { return read_byte_until(Clock::now() + timeout_); }

Result<std::uint8_t> SerialPort::read_byte_until(Clock::time_point deadline) {
  std::uint8_t b = 0;
  if (auto s = read_exact_until({&b, 1}, deadline); !s.ok()) return s.error();
  return b;
}

Status SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  // One deadline covers the whole buffer, not each partial write.
  const auto deadline = Clock::now() + timeout_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A write() returning 0 is handled like EAGAIN: wait for the port to become writable and try
    // again.
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return io_error(errno_code(e), is_gone(e));
    if (auto s = wait_for(POLLOUT, deadline, "write"); !s.ok()) return s;
    pollfd p{fd_, POLLOUT, 0};
    // Like fill(): a hang-up without POLLOUT ends the loop instead of writing into a vanished
    // device again.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) return hung_up();
  }
  return {};
}

}  // namespace vantro::hardware
