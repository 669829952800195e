#pragma once
// gRPC-Web over HTTP/1.1, translated onto a gRPC channel (normally the
// server's in-process channel, so status codes, metadata and routing are the
// gRPC server's own).
//
// Served: POST with application/grpc-web[+proto] (binary) or
// application/grpc-web-text[+proto] (base64, encoded per frame), unary and
// server-streaming calls (any call, in fact: the request messages are sent
// and the sending side closed, then every response is relayed). Each
// response message is written as its own HTTP chunk the moment it arrives;
// the status and trailing metadata travel in the 0x80 trailer frame. Request
// headers become call metadata (`-bin` ones base64-decoded), grpc-timeout
// becomes the call's deadline, and a client that goes away cancels its call
// at once. OPTIONS pre-flight requests are answered by the cross-origin
// policy; everything else gets a plain answer (see grpc_web_request.hpp).
// Requests a proxy could read differently are refused with 400 (see
// http1_checks.hpp).
//
// One coroutine per connection, on a strand of the socket's executor; no
// exceptions on the network path.
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <grpcpp/channel.h>

#include "net/connection_caps.hpp"
#include "net/grpc_web_request.hpp"
#include "net/http1_limits.hpp"

namespace vantro::net {

class GrpcWebGateway {
 public:
  // `channel` carries every call; the gateway keeps it. Thread: any.
  explicit GrpcWebGateway(std::shared_ptr<grpc::Channel> channel,
                          CorsPolicy cors = CorsPolicy::open(), Http1Limits limits = {});
  // Shuts down (see `shutdown`); connections still open end on their own.
  ~GrpcWebGateway();

  // Serves one accepted HTTP/1.1 connection whose bytes are all still
  // unread, until the client closes it, keep-alive ends, a time limit runs
  // out (the first request head is timed from `accepted`) or `shutdown`.
  // Returns at once; the connection runs on the socket's executor (which may
  // be a multi-threaded io_context). Thread: any.
  // `slot` is held until the connection ends. A client that does not take
  // an answer's bytes within `limits.send` is disconnected (its call
  // cancelled).
  void serve(boost::asio::ip::tcp::socket socket,
             std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now(),
             ConnectionSlot slot = {});

  // Stops taking calls: closes idle keep-alive connections and answers any
  // later request with status UNAVAILABLE "server shutting down". Calls in
  // flight run on to their end (their connections close afterwards), so a
  // graceful stop can give them the same grace as calls over HTTP/2.
  // Idempotent. Thread: any; does not block on the network.
  void close();
  // As `close`, and cancels every call in flight at once (each ends with
  // UNAVAILABLE "server shutting down" in its trailer frame). Idempotent.
  // Thread: any; does not block on the network.
  void shutdown();

  GrpcWebGateway(const GrpcWebGateway&) = delete;
  GrpcWebGateway& operator=(const GrpcWebGateway&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantro::net
