#pragma once
// A closed-loop grpc++ client for unary calls through the generic stub: each
// caller waits for its reply before it sends the next request, so the time of
// one call is its round trip.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
}

namespace vantro::bench {

// What to call: the method path, the encoded request and its metadata.
struct UnaryCallSpec {
  std::string method;
  std::string request;
  std::vector<std::pair<std::string, std::string>> metadata;
};

struct RunResult {
  std::vector<std::int64_t> latencies_ns;  // one per successful call
  double wall_seconds = 0;                 // first request to last reply
  int failures = 0;
  std::string first_failure;
};

class RttClient {
 public:
  // One HTTP/2 connection to `address` (host:port), opened lazily.
  RttClient(std::string address, UnaryCallSpec spec);
  ~RttClient();

  // `calls` calls spread over `callers` threads sharing the one connection.
  RunResult run(int calls, int callers);
  // Each call on a new connection: connection set-up plus one round trip.
  RunResult run_fresh_connections(int calls);

 private:
  std::string address_;
  UnaryCallSpec spec_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace vantro::bench
