#include "dual_port_server.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <grpcpp/grpcpp.h>

#include "core/watch.hpp"
#include "net/front_door.hpp"
#include "server/call_reactor.hpp"
#include "server/runtime.hpp"
#include "server/services.hpp"
#include "server/vantro_server.hpp"

namespace vantro::bench {

struct DualPortServer::Impl {
  // The receiver goes to the server; the sender is raised only in the destructor.
  std::pair<WatchSender<bool>, WatchReceiver<bool>> shutdown = make_watch(false);
  std::shared_ptr<VantroServer> server;
  Router router;
  // Shared with the service so the destructor can end the calls it still tracks.
  std::shared_ptr<OpenCalls> open_calls = std::make_shared<OpenCalls>();
  std::unique_ptr<GenericService> service;
  std::unique_ptr<grpc::Server> grpc_server;
  std::shared_ptr<net::FrontDoor> door;
  int direct_port = 0;
  int door_port = 0;
};

DualPortServer::DualPortServer() : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  Config config;
  config.host = "127.0.0.1";
  d.server = VantroServer::new_with_shutdown(config, d.shutdown.second);
  auto ex = Runtime::get().executor();
  add_viewer_routes(d.router, d.server);
  add_controller_routes(d.router, d.server);
  d.service = std::make_unique<GenericService>(d.router, ex, d.open_calls);

  // The same settings as the production server, plus a port of grpc++'s own.
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(d.service.get());
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 128);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Port 0 picks a free port; grpc++ writes it into direct_port during BuildAndStart and leaves it
  // 0 when binding fails, which the next check catches.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &d.direct_port);
  d.grpc_server = builder.BuildAndStart();
  if (!d.grpc_server || d.direct_port == 0) throw std::runtime_error("grpc++ server did not start");

  // Created only after BuildAndStart, since it takes the running grpc++ server.
  d.door = std::make_shared<net::FrontDoor>(ex, *d.grpc_server, nullptr);
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (auto ec = d.door->listen(endpoint)) throw std::runtime_error("front door: " + ec.message());
  // The door also listened on port 0, so its real port is read back here.
  d.door_port = d.door->local_endpoint().port();
  d.door->start();
}

DualPortServer::~DualPortServer() {
  auto& d = *impl_;
  d.door->close();
  d.shutdown.first.send(true);
  // Ending open calls first keeps Shutdown from waiting out its whole deadline on calls that would
  // not finish alone.
  d.open_calls->finish_all(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down"));
  d.grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  d.grpc_server->Wait();
}

int DualPortServer::front_door_port() const { return impl_->door_port; }
int DualPortServer::direct_port() const { return impl_->direct_port; }

}  // namespace vantro::bench
