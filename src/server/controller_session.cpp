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
#include "server/metadata.hpp"
#include "server/services.hpp"
#include "server/session_graph.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

grpc::Status status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

using Who = std::pair<pg::SessionToken, pg::InstanceId>;

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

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
  std::optional<Teardown> taken = take(*session.value());
  if (!taken) co_return status(grpc::StatusCode::NOT_FOUND, std::move(not_found));
  const std::string summary = taken->summary();
  const auto stop = [t = std::make_shared<Teardown>(std::move(*taken))] {
    t->run();
    return true;
  };
  co_await run_device_work(stop);
  console::out("[" + to_text(instance) + "] removed " + what + " in session " + to_text(token) + ": stopped " +
               summary);
  co_return pg::Empty();
}

asio::awaitable<Outcome<pg::Empty>> remove_input(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                 pg::RemoveAudioInputStreamRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_input_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing input stream descriptor");
  }
  const auto d = req.input_descriptor();
  auto removal = remove_piece(server, who.value(), "input stream " + to_text(d), "no input " + to_text(d) + " found",
                              [d](Session& s) { return take_input(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> remove_output(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                  pg::RemoveAudioOutputStreamRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_output_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing output stream descriptor");
  }
  const auto d = req.output_descriptor();
  auto removal = remove_piece(server, who.value(), "output stream " + to_text(d),
                              "no output " + to_text(d) + " found", [d](Session& s) { return take_output(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> remove_analyzer(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                    pg::RemoveAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing audio analyzer descriptor");
  }
  const auto d = req.audio_analyzer_descriptor();
  auto removal = remove_piece(server, who.value(), "analyzer " + to_text(d),
                              "no audio analyzer " + to_text(d) + " found",
                              [d](Session& s) { return take_analyzer(s, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> unsubscribe(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                pg::UnsubscribeFromAudioAnalyzerRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (!req.has_instance_id()) co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing instance id");
  if (!req.has_audio_analyzer_descriptor()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing audio analyzer descriptor");
  }
  const auto viewer = req.instance_id();
  const auto d = req.audio_analyzer_descriptor();
  const std::string name = "viewer " + to_text(viewer) + " to audio analyzer " + to_text(d);
  auto removal = remove_piece(server, who.value(), "subscription of " + name, "no subscription of " + name + " found",
                              [viewer, d](Session& s) { return take_subscriptions(s, viewer, d); });
  co_return co_await std::move(removal);
}

asio::awaitable<Outcome<pg::Empty>> disconnect_lights(std::shared_ptr<VantroServer> server, const Metadata& md,
                                                      pg::DisconnectLightsRequest req) {
  auto who = extract_session_instance(md);
  if (!who.ok()) co_return who.error();
  if (req.light_connection_id().empty()) {
    co_return status(grpc::StatusCode::INVALID_ARGUMENT, "missing light connection id");
  }
  const std::string id = req.light_connection_id();
  const std::string name = "light connection " + quoted(id);
  auto removal = remove_piece(server, who.value(), name, "no " + name + " found",
                              [id](Session& s) { return take_lights(s, id); });
  co_return co_await std::move(removal);
}

// The serial devices lights could follow, as far as the server lets lights
// open them (by the device's path or its stable name).
asio::awaitable<Outcome<pg::SerialPorts>> list_serial_ports(std::shared_ptr<VantroServer> server) {
  const auto scan = [] { return hardware::list_serial_ports(); };
  auto ports = co_await run_device_work(scan);
  const auto& allowed = server->config().serial_ports;
  pg::SerialPorts out;
  for (const auto& p : ports) {
    if (!hardware::serial_port_allowed(allowed, p.path) &&
        (p.stable_path.empty() || !hardware::serial_port_allowed(allowed, p.stable_path))) {
      continue;
    }
    auto* port = out.add_ports();
    port->set_path(p.path);
    port->set_stable_path(p.stable_path);
    port->set_usb(p.usb);
  }
  co_return out;
}

}  // namespace

void add_controller_session_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kControllerService;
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
  router.unary<pg::ListSerialPortsRequest, pg::SerialPorts>(
      base + "ListSerialPorts",
      [server](const Metadata&, pg::ListSerialPortsRequest) { return list_serial_ports(server); });
  router.unary<pg::DisconnectLightsRequest, pg::Empty>(
      base + "DisconnectLights", [server](const Metadata& md, pg::DisconnectLightsRequest req) {
        return disconnect_lights(server, md, std::move(req));
      });
}

}  // namespace vantro
