#include "graph/nodes.hpp"

#include <pthread.h>

#include <string>

namespace vantro::graph {

ReceiveLabel chunk_label() {
  return {"output receive error", ReceiveLabel::Form::Debug, console::Stream::out};
}

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vantro::graph
