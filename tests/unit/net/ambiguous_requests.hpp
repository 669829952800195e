#pragma once
// Request heads a proxy in front could read differently from the server:
// both HTTP/1.1 sides answer each with 400 and close.
#include <string>
#include <utility>
#include <vector>

namespace vantro::net::testing {

// (what is wrong, the request) for `target`, with `type` as content type.
inline std::vector<std::pair<std::string, std::string>> ambiguous_requests(const std::string& target,
                                                                           const std::string& type) {
  const std::string line = "POST " + target + " HTTP/1.1\r\n";
  const std::string ct = "Content-Type: " + type + "\r\n";
  return {
      {"obs-fold", line + "Host: x\r\n" + ct + "X-A: a\r\n b\r\nContent-Length: 0\r\n\r\n"},
      {"obs-fold with a tab", line + "Host: x\r\n" + ct + "Content-Length:\r\n\t0\r\n\r\n"},
      {"no Host", line + ct + "Content-Length: 0\r\n\r\n"},
      {"two Hosts", line + "Host: x\r\nHost: y\r\n" + ct + "Content-Length: 0\r\n\r\n"},
      {"unknown transfer coding", line + "Host: x\r\n" + ct + "Transfer-Encoding: gzip\r\n\r\n"},
      {"coding before chunked", line + "Host: x\r\n" + ct + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"chunked twice", line + "Host: x\r\n" + ct +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked beside Content-Length",
       line + "Host: x\r\n" + ct + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked in HTTP/1.0",
       "POST " + target + " HTTP/1.0\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
  };
}

}  // namespace vantro::net::testing
