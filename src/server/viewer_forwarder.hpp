#pragma once
// The per-viewer forwarder: sends the assignment, then forwards updates and
// heartbeats into the viewer's current response stream, keeps the viewer's
// connection state, and removes the viewer once it has been unreachable for
// longer than the viewer time-out. Ends on shutdown.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/watch.hpp"
#include "server/registry.hpp"

namespace vantro {

struct ForwarderArgs {
  proto::grpc::SessionToken token;
  proto::grpc::InstanceId id;
  std::shared_ptr<StreamSlot> stream_sender;
  WatchReceiver<bool> shutdown;
  UpdateReceiver updates;
  Config config;
  std::shared_ptr<ViewerMap> viewers;
  std::shared_ptr<SharedInstanceInfo> instance_info;
  std::weak_ptr<Viewer> record;  // its own record, so give-up never removes a newer one
};

// Spawn it on a strand: it races a doorbell against a timer.
boost::asio::awaitable<void> run_viewer_forwarder(ForwarderArgs args);

}  // namespace vantro
