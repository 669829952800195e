#pragma once
// A small gRPC service for testing the gRPC-Web gateway, served generically
// (raw bytes, no generated code). Messages use the layout of a protobuf
// message with one string field 1 (`Text { string value = 1; }`), so typed
// clients can talk to it as well.
//
// Methods of "/vantro.test.Echo/":
//   Unary     echoes the request; request metadata whose key starts with
//             "x-echo" comes back as initial metadata, and trailing metadata
//             "x-trailer: done" is added.
//   Count     request value N (decimal): N responses "1".."N", then OK.
//   Fail      ends with status code "x-code" (default 13) and message
//             "x-message" (default "failure") from the request metadata.
//   Metadata  one response listing the request metadata as "key=value\n",
//             sorted, keys starting with "x-" or "session-"/"instance-" only.
//   Wait      never answers; ends only when cancelled (counted).
//   Hold      answers "first", then waits for `release_holds` (then sends
//             "second" and OK) or a cancellation (counted).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace vantro::net::testing {

// Encodes/decodes `Text { string value = 1; }`.
std::string text_message(std::string_view value);
std::string text_value(std::string_view message);

class EchoService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Lets every Hold call go on to its second message.
  void release_holds();
  // Waits until `n` calls in total were cancelled; false on time-out.
  bool wait_cancelled(int n, std::chrono::milliseconds timeout);
  // Waits until `n` Wait or Hold calls in total have started.
  bool wait_started(int n, std::chrono::milliseconds timeout);
  int cancelled() const;

  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int cancelled = 0;
    int started = 0;
    bool released = false;
  };

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A grpc++ server with the echo service, optionally listening on a TCP port
// (HTTP/2) besides its in-process channel.
class EchoServer {
 public:
  // `listen` like "127.0.0.1:0"; empty for in-process only.
  explicit EchoServer(const std::string& listen = "");
  ~EchoServer();
  std::shared_ptr<grpc::Channel> in_process_channel();
  int port() const { return port_; }
  EchoService& service() { return service_; }
  grpc::Server& server() { return *server_; }

 private:
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace vantro::net::testing
