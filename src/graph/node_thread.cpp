/*
 * Starts worker threads whose stopping and joining are left to exit hooks, and formats float
 * samples for console text.
 */
#include "graph/node_thread.hpp"

#include <pthread.h>

#include <charconv>
#include <memory>
#include <system_error>
#include <thread>

#include "core/exit_hooks.hpp"

namespace vantro {

audio::Status launch_node_thread(const std::string& name, std::function<void(std::stop_token)> body) {
  try {
    // The stop source and thread are shared so that the exit hook, which runs after this function
    // returns, keeps both alive.
    auto source = std::make_shared<std::stop_source>();
    auto thread = std::make_shared<std::thread>([name, body = std::move(body), token = source->get_token()] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body(token);
    });
    exit_hooks::add([source, thread] {
      source->request_stop();
      if (thread->joinable()) thread->join();
    });
    return {};
  } catch (const std::system_error& e) {
    return audio::Error{audio::ErrorKind::System, e.what()};
  }
}

std::string sample_text(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // If the fixed form does not fit, this falls back to the shortest general form, which may use an
  // exponent.
  if (res.ec != std::errc()) res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace vantro
