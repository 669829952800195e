/*
 * Checks a request head for the forms that two HTTP/1.1 parsers could read differently, each
 * returning a refusal message, or an empty string when there is nothing to refuse.
 * request_head_end finds where a buffered head ends. refusal_of_raw_head runs on the raw bytes, to
 * catch folded lines. refusal_of_head runs on the parsed head, to catch ambiguous Host,
 * Transfer-Encoding and Content-Length combinations.
 */
#include "net/http1_checks.hpp"

#include <algorithm>
#include <cctype>

#include "net/messages.hpp"

namespace vantro::net {

namespace http = boost::beast::http;

// Returns the offset just past the blank line that ends the head, or 0 while no complete head is
// buffered. For example, "GET / HTTP/1.1\r\n\r\n" finds the blank line at 14 and returns 18.
std::size_t request_head_end(std::string_view buffered) {
  const auto at = buffered.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

// Looks at the character after every '\n'. A final '\n' with nothing after it is not tested.
std::string refusal_of_raw_head(std::string_view head) {
  // A line that starts with white space continues the one before it
  // (obs-fold); proxies disagree on whether and how to join them.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return std::string(messages::folded_header);
  }
  return {};
}

// HTTP/1.1 requires exactly one Host header; HTTP/1.0 may have none. Transfer-Encoding must appear
// at most once, only in HTTP/1.1, never together with Content-Length, and it must be exactly
// "chunked" after lowering and trimming. A value such as "gzip, chunked" is refused.
std::string refusal_of_head(const http::request_header<>& head) {
  const auto hosts = head.count(http::field::host);
  if (hosts > 1) return std::string(messages::several_hosts);
  if (hosts == 0 && head.version() >= 11) return std::string(messages::no_host);
  const auto codings = head.count(http::field::transfer_encoding);
  if (codings == 0) return {};
  if (codings > 1) return std::string(messages::several_codings);
  if (head.version() < 11) return std::string(messages::coding_in_http10);
  if (head.count(http::field::content_length)) return std::string(messages::coding_and_length);
  std::string value(head[http::field::transfer_encoding]);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  if (first == std::string::npos || value.substr(first, last - first + 1) != "chunked") {
    return std::string(messages::unsupported_coding);
  }
  return {};
}

}  // namespace vantro::net
