#pragma once
// Blocking HTTP/1.1 client for tests: raw request bytes in, parsed response
// out, plus the gRPC-Web body taken apart into messages and trailers.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/grpc_web_codec.hpp"

namespace vantro::net::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // de-chunked
  bool closed = false;                         // the server closed afterwards
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The body of a gRPC-Web answer, taken apart.
struct GrpcWebReply {
  std::vector<std::string> messages;
  grpc_web::Metadata trailers;
  bool well_formed = false;  // frames complete, exactly one trailer frame, last
  std::string trailer(const std::string& key) const;
};
GrpcWebReply split_grpc_web_body(const std::string& body, bool text);

// One connection to 127.0.0.1:port.
class HttpConnection {
 public:
  // `from`: the local address to connect from (e.g. "127.0.0.2"), or any.
  explicit HttpConnection(unsigned short port, const std::string& from = "");
  void send(const std::string& bytes);
  // Reads one whole response (waits at most `timeout`; status 0 on failure).
  // `head_only`: the answer to HEAD, whose Content-Length announces no body.
  HttpReply read(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool head_only = false);
  // Reads raw bytes until `count` are there (for checking what is flushed
  // before the answer is complete).
  std::string read_raw_until(std::size_t count, std::chrono::milliseconds timeout);
  // True when the server has closed the connection (within `timeout`).
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;  // bytes read but not yet consumed
};

// Builds a request: method, target, extra header lines ("Name: value"), body.
std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::string& body = "",
                         bool content_length = true);

}  // namespace vantro::net::testing
