#pragma once
// Wiring of the HTTP/1.1 side: the gRPC-Web gateway on the gRPC port and the
// static file service of the browser application on its own port.
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace grpc {
class Server;
}

namespace vantro {

class FrontendGateway {
 public:
  virtual ~FrontendGateway() = default;
  // Takes over one HTTP/1.1 connection (io thread).
  virtual void serve(boost::asio::ip::tcp::socket socket) = 0;
  // Cancels every gRPC-Web call in flight and refuses new ones. Any thread.
  virtual void shutdown() = 0;
};

std::shared_ptr<FrontendGateway> make_frontend_gateway(grpc::Server& server);

// Starts the front-end file service. A port that cannot be bound fails this
// service alone, with one line on standard error.
void start_frontend(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint,
                    const std::filesystem::path& root);

}  // namespace vantro
