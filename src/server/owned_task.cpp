#include "server/owned_task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace vantro {

std::shared_ptr<OwnedTask> OwnedTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                            std::function<void()> on_end) {
  std::shared_ptr<OwnedTask> self(new OwnedTask(executor));
  self->on_end_ = std::move(on_end);
  // A cancelled task ends with operation_aborted thrown from its wait; that
  // is its normal end here, not an error.
  asio::co_spawn(self->strand_, std::move(task),
                 asio::bind_cancellation_slot(self->signal_.slot(), [self](std::exception_ptr) { self->finish(); }));
  return self;
}

void OwnedTask::finish() {
  if (on_end_) on_end_();
  on_end_ = nullptr;  // what it holds (a session handle) goes now
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

void OwnedTask::cancel() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->ended()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void OwnedTask::wait_ended() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return ended_; });
}

bool OwnedTask::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace vantro
