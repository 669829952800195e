// The controller calls that build a session's audio graph and its
// subscriptions. Not available yet: they answer UNIMPLEMENTED.
#include "server/services.hpp"
#include "server/vantro_server.hpp"

namespace asio = boost::asio;
namespace pg = proto::grpc;

namespace vantro {
namespace {

template <class Resp>
asio::awaitable<Outcome<Resp>> not_yet() {
  co_return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not available yet");
}

}  // namespace

void add_controller_graph_routes(Router& router, std::shared_ptr<VantroServer> server) {
  std::string base = kControllerService;
  router.unary<pg::AddAudioInputStreamRequest, pg::AudioInputStream>(
      base + "AddAudioInputStream", [](const Metadata&, auto) { return not_yet<pg::AudioInputStream>(); });
  router.unary<pg::AddAudioOutputStreamRequest, pg::AudioOutputStream>(
      base + "AddAudioOutputStream", [](const Metadata&, auto) { return not_yet<pg::AudioOutputStream>(); });
  router.unary<pg::AddAudioAnalyzerRequest, pg::AudioAnalyzer>(
      base + "AddAudioAnalyzer", [](const Metadata&, auto) { return not_yet<pg::AudioAnalyzer>(); });
  router.unary<pg::ConnectLightsToAudioAnalyzerRequest, pg::InstanceSubscriptions>(
      base + "ConnectLightsToAudioAnalyzer",
      [](const Metadata&, auto) { return not_yet<pg::InstanceSubscriptions>(); });
  router.unary<pg::SubscribeToAudioAnalyzerRequest, pg::InstanceSubscriptions>(
      base + "SubscribeToAudioAnalyzer", [](const Metadata&, auto) { return not_yet<pg::InstanceSubscriptions>(); });
}

}  // namespace vantro
