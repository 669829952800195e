#include "net/forwarded_call.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace vantro::net {
namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

grpc_web::Metadata copy_metadata(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  grpc_web::Metadata out;
  out.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

}  // namespace

// The reactor lives from `start` until gRPC calls OnDone. A hold keeps the
// call open while the owner may still ask for messages; it is released
// exactly once, when reading is over (no more messages, or the owner
// abandoned the call), whichever side sees that first.
class ForwardedCall::Reactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Reactor(std::shared_ptr<ForwardedCall> call, std::vector<std::string> requests)
      : call_(std::move(call)) {
    requests_.reserve(requests.size());
    for (auto& request : requests) {
      grpc::Slice slice(request);
      requests_.emplace_back(&slice, 1);
    }
  }

  void begin() {
    AddHold();
    StartRead(&incoming_);
    write_next();
    StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    Event event{Event::headers, {}, {}, {}};
    if (ok) event.metadata = copy_metadata(call_->context_.GetServerInitialMetadata());
    call_->push(std::move(event));
  }

  void OnReadDone(bool ok) override {
    bool release = false;
    bool read_again = false;
    std::optional<Event> event;
    {
      // The buffer is emptied under the lock: once read_outstanding_ is
      // false, the owner may start the next read into it from its thread.
      std::lock_guard lock(call_->mutex_);
      call_->read_outstanding_ = false;
      if (ok && !call_->abandoned_) {
        event = Event{Event::message, to_string(incoming_), {}, {}};
        ++call_->queued_messages_;
        call_->queued_bytes_ += event->data.size();
        if (!call_->backlog_full()) {
          call_->read_outstanding_ = true;
          read_again = true;
        }
      } else if (!call_->reads_over_) {
        call_->reads_over_ = true;
        release = true;
      }
      incoming_.Clear();
    }
    if (event) call_->push(std::move(*event));
    if (read_again) StartRead(&incoming_);
    if (release) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    if (ok) write_next();
  }

  void OnDone(const grpc::Status& status) override {
    Event event{Event::finished, {}, {}, status};
    {
      std::lock_guard lock(call_->mutex_);
      if (call_->override_status_) event.status = *call_->override_status_;
      call_->reactor_ = nullptr;
    }
    event.metadata = copy_metadata(call_->context_.GetServerTrailingMetadata());
    call_->push(std::move(event));
    delete this;
  }

  void start_read() { StartRead(&incoming_); }
  void release() { RemoveHold(); }

 private:
  void write_next() {
    if (next_write_ == requests_.size()) {
      if (requests_.empty()) StartWritesDone();
      return;
    }
    auto& buffer = requests_[next_write_++];
    if (next_write_ == requests_.size()) {
      StartWriteLast(&buffer, grpc::WriteOptions());
    } else {
      StartWrite(&buffer);
    }
  }

  std::shared_ptr<ForwardedCall> call_;
  std::vector<grpc::ByteBuffer> requests_;
  std::size_t next_write_ = 0;
  grpc::ByteBuffer incoming_;
};

std::shared_ptr<ForwardedCall> ForwardedCall::start(grpc::GenericStub& stub, Options options,
                                                    std::function<void()> notify) {
  std::shared_ptr<ForwardedCall> call(new ForwardedCall());
  call->notify_ = std::move(notify);
  for (const auto& [key, value] : options.metadata) call->context_.AddMetadata(key, value);
  if (options.timeout) {
    call->context_.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    *options.timeout));
  }
  auto* reactor = new Reactor(call, std::move(options.requests));
  call->reactor_ = reactor;
  call->read_outstanding_ = true;
  stub.PrepareBidiStreamingCall(&call->context_, options.method, grpc::StubOptions(), reactor);
  reactor->begin();
  return call;
}

ForwardedCall::~ForwardedCall() = default;

void ForwardedCall::push(Event event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // gRPC may run the reaction to a message before the one to the initial
    // metadata (they are separate operations, run on any of its threads).
    // Messages wait until the headers are in, so the head of the answer
    // always carries them. The end comes last of all reactions: whatever
    // waits goes before it.
    if (event.kind == Event::message && !headers_seen_) {
      early_.push_back(std::move(event));
      return;
    }
    if (event.kind == Event::headers) {
      headers_seen_ = true;
      events_.push_back(std::move(event));
    }
    for (auto& early : early_) events_.push_back(std::move(early));
    early_.clear();
    if (event.kind != Event::headers) events_.push_back(std::move(event));
    const bool only_headers = events_.size() == 1 && events_.front().kind == Event::headers;
    if (armed_ && !events_.empty() && !only_headers) {
      armed_ = false;
      wake = true;
    }
  }
  if (wake && notify_) notify_();
}

bool ForwardedCall::arm_notify() {
  std::lock_guard lock(mutex_);
  const bool only_headers = events_.size() == 1 && events_.front().kind == Event::headers;
  if (!events_.empty() && !only_headers) return false;
  armed_ = true;
  return true;
}

std::optional<ForwardedCall::Event> ForwardedCall::next() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  if (event.kind == Event::message) {
    --queued_messages_;
    queued_bytes_ -= event.data.size();
  }
  return event;
}

void ForwardedCall::read_next() {
  Reactor* reactor = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (reads_over_ || abandoned_ || read_outstanding_ || backlog_full()) return;
    read_outstanding_ = true;
    reactor = reactor_;
  }
  // The hold is still in place (reads are not over), so the reactor lives.
  reactor->start_read();
}

void ForwardedCall::cancel() { context_.TryCancel(); }

void ForwardedCall::cancel_with(grpc::Status status) {
  {
    std::lock_guard lock(mutex_);
    if (!override_status_) override_status_ = std::move(status);
  }
  context_.TryCancel();
}

void ForwardedCall::abandon() {
  context_.TryCancel();
  Reactor* reactor = nullptr;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (!read_outstanding_ && !reads_over_) {
      reads_over_ = true;
      reactor = reactor_;
    }
  }
  if (reactor) reactor->release();
}

}  // namespace vantro::net
