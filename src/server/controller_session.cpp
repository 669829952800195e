// The controller calls that show a session's graph and take it apart:
// DescribeSession, the Remove calls, UnsubscribeFromAudioAnalyzer,
// DisconnectLights, and ListSerialPorts.
//
// A removal takes the piece, with everything built on it, out of the
// session under short write locks (so a second removal finds nothing), then
// stops it on the device pool (joining threads, closing devices) and
// answers once it has stopped. One console line per call says what went.
#include "core/console.hpp"
#include "hardware/serial_allow_list.hpp"
#include "hardware/serial_ports.hpp"
#include "server/device_work.hpp"
#include "server/messages.hpp"
#include "server/metadata.hpp"
#include "server/services.hpp"
#include "server/session_graph.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

// Builds a gRPC status from a string_view message, copied into the std::string that grpc::Status
// takes.
grpc::Status status(grpc::StatusCode code, std::string_view message) { return grpc::Status(code, std::string(message)); }

using Who = std::pair<pg::SessionToken, pg::InstanceId>;

// Answers with the graph of the session named by the caller's own metadata token, not by anything
// in the request. A missing identity or an unknown session comes back as that lookup's error,
// unchanged.
asio::awaitable<Outcome<pg::SessionGraph>> describe_session(std::shared_ptr<VantroServer> server, const Metadata& md) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  auto session = server->registry().lookup(who.value().first);
  if (!session.ok()) co_return session.error();
  co_return describe(*session.value());
}

// Looks the session up, takes the piece out with `take` (nullopt: NOT_FOUND
// with `not_found`), stops it off the io threads and writes
// "[{instance}] removed {what} in session {token}: {summary}".
template <class Take>
asio::awaitable<Outcome<pg::Empty>> remove_piece(std::shared_ptr<VantroServer> server, Who who, std::string what,
                                                 std::string not_found, Take take) {
  // No structured binding across co_await: g++ 12 miscompiles it.
  const pg::SessionToken& token = who.first;
  const pg::InstanceId& instance = who.second;
  auto session = server->registry().lookup(token);
  if (!session.ok()) co_return session.error();
  // `take` runs before the first await, so the piece leaves the session before this call yields to
  // anything else.
  std::optional<Teardown> taken = take(*session.value());
  if (!taken) co_return status(grpc::StatusCode::NOT_FOUND, std::move(not_found));
  // The summary is read before the Teardown is moved into the lambda, because afterwards `taken`
  // holds only a moved-from value.
  const std::string summary = taken->summary();
  const auto stop = [t = std::make_shared<Teardown>(std::move(*taken))] {
    t->run();
    // The true is only a value for run_device_work to hand back; the await below discards it.
    return true;
  };
  co_await run_device_work(stop);
  // Written only after the stop has finished, so the console line never reports a piece that is
  // still running.
  console::out(messages::removed_piece(to_text(instance), what, to_text(token), summary));
  co_return pg::Empty();
}

asio::awaitable<Outcome<pg::Empty>> remove_input(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                 pg::RemoveAudioInputStreamRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  // Identity is checked before the request body, so a caller with bad metadata gets the identity
  // error even when the descriptor is also missing.
  if (!req.has_input_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_input_descriptor);
  }
  // A copy, captured by value in the lambda below, so `take` never refers into the request.
  const auto d = req.input_descriptor();
  // The removal is named before it is awaited, so no temporary lives across the co_await.
  auto removal = remove_piece(server, who.value(), messages::input_piece(to_text(d)), messages::no_input(to_text(d)),
                              [d](Session& s) { return take_input(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> remove_output(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                  pg::RemoveAudioOutputStreamRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_output_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_output_descriptor);
  }
  const auto d = req.output_descriptor();
  // Same path as an input removal, with the output's descriptor, labels and take function.
  auto removal = remove_piece(server, who.value(), messages::output_piece(to_text(d)), messages::no_output(to_text(d)),
                              [d](Session& s) { return take_output(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> remove_analyzer(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                    pg::RemoveAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer_descriptor);
  }
  const auto d = req.audio_analyzer_descriptor();
  // The analyzer is looked up by its full descriptor, so a descriptor that differs in any field
  // finds nothing and returns NOT_FOUND.
  auto removal = remove_piece(server, who.value(), messages::analyzer_piece(to_text(d)),
                              messages::no_analyzer(to_text(d)),
                              [d](Session& s) { return take_analyzer(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> unsubscribe(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                pg::UnsubscribeFromAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  // Both the viewer and the analyzer are required, so one call never removes every subscription of
  // a viewer or of an analyzer.
  if (!req.has_instance_id()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_instance_id);
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_analyzer_descriptor);
  }
  const auto viewer = req.instance_id();
  const auto d = req.audio_analyzer_descriptor();
  // Built once and used twice: as the label in the console line and inside the NOT_FOUND message.
  const std::string name = messages::subscription_piece(messages::subscription_name(to_text(viewer), to_text(d)));
  auto removal = remove_piece(server, who.value(), name, messages::no_piece(name),
                              [viewer, d](Session& s) { return take_subscriptions(s, viewer, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> disconnect_lights(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                      pg::DisconnectLightsRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  // A proto3 string has no presence, so empty is the only sign of an unset id. The graph calls
  // never hand out an empty id, since they number connections "0", "1", ... from a counter.
  if (req.light_connection_id().empty()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, messages::missing_light_id);
  }
  // The id is copied out of the request so the take lambda can capture it by value.
  const std::string id = req.light_connection_id();
  const std::string name = messages::light_piece(id);
  auto removal = remove_piece(server, who.value(), name, messages::no_piece(name),
                              [id](Session& s) { return take_lights(s, id); });
  co_return co_await std::move(removal);
}

// The serial devices lights could follow, as far as the server lets lights
// open them (by the device's path or its stable name).
asio::awaitable<Outcome<pg::SerialPorts>> list_serial_ports(std::shared_ptr<VantroServer> server) {
  // The scan runs on the device pool, so no io thread waits on the device lookup.
  const auto scan = [] { return hardware::list_serial_ports(); };
  auto ports = co_await run_device_work(scan);
  const auto& allowed = server->config().serial_ports;
  pg::SerialPorts out;
  // A port is kept when its path is allowed, or when it has a stable path that is allowed. For
  // example, with only the stable name on the allow list, the device path fails the first check
  // but the stable path passes, so the port is listed. An empty stable path is never checked
  // against the list.
  for (const auto& p : ports) {
    if (!hardware::serial_port_allowed(allowed, p.path) &&
        (p.stable_path.empty() || !hardware::serial_port_allowed(allowed, p.stable_path))) {
      continue;
    }
    // Both paths are reported even when only one of them passed the allow-list check.
    auto* port = out.add_ports();
    port->set_path(p.path);
    port->set_stable_path(p.stable_path);
    port->set_usb(p.usb);
  }
  co_return out;
}

}  // namespace

// Each route captures the server's shared_ptr, so the server lives at least as long as the router
// keeps these handlers.
void add_controller_session_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kControllerService;
  // The request body is ignored; the session comes from the metadata alone.
  router.unary<pg::DescribeSessionRequest, pg::SessionGraph>(
      base + "DescribeSession",
      [server](const Metadata& md, pg::DescribeSessionRequest) { return describe_session(server, md); });
  router.unary<pg::RemoveAudioInputStreamRequest, pg::Empty>(
      base + "RemoveAudioInputStream", [server](const Metadata& md, pg::RemoveAudioInputStreamRequest req) {
        return remove_input(server, md, std::move(req));
      });
  router.unary<pg::RemoveAudioOutputStreamRequest, pg::Empty>(
      base + "RemoveAudioOutputStream", [server](const Metadata& md, pg::RemoveAudioOutputStreamRequest req) {
        return remove_output(server, md, std::move(req));
      });
  router.unary<pg::RemoveAudioAnalyzerRequest, pg::Empty>(
      base + "RemoveAudioAnalyzer", [server](const Metadata& md, pg::RemoveAudioAnalyzerRequest req) {
        return remove_analyzer(server, md, std::move(req));
      });
  router.unary<pg::UnsubscribeFromAudioAnalyzerRequest, pg::Empty>(
      base + "UnsubscribeFromAudioAnalyzer", [server](const Metadata& md, pg::UnsubscribeFromAudioAnalyzerRequest req) {
        return unsubscribe(server, md, std::move(req));
      });
  // ListSerialPorts ignores metadata and request alike, so it needs no session token or instance
  // id.
  router.unary<pg::ListSerialPortsRequest, pg::SerialPorts>(
      base + "ListSerialPorts",
      [server](const Metadata&, pg::ListSerialPortsRequest) { return list_serial_ports(server); });
  // DisconnectLights takes the id that ConnectLightsToAudioAnalyzer returned, not an analyzer
  // descriptor.
  router.unary<pg::DisconnectLightsRequest, pg::Empty>(
      base + "DisconnectLights", [server](const Metadata& md, pg::DisconnectLightsRequest req) {
        return disconnect_lights(server, md, std::move(req));
      });
}

}  // namespace vantro
