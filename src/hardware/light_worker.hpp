#pragma once
// The light thread: owns one LED device (a serial port with its strips) and
// sends it the colours handed over through a lock-free queue.
//
// Producer (the light task that reads an analyzer's results): push_color or
// push_result, never blocks; a colour that finds the queue full is dropped,
// so a slow or absent device never holds the producer up. The queue starts
// full of five (0, 0, 0), which are the first colours the device receives.
//
// Consumer (the thread started here): opens the port, connects, configures,
// then waits for colours (asleep, not polling) and sends each as a DATA frame
// followed by the device's ACK. Serial failures go to standard output; a
// colour that fails to send is reported once per run of failures, with a
// summary a second (a device that stops acknowledging would otherwise print a
// line per colour). A device that vanishes, or a port that is missing at start, is reported once;
// the thread then looks for the port about once a second, and connects and
// configures again when it is back.
//
// Where the thread stands (setting up, sending, looking for the device, given
// up) and its last problem are kept in state(), readable from any thread.
//
// Lifetime: stop() (or the destructor) ends the thread promptly, also in the
// middle of a handshake or a read, and joins it. Call it from any thread but
// the light thread. Process exit (exit_hooks::run_all) stops every worker
// still running, so an owner that never calls stop leaves no thread behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

#include "audio_analysis.pb.h"
#include "core/exit_hooks.hpp"
#include "core/repeated_line.hpp"
#include "hardware/led_controller.hpp"
#include "hardware/led_protocol.hpp"
#include "hardware/light_state.hpp"
#include "hardware/messages.hpp"
#include "hardware/serial_port.hpp"

namespace vantro::hardware {

struct LightOptions {
  // 115200 baud, 8N1, no flow control, 10 s time-out.
  SerialSettings settings{};
  ConnectPacing pacing{};
  // How often a vanished or missing port is looked for.
  std::chrono::milliseconds reopen_interval{1000};
};

class LightWorker {
 public:
  static constexpr std::size_t kQueueCapacity = 5;

  // Fills the queue with (0, 0, 0) and starts the light thread. Does no
  // serial I/O itself, so it may be called on an io_context thread. Throws
  // std::system_error when no thread can be started.
  static std::shared_ptr<LightWorker> start(Lights lights, LightOptions options = {});

  LightWorker(const LightWorker&) = delete;
  LightWorker& operator=(const LightWorker&) = delete;
  ~LightWorker();  // stop()

  // Producer end: one producer at a time (calls must be ordered, as those of
  // one coroutine are). False when the queue was full and the colour dropped.
  bool push_color(Color color);
  // Maps a spectral result to its colour and pushes it; false when nothing
  // was queued (not a spectral result, or the queue was full).
  bool push_result(const proto::audio::analysis::AudioAnalysisResult& result);

  // Ends the light thread and joins it. Idempotent.
  void stop();
  // The thread has ended: stopped, or the port could not be used at all.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits up to `timeout` for the thread to end on its own; true if it has.
  bool wait_finished(std::chrono::milliseconds timeout) const;
  // Where the light thread stands; any thread.
  const std::shared_ptr<LightState>& state() const { return state_; }

 private:
  LightWorker(Lights lights, LightOptions options);
  void run();
  // Sends queued colours until the device fails; true when it vanished (the
  // caller reconnects), false when stopping.
  bool stream(LEDSerialController& controller);
  bool port_present() const;
  void report(const std::string& line, bool quiet_repeat);
  // A setup step failed: reports it; true when the device is gone and the
  // caller should look for it again.
  bool setup_failed(const std::string& what, const ControllerError& e, bool lost, std::string& problem);

  const Lights lights_;
  const LightOptions options_;
  boost::lockfree::spsc_queue<Color, boost::lockfree::capacity<kQueueCapacity>> queue_;
  // Counts queued colours, so the thread sleeps while there are none.
  std::counting_semaphore<> available_{0};
  Interrupt interrupt_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex finished_mutex_;
  mutable std::condition_variable finished_cv_;
  std::string last_report_;  // light thread only
  const std::shared_ptr<LightState> state_ = std::make_shared<LightState>();
  console::RepeatedLine update_failures_{console::Stream::out, std::string(messages::update_failed)};
  std::mutex stop_mutex_;
  std::thread thread_;
  exit_hooks::HookId exit_hook_ = 0;
};

}  // namespace vantro::hardware
