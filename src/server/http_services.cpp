#include "server/http_services.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <grpcpp/server.h>

#include "core/console.hpp"
#include "net/front_door.hpp"
#include "net/static_file_server.hpp"

namespace vantro {
namespace {

std::chrono::milliseconds scaled(std::chrono::milliseconds limit, double factor) {
  return std::chrono::milliseconds(
      std::max<long long>(1, std::llround(static_cast<double>(limit.count()) * factor)));
}

}  // namespace

HttpTimeouts http_timeouts() {
  HttpTimeouts t{std::chrono::duration_cast<std::chrono::milliseconds>(net::FrontDoor::kSniffTimeout),
                 net::Http1Limits{}};
  const char* text = std::getenv("VANTRO_HTTP_TIMEOUT_SCALE");
  if (!text) return t;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // Anything but a factor that shortens is ignored: the limits never grow.
  if (end == text || *end != '\0' || !(factor > 0.0 && factor <= 1.0)) return t;
  return {scaled(t.sniff, factor), {scaled(t.http1.head, factor), scaled(t.http1.idle, factor)}};
}

std::shared_ptr<net::GrpcWebGateway> make_grpc_web_gateway(grpc::Server& server,
                                                           net::Http1Limits limits) {
  grpc::ChannelArguments args;
  return std::make_shared<net::GrpcWebGateway>(server.InProcessChannel(args),
                                               net::CorsPolicy::open(), limits);
}

void start_file_service(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint,
                        const std::filesystem::path& root, net::Http1Limits limits) {
  // The service keeps itself alive on the runtime: shutdown of the gRPC side
  // does not stop it.
  boost::system::error_code ec;
  if (!net::StaticFileServer::start(std::move(ex), endpoint, root, ec, limits)) {
    console::err("failed to serve frontend at " + endpoint.address().to_string() + ":" +
                 std::to_string(endpoint.port()) + ": " + ec.message());
  }
}

}  // namespace vantro
