#pragma once
// The front door of the gRPC port: one TCP acceptor for both protocols.
// Each accepted connection gets TCP_NODELAY (without it a gRPC-Web call waits
// for delayed ACKs, ~45 ms), then its first bytes are peeked without being
// consumed: the HTTP/2 client preface hands the socket over to the grpc++
// server (which listens on no port of its own); anything that starts like an
// HTTP/1.1 request line goes to the HTTP/1.1 handler; other bytes close the
// connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/connection_caps.hpp"
#include "net/http2_connections.hpp"

namespace grpc {
class Server;
}

namespace vantro::net {

enum class Protocol { Http2, Http1, Unknown, NeedMore };

// Classifies the first bytes of a connection. Pure; used by the front door and
// tested on its own.
Protocol sniff_protocol(std::string_view first_bytes);

class FrontDoor : public std::enable_shared_from_this<FrontDoor> {
 public:
  // How long a connection may stay silent before it is classified.
  static constexpr std::chrono::seconds kSniffTimeout{30};

  // Gets the socket and the moment it was accepted (from which the HTTP/1.1
  // side times the request head).
  // and its place under the caps, to hold while the connection lasts.
  using Http1Handler = std::function<void(boost::asio::ip::tcp::socket,
                                          std::chrono::steady_clock::time_point, ConnectionSlot)>;

  // `grpc_server` must outlive every handover, i.e. call close() before
  // shutting it down. `http1` is called on an io thread with a socket whose
  // bytes are all still unread; null closes such connections. A connection
  // silent for `sniff_timeout` is closed. `caps` bound every connection of
  // the port: HTTP/2 ones keep their place after the hand-over, in `http2`
  // (made here when null), until grpc++ or the client closes them.
  FrontDoor(boost::asio::any_io_executor ex, grpc::Server& grpc_server, Http1Handler http1,
            std::chrono::milliseconds sniff_timeout = kSniffTimeout, ConnectionCaps caps = {},
            std::shared_ptr<Http2Connections> http2 = nullptr);
  ~FrontDoor();

  // Binds and listens (any thread, before start).
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting. Any thread.
  void start();

  // Refuses further handovers to grpc++ from the moment it returns and closes
  // the acceptor soon after (on an io thread); connections that were handed
  // over already are not touched. Any thread, never blocks.
  void close();

  // The HTTP/2 connections handed over. Any thread.
  const std::shared_ptr<Http2Connections>& http2_connections() const { return http2_; }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> classify(boost::asio::ip::tcp::socket socket, ConnectionSlot slot);
  void hand_to_grpc(boost::asio::ip::tcp::socket socket, ConnectionSlot slot);

  boost::asio::any_io_executor ex_;
  boost::asio::ip::tcp::acceptor acceptor_;
  grpc::Server& grpc_server_;
  Http1Handler http1_;
  std::chrono::milliseconds sniff_timeout_;
  std::shared_ptr<ConnectionCounter> counter_;
  std::shared_ptr<Http2Connections> http2_;
  std::mutex handover_mutex_;
  bool closed_ = false;
};

}  // namespace vantro::net
