#pragma once
// Requests a proxy in front of the server could read differently from us,
// refused on both HTTP/1.1 sides with 400 and a closed connection: a header
// line folded onto the next (obs-fold), a missing or repeated Host, and any
// transfer coding but a single "chunked" (or one beside Content-Length, or
// in an HTTP/1.0 request). Also the reading of a request head whole before
// it is parsed, so that its raw bytes can be judged. Pure except
// `read_request_head`; callable from any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

namespace vantro::net {

// Where the head at the start of `buffered` ends (just past its blank line);
// 0 while it is incomplete.
std::size_t request_head_end(std::string_view buffered);

// Why the raw head (request line and fields, up to its blank line) must be
// refused; empty when it may be parsed.
std::string refusal_of_raw_head(std::string_view head);

// Why the parsed head must be refused; empty when it may be served.
std::string refusal_of_head(const boost::beast::http::request_header<>& head);

struct HeadRead {
  boost::beast::error_code ec;  // a read error, a timeout, or header_limit
  std::string refusal;          // set when the head was read but must be refused
};

// Reads until a whole request head is in `buffer` (at most `limit` bytes),
// judges its raw form, feeds it to `parser` and judges the parsed head.
// Time limits are the stream's own.
template <class Stream, class Parser>
boost::asio::awaitable<HeadRead> read_request_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                                   Parser& parser, std::size_t limit) {
  namespace http = boost::beast::http;
  auto text = [&] {
    const auto data = buffer.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };
  std::size_t end = 0;
  while ((end = request_head_end(text())) == 0) {
    if (buffer.size() >= limit) co_return HeadRead{http::error::header_limit, {}};
    const auto room = std::min<std::size_t>(limit - buffer.size(), 4096);
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return HeadRead{buffer.size() == 0 && ec == boost::asio::error::eof ? http::error::end_of_stream : ec, {}};
    buffer.commit(n);
  }
  if (end > limit) co_return HeadRead{http::error::header_limit, {}};
  if (auto why = refusal_of_raw_head(text().substr(0, end)); !why.empty()) co_return HeadRead{{}, why};
  boost::beast::error_code ec;
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(limit));
  const auto used = parser.put(boost::asio::buffer(buffer.data().data(), end), ec);
  buffer.consume(used);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) co_return HeadRead{ec, {}};
  co_return HeadRead{{}, refusal_of_head(parser.get().base())};
}

}  // namespace vantro::net
