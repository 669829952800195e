/*
 * Blocking test-side helpers. HttpConnection owns a private io_context and a TCP socket to
 * 127.0.0.1. Each call starts one asynchronous operation and runs the context until it completes
 * or a deadline passes, cancelling it on time-out. Bytes received beyond one parsed response stay
 * in pending_: read() parses them first, and read_raw_until() and wait_closed() append to them.
 * split_grpc_web_body takes a gRPC-Web body apart, and http_request builds raw request text.
 */
#include "http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vantro::net::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Returns the first value under an exactly matching key, or an empty string; an empty value and a
// missing key look the same.
std::string GrpcWebReply::trailer(const std::string& key) const {
  for (const auto& [k, v] : trailers) {
    if (k == key) return v;
  }
  return {};
}

// Every failure returns what was gathered so far with well_formed false: bad base64, a decoder
// error, a body ending inside a frame, an unparsable trailer, or a trailer frame that is not last.
GrpcWebReply split_grpc_web_body(const std::string& body, bool text) {
  GrpcWebReply reply;
  std::string bytes = body;
  if (text) {
    auto decoded = grpc_web::base64_decode(body);
    if (!decoded) return reply;
    bytes = *decoded;
  }
  // 64u << 20 is 64 MiB, the same figure as the body limit in read().
  grpc_web::FrameDecoder decoder(64u << 20);
  std::vector<grpc_web::Frame> frames;
  // Requiring at_boundary() as well as ok makes a body with an incomplete last frame count as
  // malformed.
  if (decoder.feed(bytes, frames) != grpc_web::FrameDecoder::Status::ok || !decoder.at_boundary()) {
    return reply;
  }
  int trailer_frames = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].flags & grpc_web::kTrailerFlag) {
      ++trailer_frames;
      auto parsed = grpc_web::parse_trailer_block(frames[i].payload);
      // A trailer frame anywhere but last ends the parse, so trailer_frames is 0 or 1 below.
      if (!parsed || i + 1 != frames.size()) return reply;
      reply.trailers = *parsed;
    } else {
      reply.messages.push_back(frames[i].payload);
    }
  }
  // With no trailer frame, well_formed stays false even when every message parsed.
  reply.well_formed = trailer_frames == 1;
  return reply;
}

// Binding to `from` with port 0 chooses the source address and leaves the port to the kernel;
// without `from`, connect opens the socket itself.
HttpConnection::HttpConnection(unsigned short port, const std::string& from) : socket_(io_) {
  if (!from.empty()) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket_.set_option(tcp::no_delay(true));
}

// Write errors are swallowed in ec and never reported to the caller.
void HttpConnection::send(const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
}

HttpReply HttpConnection::read(std::chrono::milliseconds timeout, bool head_only) {
  HttpReply reply;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  parser.skip(head_only);
  boost::beast::flat_buffer buffer;
  // Leftover bytes from an earlier call go in first, so a response that arrived together with the
  // previous one is parsed before any socket read.
  if (!pending_.empty()) {
    auto in = buffer.prepare(pending_.size());
    std::memcpy(in.data(), pending_.data(), pending_.size());
    buffer.commit(pending_.size());
  }
  pending_.clear();
  boost::system::error_code ec;
  bool done = false;
  http::async_read(socket_, buffer, parser, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // restart() is needed because an earlier run that ran out of work leaves the context stopped.
  io_.restart();
  io_.run_for(timeout);
  // On time-out the read is cancelled and run() drains its handler, so the captured locals are
  // never written after this frame returns.
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();
    return reply;
  }
  if (ec) return reply;
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Lower-cased names make header() lookups independent of the server's case; repeated fields
    // are joined with ", ".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& slot = reply.headers[name];
    slot = slot.empty() ? std::string(field.value()) : slot + ", " + std::string(field.value());
  }
  reply.body = res.body();
  pending_.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  // Taken from the response's keep-alive meaning, not from whether the socket was really closed.
  reply.closed = !res.keep_alive();
  return reply;
}

// Stops once count bytes are held, at the deadline, or on any error including end of stream;
// pending_ is returned but not consumed, so a later read() parses these bytes again.
std::string HttpConnection::read_raw_until(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count && std::chrono::steady_clock::now() < deadline) {
    char data[4096];
    bool done = false;
    std::size_t got = 0;
    boost::system::error_code ec;
    socket_.async_read_some(asio::buffer(data), [&](boost::system::error_code e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      break;
    }
    pending_.append(data, got);
    if (ec) break;
  }
  return pending_;
}

// Any read error, end of stream or reset, counts as closed; data that arrives meanwhile is
// appended to pending_ and the wait goes on.
bool HttpConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    char data[4096];
    bool done = false;
    boost::system::error_code ec;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(data), [&](boost::system::error_code e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    if (ec) return true;
    pending_.append(data, got);
  }
  return false;
}

void HttpConnection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers, const std::string& body,
                         bool content_length) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vantro::net::testing
