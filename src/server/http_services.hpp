#pragma once
// Wiring of the HTTP/1.1 side: the gRPC-Web gateway on the gRPC port and the
// static file service of the browser application on its own port.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/grpc_web_gateway.hpp"
#include "net/http1_limits.hpp"

namespace grpc {
class Server;
}

namespace vantro {

// How long a connection on either port may stay silent, trickle a request
// head or sit idle between requests. The environment variable
// VANTRO_HTTP_TIMEOUT_SCALE, a factor in (0, 1], shortens them all alike: it
// lets tests watch a limit run out without waiting a minute.
struct HttpTimeouts {
  std::chrono::milliseconds sniff;  // gRPC port, before the protocol is known
  net::Http1Limits http1;
};
HttpTimeouts http_timeouts();

// The cross-origin policy of the gRPC-Web gateway: the page's own origins
// (`page_port` on the Host the request names, on loopback and on every
// address of this machine's interfaces, read now) and `extra` (canonical
// origins or "*").
net::CorsPolicy page_cors_policy(std::uint16_t page_port, const std::vector<std::string>& extra);

// The gRPC-Web gateway over `server`'s in-process channel, so status codes,
// metadata and routing stay grpc++'s own. Release it before `server` goes.
std::shared_ptr<net::GrpcWebGateway> make_grpc_web_gateway(grpc::Server& server, net::CorsPolicy cors,
                                                           net::Http1Limits limits);

// Starts the static file service of the browser application. A port that
// cannot be bound fails this service alone, with one line on standard error.
void start_file_service(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint,
                        const std::filesystem::path& root, net::Http1Limits limits);

}  // namespace vantro
