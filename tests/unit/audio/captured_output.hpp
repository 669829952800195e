#pragma once
// What this process writes to standard output or error, read from a pipe as
// it comes, so a test can wait for a console line while the code under test
// keeps writing (capturing and re-capturing with gtest's helpers would lose
// whatever is written in between).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vantro::testing {

class CapturedOutput {
 public:
  // `fd` is STDOUT_FILENO or STDERR_FILENO.
  explicit CapturedOutput(int fd) : fd_(fd) {
    flush();
    int p[2];
    if (::pipe(p) != 0) return;
    saved_ = ::dup(fd_);
    ::dup2(p[1], fd_);
    ::close(p[1]);
    reader_ = std::thread([this, in = p[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(m_);
        text_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
      ::close(in);
    });
  }
  ~CapturedOutput() { finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Waits until the text holds `needle` `times` times (or `timeout` passes);
  // true if so.
  bool wait_for(const std::string& needle, std::size_t times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    return grew_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (auto at = text_.find(needle); at != std::string::npos && n < times;
           at = text_.find(needle, at + 1)) {
        ++n;
      }
      return n >= times;
    });
  }
  std::string text() {
    std::lock_guard lock(m_);
    return text_;
  }
  // Gives the stream back; returns everything written meanwhile.
  std::string finish() {
    if (saved_ >= 0) {
      flush();
      ::dup2(saved_, fd_);  // closes the pipe's last write end: the reader ends
      ::close(saved_);
      saved_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return text();
  }

 private:
  void flush() { std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr); }

  const int fd_;
  int saved_ = -1;
  std::mutex m_;
  std::condition_variable grew_;
  std::string text_;
  std::thread reader_;
};

}  // namespace vantro::testing
