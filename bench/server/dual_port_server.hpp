#pragma once
// One grpc++ server carrying both of the server's services, reachable two ways
// at the same time: through the front door (its own acceptor, protocol sniffing,
// then the socket handed to grpc++ by file descriptor, as in production) and
// through a listening port that grpc++ accepts on itself. Both share the router,
// the generic service and the runtime's executor, so the only difference a
// client can measure is how its connection reached grpc++.
//
// Construction and destruction from the main thread only.
#include <memory>

namespace vantro::bench {

class DualPortServer {
 public:
  // Binds both ports on 127.0.0.1 (ephemeral) and starts serving.
  DualPortServer();
  // Closes the front door, then shuts grpc++ down (open calls get one second).
  ~DualPortServer();
  DualPortServer(const DualPortServer&) = delete;
  DualPortServer& operator=(const DualPortServer&) = delete;

  int front_door_port() const;
  int direct_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantro::bench
