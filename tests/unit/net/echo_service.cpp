/*
 * Serves the echo service generically: each call gets a heap-allocated Reactor that reads one
 * request, picks its behaviour from the method name after "/vantro.test.Echo/", and writes queued
 * responses one at a time before a final status. A per-reactor mutex guards the writing,
 * cancelled, finished and waiter flags, so the write path, the cancel path and the Hold waiter
 * thread agree on who ends the call. Wait and Hold calls count starts, and every cancellation is
 * counted, in a Shared block held by the service and each reactor; its condition variable wakes
 * both the test-side waits and Hold waiters. EchoServer wraps the service in a grpc server and
 * releases holds before shutting down.
 */
#include "echo_service.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace vantro::net::testing {

// Writes tag byte 0x0A (field 1, length-delimited), then the length as a varint, low 7 bits first
// with 0x80 on every byte but the last; e.g. length 300 gives 0xAC 0x02. The do-while still writes
// one 0x00 byte for an empty value.
std::string text_message(std::string_view value) {
  std::string out(1, '\x0A');
  std::size_t n = value.size();
  do {
    char byte = static_cast<char>(n & 0x7F);
    n >>= 7;
    if (n) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (n);
  out.append(value);
  return out;
}

// Anything not starting with the tag, or shorter than two bytes, decodes to empty. If the varint
// runs off the end without a final byte, i ends at size and the ++i makes it size+1, so the result
// is empty; a length beyond the remaining bytes is cut short by substr.
std::string text_value(std::string_view message) {
  if (message.size() < 2 || message[0] != '\x0A') return {};
  std::size_t n = 0, shift = 0, i = 1;
  for (; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    n |= std::size_t{byte & 0x7Fu} << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  ++i;
  if (i > message.size()) return {};
  return std::string(message.substr(i, n));
}

namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  (void)buffer.Dump(&slices);
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// An absent key yields an empty string, which the callers treat as "use the default".
std::string client_metadata(grpc::GenericCallbackServerContext* ctx, std::string_view key) {
  auto it = ctx->client_metadata().find(grpc::string_ref(key.data(), key.size()));
  if (it == ctx->client_metadata().end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Owns itself: created per call by CreateReactor and deleted in OnDone.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<EchoService::Shared> shared)
      : ctx_(ctx), shared_(std::move(shared)) {
    const std::string& m = ctx->method();
    const std::string prefix = "/vantro.test.Echo/";
    // An unknown prefix leaves method_ empty, which ends in UNIMPLEMENTED. Only this one read is
    // ever started, so later client messages are not read.
    method_ = m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : "";
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (reading_done_) return;
    reading_done_ = true;
    // A failed read (no message sent) is handled as an empty request.
    const std::string request = ok ? to_string(request_) : std::string();
    if (method_ == "Unary") {
      for (const auto& [k, v] : ctx_->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key.rfind("x-echo", 0) == 0) ctx_->AddInitialMetadata(key, std::string(v.data(), v.size()));
      }
      ctx_->AddTrailingMetadata("x-trailer", "done");
      // The request bytes are echoed as they came, without decoding.
      write_then_finish({request}, grpc::Status::OK);
    } else if (method_ == "Count") {
      const std::string value = text_value(request);
      int n = 0;
      // A value that is not a number leaves n at 0, so only the OK status is sent; "3" gives the
      // messages "1", "2", "3".
      std::from_chars(value.data(), value.data() + value.size(), n);
      std::vector<std::string> out;
      for (int i = 1; i <= n; ++i) out.push_back(text_message(std::to_string(i)));
      write_then_finish(std::move(out), grpc::Status::OK);
    } else if (method_ == "Fail") {
      const std::string code_text = client_metadata(ctx_, "x-code");
      int code = 13;
      // A code_text that does not parse keeps the default 13.
      if (!code_text.empty()) std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
      std::string message = client_metadata(ctx_, "x-message");
      if (message.empty()) message = "failure";
      finish(grpc::Status(static_cast<grpc::StatusCode>(code), message));
    } else if (method_ == "Metadata") {
      std::vector<std::string> lines;
      for (const auto& [k, v] : ctx_->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key.rfind("x-", 0) == 0 || key.rfind("session-", 0) == 0 ||
            key.rfind("instance-", 0) == 0) {
          lines.push_back(key + "=" + std::string(v.data(), v.size()) + "\n");
        }
      }
      // Sorting whole lines makes the response independent of the metadata map's order.
      std::sort(lines.begin(), lines.end());
      std::string text;
      for (auto& l : lines) text += l;
      write_then_finish({text_message(text)}, grpc::Status::OK);
    } else if (method_ == "Wait" || method_ == "Hold") {
      {
        std::lock_guard lock(shared_->mutex);
        ++shared_->started;
      }
      // Wait writes nothing after this, so with no write or waiter pending only OnCancel can end
      // it.
      shared_->changed.notify_all();
      if (method_ == "Hold") {
        pending_ = {text_message("second")};
        response_ = to_buffer(text_message("first"));
        writing_ = true;
        // "second" stays queued, so OnWriteDone hands over to wait_release rather than writing it.
        StartWrite(&response_);
      }
    } else {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mutex_);
    writing_ = false;
    if (!ok || finished_) {
      lock.unlock();
      // finish is a no-op if the call already ended.
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    if (method_ == "Hold" && !pending_.empty()) {
      // Wait for the release (polled by a helper thread) or a cancellation.
      lock.unlock();
      wait_release();
      return;
    }
    lock.unlock();
    write_next();
  }

  void OnCancel() override {
    bool finish_now;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // While a write or the waiter is pending, that path finishes the call instead, so Finish
      // never runs during an outstanding write.
      finish_now = !writing_ && !waiter_running_;
    }
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->cancelled;
    }
    shared_->changed.notify_all();
    if (finish_now) finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
  }

  // gRPC calls this once after the call has ended; nothing touches the reactor afterwards.
  void OnDone() override { delete this; }

 private:
  void write_then_finish(std::vector<std::string> messages, grpc::Status status) {
    pending_.assign(messages.begin(), messages.end());
    final_ = std::move(status);
    write_next();
  }

  void write_next() {
    std::unique_lock lock(mutex_);
    // A cancelled call was or will be finished by OnCancel, OnWriteDone or the waiter.
    if (cancelled_ || finished_) return;
    if (pending_.empty()) {
      lock.unlock();
      finish(final_);
      return;
    }
    response_ = to_buffer(pending_.front());
    pending_.erase(pending_.begin());
    if (pending_.empty() && method_ == "Unary") {
      // A unary answer goes out together with its status, as generated unary
      // handlers send it. Streams end with a separate Finish: grpc 1.51's
      // in-process transport sometimes drops a later stream message that
      // travels in one batch with the status.
      finished_ = true;
      lock.unlock();
      StartWriteAndFinish(&response_, grpc::WriteOptions(), final_);
      return;
    }
    // Set under the lock before StartWrite so a concurrent OnCancel sees the write in flight.
    writing_ = true;
    lock.unlock();
    StartWrite(&response_);
  }

  // The waiting thread alone ends the call from here on; it touches the
  // reactor no more once it has finished or written.
  void wait_release() {
    {
      std::lock_guard lock(mutex_);
      waiter_running_ = true;
    }
    std::thread([this] {
      bool cancelled;
      {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] {
          // Lock order is shared mutex, then own; OnCancel releases its own lock before taking the
          // shared one, and its notify wakes this predicate.
          std::lock_guard own(mutex_);
          return shared_->released || cancelled_;
        });
      }
      {
        std::lock_guard own(mutex_);
        cancelled = cancelled_;
        waiter_running_ = false;
      }
      if (cancelled) {
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      } else {
        // write_next sends "second"; its OnWriteDone then finds the queue empty and finishes with
        // OK.
        final_ = grpc::Status::OK;
        write_next();
      }
    }).detach();
  }

  // The finished_ check under the lock lets at most one caller reach Finish here.
  void finish(grpc::Status status) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<EchoService::Shared> shared_;
  std::string method_;
  grpc::ByteBuffer request_, response_;
  std::vector<std::string> pending_;
  grpc::Status final_;
  bool reading_done_ = false;
  std::mutex mutex_;
  bool writing_ = false, cancelled_ = false, finished_ = false, waiter_running_ = false;
};

}  // namespace

grpc::ServerGenericBidiReactor* EchoService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  // The copied shared_ pointer keeps Shared alive as long as any reactor.
  return new Reactor(ctx, shared_);
}

void EchoService::release_holds() {
  {
    std::lock_guard lock(shared_->mutex);
    // The flag is never reset, so Hold calls started later go on to "second" right after their
    // first message.
    shared_->released = true;
  }
  shared_->changed.notify_all();
}

bool EchoService::wait_cancelled(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->cancelled >= n; });
}

bool EchoService::wait_started(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->started >= n; });
}

int EchoService::cancelled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelled;
}

// With a port of 0, BuildAndStart writes the port chosen by the system into port_.
EchoServer::EchoServer(const std::string& listen) {
  grpc::ServerBuilder builder;
  if (!listen.empty()) builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(&service_);
  server_ = builder.BuildAndStart();
}

EchoServer::~EchoServer() {
  // Releasing first lets held calls finish normally before Shutdown cancels whatever remains after
  // 5 seconds.
  service_.release_holds();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

std::shared_ptr<grpc::Channel> EchoServer::in_process_channel() {
  return server_->InProcessChannel(grpc::ChannelArguments());
}

}  // namespace vantro::net::testing
