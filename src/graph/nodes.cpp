/*
 * Shared helpers for graph nodes: the receive-failure label and naming of the calling thread.
 */
#include "graph/nodes.hpp"

#include <pthread.h>

#include <string>

#include "graph/messages.hpp"

namespace vantro::graph {

ReceiveLabel chunk_label() {
  return {std::string(messages::receive_error), ReceiveLabel::Form::Debug, console::Stream::out};
}

void set_thread_name(const std::string& name) {
  // A longer name would make the call fail and leave the old name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vantro::graph
