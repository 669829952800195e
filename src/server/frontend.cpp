// The HTTP/1.1 side: the gRPC-Web gateway over the server's in-process
// channel, so status codes, metadata and routing stay grpc++'s own.
#include "server/frontend.hpp"

#include <grpcpp/server.h>

#include "core/console.hpp"
#include "net/grpc_web_gateway.hpp"
#include "net/static_file_server.hpp"

namespace vantro {
namespace {

class WebGateway : public FrontendGateway {
 public:
  explicit WebGateway(std::shared_ptr<grpc::Channel> channel) : gateway_(std::move(channel)) {}
  void serve(boost::asio::ip::tcp::socket socket) override { gateway_.serve(std::move(socket)); }
  void shutdown() override { gateway_.shutdown(); }

 private:
  net::GrpcWebGateway gateway_;
};

}  // namespace

std::shared_ptr<FrontendGateway> make_frontend_gateway(grpc::Server& server) {
  grpc::ChannelArguments args;
  return std::make_shared<WebGateway>(server.InProcessChannel(args));
}

void start_frontend(boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint,
                    const std::filesystem::path& root) {
  // The service keeps itself alive on the runtime: shutdown of the gRPC side
  // does not stop it.
  boost::system::error_code ec;
  if (!net::StaticFileServer::start(std::move(ex), endpoint, root, ec)) {
    console::err("failed to serve frontend at " + endpoint.address().to_string() + ":" +
                 std::to_string(endpoint.port()) + ": " + ec.message());
  }
}

}  // namespace vantro
