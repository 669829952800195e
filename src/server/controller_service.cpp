// The controller service: connection calls and session listing. The audio
// graph calls are registered by add_controller_graph_routes, the calls that
// describe and take the graph apart by add_controller_session_routes.
#include "core/console.hpp"
#include "server/messages.hpp"
#include "server/metadata.hpp"
#include "server/services.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

asio::awaitable<void> connect(pg::ControllerConnectRequest, ServerStream stream) {
  // Controllers register nothing and receive no updates: the stream ends at
  // once with OK.
  stream.finish(grpc::Status::OK);
  co_return;
}

asio::awaitable<Outcome<pg::Empty>> disconnect(const Metadata& md) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  console::out(messages::controller_disconnect(to_text(who.value().first), to_text(who.value().second)));
  co_return pg::Empty();
}

asio::awaitable<Outcome<pg::Sessions>> get_sessions(std::shared_ptr<VantroServer> server) {
  pg::Sessions out;
  auto& registry = server->registry();
  std::shared_lock lock(registry.mutex);
  for (const auto& [token, session] : registry.sessions) *out.add_sessions() = session->info();
  co_return out;
}

}  // namespace

void add_controller_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kControllerService;
  router.server_stream<pg::ControllerConnectRequest>(
      base + "Connect",
      [](const Metadata&, pg::ControllerConnectRequest req, ServerStream stream) { return connect(req, stream); });
  router.unary<pg::ControllerDisconnectRequest, pg::Empty>(
      base + "Disconnect", [](const Metadata& md, pg::ControllerDisconnectRequest) { return disconnect(md); });
  router.unary<pg::GetSessionsRequest, pg::Sessions>(
      base + "GetSessions", [server](const Metadata&, pg::GetSessionsRequest) { return get_sessions(server); });
  add_controller_graph_routes(router, server);
  add_controller_session_routes(router, server);
}

}  // namespace vantro
