#pragma once
// The static file service of the browser application, on a port of its own.
// GET and HEAD (the head of the GET, without body); the percent-decoded path
// names a file below the folder, a directory stands for its "index.html";
// Content-Type by extension; Date, Last-Modified and a strong ETag, with
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range
// and a single byte Range (206, 304, 412, 416); Cache-Control "no-cache"
// except a year and immutable for content-hashed build outputs; a
// precompressed copy beside a file ("name.br", "name.gz", written by the
// build) served when Accept-Encoding allows it, with Vary; 404 for anything
// missing, for every path while the folder does not exist, and for anything
// that would lead outside the folder (see static_files.hpp). Requests a proxy
// could read differently are refused (see http1_checks.hpp). Keep-alive
// HTTP/1.1, one coroutine per connection, independent of the gRPC side: it
// serves until `stop` or until its io_context ends.
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/connection_caps.hpp"
#include "net/http1_limits.hpp"

namespace vantro::net {

class StaticFileServer {
 public:
  // Binds `endpoint` and starts serving `root` (made absolute against the
  // current directory now; it need not exist yet). On a bind or listen
  // failure returns null and sets `ec`; nothing keeps running then.
  // `limits` bound how long a request head and a keep-alive pause may take
  // and how long each block of an answer may wait for the client; `caps`
  // bound the connections held.
  // Thread: any.
  static std::shared_ptr<StaticFileServer> start(boost::asio::any_io_executor executor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint,
                                                 std::filesystem::path root,
                                                 boost::system::error_code& ec,
                                                 Http1Limits limits = {},
                                                 ConnectionCaps caps = {});

  // The bound address (port chosen by the system when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Connections held now (each under the caps until it ends). Thread: any.
  std::size_t open_connections() const;

  // Stops accepting; requests already being answered finish. Thread: any.
  void stop();

  struct State;

 private:
  explicit StaticFileServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vantro::net
