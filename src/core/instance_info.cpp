/*
 * Updates an instance record's state. When the record becomes CONNECTED, connected_since is
 * stamped with the current wall-clock seconds and nanoseconds.
 */
#include "core/instance_info.hpp"

#include <chrono>

namespace vantro {

void set_status(proto::grpc::InstanceInfo& info, proto::grpc::InstanceState state) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // nanos holds the sub-second remainder: 12.3 s since the epoch gives 12 seconds and 300000000
  // nanos.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  if (info.status() == state) return;
  if (state == proto::grpc::CONNECTED) {
    info.mutable_connected_since()->set_seconds(secs.count());
    info.mutable_connected_since()->set_nanos(static_cast<int>(nanos.count()));
  } else {
    info.clear_connected_since();
  }
  info.set_status(state);
}

}  // namespace vantro
