#include "graph/nodes.hpp"

#include <pthread.h>

#include <string>

namespace vantro::graph {

std::string receive_error_text(RecvStatus status, std::uint64_t lagged) {
  if (status == RecvStatus::Lagged) return "Lagged(" + std::to_string(lagged) + ")";
  return "Closed";
}

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vantro::graph
