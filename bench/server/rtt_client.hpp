#pragma once
// A closed-loop grpc++ client for unary calls through the generic stub: each
// caller waits for its reply before it sends the next request, so the time of
// one call is its round trip.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
class CompletionQueue;
}  // namespace grpc

namespace vantro::bench {

// What to call: the method path, the encoded request and its metadata.
struct UnaryCallSpec {
  std::string method;
  std::string request;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// One path to the server: a persistent HTTP/2 connection to `address`
// (host:port), opened lazily, or a new connection per call.
class RttClient {
 public:
  RttClient(std::string address, UnaryCallSpec spec);
  ~RttClient();

  // One call; its round trip in nanoseconds, or -1 with `error` set. Any
  // thread, each with its own completion queue.
  std::int64_t call(grpc::CompletionQueue& cq, std::string& error);
  // The same on a connection of its own: connect, HTTP/2 set-up, one call.
  std::int64_t call_on_new_connection(grpc::CompletionQueue& cq, std::string& error);

 private:
  std::int64_t call_on(const std::shared_ptr<grpc::Channel>& channel, grpc::CompletionQueue& cq,
                       std::string& error);

  std::string address_;
  UnaryCallSpec spec_;
  std::shared_ptr<grpc::Channel> channel_;
};

struct PathResult {
  std::vector<std::int64_t> latencies_ns;  // one per successful call
  int failures = 0;
  std::string first_failure;
};

// `calls` calls on each of the two paths from `callers` threads. Every caller
// alternates between the paths call by call (A B B A ...), so whatever else
// the machine does meets both paths alike.
std::array<PathResult, 2> run_interleaved(const std::array<RttClient*, 2>& paths, int calls, int callers,
                                          bool new_connections);

}  // namespace vantro::bench
