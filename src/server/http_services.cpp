/*
 * Builds the pieces of the HTTP/1.1 side: the time limits, the cross-origin policy of the gRPC-Web
 * gateway, the gateway itself and the static file service. The limits and the policy built here
 * are the values the gateway and the file service take as arguments. Each function stands alone
 * and keeps no state between calls.
 */
#include "server/http_services.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <grpcpp/server.h>

#include "core/console.hpp"
#include "net/front_door.hpp"
#include "net/static_file_server.hpp"
#include "server/messages.hpp"

namespace vantro {
namespace {

// Rounds to the nearest millisecond and never goes below 1 ms: 30000 ms at 0.01 gives 300 ms,
// while 10 ms at 0.01 gives 0.1, rounded to 0 and raised to 1.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit, double factor) {
  return std::chrono::milliseconds(
      std::max<long long>(1, std::llround(static_cast<double>(limit.count()) * factor)));
}

}  // namespace

HttpTimeouts http_timeouts() {
  // The defaults: the front door's sniff timeout in milliseconds and the default HTTP/1.1 limits.
  HttpTimeouts t{std::chrono::duration_cast<std::chrono::milliseconds>(net::FrontDoor::kSniffTimeout),
                 net::Http1Limits{}};
  const char* text = std::getenv("VANTRO_HTTP_TIMEOUT_SCALE");
  if (!text) return t;
  char* end = nullptr;
  // The whole text must be the number: "0.5" passes, while "0.5s" leaves `end` on the 's' and an
  // empty text leaves `end` at `text`. A NaN fails the range test, since every comparison with it
  // is false.
  const double factor = std::strtod(text, &end);
  // Anything but a factor that shortens is ignored: the limits never grow.
  if (end == text || *end != '\0' || !(factor > 0.0 && factor <= 1.0)) return t;
  // Every limit takes the same factor, so at 0.5 each one is halved.
  return {scaled(t.sniff, factor),
          {scaled(t.http1.head, factor), scaled(t.http1.idle, factor), scaled(t.http1.send, factor)}};
}

net::CorsPolicy page_cors_policy(std::uint16_t page_port, const std::vector<std::string>& extra) {
  net::CorsPolicy policy;
  policy.page_port = page_port;
  for (const auto& text : extra) {
    const auto origin = net::parse_origin(text);
    // An entry that parses as an origin is stored in its canonical text; "*" and text that does
    // not parse are kept as given.
    policy.allowed_origins.push_back(text == "*" || !origin ? text : net::origin_text(*origin));
  }
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the policy keeps only the page port and the extra origins.
  if (::getifaddrs(&list) != 0) return policy;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    // Entries with no address, or with a family other than IPv4 or IPv6, name no host an origin
    // could use.
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    // getnameinfo needs the length of the actual address structure.
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST yields the numeric address with no name lookup; an entry that fails is
    // skipped.
    if (::getnameinfo(entry->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string text(host);
    // "fe80::1%eth0" keeps "fe80::1"; with no '%', find gives npos and the whole text stays.
    text = text.substr(0, text.find('%'));  // a link-local scope is not part of an origin
    policy.own_hosts.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return policy;
}

std::shared_ptr<net::GrpcWebGateway> make_grpc_web_gateway(grpc::Server& server, net::CorsPolicy cors,
                                                           net::Http1Limits limits) {
  grpc::ChannelArguments args;
  return std::make_shared<net::GrpcWebGateway>(server.InProcessChannel(args), std::move(cors), limits);
}

void start_file_service(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint,
                        const std::filesystem::path& root, net::Http1Limits limits) {
  // The service keeps itself alive on the runtime: shutdown of the gRPC side
  // does not stop it.
  boost::system::error_code ec;
  // A failure is reported on standard error and the call returns normally; nothing is thrown.
  if (!net::StaticFileServer::start(std::move(ex), endpoint, root, ec, limits)) {
    console::err(messages::files_failed(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()),
                                        ec.message()));
  }
}

}  // namespace vantro
