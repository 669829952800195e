// Until the gRPC-Web gateway and the file service are wired in, HTTP/1.1
// connections are closed and no file is served.
#include "server/frontend.hpp"

namespace vantro {
namespace {

class ClosingGateway : public FrontendGateway {
 public:
  void serve(boost::asio::ip::tcp::socket socket) override {}
  void shutdown() override {}
};

}  // namespace

std::shared_ptr<FrontendGateway> make_frontend_gateway(grpc::Server&) { return std::make_shared<ClosingGateway>(); }

void start_frontend(boost::asio::any_io_executor, const boost::asio::ip::tcp::endpoint&, const std::filesystem::path&) {}

}  // namespace vantro
