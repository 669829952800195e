#include "hardware/light_worker.hpp"

#include <sys/stat.h>

#include <cassert>

#include "core/console.hpp"
#include "hardware/color_mapping.hpp"

namespace vantro::hardware {

std::shared_ptr<LightWorker> LightWorker::start(Lights lights, LightOptions options) {
  std::shared_ptr<LightWorker> w(new LightWorker(std::move(lights), std::move(options)));
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  w->exit_hook_ = exit_hooks::add([weak = std::weak_ptr<LightWorker>(w)] {
    if (auto self = weak.lock()) self->stop();
  });
  return w;
}

LightWorker::LightWorker(Lights lights, LightOptions options)
    : lights_(std::move(lights)), options_(std::move(options)) {
  // Created full: the device's first frames after configuration are black,
  // and colours computed before then are dropped.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) {
    [[maybe_unused]] const bool pushed = queue_.push(Color{0, 0, 0});
    assert(pushed);
  }
  available_.release(static_cast<std::ptrdiff_t>(kQueueCapacity));
}

LightWorker::~LightWorker() {
  stop();
  exit_hooks::remove(exit_hook_);
}

bool LightWorker::push_color(Color color) {
  if (!queue_.push(color)) return false;
  available_.release();
  return true;
}

bool LightWorker::push_result(const proto::audio::analysis::AudioAnalysisResult& result) {
  const auto color = color_for_result(result);
  return color && push_color(*color);
}

void LightWorker::stop() {
  std::lock_guard lock(stop_mutex_);
  assert(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id());
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  interrupt_.trigger();
  available_.release();
  thread_.join();
}

bool LightWorker::port_present() const {
  struct stat st {};
  return ::stat(lights_.serial_port.c_str(), &st) == 0;
}

void LightWorker::report(const std::string& line, bool quiet_repeat) {
  // While a lost device is being looked for, the same failure is not
  // repeated every second.
  if (quiet_repeat && line == last_report_) return;
  last_report_ = line;
  console::out(line);
}

bool LightWorker::setup_failed(const std::string& what, const ControllerError& e, bool lost, std::string& problem) {
  problem = what + e.display();
  report(problem, lost);
  if (!e.device_gone()) {
    // The thread goes on with the next step; the problem stays visible.
    state_->set_error(problem);
    return false;
  }
  state_->set(LightState::Phase::Retrying, problem);
  return true;
}

void LightWorker::run() {
  // Set once a failure showed that the device is gone (or was never there):
  // from then on the port is looked for quietly until it is back.
  bool lost = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    if (lost && !port_present()) {
      if (!interrupt_.pause(options_.reopen_interval)) break;
      continue;
    }
    if (lost) state_->set_phase(LightState::Phase::Connecting);
    auto created = LEDSerialController::create(lights_, options_.settings, options_.pacing, &interrupt_);
    if (!created) {
      const ControllerError& e = created.error();
      const bool unavailable = e.serial() && e.serial()->kind == SerialControllerError::Kind::SerialPortUnavailable;
      const std::string line = messages::open_failed(e.display());
      // A port that is missing, or that was lost and is still settling after
      // coming back (permissions, busy), is retried; any other failure means
      // the path can never work, and the thread ends.
      if (e.device_gone() || (lost && unavailable)) {
        report(line, lost);
        state_->set(LightState::Phase::Retrying, line);
        lost = true;
        if (!interrupt_.pause(options_.reopen_interval)) break;
        continue;
      }
      console::out(line);
      state_->set(LightState::Phase::Failed, line);
      break;
    }
    LEDSerialController& controller = created.value();

    // The first problem of this set-up, if any.
    std::string problem;
    if (auto s = controller.connect(); !s.ok()) {
      if (s.error().cancelled()) break;
      if (setup_failed(std::string(messages::connect_failed), s.error(), lost, problem)) {
        lost = true;
        if (!interrupt_.pause(options_.reopen_interval)) break;
        continue;
      }
    }
    std::string configure_problem;
    if (auto s = controller.configure(); !s.ok()) {
      if (s.error().cancelled()) break;
      if (setup_failed(std::string(messages::configure_failed), s.error(), lost, configure_problem)) {
        lost = true;
        if (!interrupt_.pause(options_.reopen_interval)) break;
        continue;
      }
    }
    lost = false;
    last_report_.clear();
    state_->set(LightState::Phase::Running, problem.empty() ? configure_problem : problem);
    if (!stream(controller)) break;
    state_->set_phase(LightState::Phase::Retrying);
    lost = true;
    if (!interrupt_.pause(options_.reopen_interval)) break;
  }
  {
    std::lock_guard lock(finished_mutex_);
    finished_.store(true, std::memory_order_release);
  }
  finished_cv_.notify_all();
}

bool LightWorker::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(finished_mutex_);
  return finished_cv_.wait_for(lock, timeout, [this] { return finished(); });
}

bool LightWorker::stream(LEDSerialController& controller) {
  for (;;) {
    available_.acquire();
    if (stopping_.load(std::memory_order_acquire)) return false;
    Color color;
    [[maybe_unused]] const bool popped = queue_.pop(color);
    assert(popped);
    auto s = controller.update_color(color);
    if (s.ok()) {
      if (update_failures_.active()) state_->set_error({});
      update_failures_.clear();
      continue;
    }
    if (s.error().cancelled()) return false;
    const std::string line = messages::update_failed_line(s.error().display());
    state_->set_error(line);
    update_failures_.report([&] { return line; });
    if (s.error().device_gone()) return true;
  }
}

}  // namespace vantro::hardware
